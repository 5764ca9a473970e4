"""The power-supply class against a tree patched with a charger whose
"power-supplies" names a battery gauge, the gauge's "simple-battery" with
design data, OCV and resistance tables, and a battery with one
temperature too many."""
import qemu_harness as h

SUPPLIES = """
/ {
	ktgauge: kt-battery-gauge {
		monitored-battery = <&ktbat>;
	};
	ktbat: kt-battery {
		compatible = "simple-battery";
		charge-full-design-microamp-hours = <2000000>;
		voltage-min-design-microvolt = <3300000>;
		operating-range-celsius = <(-10) 60>;
		ocv-capacity-celsius = <0 25>;
		ocv-capacity-table-0 = <4200000 100 3600000 0>;
		ocv-capacity-table-1 = <4300000 100 3900000 50 3500000 0>;
		resistance-temp-table = <60 40 20 100>;
	};
	kt-charger {
		power-supplies = <&ktgauge>;
		kt-gauge = <&ktgauge>;
	};
	kt-bad-gauge {
		monitored-battery = <&ktbad>;
	};
	ktbad: kt-bad-battery {
		compatible = "simple-battery";
		ocv-capacity-celsius = <0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20>;
	};
};
"""


def test_suppliers_and_battery_data_from_the_tree():
    suite = "power_supply_tree"
    dtb = h.build_dtb("firebox-t10", 128, "console=ttyS0,115200 " + h.suites_args(suite, manual=True),
                      extra=SUPPLIES)
    r = h.boot(board="firebox-t10", dtb=dtb, timeout=60)
    cases = [c for c in h.ktest_results(r) if c[0].startswith(suite + ".")]
    h.check(r, expect=["Not all required supplies found, defer probe\n",
                       "kt-tree-charger: Found supply : kt-tree-bat\n",
                       "Too many temperature values\n"], cases=cases)
    assert cases and all(ok for _, ok in cases), (cases, r.tail())


def test_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("power_supply"), timeout=60)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("power_supply.")]
    h.check(r, cases=cases)
    assert len(cases) == 5 and all(ok for _, ok in cases), (cases, r.tail())

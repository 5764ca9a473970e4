"""Thermal zones from the device tree: the test image on a tree patched
with a zone, its sensor and two fans, a zone without "polling-delay" and
one with a trip of an unknown type."""
import qemu_harness as h

ZONES = """
/ {
	thermal-zones {
		kt-cpu {
			polling-delay-passive = <250>;
			polling-delay = <0>;
			coefficients = <2 (-1000)>;
			thermal-sensors = <&ktsensor 1>;
			trips {
				ktpassive: kt-passive {
					temperature = <50000>;
					hysteresis = <2000>;
					type = "passive";
				};
				kt-crit {
					temperature = <95000>;
					hysteresis = <0>;
					type = "Critical";
				};
			};
			cooling-maps {
				map0 {
					trip = <&ktpassive>;
					contribution = <7>;
					cooling-device = <&ktfan 1 2>, <&ktfan2 5>;
				};
			};
		};
		kt-nopoll {
			polling-delay-passive = <0>;
			thermal-sensors = <&ktsensor 0>;
		};
		kt-warm {
			polling-delay-passive = <0>;
			polling-delay = <0>;
			trips {
				kt-warm-trip {
					temperature = <1000>;
					hysteresis = <0>;
					type = "warm";
				};
			};
		};
	};
	ktsensor: kt-sensor {
		#thermal-sensor-cells = <1>;
	};
	ktfan: kt-fan {
		#cooling-cells = <2>;
	};
	ktfan2: kt-fan2 {
		#cooling-cells = <1>;
	};
};
"""


def test_zones_sensors_and_cooling_maps_from_the_tree():
    suite = "thermal_of"
    dtb = h.build_dtb("firebox-t10", 128, "console=ttyS0,115200 " + h.suites_args(suite, manual=True),
                      extra=ZONES)
    r = h.boot(board="firebox-t10", dtb=dtb, timeout=60)
    cases = [c for c in h.ktest_results(r) if c[0].startswith(suite + ".")]
    h.check(r, expect=["thermal_sys: wrong reference to cooling device, missing limits\n",
                       "thermal_sys: kt-nopoll: missing polling-delay property\n",
                       "thermal_sys: failed to build thermal zone kt-nopoll: -22\n",
                       "thermal_sys: wrong trip type property\n",
                       "thermal_sys: failed to build thermal zone kt-warm: -19\n"], cases=cases)
    assert len(cases) == 1 and all(ok for _, ok in cases), (cases, r.tail())

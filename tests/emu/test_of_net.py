"""Network properties from the machine's tree: the test image on a tree
patched with ethernet nodes carrying "mac-address", "local-mac-address",
"address", an increment and the interface-mode properties."""
import qemu_harness as h

ETHERNET = """
/ {
	kt-eth0 {
		mac-address = [02 11 22 33 44 55];
		local-mac-address = [02 aa bb cc dd ee];
		phy-mode = "RGMII-ID";
	};
	kt-eth1 {
		mac-address = [00 00 00 00 00 00];
		local-mac-address = [02 aa bb cc dd ee];
		address = [02 01 02 03 04 05];
		phy-connection-type = "sgmii";
	};
	kt-eth2 {
		mac-address = [03 11 22 33 44 55];
		local-mac-address = [02 aa bb cc dd];
		address = [02 01 02 03 04 05];
		phy-mode = "no-such-mode";
	};
	kt-eth3 {
		mac-address = [ff ff ff ff ff ff];
	};
	kt-eth4 {
		mac-address = [02 11 22 33 44 55];
		mac-address-increment = <3>;
	};
};
"""


def test_the_patched_tree_gives_addresses_and_modes():
    suite = "of_net_tree"
    dtb = h.build_dtb("firebox-t10", 128, "console=ttyS0,115200 " + h.suites_args(suite, manual=True),
                      extra=ETHERNET)
    r = h.boot(board="firebox-t10", dtb=dtb, timeout=60)
    h.check(r)
    cases = [c for c in h.ktest_results(r) if c[0].startswith(suite + ".")]
    assert cases and all(ok for _, ok in cases), (cases, r.tail())

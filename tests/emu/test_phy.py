"""The PHY library on the emulator: the fixed bus registers silently at
boot, and a fixed link from a patched tree node runs on a ktnet device
through the state machine (tests/kernel/test_phy.cpp)."""
import qemu_harness as h

FIXED_MAC = """
/ {
	kt-fixed-mac {
		phy-mode = "rgmii";
		fixed-link {
			speed = <1000>;
			full-duplex;
		};
	};
};
"""


def test_fixed_link_comes_up_and_follows_the_carrier():
    suite = "phy"
    dtb = h.build_dtb("firebox-t10", 128, "console=ttyS0,115200 " + h.suites_args(suite, manual=True),
                      extra=FIXED_MAC)
    r = h.boot(board="firebox-t10", dtb=dtb, timeout=90)
    h.check(r, expect=["called from state UP\n", "Link is Up - 1Gbps/Full - flow control off\n",
                       "Link is Down\n"])
    cases = [c for c in h.ktest_results(r) if c[0].startswith(suite + ".")]
    assert len(cases) == 2 and all(ok for _, ok in cases), (cases, r.tail())
    # The bus registered without a word.
    assert not [l for l in r.lines if "fixed-0" in l and "ktest" not in l and "called from" not in l], r.tail()

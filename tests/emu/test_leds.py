"""The LED class with its built-in triggers, "netdev" among them watching
"lo" and the test image's ktnet devices."""
import qemu_harness as h


def test_led_suites():
    suites = ("leds", "ledtrig_netdev")
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args(*suites), timeout=60)
    cases = [c for c in h.ktest_results(r) if c[0].split(".")[0] in suites]
    h.check(r, cases=cases)
    assert len(cases) == 2 and all(ok for _, ok in cases), (cases, r.tail())

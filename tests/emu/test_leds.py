"""The LED class with its built-in triggers, "netdev" among them watching
"lo" and the test image's ktnet devices; the class files of a light
registered at boot, driven from a shell."""
import os
import re
import tempfile

import qemu_harness as h

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "busybox")


def test_led_suites():
    suites = ("leds", "ledtrig_netdev")
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args(*suites), timeout=60)
    cases = [c for c in h.ktest_results(r) if c[0].split(".")[0] in suites]
    h.check(r, cases=cases)
    assert len(cases) == 2 and all(ok for _, ok in cases), (cases, r.tail())


def test_led_class_files_from_a_shell():
    with tempfile.TemporaryDirectory() as tmp:
        r = h.boot(elf=h.image(), bootargs="console=ttyS0,115200 ktest_skip=all ktest_user_led rdinit=/bbtest/leds.sh",
                   initrd=h.userland_with(tmp, {"bbtest/leds.sh": os.path.join(SCRIPTS, "leds.sh")}), timeout=120)
    h.check(r, expect=["== files\n", "== end\n"])
    s = h.sections(r.console)
    assert "max=100" in s["files"] and re.search(r"trigger=\[none\] .*\btimer\b", s["files"]), s["files"]
    # Above the maximum clamps to it.
    assert "set=40" in s["brightness"] and "clamped=100" in s["brightness"], s["brightness"]
    # The timer's default blink is 500/500 and its files follow.
    t = s["timer"]
    assert re.search(r"trigger=none .*\[timer\]", t), t
    assert "delay_on=500 delay_off=500" in t and re.search(r"(?m)^delay_on=500\r?$", t), t
    # Brightness 0 detaches the trigger; "none" does too; an unknown name
    # is refused and changes nothing.
    assert re.search(r"trigger=\[none\]", s["detach by brightness"]), s["detach by brightness"]
    n = s["none and unknown"]
    assert re.search(r"(?m)^rc=1\r?$", n) and "Invalid argument" in n, n
    assert n.count("trigger=[none]") == 2, n

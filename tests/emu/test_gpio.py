"""The GPIO core's suite, and /sys/class/gpio driven from a shell on the
test image's in-memory chip "ktest-gpio" (the emulated board has no GPIO
block)."""
import os
import re
import tempfile

import qemu_harness as h

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "busybox")


def test_gpio_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("gpio"), timeout=60)
    cases = [c for c in h.ktest_results(r) if c[0].split(".")[0] == "gpio"]
    h.check(r, cases=cases)
    assert len(cases) == 3 and all(ok for _, ok in cases), (cases, r.tail())


def test_gpio_class_files_from_a_shell():
    with tempfile.TemporaryDirectory() as tmp:
        r = h.boot(elf=h.image(), bootargs="console=ttyS0,115200 ktest_skip=all ktest_user_gpio rdinit=/bbtest/gpio.sh",
                   initrd=h.userland_with(tmp, {"bbtest/gpio.sh": os.path.join(SCRIPTS, "gpio.sh")}), timeout=120)
    h.check(r, expect=["== chip\n", "== end\n"])
    s = h.sections(r.console)
    m = re.search(r"chip=gpiochip(\d+) base=(\d+) ngpio=32", s["chip"])
    assert m and m.group(1) == m.group(2), s["chip"]
    base = m.group(2)
    e = s["export"]
    # The first export makes the line's files; a second one is busy; a
    # number no chip covers is refused.
    assert re.search(r"(?m)^rc=0\r?$", e) and "direction" in e and "value" in e and "active_low" in e, e
    assert "Resource busy" in e and "Invalid argument" in e, e
    assert "export_store: invalid GPIO 100" in r.console, r.tail()
    v = s["value"]
    assert re.search(r"(?m)^dir=in\r?$", v) and "Operation not permitted" in v, v
    assert re.search(r"(?m)^v1=1\r?$", v) and re.search(r"(?m)^v2=1\r?$", v), v
    d = s["debugfs"]
    assert re.search(r"gpiochip\d+: GPIOs %s-%d, ktest-gpio:" % (base, int(base) + 31), d), d
    assert " gpio-%s (                    |sysfs               ) out hi" % base in d, d
    assert re.search(r"(?m)^low=0\r?$", s["low"]), s["low"]
    u = s["unexport"]
    assert re.search(r"(?m)^gone\r?$", u) and "Invalid argument" in u, u

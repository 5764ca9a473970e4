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
    assert len(cases) == 7 and all(ok for _, ok in cases), (cases, r.tail())


MODULES = ("mod_ofdev", "mod_ofreq")


def test_led_class_files_from_a_shell():
    with tempfile.TemporaryDirectory() as tmp:
        conf = os.path.join(tmp, "modprobe.conf")
        with open(conf, "w") as f:
            f.write("options mod_ofdev dyndbg=+p\n")
        files = {"bbtest/leds.sh": os.path.join(SCRIPTS, "leds.sh"),
                 "bbtest/modprobe": os.path.join(SCRIPTS, "modprobe.sh"),
                 "etc/modprobe.conf": conf}
        for m in MODULES:
            files["lib/modules/0.1/%s.ko" % m] = os.path.join(h.BUILD, "image", "modules", m + ".ko")
        r = h.boot(elf=h.image(), bootargs="console=ttyS0,115200 ktest_skip=all ktest_user_led rdinit=/bbtest/leds.sh",
                   initrd=h.userland_with(tmp, files), timeout=180)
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

    # depmod copies each module's alias; the loader is asked for the
    # device's alias and finds the driver by it.
    assert "alias of:N*T*Cmorvu,kt-ofdev mod_ofdev" in s["depmod"], s["depmod"]
    q = s["request"]
    assert "mod_ofreq: request 0" in r.console, r.tail()
    assert re.search(r"(?m)^-q -- of:Nkt-ofdevT\(null\)Cmorvu,kt-ofdev\r?$", q), q
    assert re.search(r"(?m)^mod_ofdev\r?$", q) and "e00f5000.kt-ofdev" in q, q
    # The debug site names its device; with =pf its function too.
    d = s["debug"]
    assert d.count("kt-ofdev e00f5000.kt-ofdev: probed, LED ktest:user") >= 2, d
    assert "ofdev_probe: kt-ofdev e00f5000.kt-ofdev: probed, LED ktest:user" in d, d
    assert re.search(r"\[mod_ofdev\]ofdev_probe =pf ", d), d
    assert re.search(r"(?m)^quiet=0\r?$", d), d
    # Past the name limit nothing is asked; a '%' reaches the loader as it stands.
    a = s["aliases"]
    assert "mod_ofreq: request -36" in r.console, r.tail()
    assert re.search(r"(?m)^log=\r?$", a), a
    assert "of:Nkt-alias-fmtT(null)Cmorvu,kt-%s" in a, a
    o = s["own light"]
    assert re.search(r"(?m)^hw=7\r?$", o), o
    lines = o.splitlines()
    before = [x for x in lines if x.startswith("user=")]
    assert len(before) == 2 and " kt-ofdev" in before[0] and " kt-ofdev" not in before[1], o
    assert "kt-ofdev:own" not in o.split("user=")[-2], o


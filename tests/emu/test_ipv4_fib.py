"""The IPv4 forwarding table in the running kernel: the in-kernel suite
routes through an address of a ktnet device and checks the reject and
lookup answers in the target's byte order; and iproute2's `ip rule` on
"lo": the default rules, a custom rule splitting the local table, rules
without table, refusals, route metrics, and deletes; and the user
program's address, route, rule and FIB-lookup requests."""
import os
import re
import subprocess
import tempfile

import qemu_harness as h


def test_the_fib_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("fib"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("fib")]
    h.check(r, cases=cases)
    assert len(cases) == 1 and all(ok for _, ok in cases), (cases, r.tail())


RULES_SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
ip link set lo up
echo "== defaults"
ip rule
echo "== local before"
ip route show table local
echo "== unreachable"
ip rule add pref 100 unreachable
echo "rc=$?"
ip rule
echo "== local after"
ip route show table local
echo "== tableless"
ip rule add pref 200 from 10.0.0.0/8 table 0
echo "rc=$?"
ip rule add pref 201 from 10.0.0.0/8 table 0
echo "rc=$?"
ip rule
echo "== tos"
ip rule add pref 300 tos 0x01 table main
echo "rc=$?"
echo "== mtu"
ip route add 10.98.0.0/16 dev lo mtu 70000
echo "rc=$?"
ip route show 10.98.0.0/16
echo "== congctl"
ip route add 10.95.0.0/16 dev lo congctl reno
echo "rc=$?"
ip route show 10.95.0.0/16
ip route add 10.94.0.0/16 dev lo congctl cubic
echo "rc=$?"
echo "== delete"
ip rule del pref 100
ip rule del pref 200
ip rule del pref 201
echo "rc=$?"
ip rule del pref 100
echo "rc=$?"
ip rule
echo "== end"
reboot -f
"""


def rules_archive(tmp):
    """The user space's initramfs with the rule script as /rules.sh."""
    script = os.path.join(tmp, "rules.sh")
    with open(script, "w") as f:
        f.write(RULES_SCRIPT)
    with open(h.userland("initramfs.list")) as f:
        listing = f.read() + "file rules.sh %s 755 0 0\n" % script
    lst = os.path.join(tmp, "initramfs.list")
    with open(lst, "w") as f:
        f.write(listing)
    out = os.path.join(tmp, "initramfs.cpio")
    subprocess.run(["python3", os.path.join(h.ROOT, "tools", "gen_initramfs.py"), "-o", out, lst], check=True)
    return out


def test_ip_rule_lists_adds_refuses_and_deletes_policy_rules():
    with tempfile.TemporaryDirectory() as tmp:
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/rules.sh", initrd=rules_archive(tmp),
                   timeout=120)
    h.check(r, expect=["== end\n"])
    parts = re.split(r"(?m)^== (.+?)\r?$", r.console)
    s = dict(zip(parts[1::2], parts[2::2]))

    rules = lambda text: re.findall(r"(?m)^(\d+):\s+(.+?)\s*$", text)
    assert rules(s["defaults"]) == [("0", "from all lookup local"), ("32766", "from all lookup main"),
                                    ("32767", "from all lookup default")], s["defaults"]

    assert "rc=0" in s["unreachable"], s["unreachable"]
    assert ("100", "from all unreachable") in rules(s["unreachable"]), s["unreachable"]
    # The first custom rule splits the local table; it lists the same routes.
    before = sorted(l.strip() for l in s["local before"].splitlines() if l.strip())
    after = sorted(l.strip() for l in s["local after"].splitlines() if l.strip())
    assert before and before == after, (before, after)
    assert "local 127.0.0.1 dev lo proto kernel scope host src 127.0.0.1" in before, before

    tl = s["tableless"]
    assert tl.count("rc=0") == 2, tl
    listed = dict(rules(tl))
    assert listed.get("200") == "from 10.0.0.0/8 lookup 1" and listed.get("201") == "from 10.0.0.0/8 lookup 2", tl

    # This iproute2 asks for no extended acknowledgement: the error alone.
    assert "RTNETLINK answers: Invalid argument" in s["tos"] and "rc=2" in s["tos"], s["tos"]

    assert "rc=0" in s["mtu"] and "mtu 65520" in s["mtu"], s["mtu"]
    cc = s["congctl"]
    assert cc.count("rc=0") == 1 and "congctl reno" in cc, cc
    assert "RTNETLINK answers: Invalid argument" in cc and "rc=2" in cc, cc

    gone = s["delete"]
    assert "RTNETLINK answers: No such file or directory" in gone, gone
    assert rules(gone) == rules(s["defaults"]), gone


def test_the_ipv4_addr_route_program_passes():
    archive = os.path.join(h.ROOT, "build", "image", "user", "initramfs.cpio")
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=ipv4_addr_route",
               initrd=archive, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/ipv4_addr_route" in r.lines, r.tail()
    h.check(r, expect=["Run /init as init process\n"])

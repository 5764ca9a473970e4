"""iproute2's `tc` driving filters and chains on the test image's ktnet0
through the test classifier kind "ktcls" (which drops what it matches):
a kind no module provides, explicit and automatic priorities, the filter
list, chain creation, refusal and deletion and flushes; and the in-kernel
suite that sends frames through such a filter, which drops and counts
them (the user space has no program that sends packets)."""
import os
import re
import tempfile

import qemu_harness as h

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link set ktnet0 up
tc qdisc add dev ktnet0 root handle 1: fq_codel
echo "== u32"
tc filter add dev ktnet0 parent 1: protocol ip prio 1 u32 match ip dst 1.2.3.4
echo "rc=$?"
echo "== add"
tc filter add dev ktnet0 parent 1: protocol ip prio 1 handle 5 ktcls
echo "rc=$?"
echo "== exists"
tc filter add dev ktnet0 parent 1: protocol ip prio 1 handle 5 ktcls
echo "rc=$?"
echo "== auto"
tc filter add dev ktnet0 parent 1: protocol ip ktcls
echo "rc=$?"
tc filter add dev ktnet0 parent 1: protocol ip ktcls
echo "rc=$?"
echo "== show"
tc filter show dev ktnet0
echo "rc=$?"
echo "== chain"
tc chain add dev ktnet0 parent 1: chain 5
echo "rc=$?"
tc chain add dev ktnet0 parent 1: chain 5
echo "rc=$?"
echo "== chain show"
tc chain show dev ktnet0
echo "rc=$?"
echo "== chain filter"
tc filter add dev ktnet0 parent 1: protocol ip prio 3 chain 5 ktcls
echo "rc=$?"
tc filter show dev ktnet0 chain 5
echo "== chain del"
tc chain del dev ktnet0 parent 1: chain 5
echo "rc=$?"
tc chain get dev ktnet0 parent 1: chain 5
echo "rc=$?"
echo "== flush missing"
tc filter del dev ktnet0 parent 1: chain 9
echo "rc=$?"
echo "== del"
tc filter del dev ktnet0 parent 1: protocol ip prio 1 handle 5 ktcls
echo "rc=$?"
tc filter del dev ktnet0 parent 1: protocol ip prio 1 handle 5 ktcls
echo "rc=$?"
echo "== flush"
tc filter del dev ktnet0 parent 1:
echo "rc=$?"
tc filter show dev ktnet0
echo "== end"
reboot -f
"""


def _boot():
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "tcfilter.sh")
        with open(script, "w") as f:
            f.write(SCRIPT)
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/tcfilter.sh",
                   initrd=h.userland_with(tmp, {"tcfilter.sh": script}), timeout=120)
    h.check(r, expect=["== end\n"])
    return r, h.sections(r.console)


def test_tc_filters_and_chains_on_ktnet0():
    r, s = _boot()
    assert not [l for l in r.lines if "RTNL: assertion failed" in l], r.tail()

    # No classifier kind is built in.
    assert "RTNETLINK answers: No such file or directory" in s["u32"] and "rc=0" not in s["u32"], s["u32"]
    assert "rc=0" in s["add"], s["add"]
    assert "RTNETLINK answers: File exists" in s["exists"] and "rc=0" not in s["exists"], s["exists"]
    assert s["auto"].split() == ["rc=0", "rc=0"], s["auto"]

    # Priority 0 counts down from 49152; the list is in priority order.
    show = s["show"]
    # The client knows no options of this kind: it prints the filter's
    # handle as "fh" and the options' length.
    found = re.findall(r"(?m)^filter parent 1: protocol ip pref (\d+) ktcls chain 0 fh ([0-9a-f]{8}) ", show)
    assert found == [("1", "00000005"), ("49151", "00000001"), ("49152", "00000001")], show

    chain = s["chain"]
    assert chain.startswith("\nrc=0\n") and "RTNETLINK answers: File exists" in chain, chain
    chains = re.findall(r"(?m)\bchain (\d+) *$", s["chain show"])
    assert chains == ["0", "5"], s["chain show"]
    cf = s["chain filter"]
    assert "rc=0" in cf and re.search(r"(?m)^filter parent 1: protocol ip pref 3 ktcls (chain 5 )?fh 00000001 ", cf), cf
    cd = s["chain del"]
    assert cd.startswith("\nrc=0\n") and "RTNETLINK answers: Invalid argument" in cd, cd
    assert s["flush missing"].split() == ["rc=0"], s["flush missing"]

    de = s["del"]
    assert de.startswith("\nrc=0\n") and "RTNETLINK answers: No such file or directory" in de, de
    fl = s["flush"]
    assert fl.split() == ["rc=0"], fl


def test_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("tc_filter"), timeout=90)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("tc_filter")]
    h.check(r, cases=cases)
    assert len(cases) == 1 and all(ok for _, ok in cases), (cases, r.tail())

"""IPv6 multicast listener discovery: the in-kernel MLD suite over the
ktnet pair (reports on the wire, a query answered, the interface's own
groups), and /proc/net/igmp6 and mcfilter6 as a shell reads them once
ktnet0 is up."""
import os
import re
import tempfile

import qemu_harness as h

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
ip link set lo up
ip link set ktnet0 up
sleep 3
echo "== igmp6"
cat /proc/net/igmp6
echo "== mcfilter6"
cat /proc/net/mcfilter6
echo "== end"
reboot -f
"""


def test_the_mld_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("mld"), timeout=180)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("mld.")]
    h.check(r, cases=cases)
    # Every case the image holds for the suite ran, and passed.
    assert sorted(c for c, _ in cases) == h.suite_cases("mld") and all(ok for _, ok in cases), (cases, r.tail())
    return cases


def test_proc_files_list_the_interface_groups():
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "mld.sh")
        with open(script, "w") as f:
            f.write(SCRIPT)
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/mld.sh",
                   initrd=h.userland_with(tmp, {"mld.sh": script}), timeout=120)
    h.check(r, expect=["== end\n"])
    text = r.console
    igmp6 = text[text.index("== igmp6"):text.index("== mcfilter6")].splitlines()[1:]
    line = re.compile(r"^(\d+) +(\S+) +([0-9a-f]{32}) +(\d+) ([0-9A-F]{8}) (\d+)$")
    rows = [line.match(l.strip("\r")) for l in igmp6 if l.strip()]
    assert rows and all(rows), igmp6
    ktnet = {m.group(3): m for m in rows if m.group(2) == "ktnet0"}
    # All nodes: loaded and never reported; interface-local all nodes:
    # never reported and not in the link-layer filter.
    assert ktnet["ff020000000000000000000000000001"].group(5) == "0000000C", igmp6
    assert ktnet["ff010000000000000000000000000001"].group(5) == "00000008", igmp6
    # The link-local address's solicited-node group, loaded, no timer.
    sol = [g for g in ktnet if g.startswith("ff0200000000000000000001ff")]
    assert len(sol) == 1, igmp6
    assert ktnet[sol[0]].group(5) == "00000004" and ktnet[sol[0]].group(6) == "0", igmp6
    # The "%-4d %-15s" columns.
    first = [l for l in igmp6 if "ktnet0" in l][0]
    assert re.match(r"^\d +ktnet0 {10}[0-9a-f]{32}", first.strip("\r")), first
    mcf = text[text.index("== mcfilter6"):text.index("== end")].splitlines()
    assert mcf[1].strip("\r") == ("Idx Device                Multicast Address                   "
                                  "Source Address    INC    EXC"), mcf

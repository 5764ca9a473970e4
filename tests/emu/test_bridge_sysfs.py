"""The bridge's ARP proxy and sysfs files on the machine: the in-kernel
suite over two crossed ktnet pairs, then busybox reading and writing the
"bridge", "brport" and "brif" entries of a bridge made by iproute2, as
root and as an ordinary user."""
import os
import sys
import qemu_harness as h

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_bridge import _run_script  # noqa: E402


def test_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("brproxy"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("brproxy")]
    h.check(r, cases=cases)
    assert len(cases) == 5 and all(ok for _, ok in cases), (cases, r.tail())


SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link add br0 type bridge
# Both ends of the one crossed pair: nothing is brought up, so nothing loops.
ip link set ktnet0 master br0
ip link set ktnet1 master br0
B=/sys/class/net/br0/bridge
P=/sys/class/net/ktnet0/brport
echo "== list"
ls /sys/class/net/br0/brif
ls $P
echo "== reads"
cat $B/priority $B/stp_state $B/group_addr $B/hash_elasticity $B/vlan_protocol $P/priority $P/port_no
echo "== writes"
echo 0x20 > $P/priority; echo "rc=$?"; cat $P/priority
echo 64 > $P/priority; echo "rc=$?"
echo 2 > $P/group_fwd_mask; echo "rc=$?"
echo 0x4 > $P/group_fwd_mask; echo "rc=$?"; cat $P/group_fwd_mask
echo ktnet1 > $P/backup_port; echo "rc=$?"; cat $P/backup_port
echo > $P/backup_port; echo "rc=$?"; x=$(cat $P/backup_port); echo "len=${#x}"
echo 1 > $P/flush; echo "rc=$?"
echo 01:80:c2:00:00:03 > $B/group_addr; echo "rc=$?"
echo 01:80:c2:00:00:0e > $B/group_addr; echo "rc=$?"; cat $B/group_addr
echo 65541 > $B/priority; echo "rc=$?"; cat $B/priority
echo 3 > $B/hash_elasticity; echo "rc=$?"; cat $B/hash_elasticity
echo "== user"
chpst -u 1000:1000 sh -c "cat $B/priority $P/priority; echo 9 > $P/priority; echo 9 > $B/priority"
cat $P/priority $B/priority
echo "== end"
reboot -f
"""


def _words(text):
    """The script's own output: kernel log lines and shell complaints left out."""
    return " ".join(l for l in text.splitlines() if l.strip() and not l.startswith(("[", "sh:"))).split()


def test_sysfs_files_as_root_and_as_a_user():
    r, s = _run_script(SCRIPT)
    listing = _words(s["list"])
    assert listing[:2] == ["ktnet0", "ktnet1"], s["list"]
    for name in ("path_cost", "priority", "flush", "backup_port", "offload", "neigh_suppress", "bridge"):
        assert name in listing[2:], listing
    assert _words(s["reads"]) == ["32768", "0", "01:80:c2:00:00:00", "16", "0x8100", "32", "0x1"], s["reads"]
    assert _words(s["writes"]) == ["rc=0", "32", "rc=1", "rc=1", "rc=0", "0x4", "rc=0", "ktnet1", "rc=0", "len=0",
                                   "rc=0", "rc=1", "rc=0", "01:80:c2:00:00:0e", "rc=0", "5", "rc=0", "16"], s["writes"]
    assert "Result not representable" in s["writes"], s["writes"]  # priority 64
    assert "br0: the hash_elasticity option has been deprecated and is always 16" in r.console, r.tail()
    # An ordinary user reads both files, and both writes are refused.
    assert _words(s["user"]) == ["5", "32", "32", "5"], s["user"]
    assert s["user"].count("Permission denied") == 2, s["user"]

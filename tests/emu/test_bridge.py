"""The bridge on the machine over two crossed ktnet pairs: the start-up
line, enslaving with its exact undo, learning, flooding and known-unicast
forwarding between the ports, the host sending through the bridge, and
multicast snooping."""
import qemu_harness as h

BOOT_LINE = ("bridge: filtering via arp/ip/ip6tables is no longer available by default. "
             "Update your scripts to load br_netfilter if you need this.")


def test_kernel_suite():
    """The bridge suite and its snooping suite: IGMP and MLD from the far
    ends, queries, delivery to members, memory given back."""
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("bridge", "bridge_mcast"), timeout=180)
    results = h.ktest_results(r)
    cases = [c for c in results if c[0].startswith("bridge.")]
    mcast = [c for c in results if c[0].startswith("bridge_mcast.")]
    h.check(r, expect=[BOOT_LINE, "ktbr0: port 1(ktnet", ") entered blocking state",
                       ") entered forwarding state"], cases=results)
    assert r.console.count(BOOT_LINE) == 1, r.tail()
    assert sorted(c for c, _ in cases) == h.suite_cases("bridge") and all(ok for _, ok in cases), (cases, r.tail())
    assert sorted(c for c, _ in mcast) == h.suite_cases("bridge_mcast") and all(ok for _, ok in mcast), (mcast, r.tail())
    # Every record was unlinked before it was destroyed.
    assert "bridge: destroying" not in r.console and "bridge: membership" not in r.console, r.tail()


SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
echo "== add"
ip link add br0 type bridge
echo "rc=$?"
ip link set ktnet0 master br0
echo "rc=$?"
ip link set ktnet0 up
ip link set br0 up
ip link show ktnet0
echo "== fdb"
bridge fdb show br br0
echo "rc=$?"
echo "== link"
bridge link
echo "rc=$?"
echo "== loop"
ip link add br1 type bridge
ip link set br0 master br1
echo "rc=$?"
echo "== del"
ip link set ktnet0 nomaster
echo "rc=$?"
ip link show ktnet0
ip link del br0
echo "rc=$?"
echo "== end"
reboot -f
"""


def _run_script(text, extra=()):
    """Boots with text as /brtest.sh (and extra (path, text) files) in the
    initramfs; returns the result and the console cut at its "== name"
    lines."""
    import os
    import re
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        listing = open(h.userland("initramfs.list")).read()
        for i, (path, body) in enumerate([("brtest.sh", text)] + list(extra)):
            local = os.path.join(tmp, "file%d" % i)
            with open(local, "w") as f:
                f.write(body)
            listing += "file %s %s 755 0 0\n" % (path, local)
        lst = os.path.join(tmp, "initramfs.list")
        with open(lst, "w") as f:
            f.write(listing)
        out = os.path.join(tmp, "initramfs.cpio")
        subprocess.run(["python3", os.path.join(h.ROOT, "tools", "gen_initramfs.py"), "-o", out, lst], check=True)
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/brtest.sh", initrd=out, timeout=120)
    h.check(r, expect=["== end\n"])
    parts = re.split(r"(?m)^== (.+?)\r?$", r.console)
    return r, dict(zip(parts[1::2], parts[2::2]))


def test_iproute2_makes_and_enslaves():
    import re
    r, s = _run_script(SCRIPT)
    add = s["add"]
    assert add.count("rc=0") == 2, add
    assert re.search(r"ktnet0: <[^>]*UP[^>]*> mtu 1500 .*master br0", add), add
    assert "br0: port 1(ktnet0) entered blocking state" in r.console, r.tail()
    assert "br0: port 1(ktnet0) entered forwarding state" in r.console, r.tail()
    # The port's own address is the bridge's local entry on that port.
    fdb = s["fdb"]
    assert re.search(r"(?m)^[0-9a-f:]{17} dev ktnet0 .*master br0 permanent", fdb) and "rc=0" in fdb, fdb
    assert "rc=0" in s["link"], s["link"]
    loop = s["loop"]
    # -ELOOP; the extended acknowledgement's text is not relayed to the
    # client here, so only the error is checked.
    assert "Symbolic link loop" in loop and "rc=2" in loop, loop
    gone = s["del"]
    assert "master br0" not in gone and gone.count("rc=0") == 2, gone


def test_spanning_tree_kernel_suite():
    """Two bridges looped over two ktnet pairs with the kernel engine on
    both: BPDUs through the 802.2 layer, one blocked port, no circling
    broadcast, and the blocked port taking over from a lost root port."""
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("bridge_stp"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("bridge_stp")]
    h.check(r, expect=["ktstpb: port ", ") entered listening state", ") entered learning state",
                       ") entered forwarding state"], cases=cases)
    assert "ktstpb: port 1(ktnet" in r.console or "ktstpb: port 2(ktnet" in r.console, r.tail()
    assert ") entered blocking state" in r.console, r.tail()
    assert len(cases) == 2 and all(ok for _, ok in cases), (cases, r.tail())


STP_SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
ip link add br0 type bridge
ip link set ktnet0 master br0
ip link set br0 type bridge forward_delay 100
echo "fd-off rc=$?"
echo "== failed start"
echo 3 > /stpexit
ip link set br0 type bridge stp_state 1
echo "rc=$?"
ip link set ktnet0 up
ip link set br0 up
for i in 1 2 3 4 5 6 7; do bridge link; sleep 1; done
ip link set ktnet0 type bridge_slave state 3
echo "state rc=$?"
ip link set br0 type bridge forward_delay 100
echo "fd rc=$?"
ip link set ktnet0 type bridge_slave priority 63
echo "prio63 rc=$?"
ip link set ktnet0 type bridge_slave priority 64
echo "prio64 rc=$?"
ip link set ktnet0 type bridge_slave cost 65535
echo "cost65535 rc=$?"
ip link set ktnet0 type bridge_slave cost 65536
echo "cost65536 rc=$?"
echo "== user"
ip link set br0 type bridge stp_state 0
echo 0 > /stpexit
ip link set br0 type bridge stp_state 1
ip link set ktnet0 type bridge_slave state 0
echo "state rc=$?"
ip link set br0 type bridge stp_state 0
cat /stpargs
echo "== missing"
rm /sbin/bridge-stp
ip link set br0 type bridge stp_state 1
echo "rc=$?"
ip link set ktnet0 type bridge_slave state 3
echo "state rc=$?"
echo "== end"
reboot -f
"""

BRIDGE_STP = """#!/bin/sh
echo "$@" >> /stpargs
exit $(cat /stpexit)
"""


def test_spanning_tree_over_iproute2():
    """stp_state 1 from user space: /sbin/bridge-stp exiting 3 is logged
    with its exit code and the kernel runs the protocol (the forward
    delay clamped to 2 s, the port walking listening, learning,
    forwarding, its state refused as busy); exiting 0 hands the ports to
    user space and "stop" is run on switching off; a missing program
    gives kernel mode silently. Port priority and cost ranges; `bridge
    link` shows the port's state."""
    import re
    r, s = _run_script(STP_SCRIPT, [("sbin/bridge-stp", BRIDGE_STP)])
    c = r.console
    assert "fd-off rc=0" in c, r.tail()
    failed = s["failed start"]
    assert "br0: failed to start userspace STP (3)" in failed and "rc=0" in failed, failed
    walk = [failed.find("br0: port 1(ktnet0) entered %s state" % st)
            for st in ("listening", "learning", "forwarding")]
    assert -1 not in walk and walk == sorted(walk), failed
    # iproute2's bridge sees the same walk, two seconds a step.
    shown = re.findall(r"(?m)^\d+: ktnet0: .* master br0 state (\w+) priority 32 cost 100", failed)
    assert shown and shown[0] == "listening" and shown[-1] == "forwarding", failed
    steps = [st for i, st in enumerate(shown) if i == 0 or shown[i - 1] != st]
    assert steps == ["listening", "learning", "forwarding"], shown
    assert "Resource busy" in failed and "state rc=2" in failed, failed
    assert "Result not representable" in failed and "fd rc=2" in failed, failed
    assert "prio63 rc=0" in failed and "prio64 rc=2" in failed, failed
    assert "cost65535 rc=0" in failed and "cost65536 rc=2" in failed, failed
    user = s["user"]
    assert "state rc=0" in user and "br0: port 1(ktnet0) entered disabled state" in user, user
    assert "br0 start" in user and "br0 stop" in user, user
    missing = s["missing"]
    assert "rc=0" in missing and "userspace STP" not in missing, missing
    assert "Resource busy" in missing, missing
    assert c.count("failed to start userspace STP") == 1, r.tail()


ONE_REQUEST_SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
echo "== clamped"
ip link add br0 type bridge forward_delay 100 stp_state 1
echo "rc=$?"
echo "fd=$(cat /sys/class/net/br0/bridge/forward_delay) stp=$(cat /sys/class/net/br0/bridge/stp_state)"
echo "== kept"
ip link add br1 type bridge forward_delay 500 stp_state 1
echo "rc=$?"
ip -d link show br1
echo "== clamped high"
ip link add br2 type bridge forward_delay 10000 stp_state 1
echo "rc=$?"
echo "fd=$(cat /sys/class/net/br2/bridge/forward_delay)"
echo "== events"
ip link add br3 type bridge
ip link set ktnet0 master br3
bridge monitor link > /mon.txt 2>&1 &
MON=$!
sleep 1
ip link set ktnet0 up
sleep 1
ip link set ktnet0 address 02:11:22:33:44:55
sleep 1
ip link set ktnet0 down
sleep 1
kill $MON
cat /mon.txt
echo "== end"
reboot -f
"""


def test_one_request_and_port_notifications():
    """forward_delay and stp_state in the creating request: the delay is
    set first (any value while STP is off), then kernel STP clamps it into
    2..30 s. With the bridge down, the
    port's own up, address change and down each announce the port to
    bridge-family listeners."""
    import re
    r, s = _run_script(ONE_REQUEST_SCRIPT)
    clamped = s["clamped"]
    assert "rc=0" in clamped and "fd=200 stp=1" in clamped, clamped
    kept = s["kept"]
    assert "rc=0" in kept and re.search(r"forward_delay 500 .*stp_state 1", kept), kept
    high = s["clamped high"]
    assert "rc=0" in high and "fd=3000" in high, high
    ev = s["events"]
    ports = re.findall(r"(?m)^(?:\d+: )?ktnet0: <([^>]*)> .*master br3 state disabled priority 32 cost 100", ev)
    # One each for up, the address change and down.
    assert ["UP" in flags.split(",") for flags in ports] == [True, True, False], ev

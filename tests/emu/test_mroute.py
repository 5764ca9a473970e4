"""The multicast router's control socket from user space: the mroute
program's options, ioctls, route messages and /proc files on "lo"; then the
program as a daemon on eth0 against the peer of netpeer.py, with iproute2's
`ip mroute` and `ip monitor mroute` looking on."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_the_mroute_program_passes():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=mroute",
               initrd=ARCHIVE, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/mroute" in r.lines, r.tail()
    h.check(r, expect=["Run /init as init process\n"])


WIRE_SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mkdir -p /tmp
ip link set lo up
ip link set eth0 up
ip addr add 192.0.2.1/24 dev eth0
ip monitor mroute > /tmp/monitor 2>&1 &
mon=$!
sleep 1
echo "== daemon"
/mroute-wire wire &
daemon=$!
i=0
while [ ! -e /tmp/mr-ready ] && [ $i -lt 60 ]; do sleep 1; i=$((i + 1)); done
echo "== ip mroute"
ip mroute
echo "== ip_mr_vif"
cat /proc/net/ip_mr_vif
echo "== ip_mr_cache"
cat /proc/net/ip_mr_cache
touch /tmp/mr-done
wait $daemon
echo "daemon rc=$?"
sleep 1
kill $mon
echo "== monitor"
cat /tmp/monitor
echo "== end"
reboot -f
"""


def test_a_daemon_on_eth0_sees_upcalls_and_ip_shows_its_routes():
    """The program as the daemon on eth0 with the peer's flows: a new flow
    to 239.2.2.2 gives one kind-1 upcall and an unresolved entry that
    `ip monitor mroute` sees added and, 10 s later, deleted; an entry from
    eth0 to the register slot carries the flow to 239.1.1.1 (whole-packet
    upcalls), shown by `ip mroute` and the two /proc files."""
    import re
    import sys
    import tempfile
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import netpeer

    emulator = h.etsec_emulator()
    peer = netpeer.Peer()

    def flow(payload):
        group, count = payload.split()
        dst = bytes(int(x) for x in group.split(b"."))
        mac = bytes([0x01, 0x00, 0x5E, dst[1] & 0x7F, dst[2], dst[3]])
        for i in range(int(count)):
            peer.send_udp(5000, 5001, b"flow %d" % i, dst=dst, mac=mac)

    peer.add(7001, netpeer.Trigger(flow))
    program = os.path.join(ROOT, "build", "image", "user", "stripped", "user_mroute")
    peer.start()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            script = os.path.join(tmp, "wire.sh")
            with open(script, "w") as f:
                f.write(WIRE_SCRIPT)
            initrd = h.userland_with(tmp, {"wire.sh": script, "mroute-wire": program})
            r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/wire.sh", initrd=initrd,
                       timeout=240, emulator=emulator, extra_dts='&etsec_bus { status = "okay"; };\n',
                       extra_args=peer.netdev_args())
    finally:
        peer.stop = True
        peer.join(10)
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed) + "\n" + r.tail()
    s = h.sections(r.console)
    shown = "".join("== %s%s" % kv for kv in s.items())
    assert "daemon rc=0" in s["ip_mr_cache"], shown
    assert "upcall: New multicast data from 192.0.2.2 to group 239.2.2.2 on VIF 0" in s["daemon"], shown
    assert re.search(r"\(192\.0\.2\.2,\s*239\.1\.1\.1\)\s+Iif: eth0\s+Oifs: pimreg", s["ip mroute"]), shown
    assert "resolved" in s["ip mroute"], shown
    assert re.search(r"^\s*0 eth0\s+\d+\s+[1-9]\d*\s", s["ip_mr_vif"], re.M), shown
    assert re.search(r"^\s*1 pimreg\s+0\s+0\s+[1-9]\d*\s+3\s+00004", s["ip_mr_vif"], re.M), shown
    assert re.search(r"^EF010101 C0000202 0\s+3\s+\d+\s+0\s+1:1", s["ip_mr_cache"], re.M), shown
    mon = [line for line in s["monitor"].splitlines() if "239.2.2.2" in line]
    assert any(not line.startswith("Deleted") for line in mon), shown
    assert any(line.startswith("Deleted") for line in mon), shown
    h.check(r, expect=[])

"""Next-hop exceptions on the machine over a ktnet pair: a fragmentation-
needed error from the wire lowers one destination's route MTU to the
locked minimum (a larger one changes nothing, one above the minimum is
taken unlocked), a packet forwarded back out its link earns its sender
one redirect per back-off window, and the lookup and apply costs. Then
on eth0 of the patched emulator against the peer of netpeer.py: a learned
path MTU as ip route shows it and its expiry, received redirects, and the
error routes' answers to forwarded packets."""
import re
import struct

import qemu_harness as h


def test_the_route_exception_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("route_exception"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("route_exception")]
    h.check(r, cases=cases)
    assert len(cases) == 3 and all(ok for _, ok in cases), (cases, r.tail())
    m = re.search(r"bench: route_exception fnhe_lookup in a (\d+)-deep chain (\d+) instructions, "
                  r"ip_pmtu_apply from a received 3/4 to the exception written (\d+)", r.console)
    assert m, r.tail()


PMTU_SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link set lo up
ip link set eth0 up
ip addr add 192.0.2.1/24 dev eth0
ip route add default via 192.0.2.2
echo 10 > /proc/sys/net/ipv4/route/mtu_expires
echo "== before"
ip route get 198.51.100.2
/test/bpf_fib lookup 2 198.51.100.2 eth0 1500
echo 1 > /proc/sys/net/ipv4/conf/eth0/forwarding
echo "== frag needed 500"
echo 500 | nc -u -w 1 192.0.2.2 7001
ip route get 198.51.100.2
/test/bpf_fib lookup 2 198.51.100.2 eth0 1500
echo "== cache"
ip route show cache
echo "== frag needed 1400"
echo 1400 | nc -u -w 1 192.0.2.2 7001
ip route get 198.51.100.2
echo "== expired"
sleep 10
ip route get 198.51.100.2
echo "== learned 1400"
echo 1400 | nc -u -w 1 192.0.2.2 7001
ip route get 198.51.100.2
/test/bpf_fib lookup 2 198.51.100.2 eth0 1500
/test/bpf_fib lookup 2 198.51.100.2 eth0 1400
echo "== locked route"
ip route add 203.0.113.0/24 via 192.0.2.2 mtu lock 1300
/test/bpf_fib lookup 2 203.0.113.5 eth0 1500
echo "== device mtu 1000"
ip link set eth0 mtu 1000
ip route get 198.51.100.2
echo "== end"
reboot -f
"""


def test_a_frag_needed_from_the_peer_shows_in_ip_route_and_expires():
    """The peer's ICMP 3/4 about an echo reply of ours to 198.51.100.2
    through a 1500-byte route: MTU 500 is learned as 552 locked, shown by
    ip route get and in the route cache; a larger MTU changes nothing; with
    mtu_expires 10 the learned value is gone 10 s later; 1400 is then
    learned unlocked and a device MTU of 1000 lowers it. A program's
    forwarding lookup sees forwarding off at first, then each learned MTU,
    and the MTU a route locks."""
    import os
    import sys
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import netpeer

    emulator = h.etsec_emulator()
    peer = netpeer.Peer()

    def frag_needed(payload):
        mtu = int(payload.split()[0])
        quoted = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 1500, 7, 0x4000, 64, 1, 0, peer.guest_ip,
                             bytes([198, 51, 100, 2]))
        # One of our echo replies: errors about those only teach the path.
        quoted += struct.pack(">BBHHH", 0, 0, 0, 1, 1)
        peer.send_icmp(3, 4, struct.pack(">HH", 0, mtu), quoted)

    trigger = peer.add(7001, netpeer.Trigger(frag_needed))
    prog = os.path.join(h.ROOT, "build", "image", "user", "stripped", "user_bpf_fib")
    r = netpeer.boot_script(peer, "pmtu.sh", PMTU_SCRIPT, emulator, files={"test/bpf_fib": prog})
    h.check(r, expect=["== end\n"])
    out = h.sections(r.console)
    assert not peer.errors, peer.errors
    assert trigger.count == 3, trigger.count
    route_before = "".join(l for l in out["before"].splitlines(True) if not l.startswith("fib: "))
    assert "mtu" not in route_before and "via 192.0.2.2 dev eth0" in route_before, out["before"]
    assert "mtu lock 552" in out["frag needed 500"], out["frag needed 500"]
    assert re.search(r"(?m)^198\.51\.100\.2 via 192\.0\.2\.2 dev eth0", out["cache"]), out["cache"]
    assert "mtu lock 552" in out["cache"], out["cache"]
    assert "mtu lock 552" in out["frag needed 1400"], out["frag needed 1400"]
    assert "via 192.0.2.2 dev eth0" in out["expired"] and "mtu" not in out["expired"], out["expired"]
    # Above the minimum a learned MTU is not locked, and a lower device MTU
    # lowers it.
    assert re.search(r"cache expires \d+sec mtu 1400", out["learned 1400"]), out["learned 1400"]
    assert re.search(r"cache expires \d+sec mtu 1000", out["device mtu 1000"]), out["device mtu 1000"]

    def lookups(section):
        return [l.split() for l in out[section].splitlines() if l.startswith("fib: ")]
    assert [l[2] for l in lookups("before")] == ["5"], out["before"]
    assert [(l[2], l[6]) for l in lookups("frag needed 500")] == [("8", "552")], out["frag needed 500"]
    got = lookups("learned 1400")
    assert [(l[2], l[6]) for l in got] == [("8", "1400"), ("0", "1400")], out["learned 1400"]
    assert got[1][8] == "02:00:00:00:00:02", got
    assert [(l[2], l[6]) for l in lookups("locked route")] == [("8", "1300")], out["locked route"]


REDIRECT_SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link set lo up
ip link set eth0 up
ip addr add 192.0.2.1/24 dev eth0
ip route add default via 192.0.2.2
for c in all eth0; do
    echo 1 > /proc/sys/net/ipv4/conf/$c/log_martians
    echo 0 > /proc/sys/net/ipv4/conf/$c/secure_redirects
    echo 0 > /proc/sys/net/ipv4/conf/$c/shared_media
done
# The new gateway must be a resolved neighbour.
echo x | nc -u -w 1 192.0.2.3 9
echo "== ignored"
for r in "192.0.2.9 192.0.2.3" "192.0.2.2 10.0.0.1" "192.0.2.2 255.255.255.255"; do
    echo "$r" | nc -u -w 1 192.0.2.2 7001
done
ip route get 198.51.100.2
echo "== redirected"
echo "192.0.2.2 192.0.2.3" | nc -u -w 1 192.0.2.2 7001
ip route get 198.51.100.2
echo "== end"
reboot -f
"""


def test_redirects_from_the_gateway_are_learned_others_ignored_and_logged():
    """With forwarding off, a redirect from the current gateway to an
    on-link host changes ip route get to the new gateway, marked
    redirected; one from another router is ignored silently, one to a
    gateway off the subnet (shared_media 0) or to 255.255.255.255 is
    ignored and logged with log_martians."""
    import os
    import sys
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import netpeer

    emulator = h.etsec_emulator()
    peer = netpeer.Peer()
    peer.arp_also.append(bytes([192, 0, 2, 3]))

    def redirect(payload):
        src, gw = (bytes(int(x) for x in a.split(b".")) for a in payload.split()[:2])
        quoted = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 84, 7, 0, 64, 1, 0, peer.guest_ip, bytes([198, 51, 100, 2]))
        quoted += struct.pack(">BBHHH", 0, 0, 0, 1, 1)
        peer.send_icmp(5, 1, gw, quoted, src=src)

    trigger = peer.add(7001, netpeer.Trigger(redirect))
    r = netpeer.boot_script(peer, "redirect.sh", REDIRECT_SCRIPT, emulator)
    h.check(r, expect=["== end\n"])
    out = h.sections(r.console)
    assert not peer.errors, peer.errors
    assert trigger.count == 4, trigger.count
    ignored = out["ignored"]
    assert "via 192.0.2.2 dev eth0" in ignored and "redirected" not in ignored, ignored
    logged = [l for l in r.lines if "Redirect from" in l]
    assert not [l for l in logged if "192.0.2.9" in l], logged
    for gw in ("10.0.0.1", "255.255.255.255"):
        assert any(re.search(r"IPv4: Redirect from 192\.0\.2\.2 on eth0 about %s ignored" % re.escape(gw), l)
                   for l in logged), (gw, logged)
    assert len([l for l in r.lines if "  Advised path = 192.0.2.1 -> 198.51.100.2" in l]) == 2, r.tail()
    redirected = out["redirected"]
    assert re.search(r"198\.51\.100\.2 via 192\.0\.2\.3 dev eth0", redirected), redirected
    assert "<redirected>" in redirected, redirected


ERROR_ROUTE_SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link set lo up
ip link set eth0 up
ip addr add 192.0.2.1/24 dev eth0
echo 1 > /proc/sys/net/ipv4/ip_forward
# ICMP's own per-destination limit draws on the same peer tokens: out of
# the rate mask (0x1818 less type 3), so the error routes' bucket alone decides.
echo 6160 > /proc/sys/net/ipv4/icmp_ratemask
ip route add unreachable 10.9.0.0/16
ip route add prohibit 10.8.0.0/16
echo "burst 10.9.0.5 20" | nc -u -w 1 192.0.2.2 7001
sleep 2
echo "burst 10.8.0.5 1" | nc -u -w 1 192.0.2.2 7001
sleep 2
echo "burst 10.7.0.5 1" | nc -u -w 1 192.0.2.2 7001
echo 0 > /proc/sys/net/ipv4/ip_forward
sleep 2
echo "== before"
cat /proc/net/snmp /proc/net/netstat
echo "burst 10.9.0.5 1" | nc -u -w 1 192.0.2.2 7001
echo "burst 10.7.0.5 1" | nc -u -w 1 192.0.2.2 7001
echo "== after"
cat /proc/net/snmp /proc/net/netstat
echo "== end"
reboot -f
"""


def counter(text, label, name):
    """A value of a /proc/net/snmp or netstat heading and value pair."""
    lines = [l.split() for l in text.splitlines() if l.startswith(label + ":")]
    for head, vals in zip(lines[0::2], lines[1::2]):
        if name in head:
            return int(vals[head.index(name)])
    raise KeyError(name)


def test_error_routes_answer_forwarded_packets_within_the_token_bucket():
    """With forwarding on, packets from the peer to an unreachable route get
    ICMP 3/1, a burst of 20 only 5 answers (error_burst 500, error_cost
    100, with unreachables out of ICMP's own rate mask); a prohibit route 3/13 and no
    route 3/0 (counted in InNoRoutes), each after a wait; with forwarding
    off nothing is sent and both count in InAddrErrors."""
    import os
    import sys
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import netpeer

    emulator = h.etsec_emulator()
    peer = netpeer.Peer()

    def burst(payload):
        words = payload.split()
        dst = bytes(int(x) for x in words[1].split(b"."))
        for _ in range(int(words[2])):
            peer.send_udp(4000, 4001, b"to nowhere", dst=dst)

    peer.add(7001, netpeer.Trigger(burst))
    r = netpeer.boot_script(peer, "errroute.sh", ERROR_ROUTE_SCRIPT, emulator)
    h.check(r, expect=["== end\n"])
    out = h.sections(r.console)
    assert not peer.errors, peer.errors
    got = [(t, c, q[16:20]) for t, c, q in peer.icmp_log]
    want = [(3, 1, bytes([10, 9, 0, 5]))] * 5 + [(3, 13, bytes([10, 8, 0, 5])), (3, 0, bytes([10, 7, 0, 5]))]
    assert got == want, got
    before, after = out["before"], out["after"]
    # Forwarded, the packet without a route counted InNoRoutes; with
    # forwarding off both lookups fail as host unreachable.
    assert counter(before, "IpExt", "InNoRoutes") == 1, before
    assert counter(after, "Ip", "InAddrErrors") - counter(before, "Ip", "InAddrErrors") == 2, after
    assert counter(after, "IpExt", "InNoRoutes") == 1, after


def test_a_connected_raw_socket_reads_emsgsize_and_the_learned_mtu():
    """/test/raw_pmtu's echo request to the peer is answered with ICMP 3/4,
    MTU 500: the socket (IP_MTU_DISCOVER 2, IP_RECVERR) reads EMSGSIZE with
    500 from its error queue and IP_MTU gives 552."""
    import os
    import sys
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import netpeer

    archive = os.path.join(h.BUILD, "image", "user", "initramfs.cpio")
    emulator = h.etsec_emulator()
    peer = netpeer.Peer()

    def too_big(packet):
        ihl = (packet[0] & 0xF) * 4
        if packet[ihl] == 8:
            peer.send_icmp(3, 4, struct.pack(">HH", 0, 500), packet[:ihl + 8])

    peer.on_icmp = too_big
    peer.start()
    try:
        r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=raw_pmtu",
                   initrd=archive, timeout=180, serial2="null", emulator=emulator,
                   extra_dts='&etsec_bus { status = "okay"; };\n', extra_args=peer.netdev_args())
    finally:
        peer.stop = True
        peer.join(10)
    failed = [l for l in r.lines if l.startswith("  FAIL ")]
    assert not failed, "\n".join(failed) + "\n" + r.tail()
    assert "user: PASS /test/raw_pmtu" in r.lines, r.tail()
    assert "raw_pmtu: IP_MTU 552 after the peer's MTU 500" in r.lines, r.tail()
    assert not peer.errors, peer.errors
    assert [t for t, _, _ in peer.icmp_log] == [8], peer.icmp_log
    h.check(r, expect=["Run /init as init process\n"])

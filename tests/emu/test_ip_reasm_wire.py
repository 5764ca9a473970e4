"""IPv4 reassembly from the wire, on eth0 of the patched emulator against
the peer of netpeer.py: a UDP datagram sent as three fragments in reverse
order reaches nc -u -l whole; with ipfrag_time 2 a datagram whose last
fragment never comes answers the peer with ICMP 11/1 quoting its first
fragment, and one whose first fragment never comes expires silently."""
import os
import struct
import sys
import qemu_harness as h

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netpeer  # noqa: E402

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
ip link set lo up
ip link set eth0 up
ip addr add 192.0.2.1/24 dev eth0
echo 2 > /proc/sys/net/ipv4/ipfrag_time
nc -u -l -p 9999 > /tmp/got &
sleep 1
echo "== before"
grep Ip: /proc/net/snmp
echo "reverse" | nc -u -w 1 192.0.2.2 7001
echo "partial" | nc -u -w 1 192.0.2.2 7001
sleep 4
kill $!
echo "== got"
ls -l /tmp/got
head -c 40 /tmp/got; echo
echo "== after"
grep Ip: /proc/net/snmp
echo "== end"
reboot -f
"""

PAYLOAD = b"".join(b"line %04d of the reassembled datagram..\n" % i for i in range(60))[:2392]


def fragments(peer, ident, udp, pieces):
    """IPv4 fragments of the UDP datagram: (offset, length, more) each."""
    out = []
    for off, length, more in pieces:
        flags = (0x2000 if more else 0) | (off // 8)
        iph = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + length, ident, flags, 64, 17, 0, netpeer.PEER_IP,
                          peer.guest_ip)
        iph = iph[:10] + struct.pack(">H", netpeer.csum(iph)) + iph[12:]
        out.append(iph + udp[off:off + length])
    return out


def udp_datagram(peer, dport, payload):
    udp = struct.pack(">HHHH", 5555, dport, 8 + len(payload), 0) + payload
    c = netpeer.csum(netpeer.PEER_IP + peer.guest_ip + struct.pack(">BBH", 0, 17, len(udp)) + udp) or 0xFFFF
    return udp[:6] + struct.pack(">H", c) + udp[8:]


def counter(text, name):
    lines = [l.split() for l in text.splitlines() if l.startswith("Ip:")]
    return int(lines[1][lines[0].index(name)])


def test_reverse_fragments_reassemble_and_a_missing_last_one_times_out_with_icmp():
    emulator = h.etsec_emulator()
    peer = netpeer.Peer()

    def send(payload):
        udp = udp_datagram(peer, 9999, PAYLOAD)
        if payload.startswith(b"reverse"):
            frames = fragments(peer, 0x1001, udp, [(0, 1000, True), (1000, 1000, True), (2000, 400, False)])
            frames.reverse()
        else:
            # 0x1002 lacks its last fragment, 0x1003 its first.
            frames = fragments(peer, 0x1002, udp, [(0, 1000, True)])
            frames += fragments(peer, 0x1003, udp, [(2000, 400, False)])
        for f in frames:
            peer.send_frame(peer.guest_mac + netpeer.PEER_MAC + b"\x08\x00" + f)

    peer.add(7001, netpeer.Trigger(send))
    r = netpeer.boot_script(peer, "reasm.sh", SCRIPT, emulator)
    h.check(r, expect=["== end\n"])
    out = h.sections(r.console)
    assert not peer.errors, peer.errors
    assert " %d " % len(PAYLOAD) in out["got"], out["got"]
    assert PAYLOAD[:40].decode() in out["got"], out["got"]
    before, after = out["before"], out["after"]
    assert counter(after, "ReasmOKs") - counter(before, "ReasmOKs") == 1, after
    assert counter(after, "ReasmTimeout") - counter(before, "ReasmTimeout") == 2, after
    # Only the datagram whose first fragment came is reported.
    timeouts = [(t, c, struct.unpack(">H", q[4:6])[0]) for t, c, q in peer.icmp_log if t == 11]
    assert timeouts == [(11, 1, 0x1002)], timeouts

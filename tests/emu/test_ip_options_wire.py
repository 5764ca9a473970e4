"""IPv4 options from the wire, on eth0 of the patched emulator against the
peer of netpeer.py: an echo request carrying record route is answered with
the option echoed, Morvu's address recorded on arrival and again as the
reply leaves, the header padded to whole words; an option of length 1 draws a parameter
problem pointing at its type byte and counts InHdrErrors."""
import os
import struct
import sys
import qemu_harness as h

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netpeer  # noqa: E402

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link set lo up
ip link set eth0 up
ip addr add 192.0.2.1/24 dev eth0
echo "== before"
grep Ip: /proc/net/snmp
echo "record" | nc -u -w 1 192.0.2.2 7001
echo "short" | nc -u -w 1 192.0.2.2 7001
echo "== after"
grep Ip: /proc/net/snmp
echo "== end"
reboot -f
"""


def ip_packet(src, dst, proto, options, payload, ident=0x4242):
    ihl = 5 + len(options) // 4
    iph = struct.pack(">BBHHHBBH4s4s", 0x40 | ihl, 0, ihl * 4 + len(payload), ident, 0, 64, proto, 0, src, dst)
    iph += options
    iph = iph[:10] + struct.pack(">H", netpeer.csum(iph)) + iph[12:]
    return iph + payload


def in_hdr_errors(text):
    lines = [l.split() for l in text.splitlines() if l.startswith("Ip:")]
    return int(lines[1][lines[0].index("InHdrErrors")])


def test_record_route_is_echoed_and_a_bad_option_length_is_a_parameter_problem():
    emulator = h.etsec_emulator()
    peer = netpeer.Peer()
    packets = []
    peer.on_icmp = packets.append

    def send(payload):
        if payload.startswith(b"record"):
            # Record route with nine empty slots, then end of list.
            rr = bytes([7, 39, 4]) + b"\0" * 36 + b"\0"
            echo = struct.pack(">BBHHH", 8, 0, 0, 0x77, 1) + b"options"
            echo = echo[:2] + struct.pack(">H", netpeer.csum(echo)) + echo[4:]
            frame = ip_packet(netpeer.PEER_IP, peer.guest_ip, 1, rr, echo)
        else:
            # Record route whose length byte is 1.
            udp = struct.pack(">HHHH", 4000, 4001, 12, 0) + b"shrt"
            frame = ip_packet(netpeer.PEER_IP, peer.guest_ip, 17, bytes([7, 1, 0, 0]), udp)
        peer.send_frame(peer.guest_mac + netpeer.PEER_MAC + b"\x08\x00" + frame)

    peer.add(7001, netpeer.Trigger(send))
    r = netpeer.boot_script(peer, "options.sh", SCRIPT, emulator)
    h.check(r, expect=["== end\n"])
    out = h.sections(r.console)
    assert not peer.errors, peer.errors
    replies = [p for p in packets if p[(p[0] & 15) * 4] == 0]
    problems = [p for p in packets if p[(p[0] & 15) * 4] == 12]
    assert len(replies) == 1 and len(problems) == 1, [p.hex() for p in packets]

    reply = replies[0]
    ihl = (reply[0] & 15) * 4
    assert ihl == 60, reply[:ihl].hex()
    assert netpeer.csum(reply[:ihl]) == 0, "header checksum"
    opts = reply[20:ihl]
    # Recorded once on arrival and once more as the reply leaves.
    assert opts[:3] == bytes([7, 39, 12]), opts.hex()
    assert opts[3:11] == bytes([192, 0, 2, 1]) * 2, opts.hex()
    assert opts[11:39] == b"\0" * 28 and opts[39] in (0, 1), opts.hex()
    icmp = reply[ihl:]
    assert icmp[4:6] == b"\x00\x77" and icmp[8:] == b"options", icmp.hex()

    problem = problems[0]
    ihl = (problem[0] & 15) * 4
    assert problem[ihl + 1] == 0 and problem[ihl + 4] == 20, problem[ihl:ihl + 8].hex()
    assert in_hdr_errors(out["after"]) - in_hdr_errors(out["before"]) == 1, (out["before"], out["after"])

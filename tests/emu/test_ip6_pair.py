"""IPv6 between the guest's eth0 on the patched emulator and the peer of
netpeer.py (2001:db8::2): busybox ping6 resolves the peer by neighbour
solicitation and gets three replies, and an address the peer claims
fails duplicate-address detection; nc -u exchanges a line each way. On
the guest's word the peer then asks in turn: a solicitation of its own, an
echo request with a traffic class, one of 3000 bytes in fragments (the
reply comes back in fragments too), one behind hop-by-hop and destination
options that may be skipped, one behind a destination option that must be
answered with a parameter problem, and a datagram to a closed port. The
link-local address is checked on the wire once the link is up: one probe
from :: to its solicited-node group, the advertisement a second later, then
the MLDv2 reports from it."""
import os
import re
import struct
import sys
import qemu_harness as h

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netpeer  # noqa: E402

LINE_PORT = 7000
PROBE_PORT = 7001
CLOSED_PORT = 7999
DEFENDED = bytes.fromhex("20010db8000000000000000000000099")

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link set eth0 up
ip -6 addr add 2001:db8::1/64 dev eth0
i=0
while ip -6 addr show dev eth0 | grep -q tentative && [ $i -lt 20 ]; do sleep 1; i=$((i+1)); done
echo "== addr"
ip -6 addr show dev eth0
ip -6 addr add 2001:db8::99/64 dev eth0
sleep 3
echo "== dad"
ip -6 addr show dev eth0
echo "== ping6"
ping6 -c 3 2001:db8::2
echo "rc=$?"
echo "== neigh"
ip -6 neigh show dev eth0
echo "== nc"
echo "a line from the guest" | nc -u -w 2 2001:db8::2 %d
echo "rc=$?"
echo "== probes"
echo go | nc -u -w 2 2001:db8::2 %d
sleep 2
echo "== snmp6"
grep -E "^(Icmp6InEchos|Icmp6OutEchoReplies|Icmp6InEchoReplies|Icmp6OutParmProblems|Icmp6OutDestUnreachs|Ip6ReasmOKs|Ip6FragOKs|Ip6FragCreates|Udp6NoPorts) " /proc/net/snmp6
echo "== end"
reboot -f
""" % (LINE_PORT, PROBE_PORT)

BIG = bytes((k * 7 + 3) & 0xFF for k in range(3000))
# Hop-by-hop PadN, then a destination option of type 0x1e (skip if unknown).
SKIPPED = bytes([60, 0, 1, 4, 0, 0, 0, 0]) + bytes([58, 0, 0x1E, 4, 1, 2, 3, 4])
# A destination option of type 0x9e: discard and answer code 2.
ANSWERED = bytes([58, 0, 0x9E, 4, 1, 2, 3, 4])


def probe(peer):
    def run(payload):
        if payload != b"go\n":
            return b"what?\n"
        peer.solicit6()
        peer.send_echo6(0x5001, 1, b"plain echo", tclass=0x20)
        peer.send_echo6(0x5002, 2, BIG, fragment=1448)
        peer.send_echo6(0x5003, 3, b"behind options", ext=SKIPPED, first=0)
        peer.send_echo6(0x5004, 4, b"must not be answered", ext=ANSWERED, first=60)
        peer.send_udp6(7002, CLOSED_PORT, b"nobody listens")
        return b"ok\n"
    return run


def test_ping6_nc_and_the_peers_probes_over_etsec():
    emulator = h.etsec_emulator()
    peer = netpeer.Peer()
    peer.defend6.append(DEFENDED)
    line = peer.add6(LINE_PORT, netpeer.UdpLine6(b"a line from the peer\n"))
    trigger = peer.add6(PROBE_PORT, netpeer.UdpLine6(action=probe(peer)))
    r = netpeer.boot_script(peer, "pair.sh", SCRIPT, emulator)
    out = h.sections(r.console)
    assert "end" in out, r.tail()
    assert not peer.errors, peer.errors
    assert peer.bad_checksums == 0, peer.bad_checksums

    assert re.search(r"inet6 2001:db8::1/64 scope global", out["addr"]), out["addr"]
    assert "tentative" not in out["addr"], out["addr"]
    assert re.search(r"inet6 2001:db8::99/64 scope global .*dadfailed", out["dad"]), out["dad"]
    assert re.search(r"inet6 2001:db8::1/64 scope global \s*$", out["dad"], re.M), out["dad"]

    # The guest's requests, answered by the peer, and busybox's view of them.
    assert [s for _, s, _, _ in peer.echo6_log] == [0, 1, 2], peer.echo6_log
    assert len({i for i, _, _, _ in peer.echo6_log}) == 1, peer.echo6_log
    assert len(re.findall(r"(?m)^\d+ bytes from 2001:db8::2: seq=\d", out["ping6"])) == 3, out["ping6"]
    assert "3 packets transmitted, 3 packets received" in out["ping6"], out["ping6"]
    assert "rc=0" in out["ping6"], out["ping6"]
    assert re.search(r"(?m)^2001:db8::2 lladdr 02:00:00:00:00:02 .*REACHABLE", out["neigh"]), out["neigh"]
    # The guest asked for the peer at its solicited-node group.
    group = bytes.fromhex("ff0200000000000000000001ff000002")
    assert peer.solicit6_log[:1] == [(b"\x33\x33\xff\x00\x00\x02", group)], peer.solicit6_log

    assert [p for _, p in line.got] == [b"a line from the guest\n"], line.got
    assert "a line from the peer" in out["nc"], out["nc"]
    assert [p for _, p in trigger.got] == [b"go\n"], trigger.got

    # The advertisement answers our solicitation: solicited, override, and
    # the target's link-layer option.
    assert peer.advert6_log, "no advertisement for the peer's solicitation"
    flags, target, opts = peer.advert6_log[-1]
    assert target == netpeer.GUEST_IP6 and flags & 0x40000000, peer.advert6_log
    assert opts[:2] == b"\x02\x01" and opts[2:8] == peer.guest_mac, opts.hex()

    replies = {i: (s, p, tc, n) for i, s, p, tc, n in peer.echo6_replies}
    assert replies.get(0x5001) == (1, b"plain echo", 0x20, 1), peer.echo6_replies
    # 3008 bytes of ICMPv6 leave a 1500-byte link in three fragments.
    assert replies.get(0x5002) == (2, BIG, 0, 3), [(i, s, len(p), n) for i, s, p, _, n in peer.echo6_replies]
    assert [n for i, n in peer.frag6_log] == [[1448, 1448, 112]], peer.frag6_log
    assert replies.get(0x5003) == (3, b"behind options", 0, 1), peer.echo6_replies
    assert 0x5004 not in replies, peer.echo6_replies

    errors = [(t, c, rest) for t, c, rest, _ in peer.icmp6_log]
    # The pointer names the option's type byte: 40 + 2.
    assert (4, 2, struct.pack(">I", 42)) in errors, errors
    assert (1, 4, b"\0\0\0\0") in errors, errors
    quoted = {(t, c): q for t, c, _, q in peer.icmp6_log}
    assert quoted[(4, 2)][24:40] == netpeer.GUEST_IP6 and quoted[(4, 2)][40:48] == ANSWERED, quoted[(4, 2)].hex()
    assert struct.unpack(">HH", quoted[(1, 4)][40:44]) == (7002, CLOSED_PORT), quoted[(1, 4)].hex()
    assert len(peer.icmp6_log) == 2, peer.icmp6_log

    # Duplicate-address detection of the link-local address: one probe, no
    # link-layer option, to its solicited-node group; the advertisement
    # at least a second later; then MLDv2 reports from that address.
    mac = peer.guest_mac
    lladdr = bytes.fromhex("fe80000000000000") + bytes([mac[0] ^ 2]) + mac[1:3] + b"\xff\xfe" + mac[3:6]
    probes = [(t, dmac, dst, opts) for t, dmac, dst, target, opts in peer.dad6_log if target == lladdr]
    group = bytes.fromhex("ff0200000000000000000001ff") + lladdr[13:16]
    assert len(probes) == 1, [(dmac.hex(), dst.hex(), o.hex()) for _, dmac, dst, o in probes] or peer.dad6_log
    probed, dmac, dst, opts = probes[0]
    assert (dmac, dst, opts) == (b"\x33\x33\xff" + lladdr[13:16], group, b""), (dmac.hex(), dst.hex(), opts.hex())
    adverts = [t for t, _, ip in peer.ip6_frames
               if ip[6] == 58 and len(ip) >= 64 and ip[40] == 136 and ip[48:64] == lladdr]
    # A second on the guest's clock; the peer stamps frames as it reads them.
    assert adverts and adverts[0] >= probed + 0.9, (probed, adverts)
    reports = [t for t, _, ip in peer.ip6_frames if ip[8:24] == lladdr and netpeer.skip_exthdrs6(ip)[0] == 58
               and ip[netpeer.skip_exthdrs6(ip)[1]] == 143]
    assert reports and reports[0] > adverts[0], (adverts[:1], reports[:3])
    assert not [t for t, _, ip in peer.ip6_frames if ip[8:24] == lladdr and t < adverts[0]], \
        "the address was used before it was checked"

    counters = dict(l.split() for l in out["snmp6"].splitlines() if l.strip())
    assert counters == {"Icmp6InEchos": "3", "Icmp6OutEchoReplies": "3", "Icmp6InEchoReplies": "3",
                        "Icmp6OutParmProblems": "1", "Icmp6OutDestUnreachs": "1", "Ip6ReasmOKs": "1",
                        "Ip6FragOKs": "1", "Ip6FragCreates": "3", "Udp6NoPorts": "1"}, out["snmp6"]
    h.check(r, expect=["== end\n"])

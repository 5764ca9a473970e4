"""The edges of IPv6 routing on eth0 of the patched emulator against the peer
of netpeer.py (2001:db8::2), with 2001:db8::1/64, forwarding on,
2001:db8:7::/64 and fd00::/64 via the peer, and Segment Routing and RPL on
for all and eth0: the peer claims the guest's link-local address; Segment
Routing headers are followed, looped through a local segment, refused and
decapsulated; RPL headers are followed (their list recompressed, one of them
growing), refused for a loop or a long count, and dropped for a group or with
RPL off; the eight "net/ipv6" settings are set, read, refused and felt on the
wire; and the forwarding lookup of BPF programs reports a learned path MTU,
its results by route type, and forwards 2001:db8:7::/64 itself from XDP."""
import os
import re
import struct
import sys
import time
import qemu_harness as h

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netpeer  # noqa: E402

MARK_PORT = 7001
LINE_PORT = 7000

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mark() { echo "$1" | nc -u -w 1 2001:db8::2 %(mark)d > /dev/null; sleep 1; }
sysctl -q -w net.ipv6.conf.all.forwarding=1
sysctl -q -w net.ipv6.conf.all.seg6_enabled=1
sysctl -q -w net.ipv6.conf.all.rpl_seg_enabled=1
sysctl -q -w net.ipv6.conf.eth0.seg6_enabled=1
sysctl -q -w net.ipv6.conf.eth0.rpl_seg_enabled=1
ip link set eth0 up
ip -6 addr add 2001:db8::1/64 dev eth0
i=0
while ip -6 addr show dev eth0 | grep 2001:db8::1/64 -A1 | grep -q tentative && [ $i -lt 20 ]; do
    sleep 1; i=$((i+1))
done
sleep 2
echo "== lladdr"
ip -6 addr show dev eth0
ip -6 route add 2001:db8:7::/64 via 2001:db8::2 dev eth0
ip -6 route add fd00::/64 via 2001:db8::2 dev eth0
ip -6 route add blackhole 2001:db8:b1::/48
ip -6 route add unreachable 2001:db8:b2::/48
ip -6 route add prohibit 2001:db8:b3::/48
ping6 -c 1 2001:db8::2 > /dev/null
mark sr
sysctl -q -w net.ipv6.conf.eth0.seg6_enabled=0
mark sr-off
mark rpl
sysctl -q -w net.ipv6.conf.eth0.rpl_seg_enabled=0
mark rpl-off
echo "== sysctl"
for kv in max_hbh_opts_number=5 max_dst_opts_number=6 max_hbh_length=4096 max_dst_opts_length=2048 \
          anycast_src_echo_reply=1 fwmark_reflect=1 flowlabel_reflect=4 ip_nonlocal_bind=1; do
    sysctl -w net.ipv6.$kv
done
echo "== read back"
sysctl net.ipv6.max_hbh_opts_number net.ipv6.max_dst_opts_number net.ipv6.max_hbh_length \
       net.ipv6.max_dst_opts_length net.ipv6.anycast_src_echo_reply net.ipv6.fwmark_reflect \
       net.ipv6.flowlabel_reflect net.ipv6.ip_nonlocal_bind
echo "== netns"
unshare -n cat /proc/sys/net/ipv6/max_hbh_opts_number
echo "== refused"
chpst -u 1000:1000 sysctl -w net.ipv6.max_hbh_opts_number=7 2>&1
sysctl -w net.ipv6.max_hbh_opts_number=abc 2>&1
cat /proc/sys/net/ipv6/max_hbh_opts_number
sysctl -q -w net.ipv6.max_hbh_opts_number=2
mark hbh2
sysctl -q -w net.ipv6.max_hbh_opts_number=-2
mark hbh-2
mark reflect
sysctl -q -w net.ipv6.anycast_src_echo_reply=0
mark anycast0
echo "== nonlocal"
echo "from afar" | nc -u -w 1 -s 2001:db8::77 2001:db8::2 %(line)d
sysctl -q -w net.ipv6.ip_nonlocal_bind=0
echo "not from afar" | nc -u -w 1 -s 2001:db8::77 2001:db8::2 %(line)d 2>&1
echo "== fib"
ping6 -c 1 -W 2 -s 1300 2001:db8:7::9 > /dev/null
/test/bpf_fib lookup 10 2001:db8:7::9 eth0 1348
# The gateway's entry must be valid for the lookup: on a slow host it may
# have gone to a probe since the ping above, or the ping's answer came
# late. Each try pings it first; the last try's answer is the one printed.
for try in 1 2 3 4 5; do
    ping6 -c 1 -W 5 2001:db8:7::1 > /dev/null
    fib=$(/test/bpf_fib lookup 10 2001:db8:7::1 eth0 1348)
    case "$fib" in *"result 0 "*) break;; esac
done
echo "$fib"
/test/bpf_fib lookup 10 2001:db8:b1::1 eth0 0
/test/bpf_fib lookup 10 2001:db8:b2::1 eth0 0
/test/bpf_fib lookup 10 2001:db8:b3::1 eth0 0
echo "== forward"
grep -E "^Ip6OutForwDatagrams " /proc/net/snmp6
/test/bpf_fib forward eth0 8 &
sleep 2
mark fwd
wait
grep -E "^Ip6OutForwDatagrams " /proc/net/snmp6
echo "== end"
reboot -f
""" % {"mark": MARK_PORT, "line": LINE_PORT}


def a6(text):
    import ipaddress
    return ipaddress.IPv6Address(text).packed


ME, PEER = netpeer.GUEST_IP6, netpeer.PEER_IP6
S1, S5, S9 = a6("2001:db8:7::1"), a6("2001:db8:7::5"), a6("2001:db8:7::9")
FD5, NEAR9 = a6("fd00::5"), a6("2001:db8::9")
# Echo request identifiers, each a case.
INNER_ECHO = 0x6001
HBH3, HBH2, HBH_UNKNOWN = 0x6101, 0x6102, 0x6103
REFLECT, ANYCAST1, ANYCAST0 = 0x6201, 0x6202, 0x6203
FLOW = 0x12345


def hbh(count):
    """A hop-by-hop header of count skippable unknown options (0x1e)."""
    body = b"".join(b"\x1e\x00" for _ in range(count))
    body += b"\x00" * ((8 - (2 + len(body)) % 8) % 8)
    return bytes([58, (2 + len(body)) // 8 - 1]) + body


class Steps:
    """What the peer sends at each of the guest's marks, and when."""

    def __init__(self, peer):
        self.peer = peer
        self.sent = {}   # mark -> packets sent (to find them again)
        self.at = {}     # mark -> time the packets went
        self.ptb = []    # packets we answered with packet too big

    def spaced(self, fn, *args, **kw):
        out = fn(*args, **kw)
        time.sleep(0.3)  # past the guest's ICMPv6 rate limit
        return out

    def __call__(self, payload):
        p = self.peer
        mark = payload.strip().decode()
        self.at[mark] = time.monotonic()
        if mark == "sr":
            self.sent[mark] = [
                self.spaced(p.send_srh6, [S1, ME], 1),
                self.spaced(p.send_srh6, [S1, ME], 0, inner=netpeer.icmp6_packet(
                    PEER, ME, 128, 0, struct.pack(">HH", INNER_ECHO, 1) + b"inner echo")),
                self.spaced(p.send_srh6, [S1, ME, ME], 2, payload=b"through a local segment"),
                self.spaced(p.send_srh6, [S1, ME, ME], 2, payload=b"one hop left", hop=1),
                self.spaced(p.send_srh6, [S1, ME], 2),
            ]
        elif mark == "sr-off":
            self.sent[mark] = [self.spaced(p.send_srh6, [S1, ME], 1, payload=b"segment routing off")]
        elif mark == "rpl":
            self.sent[mark] = [
                self.spaced(p.send_rpl6, [S5, S9], 2),
                self.spaced(p.send_rpl6, [FD5, NEAR9], 2, payload=b"the list grows"),
                self.spaced(p.send_rpl6, [S5, ME], 2, payload=b"through ourselves"),
                self.spaced(p.send_rpl6, [S5, S9], 3, payload=b"too far left"),
                self.spaced(p.send_rpl6, [a6("ff02::1"), S9], 2, payload=b"to a group"),
            ]
        elif mark == "rpl-off":
            self.sent[mark] = [self.spaced(p.send_rpl6, [S5, S9], 2, payload=b"rpl off")]
        elif mark == "hbh2":
            p.send_echo6(HBH3, 1, b"three options", ext=hbh(3), first=0)
            p.send_echo6(HBH2, 1, b"two options", ext=hbh(2), first=0)
        elif mark == "hbh-2":
            p.send_echo6(HBH_UNKNOWN, 1, b"one unknown option", ext=hbh(1), first=0)
        elif mark == "reflect":
            p.send_echo6(REFLECT, 1, b"reflect my label", flow=FLOW)
            p.send_echo6(ANYCAST1, 1, b"to the subnet routers", dst=a6("2001:db8::"))
        elif mark == "anycast0":
            p.send_echo6(ANYCAST0, 1, b"to the subnet routers", dst=a6("2001:db8::"))
        elif mark == "fwd":
            frames = []
            for i in range(20):
                frames.append(netpeer.udp6_packet(PEER, S1, 9000, 9, b"xdp %02d" % i))
                p.send_ip6(frames[-1])
                time.sleep(0.05)
            big = netpeer.udp6_packet(PEER, S9, 9000, 9, bytes(1348 - 48))
            frames.append(big)
            p.send_ip6(big)
            self.sent[mark] = frames
        return b"ok\n"

    def on_forward(self, ip):
        # The guest's own ping to 2001:db8:7::9 does not fit: tell it so.
        if ip[24:40] == S9 and len(ip) > 1280 and ip[8:24] == ME:
            self.ptb.append(ip)
            self.peer.send_ptb6(1280, ip)


def forwarded_after(peer, start, end=None):
    """The packets the guest handed us to forward between two times."""
    return [ip for t, _, ip in peer.ip6_frames
            if t >= start and (end is None or t < end) and ip in peer.forward6_log]


def test_source_routes_settings_and_forwarding_lookups_on_the_wire():
    emulator = h.etsec_emulator()
    peer = netpeer.Peer()
    peer.defend_linklocal = True
    steps = Steps(peer)
    peer.on_forward6 = steps.on_forward
    marks = peer.add6(MARK_PORT, netpeer.UdpLine6(action=steps))
    line = peer.add6(LINE_PORT, netpeer.UdpLine6(b"ok\n"))
    prog = os.path.join(h.ROOT, "build", "image", "user", "stripped", "user_bpf_fib")
    r = netpeer.boot_script(peer, "edges.sh", SCRIPT, emulator, timeout=240, files={"test/bpf_fib": prog})
    out = h.sections(r.console)
    assert "end" in out, r.tail()
    assert not peer.errors, peer.errors
    assert [m for _, m in marks.got] == [b"sr\n", b"sr-off\n", b"rpl\n", b"rpl-off\n", b"hbh2\n", b"hbh-2\n",
                                         b"reflect\n", b"anycast0\n", b"fwd\n"], marks.got

    # The link-local address the peer claimed: announced as a duplicate,
    # left tentative, never advertised.
    m = re.search(r"IPv6: eth0: IPv6 duplicate address (fe80::[0-9a-f:]+) used by another node detected!",
                  r.console)
    assert m, r.tail()
    assert re.search(r"inet6 %s/64 scope link .*dadfailed tentative" % re.escape(m.group(1)), out["lladdr"]), \
        out["lladdr"]
    lladdr = [t for _, _, _, t, _ in peer.dad6_log if t[:2] == b"\xfe\x80"]
    assert lladdr, peer.dad6_log
    adverts = [ip for _, _, ip in peer.ip6_frames if ip[6] == 58 and len(ip) >= 64 and ip[40] == 136]
    assert not [ip for ip in adverts if ip[48:64] == lladdr[0]], adverts

    def forwarded(mark, nxt):
        return forwarded_after(peer, steps.at[mark], steps.at.get(nxt))

    # Segment Routing: on to 2001:db8:7::1 with segments left 0 and a hop
    # less; the spent header around an echo request is answered; the
    # local middle segment loops once; a hop too few is time exceeded; a
    # segments-left count as long as the list is a problem at byte 43;
    # with eth0's seg6_enabled 0 nothing comes back.
    sr = forwarded("sr", "sr-off")
    sent = steps.sent["sr"]
    assert len(sr) == 2, [x.hex() for x in sr]
    first, looped = sr
    assert first[24:40] == S1 and first[43] == 0 and first[7] == 63, first.hex()
    assert first[40:] == sent[0][40:40 + 3] + b"\x00" + sent[0][44:], first.hex()
    assert looped[24:40] == S1 and looped[43] == 0 and looped[7] == 62, looped.hex()
    assert looped.endswith(b"through a local segment"), looped.hex()
    info = peer.echo6_reply_info.get(INNER_ECHO)
    assert info and info[0] == ME, peer.echo6_replies
    sr_errors = [(k, c, rest, q) for k, c, rest, q in peer.icmp6_log if q[:40] in [s[:40] for s in sent]]
    assert (3, 0) in [(k, c) for k, c, _, _ in sr_errors], peer.icmp6_log
    assert (4, 0, struct.pack(">I", 43)) in [(k, c, rest) for k, c, rest, _ in sr_errors], peer.icmp6_log
    assert not forwarded("sr-off", "rpl"), forwarded("sr-off", "rpl")

    # RPL: the first list leaves to 2001:db8:7::5 with one segment left in
    # 24 bytes (this host swapped in, CmprE 15); the second grows to 40;
    # a list through this host is a problem at 0; three left over two is a
    # problem at 43; a group address, or RPL off on eth0, drops silently.
    rpl = forwarded("rpl", "rpl-off")
    assert len(rpl) == 2, [x.hex() for x in rpl]
    one, grown = rpl
    assert one[24:40] == S5 and one[7] == 63, one.hex()
    assert 8 * (one[41] + 1) == 24, one.hex()
    left, cmpri, cmpre, addrs = netpeer.rpl_decode(one[40:64], S5)
    assert (left, cmpre, addrs) == (1, 15, [ME, S9]), (left, cmpri, cmpre, addrs)
    assert one[64:].endswith(b"routed by RPL"), one.hex()
    assert grown[24:40] == FD5 and 8 * (grown[41] + 1) == 40, grown.hex()
    assert netpeer.rpl_decode(grown[40:80], FD5)[3] == [ME, NEAR9], grown.hex()
    rpl_sent = steps.sent["rpl"]
    rpl_errors = [(k, c, rest) for k, c, rest, q in peer.icmp6_log if q[:40] in [s[:40] for s in rpl_sent]]
    assert (4, 0, struct.pack(">I", 0)) in rpl_errors, rpl_errors
    assert (4, 0, struct.pack(">I", 43)) in rpl_errors, rpl_errors
    assert len(rpl_errors) == 2, rpl_errors
    assert not forwarded("rpl-off", "hbh2"), forwarded("rpl-off", "hbh2")

    # The settings: written and read back as "net.ipv6.NAME = V", the start
    # value in a new namespace, refusals that change nothing.
    written = {"max_hbh_opts_number": "5", "max_dst_opts_number": "6", "max_hbh_length": "4096",
               "max_dst_opts_length": "2048", "anycast_src_echo_reply": "1", "fwmark_reflect": "1",
               "flowlabel_reflect": "4", "ip_nonlocal_bind": "1"}
    for name, value in written.items():
        assert "net.ipv6.%s = %s\n" % (name, value) in out["sysctl"], out["sysctl"]
        assert "net.ipv6.%s = %s\n" % (name, value) in out["read back"], out["read back"]
    assert out["netns"].strip() == "8", out["netns"]
    assert "Permission denied" in out["refused"] and "Invalid argument" in out["refused"], out["refused"]
    assert out["refused"].strip().splitlines()[-1] == "5", out["refused"]

    # Felt on the wire: two options pass a limit of 2, three do not; -2
    # drops an unknown option silently; the label is reflected; anycast
    # echoes answer from the anycast address only when asked.
    replied = {i for i, _, _, _, _ in peer.echo6_replies}
    assert HBH2 in replied and HBH3 not in replied and HBH_UNKNOWN not in replied, peer.echo6_replies
    assert peer.echo6_reply_info.get(REFLECT, (None, 0))[1] == FLOW, peer.echo6_reply_info
    assert peer.echo6_reply_info.get(ANYCAST1, (None,))[0] == a6("2001:db8::"), peer.echo6_reply_info
    assert peer.echo6_reply_info.get(ANYCAST0, (None,))[0] == ME, peer.echo6_reply_info

    # A source address not ours, allowed by ip_nonlocal_bind only.
    assert [pl for _, pl in line.got] == [b"from afar\n"], line.got
    # EADDRNOTAVAIL in the C library's words.
    assert "Address not available" in out["nonlocal"], out["nonlocal"]

    # The forwarding lookup: the learned path MTU of 2001:db8:7::9, the
    # peer's address for 2001:db8:7::1, the reject routes by kind.
    assert steps.ptb, "the guest's large ping never came"
    lines = [l for l in out["fib"].splitlines() if l.startswith("fib:")]
    assert len(lines) == 5, out["fib"]
    assert re.match(r"fib: result 8 ifindex \d+ mtu 1280 ", lines[0]), lines[0]
    assert re.match(r"fib: result 0 ifindex \d+ mtu 1348 dmac 02:00:00:00:00:02$", lines[1]), lines[1]
    assert [l.split()[2] for l in lines[2:]] == ["1", "2", "3"], lines

    # XDP forwarding: twenty frames back out with a hop less, not counted
    # as forwarded by the stack; the one too big for the learned MTU goes
    # to the stack, which answers packet too big 1280.
    back = [ip for ip in forwarded_after(peer, steps.at["fwd"]) if ip[24:40] == S1]
    assert len(back) == 20 and all(ip[7] == 63 for ip in back), [ip.hex() for ip in back]
    assert [ip[40 + 8:] for ip in back] == [b"xdp %02d" % i for i in range(20)], back
    counts = re.search(r"forward: 0:(\d+) 1:0 2:0 3:0 4:0 5:0 6:0 7:0 8:(\d+) errors:0", out["forward"])
    assert counts and counts.groups() == ("20", "1"), out["forward"]
    fwd = re.findall(r"(?m)^Ip6OutForwDatagrams\s+(\d+)", out["forward"])
    assert len(fwd) == 2 and fwd[0] == fwd[1], out["forward"]
    big = steps.sent["fwd"][-1]
    too_big = [rest for k, c, rest, q in peer.icmp6_log if k == 2 and q[:40] == big[:40]]
    assert too_big == [struct.pack(">I", 1280)], peer.icmp6_log
    h.check(r, expect=["== end\n"])

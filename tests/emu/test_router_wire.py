"""The router on the wire: one boot of the test image with the eTSEC on the
patched emulator and the peer of netpeer.py, a script as process 1. Its
cases read the one console and the one peer log: /test/ethnl's requests
on eth0 and k0, the root queueing discipline that `ip link` names, IGMP
answering the peer's queries with byte-exact reports, and TCP refused
with ICMP protocol unreachable."""
import os
import re
import sys
import struct
import tempfile
import threading
import time

import qemu_harness as h

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netpeer  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STRIPPED = os.path.join(ROOT, "build", "image", "user", "stripped")

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /tmp
echo "== qdisc before"
ip link show dev eth0
ip link set lo up
ip link show dev lo
ip link set eth0 up
ip addr add 192.0.2.1/24 dev eth0
i=0
while [ "$(cat /sys/class/net/eth0/carrier 2>/dev/null)" != 1 ] && [ $i -lt 50 ]; do /mcast nap 100; i=$((i + 1)); done
echo "== ethnl"
/ethnl
echo "ethnl rc=$?"
echo "== qdisc after"
ip link show dev eth0
tc qdisc show dev eth0
echo 500 > /proc/sys/net/ipv4/conf/eth0/igmpv2_unsolicited_report_interval
echo "== igmp"
/mcast cue "mark join1"
ip addr add 239.1.1.1/32 dev eth0 autojoin
/mcast nap 1500
/mcast cue q3-qrv3
/mcast nap 1500
/mcast cue "mark join2"
ip addr add 239.1.1.2/32 dev eth0 autojoin
/mcast nap 2500
/mcast cue q3
/mcast nap 1500
/mcast cue q3-group
/mcast nap 1500
/mcast cue q3-short
/mcast nap 1500
/mcast cue q2
echo "-- v2"
cat /proc/net/igmp
/mcast nap 1200
/mcast cue "mark leave"
ip addr del 239.1.1.2/32 dev eth0
ip addr del 239.1.1.1/32 dev eth0
/mcast nap 2500
echo "-- after v2"
cat /proc/net/igmp
/mcast cue q1
echo "-- v1"
cat /proc/net/igmp
/mcast cue "mark join3"
ip addr add 239.1.1.3/32 dev eth0 autojoin
/mcast nap 1200
/mcast cue "mark leave3"
ip addr del 239.1.1.3/32 dev eth0
/mcast nap 2500
echo "-- after v1"
cat /proc/net/igmp
/mcast cue q3-again
/mcast nap 1200
/mcast cue "mark forced"
echo 2 > /proc/sys/net/ipv4/conf/eth0/force_igmp_version
ip addr add 239.1.1.6/32 dev eth0 autojoin
/mcast nap 1500
/mcast cue "mark forced-leave"
ip addr del 239.1.1.6/32 dev eth0
/mcast nap 500
echo 0 > /proc/sys/net/ipv4/conf/eth0/force_igmp_version
/mcast cue "mark link-local"
echo 0 > /proc/sys/net/ipv4/igmp_link_local_mcast_reports
ip addr add 224.0.0.251/32 dev eth0 autojoin
/mcast nap 1500
ip addr del 224.0.0.251/32 dev eth0
echo 1 > /proc/sys/net/ipv4/igmp_link_local_mcast_reports
/mcast cue "mark join78"
ip addr add 239.1.1.7/32 dev eth0 autojoin
ip addr add 239.1.1.8/32 dev eth0 autojoin
/mcast nap 1500
/mcast cue bad
/mcast nap 1500
echo "-- after bad"
cat /proc/net/igmp
/mcast cue "mark down"
ip link set eth0 down
/mcast nap 1000
ip link set eth0 up
i=0
while [ "$(cat /sys/class/net/eth0/carrier 2>/dev/null)" != 1 ] && [ $i -lt 50 ]; do /mcast nap 100; i=$((i + 1)); done
# The second report comes up to a report interval (1 s) after the first:
# room for both on a host that holds the emulator back.
/mcast nap 2500
echo "== mcast wire"
/mcast wire
echo "mcast rc=$?"
echo "== tcp"
/raw_icmp wire
echo "raw_icmp rc=$?"
nc -w 1 192.0.2.2 80
echo "nc rc=$?"
/mcast cue "mark end"
echo "== end"
reboot -f
"""

_lock = threading.Lock()
_result = []

G1, G2 = netpeer.ip4("239.1.1.1"), netpeer.ip4("239.1.1.2")
SSM, OTHER = netpeer.ip4("232.1.1.1"), netpeer.ip4("192.0.2.9")


class Wire:
    """The peer's side of the script: the cues it acts on, with the time
    and the frame log's length at each, and the ICMP messages it got."""

    def __init__(self, peer):
        self.peer = peer
        self.marks = []   # (word, time, frames logged before it)
        self.icmp = []    # (time, IPv4 packet) of each ICMP message to the peer
        self.sent = {}    # cue -> the TCP packets sent for it
        peer.on_icmp = lambda packet: self.icmp.append((time.monotonic(), packet))
        peer.add(7001, netpeer.Trigger(self.action))

    def action(self, payload):
        word = payload.decode("ascii", "replace").strip()
        with self.peer.lock:
            self.marks.append((word, time.monotonic(), len(self.peer.frame_log)))
        p = self.peer
        if word == "q3-qrv3":
            p.send_igmp_query(10, qrv=3)
        elif word in ("q3", "q3-again"):
            p.send_igmp_query(10, qrv=2)
        elif word == "q3-group":
            p.send_igmp_query(10, group=G1, qrv=2)
        elif word == "q3-short":
            p.send_igmp_query(10, qrv=1, qqic=2)
        elif word == "q2":
            p.send_igmp_query(10)
            p.send_member_report(G1)
            p.send_member_report(G2, unicast=True)
        elif word == "q1":
            p.send_igmp_query(0)
        elif word == "bad":
            msg = struct.pack(">BBH4s", 0x11, 10, 0, b"\0" * 4) + b"\0\0"
            p.send_packet(netpeer.ip4("224.0.0.1"), netpeer.igmp_packet(p.ip, netpeer.ip4("224.0.0.1"), msg))
            p.send_igmp_query(10, qrv=2, sources=(OTHER,))
            p.send_igmp_query(10, qrv=2, bad_checksum=True)
        elif word == "ssm-query":
            p.send_igmp_query(10, group=SSM, qrv=2, sources=(p.ip, OTHER))
        elif word == "ssm-data":
            p.send_mcast(SSM, b"from .2\n", src=p.ip)
            p.send_mcast(SSM, b"from .9\n", src=OTHER)
        elif word == "syn":
            self.sent[word] = [p.send_tcp(40001, 80)]
        elif word == "burst":
            self.sent[word] = [p.send_tcp(40002, 80, seq=1 + k) for k in range(20)]
        elif word == "bcast":
            self.sent[word] = [p.send_tcp(40003, 80, dst=netpeer.ip4("192.0.2.255"), mac=b"\xff" * 6)]
        elif word == "rawsyn":
            self.sent[word] = [p.send_tcp(40004, 80)]

    def mark(self, word):
        return next(m for m in self.marks if m[0] == word)

    def frames(self, start, end=None):
        """The guest's IGMP frames logged from cue start to cue end (the
        next cue when not given)."""
        i = next(k for k, m in enumerate(self.marks) if m[0] == start)
        stop = self.mark(end)[2] if end else (self.marks[i + 1][2] if i + 1 < len(self.marks) else None)
        return self.peer.igmp_frames(self.marks[i][2], stop)


def wire_boot():
    """The boot and its peer, once for every case of this file."""
    with _lock:
        if _result:
            return _result[0]
        emulator = h.etsec_emulator()
        peer = netpeer.Peer()
        wire = Wire(peer)
        peer.start()
        try:
            with tempfile.TemporaryDirectory() as tmp:
                script = os.path.join(tmp, "wire.sh")
                with open(script, "w") as f:
                    f.write(SCRIPT)
                initrd = h.userland_with(tmp, {"wire.sh": script,
                                               "ethnl": os.path.join(STRIPPED, "user_ethnl"),
                                               "mcast": os.path.join(STRIPPED, "user_mcast"),
                                               "raw_icmp": os.path.join(STRIPPED, "user_raw_icmp")})
                r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all ktest_link_kind rdinit=/wire.sh",
                           initrd=initrd, timeout=150, emulator=emulator,
                           extra_dts='&etsec_bus { status = "okay"; };\n', extra_args=peer.netdev_args())
        finally:
            peer.stop = True
            peer.join(10)
        _result.append((r, peer, h.sections(r.console), wire))
        return _result[0]


def _shown(s):
    return "".join("== %s%s" % kv for kv in s.items())


def test_ethnl_on_eth0_and_k0():
    r, peer, s, wire = wire_boot()
    failed = [line for line in r.lines if line.startswith(("  FAIL ", "  refusal: "))]
    assert not failed, "\n".join(failed) + "\n" + r.tail()
    h.check(r, expect=["== end\n"])
    assert "ethnl rc=0" in s.get("ethnl", ""), _shown(s)
    assert "ethnl: done" in s["ethnl"], s["ethnl"]
    # The ioctl client's sets were seen by the monitor, not skipped.
    assert "ethnl: no ethtool client here" not in s["ethnl"], s["ethnl"]
    # The driver's word for the transmit ring of 100.
    assert "Ring sizes must be a power of 2" in s["ethnl"], s["ethnl"]


def test_ip_link_names_the_root_queueing_discipline():
    r, peer, s, wire = wire_boot()
    assert re.search(r"eth0: <BROADCAST,MULTICAST> .* qdisc noop ", s["qdisc before"]), s["qdisc before"]
    assert re.search(r"lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue ", s["qdisc before"]), s["qdisc before"]
    assert re.search(r"eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> .* qdisc fq_codel ", s["qdisc after"]), \
        s["qdisc after"]
    assert re.search(r"(?m)^qdisc fq_codel 0: root ", s["qdisc after"]), s["qdisc after"]


def _igmp_versions(text):
    """The querier versions /proc/net/igmp shows for eth0."""
    return re.findall(r"(?m)^\d+\teth0\s*:\s+\d+\s+V(\d)", text)


def test_igmp_on_eth0_answers_the_querier_with_exact_reports():
    r, peer, s, wire = wire_boot()
    assert wire.marks and wire.marks[-1][0] == "mark end", (wire.marks, r.tail())
    n = netpeer
    me, mac = n.GUEST_IP, peer.guest_mac
    G3, G6, G7, G8 = (n.ip4("239.1.1.%d" % k) for k in (3, 6, 7, 8))

    def frame(dst_packet):
        dst, packet = dst_packet
        return n.group_mac(dst) + mac + b"\x08\x00" + packet

    def v3(*records):
        return frame(n.igmp_v3_report(me, list(records)))

    def rec(kind, group, sources=()):
        return n.group_record(kind, group, sources)

    def sent(cue, end=None):
        return [f.frame[:f.length] for f in wire.frames(cue, end)]

    def shown(cue, end=None):
        """What a failed comparison prints: the cue, its frames with their
        times after it, and every cue's time."""
        t = wire.mark(cue)[1]
        return cue, [(round(f.at - t, 3), f.frame[:f.length].hex()) for f in wire.frames(cue, end)], \
            [(w, round(at - wire.marks[0][1], 3)) for w, at, _ in wire.marks]

    def within(cue, limit):
        """Every frame of the cue came within limit seconds of it."""
        t = wire.mark(cue)[1]
        return all(f.at - t <= limit for f in wire.frames(cue))

    IS_EX, IS_IN, TO_EX, ALLOW, BLOCK = 2, 1, 4, 5, 6
    # A join: two state-change reports of one record; after a query with
    # robustness 3, three.
    assert sent("mark join1") == [v3(rec(TO_EX, G1))] * 2, shown("mark join1")
    assert sent("mark join2") == [v3(rec(TO_EX, G2))] * 3, shown("mark join2")
    # General queries: one current-state record per group (newest first),
    # within the response time of 1 s and 2 ticks (and the wire's slack);
    # a group query, that group alone.
    assert sent("q3-qrv3") == [v3(rec(IS_EX, G1))], shown("q3-qrv3")
    assert sent("q3") == [v3(rec(IS_EX, G2), rec(IS_EX, G1))], shown("q3")
    assert sent("q3-short") == [v3(rec(IS_EX, G2), rec(IS_EX, G1))], shown("q3-short")
    assert within("q3-qrv3", 1.3) and within("q3", 1.3) and within("q3-short", 1.3), wire.marks
    assert sent("q3-group") == [v3(rec(IS_EX, G1))], shown("q3-group")

    # An 8-byte query: IGMPv2 reports to the group. Another member's
    # report to the group's link-layer address cancels ours for 239.1.1.1;
    # the one sent to us alone does not for 239.1.1.2. The leave goes to
    # 224.0.0.2 only for the group we reported last.
    igmp = s["igmp"]
    v2_text = igmp.split("-- v2")[1].split("-- after v2")[0]
    assert _igmp_versions(v2_text) == ["2"], v2_text
    assert sent("q2") == [frame(n.igmp_v2_report(me, G2))], shown("q2")
    assert sent("mark leave") == [frame(n.igmp_v2_leave(me, G2))], shown("mark leave")
    # That querier's 125 s interval was cut to 2 s with robustness 1: the
    # IGMPv2 mode ends 3 s after its query.
    after = igmp.split("-- after v2")[1].split("-- v1")[0]
    assert _igmp_versions(after) == ["3"], after
    # Code 0: an IGMPv1 querier; a join reports in version 1 and leaves
    # without a word.
    v1_text = igmp.split("-- v1")[1].split("-- after v1")[0]
    assert _igmp_versions(v1_text) == ["1"], v1_text
    assert sent("mark join3") == [frame(n.igmp_v1_report(me, G3))] * 2, shown("mark join3")
    assert sent("mark leave3") == [], shown("mark leave3")
    assert _igmp_versions(igmp.split("-- after v1")[1].split("-- after bad")[0]) == ["3"], igmp
    assert sent("q3-again") == [], shown("q3-again")

    # force_igmp_version 2: version 2 joins and leaves.
    assert sent("mark forced") == [frame(n.igmp_v2_report(me, G6))] * 2, shown("mark forced")
    assert sent("mark forced-leave") == [frame(n.igmp_v2_leave(me, G6))], shown("mark forced-leave")
    # Without link-local reports, 224.0.0.251 is joined silently.
    assert sent("mark link-local") == [], shown("mark link-local")
    # Two joins at once share their reports.
    assert sent("mark join78") == [v3(rec(TO_EX, G8), rec(TO_EX, G7))] * 2, shown("mark join78")
    # A 10-byte query, a general query naming a source and a bad checksum
    # change nothing.
    assert sent("bad") == [], shown("bad")
    assert _igmp_versions(s["igmp"].split("-- after bad")[1]) == ["3"], s["igmp"]
    # Down: nothing; up: every group again in one report, twice.
    assert sent("mark down") == [v3(rec(TO_EX, G8), rec(TO_EX, G7))] * 2, shown("mark down")

    # The source-specific receiver: its join, the answer to a query for two
    # sources, only its source's datagram, its leave.
    assert "mcast rc=0" in s["mcast wire"], s["mcast wire"]
    assert sent("mark ssm-join") == [v3(rec(ALLOW, SSM, [peer.ip]))] * 2, shown("mark ssm-join")
    assert sent("ssm-query") == [v3(rec(IS_IN, SSM, [peer.ip]))], shown("ssm-query")
    assert sent("ssm-data") == [], shown("ssm-data")
    assert sent("mark ssm-leave") == [v3(rec(BLOCK, SSM, [peer.ip]))] * 2, shown("mark ssm-leave")


def test_tcp_from_the_wire_is_refused_with_protocol_unreachable():
    r, peer, s, wire = wire_boot()
    tcp = s["tcp"]
    assert "raw_icmp rc=0" in tcp, tcp
    assert "nc: socket: Socket type not supported" in tcp, tcp

    def replies(cue):
        """The ICMP messages quoting a segment sent for the cue."""
        sent = wire.sent.get(cue, [])
        return [p for _, p in wire.icmp if p[20 + 8:] in sent]

    one = replies("syn")
    assert len(one) == 1, wire.icmp
    p = one[0]
    # Protocol unreachable from 192.0.2.1, quoting the whole 40-byte segment.
    assert (p[20], p[21]) == (3, 2) and p[12:16] == netpeer.GUEST_IP and p[16:20] == peer.ip, p.hex()
    assert p[28:] == wire.sent["syn"][0] and len(p) == 20 + 8 + 40, p.hex()
    assert netpeer.csum(p[:20]) == 0 and netpeer.csum(p[20:]) == 0, p.hex()
    # Twenty at once: the rate limit lets six out.
    assert len(replies("burst")) == 6, [q.hex() for q in replies("burst")]
    assert "raw_icmp: 6 unreachables for the burst" in tcp, tcp
    # A broadcast is not answered; nor is a segment a raw socket takes.
    assert replies("bcast") == [] and replies("rawsyn") == [], wire.icmp

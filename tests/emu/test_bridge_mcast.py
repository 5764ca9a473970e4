"""The bridge's forwarding and multicast databases on the target with
iproute2's bridge tool (patched emulator, two eTSECs): br0 over eth0, eth1
and ktnet0, host A on eth0's wire and host B on eth1's, each a netpeer that
logs what the bridge sends it. /test/bridge_db runs first on a bridge of
its own. Then `bridge fdb add/replace/del/get ... master` and `... self`
with their refusals, VLAN expansion, and what B's unicast reaches (a port
in the listening state stands for a blocked one: with STP off a port set
to blocking goes on to forwarding at once); then
snooping with br0 as querier: A's IGMP and MLD reports, delivery to
members only, fast and ordinary leaves, IGMPv3 sources, multicast to
unicast, the startup queries, another querier and its router port, the
group limit, bad reports, the counters and `bridge mdb add/del`. The
script and the peers keep in step through /test/etsec_vlan's marks."""
import os
import re
import struct
import sys
import tempfile
import threading
import time

import qemu_harness as h

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netpeer  # noqa: E402
from test_etsec_vlan import ENABLE_TWO  # noqa: E402

TEST_TYPE = 0x88B5
A_MAC = netpeer.PEER_MAC  # 02:00:00:00:00:02
B_MAC = bytes.fromhex("020000000003")
A_IP = netpeer.PEER_IP    # 192.0.2.2
B_IP = bytes([192, 0, 2, 3])
A_IP6 = netpeer.PEER_IP6
B_IP6 = bytes.fromhex("20010db8000000000000000000000003")
ip4, ip6 = netpeer.ip4, netpeer.ip6
G1, G2, LL5 = ip4("239.1.1.1"), ip4("239.2.2.2"), ip4("224.0.0.5")
G6 = ip6("ff0e::1234")
SSM = ip4("232.1.1.1")
MDNS = ip4("224.0.0.251")
# Two hosts behind A for multicast to unicast.
A1_MAC, A2_MAC = bytes.fromhex("02000000000a"), bytes.fromhex("02000000000b")
STATION = bytes.fromhex("020000000099")

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
echo "== bridge_db"
/test/bridge_db
echo "rc=$?"
ip link add br0 type bridge mcast_querier 1 mcast_startup_query_interval 200 mcast_stats_enabled 1 \
    mcast_querier_interval 500
for d in eth0 eth1 ktnet0; do ip link set $d master br0; ip link set $d up; done
ip link set br0 up
bridge -d -timestamp monitor fdb mdb &
MON=$!
M=/test/etsec_vlan
$M mark eth0 1
echo "== fdb add"
bridge fdb add 02:00:00:00:00:99 dev ktnet0 master static
echo "rc=$?"
bridge fdb show dev ktnet0
$M mark eth0 2
echo "== fdb again"
bridge fdb add 02:00:00:00:00:99 dev ktnet0 master static
echo "rc=$?"
bridge fdb replace 02:00:00:00:00:99 dev ktnet0 master static
echo "rc=$?"
sleep 1
echo "== fdb del"
bridge fdb del 02:00:00:00:00:99 dev ktnet0 master
echo "rc=$?"
bridge fdb del 02:00:00:00:00:99 dev ktnet0 master
echo "rc=$?"
$M mark eth0 3
echo "== fdb listening"
ip link set ktnet0 type bridge_slave state 1
bridge link show dev ktnet0
echo "-- before"
bridge fdb show dev ktnet0
bridge fdb add 02:00:00:00:00:98 dev ktnet0 master dynamic
echo "rc=$?"
echo "-- after"
bridge fdb show dev ktnet0
echo "-- static"
bridge fdb add 02:00:00:00:00:98 dev ktnet0 master static
echo "rc=$?"
bridge fdb show dev ktnet0
ip link set ktnet0 type bridge_slave state 3
echo "== fdb self"
bridge fdb add 02:00:00:00:00:97 dev br0 self static
echo "rc=$?"
bridge fdb add 02:00:00:00:00:97 dev br0 self permanent
echo "rc=$?"
bridge fdb show dev br0
echo "== fdb get"
bridge fdb get 02:00:00:00:00:02 br br0
echo "rc=$?"
bridge fdb get 02:00:00:00:00:55 br br0
echo "rc=$?"
echo "== fdb vlan"
ip link set br0 type bridge vlan_filtering 1
bridge vlan add dev ktnet0 vid 10
bridge fdb add 02:00:00:00:00:96 dev ktnet0 master static
echo "rc=$?"
bridge fdb show dev ktnet0
bridge fdb del 02:00:00:00:00:96 dev ktnet0 master
echo "rc=$?"
echo "-- deleted"
bridge fdb show dev ktnet0
echo "-- vlan 20"
bridge fdb add 02:00:00:00:00:96 dev ktnet0 master static vlan 20
echo "rc=$?"
bridge vlan del dev ktnet0 vid 10
ip link set br0 type bridge vlan_filtering 0
echo "== reports"
$M mark eth0 10
bridge -d -s mdb show
$M mark eth0 11
ip link set br0 type bridge mcast_snooping 0
$M mark eth0 12
ip link set br0 type bridge mcast_snooping 1
$M mark eth0 13
echo "== mld"
bridge -d -s mdb show
$M mark eth0 14
ip link set br0 type bridge mcast_mld_version 2
$M mark eth0 15
echo "== mld2"
bridge -d -s mdb show
ip link set br0 type bridge mcast_mld_version 1
echo "== fast leave"
ip link set eth0 type bridge_slave fastleave on
$M mark eth0 16
bridge mdb show
ip link set eth0 type bridge_slave fastleave off
echo "== leave"
$M mark eth0 17
bridge mdb show
sleep 4
echo "== after leave"
bridge mdb show
echo "== igmpv3"
ip link set br0 type bridge mcast_igmp_version 3
$M mark eth0 18
bridge -d -s mdb show
$M mark eth0 19
echo "== to unicast"
ip link set eth0 type bridge_slave mcast_to_unicast on
$M mark eth0 20
bridge mdb show
ip link set eth0 type bridge_slave mcast_to_unicast off
ip link set br0 type bridge mcast_igmp_version 2
echo "== other querier"
$M mark eth0 21
bridge -d -s mdb show
$M mark eth0 22
echo "== hash max"
bridge mdb show > /mdb.txt
# The table holds one entry per group, source and VLAN (br0's own groups
# come in VLAN 0 and 1); each member of an entry is a line of its own.
n=0
seen=" "
while read line; do
    g=""
    s=""
    v=0
    prev=""
    for w in $line; do
        [ "$prev" = grp ] && g=$w
        [ "$prev" = src ] && s=$w
        [ "$prev" = vid ] && v=$w
        prev=$w
    done
    [ -n "$g" ] || continue
    case "$seen" in
    *" $g/$s/$v "*) ;;
    *) seen="$seen$g/$s/$v "; n=$((n + 1)) ;;
    esac
done < /mdb.txt
echo "entries=$n"
ip link set br0 type bridge mcast_hash_max $((n + 1))
$M mark eth0 23
echo "-- link"
ip -d link show br0
ip link set br0 type bridge mcast_snooping 1 mcast_hash_max 4096
echo "-- kept"
bridge mdb show
echo "== bad input"
ip link set eth1 type bridge_slave mcast_router 2
$M mark eth0 24
bridge mdb show
ip link set eth1 type bridge_slave mcast_router 1
$M mark eth0 25
echo "== xstats"
ip -s link xstats type bridge
echo "-- port"
ip -s link xstats type bridge_slave dev eth0
echo "== mdb user"
bridge mdb add dev br0 port eth0 grp 239.3.3.3 permanent
echo "rc=$?"
bridge -d -s mdb show
bridge mdb add dev br0 port eth0 grp 239.3.3.3 permanent
echo "rc=$?"
bridge mdb add dev br0 port eth0 grp 224.0.0.5 permanent
echo "rc=$?"
bridge mdb del dev br0 port eth0 grp 239.8.8.8
echo "rc=$?"
echo "-- deleted"
bridge mdb show
kill $MON
echo "== end"
reboot -f
"""


class Host(netpeer.Peer):
    """A netpeer host; the one on eth0 also runs the script's steps."""

    def __init__(self, mac, ip, ipv6, netdev_id):
        super().__init__(mac=mac, ip=ip, ip6=ipv6, netdev_id=netdev_id)
        self.steps = None
        self.step_state = {}  # step -> "running" | "done"

    def frame(self, d):
        if self.steps is not None and len(d) >= 19 and d[12:18] == struct.pack(">HI", TEST_TYPE, 0xFFFFFFFD):
            step = d[18]
            state = self.step_state.get(step)
            if state == "done":
                self.answer(step)
            elif state is None:
                self.step_state[step] = "running"
                threading.Thread(target=self.run_step, args=(step,), daemon=True).start()
            return
        super().frame(d)

    def run_step(self, step):
        try:
            self.steps(step)
        except Exception as e:  # the test reads the errors
            self.errors.append("step %d: %r" % (step, e))
        self.step_state[step] = "done"
        self.answer(step)

    def answer(self, step):
        f = b"\xff" * 6 + self.mac + struct.pack(">HI", TEST_TYPE, 0xFFFFFFFC) + bytes([step])
        self.send_frame(f)

    def send_from(self, mac, dst, packet):
        """An IP packet to a group from another MAC behind this host."""
        kind = b"\x08\x00" if packet[0] >> 4 == 4 else b"\x86\xdd"
        self.send_frame(netpeer.group_mac(dst) + mac + kind + packet)

    def send_to_mac(self, mac, packet):
        self.send_frame(mac + self.mac + b"\x08\x00" + packet)

    def igmp_queries(self, since=0.0):
        """The bridge's IGMP queries (not B's, flooded) that reached us."""
        with self.lock:
            return [f for f in self.mcast_log if f.type == 0x11 and f.src_mac != B_MAC and f.at >= since]

    def mld_queries(self, since=0.0):
        with self.lock:
            return [f for f in self.mcast_log if f.type == 130 and f.at >= since]


class Steps:
    """What the peers do at each mark, and what they saw."""

    def __init__(self, a, b):
        self.a, self.b = a, b
        self.sent = {"igmp": {0x12: 0, 0x16: 0, 0x17: 0, 0x22: 0}, "mld": {131: 0, 132: 0, 143: 0}}
        self.seen = {}
        self.start = None
        self.query_window = None
        self.queries_before_stats = None
        self.mld_queries_before_stats = None

    def check(self, cond, what):
        if not cond:
            self.a.errors.append(what)

    def pace(self):
        time.sleep(0.05)

    def report(self, kind, dst, packet, src=None, who=None):
        who = who or self.a
        if src:
            who.send_from(src, dst, packet)
        else:
            who.send_packet(dst, packet)
        if kind:
            table, t = kind
            self.sent[table][t] += 1
        self.pace()

    def udp(self, who, group, tag, src=None):
        if len(group) == 4:
            who.send_mcast(group, tag, src=src)
        else:
            who.send_mcast6(group, tag)
        self.pace()

    def got(self, who, tag):
        time.sleep(0.3)
        return len(who.udp_frames(tag))

    def __call__(self, step):
        a, b = self.a, self.b
        if step == 1:
            # Unknown unicast from B floods to A; A becomes known on eth0.
            b.send_to_mac(STATION, netpeer.udp4_packet(B_IP, ip4("192.0.2.99"), 1, 2, b"to-station-1"))
            self.seen["flooded"] = self.got(a, b"to-station-1")
        elif step in (2, 3):
            tag = b"to-station-%d" % step
            b.send_to_mac(STATION, netpeer.udp4_packet(B_IP, ip4("192.0.2.99"), 1, 2, tag))
            self.seen["station %d" % step] = self.got(a, tag)
        elif step == 10:
            # The querier's start-up delay (10 s from br0's creation) is over
            # before group traffic is sent.
            first = a.igmp_queries()
            self.start = first[0].at if first else time.monotonic()
            time.sleep(max(0.0, self.start + 11 - time.monotonic()))
            self.report(("igmp", 0x16), *netpeer.igmp_v2_report(A_IP, G1))
            self.report(("igmp", 0x16), *netpeer.igmp_v2_report(A_IP, MDNS))
        elif step == 11:
            self.udp(b, G1, b"b-g1")
            self.udp(a, G1, b"a-g1")
            self.udp(b, G2, b"b-g2")
            self.udp(a, LL5, b"a-ll")
            self.udp(b, LL5, b"b-ll")
            time.sleep(0.3)
            self.seen["b-g1 at a"] = len(a.udp_frames(b"b-g1"))
            self.seen["a-g1 at b"] = len(b.udp_frames(b"a-g1"))
            self.seen["b-g2 at a"] = len(a.udp_frames(b"b-g2"))
            self.seen["a-ll at b"] = len(b.udp_frames(b"a-ll"))
            self.seen["b-ll at a"] = len(a.udp_frames(b"b-ll"))
        elif step == 12:
            self.udp(b, G2, b"b-g2-off")
            self.seen["b-g2 at a, snooping off"] = self.got(a, b"b-g2-off")
        elif step == 13:
            self.report(("mld", 131), *netpeer.mld_v1_report(a.ll6, G6))
        elif step == 14:
            self.udp(b, G6, b"b-g6")
            time.sleep(0.3)
            self.seen["b-g6 at a"] = len(a.udp_frames(b"b-g6"))
        elif step == 15:
            self.report(("mld", 143),
                        *netpeer.mld_v2_report(a.ll6, [netpeer.group_record(4, G6)]))
            self.udp(b, G6, b"b-g6-v2")
            time.sleep(0.3)
            self.seen["b-g6 at a, MLDv2"] = len(a.udp_frames(b"b-g6-v2"))
        elif step == 16:
            self.report(("igmp", 0x16), *netpeer.igmp_v2_report(A_IP, G1))
            self.report(("igmp", 0x17), *netpeer.igmp_v2_leave(A_IP, G1))
            time.sleep(0.3)
        elif step == 17:
            self.report(("igmp", 0x16), *netpeer.igmp_v2_report(A_IP, G1))
            t = time.monotonic()
            self.report(("igmp", 0x17), *netpeer.igmp_v2_leave(A_IP, G1))
            for _ in range(30):
                q = [f for f in a.igmp_queries(t) if f.payload()[4:8] == G1]
                if q:
                    break
                time.sleep(0.1)
            self.seen["group query"] = [(f.ip_dst, f.payload()[1], f.payload()[4:8]) for f in q]
        elif step == 18:
            rec = netpeer.group_record(1, SSM, [B_IP])
            self.report(("igmp", 0x22), *netpeer.igmp_v3_report(A_IP, [rec]))
        elif step == 19:
            self.udp(b, SSM, b"ssm-from-3", src=B_IP)
            self.udp(b, SSM, b"ssm-from-4", src=ip4("192.0.2.4"))
            time.sleep(0.3)
            self.seen["ssm from .3 at a"] = len(a.udp_frames(b"ssm-from-3"))
            self.seen["ssm from .4 at a"] = len(a.udp_frames(b"ssm-from-4"))
        elif step == 20:
            g4 = ip4("239.4.4.4")
            for mac, last in ((A1_MAC, 10), (A2_MAC, 11)):
                self.report(("igmp", 0x16), *netpeer.igmp_v2_report(bytes([192, 0, 2, last]), g4), src=mac)
            self.udp(b, g4, b"to-unicast")
            time.sleep(0.3)
            self.seen["to unicast"] = sorted(f.dst_mac.hex() for f in a.udp_frames(b"to-unicast"))
        elif step == 21:
            t = time.monotonic()
            self.query_window = t
            b.send_packet(*netpeer.igmp_query(B_IP, code=10))
            self.pace()
            time.sleep(1.3)  # counted once its maximum delay, 1 s, is over
            self.udp(a, G2, b"a-g2-router")
            self.seen["a-g2 at b, router port"] = self.got(b, b"a-g2-router")
        elif step == 22:
            # No query of the bridge while the other querier is valid (5 s),
            # then start-up queries again.
            t = self.query_window
            time.sleep(max(0.0, t + 10 - time.monotonic()))
            self.seen["queries in the window"] = [round(f.at - t, 2) for f in a.igmp_queries(t)] + \
                [round(f.at - t, 2) for f in b.igmp_queries(t)]
        elif step == 23:
            self.report(("igmp", 0x16), *netpeer.igmp_v2_report(A_IP, ip4("239.5.5.5")))
            self.report(("igmp", 0x16), *netpeer.igmp_v2_report(A_IP, ip4("239.6.6.6")))
            time.sleep(0.2)
        elif step == 24:
            t = time.monotonic()
            self.report(("igmp", 0x16), *netpeer.igmp_v2_report(A_IP, ip4("239.8.8.8")))
            self.report(None, *netpeer.igmp_v2_report(A_IP, ip4("239.7.7.7"), bad_checksum=True))
            recs = [netpeer.group_record(2, ip4("239.9.9.9")), netpeer.group_record(2, ip4("239.10.10.10"), [B_IP])]
            self.report(("igmp", 0x22), *netpeer.igmp_v3_report(A_IP, recs, overrun=True))
            time.sleep(0.3)
            with b.lock:
                self.seen["reports at b"] = [f.payload()[4:8] if f.type == 0x16 else b"v3" for f in b.mcast_log
                                             if f.type in (0x16, 0x22) and f.src_mac == A_MAC and f.at >= t]
        elif step == 25:
            # Nothing due for a while: the start-up queries of the last
            # restart are out. What A counted goes beside the counters.
            time.sleep(3)
            with a.lock:
                self.queries_before_stats = len([f for f in a.mcast_log if f.type == 0x11])
            self.mld_queries_before_stats = len(a.mld_queries())


def test_fdb_and_snooping_over_iproute2():
    emulator = h.etsec_emulator()
    a = Host(A_MAC, A_IP, A_IP6, "n0")
    b = Host(B_MAC, B_IP, B_IP6, "n1")
    steps = Steps(a, b)
    a.steps = steps
    a.start()
    b.start()
    args = a.netdev_args() + b.netdev_args()
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "mcast.sh")
        with open(script, "w") as f:
            f.write(SCRIPT)
        user = os.path.join(h.ROOT, "build", "image", "user", "stripped")
        initrd = h.userland_with(tmp, {"mcast.sh": script, "test/etsec_vlan": os.path.join(user, "user_etsec_vlan"),
                                       "test/bridge_db": os.path.join(user, "user_bridge_db")})
        try:
            r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/mcast.sh", initrd=initrd,
                       timeout=400, serial2="null", emulator=emulator, extra_dts=ENABLE_TWO, extra_args=args)
        finally:
            a.stop = b.stop = True
            a.join(10)
            b.join(10)
    h.check(r, expect=["bridge_db: the ktnet pair answered\n"] +
            ["etsec_vlan: step %d answered\n" % n for n in (1, 2, 3) + tuple(range(10, 26))] + ["== end\n"])
    s, events = monitored(r.console)
    try:
        assert not a.errors and not b.errors, (a.errors, b.errors)
        assert "rc=0" in s["bridge_db"], s["bridge_db"]
        seen = steps.seen
        fdb_checks(s, seen, events, h.sections(r.console))
        snooping_checks(s, seen, steps, a, b, events)
        queries_checks(a, b)
        stats_checks(s, steps)
        mdb_user_checks(s)
        assert "WARNING" not in r.console and "bridge: destroying" not in r.console, r.tail()
    except AssertionError:
        # The whole console, and what the hosts saw, for a failure that may
        # not come back on a rerun.
        where = os.path.join(h.BUILD, "test-logs", "failed-consoles")
        os.makedirs(where, exist_ok=True)
        with open(os.path.join(where, "test_bridge_mcast-%d.txt" % os.getpid()), "w") as f:
            f.write(r.console + "\n== seen by the hosts\n%r\n%r\n" % (steps.seen, steps.sent))
        raise


# What `bridge -d -timestamp monitor fdb mdb` prints, interleaved with the
# script's lines as it likes: its time stamps, forwarding entries with
# their device, deletions, and group entries with their origin but, unlike
# the script's `bridge -d -s mdb show`, no timer.
MONITOR = [re.compile(r"^Timestamp: "), re.compile(r"^(Deleted )?([0-9a-f]{2}:){5}[0-9a-f]{2} dev "),
           re.compile(r"^Deleted "), re.compile(r"^dev br0 port .* proto \S+\s*$")]


def monitored(console):
    """The script's sections without the monitor's lines, and those lines
    (all of them, in order)."""
    events, kept = [], []
    for line in console.splitlines():
        if any(m.match(line) for m in MONITOR):
            events.append(line.rstrip())
        else:
            kept.append(line)
    return h.sections("\n".join(kept) + "\n"), events


def rcs(text):
    return re.findall(r"(?m)^rc=(\d+)", text)


def fdb_checks(s, seen, events, raw):
    # Unknown, the station floods; known behind ktnet0, it reaches A no
    # more until it is deleted.
    assert (seen["flooded"], seen["station 2"], seen["station 3"]) == (1, 0, 1), seen
    add = s["fdb add"]
    assert rcs(add) == ["0"], add
    assert re.search(r"(?m)^02:00:00:00:00:99 master br0 static", add), add
    assert re.search(r"(?m)^02:00:00:00:00:99 vlan 1 master br0 static", add), add
    # The add was announced (VLAN 0 and VLAN 1); an unchanged replace is not.
    added = [e for e in events if e.startswith("02:00:00:00:00:99 dev ktnet0 ")]
    assert len(added) == 2, added
    again = s["fdb again"]
    assert "File exists" in again and rcs(again) == ["255", "0"], again
    dele = s["fdb del"]
    assert rcs(dele) == ["0", "255"] and "No such file or directory" in dele, dele
    lst = s["fdb listening"]
    before, after = lst.split("-- before")[1].split("-- after")
    after, static = after.split("-- static")
    # The refused add between the two listings changes nothing.
    assert "Operation not permitted" in before and rcs(before) == ["255"], lst
    shown = before.replace("RTNETLINK answers: Operation not permitted", "").replace("rc=255", "")
    assert shown.split() == after.split(), lst
    assert rcs(static) == ["0"] and re.search(r"(?m)^02:00:00:00:00:98 master br0 static", static), lst
    selfs = s["fdb self"]
    assert "bridge: RTM_NEWNEIGH br0 without NUD_PERMANENT" in selfs and "Invalid argument" in selfs, selfs
    assert rcs(selfs) == ["255", "0"], selfs
    assert re.search(r"(?m)^02:00:00:00:00:97 master br0 permanent", selfs), selfs
    get = raw["fdb get"]  # its answer looks like a monitor line
    assert re.search(r"(?m)^02:00:00:00:00:02 dev eth0 master br0", get), get
    assert "No such file or directory" in get and rcs(get)[0] == "0" and rcs(get)[1] != "0", get
    vlan = s["fdb vlan"]
    made, gone = vlan.split("-- deleted")
    gone, v20 = gone.split("-- vlan 20")
    assert len(re.findall(r"(?m)^02:00:00:00:00:96 (?:vlan (?:1|10) )?master br0 static", made)) == 3, made
    assert rcs(made) == ["0", "0"] and "02:00:00:00:00:96" not in gone, vlan
    assert "bridge: RTM_NEWNEIGH with unconfigured vlan 20 on ktnet0" in v20 and "Invalid argument" in v20, v20


def snooping_checks(s, seen, steps, a, b, events):
    rep = s["reports"]
    m = re.search(r"(?m)^dev br0 port eth0 grp 239\.1\.1\.1 temp .*?(\d+)\.(\d+)\s*$", rep)
    assert m and 250 <= int(m.group(1)) <= 260, rep
    assert "224.0.0.251" not in rep, rep
    assert seen["b-g1 at a"] == 1 and seen["a-g1 at b"] == 0 and seen["b-g2 at a"] == 0, seen
    assert seen["a-ll at b"] == 1 and seen["b-ll at a"] == 1, seen
    assert seen["b-g2 at a, snooping off"] == 1, seen
    assert re.search(r"(?m)^dev br0 port eth0 grp ff0e::1234 temp", s["mld"]), s["mld"]
    assert seen["b-g6 at a"] == 1 and seen["b-g6 at a, MLDv2"] == 1, seen
    assert re.search(r"(?m)^dev br0 port eth0 grp ff0e::1234 temp filter_mode exclude", s["mld2"]), s["mld2"]
    # Fast leave: gone at once, announced.
    assert "239.1.1.1" not in s["fast leave"], s["fast leave"]
    # One deletion per leave, the fast one and the one after the queries.
    left = [e for e in events if e.startswith("Deleted dev br0 port eth0 grp 239.1.1.1 ")]
    assert len(left) == 2, [e for e in events if "239.1.1.1" in e]
    # A plain leave: a group query to all hosts with code 10 (1 s), the
    # entry gone after two of them.
    assert seen["group query"][:1] == [(netpeer.ip4("224.0.0.1"), 10, G1)], seen["group query"]
    assert "239.1.1.1" in s["leave"] and "239.1.1.1" not in s["after leave"], (s["leave"], s["after leave"])
    v3 = s["igmpv3"]
    assert re.search(r"(?m)^dev br0 port eth0 grp 232\.1\.1\.1 temp filter_mode include source_list "
                     r"192\.0\.2\.3/", v3), v3
    assert re.search(r"(?m)^dev br0 port eth0 grp 232\.1\.1\.1 src 192\.0\.2\.3 temp", v3), v3
    assert seen["ssm from .3 at a"] == 1 and seen["ssm from .4 at a"] == 0, seen
    assert seen["to unicast"] == [A1_MAC.hex(), A2_MAC.hex()], seen["to unicast"]
    assert s["to unicast"].count("grp 239.4.4.4") == 2, s["to unicast"]
    assert re.search(r"(?m)^router ports on br0: eth1", s["other querier"]), s["other querier"]
    assert seen["a-g2 at b, router port"] == 1, seen
    window = seen["queries in the window"]
    assert window and 4.5 < min(window) < 9, window
    hm = s["hash max"]
    n = int(re.search(r"(?m)^entries=(\d+)", hm).group(1))
    link, kept = hm.split("-- link")[1].split("-- kept")
    assert "mcast_snooping 0" in link and "mcast_hash_max %d" % (n + 1) in link, link
    assert "239.5.5.5" in kept and "239.6.6.6" not in kept, kept
    entries = set(re.findall(r"(?m)^dev br0 port \S+ grp (\S+)(?: src (\S+))?.*?(?: vid (\d+))?\s*$", kept))
    assert len(entries) == n + 1, (n, kept)
    assert "232.1.1.1" in kept and "ff0e::1234" in kept, kept
    bad = s["bad input"]
    assert "239.8.8.8" in bad and "239.9.9.9" in bad, bad
    assert "239.7.7.7" not in bad and "239.10.10.10" not in bad, bad
    # At B, a router port now: the good report, nothing of the bad ones.
    assert seen["reports at b"] == [netpeer.ip4("239.8.8.8")], seen["reports at b"]


def queries_checks(a, b):
    """Both wires: the first two IGMP general queries 2 s apart, IGMPv2 to
    01:00:5e:00:00:01 from 0.0.0.0 (32 bytes of IP, code 100), and MLDv1
    general queries to 33:33:00:00:00:01 with a maximum response of 10 s."""
    for host in (a, b):
        q = host.igmp_queries()
        assert len(q) >= 2 and 1.5 < q[1].at - q[0].at < 3.5, [f.at for f in q]
        for f in q[:2]:
            assert f.dst_mac == bytes.fromhex("01005e000001") and f.ip_src == bytes(4), f.frame.hex()
            assert f.length == 14 + 32 and f.payload()[1] == 100 and f.payload()[4:8] == bytes(4), f.frame.hex()
        m = host.mld_queries()
        assert m and m[0].at - q[0].at < 3.5, ([f.at for f in m], q[0].at)
        for f in m[:2]:
            assert f.dst_mac == bytes.fromhex("333300000001"), f.frame.hex()
            assert struct.unpack(">H", f.payload()[4:6])[0] == 10000 and f.payload()[8:24] == bytes(16), f.frame.hex()


def counters(text):
    """The multicast counters of one device's xstats block: query and
    report counters as RX v1, v2, v3, TX v1, v2, v3 (v3 0 for MLD)."""
    def pair(label):
        m = re.search(label + r":\s*RX: v1 (\d+) v2 (\d+)(?: v3 (\d+))?\s*TX: v1 (\d+) v2 (\d+)(?: v3 (\d+))?", text)
        return [int(x) if x else 0 for x in m.groups()] if m else None

    def one(label):
        m = re.search(label + r": RX: (\d+) TX: (\d+)", text)
        return [int(m.group(1)), int(m.group(2))] if m else None
    return {"igmp queries": pair("IGMP queries"), "igmp reports": pair("IGMP reports"),
            "igmp leaves": one("IGMP leaves"), "mld queries": pair("MLD queries"),
            "mld reports": pair("MLD reports"), "mld leaves": one("MLD leaves"),
            "igmp errors": int(re.search(r"IGMP parse errors: (\d+)", text).group(1)),
            "mld errors": int(re.search(r"MLD parse errors: (\d+)", text).group(1))}


def stats_checks(s, steps):
    """eth0's counters against A's wire: the reports and leaves A sent
    were received, the queries A saw (the bridge's and B's, flooded) were
    sent, one report with a bad checksum. What eth0 sent besides are the
    bridge's own reports, flooded."""
    bridge, port = s["xstats"].split("-- port")
    p = counters(port)
    sent = steps.sent
    # RX v1, v2, v3, then TX v1, v2, v3.
    assert p["igmp reports"][:3] == [sent["igmp"][0x12], sent["igmp"][0x16], sent["igmp"][0x22]], (p, sent)
    assert p["igmp leaves"][0] == sent["igmp"][0x17], (p, sent)
    assert p["igmp queries"] == [0, 0, 0, 0, steps.queries_before_stats, 0], (p, steps.queries_before_stats)
    assert p["igmp errors"] == 1 and p["mld errors"] == 0, p
    assert p["mld reports"][:2] == [sent["mld"][131], sent["mld"][143]], (p, sent)
    assert p["mld leaves"][0] == 0, p
    assert p["mld queries"] == [0, 0, 0, steps.mld_queries_before_stats, 0, 0], (p, steps.mld_queries_before_stats)
    # The bridge's own: its general queries went to its own stack.
    br = counters(bridge)
    assert br["igmp queries"][1] >= 2 and br["igmp errors"] == 0, br


def mdb_user_checks(s):
    u = s["mdb user"]
    assert rcs(u) == ["0", "255", "255", "0"], u
    assert re.search(r"(?m)^dev br0 port eth0 grp 239\.3\.3\.3 permanent .*\s0\.00\s*$", u), u
    assert "File exists" in u and "Invalid argument" in u, u
    gone = u.split("-- deleted")[1]
    assert "239.3.3.3 permanent" in gone and "239.8.8.8" not in gone, gone

"""VLAN devices on eTSEC with a peer on the wire (patched emulator): iproute2
makes eth0.10 with egress map 17:5, eth0.100 with 802.1ad and eth0.20 with
reorder_hdr off; /test/etsec_vlan sends hellos on each and the peer
answers with tagged frames. The peer checks that each device's frames
leave eth0 with exactly one tag of the right protocol, VLAN id and
priority; the guest that the answers arrive untagged, or with the tag
in-band on the device that keeps its header, and as frames for this
host on eth0.10, whose own address differs from eth0's; an 802.2 frame
sent on eth0.20 carries its length after the tag."""
import os
import re
import socket
import struct
import tempfile
import threading

import qemu_harness as h

TEST_TYPE = 0x88B5
PEER_MAC = bytes.fromhex("020000000002")
HELLO = 0xFFFFFFFE
FRAMES = 5
ENABLE = '&etsec_bus { status = "okay"; };\n'
# Device number -> (protocol, tag control) on the wire: priority 17 maps to
# PCP 5 on eth0.10; the others send priority 0.
WANT = {0: (0x8100, 5 << 13 | 10), 1: (0x88A8, 100), 2: (0x8100, 20)}

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link set eth0 up
ip link add link eth0 name eth0.10 type vlan id 10 egress-qos-map 17:5 ingress-qos-map 5:3
ip link add link eth0 name eth0.100 type vlan id 100 protocol 802.1ad
ip link add link eth0 name eth0.20 type vlan id 20 reorder_hdr off
ip link set eth0.10 address 02:00:00:00:10:10
ip link set eth0.10 up
ip link set eth0.100 up
ip link set eth0.20 up
/test/etsec_vlan
echo "rc=$?"
echo "== eth0.10"
cat /proc/net/vlan/eth0.10
echo "== end"
reboot -f
"""


class Peer(threading.Thread):
    """Answers the first hello of each device with tagged frames, as the
    hello came (protocol and tag control), and records the tags."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(90)
        self.port = self.sock.getsockname()[1]
        self.guest_port = h.guest_udp_port()
        self.tags = {}
        self.macs = {}
        self.llc_length = None
        self.errors = []

    def run(self):
        try:
            while len(self.tags) < len(WANT) or self.llc_length is None:
                d, _ = self.sock.recvfrom(4096)
                if len(d) < 23:
                    continue
                tpid, tci, inner = struct.unpack(">HHH", d[12:18])
                if (tpid, tci) == WANT[2] and inner <= 1500 and d[18:22] == b"LLC!":
                    self.llc_length = inner
                    continue
                if tpid == TEST_TYPE:
                    self.errors.append("a hello left untagged")
                    continue
                if tpid not in (0x8100, 0x88A8):
                    continue
                if inner in (0x8100, 0x88A8):
                    self.errors.append("a hello left with two tags")
                    continue
                if inner != TEST_TYPE:
                    continue
                if struct.unpack(">I", d[18:22])[0] != HELLO:
                    continue
                number = d[22]
                if number in self.tags:
                    continue
                self.tags[number] = (tpid, tci)
                self.macs[number] = d[6:12]
                for seq in range(FRAMES):
                    f = d[6:12] + PEER_MAC + struct.pack(">HHHI", tpid, tci, TEST_TYPE, seq)
                    self.sock.sendto(f + bytes(64 - len(f)), ("127.0.0.1", self.guest_port))
        except Exception as e:  # the test reads the errors
            self.errors.append("peer: %r" % e)


def test_vlan_devices_tag_and_untag_on_the_wire():
    emulator = h.etsec_emulator()
    peer = Peer()
    peer.start()
    args = ["-netdev", "socket,id=n0,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d" % (peer.port, peer.guest_port),
            "-device", "eTSEC,netdev=n0"]
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "etsec_vlan.sh")
        with open(script, "w") as f:
            f.write(SCRIPT)
        prog = os.path.join(h.ROOT, "build", "image", "user", "stripped", "user_etsec_vlan")
        r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/etsec_vlan.sh",
                   initrd=h.userland_with(tmp, {"etsec_vlan.sh": script, "test/etsec_vlan": prog}),
                   timeout=240, serial2="null", emulator=emulator, extra_dts=ENABLE, extra_args=args)
    peer.join(10)
    h.check(r, expect=["8021q: 802.1Q VLAN Support v1.8", "Link is Up - 1Gbps/Full - flow control off",
                       "etsec_vlan: eth0.10: 5 frames untagged\n", "etsec_vlan: eth0.100: 5 frames untagged\n",
                       "etsec_vlan: eth0.20: 5 frames with the tag in-band\n", "rc=0\n", "== end\n"])
    assert not [l for l in r.lines if l.startswith("  FAIL ")], r.tail()
    assert not peer.errors, peer.errors
    assert peer.tags == WANT, {k: (hex(p), hex(t)) for k, (p, t) in peer.tags.items()}
    assert peer.macs[0] == bytes.fromhex("020000001010") != peer.macs[1], peer.macs
    # 802.2 on the device without header reordering: its length after the tag.
    assert peer.llc_length == 50, peer.llc_length
    # The answers were counted on eth0.10; its ingress map is in force.
    dev = h.sections(r.console)["eth0.10"]
    m = re.search(r"total frames received\s+(\d+)", dev)
    assert m and int(m.group(1)) >= FRAMES, dev
    assert "INGRESS priority mappings: 0:0  1:0  2:0  3:0  4:0  5:3" in dev, dev


# The second controller of the harness's tree (the emulator's second eTSEC)
# so the bridge has two ports on the wire.
ENABLE_TWO = '&etsec_bus { status = "okay"; };\n&etsec1 { status = "okay"; };\n'

BRIDGE_SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link add br0 type bridge
ip link set eth0 master br0
ip link set eth1 master br0
ip link set eth0 up
ip link set eth1 up
ip link set br0 up
# A port forwards only once its link is up, which comes a while after
# "up": a step's frames sent into A before B forwards are lost.
for p in eth0 eth1; do
    n=0
    until [ "$(cat /sys/class/net/$p/brport/state)" = 3 ] || [ $n = 60 ]; do sleep 1; n=$((n + 1)); done
done
/test/etsec_vlan mark eth0 1
ip link set br0 type bridge vlan_filtering 1
bridge vlan del dev eth0 vid 1
bridge vlan add dev eth0 vid 10
bridge vlan del dev eth1 vid 1
bridge vlan add dev eth1 vid 10
/test/etsec_vlan mark eth0 2
bridge vlan add dev eth0 vid 10 pvid untagged
/test/etsec_vlan mark eth0 3
bridge vlan add dev eth1 vid 10 untagged
/test/etsec_vlan mark eth0 4
bridge vlan add dev eth0 vid 30
bridge vlan add dev eth1 vid 30
bridge vlan set dev eth0 vid 10 state blocking
/test/etsec_vlan mark eth0 5
bridge vlan set dev eth0 vid 10 state learning
/test/etsec_vlan mark eth0 6
echo "== vlans"
bridge vlan show
echo "== fdb"
bridge fdb show dev eth0
echo "== end"
reboot -f
"""

SRC_A = bytes.fromhex("020000000a0a")
SRC_LEARN = bytes.fromhex("020000000b0b")  # only ever sent in a learning VLAN
BCAST = b"\xff" * 6


def tag(tpid, tci):
    return struct.pack(">HH", tpid, tci)


def probe(seq, tags=b"", src=SRC_A):
    """A broadcast test frame from the peer's port A, of 100 bytes untagged."""
    body = struct.pack(">HI", TEST_TYPE, seq) + bytes((seq * 7 + i) & 0xFF for i in range(80))
    return BCAST + src + tags + body


def untagged(f, n=1):
    """The frame with its first n tags removed."""
    return f[:12] + f[12 + 4 * n:]


def tagged(f, tpid, tci):
    return f[:12] + tag(tpid, tci) + f[12:]


def steps():
    """Per step: the frames sent into port A, in order, and the frames port
    B must give out, in order; the last frame sent always passes, so
    whatever came before it and did not arrive was dropped."""
    u = probe(1)
    v20 = probe(2, tag(0x8100, 20))
    v10 = probe(3, tag(0x8100, 10))
    prio = probe(4, tag(0x8100, 5 << 13))
    qinq = probe(5, tag(0x88A8, 100) + tag(0x8100, 7))
    return {
        # Filtering off: everything passes as it came.
        1: ([u, v20, v10], [u, v20, v10]),
        # On, port A in VLAN 10 without PVID: untagged and VLAN 20 stop at
        # the ingress; VLAN 10 goes out tagged.
        2: ([u, v20, v10], [v10]),
        # PVID 10: untagged frames join VLAN 10, a priority tag keeps its
        # PCP, an 802.1ad frame is untagged to an 802.1Q bridge and keeps
        # its tags inside VLAN 10's.
        3: ([u, prio, qinq, v20, v10],
            [tagged(u, 0x8100, 10), tagged(untagged(prio), 0x8100, 5 << 13 | 10),
             tagged(qinq, 0x8100, 10), v10]),
        # Port B untagged in VLAN 10: the tag comes off on the way out.
        4: ([u, v10], [u, untagged(v10)]),
        # VLAN 10 blocking on port A drops; VLAN 30 still passes.
        5: ([v10, probe(6, tag(0x8100, 30))], [probe(6, tag(0x8100, 30))]),
        # Learning: the address is learnt (the script's fdb listing), the
        # frame not forwarded.
        6: ([probe(7, tag(0x8100, 10), SRC_LEARN), probe(8, tag(0x8100, 30))], [probe(8, tag(0x8100, 30))]),
    }


class BridgePeer(threading.Thread):
    """Two ports: at each step marker on A it sends that step's frames into
    A, collects what B gives out up to the last one, and answers."""

    def __init__(self):
        super().__init__(daemon=True)
        self.a, self.b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM), socket.socket(socket.AF_INET,
                                                                                           socket.SOCK_DGRAM)
        self.ports = {}
        for name, s in (("a", self.a), ("b", self.b)):
            s.bind(("127.0.0.1", 0))
            self.ports[name] = (s.getsockname()[1], h.guest_udp_port())
        self.a.settimeout(90)
        self.b.settimeout(5)
        self.seen = {}
        self.errors = []

    def send_a(self, f):
        self.a.sendto(f, ("127.0.0.1", self.ports["a"][1]))

    def out_of_b(self, last):
        got = []
        while True:
            d, _ = self.b.recvfrom(4096)
            at = 12
            while d[at:at + 2] in (b"\x81\x00", b"\x88\xa8"):
                at += 4
            if d[at:at + 2] != struct.pack(">H", TEST_TYPE) or d[6:12] not in (SRC_A, SRC_LEARN):
                continue  # the bridge's own traffic
            if struct.unpack(">I", d[at + 2:at + 6])[0] >= 0xFFFFFFFC:
                continue  # an earlier answer, forwarded
            got.append(d)
            if d == last:
                return got

    def run(self):
        try:
            todo = steps()
            while todo:
                d, _ = self.a.recvfrom(4096)
                if len(d) < 19 or d[12:18] != struct.pack(">HI", TEST_TYPE, 0xFFFFFFFD):
                    continue
                step = d[18]
                if step in todo:
                    sent, want = todo.pop(step)
                    for f in sent:
                        self.send_a(f)
                    self.seen[step] = self.out_of_b(want[-1])
                    if self.seen[step] != want:
                        self.errors.append("step %d: B gave %s, wanted %s"
                                           % (step, [x.hex() for x in self.seen[step]], [x.hex() for x in want]))
                answer = BCAST + SRC_A + struct.pack(">HI", TEST_TYPE, 0xFFFFFFFC) + bytes([step]) + bytes(41)
                self.send_a(answer)
        except Exception as e:  # the test reads the errors
            self.errors.append("peer: %r" % e)


def test_bridge_vlan_filtering_between_two_etsec_ports():
    emulator = h.etsec_emulator()
    peer = BridgePeer()
    peer.start()
    args = []
    for i, name in enumerate(("a", "b")):
        theirs, ours = peer.ports[name]
        args += ["-netdev", "socket,id=n%d,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d" % (i, theirs, ours),
                 "-device", "eTSEC,netdev=n%d" % i]
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "bridge_vlan.sh")
        with open(script, "w") as f:
            f.write(BRIDGE_SCRIPT)
        prog = os.path.join(h.ROOT, "build", "image", "user", "stripped", "user_etsec_vlan")
        r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/bridge_vlan.sh",
                   initrd=h.userland_with(tmp, {"bridge_vlan.sh": script, "test/etsec_vlan": prog}),
                   timeout=240, serial2="null", emulator=emulator, extra_dts=ENABLE_TWO, extra_args=args)
    peer.join(10)
    assert "platform-bus@ff800000:ethernet@1000 eth1: mac: " in r.console, r.tail()
    h.check(r, expect=["etsec_vlan: step %d answered\n" % n for n in range(1, 7)] + ["== end\n"])
    assert not peer.errors, peer.errors
    assert sorted(peer.seen) == [1, 2, 3, 4, 5, 6], peer.seen
    fdb = h.sections(r.console)["fdb"]
    assert "02:00:00:00:0b:0b vlan 10 master br0" in fdb, fdb

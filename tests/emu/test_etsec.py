"""eTSEC Ethernet on the patched emulator (tools/qemu-etsec.sh): the probe's
console lines, eth0 up over its fixed link, frames both ways between the
guest's /test/etsec and a peer here over a UDP socket back-end (checked by
the guest, by the peer and in the emulator's pcap), and down/up cycles."""
import os
import random
import re
import socket
import struct
import sys
import threading
import qemu_harness as h

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from etsec_bench_peer import FWD_PEER0, FWD_PEER1, bridged_dst, udp_frame  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
TEST_TYPE = 0x88B5
PEER_MAC = bytes.fromhex("020000000001")
HELLO, END, START = 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFD
ROUTED, BRIDGED = 4, 5  # the forwarding phases' numbers
FORWARDED = 1000
WINDOW = 16  # frames in flight: the emulator drops what a full ring cannot take
# Two PHYs on the management bus that nothing attaches: one identified by
# reading the bus, one by its compatible alone.
ENABLE = ('&etsec_bus { status = "okay"; };\n'
          '&etsec_mdio {\n'
          '    ethernet-phy@1 { reg = <1>; };\n'
          '    ethernet-phy@3 { reg = <3>; compatible = "ethernet-phy-id001c.c916"; };\n'
          '};\n'
          '&etsec1 { status = "okay"; };\n')


def pattern(seq, n):
    return bytes((seq * 31 + i * 7) & 0xFF for i in range(20, n))


def frame(seq, n):
    return (b"\xff" * 6 + PEER_MAC + struct.pack(">HIH", TEST_TYPE, seq, n) + pattern(seq, n))[:n]


def end_frame(phase=0):
    return b"\xff" * 6 + PEER_MAC + struct.pack(">HIB", TEST_TYPE, END, phase) + bytes(41)


def start_frame():
    return b"\xff" * 6 + PEER_MAC + struct.pack(">HI", TEST_TYPE, START) + bytes(42)


class Peer(threading.Thread):
    """Answers the guest's hellos with one phase of frames each and checks
    every echo against what it sent."""

    def __init__(self, phases):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(60)
        self.port = self.sock.getsockname()[1]
        self.guest_port = free_port()
        # eth1's wire.
        self.sock1 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock1.bind(("127.0.0.1", 0))
        self.sock1.settimeout(20)
        self.port1 = self.sock1.getsockname()[1]
        self.guest_port1 = free_port()
        self.phases = phases
        self.errors = []
        self.echoed = {}
        self.forwarded = {}
        self.guest_mac = None

    def recv(self):
        data, _ = self.sock.recvfrom(4096)
        return data

    def run(self):
        try:
            for number, sizes in enumerate(self.phases, 1):
                self.one_phase(number, sizes)
            self.forward_phase(ROUTED)
            self.forward_phase(BRIDGED)
        except Exception as e:  # the test reads the errors
            self.errors.append("peer: %r" % e)

    def forwarded_frame(self):
        """The next UDP frame of ours eth1 sends: (sequence, frame)."""
        while True:
            d, _ = self.sock1.recvfrom(4096)
            if len(d) >= 50 and d[12:14] == b"\x08\x00" and d[23] == 17 and d[36:38] == struct.pack(">H", 5000):
                return struct.unpack(">I", d[46:50])[0], d

    def forward_phase(self, number):
        """FORWARDED frames into eth0, each checked as eth1 sends it:
        routed, to the far host's address from eth1's with the TTL one less
        and the header checksum made again; bridged, unchanged."""
        # The hello comes from eth0's address, or br0's: the echo phases'
        # address stays the one the pcap is read by.
        echo_mac = self.guest_mac
        self.wait_hello(number)
        guest0, self.guest_mac = self.guest_mac, echo_mac
        self.sock.sendto(start_frame(), ("127.0.0.1", self.guest_port))
        expect = {}
        eth1_mac = None
        good = nxt = done = 0
        while done < FORWARDED:
            while nxt < FORWARDED and nxt - done < WINDOW:
                if number == ROUTED:
                    f = udp_frame(guest0, FWD_PEER0, nxt)
                else:
                    f = udp_frame(bridged_dst(nxt), FWD_PEER0, nxt)
                expect[nxt] = f
                self.sock.sendto(f, ("127.0.0.1", self.guest_port))
                nxt += 1
            seq, d = self.forwarded_frame()
            want = expect.pop(seq, None)
            if want is None:
                self.errors.append("phase %d: frame %d out of eth1 not sent or twice" % (number, seq))
                return
            if number == ROUTED:
                eth1_mac = eth1_mac or d[6:12]
                want = udp_frame(FWD_PEER1, eth1_mac, seq, ttl=63)
                if eth1_mac in (guest0, FWD_PEER0):
                    self.errors.append("phase %d: frame %d from eth0's address" % (number, seq))
            if d == want:
                good += 1
            else:
                self.errors.append("phase %d: frame %d differs" % (number, seq))
            done += 1
        self.forwarded[number] = good
        self.sock.sendto(end_frame(number), ("127.0.0.1", self.guest_port))

    def args(self):
        """eth0 on the first socket, eth1 on the second."""
        return ["-netdev", "socket,id=n0,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d" % (self.port, self.guest_port),
                "-device", "eTSEC,netdev=n0",
                "-netdev", "socket,id=n1,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d" % (self.port1, self.guest_port1),
                "-device", "eTSEC,netdev=n1"]

    def wait_hello(self, number):
        while True:
            d = self.recv()
            if len(d) >= 19 and struct.unpack(">HI", d[12:18]) == (TEST_TYPE, HELLO) and d[18] == number:
                self.guest_mac = d[6:12]
                return

    def check_echo(self, d, want):
        expect = PEER_MAC + self.guest_mac + want[12:]
        if d != expect:
            self.errors.append("echo of %d bytes differs (wanted %d)" % (len(d), len(want)))

    def one_phase(self, number, sizes):
        self.wait_hello(number)
        sent = [frame(seq, n) for seq, n in enumerate(sizes)]
        got = 0
        nxt = 0
        while got < len(sent):
            while nxt < len(sent) and nxt - got < WINDOW:
                self.sock.sendto(sent[nxt], ("127.0.0.1", self.guest_port))
                nxt += 1
            d = self.recv()
            if len(d) < 18 or struct.unpack(">H", d[12:14])[0] != TEST_TYPE:
                continue
            seq = struct.unpack(">I", d[14:18])[0]
            if seq == HELLO:
                continue  # a repeat sent before the first frame arrived
            if seq != got:
                self.errors.append("phase %d: echo %d where %d was due" % (number, seq, got))
                return
            self.check_echo(d, sent[seq])
            got += 1
        self.echoed[number] = got
        self.sock.sendto(end_frame(), ("127.0.0.1", self.guest_port))
        while True:
            d = self.recv()
            if len(d) >= 18 and struct.unpack(">HI", d[12:18]) == (TEST_TYPE, END):
                return


def free_port():
    return h.guest_udp_port()


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    order = "<" if magic == 0xA1B2C3D4 else ">"
    frames = []
    at = 24
    while at + 16 <= len(data):
        _, _, caplen, length = struct.unpack(order + "IIII", data[at:at + 16])
        frames.append((data[at + 16:at + 16 + caplen], length))
        at += 16 + caplen
    return frames


def errata_for(pvr, svr):
    """The driver's errata rule, for the versions the machine reports."""
    errata = 0x4
    if pvr >> 16 in (0x8020, 0x8021):
        soc, rev = (svr >> 8) & 0xFFF7FF, svr & 0xFF
        if soc == 0x803100 and rev == 0x20:
            errata |= 0x8 | 0x2
        elif soc == 0x803100 and rev <= 0x30:
            errata |= 0x2
        if soc & 0xFFF6FF == 0x80E200 and rev < 0x20:
            errata |= 0x2
        return errata
    mod, rev = svr >> 16, svr & 0xFFFF
    if pvr == 0x80850010 and mod & 0xFFF6 == 0x80B0:
        errata |= (0x1 if rev >= 0x20 else 0) | 0x2 | (0x8 if rev < 0x20 else 0)
    if pvr == 0x80861010 and mod & 0xFFF0 == 0x80C0:
        errata |= 0x1 | 0x2 | 0x4
    return errata


def test_etsec_frames_both_ways_and_down_up_cycles():
    emulator = h.etsec_emulator()
    rnd = random.Random(83)
    mixed = [rnd.randint(60, 1514) for _ in range(1000)]
    mixed[0], mixed[1] = 60, 1514
    phases = [mixed, [1514] * 700, [rnd.randint(60, 1514) for _ in range(50)]]
    peer = Peer(phases)
    peer.start()
    pcap = os.path.join(h.BUILD, "test-logs", "etsec-%d.pcap" % os.getpid())
    os.makedirs(os.path.dirname(pcap), exist_ok=True)
    args = peer.args() + ["-object", "filter-dump,id=d0,netdev=n0,file=%s" % pcap]
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=etsec",
               initrd=ARCHIVE, timeout=300, serial2="null", emulator=emulator, extra_dts=ENABLE,
               extra_args=args)
    peer.join(10)
    console = r.console

    # The probe on the emulator's controller.
    # The errata follow the processor version the guest reads and the
    # system version QEMU gives its e500 models (0x40000000).
    m = [l for l in r.lines if "enabled errata workarounds, flags: 0x" in l]
    rev = [l for l in r.lines if l.startswith("etsec: cpuinfo (pvr ")]
    assert m and rev, r.tail()
    hi, lo = rev[0].split("(pvr ")[1].rstrip(")").split()
    pvr = int(hi, 16) << 16 | int(lo, 16)
    assert m[0].endswith("flags: 0x%x" % errata_for(pvr, 0x40000000)), (m[0], rev[0])
    # The tree's two PHYs on the management bus: the emulator answers
    # identifier 0 at address 1; address 3 takes its compatible's.
    mdio = dict(re.findall(r"^etsec: mdio device (\S+) phy_id (\S+)$", console, re.M))
    on_bus = {n.rsplit(":", 1)[1]: v for n, v in mdio.items() if not n.startswith("fixed-0:")}
    assert on_bus == {"01": "0x00000000", "03": "0x001cc916"}, (mdio, r.tail())
    assert mdio.get("fixed-0:00") == "0x00000000", mdio
    for line in ("Using random MAC address: ", "mac: ", "Running with NAPI enabled",
                 "RX BD ring size for Q[0]: 256", "TX BD ring size for Q[0]: 256",
                 "Link is Up - 1Gbps/Full - flow control off"):
        assert line in console, (line, r.tail())
    assert "PHY already attached" not in console, r.tail()

    failed = [l for l in r.lines if l.startswith("  FAIL ")]
    assert not failed, "\n".join(failed) + "\n" + r.tail()
    assert "etsec: mixed: 1000 frames in order and intact" in r.lines, r.tail()
    assert "etsec: bulk: 700 frames in order and intact" in r.lines, r.tail()
    assert "etsec: 20 down/up cycles done" in r.lines, r.tail()
    assert "etsec: after: 50 frames in order and intact" in r.lines, r.tail()
    assert "etsec: routed: forwarding done" in r.lines, r.tail()
    assert "etsec: bridged: forwarding done" in r.lines, r.tail()
    assert "etsec: ethtool requests done" in r.lines, r.tail()
    assert "etsec: monitor saw the ring change" in r.lines, r.tail()
    assert "Ring sizes must be a power of 2" in console, r.tail()
    assert "Receive Queue Filtering enabled" in console, r.tail()
    assert "Rule not added: ID 10 not free!" in console, r.tail()
    assert "user: PASS /test/etsec" in r.lines, r.tail()
    assert not peer.errors, peer.errors[:5]
    assert peer.echoed == {1: 1000, 2: 700, 3: 50}, peer.echoed
    assert peer.forwarded == {ROUTED: FORWARDED, BRIDGED: FORWARDED}, peer.forwarded

    # The emulator's own record of the wire: every frame the guest sent
    # back is there once, byte-exact, at its length without the FCS.
    wire = read_pcap(pcap)
    mac = peer.guest_mac
    out = [d for d, _ in wire if d[6:12] == mac and d[12:14] == struct.pack(">H", TEST_TYPE)]
    echoes = {}
    for d in out:
        seq = struct.unpack(">I", d[14:18])[0]
        echoes.setdefault(seq, []).append(d)
    for seq, n in enumerate(mixed):
        want = PEER_MAC + mac + frame(seq, n)[12:]
        assert any(d == want for d in echoes.get(seq, [])), "echo %d of %d bytes missing in the pcap" % (seq, n)
    assert all(length == len(d) for d, length in wire)
    h.check(r, expect=["Run /init as init process\n"])
    os.unlink(pcap)

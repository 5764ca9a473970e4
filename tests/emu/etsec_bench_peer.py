"""The wire peer of the eTSEC bench case (tests/kernel/test_etsec_bench.cpp):
answers each request frame with a burst of 60-byte frames to the guest and
counts the guest's transmitted frames that arrive intact. For netpoll
(tests/kernel/test_netpoll_wire.cpp) it also keeps the numbers of the UDP
datagrams to port 6666, IPv4 and IPv6, whose checksums hold, counts those
whose checksums do not, and streams paced frames to the guest on request
(from a thread of their own). Used by tests/emu/test_etsec_bench.py and
tools/bench.py."""
import select
import socket
import struct
import threading
import time

import qemu_harness as h

BENCH_TYPE = 0x88B6
PEER_MAC = bytes.fromhex("02000000000b")
FRAME = 60
MAGIC_REQ, MAGIC_RX, MAGIC_TX = 0x42524551, 0x42525831, 0x42545831
MAGIC_STREAM_REQ, MAGIC_STREAM = 0x42535251, 0x42535431
NETPOLL_PORT = 6666
ENABLE = '&etsec_bus { status = "okay"; };\n'


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def netpoll_datagram(d):
    """(family, number, checksums held) of a netpoll datagram "netpoll
    NNNNN" to port 6666 in the frame d, or None."""
    kind = struct.unpack(">H", d[12:14])[0]
    if kind == 0x0800 and len(d) >= 42 and d[23] == 17:
        ihl = (d[14] & 0xF) * 4
        total = struct.unpack(">H", d[16:18])[0]
        ip = d[14:14 + total]
        udp = ip[ihl:]
        pseudo = ip[12:20] + struct.pack(">BBH", 0, 17, len(udp))
        family, ok = 4, csum(ip[:ihl]) == 0 and csum(pseudo + udp) == 0
    elif kind == 0x86DD and len(d) >= 62 and d[20] == 17:
        plen = struct.unpack(">H", d[18:20])[0]
        ip = d[14:54 + plen]
        udp = ip[40:]
        family, ok = 6, csum(ip[8:40] + struct.pack(">IxxxB", len(udp), 17) + udp) == 0
    else:
        return None
    if len(udp) < 8 or struct.unpack(">H", udp[2:4])[0] != NETPOLL_PORT:
        return None
    body = udp[8:]
    if not body.startswith(b"netpoll ") or struct.unpack(">H", udp[4:6])[0] != len(udp):
        return family, -1, False
    return family, int(body[8:]), ok


def frame(dst, src, magic, seq):
    head = dst + src + struct.pack(">HII", BENCH_TYPE, magic, seq)
    return head + bytes((seq * 29 + i * 3) & 0xFF for i in range(len(head), FRAME))


class BenchPeer(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # Netpoll's 600 frames come at once, faster than this thread reads:
        # room for all of them (as root past the system's limit).
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)  # SO_RCVBUFFORCE
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(1)
        self.port = self.sock.getsockname()[1]
        self.guest_port = h.guest_udp_port()
        self.bursts = []  # (count, first sequence number) of each request
        self.tx_good = 0
        self.tx_bad = 0
        self.netpoll = []      # (family, number) of each intact netpoll datagram, in order
        self.netpoll_bad = 0   # netpoll datagrams whose length or checksums are wrong
        self.streamed = 0      # frames of the last stream sent
        self.stop = threading.Event()

    def args(self):
        """The emulator options that put the guest's eTSEC on this peer."""
        return ["-netdev", "socket,id=n0,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d" % (self.port, self.guest_port),
                "-device", "eTSEC,netdev=n0"]

    def run(self):
        while not self.stop.is_set():
            try:
                d, _ = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            if len(d) < 22 or d[:6] != PEER_MAC:
                continue
            if struct.unpack(">H", d[12:14])[0] != BENCH_TYPE:
                got = netpoll_datagram(d)
                if got and got[2]:
                    self.netpoll.append(got[:2])
                elif got:
                    self.netpoll_bad += 1
                continue
            magic, seq = struct.unpack(">II", d[14:22])
            guest = d[6:12]
            if magic == MAGIC_REQ:
                count, first = seq, struct.unpack(">I", d[22:26])[0]
                self.bursts.append((count, first))
                for k in range(count):
                    self.sock.sendto(frame(guest, PEER_MAC, MAGIC_RX, first + k), ("127.0.0.1", self.guest_port))
            elif magic == MAGIC_STREAM_REQ:
                count, interval = seq, struct.unpack(">I", d[22:26])[0]
                threading.Thread(target=self.stream, args=(guest, count, interval), daemon=True).start()
            elif magic == MAGIC_TX:
                if d == frame(PEER_MAC, guest, MAGIC_TX, seq):
                    self.tx_good += 1
                else:
                    self.tx_bad += 1

    def stream(self, guest, count, interval):
        """count frames to the guest, one every interval microseconds."""
        start = time.monotonic()
        for k in range(count):
            delay = start + k * interval / 1e6 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            self.sock.sendto(frame(guest, PEER_MAC, MAGIC_STREAM, k), ("127.0.0.1", self.guest_port))
            self.streamed = k + 1

    def close(self):
        self.stop.set()
        self.join(5)
        self.sock.close()


# The forwarding bench (tests/kernel/test_etsec_forward_bench.cpp): one
# socket per guest port. A request on eth0 names the mode, the count, the
# first sequence number and eth1's address; the peer sends that many
# 64-byte UDP/IPv4 frames into eth0 and checks each the guest sends out
# of eth1: routed, with the TTL one less and the header checksum made
# again; bridged, byte for byte.
FWD_PEER0 = bytes.fromhex("02000000000c")
FWD_PEER1 = bytes.fromhex("02000000000d")
MAGIC_FWD_REQ, MAGIC_FWD = 0x46575251, 0x46574431
FWD_ROUTED, FWD_BRIDGED, FWD_BRIDGED_NEW = 0, 1, 2
FWD_SRC, FWD_DST = bytes([10, 1, 0, 2]), bytes([10, 2, 0, 2])
FWD_SPORT, FWD_DPORT = 4000, 5000
FWD_ENABLE = '&etsec_bus { status = "okay"; };\n&etsec1 { status = "okay"; };\n'


def bridged_dst(seq, stations=64):
    """The bridged frames' destinations: stations behind eth1 (128 for the
    bursts of new conversations, each burst half of them)."""
    return bytes.fromhex("0200000001") + bytes([seq % stations])


def ip_sum(header):
    s = sum(struct.unpack(">%dH" % (len(header) // 2), header))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def udp_frame(dst, src, seq, ttl=64):
    payload = struct.pack(">II", MAGIC_FWD, seq) + bytes((seq * 13 + i * 5) & 0xFF for i in range(FRAME - 42 - 8))
    udp_len = 8 + len(payload)
    pseudo = FWD_SRC + FWD_DST + struct.pack(">BBH", 0, 17, udp_len)
    udp = struct.pack(">HHHH", FWD_SPORT, FWD_DPORT, udp_len, 0) + payload
    usum = ip_sum(pseudo + udp) or 0xFFFF
    udp = udp[:6] + struct.pack(">H", usum) + udp[8:]
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + udp_len, seq & 0xFFFF, 0, ttl, 17, 0, FWD_SRC, FWD_DST)
    ip = ip[:10] + struct.pack(">H", ip_sum(ip)) + ip[12:]
    return dst + src + b"\x08\x00" + ip + udp


def fwd_args(port, guest_port, name):
    return ["-netdev", "socket,id=%s,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d" % (name, port, guest_port),
            "-device", "eTSEC,netdev=%s" % name]


class ForwardPeer(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.socks, self.guest_ports = [], []
        for _ in range(2):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            self.guest_ports.append(h.guest_udp_port())
            self.socks.append(s)
        self.bursts = []  # (mode, count, first sequence number) of each request
        self.expect = {}  # sequence number: the frame eth1 must carry
        self.good = 0
        self.bad = 0
        self.stop = threading.Event()

    def args(self):
        """Two eTSECs in order: eth0 on the first socket, eth1 on the second."""
        return (fwd_args(self.socks[0].getsockname()[1], self.guest_ports[0], "n0")
                + fwd_args(self.socks[1].getsockname()[1], self.guest_ports[1], "n1"))

    def _request(self, d):
        mode, count, first = struct.unpack(">III", d[18:30])
        guest0, guest1 = d[6:12], d[30:36]
        self.bursts.append((mode, count, first))
        for k in range(count):
            seq = first + k
            if mode == FWD_ROUTED:
                f = udp_frame(guest0, FWD_PEER0, seq)
                out = udp_frame(FWD_PEER1, guest1, seq, ttl=63)
            else:
                f = udp_frame(bridged_dst(seq, 128 if mode == FWD_BRIDGED_NEW else 64), FWD_PEER0, seq)
                out = f
            self.expect[seq] = out
            self.socks[0].sendto(f, ("127.0.0.1", self.guest_ports[0]))

    def _forwarded(self, d):
        if len(d) < 50 or d[12:14] != b"\x08\x00" or d[23] != 17 or d[36:38] != struct.pack(">H", FWD_DPORT):
            return
        magic, seq = struct.unpack(">II", d[42:50])
        if magic != MAGIC_FWD:
            return
        want = self.expect.pop(seq, None)
        if want is not None and d == want:
            self.good += 1
        else:
            self.bad += 1

    def run(self):
        while not self.stop.is_set():
            ready, _, _ = select.select(self.socks, [], [], 0.2)
            for s in ready:
                d, _ = s.recvfrom(4096)
                if s is self.socks[1]:
                    self._forwarded(d)
                elif len(d) >= 36 and d[:6] == FWD_PEER0 and d[12:14] == struct.pack(">H", BENCH_TYPE) \
                        and struct.unpack(">I", d[14:18])[0] == MAGIC_FWD_REQ:
                    self._request(d)

    def close(self):
        self.stop.set()
        self.join(5)
        for s in self.socks:
            s.close()

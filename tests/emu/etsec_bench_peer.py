"""The wire peer of the eTSEC bench case (tests/kernel/test_etsec_bench.cpp):
answers each request frame with a burst of 60-byte frames to the guest and
counts the guest's transmitted frames that arrive intact. Used by
tests/emu/test_etsec_bench.py and tools/bench.py."""
import socket
import struct
import threading

BENCH_TYPE = 0x88B6
PEER_MAC = bytes.fromhex("02000000000b")
FRAME = 60
MAGIC_REQ, MAGIC_RX, MAGIC_TX = 0x42524551, 0x42525831, 0x42545831
ENABLE = '&etsec_bus { status = "okay"; };\n'


def frame(dst, src, magic, seq):
    head = dst + src + struct.pack(">HII", BENCH_TYPE, magic, seq)
    return head + bytes((seq * 29 + i * 3) & 0xFF for i in range(len(head), FRAME))


class BenchPeer(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(1)
        self.port = self.sock.getsockname()[1]
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        self.guest_port = probe.getsockname()[1]
        probe.close()
        self.bursts = []  # (count, first sequence number) of each request
        self.tx_good = 0
        self.tx_bad = 0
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
            if len(d) < 22 or struct.unpack(">H", d[12:14])[0] != BENCH_TYPE or d[:6] != PEER_MAC:
                continue
            magic, seq = struct.unpack(">II", d[14:22])
            guest = d[6:12]
            if magic == MAGIC_REQ:
                count, first = seq, struct.unpack(">I", d[22:26])[0]
                self.bursts.append((count, first))
                for k in range(count):
                    self.sock.sendto(frame(guest, PEER_MAC, MAGIC_RX, first + k), ("127.0.0.1", self.guest_port))
            elif magic == MAGIC_TX:
                if d == frame(PEER_MAC, guest, MAGIC_TX, seq):
                    self.tx_good += 1
                else:
                    self.tx_bad += 1

    def close(self):
        self.stop.set()
        self.join(5)
        self.sock.close()

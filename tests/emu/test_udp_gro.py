"""UDP receive coalescing over eTSEC on the patched emulator: the guest's
/test/udp_gro asks a peer here (192.0.2.2 behind a UDP socket back-end,
answering ARP) for bursts of 16 datagrams of 1000 bytes with valid
checksums; the socket with UDP_GRO reads a burst in fewer reads, each with
the segment size, and one without the option reads 16 datagrams."""
import os
import re
import socket
import struct
import threading
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
PEER_MAC = bytes.fromhex("020000000002")
PEER_IP = bytes([192, 0, 2, 2])
GUEST_IP = bytes([192, 0, 2, 1])
ENABLE = '&etsec_bus { status = "okay"; };\n'


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def pattern(r, i):
    return bytes([r & 0xFF, i & 0xFF]) + bytes((r * 31 + i * 7 + k) & 0xFF for k in range(2, 1000))


def udp_frame(dst_mac, ident, sport, dport, payload):
    udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
    pseudo = PEER_IP + GUEST_IP + struct.pack(">BBH", 0, 17, len(udp))
    c = csum(pseudo + udp) or 0xFFFF
    udp = udp[:6] + struct.pack(">H", c) + udp[8:]
    iph = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), ident, 0, 64, 17, 0, PEER_IP, GUEST_IP)
    iph = iph[:10] + struct.pack(">H", csum(iph)) + iph[12:]
    return dst_mac + PEER_MAC + b"\x08\x00" + iph + udp


class Peer(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(5)
        self.port = self.sock.getsockname()[1]
        self.guest_port = h.guest_udp_port()
        self.bursts = []
        self.errors = []
        self.stop = False
        self.ip_id = 1

    def send(self, frame):
        self.sock.sendto(frame, ("127.0.0.1", self.guest_port))

    def run(self):
        while not self.stop:
            try:
                d = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError as e:
                self.errors.append(repr(e))
                return
            if len(d) < 42:
                continue
            kind = struct.unpack(">H", d[12:14])[0]
            if kind == 0x0806 and struct.unpack(">H", d[20:22])[0] == 1 and d[38:42] == PEER_IP:
                # An ARP request for the peer: answer it.
                # (padded to the 60 bytes of a minimal frame).
                self.send((d[6:12] + PEER_MAC + b"\x08\x06" + d[14:20] + b"\x00\x02" + PEER_MAC + PEER_IP +
                           d[22:28] + d[28:32]).ljust(60, b"\0"))
            elif kind == 0x0800 and d[23] == 17 and d[30:34] == PEER_IP:
                text = d[42:].split(b"\0")[0].decode("ascii", "replace")
                m = re.match(r"burst (\d+) (\d+)$", text)
                if not m:
                    continue
                r, port = int(m.group(1)), int(m.group(2))
                self.bursts.append((r, port))
                frames = []
                for i in range(16):
                    frames.append(udp_frame(d[6:12], self.ip_id, 7001, port, pattern(r, i)))
                    self.ip_id = (self.ip_id + 1) & 0xFFFF
                for f in frames:
                    self.send(f)


def test_udp_gro_socket_reads_coalesced_bursts_over_etsec():
    emulator = h.etsec_emulator()
    peer = Peer()
    peer.start()
    args = ["-netdev", "socket,id=n0,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d" % (peer.port, peer.guest_port),
            "-device", "eTSEC,netdev=n0"]
    try:
        r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=udp_gro",
                   initrd=ARCHIVE, timeout=180, serial2="null", emulator=emulator, extra_dts=ENABLE,
                   extra_args=args)
    finally:
        peer.stop = True
        peer.join(10)
    failed = [l for l in r.lines if l.startswith("  FAIL ")]
    assert not failed, "\n".join(failed) + "\n" + r.tail()
    assert "user: PASS /test/udp_gro" in r.lines, r.tail()
    rounds = [l for l in r.lines if l.startswith("udp_gro: round ")]
    assert rounds and re.match(r"udp_gro: round \d+: 16 datagrams in ([1-9]|1[0-5]) reads, the largest "
                               r"([2-9]|1[0-6])000 bytes$", rounds[-1]), r.tail()
    assert "udp_gro: without the option: 16 reads of at most 1000 bytes" in r.lines, r.tail()
    assert not peer.errors, peer.errors
    assert peer.bursts[-1][1] == 7002 and all(p == 7000 for _, p in peer.bursts[:-1]), peer.bursts
    h.check(r, expect=["Run /init as init process\n"])

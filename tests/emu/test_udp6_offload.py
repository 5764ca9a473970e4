"""UDP segmentation and receive coalescing over IPv6 on the patched
emulator: the guest's /test/udp6_offload sends 10 x 1000 bytes with
UDP_SEGMENT over lo (eth0 has no IPv6 checksum offload, which such a send
needs), which the reader gets as ten datagrams of 1000; then a UDP_GRO socket asks the peer of
netpeer.py (2001:db8::2, over eTSEC) for bursts of ten datagrams of one
flow and reads them coalesced with the segment size 1000. Datagrams of different flow labels
are never merged, a change of traffic class splits a burst, hop-by-hop
options are stepped over and fragment headers are not."""
import os
import re
import struct
import sys
import qemu_harness as h

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netpeer  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
ENABLE = '&etsec_bus { status = "okay"; };\n'
SIZE = 1000


def pattern(r, i):
    return bytes([r & 0xFF, i & 0xFF]) + bytes((r * 31 + i * 7 + k) & 0xFF for k in range(2, SIZE))


class Bursts:
    """Takes the guest's segmented send and answers "burst6 R PORT SHAPE"."""

    def __init__(self):
        self.asked = []

    def datagram(self, sport, dport, payload):
        m = re.match(rb"burst6 (\d+) (\d+) (\w+)$", payload)
        if not m:
            return
        r, port, shape = int(m.group(1)), int(m.group(2)), m.group(3).decode()
        self.asked.append(shape)
        packets = []
        for i in range(10):
            flow, tclass, ext, first = 0x1234, 0, b"", 17
            if shape == "labels":
                flow = 0x1000 + i
            elif shape == "tclass":
                tclass = 0 if i < 5 else 0x20
            elif shape == "hbh":
                ext, first = bytes([17, 0, 1, 4, 0, 0, 0, 0]), 0  # PadN
            elif shape == "frag":
                ext, first = bytes([17, 0, 0, 0]) + struct.pack(">I", 0x100 + i), 44
            packets.append(netpeer.udp6_packet(netpeer.PEER_IP6, netpeer.GUEST_IP6, 7001, port, pattern(r, i),
                                               flow, tclass, ext, first))
        for p in packets:
            self.peer.send_ip6(p)

    def idle(self):
        pass


def test_udp6_segmentation_and_coalescing_over_etsec():
    emulator = h.etsec_emulator()
    peer = netpeer.Peer()
    bursts = peer.add6(7001, Bursts())
    peer.start()
    try:
        r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=udp6_offload",
                   initrd=ARCHIVE, timeout=240, serial2="null", emulator=emulator, extra_dts=ENABLE,
                   extra_args=peer.netdev_args())
    finally:
        peer.stop = True
        peer.join(10)
    failed = [l for l in r.lines if l.startswith("  FAIL ")]
    assert not failed, "\n".join(failed) + "\n" + r.tail()
    assert "user: PASS /test/udp6_offload" in r.lines, r.tail()
    assert not peer.errors, peer.errors

    assert "udp6_offload: lo: 10 reads, the largest 1000 bytes" in r.lines, r.tail()
    # The requests reached the peer with checksums that held.
    assert bursts.asked[:1] == ["plain"] and bursts.asked[-1] == "frag", bursts.asked
    assert peer.bad_checksums == 0, peer.bad_checksums
    assert all(ok for _, ok in peer.udp6_log), peer.udp6_log

    lines = {l.split(":")[1].split()[0]: l for l in r.lines if l.startswith("udp6_offload: ")}
    plain = [l for l in r.lines if l.startswith("udp6_offload: plain round")]
    assert plain and re.search(r": [1-9] reads, the largest ([2-9]|10)000 bytes, segment size 1000$",
                               plain[-1]), "\n".join(plain)
    assert lines["labels"].endswith(": 10 reads, the largest 1000 bytes"), lines["labels"]
    m = re.search(r": (\d+) reads, the largest (\d+) bytes, no read joins both classes$", lines["tclass"])
    assert m and int(m.group(1)) >= 2, lines["tclass"]
    m = re.search(r": (\d+) reads at best$", lines["hbh"])
    assert m and int(m.group(1)) < 10, lines["hbh"]
    assert lines["frag"].endswith(": 10 reads, the largest 1000 bytes"), lines["frag"]
    h.check(r, expect=["Run /init as init process\n"])

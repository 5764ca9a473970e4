"""VLAN devices on eTSEC with a peer on the wire (patched emulator): iproute2
makes eth0.10 with egress map 17:5, eth0.100 with 802.1ad and eth0.20 with
reorder_hdr off; /test/etsec_vlan sends hellos on each and the peer
answers with tagged frames. The peer checks that each device's frames
leave eth0 with exactly one tag of the right protocol, VLAN id and
priority; the guest that the answers arrive untagged, or with the tag
in-band on the device that keeps its header."""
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
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        self.guest_port = probe.getsockname()[1]
        probe.close()
        self.tags = {}
        self.errors = []

    def run(self):
        try:
            while len(self.tags) < len(WANT):
                d, _ = self.sock.recvfrom(4096)
                if len(d) < 23:
                    continue
                tpid, tci, inner = struct.unpack(">HHH", d[12:18])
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
    # The answers were counted on eth0.10; its ingress map is in force.
    dev = h.sections(r.console)["eth0.10"]
    m = re.search(r"total frames received\s+(\d+)", dev)
    assert m and int(m.group(1)) >= FRAMES, dev
    assert "INGRESS priority mappings: 0:0  1:0  2:0  3:0  4:0  5:3" in dev, dev

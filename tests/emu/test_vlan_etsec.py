"""A VLAN device on eTSEC carrying IPv4 to the network peer (patched
emulator): the peer's side of VLAN 10 sends every frame tagged with PCP 5.
eth0 going down takes eth0.10 down, the loosely bound eth0.11 stays up,
eth0.10 cannot be opened meanwhile, and eth0 up brings it back; a lower
MTU cut is followed, a raise is not, and one byte above the lower's is
refused; frames for eth0.10 while it is down reach eth0 and are freed
uncounted. Then eth0.10 and eth1.20 (egress map 3:6) are bridged: a frame
entering on VLAN 10 with PCP 5 has priority 3 by eth0.10's ingress map,
which leaves eth1 as PCP 6; PCP 1 maps to nothing and leaves as 0."""
import os
import re
import socket
import struct
import tempfile
import threading

import netpeer
import qemu_harness as h
from test_etsec_vlan import ENABLE_TWO

TEST_TYPE = 0x88B5
PEER_TCI = 5 << 13 | 10
BCAST = b"\xff" * 6

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link set eth0 up
ip link set eth1 up
ip link add link eth0 name eth0.10 type vlan id 10 ingress-qos-map 5:3
ip link add link eth0 name eth0.11 type vlan id 11 loose_binding on
ip addr add 192.0.2.1/24 dev eth0.10
ip link set eth0.10 up
ip link set eth0.11 up
sleep 2
echo "== up"
echo one | nc -u -w 2 192.0.2.2 7001
echo "== lower down"
ip link set eth0 down
ip -o link show eth0.10
ip -o link show eth0.11
ip link set eth0.10 up
echo "open rc=$?"
ip link set eth0 up
sleep 2
echo "== lower up"
ip -o link show eth0.10
echo two | nc -u -w 2 192.0.2.2 7001
echo "== mtu"
ip link set eth0 mtu 1400
ip -o link show eth0.10
ip link set eth0 mtu 1500
ip -o link show eth0.10
ip link set eth0.10 mtu 1501
echo "rc=$?"
echo "== vlan down"
echo later | nc -u -w 1 192.0.2.2 7002
lower=$(cat /sys/class/net/eth0/statistics/rx_packets)
upper=$(cat /sys/class/net/eth0.10/statistics/rx_packets)
ip link set eth0.10 down
sleep 7
echo "lower +$(( $(cat /sys/class/net/eth0/statistics/rx_packets) - lower ))"
echo "upper +$(( $(cat /sys/class/net/eth0.10/statistics/rx_packets) - upper ))"
echo "== bridge"
ip link add link eth1 name eth1.20 type vlan id 20 egress-qos-map 3:6
ip addr flush dev eth0.10
ip link add br0 type bridge
ip link set eth0.10 master br0
ip link set eth1.20 master br0
ip link set eth0.10 up
ip link set eth1.20 up
ip link set br0 up
ip addr add 192.0.2.1/24 dev br0
sleep 2
echo go | nc -u -w 2 192.0.2.2 7003
sleep 2
echo "== end"
reboot -f
"""


class VlanPeer(netpeer.Peer):
    """The peer on VLAN 10 of eth0's wire: tagged frames of VLAN 10 are
    untagged for the usual services, and everything it sends is tagged."""

    def __init__(self):
        super().__init__()
        self.pcps = set()    # their priority code points

    def frame(self, d):
        if len(d) < 18 or d[12:14] != b"\x81\x00" or struct.unpack(">H", d[14:16])[0] & 0xFFF != 10:
            return
        self.pcps.add(d[14] >> 5)
        super().frame(d[:12] + d[16:])

    def send_frame(self, frame):
        frame = frame[:12] + struct.pack(">HH", 0x8100, PEER_TCI) + frame[12:]
        self.sock.sendto(frame.ljust(64, b"\0"), ("127.0.0.1", self.guest_port))

    def send_raw(self, frame):
        self.sock.sendto(frame.ljust(64, b"\0"), ("127.0.0.1", self.guest_port))


class Wire:
    """eth1's wire: records the tags of the test frames that leave it."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.guest_port = h.guest_udp_port()
        self.tags = {}  # test frame number -> (protocol, tag control)
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop:
            try:
                d = self.sock.recv(4096)
            except socket.timeout:
                continue
            if len(d) >= 23 and struct.unpack(">H", d[16:18])[0] == TEST_TYPE:
                self.tags[d[18]] = struct.unpack(">HH", d[12:16])


def is_up(text, dev):
    m = re.search(r"%s@eth0: <([^>]*)>" % re.escape(dev), text)
    assert m, text
    return "UP" in m.group(1).split(",")


def test_vlan_device_over_etsec_with_the_peer():
    emulator = h.etsec_emulator()
    peer = VlanPeer()
    line = peer.add(7001, netpeer.UdpLine())
    wire = Wire()

    def send_later(_):
        # The guest takes eth0.10 down meanwhile.
        def burst():
            for seq in range(5):
                peer.send_udp(9999, 9999, b"while down %d" % seq, dst=netpeer.GUEST_IP, mac=peer.guest_mac)
        threading.Timer(4.0, burst).start()

    def send_test_frames(_):
        for number, pcp in ((1, 5), (2, 1)):
            peer.send_raw(BCAST + netpeer.PEER_MAC + struct.pack(">HHH", 0x8100, pcp << 13 | 10, TEST_TYPE) +
                          bytes([number]) + bytes(40))

    peer.add(7002, netpeer.Trigger(send_later))
    peer.add(7003, netpeer.Trigger(send_test_frames))
    args = peer.netdev_args() + ["-netdev", "socket,id=n1,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d" %
                                 (wire.port, wire.guest_port), "-device", "eTSEC,netdev=n1"]
    peer.start()
    wire.thread.start()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            script = os.path.join(tmp, "vlan_etsec.sh")
            with open(script, "w") as f:
                f.write(SCRIPT)
            r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/vlan_etsec.sh",
                       initrd=h.userland_with(tmp, {"vlan_etsec.sh": script}), timeout=240, serial2="null",
                       emulator=emulator, extra_dts=ENABLE_TWO, extra_args=args)
    finally:
        peer.stop = wire.stop = True
        peer.join(10)
        wire.thread.join(10)
    h.check(r, expect=["== up", "== bridge", "== end\n"])
    assert not peer.errors, peer.errors
    s = h.sections(r.console)
    assert "a line from the peer" in s["up"], s["up"]
    down = s["lower down"]
    assert not is_up(down, "eth0.10") and is_up(down, "eth0.11"), down
    assert "Network is down" in down and "open rc=2" in down, down
    up = s["lower up"]
    assert is_up(up, "eth0.10") and "a line from the peer" in up, up
    mtu = s["mtu"]
    assert re.findall(r"eth0\.10@eth0: <[^>]*> mtu (\d+)", mtu) == ["1400", "1400"], mtu
    assert "rc=2" in mtu, mtu
    assert [p for _, p in line.got] == [b"one\n", b"two\n"], line.got
    # The guest's own frames on VLAN 10 carry priority 0.
    assert peer.pcps == {0}, peer.pcps
    down = s["vlan down"]
    m = re.search(r"lower \+(\d+)\s+upper \+(\d+)", down)
    assert m and int(m.group(1)) >= 5 and int(m.group(2)) == 0, down
    assert wire.tags == {1: (0x8100, 6 << 13 | 20), 2: (0x8100, 20)}, \
        {k: (hex(p), hex(t)) for k, (p, t) in wire.tags.items()}

"""IPv6 redirects and packet-too-big from the peer of netpeer.py over the
patched emulator's eTSEC: the guest routes 2001:db8:5::/64 through the
peer's link-local fe80::2. On the guest's word the peer redirects one
destination to the router fe80::3 (with its link address), one to itself
on the link (quoting an echo request), reports a path MTU of 1300 for a
third, and sends a redirect from a host that is not the router, which is
ignored. `ip -6 route get` and `ip -6 neigh` show what was learned."""
import os
import re
import struct
import sys
import qemu_harness as h

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netpeer  # noqa: E402

PROBE_PORT = 7011
ROUTER = bytes.fromhex("fe800000000000000000000000000002")
NEW_ROUTER = bytes.fromhex("fe800000000000000000000000000003")
STRANGER = bytes.fromhex("fe800000000000000000000000000009")
NEW_MAC = bytes.fromhex("020000000003")


def dest(last):
    return bytes.fromhex("20010db8000500000000000000000000")[:15] + bytes([last])


SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link set eth0 up
ip -6 addr add 2001:db8::1/64 dev eth0
i=0
while ip -6 addr show dev eth0 | grep -q tentative && [ $i -lt 20 ]; do sleep 1; i=$((i+1)); done
ip -6 route add 2001:db8:5::/64 via fe80::2 dev eth0
echo "rc=$?"
echo go | nc -u -w 2 2001:db8::2 %d
sleep 2
echo "== get7"
ip -6 route get 2001:db8:5::7
echo "== get8"
ip -6 route get 2001:db8:5::8
echo "== get9"
ip -6 route get 2001:db8:5::9
echo "== get11"
ip -6 route get 2001:db8:5::11
echo "== neigh"
ip -6 neigh show dev eth0
echo "== stats"
cat /proc/net/rt6_stats
echo "== end"
reboot -f
""" % PROBE_PORT


def echo_quote(dst):
    """The start of an echo request the guest would have sent to dst."""
    echo = struct.pack(">BBHHH", 128, 0, 0, 0x77, 1)
    return struct.pack(">IHBB", 6 << 28, len(echo), 58, 64) + netpeer.GUEST_IP6 + dst + echo


def redirect(target, destination, options=b"", src=ROUTER):
    body = b"\0\0\0\0" + target + destination + options
    return netpeer.icmp6_packet(src, netpeer.GUEST_IP6, 137, 0, body, hop=255)


def probe(peer):
    def run(payload):
        if payload != b"go\n":
            return b"what?\n"
        # To another router, with its link-layer address.
        peer.send_ip6(redirect(NEW_ROUTER, dest(7), b"\x02\x01" + NEW_MAC))
        # On the link itself, with the redirected packet.
        quoted = echo_quote(dest(8))
        peer.send_ip6(redirect(dest(8), dest(8), bytes([4, (8 + len(quoted)) // 8]) + bytes(6) + quoted))
        peer.send_ip6(netpeer.icmp6_packet(netpeer.PEER_IP6, netpeer.GUEST_IP6, 2, 0,
                                           struct.pack(">I", 1300) + echo_quote(dest(9))))
        # Only the current first hop may redirect.
        peer.send_ip6(redirect(NEW_ROUTER, dest(0x11), src=STRANGER))
        return b"ok\n"
    return run


def test_redirects_and_packet_too_big_become_route_exceptions():
    emulator = h.etsec_emulator()
    peer = netpeer.Peer()
    trigger = peer.add6(PROBE_PORT, netpeer.UdpLine6(action=probe(peer)))
    r = netpeer.boot_script(peer, "redirect.sh", SCRIPT, emulator)
    out = h.sections(r.console)
    assert "end" in out, r.tail()
    assert not peer.errors, peer.errors
    assert [p for _, p in trigger.got] == [b"go\n"], trigger.got

    assert re.search(r"^2001:db8:5::7 via fe80::3 dev eth0", out["get7"], re.M), out["get7"]
    assert re.search(r"^2001:db8:5::8 dev eth0", out["get8"], re.M), out["get8"]
    assert "via" not in out["get8"], out["get8"]
    assert re.search(r"^2001:db8:5::9 via fe80::2 dev eth0", out["get9"], re.M), out["get9"]
    assert "mtu 1300" in out["get9"], out["get9"]
    assert re.search(r"^2001:db8:5::11 via fe80::2 dev eth0", out["get11"], re.M), out["get11"]
    assert re.search(r"^fe80::3 lladdr 02:00:00:00:00:03 router STALE", out["neigh"], re.M), out["neigh"]
    # The fifth field counts the exceptions: the three learned here.
    fields = out["stats"].split()
    assert len(fields) == 7 and int(fields[4], 16) == 3, out["stats"]
    h.check(r, expect=["== end\n"])

"""busybox's network clients on eth0 of the patched emulator, against the
peer of netpeer.py: udhcpc takes its lease from the peer's DHCP responder
and configures it through the default script's ip commands; ifconfig and
route change what ip shows; nc -u exchanges a line with the peer each way;
arp -a lists the peer. With lo down, arp's name look-ups go to the
default gateway, which never answers ARP: the dropped packets' host
unreachable errors must not bring the kernel down."""
import os
import re
import sys
import qemu_harness as h

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netpeer  # noqa: E402

LINE_PORT = 7000

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
echo "== dhcp"
udhcpc -i eth0 -q
echo "rc=$?"
echo "== leased"
ip -4 addr show dev eth0
ip route
echo "== ifconfig"
ifconfig eth0 192.0.2.7 netmask 255.255.255.0
echo "rc=$?"
ip -4 addr show dev eth0
echo "== route"
route add default gw 192.0.2.1
echo "rc=$?"
ip route
echo "== nc"
echo "a line from the guest" | nc -u -w 2 192.0.2.2 %d
echo "rc=$?"
echo "== arp"
arp -a
echo "rc=$?"
echo "== gateway"
sleep 3
ip neigh show 192.0.2.1
echo "== end"
reboot -f
""" % LINE_PORT


def test_busybox_clients_configure_eth0_and_talk_to_the_peer():
    emulator = h.etsec_emulator()
    peer = netpeer.Peer()
    dhcp = peer.add_dhcp(netpeer.Dhcp())
    line = peer.add(LINE_PORT, netpeer.UdpLine(b"a line from the peer\n"))
    r = netpeer.boot_script(peer, "clients.sh", SCRIPT, emulator)
    out = h.sections(r.console)
    assert "end" in out, r.tail()
    assert not peer.errors, peer.errors

    # Discover, offer, request, acknowledge, all for the guest's MAC.
    kinds = [k for k, _ in dhcp.log]
    assert kinds[:4] == [1, "offer", 3, "ack"], dhcp.log
    assert len({mac for _, mac in dhcp.log}) == 1, dhcp.log
    assert "rc=0" in out["dhcp"], out["dhcp"]
    assert re.search(r"inet 192\.0\.2\.50/24 .*eth0", out["leased"]), out["leased"]
    assert re.search(r"(?m)^default via 192\.0\.2\.2 dev eth0", out["leased"]), out["leased"]
    assert re.search(r"(?m)^192\.0\.2\.0/24 dev eth0 .*src 192\.0\.2\.50", out["leased"]), out["leased"]

    assert "rc=0" in out["ifconfig"], out["ifconfig"]
    assert re.search(r"inet 192\.0\.2\.7/24 .*eth0", out["ifconfig"]), out["ifconfig"]
    assert "192.0.2.50" not in out["ifconfig"], out["ifconfig"]

    assert "rc=0" in out["route"], out["route"]
    routes = re.findall(r"(?m)^default .*$", out["route"])
    assert routes and all(re.match(r"default via 192\.0\.2\.1 dev eth0", l) for l in routes), out["route"]

    assert [p for _, p in line.got] == [b"a line from the guest\n"], line.got
    assert "a line from the peer" in out["nc"], out["nc"]

    assert re.search(r"\(192\.0\.2\.2\) at 02:00:00:00:00:02 \[ether\] +on eth0", out["arp"]), out["arp"]
    # The look-ups' packets to the gateway were dropped with their errors.
    assert "192.0.2.1 dev eth0 FAILED" in out["gateway"], out["gateway"]
    h.check(r, expect=["== end\n"])

"""IPv6 routes with iproute2: `ip -6 route` lists the prefix routes an
address brings and the local table's routes; routes are added with and
without metric, through a gateway, as reject routes and with a lifetime,
queried with `ip -6 route get` (also with fibmatch), refused with the
texts of the route checks, and deleted again."""
import os
import re
import tempfile

import qemu_harness as h

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link set lo up
ip link set ktnet0 up
ip -6 addr add 2001:db8:1::1/64 dev ktnet0 nodad
sleep 1
echo "== show"
ip -6 route show
echo "== local"
ip -6 route show table local
echo "== add"
ip -6 route add 2001:db8:2::/64 via 2001:db8:1::2 dev ktnet0
echo "rc=$?"
ip -6 route add 2001:db8:3::/64 dev ktnet0 metric 5
echo "rc=$?"
ip -6 route add unreachable 2001:db8:4::/64
echo "rc=$?"
ip -6 route add 2001:db8:5::/64 via 2001:db8:1::2 dev ktnet0 expires 300
echo "rc=$?"
ip -6 route add 2001:db8:2::/64 via 2001:db8:1::2 dev ktnet0
echo "rc=$?"
ip -6 route add 2001:db8:6::/64 via 2001:db8:1::1 dev ktnet0
echo "rc=$?"
chpst -u 1000:1000 ip -6 route add 2001:db8:7::/64 dev ktnet0
echo "rc=$?"
ip -6 route add 2001:db8:8::/64 nexthop via 2001:db8:1::2 dev ktnet0 nexthop via 2001:db8:1::3 dev ktnet0
echo "rc=$?"
ip -6 route show
echo "== get"
ip -6 route get 2001:db8:2::9
ip -6 route get fibmatch 2001:db8:2::9
ip -6 route get 2001:db8:4::1
echo "rc=$?"
echo "== del"
ip -6 route del 2001:db8:2::/64
echo "rc=$?"
ip -6 route del 2001:db8:2::/64
echo "rc=$?"
ip -6 route del 2001:db8:3::/64
echo "rc=$?"
ip -6 route del unreachable 2001:db8:4::/64
echo "rc=$?"
ip -6 route del 2001:db8:8::/64 via 2001:db8:1::3
echo "rc=$?"
ip -6 route show
echo "== addrdel"
ip -6 addr del 2001:db8:1::1/64 dev ktnet0
ip -6 route show
ip -6 route show table local
echo "== proc"
ip -6 addr add 2001:db8:1::1/64 dev ktnet0 nodad
ip -6 route add 2001:db8:9::/64 via 2001:db8:1::2 dev ktnet0 mtu 1500
cat /proc/net/ipv6_route
cat /proc/net/rt6_stats
cat /proc/sys/net/ipv6/route/gc_min_interval /proc/sys/net/ipv6/route/gc_min_interval_ms
cat /proc/sys/net/ipv6/route/flush
echo "rflush rc=$?"
echo 0 > /proc/sys/net/ipv6/route/flush
echo "wflush rc=$?"
echo "== mtu"
ip link set ktnet0 mtu 1400
ip -6 route show 2001:db8:9::/64
echo "== down"
ip link set ktnet0 down
ip -6 route show
echo "== end"
reboot -f
"""


def archive(tmp):
    script = os.path.join(tmp, "ip6route.sh")
    with open(script, "w") as f:
        f.write(SCRIPT)
    return h.userland_with(tmp, {"ip6route.sh": script})


def test_ipv6_routes_with_iproute2():
    with tempfile.TemporaryDirectory() as tmp:
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/ip6route.sh", initrd=archive(tmp),
                   timeout=120)
    h.check(r, expect=["== end\n"])
    s = h.sections(r.console)

    show = s["show"]
    assert re.search(r"^2001:db8:1::/64 dev ktnet0 proto kernel metric 256", show, re.M), show
    assert re.search(r"^fe80::/64 dev ktnet0 proto kernel metric 256", show, re.M), show
    local = s["local"]
    assert re.search(r"^local 2001:db8:1::1 dev ktnet0 proto kernel metric 0", local, re.M), local
    assert re.search(r"^local ::1 dev lo proto kernel metric 0", local, re.M), local
    assert re.search(r"^multicast ff00::/8 dev ktnet0 proto kernel metric 256", local, re.M), local

    add = s["add"]
    assert add.count("rc=0") == 5, add
    assert "RTNETLINK answers: File exists" in add, add
    # This iproute2 prints no extended acknowledgement texts.
    assert "RTNETLINK answers: Invalid argument" in add, add
    assert "RTNETLINK answers: Operation not permitted" in add, add
    assert re.search(r"^2001:db8:2::/64 via 2001:db8:1::2 dev ktnet0 metric 1024", add, re.M), add
    assert re.search(r"^2001:db8:3::/64 dev ktnet0 metric 5", add, re.M), add
    assert re.search(r"^unreachable 2001:db8:4::/64 dev lo metric 1024", add, re.M), add
    m = re.search(r"^2001:db8:5::/64 via 2001:db8:1::2 dev ktnet0 metric 1024 expires (\d+)sec", add, re.M)
    assert m and 290 <= int(m.group(1)) <= 300, add
    # One multipath route: both next hops in one entry.
    mp = re.search(r"^2001:db8:8::/64 metric 1024.*\n((?:[ \t]+nexthop .*\n)+)", add, re.M)
    assert mp and mp.group(1).count("nexthop via") == 2, add
    assert "2001:db8:6::" not in add and "2001:db8:7::" not in add, add

    get = s["get"]
    assert re.search(r"^2001:db8:2::9 via 2001:db8:1::2 dev ktnet0 src 2001:db8:1::1 metric 1024", get,
                     re.M), get
    assert re.search(r"^2001:db8:2::/64 via 2001:db8:1::2 dev ktnet0 metric 1024", get, re.M), get
    assert "RTNETLINK answers: Host is unreachable" in get, get

    gone = s["del"]
    assert gone.count("rc=0") == 4, gone
    assert "RTNETLINK answers: No such process" in gone, gone
    assert "2001:db8:2::" not in gone and "2001:db8:3::" not in gone and "2001:db8:4::" not in gone, gone
    # Deleting one gateway of the multipath route keeps the other.
    assert re.search(r"^2001:db8:8::/64 via 2001:db8:1::2 dev ktnet0 metric 1024", gone, re.M), gone
    assert "2001:db8:1::3" not in gone, gone

    proc = s["proc"]
    # Destination, source, gateway, metric, counts, flags (up: the gateway
    # flag lives on the copies), device.
    assert re.search(r"^20010db8000900000000000000000000 40 00000000000000000000000000000000 00 "
                     r"20010db8000100000000000000000002 00000400 [0-9a-f]{8} [0-9a-f]{8} 00000001   ktnet0$",
                     proc, re.M), proc
    assert re.search(r"^([0-9a-f]{4,} ){6}[0-9a-f]{4,}$", proc, re.M), proc
    assert re.search(r"^0\n500$", proc, re.M), proc
    assert "rflush rc=0" not in proc and "wflush rc=0" in proc, proc
    # The route's path MTU follows the device down.
    assert re.search(r"^2001:db8:9::/64 via 2001:db8:1::2 dev ktnet0 metric 1024 mtu 1400", s["mtu"], re.M), \
        s["mtu"]
    assert "ktnet0" not in s["down"], s["down"]

    addrdel = s["addrdel"]
    assert "2001:db8:1::/64" not in addrdel and "2001:db8:1::1" not in addrdel, addrdel

"""Route queries from user space: iproute2's `ip route get` on "lo" and a
ktest link resolves input and output routes as a packet would be routed
(martian destination with its log line, limited broadcast, the error of a
missing route with forwarding off and on, reject routes, a gateway), and
the route layer's /proc files and flush setting read as printed."""
import os
import re
import subprocess
import tempfile

import qemu_harness as h

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link set lo up
ip link add k0 type ktest
ip link set k0 up
ip addr add 10.0.0.1/24 dev k0
echo 1 > /proc/sys/net/ipv4/conf/all/log_martians
echo "== local"
ip route get 127.0.0.1
echo "rc=$?"
echo "== martian"
ip route get 127.0.0.1 from 10.0.0.5 iif k0
echo "rc=$?"
echo "== broadcast"
ip route get 255.255.255.255 from 0.0.0.0 iif k0
echo "rc=$?"
echo "== noroute off"
ip route get 192.0.2.99 from 10.0.0.5 iif k0
echo "rc=$?"
echo 1 > /proc/sys/net/ipv4/ip_forward
echo "== noroute on"
ip route get 192.0.2.99 from 10.0.0.5 iif k0
echo "rc=$?"
echo 0 > /proc/sys/net/ipv4/ip_forward
echo "== gateway"
ip route add 198.18.0.0/16 via 10.0.0.254
ip route get 198.18.4.5
echo "rc=$?"
echo "== reject"
ip route add unreachable 198.51.100.0/24
ip route add prohibit 203.0.113.0/24
ip route add blackhole 192.0.2.128/25
ip route get 198.51.100.1
echo "rc=$?"
ip route get 203.0.113.1
echo "rc=$?"
ip route get 192.0.2.129
echo "rc=$?"
echo "== fibmatch"
ip route get fibmatch 198.18.4.5
echo "rc=$?"
echo "== rt_cache"
x=$(cat /proc/net/rt_cache); echo "len=${#x}"
cat /proc/net/rt_cache
echo "== stat"
cat /proc/net/stat/rt_cache
echo "== acct"
cat /proc/net/rt_acct > /dev/null
echo "rc=$?"
echo "== flush"
cat /proc/sys/net/ipv4/route/flush
echo "rc=$?"
echo 1 > /proc/sys/net/ipv4/route/flush
echo "rc=$?"
cat /proc/sys/net/ipv4/route/gc_timeout /proc/sys/net/ipv4/route/gc_min_interval_ms /proc/sys/net/ipv4/route/min_pmtu
echo "== end"
reboot -f
"""


def archive(tmp):
    """The user space's initramfs with the script as /rtget.sh."""
    script = os.path.join(tmp, "rtget.sh")
    with open(script, "w") as f:
        f.write(SCRIPT)
    with open(h.userland("initramfs.list")) as f:
        listing = f.read()
    listing += "file rtget.sh %s 755 0 0\n" % script
    lst = os.path.join(tmp, "initramfs.list")
    with open(lst, "w") as f:
        f.write(listing)
    out = os.path.join(tmp, "initramfs.cpio")
    subprocess.run(["python3", os.path.join(h.ROOT, "tools", "gen_initramfs.py"), "-o", out, lst], check=True)
    return out


def sections(console):
    parts = re.split(r"(?m)^== (.+?)\r?$", console)
    return dict(zip(parts[1::2], parts[2::2]))


def test_ip_route_get_and_route_proc_files():
    with tempfile.TemporaryDirectory() as tmp:
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all ktest_link_kind rdinit=/rtget.sh",
                   initrd=archive(tmp), timeout=120)
    h.check(r, expect=["== end\n"])
    s = sections(r.console)

    assert re.search(r"local 127\.0\.0\.1 dev lo .*src 127\.0\.0\.1", s["local"]), s["local"]
    assert "rc=0" in s["local"], s["local"]

    # A loopback destination arriving on an Ethernet-like link is martian.
    assert "RTNETLINK answers: Invalid argument" in s["martian"], s["martian"]
    assert "IPv4: martian destination 127.0.0.1 from 10.0.0.5, dev k0" in r.console, r.tail()

    assert re.search(r"broadcast 255\.255\.255\.255 .*dev lo", s["broadcast"]), s["broadcast"]
    assert "rc=0" in s["broadcast"], s["broadcast"]

    # The C library's texts for EHOSTUNREACH and ENETUNREACH.
    assert "RTNETLINK answers: Host is unreachable" in s["noroute off"], s["noroute off"]
    assert "RTNETLINK answers: Network unreachable" in s["noroute on"], s["noroute on"]

    gw = s["gateway"]
    assert re.search(r"198\.18\.4\.5 via 10\.0\.0\.254 dev k0 src 10\.0\.0\.1", gw), gw
    assert "rc=0" in gw, gw

    rej = s["reject"]
    assert "RTNETLINK answers: Host is unreachable" in rej, rej
    assert "RTNETLINK answers: Permission denied" in rej, rej
    assert "RTNETLINK answers: Invalid argument" in rej, rej
    assert "rc=0" not in rej, rej

    assert re.search(r"198\.18\.0\.0/16 via 10\.0\.0\.254 dev k0", s["fibmatch"]), s["fibmatch"]

    # One 128-byte header line and nothing after it.
    rc = s["rt_cache"]
    # 127 characters once the shell drops the newline.
    assert "len=127" in rc, rc
    assert re.search(r"(?m)^Iface\tDestination\tGateway \tFlags.*SpecDst +\r?$", rc), rc
    stat = [l for l in s["stat"].strip().splitlines() if l.strip()]
    assert stat[0].startswith("entries  in_hit in_slow_tot") and len(stat) == 2, stat
    fields = stat[1].split()
    assert len(fields) == 17 and all(re.fullmatch(r"[0-9a-f]{8}", f) for f in fields), stat[1]
    # in_martian_dst counted the martian query, in_brd the broadcast one.
    assert int(fields[6], 16) >= 1 and int(fields[5], 16) >= 1, stat[1]
    assert "rc=0" in s["acct"], s["acct"]

    fl = s["flush"]
    # Write-only: reading is refused, writing succeeds.
    assert ("Permission denied" in fl or "Invalid argument" in fl) and fl.count("rc=0") == 1, fl
    assert re.search(r"(?m)^300\s*\n500\s*\n552\s*$", fl), fl


def test_the_route_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("route"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("route")]
    h.check(r, cases=cases)
    names = {"route.uncached_routes_start_from_their_defaults_and_leave_with_their_device",
             "route.cached_routes_are_reused_until_invalidated_and_their_cost_measured"}
    assert len(cases) == len(names) and {c for c, _ in cases} == names and all(ok for _, ok in cases), (cases, r.tail())
    assert [l for l in r.lines if l.startswith("bench: route ")], r.tail()

"""Next-hop objects from iproute2's `ip nexthop`: singles, a weighted group,
blackholes, the refusals this iproute2 reports (without extended
acknowledgements, the error alone), an IPv6 next hop through a link-local gateway,
a route naming a group with `nhid` listed in both compat modes, the 1:3
split of 1,000 destinations between the group's members, replacement, and
a device going down taking its objects but not the blackholes."""
import os
import re
import subprocess
import tempfile

import qemu_harness as h

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
ip link set lo up
ip link add eth0 type ktest
ip link set eth0 up
ip addr add 192.0.2.1/24 dev eth0
ip link add eth1 type ktest
echo "== create"
ip nexthop add id 1 via 192.0.2.2 dev eth0
echo "rc=$?"
ip nexthop add id 2 via 192.0.2.3 dev eth0
echo "rc=$?"
ip nexthop add id 10 group 1/2,3
echo "rc=$?"
ip nexthop show
echo "== weights"
ip nexthop add id 11 group 1,255
echo "rc=$?"
ip nexthop show id 11
ip nexthop add id 12 group 1,256
echo "rc=$?"
echo "== blackhole"
ip nexthop add id 3 blackhole
echo "rc=$?"
ip nexthop add id 13 group 3
echo "rc=$?"
ip nexthop add id 14 group 3/1
echo "rc=$?"
ip nexthop replace id 1 blackhole
echo "rc=$?"
echo "== refused"
ip nexthop add id 16 group 10
echo "rc=$?"
ip nexthop add id 17 group 1/1
echo "rc=$?"
ip nexthop add id 4 via 192.0.2.4 dev eth1
echo "rc=$?"
ip nexthop add id 4 dev eth0 onlink
echo "rc=$?"
ip nexthop add id 1 via 192.0.2.4 dev eth0
echo "rc=$?"
ip nexthop show
echo "== ipv6"
ip nexthop add id 5 via fe80::1 dev eth0
echo "rc=$?"
echo "== route"
ip route add 10.20.0.0/16 nhid 10
echo "rc=$?"
ip route show 10.20.0.0/16
echo 0 > /proc/sys/net/ipv4/nexthop_compat_mode
echo "== route compat 0"
ip route show 10.20.0.0/16
echo 1 > /proc/sys/net/ipv4/nexthop_compat_mode
echo "== split"
i=0
while [ $i -lt 1000 ]; do
    echo "route get 10.20.$((i / 250)).$((i % 250 + 1))"
    i=$((i + 1))
done > /tmp/gets
ip -batch /tmp/gets > /tmp/answers
echo "rc=$?"
cat /tmp/answers
echo "== replace"
ip nexthop replace id 1 via 192.0.2.5 dev eth0
echo "rc=$?"
ip nexthop show id 1
ip nexthop show id 10
echo "== delete"
ip nexthop add id 20 via 192.0.2.6 dev eth0
ip nexthop add id 21 group 20
ip nexthop del id 20
echo "rc=$?"
ip nexthop show id 21
echo "rc=$?"
echo "== down"
ip link set eth0 down
ip nexthop show
ip route show 10.20.0.0/16
echo "== end"
reboot -f
"""


def archive(tmp):
    """The user space's initramfs with the script as /nexthop.sh."""
    script = os.path.join(tmp, "nexthop.sh")
    with open(script, "w") as f:
        f.write(SCRIPT)
    with open(h.userland("initramfs.list")) as f:
        listing = f.read() + "file nexthop.sh %s 755 0 0\n" % script
    lst = os.path.join(tmp, "initramfs.list")
    with open(lst, "w") as f:
        f.write(listing)
    out = os.path.join(tmp, "initramfs.cpio")
    subprocess.run(["python3", os.path.join(h.ROOT, "tools", "gen_initramfs.py"), "-o", out, lst], check=True)
    return out


def sections(console):
    parts = re.split(r"(?m)^== (.+?)\r?$", console)
    return dict(zip(parts[1::2], parts[2::2]))


def lines(text):
    return [l.strip() for l in text.splitlines() if l.strip()]


def test_ip_nexthop_objects_groups_routes_and_device_events():
    with tempfile.TemporaryDirectory() as tmp:
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all ktest_link_kind rdinit=/nexthop.sh", initrd=archive(tmp),
                   timeout=240)
    h.check(r, expect=["== end\n"])
    s = sections(r.console)

    c = s["create"]
    assert c.count("rc=0") == 3, c
    shown = lines(c)
    assert "id 1 via 192.0.2.2 dev eth0 scope link" in shown, c
    assert "id 2 via 192.0.2.3 dev eth0 scope link" in shown, c
    assert "id 10 group 1/2,3" in shown, c

    w = s["weights"]
    assert "rc=0" in w and "id 11 group 1,255" in w, w
    assert "RTNETLINK answers: Invalid argument" in w and "rc=2" in w, w

    b = s["blackhole"]
    assert b.count("rc=0") == 2, b
    assert b.count("RTNETLINK answers: Invalid argument") == 2 and b.count("rc=2") == 2, b

    f = s["refused"]
    assert f.count("RTNETLINK answers: Invalid argument") == 3, f
    assert "RTNETLINK answers: Network is down" in f, f
    assert "RTNETLINK answers: File exists" in f, f
    # Nothing refused changed an object.
    assert "id 1 via 192.0.2.2 dev eth0 scope link" in lines(f), f
    assert not any(l.startswith(("id 4 ", "id 14 ", "id 16 ", "id 17 ")) for l in lines(f)), f

    v6 = s["ipv6"]
    assert "rc=0" in v6 and "RTNETLINK" not in v6, v6

    rt = s["route"]
    assert "rc=0" in rt, rt
    assert "10.20.0.0/16 nhid 10" in rt, rt
    assert "nexthop via 192.0.2.2 dev eth0 weight 1" in rt and "nexthop via 192.0.2.3 dev eth0 weight 3" in rt, rt
    rt0 = s["route compat 0"]
    assert "10.20.0.0/16 nhid 10" in rt0 and "nexthop via" not in rt0 and "192.0.2" not in rt0, rt0

    sp = s["split"]
    assert "rc=0" in sp, sp
    via2 = len(re.findall(r"(?m)^10\.20\.\d+\.\d+ via 192\.0\.2\.2 dev eth0 ", sp))
    via3 = len(re.findall(r"(?m)^10\.20\.\d+\.\d+ via 192\.0\.2\.3 dev eth0 ", sp))
    assert via2 + via3 == 1000, (via2, via3, sp[:2000])
    # Weights 1 and 3: about a quarter of the destinations take the first.
    assert 170 <= via2 <= 330, sp

    rp = s["replace"]
    assert "rc=0" in rp and "id 1 via 192.0.2.5 dev eth0 scope link" in rp and "id 10 group 1/2,3" in rp, rp

    d = s["delete"]
    assert "rc=0" in d and "RTNETLINK answers: No such file or directory" in d, d

    dn = lines(s["down"])
    ids = sorted(int(l.split()[1]) for l in dn if l.startswith("id "))
    assert ids == [3, 13], dn
    assert not any("10.20.0.0/16" in l for l in dn), dn


def test_group_split_is_counted_at_the_peer():
    """1,000 UDP flows through the group 1/2,3 leave the near end of the
    ktnet pair; the far end counts them by gateway address."""
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("nexthop_split"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("nexthop_split")]
    h.check(r, cases=cases)
    assert len(cases) == 1 and all(ok for _, ok in cases), (cases, r.tail())

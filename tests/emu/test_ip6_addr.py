"""IPv6 address messages with iproute2: lifetimes are shown counting down,
an address past its preferred lifetime turns deprecated and one past its
valid lifetime goes with its prefix route; `ip -6 addr change` renews
them; /proc/net/if_inet6 lists every address with its index, prefix,
scope and flags; a forwarding interface answers its subnet-router
anycast address, shown in /proc/net/anycast6."""
import os
import re
import tempfile

import qemu_harness as h

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link set lo up
ip link set ktnet0 up
sleep 1
echo "== life"
ip -6 addr add 2001:db8:1::1/64 dev ktnet0 valid_lft 6 preferred_lft 3 nodad
ip -6 addr add 2001:db8:9::1/64 dev ktnet0 valid_lft 100 preferred_lft 200 nodad
echo "rc=$?"
ip -6 addr show dev ktnet0
echo "== deprecated"
sleep 4
ip -6 addr show dev ktnet0
echo "== change"
ip -6 addr change 2001:db8:1::1/64 dev ktnet0 valid_lft 30 preferred_lft 20
echo "rc=$?"
ip -6 addr show dev ktnet0
echo "== expired"
ip -6 addr change 2001:db8:1::1/64 dev ktnet0 valid_lft 2 preferred_lft 1
sleep 4
ip -6 addr show dev ktnet0
ip -6 route show
echo "== if_inet6"
ip -6 addr add 2001:db8:2::5/48 dev ktnet0 nodad
cat /proc/net/if_inet6
echo "== anycast"
echo 1 > /proc/sys/net/ipv6/conf/ktnet0/forwarding
ip -6 addr add 2001:db8:3::7/64 dev ktnet0 nodad
cat /proc/net/anycast6
ip -6 route show table local
ip -6 addr del 2001:db8:3::7/64 dev ktnet0
cat /proc/net/anycast6
echo "== conf"
cat /proc/sys/net/ipv6/conf/all/forwarding /proc/sys/net/ipv6/conf/default/hop_limit
cat /proc/sys/net/ipv6/conf/ktnet0/mtu /proc/sys/net/ipv6/conf/lo/hop_limit /proc/sys/net/ipv6/conf/default/forwarding
echo 1000 > /proc/sys/net/ipv6/conf/ktnet0/mtu
echo "rc=$?"
echo 1400 > /proc/sys/net/ipv6/conf/ktnet0/mtu
echo "rc=$?"
cat /proc/sys/net/ipv6/conf/ktnet0/mtu
ip -6 netconf show dev ktnet0
echo "== disable"
echo 1 > /proc/sys/net/ipv6/conf/ktnet0/disable_ipv6
ip -6 addr show dev ktnet0
echo "== enable"
echo 0 > /proc/sys/net/ipv6/conf/ktnet0/disable_ipv6
sleep 2
ip -6 addr show dev ktnet0
echo "== labels"
ip addrlabel list
ip addrlabel add prefix 2001:db8:7::/48 label 42
echo "rc=$?"
ip addrlabel add prefix 2001:db8:7::/48 label 43
echo "rc=$?"
ip addrlabel add prefix 2001:db8:7:1::/64 dev ktnet0 label 44
echo "rc=$?"
ip addrlabel list
ip addrlabel del prefix 2001:db8:7::/48 label 42
echo "rc=$?"
ip addrlabel del prefix 2001:db8:7::/48 label 42
echo "rc=$?"
chpst -u 1000:1000 ip addrlabel add prefix 2001:db8:8::/48 label 45
echo "rc=$?"
ip addrlabel list
echo "== end"
reboot -f
"""


def archive(tmp):
    script = os.path.join(tmp, "ip6addr.sh")
    with open(script, "w") as f:
        f.write(SCRIPT)
    return h.userland_with(tmp, {"ip6addr.sh": script})


def test_ipv6_address_lifetimes_and_tables():
    with tempfile.TemporaryDirectory() as tmp:
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/ip6addr.sh", initrd=archive(tmp),
                   timeout=120)
    h.check(r, expect=["== end\n"])
    s = h.sections(r.console)

    life = s["life"]
    m = re.search(r"inet6 2001:db8:1::1/64 scope global nodad dynamic.*\n\s+valid_lft (\d)sec preferred_lft (\d)sec", life)
    assert m and 5 <= int(m.group(1)) <= 6 and 2 <= int(m.group(2)) <= 3, life
    assert "2001:db8:9::1" not in life, life

    dep = s["deprecated"]
    assert re.search(r"inet6 2001:db8:1::1/64 scope global nodad deprecated dynamic", dep), dep
    assert re.search(r"preferred_lft 0sec", dep), dep

    change = s["change"]
    assert "rc=0" in change, change
    m = re.search(r"inet6 2001:db8:1::1/64 scope global dynamic.*\n\s+valid_lft (\d+)sec preferred_lft (\d+)sec",
                  change)
    assert m and 29 <= int(m.group(1)) <= 30 and 19 <= int(m.group(2)) <= 20, change
    assert "deprecated" not in change, change

    gone = s["expired"]
    assert "2001:db8:1::" not in gone, gone
    assert "fe80::6b:74ff:fe00:1/64" in gone, gone

    rows = [l.split() for l in s["if_inet6"].splitlines() if len(l.split()) == 6]
    by_addr = {row[0]: row for row in rows}
    assert by_addr["00000000000000000000000000000001"][1:] == ["01", "80", "10", "80", "lo"], rows
    ll = by_addr["fe80000000000000006b74fffe000001"]
    assert ll[2:] == ["40", "20", "80", "ktnet0"], rows
    g = by_addr["20010db8000200000000000000000005"]
    assert g[2:] == ["30", "00", "82", "ktnet0"] and g[1] == ll[1], rows

    any6 = s["anycast"]
    assert re.search(r"^\d+\s+ktnet0\s+20010db8000300000000000000000000\s+1$", any6, re.M), any6
    assert re.search(r"^anycast 2001:db8:3:: dev ktnet0 proto kernel metric 0", any6, re.M), any6
    assert any6.count("20010db8000300000000000000000000") == 1, any6
    # The address there before forwarding was switched on joins too, and stays.
    assert any6.count("20010db8000200000000000000000000") == 2, any6

    conf = s["conf"].split()
    # "all" follows the last write to ktnet0 only through its own entry.
    assert conf[:5] == ["0", "64", "1500", "64", "0"], conf
    assert "rc=1" in s["conf"] and s["conf"].count("rc=0") == 1 and "\n1400\n" in s["conf"], s["conf"]
    assert re.search(r"ktnet0 forwarding on", s["conf"]), s["conf"]

    assert "inet6" not in s["disable"], s["disable"]
    assert "inet6 fe80::6b:74ff:fe00:1/64 scope link" in s["enable"], s["enable"]

    labels = s["labels"]
    first, rest = labels.split("rc=", 1)
    # The default table, longest prefixes first.
    assert re.search(r"prefix ::1/128 label 0 \n(.*\n)*prefix ::/0 label 1", first), first
    assert first.index("prefix 2001::/32") < first.index("prefix 2002::/16") < first.index("prefix ::/0"), first
    assert "RTNETLINK answers: File exists" in rest, rest
    assert "RTNETLINK answers: No such process" in rest, rest
    assert "RTNETLINK answers: Operation not permitted" in rest, rest
    assert rest.count("rc=0") == 2 and rest.startswith("0\n"), rest
    listed = rest.split("rc=")[2]
    assert re.search(r"prefix 2001:db8:7:1::/64 dev ktnet0 label 44", listed), listed
    assert re.search(r"prefix 2001:db8:7::/48 label 42", listed), listed
    assert listed.index("2001:db8:7:1::/64") < listed.index("2001:db8:7::/48"), listed
    final = rest.split("rc=")[-1]
    assert "2001:db8:7::/48" not in final and "2001:db8:7:1::/64 dev ktnet0 label 44" in final, final
    assert "2001:db8:8::" not in final, final

"""iproute2's `ip`, `bridge` and `genl` from the user space, run by a script
as process 1: the loopback device as `ip -d link show` prints it, bringing
it up as root, the refusal of an ordinary user, a link listener, a device
moved into another name space and back, the generic netlink families, and
the bridge family's forwarding-database requests on the devices present."""
import os
import re
import tempfile

import qemu_harness as h

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
echo "== which"
ip -V
bridge -V
echo "== show"
ip -d link show
echo "rc=$?"
echo "== up"
ip link set lo up
echo "rc=$?"
ip link show lo
echo "== user down"
chpst -u 1000:1000 ip link set lo down
echo "rc=$?"
ip link show lo
echo "== fdb show"
bridge fdb show dev lo
echo "rc=$?"
echo "== fdb user add"
chpst -u 1000:1000 bridge fdb add 01:80:c2:00:00:0e dev lo self permanent
echo "rc=$?"
echo "== stats"
ip -s link show lo
echo "== add k0"
ip link add k0 type ktest
echo "rc=$?"
ip link set k0 mtu 1400
echo "rc=$?"
ip link property add dev k0 altname k0-alt
echo "rc=$?"
ip link show k0-alt
echo "rc=$?"
echo "== monitor"
ip monitor link > /tmp/monitor 2>&1 &
mon=$!
sleep 1
ip link set k0 mtu 1300
echo "rc=$?"
ip link set k0 up
ip link set k0 down
sleep 1
kill $mon
cat /tmp/monitor
echo "== k0 qdisc"
ip link show k0
tc qdisc show dev k0
echo "== busybox ip"
busybox ip link | grep '^[0-9]' | cut -d: -f2
echo "--"
ip link | grep '^[0-9]' | cut -d: -f2
echo "== genl"
genl ctrl list
echo "rc=$?"
echo "== netns"
unshare -n sleep 60 &
ns=$!
sleep 1
ip link set k0 netns $ns
echo "rc=$?"
ip link show k0
nsenter -t $ns -n ip link show k0
echo "rc=$?"
nsenter -t $ns -n ip link set k0 netns 1
echo "rc=$?"
ip link show k0
echo "rc=$?"
mkdir -p /var/run/netns
ip netns attach init 1
echo "rc=$?"
nsenter -t $ns -n ip netns set init 7
echo "rc=$?"
nsenter -t $ns -n ip netns list-id
echo "rc=$?"
kill $ns
echo "== fdb add"
bridge fdb add 01:80:c2:00:00:0e dev k0 self permanent
echo "rc=$?"
bridge fdb show dev k0
echo "rc=$?"
echo "== fdb vlan"
bridge fdb add 01:80:c2:00:00:0f dev k0 self permanent vlan 4095
echo "rc=$?"
echo "== fdb del"
bridge fdb del 01:80:c2:00:00:0e dev k0 self
echo "rc=$?"
bridge fdb show dev k0
echo "== del k0"
ip link del k0
echo "rc=$?"
ip link show k0
echo "rc=$?"
echo "== down"
ip link set lo down
echo "rc=$?"
ip link show lo
echo "== end"
reboot -f
"""


def archive(tmp):
    """The user space's initramfs with the script as /iptest.sh."""
    script = os.path.join(tmp, "iptest.sh")
    with open(script, "w") as f:
        f.write(SCRIPT)
    return h.userland_with(tmp, {"iptest.sh": script})


def test_iproute2_ip_and_bridge_on_lo():
    with tempfile.TemporaryDirectory() as tmp:
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all ktest_link_kind rdinit=/iptest.sh",
                   initrd=archive(tmp), timeout=120)
    h.check(r, expect=["== end\n"])
    s = h.sections(r.console)
    # The clients' dumps of a device with a link kind take the mutex too.
    assert not [l for l in r.lines if "RTNL: assertion failed" in l], r.tail()

    # The real programs, not busybox applets, answer to the names.
    assert "ip utility, iproute2-6.1" in s["which"] and "bridge utility, 6.1" in s["which"], s["which"]

    show = s["show"]
    # Never opened: the built-in "noop" at the root.
    assert re.search(r"(?m)^1: lo: <LOOPBACK> mtu 65536 qdisc noop ", show), show
    assert re.search(r"(?m)^    link/loopback 00:00:00:00:00:00 ", show), show
    assert "rc=0" in show, show

    # Root brings lo up; an ordinary user cannot take it down again.
    assert "rc=0" in s["up"] and "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue " in s["up"], s["up"]
    user = s["user down"]
    assert "RTNETLINK answers: Operation not permitted" in user and "rc=0" not in user, user
    assert "<LOOPBACK,UP,LOWER_UP>" in user, user
    assert "Operation not permitted" in s["fdb user add"], s["fdb user add"]
    assert s["fdb show"].split() == ["rc=0"], s["fdb show"]

    # Nothing has used lo yet: both directions count the same.
    rx = re.search(r"RX: .*\n\s+(\d+)\s+(\d+)", s["stats"])
    tx = re.search(r"TX: .*\n\s+(\d+)\s+(\d+)", s["stats"])
    assert rx and tx and rx.groups() == tx.groups(), s["stats"]

    # A ktest link: made, its MTU set, found by its alternative name.
    add = s["add k0"]
    assert add.count("rc=0") == 4, add
    assert re.search(r"(?m)^\d+: k0: <BROADCAST,MULTICAST> mtu 1400 qdisc noop ", add), add
    assert "altname k0-alt" in add, add

    # A listener on the link group hears the MTU change.
    mon = s["monitor"]
    assert "rc=0" in mon and re.search(r"(?m)^\d+: k0: <BROADCAST,MULTICAST> mtu 1300 qdisc noop ", mon), mon
    # Opened, k0 (no transmit queue length) gets "noqueue", which stays
    # when it goes down again; the listener's lines name it as tc does.
    assert re.search(r"(?m)^\d+: k0: <[^>]*UP[^>]*> mtu 1300 qdisc noqueue ", mon), mon
    kq = s["k0 qdisc"]
    assert re.search(r"(?m)^\d+: k0: <BROADCAST,MULTICAST> mtu 1300 qdisc noqueue ", kq), kq
    assert re.search(r"(?m)^qdisc noqueue 0: root ", kq), kq

    # busybox's applet lists the same devices as iproute2's ip.
    bb, _, full = s["busybox ip"].partition("--")
    assert bb.split() == full.split() and "k0" in full.split(), s["busybox ip"]

    # Generic netlink's controller lists itself and devlink.
    genl = s["genl"]
    assert "rc=0" in genl and re.search(r"Name: nlctrl\b", genl) and re.search(r"Name: devlink\b", genl), genl

    # k0 moves into a name space of its own (gone here, seen there) and
    # back; there the initial name space, named and given id 7, is listed.
    ns = s["netns"].split("rc=")
    assert len(ns) == 8 and all(part.startswith("0") for part in ns[1:]), s["netns"]
    assert 'Device "k0" does not exist.' in ns[1] and re.search(r"(?m)^\d+: k0: ", ns[1]), s["netns"]
    assert re.search(r"(?m)^\d+: k0: ", ns[3]), s["netns"]
    assert "nsid 7 (iproute2 netns name: init)" in ns[6], s["netns"]

    # A static address in k0's own list, listed back; VLAN 4095 is refused;
    # deleting it empties the list again.
    fdb = s["fdb add"]
    assert "rc=255" not in fdb and "01:80:c2:00:00:0e self permanent" in fdb, fdb
    vlan = s["fdb vlan"]
    assert "RTNETLINK answers: Invalid argument" in vlan and "rc=255" in vlan, vlan
    gone = s["fdb del"]
    assert gone.startswith("\nrc=0") and "01:80:c2" not in gone, gone

    assert 'Device "k0" does not exist.' in s["del k0"] and "rc=0" in s["del k0"], s["del k0"]
    assert "rc=0" in s["down"] and "1: lo: <LOOPBACK> mtu 65536" in s["down"], s["down"]

"""802.1Q VLAN devices from user space: the start-up line, iproute2 making,
describing, changing and deleting VLAN devices on the test image's ktnet0,
the refusals netlink answers with, strict and loose binding, /proc/net/vlan/config and the
per-device files, and the MTU following the lower device; the VLAN socket
ioctl's records from /test/vlan_ioctl."""
import os
import re
import tempfile

import qemu_harness as h

BOOT_LINE = "8021q: 802.1Q VLAN Support v1.8"

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
echo "== empty"
cat /proc/net/vlan/config
echo "== add"
ip link add link ktnet0 name ktnet0.10 type vlan id 10 egress-qos-map 17:5 ingress-qos-map 9:3
echo "rc=$?"
ip -d link show ktnet0.10
echo "== qinq"
ip link add link ktnet0 name ktnet0.100 type vlan id 100 protocol 802.1ad
echo "rc=$?"
ip -d link show ktnet0.100
echo "== config"
cat /proc/net/vlan/config
echo "== dev file"
cat /proc/net/vlan/ktnet0.10
echo "== twice"
ip link add link ktnet0 name again type vlan id 10
echo "rc=$?"
echo "== id 4095"
ip link add link ktnet0 name big type vlan id 4095
echo "rc=$?"
echo "== no link"
ip link add name nolink type vlan id 5
echo "rc=$?"
echo "== named config"
ip link add link ktnet0 name config type vlan id 7
echo "rc=$?"
ip link show config
echo "== flags"
ip link set ktnet0.10 type vlan reorder_hdr off loose_binding on
echo "rc=$?"
ip -d link show ktnet0.10
cat /proc/net/vlan/ktnet0.10
echo "== mtu"
ip link set ktnet0.100 mtu 1501
echo "rc=$?"
ip link set ktnet0 mtu 1400
ip link show ktnet0.100
ip link set ktnet0 mtu 1500
ip link show ktnet0.100
echo "== up"
ip link set ktnet0.100 up
echo "rc=$?"
ip link set ktnet0 up
ip link set ktnet0.100 up
echo "rc=$?"
ip link set ktnet0.10 up
ip link show ktnet0.100
echo "== lower down"
ip link set ktnet0 down
ip link show ktnet0.100
ip link show ktnet0.10
echo "== lower up"
ip link set ktnet0 up
ip link show ktnet0.100
echo "== del"
ip link del ktnet0.10
echo "rc=$?"
ls /proc/net/vlan
cat /proc/net/vlan/config
echo "== ioctl"
/test/vlan_ioctl
echo "rc=$?"
echo "== end"
reboot -f
"""


def _boot():
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "vlantest.sh")
        with open(script, "w") as f:
            f.write(SCRIPT)
        prog = os.path.join(h.ROOT, "build", "image", "user", "stripped", "user_vlan_ioctl")
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/vlantest.sh",
                   initrd=h.userland_with(tmp, {"vlantest.sh": script, "test/vlan_ioctl": prog}), timeout=120)
    h.check(r, expect=[BOOT_LINE, "== end\n"])
    return r, h.sections(r.console)


def test_iproute2_and_proc_files():
    r, s = _boot()
    assert r.console.count(BOOT_LINE) == 1, r.tail()
    assert not [l for l in r.lines if "RTNL: assertion failed" in l], r.tail()

    # No VLAN device yet: the two header lines only.
    assert s["empty"].strip().splitlines() == [
        "VLAN Dev name\t | VLAN ID", "Name-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD"], s["empty"]

    add = s["add"]
    assert "rc=0" in add and re.search(r"ktnet0\.10@ktnet0: <BROADCAST,MULTICAST", add), add
    assert "vlan protocol 802.1Q id 10 <REORDER_HDR>" in add, add
    # PCP 9 & 7 = 1 maps to priority 3; priority 17 leaves with PCP 5.
    assert "ingress-qos-map { 1:3 }" in add and "egress-qos-map { 17:5 }" in add, add
    qinq = s["qinq"]
    assert "rc=0" in qinq and "vlan protocol 802.1ad id 100" in qinq, qinq

    config = s["config"].strip().splitlines()
    assert config[2:] == ["ktnet0.10      | 10  | ktnet0", "ktnet0.100     | 100  | ktnet0"], config
    dev = s["dev file"]
    assert "ktnet0.10  VID: 10\t REORDER_HDR: 1  dev->priv_flags: " in dev, dev
    assert "         total frames received            0" in dev, dev
    assert "Device: ktnet0" in dev, dev
    assert "INGRESS priority mappings: 0:0  1:3  2:0  3:0  4:0  5:0  6:0 7:0" in dev, dev
    assert " EGRESS priority mappings: 17:5 " in dev, dev

    # The acknowledgement texts are the in-kernel suite's; here the errors.
    assert "File exists" in s["twice"] and "rc=2" in s["twice"], s["twice"]
    assert "Result not representable" in s["id 4095"] and "rc=2" in s["id 4095"], s["id 4095"]
    assert "Invalid argument" in s["no link"] and "rc=2" in s["no link"], s["no link"]
    named = s["named config"]
    assert "Invalid argument" in named and 'Device "config" does not exist.' in named, named

    flags = s["flags"]
    assert "rc=0" in flags and "<LOOSE_BINDING>" in flags and "REORDER_HDR: 0" in flags, flags

    mtu = s["mtu"]
    assert "Result not representable" in mtu and "rc=2" in mtu, mtu
    shows = re.findall(r"ktnet0\.100@ktnet0: <[^>]*> mtu (\d+)", mtu)
    assert shows == ["1400", "1400"], mtu  # follows a cut, not a raise

    def flags_of(text, name):
        m = re.search(r"%s@ktnet0: <([^>]*)>" % re.escape(name), text)
        assert m, text
        return m.group(1).split(",")

    up = s["up"]
    assert "Network is down" in up and "rc=0" in up, up
    assert "UP" in flags_of(up, "ktnet0.100"), up
    # The lower device goes down: the strict device follows, the loose one
    # stays; back up, the strict one returns.
    down = s["lower down"]
    assert "UP" not in flags_of(down, "ktnet0.100") and "UP" in flags_of(down, "ktnet0.10"), down
    assert "UP" in flags_of(s["lower up"], "ktnet0.100"), s["lower up"]

    gone = s["del"]
    assert "rc=0" in gone and gone.split("\n")[2].split() == ["config", "ktnet0.100"], gone
    assert gone.strip().splitlines()[-1] == "ktnet0.100     | 100  | ktnet0", gone

    out = s["ioctl"]
    assert "vlan_ioctl: done" in out and "rc=0" in out and "FAIL" not in out, out


def test_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("vlan"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("vlan")]
    h.check(r, expect=[BOOT_LINE], cases=cases)
    assert len(cases) == 8 and all(ok for _, ok in cases), (cases, r.tail())
    return cases

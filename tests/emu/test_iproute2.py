"""iproute2's `ip` and `bridge` from the user space, run by a script as
process 1: the loopback device as `ip -d link show` prints it, bringing it
up as root, the refusal of an ordinary user, and the bridge family's
forwarding-database requests on the devices present."""
import os
import re
import subprocess
import tempfile

import qemu_harness as h

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
echo "== which"
command -v ip bridge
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
    with open(h.userland("initramfs.list")) as f:
        listing = f.read()
    listing += "file iptest.sh %s 755 0 0\n" % script
    lst = os.path.join(tmp, "initramfs.list")
    with open(lst, "w") as f:
        f.write(listing)
    out = os.path.join(tmp, "initramfs.cpio")
    subprocess.run(["python3", os.path.join(h.ROOT, "tools", "gen_initramfs.py"), "-o", out, lst], check=True)
    return out


def sections(console):
    """The "== NAME" sections of the script's output: name -> text."""
    parts = re.split(r"(?m)^== (.+?)\r?$", console)
    return dict(zip(parts[1::2], parts[2::2]))


def test_iproute2_ip_and_bridge_on_lo():
    with tempfile.TemporaryDirectory() as tmp:
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all ktest_link_kind rdinit=/iptest.sh",
                   initrd=archive(tmp), timeout=120)
    h.check(r, expect=["== end\n"])
    s = sections(r.console)
    print(r.console)
    assert 0

"""The ethtool client from the user space, run by a script as process 1:
driver information, rings and coalescing of a "ktest" link as root, the
refusal of an ordinary user, and the loopback device's link state,
time-stamping capabilities and offload features."""
import os
import re
import subprocess
import tempfile

import qemu_harness as h

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
echo "== version"
ethtool --version
echo "== add k0"
ip link add k0 type ktest
echo "rc=$?"
echo "== info"
ethtool -i k0
echo "rc=$?"
echo "== rings"
ethtool -g k0
echo "rc=$?"
echo "== set rings"
ethtool -G k0 rx 128 tx 100
echo "rc=$?"
ethtool -g k0
echo "== rings too big"
ethtool -G k0 rx 1024
echo "rc=$?"
echo "== user rings"
chpst -u 1000:1000 ethtool -G k0 rx 64
echo "rc=$?"
ethtool -g k0
echo "== coalescing"
ethtool -C k0 rx-usecs 1
echo "rc=$?"
ethtool -c k0
echo "== unsupported coalescing"
ethtool -C k0 tx-usecs 5
echo "rc=$?"
echo "== lo link"
ip link set lo up
ethtool lo
echo "rc=$?"
echo "== lo timestamping"
ethtool -T lo
echo "rc=$?"
echo "== lo features"
ethtool -k lo
echo "rc=$?"
echo "== lo info"
ethtool -i lo
echo "rc=$?"
echo "== end"
reboot -f
"""


def archive(tmp):
    """The user space's initramfs with the script as /ethtest.sh."""
    script = os.path.join(tmp, "ethtest.sh")
    with open(script, "w") as f:
        f.write(SCRIPT)
    with open(h.userland("initramfs.list")) as f:
        listing = f.read()
    listing += "file ethtest.sh %s 755 0 0\n" % script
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


def ring_values(text):
    """(maximum rx, maximum tx, current rx, current tx) from `ethtool -g`."""
    rx = re.findall(r"(?m)^RX:\s+(\d+)", text)
    tx = re.findall(r"(?m)^TX:\s+(\d+)", text)
    assert len(rx) >= 2 and len(tx) >= 2, text
    return int(rx[0]), int(tx[0]), int(rx[1]), int(tx[1])


def test_ethtool_client_on_ktest_link_and_lo():
    with tempfile.TemporaryDirectory() as tmp:
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all ktest_link_kind rdinit=/ethtest.sh",
                   initrd=archive(tmp), timeout=120)
    h.check(r, expect=["== end\n"])
    s = sections(r.console)
    assert not [l for l in r.lines if "RTNL: assertion failed" in l], r.tail()

    assert "ethtool version 6.1" in s["version"], s["version"]
    assert "rc=0" in s["add k0"], s["add k0"]

    info = s["info"]
    assert re.search(r"(?m)^driver: ktest\r?$", info) and "bus-info: virtual" in info and "rc=0" in info, info

    assert ring_values(s["rings"]) == (512, 512, 256, 256), s["rings"]
    assert "rc=0" in s["set rings"], s["set rings"]
    assert ring_values(s["set rings"]) == (512, 512, 128, 100), s["set rings"]
    big = s["rings too big"]
    assert "Invalid argument" in big and "rc=0" not in big, big

    # An ordinary user reads but does not change.
    user = s["user rings"]
    assert "Operation not permitted" in user and "rc=0" not in user, user
    assert ring_values(user) == (512, 512, 128, 100), user

    coal = s["coalescing"]
    assert "rc=0" in coal and re.search(r"(?m)^rx-usecs:\s+1\r?$", coal), coal
    unsup = s["unsupported coalescing"]
    assert "Not supported" in unsup and "rc=0" not in unsup, unsup

    link = s["lo link"]
    assert "Link detected: yes" in link, link
    ts = s["lo timestamping"]
    for cap in ("software-transmit", "software-receive", "software-system-clock"):
        assert cap in ts, ts
    assert "PTP Hardware Clock: none" in ts and "rc=0" in ts, ts
    feat = s["lo features"]
    assert re.search(r"(?m)^scatter-gather: on", feat) and "rc=0" in feat, feat
    # lo has no driver information of its own and no parent device (the C
    # library words -EOPNOTSUPP as "Not supported").
    assert "Not supported" in s["lo info"], s["lo info"]

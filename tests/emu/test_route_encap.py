"""IP-tunnel metadata on routes from user space: iproute2's `ip route add
... encap ip ...` is accepted and shown back with the same attributes, an
IPv6-addressed one too, a kind that is not built is refused, and a route
with an encapsulation is deleted like any other."""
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
echo "== add"
ip route add 10.10.0.0/16 encap ip id 5 dst 198.51.100.9 dev k0
echo "rc=$?"
ip route show 10.10.0.0/16
echo "== mpls"
ip route add 10.14.0.0/16 encap mpls 100 dev k0
echo "rc=$?"
echo "== full"
ip route add 10.11.0.0/16 encap ip id 7 src 10.0.0.1 dst 198.51.100.10 ttl 9 tos 0x10 dev k0
echo "rc=$?"
ip route show 10.11.0.0/16
echo "== ip6"
ip route add 10.12.0.0/16 encap ip6 id 8 dst 2001:db8::9 hoplimit 3 dev k0
echo "rc=$?"
ip route show 10.12.0.0/16
echo "== del"
ip route del 10.10.0.0/16
echo "rc=$?"
ip route show 10.10.0.0/16
echo "== end"
reboot -f
"""


def archive(tmp):
    """The user space's initramfs with the script as /encap.sh."""
    script = os.path.join(tmp, "encap.sh")
    with open(script, "w") as f:
        f.write(SCRIPT)
    with open(h.userland("initramfs.list")) as f:
        listing = f.read()
    listing += "file encap.sh %s 755 0 0\n" % script
    lst = os.path.join(tmp, "initramfs.list")
    with open(lst, "w") as f:
        f.write(listing)
    out = os.path.join(tmp, "initramfs.cpio")
    subprocess.run(["python3", os.path.join(h.ROOT, "tools", "gen_initramfs.py"), "-o", out, lst], check=True)
    return out


def sections(console):
    parts = re.split(r"(?m)^== (.+?)\r?$", console)
    return dict(zip(parts[1::2], parts[2::2]))


def test_routes_carry_ip_tunnel_encapsulation():
    with tempfile.TemporaryDirectory() as tmp:
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all ktest_link_kind rdinit=/encap.sh",
                   initrd=archive(tmp), timeout=120)
    h.check(r, expect=["== end\n"])
    s = sections(r.console)
    add = s["add"]
    assert "rc=0" in add, add
    assert re.search(r"10\.10\.0\.0/16 +encap ip id 5 src 0\.0\.0\.0 dst 198\.51\.100\.9 ttl 0 tos 0 dev k0", add), add
    full = s["full"]
    assert "rc=0" in full, full
    assert re.search(r"10\.11\.0\.0/16 +encap ip id 7 src 10\.0\.0\.1 dst 198\.51\.100\.10 ttl 9 tos 16 dev k0",
                     full), full
    ip6 = s["ip6"]
    assert "rc=0" in ip6, ip6
    assert re.search(r"10\.12\.0\.0/16 +encap ip6 id 8 src :: dst 2001:db8::9 ", ip6), ip6
    mpls = s["mpls"]
    assert "RTNETLINK answers: Not supported" in mpls and "rc=2" in mpls, mpls
    dl = s["del"]
    assert "rc=0" in dl and "10.10.0.0/16" not in dl.split("rc=0", 1)[1], dl

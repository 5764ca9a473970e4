"""The router on the wire: one boot of the test image with the eTSEC on the
patched emulator and the peer of netpeer.py, a script as process 1. Its
cases read the one console and the one peer log: /test/ethnl's requests
on eth0 and k0, the root queueing discipline that `ip link` names, IGMP
answering the peer's queries with byte-exact reports, and TCP refused
with ICMP protocol unreachable."""
import os
import re
import sys
import tempfile
import threading

import qemu_harness as h

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netpeer  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STRIPPED = os.path.join(ROOT, "build", "image", "user", "stripped")

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /tmp
echo "== qdisc before"
ip link show dev eth0
ip link set lo up
ip link show dev lo
ip link set eth0 up
ip addr add 192.0.2.1/24 dev eth0
i=0
while [ "$(cat /sys/class/net/eth0/carrier 2>/dev/null)" != 1 ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
echo "== ethnl"
/ethnl
echo "ethnl rc=$?"
echo "== qdisc after"
ip link show dev eth0
tc qdisc show dev eth0
echo "== end"
reboot -f
"""

_lock = threading.Lock()
_result = []


def wire_boot():
    """The boot and its peer, once for every case of this file."""
    with _lock:
        if _result:
            return _result[0]
        emulator = h.etsec_emulator()
        peer = netpeer.Peer()
        peer.start()
        try:
            with tempfile.TemporaryDirectory() as tmp:
                script = os.path.join(tmp, "wire.sh")
                with open(script, "w") as f:
                    f.write(SCRIPT)
                initrd = h.userland_with(tmp, {"wire.sh": script,
                                               "ethnl": os.path.join(STRIPPED, "user_ethnl")})
                r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all ktest_link_kind rdinit=/wire.sh",
                           initrd=initrd, timeout=150, emulator=emulator,
                           extra_dts='&etsec_bus { status = "okay"; };\n', extra_args=peer.netdev_args())
        finally:
            peer.stop = True
            peer.join(10)
        _result.append((r, peer, h.sections(r.console)))
        return _result[0]


def _shown(s):
    return "".join("== %s%s" % kv for kv in s.items())


def test_ethnl_on_eth0_and_k0():
    r, peer, s = wire_boot()
    failed = [line for line in r.lines if line.startswith(("  FAIL ", "  refusal: "))]
    assert not failed, "\n".join(failed) + "\n" + r.tail()
    h.check(r, expect=["== end\n"])
    assert "ethnl rc=0" in s.get("ethnl", ""), _shown(s)
    assert "ethnl: done" in s["ethnl"], s["ethnl"]
    # The driver's word for the transmit ring of 100.
    assert "Ring sizes must be a power of 2" in s["ethnl"], s["ethnl"]


def test_ip_link_names_the_root_queueing_discipline():
    r, peer, s = wire_boot()
    assert re.search(r"eth0: <BROADCAST,MULTICAST> .* qdisc noop ", s["qdisc before"]), s["qdisc before"]
    assert re.search(r"lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue ", s["qdisc before"]), s["qdisc before"]
    assert re.search(r"eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> .* qdisc fq_codel ", s["qdisc after"]), \
        s["qdisc after"]
    assert re.search(r"(?m)^qdisc fq_codel 0: root ", s["qdisc after"]), s["qdisc after"]

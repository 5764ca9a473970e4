"""IPsec end to end between two name spaces joined by the ktnet pair (given
Ethernet framing, ktnet1 moved by `ip link set ... netns`), keys installed
through the test key manager's /proc/ktxfrm: pings through a kt-null-esp
tunnel and in transport mode with the ESP bytes a packet socket reads on
the far side and the receiver's security path, the don't-fragment refusal,
a replayed frame, ECN, a tunnel packet no input policy admits, a blocking
output policy, larval drop and the hold queue, ESP-in-UDP sockets, the
per-socket policy option and an IPv6 tunnel."""
import os
import re
import tempfile

import qemu_harness as h

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link set lo up
unshare -n sleep 600 &
ns=$!
sleep 1
ctl() { echo "$1" > /proc/ktxfrm || echo "ctl failed: $1"; }
ctl "eth ktnet0"
ctl "eth ktnet1"
ip link set ktnet1 netns $ns
echo "move rc=$?"
far() { nsenter -t $ns -n "$@"; }
fctl() { far sh -c "echo '$1' > /proc/ktxfrm" || echo "ctl failed far: $1"; }
ip addr add 10.0.0.1/24 dev ktnet0
ip link set ktnet0 up
ip addr add 192.168.1.1/32 dev lo
far ip link set lo up
far ip addr add 10.0.0.2/24 dev ktnet1
far ip link set ktnet1 up
far ip addr add 192.168.2.1/32 dev lo
ip route add 192.168.2.0/24 via 10.0.0.2
far ip route add 192.168.1.0/24 via 10.0.0.1
echo "== plain"
xfrm_probe ping 10.0.0.1 10.0.0.2 1

echo "== tunnel"
for side in ctl fctl; do
    $side "state kt-null-esp tunnel 0x1001 10.0.0.1 10.0.0.2 reqid=1"
    $side "state kt-null-esp tunnel 0x2002 10.0.0.2 10.0.0.1 reqid=2"
done
ctl "policy out allow 192.168.1.0/24 192.168.2.0/24 tmpl=tunnel,10.0.0.1,10.0.0.2,1"
ctl "policy in allow 192.168.2.0/24 192.168.1.0/24 tmpl=tunnel,10.0.0.2,10.0.0.1,2"
fctl "policy out allow 192.168.2.0/24 192.168.1.0/24 tmpl=tunnel,10.0.0.2,10.0.0.1,2"
fctl "policy in allow 192.168.1.0/24 192.168.2.0/24 tmpl=tunnel,10.0.0.1,10.0.0.2,1"
fctl "watch"
far xfrm_probe peek ktnet1 50 2 > /tmp/peek 2>&1 &
sleep 1
xfrm_probe ping 192.168.1.1 192.168.2.1 2
echo "ping rc=$?"
wait $!
cat /tmp/peek
echo "-- near"
cat /proc/ktxfrm
echo "-- far"
far cat /proc/ktxfrm

echo "== bigdf"
xfrm_probe bigdf 192.168.1.1 192.168.2.1

echo "== replay"
fctl "clear"
xfrm_probe replay ktnet0 > /tmp/replay 2>&1 &
sleep 1
xfrm_probe ping 192.168.1.1 192.168.2.1 1
wait $!
cat /tmp/replay
sleep 1
far cat /proc/ktxfrm

echo "== ecn"
far xfrm_probe peek ktnet1 50 1 > /tmp/peek 2>&1 &
sleep 1
xfrm_probe ping 192.168.1.1 192.168.2.1 1 3
wait $!
cat /tmp/peek

echo "== nopol"
far ip addr add 192.168.9.1/32 dev lo
ip route add 192.168.9.0/24 via 10.0.0.2
ctl "policy out allow 192.168.1.0/24 192.168.9.0/24 tmpl=tunnel,10.0.0.1,10.0.0.2,1"
fctl "clear"
xfrm_probe ping 192.168.1.1 192.168.9.1 1
far cat /proc/ktxfrm

echo "== transport"
ctl flush
fctl flush
for side in ctl fctl; do
    $side "state kt-null-esp transport 0x3003 10.0.0.1 10.0.0.2 reqid=3"
    $side "state kt-null-esp transport 0x4004 10.0.0.2 10.0.0.1 reqid=4"
done
ctl "policy out allow 10.0.0.1/32 10.0.0.2/32 tmpl=transport,10.0.0.1,10.0.0.2,3"
ctl "policy in allow 10.0.0.2/32 10.0.0.1/32 tmpl=transport,10.0.0.2,10.0.0.1,4"
fctl "policy out allow 10.0.0.2/32 10.0.0.1/32 tmpl=transport,10.0.0.2,10.0.0.1,4"
fctl "policy in allow 10.0.0.1/32 10.0.0.2/32 tmpl=transport,10.0.0.1,10.0.0.2,3"
fctl "clear"
far xfrm_probe peek ktnet1 50 1 > /tmp/peek 2>&1 &
sleep 1
xfrm_probe ping 10.0.0.1 10.0.0.2 1
echo "ping rc=$?"
wait $!
cat /tmp/peek
far cat /proc/ktxfrm
ctl flush
fctl flush

echo "== block"
ip route add 192.168.3.0/24 via 10.0.0.2
ctl "policy out block 192.168.1.0/24 192.168.3.0/24"
xfrm_probe ping 192.168.1.1 192.168.3.1 1

echo "== larval"
ctl clear
ip route add 192.168.4.0/24 via 10.0.0.2
ctl "policy out allow 192.168.1.0/24 192.168.4.0/24 tmpl=tunnel,10.0.0.1,10.0.0.2,7"
xfrm_probe ping 192.168.1.1 192.168.4.1 1
cat /proc/ktxfrm

echo "== queue"
echo 0 > /proc/sys/net/core/xfrm_larval_drop
ip route add 192.168.5.0/24 via 10.0.0.2
ctl "policy out allow 192.168.1.0/24 192.168.5.0/24 tmpl=tunnel,10.0.0.1,10.0.0.2,8"
fctl "state kt-null-esp tunnel 0x8008 10.0.0.1 10.0.0.2 reqid=8"
far xfrm_probe peek ktnet1 50 3 > /tmp/peek 2>&1 &
peek=$!
sleep 1
xfrm_probe burst 192.168.1.1 192.168.5.1 3
grep acquires /proc/ktxfrm
ctl "state kt-null-esp tunnel 0x8008 10.0.0.1 10.0.0.2 reqid=8"
wait $peek
cat /tmp/peek
ip route add 192.168.6.0/24 via 10.0.0.2
ctl "policy out allow 192.168.1.0/24 192.168.6.0/24 tmpl=tunnel,10.0.0.1,10.0.0.2,9"
xfrm_probe burst 192.168.1.1 192.168.6.1 150
echo 1 > /proc/sys/net/core/xfrm_larval_drop
ctl flush
fctl flush

echo "== expire"
ctl clear
ip route add 192.168.7.0/24 via 10.0.0.2
ctl "state kt-null-esp tunnel 0x9009 10.0.0.1 10.0.0.2 reqid=10 hardpkts=2"
ctl "policy out allow 192.168.1.0/24 192.168.7.0/24 tmpl=tunnel,10.0.0.1,10.0.0.2,10"
xfrm_probe burst 192.168.1.1 192.168.7.1 3
sleep 1
cat /proc/ktxfrm
ctl flush

echo "== encap"
for type in 1 2; do
    far xfrm_probe encap 4500 $type > /tmp/encap 2>&1 &
    sleep 1
    xfrm_probe udp 10.0.0.1 5000 10.0.0.2 4500 ff
    if [ $type = 1 ]; then
        xfrm_probe udp 10.0.0.1 5000 10.0.0.2 4500 00000000000000000000000000000000
    else
        xfrm_probe udp 10.0.0.1 5000 10.0.0.2 4500 0000000011223344
    fi
    wait $!
    echo "type $type"
    cat /tmp/encap
done

echo "== sockpol"
xfrm_probe sockpol 10.0.0.2
chpst -u 1000:1000 xfrm_probe sockpol 10.0.0.2
cat /proc/ktxfrm | grep compiled

echo "== tunnel6"
ctl flush
fctl flush
ip -6 addr add fd00::1/64 dev ktnet0 nodad
far ip -6 addr add fd00::2/64 dev ktnet1 nodad
ip -6 addr add fd01::1/128 dev lo nodad
far ip -6 addr add fd02::1/128 dev lo nodad
ip -6 route add fd02::/64 via fd00::2
far ip -6 route add fd01::/64 via fd00::1
ping6 -c 1 fd00::2 > /dev/null
echo "plain6 rc=$?"
for side in ctl fctl; do
    $side "state kt-null-esp tunnel 0x6001 fd00::1 fd00::2 reqid=61"
    $side "state kt-null-esp tunnel 0x6002 fd00::2 fd00::1 reqid=62"
done
ctl "policy out allow fd01::/64 fd02::/64 tmpl=tunnel,fd00::1,fd00::2,61"
ctl "policy in allow fd02::/64 fd01::/64 tmpl=tunnel,fd00::2,fd00::1,62"
fctl "policy in allow fd01::/64 fd02::/64 tmpl=tunnel,fd00::1,fd00::2,61"
fctl "policy out allow fd02::/64 fd01::/64 tmpl=tunnel,fd00::2,fd00::1,62"
fctl "clear"
ping6 -c 2 -I fd01::1 fd02::1 > /dev/null
echo "ping6 rc=$?"
cat /proc/ktxfrm
echo "-- far"
far cat /proc/ktxfrm

echo "== end"
kill $ns
reboot -f
"""


def run_script():
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "xfrm.sh")
        with open(script, "w") as f:
            f.write(SCRIPT)
        probe = os.path.join(h.ROOT, "build", "image", "user", "stripped", "user_xfrm_probe")
        initrd = h.userland_with(tmp, {"xfrm.sh": script, "bin/xfrm_probe": probe})
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/xfrm.sh", initrd=initrd, timeout=180)
    h.check(r, expect=["== end\n"])
    assert "ctl failed" not in r.console, r.tail()
    return r, h.sections(r.console)


def states(text):
    """spi -> the counters of /proc/ktxfrm's state lines."""
    out = {}
    for m in re.finditer(r"(?m)^state spi=([0-9a-f]{8}) (.*?)\r?$", text):
        out[int(m.group(1), 16)] = dict(kv.split("=") for kv in m.group(2).split())
    return out


def wire(text):
    """(proto, tos, spi, seq, first payload byte) of each frame peek showed."""
    return [(int(m.group(1)), int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16), int(m.group(5), 16))
            for m in re.finditer(r"wire proto=(\d+) tos=(\w+) src=\S+ dst=\S+ len=\d+ w0=(\w+) w1=(\w+) "
                                 r"inner=(\w+)", text)]


def test_xfrm_paths():
    r, s = run_script()
    shown = "".join("== %s%s" % kv for kv in s.items())
    assert "move rc=0" in r.console and "ping sent=1 received=1" in s["plain"], shown

    # The tunnel: both echoes answered through it; on the far wire ESP
    # with the SPI and sequence 1, 2 around an inner IPv4 header; the far
    # state decapsulated both and recorded itself in the security path.
    t = s["tunnel"]
    assert "ping sent=2 received=2" in t and "ping rc=0" in t, t
    assert wire(t) == [(50, 0, 0x1001, 1, 0x45), (50, 0, 0x1001, 2, 0x45)], t
    near, far = t.split("-- far")
    n, f = states(near), states(far)
    assert n[0x1001]["oseq"] == "2" and n[0x1001]["packets"] == "2", near
    assert f[0x1001]["seq"] == "2" and f[0x1001]["bitmap"] == "00000003", far
    assert f[0x2002]["oseq"] == "2" and n[0x2002]["seq"] == "2", t
    # Seen at local-in, before the transport's policy check counts it.
    assert re.search(r"(?m)^rx 2 len=1 verified=0 spi=00001001\r?$", far), far

    # 3000 bytes that must not fragment: refused, the bundle's MTU (1500
    # less the tunnel's 28 bytes) reported.
    assert "bigdf send=-90 mtu=1472 (0)" in s["bigdf"], s["bigdf"]

    # The same frame twice more: dropped as replays and counted.
    rp = s["replay"]
    assert "ping sent=1 received=1" in rp and re.search(r"replay seq=3 sent=(\d+),\1", rp), rp
    f = states(rp)
    assert f[0x1001]["replay"] == "2" and f[0x1001]["seq"] == "3" and f[0x1001]["packets"] == "3", rp

    # CE inside leaves as ECT(0) outside.
    assert wire(s["ecn"]) == [(50, 2, 0x1001, 4, 0x45)], s["ecn"]

    # A tunnel packet that no input policy admits is dropped after its
    # decapsulation, and the state's type hears of it.
    nop = s["nopol"]
    assert "ping sent=1 received=0" in nop and re.search(r"(?m)^rejects 1\r?$", nop), nop

    # Transport mode: the ICMP header right behind the ESP header.
    tr = s["transport"]
    assert "ping sent=1 received=1" in tr and wire(tr) == [(50, 0, 0x3003, 1, 8)], tr
    f = states(tr)
    assert f[0x3003]["seq"] == "1" and f[0x4004]["oseq"] == "1", tr

    # A blocking output policy: EPERM to the sender.
    assert "ping sent=1 received=0 err=-1" in s["block"], s["block"]

    # Larval drop: the missing state is acquired once, the route
    # discards, the placeholder waits in the acquire state.
    lv = s["larval"]
    assert "ping sent=1 received=0 err=0" in lv and "acquires 1" in lv, lv
    assert re.search(r"acquire seq=\d+ proto=50 mode=1 reqid=7 dst=10\.0\.0\.2 src=10\.0\.0\.1", lv), lv
    assert states(lv)[0]["state"] == "1", lv

    # Without it the packets wait on the bundle and leave in order once the
    # key manager installs the state; the hold queue takes 100.
    q = s["queue"]
    assert "burst sent=3 err=0" in q and "acquires 2" in q, q
    assert [w[2:4] for w in wire(q)] == [(0x8008, 1), (0x8008, 2), (0x8008, 3)], q
    assert "burst sent=100 err=-11" in q, q

    # A hard packet limit of 2: two packets leave, the next one finds the
    # limit reached; the state expires, is deleted and the key manager
    # hears of it as hard.
    ex = s["expire"]
    assert "burst sent=2 err=-22" in ex and "event 24 data=1 spi=00009009" in ex, ex
    assert 0x9009 not in states(ex), ex

    # ESP-in-UDP sockets: keep-alives consumed, IKE traffic to UDP.
    e = s["encap"]
    one, two = e.split("type 2")
    assert one.count("encap got") == 1 and "encap got len=16 first=00" in one, e
    assert two.count("encap got") == 1 and "encap got len=8 first=00" in two, e

    # The socket option: a blocking socket policy refuses the send, bad
    # bytes -EINVAL, too many -EMSGSIZE, no bytes clear it; an ordinary
    # user gets -EPERM for all of it.
    sp = s["sockpol"]
    assert "sockpol block set=0 send=-1" in sp and "sockpol bad=-22 big=-90 clear=0 send=1" in sp, sp
    assert "sockpol block set=-1 send=1" in sp and "sockpol bad=-1 big=-1 clear=-1 send=1" in sp, sp
    assert "compiled 1" in sp, sp

    # IPv6 through a tunnel: both echoes out and back through the states.
    t6 = s["tunnel6"]
    assert "plain6 rc=0" in t6 and "ping6 rc=0" in t6, t6
    near, far = t6.split("-- far")
    n, f = states(near), states(far)
    assert n[0x6001]["oseq"] == "2" and f[0x6001]["seq"] == "2", t6
    assert f[0x6002]["oseq"] == "2" and n[0x6002]["seq"] == "2", t6
    assert re.search(r"(?m)^rejects 0\r?$", far), t6

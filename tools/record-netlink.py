#!/usr/bin/env python3
"""Records the routing-netlink requests of iproute2's `ip`, `tc` and
`bridge` in the emulator and keeps them as host replay fixtures and fuzz
seeds.

The test image's "ktest_netlink_record" boot option puts a netlink monitor
on the taps; it prints every request to the kernel and every error or
done answer. This tool runs a scenario of `ip` commands from the test
initramfs, reads the lines back, and writes:

  tests/host/net/fixtures/<scenario>_requests.nl  the requests in the
      guest's byte order and in little-endian order, each with the answer
      the guest gave, the offsets of its device indexes and its command;
  tests/fuzz/corpus/<target>/<name>          one seed per command in the
      record format of the fuzz target that takes that message type.

Run it after a change to the scenario: python3 tools/record-netlink.py
(needs build/image/morvu-test and build/userland/initramfs.list)."""
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_harness as h  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "tests", "host", "net", "fixtures")
CORPUS = os.path.join(ROOT, "tests", "fuzz", "corpus")

# Scenario "ipv4": addresses, routes, rules, netconf and route queries on
# a ktest link, with the refusals the clients meet.
IPV4_COMMANDS = [
    "ip -4 addr add 10.0.0.1/24 dev k0",
    "ip -4 addr add 10.0.0.2/24 dev k0",
    "ip -4 addr add 10.0.0.1/24 dev k0",
    "ip -4 addr add 10.0.0.3/24 dev k0 scope host",
    "ip -4 addr add 10.1.0.1/24 brd + dev k0 label k0:1",
    "ip -4 addr add 10.9.0.0/31 dev k0",
    "ip -4 addr add 192.168.7.1/24 dev k0 valid_lft 300 preferred_lft 200",
    "ip -4 addr add 192.168.8.1/24 dev k0 valid_lft 200 preferred_lft 300",
    "ip -4 addr change 192.168.7.1/24 dev k0 valid_lft forever preferred_lft forever",
    "ip -4 addr show dev k0",
    "ip -4 addr del 10.0.0.2/24 dev k0",
    "ip -4 route add 198.18.0.0/16 via 10.0.0.254",
    "ip -4 route add 198.18.1.0/24 dev k0 metric 10",
    "ip -4 route replace 198.18.1.0/24 dev k0 metric 10 mtu 1400",
    "ip -4 route append 198.18.1.0/24 via 10.0.0.253 metric 10",
    "ip -4 route add 198.18.0.0/16 via 10.0.0.254",
    "ip -4 route add 10.0.0.1/8 dev k0",
    "ip -4 route add unreachable 198.51.100.0/24",
    "ip -4 route add prohibit 203.0.113.0/24",
    "ip -4 route add blackhole 192.0.2.128/25",
    "ip -4 route add throw 192.0.2.0/26",
    "ip -4 route add 203.0.113.0/24 table 1000 dev k0",
    "ip -4 route add 198.19.0.0/16 nexthop via 10.0.0.253 weight 1 nexthop via 10.0.0.252 weight 3",
    "ip -4 route add 198.20.0.0/16 dev k0 mtu 70000",
    "ip -4 route add 198.21.0.0/16 dev k0 congctl reno",
    "ip -4 route add 198.22.0.0/16 dev k0 congctl cubic",
    "ip -4 route add 198.23.0.0/16 via 10.0.0.254 scope host",
    "ip -4 route show",
    "ip -4 route show table all",
    "ip -4 route del 198.18.0.0/16",
    "ip -4 rule add pref 100 unreachable",
    "ip -4 rule add from 10.0.0.0/24 table 5 pref 200",
    "ip -4 rule add fwmark 0x10/0xff table 6 pref 300",
    "ip -4 rule add tos 0x07 table 7",
    "ip -4 rule show",
    "ip -4 rule del pref 100",
    "ip -4 netconf show dev k0",
    "ip -4 netconf show",
    "ip -4 route get 198.18.1.5",
    "ip -4 route get 127.0.0.1 from 10.0.0.5 iif k0",
    "ip -4 route get 255.255.255.255 from 0.0.0.0 iif k0",
    "ip -4 route get 192.0.2.99",
    "ip -4 route get 198.51.100.1",
    "ip -4 route get fibmatch 198.19.4.5",
    "ip -4 route flush table 1000",
    "ip -4 addr flush dev k0",
]

IPV4_PROLOGUE = """ip link set lo up
ip link add k0 type ktest
ip link set k0 up
"""

# Scenario "link": a ktest link made, changed, renamed, given and
# relieved of an alternative name, listed and deleted, with refusals.
LINK_COMMANDS = [
    "ip link add k1 type ktest",
    "ip link set k1 mtu 1400",
    "ip link set k1 mtu 20",
    "ip link set k1 txqueuelen 500",
    "ip link set k1 alias uplink",
    "ip link set k1 group 7",
    "ip link set k1 up",
    "ip link property add dev k1 altname upl0",
    "ip link show dev upl0",
    "ip link property del dev k1 altname upl0",
    "ip link set k1 down",
    "ip link set k1 name k2",
    "ip link add k2 type ktest",
    "ip -s link show dev k2",
    "ip link show",
    "ip link del k2",
]

LINK_PROLOGUE = ""

# Scenario "tc": qdiscs, classes, filters of the test classifier and
# chains on ktnet0, with refusals.
TC_COMMANDS = [
    "tc qdisc show dev ktnet0",
    "tc qdisc add dev ktnet0 root fq_codel",
    "tc qdisc add dev ktnet0 root handle 8001: fq_codel",
    "tc qdisc change dev ktnet0 root fq_codel limit 100 ecn",
    "tc -s qdisc show dev ktnet0",
    "tc class show dev ktnet0",
    "tc qdisc replace dev ktnet0 root pfifo limit 5",
    "tc qdisc replace dev ktnet0 root nosuchkind",
    "tc qdisc del dev ktnet0 root",
    "tc qdisc del dev ktnet0 root",
    "tc qdisc add dev ktnet0 root handle 1: fq_codel",
    "tc filter add dev ktnet0 parent 1: protocol ip prio 1 handle 5 ktcls",
    "tc filter add dev ktnet0 parent 1: protocol ip prio 1 handle 5 ktcls",
    "tc filter add dev ktnet0 parent 1: protocol ip ktcls",
    "tc filter show dev ktnet0",
    "tc chain add dev ktnet0 parent 1: chain 5",
    "tc chain add dev ktnet0 parent 1: chain 5",
    "tc chain show dev ktnet0",
    "tc filter add dev ktnet0 parent 1: protocol ip prio 3 chain 5 ktcls",
    "tc chain del dev ktnet0 parent 1: chain 5",
    "tc chain get dev ktnet0 parent 1: chain 5",
    "tc filter del dev ktnet0 parent 1: protocol ip prio 1 handle 5 ktcls",
    "tc filter del dev ktnet0 parent 1: protocol ip prio 1 handle 5 ktcls",
    "tc filter del dev ktnet0 parent 1:",
    "tc qdisc del dev ktnet0 root",
]

TC_PROLOGUE = "ip link set ktnet0 up\n"

# Scenario "bridge": forwarding and multicast database requests of a
# bridge over ktnet0, with the refusals the client meets.
BRIDGE_COMMANDS = [
    "bridge fdb add 02:00:00:00:00:99 dev ktnet0 master static",
    "bridge fdb add 02:00:00:00:00:99 dev ktnet0 master static",
    "bridge fdb replace 02:00:00:00:00:99 dev ktnet0 master static",
    "bridge fdb append 02:00:00:00:00:98 dev ktnet0 master dynamic",
    "bridge fdb show dev ktnet0",
    "bridge fdb show br br0",
    "bridge fdb get 02:00:00:00:00:99 br br0",
    "bridge fdb get 02:00:00:00:00:55 br br0",
    "bridge fdb get 02:00:00:00:00:99 dev ktnet0 vlan 1",
    "bridge fdb add 02:00:00:00:00:97 dev br0 self static",
    "bridge fdb add 02:00:00:00:00:97 dev br0 self permanent",
    "bridge fdb add 02:00:00:00:00:96 dev ktnet0 master static vlan 20",
    "bridge fdb add 02:00:00:00:00:96 dev ktnet0 master sticky permanent",
    "bridge fdb del 02:00:00:00:00:99 dev ktnet0 master",
    "bridge fdb del 02:00:00:00:00:99 dev ktnet0 master",
    "bridge fdb del 02:00:00:00:00:98 dev ktnet0 master vlan 1",
    "bridge mdb add dev br0 port ktnet0 grp 239.3.3.3 permanent",
    "bridge mdb add dev br0 port ktnet0 grp 239.3.3.3 permanent",
    "bridge mdb add dev br0 port ktnet0 grp 224.0.0.5 permanent",
    "bridge mdb add dev br0 port ktnet0 grp ff0e::1234 temp",
    "bridge mdb add dev br0 port ktnet0 grp 232.1.1.1 src 192.0.2.3 permanent",
    "bridge mdb add dev br0 port br0 grp 239.4.4.4",
    "bridge mdb show",
    "bridge mdb del dev br0 port ktnet0 grp 239.3.3.3",
    "bridge mdb del dev br0 port ktnet0 grp 239.3.3.3",
    "bridge mdb del dev br0 port ktnet0 grp ff0e::1234",
]

BRIDGE_PROLOGUE = """ip link add br0 type bridge
ip link set ktnet0 master br0
ip link set ktnet0 up
ip link set br0 up
"""

SCENARIOS = {"ipv4": (IPV4_PROLOGUE, IPV4_COMMANDS), "link": (LINK_PROLOGUE, LINK_COMMANDS),
             "tc": (TC_PROLOGUE, TC_COMMANDS), "bridge": (BRIDGE_PROLOGUE, BRIDGE_COMMANDS)}


def fixture(name):
    return os.path.join(FIXTURES, name + "_requests.nl")


def script():
    s = "#!/bin/sh\nmount -t proc proc /proc\nmount -t sysfs sysfs /sys\n"
    for name, (prologue, commands) in SCENARIOS.items():
        s += 'echo "== %s prologue"\n' % name + prologue + 'echo "== %s links"\nip -o link\n' % name
        for i, c in enumerate(commands):
            s += 'echo "== %s %d"\n%s\nrc=$?\necho "rc=$rc"\n' % (name, i, c)
            # A made device's index as the guest gave it, for the replay's map.
            if c.startswith("ip link add ") and c.endswith("type ktest"):
                dev = c.split()[3]
                s += '[ $rc = 0 ] && echo "idx %s $(cat /sys/class/net/%s/ifindex)"\n' % (dev, dev)
    return s + 'echo "== end"\nreboot -f\n'


def archive(tmp):
    path = os.path.join(tmp, "record.sh")
    with open(path, "w") as f:
        f.write(script())
    with open(h.userland("initramfs.list")) as f:
        listing = f.read() + "file record.sh %s 755 0 0\n" % path
    lst = os.path.join(tmp, "initramfs.list")
    with open(lst, "w") as f:
        f.write(listing)
    out = os.path.join(tmp, "initramfs.cpio")
    subprocess.run(["python3", os.path.join(ROOT, "tools", "gen_initramfs.py"), "-o", out, lst], check=True)
    return out


LINE = re.compile(r"nlrec ([ku]) (\d+)/(\d+) ([0-9a-f]*)")


def messages(text):
    """(direction, bytes) of one section's lines, split lines joined."""
    out, parts = [], []
    for line in text.splitlines():
        m = LINE.search(line)
        if not m:
            continue
        d, p, n, hx = m.group(1), int(m.group(2)), int(m.group(3)), m.group(4)
        parts.append(bytes.fromhex(hx))
        if p == n:
            out.append((d, b"".join(parts)))
            parts = []
    return out


# Byte-order conversion of the messages the scenario sends. The payload
# of an attribute is swapped by its width where it is a host-order number;
# addresses and strings stay. Unknown attributes stop the tool, so that
# no fixture holds a field left in the wrong order.
U32, U16, RAW, NEST_U32, MULTIPATH = "u32", "u16", "raw", "nest_u32", "multipath"
ADDR_ATTRS = {1: RAW, 2: RAW, 3: RAW, 4: RAW, 5: RAW, 6: U32, 8: U32, 9: U32, 10: U32, 11: RAW}
ROUTE_ATTRS = {1: RAW, 2: RAW, 3: U32, 4: U32, 5: RAW, 6: U32, 7: RAW, 8: NEST_U32, 9: MULTIPATH,
               11: U32, 15: U32, 16: U32, 19: RAW, 20: RAW, 21: U16, 25: U32, 26: RAW, 27: RAW,
               28: RAW, 29: RAW, 30: U32}
RULE_ATTRS = {1: RAW, 2: RAW, 3: RAW, 4: U32, 6: U32, 10: U32, 11: U32, 12: RAW, 13: U32, 14: U32,
              15: U32, 16: U32, 17: RAW, 18: RAW, 19: RAW, 20: U32, 21: RAW, 22: RAW, 23: U16, 24: U16}
NETCONF_ATTRS = {1: U32, 2: U32, 3: U32, 4: U32, 5: U32, 6: U32, 7: U32, 8: U32}
# The congestion-control name among the metrics is a string.
METRIC_STRINGS = {16}

# Neighbour (forwarding entry) and multicast database attributes; the
# database's entry record holds a device index and a VLAN id in host
# order around its addresses.
NEIGH_ATTRS = {1: RAW, 2: RAW, 3: U32, 4: U32, 5: U16, 6: RAW, 7: U32, 8: U32, 9: U32, 10: U32, 11: U32,
               12: RAW, 13: U32, 14: "nest_raw"}
MDB_ENTRY = "mdb_entry"
MDB_ATTRS = {1: MDB_ENTRY, 2: "nest_raw"}

LINK_ATTRS = {1: RAW, 2: RAW, 3: RAW, 4: U32, 5: U32, 10: U32, 13: U32, 16: RAW, 17: RAW,
              18: "nest_raw", 20: RAW, 27: U32, 29: U32, 52: "nest_raw", 53: RAW}

# Message type -> (family header size, (offset, width) of its host-order
# fields, offsets of device indexes among them, attribute table).
TYPES = {}
for t in (20, 21, 22):
    TYPES[t] = (8, [(4, 4)], [4], ADDR_ATTRS)
for t in (24, 25, 26):
    TYPES[t] = (12, [(8, 4)], [], ROUTE_ATTRS)
for t in (32, 33, 34):
    TYPES[t] = (12, [(8, 4)], [], RULE_ATTRS)
for t in (80, 81, 82):
    TYPES[t] = (4, [], [], NETCONF_ATTRS)
for t in (16, 17, 18, 19, 108, 109):
    TYPES[t] = (16, [(2, 2), (4, 4), (8, 4), (12, 4)], [4], LINK_ATTRS)
TYPES[94] = (12, [(2, 2), (4, 4), (8, 4)], [4], {})
for t in (28, 29, 30):
    TYPES[t] = (12, [(2, 2), (4, 4), (8, 2)], [4], NEIGH_ATTRS)
for t in (84, 85, 86):
    TYPES[t] = (8, [(4, 4)], [4], MDB_ATTRS)
# Traffic-control messages: the options' layout depends on the kind
# named before them.
TC_ATTRS = {1: RAW, 2: "tc_options", 3: RAW, 7: RAW, 11: U32, 13: U32, 14: U32, 15: "nest_raw"}
TC_OPTIONS = {"fq_codel": NEST_U32, "pfifo": U32, "bfifo": U32, "ktcls": "nest_raw"}
for t in (36, 37, 38, 40, 41, 42, 44, 45, 46, 100, 101, 102):
    TYPES[t] = (20, [(2, 2), (4, 4), (8, 4), (12, 4), (16, 4)], [4], TC_ATTRS)
# Attributes that hold a device index.
INDEX_ATTRS = {24: (3, 4), 25: (3, 4), 26: (3, 4), 82: (1,), 28: (8, 9), 29: (8, 9), 30: (8, 9)}
for t in (16, 17, 18, 19):
    INDEX_ATTRS[t] = (5, 10)
# The message types each scenario keeps.
SCENARIO_TYPES = {"ipv4": {20, 21, 22, 24, 25, 26, 32, 33, 34, 80, 81, 82},
                  "link": {16, 17, 18, 19, 94, 108, 109},
                  "tc": {36, 37, 38, 40, 41, 42, 44, 45, 46, 100, 101, 102},
                  "bridge": {28, 29, 30, 84, 85, 86}}


def swap(b, width):
    return b"".join(b[i:i + width][::-1] for i in range(0, len(b) - len(b) % width, width)) + b[len(b) - len(b) % width:]


tc_kind = [""]


def convert_attrs(be, t, table, base, idx):
    """The attributes at be in little-endian order; device-index offsets
    (relative to the message) appended to idx."""
    out = b""
    off = 0
    while off + 4 <= len(be):
        alen, atype = struct.unpack(">HH", be[off:off + 4])
        if alen < 4 or off + alen > len(be):
            raise SystemExit("message type %d: a broken attribute" % t)
        payload = be[off + 4:off + alen]
        kind = table.get(atype & 0x3FFF)
        if table is TC_ATTRS and atype == 1:
            tc_kind[0] = payload.rstrip(b"\0").decode()
        if kind == "tc_options":
            kind = TC_OPTIONS.get(tc_kind[0])
        if kind is None:
            raise SystemExit("message type %d: attribute %d has no byte-order entry" % (t, atype))
        if kind == U32:
            conv = swap(payload, 4)
        elif kind == U16:
            conv = swap(payload, 2)
        elif kind == "nest_raw":
            conv = b""
            o = 0
            while o + 4 <= len(payload):
                nl, nt = struct.unpack(">HH", payload[o:o + 4])
                if nl < 4:
                    break
                conv += struct.pack("<HH", nl, nt) + payload[o + 4:o + ((nl + 3) & ~3)]
                o += (nl + 3) & ~3
        elif kind == NEST_U32:
            conv = b""
            o = 0
            while o + 4 <= len(payload):
                nl, nt = struct.unpack(">HH", payload[o:o + 4])
                body = payload[o + 4:o + nl]
                conv += struct.pack("<HH", nl, nt) + (body if nt in METRIC_STRINGS else swap(body, 4))
                conv += payload[o + nl:o + ((nl + 3) & ~3)]
                o += (nl + 3) & ~3
        elif kind == MDB_ENTRY:
            idx.append(base + off + 4)
            conv = swap(payload[:4], 4) + payload[4:6] + swap(payload[6:8], 2) + payload[8:]
        elif kind == MULTIPATH:
            conv = b""
            o = 0
            while o + 8 <= len(payload):
                nl, fl, hops, ifi = struct.unpack(">HBBi", payload[o:o + 8])
                idx.append(base + off + 4 + o + 4)
                conv += struct.pack("<HBBi", nl, fl, hops, ifi)
                conv += convert_attrs(payload[o + 8:o + nl], t, ROUTE_ATTRS, base + off + 4 + o + 8, idx)
                o += (nl + 3) & ~3
        else:
            conv = payload
        if atype in INDEX_ATTRS.get(t, ()) and len(payload) == 4:
            idx.append(base + off + 4)
        out += struct.pack("<HH", alen, atype) + conv + be[off + alen:off + ((alen + 3) & ~3)]
        off += (alen + 3) & ~3
    return out


def convert(be, kept):
    """(little-endian copy, device-index offsets) of one request of a type
    the scenario keeps, else (None, [])."""
    ln, t, fl, seq, pid = struct.unpack(">IHHII", be[:16])
    if t not in kept:
        return None, []
    tc_kind[0] = ""
    hsize, fields, idxs, table = TYPES[t]
    fam = bytearray(be[16:16 + hsize])
    if len(fam) < hsize:
        return struct.pack("<IHHII", ln, t, fl, seq, pid) + bytes(fam), []
    for o, w in fields:
        fam[o:o + w] = fam[o:o + w][::-1]
    idx = [16 + o for o in idxs]
    attrs = convert_attrs(be[16 + hsize:ln], t, table, 16 + hsize, idx)
    return struct.pack("<IHHII", ln, t, fl, seq, pid) + bytes(fam) + attrs, sorted(idx)


def answers(msgs):
    """The error each request got, by its place among msgs: an error or
    done message answers the latest request before it with its sequence
    number (a client may reuse one for a look-up and the change after
    it); requests without one succeeded."""
    res, open_reqs = {}, []
    for n, (d, m) in enumerate(msgs):
        if d == "k":
            open_reqs.append((n, struct.unpack(">I", m[8:12])[0]))
            continue
        if len(m) < 20:
            continue
        t, seq = struct.unpack(">H", m[4:6])[0], struct.unpack(">I", m[8:12])[0]
        err = struct.unpack(">i", m[16:20])[0]
        if t == 2 and len(m) >= 36:
            seq = struct.unpack(">I", m[28:32])[0]
        for j in range(len(open_reqs) - 1, -1, -1):
            if open_reqs[j][1] == seq:
                res[open_reqs[j][0]] = err
                del open_reqs[j]
                break
    return res


def seed_record(target, le, flags, names=None):
    """A record of the fuzz target for the message, or None."""
    t = struct.unpack("<H", le[4:6])[0]
    dump = bool(flags & 0x300)
    if target == "fuzz_rtnl_link":
        # strict, capable, dump; a 1,000-byte reply buffer
        return bytes([1 | 2 | (4 if dump else 0) | (2 << 5)]) + le
    if target in TC_TARGETS:
        # capable, dump, a 1,000-byte reply buffer; the target adds its own
        # type base to the type field
        b = bytearray(le)
        b[4:6] = struct.pack("<H", t - TC_TARGETS[target])
        return bytes([2 | (4 if dump else 0) | (2 << 5)]) + bytes(b)
    if target == "fuzz_route_get":
        return b"\x00" + struct.pack("<H", len(le)) + le
    if target == "fuzz_netconf_msg":
        return bytes([1 if dump else 0]) + struct.pack("<H", len(le)) + le
    if target == "fuzz_br_fdb_msg":
        # Its header (no dump filter, ports forwarding, no VLAN 10, a
        # privileged sender), then the request as a raw record whose
        # device the target names itself: 1 the bridge, 2 its first port.
        ifindex = struct.unpack("<i", le[20:24])[0] if len(le) >= 24 else 0
        sel = {"br0": 1, "ktnet0": 2}.get(names.get(ifindex, ""), 0)
        return bytes([0, 0x0F, 0xF0, 0, 0, 0, 0, 0xC0 | sel]) + struct.pack("<H", len(le)) + le
    if target == "fuzz_br_mdb_msg":
        # kind (1 delete, 4 a source follows), the port (0 the bridge, 1
        # its first port, named by the target), the entry record, then the
        # source's length and bytes.
        entry, source, off = None, None, 24
        while off + 4 <= len(le):
            alen, atype = struct.unpack("<HH", le[off:off + 4])
            if alen < 4:
                break
            if atype == 1 and alen == 32:
                entry = le[off + 4:off + 32]
            elif atype & 0x3FFF == 2 and alen >= 8:
                source = le[off + 8:off + alen]
            off += (alen + 3) & ~3
        if entry is None:
            return None
        sel = 0 if names.get(struct.unpack("<i", entry[:4])[0]) == "br0" else 1
        kind = (1 if t == 85 else 0) | (4 if source else 0)
        return bytes([kind, sel]) + entry + (bytes([len(source)]) + source if source else b"")
    kind = 2 if dump else (t % 4)
    return bytes([kind]) + struct.pack("<H", len(le)) + le


def target_of(t, flags):
    if t in (20, 21, 22):
        return "fuzz_inet_addr_msg"
    if t in (24, 25):
        return "fuzz_fib_route_msg"
    if t == 26:
        return "fuzz_fib_route_msg" if flags & 0x300 else "fuzz_route_get"
    if t in (32, 33, 34):
        return "fuzz_fib_rule4"
    if t in (28, 29, 30):
        return "fuzz_br_fdb_msg"
    if t in (84, 85):
        return "fuzz_br_mdb_msg"
    if t == 82:
        return "fuzz_netconf_msg"
    if t == 18:
        return "fuzz_rtnl_link"
    for target, base in TC_TARGETS.items():
        if base <= t < base + 3:
            return target
    return None


# The traffic-control targets and the first message type each takes.
TC_TARGETS = {"fuzz_tc_qdisc_msg": 36, "fuzz_tc_class_msg": 40, "fuzz_tc_filter_msg": 44, "fuzz_tc_chain_msg": 100}


# The bridge targets name their devices themselves (seed_record).
BRIDGE_TARGETS = ("fuzz_br_fdb_msg", "fuzz_br_mdb_msg")

# The fuzz fixtures' device indexes: "lo" 1 where it exists, fz1 3.
FUZZ_INDEX = {"lo": 1, "k0": 3, "k1": 3, "k2": 3, "ktnet0": 2}


def record():
    """Per scenario, the fixture's lines; and the seeds, from one boot."""
    with tempfile.TemporaryDirectory() as tmp:
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all ktest_link_kind ktest_netlink_record "
                   "rdinit=/record.sh", initrd=archive(tmp), timeout=300)
    if "== end" not in r.console:
        raise SystemExit("the scenario did not finish:\n" + r.tail())
    parts = re.split(r"(?m)^== (.+?)\r?$", r.console)
    sec = dict(zip(parts[1::2], parts[2::2]))
    fixtures, seeds = {}, {}
    for name, (_, commands) in SCENARIOS.items():
        links = {}
        for m in re.finditer(r"(?m)^(\d+): ([^:@]+)[:@]", sec[name + " links"]):
            links[int(m.group(1))] = m.group(2)
        for i in range(len(commands)):
            for m in re.finditer(r"(?m)^idx (\S+) (\d+)", sec.get("%s %d" % (name, i), "")):
                links[int(m.group(2))] = m.group(1)
        lines = ["# Routing-netlink requests of iproute2's ip, recorded in the emulator by",
                 "# tools/record-netlink.py (do not edit; run the tool again).",
                 "# = name index: the guest's devices. ! the command, then its requests:",
                 "# k <error> <index offsets|-> <guest-order hex> <little-endian hex>"]
        for idx, dev in sorted(links.items()):
            lines.append("= %s %d" % (dev, idx))
        for i, cmd in enumerate(commands):
            msgs = messages(sec.get("%s %d" % (name, i), ""))
            res = answers(msgs)
            lines.append("! " + cmd)
            for n, (d, m) in enumerate(msgs):
                if d != "k":
                    continue
                le, offs = convert(m, SCENARIO_TYPES[name])
                if le is None:
                    continue
                lines.append("k %d %s %s %s" % (res.get(n, 0), ",".join(map(str, offs)) or "-", m.hex(),
                                                le.hex()))
                t, fl = struct.unpack("<HH", le[4:8])
                target = target_of(t, fl)
                if not target:
                    continue
                b = bytearray(le)
                if target not in BRIDGE_TARGETS:
                    for o in offs:
                        gi = struct.unpack("<i", b[o:o + 4])[0]
                        b[o:o + 4] = struct.pack("<i", FUZZ_INDEX.get(links.get(gi, ""), gi))
                rec = seed_record(target, bytes(b), fl, links)
                if rec is None:
                    continue
                if target == "fuzz_rtnl_link" or target in TC_TARGETS or target in BRIDGE_TARGETS:
                    # one message an input
                    seeds[(target, name, i, len(seeds))] = rec
                else:
                    seeds[(target, name, i, 0)] = seeds.get((target, name, i, 0), b"") + rec
        fixtures[name] = lines
    return fixtures, seeds


def _stable(hx, order):
    """A message with the time-based fields blanked: sequence number, the
    sender's port id, and the creation and update stamps of an address's
    cache information (a flush copies them from its dump)."""
    m = bytearray(bytes.fromhex(hx))
    m[8:16] = b"\xff" * 8
    t = struct.unpack(order + "H", m[4:6])[0]
    if t in (20, 21):
        off = 24
        while off + 4 <= len(m):
            alen, atype = struct.unpack(order + "HH", m[off:off + 4])
            if alen < 4:
                break
            if atype == 6 and alen == 20:
                m[off + 12:off + 20] = b"\xff" * 8
            off += (alen + 3) & ~3
    return m.hex()


def without_sequence(line):
    """A fixture line with the fields that change from run to run blanked."""
    f = line.split(" ")
    if f[0] == "k":
        f[3] = _stable(f[3], ">")
        f[4] = _stable(f[4], "<")
    return " ".join(f)


def main():
    fixtures, seeds = record()
    os.makedirs(FIXTURES, exist_ok=True)
    for name, lines in fixtures.items():
        with open(fixture(name), "w") as f:
            f.write("\n".join(lines) + "\n")
    # The tool's own seeds are written afresh.
    for d in os.listdir(CORPUS) if os.path.isdir(CORPUS) else []:
        for f in os.listdir(os.path.join(CORPUS, d)):
            if f.startswith("rec-"):
                os.unlink(os.path.join(CORPUS, d, f))
    for (target, name, i, _), data in seeds.items():
        d = os.path.join(CORPUS, target)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "rec-%s-%02d-%s" % (name, i, hashlib.sha1(data).hexdigest()[:12])), "wb") as f:
            f.write(data)
    print(", ".join("%s: %d requests" % (n, sum(1 for l in ls if l.startswith("k "))) for n, ls in fixtures.items())
          + "; %d seeds" % len(seeds))


if __name__ == "__main__":
    main()

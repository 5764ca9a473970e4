#!/usr/bin/env python3
"""Writes seeds for fuzz_ethnl from the requests /test/ethnl sends in the
emulator (patched, with eth0 on a netpeer and the "ktest" link kind): the
program run as "ethnl seeds" prints each request as its operation byte
(command less one, 0x40 for a dump) and its attributes. Each seed is that
byte and the attributes in the fuzz target's (x86-64's) byte order, the
header naming its device "fz0" instead of the guest's index or name.
Run it after a change to the program: python3 tools/ethnl-seeds.py (needs
build/image)."""
import hashlib
import os
import re
import struct
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "emu"))
import qemu_harness as h  # noqa: E402
import netpeer  # noqa: E402

CORPUS = os.path.join(ROOT, "tests", "fuzz", "corpus", "fuzz_ethnl")
SCRIPT = """#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link set lo up
ip link set eth0 up
/ethnl seeds
echo "== end"
reboot -f
"""
LINE = re.compile(r"^ethnl-seed ([0-9a-f]{2}) ([0-9a-f]*)$")


def attrs(data, order=">"):
    """(type with its flag bits, payload) of each attribute."""
    out, off = [], 0
    while off + 4 <= len(data):
        length, kind = struct.unpack(order + "HH", data[off:off + 4])
        if length < 4 or off + length > len(data):
            break
        out.append((kind, data[off + 4:off + length]))
        off += (length + 3) & ~3
    return out


def attr(kind, payload, order=">"):
    return struct.pack(order + "HH", 4 + len(payload), kind) + payload + b"\0" * (-len(payload) % 4)


# The requests' layouts, for the byte-order change: what each attribute
# holds, by message and nest. Numbers are host-order u32 where 4 bytes
# long; names, flags, u8 values and the password stay as they are.
U32, RAW, WORDS = "u32", "raw", "words"
HEADER = {1: U32, 2: RAW, 3: U32}
BIT = {1: U32, 2: RAW, 3: RAW}
BITSET = {1: RAW, 2: U32, 3: ("list", BIT), 4: WORDS, 5: WORDS}
STRING = {1: U32, 2: RAW}
STRINGSET = {1: U32, 2: U32, 3: ("list", STRING)}
TDR_CFG = {1: U32, 2: U32, 3: U32, 4: RAW}
BITSET_ATTRS = {5: (3, 4), 8: (2,), 10: (2,), 12: (2, 3, 4, 5), 14: (2,), 24: (2, 3)}


def layout(cmd):
    """The top-level table of the request with this command."""
    table = {1: HEADER}
    for a in BITSET_ATTRS.get(cmd, ()):
        table[a] = BITSET
    if cmd == 1:
        table[2] = ("list", STRINGSET)
    if cmd == 27:
        table[2] = TDR_CFG
    return table


def to_little(data, table):
    """The attributes in little-endian order, by the table (a number of 4
    bytes not in it is taken for a u32)."""
    out = b""
    for kind, payload in attrs(data):
        what = table.get(kind & 0x3FFF, U32 if len(payload) == 4 else RAW)
        if isinstance(what, dict):
            payload = to_little(payload, what)
        elif isinstance(what, tuple):
            payload = b"".join(attr(k, to_little(p, what[1]), "<") for k, p in attrs(payload))
        elif what in (U32, WORDS) and len(payload) % 4 == 0:
            payload = b"".join(payload[i:i + 4][::-1] for i in range(0, len(payload), 4))
        out += attr(kind, payload, "<")
    return out


def for_fuzz(body):
    """The request's attributes with the header naming "fz0"; the header's
    flags and any malformation of its own stay."""
    out = b""
    for kind, payload in attrs(body):
        if kind & 0x3FFF == 1:
            inner = attrs(payload)
            if any(t & 0x3FFF in (1, 2) for t, _ in inner):
                payload = attr(2, b"fz0\0") + b"".join(attr(t, p) for t, p in inner if t & 0x3FFF == 3)
        out += attr(kind, payload)
    return out


def main():
    peer = netpeer.Peer()
    peer.start()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            script = os.path.join(tmp, "seeds.sh")
            with open(script, "w") as f:
                f.write(SCRIPT)
            initrd = h.userland_with(tmp, {"seeds.sh": script, "ethnl": os.path.join(
                ROOT, "build", "image", "user", "stripped", "user_ethnl")})
            r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all ktest_link_kind rdinit=/seeds.sh",
                       initrd=initrd, timeout=150, emulator=h.etsec_emulator(),
                       extra_dts='&etsec_bus { status = "okay"; };\n', extra_args=peer.netdev_args())
    finally:
        peer.stop = True
        peer.join(10)
    seeds = {}
    for line in r.lines:
        m = LINE.match(line.strip())
        if m:
            op = int(m.group(1), 16)
            seed = bytes([op]) + to_little(for_fuzz(bytes.fromhex(m.group(2))), layout((op & 0x3F) + 1))
            seeds[hashlib.sha256(seed).hexdigest()[:12]] = seed
    if "== end" not in r.console or not seeds:
        sys.exit("ethnl-seeds: the program printed no requests:\n" + r.tail())
    os.makedirs(CORPUS, exist_ok=True)
    for name in os.listdir(CORPUS):
        if name.startswith("ethnl-"):
            os.remove(os.path.join(CORPUS, name))
    for digest, seed in sorted(seeds.items()):
        with open(os.path.join(CORPUS, "ethnl-%02x-%s" % (seed[0], digest)), "wb") as f:
            f.write(seed)
    print("ethnl-seeds: %d seeds" % len(seeds))


if __name__ == "__main__":
    main()

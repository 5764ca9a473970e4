#!/usr/bin/python3
"""Builds Segment Routing receive fixtures with scapy.

Each fixture is an IPv6 packet from 2001:db8::2 to 2001:db8::1 (the host of
the receive tests) carrying an IPv6ExtHdrSegmentRouting header of two to
four segments, with or without a TLV, around UDP or an inner IPv6 packet,
and what receive must make of it: forwarded to the segment that segments
left names after the decrement (local segments looped through, each
costing a hop), the inner packet received again (segments left 0 around
next header 41), or the header passed (segments left 0 otherwise). Segments
under 2001:db8:7::/64 lie behind the test's device; 2001:db8::1 is local.

Usage: gen-srh-fixtures.py OUTPUT.h [SEED-DIR]
With SEED-DIR, also writes fuzz_ipv6_rcv seeds (a knob byte turning Segment
Routing and forwarding on, a destination byte keeping the frame's, then the
frame) for that target's addresses.
The Debian scapy module belongs to /usr/bin/python3.
"""
import os
import sys

from scapy.layers.inet import UDP
from scapy.layers.inet6 import (IPv6, IPv6ExtHdrSegmentRouting, IPv6ExtHdrSegmentRoutingTLVPadN,
                                IPv6ExtHdrSegmentRoutingTLVIngressNode)
from scapy.packet import Raw

SRC, LOCAL = "2001:db8::2", "2001:db8::1"


def seg(n):
    return "2001:db8:7::%x" % n


def srh(segs, left, tlv, inner):
    """segs in wire order (the last segment first)."""
    tlvs = []
    if tlv == "padn":
        tlvs = [IPv6ExtHdrSegmentRoutingTLVPadN(len=4, padding=b"\x00" * 4)]
    elif tlv == "ingress":
        tlvs = [IPv6ExtHdrSegmentRoutingTLVIngressNode(ingress_node=SRC)]
    hdr = IPv6ExtHdrSegmentRouting(addresses=segs, segleft=left, tlv_objects=tlvs)
    if inner:
        body = IPv6(src="2001:db8:9::1", dst="2001:db8:9::2", hlim=17) / UDP(sport=4000, dport=4001) / Raw(b"inner")
    else:
        body = UDP(sport=5000, dport=5001) / Raw(b"payload bytes")
    return IPv6(src=SRC, dst=LOCAL, hlim=64) / hdr / body


# name, segments, segments left, TLV, inner IPv6
CASES = [
    ("two_left1", [seg(1), LOCAL], 1, None, False),
    ("two_left1_padn", [seg(1), LOCAL], 1, "padn", False),
    ("three_left2", [seg(3), seg(2), LOCAL], 2, None, False),
    ("three_left1_ingress", [seg(3), seg(2), LOCAL], 1, "ingress", False),
    ("four_left3_padn", [seg(4), seg(3), seg(2), LOCAL], 3, "padn", False),
    ("four_left2", [seg(4), seg(3), seg(2), LOCAL], 2, None, False),
    ("four_left1", [seg(4), seg(3), seg(2), LOCAL], 1, None, False),
    ("three_local_middle", [seg(1), LOCAL, LOCAL], 2, None, False),
    ("two_left0_inner", [seg(1), LOCAL], 0, None, True),
    ("three_left0_inner_padn", [seg(2), seg(1), LOCAL], 0, "padn", True),
    ("four_left0_udp", [seg(4), seg(3), seg(2), LOCAL], 0, None, False),
]


def outcome(segs, left, inner):
    """kind, segments left after, hop limit after, destination after."""
    if left == 0:
        return ("SRH_FIX_DECAP" if inner else "SRH_FIX_PASS"), 0, 64, LOCAL
    hops = 64
    while True:
        left -= 1
        if segs[left] != LOCAL:
            return "SRH_FIX_FORWARD", left, hops, segs[left]
        hops -= 1


def addr_bytes(a):
    return bytes(IPv6(dst=a))[24:40]


def c_bytes(b):
    return ", ".join("0x%02x" % x for x in b)


def seeds(seed_dir):
    # fuzz_ipv6_rcv: fz0 owns 2001:db8:1::1; 2001:db8:1::9 is another host
    # of its link. Knobs 0x0c: Segment Routing and forwarding on; dest 6
    # keeps the frame's destination.
    local, other = "2001:db8:1::1", "2001:db8:1::9"
    os.makedirs(seed_dir, exist_ok=True)
    frames = {
        "srh_forward": IPv6(src="2001:db8:1::2", dst=local) /
        IPv6ExtHdrSegmentRouting(addresses=[other, local], segleft=1) / UDP(sport=1, dport=2) / Raw(b"x" * 8),
        "srh_local_loop": IPv6(src="2001:db8:1::2", dst=local) /
        IPv6ExtHdrSegmentRouting(addresses=[other, local, local], segleft=2,
                                 tlv_objects=[IPv6ExtHdrSegmentRoutingTLVPadN(len=2, padding=b"\x00\x00")]) /
        UDP(sport=1, dport=2),
        "srh_decap": IPv6(src="2001:db8:1::2", dst=local) /
        IPv6ExtHdrSegmentRouting(addresses=[other, local], segleft=0) /
        IPv6(src="2001:db8:1::2", dst=local) / UDP(sport=3, dport=4) / Raw(b"inner"),
        "srh_left_too_far": IPv6(src="2001:db8:1::2", dst=local) /
        IPv6ExtHdrSegmentRouting(addresses=[other, local], segleft=2) / UDP(sport=1, dport=2),
    }
    for name, pkt in frames.items():
        with open(os.path.join(seed_dir, name), "wb") as f:
            f.write(b"\x0c\x06" + bytes(pkt))


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit("usage: gen-srh-fixtures.py OUTPUT.h [SEED-DIR]")
    out = ["// Made by tools/gen-srh-fixtures.py: scapy-built Segment Routing packets",
           "// and what their receive must do.",
           "#pragma once",
           "",
           "enum srh_fixture_kind : unsigned char { SRH_FIX_FORWARD, SRH_FIX_DECAP, SRH_FIX_PASS };",
           "",
           "struct srh_fixture {",
           "    const char *name;",
           "    const unsigned char *packet; // from the IPv6 header",
           "    unsigned int len;",
           "    srh_fixture_kind kind;",
           "    unsigned char left_after, hop_limit_after;",
           "    unsigned char daddr_after[16];",
           "    unsigned int header_len; // of the routing header",
           "};",
           ""]
    rows = []
    for name, segs, left, tlv, inner in CASES:
        b = bytes(srh(segs, left, tlv, inner))
        if b[6] != 43 or b[42] != 4 or b[43] != left:
            raise SystemExit("%s: not a Segment Routing header as built" % name)
        hlen = (b[41] + 1) * 8
        if inner and b[40] != 41:
            raise SystemExit("%s: next header %d" % (name, b[40]))
        kind, left_after, hops, daddr = outcome(segs, left, inner)
        out.append("inline constexpr unsigned char srh_fixture_%s[] = {%s};" % (name, c_bytes(b)))
        rows.append('    {"%s", srh_fixture_%s, %d, %s, %d, %d, {%s}, %d},' %
                    (name, name, len(b), kind, left_after, hops, c_bytes(addr_bytes(daddr)), hlen))
    out.append("")
    out.append("inline constexpr srh_fixture srh_fixtures[] = {")
    out.extend(rows)
    out.append("};")
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(out) + "\n")
    os.replace(tmp, sys.argv[1])
    if len(sys.argv) == 3:
        seeds(sys.argv[2])


if __name__ == "__main__":
    main()

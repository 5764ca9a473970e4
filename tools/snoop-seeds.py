#!/usr/bin/env python3
"""Writes seeds for fuzz_br_mcast_snoop from the IGMP and MLD messages the
emulator test's hosts send (tests/emu/netpeer.py): each seed is the
target's two configuration bytes, then one raw record per message (port,
MAC choice, the raw kind, the link-local byte, length, family, the IP
packet). Run it after a change to the builders:
python3 tools/snoop-seeds.py"""
import hashlib
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "emu"))
import netpeer as n  # noqa: E402

CORPUS = os.path.join(ROOT, "tests", "fuzz", "corpus", "fuzz_br_mcast_snoop")

# Configuration byte: 1 querier, 2 statistics, 4 IGMPv3, 8 MLDv2. Port
# byte: ports 0 to 2 forwarding (0x15), 0x40 fast leave and 0x80 multicast
# to unicast on port 0.
QUERIER_STATS, V3, MLD2 = 0x03, 0x04, 0x08
FORWARDING, FAST_LEAVE, TO_UNICAST = 0x15, 0x40, 0x80
A, B = n.ip4("192.0.2.2"), n.ip4("192.0.2.3")
LL = n.link_local6(n.PEER_MAC)


def record(port, packet, mac=0):
    """One message into port (3: sent by the bridge) as the raw kind."""
    assert len(packet) < 80
    return bytes([port, mac, 5, 1, len(packet), 1 if packet[0] >> 4 == 6 else 0]) + packet


def seed(cfg, ports, *records):
    return bytes([cfg, ports]) + b"".join(records)


def seeds():
    g1, g6, ssm = n.ip4("239.1.1.1"), n.ip6("ff0e::1234"), n.ip4("232.1.1.1")
    return {
        "v2-report-leave": seed(QUERIER_STATS, FORWARDING, record(0, n.igmp_v2_report(A, g1)[1]),
                                record(0, n.igmp_v2_leave(A, g1)[1])),
        "v2-fast-leave": seed(QUERIER_STATS, FORWARDING | FAST_LEAVE, record(0, n.igmp_v2_report(A, g1)[1]),
                              record(0, n.igmp_v2_leave(A, g1)[1])),
        "v1-report-link-local": seed(QUERIER_STATS, FORWARDING, record(0, n.igmp_v1_report(A, g1)[1]),
                                     record(0, n.igmp_v2_report(A, n.ip4("224.0.0.251"))[1])),
        "v3-include-source": seed(QUERIER_STATS | V3, FORWARDING,
                                  record(0, n.igmp_v3_report(A, [n.group_record(1, ssm, [B])])[1])),
        "v3-overrun-and-bad-checksum": seed(
            QUERIER_STATS, FORWARDING,
            record(0, n.igmp_v2_report(A, n.ip4("239.7.7.7"), bad_checksum=True)[1]),
            record(0, n.igmp_v3_report(A, [n.group_record(2, n.ip4("239.9.9.9")),
                                           n.group_record(2, n.ip4("239.10.10.10"), [B])], overrun=True)[1])),
        "two-hosts-to-unicast": seed(QUERIER_STATS, FORWARDING | TO_UNICAST,
                                     record(0, n.igmp_v2_report(n.ip4("192.0.2.10"), n.ip4("239.4.4.4"))[1], 1),
                                     record(0, n.igmp_v2_report(n.ip4("192.0.2.11"), n.ip4("239.4.4.4"))[1], 2)),
        "mld-v1-then-v2": seed(QUERIER_STATS | MLD2, FORWARDING, record(0, n.mld_v1_report(LL, g6)[1]),
                               record(0, n.mld_v2_report(LL, [n.group_record(4, g6)])[1]),
                               record(0, n.mld_v1_done(LL, g6)[1])),
        "other-querier": seed(QUERIER_STATS, FORWARDING, record(0, n.igmp_v2_report(A, g1)[1]),
                              record(1, n.igmp_query(B, code=10)[1]),
                              record(1, n.igmp_query(B, g1, code=10)[1]),
                              record(1, n.mld_query(n.link_local6(bytes.fromhex("020000000003")))[1])),
    }


def main():
    os.makedirs(CORPUS, exist_ok=True)
    for f in os.listdir(CORPUS):
        if f.startswith("peer-"):
            os.unlink(os.path.join(CORPUS, f))
    made = seeds()
    for name, data in made.items():
        with open(os.path.join(CORPUS, "peer-%s-%s" % (name, hashlib.sha1(data).hexdigest()[:12])), "wb") as f:
            f.write(data)
    print("%d seeds" % len(made))


if __name__ == "__main__":
    main()

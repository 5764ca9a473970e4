#!/usr/bin/python3
"""Builds the ESP wire fixtures of the in-kernel IPsec wire suite.

Each fixture is an IPv4 packet encrypted with AES-GCM (16-byte key, 4-byte
salt, 16-byte ICV, the IV the 64-bit sequence number) by scapy's
SecurityAssociation, in tunnel or transport mode, and is then checked
independently with python3-cryptography: decrypted with the SPI and sequence
as associated data, its padding 1, 2, 3, ... and next header read back, and
the inner packet compared with the one scapy started from.

"out" fixtures are what the guest must send for the given inner packet;
"in" fixtures are what the guest receives and must deliver.

Usage: gen-esp-fixtures.py OUTPUT.h
The Debian scapy and cryptography modules belong to /usr/bin/python3.
"""
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from scapy.layers.inet import IP, UDP
from scapy.layers.ipsec import ESP, SecurityAssociation
from scapy.packet import Raw

LOCAL, PEER, HOST = "192.0.2.1", "192.0.2.2", "192.0.2.50"

# name, direction, mode, SPI, sequence, key, salt, inner packet, outer (src, dst)
FIXTURES = [
    ("out_tunnel", "out", "tunnel", 0x1000A001, 7, bytes(range(1, 17)), b"\xde\xad\xbe\xef",
     IP(src=LOCAL, dst=HOST, id=0x1234, flags="DF", ttl=64) / UDP(sport=40000, dport=5001) / Raw(b"A" * 37),
     (LOCAL, PEER)),
    ("out_transport", "out", "transport", 0x1000A002, 9, bytes(range(0x20, 0x30)), b"\x01\x02\x03\x04",
     IP(src=LOCAL, dst=PEER, id=0x0BCD, flags="DF", ttl=64, tos=0x10) / UDP(sport=40001, dport=5002) /
     Raw(bytes(range(100))),
     (LOCAL, PEER)),
    ("in_tunnel", "in", "tunnel", 0x2000B001, 5, bytes(range(0x40, 0x50)), b"\x0a\x0b\x0c\x0d",
     IP(src=HOST, dst=LOCAL, id=0x4321, ttl=63) / UDP(sport=41000, dport=5003) / Raw(b"tunnel payload " * 3),
     (PEER, LOCAL)),
    ("in_transport", "in", "transport", 0x2000B002, 3, bytes(range(0x60, 0x70)), b"\xc0\xff\xee\x00",
     IP(src=PEER, dst=LOCAL, id=0x0777, ttl=64) / UDP(sport=41001, dport=5004) / Raw(b"transport payload!"),
     (PEER, LOCAL)),
]


def check(name, mode, spi, seq, key, salt, inner, wire):
    """Decrypts wire with python3-cryptography; fails unless it carries inner."""
    ihl = (wire[0] & 15) * 4
    if wire[9] != 50:
        raise SystemExit("%s: outer protocol %d" % (name, wire[9]))
    esp = wire[ihl:]
    got_spi, got_seq = struct.unpack("!II", esp[:8])
    iv = esp[8:16]
    if (got_spi, got_seq) != (spi, seq) or iv != struct.pack("!Q", seq):
        raise SystemExit("%s: SPI %#x sequence %d IV %s" % (name, got_spi, got_seq, iv.hex()))
    plain = AESGCM(key).decrypt(salt + iv, esp[16:], esp[:8])
    nexthdr, padlen = plain[-1], plain[-2]
    if plain[-2 - padlen:-2] != bytes(range(1, padlen + 1)) or len(plain) % 4:
        raise SystemExit("%s: padding" % name)
    body = plain[:-2 - padlen]
    if mode == "tunnel":
        if nexthdr != 4 or body != inner:
            raise SystemExit("%s: tunnel payload" % name)
    else:
        # The original header with protocol 50 and the new length in front.
        if nexthdr != inner[9] or body != inner[ihl:] or wire[12:20] != inner[12:20]:
            raise SystemExit("%s: transport payload" % name)


def c_bytes(name, data):
    rows = []
    for i in range(0, len(data), 12):
        rows.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 12]) + ",")
    return "constexpr unsigned char %s[%d] = {\n%s\n};\n" % (name, len(data), "\n".join(rows))


def addr(a):
    return "0x%08xu" % struct.unpack("!I", bytes(int(x) for x in a.split(".")))[0]


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: gen-esp-fixtures.py OUTPUT.h")
    out = ["// Made by tools/gen-esp-fixtures.py: scapy-built ESP packets checked",
           "// with python3-cryptography.", "#pragma once", "", "namespace esp_wire {", ""]
    table = []
    for name, direction, mode, spi, seq, key, salt, pkt, (osrc, odst) in FIXTURES:
        inner = bytes(pkt)
        if mode == "tunnel":
            sa = SecurityAssociation(ESP, spi=spi, crypt_algo="AES-GCM", crypt_key=key + salt,
                                     tunnel_header=IP(src=osrc, dst=odst, ttl=64, id=0,
                                                      flags="DF" if pkt.flags.DF else 0, tos=pkt.tos & 0xfc))
        else:
            sa = SecurityAssociation(ESP, spi=spi, crypt_algo="AES-GCM", crypt_key=key + salt)
        wire = bytes(sa.encrypt(IP(inner), seq_num=seq, iv=struct.pack("!Q", seq)))
        check(name, mode, spi, seq, key, salt, inner, wire)
        # scapy reads back what it wrote.
        if bytes(sa.decrypt(IP(wire))) != inner:
            raise SystemExit("%s: scapy decrypt" % name)
        udp = pkt[UDP]
        out.append(c_bytes(name + "_key", key + salt))
        out.append(c_bytes(name + "_inner", inner))
        out.append(c_bytes(name + "_wire", wire))
        table.append("    {\"%s\", %s, %s, 0x%08xu, %du, %s_key, %s_inner, sizeof(%s_inner), %s_wire, sizeof(%s_wire),\n"
                     "     %s, %s, %s, %s, %du, %du, %du}," % (
                         name, "true" if direction == "out" else "false", "true" if mode == "tunnel" else "false",
                         spi, seq, name, name, name, name, name, addr(osrc), addr(odst), addr(pkt.src),
                         addr(pkt.dst), udp.dport, len(bytes(udp.payload)), 8 + ((pkt.ihl or 5) * 4)))
    out += ["struct fixture {",
            "    const char *name;",
            "    bool output;             // the guest sends it; else receives it",
            "    bool tunnel;",
            "    unsigned int spi, seq;",
            "    const unsigned char *key; // 16-byte AES key, then the 4-byte salt",
            "    const unsigned char *inner;",
            "    unsigned int inner_len;",
            "    const unsigned char *wire;",
            "    unsigned int wire_len;",
            "    unsigned int outer_src, outer_dst, inner_src, inner_dst; // host order",
            "    unsigned int dport, payload_len, payload_off;          // the UDP datagram inside",
            "};", "",
            "constexpr fixture fixtures[] = {"] + table + ["};", "", "} // namespace esp_wire", ""]
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()

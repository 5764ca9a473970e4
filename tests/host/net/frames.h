// Frames for the packet-buffer, dissector and checksum tables, written
// byte by byte from the header formats.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <vector>

using bytes = std::vector<uint8_t>;

inline void put16(bytes &b, unsigned v)
{
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}
inline void put32(bytes &b, uint32_t v)
{
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}
inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline bytes eth_hdr(unsigned type, uint8_t dst_last = 1, uint8_t src_last = 2)
{
    bytes b = {0x02, 0, 0, 0, 0, dst_last, 0x02, 0, 0, 0, 0, src_last};
    put16(b, type);
    return b;
}
inline bytes vlan_tag(unsigned tci, unsigned encap)
{
    bytes b;
    put16(b, tci);
    put16(b, encap);
    return b;
}
// IPv4 header; options_words 32-bit words of options follow (NOPs).
inline bytes ipv4_hdr(uint8_t proto, uint32_t src, uint32_t dst, unsigned payload_len, unsigned frag = 0,
                      unsigned options_words = 0, unsigned ihl = 0)
{
    bytes b;
    unsigned words = 5 + options_words;
    b.push_back((uint8_t)(0x40 | (ihl ? ihl : words)));
    b.push_back(0);
    put16(b, words * 4 + payload_len);
    put16(b, 0x1234); // id
    put16(b, frag);
    b.push_back(64);
    b.push_back(proto);
    put16(b, 0);
    put32(b, src);
    put32(b, dst);
    for (unsigned i = 0; i < options_words * 4; i++)
        b.push_back(1);
    return b;
}
inline bytes ipv6_addr(uint8_t last)
{
    bytes a(16, 0);
    a[0] = 0x20;
    a[1] = 0x01;
    a[15] = last;
    return a;
}
inline bytes ipv6_hdr(uint8_t nexthdr, unsigned payload_len, uint8_t src_last = 1, uint8_t dst_last = 2,
                      uint32_t flow_label = 0)
{
    bytes b;
    put32(b, 0x60000000u | (flow_label & 0xFFFFF));
    put16(b, payload_len);
    b.push_back(nexthdr);
    b.push_back(64);
    bytes s = ipv6_addr(src_last), d = ipv6_addr(dst_last);
    b.insert(b.end(), s.begin(), s.end());
    b.insert(b.end(), d.begin(), d.end());
    return b;
}
// Hop-by-hop, routing or destination options: len8 units of 8 beyond the first.
inline bytes ipv6_opt_hdr(uint8_t next, unsigned len8 = 0)
{
    bytes b(8 * (len8 + 1), 0);
    b[0] = next;
    b[1] = (uint8_t)len8;
    return b;
}
inline bytes ipv6_frag_hdr(uint8_t next, unsigned offset_mf)
{
    bytes b = {next, 0};
    put16(b, offset_mf);
    put32(b, 0xabcd);
    return b;
}
inline bytes tcp_hdr(unsigned sport, unsigned dport, uint8_t flags = 0x10, unsigned doff = 5)
{
    bytes b;
    put16(b, sport);
    put16(b, dport);
    put32(b, 1000);
    put32(b, 0);
    b.push_back((uint8_t)(doff << 4));
    b.push_back(flags);
    put16(b, 1024);
    put16(b, 0);
    put16(b, 0);
    for (unsigned i = 20; i < doff * 4; i++)
        b.push_back(1);
    return b;
}
inline bytes udp_hdr(unsigned sport, unsigned dport, unsigned len)
{
    bytes b;
    put16(b, sport);
    put16(b, dport);
    put16(b, len);
    put16(b, 0);
    return b;
}
inline bytes icmp_hdr(uint8_t type, unsigned id)
{
    bytes b = {type, 0, 0, 0};
    put16(b, id);
    put16(b, 1);
    return b;
}
inline bytes payload(size_t n, uint8_t seed = 0)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(seed + i * 13);
    return b;
}

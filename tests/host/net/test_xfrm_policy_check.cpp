// IPv4 and IPv6 flow decoding for the policy lookups: transport fields by
// protocol, the reply direction, extension chains, fragments and packets
// too short for their fields.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include "net_start.h"
#include <net/xfrm.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <morvu/errno.h>
#include <morvu/skbuff.h>

namespace {

skbuff *ipv4(u8 proto, const std::vector<u8> &l4, u16 frag = 0, u8 tos = 0)
{
    skbuff *skb = alloc_skb(64 + (unsigned)l4.size(), GFP_ATOMIC);
    skb_reserve(skb, 16);
    auto *iph = static_cast<iphdr *>(skb_put_zero(skb, 20));
    iph->version_ihl = 0x45;
    iph->tos = tos;
    iph->protocol = proto;
    iph->frag_off = cpu_to_be16(frag);
    iph->saddr = cpu_to_be32(0x0a000001);
    iph->daddr = cpu_to_be32(0xc0a80102);
    skb_reset_network_header(skb);
    if (!l4.empty())
        skb_put_data(skb, l4.data(), (unsigned)l4.size());
    // Mark and input interface get distinct nonzero values, so a flow field filled from the wrong
    // source, or not filled, is noticed. The 9 turns up again as the output interface of a
    // reversed decode.
    skb->mark = 0x55;
    skb->iif = 9;
    return skb;
}

// Returns the flow by value and leaves skb with the caller, so one packet can be decoded in both
// directions.
route_flow decode(skbuff *skb, int reverse = 0)
{
    route_flow fl;
    // Fills the record with a nonzero pattern first. Without it a field the decoder skipped could
    // hold zero by chance, and the checks for zero would prove nothing.
    memset(&fl, 0xee, sizeof(fl));
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_EQ(__xfrm_decode_session(skb, &fl, 2, reverse), 0);
    return fl;
}

class XfrmDecode : public ::testing::Test {
protected:
    static void SetUpTestSuite() { net_host_start(); }
};

TEST_F(XfrmDecode, ports_and_addresses_both_ways)
{
    // 0x3039 is port 12345 and 0x0035 is port 53. The tos argument 0xbb is 10111011 in binary;
    // with the two low bits cleared it becomes 0xb8, the value expected below.
    skbuff *skb = ipv4(17, {0x30, 0x39, 0x00, 0x35, 0, 8, 0, 0}, 0, 0xbb);
    route_flow f = decode(skb);
    EXPECT_EQ(f.ip4.saddr, cpu_to_be32(0x0a000001));
    EXPECT_EQ(f.ip4.daddr, cpu_to_be32(0xc0a80102));
    EXPECT_EQ(f.ip4.uli.ports.sport, cpu_to_be16(12345));
    EXPECT_EQ(f.ip4.uli.ports.dport, cpu_to_be16(53));
    EXPECT_EQ(f.ip4.flowi4_proto, 17);
    EXPECT_EQ(f.ip4.flowi4_tos, 0xb8) << "ECN bits cleared";
    EXPECT_EQ(f.ip4.flowi4_mark, 0x55u);
    EXPECT_EQ(f.ip4.flowi4_oif, 0) << "no route";
    EXPECT_EQ(f.ip4.flowi4_iif, 0) << "the record is zeroed first";
    route_flow r = decode(skb, 1);
    EXPECT_EQ(r.ip4.saddr, f.ip4.daddr);
    EXPECT_EQ(r.ip4.daddr, f.ip4.saddr);
    EXPECT_EQ(r.ip4.uli.ports.sport, cpu_to_be16(53));
    EXPECT_EQ(r.ip4.uli.ports.dport, cpu_to_be16(12345));
    EXPECT_EQ(r.ip4.flowi4_oif, 9) << "the reply leaves where the packet came in";
    kfree_skb(skb);
}

TEST_F(XfrmDecode, transport_fields_by_protocol)
{
    // Each row gives the transport bytes and the union's first four bytes read as a big-endian
    // number. ICMP type 3, code 4 fills the first two bytes and leaves the rest zero, hence
    // 0x03040000. The ESP SPI is at offset 0, the AH SPI at offset 4, and the 16-bit CPI at offset
    // 2 is widened to 32 bits. In GRE 0x20 announces a key and 0x80 a checksum word, which moves
    // the key from offset 4 to 8.
    struct {
        u8 proto;
        std::vector<u8> l4;
        u32 word; // the union, network order bytes as read
    } cases[] = {
        {1, {3, 4, 0, 0}, 0x03040000},                                   // ICMP type and code
        {50, {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 1}, 0x11223344},           // ESP SPI
        {51, {50, 4, 0, 0, 0xaa, 0xbb, 0xcc, 0xdd}, 0xaabbccdd},          // AH SPI
        {108, {4, 0, 0x12, 0x34}, 0x00001234},                            // IPcomp CPI
        {47, {0x20, 0, 0x08, 0, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0}, 0xdeadbeef}, // GRE key
        {47, {0xa0, 0, 0x08, 0, 0, 0, 0, 0, 0xca, 0xfe, 0xba, 0xbe}, 0xcafebabe}, // key after checksum
        {47, {0x00, 0, 0x08, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 0},              // no key bit
        {89, {1, 2, 3, 4}, 0},                                            // nothing to read
    };
    for (auto &c : cases) {
        skbuff *skb = ipv4(c.proto, c.l4);
        route_flow f = decode(skb);
        u32 got;
        // Copies the raw bytes, so the comparison does not depend on which union member the
        // protocol filled.
        memcpy(&got, &f.ip4.uli, 4);
        EXPECT_EQ(be32_to_cpu(got), c.word) << "protocol " << (int)c.proto;
        kfree_skb(skb);
    }
}

TEST_F(XfrmDecode, fragments_and_short_packets_leave_the_fields_zero)
{
    // 0x2000 is the more-fragments flag with offset 0. The four bytes would be enough for ports
    // 0x0102 and 0x0304, so only the flag can explain a zero union.
    skbuff *skb = ipv4(6, {1, 2, 3, 4}, 0x2000);
    route_flow f = decode(skb);
    // gre_key shares storage with the ports, so a single comparison with 0 covers both of them.
    EXPECT_EQ(f.ip4.uli.gre_key, 0u) << "a first fragment with more to come";
    EXPECT_EQ(f.ip4.flowi4_proto, 6);
    kfree_skb(skb);
    skb = ipv4(6, {1, 2, 3, 4}, 0x4000);
    f = decode(skb);
    EXPECT_EQ(f.ip4.uli.ports.sport, cpu_to_be16(0x0102)) << "don't-fragment alone is not a fragment";
    kfree_skb(skb);
    skb = ipv4(6, {1, 2, 3});
    f = decode(skb);
    EXPECT_EQ(f.ip4.uli.gre_key, 0u) << "3 bytes cannot hold the ports";
    kfree_skb(skb);
    // The key flag is set but only 6 bytes follow, while the key would take bytes 4 to 7. A partly
    // present key must read as 0.
    skb = ipv4(47, {0x20, 0, 0x08, 0, 1, 2});
    f = decode(skb);
    EXPECT_EQ(f.ip4.uli.gre_key, 0u);
    route_flow other;
    EXPECT_EQ(__xfrm_decode_session(skb, &other, 7, 0), -EAFNOSUPPORT);
    kfree_skb(skb);
}

// An IPv6 header, then the chain bytes (extension headers and the
// transport header) as given.
skbuff *ipv6(u8 first, const std::vector<u8> &chain)
{
    skbuff *skb = alloc_skb(64 + 40 + (unsigned)chain.size(), GFP_ATOMIC);
    skb_reserve(skb, 16);
    auto *h = static_cast<ipv6hdr *>(skb_put_zero(skb, 40));
    // These three bytes give version 6, traffic class 0xff and a flow label starting 0x123. They
    // are nonzero so that the zero class and label expected from the decoder cannot come from an
    // empty header.
    h->version_tclass = 0x6f;
    h->flow_lbl[0] = 0xf1;
    h->flow_lbl[1] = 0x23;
    h->nexthdr = first;
    h->payload_len = cpu_to_be16((u16)chain.size());
    h->saddr.s6_addr[0] = 0x20;
    h->saddr.s6_addr[15] = 1;
    h->daddr.s6_addr[0] = 0xfe;
    h->daddr.s6_addr[15] = 2;
    skb_reset_network_header(skb);
    if (!chain.empty())
        skb_put_data(skb, chain.data(), (unsigned)chain.size());
    // A zero nhoff in the control block makes the decoder begin with the header's own nexthdr.
    // Leftover bytes here would send it elsewhere, so a test that wants an offset sets it after
    // this function.
    memset(skb->control_block, 0, sizeof(skb->control_block));
    skb->mark = 0x66;
    skb->iif = 4;
    return skb;
}

// The IPv6 counterpart of decode(), with the same fill pattern and family 10 in place of 2.
route_flow decode6(skbuff *skb, int reverse = 0)
{
    route_flow fl;
    memset(&fl, 0xee, sizeof(fl));
    EXPECT_EQ(__xfrm_decode_session(skb, &fl, 10, reverse), 0);
    return fl;
}

TEST_F(XfrmDecode, ipv6_addresses_both_ways_without_class_or_label)
{
    skbuff *skb = ipv6(17, {0x30, 0x39, 0x00, 0x35, 0, 8, 0, 0});
    route_flow f = decode6(skb);
    EXPECT_EQ(f.ip6.saddr[0], 0x20);
    EXPECT_EQ(f.ip6.saddr[15], 1);
    EXPECT_EQ(f.ip6.daddr[0], 0xfe);
    EXPECT_EQ(f.ip6.daddr[15], 2);
    EXPECT_EQ(f.ip6.flowi6_proto, 17);
    EXPECT_EQ(f.ip6.uli.ports.sport, cpu_to_be16(12345));
    EXPECT_EQ(f.ip6.uli.ports.dport, cpu_to_be16(53));
    EXPECT_EQ(f.ip6.flowi6_mark, 0x66u);
    EXPECT_EQ(f.ip6.flowi6_oif, 0);
    EXPECT_EQ(f.ip6.flowlabel, 0u) << "no traffic class or flow label";
    EXPECT_EQ(f.ip6.flowi6_tos, 0);
    route_flow r = decode6(skb, 1);
    EXPECT_EQ(r.ip6.saddr[0], 0xfe);
    EXPECT_EQ(r.ip6.daddr[0], 0x20);
    EXPECT_EQ(r.ip6.uli.ports.sport, cpu_to_be16(53));
    EXPECT_EQ(r.ip6.uli.ports.dport, cpu_to_be16(12345));
    EXPECT_EQ(r.ip6.flowi6_oif, 4);
    kfree_skb(skb);
}

TEST_F(XfrmDecode, ipv6_chains_by_next_header)
{
    const std::vector<u8> udp = {0x12, 0x34, 0x56, 0x78, 0, 8, 0, 0};
    // Makes a zero-filled extension header: byte 0 names the next header and byte 1 counts the
    // 8-byte units after the first. ext(60, 1) is therefore 16 bytes long and ext(17, 0) is 8.
    auto ext = [](u8 next, u8 len8) {
        std::vector<u8> v((len8 + 1u) * 8, 0);
        v[0] = next;
        v[1] = len8;
        return v;
    };
    auto cat = [](std::vector<std::vector<u8>> parts) {
        std::vector<u8> out;
        for (auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // In the first row the hop-by-hop header is at offset 40, routing at 48 (16 bytes),
    // destination options at 64 and UDP at 72. Unlike the IPv4 cases, ESP and AH give their
    // protocol but no SPI. Three bytes of UDP still yield protocol 17, whereas an empty payload
    // yields 0 although nexthdr says 6.
    struct {
        const char *name;
        u8 first;
        std::vector<u8> chain;
        u8 proto;
        u32 word; // the union as read, network order
    } cases[] = {
        {"hop-by-hop, routing, destination options, then UDP", 0, cat({ext(43, 0), ext(60, 1), ext(17, 0), udp}), 17,
         0x12345678},
        {"a fragment header: the protocol only", 44, cat({ext(6, 0), udp}), 6, 0},
        {"ICMPv6 type and code", 58, {128, 0, 0xaa, 0xbb}, 58, 0x80000000},
        {"ESP: no SPI", 50, {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 1}, 50, 0},
        {"AH behind destination options: no SPI", 60, cat({ext(51, 0), {4, 4, 0, 0, 1, 2, 3, 4}}), 51, 0},
        {"GRE key", 47, {0x20, 0, 0x86, 0xdd, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0}, 47, 0xdeadbeef},
        {"GRE key after the checksum", 47, {0xa0, 0, 0x86, 0xdd, 0, 0, 0, 0, 0xca, 0xfe, 0xba, 0xbe}, 47, 0xcafebabe},
        {"UDP with 3 bytes: no ports", 17, {1, 2, 3}, 17, 0},
        {"a chain that ends inside an extension header", 0, ext(17, 2), 0, 0},
        {"nothing after the header", 6, {}, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        skbuff *skb = ipv6(c.first, c.chain);
        route_flow f = decode6(skb);
        EXPECT_EQ(f.ip6.flowi6_proto, c.proto);
        u32 got;
        memcpy(&got, &f.ip6.uli, 4);
        EXPECT_EQ(be32_to_cpu(got), c.word);
        kfree_skb(skb);
    }
}

TEST_F(XfrmDecode, ipv6_next_header_comes_from_the_control_block_when_set)
{
    // Received after the hop-by-hop header was read: the control block
    // points at its next-header byte, which says UDP.
    std::vector<u8> chain = {17, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x07, 0x00, 0x09, 0, 8, 0, 0};
    skbuff *skb = ipv6(0, chain);
    // Offset 40 is the first byte after the fixed header, which holds 17 in this chain.
    IP6CB(skb)->nhoff = 40;
    route_flow f = decode6(skb);
    EXPECT_EQ(f.ip6.flowi6_proto, 17);
    // The bytes at offset 40 are 17 and 0. Read as a source port they make 0x1100, not the 7 that
    // stands at offset 48.
    EXPECT_EQ(f.ip6.uli.ports.sport, cpu_to_be16(0x1100)) << "the walk still starts at 40";
    kfree_skb(skb);
    skb = ipv6(0, chain);
    f = decode6(skb);
    EXPECT_EQ(f.ip6.flowi6_proto, 17);
    EXPECT_EQ(f.ip6.uli.ports.sport, cpu_to_be16(7)) << "without it the chain is walked from the header";
    kfree_skb(skb);
}

} // namespace

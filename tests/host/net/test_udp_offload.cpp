// UDP and GRE offloads over IPv4 on the host: software segmentation of a
// large UDP send into datagrams with their lengths, identifications and
// checksums, the size refusal, and receive coalescing of datagrams with
// its 64-datagram limit, zero checksums, shorter and longer datagrams and
// GRE's flags.
#include "path_test.h"
#include <net/gro.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/udp.h>
#include <morvu/checksum.h>
#include <morvu/err.h>
#include <morvu/errno.h>

namespace {

constexpr u32 SRC = 0x0a000001, DST = 0x0a000002;
constexpr unsigned int HDRS = ETH_HLEN + 20 + 8;

// Ones'-complement sum of big-endian 16-bit words.
u32 sum16(const u8 *p, size_t n, u32 s = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        s += (u32)(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += (u32)p[n - 1] << 8;
    return s;
}
u16 fold(u32 s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)s;
}
u32 pseudo(u32 src, u32 dst, unsigned len, u8 proto)
{
    return (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + proto + len;
}
// A UDP datagram on Ethernet with correct IPv4 and UDP checksums (or a
// zero UDP checksum); id is the IPv4 identification.
bytes udp_frame(unsigned payload_len, u16 id, bool with_csum = true, u8 seed = 0, unsigned sport = 4000,
                unsigned dport = 5000)
{
    bytes ip = ipv4_hdr(IPPROTO_UDP, SRC, DST, 8 + payload_len, 0x4000);
    ip[4] = (u8)(id >> 8);
    ip[5] = (u8)id;
    const u16 ic = (u16)~fold(sum16(ip.data(), 20));
    ip[10] = (u8)(ic >> 8);
    ip[11] = (u8)ic;
    bytes udp = cat({udp_hdr(sport, dport, 8 + payload_len), payload(payload_len, seed)});
    if (with_csum) {
        u16 c = (u16)~fold(sum16(udp.data(), udp.size(), pseudo(SRC, DST, (unsigned)udp.size(), IPPROTO_UDP)));
        if (!c)
            c = 0xffff;
        udp[6] = (u8)(c >> 8);
        udp[7] = (u8)c;
    }
    return cat({eth_hdr(ETH_P_IP), ip, udp});
}

struct udp_offload_test : path_env {
    record_handler rx;
    net_device *dev = nullptr;
    napi_context napi{};

    static int no_poll(napi_context *, int) { return 0; }

    static void SetUpTestSuite()
    {
        static bool once;
        if (!once) {
            ASSERT_EQ(ipv4_offload_init(), 0);
            ASSERT_EQ(gre_offload_register(), 0);
            once = true;
        }
    }
    void SetUp() override
    {
        path_env::SetUp();
        dev = make_dev();
        dev->features |= NETIF_F_GRO | NETIF_F_GRO_FRAGLIST;
        netif_napi_add(dev, &napi, no_poll, 64);
        rx.add(ETH_P_IP);
    }
    void TearDown() override
    {
        gro_pending_flush(&napi);
        __netif_napi_del(&napi);
        __dev_remove_pack(&rx.pt);
        rx.drop_all();
        path_env::TearDown();
    }
    // Delivers a received frame through the coalescing engine.
    gro_result receive(const bytes &f, unsigned headroom = 66)
    {
        // Two bytes more headroom put the IPv4 header on a word, as drivers do.
        skbuff *skb = from_bytes(f, headroom);
        skb->protocol = eth_type_trans(skb, dev);
        skb->hash = 7;
        return napi_gro_receive(&napi, skb);
    }
    void flush()
    {
        napi_gro_flush(&napi, false);
        gro_pending_flush(&napi);
    }

    // The send of a UDP socket with a segment size, as the IPv4 layer hands
    // it to the device: headers linear, the UDP checksum left partial.
    skbuff *udp_gso(unsigned payload_len, unsigned mss)
    {
        bytes f = udp_frame(payload_len, 0x100);
        skbuff *skb = from_bytes(f, 66, HDRS, 1000);
        skb->dev = dev;
        skb->protocol = cpu_to_be16(ETH_P_IP);
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, ETH_HLEN);
        skb_set_transport_header(skb, ETH_HLEN + 20);
        skb->ip_summed = ip_summed_partial;
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = 6;
        u8 *uh = skb_transport_header(skb);
        const u16 ps = fold(pseudo(SRC, DST, 8 + payload_len, IPPROTO_UDP));
        uh[6] = (u8)(ps >> 8);
        uh[7] = (u8)ps;
        skb_sinfo(skb)->gso_size = (u16)mss;
        skb_sinfo(skb)->gso_type = SKB_GSO_UDP_L4;
        return skb;
    }
};

TEST_F(udp_offload_test, a_large_send_becomes_datagrams_of_the_segment_size)
{
    const bytes want_payload = payload(2500);
    for (netdev_features_t features : {NETIF_F_SG, NETIF_F_SG | NETIF_F_HW_CSUM}) {
        SCOPED_TRACE(features);
        skbuff *skb = udp_gso(2500, 1000);
        skbuff *segs = __skb_gso_segment(skb, features, true);
        ASSERT_FALSE(IS_ERR_OR_NULL(segs)) << PTR_ERR(segs);
        const unsigned want[] = {1000, 1000, 500};
        unsigned i = 0, at = 0;
        for (skbuff *s = segs; s; s = s->next, i++) {
            SCOPED_TRACE(i);
            ASSERT_LT(i, 3u);
            std::vector<u8> v = skb_bytes(s);
            ASSERT_EQ(v.size(), HDRS + want[i]);
            const u8 *ip = v.data() + ETH_HLEN, *uh = ip + 20;
            EXPECT_EQ(ip[2] << 8 | ip[3], 28 + (int)want[i]) << "IPv4 total length";
            EXPECT_EQ(ip[4] << 8 | ip[5], 0x100 + (int)i) << "identifications count up";
            EXPECT_EQ(fold(sum16(ip, 20)), 0xffff) << "IPv4 header checksum";
            EXPECT_EQ(uh[4] << 8 | uh[5], 8 + (int)want[i]) << "UDP length";
            EXPECT_EQ(memcmp(uh + 8, want_payload.data() + at, want[i]), 0);
            if (features & NETIF_F_HW_CSUM) {
                // Left to the device: the field holds the pseudo-header sum.
                EXPECT_EQ(s->ip_summed, ip_summed_partial);
                EXPECT_EQ(uh[6] << 8 | uh[7], fold(pseudo(SRC, DST, 8 + want[i], IPPROTO_UDP)));
            } else {
                EXPECT_EQ(fold(sum16(uh, 8 + want[i], pseudo(SRC, DST, 8 + want[i], IPPROTO_UDP))), 0xffff)
                    << "UDP checksum";
            }
            at += want[i];
        }
        EXPECT_EQ(i, 3u);
        kfree_skb_list(segs);
        kfree_skb(skb);
    }
    expect_no_leaks();
}

TEST_F(udp_offload_test, a_send_no_longer_than_one_segment_is_refused)
{
    skbuff *skb = udp_gso(1000, 1000);
    skbuff *segs = __skb_gso_segment(skb, NETIF_F_SG, true);
    EXPECT_EQ(PTR_ERR(segs), -EINVAL);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(udp_offload_test, sixty_four_datagrams_make_one_packet_and_the_next_starts_another)
{
    for (unsigned i = 0; i < 65; i++)
        EXPECT_NE(receive(udp_frame(100, (u16)i, true, (u8)i)), GRO_NORMAL) << i;
    flush();
    ASSERT_EQ(rx.seen.size(), 2u);
    skbuff *big = rx.seen[0];
    EXPECT_EQ(skb_sinfo(big)->gso_segs, 64);
    EXPECT_EQ(skb_sinfo(big)->gso_type & (SKB_GSO_UDP_L4 | SKB_GSO_FRAGLIST), SKB_GSO_UDP_L4 | SKB_GSO_FRAGLIST);
    EXPECT_EQ(big->len, 28u + 64 * 100) << "one set of headers and 64 payloads";
    EXPECT_EQ(rx.seen[1]->len, 128u) << "the 65th alone";
}

TEST_F(udp_offload_test, datagram_lengths_and_checksums_decide_merging)
{
    struct step {
        unsigned len;
        bool csum;
    };
    struct merge_case {
        const char *name;
        std::vector<step> steps;
        std::vector<unsigned> delivered; // lengths reaching IPv4 in order: headers once, then payloads
    };
    const std::vector<merge_case> cases = {
        {"equal datagrams merge", {{100, true}, {100, true}, {100, true}}, {28 + 3 * 100}},
        {"a zero checksum is never merged", {{100, false}, {100, false}}, {128, 128}},
        {"a shorter one is merged and ends the flow", {{100, true}, {50, true}, {100, true}}, {28 + 100 + 50, 128}},
        {"a longer one is not merged and completes the held one", {{100, true}, {200, true}}, {128, 228}},
    };
    for (const merge_case &c : cases) {
        SCOPED_TRACE(c.name);
        u16 id = 0;
        for (const step &s : c.steps)
            (void)receive(udp_frame(s.len, id++, s.csum));
        flush();
        std::vector<unsigned> got;
        for (skbuff *skb : rx.seen)
            got.push_back(skb->len);
        EXPECT_EQ(got, c.delivered);
        rx.drop_all();
    }
}

// Flows that differ in one port only stay apart, with the headers on a
// word and on a halfword.
TEST_F(udp_offload_test, datagrams_merge_only_with_both_ports_equal_at_every_header_alignment)
{
    struct flow {
        unsigned sport, dport;
    };
    const flow flows[] = {{4000, 5000}, {4000, 5001}, {4001, 5000}, {4256, 5000}, {4000, 5256}};
    for (const unsigned headroom : {66u, 64u}) {
        SCOPED_TRACE(headroom);
        // Identifications follow on within each flow.
        for (u16 round = 0; round < 2; round++)
            for (u16 i = 0; i < std::size(flows); i++)
                EXPECT_NE(receive(udp_frame(100, (u16)(100 * i + round), true, 0, flows[i].sport, flows[i].dport),
                                  headroom),
                          GRO_NORMAL);
        flush();
        std::vector<unsigned> got;
        for (skbuff *skb : rx.seen)
            got.push_back(skb->len);
        EXPECT_EQ(got, std::vector<unsigned>(std::size(flows), 28 + 2 * 100));
        rx.drop_all();
    }
}

TEST_F(udp_offload_test, a_gre_packet_with_a_sequence_number_is_not_coalesced)
{
    // GRE carrying IPv4/UDP: flags 0x1000 (sequence) are refused.
    auto gre_frame = [](u16 flags, u16 id) {
        bytes inner = udp_frame(100, id);
        inner.erase(inner.begin(), inner.begin() + ETH_HLEN);
        bytes gre;
        put16(gre, flags);
        put16(gre, ETH_P_IP);
        if (flags & 0x1000)
            put32(gre, id);
        bytes ip = ipv4_hdr(IPPROTO_GRE, SRC, DST, (unsigned)(gre.size() + inner.size()), 0x4000);
        ip[4] = (u8)(id >> 8);
        ip[5] = (u8)id;
        const u16 ic = (u16)~fold(sum16(ip.data(), 20));
        ip[10] = (u8)(ic >> 8);
        ip[11] = (u8)ic;
        return cat({eth_hdr(ETH_P_IP), ip, gre, inner});
    };
    EXPECT_EQ(receive(gre_frame(0x1000, 0)), GRO_NORMAL);
    EXPECT_EQ(receive(gre_frame(0x1000, 1)), GRO_NORMAL);
    flush();
    EXPECT_EQ(rx.seen.size(), 2u);
    rx.drop_all();
    // Without it the inner datagrams are merged.
    EXPECT_EQ(receive(gre_frame(0, 0)), GRO_HELD);
    EXPECT_NE(receive(gre_frame(0, 1)), GRO_NORMAL);
    flush();
    EXPECT_EQ(rx.seen.size(), 1u);
}

} // namespace

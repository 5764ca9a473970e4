// UDP offloads over IPv6 on the host: a segment-size send cut into
// datagrams with their lengths and checksums, the receive checksum rules
// (zero checksums, device-verified levels, bad sums), the checksum level
// of completed fragment lists, and the seed left for resegmentation.
#include <cstring>
#include "path_test.h"
#include <net/gro.h>
#include <net/ip6_offload.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include <morvu/checksum.h>
#include <morvu/err.h>
#include <morvu/errno.h>

namespace {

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
u32 pseudo6(const u8 *ip6, unsigned len) { return sum16(ip6 + 8, 32) + (len >> 16) + (len & 0xffff) + IPPROTO_UDP; }

// IPv6 and UDP with a correct, zero or wrong checksum; ext goes between.
bytes udp6_packet(unsigned len, int csum = 1, u8 seed = 0, const bytes &ext = {})
{
    bytes udp = cat({udp_hdr(4000, 5000, 8 + len), payload(len, seed)});
    bytes ip = ipv6_hdr(ext.empty() ? IPPROTO_UDP : NEXTHDR_HOP, (unsigned)(ext.size() + udp.size()));
    if (csum) {
        u16 c = (u16)~fold(sum16(udp.data(), udp.size(), pseudo6(ip.data(), (unsigned)udp.size())));
        if (!c)
            c = 0xffff;
        if (csum < 0)
            c ^= 0x8000;
        udp[6] = (u8)(c >> 8);
        udp[7] = (u8)c;
    }
    return cat({ip, ext, udp});
}

struct udp6_offload_test : path_env {
    record_handler rx;
    net_device *dev = nullptr;
    napi_context napi{};

    static int no_poll(napi_context *, int) { return 0; }

    static void SetUpTestSuite()
    {
        if (!gro_find_receive_by_type(cpu_to_be16(ETH_P_IPV6))) {
            ASSERT_EQ(ipv6_offload_init(), 0);
        }
        if (!inet6_offloads[IPPROTO_UDP]) {
            ASSERT_EQ(udp6_offload_init(), 0);
        }
    }
    void SetUp() override
    {
        path_env::SetUp();
        dev = make_dev();
        dev->features |= NETIF_F_GRO | NETIF_F_GRO_FRAGLIST;
        netif_napi_add(dev, &napi, no_poll, 64);
        rx.add(ETH_P_IPV6);
    }
    void TearDown() override
    {
        gro_pending_flush(&napi);
        __netif_napi_del(&napi);
        __dev_remove_pack(&rx.pt);
        rx.drop_all();
        path_env::TearDown();
    }

    // A UDP socket's send with a segment size as IPv6 output hands it to
    // the device: headers linear, the UDP checksum field the pseudo-header seed.
    skbuff *udp_gso(const bytes &pkt, unsigned hdrs, unsigned mss)
    {
        skbuff *skb = from_bytes(cat({eth_hdr(ETH_P_IPV6), pkt}), 64, ETH_HLEN + hdrs, 1000);
        skb->dev = dev;
        skb->protocol = cpu_to_be16(ETH_P_IPV6);
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, ETH_HLEN);
        skb_set_transport_header(skb, (int)(ETH_HLEN + hdrs - 8));
        u8 *uh = skb_transport_header(skb);
        const u16 seed = fold(pseudo6(skb_network_header(skb), (unsigned)pkt.size() - (hdrs - 8)));
        uh[6] = (u8)(seed >> 8);
        uh[7] = (u8)seed;
        skb->ip_summed = ip_summed_partial;
        skb->csum_start = (u16)(uh - skb->head);
        skb->csum_offset = 6;
        skb_sinfo(skb)->gso_size = (u16)mss;
        skb_sinfo(skb)->gso_type = SKB_GSO_UDP_L4;
        return skb;
    }
    // A received packet ready for the UDP record: the IPv6 walk done.
    skbuff *at_udp(const bytes &pkt, int summed, int level, unsigned cnt)
    {
        skbuff *skb = from_bytes(pkt);
        skb->dev = dev;
        gro_control_block *cb = skb_gro_cb(skb);
        memset(cb, 0, sizeof *cb);
        cb->data_offset = 40;
        cb->csum_cnt = (u16)cnt;
        skb->ip_summed = (u8)summed;
        skb->csum_level = (u8)level;
        return skb;
    }
};

TEST_F(udp6_offload_test, a_segment_size_send_leaves_as_datagrams_with_lengths_and_checksums)
{
    const bytes hbh = ipv6_opt_hdr(IPPROTO_UDP);
    for (bool with_hbh : {false, true}) {
        for (netdev_features_t features : {NETIF_F_SG, NETIF_F_SG | NETIF_F_HW_CSUM}) {
            SCOPED_TRACE(std::to_string(with_hbh) + " " + std::to_string(features));
            const bytes pkt = udp6_packet(10 * 1000, 0, 3, with_hbh ? hbh : bytes{});
            const unsigned hdrs = with_hbh ? 56 : 48;
            skbuff *skb = udp_gso(pkt, hdrs, 1000);
            skbuff *segs = __skb_gso_segment(skb, features, true);
            ASSERT_FALSE(IS_ERR_OR_NULL(segs)) << PTR_ERR(segs);
            unsigned i = 0;
            for (skbuff *s = segs; s; s = s->next, i++) {
                SCOPED_TRACE(i);
                ASSERT_LT(i, 10u);
                std::vector<u8> v = skb_bytes(s);
                ASSERT_EQ(v.size(), ETH_HLEN + hdrs + 1000);
                const u8 *ip = v.data() + ETH_HLEN, *uh = ip + hdrs - 8;
                EXPECT_EQ(ip[4] << 8 | ip[5], (int)(hdrs - 40 + 1000)) << "payload length";
                EXPECT_EQ(uh[4] << 8 | uh[5], 1008) << "UDP length";
                EXPECT_EQ(memcmp(uh + 8, pkt.data() + hdrs + i * 1000, 1000), 0);
                if (features & NETIF_F_HW_CSUM) {
                    EXPECT_EQ(s->ip_summed, ip_summed_partial);
                    EXPECT_EQ(uh[6] << 8 | uh[7], fold(pseudo6(ip, 1008)));
                } else {
                    EXPECT_EQ(fold(sum16(uh, 1008, pseudo6(ip, 1008))), 0xffff) << "UDP checksum";
                }
            }
            EXPECT_EQ(i, 10u);
            kfree_skb_list(segs);
            kfree_skb(skb);
        }
    }
    // One segment's worth is not a segmentation send.
    skbuff *skb = udp_gso(udp6_packet(1000, 0), 48, 1008);
    EXPECT_EQ(PTR_ERR(__skb_gso_segment(skb, NETIF_F_SG, true)), -EINVAL);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(udp6_offload_test, receive_checksum_rules)
{
    struct csum_case {
        const char *name;
        int csum; // 1 right, 0 zero, -1 wrong
        int summed, level;
        unsigned cnt; // device-verified levels left
        bool accepted;
        int summed_after, level_after;
        unsigned cnt_after;
        bool complete_valid; // a complete sum recorded for later layers
    };
    const csum_case cases[] = {
        {"a right sum is checked and marked", 1, ip_summed_none, 0, 0, true, ip_summed_unnecessary, 0, 0, true},
        {"a zero sum is not checked, only marked", 0, ip_summed_none, 0, 0, true, ip_summed_unnecessary, 0, 0, false},
        {"a zero sum consumes a device level", 0, ip_summed_unnecessary, 1, 2, true, ip_summed_unnecessary, 1, 1,
         false},
        {"a device level covers a wrong sum", -1, ip_summed_unnecessary, 0, 1, true, ip_summed_unnecessary, 0, 0,
         true},
        {"a wrong sum is refused", -1, ip_summed_none, 0, 0, false, ip_summed_none, 0, 0, true},
        {"a marked packet gains a level", 1, ip_summed_unnecessary, 2, 0, true, ip_summed_unnecessary, 3, 0, true},
        {"a device level on an unmarked packet is consumed alone", -1, ip_summed_none, 0, 1, true, ip_summed_none, 0,
         0, true},
        {"a sum left to a device is not checked", -1, ip_summed_partial, 0, 0, true, ip_summed_partial, 0, 0, true},
    };
    // Without fragment lists and sockets every packet ends flushed here.
    dev->features &= ~NETIF_F_GRO_FRAGLIST;
    for (const csum_case &c : cases) {
        SCOPED_TRACE(c.name);
        skbuff *skb = at_udp(udp6_packet(100, c.csum), c.summed, c.level, c.cnt);
        skb_set_network_header(skb, 0);
        gro_control_block *cb = skb_gro_cb(skb);
        // Marks of other layers beside the checksum state stay as they were.
        cb->recursion_counter = 5;
        cb->is_atomic = 1;
        cb->encap_mark = 1;
        LIST_HEAD(head);
        EXPECT_EQ(udp6_gro_receive(&head, skb), nullptr);
        // Past the checksum the packet is marked IPv6; a refusal stops before.
        EXPECT_EQ(cb->is_ipv6, c.accepted ? 1 : 0);
        EXPECT_EQ(cb->recursion_counter, 5);
        EXPECT_EQ(cb->is_atomic, 1);
        EXPECT_EQ(cb->encap_mark, 1);
        EXPECT_EQ(cb->same_flow, 0);
        EXPECT_EQ(cb->flush, 1) << "no socket and no fragment lists: nothing to merge with";
        EXPECT_EQ(skb->ip_summed, c.summed_after);
        EXPECT_EQ(skb->csum_level, c.level_after);
        EXPECT_EQ(cb->csum_cnt, c.cnt_after);
        EXPECT_EQ(cb->csum_valid, c.complete_valid ? 1 : 0);
        // A consumed device level leaves the folded pseudo-header sum as
        // the complete sum, against a byte model.
        if (c.cnt && c.csum) {
            EXPECT_EQ(cb->csum, (u32)(u16)~fold(pseudo6(skb->data, 108)));
        }
        kfree_skb(skb);
    }
    // A packet already flushed is marked without its checksum looked at.
    skbuff *skb = at_udp(udp6_packet(100, -1), ip_summed_unnecessary, 0, 1);
    skb_set_network_header(skb, 0);
    gro_control_block *cb = skb_gro_cb(skb);
    cb->flush = 1;
    LIST_HEAD(head);
    EXPECT_EQ(udp6_gro_receive(&head, skb), nullptr);
    EXPECT_EQ(cb->is_ipv6, 1);
    EXPECT_EQ(cb->csum_cnt, 1);
    EXPECT_EQ(cb->csum_valid, 0);
    EXPECT_EQ(skb->csum_level, 0);
    kfree_skb(skb);
    expect_no_leaks();
}

// The UDP header is made linear when it is not, and a packet too short to
// hold one is flushed before its checksum or the IPv6 mark is touched.
TEST_F(udp6_offload_test, a_header_outside_the_linear_area_is_pulled_and_a_short_one_flushed)
{
    dev->features &= ~NETIF_F_GRO_FRAGLIST;
    const bytes pkt = udp6_packet(100, 1);
    for (unsigned linear : {40u, 44u, 47u}) {
        SCOPED_TRACE(linear);
        skbuff *skb = from_bytes(pkt, 64, linear);
        skb->dev = dev;
        gro_control_block *cb = skb_gro_cb(skb);
        memset(cb, 0, sizeof *cb);
        cb->data_offset = 40;
        cb->csum_cnt = 1;
        skb->ip_summed = ip_summed_unnecessary;
        skb_set_network_header(skb, 0);
        LIST_HEAD(head);
        EXPECT_EQ(udp6_gro_receive(&head, skb), nullptr);
        EXPECT_GE(skb_headlen(skb), 48u);
        EXPECT_EQ(memcmp(skb->data + 40, pkt.data() + 40, 8), 0);
        EXPECT_EQ(cb->is_ipv6, 1);
        EXPECT_EQ(cb->csum_cnt, 0) << "the device level is consumed";
        EXPECT_EQ(cb->flush, 1) << "no socket and no fragment lists";
        kfree_skb(skb);
    }
    const bytes cut(pkt.begin(), pkt.begin() + 44);
    skbuff *skb = at_udp(cut, ip_summed_unnecessary, 0, 1);
    skb_set_network_header(skb, 0);
    gro_control_block *cb = skb_gro_cb(skb);
    LIST_HEAD(head);
    EXPECT_EQ(udp6_gro_receive(&head, skb), nullptr);
    EXPECT_EQ(cb->flush, 1);
    EXPECT_EQ(cb->is_ipv6, 0);
    EXPECT_EQ(cb->csum_cnt, 1) << "no checksum work on a short packet";
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(udp6_offload_test, a_fragment_list_keeps_the_checksum_level_within_three)
{
    struct level_case {
        int summed, level;
        int level_after;
    };
    const level_case cases[] = {
        {ip_summed_none, 0, 1}, // checked here, then one level for the list
        {ip_summed_unnecessary, 0, 1},
        {ip_summed_unnecessary, 3, 3},
    };
    for (const level_case &c : cases) {
        SCOPED_TRACE(c.level);
        for (int i = 0; i < 3; i++) {
            skbuff *skb = from_bytes(cat({eth_hdr(ETH_P_IPV6), udp6_packet(100, 1, (u8)i)}), 66);
            skb->protocol = eth_type_trans(skb, dev);
            skb->hash = 7;
            skb->ip_summed = (u8)c.summed;
            skb->csum_level = (u8)c.level;
            (void)napi_gro_receive(&napi, skb);
        }
        napi_gro_flush(&napi, false);
        gro_pending_flush(&napi);
        ASSERT_EQ(rx.seen.size(), 1u);
        skbuff *big = rx.seen[0];
        EXPECT_EQ(big->len, 48u + 300);
        EXPECT_EQ(skb_sinfo(big)->gso_segs, 3);
        EXPECT_EQ(big->ip_summed, ip_summed_unnecessary);
        EXPECT_EQ(big->csum_level, c.level_after);
        rx.drop_all();
    }
}

TEST_F(udp6_offload_test, completion_leaves_the_seed_for_resegmentation)
{
    // No socket anywhere: the merged datagrams are left for the device.
    udp_hash_slot slots[2 * 8] = {};
    const struct udp_table saved = udp_table;
    udp_table.hash = slots;
    udp_table.hash2 = slots + 8;
    udp_table.mask = 7;
    udp_table.log = 3;
    for (bool zero : {false, true}) {
        SCOPED_TRACE(zero);
        bytes pkt = udp6_packet(3000, zero ? 0 : 1);
        skbuff *skb = from_bytes(pkt);
        skb->dev = dev;
        skb_set_network_header(skb, 0);
        gro_control_block *cb = skb_gro_cb(skb);
        memset(cb, 0, sizeof *cb);
        cb->count = 3;
        ASSERT_EQ(udp6_gro_complete(skb, 40), 0);
        const u8 *uh = skb->data + 40;
        EXPECT_EQ(uh[4] << 8 | uh[5], 3008);
        EXPECT_EQ(uh[6] << 8 | uh[7], zero ? 0 : fold(pseudo6(skb->data, 3008)));
        EXPECT_EQ(skb->ip_summed, ip_summed_partial);
        EXPECT_EQ(skb->csum_start, (u16)(uh - skb->head));
        EXPECT_EQ(skb->csum_offset, 6);
        EXPECT_EQ(skb_sinfo(skb)->gso_segs, 3);
        EXPECT_TRUE(skb_sinfo(skb)->gso_type & SKB_GSO_UDP_L4);
        kfree_skb(skb);
    }
    udp_table = saved;
    expect_no_leaks();
}

} // namespace

// Software segmentation: shared pages with scatter-gather, linear segments
// with their software sums without it, the fragment limit, partial
// segmentation, fragment-list chains and the per-segment size checks.
#include <algorithm>
#include <string>
#include "skb_test.h"
#include <morvu/err.h>
#include <morvu/errno.h>
#include "../../../net/core/skb_internal.h"

namespace {

constexpr unsigned int HDRS = ETH_HLEN + 20 + 20;

struct skb_gso_test : skb_env {
    bytes frame;

    // Ethernet/IPv4/TCP headers linear, payload in fragments of frag
    // bytes, data at the payload as the protocol callbacks leave it.
    skbuff *tcp_gso(unsigned int payload_len, unsigned int mss, unsigned int frag)
    {
        frame = cat({eth_hdr(ETH_P_IP), ipv4_hdr(IPPROTO_TCP, 0x0a000001, 0x0a000002, 20 + payload_len),
                     tcp_hdr(1000, 80), payload(payload_len)});
        skbuff *skb = from_bytes(frame, 64, HDRS, frag);
        skb->protocol = cpu_to_be16(ETH_P_IP);
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, ETH_HLEN);
        skb_set_transport_header(skb, ETH_HLEN + 20);
        skb_gso_area(skb)->offset = skb->mac_hdr; // not tunnelled
        skb_sinfo(skb)->gso_size = (u16)mss;
        skb_sinfo(skb)->gso_type = SKB_GSO_TCPV4;
        skb_pull(skb, HDRS);
        return skb;
    }

    static int chain_len(skbuff *segs)
    {
        int n = 0;
        for (; segs; segs = segs->next)
            n++;
        return n;
    }
};

TEST_F(skb_gso_test, scatter_gather_segments_share_the_pages)
{
    skbuff *skb = tcp_gso(3000, 1448, 1000);
    struct page *p0 = skb_sinfo(skb)->frags[0].page, *p1 = skb_sinfo(skb)->frags[1].page;
    int refs = page_ref_count(p1);
    skbuff *segs = skb_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM);
    ASSERT_FALSE(IS_ERR(segs));
    EXPECT_EQ(chain_len(segs), 3);
    unsigned int want[] = {1448, 1448, 104}, at = 0;
    int i = 0;
    skbuff *last = nullptr;
    for (skbuff *s = segs; s; s = s->next, i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s->len, HDRS + want[i]);
        EXPECT_EQ(skb_headlen(s), HDRS) << "only headers are copied";
        std::vector<u8> v = skb_bytes(s);
        EXPECT_EQ(memcmp(v.data(), frame.data(), HDRS), 0);
        EXPECT_EQ(memcmp(v.data() + HDRS, frame.data() + HDRS + at, want[i]), 0);
        EXPECT_EQ(s->mac_hdr + HDRS, (unsigned)(skb_transport_header(s) - s->head) + 20);
        at += want[i];
        last = s;
    }
    EXPECT_EQ(segs->prev, last);
    EXPECT_EQ(skb_sinfo(segs)->frags[0].page, p0);
    EXPECT_EQ(page_ref_count(p1), refs + 2) << "the second page serves two segments";
    kfree_skb_list(segs);
    kfree_skb(skb);
    expect_no_leaks();
}

// More segments than one batch of buffers holds: every segment still
// gets its own headers and its stretch of the payload, in order.
TEST_F(skb_gso_test, a_long_cut_takes_its_buffers_in_batches)
{
    constexpr unsigned int mss = 100, n = 2 * SKB_ALLOC_BATCH_MAX + 5;
    skbuff *skb = tcp_gso(n * mss - 30, mss, 1000);
    skbuff *segs = skb_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM);
    ASSERT_FALSE(IS_ERR(segs));
    EXPECT_EQ(chain_len(segs), (int)n);
    unsigned int at = 0, i = 0;
    skbuff *last = nullptr;
    for (skbuff *s = segs; s; s = s->next, i++) {
        SCOPED_TRACE(i);
        const unsigned int want = i + 1 < n ? mss : mss - 30;
        ASSERT_EQ(s->len, HDRS + want);
        EXPECT_EQ(skb_headlen(s), HDRS);
        EXPECT_EQ(s->charged_size, segs->charged_size - (segs->paged_len - s->paged_len));
        std::vector<u8> v = skb_bytes(s);
        EXPECT_EQ(memcmp(v.data(), frame.data(), HDRS), 0);
        EXPECT_EQ(memcmp(v.data() + HDRS, frame.data() + HDRS + at, want), 0);
        at += want;
        last = s;
    }
    EXPECT_EQ(segs->prev, last);
    kfree_skb_list(segs);
    kfree_skb(skb);
    expect_no_leaks();
}

// The header-only run and the general loop make the same segments from
// the same source: lengths, charges, header fields, bytes, fragments and
// the page references they take, also where the source's linear payload
// sends the first segments through the general loop, where fragments end
// inside segments, where a single segment is cut, and for headers of each
// length modulo 4 on aligned and unaligned starts.
TEST_F(skb_gso_test, the_header_run_and_the_general_loop_agree)
{
    static constexpr int marked = -1, none = -2;
    struct cut_case {
        unsigned int payload, mss, frag, linear_payload;
        bool shared;
        unsigned int lead, headroom; // bytes of link header before the Ethernet one
        bool ext = false;            // the source holds an extension each segment references
        unsigned long dst_ref = 0, conntrack_ref = 0; // copied as they are: a borrowed route, a bare state
        // The source's mark and priority set (marked), or every word a
        // fresh record holds as zero left zero but the one at this offset
        // (none: all of them zero).
        int word = marked;
    };
    static const cut_case cases[] = {
        {3000, 1448, 1000, 0, false, 0, 64},     {3000, 1448, 1000, 1500, false, 0, 64},
        {4000, 100, 1000, 0, true, 0, 64},       {119, 50, 7, 0, false, 0, 64},
        {119, 50, 7, 60, false, 0, 64},          {500, 1448, 200, 0, false, 0, 64},
        {16 * 4096, 1472, 4096, 0, true, 0, 64}, {3000, 1000, 1000, 0, false, 1, 64},
        {3000, 1000, 1000, 0, false, 2, 64},     {3000, 1000, 1000, 0, false, 3, 64},
        {3000, 1000, 1000, 0, false, 0, 63},     {3000, 1000, 1000, 0, false, 80, 64},
        {16 * 4096, 1472, 4096, 0, true, 0, 64, true},
        {3000, 1000, 1000, 0, false, 0, 64, false, 0x1000 | 1},
        {3000, 1000, 1000, 0, false, 0, 64, false, 0, 2},
        // Words a source often leaves zero, each group's first and last
        // word alone set.
        {16 * 4096, 1472, 4096, 0, true, 0, 64, false, 0, 0, none},
        {3000, 1000, 1000, 0, false, 0, 64, false, 0, 0, none},
        {3000, 1000, 1000, 0, false, 0, 64, false, 0, 0, (int)offsetof(skbuff, tstamp)},
        {3000, 1000, 1000, 0, false, 0, 64, false, 0, 0, (int)offsetof(skbuff, tstamp) + 4},
        {3000, 1000, 1000, 0, false, 0, 64, false, 0, 0, (int)offsetof(skbuff, control_block) + 28},
        {3000, 1000, 1000, 0, false, 0, 64, false, 0, 0, (int)offsetof(skbuff, priority)},
        {3000, 1000, 1000, 0, false, 0, 64, false, 0, 0, (int)offsetof(skbuff, iif)},
        {3000, 1000, 1000, 0, false, 0, 64, false, 0, 0, (int)offsetof(skbuff, hash)},
        {3000, 1000, 1000, 0, false, 0, 64, false, 0, 0, (int)offsetof(skbuff, mark)},
        {3000, 1000, 1000, 0, false, 0, 64, false, 0, 0, (int)offsetof(skbuff, inner_net_hdr)},
    };
    for (const cut_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.payload << "/" << c.mss << "/" << c.frag << "/" << c.linear_payload << "/"
                                        << c.lead << "/" << c.headroom << " word " << c.word);
        skbuff *src[2];
        for (skbuff *&skb : src) {
            skb = tcp_gso(c.payload, c.mss, c.frag);
            if (c.linear_payload || c.lead || c.headroom != 64) {
                // The same frame again with the case's linear payload, lead
                // bytes and headroom.
                kfree_skb(skb);
                bytes led = cat({bytes(c.lead, 0xab), frame});
                skb = from_bytes(led, c.headroom, c.lead + HDRS + c.linear_payload, c.frag);
                skb->protocol = cpu_to_be16(ETH_P_IP);
                skb_reset_mac_header(skb);
                skb_set_network_header(skb, (int)(c.lead + ETH_HLEN));
                skb_set_transport_header(skb, (int)(c.lead + ETH_HLEN + 20));
                skb_gso_area(skb)->offset = skb->mac_hdr;
                skb_sinfo(skb)->gso_size = (u16)c.mss;
                skb_sinfo(skb)->gso_type = SKB_GSO_TCPV4;
                skb_pull(skb, c.lead + HDRS);
            }
            if (c.shared)
                skb_sinfo(skb)->txflags |= SKBTX_SHARED_FRAG;
            if (c.word == marked) {
                skb->mark = 77;
                skb->priority = 5;
            } else {
                // The fixture's source holds none of them.
                const auto zero = [skb](size_t from, size_t to) {
                    const u8 *r = reinterpret_cast<const u8 *>(skb);
                    return std::all_of(r + from, r + to, [](u8 b) { return b == 0; });
                };
                EXPECT_TRUE(zero(offsetof(skbuff, tstamp), offsetof(skbuff, control_block) + SKB_GSO_CB_OFFSET));
                EXPECT_TRUE(zero(offsetof(skbuff, priority), offsetof(skbuff, protocol)));
                if (c.word != none) {
                    const u32 v = 0x5a000001;
                    memcpy(reinterpret_cast<u8 *>(skb) + c.word, &v, sizeof(v));
                }
            }
            if (c.ext) {
                ASSERT_NE(skb_ext_add(skb, skb_ext_bridge), nullptr);
            }
            skb->dst_ref = c.dst_ref;
            skb->conntrack_ref = c.conntrack_ref;
        }
        skbuff *fast = skb_segment(src[0], NETIF_F_SG | NETIF_F_HW_CSUM);
        skbuff *slow = skb_segment_without_runs(src[1], NETIF_F_SG | NETIF_F_HW_CSUM);
        ASSERT_FALSE(IS_ERR(fast));
        ASSERT_FALSE(IS_ERR(slow));
        EXPECT_EQ(chain_len(fast), chain_len(slow));
        EXPECT_EQ(chain_len(fast), (int)((c.payload + c.mss - 1) / c.mss));
        int n = 0;
        skbuff *a = fast, *b = slow;
        for (; a && b; a = a->next, b = b->next, n++) {
            SCOPED_TRACE(n);
            EXPECT_EQ(memcmp(reinterpret_cast<u8 *>(a) + offsetof(skbuff, tstamp),
                             reinterpret_cast<u8 *>(b) + offsetof(skbuff, tstamp),
                             offsetof(skbuff, tail) - offsetof(skbuff, tstamp)),
                      0);
            EXPECT_EQ(a->dev, b->dev);
            EXPECT_EQ(a->sk, b->sk);
            // Each segment carries the source's route, connection and extension flag.
            EXPECT_EQ(a->dst_ref, c.dst_ref);
            EXPECT_EQ(a->conntrack_ref, c.conntrack_ref);
            EXPECT_EQ(a->ext_active != 0, c.ext);
            EXPECT_EQ(a->charged_size, b->charged_size);
            EXPECT_EQ(skb_headroom(a), skb_headroom(b));
            EXPECT_EQ(skb_headlen(a), skb_headlen(b));
            EXPECT_EQ(skb_end_offset(a), skb_end_offset(b));
            EXPECT_EQ(refcount_read(&a->users), refcount_read(&b->users));
            EXPECT_EQ(skb_bytes(a), skb_bytes(b));
            const skb_shinfo *sa = skb_sinfo(a), *sb = skb_sinfo(b);
            EXPECT_EQ(memcmp(sa, sb, offsetof(skb_shinfo, data_refs)), 0);
            EXPECT_EQ(atomic_read(&sa->data_refs), atomic_read(&sb->data_refs));
            // The extension pointer means something only while one is active.
            if (c.ext) {
                EXPECT_EQ(a->ext, src[0]->ext);
                EXPECT_EQ(b->ext, src[1]->ext);
            }
            ASSERT_EQ(sa->nr_frags, sb->nr_frags);
            for (int k = 0; k < sa->nr_frags; k++) {
                EXPECT_EQ(sa->frags[k].offset, sb->frags[k].offset);
                EXPECT_EQ(sa->frags[k].size, sb->frags[k].size);
            }
        }
        EXPECT_FALSE(a || b);
        EXPECT_EQ(fast->prev->next, nullptr);
        EXPECT_EQ(slow->prev->next, nullptr);
        const skb_shinfo *s0 = skb_sinfo(src[0]), *s1 = skb_sinfo(src[1]);
        ASSERT_EQ(s0->nr_frags, s1->nr_frags);
        for (int k = 0; k < s0->nr_frags; k++)
            EXPECT_EQ(page_ref_count(s0->frags[k].page), page_ref_count(s1->frags[k].page)) << k;
        if (c.ext) {
            // One reference a segment, besides the source's own.
            EXPECT_EQ(refcount_read(&src[0]->ext->refs), 1u + (unsigned)chain_len(fast));
            EXPECT_EQ(refcount_read(&src[1]->ext->refs), 1u + (unsigned)chain_len(slow));
        }
        kfree_skb_list(fast);
        kfree_skb_list(slow);
        for (skbuff *skb : src)
            kfree_skb(skb);
        expect_no_leaks();
    }
}

// A source of headers alone still makes its one segment of headers, with
// header runs allowed or not (a run cuts payload only).
TEST_F(skb_gso_test, a_source_without_payload_makes_one_header_segment)
{
    for (bool runs : {true, false}) {
        SCOPED_TRACE(runs);
        skbuff *skb = tcp_gso(0, 100, 1000);
        skbuff *segs = runs ? skb_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM)
                            : skb_segment_without_runs(skb, NETIF_F_SG | NETIF_F_HW_CSUM);
        ASSERT_FALSE(IS_ERR(segs));
        ASSERT_EQ(chain_len(segs), 1);
        EXPECT_EQ(segs->len, HDRS);
        EXPECT_EQ(segs->prev, segs);
        EXPECT_EQ(skb_bytes(segs), std::vector<u8>(frame.begin(), frame.begin() + HDRS));
        kfree_skb_list(segs);
        kfree_skb(skb);
        expect_no_leaks();
    }
}

// An allocation failing anywhere in the cut, inside a batch or between
// batches, ends it with -ENOMEM and leaves nothing behind.
TEST_F(skb_gso_test, an_allocation_failure_mid_cut_frees_every_buffer)
{
    constexpr unsigned int mss = 100, n = SKB_ALLOC_BATCH_MAX + 4;
    for (int after : {0, 1, 2, 7, 2 * (int)SKB_ALLOC_BATCH_MAX + 1, 2 * (int)n - 1}) {
        SCOPED_TRACE(after);
        skbuff *skb = tcp_gso(n * mss, mss, 1000);
        seam_fail_allocations_after(after);
        skbuff *segs = skb_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM);
        seam_fail_allocations_after(-1);
        ASSERT_TRUE(IS_ERR(segs));
        EXPECT_EQ(PTR_ERR(segs), -ENOMEM);
        kfree_skb(skb);
        expect_no_leaks();
    }
}

TEST_F(skb_gso_test, without_offloads_each_segment_is_linear_with_its_sum)
{
    skbuff *skb = tcp_gso(3000, 1448, 1000);
    skbuff *segs = skb_segment(skb, 0);
    ASSERT_FALSE(IS_ERR(segs));
    unsigned int at = HDRS;
    for (skbuff *s = segs; s; s = s->next) {
        EXPECT_FALSE(skb_is_nonlinear(s));
        EXPECT_EQ(s->ip_summed, ip_summed_none);
        unsigned int n = s->len - HDRS;
        EXPECT_TRUE(csum_same(skb_gso_area(s)->csum, csum_partial(frame.data() + at, (int)n, 0)));
        EXPECT_EQ(skb_gso_area(s)->csum_start, skb_headroom(s) + HDRS);
        at += n;
    }
    EXPECT_EQ(at, frame.size());
    kfree_skb_list(segs);
    // Scatter-gather without checksum: paged segments, software sums too.
    skb_pull(skb, HDRS); // segmentation leaves data at the link header
    segs = skb_segment(skb, NETIF_F_SG);
    ASSERT_FALSE(IS_ERR(segs));
    EXPECT_TRUE(skb_is_nonlinear(segs));
    EXPECT_TRUE(csum_same(skb_gso_area(segs)->csum, csum_partial(frame.data() + HDRS, 1448, 0)));
    kfree_skb_list(segs);
    kfree_skb(skb);
    expect_no_leaks();
}

// Each segment's headers where its offsets say, followed by its share of
// the payload: a head holding payload beyond its headers (copied into the
// first segments), and payload in fragment-list members whose room before
// the data differs from the head's (reused, their offsets moved).
TEST_F(skb_gso_test, segments_keep_headers_at_their_offsets)
{
    struct layout {
        const char *name;
        unsigned int linear, member_room;
    };
    const layout cases[] = {
        {"payload in the head and fragments", HDRS + 2000, 0},
        {"payload in members with more room", HDRS, 200},
        {"payload in members with less room", HDRS, 16},
    };
    constexpr unsigned int mss = 1448, payload_len = 3 * mss;
    for (const layout &c : cases) {
        SCOPED_TRACE(c.name);
        skbuff *skb = tcp_gso(payload_len, mss, 1000);
        if (c.linear != HDRS || c.member_room) {
            kfree_skb(skb);
            skb = c.member_room ? from_bytes(bytes(frame.begin(), frame.begin() + HDRS), 64)
                                : from_bytes(frame, 64, c.linear, 1000);
            if (c.member_room) {
                for (unsigned int at = HDRS; at < frame.size(); at += mss) {
                    bytes part(frame.begin() + at, frame.begin() + at + mss);
                    add_member(skb, from_bytes(part, c.member_room));
                }
            }
            skb->protocol = cpu_to_be16(ETH_P_IP);
            skb_reset_mac_header(skb);
            skb_set_network_header(skb, ETH_HLEN);
            skb_set_transport_header(skb, ETH_HLEN + 20);
            skb_gso_area(skb)->offset = skb->mac_hdr;
            skb_sinfo(skb)->gso_size = (u16)mss;
            skb_sinfo(skb)->gso_type = SKB_GSO_TCPV4;
            skb_pull(skb, HDRS);
        }
        ASSERT_EQ(skb->len, payload_len);
        skbuff *segs = skb_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM);
        ASSERT_FALSE(IS_ERR(segs));
        EXPECT_EQ(chain_len(segs), 3);
        unsigned int at = HDRS;
        for (skbuff *s = segs; s; s = s->next) {
            ASSERT_EQ(s->len, HDRS + mss);
            EXPECT_EQ(skb_mac_header(s), s->data);
            EXPECT_EQ(skb_network_header(s), s->data + ETH_HLEN);
            EXPECT_EQ(skb_transport_header(s), s->data + ETH_HLEN + 20);
            EXPECT_EQ(s->link_hdr_len, ETH_HLEN);
            std::vector<u8> v = skb_bytes(s);
            EXPECT_EQ(memcmp(v.data(), frame.data(), HDRS), 0);
            EXPECT_EQ(memcmp(v.data() + HDRS, frame.data() + at, mss), 0);
            at += mss;
        }
        EXPECT_EQ(at, frame.size());
        kfree_skb_list(segs);
        kfree_skb(skb);
    }
    expect_no_leaks();
}

TEST_F(skb_gso_test, a_segment_needing_an_18th_fragment_fails_cleanly)
{
    // Ten fragments in the head and ten in a fragment-list member.
    skbuff *skb = tcp_gso(1000, 2000, 100);
    skbuff *member = alloc_skb(0, GFP_KERNEL);
    for (int i = 0; i < 10; i++)
        add_frag(member, 100);
    add_member(skb, member);
    ASSERT_EQ(skb_sinfo(skb)->nr_frags, 10);
    seam_log_clear();
    skbuff *segs = skb_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM);
    ASSERT_TRUE(IS_ERR(segs));
    EXPECT_EQ(PTR_ERR(segs), -EINVAL);
    EXPECT_TRUE(log_has("skbuff: skb_segment: too many frags: "));
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skb_gso_test, unknown_network_protocol_is_refused)
{
    skbuff *skb = tcp_gso(100, 50, 100);
    skb->protocol = 0;
    EXPECT_EQ(PTR_ERR(skb_segment(skb, NETIF_F_SG)), -EINVAL);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skb_gso_test, partial_segments_carry_their_unit_count)
{
    skbuff *skb = tcp_gso(350, 100, 4096);
    skbuff *segs = skb_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_GSO_PARTIAL);
    ASSERT_FALSE(IS_ERR(segs));
    ASSERT_EQ(chain_len(segs), 2);
    EXPECT_EQ(segs->len, HDRS + 300);
    EXPECT_EQ(skb_sinfo(segs)->gso_size, 100u);
    EXPECT_EQ(skb_sinfo(segs)->gso_segs, 3u);
    EXPECT_TRUE(skb_sinfo(segs)->gso_type & SKB_GSO_PARTIAL);
    EXPECT_EQ(skb_gso_area(segs)->offset, (s32)(skb_headroom(segs) + HDRS));
    EXPECT_EQ(skb_sinfo(segs->next)->gso_size, 0u) << "the short last segment is a plain packet";
    kfree_skb_list(segs);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skb_gso_test, fragment_list_chain_splits_into_its_members)
{
    auto packet = [&](uint8_t src_last, unsigned int n) {
        bytes f = cat({eth_hdr(ETH_P_IP, 1, src_last), ipv4_hdr(IPPROTO_UDP, 0x0a000001, 0x0a000002, 8 + n),
                       udp_hdr(5, 6, 8 + n), payload(n, src_last)});
        skbuff *s = from_bytes(f, 64);
        s->protocol = cpu_to_be16(ETH_P_IP);
        skb_reset_mac_header(s);
        skb_set_network_header(s, ETH_HLEN);
        skb_set_transport_header(s, ETH_HLEN + 20);
        skb_pull(s, ETH_HLEN + 28);
        return s;
    };
    skbuff *head = packet(9, 100);
    skb_gso_area(head)->offset = head->mac_hdr;
    skbuff *m[3];
    for (int i = 0; i < 3; i++) {
        m[i] = packet((uint8_t)(20 + i), 50 + i);
        add_member(head, m[i]);
    }
    skb_sinfo(head)->gso_size = GSO_BY_FRAGS;
    skb_sinfo(head)->gso_type = SKB_GSO_FRAGLIST;
    // The transport-to-network distance plus each member's linear length.
    EXPECT_TRUE(skb_gso_validate_network_len(head, 20 + 52));
    EXPECT_FALSE(skb_gso_validate_network_len(head, 20 + 51));
    skbuff *r = skb_segment_list(head, NETIF_F_SG, ETH_HLEN);
    ASSERT_EQ(r, head);
    EXPECT_EQ(refcount_read(&head->users), 2u);
    EXPECT_EQ(head->next, m[0]);
    EXPECT_EQ(m[0]->next, m[1]);
    EXPECT_EQ(m[1]->next, m[2]);
    EXPECT_EQ(head->prev, m[2]);
    EXPECT_EQ(head->len, ETH_HLEN + 28 + 100u);
    EXPECT_EQ(skb_sinfo(head)->gso_size, 0u);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m[i]->len, ETH_HLEN + 28 + 50u + i);
        EXPECT_EQ(memcmp(m[i]->data, head->data, ETH_HLEN), 0) << "the head's link header";
        EXPECT_EQ(m[i]->data[ETH_HLEN + 28], (uint8_t)(20 + i)) << "its own payload";
    }
    kfree_skb_list(head); // drops the extra reference and frees the members
    kfree_skb(head);
    expect_no_leaks();
}

TEST_F(skb_gso_test, size_checks_count_headers_and_the_segment)
{
    skbuff *skb = tcp_gso(3000, 1448, 1000);
    EXPECT_TRUE(skb_gso_validate_network_len(skb, 1488));
    EXPECT_FALSE(skb_gso_validate_network_len(skb, 1487));
    EXPECT_TRUE(skb_gso_validate_mac_len(skb, 1502));
    EXPECT_FALSE(skb_gso_validate_mac_len(skb, 1501));
    kfree_skb(skb);
    expect_no_leaks();
}

} // namespace

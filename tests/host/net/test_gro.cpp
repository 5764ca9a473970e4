// Receive offload on the host: buckets and their eight-packet limit, the
// do-not-merge mark, merging through an offload record, completion with and
// without a complete callback, the pending batch, only-old flushes on a fake
// clock, the fragment path with its recycling, checksum completion and the
// cells of tunnel devices.
#include "path_test.h"
#include <array>
#include <vector>
#include <net/gro.h>
#include <morvu/page_alloc.h>
#include <morvu/checksum.h>
#include <net/route.h>

namespace {

constexpr u16 TEST_TYPE = 0x88B5;

struct gro_test : path_env {
    static inline unsigned long now;
    static unsigned long fake_jiffies() { return now; }
    static inline int receives, completes;
    static inline bool merge; // the callback merges into a same-flow held packet
    static inline gro_control_block seen; // the new packet's block as the callback got it
    static inline bool ends_flow;          // the callback returns the first same-flow held packet
    static inline bool consume;            // the callback takes the packet (kept in taken)
    static inline std::vector<skbuff *> taken;
    // Each held packet's same-flow mark and flush as the callback saw them, list order.
    static inline std::vector<std::pair<bool, u16>> held_marks;

    // Merges by hand: the held packet counts the new one, which is freed.
    static skbuff *t_receive(list_head *head, skbuff *skb)
    {
        receives++;
        seen = *skb_gro_cb(skb);
        held_marks.clear();
        for (list_head *pos = head->next; pos != head; pos = pos->next) {
            const gro_control_block *pcb = skb_gro_cb(reinterpret_cast<skbuff *>(pos));
            held_marks.push_back({pcb->same_flow != 0, pcb->flush});
        }
        if (ends_flow || consume) {
            for (list_head *pos = head->next; pos != head; pos = pos->next)
                if (skb_gro_cb(reinterpret_cast<skbuff *>(pos))->same_flow && ends_flow)
                    return reinterpret_cast<skbuff *>(pos);
            if (consume) {
                taken.push_back(skb);
                return ERR_PTR<skbuff>(-EINPROGRESS);
            }
            return nullptr;
        }
        if (!merge)
            return nullptr;
        for (list_head *pos = head->next; pos != head; pos = pos->next) {
            skbuff *p = reinterpret_cast<skbuff *>(pos);
            if (!skb_gro_cb(p)->same_flow)
                continue;
            skb_gro_cb(p)->count++;
            skb_gro_cb(skb)->same_flow = 1;
            skb_gro_cb(skb)->free = GRO_FREE_SKB;
            return nullptr;
        }
        return nullptr;
    }
    static int t_complete(skbuff *, int)
    {
        completes++;
        return 0;
    }

    offload_handler off{};
    record_handler rx;
    net_device *dev = nullptr;
    napi_context napi{};
    int saved_batch = 0;

    static int no_poll(napi_context *, int) { return 0; }

    void SetUp() override
    {
        path_env::SetUp();
        now = 1000;
        napi_jiffies = fake_jiffies;
        receives = completes = 0;
        merge = ends_flow = consume = false;
        taken.clear();
        saved_batch = gro_normal_batch;
        dev = make_dev();
        dev->features |= NETIF_F_GRO;
        netif_napi_add(dev, &napi, no_poll, 64);
        rx.add(TEST_TYPE);
    }
    void use_offload(bool with_complete = true)
    {
        off.type = cpu_to_be16(TEST_TYPE);
        off.gro_receive = t_receive;
        off.gro_complete = with_complete ? t_complete : nullptr;
        dev_add_offload(&off);
    }
    void TearDown() override
    {
        for (skbuff *skb : taken)
            kfree_skb(skb);
        taken.clear();
        gro_pending_flush(&napi);
        __netif_napi_del(&napi);
        if (off.type)
            dev_remove_offload(&off);
        __dev_remove_pack(&rx.pt);
        rx.drop_all();
        gro_normal_batch = saved_batch;
        napi_jiffies = [] { return (unsigned long)jiffies; };
        path_env::TearDown();
    }

    // A frame for the device with the flow hash given.
    skbuff *pkt(u32 hash, u8 dst_last = 1, size_t payload = 46)
    {
        skbuff *skb = frame(dev, cat({eth_hdr(TEST_TYPE, dst_last), bytes(payload, 0x5a)}));
        skb->hash = hash;
        return skb;
    }
    std::vector<skbuff *> pending()
    {
        std::vector<skbuff *> v;
        for (list_head *pos = napi.rx_list.next; pos != &napi.rx_list; pos = pos->next)
            v.push_back(reinterpret_cast<skbuff *>(pos));
        return v;
    }
};

TEST_F(gro_test, nine_flows_in_one_bucket_complete_the_oldest)
{
    use_offload();
    skbuff *first = nullptr;
    for (u32 i = 0; i < 8; i++) {
        skbuff *skb = pkt(8 * (i + 1));
        if (!i)
            first = skb;
        EXPECT_EQ(napi_gro_receive(&napi, skb), GRO_HELD) << i;
    }
    EXPECT_EQ(napi.gro_hash[0].count, 8u);
    EXPECT_EQ(napi.gro_bitmask, 1ul);
    EXPECT_EQ(napi_gro_receive(&napi, pkt(72)), GRO_HELD);
    EXPECT_EQ(napi.gro_hash[0].count, 8u) << "the count stays";
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending()[0], first) << "the oldest went to the pending list";
    EXPECT_EQ(skb_sinfo(first)->gso_size, 0) << "never merged: no segment size";
    EXPECT_EQ(completes, 0) << "an unmerged packet needs no complete callback";

    // A full flush delivers the eight held; the batch of eight goes at once.
    napi_gro_flush(&napi, false);
    EXPECT_EQ(napi.gro_bitmask, 0ul);
    EXPECT_EQ(napi.gro_hash[0].count, 0u);
    EXPECT_EQ(rx.seen.size(), 8u);
    gro_pending_flush(&napi);
    EXPECT_EQ(rx.seen.size(), 9u);
}

TEST_F(gro_test, marked_and_unoffloaded_packets_go_to_the_pending_list_unexamined)
{
    use_offload();
    // A frame for another link address carries the do-not-merge mark.
    skbuff *foreign = pkt(3, 9);
    ASSERT_TRUE(foreign->gro_no_merge);
    EXPECT_EQ(napi_gro_receive(&napi, foreign), GRO_NORMAL);
    EXPECT_EQ(receives, 0);
    dev->features &= ~NETIF_F_GRO;
    EXPECT_EQ(napi_gro_receive(&napi, pkt(3)), GRO_NORMAL);
    EXPECT_EQ(receives, 0);
    dev->features |= NETIF_F_GRO;
    skbuff *ip = frame(dev, cat({eth_hdr(ETH_P_IP), bytes(46, 0x45)}));
    EXPECT_EQ(napi_gro_receive(&napi, ip), GRO_NORMAL) << "no offload record for the type";
    EXPECT_EQ(napi.rx_count, 3);
    EXPECT_EQ(napi.gro_bitmask, 0ul);
    gro_pending_flush(&napi);
    EXPECT_EQ(rx.seen.size(), 2u);
}

TEST_F(gro_test, same_flow_packets_merge_and_complete_with_their_count)
{
    use_offload();
    merge = true;
    skbuff *held = pkt(5);
    EXPECT_EQ(napi_gro_receive(&napi, held), GRO_HELD);
    EXPECT_EQ(napi_gro_receive(&napi, pkt(5)), GRO_MERGED_FREE);
    EXPECT_EQ(napi_gro_receive(&napi, pkt(5)), GRO_MERGED_FREE);
    // Same hash but another source address: a flow of its own.
    skbuff *other = frame(dev, cat({eth_hdr(TEST_TYPE, 1, 7), bytes(46, 0x5a)}));
    other->hash = 5;
    EXPECT_EQ(napi_gro_receive(&napi, other), GRO_HELD);
    EXPECT_EQ(skb_gro_cb(held)->count, 3);
    EXPECT_EQ(napi.gro_hash[5].count, 2u);
    napi_gro_flush(&napi, false);
    EXPECT_EQ(completes, 1) << "only the merged packet is completed by its protocol";
    EXPECT_EQ(napi.rx_count, 4) << "its three segments and the other flow's one";
}

// A bucket's mask bit is set exactly while the bucket holds packets,
// whatever the receive's outcome: held, merged, consumed, a flow ended
// with the new packet held or passed on, and a flush.
TEST_F(gro_test, bucket_mask_follows_the_held_count_through_every_outcome)
{
    use_offload();
    auto follows = [&] {
        unsigned long want = 0;
        for (unsigned int i = 0; i < GRO_HASH_BUCKETS; i++)
            if (napi.gro_hash[i].count)
                want |= 1ul << i;
        return napi.gro_bitmask == want;
    };
    struct step {
        const char *what;
        u32 hash;
        bool merge, ends_flow, consume, flush;
        gro_result want;
    } steps[] = {
        {"held", 1, false, false, false, false, GRO_HELD},
        {"merged", 1, true, false, false, false, GRO_MERGED_FREE},
        {"held in another bucket", 2, false, false, false, false, GRO_HELD},
        {"consumed", 2, false, false, true, false, GRO_CONSUMED},
        {"flow ended, new packet held", 2, false, true, false, false, GRO_HELD},
        {"flow ended, new packet passed on", 1, false, true, false, true, GRO_NORMAL},
        {"consumed with an empty bucket", 1, false, false, true, false, GRO_CONSUMED},
    };
    for (const auto &st : steps) {
        merge = st.merge;
        ends_flow = st.ends_flow;
        consume = st.consume;
        skbuff *skb = pkt(st.hash);
        if (st.flush)
            skb_sinfo(skb)->gso_size = 100; // a segmentation packet: flushed, not held
        EXPECT_EQ(napi_gro_receive(&napi, skb), st.want) << st.what;
        EXPECT_TRUE(follows()) << st.what << ": mask " << napi.gro_bitmask;
    }
    EXPECT_EQ(napi.gro_hash[1].count, 0u);
    EXPECT_EQ(napi.gro_hash[2].count, 1u);
    napi_gro_flush(&napi, false);
    EXPECT_TRUE(follows());
    EXPECT_EQ(napi.gro_bitmask, 0ul);
}

// The block the protocol's receive sees, whatever the block held before:
// the merge state cleared, atomic, the checksum state from the packet's, the
// segmentation or fragment-list flush, and the IPv6 and fragment-list marks
// left as they were.
TEST_F(gro_test, protocol_sees_a_block_set_from_the_packet_alone)
{
    use_offload();
    struct {
        u8 ip_summed, level, fill;
        bool gso, fraglist;
        u16 valid, cnt, flush;
    } cases[] = {
        {ip_summed_none, 0, 0xff, false, false, 0, 0, 0},
        {ip_summed_complete, 2, 0xff, false, false, 1, 0, 0},
        {ip_summed_unnecessary, 0, 0xff, false, false, 0, 1, 0},
        {ip_summed_unnecessary, 3, 0x00, false, false, 0, 4, 0},
        {ip_summed_partial, 1, 0x00, true, false, 0, 0, 1},
        {ip_summed_unnecessary, 1, 0xff, false, true, 0, 2, 1},
    };
    for (const auto &c : cases) {
        skbuff *skb = pkt(3);
        memset(skb->control_block, c.fill, sizeof(gro_control_block));
        skb->ip_summed = c.ip_summed & 3;
        skb->csum_level = c.level & 3;
        skb->csum = 0xa5a50f0f;
        if (c.gso)
            skb_sinfo(skb)->gso_size = 100;
        skbuff *member = c.fraglist ? pkt(3) : nullptr;
        skb_sinfo(skb)->fraglist = member;
        (void)napi_gro_receive(&napi, skb);
        const bool marks = c.fill != 0;
        EXPECT_EQ(seen.same_flow, 0);
        EXPECT_EQ(seen.free, 0);
        EXPECT_EQ(seen.encap_mark, 0);
        EXPECT_EQ(seen.recursion_counter, 0);
        EXPECT_EQ(seen.is_fou, 0);
        EXPECT_EQ(seen.is_atomic, 1);
        EXPECT_EQ(seen.csum_start, 0);
        EXPECT_EQ(seen.csum_valid, c.valid) << (int)c.ip_summed;
        EXPECT_EQ(seen.csum_cnt, c.cnt) << (int)c.ip_summed;
        if (c.valid) {
            EXPECT_EQ(seen.csum, 0xa5a50f0fu);
        }
        EXPECT_EQ(seen.flush, c.flush);
        EXPECT_EQ(seen.is_ipv6, marks);
        EXPECT_EQ(seen.is_flist, marks);
        gro_pending_flush(&napi);
        napi_gro_flush(&napi, false);
        gro_pending_flush(&napi);
    }
    EXPECT_EQ(receives, 6);
}

// A held packet and a new one of the same hash are one flow only when the
// device, tag, tunnel metadata, metadata bytes, link header and connection
// state all agree: each difference alone keeps them apart, on an Ethernet
// device and on one with a longer link header.
TEST_F(gro_test, one_flow_needs_every_header_attribute_equal)
{
    use_offload();
    merge = true;
    enum change { none, other_dev, tag, tci, tunnel, tunnel_id, meta_len, meta_byte, mac, conntrack };
    auto tunnel_dst = [](skbuff *skb, u64 id) {
        metadata_dst *md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
        md->u.tun_info.tun_id = cpu_to_be64(id);
        skb_dst_set(skb, &md->dst);
    };
    net_device *dev2 = make_dev();
    dev2->features |= NETIF_F_GRO;
    seam_dst_real_release = true; // the tunnel metadata is freed for real
    for (unsigned int maclen : {14u, 16u}) {
        for (change c : {none, other_dev, tag, tci, tunnel, tunnel_id, meta_len, meta_byte, mac, conntrack}) {
            SCOPED_TRACE(testing::Message() << "link header " << maclen << ", change " << c);
            dev->hard_header_len = dev2->hard_header_len = (u16)maclen;
            auto make = [&](bool changed) {
                const change k = changed ? c : none;
                skbuff *skb = pkt(5, k == mac ? 9 : 1);
                if (k == other_dev)
                    skb->dev = dev2;
                skb->vlan_tag_present = k != tag;
                skb->vlan_tci = k == tci ? 8 : 7;
                if (c == tunnel_id || (k == tunnel))
                    tunnel_dst(skb, k == tunnel_id ? 2 : 1);
                skb_sinfo(skb)->metadata_len = (k == meta_len) ? 4 : 2;
                u8 *m = skb_mac_header(skb) - skb_sinfo(skb)->metadata_len;
                for (unsigned i = 0; i < skb_sinfo(skb)->metadata_len; i++)
                    m[i] = (u8)(k == meta_byte ? 0x40 + i : 0x30 + i);
                skb->conntrack_ref = k == conntrack ? 3 : 2;
                return skb;
            };
            skbuff *held = make(false);
            ASSERT_EQ(napi_gro_receive(&napi, held), GRO_HELD);
            skbuff *next = make(true);
            const bool same = c == none;
            const gro_result r = napi_gro_receive(&napi, next);
            EXPECT_EQ(r == GRO_MERGED_FREE, same);
            EXPECT_EQ(skb_gro_cb(held)->count, same ? 2 : 1);
            napi_gro_flush(&napi, false);
            gro_pending_flush(&napi);
        }
    }
    rx.drop_all();
    rcu_barrier();
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
    seam_dst_real_release = false;
}

// The usual compare stops at the first held packet that carries metadata
// bytes or a destination, or at once for a new packet that does, and the
// general one goes on from there: every held packet is marked as one
// compare would mark it, the ones past the hand-off included.
TEST_F(gro_test, a_held_packet_with_metadata_hands_the_rest_of_the_bucket_to_the_general_compare)
{
    use_offload();
    const u32 other_hash = 5 + GRO_HASH_BUCKETS; // another flow hash, the same bucket
    static dst route{};                          // a plain route: no metadata to compare
    enum kind { equal, other_mac, meta, other_hash_kind, meta_equal };
    struct held_case {
        const char *name;
        std::vector<kind> list; // the bucket from its head
        bool new_meta;          // the new packet carries two metadata bytes
        bool new_dst;           // and a destination
    };
    const held_case cases[] = {
        {"plain bucket", {equal, other_mac, other_hash_kind, equal}, false, false},
        {"metadata in the middle", {equal, other_mac, meta, equal, other_mac, equal}, false, false},
        {"metadata first", {meta, equal, other_hash_kind, equal}, false, false},
        {"metadata last", {equal, equal, meta}, false, false},
        {"new packet with metadata", {equal, meta_equal, other_mac, meta_equal}, true, false},
        {"new packet with a destination", {equal, other_mac, equal}, false, true},
    };
    for (const held_case &tc : cases) {
        SCOPED_TRACE(tc.name);
        auto make = [&](kind k, bool is_new) {
            skbuff *skb = frame(dev, cat({eth_hdr(TEST_TYPE, 1, k == other_mac ? 7 : 2), bytes(46, 0x5a)}));
            skb->hash = k == other_hash_kind ? other_hash : 5;
            const bool with_meta = is_new ? tc.new_meta : (k == meta || k == meta_equal);
            if (with_meta) {
                skb_sinfo(skb)->metadata_len = 2;
                u8 *m = skb_mac_header(skb) - 2;
                m[0] = 0x30;
                m[1] = 0x31;
            }
            if (is_new && tc.new_dst)
                skb_dst_set_noref(skb, &route);
            return skb;
        };
        // Held in reverse, so that the bucket reads from its head as listed.
        for (auto it = tc.list.rbegin(); it != tc.list.rend(); ++it)
            ASSERT_EQ(napi_gro_receive(&napi, make(*it, false)), GRO_HELD);
        receives = 0;
        skbuff *next = make(equal, true);
        EXPECT_EQ(napi_gro_receive(&napi, next), GRO_HELD);
        ASSERT_EQ(receives, 1);
        ASSERT_EQ(held_marks.size(), tc.list.size());
        for (size_t i = 0; i < tc.list.size(); i++) {
            const kind k = tc.list[i];
            const bool same = tc.new_meta ? k == meta_equal : k == equal;
            EXPECT_EQ(held_marks[i].first, same) << "held packet " << i;
            EXPECT_EQ(held_marks[i].second, 0u) << "held packet " << i;
        }
        napi_gro_flush(&napi, false);
        gro_pending_flush(&napi);
    }
}

TEST_F(gro_test, a_merged_packet_without_a_complete_callback_is_freed_with_a_warning)
{
    use_offload(false);
    merge = true;
    EXPECT_EQ(napi_gro_receive(&napi, pkt(2)), GRO_HELD);
    EXPECT_EQ(napi_gro_receive(&napi, pkt(2)), GRO_MERGED_FREE);
    seam_log_clear();
    napi_gro_flush(&napi, false);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
    EXPECT_EQ(napi.rx_count, 0);
}

TEST_F(gro_test, pending_batch_goes_up_at_the_eighth_segment)
{
    gro_normal_batch = 8;
    for (int i = 0; i < 7; i++)
        gro_pending_add(&napi, pkt(1), 1);
    EXPECT_EQ(rx.seen.size(), 0u);
    gro_pending_add(&napi, pkt(1), 1);
    EXPECT_EQ(rx.seen.size(), 8u);
    EXPECT_EQ(napi.rx_count, 0);
    // A merged packet of five segments and three single ones.
    gro_pending_add(&napi, pkt(1), 5);
    gro_pending_add(&napi, pkt(1), 1);
    gro_pending_add(&napi, pkt(1), 1);
    EXPECT_EQ(rx.seen.size(), 8u);
    gro_pending_add(&napi, pkt(1), 1);
    EXPECT_EQ(rx.seen.size(), 12u);
}

TEST_F(gro_test, only_old_flush_leaves_packets_of_the_current_tick)
{
    use_offload();
    EXPECT_EQ(napi_gro_receive(&napi, pkt(1)), GRO_HELD);
    EXPECT_EQ(napi_gro_receive(&napi, pkt(9)), GRO_HELD);
    now++;
    skbuff *young = pkt(17);
    EXPECT_EQ(napi_gro_receive(&napi, young), GRO_HELD);
    EXPECT_EQ(napi_gro_receive(&napi, pkt(2)), GRO_HELD);
    napi_gro_flush(&napi, true);
    EXPECT_EQ(napi.rx_count, 2) << "both packets of the older tick";
    EXPECT_EQ(napi.gro_hash[1].count, 1u);
    EXPECT_EQ(napi.gro_hash[2].count, 1u);
    EXPECT_EQ(napi.gro_bitmask, (1ul << 1) | (1ul << 2));
    EXPECT_EQ(reinterpret_cast<skbuff *>(napi.gro_hash[1].list.next), young);
    napi_gro_flush(&napi, false);
    EXPECT_EQ(napi.gro_bitmask, 0ul);
}

TEST_F(gro_test, a_ten_byte_fragment_packet_warns_and_is_reused_without_its_fragment)
{
    skbuff *skb = napi_get_frags(&napi);
    ASSERT_NE(skb, nullptr);
    struct page *p = alloc_page(GFP_KERNEL);
    memset(page_address(p), 0x11, 10);
    skb_add_rx_frag(skb, 0, p, 0, 10, PAGE_SIZE);
    seam_log_clear();
    EXPECT_EQ(napi_gro_frags(&napi), GRO_DROP);
    EXPECT_NE(strstr(seam_log(), "napi_frags_skb: dropping impossible skb from pt"), nullptr) << seam_log();
    EXPECT_EQ(napi_get_frags(&napi), skb) << "the same packet comes back";
    EXPECT_EQ(skb_sinfo(skb)->nr_frags, 0);
    EXPECT_EQ(skb->len, 0u);
    EXPECT_EQ(skb_headroom(skb), 66u);
    EXPECT_EQ(skb->dev, dev);
}

TEST_F(gro_test, fragment_path_takes_the_ethernet_header_from_the_page)
{
    skbuff *skb = napi_get_frags(&napi);
    ASSERT_NE(skb, nullptr);
    const bytes f = cat({eth_hdr(TEST_TYPE), bytes(46, 0x5a)});
    struct page *p = alloc_page(GFP_KERNEL);
    // At offset 2 the header ends on a 4-byte boundary: read in place.
    memcpy(static_cast<u8 *>(page_address(p)) + 2, f.data(), f.size());
    skb_add_rx_frag(skb, 0, p, 2, (int)f.size(), PAGE_SIZE);
    EXPECT_EQ(napi_gro_frags(&napi), GRO_NORMAL);
    EXPECT_EQ(napi.skb, nullptr);
    ASSERT_EQ(napi.rx_count, 1);
    EXPECT_EQ(skb->protocol, cpu_to_be16(TEST_TYPE));
    EXPECT_EQ(skb->pkttype, PACKET_HOST);
    EXPECT_EQ(skb->len, 46u);
    EXPECT_EQ(skb_headlen(skb), 0u) << "only the header moved to the linear part";
    EXPECT_EQ(memcmp(skb_mac_header(skb), f.data(), ETH_HLEN), 0);
    gro_pending_flush(&napi);
    EXPECT_EQ(rx.seen.size(), 1u);
}

TEST_F(gro_test, a_segment_without_payload_merges_into_a_packet_with_every_fragment)
{
    skbuff *p = pkt(1);
    for (int i = 0; i < MAX_SKB_FRAGS; i++) {
        struct page *pg = alloc_page(GFP_KERNEL);
        ASSERT_NE(pg, nullptr);
        skb_add_rx_frag(p, i, pg, 0, 100, PAGE_SIZE);
    }
    *skb_gro_cb(p) = {};
    skb_gro_cb(p)->count = 1;
    const skb_frag last = skb_sinfo(p)->frags[MAX_SKB_FRAGS - 1];
    const u32 len = p->len;
    // Headers only: nothing past the offset the protocols pulled.
    skbuff *skb = pkt(1, 1, 0);
    *skb_gro_cb(skb) = {};
    skb_gro_cb(skb)->data_offset = (int)skb_headlen(skb);
    EXPECT_EQ(skb_gro_merge(p, skb), 0);
    EXPECT_EQ(skb_sinfo(p)->nr_frags, MAX_SKB_FRAGS);
    EXPECT_EQ(skb_sinfo(p)->frags[MAX_SKB_FRAGS - 1].offset, last.offset);
    EXPECT_EQ(skb_sinfo(p)->frags[MAX_SKB_FRAGS - 1].size, last.size);
    EXPECT_EQ(p->len, len);
    EXPECT_EQ(skb_gro_cb(p)->count, 2);
    kfree_skb(skb);
    kfree_skb(p);
}

TEST_F(gro_test, hardware_checksum_fault_is_reported_only_when_the_software_sum_is_right)
{
    const bytes payload = {0x12, 0x34, 0x56, 0x78};
    struct {
        bool right, complete;
        int faults;
    } cases[] = {{true, true, 1}, {false, true, 0}, {true, false, 0}};
    for (const auto &c : cases) {
        skbuff *skb = from_bytes(payload);
        skb->dev = dev;
        skb->ip_summed = c.complete ? ip_summed_complete : ip_summed_none;
        skb_gro_cb(skb)->data_offset = 0;
        // The complement of the data's sum makes the whole fold to zero.
        const u32 right = csum_fold(skb_checksum(skb, 0, (int)skb->len, 0));
        skb_gro_cb(skb)->csum = c.right ? right : right ^ 0x100;
        const int before = seam_rx_csum_faults;
        const u16 sum = __skb_gro_checksum_complete(skb);
        EXPECT_EQ(sum == 0, c.right);
        EXPECT_EQ(seam_rx_csum_faults - before, c.faults);
        EXPECT_TRUE(skb_gro_cb(skb)->csum_valid);
        kfree_skb(skb);
    }
}

TEST_F(gro_test, cells_queue_and_poll_or_hand_to_the_backlog)
{
    gro_cells cells{};
    ASSERT_EQ(gro_cells_init(&cells, dev), 0);
    EXPECT_EQ(gro_cells_receive(&cells, pkt(1)), NET_RX_SUCCESS);
    EXPECT_EQ(skb_queue_len(&cells.cells->napi_skbs), 1u);
    EXPECT_EQ(softnet.poll_list.next, &cells.cells->napi.poll_list) << "the cell's context is scheduled";
    // Up but without receive offload: straight to netif_rx.
    dev->features &= ~NETIF_F_GRO;
    EXPECT_EQ(gro_cells_receive(&cells, pkt(1)), NET_RX_SUCCESS);
    EXPECT_EQ(skb_queue_len(&softnet.input_pkt_queue), 1u);
    dev->features |= NETIF_F_GRO;
    dev->flags &= ~IFF_UP;
    const int drops = atomic_read(&dev->rx_dropped);
    EXPECT_EQ(gro_cells_receive(&cells, pkt(1)), NET_RX_DROP);
    EXPECT_EQ(atomic_read(&dev->rx_dropped), drops + 1);
    dev->flags |= IFF_UP;
    // The cell's poll hands its queue to receive offload and completes.
    list_del_init(&cells.cells->napi.poll_list);
    EXPECT_EQ(cells.cells->napi.poll(&cells.cells->napi, 64), 1);
    EXPECT_EQ(rx.seen.size(), 1u);
    gro_cells_destroy(&cells);
    EXPECT_EQ(cells.cells, nullptr);
}

// The header compares against a byte model: the spans GRO compares, every
// start phase of either operand (shared phases take word moves, others the
// general compare), equal bytes and a difference at each byte, including
// the byte just past the span, which must not count.
template <size_t N> void check_bytes_equal()
{
    alignas(8) u8 a[N + 16], b[N + 16];
    for (size_t pa = 0; pa < 4; pa++) {
        for (size_t pb = 0; pb < 4; pb++) {
            for (size_t i = 0; i < sizeof a; i++)
                a[i] = b[i] = (u8)(i * 13 + 5);
            u8 *x = a + 4 + pa, *y = b + 4 + pb;
            for (size_t i = 0; i < N + 1; i++)
                y[i] = x[i];
            SCOPED_TRACE(testing::Message() << "size " << N << " phases " << pa << "," << pb);
            EXPECT_TRUE(gro_bytes_equal<N>(x, y));
            y[N] ^= 0x40;
            EXPECT_TRUE(gro_bytes_equal<N>(x, y)) << "a byte past the span";
            for (size_t d = 0; d < N; d++) {
                y[d] ^= 0x01;
                EXPECT_FALSE(gro_bytes_equal<N>(x, y)) << "difference at " << d;
                y[d] ^= 0x81;
                EXPECT_FALSE(gro_bytes_equal<N>(x, y)) << "high bit at " << d;
                y[d] ^= 0x80;
            }
        }
    }
}

TEST(gro_headers, compares_match_a_byte_model)
{
    check_bytes_equal<2>();
    check_bytes_equal<3>();
    check_bytes_equal<4>();
    check_bytes_equal<5>();
    check_bytes_equal<6>();
    check_bytes_equal<ETH_HLEN>();
    check_bytes_equal<16>();
    check_bytes_equal<32>();
    check_bytes_equal<33>();
}

TEST(gro_headers, big_endian_word_reads_at_every_alignment)
{
    alignas(8) u8 buf[12] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
    for (size_t at = 0; at + 4 <= sizeof buf; at++) {
        const u32 want = (u32)buf[at] << 24 | (u32)buf[at + 1] << 16 | (u32)buf[at + 2] << 8 | buf[at + 3];
        EXPECT_EQ(gro_be32_at(buf + at), want) << "at " << at;
    }
}

// The carry-bit addition against csum_add where the end-around carry
// matters: none, one, and a sum that wraps to all ones.
TEST(gro_headers, carry_bit_addition_matches_csum_add)
{
    const u32 vals[] = {0, 1, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff, 0x12345678, 0xedcba987};
    for (u32 a : vals)
        for (u32 b : vals)
            EXPECT_EQ(gro_csum_add(a, b), csum_add(a, b)) << std::hex << a << " + " << b;
}

// The in-line sum of an 8-byte header against the routine at every start
// alignment, carries included, and the folded sum against a byte model.
TEST(gro_headers, eight_byte_sum_matches_the_routine_at_every_alignment)
{
    const u8 patterns[][8] = {{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0},
                              {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                              {0xff, 0xff, 0x00, 0x01, 0xff, 0xff, 0xff, 0xfe},
                              {0x80, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x01},
                              {0, 0, 0, 0, 0, 0, 0, 0}};
    for (const auto &pat : patterns) {
        for (size_t at = 0; at < 8; at++) {
            alignas(8) u8 buf[16] = {};
            memcpy(buf + at, pat, 8);
            const u32 got = gro_csum_partial8(buf + at);
            EXPECT_EQ(got, csum_partial(buf + at, 8, 0)) << "at " << at;
            u32 model = 0;
            for (size_t i = 0; i < 8; i += 2)
                model += (u32)pat[i] << 8 | pat[i + 1];
            while (model >> 16)
                model = (model & 0xffff) + (model >> 16);
            EXPECT_EQ(csum_fold(got), (u16)~model) << "at " << at;
        }
    }
}

// The in-line pseudo-header sum against the routine: random and edge
// addresses at every start alignment, lengths around the 16- and 32-bit
// carries, the protocols in use and sums that carry. The host's routine
// adds length and protocol as 16-bit words, so where they overflow 32 bits
// only the processor's own routine is the reference.
TEST(gro_headers, in_line_pseudo_header_sum_matches_the_routine)
{
    u32 seed = 0x2545f491;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    std::vector<std::array<u8, 32>> pairs;
    for (u8 fill : {0x00, 0xff, 0x80, 0x01})
        pairs.push_back([fill] {
            std::array<u8, 32> a;
            a.fill(fill);
            return a;
        }());
    for (int k = 0; k < 24; k++) {
        std::array<u8, 32> a;
        for (u8 &b : a)
            b = (u8)next();
        pairs.push_back(a);
    }
    const u32 lens[] = {0, 1, 8, 1008, 0xffff, 0x10000, 0x1ffff, 0x7fffffff, 0xfffffeff, 0xffffffef, 0xfffffff0,
                        0xffffffff};
    const u32 protos[] = {0, 6, 17, 58, 255};
    const u32 sums[] = {1, 0xffff, 0x10000, 0x7fffffff, 0xfffffffe, 0xffffffff, 0x12345678};
    unsigned compared = 0;
    for (const auto &pr : pairs)
        for (size_t at = 0; at < 4; at++) {
            alignas(8) u8 buf[40] = {};
            memcpy(buf + at, pr.data(), pr.size());
            const u8 *sa = buf + at, *da = buf + at + 16;
            for (u32 len : lens)
                for (u32 proto : protos) {
#if !defined(__powerpc__)
                    if ((u64)len + proto >= 0xffffffffu)
                        continue;
#endif
                    SCOPED_TRACE(testing::Message() << std::hex << "len " << len << " proto " << proto << " at "
                                                    << at << " first " << (unsigned)pr[0]);
                    EXPECT_EQ(csum_ipv6_magic_inline(sa, da, len, proto, 0), csum_ipv6_magic(sa, da, len, proto, 0));
                    for (u32 sum : sums)
                        EXPECT_EQ(csum_ipv6_magic_inline(sa, da, len, proto, sum),
                                  csum_ipv6_magic(sa, da, len, proto, sum))
                            << "sum " << sum;
                    compared++;
                }
        }
    EXPECT_GT(compared, 1000u);
    // A known value: the pseudo-header of 2001:db8::1 to 2001:db8::2, UDP, 1,008 bytes.
    const u8 two[32] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                        0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    u32 model = 0x2001 * 2 + 0x0db8 * 2 + 1 + 2 + 1008 + 17;
    while (model >> 16)
        model = (model & 0xffff) + (model >> 16);
    EXPECT_EQ(csum_ipv6_magic_inline(two, two + 16, 1008, 17, 0), (u16)~model);
}

} // namespace

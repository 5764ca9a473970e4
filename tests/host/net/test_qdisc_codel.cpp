// fq_codel on a virtual clock: CoDel's time units and law, the dropping
// episode of an overloaded flow, congestion marking, the fat-flow drop,
// classification, options and the flow lists.
#include <cmath>
#include <optional>
#include "qdisc_test.h"

namespace {

u64 virtual_ns;
u64 virtual_clock() { return virtual_ns; }

constexpr int FQ_TARGET = 1, FQ_LIMIT = 2, FQ_INTERVAL = 3, FQ_ECN = 4, FQ_FLOWS = 5, FQ_QUANTUM = 6,
              FQ_CE_THRESHOLD = 7, FQ_DROP_BATCH = 8, FQ_MEMORY_LIMIT = 9;

struct fq_xstats {
    u32 type, maxpacket, drop_overlimit, ecn_mark, new_flow_count, new_flows_len, old_flows_len, ce_mark,
        memory_usage, drop_overmemory;
};

struct fq_codel_test : qdisc_env {
    net_device *dev = nullptr;
    u64 (*saved_clock)() = nullptr;

    void SetUp() override
    {
        qdisc_env::SetUp();
        saved_clock = codel_clock_ns;
        codel_clock_ns = virtual_clock;
        virtual_ns = 1ull << 30;
        dev = make_dev();
    }
    void TearDown() override
    {
        codel_clock_ns = saved_clock;
        qdisc_env::TearDown();
    }

    Qdisc *fq(const opts &o) { return make(dev, &fq_codel_qdisc_ops, o.attr()); }

    static void dump_stats(Qdisc *q, unsigned long cl, std::vector<u8> *app, gnet_stats_queue_wire *qs = nullptr)
    {
        skbuff *msg = alloc_skb(1024, GFP_KERNEL);
        gnet_dump_ctx d;
        rtnl_lock();
        EXPECT_EQ(gnet_stats_start_copy(msg, TC_ATTR_STATS2, nullptr, &d, TC_ATTR_PAD), 0);
        const int err = cl ? q->ops->class_ops->dump_stats(q, cl, &d) : q->ops->dump_stats(q, &d);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(gnet_stats_finish_copy(&d), 0);
        rtnl_unlock();
        auto attrs = nest_attrs(reinterpret_cast<const netlink_attribute *>(msg->data));
        app->clear();
        if (auto *a = find(attrs, TC_STATS_ATTR_APP))
            app->assign((const u8 *)nla_data(a), (const u8 *)nla_data(a) + nla_len(a));
        if (qs) {
            auto *a = find(attrs, TC_STATS_ATTR_QUEUE);
            ASSERT_NE(a, nullptr);
            memcpy(qs, nla_data(a), sizeof(*qs));
        }
        kfree_skb(msg);
    }

    static fq_xstats xstats(Qdisc *q)
    {
        std::vector<u8> app;
        dump_stats(q, 0, &app);
        fq_xstats x = {};
        EXPECT_EQ(app.size(), 40u);
        memcpy(&x, app.data(), sizeof(x));
        return x;
    }
};

TEST(codel_time, units_convert_and_compare_across_the_wrap)
{
    EXPECT_EQ(us_to_codel(5000), 4882u);
    EXPECT_EQ(us_to_codel(100000), 97656u);
    EXPECT_EQ(codel_to_us(4882), 4999u);
    EXPECT_TRUE(codel_time_after(5, 0xFFFFFFF0u));
    EXPECT_TRUE(codel_time_before(0xFFFFFFF0u, 5));
    EXPECT_FALSE(codel_time_after(7, 7));
    EXPECT_TRUE(codel_time_after_eq(7, 7));
}

TEST(codel_time, newton_steps_and_control_law_give_the_published_spacing)
{
    // interval 100 ms in units; gaps and 1/sqrt(count) after one Newton
    // step per drop, starting from 1.0 at the first drop.
    struct row {
        u32 count;
        u16 rec_inv_sqrt;
        u32 gap;
    };
    static constexpr row rows[] = {
        {1, 65535, 97654}, {2, 32769, 48829}, {3, 36864, 54931}, {4, 31968, 47635},
        {5, 28935, 43116}, {9, 21746, 32403}, {16, 16360, 24378},
    };
    codel_flow_vars v = {};
    v.rec_inv_sqrt = 0xFFFF;
    v.count = 1;
    size_t r = 0;
    for (u32 count = 1; count <= 16; count++) {
        if (count > 1) {
            v.count = count;
            codel_newton_step(&v);
        }
        if (rows[r].count == count) {
            EXPECT_EQ(v.rec_inv_sqrt, rows[r].rec_inv_sqrt) << count;
            EXPECT_EQ(codel_control_law(1000, 97656, v.rec_inv_sqrt) - 1000, rows[r].gap) << count;
            r++;
        }
    }
    EXPECT_EQ(r, std::size(rows));
    // The law wraps in 32 bits like the clock.
    EXPECT_EQ(codel_control_law(0xFFFFFFF0u, 97656, 0xFFFF), 97654u - 16);
}

TEST_F(fq_codel_test, overloaded_flow_waits_an_interval_then_drops_at_the_control_law)
{
    Qdisc *q = fq(opts().u32v(FQ_ECN, 0));
    // 1000-byte packets every 0.5 ms into one flow; the link takes one per ms.
    constexpr u64 step = 500000;
    u64 first_above = 0;
    std::vector<u64> drops_at;
    u32 drops_seen = 0;
    for (int i = 0; i < 2000; i++) {
        virtual_ns += step;
        ASSERT_EQ(enqueue(q, pkt(1000)), XMIT_SUCCESS);
        if (i % 2)
            continue;
        skbuff *skb = q->dequeue(q);
        ASSERT_NE(skb, nullptr);
        const u32 enq = *reinterpret_cast<u32 *>(skb->control_block + 8);
        const u32 sojourn = (u32)(virtual_ns >> 10) - enq;
        if (!first_above && sojourn >= us_to_codel(5000))
            first_above = virtual_ns;
        kfree_skb(skb);
        if (q->queue_stats.drops != drops_seen) {
            EXPECT_EQ(q->queue_stats.drops, drops_seen + 1) << "one drop per law step";
            drops_seen = q->queue_stats.drops;
            drops_at.push_back(virtual_ns);
        }
    }
    ASSERT_GE(drops_at.size(), 8u);
    ASSERT_NE(first_above, 0u);
    // Nothing is dropped until the delay has stayed above 5 ms for 100 ms.
    EXPECT_GE(drops_at[0] - first_above, 99999744ull);
    EXPECT_LE(drops_at[0] - first_above, 99999744ull + 1000000);
    // Then the drops are spaced by interval / sqrt(count) as the law computes it.
    static constexpr u32 gaps[] = {97654, 48829, 54931, 47635, 43116, 39459, 36638};
    u64 due = drops_at[0];
    for (size_t k = 0; k < std::size(gaps); k++) {
        due += (u64)gaps[k] << 10;
        EXPECT_GE(drops_at[k + 1], due) << k;
        EXPECT_LT(drops_at[k + 1], due + 1000000) << k;
    }
    // And approach interval / sqrt(count).
    const double gap8 = (double)(drops_at[8] - drops_at[7]);
    EXPECT_NEAR(gap8, 100e6 / std::sqrt(8.0), 100e6 / std::sqrt(8.0) * 0.03);
    drain(q);
}

TEST_F(fq_codel_test, ecn_capable_packets_are_marked_not_dropped)
{
    Qdisc *q = fq(opts());
    for (int i = 0; i < 1000; i++) {
        virtual_ns += 500000;
        skbuff *skb = pkt(1000);
        skb->protocol = cpu_to_be16(ETH_P_IP);
        skb_reset_network_header(skb);
        u8 *iph = skb->data;
        memset(iph, 0, 20);
        iph[0] = 0x45;
        iph[1] = 0x02;
        ASSERT_EQ(enqueue(q, skb), XMIT_SUCCESS);
        if (i % 2 == 0)
            kfree_skb(q->dequeue(q));
    }
    const fq_xstats x = xstats(q);
    EXPECT_GT(x.ecn_mark, 0u);
    EXPECT_EQ(q->queue_stats.drops, 0u);
    drain(q);
}

// An IPv4 header with a valid checksum.
static void ipv4_header(u8 *h, u8 tos)
{
    memset(h, 0, 20);
    h[0] = 0x45;
    h[1] = tos;
    h[3] = 40;
    h[8] = 64;
    h[9] = 17;
    h[12] = 10, h[15] = 1, h[16] = 10, h[19] = 2;
    u32 sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += (u32)h[i] << 8 | h[i + 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    h[10] = (u8)(~sum >> 8);
    h[11] = (u8)~sum;
}

static bool ipv4_checksum_ok(const u8 *h)
{
    u32 sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += (u32)h[i] << 8 | h[i + 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return sum == 0xFFFF;
}

TEST_F(fq_codel_test, congestion_marking_by_protocol_and_codepoint)
{
    struct row {
        u8 tos;
        bool marks;
        u8 tos_after;
    };
    static constexpr row rows[] = {{0x00, false, 0x00}, {0x02, true, 0x03}, {0x01, true, 0x03},
                                   {0x03, true, 0x03}, {0xB8, false, 0xB8}, {0xBA, true, 0xBB}};
    for (const row &r : rows) {
        // Plain IPv4, and the same behind an 802.1Q tag.
        for (bool tagged : {false, true}) {
            skbuff *skb = linear(tagged ? 38 : 20);
            skb_reset_mac_header(skb);
            u8 *ip = skb->data;
            if (tagged) {
                skb->data[12] = 0x81, skb->data[13] = 0x00, skb->data[16] = 0x08, skb->data[17] = 0x00;
                skb->protocol = cpu_to_be16(0x8100);
                ip = skb->data + 18;
                skb->net_hdr = (u16)(ip - skb->head);
            } else {
                skb->protocol = cpu_to_be16(ETH_P_IP);
                skb_reset_network_header(skb);
            }
            ipv4_header(ip, r.tos);
            EXPECT_EQ(ecn_mark_congestion(skb), r.marks) << (int)r.tos << tagged;
            EXPECT_EQ(ip[1], r.tos_after);
            EXPECT_TRUE(ipv4_checksum_ok(ip)) << (int)r.tos;
            kfree_skb(skb);
        }
    }
    // IPv6: ECT gets CE, a complete checksum follows the change.
    for (u8 tc : {0x00, 0x01, 0x02}) {
        skbuff *skb = linear(40);
        skb->protocol = cpu_to_be16(ETH_P_IPV6);
        skb_reset_network_header(skb);
        memset(skb->data, 0, 40);
        skb->data[0] = 0x60 | (tc >> 4);
        skb->data[1] = (u8)(tc << 4);
        skb->ip_summed = ip_summed_complete;
        skb->csum = csum_partial(skb->data, 40, 0);
        const bool ect = tc != 0;
        EXPECT_EQ(ecn_mark_congestion(skb), ect);
        EXPECT_EQ(skb->data[1] & 0x30, ect ? 0x30 : 0);
        EXPECT_TRUE(csum_same(skb->csum, csum_partial(skb->data, 40, 0)));
        kfree_skb(skb);
    }
    // Not IP, or a header past the linear part.
    skbuff *skb = linear(10);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb_reset_network_header(skb);
    EXPECT_FALSE(ecn_mark_congestion(skb));
    skb->protocol = cpu_to_be16(ETH_P_ARP);
    EXPECT_FALSE(ecn_mark_congestion(skb));
    kfree_skb(skb);
}

TEST_F(fq_codel_test, overflow_drops_a_batch_from_the_fattest_flow_and_tells_the_ancestors)
{
    // A parent 1:0 above this qdisc, to see what the ancestors are told.
    Qdisc *parent = make(dev, &pfifo_qdisc_ops, nullptr, 0, 0x00010000);
    dev->root_qdisc = parent;
    parent->queue.qlen = 100000;
    parent->queue_stats.backlog = 10000000;
    Qdisc *q = fq(opts().u32v(FQ_MEMORY_LIMIT, 0xFFFFFFFF));
    q->parent = 0x00010001;
    q->handle = 0x00020000;
    constexpr u32 A = 0, B = 1u << 22; // flows 0 and 1
    for (int i = 0; i < 10000; i++)
        ASSERT_EQ(enqueue(q, pkt(64, A)), XMIT_SUCCESS);
    for (int i = 0; i < 240; i++)
        ASSERT_EQ(enqueue(q, pkt(64, B)), XMIT_SUCCESS);
    int freed = 0;
    EXPECT_EQ(enqueue(q, pkt(64, B), &freed), XMIT_SUCCESS) << "the 10241st";
    EXPECT_EQ(freed, 64);
    EXPECT_EQ(q->queue.qlen, 10241u - 64);
    EXPECT_EQ(q->queue_stats.drops, 64u);
    EXPECT_EQ(parent->queue.qlen, 100000u - 64);
    EXPECT_EQ(parent->queue_stats.backlog, 10000000u - 64 * 64);
    EXPECT_EQ(parent->queue_stats.drops, 64u);
    // Now the arriving packet's own flow is the fattest.
    for (int i = 0; i < 63; i++)
        ASSERT_EQ(enqueue(q, pkt(64, B)), XMIT_SUCCESS);
    EXPECT_EQ(enqueue(q, pkt(64, A), &freed), XMIT_CONGESTED);
    EXPECT_EQ(freed, 64);
    EXPECT_EQ(parent->queue.qlen, 100000u - 64 - 63) << "one packet fewer: the arriving one";
    EXPECT_EQ(parent->queue_stats.backlog, 10000000u - 64 * 64 - 63 * 64);
    const fq_xstats x = xstats(q);
    EXPECT_EQ(x.drop_overlimit, 128u);
    EXPECT_EQ(x.drop_overmemory, 0u);
    dev->root_qdisc = nullptr;
    rtnl_lock();
    qdisc_reset(q);
    rtnl_unlock();
}

TEST_F(fq_codel_test, memory_limit_counts_overmemory_drops)
{
    Qdisc *q = fq(opts().u32v(FQ_MEMORY_LIMIT, 20000).u32v(FQ_DROP_BATCH, 1));
    int dropped = 0;
    for (int i = 0; i < 40; i++) {
        int freed = 0;
        (void)enqueue(q, pkt(1000, (u32)i << 22), &freed);
        dropped += freed;
    }
    const fq_xstats x = xstats(q);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(x.drop_overmemory, (u32)dropped);
    EXPECT_LE(x.memory_usage, 20000u);
    drain(q);
}

TEST_F(fq_codel_test, priority_with_the_qdisc_major_picks_the_flow)
{
    Qdisc *q = fq(opts());
    q->handle = 0x00010000;
    ASSERT_EQ(enqueue(q, pkt(100, 0x12345678, 0x00010003)), XMIT_SUCCESS);
    std::vector<u8> app;
    gnet_stats_queue_wire qs;
    dump_stats(q, 3, &app, &qs);
    EXPECT_EQ(qs.qlen, 1u);
    EXPECT_EQ(qs.backlog, 100u);
    // Minor 0 or above the flow count falls back to the hash.
    ASSERT_EQ(enqueue(q, pkt(100, 0, 0x00010000)), XMIT_SUCCESS);
    ASSERT_EQ(enqueue(q, pkt(100, 0, 0x00010000 | 1025)), XMIT_SUCCESS);
    dump_stats(q, 1, &app, &qs);
    EXPECT_EQ(qs.qlen, 2u) << "hash 0 is flow 1";
    // Classes 0 and flows_cnt + 1 are empty and have no kind record.
    for (unsigned long cl : {0ul, 1025ul}) {
        dump_stats(q, cl ? cl : 0x10000ul, &app, &qs);
        EXPECT_TRUE(app.empty());
        EXPECT_EQ(qs.qlen, 0u);
        EXPECT_EQ(qs.backlog, 0u);
    }
    EXPECT_EQ(drain(q), 3);
}

TEST_F(fq_codel_test, options_are_clamped_checked_and_dumped)
{
    Qdisc *q = fq(opts().u32v(FQ_QUANTUM, 100).u32v(FQ_MEMORY_LIMIT, 0xFFFFFFFF).u32v(FQ_DROP_BATCH, 0));
    auto dumped = [&](int type) -> std::optional<u32> {
        skbuff *msg = alloc_skb(512, GFP_KERNEL);
        EXPECT_GT(q->ops->dump(q, msg), 0);
        auto attrs = nest_attrs(reinterpret_cast<const netlink_attribute *>(msg->data));
        auto *a = find(attrs, type);
        std::optional<u32> v;
        if (a)
            v = nla_get_u32(a);
        kfree_skb(msg);
        return v;
    };
    EXPECT_EQ(dumped(FQ_QUANTUM), 256u);
    EXPECT_EQ(dumped(FQ_MEMORY_LIMIT), 2147483648u);
    EXPECT_EQ(dumped(FQ_DROP_BATCH), 1u);
    EXPECT_EQ(dumped(FQ_TARGET), 4999u);
    EXPECT_EQ(dumped(FQ_INTERVAL), 99999u);
    EXPECT_EQ(dumped(FQ_FLOWS), 1024u);
    EXPECT_FALSE(dumped(FQ_CE_THRESHOLD).has_value()) << "disabled: omitted";

    rtnl_lock();
    // Refused requests change nothing, not even their valid parts.
    EXPECT_EQ(q->ops->change(q, opts().u32v(FQ_LIMIT, 5).u32v(FQ_FLOWS, 16).attr(), nullptr), -EINVAL);
    netlink_ack_info ack;
    EXPECT_EQ(q->ops->change(q, opts().u32v(FQ_LIMIT, 5).u32v(FQ_QUANTUM, 1048577).attr(), &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "Invalid quantum");
    EXPECT_EQ(q->ops->change(q, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(q->limit, 10240u);
    EXPECT_EQ(q->ops->change(q, opts().u32v(FQ_CE_THRESHOLD, 1000).attr(), nullptr), 0);
    rtnl_unlock();
    EXPECT_EQ(dumped(FQ_CE_THRESHOLD), 999u);

    // Lowering the limit below the length drops through dequeue and tells the ancestors.
    Qdisc *parent = make(dev, &pfifo_qdisc_ops, nullptr, 0, 0x00010000);
    dev->root_qdisc = parent;
    parent->queue.qlen = 10;
    q->parent = 0x00010001;
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(enqueue(q, pkt(100, (u32)i << 22)), XMIT_SUCCESS);
    rtnl_lock();
    EXPECT_EQ(q->ops->change(q, opts().u32v(FQ_LIMIT, 4).attr(), nullptr), 0);
    rtnl_unlock(); // frees the dropped packets
    EXPECT_EQ(q->queue.qlen, 4u);
    EXPECT_EQ(q->queue_stats.backlog, 400u);
    EXPECT_EQ(parent->queue.qlen, 4u);
    dev->root_qdisc = nullptr;
    EXPECT_EQ(drain(q), 4);
}

TEST_F(fq_codel_test, flows_option_is_only_taken_at_creation)
{
    Qdisc *q = fq(opts().u32v(FQ_FLOWS, 16));
    ASSERT_EQ(enqueue(q, pkt(100, 0xFFFFFFFF)), XMIT_SUCCESS);
    std::vector<u8> app;
    gnet_stats_queue_wire qs;
    dump_stats(q, 16, &app, &qs);
    EXPECT_EQ(qs.qlen, 1u) << "the last of 16 flows";
    drain(q);
    for (u32 bad : {0u, 65537u}) {
        rtnl_lock();
        Qdisc *r = qdisc_instance_alloc(&dev->_tx[0], &fq_codel_qdisc_ops, nullptr);
        EXPECT_EQ(r->ops->init(r, opts().u32v(FQ_FLOWS, bad).attr(), nullptr), -EINVAL);
        r->ops->destroy(r);
        dev_put(dev);
        qdisc_instance_free(r);
        rtnl_unlock();
    }
}

TEST_F(fq_codel_test, new_flows_go_first_and_an_emptied_new_flow_joins_the_old_list)
{
    Qdisc *q = fq(opts());
    constexpr u32 A = 0, B = 1u << 22, C = 2u << 22;
    // A uses up its quantum and moves to the old list.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(enqueue(q, pkt(1000, A)), XMIT_SUCCESS);
    skbuff *first = q->dequeue(q);
    EXPECT_EQ(first->hash, A);
    kfree_skb(first);
    kfree_skb(q->dequeue(q));
    // B arrives new: it is served before A's last packet.
    ASSERT_EQ(enqueue(q, pkt(1000, B)), XMIT_SUCCESS);
    skbuff *next = q->dequeue(q);
    EXPECT_EQ(next->hash, B);
    kfree_skb(next);
    fq_xstats x = xstats(q);
    EXPECT_EQ(x.new_flows_len, 1u) << "B is empty but still listed";
    EXPECT_EQ(x.old_flows_len, 1u);
    // The next pass finds B empty while A waits: B goes to the old list.
    next = q->dequeue(q);
    EXPECT_EQ(next->hash, A);
    kfree_skb(next);
    x = xstats(q);
    EXPECT_EQ(x.new_flows_len, 0u);
    EXPECT_EQ(x.new_flow_count, 2u);
    ASSERT_EQ(enqueue(q, pkt(1000, C)), XMIT_SUCCESS);
    next = q->dequeue(q);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->hash, C) << "and new C still goes first";
    kfree_skb(next);
    EXPECT_EQ(q->dequeue(q), nullptr);
}

} // namespace

// Statistics dumps of qdiscs and the rate estimator on the test clock.
#include "qdisc_test.h"

namespace {

struct qdisc_stats_test : qdisc_env {
    skbuff *msg = nullptr;
    void SetUp() override
    {
        qdisc_env::SetUp();
        msg = alloc_skb(1024, GFP_KERNEL);
    }
    void TearDown() override
    {
        kfree_skb(msg);
        qdisc_env::TearDown();
    }
    const netlink_attribute *first() const { return reinterpret_cast<const netlink_attribute *>(msg->data); }
    std::vector<const netlink_attribute *> top() const
    {
        std::vector<const netlink_attribute *> out;
        int rem = (int)msg->len;
        for (auto *a = first(); nla_ok(a, rem); a = nla_next(a, &rem))
            out.push_back(a);
        return out;
    }
    static netlink_attribute *params(std::vector<u8> &buf, s8 interval, u8 ewma_log, int len = 2)
    {
        buf = le_attr({(u8)(4 + len), 0, TC_ATTR_RATE, 0, (u8)interval, ewma_log, 0, 0});
        return reinterpret_cast<netlink_attribute *>(buf.data());
    }
    // One estimator period passes with bytes more on the counters.
    static void tick(rate_estimator *e, qdisc_basic_stats *b, u64 bytes, u32 ticks)
    {
        b->bytes += bytes;
        b->packets += 1;
        seam_jiffies_advance(ticks);
        (void)del_timer(&e->timer);
        rate_estimator_tick(&e->timer);
    }
};

TEST_F(qdisc_stats_test, packet_counts_past_32_bits_add_the_64_bit_attribute)
{
    for (u64 packets : {5ull, (1ull << 32) + 5}) {
        skb_trim(msg, 0);
        qdisc_basic_stats b = {1234, packets};
        gnet_dump_ctx d;
        ASSERT_EQ(gnet_stats_start_copy(msg, TC_ATTR_STATS2, nullptr, &d, TC_ATTR_PAD), 0);
        ASSERT_EQ(gnet_stats_copy_basic(nullptr, &d, nullptr, &b), 0);
        ASSERT_EQ(gnet_stats_finish_copy(&d), 0);
        auto attrs = nest_attrs(first());
        auto *basic = find(attrs, TC_STATS_ATTR_BASIC);
        ASSERT_NE(basic, nullptr);
        gnet_stats_basic_wire w;
        memcpy(&w, nla_data(basic), sizeof(w));
        EXPECT_EQ(w.bytes, 1234u);
        EXPECT_EQ(w.packets, 5u);
        auto *p64 = find(attrs, TC_STATS_ATTR_PKT64);
        EXPECT_EQ(p64 != nullptr, packets >> 32 != 0);
        if (p64) {
            EXPECT_EQ(nla_get_u64(p64), packets);
        }
        EXPECT_EQ(first()->len, msg->len) << "the nest covers what was written";
    }
}

TEST_F(qdisc_stats_test, rates_saturate_the_32_bit_form)
{
    qdisc_basic_stats b = {};
    rate_estimator *est = nullptr;
    std::vector<u8> buf;
    ASSERT_EQ(gen_new_estimator(&b, nullptr, &est, nullptr, nullptr, params(buf, 0, 1)), 0);
    struct row {
        u64 bps, pps;
        u32 bps32, pps32;
        bool has64;
    };
    static constexpr row rows[] = {
        {1ull << 32, 7, 0xFFFFFFFFu, 7, true},
        {100, (1ull << 32) + 1, 100, 1, false},
    };
    for (const row &r : rows) {
        skb_trim(msg, 0);
        est->avbps = r.bps << 8;
        est->avpps = r.pps << 8;
        gnet_dump_ctx d;
        ASSERT_EQ(gnet_stats_start_copy(msg, TC_ATTR_STATS2, nullptr, &d, TC_ATTR_PAD), 0);
        ASSERT_EQ(gnet_stats_copy_rate_est(&d, &est), 0);
        ASSERT_EQ(gnet_stats_finish_copy(&d), 0);
        auto attrs = nest_attrs(first());
        auto *r32 = find(attrs, TC_STATS_ATTR_RATE_EST);
        ASSERT_NE(r32, nullptr);
        gnet_stats_rate_est_wire w;
        memcpy(&w, nla_data(r32), sizeof(w));
        EXPECT_EQ(w.bps, r.bps32);
        EXPECT_EQ(w.pps, r.pps32);
        auto *r64 = find(attrs, TC_STATS_ATTR_RATE_EST64);
        ASSERT_EQ(r64 != nullptr, r.has64);
        if (r64) {
            gnet_stats_rate_est64_wire w64;
            memcpy(&w64, nla_data(r64), sizeof(w64));
            EXPECT_EQ(w64.bps, r.bps);
            EXPECT_EQ(w64.pps, r.pps);
        }
    }
    gen_kill_estimator(&est);
    EXPECT_EQ(est, nullptr);
    rcu_barrier();
}

TEST_F(qdisc_stats_test, type_zero_writes_only_the_flat_forms)
{
    qdisc_basic_stats b = {3000, 3};
    qdisc_queue_stats qs = {0, 700, 2, 1, 4};
    gnet_dump_ctx d;
    ASSERT_EQ(gnet_stats_start_copy_compat(msg, 0, TC_ATTR_STATS, TC_ATTR_XSTATS, nullptr, &d, TC_ATTR_PAD), 0);
    ASSERT_EQ(gnet_stats_copy_basic(nullptr, &d, nullptr, &b), 0);
    ASSERT_EQ(gnet_stats_copy_queue(&d, nullptr, &qs, 9), 0);
    const u32 app[2] = {0xAB, 0xCD};
    ASSERT_EQ(gnet_stats_copy_app(&d, app, sizeof(app)), 0);
    ASSERT_EQ(gnet_stats_finish_copy(&d), 0);
    auto attrs = top();
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(nla_type(attrs[0]), TC_ATTR_STATS);
    ASSERT_EQ(nla_len(attrs[0]), 40);
    tc_stats_flat flat;
    memcpy(&flat, nla_data(attrs[0]), sizeof(flat));
    EXPECT_EQ(flat.bytes, 3000u);
    EXPECT_EQ(flat.packets, 3u);
    EXPECT_EQ(flat.drops, 2u);
    EXPECT_EQ(flat.overlimits, 4u);
    EXPECT_EQ(flat.qlen, 9u);
    EXPECT_EQ(flat.backlog, 700u);
    EXPECT_EQ(nla_type(attrs[1]), TC_ATTR_XSTATS);
    EXPECT_EQ(memcmp(nla_data(attrs[1]), app, sizeof(app)), 0);
}

TEST_F(qdisc_stats_test, queue_counters_per_cpu_take_the_given_length)
{
    qdisc_queue_stats cpu = {9, 100, 1, 2, 3};
    qdisc_queue_stats flat = {9, 5, 5, 5, 5};
    qdisc_queue_stats out = {0, 10, 10, 10, 10};
    __gnet_stats_copy_queue(&out, &cpu, &flat, 4);
    EXPECT_EQ(out.qlen, 4u);
    EXPECT_EQ(out.backlog, 110u) << "added to";
    EXPECT_EQ(out.overlimits, 13u);
}

TEST_F(qdisc_stats_test, estimator_parameters_out_of_range_are_refused)
{
    qdisc_basic_stats b = {};
    rate_estimator *est = nullptr;
    std::vector<u8> buf;
    struct row {
        s8 interval;
        u8 ewma;
        int len;
    };
    for (const row &r : {row{-3, 2, 2}, row{4, 2, 2}, row{0, 0, 2}, row{0, 31, 2}, row{0, 2, 1}})
        EXPECT_EQ(gen_new_estimator(&b, nullptr, &est, nullptr, nullptr, params(buf, r.interval, r.ewma, r.len)),
                  -EINVAL)
            << (int)r.interval << " " << (int)r.ewma << " " << r.len;
    EXPECT_EQ(est, nullptr);
    EXPECT_FALSE(gen_estimator_active(&est));
}

// Every interval and weight, against plain 64-bit shifts: deltas and
// averages with both words set, wrapping deltas and averages above the
// sample (the correction runs negative).
TEST_F(qdisc_stats_test, the_tick_matches_64_bit_arithmetic_for_every_interval_and_weight)
{
    static constexpr u64 deltas[] = {0, 1, 1500, 0x80000001ull, 0x123456789ull, 0x00FFFFFFFFFFFFFFull,
                                     0xFFFFFFFFFFFFFFF0ull};
    static constexpr u64 averages[] = {0, 0xFFFFFFFFull, 0x8000000000000001ull, 0x0123456789ABCDEFull};
    for (int interval = -2; interval <= 3; interval++) {
        for (u8 ewma = 1; ewma <= 30; ewma++) {
            for (u64 delta : deltas) {
                for (u64 avg : averages) {
                    qdisc_basic_stats b = {0x100000000ull - 7, 3};
                    rate_estimator *est = nullptr;
                    std::vector<u8> buf;
                    ASSERT_EQ(gen_new_estimator(&b, nullptr, &est, nullptr, nullptr, params(buf, (s8)interval, ewma)),
                              0);
                    est->avbps = avg;
                    est->avpps = ~avg;
                    const unsigned up = 10 - (unsigned)(interval + 2);
                    const u64 want_b = avg + (((delta << up) >> ewma) - (avg >> ewma));
                    const u64 want_p = ~avg + ((((delta >> 3) << up) >> ewma) - (~avg >> ewma));
                    b.bytes += delta;
                    b.packets += delta >> 3;
                    const u32 seq = est->seq;
                    seam_jiffies_advance(25u << (interval + 2));
                    (void)del_timer(&est->timer);
                    rate_estimator_tick(&est->timer);
                    EXPECT_EQ(est->avbps, want_b) << interval << " " << (int)ewma << " " << delta << " " << avg;
                    EXPECT_EQ(est->avpps, want_p) << interval << " " << (int)ewma << " " << delta << " " << avg;
                    EXPECT_EQ(est->seq, seq + 2) << "an even count after the update";
                    EXPECT_EQ(est->last_bytes, b.bytes);
                    gen_kill_estimator(&est);
                    rcu_barrier();
                }
            }
        }
    }
}

TEST_F(qdisc_stats_test, counters_under_a_lock_give_the_same_averages_and_leave_it_free)
{
    qdisc_basic_stats plain = {}, locked = {};
    spinlock_t lock;
    spin_lock_init(&lock);
    rate_estimator *a = nullptr, *b = nullptr;
    std::vector<u8> buf;
    ASSERT_EQ(gen_new_estimator(&plain, nullptr, &a, nullptr, nullptr, params(buf, 1, 2)), 0);
    ASSERT_EQ(gen_new_estimator(&locked, nullptr, &b, &lock, nullptr, params(buf, 1, 2)), 0);
    EXPECT_FALSE(spin_is_locked(&lock));
    for (u64 bytes : {1500ull, 0ull, 0x123456789ull, 64ull}) {
        tick(a, &plain, bytes, 200);
        locked.bytes += bytes;
        locked.packets += 1;
        (void)del_timer(&b->timer);
        rate_estimator_tick(&b->timer);
        EXPECT_FALSE(spin_is_locked(&lock)) << bytes;
        EXPECT_EQ(b->avbps, a->avbps) << bytes;
        EXPECT_EQ(b->avpps, a->avpps) << bytes;
        EXPECT_EQ(b->last_bytes, locked.bytes) << bytes;
    }
    gen_kill_estimator(&a);
    gen_kill_estimator(&b);
    rcu_barrier();
}

// Per-CPU counters are read instead of the record, and a record under a
// running counter as it stands: both give the plain record's averages.
TEST_F(qdisc_stats_test, per_cpu_and_sequenced_counters_give_the_same_averages)
{
    qdisc_basic_stats plain = {}, percpu = {}, sequenced = {};
    qdisc_basic_stats decoy = {0xdead0000, 77};
    u32 running = 4;
    rate_estimator *a = nullptr, *c = nullptr, *r = nullptr;
    std::vector<u8> buf;
    ASSERT_EQ(gen_new_estimator(&plain, nullptr, &a, nullptr, nullptr, params(buf, 0, 3)), 0);
    ASSERT_EQ(gen_new_estimator(&decoy, &percpu, &c, nullptr, nullptr, params(buf, 0, 3)), 0);
    ASSERT_EQ(gen_new_estimator(&sequenced, nullptr, &r, nullptr, &running, params(buf, 0, 3)), 0);
    for (u64 bytes : {1500ull, 0x1ffffffffull, 0ull, 9000ull}) {
        tick(a, &plain, bytes, 100);
        for (auto [e, st] : {std::pair{c, &percpu}, std::pair{r, &sequenced}}) {
            st->bytes += bytes;
            st->packets += 1;
            (void)del_timer(&e->timer);
            rate_estimator_tick(&e->timer);
            EXPECT_EQ(e->avbps, a->avbps) << bytes;
            EXPECT_EQ(e->avpps, a->avpps) << bytes;
            EXPECT_EQ(e->last_bytes, st->bytes) << bytes;
            EXPECT_EQ(e->last_packets, st->packets) << bytes;
        }
    }
    EXPECT_EQ(running, 4u);
    gen_kill_estimator(&a);
    gen_kill_estimator(&c);
    gen_kill_estimator(&r);
    rcu_barrier();
}

TEST_F(qdisc_stats_test, average_moves_half_way_each_second_and_survives_replacement)
{
    qdisc_basic_stats b = {};
    rate_estimator *est = nullptr;
    std::vector<u8> buf;
    ASSERT_EQ(gen_new_estimator(&b, nullptr, &est, nullptr, nullptr, params(buf, 0, 1)), 0);
    EXPECT_EQ(est->next_jiffies, jiffies + 100);
    gnet_stats_rate_est64 r;
    for (u64 want : {500u, 750u, 875u}) {
        tick(est, &b, 1000, 100);
        ASSERT_TRUE(gen_estimator_read(&est, &r));
        EXPECT_EQ(r.bps, want);
    }
    // Replacing restarts sampling from the counters and keeps the average.
    rate_estimator *old = est;
    ASSERT_EQ(gen_replace_estimator(&b, nullptr, &est, nullptr, nullptr, params(buf, 0, 1)), 0);
    EXPECT_NE(est, old);
    ASSERT_TRUE(gen_estimator_read(&est, &r));
    EXPECT_EQ(r.bps, 875u);
    EXPECT_EQ(est->last_bytes, 3000u);
    tick(est, &b, 1000, 100);
    ASSERT_TRUE(gen_estimator_read(&est, &r));
    EXPECT_EQ(r.bps, 937u);
    // A timer that ran so late its next sample is already due samples one tick on.
    seam_jiffies_advance(500);
    (void)del_timer(&est->timer);
    rate_estimator_tick(&est->timer);
    EXPECT_EQ(est->next_jiffies, jiffies + 1);
    gen_kill_estimator(&est);
    EXPECT_FALSE(gen_estimator_read(&est, &r));
    rcu_barrier();
}

} // namespace

// The scheduler library: size tables and scheduled lengths, rate tables
// and precomputed rates, the qdisc watchdog's window, the non-work-
// conserving warning and the default kind.
#include "qdisc_test.h"
#include "seam/seam_sched.h"

namespace {

struct qdisc_lib_test : qdisc_env {
    // A size-table nest: the base record, then the entries (or raw bytes).
    static std::vector<u8> stab_nest(const tc_size_spec &s, const std::vector<u8> &data, bool with_data = true)
    {
        std::vector<u8> out = {0, 0, TC_ATTR_STAB, 0x80};
        auto put = [&](u16 type, const void *p, size_t n) {
            netlink_attribute a = {(u16)(4 + n), type};
            const u8 *h = reinterpret_cast<const u8 *>(&a);
            out.insert(out.end(), h, h + 4);
            out.insert(out.end(), (const u8 *)p, (const u8 *)p + n);
            while (out.size() % 4)
                out.push_back(0);
        };
        put(TC_STAB_ATTR_BASE, &s, sizeof(s));
        if (with_data)
            put(TC_STAB_ATTR_DATA, data.data(), data.size());
        const u16 len = (u16)out.size();
        memcpy(out.data(), &len, 2);
        return out;
    }
    static std::vector<u8> entries(std::initializer_list<u16> v)
    {
        std::vector<u8> out;
        for (u16 x : v) {
            const u8 *p = reinterpret_cast<const u8 *>(&x);
            out.insert(out.end(), p, p + 2);
        }
        return out;
    }
    static qdisc_size_table *get(const std::vector<u8> &nest, netlink_ack_info *ack = nullptr)
    {
        rtnl_lock();
        qdisc_size_table *t = qdisc_size_table_get(reinterpret_cast<const netlink_attribute *>(nest.data()), ack);
        rtnl_unlock();
        return t;
    }
    static void put(qdisc_size_table *t)
    {
        rtnl_lock();
        qdisc_put_stab(t);
        rtnl_unlock();
    }
    static u32 scheduled(const qdisc_size_table *t, unsigned int len)
    {
        skbuff *skb = linear(len);
        __qdisc_calculate_pkt_len(skb, t);
        const u32 v = qdisc_pkt_len(skb);
        kfree_skb(skb);
        return v;
    }
};

TEST_F(qdisc_lib_test, equal_size_tables_are_shared)
{
    tc_size_spec s = {};
    s.cell_log = 6;
    s.tsize = 4;
    const auto nest = stab_nest(s, entries({10, 20, 30, 40}));
    qdisc_size_table *a = get(nest);
    qdisc_size_table *b = get(nest);
    ASSERT_FALSE(IS_ERR(a));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refcnt, 2);
    tc_size_spec other = s;
    other.overhead = 4;
    qdisc_size_table *c = get(stab_nest(other, entries({10, 20, 30, 40})));
    EXPECT_NE(c, a);
    put(b);
    EXPECT_EQ(a->refcnt, 1);
    EXPECT_EQ(scheduled(a, 300), 50u) << "slot 4: 40 x 1 + 10";
    EXPECT_EQ(scheduled(a, 100), 20u);
    put(a);
    put(c);
    rcu_barrier();
}

TEST_F(qdisc_lib_test, scheduled_length_without_entries_adds_the_overhead_only)
{
    tc_size_spec s = {};
    s.size_log = 5; // not applied without entries
    s.overhead = 24;
    qdisc_size_table *t = get(stab_nest(s, {}, false));
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_EQ(scheduled(t, 100), 124u);
    s.overhead = -200;
    qdisc_size_table *neg = get(stab_nest(s, {}, false));
    EXPECT_EQ(scheduled(neg, 100), 1u);
    // An overhead near the top of the range wraps in 32 bits (to a
    // negative length, so 1) instead of overflowing.
    s.overhead = 0x7fffffce;
    qdisc_size_table *huge = get(stab_nest(s, {}, false));
    EXPECT_EQ(scheduled(huge, 2512), 1u);
    put(t);
    put(neg);
    put(huge);
    rcu_barrier();
}

TEST_F(qdisc_lib_test, size_table_nests_are_checked)
{
    tc_size_spec s = {};
    s.tsize = 3;
    qdisc_size_table *ok = get(stab_nest(s, {1, 0, 2, 0, 3, 0, 9}));
    EXPECT_FALSE(IS_ERR(ok)) << "7 bytes are 3 entries";
    netlink_ack_info ack;
    EXPECT_EQ(PTR_ERR(get(stab_nest(s, {1, 0, 2, 0, 3, 0, 4, 0}), &ack)), -EINVAL);
    EXPECT_STREQ(ack.msg, "Invalid size of size table");
    EXPECT_EQ(PTR_ERR(get(stab_nest(s, {}, false), &ack)), -EINVAL);
    EXPECT_STREQ(ack.msg, "Size table data attribute is missing");
    s.tsize = 0;
    s.cell_log = 31;
    EXPECT_EQ(PTR_ERR(get(stab_nest(s, {}, false), &ack)), -EINVAL);
    EXPECT_STREQ(ack.msg, "Invalid logarithmic size of size table");
    std::vector<u8> no_base = {4, 0, TC_ATTR_STAB, 0x80};
    EXPECT_EQ(PTR_ERR(get(no_base, &ack)), -EINVAL);
    EXPECT_STREQ(ack.msg, "Size table base attribute is missing");
    put(ok);
    rcu_barrier();
}

TEST_F(qdisc_lib_test, rate_precomputation_picks_mult_and_shift)
{
    struct row {
        u32 rate;
        u32 mult;
        u8 shift;
    };
    static constexpr row rows[] = {{125000000, 1u << 31, 28}, {1, 4000000000u, 2}, {0, 1, 0}};
    for (const row &r : rows) {
        tc_rate_spec spec = {};
        spec.rate = r.rate;
        spec.overhead = 4;
        spec.linklayer = 0x21;
        qdisc_ratecfg cfg;
        psched_ratecfg_precompute(&cfg, &spec, 0);
        EXPECT_EQ(cfg.mult, r.mult) << r.rate;
        EXPECT_EQ(cfg.shift, r.shift) << r.rate;
        EXPECT_EQ(cfg.linklayer, 1);
        EXPECT_EQ(cfg.overhead, 4);
    }
    tc_rate_spec spec = {};
    qdisc_ratecfg cfg;
    psched_ratecfg_precompute(&cfg, &spec, 5000000000ull);
    EXPECT_EQ(cfg.rate_bytes_ps, 5000000000ull) << "the 64-bit rate when larger";
}

TEST_F(qdisc_lib_test, rate_tables_detect_the_link_layer_and_are_shared)
{
    std::vector<u8> attr(4 + 1024);
    netlink_attribute h = {(u16)attr.size(), 1};
    memcpy(attr.data(), &h, 4);
    u32 *data = reinterpret_cast<u32 *>(attr.data() + 4);
    for (int i = 0; i < 256; i++)
        data[i] = 1000 + (u32)i / 6 * 10; // equal runs of 6 cells of 8 bytes: ATM-like
    auto *a = reinterpret_cast<const netlink_attribute *>(attr.data());
    rtnl_lock();
    tc_rate_spec fast = {};
    fast.cell_log = 3;
    fast.rate = 13000000;
    qdisc_rate_table *t1 = qdisc_get_rtab(&fast, a, nullptr);
    ASSERT_NE(t1, nullptr);
    EXPECT_EQ(fast.linklayer, LINK_LAYER_ETHERNET);
    EXPECT_EQ(t1->rate.linklayer, LINK_LAYER_UNSPEC) << "the stored copy keeps 0";
    tc_rate_spec slow = {};
    slow.cell_log = 3;
    slow.rate = 1000000;
    qdisc_rate_table *t2 = qdisc_get_rtab(&slow, a, nullptr);
    EXPECT_EQ(slow.linklayer, LINK_LAYER_ATM);
    tc_rate_spec again = {};
    again.cell_log = 3;
    again.rate = 1000000;
    EXPECT_EQ(qdisc_get_rtab(&again, a, nullptr), t2);
    EXPECT_EQ(t2->refcnt, 2);
    EXPECT_EQ(again.linklayer, LINK_LAYER_UNSPEC) << "no detection on a shared table";
    netlink_ack_info ack;
    tc_rate_spec bad = {};
    bad.rate = 1000;
    EXPECT_EQ(qdisc_get_rtab(&bad, a, &ack), nullptr);
    EXPECT_STREQ(ack.msg, "Invalid rate table parameters for searching");
    qdisc_put_rtab(t2);
    qdisc_put_rtab(t2);
    qdisc_put_rtab(t1);
    rtnl_unlock();
}

TEST_F(qdisc_lib_test, watchdog_keeps_a_timer_inside_its_window)
{
    net_device *dev = make_dev();
    Qdisc *q = make(dev, &pfifo_qdisc_ops);
    dev->_tx[0].qdisc_sleeping = q;
    dev->_tx[0].qdisc_current = q;
    qdisc_watchdog wd = {};
    qdisc_watchdog_init(&wd, q);
    const u64 base = ktime_get_ns() + 1000000000ull;
    qdisc_watchdog_schedule_range_ns(&wd, base, 100000);
    EXPECT_TRUE(hrtimer_is_queued(&wd.timer));
    EXPECT_EQ(wd.last_expires, base);
    qdisc_watchdog_schedule_range_ns(&wd, base - 50000, 100000);
    EXPECT_EQ(wd.last_expires, base) << "inside the window: kept";
    qdisc_watchdog_schedule_range_ns(&wd, base - 500000, 100000);
    EXPECT_EQ(wd.last_expires, base - 500000) << "earlier: re-armed";
    qdisc_watchdog_cancel(&wd);
    EXPECT_FALSE(hrtimer_is_queued(&wd.timer));
    qdisc_state_set(q, QDISC_STATE_DEACTIVATED);
    qdisc_watchdog_schedule_range_ns(&wd, base, 0);
    EXPECT_FALSE(hrtimer_is_queued(&wd.timer)) << "a deactivated root is not woken";
    qdisc_state_clear(q, QDISC_STATE_DEACTIVATED);
    // Expiry schedules the root for a run.
    EXPECT_EQ(qdisc_watchdog_expired(&wd.timer), HRTIMER_NORESTART);
    EXPECT_EQ(softnet.output_queue, q);
    softnet = {};
    softnet_start();
    qdisc_state_clear(q, QDISC_STATE_SCHEDULED);
    dev->_tx[0].qdisc_sleeping = dev->_tx[0].qdisc_current = nullptr;

    seam_log_clear();
    q->handle = 0x00050000;
    qdisc_warn_nonwc("kt_parent", q);
    qdisc_warn_nonwc("kt_parent", q);
    const std::string log = seam_log();
    const std::string line = "kt_parent: pfifo qdisc 5: is non-work-conserving?";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
}

TEST_F(qdisc_lib_test, default_kind_is_set_by_name_for_administrators)
{
    char name[16];
    qdisc_default_get(name, sizeof(name));
    EXPECT_STREQ(name, "fq_codel");
    char small[4];
    qdisc_default_get(small, sizeof(small));
    EXPECT_STREQ(small, "fq_");
    rtnl_lock();
    EXPECT_EQ(qdisc_default_set("pfifo"), 0);
    qdisc_default_get(name, sizeof(name));
    EXPECT_STREQ(name, "pfifo");
    EXPECT_EQ(qdisc_default_set("nosuch"), -ENOENT);
    EXPECT_EQ(default_qdisc_ops, &pfifo_qdisc_ops);
    seam_capable = false;
    EXPECT_EQ(qdisc_default_set("fq_codel"), -EPERM);
    seam_capable = true;
    EXPECT_EQ(qdisc_default_set("fq_codel"), 0);
    rtnl_unlock();
}

} // namespace

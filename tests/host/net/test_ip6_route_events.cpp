// IPv6 routes following their devices: a multipath path dying and coming
// back, the whole route going with its last path (quietly when asked),
// MTU changes of routes and exception clones, the "net/ipv6/route"
// settings with flush and the collection slot, and the /proc lines.
#include "ip6_fib_start.h"
#include "ipv6_core_fake.h"
#include "seam/seam_rtnl.h"
#include "seam/seam_workqueue.h"
#include "net/ipv6_start.h"
#include <net/netns_ipv6.h>
#include <morvu/nsproxy.h>
#include <morvu/err.h>
#include <morvu/jiffies.h>
#include <morvu/netdevice.h>
#include <morvu/seq_file.h>
#include <morvu/sysctl.h>
#include <morvu/cred.h>
#include <morvu/slab.h>
#include <uapi/route_msg.h>

namespace {

class Ip6RouteEvents : public Ip6FibTest {
protected:
    void SetUp() override
    {
        Ip6FibTest::SetUp();
        ipv6_fake_nd_start();
        ipv6_fake_reset();
        ipv6_fake_all_forwarding(1);
        dev5.ifindex = 5;
        dev7.ifindex = 7;
        strcpy(dev5.name, "ev5");
        strcpy(dev7.name, "ev7");
        for (net_device *d : {&dev5, &dev7}) {
            d->nd_net = net;
            d->pcpu_refcnt = &dev_refs;
            ipv6_fake_conf(d)->idev.settings.mtu6 = 1500;
        }
        seam_rtnl_sent_count = 0;
    }
    void TearDown() override
    {
        fib6_net(net)->skip_notify_on_dev_down = 0;
        for (fib6_info *rt : held)
            rt->fib6_nh[0].nh_common.nhc_dev = nullptr;
        Ip6FibTest::TearDown();
    }
    // Kept by the test, so that routes the walks delete stay readable.
    fib6_info *via(const addr6 &dst, int plen, net_device *dev, u8 gw, u32 mtu = 0)
    {
        fib6_info *rt = make(dst, plen, {}, 0, 1024, gw);
        rt->fib6_nh[0].nh_common.nhc_dev = dev;
        if (mtu)
            fib6_info_metric_set(rt, RTAX_MTU, mtu);
        EXPECT_EQ(add(rt, 0, false, true), 0);
        return rt;
    }
    static int bound(const fib6_info *rt) { return atomic_read(&rt->fib6_nh[0].nh_common.nhc_upper_bound); }
    static u8 nh_flags(const fib6_info *rt) { return rt->fib6_nh[0].nh_common.nhc_flags; }
    int route_msgs() const
    {
        int n = 0;
        for (int i = 0; i < seam_rtnl_sent_count && i < SEAM_RTNL_LOG; i++)
            n += seam_rtnl_log[i].group == 11; // IPv6 routes
        return n;
    }
    net_device dev5{};
    net_device dev7{};
    int dev_refs = 0;
};

TEST_F(Ip6RouteEvents, multipath_path_dies_with_its_device_and_returns)
{
    const addr6 d = a6({0x20, 0x01, 0x0d, 0xb8});
    fib6_info *a = via(d, 32, &dev5, 1);
    fib6_info *b = via(d, 32, &dev7, 2);
    ASSERT_EQ(a->fib6_nsiblings, 1u);
    const int sernum = a->node->fn_sernum;
    seam_rtnl_sent_count = 0;

    rt6_dev_sync_down(&dev7, NETDEV_DOWN);
    EXPECT_NE(a->node, nullptr);
    EXPECT_NE(b->node, nullptr) << "one dead path deleted the route";
    EXPECT_EQ(nh_flags(b), RTNH_F_DEAD | RTNH_F_LINKDOWN);
    EXPECT_EQ(nh_flags(a), 0);
    EXPECT_EQ(bound(a), 0x7fffffff) << "every hash goes to the living path";
    EXPECT_EQ(bound(b), -1);
    EXPECT_NE(a->node->fn_sernum, sernum) << "cached copies were not invalidated";
    EXPECT_EQ(route_msgs(), 0);

    rt6_dev_sync_up(&dev7, RTNH_F_DEAD);
    EXPECT_EQ(nh_flags(b), 0) << "link down stays although the carrier is there";
    EXPECT_EQ(bound(a), (1 << 30) - 1);
    EXPECT_EQ(bound(b), 0x7fffffff);

    // Losing the carrier marks link down only; unregistering deletes.
    rt6_dev_sync_down(&dev5, NETDEV_CHANGE);
    EXPECT_EQ(nh_flags(a), RTNH_F_LINKDOWN);
    EXPECT_NE(a->node, nullptr);
    rt6_dev_sync_up(&dev5, RTNH_F_LINKDOWN);
    EXPECT_EQ(nh_flags(a), 0);
    fib6_info *single = via(a6({0x20, 0x01, 0x0d, 0xb9}), 32, &dev5, 1);
    rt6_dev_sync_down(&dev5, NETDEV_UNREGISTER);
    EXPECT_EQ(single->node, nullptr);
    EXPECT_EQ(a->node, nullptr);
    EXPECT_NE(b->node, nullptr);
}

TEST_F(Ip6RouteEvents, last_path_down_deletes_the_whole_route_quietly_when_asked)
{
    for (int skip : {0, 1}) {
        SCOPED_TRACE(skip);
        fib6_net(net)->skip_notify_on_dev_down = skip;
        const addr6 d = a6({0x20, 0x01, 0x0d, 0xb8, 0, (u8)skip});
        fib6_info *a = via(d, 48, &dev5, 1);
        fib6_info *b = via(d, 48, &dev7, 2);
        fib6_info *other = via(a6({0x20, 0x02, (u8)skip}), 24, &dev7, 3);
        seam_rtnl_sent_count = 0;
        rt6_dev_sync_down(&dev7, NETDEV_DOWN);
        EXPECT_EQ(other->node, nullptr);
        rt6_dev_sync_down(&dev5, NETDEV_DOWN);
        EXPECT_EQ(a->node, nullptr);
        EXPECT_EQ(b->node, nullptr);
        EXPECT_EQ(exact(d, 48), nullptr);
        // The single route and both siblings, one message each.
        EXPECT_EQ(route_msgs(), skip ? 0 : 3);
    }
}

TEST_F(Ip6RouteEvents, mtu_change_moves_pmtus_at_or_above_and_keeps_learned_ones)
{
    fib6_info *at_dev = via(a6({0x20, 0x01, 1}), 24, &dev5, 1, 1500);
    fib6_info *learned = via(a6({0x20, 0x01, 2}), 24, &dev5, 1, 1400);
    fib6_info *none = via(a6({0x20, 0x01, 3}), 24, &dev5, 1);
    fib6_info *elsewhere = via(a6({0x20, 0x01, 4}), 24, &dev7, 1, 1500);
    fib6_info *locked = via(a6({0x20, 0x01, 5}), 24, &dev5, 1, 1500);
    fib6_info_metric_set(locked, 1 /* lock bits */, 1u << RTAX_MTU);
    // A learned exception below the device MTU.
    addr6 host = a6({0x20, 0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
    ipv6_flow_key fl6{};
    memcpy(fl6.daddr, host.data(), 16);
    ipv6_route *pcpu = ip6_pol_route(net, tb, 0, &fl6, nullptr, RT6_LOOKUP_F_DST_NOREF);
    ip6_pmtu_apply(pcpu, host.data(), nullptr, 1300, false);
    fib6_result res{};
    res.f6i = at_dev;
    res.nh = &at_dev->fib6_nh[0];
    ipv6_route *clone = ipv6_exception_route_find(&res, host.data(), nullptr);
    ASSERT_NE(clone, nullptr);
    ASSERT_EQ(dst_metric_raw(&clone->dst, RTAX_MTU), 1300u);

    struct step {
        unsigned int dev_mtu6, new_mtu;
        u32 at_dev, learned, clone;
    };
    // The device's IPv6 setting still holds the old MTU during the walk.
    const step steps[] = {{1500, 9000, 9000, 1400, 1300}, {9000, 1280, 1280, 1280, 1280}};
    for (const step &s : steps) {
        SCOPED_TRACE(s.new_mtu);
        ipv6_fake_conf(&dev5)->idev.settings.mtu6 = (s32)s.dev_mtu6;
        rt6_dev_mtu_update(&dev5, s.new_mtu);
        EXPECT_EQ(fib6_info_metric(at_dev, RTAX_MTU), s.at_dev);
        EXPECT_EQ(fib6_info_metric(learned, RTAX_MTU), s.learned);
        EXPECT_EQ(fib6_info_metric(none, RTAX_MTU), 0u);
        EXPECT_EQ(fib6_info_metric(elsewhere, RTAX_MTU), 1500u);
        EXPECT_EQ(fib6_info_metric(locked, RTAX_MTU), 1500u);
        EXPECT_EQ(dst_metric_raw(&clone->dst, RTAX_MTU), s.clone);
    }
}

// The handler of one entry of a fresh copy of the table, read or written.
struct sysctl_io {
    int err;
    std::string text;
};
sysctl_io sysctl_run(sysctl_entry *t, const char *name, const char *write_text = nullptr)
{
    for (sysctl_entry *e = t; e->name; e++) {
        if (strcmp(e->name, name))
            continue;
        char buf[64] = {};
        size_t len = sizeof(buf) - 1;
        if (write_text) {
            strcpy(buf, write_text);
            len = strlen(buf);
        }
        loff_t pos = 0;
        const int err = e->proc_handler(e, write_text != nullptr, buf, &len, &pos);
        return {err, write_text ? std::string() : std::string(buf, err ? 0 : len)};
    }
    ADD_FAILURE() << "no entry " << name;
    return {-1, {}};
}

TEST_F(Ip6RouteEvents, route_settings_table_flush_and_limits)
{
    fib6_net_state *st = fib6_net(net);
    sysctl_entry *t = ipv6_route_sysctl_alloc(net);
    ASSERT_NE(t, nullptr);
    const char *const names[] = {"flush", "gc_thresh", "max_size", "gc_min_interval", "gc_timeout", "gc_interval",
                                 "gc_elasticity", "mtu_expires", "min_adv_mss", "gc_min_interval_ms",
                                 "skip_notify_on_dev_down"};
    int i = 0;
    for (const char *n : names)
        EXPECT_STREQ(t[i++].name, n);
    EXPECT_EQ(t[i].name, nullptr);

    struct read_row {
        const char *name, *text;
    };
    const read_row reads[] = {{"gc_min_interval", "0\n"}, {"gc_min_interval_ms", "500\n"}, {"gc_timeout", "60\n"},
                              {"gc_interval", "30\n"},    {"gc_elasticity", "9\n"},      {"mtu_expires", "600\n"},
                              {"min_adv_mss", "1220\n"},  {"gc_thresh", "1024\n"},       {"max_size", "2147483647\n"}};
    for (const read_row &r : reads) {
        const sysctl_io io = sysctl_run(t, r.name);
        EXPECT_EQ(io.err, 0) << r.name;
        EXPECT_EQ(io.text, r.text) << r.name;
    }
    EXPECT_EQ(sysctl_run(t, "flush").err, -EINVAL);
    // Each write runs a collection now.
    for (const char *v : {"0", "5"}) {
        st->ip6_rt_last_gc = jiffies - 12345;
        EXPECT_EQ(sysctl_run(t, "flush", v).err, 0);
        EXPECT_EQ(st->ip6_rt_last_gc, jiffies) << v;
    }
    EXPECT_EQ(st->sysctl_flush_delay, 5);
    EXPECT_EQ(sysctl_run(t, "skip_notify_on_dev_down", "2").err, -EINVAL);
    EXPECT_EQ(st->skip_notify_on_dev_down, 0);
    EXPECT_EQ(sysctl_run(t, "skip_notify_on_dev_down", "1").err, 0);
    EXPECT_EQ(st->skip_notify_on_dev_down, 1);
    EXPECT_EQ(sysctl_run(t, "gc_min_interval_ms", "1000").err, 0);
    EXPECT_EQ(st->ip6_rt_gc_min_interval, HZ);
    st->ip6_rt_gc_min_interval = HZ / 2;
    kfree(t);

    // A name space of another user name space lists nothing.
    user_namespace other{};
    user_namespace *saved = net->user_ns;
    net->user_ns = &other;
    t = ipv6_route_sysctl_alloc(net);
    net->user_ns = saved;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0].name, nullptr);
    kfree(t);
}

// "net/ipv6": the option limits and reply switches of each namespace, the
// MLD limits in the initial one only.
TEST_F(Ip6RouteEvents, ipv6_settings_belong_to_their_namespace)
{
    ipv6_net_host_start();
    init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 64;
    net_namespace *other = net_namespace_copy(CLONE_NEWNET, &init_user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(other)) << PTR_ERR(other);
    sysctl_entry *mine = ipv6_sysctl_table_alloc(net), *theirs = ipv6_sysctl_table_alloc(other);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(theirs, nullptr);
    const char *const names[] = {"fib_multipath_hash_policy", "max_hbh_opts_number", "max_dst_opts_number",
                                 "max_hbh_length",  "max_dst_opts_length", "anycast_src_echo_reply",
                                 "fwmark_reflect",  "flowlabel_reflect",   "ip_nonlocal_bind",
                                 "mld_max_msf",     "mld_qrv"};
    int i = 0;
    for (const char *n : names) {
        EXPECT_STREQ(mine[i].name, n);
        EXPECT_EQ(mine[i].mode, 0644) << n;
        if (i < 9) {
            EXPECT_STREQ(theirs[i].name, n);
        }
        i++;
    }
    EXPECT_EQ(mine[i].name, nullptr);
    EXPECT_EQ(theirs[9].name, nullptr) << "the MLD limits are the initial namespace's";
    const struct {
        const char *name, *start;
    } starts[] = {{"max_hbh_opts_number", "8\n"}, {"max_dst_opts_number", "8\n"},
                  {"max_hbh_length", "2147483647\n"}, {"max_dst_opts_length", "2147483647\n"},
                  {"anycast_src_echo_reply", "0\n"}, {"fwmark_reflect", "0\n"},
                  {"flowlabel_reflect", "0\n"},  {"ip_nonlocal_bind", "0\n"}};
    for (const auto &r : starts)
        EXPECT_EQ(sysctl_run(theirs, r.name).text, r.start) << r.name;
    ipv6_net_state *a = ipv6_net(net), *b = ipv6_net(other);
    EXPECT_EQ(sysctl_run(mine, "max_hbh_opts_number", "-2").err, 0);
    EXPECT_EQ(sysctl_run(mine, "flowlabel_reflect", "4").err, 0);
    EXPECT_EQ(sysctl_run(mine, "ip_nonlocal_bind", "1").err, 0);
    EXPECT_EQ(a->max_hbh_opts_cnt, -2);
    EXPECT_EQ(a->flowlabel_reflect, 4);
    EXPECT_EQ(a->ip_nonlocal_bind, 1);
    EXPECT_EQ(b->max_hbh_opts_cnt, 8);
    EXPECT_EQ(b->flowlabel_reflect, 0);
    EXPECT_EQ(b->ip_nonlocal_bind, 0);
    EXPECT_EQ(sysctl_run(theirs, "max_hbh_opts_number").text, "8\n");
    // Text that is not a number changes nothing.
    EXPECT_EQ(sysctl_run(mine, "max_dst_opts_number", "abc").err, -EINVAL);
    EXPECT_EQ(a->max_dst_opts_cnt, 8);
    ipv6_net_settings_defaults(a);
    kfree(mine);
    kfree(theirs);
    put_net(other);
    while (seam_workqueue_run())
        ;
}

TEST_F(Ip6RouteEvents, collection_slot_waits_for_the_interval_then_runs_forced)
{
    fib6_net_state *st = fib6_net(net);
    atomic_set(&st->ip6_rt_gc_expire, 3000);
    st->ip6_rt_last_gc = jiffies;
    EXPECT_EQ(ipv6_route_gc(&st->ip6_dst_ops), 0);
    EXPECT_EQ(atomic_read(&st->ip6_rt_gc_expire), 3000 - (3000 >> 9)) << "only the decay runs";
    st->ip6_rt_last_gc = jiffies - HZ;
    EXPECT_EQ(ipv6_route_gc(&st->ip6_dst_ops), 0);
    EXPECT_EQ(st->ip6_rt_last_gc, jiffies);
    // Below the threshold the expiry restarts at half the timeout.
    EXPECT_EQ(atomic_read(&st->ip6_rt_gc_expire), 3000 - (3000 >> 9));
    atomic_set(&st->ip6_rt_gc_expire, 3000);
}

std::string show(int (*fn)(seq_file *, void *), net_namespace *ns)
{
    std::vector<char> buf(1 << 16);
    seq_file m{};
    m.buf = buf.data();
    m.size = buf.size();
    m.private_data = ns;
    EXPECT_EQ(fn(&m, nullptr), 0);
    return std::string(m.buf, m.count);
}

TEST_F(Ip6RouteEvents, proc_files_print_their_formats)
{
    const std::string stats = show(rt6_stats_seq_show, net);
    // Seven lower-case hexadecimal fields of four digits at least.
    int fields = 0;
    size_t at = 0;
    while (at < stats.size()) {
        size_t end = at;
        while (end < stats.size() && strchr("0123456789abcdef", stats[end]) && stats[end])
            end++;
        EXPECT_GE(end - at, 4u) << stats;
        fields++;
        if (end >= stats.size())
            break;
        EXPECT_EQ(stats[end], fields < 7 ? ' ' : '\n') << stats;
        at = end + 1;
    }
    EXPECT_EQ(fields, 7) << stats;
    EXPECT_EQ(stats.back(), '\n');

    fib6_info *rt = via(a6({0x20, 0x01, 0x0d, 0xb8}), 32, &dev5, 1);
    const std::string lines = show(ipv6_route_seq_show, net);
    char want[160];
    snprintf(want, sizeof(want),
             "20010db8000000000000000000000000 20 00000000000000000000000000000000 00 "
             "fe800000000000000000000000000001 00000400 %08x 00000000 %08x      ev5\n",
             refcount_read(&rt->fib6_ref), rt->fib6_flags);
    EXPECT_NE(lines.find(want), std::string::npos) << lines;
}

} // namespace

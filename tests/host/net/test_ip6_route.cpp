// Route selection in one IPv6 table: router round robin when reachability
// is unknown, interface-strict flows, dead, link-down and expired next
// hops, backtracking through source subtrees, and the hash bounds.
#include "ip6_fib_start.h"
#include "ipv6_core_fake.h"
#include <morvu/netdevice.h>
#include <morvu/jiffies.h>
#include <uapi/route_msg.h>
#include <morvu/skbuff.h>

namespace {

class Ip6RouteSelect : public Ip6FibTest {
protected:
    void SetUp() override
    {
        Ip6FibTest::SetUp();
        ipv6_fake_nd_start();
        ipv6_fake_reset();
        dev5.ifindex = 5;
        dev7.ifindex = 7;
        for (net_device *d : {&dev5, &dev7}) {
            d->nd_net = net;
            d->pcpu_refcnt = &dev_refs;
        }
        ipv6_fake_conf(&dev5);
        ipv6_fake_conf(&dev7);
    }
    void TearDown() override
    {
        // The test devices hold no counts: routes forget them before freeing.
        for (fib6_info *rt : held)
            rt->fib6_nh[0].nh_common.nhc_dev = nullptr;
        Ip6FibTest::TearDown();
    }
    fib6_info *via(const addr6 &dst, int plen, net_device *dev, u8 gw = 0, u32 metric = 1024, u32 flags = 0)
    {
        fib6_info *rt = make(dst, plen, {}, 0, metric, gw);
        rt->fib6_nh[0].nh_common.nhc_dev = dev;
        rt->fib6_flags |= flags;
        return rt;
    }
    fib6_result select(const addr6 &daddr, int oif, int strict, const addr6 *saddr = nullptr)
    {
        ipv6_flow_key fl6{};
        memcpy(fl6.daddr, daddr.data(), 16);
        if (saddr) {
            memcpy(fl6.saddr, saddr->data(), 16);
            strict |= RT6_LOOKUP_F_HAS_SADDR;
        }
        fl6.flowi6_oif = oif;
        fib6_result res{};
        EXPECT_EQ(fib6_table_route_select(net, tb, oif, &fl6, &res, strict), 0);
        return res;
    }
    fib6_info *null_entry() { return fib6_net(net)->fib6_null_entry; }
    net_device dev5{};
    net_device dev7{};
    int dev_refs = 0;
};

TEST_F(Ip6RouteSelect, unknown_routers_take_turns_when_reachability_is_wanted)
{
    // Learned default routers do not form a multipath route.
    fib6_info *a = via({}, 0, &dev5, 1, 1024, RTF_ADDRCONF);
    fib6_info *b = via({}, 0, &dev5, 2, 1024, RTF_ADDRCONF);
    ASSERT_EQ(add(a, 0, false, true), 0);
    ASSERT_EQ(add(b, 0, false, true), 0);
    ASSERT_EQ(a->fib6_nsiblings, 0u);
    const addr6 d = a6({0x20, 0x01, 0x0d, 0xb8});
    std::vector<fib6_info *> got;
    for (int i = 0; i < 4; i++)
        got.push_back(select(d, 0, RT6_LOOKUP_F_REACHABLE).f6i);
    EXPECT_EQ(got, (std::vector<fib6_info *>{a, b, a, b})) << "each lookup moves the round-robin pointer";
    // Without the reachable flag the pointer stays where it is.
    fib6_info *first = select(d, 0, 0).f6i;
    EXPECT_EQ(select(d, 0, 0).f6i, first);
    EXPECT_EQ(select(d, 0, 0).f6i, first);
}

TEST_F(Ip6RouteSelect, strict_interface_flow_gets_null_entry_or_backtracks)
{
    const addr6 d = a6({0x20, 0x01, 0x0d, 0xb8});
    ASSERT_EQ(add(via(d, 32, &dev7)), 0);
    fib6_result r = select(d, 5, RT6_LOOKUP_F_IFACE);
    EXPECT_EQ(r.f6i, null_entry());
    EXPECT_EQ(r.fib6_type, RTN_UNREACHABLE);
    EXPECT_TRUE(r.fib6_flags & RTF_REJECT);
    // Not strict: the other device still serves.
    EXPECT_EQ(select(d, 5, 0).f6i->fib6_dst.plen, 32);
    // A default route through the asked device is found by backtracking.
    fib6_info *dflt = via({}, 0, &dev5);
    ASSERT_EQ(add(dflt, 0, false, true), 0);
    EXPECT_EQ(select(d, 5, RT6_LOOKUP_F_IFACE).f6i, dflt);
}

TEST_F(Ip6RouteSelect, dead_linkdown_and_expired_next_hops_are_passed_over)
{
    const addr6 d = a6({0x20, 0x01});
    fib6_info *dead = via(d, 16, &dev5, 0, 10);
    fib6_info *down = via(d, 16, &dev5, 0, 20);
    fib6_info *expired = via(d, 16, &dev5, 0, 30);
    fib6_info *last = via(d, 16, &dev5, 0, 40);
    dead->fib6_nh[0].nh_common.nhc_flags |= RTNH_F_DEAD;
    down->fib6_nh[0].nh_common.nhc_flags |= RTNH_F_LINKDOWN;
    fib6_set_expires(expired, jiffies - 1);
    for (fib6_info *rt : {dead, down, expired, last})
        ASSERT_EQ(add(rt, 0, false, true), 0);
    // A link-down next hop counts while its device keeps such routes.
    EXPECT_EQ(select(d, 0, 0).f6i, down);
    ipv6_fake_conf(&dev5)->idev.settings.ignore_routes_with_linkdown = 1;
    EXPECT_EQ(select(d, 0, 0).f6i, last);
    EXPECT_EQ(select(d, 0, RT6_LOOKUP_F_IGNORE_LINKSTATE).f6i, down);
    // A device without IPv6 record ignores link-down routes as well.
    ipv6_fake_conf(&dev5)->idev.settings.ignore_routes_with_linkdown = 0;
    ipv6_fake_attach(&dev5, false);
    EXPECT_EQ(select(d, 0, 0).f6i, last);
}

TEST_F(Ip6RouteSelect, source_routes_and_backtracking)
{
    const addr6 d = a6({0x20, 0x01, 0x0d, 0xb8});
    const addr6 s = a6({0xfd});
    const addr6 other_src = a6({0x3f, 0xfe});
    fib6_info *dflt = via({}, 0, &dev5);
    fib6_info *from_s = make(d, 32, s, 8);
    ASSERT_EQ(add(dflt, 0, false, true), 0);
    ASSERT_EQ(add(from_s, 0, false, true), 0);
    EXPECT_EQ(select(d, 0, 0, &s).f6i, from_s);
    EXPECT_EQ(select(d, 0, 0, &other_src).f6i, dflt);
    EXPECT_EQ(select(d, 0, 0).f6i, dflt) << "a source route answered a flow without source";
    // A dead source route falls back along the tree.
    from_s->fib6_nh[0].nh_common.nhc_flags |= RTNH_F_DEAD;
    EXPECT_EQ(select(d, 0, 0, &s).f6i, dflt);
    // An empty table answers with the null entry.
    ASSERT_EQ(del(dflt), 0);
    EXPECT_EQ(select(d, 0, 0, &s).f6i, null_entry());
}

TEST_F(Ip6RouteSelect, sibling_bounds_skip_links_that_are_down_where_ignored)
{
    const addr6 d = a6({0x20, 0x01});
    fib6_info *a = via(d, 16, &dev5, 1);
    fib6_info *b = via(d, 16, &dev7, 2);
    b->fib6_nh[0].nh_common.nhc_weight = 3;
    ASSERT_EQ(add(a, 0, false, true), 0);
    ASSERT_EQ(add(b, 0, false, true), 0);
    EXPECT_EQ(atomic_read(&b->fib6_nh[0].nh_common.nhc_upper_bound), 0x7fffffff);
    EXPECT_EQ(atomic_read(&a->fib6_nh[0].nh_common.nhc_upper_bound), (1 << 29) - 1);
    b->fib6_nh[0].nh_common.nhc_flags |= RTNH_F_LINKDOWN;
    fib6_multipath_rebalance(a);
    EXPECT_EQ(atomic_read(&b->fib6_nh[0].nh_common.nhc_upper_bound), 0x7fffffff)
        << "a link-down path counts while its device keeps such routes";
    ipv6_fake_conf(&dev7)->idev.settings.ignore_routes_with_linkdown = 1;
    fib6_multipath_rebalance(a);
    EXPECT_EQ(atomic_read(&a->fib6_nh[0].nh_common.nhc_upper_bound), 0x7fffffff);
    EXPECT_EQ(atomic_read(&b->fib6_nh[0].nh_common.nhc_upper_bound), -1);
}

class Ip6RouteEntry : public Ip6RouteSelect {
protected:
    // A copy of the route that the lookup picks for d.
    ipv6_route *copy_for(const addr6 &d)
    {
        fib6_result res = select(d, 0, 0);
        return ipv6_route_from_result(&res);
    }
};

TEST_F(Ip6RouteEntry, mtu_and_advertised_mss_follow_metric_device_and_limits)
{
    struct row {
        const char *what;
        bool has_record;
        u32 dev_mtu;
        u32 metric_mtu;
        int min_advmss;
        unsigned int mtu;
        unsigned int advmss;
    };
    const row rows[] = {
        {"device MTU 1500", true, 1500, 0, 1220, 1500, 1440},
        {"no IPv6 record", false, 1500, 0, 1220, 1280, 1220},
        // 65575 - 60 does not exceed 65515, so it stays.
        {"metric above the largest MTU", true, 1500, 70000, 1220, 65575, 65515},
        {"metric 65575", true, 1500, 65575, 1220, 65575, 65515},
        {"1280 with a minimum of 1220", true, 1280, 0, 1220, 1280, 1220},
        {"minimum above the MTU", true, 1280, 0, 1400, 1280, 1400},
    };
    fib6_net_state *st = fib6_net(net);
    const int saved_min = st->ip6_rt_min_advmss;
    for (const row &r : rows) {
        ipv6_fake_attach(&dev5, r.has_record);
        ipv6_fake_conf(&dev5)->idev.settings.mtu6 = r.dev_mtu;
        st->ip6_rt_min_advmss = r.min_advmss;
        fib6_info *rt = via(a6({0x20, 0x01}), 16, &dev5);
        if (r.metric_mtu)
            fib6_info_metric_set(rt, RTAX_MTU, r.metric_mtu);
        fib6_result res{&rt->fib6_nh[0], rt, rt->fib6_flags, rt->fib6_type, nullptr};
        ipv6_route *copy = ipv6_route_from_result(&res);
        ASSERT_NE(copy, st->ip6_null_entry) << r.what;
        EXPECT_EQ(copy->dst.ops->mtu(&copy->dst), r.mtu) << r.what;
        EXPECT_EQ(copy->dst.ops->default_advmss(&copy->dst), r.advmss) << r.what;
        dst_release(&copy->dst);
        rt->fib6_nh[0].nh_common.nhc_dev = nullptr;
        fib6_info_release(rt);
    }
    st->ip6_rt_min_advmss = saved_min;
    ip6_rcu_settle();
    EXPECT_EQ(ipv6_fake_route_refs(&dev5), 0) << "a copy kept its interface record";
}

TEST_F(Ip6RouteEntry, copies_fail_their_check_once_the_tree_changes_or_the_origin_leaves)
{
    const addr6 d = a6({0x20, 0x01, 0x0d, 0xb8});
    fib6_info *rt = via(d, 32, &dev5, 1);
    ASSERT_EQ(add(rt, 0, false, true), 0);
    ipv6_route *copy = copy_for(d);
    ASSERT_EQ(rcu_access_pointer(copy->from), rt);
    EXPECT_TRUE(copy->rt6i_flags & RTF_GATEWAY);
    EXPECT_EQ(copy->rt6i_gateway[15], 1);
    u32 cookie = ipv6_route_cookie(copy);
    EXPECT_EQ(cookie, (u32)rt->node->fn_sernum);
    EXPECT_EQ(ipv6_route_check(&copy->dst, cookie), &copy->dst);
    // A more specific route below the origin's node changes its serial.
    ASSERT_EQ(add(via(a6({0x20, 0x01, 0x0d, 0xb8, 0x01}), 40, &dev5)), 0);
    EXPECT_EQ(ipv6_route_check(&copy->dst, cookie), nullptr);
    cookie = ipv6_route_cookie(copy);
    EXPECT_EQ(ipv6_route_check(&copy->dst, cookie), &copy->dst);
    // An expired origin fails its copies as well.
    fib6_set_expires(rt, jiffies - 1);
    EXPECT_EQ(ipv6_route_check(&copy->dst, cookie), nullptr);
    fib6_clean_expires(rt);
    ASSERT_EQ(del(rt), 0);
    EXPECT_EQ(ipv6_route_cookie(copy), 0u);
    EXPECT_EQ(ipv6_route_check(&copy->dst, cookie), nullptr) << "origin left its tree, copy still valid";
    dst_release(&copy->dst);

    // A per-processor copy whose device went away fails too.
    fib6_info *again = via(d, 32, &dev5, 1);
    ASSERT_EQ(add(again, 0, false, true), 0);
    ipv6_route *pcpu = copy_for(d);
    pcpu->rt6i_flags |= RTF_PCPU;
    cookie = ipv6_route_cookie(pcpu);
    EXPECT_EQ(ipv6_route_check(&pcpu->dst, cookie), &pcpu->dst);
    pcpu->dst.obsolete = DST_OBSOLETE_DEAD;
    EXPECT_EQ(ipv6_route_check(&pcpu->dst, cookie), nullptr);
    dst_release(&pcpu->dst);
}

TEST_F(Ip6RouteEntry, clones_are_host_routes_with_anycast_and_source_rules)
{
    const addr6 prefix = a6({0x20, 0x01, 0x0d, 0xb8});
    const addr6 s = a6({0xfd});
    fib6_info *onlink = via(prefix, 64, &dev5);
    fib6_info *from_s = make(a6({0x20, 0x01, 0x0d, 0xb9}), 64, s, 8);
    from_s->fib6_nh[0].nh_common.nhc_dev = &dev5;
    held.push_back(onlink);
    held.push_back(from_s);
    fib6_result res{&onlink->fib6_nh[0], onlink, onlink->fib6_flags, onlink->fib6_type, nullptr};
    // The subnet-router address of an on-link prefix is anycast.
    ipv6_route *c = ipv6_route_clone(&res, prefix.data(), nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->rt6i_flags & RTF_CACHE);
    EXPECT_TRUE(c->rt6i_flags & RTF_ANYCAST);
    EXPECT_EQ(c->rt6i_dst.plen, 128);
    dst_release(&c->dst);
    addr6 host = prefix;
    host[15] = 7;
    c = ipv6_route_clone(&res, host.data(), nullptr);
    EXPECT_FALSE(c->rt6i_flags & RTF_ANYCAST);
    EXPECT_EQ(memcmp(c->rt6i_dst.addr, host.data(), 16), 0);
    dst_release(&c->dst);
    // A source-specific origin gives a clone for exactly that source.
    fib6_result rs{&from_s->fib6_nh[0], from_s, from_s->fib6_flags, from_s->fib6_type, nullptr};
    addr6 src = s;
    src[15] = 3;
    c = ipv6_route_clone(&rs, host.data(), src.data());
    EXPECT_EQ(c->rt6i_src.plen, 128);
    EXPECT_EQ(memcmp(c->rt6i_src.addr, src.data(), 16), 0);
    dst_release(&c->dst);
    ip6_rcu_settle();
}

// A packet of 40 header bytes with the given destination, attached without
// a count to route rt.
skbuff *packet_to(const addr6 &daddr, ipv6_route *rt, net_device *dev)
{
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    skb_reset_network_header(skb);
    u8 *h = static_cast<u8 *>(skb_put(skb, 40));
    memset(h, 0, 40);
    h[0] = 0x60;
    memcpy(h + 24, daddr.data(), 16);
    skb->dev = dev;
    skb->dst_ref = reinterpret_cast<unsigned long>(&rt->dst) | 1ul;
    return skb;
}

TEST_F(Ip6RouteEntry, reject_routes_answer_with_their_codes_and_counters)
{
    fib6_net_state *st = fib6_net(net);
    ipv6_route *null_rt = st->ip6_null_entry;
    ipv6_route *policy_rt = st->ip6_policy_failed_entry;
    ipv6_route *blackhole = st->ip6_blk_hole_entry;
    EXPECT_EQ(null_rt->dst.error, -ENETUNREACH);
    EXPECT_EQ(policy_rt->dst.error, -EACCES);
    EXPECT_EQ(blackhole->dst.error, -EINVAL);
    EXPECT_EQ(st->ip6_prohibit_entry->dst.error, -EACCES);
    for (ipv6_route *r : {null_rt, policy_rt, blackhole})
        EXPECT_EQ(r->rt6i_flags, RTF_REJECT | RTF_NONEXTHOP);

    // The unspecified destination is an address error, still answered;
    // the counts land in the namespace.
    const u64 *ns = ipv6_net(net)->ip_stats;
    const u64 addr_errors = ns[IPSTATS_MIB_INADDRERRORS];
    const u64 in_noroutes = ns[IPSTATS_MIB_INNOROUTES];
    const u64 out_noroutes = ns[IPSTATS_MIB_OUTNOROUTES];
    EXPECT_EQ(null_rt->dst.input(packet_to({}, null_rt, &dev5)), 0);
    EXPECT_EQ(ns[IPSTATS_MIB_INADDRERRORS], addr_errors + 1);
    EXPECT_EQ(ns[IPSTATS_MIB_INNOROUTES], in_noroutes);
    ASSERT_EQ(ipv6_fake_calls().icmp.size(), 1u);
    EXPECT_EQ(ipv6_fake_calls().icmp[0].type, 1);
    EXPECT_EQ(ipv6_fake_calls().icmp[0].code, 0);
    const addr6 d = a6({0x20, 0x01});
    EXPECT_EQ(null_rt->dst.input(packet_to(d, null_rt, &dev5)), 0);
    EXPECT_EQ(ns[IPSTATS_MIB_INNOROUTES], in_noroutes + 1);
    EXPECT_EQ(null_rt->dst.output(net, nullptr, packet_to(d, null_rt, &dev5)), 0);
    EXPECT_EQ(ns[IPSTATS_MIB_OUTNOROUTES], out_noroutes + 1);
    // Policy failure answers code 5; a blackhole drops without a word.
    EXPECT_EQ(policy_rt->dst.input(packet_to(d, policy_rt, &dev5)), 0);
    ASSERT_EQ(ipv6_fake_calls().icmp.size(), 4u);
    EXPECT_EQ(ipv6_fake_calls().icmp[3].code, 5);
    blackhole->dst.input(packet_to(d, blackhole, &dev5));
    blackhole->dst.output(net, nullptr, packet_to(d, blackhole, &dev5));
    EXPECT_EQ(ipv6_fake_calls().icmp.size(), 4u);
}

TEST_F(Ip6RouteEntry, reject_result_types_give_their_errors_and_handlers)
{
    struct row {
        u8 type;
        int error;
    };
    const row rows[] = {{RTN_BLACKHOLE, -EINVAL}, {RTN_UNREACHABLE, -EHOSTUNREACH}, {RTN_PROHIBIT, -EACCES},
                        {RTN_THROW, -EAGAIN},     {RTN_POLICY_FAILED, -EACCES}};
    for (const row &r : rows) {
        fib6_info *rt = via(a6({0x20, 0x01}), 16, &dev5);
        rt->fib6_type = r.type;
        rt->fib6_flags |= RTF_REJECT;
        fib6_result res{&rt->fib6_nh[0], rt, rt->fib6_flags, rt->fib6_type, nullptr};
        ipv6_route *copy = ipv6_route_from_result(&res);
        EXPECT_EQ(copy->dst.error, r.error) << (int)r.type;
        // Only policy failure answers with code 5.
        const size_t before = ipv6_fake_calls().icmp.size();
        copy->dst.input(packet_to(a6({0x20, 0x01, 1}), copy, &dev5));
        if (r.type == RTN_BLACKHOLE) {
            EXPECT_EQ(ipv6_fake_calls().icmp.size(), before);
        } else {
            ASSERT_EQ(ipv6_fake_calls().icmp.size(), before + 1);
            EXPECT_EQ(ipv6_fake_calls().icmp.back().code, r.type == RTN_POLICY_FAILED   ? 5
                                                          : r.type == RTN_PROHIBIT ? 1
                                                                                    : 0);
        }
        dst_release(&copy->dst);
        fib6_info_release(rt);
    }
    ip6_rcu_settle();
}

class Ip6PolRoute : public Ip6RouteEntry {
protected:
    ipv6_route *lookup(const addr6 &d, int flags = 0, u32 mp_hash = 0, u8 flow_flags = 0)
    {
        ipv6_flow_key fl6{};
        memcpy(fl6.daddr, d.data(), 16);
        fl6.mp_hash = mp_hash;
        fl6.flowi6_flags = flow_flags;
        return ip6_pol_route(net, tb, 0, &fl6, nullptr, flags);
    }
};

TEST_F(Ip6PolRoute, lookups_share_the_next_hops_per_processor_copy)
{
    const addr6 d = a6({0x20, 0x01, 0x0d, 0xb8});
    fib6_info *rt = via(d, 32, &dev5, 1);
    ASSERT_EQ(add(rt, 0, false, true), 0);
    ipv6_route *a = lookup(d);
    ipv6_route *b = lookup(d, RT6_LOOKUP_F_DST_NOREF);
    EXPECT_EQ(a, b);
    EXPECT_EQ(rt->fib6_nh[0].rt6i_pcpu, a);
    EXPECT_TRUE(a->rt6i_flags & RTF_PCPU);
    EXPECT_EQ(rcu_access_pointer(a->from), rt);
    EXPECT_EQ(atomic_read(&a->dst.__refcnt), 2) << "the slot's count and the caller's";
    EXPECT_EQ(ipv6_route_check(&a->dst, ipv6_route_cookie(a)), &a->dst);
    // The route leaves its tree: the slot lets go and the copy is stale.
    const u32 cookie = ipv6_route_cookie(a);
    ASSERT_EQ(del(rt), 0);
    EXPECT_EQ(rt->fib6_nh[0].rt6i_pcpu, nullptr);
    EXPECT_EQ(ipv6_route_check(&a->dst, cookie), nullptr);
    dst_release(&a->dst);
    // Nothing left: the null route, counted unless borrowed.
    ipv6_route *null_rt = fib6_net(net)->ip6_null_entry;
    const int before = atomic_read(&null_rt->dst.__refcnt);
    EXPECT_EQ(lookup(d), null_rt);
    EXPECT_EQ(atomic_read(&null_rt->dst.__refcnt), before + 1);
    dst_release(&null_rt->dst);
    EXPECT_EQ(lookup(d, RT6_LOOKUP_F_DST_NOREF), null_rt);
    EXPECT_EQ(atomic_read(&null_rt->dst.__refcnt), before);
}

TEST_F(Ip6PolRoute, hash_picks_the_sibling_by_weight_until_its_path_dies)
{
    const addr6 d = a6({0x20, 0x01});
    fib6_info *a = via(d, 16, &dev5, 1);
    fib6_info *b = via(d, 16, &dev7, 2);
    b->fib6_nh[0].nh_common.nhc_weight = 3;
    ASSERT_EQ(add(a, 0, false, true), 0);
    ASSERT_EQ(add(b, 0, false, true), 0);
    ipv6_fake_all_forwarding(1); // no reachability preference
    struct row {
        u32 hash;
        fib6_info *want;
    };
    // 0 would mean "not computed yet".
    const row rows[] = {{1, a}, {(1u << 29) - 1, a}, {1u << 29, b}, {1u << 30, b}, {0x7fffffff, b}};
    for (const row &r : rows) {
        ipv6_route *rt = lookup(d, RT6_LOOKUP_F_DST_NOREF, r.hash);
        EXPECT_EQ(rcu_access_pointer(rt->from), r.want) << r.hash;
    }
    // Its device going down leaves every hash to the first path.
    b->fib6_nh[0].nh_common.nhc_flags |= RTNH_F_DEAD;
    fib6_multipath_rebalance(a);
    for (const row &r : rows)
        EXPECT_EQ(rcu_access_pointer(lookup(d, RT6_LOOKUP_F_DST_NOREF, r.hash)->from), a) << r.hash;
}

TEST_F(Ip6PolRoute, known_next_hop_flows_get_an_uncached_clone)
{
    const addr6 d = a6({0x20, 0x01, 0x0d, 0xb8});
    ASSERT_EQ(add(via(d, 32, &dev5)), 0);
    addr6 host = d;
    host[15] = 9;
    const int uncached_before = atomic_read(&fib6_net(net)->rt6_stats->fib_rt_uncache);
    // The clone comes with its own count even to a borrowing caller.
    ipv6_route *c = lookup(host, RT6_LOOKUP_F_DST_NOREF, 0, FLOWI_FLAG_KNOWN_NH);
    EXPECT_TRUE(c->rt6i_flags & RTF_CACHE);
    EXPECT_FALSE(list_empty(&c->rt6i_uncached));
    EXPECT_EQ(atomic_read(&c->dst.__refcnt), 1);
    EXPECT_EQ(atomic_read(&fib6_net(net)->rt6_stats->fib_rt_uncache), uncached_before + 1);
    ipv6_route *c2 = lookup(host, RT6_LOOKUP_F_DST_NOREF, 0, FLOWI_FLAG_KNOWN_NH);
    EXPECT_NE(c, c2) << "uncached clones are per user";
    dst_release(&c->dst);
    dst_release(&c2->dst);
    ip6_rcu_settle();
    EXPECT_EQ(atomic_read(&fib6_net(net)->rt6_stats->fib_rt_uncache), uncached_before)
        << "a freed clone stayed on the uncached list";
}

TEST_F(Ip6RouteEntry, simple_lookup_through_local_and_main)
{
    fib6_table *main_tb = fib6_net(net)->fib6_main_tbl;
    const addr6 d = a6({0x20, 0x01, 0x0d, 0xb8});
    const addr6 blocked = a6({0x20, 0x01, 0x0d, 0xb9});
    fib6_info *rt = via(d, 32, &dev5);
    fib6_info *reject = via(blocked, 32, &dev5);
    reject->fib6_type = RTN_PROHIBIT;
    reject->fib6_flags |= RTF_REJECT;
    fib6_request_info info{};
    info.nl_net = net;
    for (fib6_info *r : {rt, reject}) {
        r->fib6_table = main_tb;
        local_bh_disable();
        ASSERT_EQ(fib6_tree_add(&main_tb->tb6_root, r, &info, nullptr), 0);
        local_bh_enable();
    }
    ipv6_route *null_rt = fib6_net(net)->ip6_null_entry;
    const int null_refs = atomic_read(&null_rt->dst.__refcnt);
    addr6 h = d;
    h[15] = 1;
    ipv6_route *copy = rt6_lookup(net, h.data(), nullptr, 0, nullptr, 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(rcu_access_pointer(copy->from), rt);
    EXPECT_EQ(copy->dst.error, 0);
    dst_release(&copy->dst);
    // Another device asked: strict refuses, loose falls back to the route.
    EXPECT_EQ(rt6_lookup(net, h.data(), nullptr, 7, nullptr, 1), nullptr);
    copy = rt6_lookup(net, h.data(), nullptr, 7, nullptr, 0);
    ASSERT_NE(copy, nullptr);
    dst_release(&copy->dst);
    // No route, or a reject route: nothing, and no count left behind.
    EXPECT_EQ(rt6_lookup(net, a6({0x3f, 0xfe}).data(), nullptr, 0, nullptr, 0), nullptr);
    h = blocked;
    h[15] = 1;
    EXPECT_EQ(rt6_lookup(net, h.data(), nullptr, 0, nullptr, 0), nullptr);
    EXPECT_EQ(atomic_read(&null_rt->dst.__refcnt), null_refs);
    for (fib6_info *r : {rt, reject}) {
        r->fib6_nh[0].nh_common.nhc_dev = nullptr;
        local_bh_disable();
        EXPECT_EQ(fib6_tree_del(r, &info), 0);
        local_bh_enable();
        fib6_info_release(r);
    }
    ip6_rcu_settle();
}

} // namespace

// Route selection in one IPv6 table: router round robin when reachability
// is unknown, interface-strict flows, dead, link-down and expired next
// hops, backtracking through source subtrees, and the hash bounds.
#include "ip6_fib_start.h"
#include "ipv6_core_fake.h"
#include <morvu/netdevice.h>
#include <morvu/jiffies.h>
#include <uapi/route_msg.h>
#include <morvu/skbuff.h>
#include <morvu/err.h>
#include <net/loopback.h>
#include <net/xfrm.h>

namespace {

// Inserts routes into a table and checks what lookups, copies, clones and hashing give back: the
// route chosen, its error, MTU, flags and reference counts. Later fixtures derive from this one
// and call further up, from a select on a single table to ip6_pol_route() and the entry points for
// a whole namespace. A typical test makes routes with via(), inserts them with add(), changes a
// flag or a device record and looks up again. The tests share net, tb, held and the two devices
// with their fake IPv6 records. Counts that depend on deferred frees are read after
// ip6_rcu_settle().
class Ip6RouteSelect : public Ip6FibTest {
protected:
    // The base goes first because the devices take their namespace from it. The fake is reset
    // before the two device records are asked for, so each test starts with fresh ones.
    void SetUp() override
    {
        Ip6FibTest::SetUp();
        ipv6_fake_nd_start();
        ipv6_fake_reset();
        dev5.ifindex = 5;
        dev7.ifindex = 7;
        for (net_device *d : {&dev5, &dev7}) {
            d->nd_net = net;
            // Both devices count into the same plain int, so its value says nothing about one
            // device alone.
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
    // Makes a route for flows from any source, since the source prefix is empty with length 0. A
    // gw of 0 leaves the route on-link; another value becomes the last byte of the gateway
    // address. The flags are added to those make() has set, not put in their place.
    fib6_info *via(const addr6 &dst, int plen, net_device *dev, u8 gw = 0, u32 metric = 1024, u32 flags = 0)
    {
        fib6_info *rt = make(dst, plen, {}, 0, metric, gw);
        rt->fib6_nh[0].nh_common.nhc_dev = dev;
        rt->fib6_flags |= flags;
        return rt;
    }
    // Looks up in the table tb alone and expects the call to return 0 even when no route fits. A
    // failed lookup therefore shows in the result, which then carries the null entry, and not in a
    // return code.
    fib6_result select(const addr6 &daddr, int oif, int strict, const addr6 *saddr = nullptr)
    {
        ipv6_flow_key fl6{};
        memcpy(fl6.daddr, daddr.data(), 16);
        if (saddr) {
            memcpy(fl6.saddr, saddr->data(), 16);
            // The flag tells a flow with a source from one without. A null saddr leaves both the
            // address zero and the flag clear, so source subtrees are not searched for it.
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

// Both routes have the same prefix and metric, and nothing is known of either router, so neither
// scores above the other. Four lookups that ask for a reachable router must then give a, b, a, b.
TEST_F(Ip6RouteSelect, unknown_routers_take_turns_when_reachability_is_wanted)
{
    // Learned default routers do not form a multipath route.
    fib6_info *a = via({}, 0, &dev5, 1, 1024, RTF_ADDRCONF);
    fib6_info *b = via({}, 0, &dev5, 2, 1024, RTF_ADDRCONF);
    ASSERT_EQ(add(a, 0, false, true), 0);
    ASSERT_EQ(add(b, 0, false, true), 0);
    // As siblings they would be chosen between by hash, and the turns checked below would not come
    // about.
    ASSERT_EQ(a->fib6_nsiblings, 0u);
    const addr6 d = a6({0x20, 0x01, 0x0d, 0xb8});
    std::vector<fib6_info *> got;
    for (int i = 0; i < 4; i++)
        got.push_back(select(d, 0, RT6_LOOKUP_F_REACHABLE).f6i);
    EXPECT_EQ(got, (std::vector<fib6_info *>{a, b, a, b})) << "each lookup moves the round-robin pointer";
    // Without the reachable flag the pointer stays where it is.
    fib6_info *first = select(d, 0, 0).f6i;
    // The lookup above only records where the pointer stands, which may be either route. What
    // matters is that two more lookups without the flag give the same one.
    EXPECT_EQ(select(d, 0, 0).f6i, first);
    EXPECT_EQ(select(d, 0, 0).f6i, first);
}

TEST_F(Ip6RouteSelect, strict_interface_flow_gets_null_entry_or_backtracks)
{
    const addr6 d = a6({0x20, 0x01, 0x0d, 0xb8});
    ASSERT_EQ(add(via(d, 32, &dev7)), 0);
    // The /32 is the longest match but leaves through device 7, while the flow insists on device
    // 5.
    fib6_result r = select(d, 5, RT6_LOOKUP_F_IFACE);
    EXPECT_EQ(r.f6i, null_entry());
    // The result repeats type and flags beside the entry, so a caller can tell a refusal from the
    // result alone.
    EXPECT_EQ(r.fib6_type, RTN_UNREACHABLE);
    EXPECT_TRUE(r.fib6_flags & RTF_REJECT);
    // Not strict: the other device still serves.
    EXPECT_EQ(select(d, 5, 0).f6i->fib6_dst.plen, 32);
    // A default route through the asked device is found by backtracking.
    fib6_info *dflt = via({}, 0, &dev5);
    ASSERT_EQ(add(dflt, 0, false, true), 0);
    // The walk first reaches the /32 node, finds nothing there for device 5, and climbs to the
    // root where the default route sits.
    EXPECT_EQ(select(d, 5, RT6_LOOKUP_F_IFACE).f6i, dflt);
}

TEST_F(Ip6RouteSelect, dead_linkdown_and_expired_next_hops_are_passed_over)
{
    // All four routes share one prefix and differ by metric, 10 to 40, so the lookup tries them in
    // the order dead, down, expired, last. The route it returns shows exactly which ones were
    // passed over.
    const addr6 d = a6({0x20, 0x01});
    fib6_info *dead = via(d, 16, &dev5, 0, 10);
    fib6_info *down = via(d, 16, &dev5, 0, 20);
    fib6_info *expired = via(d, 16, &dev5, 0, 30);
    fib6_info *last = via(d, 16, &dev5, 0, 40);
    dead->fib6_nh[0].nh_common.nhc_flags |= RTNH_F_DEAD;
    down->fib6_nh[0].nh_common.nhc_flags |= RTNH_F_LINKDOWN;
    // One tick in the past, so the route has already expired when it is inserted.
    fib6_set_expires(expired, jiffies - 1);
    for (fib6_info *rt : {dead, down, expired, last})
        ASSERT_EQ(add(rt, 0, false, true), 0);
    // A link-down next hop counts while its device keeps such routes.
    EXPECT_EQ(select(d, 0, 0).f6i, down);
    // With the setting on, metric 20 is skipped for its link, 30 for its age and 10 for its dead
    // hop, which leaves 40.
    ipv6_fake_conf(&dev5)->idev.settings.ignore_routes_with_linkdown = 1;
    EXPECT_EQ(select(d, 0, 0).f6i, last);
    // The setting is still on here; the lookup flag overrides it and brings metric 20 back.
    EXPECT_EQ(select(d, 0, RT6_LOOKUP_F_IGNORE_LINKSTATE).f6i, down);
    // A device without IPv6 record ignores link-down routes as well.
    ipv6_fake_conf(&dev5)->idev.settings.ignore_routes_with_linkdown = 0;
    // The setting went back to 0 just above, so the skip of metric 20 can come only from the
    // detached record.
    ipv6_fake_attach(&dev5, false);
    EXPECT_EQ(select(d, 0, 0).f6i, last);
}

TEST_F(Ip6RouteSelect, source_routes_and_backtracking)
{
    const addr6 d = a6({0x20, 0x01, 0x0d, 0xb8});
    const addr6 s = a6({0xfd});
    const addr6 other_src = a6({0x3f, 0xfe});
    fib6_info *dflt = via({}, 0, &dev5);
    // Matches destination 2001:db8::/32 only for sources in fd00::/8, so it lives in a source
    // subtree below the destination's node.
    fib6_info *from_s = make(d, 32, s, 8);
    ASSERT_EQ(add(dflt, 0, false, true), 0);
    ASSERT_EQ(add(from_s, 0, false, true), 0);
    EXPECT_EQ(select(d, 0, 0, &s).f6i, from_s);
    // 3ffe:: lies outside fd00::/8. The longer destination match does not help, and the lookup
    // climbs to the default route.
    EXPECT_EQ(select(d, 0, 0, &other_src).f6i, dflt);
    EXPECT_EQ(select(d, 0, 0).f6i, dflt) << "a source route answered a flow without source";
    // A dead source route falls back along the tree.
    from_s->fib6_nh[0].nh_common.nhc_flags |= RTNH_F_DEAD;
    // The flag is set while the route is in the tree, so the lookup itself has to notice it: it
    // leaves the source subtree and goes on upward to the default route.
    EXPECT_EQ(select(d, 0, 0, &s).f6i, dflt);
    // An empty table answers with the null entry.
    ASSERT_EQ(del(dflt), 0);
    // from_s is still in the tree, but its next hop is dead and no other route is left to climb
    // to.
    EXPECT_EQ(select(d, 0, 0, &s).f6i, null_entry());
}

// Each sibling gets an upper bound in the 31-bit hash space, in proportion to its weight, and
// serves the hashes above the previous bound up to its own.
TEST_F(Ip6RouteSelect, sibling_bounds_skip_links_that_are_down_where_ignored)
{
    const addr6 d = a6({0x20, 0x01});
    fib6_info *a = via(d, 16, &dev5, 1);
    fib6_info *b = via(d, 16, &dev7, 2);
    b->fib6_nh[0].nh_common.nhc_weight = 3;
    ASSERT_EQ(add(a, 0, false, true), 0);
    ASSERT_EQ(add(b, 0, false, true), 0);
    // The weights are 1 and 3, 4 in all. The first path ends at 1/4 of 2^31 less one, which is
    // 2^29 - 1, and the last ends at 4/4, which is 0x7fffffff.
    EXPECT_EQ(atomic_read(&b->fib6_nh[0].nh_common.nhc_upper_bound), 0x7fffffff);
    EXPECT_EQ(atomic_read(&a->fib6_nh[0].nh_common.nhc_upper_bound), (1 << 29) - 1);
    b->fib6_nh[0].nh_common.nhc_flags |= RTNH_F_LINKDOWN;
    // Setting a flag on the next hop does not move the bounds; they change when they are computed
    // anew over all siblings.
    fib6_multipath_rebalance(a);
    EXPECT_EQ(atomic_read(&b->fib6_nh[0].nh_common.nhc_upper_bound), 0x7fffffff)
        << "a link-down path counts while its device keeps such routes";
    ipv6_fake_conf(&dev7)->idev.settings.ignore_routes_with_linkdown = 1;
    fib6_multipath_rebalance(a);
    // With b left out the total weight is 1, so a alone covers the whole range.
    EXPECT_EQ(atomic_read(&a->fib6_nh[0].nh_common.nhc_upper_bound), 0x7fffffff);
    // A hash is never negative, so no hash can be less than or equal to -1 and this path is not
    // picked.
    EXPECT_EQ(atomic_read(&b->fib6_nh[0].nh_common.nhc_upper_bound), -1);
}

class Ip6RouteEntry : public Ip6RouteSelect {
protected:
    // A copy of the route that the lookup picks for d.
    ipv6_route *copy_for(const addr6 &d)
    {
        fib6_result res = select(d, 0, 0);
        // The copy comes with a count for the caller, who drops it with dst_release().
        return ipv6_route_from_result(&res);
    }
};

// The route's MTU metric goes before the device's MTU, and the outcome is capped at 65575, a
// 40-byte header plus the largest payload of 65535. The advertised MSS is that MTU less 60 bytes
// of IPv6 and TCP headers, raised to the configured minimum if it falls below.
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
    // Traced: 1500 - 60 gives 1440. Without a record the MTU is 1280, and 1280 - 60 gives 1220. In
    // the last row the same 1220 lies under the minimum of 1400, so 1400 is advertised although it
    // exceeds the MTU.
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
    // The minimum belongs to the namespace, not to a route, so it is kept here and put back after
    // the loop.
    const int saved_min = st->ip6_rt_min_advmss;
    for (const row &r : rows) {
        ipv6_fake_attach(&dev5, r.has_record);
        ipv6_fake_conf(&dev5)->idev.settings.mtu6 = r.dev_mtu;
        st->ip6_rt_min_advmss = r.min_advmss;
        fib6_info *rt = via(a6({0x20, 0x01}), 16, &dev5);
        // Zero in the table means that no metric is set at all, which leaves the device's MTU to
        // decide.
        if (r.metric_mtu)
            fib6_info_metric_set(rt, RTAX_MTU, r.metric_mtu);
        // The result is filled in by hand, so the route need not be in any table and nothing but
        // the copying is under test.
        fib6_result res{&rt->fib6_nh[0], rt, rt->fib6_flags, rt->fib6_type, nullptr};
        ipv6_route *copy = ipv6_route_from_result(&res);
        // The null entry is what the copy function gives back when it could not make a copy.
        ASSERT_NE(copy, st->ip6_null_entry) << r.what;
        EXPECT_EQ(copy->dst.ops->mtu(&copy->dst), r.mtu) << r.what;
        EXPECT_EQ(copy->dst.ops->default_advmss(&copy->dst), r.advmss) << r.what;
        dst_release(&copy->dst);
        // The device was assigned without taking a count, so the route must forget it before its
        // release could drop one.
        rt->fib6_nh[0].nh_common.nhc_dev = nullptr;
        fib6_info_release(rt);
    }
    st->ip6_rt_min_advmss = saved_min;
    // Released copies are freed later. Waiting here lets them give up their interface records
    // before the count below is read.
    ip6_rcu_settle();
    EXPECT_EQ(ipv6_fake_route_refs(&dev5), 0) << "a copy kept its interface record";
}

// A copy stays valid while the cookie its user saved equals the serial number of the node that
// holds its origin. Each part below breaks one condition and leaves the others intact, so a failed
// check has a single cause.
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
    // The copy itself has not changed; the new /40 below its origin gave the path a new serial,
    // and the saved cookie is now old. A fresh cookie passes again right after.
    EXPECT_EQ(ipv6_route_check(&copy->dst, cookie), nullptr);
    cookie = ipv6_route_cookie(copy);
    EXPECT_EQ(ipv6_route_check(&copy->dst, cookie), &copy->dst);
    // An expired origin fails its copies as well.
    fib6_set_expires(rt, jiffies - 1);
    EXPECT_EQ(ipv6_route_check(&copy->dst, cookie), nullptr);
    // The expiry is taken back before the deletion, so that the next failures come from the origin
    // leaving its tree.
    fib6_clean_expires(rt);
    ASSERT_EQ(del(rt), 0);
    // With its origin out of the tree the copy has no node to read a serial from, and the cookie
    // is 0.
    EXPECT_EQ(ipv6_route_cookie(copy), 0u);
    EXPECT_EQ(ipv6_route_check(&copy->dst, cookie), nullptr) << "origin left its tree, copy still valid";
    dst_release(&copy->dst);

    // A per-processor copy whose device went away fails too.
    fib6_info *again = via(d, 32, &dev5, 1);
    ASSERT_EQ(add(again, 0, false, true), 0);
    ipv6_route *pcpu = copy_for(d);
    // copy_for() makes plain copies, so the flag is set by hand to send the check down the
    // per-processor path, where the obsolete state counts as well as the cookie.
    pcpu->rt6i_flags |= RTF_PCPU;
    cookie = ipv6_route_cookie(pcpu);
    EXPECT_EQ(ipv6_route_check(&pcpu->dst, cookie), &pcpu->dst);
    pcpu->dst.obsolete = DST_OBSOLETE_DEAD;
    // The cookie is still the current one, so the obsolete state alone makes this fail.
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
    // These two routes are never inserted, so they are listed by hand for TearDown() to clear
    // their device and have them freed.
    held.push_back(onlink);
    held.push_back(from_s);
    fib6_result res{&onlink->fib6_nh[0], onlink, onlink->fib6_flags, onlink->fib6_type, nullptr};
    // The subnet-router address of an on-link prefix is anycast.
    ipv6_route *c = ipv6_route_clone(&res, prefix.data(), nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->rt6i_flags & RTF_CACHE);
    // The clone is for 2001:db8:: itself, the prefix with all host bits zero. The address ending
    // in 7 below is an ordinary host and does not get the flag.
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
    // The origin covers all of fd00::/8; the clone narrows that to the single address fd00::3,
    // hence the source length of 128.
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
    // Done while the buffer is empty, so the network header marks the place where the 40 bytes
    // will begin.
    skb_reset_network_header(skb);
    u8 *h = static_cast<u8 *>(skb_put(skb, 40));
    memset(h, 0, 40);
    // Version 6 sits in the upper four bits. The source address at offset 8 stays unspecified.
    h[0] = 0x60;
    memcpy(h + 24, daddr.data(), 16);
    skb->dev = dev;
    // The low bit of the stored value marks the reference as borrowed, so freeing the packet drops
    // no count of rt. The route must therefore outlive the packet.
    skb->dst_ref = reinterpret_cast<unsigned long>(&rt->dst) | 1ul;
    return skb;
}

// The four special entries differ by error code and by the handlers for input and output. Each
// handler takes over the packet it is given, which is why none is freed here.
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
    // An unspecified destination is counted as an address error instead of a missing route, not in
    // addition to it.
    EXPECT_EQ(ns[IPSTATS_MIB_INNOROUTES], in_noroutes);
    ASSERT_EQ(ipv6_fake_calls().icmp.size(), 1u);
    // Type 1 is destination unreachable and code 0 is no route to destination.
    EXPECT_EQ(ipv6_fake_calls().icmp[0].type, 1);
    EXPECT_EQ(ipv6_fake_calls().icmp[0].code, 0);
    const addr6 d = a6({0x20, 0x01});
    EXPECT_EQ(null_rt->dst.input(packet_to(d, null_rt, &dev5)), 0);
    EXPECT_EQ(ns[IPSTATS_MIB_INNOROUTES], in_noroutes + 1);
    EXPECT_EQ(null_rt->dst.output(net, nullptr, packet_to(d, null_rt, &dev5)), 0);
    EXPECT_EQ(ns[IPSTATS_MIB_OUTNOROUTES], out_noroutes + 1);
    // Policy failure answers code 5; a blackhole drops without a word.
    EXPECT_EQ(policy_rt->dst.input(packet_to(d, policy_rt, &dev5)), 0);
    // Three answers came from the null entry, two on input and one on output, so the policy answer
    // is the fourth, at index 3.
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
    // An unreachable route gives EHOSTUNREACH, while the null entry, used when there is no route
    // at all, gives ENETUNREACH.
    const row rows[] = {{RTN_BLACKHOLE, -EINVAL}, {RTN_UNREACHABLE, -EHOSTUNREACH}, {RTN_PROHIBIT, -EACCES},
                        {RTN_THROW, -EAGAIN},     {RTN_POLICY_FAILED, -EACCES}};
    for (const row &r : rows) {
        fib6_info *rt = via(a6({0x20, 0x01}), 16, &dev5);
        // Type and flags are set before the result is built, because the result takes its own
        // copies of both.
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
            // Code 1 is for administratively prohibited. Unreachable and throw routes share code 0
            // with the plain lack of a route.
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
    // Without RT6_LOOKUP_F_DST_NOREF the caller owns a count on the route returned and must
    // release it; with the flag the route is normally just borrowed. An mp_hash of 0 means that no
    // hash has been chosen yet.
    ipv6_route *lookup(const addr6 &d, int flags = 0, u32 mp_hash = 0, u8 flow_flags = 0)
    {
        ipv6_flow_key fl6{};
        memcpy(fl6.daddr, d.data(), 16);
        fl6.mp_hash = mp_hash;
        fl6.flowi6_flags = flow_flags;
        return ip6_pol_route(net, tb, 0, &fl6, nullptr, flags);
    }
};

// The first lookup creates the copy and stores it in the next hop's slot; the second finds it
// there. Both callers thus see one object, and the origin's departure must make the slot give it
// up.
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
    // The second lookup borrowed the route, so b adds nothing to the count.
    EXPECT_EQ(atomic_read(&a->dst.__refcnt), 2) << "the slot's count and the caller's";
    EXPECT_EQ(ipv6_route_check(&a->dst, ipv6_route_cookie(a)), &a->dst);
    // The route leaves its tree: the slot lets go and the copy is stale.
    const u32 cookie = ipv6_route_cookie(a);
    ASSERT_EQ(del(rt), 0);
    EXPECT_EQ(rt->fib6_nh[0].rt6i_pcpu, nullptr);
    EXPECT_EQ(ipv6_route_check(&a->dst, cookie), nullptr);
    // The slot has already dropped its count, so this one is the last.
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
    // The values test both edges of the split. With weights 1 and 3 the bound of a is 2^29 - 1 and
    // belongs to a, while 2^29 is the first hash for b.
    for (const row &r : rows) {
        ipv6_route *rt = lookup(d, RT6_LOOKUP_F_DST_NOREF, r.hash);
        EXPECT_EQ(rcu_access_pointer(rt->from), r.want) << r.hash;
    }
    // Its device going down leaves every hash to the first path.
    b->fib6_nh[0].nh_common.nhc_flags |= RTNH_F_DEAD;
    // The new bounds give a the whole range, so even 0x7fffffff now goes to it.
    fib6_multipath_rebalance(a);
    for (const row &r : rows)
        EXPECT_EQ(rcu_access_pointer(lookup(d, RT6_LOOKUP_F_DST_NOREF, r.hash)->from), a) << r.hash;
}

// A flow without a hash over a route with siblings takes its packet's:
// the one the input route of an ICMPv6 packet leaves to path selection.
// Short packets are read by copies, longer ones in place.
TEST_F(Ip6PolRoute, a_flow_without_a_hash_takes_its_packets_when_the_route_has_siblings)
{
    const addr6 d = a6({0x20, 0x01});
    fib6_info *a = via(d, 16, &dev5, 1);
    fib6_info *b = via(d, 16, &dev7, 2);
    b->fib6_nh[0].nh_common.nhc_weight = 3;
    ASSERT_EQ(add(a, 0, false, true), 0);
    ASSERT_EQ(add(b, 0, false, true), 0);
    ipv6_fake_all_forwarding(1);
    int taken[2] = {};
    // The last byte of the source address changes with i, which spreads the hashes over both
    // paths.
    for (unsigned i = 1; i <= 32; i++) {
        skbuff *skb = alloc_skb(128, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        // 48 bytes hold the IPv6 and ICMPv6 headers and nothing more; 88 leave another 40 behind
        // them. Odd and even rounds take turns, so both ways of reading a packet are used.
        const unsigned len = i & 1 ? 48 : 88;
        u8 *p = static_cast<u8 *>(skb_put(skb, len));
        memset(p, 0, len);
        skb_reset_network_header(skb);
        p[0] = 0x60;
        p[6] = 58;
        p[7] = 64;
        p[8] = 0x20;
        p[9] = 0x01;
        p[23] = (u8)i;
        memcpy(p + 24, d.data(), 16);
        p[40] = 128; // echo request: hashed by its own header
        ipv6_flow_key fl6{};
        memcpy(fl6.daddr, d.data(), 16);
        fl6.flowi6_proto = 58;
        // Computed ahead of the lookup from the same packet. fl6.mp_hash is still 0 at this point,
        // so the lookup has to work out the value by itself.
        const u32 h = ip6_multipath_flow_hash(net, &fl6, skb, nullptr);
        // The bound is signed because it can be -1, so the hash is compared as an int. It fits, as
        // it has no more than 31 bits.
        fib6_info *want = (int)h <= atomic_read(&a->fib6_nh[0].nh_common.nhc_upper_bound) ? a : b;
        ipv6_route *rt = ip6_pol_route(net, tb, 0, &fl6, skb, RT6_LOOKUP_F_DST_NOREF);
        EXPECT_EQ(rcu_access_pointer(rt->from), want) << i;
        EXPECT_EQ(fl6.mp_hash, h) << i;
        taken[want == b]++;
        kfree_skb(skb);
    }
    // If all packets hashed to one side, the loop could pass without showing that the hash had
    // decided anything.
    EXPECT_GT(taken[0], 0);
    EXPECT_GT(taken[1], 0);
}

TEST_F(Ip6PolRoute, known_next_hop_flows_get_an_uncached_clone)
{
    const addr6 d = a6({0x20, 0x01, 0x0d, 0xb8});
    ASSERT_EQ(add(via(d, 32, &dev5)), 0);
    // 2001:db8::9, a host inside the prefix, for which a clone is to be made.
    addr6 host = d;
    host[15] = 9;
    const int uncached_before = atomic_read(&fib6_net(net)->rt6_stats->fib_rt_uncache);
    // The clone comes with its own count even to a borrowing caller.
    ipv6_route *c = lookup(host, RT6_LOOKUP_F_DST_NOREF, 0, FLOWI_FLAG_KNOWN_NH);
    EXPECT_TRUE(c->rt6i_flags & RTF_CACHE);
    EXPECT_FALSE(list_empty(&c->rt6i_uncached));
    // The single count belongs to the caller. No slot or table holds this clone, so it has to be
    // released in spite of the borrowing flag.
    EXPECT_EQ(atomic_read(&c->dst.__refcnt), 1);
    EXPECT_EQ(atomic_read(&fib6_net(net)->rt6_stats->fib_rt_uncache), uncached_before + 1);
    ipv6_route *c2 = lookup(host, RT6_LOOKUP_F_DST_NOREF, 0, FLOWI_FLAG_KNOWN_NH);
    EXPECT_NE(c, c2) << "uncached clones are per user";
    dst_release(&c->dst);
    dst_release(&c2->dst);
    // A clone leaves the uncached list when it is freed, and that happens after the last release,
    // not within it.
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
    // The routes go straight into the main table instead of through add(), which works on tb. For
    // that reason this test also takes them out and releases them itself at the end.
    for (fib6_info *r : {rt, reject}) {
        r->fib6_table = main_tb;
        local_bh_disable();
        ASSERT_EQ(fib6_tree_add(&main_tb->tb6_root, r, &info, nullptr), 0);
        local_bh_enable();
    }
    ipv6_route *null_rt = fib6_net(net)->ip6_null_entry;
    // A failed lookup finds the null entry inside and returns a null pointer. This baseline shows
    // whether it also gave back the count it took.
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
    // Interface 7 does not match the route through dev5, but without strict it is a mere
    // preference.
    copy = rt6_lookup(net, h.data(), nullptr, 7, nullptr, 0);
    ASSERT_NE(copy, nullptr);
    dst_release(&copy->dst);
    // No route, or a reject route: nothing, and no count left behind.
    EXPECT_EQ(rt6_lookup(net, a6({0x3f, 0xfe}).data(), nullptr, 0, nullptr, 0), nullptr);
    h = blocked;
    h[15] = 1;
    // The reject route is found, but its copy carries an error, and that is turned into a null
    // pointer as well.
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


// The entry points around the per-table lookups: the MTU offered for a
// lookup result, the ICMPv6 route, the discard copy, the multipath hash of
// a received packet and the output lookup's strict rule.
class Ip6RouteEntryPoints : public Ip6PolRoute {
protected:
    u32 result_mtu(const addr6 &d)
    {
        fib6_result res = select(d, 0, 0);
        // The MTU lookup also searches the clones kept for single destinations, and these may be
        // replaced by others unless a read section holds them in place.
        rcu_read_lock();
        const u32 mtu = ip6_fib_result_mtu(&res, d.data(), nullptr);
        rcu_read_unlock();
        return mtu;
    }
};

// The order of choice is a locked route MTU, then a path MTU learned for the destination, then the
// device. Each step changes one of these and leaves the rest as they were.
TEST_F(Ip6RouteEntryPoints, result_mtu_follows_lock_exception_and_device)
{
    const addr6 d = a6({0x20, 0x01, 0x0d, 0xb8});
    fib6_info *rt = via(d, 32, &dev5, 1);
    ASSERT_EQ(add(rt, 0, false, true), 0);
    ipv6_fake_conf(&dev5)->idev.settings.mtu6 = 1500;
    EXPECT_EQ(result_mtu(d), 1500u);
    // 70000 is more than a packet can hold: a 40-byte header and 65535 bytes of payload make
    // 65575.
    ipv6_fake_conf(&dev5)->idev.settings.mtu6 = 70000;
    EXPECT_EQ(result_mtu(d), 65575u) << "capped at the largest IPv6 packet";
    ipv6_fake_conf(&dev5)->idev.settings.mtu6 = 1500;
    // An unlocked route MTU is not what the result offers; a locked one is.
    fib6_info_metric_set(rt, RTAX_MTU, 1400);
    EXPECT_EQ(result_mtu(d), 1500u);
    // Metric 1 is a bit mask of the locked metrics, so the bit numbered RTAX_MTU locks the value
    // 1400 set above.
    fib6_info_metric_set(rt, 1 /* lock */, 1u << RTAX_MTU);
    EXPECT_EQ(result_mtu(d), 1400u);
    // Unlocked again, though the metric keeps its 1400; otherwise the lock would hide the learned
    // MTU tested next.
    fib6_info_metric_set(rt, 1, 0);
    // A learned path MTU for the destination wins over the device.
    addr6 host = d;
    host[15] = 7;
    ipv6_flow_key fl6{};
    memcpy(fl6.daddr, host.data(), 16);
    ipv6_route *copy = ip6_pol_route(net, tb, 0, &fl6, nullptr, RT6_LOOKUP_F_DST_NOREF);
    // Stores 1300 in a clone for 2001:db8::7 alone. The shared copy and its origin keep their own
    // MTU, which the lookup for another address confirms.
    ip6_pmtu_apply(copy, host.data(), nullptr, 1300, false);
    EXPECT_EQ(result_mtu(host), 1300u);
    EXPECT_EQ(result_mtu(d), 1500u) << "another destination took the clone's MTU";
    // Without an IPv6 record the device offers the minimum.
    ipv6_fake_attach(&dev5, false);
    EXPECT_EQ(result_mtu(d), 1280u);
    ipv6_fake_attach(&dev5, true);
}

TEST_F(Ip6RouteEntryPoints, icmp_route_is_an_uncached_host_route_on_the_device)
{
    const addr6 group = a6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16});
    ipv6_flow_key fl6{};
    memcpy(fl6.daddr, group.data(), 16);
    fl6.flowi6_oif = dev5.ifindex;
    const int uncached_before = atomic_read(&fib6_net(net)->rt6_stats->fib_rt_uncache);
    const int idev_refs = ipv6_fake_route_refs(&dev5);
    dst *d = icmp6_route_alloc(&dev5, &fl6);
    ASSERT_FALSE(IS_ERR(d));
    auto *rt = container_of(d, ipv6_route, dst);
    EXPECT_EQ(d->dev, &dev5);
    EXPECT_EQ(rt->rt6i_dst.plen, 128);
    EXPECT_EQ(memcmp(rt->rt6i_dst.addr, group.data(), 16), 0);
    // The gateway is the destination itself, so the packet goes to that neighbour directly.
    EXPECT_EQ(memcmp(rt->rt6i_gateway, group.data(), 16), 0);
    EXPECT_EQ(rt->rt6i_idev, &ipv6_fake_conf(&dev5)->idev);
    EXPECT_EQ(ipv6_fake_route_refs(&dev5), idev_refs + 1);
    EXPECT_EQ(d->input, ip6_input);
    EXPECT_EQ(d->output, ip6_output);
    EXPECT_EQ(d->error, 0);
    // Zero means that the route sets no hop limit of its own.
    EXPECT_EQ(dst_metric_raw(d, RTAX_HOPLIMIT), 0u);
    EXPECT_FALSE(list_empty(&rt->rt6i_uncached));
    EXPECT_EQ(atomic_read(&fib6_net(net)->rt6_stats->fib_rt_uncache), uncached_before + 1);
    // The device going away leaves the route pointing elsewhere: the
    // loopback's record, the blackhole device.
    net_device lo_dev{}, bh_dev{};
    lo_dev.ifindex = 1;
    lo_dev.flags = IFF_LOOPBACK;
    for (net_device *x : {&lo_dev, &bh_dev}) {
        x->nd_net = net;
        x->pcpu_refcnt = &dev_refs;
    }
    // Both globals are about to point at local devices, so the old values are kept and must be
    // back in place before those devices go out of scope.
    net_device *const saved_lo = net->loopback_dev, *const saved_bh = blackhole_netdev;
    net->loopback_dev = &lo_dev;
    blackhole_netdev = &bh_dev;
    net_device *lo = &lo_dev;
    ipv6_fake_conf(lo);
    const int lo_refs = ipv6_fake_route_refs(lo);
    // Moves every uncached route of dev5 to other devices instead of freeing it, because users may
    // still hold one. The count of 1 checked below is the test's own.
    rt6_uncached_list_flush_dev(&dev5);
    EXPECT_EQ(d->dev, blackhole_netdev);
    EXPECT_EQ(rt->rt6i_idev, &ipv6_fake_conf(lo)->idev);
    // The reference to the interface record moves along with the route: one less on dev5, one more
    // on the loopback.
    EXPECT_EQ(ipv6_fake_route_refs(&dev5), idev_refs);
    EXPECT_EQ(ipv6_fake_route_refs(lo), lo_refs + 1);
    EXPECT_EQ(atomic_read(&d->__refcnt), 1);
    dst_release(d);
    // The route still points at both local devices, so it has to be gone before the globals are
    // restored.
    ip6_rcu_settle();
    EXPECT_EQ(atomic_read(&fib6_net(net)->rt6_stats->fib_rt_uncache), uncached_before);
    EXPECT_EQ(ipv6_fake_route_refs(lo), lo_refs);
    net->loopback_dev = saved_lo;
    blackhole_netdev = saved_bh;
    // No IPv6 on the device: no route.
    ipv6_fake_attach(&dev7, false);
    EXPECT_EQ(PTR_ERR(icmp6_route_alloc(&dev7, &fl6)), -ENODEV);
    ipv6_fake_attach(&dev7, true);
}

TEST_F(Ip6RouteEntryPoints, blackhole_copy_keeps_addresses_and_metrics_and_drops)
{
    const addr6 d = a6({0x20, 0x01, 0x0d, 0xb8});
    fib6_info *rt = via(d, 32, &dev5, 1);
    fib6_info_metric_set(rt, RTAX_MTU, 1400);
    ASSERT_EQ(add(rt, 0, false, true), 0);
    ipv6_flow_key fl6{};
    memcpy(fl6.daddr, d.data(), 16);
    // Taken without the borrowing flag, because the blackhole copy will use up the caller's count.
    ipv6_route *pcpu = ip6_pol_route(net, tb, 0, &fl6, nullptr, 0);
    ASSERT_TRUE(pcpu->rt6i_flags & RTF_PCPU);
    const int allocated = atomic_read(&fib6_net(net)->rt6_stats->fib_rt_alloc);
    const int refs = atomic_read(&pcpu->dst.__refcnt);
    // The call consumes one count of the route passed in, which is why pcpu is not released later;
    // what remains is the slot's count.
    dst *b = ipv6_route_blackhole_copy(net, &pcpu->dst);
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_EQ(atomic_read(&pcpu->dst.__refcnt), refs - 1) << "the given route's count was kept";
    EXPECT_EQ(atomic_read(&fib6_net(net)->rt6_stats->fib_rt_alloc), allocated + 1);
    auto *brt = container_of(b, ipv6_route, dst);
    EXPECT_EQ(b->ops, &ip6_dst_blackhole_ops);
    // The dead state makes holders of the copy run its check, and that check fails, so they look
    // for a new route.
    EXPECT_EQ(b->obsolete, DST_OBSOLETE_DEAD);
    EXPECT_EQ(dst_metric_raw(b, RTAX_MTU), 1400u);
    // The metrics are copied to a block of its own, so a later change to one route cannot show in
    // the other.
    EXPECT_FALSE(dst_metrics_read_only(b)) << "the copy shares its origin's block";
    EXPECT_EQ(brt->rt6i_flags, pcpu->rt6i_flags & ~RTF_PCPU);
    EXPECT_EQ(memcmp(brt->rt6i_gateway, pcpu->rt6i_gateway, 16), 0);
    EXPECT_EQ(brt->rt6i_dst.plen, 32);
    // Without an origin the copy keeps no table route alive and has no serial to compare.
    EXPECT_EQ(rcu_access_pointer(brt->from), nullptr);
    EXPECT_EQ(b->ops->check(b, ipv6_route_cookie(brt)), nullptr) << "a discard copy passed its check";
    // Learned MTUs and redirects change nothing.
    b->ops->update_pmtu(b, nullptr, nullptr, 1280, false);
    EXPECT_EQ(dst_metric_raw(b, RTAX_MTU), 1400u);
    dst_release(b);
    ip6_rcu_settle();
}

// Packets and errors of one flow should take the same path. The outer header goes from c to a and
// the quoted one from a to b with another label, so a hash over the wrong header would differ.
TEST_F(Ip6RouteEntryPoints, icmp_error_hashes_as_the_flow_it_quotes)
{
    const addr6 a = a6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    const addr6 b = a6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
    const addr6 c = a6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3});
    auto header = [](u8 *p, const addr6 &src, const addr6 &dst, u32 label, u8 next) {
        // Version 6 in the top four bits, the flow label in the lowest 20, all in network order.
        const u32 w = cpu_to_be32(0x60000000u | label);
        memcpy(p, &w, 4);
        p[6] = next;
        p[7] = 64;
        memcpy(p + 8, src.data(), 16);
        memcpy(p + 24, dst.data(), 16);
    };
    auto flow = [](const addr6 &src, const addr6 &dst, u32 label, u8 proto) {
        ipv6_flow_key fl6{};
        memcpy(fl6.saddr, src.data(), 16);
        memcpy(fl6.daddr, dst.data(), 16);
        fl6.flowlabel = cpu_to_be32(label);
        fl6.flowi6_proto = proto;
        return fl6;
    };
    struct row {
        u8 icmp_type;
        bool quoted;
    };
    // Errors (1 to 4) follow the quoted packet; echo requests their own.
    const row rows[] = {{1, true}, {2, true}, {3, true}, {4, true}, {128, false}, {0, false}};
    for (const row &r : rows) {
        skbuff *skb = alloc_skb(128, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        // The outer header, 8 bytes of ICMPv6 header and the quoted header, 88 bytes in all. The
        // quoted header thus starts at offset 48.
        u8 *p = static_cast<u8 *>(skb_put(skb, 40 + 8 + 40));
        memset(p, 0, 88);
        skb_reset_network_header(skb);
        header(p, c, a, 0x11111, 58);
        p[40] = r.icmp_type;
        header(p + 48, a, b, 0x54321, 17);
        const ipv6_flow_key inner = flow(a, b, 0x54321, 17);
        const ipv6_flow_key outer = flow(c, a, 0x11111, 58);
        const u32 h = ip6_multipath_flow_hash(net, &outer, skb, nullptr);
        // Without a packet the hash comes from the flow's fields alone, which gives the reference
        // value for either case.
        const u32 want = ip6_multipath_flow_hash(net, r.quoted ? &inner : &outer, nullptr, nullptr);
        EXPECT_EQ(h, want) << (int)r.icmp_type;
        // Staying below 2^31 keeps the hash comparable with the signed upper bounds of the
        // siblings.
        EXPECT_LT(h, 1u << 31);
        kfree_skb(skb);
    }
}

TEST_F(Ip6RouteEntryPoints, output_lookup_is_strict_for_scoped_destinations_and_unset_sources)
{
    fib6_table *main = fib6_get_table(net, RT_TABLE_MAIN);
    ASSERT_NE(main, nullptr);
    fib6_table *own = tb;
    // The output lookup searches the namespace's own tables, while add() and del() work on tb.
    // Pointing tb at the main table lets the helpers put routes where that lookup will find them.
    tb = main;
    const addr6 ll = a6({0xfe, 0x80});
    const addr6 global = a6({0x20, 0x01, 0x0d, 0xb8});
    fib6_info *ll_route = via(ll, 64, &dev7);
    fib6_info *global_route = via(global, 32, &dev7);
    ASSERT_EQ(add(ll_route, 0, false, true), 0);
    ASSERT_EQ(add(global_route, 0, false, true), 0);
    const addr6 src = a6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
    struct row {
        addr6 daddr;
        bool with_source;
        bool found; // through dev7 although dev5 was asked
    };
    addr6 ll_host = ll;
    ll_host[15] = 1;
    addr6 global_host = global;
    global_host[15] = 1;
    const row rows[] = {
        {ll_host, true, false},     // link-local: always strict
        {global_host, true, true},  // a source given: the interface is a preference
        {global_host, false, false}, // interface without source: strict
    };
    ipv6_route *null_rt = fib6_net(net)->ip6_null_entry;
    for (const row &r : rows) {
        ipv6_flow_key fl6{};
        memcpy(fl6.daddr, r.daddr.data(), 16);
        if (r.with_source)
            memcpy(fl6.saddr, src.data(), 16);
        // Each flow asks for dev5 while both routes leave through dev7, so a route is found only
        // when the interface is not binding.
        fl6.flowi6_oif = dev5.ifindex;
        dst *d = ip6_route_output_flags(net, nullptr, &fl6, 0);
        EXPECT_EQ(fl6.flowi6_iif, 1) << "local flows come in through the loopback";
        auto *rt = container_of(d, ipv6_route, dst);
        if (r.found) {
            EXPECT_NE(rt, null_rt);
            EXPECT_EQ(d->dev, &dev7);
        } else {
            EXPECT_EQ(rt, null_rt) << (int)r.daddr[0];
        }
        // The lookup returns the null entry with a count too, so both outcomes are released alike.
        dst_release(d);
    }
    // Deleted while tb still points at the main table; the test's own table returns to tb after
    // that.
    for (fib6_info *f : {ll_route, global_route}) {
        ASSERT_EQ(del(f), 0);
        f->fib6_nh[0].nh_common.nhc_dev = nullptr;
    }
    ip6_rcu_settle();
    tb = own;
}

TEST_F(Ip6RouteEntryPoints, router_turned_host_loses_its_default_routes_and_redirected_clones)
{
    // Two learned default routers; a prefix route whose clones were
    // redirected to each of them.
    fib6_info *r1 = via({}, 0, &dev5, 1, 1024, RTF_ADDRCONF | RTF_DEFAULT);
    fib6_info *r2 = via({}, 0, &dev5, 2, 1024, RTF_ADDRCONF | RTF_DEFAULT);
    const addr6 d = a6({0x20, 0x01, 0x0d, 0xb8});
    // It has the same gateway as r1 but lacks RTF_DEFAULT, so it shows that the gateway alone does
    // not condemn a route.
    fib6_info *onlink = via(d, 32, &dev5, 1, 1024, RTF_ADDRCONF); // not a default route
    ASSERT_EQ(add(r1, 0, false, true), 0);
    ASSERT_EQ(add(r2, 0, false, true), 0);
    ASSERT_EQ(add(onlink, 0, false, true), 0);
    fib6_info *prefix = via(a6({0x20, 0x01, 0x0d, 0xb9}), 32, &dev7, 1);
    ASSERT_EQ(add(prefix, 0, false, true), 0);
    // Makes a host clone under the prefix route, gives it the wanted gateway and files it as an
    // exception, as a redirect would. On success the exception store keeps the clone with its
    // count, so nothing is released here.
    auto clone_via = [&](u8 last, u8 gw_last) {
        addr6 host = a6({0x20, 0x01, 0x0d, 0xb9});
        host[15] = last;
        fib6_result res = select(host, 0, 0);
        EXPECT_EQ(res.f6i, prefix);
        ipv6_route *c = ipv6_route_clone(&res, host.data(), nullptr);
        EXPECT_NE(c, nullptr);
        c->rt6i_gateway[15] = gw_last; // the redirect's new first hop
        EXPECT_EQ(ipv6_exception_insert(c, &res), 0);
        return host;
    };
    const addr6 by_r1 = clone_via(1, 1);
    const addr6 by_r2 = clone_via(2, 2);
    // The pointer leaves the read section, so it is good for a comparison with null and must not
    // be followed.
    auto clone_of = [&](const addr6 &host) {
        fib6_result res = select(host, 0, 0);
        rcu_read_lock();
        ipv6_route *c = ipv6_exception_route_find(&res, host.data(), nullptr);
        rcu_read_unlock();
        return c;
    };
    ASSERT_NE(clone_of(by_r1), nullptr);
    ASSERT_NE(clone_of(by_r2), nullptr);
    // fe80::1, the gateway of r1, of onlink and of the first clone.
    u8 gw[16] = {0xfe, 0x80};
    gw[15] = 1;
    rt6_tohost_clean(net, gw);
    // A null node means that the route has left its tree. The object can still be read because the
    // test fixture holds it.
    EXPECT_EQ(r1->node, nullptr) << "the learned default route through it stayed";
    EXPECT_NE(r2->node, nullptr);
    EXPECT_NE(onlink->node, nullptr) << "only default routes go";
    // The prefix route itself stays and goes through dev7; just the clone whose own gateway
    // matches is removed.
    EXPECT_EQ(clone_of(by_r1), nullptr);
    EXPECT_NE(clone_of(by_r2), nullptr);
    ip6_rcu_settle();
}

} // namespace

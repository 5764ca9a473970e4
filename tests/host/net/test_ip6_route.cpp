// Route selection in one IPv6 table: router round robin when reachability
// is unknown, interface-strict flows, dead, link-down and expired next
// hops, backtracking through source subtrees, and the hash bounds.
#include "ip6_fib_start.h"
#include "ipv6_core_fake.h"
#include <morvu/netdevice.h>
#include <morvu/jiffies.h>
#include <uapi/route_msg.h>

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
    fib6_lookup_result select(const addr6 &daddr, int oif, int strict, const addr6 *saddr = nullptr)
    {
        ipv6_flow_key fl6{};
        memcpy(fl6.daddr, daddr.data(), 16);
        if (saddr) {
            memcpy(fl6.saddr, saddr->data(), 16);
            strict |= RT6_LOOKUP_F_HAS_SADDR;
        }
        fl6.flowi6_oif = oif;
        fib6_lookup_result res{};
        EXPECT_EQ(fib6_table_route_select(net, tb, oif, &fl6, &res, strict), 0);
        return res;
    }
    fib6_info *null_entry() { return fib6_net(net)->fib6_null_entry; }
    net_device dev5{};
    net_device dev7{};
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
    fib6_lookup_result r = select(d, 5, RT6_LOOKUP_F_IFACE);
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
    ipv6_fake_conf(&dev5)->ignore_routes_with_linkdown = true;
    EXPECT_EQ(select(d, 0, 0).f6i, last);
    EXPECT_EQ(select(d, 0, RT6_LOOKUP_F_IGNORE_LINKSTATE).f6i, down);
    // A device without IPv6 record ignores link-down routes as well.
    ipv6_fake_conf(&dev5)->ignore_routes_with_linkdown = false;
    ipv6_fake_conf(&dev5)->has_record = false;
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
    ipv6_fake_conf(&dev7)->ignore_routes_with_linkdown = true;
    fib6_multipath_rebalance(a);
    EXPECT_EQ(atomic_read(&a->fib6_nh[0].nh_common.nhc_upper_bound), 0x7fffffff);
    EXPECT_EQ(atomic_read(&b->fib6_nh[0].nh_common.nhc_upper_bound), -1);
}

} // namespace

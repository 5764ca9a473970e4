// IPv6 next hops built from configurations, as next-hop objects ask for
// them through the IPv6 operation table: the device, on-link and gateway
// checks with their texts, and what a built next hop holds.
#include "fib_fixture.h"
#include "ip6_fib_start.h"
#include "ipv6_core_fake.h"
#include <net/ipv6_stubs.h>
#include <net/nexthop.h>

namespace {

class Ip6NexthopInit : public Ip6FibTest {
protected:
    void SetUp() override
    {
        fib_host_start();
        Ip6FibTest::SetUp();
        ipv6_fake_reset();
        dev = fib_test_dev_add("n6a");
        ipv6_fake_conf(dev.dev);
        main_tb = fib6_net(net)->fib6_main_tbl;
    }
    void TearDown() override
    {
        // Routes of the main table made here go first.
        fib6_request_info info{};
        info.nl_net = net;
        for (fib6_info *rt : main_routes) {
            local_bh_disable();
            EXPECT_EQ(fib6_tree_del(rt, &info), 0);
            local_bh_enable();
            fib6_info_release(rt);
        }
        Ip6FibTest::TearDown();
        fib_test_dev_del(dev);
        ip6_rcu_settle();
    }
    int init(fib6_nh_config cfg, fib6_nexthop *nh)
    {
        netlink_ack_info ack{};
        const int err = ipv6_stub_impl.fib6_nexthop_init(net, nh, &cfg, GFP_KERNEL, &ack);
        msg = ack.msg ? ack.msg : "";
        return err;
    }
    fib6_nh_config cfg_gw(const addr6 &gw, int ifindex, u32 flags = RTF_GATEWAY)
    {
        fib6_nh_config c{};
        c.fc_ifindex = ifindex;
        memcpy(c.fc_gateway, gw.data(), 16);
        c.fc_flags = flags;
        return c;
    }
    // A directly connected route in the main table.
    void connected(const addr6 &prefix, int plen)
    {
        fib6_info *rt = make(prefix, plen);
        rt->fib6_table = main_tb;
        rt->fib6_nh[0].nh_common.nhc_dev = dev.dev;
        dev_hold(dev.dev);
        fib6_request_info info{};
        info.nl_net = net;
        local_bh_disable();
        ASSERT_EQ(fib6_tree_add(&main_tb->tb6_root, rt, &info, nullptr), 0);
        local_bh_enable();
        main_routes.push_back(rt);
    }
    fib_test_dev dev;
    fib6_table *main_tb = nullptr;
    std::vector<fib6_info *> main_routes;
    std::string msg;
};

const addr6 link_local_gw = a6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const addr6 global_gw = a6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

TEST_F(Ip6NexthopInit, refusals_name_their_reason)
{
    struct row {
        const char *what;
        int err;
        const char *text;
    };
    auto run = [&](const row &r, fib6_nh_config c) {
        fib6_nexthop nh{};
        EXPECT_EQ(init(c, &nh), r.err) << r.what;
        EXPECT_EQ(msg, r.text) << r.what;
        EXPECT_EQ(nh.nh_common.nhc_dev, nullptr) << r.what;
    };
    const int idx = dev.dev->ifindex;
    run({"unknown device", -ENODEV, ""}, cfg_gw(link_local_gw, 999));
    run({"on-link without device", -ENODEV, "Nexthop device required for onlink"},
        cfg_gw(link_local_gw, 0, RTF_GATEWAY | RTNH_F_ONLINK));
    run({"no gateway, no device", -ENODEV, ""}, cfg_gw({}, 0, 0));
    run({"multicast gateway", -EINVAL, "Invalid gateway address"}, cfg_gw(a6({0xff, 0x02}), idx));
    run({"global gateway without a route", -EHOSTUNREACH, ""}, cfg_gw(global_gw, idx));
    ipv6_fake_conf(dev.dev)->addrs.push_back(link_local_gw);
    run({"gateway is ours", -EINVAL, "Gateway can not be a local address"}, cfg_gw(link_local_gw, idx));
    ipv6_fake_conf(dev.dev)->addrs.clear();
    ipv6_fake_conf(dev.dev)->idev.settings.disable_ipv6 = 1;
    run({"IPv6 off on the device", -EACCES, "IPv6 is disabled on nexthop device"}, cfg_gw(link_local_gw, idx));
    ipv6_fake_conf(dev.dev)->idev.settings.disable_ipv6 = 0;
    ipv6_fake_attach(dev.dev, false);
    run({"device without IPv6 record", -ENODEV, ""}, cfg_gw(link_local_gw, idx));
    ipv6_fake_attach(dev.dev, true);
    dev.dev->flags &= ~IFF_UP;
    run({"device down", -ENETDOWN, "Nexthop device is not up"}, cfg_gw(link_local_gw, idx));
    run({"device down, on-link", -ENETDOWN, "Nexthop device is not up"},
        cfg_gw(link_local_gw, idx, RTF_GATEWAY | RTNH_F_ONLINK));
    dev.dev->flags |= IFF_UP;
    EXPECT_EQ(ipv6_fake_route_refs(dev.dev), 0) << "a refusal kept the IPv6 record";
}

TEST_F(Ip6NexthopInit, built_next_hop_holds_device_gateway_and_link_state)
{
    fib6_nexthop nh{};
    ASSERT_EQ(init(cfg_gw(link_local_gw, dev.dev->ifindex), &nh), 0) << msg;
    EXPECT_EQ(nh.nh_common.nhc_dev, dev.dev);
    EXPECT_EQ(nh.nh_common.nhc_oif, dev.dev->ifindex);
    EXPECT_EQ(nh.nh_common.nhc_family, 10);
    EXPECT_EQ(nh.nh_common.nhc_gw_family, 10);
    EXPECT_EQ(nh.nh_common.nhc_weight, 1);
    EXPECT_EQ(memcmp(nh.nh_common.nhc_gw.ipv6, link_local_gw.data(), 16), 0);
    EXPECT_FALSE(nh.nh_common.nhc_flags & RTNH_F_LINKDOWN);
    EXPECT_EQ(ipv6_fake_route_refs(dev.dev), 0);
    ipv6_stub_impl.fib6_nexthop_release(&nh);
    EXPECT_EQ(nh.nh_common.nhc_dev, nullptr);

    // Without carrier the next hop starts link-down.
    dev.dev->state |= 1ul << __LINK_STATE_NOCARRIER;
    fib6_nexthop down{};
    ASSERT_EQ(init(cfg_gw(link_local_gw, dev.dev->ifindex), &down), 0) << msg;
    EXPECT_TRUE(down.nh_common.nhc_flags & RTNH_F_LINKDOWN);
    ipv6_stub_impl.fib6_nexthop_release(&down);
    dev.dev->state &= ~(1ul << __LINK_STATE_NOCARRIER);
}

TEST_F(Ip6NexthopInit, global_gateway_is_reached_through_a_connected_route)
{
    connected(a6({0x20, 0x01, 0x0d, 0xb8}), 64);
    // The device comes from the route when none is named.
    fib6_nexthop nh{};
    ASSERT_EQ(init(cfg_gw(global_gw, 0), &nh), 0) << msg;
    EXPECT_EQ(nh.nh_common.nhc_dev, dev.dev);
    ipv6_stub_impl.fib6_nexthop_release(&nh);
    // A named device must be the route's.
    fib_test_dev other = fib_test_dev_add("n6b");
    ipv6_fake_conf(other.dev);
    fib6_nexthop nh2{};
    EXPECT_EQ(init(cfg_gw(global_gw, other.dev->ifindex), &nh2), -EHOSTUNREACH);
    fib_test_dev_del(other);
    // On-link skips the route check.
    fib6_nexthop nh3{};
    EXPECT_EQ(init(cfg_gw(a6({0x3f, 0xfe, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), dev.dev->ifindex,
                          RTF_GATEWAY | RTNH_F_ONLINK),
                   &nh3),
              0)
        << msg;
    EXPECT_TRUE(nh3.nh_common.nhc_flags & RTNH_F_ONLINK);
    ipv6_stub_impl.fib6_nexthop_release(&nh3);
}

TEST_F(Ip6NexthopInit, operation_table_is_ready_but_not_installed)
{
    EXPECT_NE(ipv6_stub, &ipv6_stub_impl) << "IPv6 has not started, yet its table is in use";
    EXPECT_EQ(ipv6_stub_impl.nd_tbl, &nd_tbl);
    fib6_nexthop nh{};
    fib6_nh_config c = cfg_gw(link_local_gw, dev.dev->ifindex);
    netlink_ack_info ack{};
    EXPECT_EQ(ipv6_stub->fib6_nexthop_init(net, &nh, &c, GFP_KERNEL, &ack), -EAFNOSUPPORT);
}

} // namespace

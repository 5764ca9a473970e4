// The IPv4 forwarding table in the running kernel, in the target's byte
// order: an address on a ktnet device brings its routes, a gateway route
// resolves through them, reject routes answer their errors, the FIB
// lookup protocol socket exists, and the routes go with the device.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <uapi/in.h>
#include "ktest_netdev.h"
#include "ktest_ipv4.h"
#include "ktest_assert.h"

namespace {

using ktest::add_addr;
using ktest::ip4;

// Only the destination is set; a zeroed key leaves source, device and the rest unconstrained.
int lookup(__be32 dst, fib_result *res)
{
    ipv4_flow_key fl{};
    fl.daddr = dst;
    return fib_route_lookup(&init_net, &fl, res, 0);
}

// Takes the configuration by value, so the caller's copy stays as it was. The exclusive flag makes
// a duplicate fail instead of replacing a route. The callers hold the rtnl lock.
int insert(fib_route_config cfg)
{
    cfg.fc_nlinfo.nl_net = &init_net;
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
    cfg.fc_protocol = RTPROT_BOOT;
    // A table number of 0 means the main table.
    fib_table *tb = fib_new_table(&init_net, cfg.fc_table ? cfg.fc_table : RT_TABLE_MAIN);
    if (!tb)
        return -ENOBUFS;
    netlink_ack_info ack;
    return fib_trie_route_insert(&init_net, tb, &cfg, &ack);
}

} // namespace

KTEST(fib, an_address_routes_its_subnet_and_a_gateway_resolves_through_it)
{
    net_device *a, *b;
    KT_ASSERT(ktnet_pair(&a, &b));
    rtnl_lock();
    KT_EXPECT_EQ(dev_change_flags(a, a->flags | IFF_UP, nullptr), 0);
    KT_EXPECT(__in_dev_get_rtnl(a) != nullptr);
    // Adding the address also creates the local route and the /24 subnet route that the lookups
    // below find.
    KT_EXPECT_EQ(add_addr(a, ip4(192, 168, 7, 1), 24), 0);
    fib_route_config gw{};
    gw.fc_dst = ip4(10, 0, 0, 0);
    gw.fc_dst_len = 8;
    gw.fc_type = RTN_UNICAST;
    gw.fc_scope = RT_SCOPE_UNIVERSE;
    gw.fc_gw4 = ip4(192, 168, 7, 254);
    gw.fc_gw_family = AF_INET;
    KT_EXPECT_EQ(insert(gw), 0);
    fib_route_config rej{};
    rej.fc_dst = ip4(10, 1, 0, 0);
    rej.fc_dst_len = 16;
    rej.fc_type = RTN_UNREACHABLE;
    KT_EXPECT_EQ(insert(rej), 0);
    rtnl_unlock();

    fib_result res{};
    KT_EXPECT_EQ(lookup(ip4(192, 168, 7, 1), &res), 0);
    KT_EXPECT_EQ(res.type, RTN_LOCAL);
    KT_EXPECT_EQ(lookup(ip4(192, 168, 7, 9), &res), 0);
    KT_EXPECT_EQ(res.type, RTN_UNICAST);
    KT_EXPECT_EQ(res.prefixlen, 24);
    KT_EXPECT(res.nhc->nhc_dev == a);
    KT_EXPECT_EQ(lookup(ip4(10, 2, 3, 4), &res), 0);
    KT_EXPECT_EQ(res.prefixlen, 8);
    KT_EXPECT(res.nhc->nhc_gw.ipv4 == ip4(192, 168, 7, 254));
    // The preferred source for the gateway route is the device's own address on the gateway's
    // subnet.
    KT_EXPECT_EQ(fib_nexthop_saddr_refresh(&init_net, &res), ip4(192, 168, 7, 1));
    KT_EXPECT_EQ(lookup(ip4(10, 1, 3, 4), &res), -EHOSTUNREACH);
    // No default route exists, so an address outside all prefixes has no network.
    KT_EXPECT_EQ(lookup(ip4(11, 1, 3, 4), &res), -ENETUNREACH);
    KT_EXPECT_EQ(inet_addr_type(&init_net, ip4(192, 168, 7, 255)), RTN_BROADCAST);
    KT_EXPECT_EQ(inet_addr_type(&init_net, ip4(192, 168, 7, 1)), RTN_LOCAL);
    KT_EXPECT_EQ(inet_addr_type(&init_net, ip4(224, 0, 0, 1)), RTN_MULTICAST);
    KT_EXPECT(fib_net(&init_net)->fibnl != nullptr);

    // Down: the gateway route dies with its next hop and is flushed.
    rtnl_lock();
    KT_EXPECT_EQ(dev_change_flags(a, a->flags & ~IFF_UP, nullptr), 0);
    rtnl_unlock();
    KT_EXPECT_EQ(lookup(ip4(10, 2, 3, 4), &res), -ENETUNREACH);
    // The reject route has no next hop device, so it outlives the device going down and must be
    // deleted by hand below.
    KT_EXPECT_EQ(lookup(ip4(10, 1, 3, 4), &res), -EHOSTUNREACH);
    ktnet_unregister(a);
    ktnet_unregister(b);
    KT_EXPECT_EQ(lookup(ip4(192, 168, 7, 1), &res), -ENETUNREACH);
    rtnl_lock();
    fib_route_config del{};
    del.fc_dst = ip4(10, 1, 0, 0);
    del.fc_dst_len = 16;
    // The route was inserted with scope 0; RT_SCOPE_NOWHERE in a delete request matches any scope.
    // Without this delete the route would stay in init_net's main table for later tests.
    del.fc_scope = RT_SCOPE_NOWHERE;
    del.fc_nlinfo.nl_net = &init_net;
    netlink_ack_info ack;
    KT_EXPECT_EQ(fib_trie_route_delete(&init_net, fib_table_by_id(&init_net, RT_TABLE_MAIN), &del, &ack), 0);
    rtnl_unlock();
}

// The IPv6 operations that IPv4 and routing code reach without linking to
// IPv6: until IPv6 starts they lead to operations refusing the family.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <net/netlink.h>

struct net_namespace;
struct fib6_nexthop;
struct fib6_info;
struct fib_nl_info;
struct neigh_table;

// What a next-hop object gives IPv6 to build its next hop from.
struct fib6_nh_config {
    u32 fc_table;
    int fc_ifindex;
    u8 fc_gateway[16];
    u32 fc_flags;
    const netlink_attribute *fc_encap;
    u16 fc_encap_type;
    bool fc_is_fdb;
    const fib_nl_info *fc_nlinfo;
};

struct ipv6_stub_ops {
    int (*fib6_nexthop_init)(net_namespace *net, fib6_nexthop *nh, const fib6_nh_config *cfg, gfp_t gfp,
                             netlink_ack_info *extack);
    void (*fib6_nexthop_release)(fib6_nexthop *nh);
    void (*fib6_nexthop_release_routes)(net_namespace *net, fib6_nexthop *nh);
    int (*fib6_route_delete)(fib6_info *rt, const fib_nl_info *info);
    void (*fib6_route_replace_notify)(fib6_info *rt, const fib_nl_info *info);
    void (*fib6_route_sernum_bump_locked)(net_namespace *net, fib6_info *rt);
    neigh_table *nd_tbl;
};

// Replaced by IPv6 at its start-up; read without a lock.
extern const ipv6_stub_ops *ipv6_stub;

// IPv6 route entries of the destination cache: the copies made from
// prefix-tree routes that packets and sockets carry.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <net/dst.h>
#include <net/ip6_fib.h>
#include <net/flow.h>
#include <net/route.h>

struct inet6_dev;

struct ipv6_route {
    struct dst dst; // first: the cache handles routes as their head
    fib6_info *from; // RCU; holds a reference
    int sernum;      // non-zero: checked against the namespace's counter
    rt6key rt6i_dst;
    rt6key rt6i_src;
    u8 rt6i_gateway[16];
    inet6_dev *rt6i_idev; // holds a reference
    u32 rt6i_flags;
    list_head rt6i_uncached;
    void *rt6i_uncached_list;
    u16 rt6i_nfheader_len;
};

// Lookup flags.
constexpr int RT6_LOOKUP_F_IFACE = 0x01;
constexpr int RT6_LOOKUP_F_REACHABLE = 0x02;
constexpr int RT6_LOOKUP_F_HAS_SADDR = 0x04;
constexpr int RT6_LOOKUP_F_SRCPREF_TMP = 0x08;
constexpr int RT6_LOOKUP_F_SRCPREF_PUBLIC = 0x10;
constexpr int RT6_LOOKUP_F_SRCPREF_COA = 0x20;
constexpr int RT6_LOOKUP_F_IGNORE_LINKSTATE = 0x40;
constexpr int RT6_LOOKUP_F_DST_NOREF = 0x80;

struct fib6_lookup_result {
    fib6_nexthop *nh;
    fib6_info *f6i;
    u32 fib6_flags;
    u8 fib6_type;
    ipv6_route *rt6;
};

int fib6_table_route_select(net_namespace *net, ipv6_route_table *table, int oif, ipv6_flow_key *fl6,
                            fib6_lookup_result *res, int strict);
fib6_node *fib6_lookup_backtrack(fib6_node *fn, const u8 *saddr);

// Drops a looked-up route: a counted one always, a borrowed one (flag
// 0x80) only when it is an uncached clone, which always carries a count.
void ip6_rt_put_flags(ipv6_route *rt, int flags);

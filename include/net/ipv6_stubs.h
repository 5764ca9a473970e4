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
struct sock;
struct skbuff;
struct dst;
struct net_device;
struct fib6_table;
struct fib6_result;
struct ipv6_flow_key;
struct in6_addr;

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

// The 22 slots; the fallback table leaves a slot null where nothing may
// be done without IPv6, and a table naming some slots leaves the rest null.
struct ipv6_stub_ops {
    int (*ipv6_sock_mc_join)(sock *sk, int ifindex, const in6_addr *addr) = nullptr;
    int (*ipv6_sock_mc_drop)(sock *sk, int ifindex, const in6_addr *addr) = nullptr;
    dst *(*ipv6_dst_lookup_flow)(net_namespace *net, const sock *sk, ipv6_flow_key *fl6,
                                 const in6_addr *final_dst) = nullptr;
    int (*ipv6_route_input)(skbuff *skb) = nullptr;
    fib6_table *(*fib6_get_table)(net_namespace *net, u32 id) = nullptr;
    int (*fib6_lookup)(net_namespace *net, int oif, ipv6_flow_key *fl6, fib6_result *res, int flags) = nullptr;
    int (*fib6_table_lookup)(net_namespace *net, fib6_table *table, int oif, ipv6_flow_key *fl6,
                             fib6_result *res, int flags) = nullptr;
    void (*fib6_select_path)(const net_namespace *net, fib6_result *res, ipv6_flow_key *fl6, int oif,
                             bool oif_match, const skbuff *skb, int strict) = nullptr;
    u32 (*ip6_mtu_from_fib6)(const fib6_result *res, const in6_addr *daddr, const in6_addr *saddr) = nullptr;
    int (*fib6_nexthop_init)(net_namespace *net, fib6_nexthop *nh, const fib6_nh_config *cfg, gfp_t gfp,
                             netlink_ack_info *extack) = nullptr;
    void (*fib6_nexthop_release)(fib6_nexthop *nh) = nullptr;
    void (*fib6_nexthop_release_routes)(net_namespace *net, fib6_nexthop *nh) = nullptr;
    int (*fib6_route_delete)(fib6_info *rt, const fib_nl_info *info) = nullptr;
    void (*fib6_route_replace_notify)(fib6_info *rt, const fib_nl_info *info) = nullptr;
    void (*fib6_route_sernum_bump_locked)(net_namespace *net, fib6_info *rt) = nullptr;
    void (*udpv6_encap_enable)() = nullptr;
    void (*ndisc_send_na)(net_device *dev, const in6_addr *daddr, const in6_addr *solicited_addr, bool router,
                          bool solicited, bool override, bool inc_opt) = nullptr;
    void (*xfrm6_local_rxpmtu)(skbuff *skb, u32 mtu) = nullptr;
    int (*xfrm6_udp_encap_rcv)(sock *sk, skbuff *skb) = nullptr;
    int (*xfrm6_rcv_encap)(skbuff *skb, int nexthdr, __be32 spi, int encap_type) = nullptr;
    neigh_table *nd_tbl = nullptr;
    int (*ipv6_fragment)(net_namespace *net, sock *sk, skbuff *skb,
                         int (*output)(net_namespace *, sock *, skbuff *)) = nullptr;
};

// Replaced by IPv6 at its start-up; read without a lock.
extern const ipv6_stub_ops *ipv6_stub;
// The table before (or without) IPv6.
extern const ipv6_stub_ops ipv6_stub_fallback;
// Set by IPv6 routing: makes every cached IPv6 route of the namespace fail
// its next check. Null without IPv6 routing.
using fib6_flush_fn = void (*)(net_namespace *net);
extern fib6_flush_fn __fib6_flush_trees;

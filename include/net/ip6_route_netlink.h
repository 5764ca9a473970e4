// IPv6 routes over routing netlink: the configuration a new-route or
// delete-route request becomes, building and removing routes from it, and
// the route messages (answers, notifications, dump entries).
#pragma once
#include <morvu/types.h>
#include <net/ip6_fib.h>
#include <uapi/in6.h>

// The metric of a route added without one.
constexpr u32 IP6_RT_PRIO_USER = 1024;

struct fib6_route_config {
    u32 fc_table;
    u32 fc_metric;
    int fc_dst_len;
    int fc_src_len;
    int fc_ifindex;
    u32 fc_flags; // route flags, plus RTNH_F_ONLINK
    u32 fc_protocol;
    u16 fc_type;
    u16 fc_delete_all_nh : 1;
    u16 fc_ignore_dev_down : 1;
    u32 fc_nh_id;
    u8 fc_dst[16];
    u8 fc_src[16];
    u8 fc_prefsrc[16];
    u8 fc_gateway[16];
    unsigned long fc_expires; // clock ticks
    const void *fc_mx;
    int fc_mx_len;
    int fc_mp_len;
    const void *fc_mp;
    fib6_request_info fc_nlinfo;
    const netlink_attribute *fc_encap;
    u16 fc_encap_type;
    bool fc_is_fdb;
};

extern const nla_policy rtm_ipv6_policy[RTA_ROUTE_MAX + 1];

[[nodiscard]] int rtm_to_fib6_route_config(skbuff *skb, nlmsghdr *nlh, fib6_route_config *cfg,
                                           netlink_ack_info *extack);
fib6_info *fib6_info_from_config(fib6_route_config *cfg, gfp_t gfp, netlink_ack_info *extack);
[[nodiscard]] int ip6_route_config_add(fib6_route_config *cfg, gfp_t gfp, netlink_ack_info *extack);
int fib6_route_config_delete(fib6_route_config *cfg, netlink_ack_info *extack);
int fib6_route_insert(net_namespace *net, fib6_info *rt);
int fib6_route_delete_locked(fib6_info *rt, fib6_request_info *info);
int fib6_route_delete(net_namespace *net, fib6_info *rt, bool skip_notify);

struct inet6_dev;
// The host route of a local or anycast address of idev, not inserted.
fib6_info *ip6_local_route_alloc(net_namespace *net, inet6_dev *idev, const in6_addr *addr, bool anycast, gfp_t gfp);

int inet6_route_new_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack);
int inet6_route_del_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack);
int inet6_route_get_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack);
int inet6_route_dump_request(skbuff *skb, netlink_callback *cb);

// Messages.
size_t ipv6_route_msg_size(fib6_info *rt);
[[nodiscard]] int ipv6_route_msg_fill(net_namespace *net, skbuff *skb, fib6_info *rt, ipv6_route *d, const u8 *dst,
                                      const u8 *src, int iif, int type, u32 portid, u32 seq, unsigned int flags);
void fib6_route_replace_notify(net_namespace *net, fib6_info *rt, fib6_request_info *info);

struct fib6_route_dump_arg {
    net_namespace *net;
    skbuff *skb;
    netlink_callback *cb;
    fib_route_dump_filter filter;
};
int fib6_route_dump_one(fib6_info *rt, fib6_route_dump_arg *arg, unsigned int skip);

// The family-10 route handlers, registered by the routing start-up.
void ip6_route_netlink_register();

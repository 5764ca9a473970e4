// IPsec bundles: the route entries an output policy stacks on a route,
// one per association, and the per-family operations they are built with.
#pragma once
#include <net/xfrm.h>
#include <net/dst.h>
#include <net/route.h>
#include <net/ip6_route.h>
#include <net/sock.h>
#include <morvu/netdevice.h>

// dst.flags of bundle entries.
constexpr u16 DST_XFRM_TUNNEL = 0x0020;
constexpr u16 DST_XFRM_QUEUE = 0x0040;

// Lookup flags.
constexpr int XFRM_LOOKUP_ICMP = 1;
constexpr int XFRM_LOOKUP_QUEUE = 2;
constexpr int XFRM_LOOKUP_KEEP_DST_REF = 4;

constexpr int XFRM_BUNDLE_MAX_STATES = 5;
constexpr u32 XFRM_MAX_QUEUE_LEN = 100;
constexpr unsigned long XFRM_QUEUE_TMO_MIN = 10;     // jiffies
constexpr unsigned long XFRM_QUEUE_TMO_MAX = 6000;   // jiffies

struct xfrm_bundle {
    xfrm_dst_head head; // route entry, underlying route, child
    dst *path;
    xfrm_policy *pols[2];
    int num_pols;
    int num_xfrms;
    u32 xfrm_genid;
    u32 policy_genid;
    u32 route_mtu_cached;
    u32 child_mtu_cached;
    u32 route_cookie;
    u32 path_cookie;
};
static_assert(sizeof(ipv4_route) <= XFRM_DST_ROUTE_ROOM && sizeof(ipv6_route) <= XFRM_DST_ROUTE_ROOM);
static_assert(offsetof(xfrm_bundle, head) == 0);

inline xfrm_bundle *xfrm_bundle_of(const dst *d) { return reinterpret_cast<xfrm_bundle *>(const_cast<dst *>(d)); }
inline ipv4_route *xfrm_bundle_rt4(xfrm_bundle *b) { return reinterpret_cast<ipv4_route *>(&b->head.dst); }
inline ipv6_route *xfrm_bundle_rt6(xfrm_bundle *b) { return reinterpret_cast<ipv6_route *>(&b->head.dst); }
inline xfrm_state *dst_xfrm(const dst *d) { return static_cast<xfrm_state *>(d->xfrm); }
// The next entry of a bundle chain; none for plain routes.
inline dst *xfrm_dst_child(const dst *d)
{
    if (d->xfrm || (d->flags & DST_XFRM_QUEUE))
        return xfrm_bundle_of(d)->head.child;
    return nullptr;
}
// The route at the bottom of the chain.
inline dst *xfrm_dst_path(const dst *d)
{
    if (d->xfrm || (d->flags & DST_XFRM_QUEUE))
        return xfrm_bundle_of(d)->path;
    return const_cast<dst *>(d);
}

// Per-family policy operations.
struct xfrm_policy_family_ops {
    dst_family_ops *dst_ops;
    dst *(*route_lookup)(net_namespace *net, int tos, int oif, const xfrm_address *saddr,
                         const xfrm_address *daddr, u32 mark);
    int (*source_choice)(net_namespace *net, int oif, xfrm_address *saddr, const xfrm_address *daddr, u32 mark);
    int (*fill)(xfrm_bundle *b, net_device *dev, const route_flow *fl);
    dst *(*blackhole_route)(net_namespace *net, dst *dst_orig);
};

[[nodiscard]] int xfrm_policy_register_afinfo(xfrm_policy_family_ops *ops, int family);
void xfrm_policy_unregister_afinfo(xfrm_policy_family_ops *ops);
xfrm_policy_family_ops *xfrm_policy_afinfo_get_rcu(unsigned int family);
dst *__xfrm_dst_lookup(net_namespace *net, int tos, int oif, const xfrm_address *saddr, const xfrm_address *daddr,
                       int family, u32 mark);
// The name space's copy of a family's bundle route operations.
dst_family_ops *xfrm_ns_bundle_ops(net_namespace *net, int family);
void xfrm_dst_cache_init();
extern kmem_cache *xfrm_dst_cache;

// Output lookup.
// Whether the lookup's answer is the route itself without looking at a
// policy: IPsec not started, or none on the socket, none for output (or
// the route takes none), no interface id, and a default that lets it
// pass. Most sends ask this; in line for callers that skip the call.
inline bool xfrm_lookup_passes(net_namespace *net, const dst *dst_orig, const sock *sk, int flags, u32 if_id)
{
    if (!xfrm_started())
        return true;
    if (if_id || (flags & XFRM_LOOKUP_ICMP) || (sk && sk->sk_policy[XFRM_POLICY_OUT]))
        return false;
    const xfrm_ns_state *xn = xfrm_ns(net);
    if (!(dst_orig->flags & DST_NOXFRM) && xn->policy_count[XFRM_POLICY_OUT])
        return false;
    return (dst_orig->dev && (dst_orig->dev->flags & IFF_LOOPBACK)) ||
           xn->policy_default[XFRM_POLICY_OUT] != XFRM_POLICY_BLOCK;
}

// xfrm_lookup_passes' answer for a lookup without a socket, flags or
// interface id that holds whatever the route: IPsec not started, or no
// output policy and an output default that lets it pass.
[[gnu::always_inline]] inline bool xfrm_lookup_passes_every_route(const net_namespace *net)
{
    if (!xfrm_started())
        return true;
    const xfrm_ns_state *xn = xfrm_ns(net);
    return !xn->policy_count[XFRM_POLICY_OUT] && xn->policy_default[XFRM_POLICY_OUT] != XFRM_POLICY_BLOCK;
}
dst *xfrm_lookup_with_ifid(net_namespace *net, dst *dst_orig, const route_flow *fl, const sock *sk, int flags,
                           u32 if_id);
dst *xfrm_lookup(net_namespace *net, dst *dst_orig, const route_flow *fl, const sock *sk, int flags);
dst *xfrm_lookup_route(net_namespace *net, dst *dst_orig, const route_flow *fl, const sock *sk, int flags);
// The IPv4 route code's flows are the head of a route_flow.
inline const route_flow *route_flow_of(const ipv4_flow_key *fl4) { return reinterpret_cast<const route_flow *>(fl4); }
inline const route_flow *route_flow_of(const ipv6_flow_key *fl6) { return reinterpret_cast<const route_flow *>(fl6); }

// Bundle route operations.
dst *xfrm_bundle_validate(dst *d, u32 cookie);
unsigned int xfrm_bundle_advmss(const dst *d);
unsigned int xfrm_bundle_mtu_get(const dst *d);
dst *xfrm_bundle_on_negative_advice(dst *d);
void xfrm_bundle_on_link_failure(skbuff *skb);
neighbour *xfrm_bundle_neigh_find(const dst *d, skbuff *skb, const void *daddr);
void xfrm_bundle_neigh_confirm(const dst *d, const void *daddr);
void xfrm_dst_ifdown(dst *d, net_device *dev);
int xfrm_bundle_drop(skbuff *skb);
int xfrm_bundle_hold_output(net_namespace *net, sock *sk, skbuff *skb);
void xfrm_hold_queue_timer(wheel_timer *t);
void xfrm_hold_queue_move(xfrm_policy *old_pol, xfrm_policy *new_pol);
void xfrm_bundle_release_refs(xfrm_bundle *b);

// IPv4 glue.
void xfrm4_bundle_destroy(dst *d);
void xfrm4_bundle_ifdown(dst *d, net_device *dev, int how);
void xfrm4_bundle_update_pmtu(dst *d, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh);
void xfrm4_bundle_redirect(dst *d, sock *sk, skbuff *skb);
[[nodiscard]] int xfrm4_ns_init(net_namespace *net);
void xfrm4_policy_glue_init();
void xfrm4_ns_glue_init();
void xfrm4_ns_exit(net_namespace *net);

// IPv6 glue.
void xfrm6_bundle_destroy(dst *d);
void xfrm6_bundle_ifdown(dst *d, net_device *dev, int how);
void xfrm6_bundle_update_pmtu(dst *d, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh);
void xfrm6_bundle_redirect(dst *d, sock *sk, skbuff *skb);
[[nodiscard]] int xfrm6_ns_init(net_namespace *net);
void xfrm6_ns_exit(net_namespace *net);
[[nodiscard]] int xfrm6_policy_glue_init();
void xfrm6_policy_glue_exit();
[[nodiscard]] int xfrm6_ns_glue_init();
void xfrm6_ns_glue_exit();

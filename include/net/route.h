// IPv4 route entries: the destination-cache record packets and sockets
// carry, the flow key of route lookups, input and output resolution, the
// route-cache generations and the IP identification generator.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/string.h>
#include <morvu/spinlock.h>
#include <morvu/skbuff.h>
#include <net/dst.h>
#include <morvu/siphash.h>
#include <morvu/atomic.h>

struct net_namespace;
struct net_device;
struct in_device;
struct sock;
struct fib_result;
struct fib_info;
struct fib_nh_common;
struct flow_key_set;
struct ipv4_route;

struct ipv4_flow_key {
    int flowi4_oif;
    int flowi4_iif;
    u32 flowi4_mark;
    u8 flowi4_tos;
    u8 flowi4_scope;
    u8 flowi4_proto;
    u8 flowi4_flags;
    u32 flowi4_secid;
    u32 flowi4_uid;
    u32 flowi4_multipath_hash;
    u64 flowi4_tun_key;
    __be32 saddr;
    __be32 daddr;
    // Destination port then source port, or ICMP type and code, or a key.
    union {
        struct {
            __be16 dport, sport;
        } ports;
        struct {
            u8 type, code;
        } icmpt;
        __be32 spi;
        __be32 gre_key;
    } uli;
};
// A zeroed key in word stores, padding included: the compiler's fill of a
// record this size is a call.
inline void ipv4_flow_key_clear(ipv4_flow_key *k)
{
    static_assert(sizeof(ipv4_flow_key) % 4 == 0 && alignof(ipv4_flow_key) >= 4);
    using word = u32 __attribute__((may_alias));
    auto *w = reinterpret_cast<word *>(k);
#pragma GCC unroll 16
    for (unsigned int i = 0; i < sizeof(ipv4_flow_key) / 4; i++)
        w[i] = 0;
}

static_assert(sizeof(ipv4_flow_key::flowi4_oif) == 4 && sizeof(ipv4_flow_key::flowi4_iif) == 4);
static_assert(sizeof(ipv4_flow_key::flowi4_mark) == 4 && sizeof(ipv4_flow_key::flowi4_secid) == 4);
static_assert(sizeof(ipv4_flow_key::flowi4_tos) == 1 && sizeof(ipv4_flow_key::flowi4_scope) == 1);
static_assert(sizeof(ipv4_flow_key::flowi4_proto) == 1 && sizeof(ipv4_flow_key::flowi4_flags) == 1);
static_assert(sizeof(ipv4_flow_key::flowi4_uid) == 4 && sizeof(ipv4_flow_key::flowi4_multipath_hash) == 4);
static_assert(sizeof(ipv4_flow_key::flowi4_tun_key) == 8 && sizeof(ipv4_flow_key::uli) == 4);
static_assert(sizeof(ipv4_flow_key::saddr) == 4 && sizeof(ipv4_flow_key::daddr) == 4);

constexpr u8 FLOWI_FLAG_ANYSRC = 0x01;
constexpr u8 FLOWI_FLAG_KNOWN_NH = 0x02;
constexpr u8 FLOWI_FLAG_SKIP_NH_OIF = 0x04;

// The TOS bits that take part in routing, and the on-link request bit.
constexpr u8 IPTOS_RT_MASK = 0x1c;
constexpr u8 RTO_ONLINK = 0x01;

// The uid a flow has when no user is known.
constexpr u32 INVALID_FLOW_UID = 0xffffffffu;

// What was learned about one destination behind a next hop.
struct nh_exception {
    nh_exception *fnhe_next;
    int fnhe_genid;
    __be32 fnhe_daddr;
    u32 fnhe_pmtu;
    bool fnhe_mtu_locked;
    __be32 fnhe_gw;
    unsigned long fnhe_expires;
    ipv4_route *fnhe_rth_input;
    ipv4_route *fnhe_rth_output;
    unsigned long fnhe_stamp;
    rcu_callback_node rcu;
};
// Serialises every writer of every exception table; bottom halves off.
extern spinlock_t fnhe_lock;
// The exception for a destination; an expired one is removed on the way.
nh_exception *fnhe_lookup(fib_nh_common *nhc, __be32 daddr);
// The bucket of a destination in every next hop's 2048-bucket table.
u32 fnhe_bucket(__be32 daddr);
void fnhe_update_or_create(fib_nh_common *nhc, __be32 daddr, __be32 gw, u32 pmtu, bool lock,
                           unsigned long expires);
struct fib_result;
// The MTU a forwarding lookup offers for its result and destination: the
// route's MTU metric where "ip_forward_use_pmtu" or its lock says so, else
// a learned path MTU, else the device's (at most 65535), less any
// encapsulation headroom. Under RCU.
u32 ip_fib_result_mtu(const fib_result *res, __be32 daddr);
// Frees every exception of a next hop that goes, and its table; called a
// grace period after the next hop left the table.
void fib_nh_exceptions_free(fib_nh_common *nhc);
// Tells the sender of a forwarded packet of a better first hop.
void ip_redirect_send(skbuff *skb);
// The path-MTU and redirect slots of IPv4 routes, and their common steps.
void ip_pmtu_apply(ipv4_route *rt, ipv4_flow_key *fl4, u32 mtu);
void ip_redirect_apply(ipv4_route *rt, skbuff *skb, ipv4_flow_key *fl4, bool kill_route);
void ipv4_route_update_pmtu(dst *d, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh);
void ipv4_route_redirect(dst *d, sock *sk, skbuff *skb);
// Input handler of unreachable and prohibited routes: answers with a
// rate-limited ICMP error and consumes the packet.
int ip_route_error_input(skbuff *skb);
// Learning from ICMP errors whose data starts at the quoted IP header:
// with no socket, and for datagram sockets.
void ipv4_update_pmtu(skbuff *skb, net_namespace *net, u32 mtu, int oif, u8 protocol);
void ipv4_redirect(skbuff *skb, net_namespace *net, int oif, u8 protocol);
void ipv4_sk_update_pmtu(skbuff *skb, sock *sk, u32 mtu);
void ipv4_sk_update_pmtu_locked(skbuff *skb, sock *sk, u32 mtu);
void ipv4_sk_redirect(skbuff *skb, sock *sk);

// The per-processor list of routes no next hop or exception owns.
struct uncached_list {
    spinlock_t lock;
    list_head head;
};

// Route flags.
constexpr u32 RTCF_NOTIFY = 0x00010000;
constexpr u32 RTCF_REDIRECTED = 0x00040000;
constexpr u32 RTCF_DOREDIRECT = 0x01000000;
constexpr u32 RTCF_BROADCAST = 0x10000000;
constexpr u32 RTCF_MULTICAST = 0x20000000;
constexpr u32 RTCF_LOCAL = 0x80000000;

struct ipv4_route {
    struct dst dst;
    int rt_genid;
    u32 rt_flags;
    u16 rt_type;
    u8 rt_is_input;
    u8 rt_uses_gateway;
    int rt_iif;
    u8 rt_gw_family;
    // One storage area: an IPv4 gateway in the first four bytes.
    union {
        __be32 rt_gw4;
        u8 rt_gw6[16];
    };
    u32 rt_pmtu : 31, rt_mtu_locked : 1;
    list_head rt_uncached;
    uncached_list *rt_uncached_list;
};
static_assert(offsetof(ipv4_route, dst) == 0);

inline ipv4_route *dst_rtable(const dst *d) { return reinterpret_cast<ipv4_route *>(const_cast<struct dst *>(d)); }
inline ipv4_route *skb_rtable(const skbuff *skb) { return dst_rtable(skb_dst(skb)); }
inline bool rt_is_input_route(const ipv4_route *rt) { return rt->rt_is_input != 0; }
inline bool rt_is_output_route(const ipv4_route *rt) { return rt->rt_is_input == 0; }
// Where packets of the route go next: the gateway, else the destination.
inline __be32 rt_nexthop(const ipv4_route *rt, __be32 daddr) { return rt->rt_gw_family == 2 ? rt->rt_gw4 : daddr; }
inline void ip_rt_put(ipv4_route *rt)
{
    if (rt)
        dst_release(&rt->dst);
}

// The packet's route word: bit 0 set means no reference is held.
inline bool skb_dst_is_noref(const skbuff *skb) { return (skb->dst_ref & 1ul) && skb_dst(skb); }
inline void skb_dst_drop(skbuff *skb)
{
    if (skb->dst_ref) {
        if (!(skb->dst_ref & 1ul))
            dst_release(skb_dst(skb));
        skb->dst_ref = 0;
    }
}
inline void skb_dst_set(skbuff *skb, dst *d) { skb->dst_ref = reinterpret_cast<unsigned long>(d); }
// Valid only inside the receive path's read-side section.
inline void skb_dst_set_noref(skbuff *skb, dst *d) { skb->dst_ref = reinterpret_cast<unsigned long>(d) | 1ul; }
// A counted reference on the packet's route, or none if it is going away.
inline bool skb_dst_force(skbuff *skb)
{
    if (skb_dst_is_noref(skb)) {
        dst *d = skb_dst(skb);
        skb->dst_ref = dst_hold_safe(d) ? reinterpret_cast<unsigned long>(d) : 0;
    }
    return skb->dst_ref != 0;
}

// The route statistics of a processor, in the order /proc shows them.
struct rt_cache_stat {
    u32 in_slow_tot;
    u32 in_slow_mc;
    u32 in_no_route;
    u32 in_brd;
    u32 in_martian_dst;
    u32 in_martian_src;
    u32 out_slow_tot;
    u32 out_slow_mc;
};
extern rt_cache_stat rt_cache_stats; // one processor
inline void rt_cache_stat_inc(u32 rt_cache_stat::*field) { rt_cache_stats.*field += 1; }

// Per-realm accounting, summed into /proc/net/rt_acct.
struct ip_rt_acct {
    u32 o_bytes;
    u32 o_packets;
    u32 i_bytes;
    u32 i_packets;
};
extern ip_rt_acct *ip_rt_acct_table; // 256 records, one processor

// Route settings of the initial namespace ("net/ipv4/route").
extern int ip_rt_gc_thresh;
extern int ip_rt_max_size;
extern int ip_rt_gc_min_interval;
extern int ip_rt_gc_timeout;
extern int ip_rt_gc_interval;
extern int ip_rt_redirect_load;
extern int ip_rt_redirect_number;
extern int ip_rt_redirect_silence;
extern int ip_rt_error_cost;
extern int ip_rt_error_burst;
extern int ip_rt_gc_elasticity;
extern int ip_rt_mtu_expires;
extern int ip_rt_min_pmtu;
extern int ip_rt_min_advmss;

// The operation tables of routes and of blackhole copies.
extern dst_family_ops ipv4_dst_ops;
extern dst_family_ops ipv4_dst_blackhole_ops;

// Generations. Any change of the forwarding state bumps the route
// generation, so every cached route fails its next check.
void rt_cache_invalidate_all(net_namespace *net);
void rt_cache_invalidate_dev(in_device *in_dev);
int rt_genid_ipv4(const net_namespace *net);
int fnhe_genid(const net_namespace *net);
void fnhe_genid_bump(net_namespace *net);

// Per-namespace route state.
struct rt_net_state {
    atomic_t fnhe_genid;
    u32 ip_id_key_state; // 0 empty, 1 being filled, 2 filled
    siphash_key ip_id_key;
    siphash_state ip_id_state; // ip_id_key's, made before the key is published
    // Settings of the net.ipv4 table that the route layer reads.
    int sysctl_fib_multipath_hash_policy;
    int sysctl_fib_multipath_use_neigh;
};
rt_net_state *rt_net(const net_namespace *net);
void rt_ip_id_key_get(net_namespace *net, siphash_key *out);
struct pernet_ops;
extern pernet_ops rt_genid_ops;
void rt_uncached_start();
[[nodiscard]] int ip_idents_init(unsigned long mem_bytes);
u32 ip_idents_slots();

// Route entries.
// A fresh route's own fields past its destination entry, genid the route
// generation of its device's namespace: in line where a route is made per
// packet, so that the maker's own values follow these directly.
inline void rt_fields_init(ipv4_route *rt, int genid, unsigned int flags, u16 type)
{
    rt->rt_genid = genid;
    rt->rt_flags = flags;
    rt->rt_type = type;
    rt->rt_is_input = 0;
    rt->rt_uses_gateway = 0;
    rt->rt_iif = 0;
    rt->rt_gw_family = 0;
    // The union holds a word, so the area is zeroed a word at a time.
    static_assert(sizeof(rt->rt_gw6) % 4 == 0);
    for (size_t i = 0; i < sizeof(rt->rt_gw6); i += 4)
        *reinterpret_cast<mem_word_alias *>(rt->rt_gw6 + i) = 0;
    rt->rt_pmtu = 0;
    rt->rt_mtu_locked = 0;
    INIT_LIST_HEAD(&rt->rt_uncached);
    rt->rt_uncached_list = nullptr;
}
ipv4_route *rt_dst_alloc(net_device *dev, unsigned int flags, u16 type, bool no_policy, bool no_transform);
ipv4_route *rt_dst_clone(net_device *dev, ipv4_route *rt);
[[nodiscard]] dst *ipv4_route_blackhole_copy(net_namespace *net, dst *dst_orig);
void rt_nexthop_bind(ipv4_route *rt, __be32 daddr, const fib_result *res, nh_exception *fnhe, fib_info *fi,
                     u16 type, u32 itag, bool do_cache);
// rt_nexthop_bind for a route that has a route entry (fi not null).
void rt_nexthop_bind_fib(ipv4_route *rt, __be32 daddr, const fib_result *res, nh_exception *fnhe, fib_info *fi,
                         u32 itag, bool do_cache);
bool rt_cache_in_nexthop(fib_nh_common *nhc, ipv4_route *rt);
// rt_cache_valid (a cached route still of its namespace's generation) is
// in line in net/ip_fib.h, beside the namespace state it reads.
void rtable_uncached_track(ipv4_route *rt);
void rtable_uncached_untrack(ipv4_route *rt);
// Moves the uncached routes of a vanishing device to the blackhole device.
void rtable_uncached_flush_dev(net_device *dev);
void ip_route_record_source(u8 *addr, skbuff *skb, ipv4_route *rt);
int ipv4_route_output_refuse(net_namespace *net, sock *sk, skbuff *skb);
int ipv4_route_discard_input(skbuff *skb);

// Destination operations of IPv4 routes.
dst *ipv4_route_check(dst *d, u32 cookie);
unsigned int ipv4_route_mtu(const dst *d);
unsigned int ipv4_route_default_advmss(const dst *d);

// Saves and replaces the handlers an encapsulation redirects.
void rt_lwtunnel_set_redirect(dst *d);

// IP identification.
[[nodiscard]] u32 ip_idents_reserve(u32 hash, int segs);
void __ip_select_ident(net_namespace *net, u8 *iph, int segs);

// Input resolution.
[[nodiscard]] int ip_route_input_noref(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev);
[[nodiscard]] int ip_route_input_resolve(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev,
                                         fib_result *res);
[[nodiscard]] int ip_route_input_from_hint(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev,
                                           const skbuff *hint);
[[nodiscard]] int ip_mc_source_validate(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev,
                                        in_device *in_dev, u32 *itag);
void ip_martian_source_log(net_device *dev, in_device *in_dev, skbuff *skb, __be32 daddr, __be32 saddr);
u32 ipv4_multipath_flow_hash(const net_namespace *net, const ipv4_flow_key *fl4, const skbuff *skb,
                             flow_key_set *flkeys);

// Output resolution. The routes returned hold a reference for the caller.
[[nodiscard]] ipv4_route *ip_route_output_key_hash(net_namespace *net, ipv4_flow_key *fl4, const skbuff *skb);
[[nodiscard]] ipv4_route *ip_route_output_resolve(net_namespace *net, ipv4_flow_key *fl4, fib_result *res,
                                                  const skbuff *skb);
[[nodiscard]] ipv4_route *ip_route_output_flow(net_namespace *net, ipv4_flow_key *fl4, const sock *sk);
// ip_route_output_key_hash without a packet, before the transform lookup;
// *fixed says whether the route rests on the route generation alone (a
// multicast route bound to no route entry), so a holder may reuse it
// while rt_cache_valid holds and the group's membership on its device is
// as it was.
[[nodiscard]] ipv4_route *ip_route_output_mc_resolve(net_namespace *net, ipv4_flow_key *fl4, bool *fixed);
inline ipv4_route *ip_route_output_key(net_namespace *net, ipv4_flow_key *fl4)
{
    return ip_route_output_flow(net, fl4, nullptr);
}
struct tunnel_info_record;
[[nodiscard]] ipv4_route *ip_route_output_tunnel(skbuff *skb, net_device *dev, net_namespace *net, __be32 *saddr,
                                                 const tunnel_info_record *info, u8 protocol, bool use_cache);

// Route queries and the route layer's start-up.
struct netlink_ack_info;
struct nlmsg_header;
int inet_route_get_request(skbuff *in_skb, nlmsg_header *nlh, netlink_ack_info *extack);
[[nodiscard]] int rt_route_msg_fill(net_namespace *net, __be32 dst, __be32 src, ipv4_route *rt, u32 table_id,
                                    const ipv4_flow_key *fl4, skbuff *skb, u32 portid, u32 seq, unsigned int flags);
[[nodiscard]] int ip_rt_init();
// The initial namespace's "net/ipv4/route" settings.
[[nodiscard]] int ip_static_route_sysctl_init();

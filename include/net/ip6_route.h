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

struct fib6_result {
    fib6_nexthop *nh;
    fib6_info *f6i;
    u32 fib6_flags;
    u8 fib6_type;
    ipv6_route *rt6;
};

int fib6_table_route_select(net_namespace *net, fib6_table *table, int oif, ipv6_flow_key *fl6,
                            fib6_result *res, int strict);
fib6_node *fib6_lookup_backtrack(fib6_node *fn, const u8 *saddr);

// Drops a looked-up route: a counted one always, a borrowed one (flag
// 0x80) only when it is an uncached clone, which always carries a count.
void ip6_rt_put_flags(ipv6_route *rt, int flags);

// Route entries and their copies.
ipv6_route *ip6_dst_alloc(net_namespace *net, net_device *dev, int flags);
void ipv6_route_copy_init(ipv6_route *rt, const fib6_result *res);
ipv6_route *ipv6_route_from_result(const fib6_result *res);
ipv6_route *ipv6_route_clone(const fib6_result *res, const u8 *daddr, const u8 *saddr);
net_device *ip6_route_result_dev(const fib6_result *res);
void rt6_uncached_track(ipv6_route *rt);
void rt6_uncached_untrack(ipv6_route *rt);
bool ipv6_route_expired(const ipv6_route *rt);
u32 ipv6_route_cookie(const ipv6_route *rt);
int ip6_route_error_drop(skbuff *skb, u8 code, int ipstats_mib_noroutes);

dst *ipv6_route_check(dst *d, u32 cookie);
unsigned int ipv6_route_mtu(const dst *d);
unsigned int ipv6_route_default_advmss(const dst *d);
void ipv6_route_destroy(dst *d);
void ipv6_route_ifdown(dst *d, net_device *dev, int how);

// A discarding copy of a route on the loopback device; releases the
// given route.
dst *ipv6_route_blackhole_copy(net_namespace *net, dst *dst_orig);
extern dst_family_ops ip6_dst_blackhole_ops;

// The template each namespace copies, with the slab "ip6_dst_cache".
extern dst_family_ops ip6_dst_ops_template;
// Start-up of the shared route records; a namespace's route state.
[[nodiscard]] int ip6_route_cache_init();
[[nodiscard]] int ip6_route_net_state_init(net_namespace *net);
void ip6_route_net_state_exit(net_namespace *net);

struct fib6_nh_config;
struct ipv6_stub_ops;
[[nodiscard]] int fib6_nexthop_init(net_namespace *net, fib6_nexthop *fib6_nh, const fib6_nh_config *cfg, gfp_t gfp,
                                    netlink_ack_info *extack);
extern const ipv6_stub_ops ipv6_stub_impl;

// Lookup.
ipv6_route *ip6_pol_route(net_namespace *net, fib6_table *table, int oif, ipv6_flow_key *fl6,
                          const skbuff *skb, int flags);
ipv6_route *ip6_pol_route_in(net_namespace *net, fib6_table *table, ipv6_flow_key *fl6, const skbuff *skb,
                             int flags);
ipv6_route *ip6_pol_route_out(net_namespace *net, fib6_table *table, ipv6_flow_key *fl6, const skbuff *skb,
                              int flags);
void fib6_path_select(net_namespace *net, fib6_result *res, ipv6_flow_key *fl6, int oif, bool have_oif_match,
                      const skbuff *skb, int strict);
struct flow_key_set;
u32 ip6_multipath_flow_hash(const net_namespace *net, const ipv6_flow_key *fl6, const skbuff *skb,
                            flow_key_set *flkeys);
ipv6_route *ipv6_exception_route_find(const fib6_result *res, const u8 *daddr, const u8 *saddr);

// Exceptions: clones learned per destination, kept by the next hop.
constexpr unsigned int FIB6_EXCEPTION_BUCKET_SIZE = 1024;
struct ipv6_route_exception {
    ipv6_route_exception *next; // RCU chain
    ipv6_route *rt6i;           // owns the clone's creating reference
    unsigned long stamp;
    rcu_callback_node rcu;
};
struct ipv6_exception_bucket {
    ipv6_route_exception *chain;
    int depth;
};
u32 ipv6_exception_bucket_hash(const u8 *daddr, const u8 *saddr);
[[nodiscard]] int ipv6_exception_insert(ipv6_route *nrt, const fib6_result *res);
int ipv6_exception_route_remove(ipv6_route *rt);
// The next hop of origin from that copy rt was made through: the inline
// one, or the object's member on rt's device with rt's gateway (or null).
fib6_nexthop *fib6_copy_nexthop(fib6_info *from, const ipv6_route *rt);
void ip6_pmtu_apply(ipv6_route *rt, const u8 *daddr, const u8 *saddr, u32 mtu, bool confirm_neigh);
void ipv6_route_pmtu_set(ipv6_route *rt, u32 mtu);
void ipv6_route_update_pmtu(dst *d, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh);
// Packet-too-big and redirect messages, the packet's data at the quoted
// (redirected) IPv6 header; its transport header is the ICMPv6 message.
void ip6_update_pmtu(skbuff *skb, net_namespace *net, __be32 mtu, int oif, u32 mark, u32 uid);
void ip6_sk_update_pmtu(skbuff *skb, sock *sk, __be32 mtu);
void ipv6_route_redirect(dst *d, sock *sk, skbuff *skb);
void ip6_redirect(skbuff *skb, net_namespace *net, int oif, u32 mark, u32 uid);
void ip6_sk_redirect(skbuff *skb, sock *sk);
// A redirect without a redirected-header option: the flow is its
// destination field from the packet's outer destination.
void ip6_redirect_from_ndisc(skbuff *skb, net_namespace *net, int oif);
dst *ip6_route_redirect_lookup(net_namespace *net, const ipv6_flow_key *fl6, const skbuff *skb, const u8 *gateway);
ipv6_route *ip6_pol_route_simple(net_namespace *net, fib6_table *table, ipv6_flow_key *fl6,
                                 const skbuff *skb, int flags);
dst *ip6_route_lookup(net_namespace *net, ipv6_flow_key *fl6, const skbuff *skb, int flags);
ipv6_route *rt6_lookup(net_namespace *net, const u8 *daddr, const u8 *saddr, int oif, const skbuff *skb,
                       int strict);
// Entry points of received and sent packets, sockets and ICMPv6.
dst *ip6_route_input_lookup(net_namespace *net, net_device *dev, ipv6_flow_key *fl6, const skbuff *skb,
                            int flags);
// Routes a received packet by its header and attaches the route.
void ip6_input_route_set(skbuff *skb);
dst *ip6_route_output_flags_noref(net_namespace *net, const sock *sk, ipv6_flow_key *fl6, int flags);
dst *ip6_route_output_flags(net_namespace *net, const sock *sk, ipv6_flow_key *fl6, int flags);
void ip6_sk_dst_attach(sock *sk, dst *d, const ipv6_flow_key *fl6);
// An uncached route straight to the flow's destination on the device,
// for ICMPv6 and neighbour discovery; an error pointer on failure.
dst *icmp6_route_alloc(net_device *dev, const ipv6_flow_key *fl6);
unsigned int ip6_fib_result_mtu(const fib6_result *res, const u8 *daddr, const u8 *saddr);
void ip6_multipath_inner_keys(const skbuff *skb, flow_key_set *keys, const flow_key_set *given);
struct neighbour;
// The gateway's neighbour entry (the packet's or the given destination
// when the gateway is unspecified), created when absent; with a count.
neighbour *ip6_route_neigh_get(const u8 *gw, net_device *dev, const skbuff *skb, const void *daddr);

// Start-up: called by IPv6's own start-up.
[[nodiscard]] int ip6_route_subsys_init();
void ipv6_route_cleanup();
void ip6_route_special_entries_init();
void ip6_route_special_entries_bind(net_namespace *net);
// Binds a namespace's special entries to its loopback as it registers,
// and lets go of its IPv6 record as it unregisters.
struct notifier_entry;
int ipv6_route_loopback_notify(notifier_entry *nb, unsigned long event, void *ptr);

// Device events and the per-namespace settings.
struct inet6_ifaddr;
void rt6_dev_sync_up(net_device *dev, u8 nh_flags);
void rt6_dev_sync_down(net_device *dev, unsigned long event);
void rt6_dev_disable(net_device *dev, unsigned long event);
void rt6_dev_mtu_update(net_device *dev, unsigned int mtu);
void rt6_prefsrc_remove(net_device *dev, net_namespace *net, const u8 *addr);
void rt6_uncached_list_flush_dev(net_device *dev);
// A neighbour stopped being a router: its learned default routes and the
// clones it redirected go.
void rt6_tohost_clean(net_namespace *net, const u8 *gateway);
void fib6_nexthop_exceptions_gw_remove(fib6_nexthop *nh, const u8 *gateway);
void fib6_nexthop_exceptions_mtu_update(fib6_nexthop *nh, unsigned int dev_mtu, unsigned int mtu);
void ipv6_route_settings_init(fib6_net_state *st);
int ipv6_route_gc(dst_family_ops *ops);
struct sysctl_entry;
sysctl_entry *ipv6_route_sysctl_alloc(net_namespace *net);
struct seq_file;
// /proc/net/ipv6_route and rt6_stats; the file's data is the namespace.
int ipv6_route_seq_show(seq_file *seq, void *v);
int rt6_stats_seq_show(seq_file *seq, void *v);
[[nodiscard]] int ipv6_route_proc_init(net_namespace *net);
void ipv6_route_proc_exit(net_namespace *net);
// A copy of the "net/ipv6" table pointing at the namespace's values.
sysctl_entry *ipv6_sysctl_table_alloc(net_namespace *net);
[[nodiscard]] int ipv6_sysctl_net_setup(net_namespace *net);
void ipv6_sysctl_net_teardown(net_namespace *net);
// Registered and unregistered by the route start-up.
[[nodiscard]] int ipv6_route_events_init();
void ipv6_route_events_exit();

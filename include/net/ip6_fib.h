// The IPv6 routing tables: route entries (fib6_info) kept in a binary
// prefix tree per table, keyed by destination and, below a destination
// node, by source; with the per-namespace table hash, serial numbers that
// invalidate cached copies, expiry collection and listener notifications.
// Changes run under the table lock with soft interrupts disabled; lookups
// read the tree under RCU.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/list.h>
#include <morvu/rcupdate.h>
#include <morvu/refcount.h>
#include <morvu/spinlock.h>
#include <morvu/timer.h>
#include <net/dst.h>
#include <net/ip_fib.h>
#include <net/fib_notifier.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/route_msg.h>

struct net_namespace;
struct net_device;
struct nexthop;
struct ipv6_route;
struct rule_family_ops;
struct pernet_ops;

// Route flags, one encoding for routes, their copies and configurations.
constexpr u32 RTF_UP = 0x1;
constexpr u32 RTF_GATEWAY = 0x2;
constexpr u32 RTF_DYNAMIC = 0x10;
constexpr u32 RTF_MODIFIED = 0x20;
constexpr u32 RTF_REJECT = 0x200;
constexpr u32 RTF_DEFAULT = 0x10000;
constexpr u32 RTF_ADDRCONF = 0x40000;
constexpr u32 RTF_PREFIX_RT = 0x80000;
constexpr u32 RTF_ANYCAST = 0x100000;
constexpr u32 RTF_NONEXTHOP = 0x200000;
constexpr u32 RTF_EXPIRES = 0x400000;
constexpr u32 RTF_CACHE = 0x1000000;
constexpr u32 RTF_PREF_MASK = 0x18000000;
constexpr u32 RTF_PCPU = 0x40000000;
constexpr u32 RTF_LOCAL = 0x80000000;

struct rt6key {
    u8 addr[16];
    int plen;
};

// The IPv6 next hop, inline in a route or inside a next-hop object.
struct fib6_nexthop {
    fib_nh_common nh_common; // first: next-hop objects reach it as the common part
    ipv6_route *rt6i_pcpu;   // the per-processor copy (one processor)
    // Exception buckets (RCU); bit 0 marks the table flushed.
    unsigned long rt6i_exception_bucket;
};

struct fib6_table;
struct fib6_node;

struct fib6_info {
    struct fib6_table *fib6_table; // the tag: the member shares the type's name
    fib6_info *fib6_next; // RCU; metric order within the node
    fib6_node *node; // RCU; null once unlinked
    // Equal-cost siblings; with a next-hop object, the link in its list
    // of IPv6 users instead.
    union {
        list_head fib6_siblings;
        list_head nh_list;
    };
    u32 fib6_nsiblings;
    refcount_t fib6_ref;
    unsigned long expires;
    dst_metrics *fib6_metrics; // dst_default_metrics when none
    rt6key fib6_dst;
    u32 fib6_flags;
    rt6key fib6_src;
    rt6key fib6_prefsrc;
    u32 fib6_metric;
    u8 fib6_protocol;
    u8 fib6_type;
    u8 should_flush : 1;
    u8 dst_nocount : 1;
    u8 dst_nopolicy : 1;
    u8 fib6_destroying : 1;
    u8 offload : 1;
    u8 trap : 1;
    rcu_callback_node rcu;
    nexthop *nh;
    fib6_nexthop fib6_nh[]; // one entry when allocated without an object
};

// Node flags.
constexpr u16 RTN_TL_ROOT = 0x01; // root of a tree (the table's or a source subtree's)
constexpr u16 RTN_RTINFO = 0x04;  // holds routes

// A node keeps its own prefix; intermediate nodes (no routes) only split
// the tree where two prefixes part.
struct fib6_node {
    fib6_node *parent;
    fib6_node *left;  // next bit 0
    fib6_node *right; // next bit 1
    fib6_info *leaf;  // first route (RCU)
    fib6_node *subtree; // source tree of a destination node
    u8 fn_key[16];
    u16 fn_bit; // prefix length of the key
    u16 fn_flags;
    int fn_sernum; // -1 after a link failure
    fib6_info *rr_ptr;
    rcu_callback_node rcu;
};

constexpr unsigned int RT6_TABLE_HAS_DFLT_ROUTER = 0x1;

struct fib6_table {
    hlist_node tb6_hlist;
    u32 tb6_id;
    spinlock_t tb6_lock;
    fib6_node tb6_root;
    unsigned int flags;
    // Walks in progress keep emptied nodes until they end.
    u16 tb6_walkers;
    bool tb6_prune_pending;
};

// Counters of /proc/net/rt6_stats.
struct rt6_statistics {
    u32 fib_nodes;
    u32 fib_route_nodes;
    u32 fib_rt_entries;
    u32 fib_rt_cache;
    u32 fib_discarded_routes;
    atomic_t fib_rt_alloc;
    atomic_t fib_rt_uncache;
};

constexpr unsigned int FIB6_TABLE_HASHSZ = 256;

// Per-namespace IPv6 routing state.
struct fib6_net_state {
    net_namespace *net;
    hlist_head *fib_table_hash; // FIB6_TABLE_HASHSZ buckets
    fib6_table *fib6_main_tbl;
    fib6_table *fib6_local_tbl;
    atomic_t fib6_sernum;
    rt6_statistics *rt6_stats;
    bool fib6_has_custom_rules;
    unsigned int fib6_rules_require_fldissect;
    int fib6_routes_require_src;
    rule_family_ops *fib6_rules_ops;
    fib_notifier_family_ops *notifier_ops;
    unsigned int fib_seq;
    // Garbage collection.
    wheel_timer ip6_fib_timer;
    unsigned long ip6_rt_last_gc;
    atomic_t ip6_rt_gc_expire;
    int sysctl_ip6_rt_gc_interval; // "gc_interval", ticks
    // Returned by lookups that find nothing, and the reject routes; set
    // up with the route state.
    fib6_info *fib6_null_entry;
    ipv6_route *ip6_null_entry;
    ipv6_route *ip6_prohibit_entry;
    ipv6_route *ip6_blk_hole_entry;
    ipv6_route *ip6_policy_failed_entry;
    dst_family_ops ip6_dst_ops; // this namespace's copy of the route table
    int ip6_rt_min_advmss;      // "min_adv_mss"
    int multipath_hash_policy;  // 0 addresses, 1 ports too, 2 inner addresses
    int ip6_rt_mtu_expires;     // "mtu_expires", ticks
    // The rest of "net/ipv6/route"; times in ticks.
    int sysctl_flush_delay;
    int ip6_rt_max_size;
    int ip6_rt_gc_min_interval;
    int ip6_rt_gc_timeout;
    int ip6_rt_gc_elasticity;
    int skip_notify_on_dev_down;
    struct sysctl_table_header *route_sysctl_hdr;
    struct sysctl_entry *route_sysctl_table;
    struct sysctl_table_header *ipv6_sysctl_hdr;
    struct sysctl_entry *ipv6_sysctl_table;
};
// In line: every lookup asks for its namespace's tables and entries.
extern unsigned int fib6_net_id;
inline fib6_net_state *fib6_net(const net_namespace *net)
{
    return static_cast<fib6_net_state *>(net_generic(net, fib6_net_id));
}

// What a tree change carries from its request.
using fib6_request_info = fib_nl_info;

// Entry events to forwarding-table listeners of family 10.
struct fib6_entry_notifier_info {
    fib_notifier_info info; // must be first
    fib6_info *rt;
    unsigned int nsiblings;
};

// Entries.
fib6_info *fib6_info_new(gfp_t gfp, bool with_fib6_nh);
void fib6_info_destroy_rcu(rcu_callback_node *head);
void fib6_info_metric_set(fib6_info *f6i, int metric, u32 val);
inline u32 fib6_info_metric(const fib6_info *f6i, int metric) { return f6i->fib6_metrics->metrics[metric - 1]; }
inline void fib6_info_hold(fib6_info *f6i) { refcount_inc(&f6i->fib6_ref); }
inline bool fib6_info_hold_safe(fib6_info *f6i) { return refcount_inc_not_zero(&f6i->fib6_ref); }
void fib6_info_release(fib6_info *f6i);
inline void fib6_clean_expires(fib6_info *f6i) { f6i->fib6_flags &= ~RTF_EXPIRES; f6i->expires = 0; }
inline void fib6_set_expires(fib6_info *f6i, unsigned long expires)
{
    f6i->expires = expires;
    f6i->fib6_flags |= RTF_EXPIRES;
}
bool fib6_check_expired(const fib6_info *f6i);
// Equal-cost multipath needs an inline next hop through a gateway on a
// route not made by address configuration.
bool fib6_qualify_for_ecmp(const fib6_info *f6i);

// Tables.
fib6_table *fib6_get_table(net_namespace *net, u32 id);
fib6_table *fib6_new_table(net_namespace *net, u32 id);

// The tree.
fib6_node *fib6_tree_lookup(fib6_node *root, const u8 *daddr, const u8 *saddr);
fib6_node *fib6_tree_locate(fib6_node *root, const u8 *daddr, int dst_len, const u8 *saddr, int src_len,
                            bool exact_match);
[[nodiscard]] int fib6_tree_add(fib6_node *root, fib6_info *rt, fib6_request_info *info, netlink_ack_info *extack);
int fib6_tree_del(fib6_info *rt, fib6_request_info *info);

// Walks: the callback returns 0 (keep), -1 (delete now) or -2 (continue
// after the route's last sibling).
using fib6_walk_fn = int (*)(fib6_info *rt, void *arg);
void fib6_tree_walk_all(net_namespace *net, fib6_walk_fn func, void *arg);
void fib6_tree_walk_all_quiet(net_namespace *net, fib6_walk_fn func, void *arg);
void fib6_tree_walk(net_namespace *net, fib6_walk_fn func, bool sernum_change, void *arg, bool skip_notify);

// Serial numbers.
int fib6_new_sernum(net_namespace *net);
void fib6_route_sernum_bump(net_namespace *net, fib6_info *rt);
void fib6_route_sernum_bump_to_root(net_namespace *net, fib6_info *rt);
void fib6_route_sernum_bump_locked(net_namespace *net, fib6_info *rt);

// Garbage collection.
void fib6_tree_gc_run(unsigned long expires, net_namespace *net, bool force);
void fib6_tree_gc_start(net_namespace *net);

// Listeners.
int fib6_entry_notify(net_namespace *net, fib_event_type event, fib6_info *rt, netlink_ack_info *extack);
int fib6_multipath_entry_notify(net_namespace *net, fib_event_type event, fib6_info *rt, unsigned int nsiblings,
                                netlink_ack_info *extack);
void fib6_entry_replace_notify(net_namespace *net, fib6_info *rt);

// Start-up and teardown of the tree's namespace state and node cache.
[[nodiscard]] int fib6_tree_init();
void fib6_tree_exit();
extern pernet_ops fib6_net_ops;

// What the tree calls in the rest of IPv6 routing.
void fib6_multipath_rebalance(fib6_info *rt);
void fib6_nexthop_release(fib6_nexthop *fib6_nh);
void fib6_nexthop_release_routes(net_namespace *net, fib6_nexthop *fib6_nh);
void fib6_route_exceptions_flush(fib6_info *rt);
// from: only the exceptions made from that route; null for all.
void fib6_nexthop_exceptions_flush(fib6_nexthop *fib6_nh, fib6_info *from);
struct fib6_gc_args {
    int timeout;
    int more;
};
void fib6_route_exceptions_age(fib6_info *rt, fib6_gc_args *gc_args, unsigned long now);
void inet6_route_notify(int event, fib6_info *rt, fib6_request_info *info, unsigned int nlm_flags);

// Policy lookup.
struct ipv6_flow_key;
struct skbuff;
struct dst;
struct fib6_result;
using fib6_pol_lookup_t = ipv6_route *(*)(net_namespace *net, fib6_table *table, ipv6_flow_key *fl6,
                                          const skbuff *skb, int flags);
dst *fib6_policy_lookup(net_namespace *net, ipv6_flow_key *fl6, const skbuff *skb, int flags,
                        fib6_pol_lookup_t lookup);
int fib6_result_lookup(net_namespace *net, int oif, ipv6_flow_key *fl6, fib6_result *res, int flags);
[[nodiscard]] int fib6_rules_init();
void fib6_rules_exit();


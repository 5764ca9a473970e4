// The IPv4 forwarding table: tables and their tries, route entries, the
// shared route attributes and their next hops, lookup results and the
// per-namespace routing state.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/list.h>
#include <morvu/rcupdate.h>
#include <morvu/refcount.h>
#include <uapi/route_msg.h>
#include <net/route.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>

struct net_namespace;
struct net_device;
struct sock;
struct lwtunnel_state;
struct nexthop;
struct ipv4_route;

constexpr int FIB_METRICS_MAX = 17;

// A route's metrics: 17 values (slot = metric number - 1) and a count.
struct fib_metrics_block {
    u32 metrics[FIB_METRICS_MAX];
    refcount_t refcnt;
};

struct fib_nh_common {
    net_device *nhc_dev;
    int nhc_oif;
    u8 nhc_scope;
    u8 nhc_family;
    u8 nhc_gw_family;
    u8 nhc_flags;
    lwtunnel_state *nhc_lwtstate;
    union {
        __be32 ipv4;
        u8 ipv6[16];
    } nhc_gw;
    int nhc_weight;
    atomic_t nhc_upper_bound;
    // One processor: the output cache is a single slot.
    ipv4_route *nhc_pcpu_rth_output;
    ipv4_route *nhc_rth_input;
    void *nhc_exceptions;
};

struct fib_info;
struct fib_nh_ipv4 {
    fib_nh_common nh_common;
    hlist_node nh_hash;
    fib_info *nh_parent;
    u32 nh_tclassid;
    __be32 nh_saddr;
    int nh_saddr_genid;
};

struct fib_info {
    hlist_node fib_hash;
    hlist_node fib_lhash;
    list_head nh_list;
    net_namespace *fib_net;
    int fib_treeref;
    refcount_t fib_clntref;
    u32 fib_flags;
    u8 fib_dead;
    u8 fib_protocol;
    u8 fib_scope;
    u8 fib_type;
    __be32 fib_prefsrc;
    u32 fib_tb_id;
    u32 fib_priority;
    u32 *fib_metrics; // a block's values, or dst_default_metrics
    int fib_nhs;
    bool fib_nh_is_v6;
    bool nh_updated;
    bool pfsrc_removed;
    nexthop *nh;
    rcu_callback_node rcu;
    fib_nh_ipv4 fib_nh[];
};

struct fib_nl_info {
    const nlmsghdr *nlh;
    net_namespace *nl_net;
    u32 portid;
    u8 skip_notify : 1;
    u8 skip_notify_kernel : 1;
};

struct fib_route_config {
    u8 fc_dst_len;
    u8 fc_tos;
    u8 fc_protocol;
    u8 fc_scope;
    u8 fc_type;
    u8 fc_gw_family;
    u32 fc_table;
    __be32 fc_dst;
    union {
        __be32 fc_gw4;
        u8 fc_gw6[16];
    };
    int fc_oif;
    u32 fc_flags;
    u32 fc_priority;
    __be32 fc_prefsrc;
    u32 fc_nh_id;
    const void *fc_mx;
    int fc_mx_len;
    const route_nexthop_entry *fc_mp;
    int fc_mp_len;
    u32 fc_flow;
    u32 fc_nlflags;
    fib_nl_info fc_nlinfo;
    const void *fc_encap;
    u16 fc_encap_type;
};

// The trie: a node is a leaf (bits 0) or an internal node of 2^bits slots.
struct ip_fib_alias;
struct fib_trie_node {
    rcu_callback_node rcu; // its link also chains nodes freed together
    u32 empty_children;
    u32 full_children;
    fib_trie_node *parent;
    u32 key;
    u8 pos;
    u8 bits;
    u8 slen;
    union {
        list_head leaf; // aliases, in lookup order
        fib_trie_node *tnode[1];
    };
};

// The root vector: position 32, one slot.
struct fib_trie_root {
    fib_trie_node kv;
};

struct fib_table {
    hlist_node tb_hlist;
    u32 tb_id;
    int tb_num_default;
    rcu_callback_node rcu;
    fib_trie_root *tb_trie;
    fib_trie_root tb_own[];
};

struct ip_fib_alias {
    list_head fa_list;
    fib_info *fa_info;
    u8 fa_tos;
    u8 fa_type;
    u8 fa_state;
    u8 fa_slen;
    u32 tb_id;
    s16 fa_default;
    u8 offload : 1;
    u8 trap : 1;
    rcu_callback_node rcu;
};
constexpr u8 FA_S_ACCESSED = 0x01;

struct fib_result {
    __be32 prefix;
    u8 prefixlen;
    u8 nh_sel;
    u8 type;
    u8 scope;
    u32 tclassid;
    fib_nh_common *nhc;
    fib_info *fi;
    fib_table *table;
    list_head *fa_head;
};

struct fib_route_info {
    fib_info *fi;
    u32 tb_id;
    __be32 dst;
    int dst_len;
    u8 tos;
    u8 type;
    u8 offload : 1;
    u8 trap : 1;
};

struct fib_route_dump_filter {
    u32 table_id;
    bool filter_set;
    bool dump_routes;
    bool dump_exceptions;
    u8 protocol;
    u8 rt_type;
    u32 flags;
    net_device *dev;
};

// What forwarding-table listeners get with an entry event.
struct fib_entry_event_info {
    fib_notifier_info info; // must be first
    u32 dst;
    int dst_len;
    fib_info *fi;
    u8 tos;
    u8 type;
    u32 tb_id;
};

// What they get with a next-hop event.
struct fib_nh_ipv4;
struct fib_nh_event_info {
    fib_notifier_info info; // must be first
    fib_nh_ipv4 *fib_nh;
};

constexpr int FIB_LOOKUP_IGNORE_LINKSTATE = 2;

constexpr int FIB_TABLE_HASHSZ = 256;

// Per-namespace IPv4 routing state.
struct fib_net_state {
    hlist_head *fib_table_hash;
    fib_table *fib_main;
    fib_table *fib_default;
    bool fib_has_custom_rules;
    bool fib_has_custom_local_routes;
    unsigned int fib_rules_require_fldissect;
    int fib_num_tclassid_users;
    atomic_t dev_addr_genid;
    atomic_t rt_genid;
    sock *fibnl;
    u32 fib_seq;
    rule_family_ops *rules_ops;
    fib_notifier_family_ops *notifier_ops;
};
extern unsigned int fib_net_id;
inline fib_net_state *fib_net(const net_namespace *net)
{
    return static_cast<fib_net_state *>(net_generic(net, fib_net_id));
}
// A cached route still of its namespace's generation.
inline bool rt_cache_valid(const ipv4_route *rt)
{
    return rt && rt->dst.obsolete == DST_OBSOLETE_FORCE_CHK &&
           rt->rt_genid == atomic_read(&fib_net(dev_net(rt->dst.dev))->rt_genid);
}

// Route types: lookup error and default scope.
struct fib_route_type_props {
    int error;
    u8 scope;
};
extern const fib_route_type_props fib_props[RTN_MAX + 1];

// Paths of a route: its own next hops, or those of its next-hop object.
fib_nh_common *nexthop_fib_nhc(nexthop *nh, int nhsel);
int nexthop_num_path(const nexthop *nh);
inline fib_nh_common *fib_info_nhc(fib_info *fi, int nhsel)
{
    return fi->nh ? nexthop_fib_nhc(fi->nh, nhsel) : &fi->fib_nh[nhsel].nh_common;
}
inline int fib_info_num_path(const fib_info *fi) { return fi->nh ? nexthop_num_path(fi->nh) : fi->fib_nhs; }
inline void fib_info_hold(fib_info *fi) { refcount_inc(&fi->fib_clntref); }
void fib_info_put(fib_info *fi);
inline u32 fib_info_metric(const fib_info *fi, int metric) { return fi->fib_metrics[metric - 1]; }

// The trie.
fib_table *fib_trie_table_alloc(u32 id, fib_table *alias);
void fib_trie_table_free(fib_table *tb);
[[nodiscard]] int fib_table_lookup(fib_table *tb, const ipv4_flow_key *flp, fib_result *res, int fib_flags);
[[nodiscard]] int fib_trie_route_insert(net_namespace *net, fib_table *tb, fib_route_config *cfg,
                                        netlink_ack_info *extack);
[[nodiscard]] int fib_trie_route_delete(net_namespace *net, fib_table *tb, fib_route_config *cfg,
                                        netlink_ack_info *extack);
int fib_trie_route_dump(fib_table *tb, skbuff *skb, netlink_callback *cb, fib_route_dump_filter *filter);
void fib_trie_notify_nh_updated(net_namespace *net, fib_nl_info *info);
fib_trie_node *fib_trie_next_leaf(fib_trie_node **tn, u32 key);
fib_trie_node *fib_trie_leaf_find(fib_trie_root *t, u32 key, fib_trie_node **tp);
ip_fib_alias *fib_trie_alias_find(list_head *fah, u8 slen, u32 tb_id, u8 tos, u32 prio, bool find_first);
[[nodiscard]] int fib_trie_alias_link(fib_trie_root *t, fib_trie_node *tp, fib_trie_node *l, ip_fib_alias *new_fa,
                                      ip_fib_alias *fa, u32 key);
void fib_trie_alias_unlink(fib_trie_root *t, fib_trie_node *tp, fib_trie_node *l, ip_fib_alias *old);
fib_trie_node *fib_trie_node_rebalance(fib_trie_root *t, fib_trie_node *tn);
u8 fib_trie_suffix_recompute(fib_trie_node *tn);
void fib_trie_notify_alias_delete(net_namespace *net, u32 key, list_head *fah, ip_fib_alias *fa,
                                  netlink_ack_info *extack);
void fib_trie_leaf_resize(fib_trie_root *t, fib_trie_node *tn);
void fib_trie_node_put_leaf(fib_trie_node *l);
void fib_alias_free(ip_fib_alias *fa);
fib_trie_node *fib_trie_tnode_parent(const fib_trie_node *n);
u32 fib_trie_child_length(const fib_trie_node *tn);
inline bool fib_trie_is_leaf(const fib_trie_node *n) { return !n->bits; }
inline bool fib_trie_is_root(const fib_trie_node *n) { return n->pos >= 32; }
inline u32 fib_trie_get_index(u32 key, const fib_trie_node *kv)
{
    u32 index = key ^ kv->key;
    if (kv->pos >= 32)
        return 0;
    return index >> kv->pos;
}
extern unsigned int fib_sync_mem;

// Route attributes.
[[nodiscard]] fib_info *fib_info_create(fib_route_config *cfg, netlink_ack_info *extack);
void fib_info_tree_put(fib_info *fi);
void free_fib_info(fib_info *fi);
bool fib_info_nh_uses_dev(fib_info *fi, const net_device *dev);
[[nodiscard]] int fib_route_msg_fill(skbuff *skb, u32 portid, u32 seq, int event, const fib_route_info *fri,
                                     unsigned int flags);
void fib_route_notify(int event, __be32 key, ip_fib_alias *fa, int dst_len, u32 tb_id, const fib_nl_info *info,
                      unsigned int nlm_flags);
int fib_route_nh_compare(net_namespace *net, fib_route_config *cfg, fib_info *fi, netlink_ack_info *extack);
bool fib_route_metrics_compare(fib_route_config *cfg, fib_info *fi);
[[nodiscard]] int fib_nexthop_info(skbuff *skb, const fib_nh_common *nhc, u8 rt_family, unsigned char *flags,
                                   bool skip_oif);
[[nodiscard]] int fib_add_nexthop(skbuff *skb, const fib_nh_common *nhc, int nh_weight, u8 rt_family,
                                  u32 nh_tclassid);
void fib_info_weights_rebalance(fib_info *fi);
struct fib_nh_ipv4;
[[nodiscard]] int fib_nh_ipv4_init(net_namespace *net, fib_nh_ipv4 *nh, fib_route_config *cfg, int nh_weight,
                                   netlink_ack_info *extack);
[[nodiscard]] int fib_nh_ipv4_validate(net_namespace *net, fib_nh_ipv4 *nh, u32 table, u8 scope,
                                       netlink_ack_info *extack);
void fib_nh_ipv4_release(fib_nh_ipv4 *nh);
int fib_gateway_is_default_nh(__be32 gw, const net_device *dev);
int fib_sync_device_down(net_device *dev, unsigned long event, bool force);
int fib_sync_device_up(net_device *dev, unsigned char nh_flags);
int fib_sync_prefsrc_removed(net_device *dev, __be32 local);
void fib_sync_device_mtu(net_device *dev, u32 orig_mtu);
void fib_multipath_choose(fib_result *res, int hash);
__be32 fib_nexthop_saddr_refresh(net_namespace *net, const fib_result *res);
__be32 fib_nh_saddr_update(net_namespace *net, fib_nh_ipv4 *nh, unsigned char scope);
// The path of a multipath result, or the default route of several, out of
// line: most results have one path.
void fib_route_choose_path(net_namespace *net, fib_result *res, ipv4_flow_key *fl4, const skbuff *skb);
// The next hop a lookup result leads to for this flow, and its source.
inline void fib_route_select_path(net_namespace *net, fib_result *res, ipv4_flow_key *fl4, const skbuff *skb)
{
    if (!fl4->flowi4_oif || (fl4->flowi4_flags & FLOWI_FLAG_SKIP_NH_OIF)) {
        const fib_info *fi = res->fi;
        if ((fi && (fi->nh || fi->fib_nhs > 1)) ||
            (!res->prefixlen && res->table && res->table->tb_num_default > 1 && res->type == RTN_UNICAST))
            fib_route_choose_path(net, res, fl4, skb);
    }
    if (fl4->saddr)
        return;
    // The next hop's remembered source while no address changed since.
    const fib_info *fi = res->fi;
    const fib_nh_common *nhc = res->nhc;
    if (!fi->fib_prefsrc && nhc->nhc_family == AF_INET) {
        const fib_nh_ipv4 *nh = container_of(nhc, fib_nh_ipv4, nh_common);
        if (nh->nh_saddr_genid == atomic_read(&fib_net(net)->dev_addr_genid)) {
            fl4->saddr = nh->nh_saddr;
            return;
        }
    }
    fl4->saddr = fib_nexthop_saddr_refresh(net, res);
}
fib_metrics_block *ip_fib_metrics_init(net_namespace *net, const void *attrs, int len, netlink_ack_info *extack);
// What the trie tells forwarding-table listeners about one alias.
int fib_trie_entry_notify(net_namespace *net, unsigned long event, u32 dst, int dst_len, ip_fib_alias *fa,
                          netlink_ack_info *extack);
// The exception entries of a route's next hops, continuing at *fa_index.
int fnhe_dump_entries(skbuff *skb, netlink_callback *cb, u32 table_id, fib_info *fi, long *fa_index, long fa_start,
                      unsigned int flags);

// Slabs and record sizes of the trie.
[[nodiscard]] int fib_trie_caches_init();
size_t fib_trie_leaf_size();
size_t fib_trie_tnode_header_size();
size_t fib_trie_alias_size();
ip_fib_alias *fib_trie_alias_alloc();
void fib_trie_alias_free_now(ip_fib_alias *fa);

// The front end (fib_route_lookup, in line, follows the policy rules).
fib_table *fib_new_table(net_namespace *net, u32 id);
fib_table *fib_table_by_id(net_namespace *net, u32 id);
unsigned int inet_addr_type(net_namespace *net, __be32 addr);
// The address a router writes into the record-route and timestamp options
// of a received, routed packet.
__be32 ip_route_source_for_options(skbuff *skb);
unsigned int inet_addr_type_table(net_namespace *net, __be32 addr, u32 tb_id);
unsigned int inet_dev_addr_type(net_namespace *net, const net_device *dev, __be32 addr);
unsigned int inet_addr_type_dev_table(net_namespace *net, const net_device *dev, __be32 addr);
int fib_trie_nh_notify(net_namespace *net, unsigned long event, fib_nh_ipv4 *nh);
void fib_nh_exceptions_mtu_update(fib_nh_common *nhc, u32 new_mtu, u32 orig_mtu);
[[nodiscard]] int fib_nh_common_init(net_namespace *net, fib_nh_common *nhc, const void *encap, u16 encap_type,
                                     void *cfg, gfp_t gfp, netlink_ack_info *extack);
void fib_nh_common_release(fib_nh_common *nhc);
[[nodiscard]] int fib_route_via_parse(const netlink_attribute *nla, fib_route_config *cfg, netlink_ack_info *extack);
int fib_nh_check_ipv6_gateway(net_namespace *net, fib_nh_common *nhc, u32 table, netlink_ack_info *extack);
[[nodiscard]] int fib_net_register();
int fib_trie_flush_dead(net_namespace *net, fib_table *tb, bool flush_all);
void fib_trie_drop_foreign_aliases(fib_table *tb);
fib_table *fib_trie_split_local(fib_table *oldtb);
struct in_ifaddr;
struct rtentry_legacy;
void fib_add_ifaddr(in_ifaddr *ifa);
void fib_del_ifaddr(in_ifaddr *ifa, in_ifaddr *iprim);
void fib_prefix_route_metric_update(in_ifaddr *ifa, u32 new_metric);
void fib_flush_dead_routes(net_namespace *net);
[[nodiscard]] int fib_tables_split(net_namespace *net);
int fib_route_msg_add(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack);
int fib_route_msg_delete(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack);
int fib_route_dump_all(skbuff *skb, netlink_callback *cb);
int ip_valid_fib_dump_req(net_namespace *net, const nlmsghdr *nlh, fib_route_dump_filter *filter,
                          netlink_callback *cb);
int fib_rtentry_to_config(net_namespace *net, int cmd, const rtentry_legacy *rt, fib_route_config *cfg,
                          const char *devname);
int ipv4_route_ioctl(net_namespace *net, unsigned int cmd, rtentry_legacy *rt);
extern notifier_entry fib_netdev_notifier;
extern notifier_entry fib_ifaddr_notifier;
extern const nla_policy rtm_ipv4_policy[RTA_ROUTE_MAX + 1];
[[nodiscard]] int fib_trie_proc_init(net_namespace *net);
void fib_trie_proc_exit(net_namespace *net);
[[nodiscard]] int fib4_subsys_init();
// The iterators of /proc/net/fib_trie and /proc/net/route with the size of
// their private areas.
struct seq_operations;
extern const seq_operations fib_trie_seq_ops;
extern const seq_operations fib_route_seq_ops;
extern const unsigned int fib_trie_seq_private_size;
extern const unsigned int fib_route_seq_private_size;
struct pernet_ops;
// The per-namespace operations of the forwarding table.
extern pernet_ops fib_net_ops;
struct in_device;
[[nodiscard]] int fib_source_validate(skbuff *skb, __be32 src, __be32 dst, u8 tos, int oif, net_device *dev,
                                      in_device *idev, u32 *itag);
// fib_source_validate for a tag that starts at 0, answer and tag in one
// word returned in registers: the answer in the low half, the tag in the
// high one.
[[nodiscard]] u64 fib_source_validate_word(skbuff *skb, __be32 src, __be32 dst, u8 tos, int oif, net_device *dev,
                                           in_device *idev);
inline u64 fib_source_word(int err, u32 itag) { return (u64)itag << 32 | (u32)err; }
inline int fib_source_word_err(u64 w) { return (int)(u32)w; }
inline u32 fib_source_word_tag(u64 w) { return (u32)(w >> 32); }

// Policy rules, the notifier and the route-query protocol check.
[[nodiscard]] int __fib_lookup(net_namespace *net, ipv4_flow_key *flp, fib_result *res, unsigned int flags);
// The lookup every routed packet makes: the rules when the namespace has
// custom ones, else the main table and then the default table.
// fn: net's own state, for a caller that holds it already.
[[nodiscard]] inline int fib_route_lookup_fn(net_namespace *net, const fib_net_state *fn, ipv4_flow_key *flp,
                                             fib_result *res, unsigned int flags)
{
    flags |= FIB_LOOKUP_NOREF;
    if (fn->fib_has_custom_rules)
        return __fib_lookup(net, flp, res, flags);
    int err = -ENETUNREACH;
    rcu_read_lock();
    res->tclassid = 0;
    fib_table *tb = rcu_dereference(fn->fib_main);
    if (tb)
        err = fib_table_lookup(tb, flp, res, (int)flags);
    if (err) {
        tb = rcu_dereference(fn->fib_default);
        if (tb)
            err = fib_table_lookup(tb, flp, res, (int)flags);
    }
    if (err == -EAGAIN)
        err = -ENETUNREACH;
    rcu_read_unlock();
    return err;
}
[[nodiscard]] inline int fib_route_lookup(net_namespace *net, ipv4_flow_key *flp, fib_result *res,
                                          unsigned int flags)
{
    return fib_route_lookup_fn(net, fib_net(net), flp, res, flags);
}
bool fib4_rule_default(const policy_rule *rule);
[[nodiscard]] int fib4_rules_setup(net_namespace *net);
void fib4_rules_teardown(net_namespace *net);
int fib4_rules_replay(net_namespace *net, notifier_entry *nb, netlink_ack_info *extack);
unsigned int fib4_rules_change_seq(net_namespace *net);
int fib4_notifiers_call(net_namespace *net, fib_event_type event, fib_notifier_info *info);
int fib4_notifier_call_one(notifier_entry *nb, fib_event_type event, fib_notifier_info *info);
[[nodiscard]] int fib4_notifier_setup(net_namespace *net);
void fib4_notifier_teardown(net_namespace *net);
int fib_trie_replay_to_notifier(net_namespace *net, notifier_entry *nb, netlink_ack_info *extack);
void fib_alias_hw_flags_set(net_namespace *net, const fib_route_info *fri);
int rtm_getroute_parse_ip_proto(const netlink_attribute *attr, u8 *ip_proto, u8 family, netlink_ack_info *extack);

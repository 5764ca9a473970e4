// Next-hop objects: single next hops and weighted groups with their own
// 32-bit ids, kept per name space in a tree by id and a hash by device,
// and shared by the routes that name them.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/list.h>
#include <morvu/notifier.h>
#include <morvu/rbtree.h>
#include <morvu/rcupdate.h>
#include <morvu/refcount.h>
#include <net/ip_fib.h>
#include <net/ip6_fib.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>

struct net_namespace;
struct net_device;
struct fib6_nexthop;

// The object. Changes run under the configuration lock; the data path
// reads nh_info under RCU.
struct nexthop {
    rb_node nh_rb;
    list_head fi_list;   // IPv4 users (fib_info.nh_list)
    list_head f6i_list;  // IPv6 users
    list_head fdb_list;  // forwarding-database users; stays empty
    list_head grp_list;  // entries of groups that hold this object
    net_namespace *net;
    u32 id;
    u8 protocol;
    u8 nh_flags;
    bool is_group;
    refcount_t refcnt;
    rcu_callback_node rcu;
    void *nh_info; // nexthop_single, or nexthop_group when is_group
};

struct nexthop_single {
    hlist_node dev_hash;
    nexthop *nh_parent;
    u8 family;
    bool reject_nh;
    bool fdb_nh;
    // Both families' next hops begin with the common part.
    union {
        fib_nh_common fib_nhc;
        fib_nh_ipv4 fib_nh;
        fib6_nexthop fib6_nh;
    };
};

struct nexthop_group_entry {
    nexthop *nh;
    u8 weight; // 1..255
    atomic_t upper_bound;
    list_head nh_list; // in nh->grp_list
    nexthop *nh_parent;
};

struct nexthop_group {
    nexthop_group *spare; // same capacity; removals rewrite it and swap
    u16 num_nh;
    bool is_multipath;
    bool is_fdb;
    bool has_v4;
    nexthop_group_entry nh_entries[];
};

constexpr unsigned int NH_DEV_HASHBITS = 8;
constexpr unsigned int NH_DEV_HASHSIZE = 1u << NH_DEV_HASHBITS;

struct nexthop_netns {
    rb_root nh_root;
    hlist_head *devhash; // NH_DEV_HASHSIZE buckets
    unsigned int seq;    // never 0 after the first change
    u32 last_id_allocated;
    blocking_notifier_head notifier_chain;
};
nexthop_netns *nexthop_net(const net_namespace *net);

// The 8-byte header of next-hop messages.
struct nexthop_msg {
    u8 nh_family;
    u8 nh_scope;
    u8 nh_protocol;
    u8 resvd;
    u32 nh_flags;
};
static_assert(sizeof(nexthop_msg) == 8);

// One member record inside NHA_GROUP.
struct nexthop_grp {
    u32 id;
    u8 weight;
    u8 resvd1;
    u16 resvd2;
};
static_assert(sizeof(nexthop_grp) == 8);

enum {
    NHA_UNSPEC,
    NHA_ID,
    NHA_GROUP,
    NHA_GROUP_TYPE,
    NHA_BLACKHOLE,
    NHA_OIF,
    NHA_GATEWAY,
    NHA_ENCAP_TYPE,
    NHA_ENCAP,
    NHA_GROUPS,
    NHA_MASTER,
    NHA_FDB,
    NHA_MAX = NHA_FDB,
};
constexpr u16 NEXTHOP_GRP_TYPE_MPATH = 0;

constexpr int RTM_NEWNEXTHOP = 104;
constexpr int RTM_DELNEXTHOP = 105;
constexpr int RTM_GETNEXTHOP = 106;
constexpr unsigned int RTNLGRP_NEXTHOP = 32;

constexpr unsigned long NEXTHOP_EVENT_DEL = 0;

// A parsed creation request.
struct nexthop_config {
    u32 nh_id;
    u8 nh_family;
    u8 nh_protocol;
    u8 nh_blackhole;
    u8 nh_fdb;
    u32 nh_flags;
    int nh_ifindex;
    net_device *dev;
    union {
        __be32 ipv4;
        u8 ipv6[16];
    } gw;
    const netlink_attribute *nh_grp;
    u16 nh_grp_type;
    const netlink_attribute *nh_encap;
    u16 nh_encap_type;
    u32 nlflags;
    fib_nl_info nlinfo;
};

nexthop *nexthop_find_by_id(net_namespace *net, u32 id);
nexthop *nexthop_select_path(nexthop *nh, int hash);
int nexthop_for_each_fib6_nh(nexthop *nh, int (*cb)(fib6_nexthop *nh, void *arg), void *arg);
// cfg_saddr: the IPv6 route's 16-byte source prefix, or null for none.
[[nodiscard]] int fib6_check_nexthop(nexthop *nh, const u8 *cfg_saddr, netlink_ack_info *extack);
[[nodiscard]] int fib_nexthop_scope_check(nexthop *nh, u8 scope, netlink_ack_info *extack);
int register_nexthop_notifier(net_namespace *net, notifier_entry *nb);
int unregister_nexthop_notifier(net_namespace *net, notifier_entry *nb);
void nexthop_free_rcu(rcu_callback_node *head);

inline bool nexthop_get(nexthop *nh) { return refcount_inc_not_zero(&nh->refcnt); }
inline void nexthop_put(nexthop *nh)
{
    if (refcount_dec_and_test(&nh->refcnt))
        call_rcu(&nh->rcu, nexthop_free_rcu);
}

inline bool nexthop_is_multipath(const nexthop *nh)
{
    return nh->is_group && static_cast<const nexthop_group *>(nh->nh_info)->is_multipath;
}
int nexthop_num_path(const nexthop *nh);
bool nexthop_is_blackhole(const nexthop *nh);
bool nexthop_is_fdb(const nexthop *nh);
// The common next hop of path nhsel (a group member's, or the single's).
fib_nh_common *nexthop_fib_nhc(nexthop *nh, int nhsel);
bool nexthop_uses_dev(const nexthop *nh, const net_device *dev);
// Writes the object's next hops into a route message (compat mode).
[[nodiscard]] int nexthop_mpath_fill_node(skbuff *skb, nexthop *nh, u8 rt_family);

// The handlers and their start-up.
int nexthop_rtm_new(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack);
int nexthop_rtm_del(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack);
int nexthop_rtm_get(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack);
int nexthop_rtm_dump(skbuff *skb, netlink_callback *cb);
int nexthop_dev_event(notifier_entry *nb, unsigned long event, void *ptr);
int nexthop_pernet_init(net_namespace *net);
void nexthop_pernet_exit(net_namespace *net);
extern pernet_ops nexthop_net_ops;
extern notifier_entry nh_netdev_notifier;
[[nodiscard]] int nexthop_subsys_init();

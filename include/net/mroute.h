// Multicast routing: the tables, interface slots and forwarding-cache
// entries shared by the address families, and the IPv4 router built on
// them (tables, cache, packet path, control socket, netlink, /proc).
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/atomic.h>
#include <morvu/timer.h>
#include <morvu/rhashtable.h>
#include <morvu/rcupdate.h>
#include <morvu/skbuff.h>
#include <morvu/spinlock.h>
#include <net/fib_notifier.h>
#include <net/netlink.h>
#include <net/socket.h>
#include <net/sock.h>
#include <net/route.h>

struct net_namespace;
struct net_device;
struct sock;
struct seq_file;
struct rule_family_ops;
struct policy_rule;
struct rtmsg;
struct notifier_entry;
struct netlink_dump_context;
struct fib_route_dump_filter;

// Sizes the slot table and the ttls arrays of both the cache entry and the daemon's request, so
// changing it changes the socket interface too. With 40 slots, mroute_mfc_request would take 10 +
// 40 + 2 + 16 = 68 bytes and its size assertion of 60 would stop the build.
constexpr int MAXVIFS = 32;
constexpr u32 MR_TABLE_ID_LIMIT = 1000000000u;
constexpr int MFC_LINES = 64;
constexpr u32 MFC_UNRES_HELD = 4;
constexpr unsigned long MFC_UNRES_LIFE = 1000;     // ticks: 10 s
// A raw tick count like MFC_UNRES_LIFE: 1000 for 10 s and 300 for 3 s both assume 100 ticks a
// second. Another tick rate would stretch or shrink both times unless the values change with it.
constexpr unsigned long MFC_ASSERT_THRESH = 300;   // ticks: 3 s
constexpr int MFC_UNRES_LIMIT = 256;               // per table
constexpr int RTNL_FAMILY_IPMR = 128;

// Slot flags.
constexpr u16 VIFF_TUNNEL = 0x1;
constexpr u16 VIFF_REGISTER = 0x4;
constexpr u16 VIFF_USE_IFINDEX = 0x8;
constexpr u16 VIFF_STATIC = 0x8000;

// Entry flags.
constexpr int MFC_STATIC = 1;
constexpr int MFC_OFFLOAD = 2;

// Flush flags.
constexpr int MRT_FLUSH_MFC = 1;
// The flush flags are separate bits, so one call can name several kinds: 1 | 4 = 5 selects
// MRT_FLUSH_MFC and MRT_FLUSH_VIFS and leaves both static bits clear.
constexpr int MRT_FLUSH_MFC_STATIC = 2;
constexpr int MRT_FLUSH_VIFS = 4;
constexpr int MRT_FLUSH_VIFS_STATIC = 8;

// Upcall kinds.
constexpr u8 IGMPMSG_NOCACHE = 1;
constexpr u8 IGMPMSG_WRONGVIF = 2;
constexpr u8 IGMPMSG_WHOLEPKT = 3;
constexpr u8 IGMPMSG_WRVIFWHOLE = 4;

// Socket options.
constexpr int MRT_BASE = 200;
constexpr int MRT_INIT = 200;
constexpr int MRT_DONE = 201;
constexpr int MRT_ADD_VIF = 202;
constexpr int MRT_DEL_VIF = 203;
constexpr int MRT_ADD_MFC = 204;
constexpr int MRT_DEL_MFC = 205;
constexpr int MRT_VERSION = 206;
constexpr int MRT_ASSERT = 207;
constexpr int MRT_PIM = 208;
constexpr int MRT_TABLE = 209;
constexpr int MRT_ADD_MFC_PROXY = 210;
constexpr int MRT_DEL_MFC_PROXY = 211;
constexpr int MRT_FLUSH = 212;
// Has to move along with the highest option number; at present it equals MRT_FLUSH.
constexpr int MRT_MAX = 212;

constexpr unsigned int SIOCGETVIFCNT = 0x89E0;
constexpr unsigned int SIOCGETSGCNT = 0x89E1;

struct vif_device {
    net_device *dev;
    // These counters are 32 bits wide and wrap to 0: the byte counts after 4 GiB, the packet
    // counts after 2^32 packets. A reader working out rates has to take differences modulo 2^32.
    u32 bytes_in, bytes_out;
    u32 pkt_in, pkt_out;
    u32 rate_limit;
    u8 threshold;
    u16 flags;
    int link;
    // A buffer of fixed size whose meaningful length is kept in dev_parent_id_len; compare or copy
    // that many bytes, not all 32.
    u8 dev_parent_id[32];
    u8 dev_parent_id_len;
    __be32 local, remote;
    // The slot's last IPv4 output route when it rests on the route
    // generation alone, with the flow it answered (its group, tos and
    // source as asked, and the key as resolved); the slot holds a
    // reference until it is replaced or the slot deleted; copies sent on
    // it borrow that one. Used from the receive path, as the counters are.
    ipv4_route *out_rt;
    __be32 out_daddr, out_saddr;
    u8 out_tos;
    ipv4_flow_key out_key;
};

struct mr_mfc {
    // An rhlist link rather than a plain hash link, because several entries may carry the same key
    // and differ in mfc_parent. Such duplicates hang off one hash node, and a lookup has to walk
    // them to choose a parent.
    rhlist_head mnode;
    u16 mfc_parent;
    int mfc_flags;
    // Waiting and resolved entries use the same storage, so only one half is meaningful at a time.
    // Writing res.ttls or the counters into an entry that still holds packets would overwrite its
    // unresolved queue; the queue has to be taken out before the entry changes over.
    union {
        struct {
            unsigned long expires;
            skb_queue unresolved;
        } unres;
        struct {
            unsigned long last_assert;
            int minvif;
            int maxvif;
            u32 bytes;
            u32 pkt;
            u32 wrong_if;
            unsigned long lastuse;
            // One threshold for each slot, indexed like vif_table. The array has the same length
            // as mfcc_ttls in the request, so index i means the same slot in both.
            u8 ttls[MAXVIFS];
            refcount_t refcount;
        } res;
    } mfc_un;
    list_head list;
    rcu_callback_node rcu;
    // Supplied by the address family, since the common code sees only this part and not the size
    // of the whole entry. It has the form of an RCU callback: it receives the embedded rcu node
    // and has to get back to the enclosing entry from it.
    void (*free)(rcu_callback_node *head);
};

struct mr_table;

struct mr_table_ops {
    const rhashtable_params *rht_params;
    // Untyped because the key layout belongs to the family; it must point to a key in the format
    // that rht_params describes.
    const void *cmparg_any;
};

struct mr_table {
    list_head list;
    net_namespace *net;
    mr_table_ops ops;
    u32 id;
    sock *mroute_sk;
    wheel_timer ipmr_expire_timer;
    list_head mfc_unres_queue;
    vif_device vif_table[MAXVIFS];
    rhltable mfc_hash;
    list_head mfc_cache_list;
    int maxvif;
    // Atomic, and counted per table, as the limit MFC_UNRES_LIMIT is.
    atomic_t cache_resolve_queue_len;
    bool mroute_do_assert;
    bool mroute_do_pim;
    bool mroute_do_wrvifwhole;
    int mroute_reg_vif_num;
};

// Does no range check: i must lie between 0 and MAXVIFS - 1, so a slot number from a packet or a
// request has to be checked first.
inline bool vif_dev_in_use(const mr_table *mrt, int i) { return mrt->vif_table[i].dev != nullptr; }

// IPv4 cache entry: the common part, then the key.
struct ipmr_mfc_entry {
    // Kept at offset 0, so a pointer to the common part and one to the whole entry hold the same
    // address.
    mr_mfc _c;
    union {
        struct {
            __be32 mfc_mcastgrp;
            __be32 mfc_origin;
        };
        struct {
            u64 hash_key;
        } cmparg;
    };
};

// The daemon's requests.
struct mroute_vif_request {
    u16 vifc_vifi;
    // Only eight bits wide, so a request can carry the tunnel, register and ifindex flags but not
    // VIFF_STATIC (0x8000).
    u8 vifc_flags;
    u8 vifc_threshold;
    u32 vifc_rate_limit;
    // Holds either an address or an interface index in the same four bytes; VIFF_USE_IFINDEX in
    // vifc_flags marks the index form, so the flags must be looked at before this is read.
    union {
        __be32 vifc_lcl_addr;
        int vifc_lcl_ifindex;
    };
    __be32 vifc_rmt_addr;
};
static_assert(sizeof(mroute_vif_request) == 16);

struct mroute_mfc_request {
    __be32 mfcc_origin;
    __be32 mfcc_mcastgrp;
    u16 mfcc_parent;
    u8 mfcc_ttls[MAXVIFS];
    // Makes the alignment gap explicit: 4 + 4 + 2 + 32 = 42 bytes precede it, and the counters
    // start at offset 44. Being a named field, it can be cleared or copied like the rest.
    u8 pad[2];
    u32 mfcc_pkt_cnt;
    u32 mfcc_byte_cnt;
    u32 mfcc_wrong_if;
    int mfcc_expire;
};
static_assert(sizeof(mroute_mfc_request) == 60);

struct mroute_vif_counters {
    u16 vifi;
    u8 pad[2];
    u32 icount, ocount, ibytes, obytes;
};
static_assert(sizeof(mroute_vif_counters) == 20);

struct mroute_sg_counters {
    __be32 src, grp;
    u32 pktcnt, bytecnt, wrong_if;
};
static_assert(sizeof(mroute_sg_counters) == 20);

// The 20-byte upcall header in place of an IPv4 header.
struct mroute_upcall_msg {
    // The fields line up with the IPv4 header they replace: im_msgtype falls on the TTL byte
    // (offset 8), im_mbz on the protocol byte (offset 9), and im_src and im_dst on the source and
    // destination addresses (offsets 12 and 16). Moving a field breaks that overlay even if the
    // size stays 20.
    u8 unused1[8];
    u8 im_msgtype;
    u8 im_mbz;
    u8 im_vif;
    u8 im_vif_hi;
    __be32 im_src;
    __be32 im_dst;
};
static_assert(sizeof(mroute_upcall_msg) == 20);

// Notifier payloads.
struct vif_entry_notifier_info {
    // First in both payloads, so a pointer to the common info is also the address of the whole
    // payload.
    fib_notifier_info info;
    net_device *dev;
    u16 vif_index;
    u16 vif_flags;
    u32 tb_id;
};
struct mfc_entry_notifier_info {
    fib_notifier_info info;
    mr_mfc *mfc;
    u32 tb_id;
};

// --- Common routines ---------------------------------------------------------

[[nodiscard]] mr_table *mr_table_alloc(net_namespace *net, u32 id, const mr_table_ops *ops,
                                       void (*expire_func)(wheel_timer *t),
                                       void (*table_set)(mr_table *mrt, net_namespace *net));
void vif_device_init(vif_device *v, net_device *dev, unsigned long rate_limit, unsigned char threshold,
                     unsigned short flags, unsigned short get_iflink_mask);
mr_mfc *mr_mfc_find_parent(mr_table *mrt, const void *hasharg, int parent);
mr_mfc *mr_mfc_find_any_parent(mr_table *mrt, int vifi);
mr_mfc *mr_mfc_find_any(mr_table *mrt, int vifi, const void *hasharg);
// Yields the list of entries sharing the key, not one chosen entry; the caller walks it.
rhlist_head *mr_mfc_hash_lookup(mr_table *mrt, const void *hasharg);
int mr_fill_mroute(mr_table *mrt, skbuff *skb, mr_mfc *c, rtmsg *rtm);
using mr_fill_fn = int (*)(mr_table *mrt, skbuff *skb, u32 portid, u32 seq, mr_mfc *c, int cmd, int flags);
int mr_table_dump(mr_table *mrt, skbuff *skb, netlink_dump_context *cb, mr_fill_fn fill, spinlock_t *lock,
                  const fib_route_dump_filter *filter);
// The iter argument has the signature of ipmr_table_iter_next: it is handed a table and returns
// another, which lets the common dump go through tables without knowing how a family stores them.
int mr_rtm_dumproute(skbuff *skb, netlink_dump_context *cb, mr_table *(*iter)(net_namespace *net, mr_table *mrt),
                     mr_fill_fn fill, spinlock_t *lock, const fib_route_dump_filter *filter);
int mr_dump(net_namespace *net, notifier_entry *nb, int family,
            int (*rules_dump)(net_namespace *net, notifier_entry *nb, netlink_ack_info *extack),
            mr_table *(*mr_iter)(net_namespace *net, mr_table *mrt), netlink_ack_info *extack);

// --- IPv4 ----------------------------------------------------------------------

// Per-namespace state of the IPv4 router.
struct ipmr_net_state {
    list_head mr_tables;
    rule_family_ops *mr_rules_ops;
    fib_notifier_family_ops *ipmr_notifier_ops;
    unsigned int ipmr_seq;
    // The table every flow gets while the rules are the sole start-up
    // rule and its table exists; null when the rules must be walked. Set
    // under the configuration lock at each rule or table change.
    mr_table *mr_sole_table;
};
ipmr_net_state *ipmr_net(const net_namespace *net);
// One lock for the whole system, not one per table or name space, so long work under it holds up
// every other user.
extern spinlock_t mfc_unres_lock;

mr_table *ipmr_table_iter_next(net_namespace *net, mr_table *mrt);
mr_table *ipmr_get_table(net_namespace *net, u32 id);
[[nodiscard]] mr_table *ipmr_new_table(net_namespace *net, u32 id);
[[nodiscard]] int ipmr_table_for_flow(net_namespace *net, skbuff *skb, mr_table **mrt);
// The same choice by a walk of the rules, whatever answer is kept.
[[nodiscard]] int ipmr_table_for_flow_walked(net_namespace *net, skbuff *skb, mr_table **mrt);
bool ipmr_rule_default(const policy_rule *rule);
int ipmr_vif_add(net_namespace *net, mr_table *mrt, const mroute_vif_request *vifc, bool mrtsock);
int ipmr_vif_delete(mr_table *mrt, int vifi, bool notify, list_head *head);
int ipmr_mfc_insert(net_namespace *net, mr_table *mrt, const mroute_mfc_request *mfc, bool mrtsock, int parent);
int ipmr_mfc_del(mr_table *mrt, const mroute_mfc_request *mfc, int parent);
void ipmr_table_flush(mr_table *mrt, int flags);
int ipmr_unres_enqueue(mr_table *mrt, int vifi, skbuff *skb, net_device *dev);
// Matches the expire_func argument of mr_table_alloc. It is given only the timer, so the table has
// to be found from the ipmr_expire_timer embedded in it.
void ipmr_unres_expire(wheel_timer *t);
int ipmr_find_vif(const mr_table *mrt, const net_device *dev);
ipmr_mfc_entry *ipmr_cache_find(mr_table *mrt, __be32 origin, __be32 mcastgrp);
ipmr_mfc_entry *ipmr_cache_find_any(mr_table *mrt, __be32 mcastgrp, int vifi);
int ipmr_pernet_init(net_namespace *net);
void ipmr_pernet_exit(net_namespace *net);
int ipmr_netdev_event(notifier_entry *nb, unsigned long event, void *ptr);

// Packet path.
int ipmr_input(skbuff *skb);
void ipmr_forward(net_namespace *net, mr_table *mrt, net_device *dev, skbuff *skb, ipmr_mfc_entry *c, bool local);
void ipmr_vif_xmit(net_namespace *net, mr_table *mrt, int in_vifi, skbuff *skb, int vifi);
int ipmr_upcall(mr_table *mrt, skbuff *pkt, int vifi, u8 assert);
int pimreg_xmit(skbuff *skb, net_device *dev);
int pimreg_get_iflink(const net_device *dev);
int pim_v2_rcv(skbuff *skb);
int pim_v1_rcv(skbuff *skb);
int pim_register_decap(mr_table *mrt, skbuff *skb, unsigned int pimlen);
int ipmr_route_fill(net_namespace *net, skbuff *skb, __be32 saddr, __be32 daddr, rtmsg *rtm, u32 portid);
void ipmr_cache_resolve_held(net_namespace *net, mr_table *mrt, ipmr_mfc_entry *uc, ipmr_mfc_entry *c);

// Control.
int ipv4_mroute_sockopt_set(sock *sk, int optname, sock_option_pointer optval, unsigned int optlen);
int ipv4_mroute_sockopt_get(sock *sk, int optname, char __user *optval, int __user *optlen);
int ipmr_sock_ioctl(sock *sk, unsigned int cmd, void __user *arg);
void ipmr_ctl_sock_destroy(sock *sk);
void ipmr_route_notify(mr_table *mrt, ipmr_mfc_entry *c, int cmd);
// Takes the IPv4 entry type, so it does not match mr_fill_fn, which takes the common mr_mfc;
// handing it to the common dump routines needs an adapter or a cast.
int ipmr_route_msg_fill(mr_table *mrt, skbuff *skb, u32 portid, u32 seq, ipmr_mfc_entry *c, int cmd, int flags);
int ipmr_rtm_route_change(skbuff *skb, nlmsg_header *nlh, netlink_ack_info *extack);
int ipmr_rtm_get_route(skbuff *skb, nlmsg_header *nlh, netlink_ack_info *extack);
int ipmr_rtm_dump_routes(skbuff *skb, netlink_dump_context *cb);
int ipmr_rtm_dump_link(skbuff *skb, netlink_dump_context *cb);
int ipmr_proc_init(net_namespace *net);
void ipmr_proc_exit(net_namespace *net);
int ipmr_proc_vif_show(seq_file *seq, void *v);
int ipmr_proc_mfc_show(seq_file *seq, void *v);

int ip_mr_init();

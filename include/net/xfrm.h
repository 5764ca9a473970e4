// IPsec transformation framework: security associations, their replay
// windows, the key-manager and transform-type registries.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/refcount.h>
#include <morvu/spinlock.h>
#include <morvu/mutex.h>
#include <morvu/timer.h>
#include <morvu/hrtimer.h>
#include <morvu/workqueue.h>
#include <morvu/rcupdate.h>
#include <uapi/errno.h>
#include <net/net_namespace.h>
#include <morvu/byteorder.h>
#include <morvu/atomic.h>
#include <morvu/skbuff.h>
#include <net/route.h>
#include <net/flow.h>
#include <net/ip.h>

struct net_namespace;
struct skbuff;
struct sock;
struct xfrm_policy;
struct xfrm_state;
struct net_device;
struct module;

// A flow as the IPsec code reads it: both families share the common head.
union route_flow {
    ipv4_flow_key ip4;
    ipv6_flow_key ip6;
};

// An IPv4 address sits in the first word.
union xfrm_address {
    __be32 a4;
    __be32 a6[4];
    u8 bytes[16];
};
static_assert(sizeof(xfrm_address) == 16);

struct xfrm_selector {
    xfrm_address daddr;
    xfrm_address saddr;
    __be16 dport;
    __be16 dport_mask;
    __be16 sport;
    __be16 sport_mask;
    u16 family;
    u8 prefixlen_d;
    u8 prefixlen_s;
    u8 proto;
    int ifindex;
    u32 user;
};

struct xfrm_mark {
    u32 v;
    u32 m;
};

struct xfrm_lifetime_cfg {
    u64 soft_byte_limit;
    u64 hard_byte_limit;
    u64 soft_packet_limit;
    u64 hard_packet_limit;
    u64 soft_add_expires_seconds;
    u64 hard_add_expires_seconds;
    u64 soft_use_expires_seconds;
    u64 hard_use_expires_seconds;
};
constexpr u64 XFRM_INF = ~0ull;

struct xfrm_lifetime_cur {
    u64 bytes;
    u64 packets;
    u64 add_time;
    u64 use_time;
};

struct xfrm_id {
    xfrm_address daddr;
    __be32 spi;
    u8 proto;
};

// A policy's template.
struct xfrm_tmpl {
    xfrm_id id;
    xfrm_address saddr;
    u16 encap_family;
    u32 reqid;
    u8 mode;
    u8 share;
    u8 optional;
    u8 allalgs;
    u32 aalgos;
    u32 ealgos;
    u32 calgos;
};

constexpr u8 IPPROTO_ESP_X = 50;
constexpr u8 IPPROTO_AH_X = 51;
constexpr u8 IPPROTO_COMP_X = 108;
constexpr u8 IPSEC_PROTO_ANY = 255;

// Mode numbers.
constexpr u8 XFRM_MODE_TRANSPORT = 0;
constexpr u8 XFRM_MODE_TUNNEL = 1;
constexpr u8 XFRM_MODE_ROUTEOPTIMIZATION = 2;
constexpr u8 XFRM_MODE_IN_TRIGGER = 3;
constexpr u8 XFRM_MODE_BEET = 4;
constexpr u8 XFRM_MODE_MAX = 5;

constexpr u8 XFRM_MODE_FLAG_TUNNEL = 1;
struct xfrm_mode {
    u8 encap;
    u8 family;
    u8 flags;
};

// Walk-record states.
constexpr u8 XFRM_STATE_VOID = 0;
constexpr u8 XFRM_STATE_ACQ = 1;
constexpr u8 XFRM_STATE_VALID = 2;
constexpr u8 XFRM_STATE_ERROR = 3;
constexpr u8 XFRM_STATE_EXPIRED = 4;
constexpr u8 XFRM_STATE_DEAD = 5;

// Property flags.
constexpr u8 XFRM_STATE_NOPMTUDISC = 4;
constexpr u8 XFRM_STATE_WILDRECV = 8;
constexpr u8 XFRM_STATE_ESN = 128;
// Extra flags.
constexpr u32 XFRM_SA_XFLAG_OSEQ_MAY_WRAP = 2;
// Extra state flags.
constexpr u32 XFRM_TIME_DEFER = 1;
constexpr u32 XFRM_SOFT_EXPIRE = 2;

// Replay-notification events.
constexpr int XFRM_REPLAY_UPDATE = 16;
constexpr int XFRM_REPLAY_TIMEOUT = 32;

// Key-manager event codes.
constexpr u32 XFRM_MSG_EXPIRE = 24;
constexpr u32 XFRM_MSG_POLEXPIRE = 27;
constexpr u32 XFRM_MSG_NEWAE = 30;

struct xfrm_replay_state {
    u32 oseq;
    u32 seq;
    u32 bitmap;
};

struct xfrm_replay_state_esn {
    u32 bmp_len; // in 32-bit words
    u32 oseq;
    u32 seq;
    u32 oseq_hi;
    u32 seq_hi;
    u32 replay_window;
    u32 bmp[];
};
inline u32 xfrm_replay_state_esn_len(const xfrm_replay_state_esn *r) { return (6 + r->bmp_len) * 4; }

struct xfrm_replay_ops {
    void (*advance)(xfrm_state *x, __be32 net_seq);
    int (*check)(xfrm_state *x, skbuff *skb, __be32 net_seq);
    int (*recheck)(xfrm_state *x, skbuff *skb, __be32 net_seq);
    void (*notify)(xfrm_state *x, int event);
    int (*overflow)(xfrm_state *x, skbuff *skb);
};

struct xfrm_stats {
    u32 replay_window;
    u32 replay;
    u32 integrity_failed;
};

struct xfrm_encap_tmpl {
    u16 encap_type;
    __be16 encap_sport;
    __be16 encap_dport;
    xfrm_address encap_oa;
};

struct xfrm_state_walker {
    list_head all;
    u8 state;
    u8 dying;
    u8 proto;
    u32 seq;
    struct xfrm_address_filter *filter;
};

struct xfrm_address_filter {
    xfrm_address saddr;
    xfrm_address daddr;
    u16 family;
    u8 splen;
    u8 dplen;
};

struct xfrm_props {
    u32 reqid;
    u8 mode;
    u8 replay_window;
    u8 aalgo, ealgo, calgo;
    u8 flags;
    u16 family;
    xfrm_address saddr;
    int header_len;
    int trailer_len;
    u32 extra_flags;
    xfrm_mark smark;
};

struct xfrm_type;
struct xfrm_type_offload;

struct xfrm_state {
    net_namespace *xs_net;
    hlist_node bydst; // the garbage list's link once dead
    hlist_node bysrc;
    hlist_node byspi;
    refcount_t refcnt;
    spinlock_t lock;
    xfrm_id id;
    xfrm_selector sel;
    xfrm_mark mark;
    u32 if_id;
    u32 tfcpad;
    u32 genid;
    xfrm_state_walker km;
    xfrm_props props;
    xfrm_lifetime_cfg lft;
    void *aalg, *ealg, *calg, *aead;
    const char *geniv;
    __be16 new_mapping_sport;
    u32 new_mapping;
    u32 mapping_maxage;
    xfrm_encap_tmpl *encap;
    sock *encap_sk;
    xfrm_address *coaddr;
    xfrm_state *tunnel;
    atomic_t tunnel_users;
    xfrm_replay_state replay;
    xfrm_replay_state_esn *replay_esn;
    xfrm_replay_state preplay;
    xfrm_replay_state_esn *preplay_esn;
    const xfrm_replay_ops *repl;
    u32 xflags;
    u32 replay_maxage;
    u32 replay_maxdiff;
    wheel_timer rtimer;
    xfrm_stats stats;
    xfrm_lifetime_cur curlft;
    hr_timer mtimer;
    net_device *offload_dev;
    long saved_tmo;
    s64 lastused;
    void *xfrag_page;
    const xfrm_type *type;
    xfrm_mode inner_mode;
    xfrm_mode inner_mode_iaf;
    xfrm_mode outer_mode;
    const xfrm_type_offload *type_offload;
    void *security;
    void *data;
    bool has_inner_iaf;
};

constexpr int XFRM_MAX_DEPTH = 6;
constexpr int XFRM_POLICY_IN = 0;
constexpr int XFRM_POLICY_OUT = 1;
constexpr int XFRM_POLICY_FWD = 2;
constexpr int XFRM_POLICY_MAX = 3;

struct xfrm_policy_walk_entry {
    list_head all;
    u8 dead;
};

struct xfrm_policy_queue {
    skb_queue hold_queue;
    wheel_timer hold_timer;
    unsigned long timeout;
};

// A security policy: what traffic its selector matches, in one direction,
// is allowed or blocked, and through which templates.
struct xfrm_policy {
    net_namespace *xp_net;
    hlist_node bydst;
    hlist_node byidx;
    refcount_t refcnt;
    u32 pos;
    wheel_timer timer;
    atomic_t genid;
    u32 priority;
    u32 index;
    u32 if_id;
    xfrm_mark mark;
    xfrm_selector selector;
    xfrm_lifetime_cfg lft;
    xfrm_lifetime_cur curlft;
    xfrm_policy_walk_entry walk;
    xfrm_policy_queue polq;
    u8 bydst_reinsert;
    u8 type;
    u8 action;
    u8 flags;
    u8 xfrm_nr;
    u16 family;
    xfrm_tmpl xfrm_vec[XFRM_MAX_DEPTH];
    hlist_node bydst_inexact_list;
    rcu_callback_node rcu;
};
inline net_namespace *xfrm_policy_net(const xfrm_policy *xp) { return xp->xp_net; }
inline const xfrm_mark *xfrm_policy_mark(const xfrm_policy *xp) { return &xp->mark; }

constexpr u8 XFRM_TYPE_NON_FRAGMENT = 1;
constexpr u8 XFRM_TYPE_REPLAY_PROT = 2;
constexpr u8 XFRM_TYPE_LOCAL_COADDR = 4;
constexpr u8 XFRM_TYPE_REMOTE_COADDR = 8;

struct xfrm_type {
    const char *description;
    module *owner;
    u8 proto;
    u8 flags;
    int (*init_state)(xfrm_state *x);
    void (*destructor)(xfrm_state *x);
    int (*input)(xfrm_state *x, skbuff *skb);
    int (*output)(xfrm_state *x, skbuff *skb);
    int (*reject)(xfrm_state *x, skbuff *skb, const route_flow *fl);
    int (*hdr_offset)(xfrm_state *x, skbuff *skb, u8 **prevhdr);
    u32 (*get_mtu)(xfrm_state *x, int size);
};

struct xfrm_type_offload {
    const char *description;
    module *owner;
    u8 proto;
    void (*encap)(xfrm_state *x, skbuff *skb);
    int (*input_tail)(xfrm_state *x, skbuff *skb);
    int (*xmit)(xfrm_state *x, skbuff *skb, u64 features);
};

struct xfrm_state_afinfo {
    u8 family;
    u8 proto;
    const xfrm_type_offload *type_offload_esp;
    const xfrm_type *type_esp;
    const xfrm_type *type_ipip;
    const xfrm_type *type_ipip6;
    const xfrm_type *type_comp;
    const xfrm_type *type_ah;
    const xfrm_type *type_routing;
    const xfrm_type *type_dstopts;
    int (*output)(net_namespace *net, sock *sk, skbuff *skb);
    int (*transport_finish)(skbuff *skb, int async);
    void (*local_error)(skbuff *skb, u32 mtu);
};
constexpr unsigned int XFRM_AF_SLOTS = 45;

struct xfrm_km_event {
    union {
        u32 hard;
        u32 proto;
        u32 byid;
        u32 aevent;
    } data;
    u32 seq;
    u32 portid;
    u32 event;
    net_namespace *net;
};

struct xfrm_key_manager {
    list_head list;
    int (*notify)(xfrm_state *x, const xfrm_km_event *c);
    int (*acquire)(xfrm_state *x, xfrm_tmpl *t, xfrm_policy *xp);
    xfrm_policy *(*compile_policy)(sock *sk, int opt, u8 *data, int len, int *dir);
    int (*new_mapping)(xfrm_state *x, xfrm_address *ipaddr, __be16 sport);
    int (*notify_policy)(xfrm_policy *x, int dir, const xfrm_km_event *c);
    int (*report)(net_namespace *net, u8 proto, xfrm_selector *sel, xfrm_address *addr);
    int (*migrate)(void *);
    bool (*is_alive)(const xfrm_km_event *c);
};

struct xfrm_policy_dir_table {
    hlist_head *table;
    u32 hmask;
    u8 dbits4;
    u8 sbits4;
    u8 dbits6;
    u8 sbits6;
};

struct xfrm_policy_hthresh {
    work_item work;
    u32 seq; // odd while the four values change
    u8 lbits4;
    u8 rbits4;
    u8 lbits6;
    u8 rbits6;
};

struct xfrm_policy_bin;

// A name space's IPsec block: the policy side, then the state side.
struct xfrm_ns_state {
    list_head policy_all;
    hlist_head *policy_byidx;
    u32 policy_idx_hmask;
    u32 idx_generator;
    hlist_head policy_inexact[XFRM_POLICY_MAX];
    xfrm_policy_dir_table policy_bydst[XFRM_POLICY_MAX];
    u32 policy_count[XFRM_POLICY_MAX * 2];
    u8 policy_default[XFRM_POLICY_MAX];
    work_item policy_hash_work;
    xfrm_policy_hthresh policy_hthresh;
    list_head inexact_bins;
    // The inexact bins every lookup without an interface id asks for (main
    // type; IPv4, IPv6; by direction), kept beside the bin table as they
    // are created and pruned. Read under RCU.
    xfrm_policy_bin *main_bins[2][XFRM_POLICY_MAX];
    u32 policy_hash_generation; // odd while exact tables change
    sleep_mutex xfrm_cfg_mutex;
    spinlock_t xfrm_policy_lock;

    list_head state_all;
    hlist_head *state_bydst;
    hlist_head *state_bysrc;
    hlist_head *state_byspi;
    unsigned int state_hmask;
    unsigned int state_num;
    work_item state_hash_work;
    u32 state_hash_generation; // odd while a resize runs
    int sysctl_acq_expires;
    spinlock_t state_lock;
    // Framework settings.
    u32 sysctl_aevent_etime;
    u32 sysctl_aevent_rseqth;
    int sysctl_larval_drop;
    struct sysctl_table_header *sysctl_hdr;
    struct sysctl_entry *sysctl_table;
    // Bundle route operations of this name space, per family, and the
    // IPv4 threshold setting's table.
    dst_family_ops bundle_ops4;
    dst_family_ops bundle_ops6;
    struct sysctl_table_header *sysctl4_hdr;
    struct sysctl_entry *sysctl4_table;
    struct sysctl_table_header *sysctl6_hdr;
    struct sysctl_entry *sysctl6_table;
};

// Every control-block view of the framework starts with the family's
// receive block and the tunnel the packet came through.
struct xfrm_tunnel_cb {
    union {
        ipv4_skb_cb h4;
        u8 h6[24];
    } header;
    void *tunnel;
};
// Set by the family receive functions before the input path.
struct xfrm_spi_cb_data {
    xfrm_tunnel_cb header;
    u32 daddroff;
    u32 family;
    __be32 seq;
};
static_assert(sizeof(xfrm_spi_cb_data) <= sizeof(skbuff::control_block));
inline xfrm_spi_cb_data *xfrm_spi_cb(skbuff *skb) { return reinterpret_cast<xfrm_spi_cb_data *>(skb->control_block); }

// The sequence numbers of a packet: received ones in network order, sent
// ones in host order.
struct xfrm_seq_cb_data {
    xfrm_tunnel_cb header;
    u32 low;
    u32 hi;
};
static_assert(sizeof(xfrm_seq_cb_data) <= sizeof(skbuff::control_block));
inline xfrm_seq_cb_data *xfrm_seq_cb(skbuff *skb) { return reinterpret_cast<xfrm_seq_cb_data *>(skb->control_block); }

constexpr u32 xfrm_state_hash_limit = 1048576;

extern unsigned int xfrm_net_id;
// In line: the receive and forward checks read it for every packet.
inline xfrm_ns_state *xfrm_ns(const net_namespace *net)
{
    return static_cast<xfrm_ns_state *>(net_generic(net, xfrm_net_id));
}
[[nodiscard]] int xfrm_state_ns_init(net_namespace *net);
void xfrm_state_ns_exit(net_namespace *net);
void xfrm_state_init();

// Registries.
[[nodiscard]] int xfrm_state_register_afinfo(xfrm_state_afinfo *afinfo);
int xfrm_state_unregister_afinfo(xfrm_state_afinfo *afinfo);
xfrm_state_afinfo *xfrm_state_afinfo_get_rcu(unsigned int family);
xfrm_state_afinfo *xfrm_state_afinfo_get(unsigned int family);
[[nodiscard]] int xfrm_register_type(const xfrm_type *type, unsigned short family);
void xfrm_unregister_type(const xfrm_type *type, unsigned short family);
[[nodiscard]] int xfrm_register_type_offload(const xfrm_type_offload *type, unsigned short family);
void xfrm_unregister_type_offload(const xfrm_type_offload *type, unsigned short family);
int xfrm_register_km(xfrm_key_manager *km);
int xfrm_unregister_km(xfrm_key_manager *km);
const xfrm_mode *xfrm_get_mode(unsigned int encap, int family);

// Key-manager notifications.
void km_state_notify(xfrm_state *x, const xfrm_km_event *c);
void km_policy_notify(xfrm_policy *xp, int dir, const xfrm_km_event *c);
void km_state_expired(xfrm_state *x, int hard, u32 portid);
void km_policy_expired(xfrm_policy *pol, int dir, int hard, u32 portid);
int km_query(xfrm_state *x, xfrm_tmpl *t, xfrm_policy *pol);
int km_report(net_namespace *net, u8 proto, xfrm_selector *sel, xfrm_address *addr);
int km_new_mapping(xfrm_state *x, xfrm_address *ipaddr, __be16 sport);
bool km_is_alive(const xfrm_km_event *c);
u32 xfrm_get_acqseq();

// State life.
xfrm_state *xfrm_state_alloc(net_namespace *net);
[[nodiscard]] int __xfrm_init_state(xfrm_state *x, bool init_replay, bool offload);
[[nodiscard]] int xfrm_init_state(xfrm_state *x);
void xfrm_state_insert(xfrm_state *x);
[[nodiscard]] int xfrm_state_add(xfrm_state *x);
[[nodiscard]] int xfrm_state_update(xfrm_state *x);
int xfrm_state_delete(xfrm_state *x);
int __xfrm_state_delete(xfrm_state *x);
int xfrm_state_flush(net_namespace *net, u8 proto, bool task_valid, bool sync);
int xfrm_dev_state_flush(net_namespace *net, net_device *dev, bool task_valid);
struct notifier_entry;
// Device events: a device announcing ESP offload is refused; one going
// down or away takes its offloaded states.
int xfrm_dev_event_handler(notifier_entry *nb, unsigned long event, void *ptr);
void xfrm_device_glue_init();
void xfrm_state_delete_tunnel(xfrm_state *x);
void __xfrm_state_destroy(xfrm_state *x, bool sync);
void xfrm_state_free(xfrm_state *x);
void xfrm_flush_gc();
[[nodiscard]] int xfrm_state_check_expire(xfrm_state *x);
u32 xfrm_state_mtu(xfrm_state *x, int mtu);
hrtimer_restart xfrm_state_lifetime_timer(hr_timer *me);

inline void xfrm_state_hold(xfrm_state *x) { refcount_inc(&x->refcnt); }
inline bool xfrm_state_hold_rcu(xfrm_state *x) { return refcount_inc_not_zero(&x->refcnt); }
inline void xfrm_state_put(xfrm_state *x)
{
    if (refcount_dec_and_test(&x->refcnt))
        __xfrm_state_destroy(x, false);
}
inline void xfrm_state_put_sync(xfrm_state *x)
{
    if (refcount_dec_and_test(&x->refcnt))
        __xfrm_state_destroy(x, true);
}
inline bool xfrm_state_kern(const xfrm_state *x) { return atomic_read(&x->tunnel_users); }
inline bool xfrm_id_proto_match(u8 proto, u8 userproto)
{
    return !userproto || proto == userproto ||
           (userproto == IPSEC_PROTO_ANY && (proto == IPPROTO_AH_X || proto == IPPROTO_ESP_X || proto == IPPROTO_COMP_X));
}

// Lookups; each result is referenced.
xfrm_state *xfrm_state_lookup(net_namespace *net, u32 mark, const xfrm_address *daddr, __be32 spi, u8 proto,
                              unsigned short family);
xfrm_state *xfrm_state_lookup_byaddr(net_namespace *net, u32 mark, const xfrm_address *daddr,
                                     const xfrm_address *saddr, u8 proto, unsigned short family);
xfrm_state *xfrm_state_lookup_byspi(net_namespace *net, __be32 spi, unsigned short family);
xfrm_state *xfrm_find_acq_byseq(net_namespace *net, u32 mark, u32 seq);
xfrm_state *xfrm_find_acq(net_namespace *net, const xfrm_mark *mark, u8 mode, u32 reqid, u32 if_id, u8 proto,
                          const xfrm_address *daddr, const xfrm_address *saddr, int create, unsigned short family);
xfrm_state *xfrm_stateonly_find(net_namespace *net, u32 mark, u32 if_id, const xfrm_address *daddr,
                                const xfrm_address *saddr, unsigned short family, u8 mode, u8 proto, u32 reqid);
xfrm_state *xfrm_state_find_or_acquire(const xfrm_address *daddr, const xfrm_address *saddr, const route_flow *fl,
                                       xfrm_tmpl *tmpl, xfrm_policy *pol, int *err, unsigned short family,
                                       u32 if_id);

// SPI allocation and dumps.
[[nodiscard]] int verify_spi_info(u8 proto, u32 min, u32 max);
[[nodiscard]] int xfrm_alloc_spi(xfrm_state *x, u32 low, u32 high);
void xfrm_state_walk_init(xfrm_state_walker *walk, u8 proto, xfrm_address_filter *filter);
int xfrm_state_walk(net_namespace *net, xfrm_state_walker *walk,
                    int (*func)(xfrm_state *, int, void *), void *data);
void xfrm_state_walk_done(xfrm_state_walker *walk, net_namespace *net);
struct xfrm_sadinfo {
    u32 sadhcnt;
    u32 sadhmcnt;
    u32 sadcnt;
};
void xfrm_sad_getinfo(net_namespace *net, xfrm_sadinfo *si);

// The policy database.
constexpr u8 XFRM_POLICY_TYPE_MAIN = 0;
constexpr u8 XFRM_POLICY_TYPE_ANY = 255;
constexpr u8 XFRM_POLICY_ALLOW = 0;
constexpr u8 XFRM_POLICY_BLOCK = 1;
constexpr u8 XFRM_POLICY_ICMP = 2;
constexpr u32 xfrm_policy_hash_limit = 1048576;

struct xfrm_policy_walker {
    xfrm_policy_walk_entry walk;
    u8 type;
    u32 seq;
};

struct xfrm_spdinfo {
    u32 incnt, outcnt, fwdcnt;
    u32 inscnt, outscnt, fwdscnt;
    u32 spdhcnt, spdhmcnt;
};

xfrm_policy *xfrm_policy_alloc(net_namespace *net, gfp_t gfp);
void xfrm_policy_destroy(xfrm_policy *policy);
[[nodiscard]] int xfrm_policy_insert(int dir, xfrm_policy *policy, int excl);
int xfrm_policy_delete(xfrm_policy *pol, int dir);
xfrm_policy *xfrm_policy_byid(net_namespace *net, const xfrm_mark *mark, u32 if_id, u8 type, int dir, u32 id,
                              int del, int *err);
xfrm_policy *xfrm_policy_bysel_ctx(net_namespace *net, const xfrm_mark *mark, u32 if_id, u8 type, int dir,
                                   const xfrm_selector *sel, void *ctx, int del, int *err);
int xfrm_policy_flush(net_namespace *net, u8 type, bool task_valid);
void xfrm_policy_walk_init(xfrm_policy_walker *walk, u8 type);
int xfrm_policy_walk(net_namespace *net, xfrm_policy_walker *walk, int (*func)(xfrm_policy *, int, void *),
                     void *data);
void xfrm_policy_walk_done(xfrm_policy_walker *walk, net_namespace *net);
void xfrm_spd_getinfo(net_namespace *net, xfrm_spdinfo *si);
void xfrm_policy_hash_rebuild(net_namespace *net);
xfrm_policy *xfrm_policy_find_by_flow(net_namespace *net, const route_flow *fl, u16 family, u8 dir, u32 if_id);
void xfrm_policy_retire(xfrm_policy *policy);
void xfrm_policy_lifetime_timer(wheel_timer *t);
[[nodiscard]] int xfrm_ns_init(net_namespace *net);
[[nodiscard]] int xfrm_sysctl_ns_init(net_namespace *net);
void xfrm_sysctl_ns_exit(net_namespace *net);
void xfrm_ns_exit(net_namespace *net);
// Registers the per-name-space operations of the framework once.
void xfrm_subsys_init();
// Whether every name space has its IPsec block.
extern bool xfrm_ns_ready;
inline bool xfrm_started() { return xfrm_ns_ready; }
void xfrm4_subsys_init();
void xfrm4_state_glue_init();

inline void xfrm_pol_hold(xfrm_policy *policy) { refcount_inc(&policy->refcnt); }
inline void xfrm_pol_put(xfrm_policy *policy)
{
    if (refcount_dec_and_test(&policy->refcnt))
        xfrm_policy_destroy(policy);
}

// Address helpers.
inline bool xfrm_addr_equal(const xfrm_address *a, const xfrm_address *b, unsigned short family)
{
    if (family == 2)
        return a->a4 == b->a4;
    return !__builtin_memcmp(a, b, 16);
}
inline bool xfrm_addr_any(const xfrm_address *a, unsigned short family)
{
    if (family == 2)
        return !a->a4;
    return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]);
}
bool xfrm_selector_matches(const xfrm_selector *sel, const route_flow *fl, unsigned short family);

// The flow of a packet, reversed for the reply direction; 0, or
// -EAFNOSUPPORT for a family without a decoder.
int __xfrm_decode_session(skbuff *skb, route_flow *fl, unsigned int family, int reverse);
// The socket's policy for the direction when it applies to the flow,
// referenced; none otherwise.
xfrm_policy *xfrm_sk_policy_find(const sock *sk, int dir, const route_flow *fl, u16 family, u32 if_id);
// Installs pol (or none) in the socket's slot for dir (0 in, 1 out),
// taking over the caller's reference; the old policy is retired.
int xfrm_sk_policy_set(sock *sk, int dir, xfrm_policy *pol);
// Copies the old socket's policies onto the new one; 0 or -ENOMEM.
int xfrm_sk_policy_clone(sock *newsk, const sock *oldsk);
// Deletes the socket's policies when it is released.
void xfrm_sk_free_policy(sock *sk);
// The per-socket policy socket option, through the key managers' compilers.
struct sock_option_pointer;
int xfrm_user_policy(sock *sk, int optname, sock_option_pointer optval, unsigned int optlen);

// A name space's default action per direction when no policy covers a flow.
constexpr u8 XFRM_USERPOLICY_BLOCK = 1;
constexpr u8 XFRM_USERPOLICY_ACCEPT = 2;

// What an IPsec interface driver tells about a packet: the name space and
// interface id its policies live under.
struct xfrm_if_record {
    net_namespace *net;
    u32 if_id;
};
struct xfrm_if_callbacks_ops {
    const xfrm_if_record *(*decode_session)(skbuff *skb, unsigned short family);
};
extern const xfrm_if_callbacks_ops *xfrm_if_callbacks;
void xfrm_if_register_cb(const xfrm_if_callbacks_ops *ifcb);
void xfrm_if_unregister_cb();

// 1 when the packet's security path satisfies the input (0) or forward (2)
// policy covering it, 0 to drop; direction | 4 checks the packet an ICMP
// error quotes, in the reply direction.
int __xfrm_policy_check(sock *sk, int dir, skbuff *skb, unsigned short family);
// 1 when a forwarded packet may leave, its route replaced by the output
// lookup's; 0 to drop (the packet then has no route).
int __xfrm_route_forward(skbuff *skb, unsigned short family);

// Protocol handler chains of ESP, AH and IP compression.
struct ip6_skb_parm;
struct xfrm_proto_handler {
    int (*handler)(skbuff *skb);
    int (*input_handler)(skbuff *skb, int nexthdr, __be32 spi, int encap_type);
    int (*cb_handler)(skbuff *skb, int err);
    // IPv4 chains call err_handler, IPv6 chains err6_handler.
    union {
        int (*err_handler)(skbuff *skb, u32 info);
        int (*err6_handler)(skbuff *skb, ip6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
    };
    xfrm_proto_handler *next;
    int priority;
};
// A chain keeps its handlers highest priority first, each priority once;
// both with the family's chain mutex held. Insert: 0 or -EEXIST; remove:
// 0 or -ENOENT.
inline int xfrm_proto_chain_insert(xfrm_proto_handler **head, xfrm_proto_handler *handler)
{
    xfrm_proto_handler **pprev;
    for (pprev = head; *pprev; pprev = &(*pprev)->next) {
        if ((*pprev)->priority < handler->priority)
            break;
        if ((*pprev)->priority == handler->priority)
            return -EEXIST;
    }
    handler->next = *pprev;
    rcu_assign_pointer(*pprev, handler);
    return 0;
}
inline int xfrm_proto_chain_remove(xfrm_proto_handler **head, xfrm_proto_handler *handler)
{
    for (xfrm_proto_handler **pprev = head; *pprev; pprev = &(*pprev)->next) {
        if (*pprev == handler) {
            rcu_assign_pointer(*pprev, handler->next);
            return 0;
        }
    }
    return -ENOENT;
}
[[nodiscard]] int xfrm4_protocol_register(xfrm_proto_handler *handler, unsigned char protocol);
int xfrm4_protocol_deregister(xfrm_proto_handler *handler, unsigned char protocol);
int xfrm4_rcv_encap(skbuff *skb, int nexthdr, __be32 spi, int encap_type);
int xfrm4_rcv_cb(skbuff *skb, u8 protocol, int err);
// The ESP-in-UDP receive of encapsulation sockets: 0 consumed, positive
// to go on as UDP.
int xfrm4_udp_encap_rcv(sock *sk, skbuff *skb);
[[nodiscard]] int xfrm6_protocol_register(xfrm_proto_handler *handler, unsigned char protocol);
int xfrm6_protocol_deregister(xfrm_proto_handler *handler, unsigned char protocol);
int xfrm6_rcv_encap(skbuff *skb, int nexthdr, __be32 spi, int encap_type);
int xfrm6_rcv_cb(skbuff *skb, u8 protocol, int err);
// The same for IPv6 encapsulation sockets (IPv4 packets go to the above).
int xfrm6_udp_encap_input(sock *sk, skbuff *skb);

// Replay windows.
[[nodiscard]] int xfrm_init_replay(xfrm_state *x);
u32 xfrm_replay_seqhi(xfrm_state *x, __be32 net_seq);
void xfrm_replay_timer_handler(wheel_timer *t);
// Whether the name space's IPsec netlink socket has event listeners; no
// key manager in this image provides one.
using xfrm_listeners_fn = bool (*)(net_namespace *net);
extern xfrm_listeners_fn xfrm_aevent_listeners;

// IPv4 control-block flag: the tunnel's size check was done.
constexpr u16 IPSKB_XFRM_TUNNEL_SIZE = 0x002;

// Security paths: the states a received packet was decapsulated by.
inline sec_path *skb_sec_path(const skbuff *skb)
{
    return static_cast<sec_path *>(skb_ext_find(skb, skb_ext_sec_path));
}
// The packet's own security path, new (empty) or made private; none when
// memory runs out.
sec_path *secpath_set(skbuff *skb);
inline void secpath_reset(skbuff *skb)
{
    if (skb->ext_active & (1u << skb_ext_sec_path))
        __skb_ext_del(skb, skb_ext_sec_path);
}
static_assert(SEC_PATH_STATES >= XFRM_MAX_DEPTH);

// The inner header's fields from extraction to header building.
struct xfrm_mode_cb_data {
    xfrm_tunnel_cb header;
    __be16 id;
    __be16 frag_off;
    u8 ihl;
    u8 tos;
    u8 ttl;
    u8 protocol;
    u8 optlen;
    u8 flow_lbl[3];
};
static_assert(sizeof(xfrm_mode_cb_data) <= sizeof(skbuff::control_block));
inline xfrm_mode_cb_data *xfrm_mode_cb(skbuff *skb) { return reinterpret_cast<xfrm_mode_cb_data *>(skb->control_block); }

using xfrm_finish_fn = int (*)(net_namespace *net, sock *sk, skbuff *skb);
struct xfrm_trans_cb_data {
    union {
        ipv4_skb_cb h4;
        u8 h6[24];
    } header;
    xfrm_finish_fn finish;
    net_namespace *net;
};
static_assert(sizeof(xfrm_trans_cb_data) <= sizeof(skbuff::control_block));

struct xfrm_input_afinfo {
    u8 family;
    u8 is_ipip;
    int (*callback)(skbuff *skb, u8 protocol, int err);
};

// The input path.
int xfrm_input(skbuff *skb, int nexthdr, __be32 spi, int encap_type);
int xfrm_input_resume(skbuff *skb, int nexthdr);
int xfrm_parse_spi(skbuff *skb, u8 nexthdr, __be32 *spi, __be32 *seq);
[[nodiscard]] int xfrm_trans_queue_net(net_namespace *net, skbuff *skb, xfrm_finish_fn finish);
[[nodiscard]] int xfrm_trans_queue(skbuff *skb, xfrm_finish_fn finish);
[[nodiscard]] int xfrm_input_register_afinfo(const xfrm_input_afinfo *afinfo);
int xfrm_input_unregister_afinfo(const xfrm_input_afinfo *afinfo);
int xfrm_rcv_cb(skbuff *skb, unsigned int family, u8 protocol, int err);
void xfrm_input_layer_init();
// Runs the reinjection queue now (its tasklet's work).
void xfrm_trans_reinject_all();

// The output path.
int xfrm_output(sock *sk, skbuff *skb);
int xfrm_output_resume(sock *sk, skbuff *skb, int err);
int xfrm_output_continue(net_namespace *net, sock *sk, skbuff *skb);
void xfrm_local_error(skbuff *skb, int mtu);
int pktgen_xfrm_outer_mode_output(xfrm_state *x, skbuff *skb);

// IPv4 glue.
int xfrm4_rcv(skbuff *skb);
int xfrm4_output(net_namespace *net, sock *sk, skbuff *skb);
int xfrm4_transport_done(skbuff *skb, int async);
void xfrm4_local_error_report(skbuff *skb, u32 mtu);
int xfrm6_output(net_namespace *net, sock *sk, skbuff *skb);
void xfrm6_local_error_report(skbuff *skb, u32 mtu);
// Where a transport-mode header goes: after the headers IPv6 keeps in
// front of a fragment. For types' header-offset operation.
int xfrm6_find_1stfragopt(xfrm_state *x, skbuff *skb, u8 **prevhdr);
// An IPv6 UDP or raw socket that refuses fragmentation.
bool xfrm6_sk_dontfrag(const sock *sk);
// Path-MTU report to such a socket for the packet's destination.
void xfrm6_local_rxpmtu_report(skbuff *skb, u32 mtu);
int xfrm4_rcv_route_input(net_namespace *net, sock *sk, skbuff *skb);
void xfrm4_input_glue_init();

// IPv6 glue.
int xfrm6_rcv_spi(skbuff *skb, int nexthdr, __be32 spi, void *tunnel);
int xfrm6_rcv_tnl(skbuff *skb, void *tunnel);
int xfrm6_rcv(skbuff *skb);
// 1 when a state took the packet, -1 otherwise: for the extension
// headers that carry addresses.
int xfrm6_input_addr(skbuff *skb, const xfrm_address *daddr, const xfrm_address *saddr, u8 proto);
int xfrm6_transport_done(skbuff *skb, int async);
[[nodiscard]] int xfrm6_input_glue_init();
void xfrm6_input_glue_exit();
[[nodiscard]] int xfrm6_state_glue_init();
void xfrm6_state_glue_exit();
// From the IPv6 routing start-up, which fails with it.
[[nodiscard]] int xfrm6_subsys_init();
void xfrm6_subsys_exit();

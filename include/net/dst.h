// Destination entries: the routing decision a packet or socket carries,
// the families' operation tables, shared metrics blocks, metadata
// destinations, the tunnels' one-route cache and the network-event chain.
#pragma once
#include <morvu/atomic.h>
#include <morvu/bug.h>
#include <morvu/atomic64.h>
#include <morvu/types.h>
#include <morvu/rcupdate.h>
#include <morvu/refcount.h>
#include <morvu/notifier.h>
#include <morvu/gfp.h>

struct net_device;
struct skbuff;
struct sock;
struct net_namespace;
struct neighbour;
struct kmem_cache;
struct lwtunnel_state;
struct dst;

// One table per kind of entry; the counter is the only field that changes.
struct dst_family_ops {
    u16 family = 0;
    unsigned int gc_thresh = 0;
    int (*gc)(dst_family_ops *ops) = nullptr;
    // The entry when it may still be used for the cookie's user, else null.
    dst *(*check)(dst *d, u32 cookie) = nullptr;
    unsigned int (*default_advmss)(const dst *d) = nullptr;
    unsigned int (*mtu)(const dst *d) = nullptr;
    u32 *(*cow_metrics)(dst *d, unsigned long old) = nullptr;
    void (*destroy)(dst *d) = nullptr;
    void (*ifdown)(dst *d, net_device *dev, int how) = nullptr;
    dst *(*negative_advice)(dst *d) = nullptr;
    void (*link_failure)(skbuff *skb) = nullptr;
    void (*update_pmtu)(dst *d, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh) = nullptr;
    void (*redirect)(dst *d, sock *sk, skbuff *skb) = nullptr;
    int (*local_out)(net_namespace *net, sock *sk, skbuff *skb) = nullptr;
    neighbour *(*neigh_lookup)(const dst *d, skbuff *skb, const void *daddr) = nullptr;
    void (*confirm_neigh)(const dst *d, const void *daddr) = nullptr;
    kmem_cache *kmem_cachep = nullptr;
    atomic64_t entries{};
};

// dst.flags
constexpr u16 DST_NOXFRM = 0x0002;
constexpr u16 DST_NOPOLICY = 0x0004;
constexpr u16 DST_NOCOUNT = 0x0008;
#define DST_METADATA 0x0080

// dst.obsolete
constexpr short DST_OBSOLETE_NONE = 0;
constexpr short DST_OBSOLETE_DEAD = 2;
constexpr short DST_OBSOLETE_FORCE_CHK = -1;
constexpr short DST_OBSOLETE_KILL = -2;

// Low bits of the metrics word.
constexpr unsigned long DST_METRICS_READ_ONLY = 0x1;
constexpr unsigned long DST_METRICS_REFCOUNTED = 0x2;
constexpr unsigned long DST_METRICS_FLAGS = 0x3;
constexpr int RTAX_MAX_METRICS = 17;
constexpr int RTAX_MTU_INDEX = 1; // metric 2 (path MTU), zero-based

struct dst_metrics {
    u32 metrics[RTAX_MAX_METRICS];
    refcount_t refcnt;
} __attribute__((aligned(4)));
// The read-only zeros every new entry starts with.
extern const dst_metrics dst_default_metrics;

struct dst {
    net_device *dev = nullptr;
    dst_family_ops *ops = nullptr;
    unsigned long _metrics = 0;
    u32 expires = 0; // jiffies; 0 never
    void *xfrm = nullptr;
    int (*input)(skbuff *skb) = nullptr;
    int (*output)(net_namespace *net, sock *sk, skbuff *skb) = nullptr;
    u16 flags = 0;
    short obsolete = 0; // non-zero: ask the check operation before reuse
    u16 header_len = 0;
    u16 trailer_len = 0;
    int __use = 0;
    unsigned long lastuse = 0; // jiffies
    lwtunnel_state *lwtstate = nullptr;
    rcu_callback_node rcu_head{};
    short error = 0;
    u32 tclassid = 0;
    // Last, away from the fields the packet path reads.
    atomic_t __refcnt = ATOMIC_INIT(0);
};

// An IPsec bundle entry starts with this: room for any family's route,
// the route its transform sends over, and the child it wraps.
constexpr unsigned int XFRM_DST_ROUTE_ROOM = 256;
struct xfrm_dst_head {
    struct dst dst;
    unsigned char family_part[XFRM_DST_ROUTE_ROOM - sizeof(struct dst)];
    struct dst *route;
    struct dst *child;
};

inline u32 *dst_metrics_ptr(const dst *d) { return reinterpret_cast<u32 *>(d->_metrics & ~DST_METRICS_FLAGS); }
inline bool dst_metrics_read_only(const dst *d) { return d->_metrics & DST_METRICS_READ_ONLY; }
inline u32 dst_metric_raw(const dst *d, int metric) { return dst_metrics_ptr(d)[metric - 1]; }
inline void dst_init_metrics(dst *d, const u32 *m, bool read_only)
{
    d->_metrics = (unsigned long)m | (read_only ? DST_METRICS_READ_ONLY : 0);
}
// A writable metrics array, copied from a shared one first; null on failure.
inline u32 *dst_metrics_write_ptr(dst *d)
{
    unsigned long p = __atomic_load_n(&d->_metrics, __ATOMIC_ACQUIRE);
    if (p & DST_METRICS_READ_ONLY)
        return d->ops->cow_metrics(d, p);
    return reinterpret_cast<u32 *>(p & ~DST_METRICS_FLAGS);
}

// The metadata destinations: tunnel or port information instead of a route.
struct dst_cache_pcpu;
struct dst_cache {
    dst_cache_pcpu *cache = nullptr;
    u32 reset_ts = 0;
};

// Tunnel metadata; the options follow the record.
struct tunnel_info_record {
    u64 tun_id; // network order
    union {
        struct {
            u32 src, dst; // network order
        } ipv4;
        struct {
            u8 src[16], dst[16];
        } ipv6;
    } u;
    u16 tun_flags; // network order
    u8 tos;
    u8 ttl;
    u32 label;          // network order
    u16 tp_src, tp_dst; // network order
    u8 mode;
    u8 options_len;
    struct dst_cache dst_cache;
};
#define IP_TUNNEL_INFO_TX 0x01
#define IP_TUNNEL_INFO_IPV6 0x02
// The options-present tunnel flags (Geneve, VXLAN, ERSPAN), host order.
#define TUNNEL_OPTIONS_PRESENT 0x5800

struct hw_port_info_record {
    net_device *lower_dev;
    u32 port_id;
};

enum metadata_type : u32 { METADATA_IP_TUNNEL, METADATA_HW_PORT_MUX };

struct metadata_dst {
    struct dst dst;
    metadata_type type;
    union {
        tunnel_info_record tun_info;
        hw_port_info_record port_info;
    } u;
};

inline const void *tunnel_info_opts(const tunnel_info_record *info) { return info + 1; }

// Entries.
dst *dst_alloc(dst_family_ops *ops, net_device *dev, int initial_ref, int initial_obsolete, unsigned short flags);
void dst_init(dst *d, dst_family_ops *ops, net_device *dev, int initial_ref, int initial_obsolete,
              unsigned short flags);
dst *dst_destroy(dst *d);
void dst_dev_put(dst *d);
void dst_release(dst *d);
void dst_release_immediate(dst *d);
int dst_discard_out(net_namespace *net, sock *sk, skbuff *skb);
int dst_discard(skbuff *skb);
#ifdef __powerpc__
// The count before the reference, which is taken unless that was zero.
// One reservation loop that leaves at zero: no load and compare of the
// old count before it, as a compare-and-swap loop needs.
inline int dst_hold_count(dst *d)
{
    int old;
    asm volatile("1:\tlwarx %0,0,%2\n\t"
                 "cmpwi %0,0\n\t"
                 "beq- 2f\n\t"
                 "addi %0,%0,1\n\t"
                 "stwcx. %0,0,%2\n\t"
                 "bne- 1b\n"
                 "2:"
                 : "=&b"(old), "+m"(d->__refcnt.counter)
                 : "r"(&d->__refcnt.counter)
                 : "cr0");
    return old;
}
#endif
// A reference taken unless the count already reached zero.
inline bool dst_hold_safe(dst *d)
{
#ifdef __powerpc__
    return dst_hold_count(d) != 0;
#else
    int old = atomic_read(&d->__refcnt);
    do {
        if (!old)
            return false;
    } while (!__atomic_compare_exchange_n(&d->__refcnt.counter, &old, old + 1, true, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
    return true;
#endif
}
// A reference unless the count already reached zero (which warns).
inline void dst_hold(dst *d)
{
#if defined(__powerpc__) && defined(__BUG_ENTRY)
    // The warning's trap tests the old count itself (a zero traps).
    __BUG_ENTRY("tweqi %3,0", BUGFLAG_WARNING | BUGFLAG_TAINT(TAINT_WARN),
                "r"(static_cast<unsigned long>(dst_hold_count(d))));
#else
    WARN_ON(!dst_hold_safe(d));
#endif
}
inline unsigned int dst_mtu(const dst *d) { return d->ops->mtu(d); }

// Metrics.
u32 *dst_cow_metrics_generic(dst *d, unsigned long old);
void __dst_destroy_metrics_generic(dst *d, unsigned long old);

// The blackhole and metadata families' trivial operations.
unsigned int dst_blackhole_mtu(const dst *d);
void dst_blackhole_update_pmtu(dst *d, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh);
void dst_blackhole_redirect(dst *d, sock *sk, skbuff *skb);
dst *dst_blackhole_check(dst *d, u32 cookie);
u32 *dst_blackhole_cow_metrics(dst *d, unsigned long old);
neighbour *dst_blackhole_neigh_lookup(const dst *d, skbuff *skb, const void *daddr);

metadata_dst *metadata_dst_alloc(u8 optslen, metadata_type type, gfp_t flags);
void metadata_dst_free(metadata_dst *md);
metadata_dst *metadata_dst_alloc_percpu(u8 optslen, metadata_type type, gfp_t flags);
void metadata_dst_free_percpu(metadata_dst *md_dst);

// The tunnels' cache of their last output route; one slot on this machine.
[[nodiscard]] int dst_cache_init(dst_cache *cache, gfp_t gfp);
void dst_cache_destroy(dst_cache *cache);
dst *dst_cache_get(dst_cache *cache);
dst *dst_cache_get_ip4(dst_cache *cache, u32 *saddr);
dst *dst_cache_get_ip6(dst_cache *cache, u8 *saddr);
void dst_cache_set_ip4(dst_cache *cache, dst *d, u32 saddr);
// The cookie is the route's own validation serial, given by the IPv6 side.
void dst_cache_set_ip6(dst_cache *cache, dst *d, const u8 *saddr, u32 cookie);
void dst_cache_reset_now(dst_cache *cache);

// Network events.
enum netevent_notif_type : unsigned long {
    NETEVENT_NEIGH_UPDATE = 1,
    NETEVENT_REDIRECT = 2,
    NETEVENT_DELAY_PROBE_TIME_UPDATE = 3,
    NETEVENT_IPV4_MPATH_HASH_UPDATE = 4,
    NETEVENT_IPV6_MPATH_HASH_UPDATE = 5,
    NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE = 6,
};
// What a redirect notification carries: the route it was about, the new
// clone, the first hop's neighbour entry and the destination.
struct neighbour;
struct netevent_redirect {
    dst *old;
    dst *new_dst;
    neighbour *neigh;
    const void *daddr;
};
int register_netevent_notifier(notifier_entry *nb);
int unregister_netevent_notifier(notifier_entry *nb);
int call_netevent_notifiers(unsigned long val, void *v);

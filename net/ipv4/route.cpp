// IPv4 route entries: creation, cloning and blackhole copies, the two
// destination-operation tables, binding a new route to its next hop or
// exception, the list of routes nobody caches, the route generations and
// the IP identification generator.
#include <net/route.h>
#include <net/dst_alloc.h>
#include "route_alloc.h"
#include <net/ip_fib.h>
#include <net/inetdevice.h>
#include <net/neighbour.h>
#include <net/lwtunnel.h>
#include <net/loopback.h>
#include <net/l3mdev.h>
#include <net/sock.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/protocol.h>
#include <net/net_namespace.h>
#include <morvu/netdevice.h>
#include <net/arp.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/random.h>
#include <morvu/jiffies.h>
#include <morvu/siphash.h>
#include <morvu/name_compare.h>
#include <morvu/string.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/kernel.h>
#include <morvu/rcupdate.h>
#include <morvu/hardirq.h>
#include <morvu/mm_util.h>
#include <uapi/socket.h>
#include <uapi/in6.h>

constinit rt_cache_stat rt_cache_stats = {};
constinit ip_rt_acct *ip_rt_acct_table = nullptr;

constinit int ip_rt_gc_thresh = 0;
constinit int ip_rt_max_size = 0;
constinit int ip_rt_gc_min_interval = 50;
constinit int ip_rt_gc_timeout = 30000;
constinit int ip_rt_gc_interval = 6000;
constinit int ip_rt_redirect_load = 2;
constinit int ip_rt_redirect_number = 9;
constinit int ip_rt_redirect_silence = 2048;
constinit int ip_rt_error_cost = 100;
constinit int ip_rt_error_burst = 500;
constinit int ip_rt_gc_elasticity = 8;
constinit int ip_rt_mtu_expires = 60000;
constinit int ip_rt_min_pmtu = 552;
constinit int ip_rt_min_advmss = 256;

static void rt_spin_lock_bh(spinlock_t *l)
{
    local_bh_disable();
    spin_lock(l);
}
static void rt_spin_unlock_bh(spinlock_t *l)
{
    spin_unlock(l);
    local_bh_enable();
}

// One processor, so one list.
static constinit uncached_list rt_uncached_list = {};

// ---------------------------------------------------------------------------
// Generations

void rt_cache_invalidate_all(net_namespace *net) { atomic_inc(&fib_net(net)->rt_genid); }

void rt_cache_invalidate_dev(in_device *in_dev) { rt_cache_invalidate_all(dev_net(in_dev->dev)); }

int rt_genid_ipv4(const net_namespace *net) { return atomic_read(&fib_net(net)->rt_genid); }

// ---------------------------------------------------------------------------
// Operations

__unguarded dst *ipv4_route_check(dst *d, u32)
{
    // A route moved to the blackhole device keeps its namespace's stamp;
    // the obsolete state tells a killed route.
    ipv4_route *rt = dst_rtable(d);
    if (d->obsolete != DST_OBSOLETE_FORCE_CHK || rt->rt_genid != rt_genid_ipv4(dev_net(d->dev)))
        return nullptr;
    return d;
}

static u32 dst_metric_locked_bits(const dst *d) { return dst_metric_raw(d, 1); }

__unguarded unsigned int ipv4_route_mtu(const dst *d)
{
    const ipv4_route *rt = dst_rtable(d);
    unsigned int mtu = rt->rt_pmtu;
    if (!mtu || (d->expires && time_after_eq(jiffies, d->expires)))
        mtu = dst_metric_raw(d, 2);
    if (!mtu) {
        mtu = d->dev->mtu;
        const bool locked = rt->rt_mtu_locked || (dst_metric_locked_bits(d) & (1u << 2));
        if (locked && rt->rt_uses_gateway && mtu > 576)
            mtu = 576;
    }
    mtu = min(mtu, 65535u);
    return lwtunnel_mtu_less_headroom(d->lwtstate, mtu);
}

unsigned int ipv4_route_default_advmss(const dst *d)
{
    unsigned int advmss = max(d->ops->mtu(d) - 40u, (unsigned int)ip_rt_min_advmss);
    return min(advmss, 65535u - 40u);
}

static u32 *ipv4_route_cow_metrics_warn(dst *, unsigned long)
{
    WARN_ON(1);
    return nullptr;
}

static void ipv4_route_destroy(dst *d)
{
    ipv4_route *rt = dst_rtable(d);
    u32 *m = dst_metrics_ptr(d);
    if (m != dst_default_metrics.metrics) {
        fib_metrics_block *blk = container_of(m, fib_metrics_block, metrics[0]);
        if (refcount_dec_and_test(&blk->refcnt))
            kfree(blk);
    }
    rtable_uncached_untrack(rt);
}

static dst *ipv4_route_negative_advice(dst *d)
{
    ipv4_route *rt = dst_rtable(d);
    // The socket drops its cached route when it gets none back.
    if (d->obsolete > 0 || (rt->rt_flags & RTCF_REDIRECTED) || d->expires) {
        ip_rt_put(rt);
        return nullptr;
    }
    return d;
}

static void ipv4_route_link_failure(skbuff *skb)
{
    if (skb_may_pull(skb, (unsigned int)skb_network_offset(skb) + 20)) {
        const u8 *iph = skb_network_header(skb);
        const unsigned int ihl = iph[0] & 0x0f;
        if ((iph[0] >> 4) == 4 && ihl >= 5) {
            // Options are not compiled again: the error quotes the header
            // as it stands and the reply carries none.
            if (ihl == 5 || skb_may_pull(skb, (unsigned int)skb_network_offset(skb) + ihl * 4)) {
                ip_options none;
                memset(&none, 0, sizeof(none));
                __icmp_send(skb, 3, 1, 0, &none);
            }
        }
    }
    if (dst *d = skb_dst(skb)) {
        u32 now = jiffies ? jiffies : 1;
        if (!d->expires || time_after(d->expires, now))
            d->expires = now;
    }
}

static neighbour *ipv4_route_neigh_lookup(const dst *d, skbuff *skb, const void *daddr)
{
    const ipv4_route *rt = dst_rtable(d);
    net_device *dev = d->dev;
    neigh_table *tbl;
    u8 key[16];
    if (rt->rt_gw_family == AF_INET6) {
        tbl = neigh_table_get(NEIGH_ND_TABLE);
        memcpy(key, rt->rt_gw6, 16);
    } else {
        __be32 k;
        if (rt->rt_gw_family == AF_INET)
            k = rt->rt_gw4;
        else if (skb)
            memcpy(&k, skb_network_header(skb) + 16, 4);
        else
            memcpy(&k, daddr, 4);
        k = arp_entry_key(dev, k);
        memcpy(key, &k, 4);
        tbl = neigh_table_get(NEIGH_ARP_TABLE);
    }
    if (!tbl)
        return nullptr;
    local_bh_disable();
    rcu_read_lock();
    neighbour *n = __neigh_lookup_noref(tbl, key, dev);
    if (!n)
        n = __neigh_create(tbl, key, dev, false);
    if (!IS_ERR(n) && !refcount_inc_not_zero(&n->refcnt))
        n = nullptr;
    rcu_read_unlock();
    local_bh_enable();
    return n;
}

static void ipv4_route_confirm_neigh(const dst *d, const void *daddr)
{
    const ipv4_route *rt = dst_rtable(d);
    net_device *dev = d->dev;
    neigh_table *tbl;
    u8 key[16];
    if (rt->rt_gw_family == AF_INET6) {
        tbl = neigh_table_get(NEIGH_ND_TABLE);
        memcpy(key, rt->rt_gw6, 16);
    } else {
        __be32 k;
        if (rt->rt_gw_family == AF_INET) {
            k = rt->rt_gw4;
        } else {
            if (!daddr || (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST | RTCF_LOCAL)))
                return;
            memcpy(&k, daddr, 4);
        }
        k = arp_entry_key(dev, k);
        memcpy(key, &k, 4);
        tbl = neigh_table_get(NEIGH_ARP_TABLE);
    }
    if (!tbl)
        return;
    local_bh_disable();
    rcu_read_lock();
    if (neighbour *n = __neigh_lookup_noref(tbl, key, dev)) {
        if (READ_ONCE(n->confirmed) != jiffies)
            WRITE_ONCE(n->confirmed, jiffies);
    }
    rcu_read_unlock();
    local_bh_enable();
}

constinit dst_family_ops ipv4_dst_ops = {
    .family = AF_INET,
    .gc_thresh = 0,
    .gc = nullptr,
    .check = ipv4_route_check,
    .default_advmss = ipv4_route_default_advmss,
    .mtu = ipv4_route_mtu,
    .cow_metrics = ipv4_route_cow_metrics_warn,
    .destroy = ipv4_route_destroy,
    .ifdown = nullptr,
    .negative_advice = ipv4_route_negative_advice,
    .link_failure = ipv4_route_link_failure,
    .update_pmtu = ipv4_route_update_pmtu,
    .redirect = ipv4_route_redirect,
    .local_out = ip_local_out_prepare,
    .neigh_lookup = ipv4_route_neigh_lookup,
    .confirm_neigh = ipv4_route_confirm_neigh,
    .kmem_cachep = nullptr,
    .entries = {},
};

static u32 *ipv4_blackhole_cow_metrics(dst *, unsigned long) { return nullptr; }

constinit dst_family_ops ipv4_dst_blackhole_ops = {
    .family = AF_INET,
    .gc_thresh = 0,
    .gc = nullptr,
    .check = dst_blackhole_check,
    .default_advmss = ipv4_route_default_advmss,
    .mtu = dst_blackhole_mtu,
    .cow_metrics = ipv4_blackhole_cow_metrics,
    .destroy = nullptr,
    .ifdown = nullptr,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = dst_blackhole_update_pmtu,
    .redirect = dst_blackhole_redirect,
    .local_out = nullptr,
    .neigh_lookup = ipv4_route_neigh_lookup,
    .confirm_neigh = nullptr,
    .kmem_cachep = nullptr,
    .entries = {},
};

// ---------------------------------------------------------------------------
// Entries

int ipv4_route_output_refuse(net_namespace *, sock *, skbuff *skb)
{
    kfree_skb(skb);
    WARN_ON(1);
    return 0;
}

int ipv4_route_discard_input(skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}

ipv4_route *rt_dst_alloc(net_device *dev, unsigned int flags, u16 type, bool no_policy, bool no_transform)
{
    return rt_dst_alloc_plain(dev, flags, type, no_policy, no_transform);
}

ipv4_route *rt_dst_clone(net_device *dev, ipv4_route *rt)
{
    dst *d = dst_alloc(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, rt->dst.flags);
    if (!d)
        return nullptr;
    ipv4_route *n = dst_rtable(d);
    rt_fields_init(n, rt_genid_ipv4(dev_net(dev)), rt->rt_flags, rt->rt_type);
    n->rt_is_input = rt->rt_is_input;
    n->rt_uses_gateway = rt->rt_uses_gateway;
    n->rt_iif = rt->rt_iif;
    n->rt_pmtu = rt->rt_pmtu;
    n->rt_mtu_locked = rt->rt_mtu_locked;
    n->rt_gw_family = rt->rt_gw_family;
    if (rt->rt_gw_family == AF_INET)
        n->rt_gw4 = rt->rt_gw4;
    else if (rt->rt_gw_family == AF_INET6)
        memcpy(n->rt_gw6, rt->rt_gw6, 16);
    d->input = rt->dst.input;
    d->output = rt->dst.output;
    d->error = rt->dst.error;
    d->lastuse = jiffies;
    d->lwtstate = lwtstate_get(rt->dst.lwtstate);
    return n;
}

static int ipv4_blackhole_output(net_namespace *net, sock *sk, skbuff *skb) { return dst_discard_out(net, sk, skb); }

dst *ipv4_route_blackhole_copy(net_namespace *net, dst *dst_orig)
{
    ipv4_route *ort = dst_rtable(dst_orig);
    dst *d = dst_alloc(&ipv4_dst_blackhole_ops, nullptr, 1, DST_OBSOLETE_DEAD, 0);
    if (d) {
        ipv4_route *rt = dst_rtable(d);
        d->__use = 1;
        d->input = ipv4_route_discard_input;
        d->output = ipv4_blackhole_output;
        d->dev = net->loopback_dev;
        dev_hold(d->dev);
        rt->rt_is_input = ort->rt_is_input;
        rt->rt_iif = ort->rt_iif;
        rt->rt_pmtu = ort->rt_pmtu;
        rt->rt_mtu_locked = ort->rt_mtu_locked;
        rt->rt_genid = rt_genid_ipv4(net);
        rt->rt_flags = ort->rt_flags;
        rt->rt_type = ort->rt_type;
        rt->rt_uses_gateway = ort->rt_uses_gateway;
        rt->rt_gw_family = ort->rt_gw_family;
        memcpy(rt->rt_gw6, ort->rt_gw6, sizeof(rt->rt_gw6));
        INIT_LIST_HEAD(&rt->rt_uncached);
        rt->rt_uncached_list = nullptr;
    }
    dst_release(dst_orig);
    return d ? d : ERR_PTR<dst>(-ENOMEM);
}

// ---------------------------------------------------------------------------
// The uncached list

static __always_inline void rt_uncached_add(ipv4_route *rt)
{
    uncached_list *ul = &rt_uncached_list;
    rt->rt_uncached_list = ul;
    rt_spin_lock_bh(&ul->lock);
    if (!ul->head.next)
        INIT_LIST_HEAD(&ul->head);
    list_add_tail(&rt->rt_uncached, &ul->head);
    rt_spin_unlock_bh(&ul->lock);
}

void rtable_uncached_track(ipv4_route *rt) { rt_uncached_add(rt); }

void rtable_uncached_untrack(ipv4_route *rt)
{
    uncached_list *ul = rt->rt_uncached_list;
    if (!ul || list_empty(&rt->rt_uncached))
        return;
    rt_spin_lock_bh(&ul->lock);
    list_del_init(&rt->rt_uncached);
    rt_spin_unlock_bh(&ul->lock);
}

void rtable_uncached_flush_dev(net_device *dev)
{
    uncached_list *ul = &rt_uncached_list;
    if (!ul->head.next)
        return;
    rt_spin_lock_bh(&ul->lock);
    ipv4_route *rt;
    list_for_each_entry(rt, &ul->head, rt_uncached) {
        if (rt->dst.dev != dev)
            continue;
        rt->dst.dev = blackhole_netdev;
        dev_hold(blackhole_netdev);
        dev_put(dev);
    }
    rt_spin_unlock_bh(&ul->lock);
}

void rt_uncached_start() { INIT_LIST_HEAD(&rt_uncached_list.head); }

// ---------------------------------------------------------------------------
// Binding a new route

bool rt_cache_in_nexthop(fib_nh_common *nhc, ipv4_route *rt)
{
    ipv4_route **slot = rt_is_input_route(rt) ? &nhc->nhc_rth_input : &nhc->nhc_pcpu_rth_output;
    dst_hold(&rt->dst);
    ipv4_route *orig = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if (__atomic_compare_exchange_n(slot, &orig, rt, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
        if (orig) {
            rtable_uncached_track(orig);
            dst_release(&orig->dst);
        }
        return true;
    }
    dst_release(&rt->dst);
    return false;
}

static void fnhe_flush_route(ipv4_route **slot)
{
    ipv4_route *rt = *slot;
    if (!rt)
        return;
    *slot = nullptr;
    dst_dev_put(&rt->dst);
    dst_release(&rt->dst);
}

static bool rt_bind_exception(ipv4_route *rt, nh_exception *fnhe, __be32 daddr, bool do_cache)
{
    bool ret = false;
    rt_spin_lock_bh(&fnhe_lock);
    if (daddr == fnhe->fnhe_daddr) {
        ipv4_route **slot = rt_is_input_route(rt) ? &fnhe->fnhe_rth_input : &fnhe->fnhe_rth_output;
        const int genid = fnhe_genid(dev_net(rt->dst.dev));
        if (fnhe->fnhe_genid != genid) {
            fnhe->fnhe_genid = genid;
            fnhe->fnhe_gw = 0;
            fnhe->fnhe_pmtu = 0;
            fnhe->fnhe_expires = 0;
            fnhe->fnhe_mtu_locked = false;
            fnhe_flush_route(&fnhe->fnhe_rth_input);
            fnhe_flush_route(&fnhe->fnhe_rth_output);
        }
        ipv4_route *orig = *slot;
        rt->rt_pmtu = fnhe->fnhe_pmtu & 0x7fffffffu;
        rt->rt_mtu_locked = fnhe->fnhe_mtu_locked;
        rt->dst.expires = (u32)fnhe->fnhe_expires;
        if (fnhe->fnhe_gw) {
            rt->rt_flags |= RTCF_REDIRECTED;
            rt->rt_uses_gateway = 1;
            rt->rt_gw_family = AF_INET;
            rt->rt_gw4 = fnhe->fnhe_gw;
        }
        if (!rt->rt_gw4) {
            rt->rt_gw4 = daddr;
            rt->rt_gw_family = AF_INET;
        }
        if (do_cache) {
            dst_hold(&rt->dst);
            *slot = rt;
            if (orig) {
                dst_dev_put(&orig->dst);
                dst_release(&orig->dst);
            }
            ret = true;
        }
        fnhe->fnhe_stamp = jiffies;
    }
    rt_spin_unlock_bh(&fnhe_lock);
    return ret;
}

static void rt_tclassid_set(u32 *tag, u32 from)
{
    // Most routes carry no class at all.
    if (!from)
        return;
    if (!(*tag & 0xffff))
        *tag |= from & 0xffff;
    if (!(*tag & 0xffff0000u))
        *tag |= from & 0xffff0000u;
}

// The route's class tags: the result's, then the input's.
[[gnu::always_inline]] static inline void rt_tclassids_set(ipv4_route *rt, const fib_result *res, u32 itag)
{
    rt_tclassid_set(&rt->dst.tclassid, res->tclassid);
    rt_tclassid_set(&rt->dst.tclassid, itag);
}

// A route nobody owns: it still needs its next-hop address, and goes on
// the uncached list.
[[gnu::always_inline]] static inline void rt_unowned_add(ipv4_route *rt, __be32 daddr)
{
    if (!rt->rt_gw4) {
        rt->rt_gw_family = AF_INET;
        rt->rt_gw4 = daddr;
    }
    rt_uncached_add(rt);
}

// The binding to an exception or the next hop's cache, and the class tags
// after it; apart, so that an uncached route's binding keeps nothing
// across a call and builds no large frame.
static noinline void rt_nexthop_bind_owned(ipv4_route *rt, __be32 daddr, const fib_result *res,
                                           nh_exception *fnhe, u32 itag, bool do_cache)
{
    const bool cached = fnhe ? rt_bind_exception(rt, fnhe, daddr, do_cache) : rt_cache_in_nexthop(res->nhc, rt);
    if (!cached)
        rt_unowned_add(rt, daddr);
    rt_tclassids_set(rt, res, itag);
}

// The binding past the gateway and the metrics' hold: every call in it is
// a tail call, so that the functions it stands in save no register and
// build no frame.
[[gnu::always_inline]] static inline void rt_nexthop_bind_rest(ipv4_route *rt, __be32 daddr, const fib_result *res,
                                                               nh_exception *fnhe, fib_info *fi, u32 itag,
                                                               bool do_cache)
{
    fib_nh_common *nhc = res->nhc;
    dst_init_metrics(&rt->dst, fi->fib_metrics, true);
    if (nhc->nhc_family == AF_INET)
        rt->dst.tclassid = container_of(nhc, fib_nh_ipv4, nh_common)->nh_tclassid;
    rt->dst.lwtstate = lwtstate_get(nhc->nhc_lwtstate);
    if (fnhe || do_cache)
        return rt_nexthop_bind_owned(rt, daddr, res, fnhe, itag, do_cache);
    // A route nobody owns (every route a header-included send makes): its
    // class tags are set before it goes on the uncached list, whose walkers
    // read only its device, so that the list's entry ends the call.
    rt_tclassids_set(rt, res, itag);
    rt_unowned_add(rt, daddr);
}

// Metrics of the route entry's own: their hold may warn (a call that is
// not the last), so it stands apart from the common binding.
static noinline void rt_nexthop_bind_metrics(ipv4_route *rt, __be32 daddr, const fib_result *res,
                                             nh_exception *fnhe, fib_info *fi, u32 itag, bool do_cache)
{
    fib_metrics_block *blk = container_of(fi->fib_metrics, fib_metrics_block, metrics[0]);
    refcount_inc(&blk->refcnt);
    rt_nexthop_bind_rest(rt, daddr, res, fnhe, fi, itag, do_cache);
}

void rt_nexthop_bind_fib(ipv4_route *rt, __be32 daddr, const fib_result *res, nh_exception *fnhe, fib_info *fi,
                         u32 itag, bool do_cache)
{
    fib_nh_common *nhc = res->nhc;
    if (nhc->nhc_gw_family && nhc->nhc_scope == RT_SCOPE_LINK) {
        rt->rt_uses_gateway = 1;
        rt->rt_gw_family = nhc->nhc_gw_family;
        if (nhc->nhc_gw_family == AF_INET)
            rt->rt_gw4 = nhc->nhc_gw.ipv4;
        else
            memcpy(rt->rt_gw6, nhc->nhc_gw.ipv6, 16);
    }
    if (fi->fib_metrics != dst_default_metrics.metrics)
        return rt_nexthop_bind_metrics(rt, daddr, res, fnhe, fi, itag, do_cache);
    rt_nexthop_bind_rest(rt, daddr, res, fnhe, fi, itag, do_cache);
}

// No next hop to bind (multicast and broadcast routes among them): apart
// from the binding, so that either is reached by a tail call.
static noinline void rt_nexthop_bind_none(ipv4_route *rt, const fib_result *res, u32 itag)
{
    rt_uncached_add(rt);
    rt_tclassids_set(rt, res, itag);
}

void rt_nexthop_bind(ipv4_route *rt, __be32 daddr, const fib_result *res, nh_exception *fnhe, fib_info *fi,
                     u16, u32 itag, bool do_cache)
{
    if (fi)
        return rt_nexthop_bind_fib(rt, daddr, res, fnhe, fi, itag, do_cache);
    return rt_nexthop_bind_none(rt, res, itag);
}

// ---------------------------------------------------------------------------
// Record-route source

void ip_route_record_source(u8 *addr, skbuff *skb, ipv4_route *rt)
{
    const u8 *iph = skb_network_header(skb);
    __be32 src;
    if (rt_is_output_route(rt)) {
        memcpy(&src, iph + 12, 4);
    } else {
        ipv4_flow_key fl4{};
        memcpy(&fl4.daddr, iph + 16, 4);
        memcpy(&fl4.saddr, iph + 12, 4);
        fl4.flowi4_tos = iph[1] & 0x1e;
        fl4.flowi4_oif = rt->dst.dev->ifindex;
        fl4.flowi4_iif = skb->dev->ifindex;
        fl4.flowi4_mark = skb->mark;
        fib_result res{};
        rcu_read_lock();
        if (!fib_route_lookup(dev_net(rt->dst.dev), &fl4, &res, 0))
            src = fib_nexthop_saddr_refresh(dev_net(rt->dst.dev), &res);
        else
            src = inet_select_addr(rt->dst.dev, rt_nexthop(rt, fl4.daddr), RT_SCOPE_UNIVERSE);
        rcu_read_unlock();
    }
    memcpy(addr, &src, 4);
}

// ---------------------------------------------------------------------------
// IP identification

struct ip_idents_table {
    atomic_t *idents;
    u32 *tstamps;
    u32 mask;
};
static constinit ip_idents_table ip_idents = {};

// The random step of a slot the clock has moved on from, apart: the
// usual reservation then builds no frame, and the step's own frame keeps
// only the elapsed ticks across the random draw. The counter's increase
// stays with the caller, shared with the usual path.
static noinline u32 ip_idents_reserve_stepped(u32 *p_tstamp, u32 old, u32 now)
{
    const u32 elapsed = now - old;
    if (!__atomic_compare_exchange_n(p_tstamp, &old, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        return 0;
    return (u32)(((u64)get_random_u32() * elapsed) >> 32);
}

// In line in the header's identifier as well: its usual case then makes
// no call but the hash's.
[[gnu::always_inline]] static inline u32 ip_idents_take(u32 hash, int segs)
{
    const u32 slot = hash & ip_idents.mask;
    atomic_t *p_id = &ip_idents.idents[slot];
    u32 *p_tstamp = &ip_idents.tstamps[slot];
    const u32 now = jiffies;
    const u32 old = __atomic_load_n(p_tstamp, __ATOMIC_RELAXED);
    u32 delta = 0;
    if (old != now)
        delta = ip_idents_reserve_stepped(p_tstamp, old, now);
    return (u32)atomic_add_return(segs + (int)delta, p_id) - (u32)segs;
}

u32 ip_idents_reserve(u32 hash, int segs) { return ip_idents_take(hash, segs); }

// The namespace's key copied out while it is being filled, apart: the
// usual path then keeps no key on its stack.
static noinline u32 ip_ident_hash_key_copy(net_namespace *net, u32 daddr, u32 saddr, u8 proto)
{
    siphash_key key;
    rt_ip_id_key_get(net, &key);
    return (u32)siphash_3u32(daddr, saddr, proto, &key);
}

void __ip_select_ident(net_namespace *net, u8 *iph, int segs)
{
    // The addresses as they lie, in one load each whatever their alignment.
    const u32 daddr = name_load32(iph + 16), saddr = name_load32(iph + 12);
    u32 hash;
    // A filled key never changes: hashed where it lies, not copied out.
    const rt_net_state *rn = rt_net(net);
    if (rn && __atomic_load_n(&rn->ip_id_key_state, __ATOMIC_ACQUIRE) == 2)
        hash = (u32)siphash_3u32_from_inline(daddr, saddr, iph[9], &rn->ip_id_state);
    else
        hash = ip_ident_hash_key_copy(net, daddr, saddr, iph[9]);
    // The identifier in network order, a byte at a time.
    const u32 id = ip_idents_take(hash, segs);
    iph[4] = (u8)(id >> 8);
    iph[5] = (u8)id;
}

// The slot table: one slot per 64 KiB of memory, 2048 to 262144 slots.
int ip_idents_init(unsigned long mem_bytes)
{
    unsigned long want = mem_bytes >> 16;
    u32 n = 2048;
    while (n < want && n < 262144)
        n <<= 1;
    void *mem = kvzalloc((size_t)n * 8, GFP_KERNEL);
    if (!mem)
        return -ENOMEM;
    ip_idents.idents = static_cast<atomic_t *>(mem);
    ip_idents.tstamps = reinterpret_cast<u32 *>(ip_idents.idents + n);
    ip_idents.mask = n - 1;
    get_random_bytes(ip_idents.idents, (size_t)n * sizeof(atomic_t));
    return 0;
}

u32 ip_idents_slots() { return ip_idents.mask + 1; }

// ---------------------------------------------------------------------------
// Per-namespace state: the exception generation, the identifier key and
// the flush setting's table.

static constinit unsigned int rt_net_id = 0;

// Null until the route layer's per-namespace state is registered.
rt_net_state *rt_net(const net_namespace *net)
{
    return rt_net_id ? static_cast<rt_net_state *>(net_generic(net, rt_net_id)) : nullptr;
}

int fnhe_genid(const net_namespace *net)
{
    const rt_net_state *rn = rt_net(net);
    return rn ? atomic_read(&rn->fnhe_genid) : 0;
}

void fnhe_genid_bump(net_namespace *net)
{
    if (rt_net_state *rn = rt_net(net))
        atomic_inc(&rn->fnhe_genid);
}

// The key is filled once: whoever claims the word writes it and publishes
// it. A caller that interrupts a fill in progress hashes under a fresh
// random key of its own, which is as good for one packet.
void rt_ip_id_key_get(net_namespace *net, siphash_key *out)
{
    rt_net_state *rn = rt_net(net);
    if (!rn) {
        get_random_bytes(out, sizeof(*out));
        return;
    }
    u32 state = __atomic_load_n(&rn->ip_id_key_state, __ATOMIC_ACQUIRE);
    if (state == 2) {
        *out = rn->ip_id_key;
        return;
    }
    get_random_bytes(out, sizeof(*out));
    u32 expected = 0;
    if (__atomic_compare_exchange_n(&rn->ip_id_key_state, &expected, 1u, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
        rn->ip_id_key = *out;
        siphash_state_init(&rn->ip_id_state, out);
        __atomic_store_n(&rn->ip_id_key_state, 2u, __ATOMIC_RELEASE);
    } else if (expected == 2) {
        *out = rn->ip_id_key;
    }
}

static int rt_genid_net_init(net_namespace *net)
{
    fib_net_state *fn = fib_net(net);
    atomic_set(&fn->rt_genid, 0);
    atomic_set(&rt_net(net)->fnhe_genid, 0);
    atomic_set(&fn->dev_addr_genid, (int)get_random_u32());
    return 0;
}

constinit pernet_ops rt_genid_ops = {
    .init = rt_genid_net_init,
    .id = &rt_net_id,
    .size = sizeof(rt_net_state),
};


void rt_lwtunnel_set_redirect(dst *d)
{
    lwtunnel_state *lws = d->lwtstate;
    if (!lws)
        return;
    if (lws->flags & LWTUNNEL_STATE_OUTPUT_REDIRECT) {
        lws->orig_output = d->output;
        d->output = lwtunnel_output;
    }
    if (lws->flags & LWTUNNEL_STATE_INPUT_REDIRECT) {
        lws->orig_input = d->input;
        d->input = lwtunnel_input;
    }
}

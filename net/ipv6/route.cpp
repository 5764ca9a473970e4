// IPv6 routes: the per-processor copies a next hop owns, the choice of a
// route and next hop in one table, and the hash bounds that spread flows
// over the siblings of a multipath route.
#include <net/ip6_route.h>
#include <net/neighbour.h>
#include <net/nexthop.h>
#include <net/ip6_fib.h>
#include <net/ip6_core_calls.h>
#include <morvu/atomic.h>
#include <morvu/bug.h>
#include <morvu/netdevice.h>
#include <uapi/route_msg.h>

namespace {

bool fib6_nh_dead(const fib6_nexthop *nh)
{
    const fib_nh_common *nhc = &nh->nh_common;
    if (nhc->nhc_flags & RTNH_F_DEAD)
        return true;
    return (nhc->nhc_flags & RTNH_F_LINKDOWN) && ip6_ignore_linkdown(nhc->nhc_dev);
}

// A live sibling's bound is its share of the 31-bit hash space so far.
void set_upper_bound(fib6_info *rt, u64 *w, u64 total)
{
    fib6_nexthop *nh = &rt->fib6_nh[0];
    int bound = -1;
    if (!fib6_nh_dead(nh)) {
        *w += (u64)nh->nh_common.nhc_weight;
        bound = (int)((((*w) << 31) + total / 2) / total) - 1;
    }
    atomic_set(&nh->nh_common.nhc_upper_bound, bound);
}

// 2 for the asked device (or when none is asked), 0 for another one
// unless the flow is strict; -1 when the gateway's neighbour is unknown
// and reachability is wanted, -3 when it is known to fail.
int fib6_nexthop_score(const fib6_nexthop *nh, u32 fib6_flags, int oif, int strict)
{
    const fib_nh_common *nhc = &nh->nh_common;
    int m = 0;
    if (!oif || (nhc->nhc_dev && nhc->nhc_dev->ifindex == oif))
        m = 2;
    if (!m && (strict & RT6_LOOKUP_F_IFACE))
        return -3;
    if ((strict & RT6_LOOKUP_F_REACHABLE) && !(fib6_flags & RTF_NONEXTHOP) && nhc->nhc_gw_family) {
        rcu_read_lock();
        neighbour *n = __neigh_lookup_noref(&nd_tbl, nhc->nhc_gw.ipv6, nhc->nhc_dev);
        int state = -1;
        if (n) {
            state = (READ_ONCE(n->nud_state) & NUD_VALID) ? 0 : -3;
        }
        rcu_read_unlock();
        if (state < 0)
            return state;
    }
    return m;
}

bool fib6_nexthop_rr_match(const fib6_nexthop *nh, u32 fib6_flags, int oif, int strict, int *mpri,
                           bool *do_rr)
{
    const fib_nh_common *nhc = &nh->nh_common;
    if (nhc->nhc_flags & RTNH_F_DEAD)
        return false;
    if ((nhc->nhc_flags & RTNH_F_LINKDOWN) && !(strict & RT6_LOOKUP_F_IGNORE_LINKSTATE) &&
        (!__in6_dev_get(nhc->nhc_dev) || ip6_ignore_linkdown(nhc->nhc_dev)))
        return false;
    int m = fib6_nexthop_score(nh, fib6_flags, oif, strict);
    bool rr = false;
    if (m == -1) {
        m = 0;
        rr = true;
    } else if (m < 0) {
        return false;
    }
    if (m > *mpri) {
        *do_rr = rr;
        *mpri = m;
        return true;
    }
    return false;
}

struct rr_nh_arg {
    u32 flags;
    int oif;
    int strict;
    int *mpri;
    bool *do_rr;
    fib6_nexthop *nh;
};

int rr_nh_cb(fib6_nexthop *nh, void *a)
{
    auto *arg = static_cast<rr_nh_arg *>(a);
    if (fib6_nexthop_rr_match(nh, arg->flags, arg->oif, arg->strict, arg->mpri, arg->do_rr)) {
        arg->nh = nh;
        return 1;
    }
    return 0;
}

bool nexthop_is_blackhole(nexthop *nh)
{
    if (nh->is_group) {
        auto *grp = static_cast<nexthop_group *>(nh->nh_info);
        if (grp->num_nh != 1)
            return false;
        nh = grp->nh_entries[0].nh;
        if (nh->is_group)
            return false;
    }
    return static_cast<nexthop_single *>(nh->nh_info)->reject_nh;
}

fib6_nexthop *nexthop_fib6_nh_of(nexthop *nh)
{
    if (nh->is_group)
        nh = static_cast<nexthop_group *>(nh->nh_info)->nh_entries[0].nh;
    return &static_cast<nexthop_single *>(nh->nh_info)->fib6_nh;
}

// One run of equal-metric routes from rt up to nomatch (exclusive);
// stops at the first route of another metric, which becomes *cont.
void fib6_rr_leaf_scan(fib6_lookup_result *res, fib6_info *rt, fib6_info *nomatch, u32 metric, int oif,
                       int strict, int *mpri, bool *do_rr, fib6_info **cont, bool limit_metric)
{
    for (; rt && rt != nomatch; rt = rt->fib6_next) {
        if (limit_metric && rt->fib6_metric != metric) {
            if (cont && !*cont)
                *cont = rt;
            return;
        }
        if (fib6_check_expired(rt))
            continue;
        if (rt->nh) {
            if (nexthop_is_blackhole(rt->nh)) {
                res->f6i = rt;
                res->nh = nexthop_fib6_nh_of(rt->nh);
                res->fib6_flags = rt->fib6_flags | RTF_REJECT;
                res->fib6_type = RTN_BLACKHOLE;
                *mpri = 3; // nothing beats it
                return;
            }
            rr_nh_arg arg{rt->fib6_flags, oif, strict, mpri, do_rr, nullptr};
            if (!nexthop_for_each_fib6_nh(rt->nh, rr_nh_cb, &arg) || !arg.nh)
                continue;
            res->nh = arg.nh;
        } else {
            if (!fib6_nexthop_rr_match(&rt->fib6_nh[0], rt->fib6_flags, oif, strict, mpri, do_rr))
                continue;
            res->nh = &rt->fib6_nh[0];
        }
        res->f6i = rt;
        res->fib6_flags = rt->fib6_flags;
        res->fib6_type = rt->fib6_type;
    }
}

void fib6_route_select_in_node(net_namespace *net, fib6_node *fn, int oif, int strict, fib6_lookup_result *res)
{
    fib6_info *null_entry = fib6_net(net)->fib6_null_entry;
    res->f6i = nullptr;
    fib6_info *leaf = rcu_dereference(fn->leaf);
    if (leaf && leaf != null_entry) {
        fib6_info *rt0 = rcu_dereference(fn->rr_ptr);
        if (!rt0)
            rt0 = leaf;
        const int key_plen = rt0->fib6_src.plen ? rt0->fib6_src.plen : rt0->fib6_dst.plen;
        if (fn->fn_bit == key_plen) {
            int mpri = -1;
            bool do_rr = false;
            fib6_info *cont = nullptr;
            const u32 metric = rt0->fib6_metric;
            fib6_rr_leaf_scan(res, rt0, nullptr, metric, oif, strict, &mpri, &do_rr, &cont, true);
            if (mpri < 3)
                fib6_rr_leaf_scan(res, leaf, rt0, metric, oif, strict, &mpri, &do_rr, &cont, true);
            if (!res->f6i && cont)
                fib6_rr_leaf_scan(res, cont, nullptr, metric, oif, strict, &mpri, &do_rr, nullptr, false);
            if (do_rr) {
                fib6_info *next = rcu_dereference(rt0->fib6_next);
                if (!next || next->fib6_metric != rt0->fib6_metric)
                    next = leaf;
                if (next != rt0) {
                    ipv6_route_table *table = rt0->fib6_table;
                    local_bh_disable();
                    spin_lock(&table->tb6_lock);
                    if (next->node)
                        fn->rr_ptr = next;
                    spin_unlock(&table->tb6_lock);
                    local_bh_enable();
                }
            }
        }
    }
    if (!res->f6i) {
        res->f6i = null_entry;
        res->nh = null_entry ? &null_entry->fib6_nh[0] : nullptr;
        res->fib6_flags = null_entry ? null_entry->fib6_flags : RTF_REJECT | RTF_NONEXTHOP;
        res->fib6_type = null_entry ? null_entry->fib6_type : RTN_UNREACHABLE;
    }
}

} // namespace

fib6_node *fib6_lookup_backtrack(fib6_node *fn, const u8 *saddr)
{
    for (;;) {
        if (fn->fn_flags & RTN_TL_ROOT)
            return nullptr;
        fib6_node *pn = rcu_dereference(fn->parent);
        fib6_node *sn = rcu_dereference(pn->subtree);
        if (sn && sn != fn)
            fn = fib6_tree_lookup(sn, nullptr, saddr);
        else
            fn = pn;
        if (fn->fn_flags & RTN_RTINFO)
            return fn;
    }
}

int fib6_table_route_select(net_namespace *net, ipv6_route_table *table, int oif, ipv6_flow_key *fl6,
                            fib6_lookup_result *res, int strict)
{
    fib6_info *null_entry = fib6_net(net)->fib6_null_entry;
    if (fl6->flowi6_flags & FLOWI_FLAG_SKIP_NH_OIF)
        oif = 0;
    rcu_read_lock();
    const u8 *saddr = (strict & RT6_LOOKUP_F_HAS_SADDR) ? fl6->saddr : nullptr;
    fib6_node *saved_fn = fib6_tree_lookup(&table->tb6_root, fl6->daddr, saddr);
    fib6_node *fn = saved_fn;
    for (;;) {
        fib6_route_select_in_node(net, fn, oif, strict, res);
        if (res->f6i != null_entry)
            break;
        fib6_node *up = fib6_lookup_backtrack(fn, fl6->saddr);
        if (up) {
            fn = up;
            continue;
        }
        if (strict & RT6_LOOKUP_F_REACHABLE) {
            // A second pass that accepts next hops of unknown reachability.
            strict &= ~RT6_LOOKUP_F_REACHABLE;
            fn = saved_fn;
            continue;
        }
        break;
    }
    rcu_read_unlock();
    return 0;
}

void ip6_rt_put_flags(ipv6_route *rt, int flags)
{
    if (!(flags & RT6_LOOKUP_F_DST_NOREF) || !list_empty(&rt->rt6i_uncached))
        dst_release(&rt->dst);
}

void fib6_multipath_rebalance(fib6_info *rt)
{
    if (!rt->fib6_nsiblings || rt->should_flush)
        return;
    fib6_node *fn = rt->node;
    fib6_info *first = nullptr;
    for (fib6_info *it = fn ? fn->leaf : nullptr; it; it = it->fib6_next) {
        if (it->fib6_metric == rt->fib6_metric && fib6_qualify_for_ecmp(it)) {
            first = it;
            break;
        }
    }
    if (WARN_ON_ONCE(!first))
        return;
    u64 total = fib6_nh_dead(&first->fib6_nh[0]) ? 0 : (u64)first->fib6_nh[0].nh_common.nhc_weight;
    for (fib6_info *s : list_items(&first->fib6_siblings, &fib6_info::fib6_siblings))
        if (!fib6_nh_dead(&s->fib6_nh[0]))
            total += (u64)s->fib6_nh[0].nh_common.nhc_weight;
    u64 w = 0;
    if (!total)
        total = 1; // every path dead: all bounds are -1 anyway
    set_upper_bound(first, &w, total);
    for (fib6_info *s : list_items(&first->fib6_siblings, &fib6_info::fib6_siblings))
        set_upper_bound(s, &w, total);
}

void fib6_nexthop_release_routes(net_namespace *, fib6_nexthop *fib6_nh)
{
    ipv6_route *pcpu = xchg(&fib6_nh->rt6i_pcpu, nullptr);
    if (!pcpu)
        return;
    // The copy holds its origin; letting go of it breaks the cycle.
    fib6_info *from = xchg(&pcpu->from, nullptr);
    fib6_info_release(from);
    dst_dev_put(&pcpu->dst);
    dst_release(&pcpu->dst);
}

void fib6_nexthop_release(fib6_nexthop *fib6_nh)
{
    rcu_read_lock();
    fib6_nexthop_exceptions_flush(fib6_nh, nullptr);
    rcu_read_unlock();
    fib6_nexthop_release_routes(nullptr, fib6_nh);
    fib_nh_common_release(&fib6_nh->nh_common);
}

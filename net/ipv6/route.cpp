// IPv6 routes: the per-processor copies a next hop owns, the choice of a
// route and next hop in one table, and the hash bounds that spread flows
// over the siblings of a multipath route.
#include <net/ip6_route.h>
#include <net/ip6_route_netlink.h>
#include <net/lwtunnel.h>
#include <net/neighbour.h>
#include <net/nexthop.h>
#include <net/flow_dissector.h>
#include <net/ip6_fib.h>
#include <net/ip6_core_calls.h>
#include <morvu/atomic.h>
#include <morvu/bug.h>
#include <morvu/netdevice.h>
#include <uapi/route_msg.h>
#include <uapi/in6.h>
#include <morvu/errno.h>
#include <net/net_namespace.h>
#include <morvu/err.h>
#include <morvu/jiffies.h>
#include <morvu/kernel.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/hardirq.h>
#include <net/xfrm.h>
#include <net/xfrm_dst.h>
#include <net/loopback.h>
#include <net/ip_tunnels.h>
#include <net/ipv6_sock.h>
#include <net/sock.h>
#include <net/addrconf.h>

namespace {

// A hop counts as dead when it is flagged so, or when its link is down and its device is set to
// ignore such links. fib6_multipath_rebalance asks this once for the weight total and again for
// each bound. Both passes must get the same answer, or the last live bound would not end at the
// top of the hash space.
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
    // A dead hop keeps -1. Hashes are 31-bit and never negative, so each hash lies above this
    // bound and fib6_path_select passes the hop over.
    int bound = -1;
    if (!fib6_nh_dead(nh)) {
        *w += (u64)nh->nh_common.nhc_weight;
        // With live weights 1 and 3 the total is 4. The first bound is ((1 << 31) + 2) / 4 - 1 =
        // 536870911 and the second ((4 << 31) + 2) / 4 - 1 = 2147483647, the largest 31-bit hash.
        // Adding half the total rounds to nearest, and the 64-bit sum keeps the shift from
        // overflowing.
        bound = (int)(((((*w) << 31) + total / 2) / total) - 1);
    }
    // fib6_path_select reads the bounds one by one and takes no lock itself, so a lookup during a
    // rebalance may see old and new bounds mixed, but each value is whole.
    atomic_set(&nh->nh_common.nhc_upper_bound, bound);
}

// 2 for the asked device (or when none is asked), 0 for another one
// unless the flow is strict; -1 when the gateway's neighbour is unknown
// and reachability is wanted, -3 when it is known to fail.
[[gnu::always_inline]] inline int fib6_nexthop_score(const fib6_nexthop *nh, u32 fib6_flags, int oif, int strict)
{
    const fib_nh_common *nhc = &nh->nh_common;
    int m = 0;
    if (!oif || (nhc->nhc_dev && nhc->nhc_dev->ifindex == oif))
        m = 2;
    // A strict flow gives up on another device here, before any neighbour is looked up.
    if (!m && (strict & RT6_LOOKUP_F_IFACE))
        return -3;
    // The neighbour matters just for hops that have a gateway. An on-link hop has no single
    // neighbour to ask about, so it keeps its device score.
    if ((strict & RT6_LOOKUP_F_REACHABLE) && !(fib6_flags & RTF_NONEXTHOP) && nhc->nhc_gw_family) {
        rcu_read_lock();
        // The entry is borrowed without a count, so its state has to be read before the read-side
        // section ends.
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

// Tells whether this hop beats the best score so far and, if it does, records the score in *mpri
// and in *do_rr whether it won with unknown reachability. The caller stores the hop itself. Both
// outputs stay untouched on false, so they describe the current winner throughout a scan.
[[gnu::always_inline]] inline bool fib6_nexthop_rr_match(const fib6_nexthop *nh, u32 fib6_flags, int oif,
                                                          int strict, int *mpri, bool *do_rr)
{
    const fib_nh_common *nhc = &nh->nh_common;
    if (nhc->nhc_flags & RTNH_F_DEAD)
        return false;
    // A link that is down disqualifies the hop when its device has no IPv6 record or is set to
    // ignore such links, unless the caller asked to disregard link state.
    if ((nhc->nhc_flags & RTNH_F_LINKDOWN) && !(strict & RT6_LOOKUP_F_IGNORE_LINKSTATE) &&
        (!__in6_dev_get(nhc->nhc_dev) || ip6_ignore_linkdown(nhc->nhc_dev)))
        return false;
    int m = fib6_nexthop_score(nh, fib6_flags, oif, strict);
    bool rr = false;
    // An unknown neighbour is still usable, but with score 0 it loses to a hop scoring 2. The flag
    // lets the node rotate, so that other routers get tried as well. Other negative scores rule
    // the hop out.
    if (m == -1) {
        m = 0;
        rr = true;
    } else if (m < 0) {
        return false;
    }
    // The comparison is strict, so of equal hops the first one scanned wins. The caller starts at
    // -1, which lets a score of 0 win when nothing better has come.
    if (m > *mpri) {
        *do_rr = rr;
        *mpri = m;
        return true;
    }
    return false;
}

// Carries the arguments of fib6_nexthop_rr_match through the next-hop iterator, which passes a
// single pointer. mpri and do_rr point at the scan's running state, so members of an object
// compete with the routes already seen.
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
        // Non-zero tells the iterator's caller that a member was taken, and rr_object_match then
        // reads it from the record.
        return 1;
    }
    return 0;
}

// A group counts as a blackhole just when it has a single member and that member is one. A larger
// group answers false here, and fib6_path_select asks again about the member it has picked.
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

// For a group this is the first member, whichever path a flow would take, so callers that care
// about the path choose the member first.
fib6_nexthop *nexthop_fib6_nh_of(nexthop *nh)
{
    if (nh->is_group)
        nh = static_cast<nexthop_group *>(nh->nh_info)->nh_entries[0].nh;
    return &static_cast<nexthop_single *>(nh->nh_info)->fib6_nh;
}

// A route through a next-hop object: its first member that scores better.
// Apart, so the inline next hop's scan keeps a small frame.
noinline fib6_nexthop *rr_object_match(fib6_info *rt, int oif, int strict, int *mpri, bool *do_rr)
{
    rr_nh_arg arg{rt->fib6_flags, oif, strict, mpri, do_rr, nullptr};
    if (!nexthop_for_each_fib6_nh(rt->nh, rr_nh_cb, &arg))
        return nullptr;
    return arg.nh;
}

// One run of equal-metric routes from rt up to nomatch (exclusive);
// stops at the first route of another metric, which becomes *cont. In
// line, so the selection keeps its state in registers.
[[gnu::always_inline]] inline void fib6_rr_leaf_scan(fib6_result *res, fib6_info *rt, fib6_info *nomatch,
                                                     u32 metric, int oif, int strict, int *mpri, bool *do_rr,
                                                     fib6_info **cont, bool limit_metric)
{
    for (; rt && rt != nomatch; rt = rt->fib6_next) {
        // Routes are grouped by metric along the list, so the first different metric ends the run.
        // An earlier *cont is kept, because the scan may run twice and the first run's stop is
        // where the next metric begins.
        if (limit_metric && rt->fib6_metric != metric) {
            if (cont && !*cont)
                *cont = rt;
            return;
        }
        if ((rt->fib6_flags & RTF_EXPIRES) && fib6_check_expired(rt))
            continue;
        if (rt->nh) {
            // A blackhole object has no device worth scoring. It ends the scan at once, and its
            // score of 3 lies above the 2 a usable hop can reach, so the caller skips the second
            // half of the run too.
            if (nexthop_is_blackhole(rt->nh)) {
                res->f6i = rt;
                res->nh = nexthop_fib6_nh_of(rt->nh);
                res->fib6_flags = rt->fib6_flags | RTF_REJECT;
                res->fib6_type = RTN_BLACKHOLE;
                *mpri = 3; // nothing beats it
                return;
            }
            fib6_nexthop *nh = rr_object_match(rt, oif, strict, mpri, do_rr);
            if (!nh)
                continue;
            res->nh = nh;
        } else {
            if (!fib6_nexthop_rr_match(&rt->fib6_nh[0], rt->fib6_flags, oif, strict, mpri, do_rr))
                continue;
            res->nh = &rt->fib6_nh[0];
        }
        // The loop does not stop here. A later route with a higher score overwrites the result, so
        // at the end it holds the best of the run.
        res->f6i = rt;
        res->fib6_flags = rt->fib6_flags;
        res->fib6_type = rt->fib6_type;
    }
}

// Picks the best route at one tree node. It starts at the node's round-robin pointer, wraps to the
// head of the list, and turns to worse metrics when the preferred one yields nothing. With no
// match the result becomes the null entry, which callers take as the sign to climb the tree. The
// caller holds the RCU read lock.
void fib6_route_select_in_node(fib6_info *null_entry, fib6_node *fn, int oif, int strict, fib6_result *res)
{
    res->f6i = nullptr;
    fib6_info *leaf = rcu_dereference(fn->leaf);
    if (leaf && leaf != null_entry) {
        fib6_info *rt0 = rcu_dereference(fn->rr_ptr);
        if (!rt0)
            rt0 = leaf;
        // The routes found at a node must have a prefix as long as the node's bit position. The
        // source prefix is measured when there is one, since such routes sit in a source subtree.
        // On a mismatch the node is treated as having no route.
        const int key_plen = rt0->fib6_src.plen ? rt0->fib6_src.plen : rt0->fib6_dst.plen;
        if (fn->fn_bit == key_plen) {
            int mpri = -1;
            bool do_rr = false;
            fib6_info *cont = nullptr;
            const u32 metric = rt0->fib6_metric;
            // Say the list is A, B, C of metric 10 and D of metric 20, with the pointer at B. This
            // scan covers B and C and leaves cont at D. The next covers A and stops before B. D is
            // looked at just if none of the three matched.
            fib6_rr_leaf_scan(res, rt0, nullptr, metric, oif, strict, &mpri, &do_rr, &cont, true);
            if (mpri < 3 && leaf != rt0)
                fib6_rr_leaf_scan(res, leaf, rt0, metric, oif, strict, &mpri, &do_rr, &cont, true);
            if (!res->f6i && cont)
                fib6_rr_leaf_scan(res, cont, nullptr, metric, oif, strict, &mpri, &do_rr, nullptr, false);
            // The winner's neighbour was unknown, so the pointer moves one route on, and the next
            // lookup starts with another router. At the end of the equal-metric run it wraps to
            // the head of the list.
            if (do_rr) {
                fib6_info *next = rcu_dereference(rt0->fib6_next);
                if (!next || next->fib6_metric != rt0->fib6_metric)
                    next = leaf;
                if (next != rt0) {
                    fib6_table *table = rt0->fib6_table;
                    local_bh_disable();
                    spin_lock(&table->tb6_lock);
                    // The scan ran without the table lock, so the route may have left the tree
                    // meanwhile. Checked under the lock, a route without a node is not stored as
                    // the new starting point.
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
        res->fib6_type = null_entry ? null_entry->fib6_type : (u8)RTN_UNREACHABLE;
    }
}

} // namespace

// Climbs from a node without a usable route to the next less specific one that carries routes, or
// returns null at the top of the table. The caller holds the RCU read lock.
fib6_node *fib6_lookup_backtrack(fib6_node *fn, const u8 *saddr)
{
    for (;;) {
        if (fn->fn_flags & RTN_TL_ROOT)
            return nullptr;
        fib6_node *pn = rcu_dereference(fn->parent);
        fib6_node *sn = rcu_dereference(pn->subtree);
        // A parent with a source subtree is entered by the source address before the parent itself
        // is tried. If fn is that subtree's own root, the subtree is done with and the climb goes
        // on to the parent.
        if (sn && sn != fn)
            fn = fib6_tree_lookup(sn, nullptr, saddr);
        else
            fn = pn;
        if (fn->fn_flags & RTN_RTINFO)
            return fn;
    }
}

// No array here: the guard would only watch the scan's few scalars.
__fast_path int fib6_table_route_select(net_namespace *net, fib6_table *table, int oif, ipv6_flow_key *fl6,
                                        fib6_result *res, int strict)
{
    // The result is never left empty: when each node fails, it holds this entry, and callers
    // compare against it to learn that there is no route.
    fib6_info *null_entry = fib6_net(net)->fib6_null_entry;
    if (fl6->flowi6_flags & FLOWI_FLAG_SKIP_NH_OIF)
        oif = 0;
    rcu_read_lock();
    // The longest match comes first. Each round that ends at the null entry climbs one step, until
    // a route is found or the root has been passed.
    fib6_node *saved_fn = fib6_tree_lookup(&table->tb6_root, fl6->daddr, fl6->saddr);
    fib6_node *fn = saved_fn;
    for (;;) {
        fib6_route_select_in_node(null_entry, fn, oif, strict, res);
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
            // The walk starts over at the longest match. With the flag cleared the score no longer
            // looks at neighbours, so even a gateway known to fail may be chosen when the
            // alternative is no route at all.
            fn = saved_fn;
            continue;
        }
        break;
    }
    rcu_read_unlock();
    return 0;
}

// The counterpart of a lookup made with the same flags. A borrowed route needs no release, with
// one exception: an uncached clone comes back counted whatever the flags say, and being on the
// uncached list is how it is recognised.
void ip6_rt_put_flags(ipv6_route *rt, int flags)
{
    if (!(flags & RT6_LOOKUP_F_DST_NOREF) || !list_empty(&rt->rt6i_uncached))
        dst_release(&rt->dst);
}

// Recomputes the hash bounds for the whole set of siblings that rt belongs to. It needs running
// whenever a weight, a member or a hop's liveness changes, since each bound depends on the total
// and on the hops before it.
void fib6_multipath_rebalance(fib6_info *rt)
{
    if (!rt->fib6_nsiblings || rt->should_flush)
        return;
    fib6_node *fn = rt->node;
    fib6_info *first = nullptr;
    // The bounds grow in list order, so the walk has to begin at the set's first route, whichever
    // member was passed in. That is the first route at the node with the same metric that
    // qualifies for multipath.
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
    // The running weight goes through the siblings in the order fib6_path_select walks them, which
    // makes the bounds of live hops ascend along that order.
    u64 w = 0;
    if (!total)
        total = 1; // every path dead: all bounds are -1 anyway
    set_upper_bound(first, &w, total);
    for (fib6_info *s : list_items(&first->fib6_siblings, &fib6_info::fib6_siblings))
        set_upper_bound(s, &w, total);
}

// Takes the cached copy out of the next hop and drops the slot's count. The exchange empties the
// slot in one step, so of two callers just one gets the copy and releases it.
void fib6_nexthop_release_routes(net_namespace *, fib6_nexthop *fib6_nh)
{
    ipv6_route *pcpu = xchg(&fib6_nh->rt6i_pcpu, nullptr);
    if (!pcpu)
        return;
    // The copy holds its origin; letting go of it breaks the cycle.
    fib6_info *from = xchg(&pcpu->from, nullptr);
    fib6_info_release(from);
    // The copy may outlive this call in a socket or a packet, so the device is let go now and does
    // not have to wait for the last user.
    dst_dev_put(&pcpu->dst);
    dst_release(&pcpu->dst);
}

// Exceptions go first, then the cached copy, and the common part last, because the first two are
// reached through the next hop that the last step takes apart.
void fib6_nexthop_release(fib6_nexthop *fib6_nh)
{
    rcu_read_lock();
    fib6_nexthop_exceptions_flush(fib6_nh, nullptr);
    rcu_read_unlock();
    fib6_nexthop_release_routes(nullptr, fib6_nh);
    fib_nh_common_release(&fib6_nh->nh_common);
}

// ---------------------------------------------------------------------------
// Route entries of the destination cache.

namespace {

// Guards the list of routes that live outside the tree. It is taken with bottom halves off, as
// routes can be added or destroyed in softirq context too.
constinit spinlock_t rt6_uncached_lock = {0};
constinit list_head rt6_uncached_head = LIST_HEAD_INIT(rt6_uncached_head);

bool addr_is_multicast(const u8 *a) { return a[0] == 0xff; }

// The error a lookup reports for each reject type. Zero means an ordinary route, and rt6_lookup
// relies on that to tell a usable result from a refusal.
int route_type_error(u8 type)
{
    switch (type) {
    case RTN_BLACKHOLE:
    case RTN_NAT:
    case RTN_XRESOLVE:
        return -EINVAL;
    case RTN_UNREACHABLE:
        return -EHOSTUNREACH;
    case RTN_PROHIBIT:
    case RTN_POLICY_FAILED:
        return -EACCES;
    case RTN_THROW:
        return -EAGAIN;
    default:
        return 0;
    }
}

int ip6_route_noroute_input(skbuff *skb) { return ip6_route_error_drop(skb, 0, IPSTATS_MIB_INNOROUTES); }
int ip6_route_prohibit_input(skbuff *skb) { return ip6_route_error_drop(skb, 1, IPSTATS_MIB_INNOROUTES); }
int ip6_route_policy_fail_input(skbuff *skb) { return ip6_route_error_drop(skb, 5, IPSTATS_MIB_INNOROUTES); }

// On output the packet may not have a device yet, so it gets the route's before the drop, which
// reports the error to the sender.
int error_output(skbuff *skb, u8 code)
{
    skb->dev = skb_dst(skb)->dev;
    return ip6_route_error_drop(skb, code, IPSTATS_MIB_OUTNOROUTES);
}
int ip6_route_noroute_output(net_namespace *, sock *, skbuff *skb) { return error_output(skb, 0); }
int ip6_route_prohibit_output(net_namespace *, sock *, skbuff *skb) { return error_output(skb, 1); }
int ip6_route_policy_fail_output(net_namespace *, sock *, skbuff *skb) { return error_output(skb, 5); }

int ipv6_route_discard_input(skbuff *skb) { return dst_discard_out(&init_net, nullptr, skb); }

// Gives a reject route its pair of drop handlers. Blackholes discard silently, while the others
// answer with an ICMPv6 unreachable whose code tells prohibited and policy failures apart. Types
// without a case of their own, such as throw, are answered as no route.
void set_reject_handlers(ipv6_route *rt, u8 type)
{
    switch (type) {
    case RTN_BLACKHOLE:
        rt->dst.input = ipv6_route_discard_input;
        rt->dst.output = dst_discard_out;
        break;
    case RTN_PROHIBIT:
        rt->dst.input = ip6_route_prohibit_input;
        rt->dst.output = ip6_route_prohibit_output;
        break;
    case RTN_POLICY_FAILED:
        rt->dst.input = ip6_route_policy_fail_input;
        rt->dst.output = ip6_route_policy_fail_output;
        break;
    default:
        rt->dst.input = ip6_route_noroute_input;
        rt->dst.output = ip6_route_noroute_output;
        break;
    }
}

// The origin's tree node serial number, or 0 outside any tree.
u32 origin_cookie(const ipv6_route *rt)
{
    const fib6_info *from = rcu_dereference(rt->from);
    const fib6_node *fn = from ? rcu_dereference(from->node) : nullptr;
    return fn ? (u32)READ_ONCE(fn->fn_sernum) : 0;
}

// The low bits of the metrics word carry flags, so they are masked off before the word is used as
// a pointer. The block is freed with its last user, and may be shared by the origin and several
// copies.
void metrics_block_put(unsigned long m)
{
    auto *block = container_of(reinterpret_cast<u32 *>(m & ~DST_METRICS_FLAGS), dst_metrics, metrics[0]);
    if (refcount_dec_and_test(&block->refcnt))
        kfree(block);
}

// The generic copy; it drops the count on the origin's shared block
// itself once the route has its own.
u32 *ipv6_route_cow_metrics(dst *d, unsigned long old) { return dst_cow_metrics_generic(d, old); }

} // namespace

// Returns a route with one count, which belongs to the caller. The obsolete value makes holders of
// the route ask ipv6_route_check before they use it again. Null means that the allocation failed.
ipv6_route *ip6_dst_alloc(net_namespace *net, net_device *dev, int flags)
{
    dst *d = dst_alloc(&fib6_net(net)->ip6_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, (unsigned short)flags);
    if (!d)
        return nullptr;
    auto *rt = container_of(d, ipv6_route, dst);
    // dst_alloc has set up the generic head, so just the IPv6 part behind it is cleared. The list
    // head comes after the clearing, because an empty list, not a zeroed one, is what marks a
    // route as not tracked.
    memset(reinterpret_cast<u8 *>(rt) + sizeof(struct dst), 0, sizeof(*rt) - sizeof(struct dst));
    INIT_LIST_HEAD(&rt->rt6i_uncached);
    atomic_inc(&fib6_net(net)->rt6_stats->fib_rt_alloc);
    return rt;
}

// Fills a fresh route from a lookup result: handlers by type, then prefix, interface record,
// gateway and metrics. The caller must already hold a count on the fib entry, as the copy takes
// that count over and ipv6_route_destroy gives it back.
void ipv6_route_copy_init(ipv6_route *rt, const fib6_result *res)
{
    fib6_info *f6i = res->f6i;
    const fib_nh_common *nhc = &res->nh->nh_common;
    if (res->fib6_flags & RTF_REJECT) {
        rt->dst.error = (short)route_type_error(res->fib6_type);
        set_reject_handlers(rt, res->fib6_type);
    } else {
        rt->dst.error = 0;
        rt->dst.output = ip6_output;
        // Local and anycast types are tested before multicast, so the route's type decides first
        // and the destination prefix just separates multicast delivery from forwarding.
        if (res->fib6_type == RTN_LOCAL || res->fib6_type == RTN_ANYCAST)
            rt->dst.input = ip6_input;
        else if (addr_is_multicast(f6i->fib6_dst.addr))
            rt->dst.input = ip6_mc_input;
        else
            rt->dst.input = ip6_forward;
        if (nhc->nhc_lwtstate) {
            // The encapsulation takes over the redirected handlers.
            lwtunnel_state *lws = lwtstate_get(nhc->nhc_lwtstate);
            rt->dst.lwtstate = lws;
            // The normal handler is saved before it is replaced, so that the encapsulation can
            // pass the packet on to it afterwards.
            if (lws->flags & LWTUNNEL_STATE_OUTPUT_REDIRECT) {
                lws->orig_output = rt->dst.output;
                rt->dst.output = lwtunnel_output;
            }
            if (lws->flags & LWTUNNEL_STATE_INPUT_REDIRECT) {
                lws->orig_input = rt->dst.input;
                rt->dst.input = lwtunnel_input;
            }
        }
        rt->dst.lastuse = jiffies;
    }
    rt->rt6i_dst = f6i->fib6_dst;
    inet6_dev *idev = nhc->nhc_dev ? __in6_dev_get(nhc->nhc_dev) : nullptr;
    if (idev)
        in6_dev_hold(idev);
    rt->rt6i_idev = idev;
    rt->rt6i_flags = res->fib6_flags;
    // The flag is set from the next hop itself, because neigh_key_of reads it to decide whether
    // the gateway is the address to resolve.
    if (nhc->nhc_gw_family) {
        ipv6_addr_copy(rt->rt6i_gateway, nhc->nhc_gw.ipv6);
        rt->rt6i_flags |= RTF_GATEWAY;
    }
    // The caller's reference on the entry becomes the copy's.
    rt->rt6i_flags &= ~RTF_EXPIRES;
    rcu_assign_pointer(rt->from, f6i);
    dst_init_metrics(&rt->dst, f6i->fib6_metrics->metrics, true);
    // The copy shares the entry's metrics and counts itself as a user of the block. The default
    // block is static and uncounted, and without the flag ipv6_route_destroy leaves it alone.
    if (f6i->fib6_metrics != &dst_default_metrics) {
        rt->dst._metrics |= DST_METRICS_REFCOUNTED;
        refcount_inc(&f6i->fib6_metrics->refcnt);
    }
    rt->rt6i_src = f6i->fib6_src;
}

// Always returns a counted route. If the entry is already going away or memory runs out, it is the
// namespace's null entry, so callers need no null check and see the failure in the route's error.
ipv6_route *ipv6_route_from_result(const fib6_result *res)
{
    fib6_info *f6i = res->f6i;
    net_device *dev = res->nh->nh_common.nhc_dev;
    // Results without a device come from reject entries of this system.
    net_namespace *net = dev ? dev_net(dev) : &init_net;
    if (fib6_info_hold_safe(f6i)) {
        int flags = 0;
        if (f6i->dst_nocount)
            flags |= DST_NOCOUNT;
        if (f6i->dst_nopolicy)
            flags |= DST_NOPOLICY;
        ipv6_route *rt = ip6_dst_alloc(net, dev, flags);
        if (rt) {
            ipv6_route_copy_init(rt, res);
            return rt;
        }
        // The count taken for the copy has no owner when the allocation fails, so it is returned
        // before falling back.
        fib6_info_release(f6i);
    }
    ipv6_route *null_rt = fib6_net(net)->ip6_null_entry;
    dst_hold(&null_rt->dst);
    return null_rt;
}

net_device *ip6_route_result_dev(const fib6_result *res)
{
    net_device *dev = res->nh->nh_common.nhc_dev;
    if (res->fib6_flags & (RTF_LOCAL | RTF_ANYCAST)) {
        // No layer-3 master devices here: local and anycast copies use the
        // loopback device.
        if (dev)
            dev = dev_net(dev)->loopback_dev;
    }
    return dev;
}

// Makes a route for one single destination, with a count of its own on the fib entry. Unlike
// ipv6_route_from_result it returns null on failure and leaves the fallback to the caller.
ipv6_route *ipv6_route_clone(const fib6_result *res, const u8 *daddr, const u8 *saddr)
{
    fib6_info *f6i = res->f6i;
    if (!fib6_info_hold_safe(f6i))
        return nullptr;
    net_device *dev = ip6_route_result_dev(res);
    ipv6_route *rt = dev ? ip6_dst_alloc(dev_net(dev), dev, 0) : nullptr;
    if (!rt) {
        fib6_info_release(f6i);
        return nullptr;
    }
    ipv6_route_copy_init(rt, res);
    rt->rt6i_flags |= RTF_CACHE;
    ipv6_addr_copy(rt->rt6i_dst.addr, daddr);
    rt->rt6i_dst.plen = 128;
    // On-link routes alone get this treatment. Behind a gateway neither the anycast test nor the
    // narrowed source says anything about the next hop.
    if (!(res->fib6_flags & RTF_NONEXTHOP) && !res->nh->nh_common.nhc_gw_family) {
        // A destination equal to the prefix itself, with all host bits zero, is the subnet-router
        // anycast address. For a /64 route that means the low 64 bits are zero. A /128 route has
        // no host bits, so there the equality proves nothing.
        if (f6i->fib6_dst.plen != 128 && !memcmp(f6i->fib6_dst.addr, daddr, 16))
            rt->rt6i_flags |= RTF_ANYCAST;
        if (rt->rt6i_src.plen && saddr) {
            ipv6_addr_copy(rt->rt6i_src.addr, saddr);
            rt->rt6i_src.plen = 128;
        }
    }
    return rt;
}

// Puts a route on the list of those no tree node leads to, so that a device going away can still
// find it. The caller raises the uncached count itself, and rt6_uncached_untrack lowers it again.
void rt6_uncached_track(ipv6_route *rt)
{
    rt->rt6i_uncached_list = &rt6_uncached_head;
    local_bh_disable();
    spin_lock(&rt6_uncached_lock);
    list_add_tail(&rt->rt6i_uncached, &rt6_uncached_head);
    spin_unlock(&rt6_uncached_lock);
    local_bh_enable();
}

// Copies outside the tree still hold the device; they move to the
// blackhole device so that it can go (the loopback may be going too).
void rt6_uncached_list_flush_dev(net_device *dev)
{
    if (dev == dev_net(dev)->loopback_dev)
        return;
    local_bh_disable();
    spin_lock(&rt6_uncached_lock);
    // The lock is held over the whole walk. A route being destroyed takes the same lock to leave
    // the list, so no entry can vanish under the loop.
    for (ipv6_route *rt : list_items(&rt6_uncached_head, &ipv6_route::rt6i_uncached)) {
        if (rt->rt6i_idev && rt->rt6i_idev->ifdev == dev)
            ipv6_route_ifdown(&rt->dst, dev, 1);
        if (rt->dst.dev == dev) {
            // The uncached count follows the device's namespace, which
            // untracking reads.
            atomic_dec(&fib6_net(dev_net(dev))->rt6_stats->fib_rt_uncache);
            // The new device is held before the old one is let go below, and the uncached count
            // moves with it, so untracking later lowers the counter of the namespace that was
            // raised here.
            dev_hold(blackhole_netdev);
            rt->dst.dev = blackhole_netdev;
            if (blackhole_netdev)
                atomic_inc(&fib6_net(dev_net(blackhole_netdev))->rt6_stats->fib_rt_uncache);
            dev_put(dev);
        }
    }
    spin_unlock(&rt6_uncached_lock);
    local_bh_enable();
}

void rt6_uncached_untrack(ipv6_route *rt)
{
    // Routes that were never tracked still have the empty list head set at allocation. They leave
    // here without taking the lock, which is the usual case on destruction.
    if (list_empty(&rt->rt6i_uncached))
        return;
    local_bh_disable();
    spin_lock(&rt6_uncached_lock);
    list_del_init(&rt->rt6i_uncached);
    spin_unlock(&rt6_uncached_lock);
    local_bh_enable();
    if (rt->dst.dev)
        atomic_dec(&fib6_net(dev_net(rt->dst.dev))->rt6_stats->fib_rt_uncache);
}

// A route with a timer of its own is judged by that timer alone. Otherwise it lasts as long as its
// origin, and it also counts as expired once it has been marked obsolete. With neither timer nor
// origin it does not expire.
bool ipv6_route_expired(const ipv6_route *rt)
{
    if (rt->rt6i_flags & RTF_EXPIRES)
        return time_after((u32)jiffies, rt->dst.expires);
    const fib6_info *from = rcu_dereference(rt->from);
    if (from)
        return rt->dst.obsolete != DST_OBSOLETE_FORCE_CHK || fib6_check_expired(from);
    return false;
}

// The value a holder stores next to the route and later hands to ipv6_route_check. Copies made
// through a next-hop object use the namespace's serial number, others the serial of their origin's
// tree node.
u32 ipv6_route_cookie(const ipv6_route *rt)
{
    if (rt->sernum)
        return (u32)rt->sernum;
    return origin_cookie(rt);
}

// Returns the route if it may still be used, or null if the holder has to look it up again.
// Changing a serial number is therefore enough to invalidate cached routes, without searching for
// their holders.
dst *ipv6_route_check(dst *d, u32 cookie)
{
    auto *rt = container_of(d, ipv6_route, dst);
    if (rt->sernum) {
        net_namespace *net = dev_net(d->dev);
        // The cookie is not consulted here. A route with its own serial is valid as long as the
        // namespace's serial has not moved since the route was made.
        return rt->sernum == atomic_read(&fib6_net(net)->fib6_sernum) ? d : nullptr;
    }
    rcu_read_lock();
    const fib6_info *from = rcu_dereference(rt->from);
    dst *ret = nullptr;
    if (from) {
        const fib6_node *fn = rcu_dereference(from->node);
        // An origin that has left the tree has no node. The test for the node keeps a stored
        // cookie of 0, which also means no node, from passing as a match.
        const bool node_ok = fn && (u32)READ_ONCE(fn->fn_sernum) == cookie;
        if (!(rt->rt6i_flags & RTF_PCPU) && list_empty(&rt->rt6i_uncached)) {
            if (node_ok && !ipv6_route_expired(rt))
                ret = d;
        } else {
            // Per-processor copies and uncached routes have to pass both clocks, their own timer
            // if they have one and the origin's. An exception route with its own timer is judged
            // by that timer alone.
            const bool own_ok = !(rt->rt6i_flags & RTF_EXPIRES) || !time_after((u32)jiffies, d->expires);
            if (own_ok && d->obsolete == DST_OBSOLETE_FORCE_CHK && node_ok && !fib6_check_expired(from))
                ret = d;
        }
    }
    rcu_read_unlock();
    return ret;
}

// A route's own MTU metric comes first, then the interface's setting, then 1280, the smallest MTU
// IPv6 allows. The cap of 65575 is the largest payload, 65535, plus the 40-byte header. Room for
// an encapsulation is taken off last.
unsigned int ipv6_route_mtu(const dst *d)
{
    auto *rt = container_of(const_cast<dst *>(d), ipv6_route, dst);
    unsigned int mtu = dst_metric_raw(d, RTAX_MTU);
    if (!mtu)
        mtu = rt->rt6i_idev ? (u32)rt->rt6i_idev->settings.mtu6 : 1280;
    mtu = min(mtu, 65575u);
    return lwtunnel_mtu_less_headroom(d->lwtstate, mtu);
}

unsigned int ipv6_route_default_advmss(const dst *d)
{
    const net_device *dev = d->dev;
    // 60 bytes are the IPv6 header of 40 and the TCP header of 20. An MTU of 1500 gives an
    // advertised segment size of 1440.
    unsigned int mtu = dst_mtu(d) - 60;
    const unsigned int min_advmss = dev ? (unsigned int)fib6_net(dev_net(dev))->ip6_rt_min_advmss : 1220;
    if (mtu < min_advmss)
        mtu = min_advmss;
    // 65535 means "as large as the path allows".
    if (mtu > 65535 - 20)
        mtu = 65535;
    return mtu;
}

// Runs when the last count is gone and gives back what ipv6_route_copy_init took: metrics,
// interface record and the fib entry. Untracking has to happen here as well, or the uncached list
// would keep a pointer to freed memory.
void ipv6_route_destroy(dst *d)
{
    auto *rt = container_of(d, ipv6_route, dst);
    const unsigned long m = d->_metrics;
    // Shared blocks carry the read-only flag as well, so the counted case is tested first. The
    // static defaults are read-only and uncounted, and neither branch touches them.
    if (m & DST_METRICS_REFCOUNTED)
        metrics_block_put(m);
    else if (!(m & DST_METRICS_READ_ONLY))
        kfree(reinterpret_cast<void *>(m & ~DST_METRICS_FLAGS)); // a private copy
    d->_metrics = 0;
    rt6_uncached_untrack(rt);
    if (rt->rt6i_idev) {
        in6_dev_put(rt->rt6i_idev);
        rt->rt6i_idev = nullptr;
    }
    fib6_info *from = xchg(&rt->from, nullptr);
    fib6_info_release(from);
}

// Moves the route's interface record to the loopback device, so that the departing device's record
// can be freed while the route is still in use. The new record is held before the old one is
// dropped. Without a loopback record the route stays as it is.
void ipv6_route_ifdown(dst *d, net_device *dev, int)
{
    auto *rt = container_of(d, ipv6_route, dst);
    inet6_dev *idev = rt->rt6i_idev;
    net_device *loopback = dev_net(dev)->loopback_dev;
    if (!idev || idev->ifdev == loopback)
        return;
    inet6_dev *lo_idev = loopback ? __in6_dev_get(loopback) : nullptr;
    if (!lo_idev)
        return;
    in6_dev_hold(lo_idev);
    rt->rt6i_idev = lo_idev;
    in6_dev_put(idev);
}

// The common end of packets that hit a reject route: count, tell the sender, free the packet. It
// consumes skb, so handlers return straight after it.
int ip6_route_error_drop(skbuff *skb, u8 code, int ipstats_mib_noroutes)
{
    dst *d = skb_dst(skb);
    auto *rt = container_of(d, ipv6_route, dst);
    net_device *dev = d->dev;
    net_namespace *net = dev ? dev_net(dev) : &init_net;
    inet6_dev *idev = rt->rt6i_idev;
    // Reject routes point at the loopback device, which says nothing about where the packet came
    // in. The drop is counted on the receiving interface instead, found by its index.
    if (dev && dev == net->loopback_dev) {
        net_device *in = dev_get_by_index_rcu(net, skb->iif);
        idev = in ? __in6_dev_get(in) : nullptr;
    }
    int field = ipstats_mib_noroutes;
    // Offset 24 in the IPv6 header is the destination address. A received packet for the all-zero
    // address is counted as an address error and not as a missing route.
    if (field == IPSTATS_MIB_INNOROUTES) {
        static constexpr u8 any[16] = {};
        if (!memcmp(skb_network_header(skb) + 24, any, 16))
            field = IPSTATS_MIB_INADDRERRORS;
    }
    ip6_stats_inc(net, idev, field);
    icmp6_send(skb, 1 /* destination unreachable */, code, 0, nullptr, nullptr);
    kfree_skb(skb);
    return 0;
}

namespace {
neighbour *ipv6_route_neigh_lookup(const dst *d, skbuff *skb, const void *daddr);
void ipv6_route_confirm_neigh(const dst *d, const void *daddr);
dst *ipv6_route_negative_advice(dst *d);
void ipv6_route_link_failure(skbuff *skb);
} // namespace

constinit dst_family_ops ip6_dst_ops_template = {
    .family = AF_INET6,
    .gc_thresh = 1024,
    .gc = ipv6_route_gc,
    .check = ipv6_route_check,
    .default_advmss = ipv6_route_default_advmss,
    .mtu = ipv6_route_mtu,
    .cow_metrics = ipv6_route_cow_metrics,
    .destroy = ipv6_route_destroy,
    .ifdown = ipv6_route_ifdown,
    .negative_advice = ipv6_route_negative_advice,
    .link_failure = ipv6_route_link_failure,
    .update_pmtu = ipv6_route_update_pmtu,
    .redirect = ipv6_route_redirect,
    .local_out = __ip6_local_out,
    .neigh_lookup = ipv6_route_neigh_lookup,
    .confirm_neigh = ipv6_route_confirm_neigh,
    .kmem_cachep = nullptr,
    .entries = {},
};

// Discard routes copied from a route: every packet sent or received on
// them is dropped, and nothing in them can be learned or changed.
constinit dst_family_ops ip6_dst_blackhole_ops = {
    .family = AF_INET6,
    .gc_thresh = 0,
    .gc = nullptr,
    .check = ipv6_route_check,
    .default_advmss = ipv6_route_default_advmss,
    .mtu = dst_blackhole_mtu,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = ipv6_route_destroy,
    .ifdown = nullptr,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = dst_blackhole_update_pmtu,
    .redirect = dst_blackhole_redirect,
    .local_out = nullptr,
    .neigh_lookup = ipv6_route_neigh_lookup,
    .confirm_neigh = nullptr,
    .kmem_cachep = nullptr,
    .entries = {},
};

// Replaces dst_orig by a route that drops everything but keeps its addresses and metrics. It
// consumes the caller's count on dst_orig on failure too, so the caller must go on with the return
// value, which is an error pointer and not null when memory runs out.
dst *ipv6_route_blackhole_copy(net_namespace *net, dst *dst_orig)
{
    const auto *ort = container_of(dst_orig, ipv6_route, dst);
    net_device *lo = net->loopback_dev;
    dst *d = ip6_dst_blackhole_ops.kmem_cachep ? dst_alloc(&ip6_dst_blackhole_ops, lo, 1, DST_OBSOLETE_DEAD, 0)
                                               : nullptr;
    if (d) {
        auto *rt = container_of(d, ipv6_route, dst);
        memset(reinterpret_cast<u8 *>(rt) + sizeof(struct dst), 0, sizeof(*rt) - sizeof(struct dst));
        INIT_LIST_HEAD(&rt->rt6i_uncached);
        atomic_inc(&fib6_net(net)->rt6_stats->fib_rt_alloc);
        d->__use = 1;
        d->input = ipv6_route_discard_input;
        d->output = dst_discard_out;
        // The copy keeps the original's metrics (its MTU above all) in a
        // block of its own; without one it keeps the shared zeros.
        if (u32 *m = dst_metrics_write_ptr(d))
            memcpy(m, dst_metrics_ptr(dst_orig), RTAX_MAX_METRICS * sizeof(u32));
        rt->rt6i_idev = lo ? in6_dev_get(lo) : nullptr;
        ipv6_addr_copy(rt->rt6i_gateway, ort->rt6i_gateway);
        // The copy sits in no next hop's slot, so it must not carry the per-processor mark. It has
        // no origin either, and ipv6_route_check therefore refuses it each time.
        rt->rt6i_flags = ort->rt6i_flags & ~RTF_PCPU;
        rt->rt6i_dst = ort->rt6i_dst;
        rt->rt6i_src = ort->rt6i_src;
    }
    dst_release(dst_orig);
    return d ? d : ERR_PTR<dst>(-ENOMEM);
}

// Has to run before the first namespace is set up, since ip6_route_net_state_init copies the
// template together with its cache pointer. A second call finds the cache and does nothing.
int ip6_route_cache_init()
{
    if (ip6_dst_ops_template.kmem_cachep)
        return 0;
    kmem_cache *c = kmem_cache_create("ip6_dst_cache", sizeof(ipv6_route), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!c)
        return -ENOMEM;
    ip6_dst_ops_template.kmem_cachep = c;
    ip6_dst_blackhole_ops.kmem_cachep = c;
    return 0;
}

namespace {

void unbind_idev(ipv6_route *rt)
{
    if (rt && rt->rt6i_idev) {
        in6_dev_put(rt->rt6i_idev);
        rt->rt6i_idev = nullptr;
    }
}

// Builds one of a namespace's permanent reject routes. It comes from kzalloc and not from the
// route cache, so ip6_route_net_state_exit frees it with kfree. Its first count stays with the
// namespace, and the device is filled in once the loopback exists.
ipv6_route *reject_route_new(net_namespace *net, int error, u8 type)
{
    // All-zero is the head's initial state.
    auto *rt = static_cast<ipv6_route *>(kzalloc(sizeof(ipv6_route), GFP_KERNEL));
    if (!rt)
        return nullptr;
    rt->dst.ops = &fib6_net(net)->ip6_dst_ops;
    atomic_set(&rt->dst.__refcnt, 1);
    rt->dst.__use = 1;
    rt->dst.obsolete = DST_OBSOLETE_FORCE_CHK;
    rt->dst.error = (short)error;
    set_reject_handlers(rt, type);
    rt->rt6i_flags = RTF_REJECT | RTF_NONEXTHOP;
    dst_init_metrics(&rt->dst, dst_default_metrics.metrics, true);
    INIT_LIST_HEAD(&rt->rt6i_uncached);
    return rt;
}

} // namespace

int ip6_route_net_state_init(net_namespace *net)
{
    fib6_net_state *st = fib6_net(net);
    st->ip6_dst_ops = ip6_dst_ops_template;
    st->ip6_dst_ops.entries = {};
    ipv6_route_settings_init(st);
    fib6_info *null_entry = fib6_info_new(GFP_KERNEL, true);
    st->ip6_null_entry = reject_route_new(net, -ENETUNREACH, RTN_UNREACHABLE);
    st->ip6_prohibit_entry = reject_route_new(net, -EACCES, RTN_PROHIBIT);
    st->ip6_policy_failed_entry = reject_route_new(net, -EACCES, RTN_POLICY_FAILED);
    st->ip6_blk_hole_entry = reject_route_new(net, -EINVAL, RTN_BLACKHOLE);
    // The allocations are checked together. The fib entry is released by hand because the state
    // does not point to it yet, while the exit function copes with whichever reject routes are
    // missing.
    if (!null_entry || !st->ip6_null_entry || !st->ip6_prohibit_entry || !st->ip6_policy_failed_entry ||
        !st->ip6_blk_hole_entry) {
        fib6_info_release(null_entry);
        ip6_route_net_state_exit(net);
        return -ENOMEM;
    }
    null_entry->fib6_flags = RTF_REJECT | RTF_NONEXTHOP;
    null_entry->fib6_protocol = 2;
    // The largest metric there is, so as a route it is preferred to no other.
    null_entry->fib6_metric = 0xffffffff;
    null_entry->fib6_type = RTN_UNREACHABLE;
    st->fib6_null_entry = null_entry;
    return 0;
}

// Also serves as the cleanup of a failed ip6_route_net_state_init, so each pointer may be null.
// Clearing them afterwards keeps a later unbind or bind from touching freed routes.
void ip6_route_net_state_exit(net_namespace *net)
{
    fib6_net_state *st = fib6_net(net);
    ipv6_route *const rejects[] = {st->ip6_null_entry, st->ip6_prohibit_entry, st->ip6_policy_failed_entry,
                                   st->ip6_blk_hole_entry};
    for (ipv6_route *rt : rejects)
        unbind_idev(rt);
    kfree(st->ip6_null_entry);
    kfree(st->ip6_prohibit_entry);
    kfree(st->ip6_policy_failed_entry);
    kfree(st->ip6_blk_hole_entry);
    st->ip6_null_entry = st->ip6_prohibit_entry = st->ip6_policy_failed_entry = st->ip6_blk_hole_entry = nullptr;
    if (st->fib6_null_entry) {
        // Its device pointer is not a held one.
        st->fib6_null_entry->fib6_nh[0].nh_common.nhc_dev = nullptr;
        fib6_info_release(st->fib6_null_entry);
    }
    st->fib6_null_entry = nullptr;
}

// ---------------------------------------------------------------------------
// Per-table lookup with the per-processor copy and path choice.

namespace {

// Used where there is no packet to read, as for locally generated traffic. The addresses, flow
// label and protocol come from the flow, and ports are left for the caller to add.
void keys_from_flow(flow_key_set *keys, const ipv6_flow_key *fl6)
{
    keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
    ipv6_addr_copy(keys->addrs.v6addrs.src, fl6->saddr);
    ipv6_addr_copy(keys->addrs.v6addrs.dst, fl6->daddr);
    keys->tags.flow_label = ipv6_flow_key_flowlabel(fl6);
    keys->basic.ip_proto = fl6->flowi6_proto;
}

void dissect_all(const skbuff *skb, flow_key_set *keys, unsigned int flags)
{
    // Cleared first, because the dissector fills in just what it finds and the rest would
    // otherwise feed stack contents into the hash.
    memset(keys, 0, sizeof(*keys));
    (void)__skb_flow_dissect(nullptr, skb, &flow_keys_dissector, keys, nullptr, 0, 0, 0, flags);
}

} // namespace

// An ICMPv6 error hashes as the packet it quotes, so that it follows the
// flow it reports on.
void ip6_multipath_inner_keys(const skbuff *skb, flow_key_set *keys, const flow_key_set *given)
{
    // The 88 bytes tested below are the outer header of 40, the ICMPv6 header of 8 and the quoted
    // header of 40. A shorter or paged packet is read piece by piece through the local copies.
    const int nhoff = skb_network_offset(skb);
    // Headers in the linear part are read where they lie.
    const bool linear = nhoff >= 0 && (unsigned int)nhoff + 88 <= skb_headlen(skb);
    u8 hdr_copy[40];
    const u8 *hdr = linear ? skb->data + nhoff : hdr_copy;
    if (!linear && skb_copy_bits(skb, nhoff, hdr_copy, 40))
        return;
    keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
    u8 icmp_copy[8];
    u8 inner_copy[40];
    const u8 *icmp = linear ? hdr + 40 : icmp_copy;
    const u8 *inner = linear ? hdr + 48 : inner_copy;
    // Types 1 to 4 are the ICMPv6 errors: unreachable, too big, time exceeded and parameter
    // problem. If the quoted header cannot be read in full, the packet is hashed by its own
    // addresses like any other.
    if (hdr[6] == NEXTHDR_ICMP && (linear || !skb_copy_bits(skb, nhoff + 40, icmp_copy, 8)) && icmp[0] >= 1 &&
        icmp[0] <= 4 && (linear || !skb_copy_bits(skb, nhoff + 48, inner_copy, 40))) {
        ipv6_addr_copy(keys->addrs.v6addrs.src, inner + 8);
        ipv6_addr_copy(keys->addrs.v6addrs.dst, inner + 24);
        keys->tags.flow_label = get_unaligned<u32>(inner) & cpu_to_be32(0x000fffffu);
        keys->basic.ip_proto = inner[6];
        return;
    }
    if (given) {
        keys->addrs.v6addrs = given->addrs.v6addrs;
        keys->tags.flow_label = given->tags.flow_label;
        keys->basic.ip_proto = given->basic.ip_proto;
        return;
    }
    ipv6_addr_copy(keys->addrs.v6addrs.src, hdr + 8);
    ipv6_addr_copy(keys->addrs.v6addrs.dst, hdr + 24);
    keys->tags.flow_label = get_unaligned<u32>(hdr) & cpu_to_be32(0x000fffffu);
    keys->basic.ip_proto = hdr[6];
}

// Returns a 31-bit hash under the namespace's policy: 0 uses addresses, flow label and protocol, 1
// addresses, ports and protocol, 2 what the dissector finds inside an encapsulation. The unused
// keys stay zero, so under an unknown policy all flows hash alike and keep to one path.
u32 ip6_multipath_flow_hash(const net_namespace *net, const ipv6_flow_key *fl6, const skbuff *skb,
                            flow_key_set *flkeys)
{
    flow_key_set keys{};
    switch (fib6_net(net)->multipath_hash_policy) {
    case 0:
        if (skb)
            ip6_multipath_inner_keys(skb, &keys, flkeys);
        else
            keys_from_flow(&keys, fl6);
        break;
    case 1:
        if (skb) {
            // A transport-level hash already on the packet spares the dissection. It is shifted
            // like the computed one, so that both fit the bounds' 31-bit range.
            if (skb->hash_l4)
                return skb->hash >> 1;
            flow_key_set local;
            if (!flkeys) {
                dissect_all(skb, &local, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
                flkeys = &local;
            }
            keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
            keys.addrs.v6addrs = flkeys->addrs.v6addrs;
            keys.ports = flkeys->ports;
            keys.basic.ip_proto = flkeys->basic.ip_proto;
        } else {
            keys_from_flow(&keys, fl6);
            // The flow label is left out so that this policy depends on the same fields with and
            // without a packet.
            keys.tags.flow_label = 0;
            keys.ports.src = fl6->uli.ports.sport;
            keys.ports.dst = fl6->uli.ports.dport;
        }
        break;
    case 2:
        if (skb) {
            flow_key_set local;
            if (!flkeys) {
                dissect_all(skb, &local, 0);
                flkeys = &local;
            }
            if (flkeys->control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS) {
                keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
                keys.addrs.v4addrs = flkeys->addrs.v4addrs;
            } else if (flkeys->control.addr_type == FLOW_DISSECTOR_KEY_IPV6_ADDRS) {
                keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
                keys.addrs.v6addrs = flkeys->addrs.v6addrs;
                keys.tags.flow_label = flkeys->tags.flow_label;
                keys.basic.ip_proto = flkeys->basic.ip_proto;
            } else {
                ip6_multipath_inner_keys(skb, &keys, flkeys);
            }
        } else {
            keys_from_flow(&keys, fl6);
        }
        break;
    default:
        break;
    }
    // Dropping one bit keeps the value non-negative as an int, which the signed comparison with
    // the upper bounds, and their -1 for dead hops, depends on.
    return flow_hash_from_keys(&keys) >> 1;
}

// Settles which path of a multipath route the flow takes and writes it to res. The hash is kept in
// fl6, so later lookups with the same flow take the same path. A plain route without siblings, or
// one already matched by device, keeps its own next hop.
void fib6_path_select(net_namespace *net, fib6_result *res, ipv6_flow_key *fl6, int oif, bool have_oif_match,
                      const skbuff *skb, int strict)
{
    fib6_info *match = res->f6i;
    if (!match->nh && (!match->fib6_nsiblings || have_oif_match))
        goto out;
    if (match->nh && have_oif_match && res->nh)
        return;
    if (!fl6->mp_hash && (!match->nh || nexthop_is_multipath(match->nh)))
        fl6->mp_hash = ip6_multipath_flow_hash(net, fl6, skb, nullptr);
    if (match->nh) {
        nexthop *member = nexthop_select_path(match->nh, (int)fl6->mp_hash);
        // The chosen member can be a blackhole though the group as a whole is not. The result then
        // becomes a reject, and its next hop is there just to have one to build the route from.
        if (nexthop_is_blackhole(member)) {
            res->fib6_type = RTN_BLACKHOLE;
            res->fib6_flags |= RTF_REJECT;
            res->nh = nexthop_fib6_nh_of(match->nh);
        } else {
            res->nh = nexthop_fib6_nh_of(member);
        }
        return;
    }
    // With bounds 536870911 and 2147483647, a hash of 500000000 stays with the first route, and
    // 600000000 goes on to the sibling below. A dead first route has -1, so each hash moves past
    // it.
    if ((int)fl6->mp_hash <= atomic_read(&match->fib6_nh[0].nh_common.nhc_upper_bound))
        goto out;
    for (fib6_info *sibling : list_items(&match->fib6_siblings, &fib6_info::fib6_siblings)) {
        const fib6_nexthop *nh = &sibling->fib6_nh[0];
        if ((int)fl6->mp_hash > atomic_read(&nh->nh_common.nhc_upper_bound))
            continue;
        // If the hashed sibling fails the device or reachability test, the search ends and the
        // flow stays with the original match. The other siblings are not tried.
        if (fib6_nexthop_score(nh, sibling->fib6_flags, oif, strict) < 0)
            break;
        match = sibling;
        break;
    }
out:
    res->f6i = match;
    res->nh = &match->fib6_nh[0];
}

namespace {

// Made under bottom halves disabled into the empty slot of the next hop.
ipv6_route *rt6_make_pcpu_route(net_namespace *net, const fib6_result *res)
{
    fib6_info *f6i = res->f6i;
    // This count passes to the copy in ipv6_route_copy_init. The entry may already be on its way
    // out, in which case no copy is made and the caller falls back to the null entry.
    if (!fib6_info_hold_safe(f6i))
        return nullptr;
    net_device *dev = ip6_route_result_dev(res);
    int flags = DST_NOCOUNT;
    if (f6i->dst_nocount)
        flags |= DST_NOCOUNT;
    if (f6i->dst_nopolicy)
        flags |= DST_NOPOLICY;
    ipv6_route *pcpu = dev ? ip6_dst_alloc(net, dev, flags) : nullptr;
    if (!pcpu) {
        fib6_info_release(f6i);
        return nullptr;
    }
    ipv6_route_copy_init(pcpu, res);
    pcpu->rt6i_flags |= RTF_PCPU;
    // A next-hop object can change without the route's tree node changing, so the node's serial
    // would not show it. The namespace's serial is kept in its place and compared in
    // ip6_pol_route.
    if (f6i->nh)
        pcpu->sernum = atomic_read(&fib6_net(net)->fib6_sernum);
    // The slot owns the first count of the copy. The caller has emptied the slot with bottom
    // halves off, so finding another copy there is reported as a broken rule.
    ipv6_route *prev = cmpxchg(&res->nh->rt6i_pcpu, (ipv6_route *)nullptr, pcpu);
    WARN_ON_ONCE(prev);
    // The entry may have begun its teardown while the copy was being made. The copy's count on it
    // would then keep it alive, with the entry holding the copy in turn, so the link is cut right
    // away.
    if (f6i->fib6_destroying) {
        fib6_info *from = xchg(&pcpu->from, nullptr);
        fib6_info_release(from);
    }
    return pcpu;
}

} // namespace

// The result record is the only local whose address goes out: no guard.
__fast_path ipv6_route *ip6_pol_route(net_namespace *net, fib6_table *table, int oif, ipv6_flow_key *fl6,
                                      const skbuff *skb, int flags)
{
    fib6_net_state *st = fib6_net(net);
    int strict = flags & (RT6_LOOKUP_F_IFACE | RT6_LOOKUP_F_IGNORE_LINKSTATE);
    // A host prefers routers known to answer. With forwarding on, neighbour state does not
    // influence the choice.
    if (!ipv6_devconf_all_forwarding(net))
        strict |= RT6_LOOKUP_F_REACHABLE;
    ipv6_route *rt = nullptr;
    fib6_result res{};
    rcu_read_lock();
    fib6_table_route_select(net, table, oif, fl6, &res, strict);
    if (res.f6i != st->fib6_null_entry) {
        // A lone route with its own next hop has no path to choose.
        if (res.f6i->nh || res.f6i->fib6_nsiblings)
            fib6_path_select(net, &res, fl6, oif, false, skb, strict);
        else
            res.nh = &res.f6i->fib6_nh[0];
        // An exception, such as a learned path MTU or a redirect for this destination, goes before
        // the shared copy of the chosen next hop.
        rt = ipv6_exception_route_find(&res, fl6->daddr, fl6->saddr);
        if (!rt && (fl6->flowi6_flags & FLOWI_FLAG_KNOWN_NH) && !res.nh->nh_common.nhc_gw_family) {
            // The caller resolves another neighbour: an uncached clone of
            // its own, whatever the reference flag says.
            ipv6_route *uncached = ipv6_route_clone(&res, fl6->daddr, nullptr);
            if (uncached) {
                // Tracking matters because the clone hangs on no next hop, and a departing device
                // finds it through the list alone. Its first count goes to the caller.
                rt6_uncached_track(uncached);
                atomic_inc(&st->rt6_stats->fib_rt_uncache);
                rcu_read_unlock();
                return uncached;
            }
        } else if (!rt) {
            // Bottom halves stay off from reading the slot to refilling it, so that a softirq on
            // this processor cannot fill it in between.
            local_bh_disable();
            ipv6_route *pcpu = res.nh->rt6i_pcpu;
            if (pcpu && pcpu->sernum && pcpu->sernum != atomic_read(&st->fib6_sernum)) {
                // Made for an older next-hop object: replace it.
                ipv6_route *stale = xchg(&res.nh->rt6i_pcpu, nullptr);
                if (stale) {
                    dst_dev_put(&stale->dst);
                    dst_release(&stale->dst);
                }
                pcpu = nullptr;
            }
            if (!pcpu)
                pcpu = rt6_make_pcpu_route(net, &res);
            local_bh_enable();
            rt = pcpu;
        }
    }
    if (!rt)
        rt = st->ip6_null_entry;
    // Under the no-reference flag the route is lent for the caller's own read-side section.
    // Otherwise a count is taken, and a route whose count has already reached zero is replaced by
    // the null entry.
    if (!(flags & RT6_LOOKUP_F_DST_NOREF) && !dst_hold_safe(&rt->dst)) {
        rt = st->ip6_null_entry;
        dst_hold(&rt->dst);
    }
    rcu_read_unlock();
    return rt;
}

ipv6_route *ip6_pol_route_in(net_namespace *net, fib6_table *table, ipv6_flow_key *fl6, const skbuff *skb,
                             int flags)
{
    return ip6_pol_route(net, table, fl6->flowi6_iif, fl6, skb, flags);
}

ipv6_route *ip6_pol_route_out(net_namespace *net, fib6_table *table, ipv6_flow_key *fl6, const skbuff *skb,
                              int flags)
{
    return ip6_pol_route(net, table, fl6->flowi6_oif, fl6, skb, flags);
}

// ---------------------------------------------------------------------------
// The simple lookup: by device or source address, no router round robin.

namespace {

struct device_match_arg {
    net_namespace *net;
    const u8 *saddr;
    int oif;
    int flags;
    fib6_nexthop *nh;
};

// With an output interface the device alone decides. Without one, the hop matches when the source
// address is configured on its device, with the strict flag passed on to that check.
bool nh_device_match(net_namespace *net, const fib6_nexthop *nh, const u8 *saddr, int oif, int flags)
{
    const fib_nh_common *nhc = &nh->nh_common;
    if (nhc->nhc_flags & RTNH_F_DEAD)
        return false;
    const net_device *dev = nhc->nhc_dev;
    if (oif)
        return dev && dev->ifindex == oif;
    return ipv6_chk_addr(net, saddr, dev, flags & RT6_LOOKUP_F_IFACE);
}

int device_match_cb(fib6_nexthop *nh, void *a)
{
    auto *arg = static_cast<device_match_arg *>(a);
    if (nh_device_match(arg->net, nh, arg->saddr, arg->oif, arg->flags)) {
        arg->nh = nh;
        return 1;
    }
    return 0;
}

void set_result(fib6_result *res, fib6_info *f6i, fib6_nexthop *nh)
{
    res->f6i = f6i;
    res->nh = nh;
    res->fib6_flags = f6i->fib6_flags;
    res->fib6_type = f6i->fib6_type;
}

void rt6_device_match(net_namespace *net, fib6_result *res, const u8 *saddr, int oif, int flags)
{
    fib6_info *null_entry = fib6_net(net)->fib6_null_entry;
    fib6_info *f6i = res->f6i;
    static constexpr u8 any[16] = {};
    // The flow names neither device nor source, so there is nothing to match and the leaf's first
    // route is taken unless its next hop is dead. A dead one falls through to the search below.
    if (!oif && !memcmp(saddr, any, 16)) {
        if (f6i->nh) {
            if (nexthop_is_blackhole(f6i->nh)) {
                set_result(res, f6i, nexthop_fib6_nh_of(f6i->nh));
                res->fib6_flags |= RTF_REJECT;
                res->fib6_type = RTN_BLACKHOLE;
                return;
            }
            fib6_nexthop *nh = nexthop_fib6_nh_of(f6i->nh);
            if (!(nh->nh_common.nhc_flags & RTNH_F_DEAD)) {
                set_result(res, f6i, nh);
                return;
            }
        } else if (!(f6i->fib6_nh[0].nh_common.nhc_flags & RTNH_F_DEAD)) {
            set_result(res, f6i, &f6i->fib6_nh[0]);
            return;
        }
    }
    for (fib6_info *sp = f6i; sp; sp = sp->fib6_next) {
        if (sp->nh) {
            if (nexthop_is_blackhole(sp->nh))
                continue;
            device_match_arg arg{net, saddr, oif, flags, nullptr};
            if (nexthop_for_each_fib6_nh(sp->nh, device_match_cb, &arg) && arg.nh) {
                set_result(res, sp, arg.nh);
                return;
            }
        } else if (nh_device_match(net, &sp->fib6_nh[0], saddr, oif, flags)) {
            set_result(res, sp, &sp->fib6_nh[0]);
            return;
        }
    }
    // A strict flow must not leave by another interface, so it gets no route. Any other flow falls
    // back to the leaf's first hop if that one is alive.
    if (oif && (flags & RT6_LOOKUP_F_IFACE)) {
        set_result(res, null_entry, &null_entry->fib6_nh[0]);
        return;
    }
    fib6_nexthop *first = f6i->nh ? nexthop_fib6_nh_of(f6i->nh) : &f6i->fib6_nh[0];
    if (first->nh_common.nhc_flags & RTNH_F_DEAD)
        set_result(res, null_entry, &null_entry->fib6_nh[0]);
    else
        set_result(res, f6i, first);
}

} // namespace

// Lookup without neighbour scoring or router rotation, used through fib6_policy_lookup by
// ip6_route_lookup and rt6_lookup. Each way out returns a counted route, the null entry included,
// so callers release it without asking how it was found.
ipv6_route *ip6_pol_route_simple(net_namespace *net, fib6_table *table, ipv6_flow_key *fl6,
                                 const skbuff *skb, int flags)
{
    fib6_net_state *st = fib6_net(net);
    if (fl6->flowi6_flags & FLOWI_FLAG_SKIP_NH_OIF)
        flags &= ~RT6_LOOKUP_F_IFACE;
    rcu_read_lock();
    fib6_node *fn = fib6_tree_lookup(&table->tb6_root, fl6->daddr, fl6->saddr);
    fib6_result res{};
    ipv6_route *rt;
    for (;;) {
        fib6_info *leaf = rcu_dereference(fn->leaf);
        if (!leaf) {
            set_result(&res, st->fib6_null_entry, &st->fib6_null_entry->fib6_nh[0]);
        } else {
            res.f6i = leaf;
            rt6_device_match(net, &res, fl6->saddr, fl6->flowi6_oif, flags);
        }
        if (res.f6i != st->fib6_null_entry)
            break;
        fn = fib6_lookup_backtrack(fn, fl6->saddr);
        if (!fn) {
            rt = st->ip6_null_entry;
            dst_hold(&rt->dst);
            rcu_read_unlock();
            return rt;
        }
    }
    // A reject result has no path to choose and no exceptions to look for, so it becomes a route
    // at once, carrying the error of its type.
    if (res.fib6_flags & RTF_REJECT) {
        rt = ipv6_route_from_result(&res);
        rcu_read_unlock();
        return rt;
    }
    fib6_path_select(net, &res, fl6, fl6->flowi6_oif, fl6->flowi6_oif != 0, skb, flags);
    rt = ipv6_exception_route_find(&res, fl6->daddr, fl6->saddr);
    if (rt) {
        if (dst_hold_safe(&rt->dst)) {
            const unsigned long now = jiffies;
            rt->dst.__use++;
            // The time is written just when it has changed, which spares a shared cache line when
            // many lookups hit the route within one tick.
            if (rt->dst.lastuse != now)
                rt->dst.lastuse = now;
        } else {
            rt = st->ip6_null_entry;
            dst_hold(&rt->dst);
        }
    } else {
        rt = ipv6_route_from_result(&res);
    }
    rcu_read_unlock();
    return rt;
}

dst *ip6_route_lookup(net_namespace *net, ipv6_flow_key *fl6, const skbuff *skb, int flags)
{
    return fib6_policy_lookup(net, fl6, skb, flags, ip6_pol_route_simple);
}

// Returns a counted route, or null for any route that carries an error. The reject route's count
// is dropped here, so callers never see one.
ipv6_route *rt6_lookup(net_namespace *net, const u8 *daddr, const u8 *saddr, int oif, const skbuff *skb,
                       int strict)
{
    ipv6_flow_key fl6;
    ipv6_record_clear(&fl6);
    fl6.flowi6_oif = oif;
    ipv6_addr_copy(fl6.daddr, daddr);
    int flags = strict ? RT6_LOOKUP_F_IFACE : 0;
    if (saddr) {
        ipv6_addr_copy(fl6.saddr, saddr);
        flags |= RT6_LOOKUP_F_HAS_SADDR;
    }
    dst *d = fib6_policy_lookup(net, &fl6, skb, flags, ip6_pol_route_simple);
    if (!d->error)
        return container_of(d, ipv6_route, dst);
    dst_release(d);
    return nullptr;
}

namespace {

// Scoped destinations leave through the interface the flow names.
bool rt6_need_strict(const u8 *daddr)
{
    return ipv6_addr_type(as_in6(daddr)) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK);
}

// Link-local and multicast packets arriving on a device of this type are looked up without being
// tied to the interface.
constexpr unsigned short DEV_TYPE_PIMREG = 779;

// The receive-side tunnel metadata, when any came with the packet.
const tunnel_info_record *rx_tunnel_info(const skbuff *skb)
{
    const tunnel_info_record *info = skb_tunnel_info(skb);
    return info && !(info->mode & IP_TUNNEL_INFO_TX) ? info : nullptr;
}

} // namespace

dst *ip6_route_input_lookup(net_namespace *net, net_device *dev, ipv6_flow_key *fl6, const skbuff *skb,
                            int flags)
{
    if (rt6_need_strict(fl6->daddr) && dev->type != DEV_TYPE_PIMREG)
        flags |= RT6_LOOKUP_F_IFACE;
    return fib6_policy_lookup(net, fl6, skb, flags, ip6_pol_route_in);
}

// Routes a received packet and attaches the result, replacing whatever route it had. The flow key
// is built from the packet's headers, mark and tunnel id. When policy rules need ports, the
// dissected protocol and ports are put in as well.
void ip6_input_route_set(skbuff *skb)
{
    const ipv6hdr *hdr = ipv6_hdr(skb);
    net_device *dev = skb->dev;
    net_namespace *net = dev_net(dev);
    ipv6_flow_key fl6;
    ipv6_record_clear(&fl6);
    fl6.flowi6_iif = dev->ifindex;
    ipv6_addr_copy(fl6.daddr, hdr->daddr.s6_addr);
    ipv6_addr_copy(fl6.saddr, hdr->saddr.s6_addr);
    fl6.flowlabel = ip6_flowinfo(hdr);
    fl6.flowi6_mark = skb->mark;
    fl6.flowi6_proto = hdr->nexthdr;
    if (const tunnel_info_record *tun = rx_tunnel_info(skb))
        fl6.flowi6_tun_key = tun->tun_id;
    flow_key_set keys;
    flow_key_set *flkeys = nullptr;
    if (fib6_net(net)->fib6_rules_require_fldissect) {
        dissect_all(skb, &keys, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
        flkeys = &keys;
        fl6.uli.ports.sport = keys.ports.src;
        fl6.uli.ports.dport = keys.ports.dst;
        fl6.flowi6_proto = keys.basic.ip_proto;
    }
    // Without dissected keys the hash is the one path selection takes
    // from this same packet when, and only when, the route has more than
    // one path (a hash of 0 asks for it): most routes have one, and the
    // hash is a SipHash over the keys.
    if (fl6.flowi6_proto == NEXTHDR_ICMP && flkeys)
        fl6.mp_hash = ip6_multipath_flow_hash(net, &fl6, skb, flkeys);
    skb_dst_drop(skb);
    // Held, not borrowed: reassembly and other queues keep received
    // packets past the read-side section.
    skb_dst_set(skb, ip6_route_input_lookup(net, dev, &fl6, skb, RT6_LOOKUP_F_HAS_SADDR));
}

// The returned route is borrowed and valid within the caller's RCU read-side section, except for
// an uncached clone, which is counted. The interface becomes binding for a bound socket, a scoped
// destination, or a flow that names a device but no source.
dst *ip6_route_output_flags_noref(net_namespace *net, const sock *sk, ipv6_flow_key *fl6, int flags)
{
    fl6->flowi6_iif = LOOPBACK_IFINDEX;
    flags |= RT6_LOOKUP_F_DST_NOREF;
    static constexpr u8 any[16] = {};
    const bool any_src = !memcmp(fl6->saddr, any, 16);
    if ((sk && sk->sk_bound_dev_if) || rt6_need_strict(fl6->daddr) || (fl6->flowi6_oif && any_src))
        flags |= RT6_LOOKUP_F_IFACE;
    if (!any_src)
        flags |= RT6_LOOKUP_F_HAS_SADDR;
    else if (sk)
        flags |= (inet6_sk(sk) ? inet6_sk(sk)->srcprefs & 7 : 0) << 3;
    return fib6_policy_lookup(net, fl6, nullptr, flags, ip6_pol_route_out);
}

dst *ip6_route_output_flags(net_namespace *net, const sock *sk, ipv6_flow_key *fl6, int flags)
{
    rcu_read_lock();
    dst *d = ip6_route_output_flags_noref(net, sk, fl6, flags);
    auto *rt = container_of(d, ipv6_route, dst);
    // An uncached clone already carries the caller's count.
    if (list_empty(&rt->rt6i_uncached) && !dst_hold_safe(d)) {
        d = &fib6_net(net)->ip6_null_entry->dst;
        dst_hold(d);
    }
    rcu_read_unlock();
    return d;
}

void ip6_sk_dst_attach(sock *sk, dst *d, const ipv6_flow_key *)
{
    // The cookie records the route's validity as of now, and a later ipv6_route_check compares
    // against it to notice that the tree has changed.
    inet6_sk(sk)->dst_cookie = ipv6_route_cookie(container_of(d, ipv6_route, dst));
    sk_setup_caps(sk, d);
}

// Answers the MTU for a lookup result without making a route. A locked MTU metric is final and
// skips both the exceptions and the cap. Otherwise a learned path MTU counts, then the interface's
// setting with 1280 as the floor.
unsigned int ip6_fib_result_mtu(const fib6_result *res, const u8 *daddr, const u8 *saddr)
{
    const fib6_info *f6i = res->f6i;
    const fib6_nexthop *nh = res->nh;
    unsigned int mtu = fib6_info_metric(f6i, RTAX_MTU);
    if (!(mtu && (fib6_info_metric(f6i, RTAX_LOCK) & (1u << RTAX_MTU)))) {
        rcu_read_lock();
        const ipv6_route *clone = ipv6_exception_route_find(res, daddr, saddr);
        // A redirect clone shares its origin's metrics and may have no MTU.
        mtu = clone ? dst_metric_raw(&clone->dst, RTAX_MTU) : 0;
        rcu_read_unlock();
        if (!mtu) {
            mtu = 1280;
            const inet6_dev *idev = nh->nh_common.nhc_dev ? __in6_dev_get(nh->nh_common.nhc_dev) : nullptr;
            if (idev && (unsigned int)idev->settings.mtu6 > mtu)
                mtu = (unsigned int)idev->settings.mtu6;
        }
        mtu = min(mtu, 65575u);
    }
    return lwtunnel_mtu_less_headroom(nh->nh_common.nhc_lwtstate, mtu);
}

// Makes a one-off route to a given neighbour without consulting the tree: the destination is its
// own gateway. The count on the interface record passes to the route, so it is dropped by hand
// just when the allocation fails.
dst *icmp6_route_alloc(net_device *dev, const ipv6_flow_key *fl6)
{
    inet6_dev *idev = in6_dev_get(dev);
    if (!idev)
        return ERR_PTR<dst>(-ENODEV);
    net_namespace *net = dev_net(dev);
    ipv6_route *rt = ip6_dst_alloc(net, dev, 0);
    if (!rt) {
        in6_dev_put(idev);
        return ERR_PTR<dst>(-ENOMEM);
    }
    rt->dst.input = ip6_input;
    rt->dst.output = ip6_output;
    ipv6_addr_copy(rt->rt6i_gateway, fl6->daddr);
    ipv6_addr_copy(rt->rt6i_dst.addr, fl6->daddr);
    rt->rt6i_dst.plen = 128;
    rt->rt6i_idev = idev;
    // The hop limit stays 0 (the shared zero metrics): the sender sets it.
    rt6_uncached_track(rt);
    atomic_inc(&fib6_net(net)->rt6_stats->fib_rt_uncache);
    return xfrm_lookup(net, &rt->dst, reinterpret_cast<const route_flow *>(fl6), nullptr, 0);
}

// ---------------------------------------------------------------------------
// Neighbours, negative advice and link failure.

neighbour *ip6_route_neigh_get(const u8 *gw, net_device *dev, const skbuff *skb, const void *daddr)
{
    static constexpr u8 any[16] = {};
    const u8 *addr = gw;
    // An all-zero gateway means the destination is on the link. Then the packet's own destination,
    // at offset 24 of its header, is the address to resolve, or the caller's address when there is
    // no packet.
    if (!memcmp(gw, any, 16))
        addr = skb ? skb_network_header(skb) + 24 : static_cast<const u8 *>(daddr);
    if (!addr)
        return nullptr;
    rcu_read_lock();
    neighbour *n = __neigh_lookup_noref(&nd_tbl, addr, dev);
    // An entry whose count already reached zero is on its way out.
    if (n && !refcount_inc_not_zero(&n->refcnt))
        n = nullptr;
    rcu_read_unlock();
    if (!n) {
        n = __neigh_create(&nd_tbl, addr, dev, false);
        if (IS_ERR(n))
            n = nullptr;
    }
    return n;
}

namespace {

// All zeros stands for no fixed neighbour and tells the callers to use the packet's or their own
// address. A route cloned for one destination can name that destination, while a prefix route
// cannot.
const u8 *neigh_key_of(const ipv6_route *rt)
{
    static constexpr u8 any[16] = {};
    if (rt->rt6i_flags & RTF_GATEWAY)
        return rt->rt6i_gateway;
    if (rt->rt6i_flags & RTF_CACHE)
        return rt->rt6i_dst.addr;
    return any;
}

neighbour *ipv6_route_neigh_lookup(const dst *d, skbuff *skb, const void *daddr)
{
    const auto *rt = container_of(d, ipv6_route, dst);
    return ip6_route_neigh_get(neigh_key_of(rt), d->dev, skb, daddr);
}

// Notes that a reply from the far end has proved the neighbour reachable. Devices without address
// resolution and multicast destinations have no such neighbour, and an entry that is not there is
// not created.
void ipv6_route_confirm_neigh(const dst *d, const void *daddr)
{
    const auto *rt = container_of(d, ipv6_route, dst);
    static constexpr u8 any[16] = {};
    const u8 *addr = neigh_key_of(rt);
    if (!memcmp(addr, any, 16))
        addr = static_cast<const u8 *>(daddr);
    net_device *dev = d->dev;
    if (!addr || !dev || (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) || addr[0] == 0xff)
        return;
    rcu_read_lock();
    neighbour *n = __neigh_lookup_noref(&nd_tbl, addr, dev);
    if (n) {
        const u32 now = (u32)jiffies;
        // Writing just on change keeps a busy flow from dirtying the shared entry for each packet.
        if (READ_ONCE(n->confirmed) != now)
            WRITE_ONCE(n->confirmed, now);
    }
    rcu_read_unlock();
}

// The socket lets go of its route when it gets none back; the count it
// held is dropped here.
dst *ipv6_route_negative_advice(dst *d)
{
    auto *rt = container_of(d, ipv6_route, dst);
    // A cloned route that has not expired is kept, since the complaint alone does not prove it
    // bad. An expired one is removed from the exceptions, and a shared route is simply let go so
    // that the next lookup may choose another router.
    if (rt->rt6i_flags & RTF_CACHE) {
        if (!ipv6_route_expired(rt))
            return d;
        (void)ipv6_exception_route_remove(rt);
    }
    dst_release(d);
    return nullptr;
}

// Tells the sender that the address cannot be reached and then makes sure the route is not reused
// as it stands. A clone is removed from the exceptions.
void ipv6_route_link_failure(skbuff *skb)
{
    icmp6_send(skb, 1 /* destination unreachable */, 3 /* address unreachable */, 0, nullptr, nullptr);
    dst *d = skb_dst(skb);
    if (!d)
        return;
    auto *rt = container_of(d, ipv6_route, dst);
    rcu_read_lock();
    if (rt->rt6i_flags & RTF_CACHE) {
        (void)ipv6_exception_route_remove(rt);
    } else {
        fib6_info *from = rcu_dereference(rt->from);
        fib6_node *fn = from ? rcu_dereference(from->node) : nullptr;
        // Changing the node's serial makes ipv6_route_check fail for cookies taken from it, so
        // holders look up again and may find another default router. The fib entry itself stays in
        // the tree.
        if (fn && (from->fib6_flags & RTF_DEFAULT))
            WRITE_ONCE(fn->fn_sernum, -1);
    }
    rcu_read_unlock();
}

} // namespace

// ---------------------------------------------------------------------------
// Start-up.

namespace {

int ip6_route_net_init(net_namespace *net) { return ip6_route_net_state_init(net); }
void ip6_route_net_exit(net_namespace *net) { ip6_route_net_state_exit(net); }

constinit pernet_ops ip6_route_net_ops = {
    .list = {nullptr, nullptr},
    .init = ip6_route_net_init,
    .pre_exit = nullptr,
    .exit = ip6_route_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

// The special entries point at the loopback device without holding it:
// they live until after the namespace's devices are gone. Their interface
// records are held, and dropped when the loopback unregisters.
void bind_to_loopback(ipv6_route *rt, net_device *lo, inet6_dev *idev)
{
    if (!rt)
        return;
    rt->dst.dev = lo;
    // Binding can be requested more than once, at start-up and by the notifier. The test for an
    // existing record keeps a repeated call from taking a second hold that nobody would drop.
    if (idev && !rt->rt6i_idev) {
        in6_dev_hold(idev);
        rt->rt6i_idev = idev;
    }
}

void bind_special_entries(net_namespace *net, net_device *lo);

} // namespace

// Ties the special routes to the loopback device as it registers, and drops their interface
// records as it unregisters. Without that release the record would stay in use and the device
// could not finish going away.
int ipv6_route_loopback_notify(notifier_entry *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    if (!(dev->flags & IFF_LOOPBACK))
        return NOTIFY_OK;
    net_namespace *net = dev_net(dev);
    fib6_net_state *st = fib6_net(net);
    if (event == NETDEV_REGISTER) {
        // The namespace learns its loopback only once registration is over.
        bind_special_entries(net, dev);
    } else if (event == NETDEV_UNREGISTER && dev->reg_state != NETREG_UNREGISTERED) {
        // Announced again while the device waits for its last users.
        unbind_idev(st->ip6_null_entry);
        unbind_idev(st->ip6_prohibit_entry);
        unbind_idev(st->ip6_policy_failed_entry);
        unbind_idev(st->ip6_blk_hole_entry);
    }
    return NOTIFY_OK;
}

namespace {

// The low priority puts this after notifiers of default priority, so that the loopback's IPv6
// record can exist by the time bind_special_entries asks for it.
constinit notifier_entry ipv6_route_loopback_nb = {
    .notifier_call = ipv6_route_loopback_notify, .next = nullptr, .priority = -10};

} // namespace

void ip6_route_special_entries_bind(net_namespace *net)
{
    if (net->loopback_dev)
        bind_special_entries(net, net->loopback_dev);
}

void ip6_route_special_entries_init() { ip6_route_special_entries_bind(&init_net); }

namespace {

// Gives the namespace's reject routes their device. The fib null entry needs it too, because
// results that fall back to it are turned into routes through its next hop's device.
void bind_special_entries(net_namespace *net, net_device *lo)
{
    fib6_net_state *st = fib6_net(net);
    inet6_dev *idev = __in6_dev_get(lo);
    if (st->fib6_null_entry)
        st->fib6_null_entry->fib6_nh[0].nh_common.nhc_dev = lo;
    bind_to_loopback(st->ip6_null_entry, lo, idev);
    bind_to_loopback(st->ip6_prohibit_entry, lo, idev);
    bind_to_loopback(st->ip6_policy_failed_entry, lo, idev);
    bind_to_loopback(st->ip6_blk_hole_entry, lo, idev);
}

} // namespace

// The route state keeps its records in the tree's per-namespace area, so
// the tree's operations register first, then the route state, then the
// policy rules.
int ip6_route_subsys_init()
{
    // The cache comes first, as each namespace copies its pointer when the route state registers.
    // On any failure the labels below undo just the steps that succeeded, in reverse order.
    int err = ip6_route_cache_init();
    if (err)
        return err;
    err = fib6_tree_init();
    if (err)
        goto out_cache;
    err = register_pernet_subsys(&ip6_route_net_ops);
    if (err)
        goto out_tree;
    err = fib6_rules_init();
    if (err)
        goto out_state;
    err = ipv6_route_events_init();
    if (err)
        goto out_rules;
    err = xfrm6_subsys_init();
    if (err)
        goto out_events;
    err = register_netdevice_notifier(&ipv6_route_loopback_nb);
    if (err)
        goto out_xfrm;
    // Requests from user space are let in last, when the tables, rules and notifiers they work on
    // are all in place.
    ip6_route_netlink_register();
    return 0;
out_xfrm:
    xfrm6_subsys_exit();
out_events:
    ipv6_route_events_exit();
out_rules:
    fib6_rules_exit();
out_state:
    unregister_pernet_subsys(&ip6_route_net_ops);
out_tree:
    fib6_tree_exit();
out_cache:
    kmem_cache_destroy(ip6_dst_ops_template.kmem_cachep);
    ip6_dst_ops_template.kmem_cachep = nullptr;
    ip6_dst_blackhole_ops.kmem_cachep = nullptr;
    return err;
}

// Takes apart what ip6_route_subsys_init set up, with the notifier first so that no device event
// reaches state that is being removed. The cache goes last, after the namespaces and the tree have
// given up their routes.
void ipv6_route_cleanup()
{
    (void)unregister_netdevice_notifier(&ipv6_route_loopback_nb);
    xfrm6_subsys_exit();
    rtnl_unregister(AF_INET6, RTM_NEWROUTE);
    rtnl_unregister(AF_INET6, RTM_DELROUTE);
    rtnl_unregister(AF_INET6, RTM_GETROUTE);
    ipv6_route_events_exit();
    fib6_rules_exit();
    unregister_pernet_subsys(&ip6_route_net_ops);
    fib6_tree_exit();
    kmem_cache_destroy(ip6_dst_ops_template.kmem_cachep);
    ip6_dst_ops_template.kmem_cachep = nullptr;
    ip6_dst_blackhole_ops.kmem_cachep = nullptr;
}

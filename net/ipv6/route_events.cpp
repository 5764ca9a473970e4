// IPv6 routes and the devices under them: device up, down, carrier and
// MTU changes walked over every route, a removed preferred source; the
// namespace's "net/ipv6/route" and "net/ipv6" settings, the collection
// slot of the route table, and /proc/net/ipv6_route and rt6_stats.
#include <net/netns_ipv6.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/ip6_core_calls.h>
#include <net/ipv6_mcast.h>
#include <net/if_inet6.h>
#include <net/neighbour.h>
#include <net/nexthop.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <morvu/atomic.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/kernel.h>
#include <morvu/list.h>
#include <morvu/mm_util.h>
#include <morvu/netdevice.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>
#include <uapi/route_msg.h>

namespace {

// Looks at the embedded first path alone. A route that points at a nexthop object through rt->nh
// keeps its paths there, so the tree callbacks below test rt->nh before they trust this answer.
inline bool nh_uses(const fib6_info *rt, const net_device *dev)
{
    return rt->fib6_nh[0].nh_common.nhc_dev == dev;
}

// One argument block serves both device walks: the up walk passes event 0 and uses nh_flags, the
// down walk passes nh_flags 0 and uses event.
struct dev_arg {
    net_device *dev;
    net_namespace *net;
    unsigned long event; // down, change, unregister
    u8 nh_flags;         // up: the flags to clear
};

// Undoes the marks that fib6_route_dev_down leaves on a multipath member. The return value is 0 on
// each path, so this walk deletes nothing. Routes on a nexthop object are skipped, because their
// flags do not live in fib6_nh[0].
int fib6_route_dev_up(fib6_info *rt, void *a)
{
    auto *arg = static_cast<dev_arg *>(a);
    if (rt == fib6_net(arg->net)->fib6_null_entry || rt->nh || !nh_uses(rt, arg->dev))
        return 0;
    // The flags change before the serial number and the rebalance, so that both act on the path's
    // new state. Bits outside nh_flags stay as they were.
    rt->fib6_nh[0].nh_common.nhc_flags &= (u8)~arg->nh_flags;
    fib6_route_sernum_bump_to_root(arg->net, rt);
    fib6_multipath_rebalance(rt);
    return 0;
}

// A path on dev counts as gone although it carries no DEAD flag yet, because the down walk counts
// first and marks afterwards. A path on another device counts only if an earlier event marked it.
bool nh_gone(const fib6_info *rt, const net_device *dev)
{
    return nh_uses(rt, dev) || (rt->fib6_nh[0].nh_common.nhc_flags & RTNH_F_DEAD);
}

// Decides the fate of one route: 0 keeps it, -1 has the walk delete it, and -2 keeps it where the
// visit has already dealt with its siblings as well.
int fib6_route_dev_down(fib6_info *rt, void *a)
{
    auto *arg = static_cast<dev_arg *>(a);
    net_device *dev = arg->dev;
    if (rt == fib6_net(arg->net)->fib6_null_entry || rt->nh)
        return 0;
    switch (arg->event) {
    // The device itself is leaving, so each route is judged alone. Siblings through other devices
    // stay, and those on dev go when the walk reaches them.
    case NETDEV_UNREGISTER:
        return nh_uses(rt, dev) ? -1 : 0;
    case NETDEV_DOWN: {
        // Has to come before the tests below. A member whose own device died earlier does not use
        // dev, so once its group has shrunk to that one route the single-path test would keep it;
        // the mark set with the first member deletes it.
        if (rt->should_flush)
            return -1;
        if (!rt->fib6_nsiblings)
            return nh_uses(rt, dev) ? -1 : 0;
        // The whole group is examined from whichever member the walk meets first, since the device
        // may belong to a sibling and not to rt.
        bool touched = nh_uses(rt, dev);
        for (fib6_info *s : list_items(&rt->fib6_siblings, &fib6_info::fib6_siblings))
            touched = touched || nh_uses(s, dev);
        if (!touched)
            return -2;
        // fib6_nsiblings leaves out rt itself, hence the + 1 below. Take three paths on A, B and
        // C, with C already dead: when A goes down, gone is 2 against 3 and the group stays with A
        // marked. When B follows, gone is 3 and the whole group is flushed.
        unsigned int gone = nh_gone(rt, dev) ? 1 : 0;
        for (fib6_info *s : list_items(&rt->fib6_siblings, &fib6_info::fib6_siblings))
            gone += nh_gone(s, dev) ? 1 : 0;
        if (gone == rt->fib6_nsiblings + 1) {
            // Every path is gone: the walk deletes the siblings as it
            // reaches them.
            rt->should_flush = 1;
            for (fib6_info *s : list_items(&rt->fib6_siblings, &fib6_info::fib6_siblings))
                s->should_flush = 1;
            return -1;
        }
        // Some path still works, so members on dev are marked and kept in the tree, where
        // fib6_route_dev_up can revive them by clearing the same two flags.
        if (nh_uses(rt, dev))
            rt->fib6_nh[0].nh_common.nhc_flags |= RTNH_F_DEAD | RTNH_F_LINKDOWN;
        for (fib6_info *s : list_items(&rt->fib6_siblings, &fib6_info::fib6_siblings))
            if (nh_uses(s, dev))
                s->fib6_nh[0].nh_common.nhc_flags |= RTNH_F_DEAD | RTNH_F_LINKDOWN;
        // One bump and one rebalance cover the group, after the last flag is set. The -2 then
        // reports the siblings as handled.
        fib6_route_sernum_bump(arg->net, rt);
        fib6_multipath_rebalance(rt);
        return -2;
    }
    case NETDEV_CHANGE:
        // Carrier state is not read here, so this event must be passed for a loss of carrier and
        // not for its return. Local and anycast routes keep their flags, and no route is deleted.
        if (nh_uses(rt, dev) && !(rt->fib6_flags & (RTF_LOCAL | RTF_ANYCAST))) {
            rt->fib6_nh[0].nh_common.nhc_flags |= RTNH_F_LINKDOWN;
            fib6_multipath_rebalance(rt);
        }
        return 0;
    default:
        return 0;
    }
}

// The caller fills in dev and mtu; dev_mtu and rt are rewritten by fib6_route_mtu_change for each
// route it handles, so they hold nothing useful between routes.
struct mtu_arg {
    net_device *dev;
    unsigned int mtu;
    unsigned int dev_mtu; // the device's IPv6 MTU before the change
    fib6_info *rt;
};

// Runs once per path. Returning 0 even for a path on another device lets the iteration over a
// nexthop object go on to the remaining paths. Two paths on the same device are harmless, as the
// second pass stores the same value again.
int fib6_nexthop_mtu_change(fib6_nexthop *nh, void *a)
{
    auto *arg = static_cast<mtu_arg *>(a);
    if (nh->nh_common.nhc_dev != arg->dev)
        return 0;
    // A learned PMTU below the device MTU survives an increase; 0 stays 0.
    const u32 pmtu = fib6_info_metric(arg->rt, RTAX_MTU);
    // Going from 1500 to 9000, a metric of 1500 followed the device and becomes 9000, while 1400
    // stays. Going from 1500 to 1300, a metric of 1400 is cut to 1300, while 1290 stays.
    if (pmtu >= arg->mtu || pmtu == arg->dev_mtu)
        fib6_info_metric_set(arg->rt, RTAX_MTU, arg->mtu);
    // The clones follow the same rule, so they need the old device MTU along with the new one to
    // tell a value that followed the device from a learned one.
    fib6_nexthop_exceptions_mtu_update(nh, arg->dev_mtu, arg->mtu);
    return 0;
}

// A route whose MTU metric is locked is left alone completely, its exceptions included. So is
// every route when the device has no IPv6 state, because the old MTU is then unknown.
int fib6_route_mtu_change(fib6_info *rt, void *a)
{
    auto *arg = static_cast<mtu_arg *>(a);
    const inet6_dev *idev = __in6_dev_get(arg->dev);
    if (!idev || (fib6_info_metric(rt, RTAX_LOCK) & (1u << RTAX_MTU)))
        return 0;
    // Read as the old value, so the walk must run before the device's mtu6 is overwritten. With
    // the new value already stored, a metric that followed the old MTU would look like a learned
    // one and miss an increase.
    arg->dev_mtu = (unsigned int)idev->settings.mtu6;
    arg->rt = rt;
    if (rt->nh)
        (void)nexthop_for_each_fib6_nh(rt->nh, fib6_nexthop_mtu_change, arg);
    else
        (void)fib6_nexthop_mtu_change(&rt->fib6_nh[0], arg);
    return 0;
}

struct prefsrc_arg {
    net_device *dev;
    net_namespace *net;
    const u8 *addr;
};

// The route survives and only loses its preferred source. A null dev in the argument matches
// routes on any device.
int fib6_prefsrc_remove_cb(fib6_info *rt, void *a)
{
    auto *arg = static_cast<prefsrc_arg *>(a);
    if (rt->nh || rt == fib6_net(arg->net)->fib6_null_entry || (arg->dev && !nh_uses(rt, arg->dev)))
        return 0;
    // A zero plen means no preferred source. The address bytes stay behind, which is why plen is
    // tested before the compare.
    if (rt->fib6_prefsrc.plen && !memcmp(rt->fib6_prefsrc.addr, arg->addr, 16))
        rt->fib6_prefsrc.plen = 0;
    return 0;
}

} // namespace

void rt6_dev_sync_up(net_device *dev, u8 nh_flags)
{
    // Going down sets DEAD and LINKDOWN together, so a device that comes up with carrier must
    // clear both. Without carrier LINKDOWN stays on the path until a later call passes it.
    if ((nh_flags & RTNH_F_DEAD) && netif_carrier_ok(dev))
        nh_flags |= RTNH_F_LINKDOWN;
    dev_arg arg{dev, dev_net(dev), 0, nh_flags};
    fib6_tree_walk_all(arg.net, fib6_route_dev_up, &arg);
}

// Both walks run the same callback, so the same routes are deleted or marked; the namespace
// setting decides only which walk carries it.
void rt6_dev_sync_down(net_device *dev, unsigned long event)
{
    dev_arg arg{dev, dev_net(dev), event, 0};
    if (fib6_net(arg.net)->skip_notify_on_dev_down)
        fib6_tree_walk_all_quiet(arg.net, fib6_route_dev_down, &arg);
    else
        fib6_tree_walk_all(arg.net, fib6_route_dev_down, &arg);
}

// Drops what IPv6 holds through dev in three steps: routes in the tree, then routes kept outside
// the tree on the uncached list, then the neighbour entries. The event is passed through, so it
// also decides whether multipath members are marked or deleted.
void rt6_dev_disable(net_device *dev, unsigned long event)
{
    rt6_dev_sync_down(dev, event);
    rt6_uncached_list_flush_dev(dev);
    (void)neigh_ifdown(&nd_tbl, dev);
}

// Call this while the device still has its old IPv6 MTU, since the callback takes the old value
// from there. The zero and the null are placeholders that it fills in.
void rt6_dev_mtu_update(net_device *dev, unsigned int mtu)
{
    mtu_arg arg{dev, mtu, 0, nullptr};
    fib6_tree_walk_all(dev_net(dev), fib6_route_mtu_change, &arg);
}

// Pass a null dev to strip the address from matching routes on all devices of net. addr must point
// at 16 bytes that stay valid during the walk.
void rt6_prefsrc_remove(net_device *dev, net_namespace *net, const u8 *addr)
{
    prefsrc_arg arg{dev, net, addr};
    fib6_tree_walk_all(net, fib6_prefsrc_remove_cb, &arg);
}

namespace {

// Handles a neighbour that turned from router to host: default routes through it go, and other
// routes lose the clones that were redirected to it.
int fib6_tohost_clean_cb(fib6_info *rt, void *a)
{
    const u8 *gateway = static_cast<const u8 *>(a);
    if (rt->nh)
        return 0;
    const fib_nh_common *nhc = &rt->fib6_nh[0].nh_common;
    // Both flags must be present. A default route set by hand lacks RTF_ADDRCONF and therefore
    // stays, even with the same gateway.
    if ((rt->fib6_flags & (RTF_ADDRCONF | RTF_DEFAULT)) == (RTF_ADDRCONF | RTF_DEFAULT) && nhc->nhc_gw_family &&
        !memcmp(nhc->nhc_gw.ipv6, gateway, 16))
        return -1;
    fib6_nexthop_exceptions_gw_remove(&rt->fib6_nh[0], gateway);
    return 0;
}

} // namespace

// The cast only fits the walker's untyped argument; the callback turns it back to const and does
// not write to it.
void rt6_tohost_clean(net_namespace *net, const u8 *gateway)
{
    fib6_tree_walk_all(net, fib6_tohost_clean_cb, const_cast<u8 *>(gateway));
}

// ---------------------------------------------------------------------------
// Settings and collection.

void ipv6_route_settings_init(fib6_net_state *st)
{
    // Time values are stored in ticks, which is what the jiffies handlers in the table below
    // convert from and to. ip6_dst_ops.gc_thresh is a setting too, but it is not set here.
    st->sysctl_flush_delay = 0;
    st->ip6_rt_max_size = 0x7fffffff;
    st->ip6_rt_gc_min_interval = HZ / 2;
    st->ip6_rt_gc_timeout = 60 * HZ;
    st->sysctl_ip6_rt_gc_interval = 30 * HZ;
    st->ip6_rt_gc_elasticity = 9;
    st->ip6_rt_mtu_expires = 10 * 60 * HZ;
    // Gives 1220: the smallest IPv6 MTU of 1280 less 20 bytes of TCP header and 40 of IPv6 header.
    st->ip6_rt_min_advmss = 1280 - 20 - 40;
    st->skip_notify_on_dev_down = 0;
    // Unlike the plain settings this is working state: ipv6_route_gc raises and decays it on each
    // pass, hence the atomic.
    atomic_set(&st->ip6_rt_gc_expire, 30 * HZ);
}

// Collection slot of the route table. It adapts the age it hands to the collector: calls under
// pressure shrink it, so that younger entries go too, and a run that gets below the threshold
// resets it. The result is always 0, so the caller sees no failure from here.
int ipv6_route_gc(dst_family_ops *ops)
{
    fib6_net_state *st = container_of(ops, fib6_net_state, ip6_dst_ops);
    const unsigned long now = jiffies;
    // True once the minimum interval since the last run has passed. Both sides are cut to 32 bits
    // so that the comparison survives a wrap of the counter.
    if (!time_after((u32)(st->ip6_rt_last_gc + (unsigned long)st->ip6_rt_gc_min_interval), (u32)now)) {
        const int expire = atomic_inc_return(&st->ip6_rt_gc_expire);
        fib6_tree_gc_run((unsigned long)expire, st->net, true);
        // Back under the threshold: restart from half the timeout, which is 30 seconds with the
        // default of 60.
        if (atomic64_read(&ops->entries) < (s64)ops->gc_thresh)
            atomic_set(&st->ip6_rt_gc_expire, st->ip6_rt_gc_timeout >> 1);
    }
    const int expire = atomic_read(&st->ip6_rt_gc_expire);
    // Decays on every call, whether or not a collection ran. With elasticity 9 it loses 1/512:
    // 30000 becomes 30000 - 58 = 29942. Under 512 the shift yields 0 and the decay stops.
    atomic_set(&st->ip6_rt_gc_expire, expire - (int)((unsigned int)expire >> st->ip6_rt_gc_elasticity));
    return 0;
}

namespace {

// Writing triggers a collection, and reading is refused. The number is stored first and read back
// from the namespace, so the value just written already governs this run. A positive delay is
// passed on with the last argument true; zero or a negative number gives 0 and false.
int ipv6_route_flush_sysctl(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    if (!write)
        return -EINVAL;
    const int err = proc_dointvec(e, write, buf, lenp, ppos);
    if (err)
        return err;
    auto *net = static_cast<net_namespace *>(e->handler_arg1);
    const int delay = fib6_net(net)->sysctl_flush_delay;
    fib6_tree_gc_run(delay > 0 ? (unsigned long)delay : 0, net, delay > 0);
    return 0;
}

constexpr unsigned int ROUTE_SYSCTL_ENTRIES = 11;

// The data pointers are null because they differ per namespace; ipv6_route_sysctl_alloc fills them
// in by index, so a new or moved entry must be matched there. The array has one slot more than the
// entry count, for the empty terminator.
constinit const sysctl_entry ipv6_route_table_template[ROUTE_SYSCTL_ENTRIES + 1] = {
    {"flush", nullptr, sizeof(int), 0200, nullptr, ipv6_route_flush_sysctl, nullptr, nullptr, nullptr},
    {"gc_thresh", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"max_size", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_min_interval", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"gc_timeout", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"gc_interval", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"gc_elasticity", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"mtu_expires", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"min_adv_mss", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_min_interval_ms", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_ms_jiffies, nullptr, nullptr,
     nullptr},
    {"skip_notify_on_dev_down", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
     SYSCTL_ONE},
    {},
};

// "net/ipv6": the hash policy, the option limits and the reply switches per
// namespace; the MLD limits are global and shown in the initial namespace
// only, so they come last (a table ends at its first unnamed entry).
constexpr unsigned int IPV6_SYSCTL_MLD_FIRST = 9;

// For plain integers without limits whose data pointer is filled in per namespace.
#define IPV6_NET_INT(name) {name, nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr}

// Entry 0 is the hash policy, 1 to 8 are per-namespace integers and 9 and 10 the MLD limits, which
// already carry their data pointer because they are global.
constinit const sysctl_entry ipv6_table_template[] = {
    {"fib_multipath_hash_policy", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
     SYSCTL_TWO},
    IPV6_NET_INT("max_hbh_opts_number"),
    IPV6_NET_INT("max_dst_opts_number"),
    IPV6_NET_INT("max_hbh_length"),
    IPV6_NET_INT("max_dst_opts_length"),
    IPV6_NET_INT("anycast_src_echo_reply"),
    IPV6_NET_INT("fwmark_reflect"),
    IPV6_NET_INT("flowlabel_reflect"),
    IPV6_NET_INT("ip_nonlocal_bind"),
    {"mld_max_msf", &sysctl_mld_max_msf, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"mld_qrv", &sysctl_mld_qrv, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, SYSCTL_ONE, nullptr},
    {},
};
// Nine entries before the MLD ones, two MLD entries and the terminator make 12. This catches a
// changed count but not a changed order.
static_assert(sizeof(ipv6_table_template) / sizeof(ipv6_table_template[0]) == IPV6_SYSCTL_MLD_FIRST + 3);

#undef IPV6_NET_INT

} // namespace

// Returns a private copy that the caller must free, or null when memory is short. A copy is needed
// because the data pointers and the hidden entries belong to one namespace.
sysctl_entry *ipv6_route_sysctl_alloc(net_namespace *net)
{
    auto *t = static_cast<sysctl_entry *>(kmemdup(ipv6_route_table_template, sizeof(ipv6_route_table_template),
                                                  GFP_KERNEL));
    if (!t)
        return nullptr;
    fib6_net_state *st = fib6_net(net);
    // The indices follow the order of the template. Entries 3 and 9 share one field: they show the
    // same interval through handlers with different units.
    t[0].data = &st->sysctl_flush_delay;
    t[0].handler_arg1 = net;
    t[1].data = &st->ip6_dst_ops.gc_thresh;
    t[2].data = &st->ip6_rt_max_size;
    t[3].data = &st->ip6_rt_gc_min_interval;
    t[4].data = &st->ip6_rt_gc_timeout;
    t[5].data = &st->sysctl_ip6_rt_gc_interval;
    t[6].data = &st->ip6_rt_gc_elasticity;
    t[7].data = &st->ip6_rt_mtu_expires;
    t[8].data = &st->ip6_rt_min_advmss;
    t[9].data = &st->ip6_rt_gc_min_interval;
    t[10].data = &st->skip_notify_on_dev_down;
    // Name spaces of other user name spaces see no route settings.
    if (net->user_ns != &init_user_ns)
        t[0].name = nullptr;
    return t;
}

// Returns a copy owned by the caller, or null. How much of it is visible depends on where the
// first unnamed entry is placed below.
sysctl_entry *ipv6_sysctl_table_alloc(net_namespace *net)
{
    auto *ipv6 = static_cast<sysctl_entry *>(kmemdup(ipv6_table_template, sizeof(ipv6_table_template), GFP_KERNEL));
    if (!ipv6)
        return nullptr;
    ipv6[0].data = &fib6_net(net)->multipath_hash_policy;
    if (ipv6_net_state *v6 = ipv6_net_if_ready(net)) {
        // Must keep the order of entries 1 to 8 in the template, as the loop pairs them by
        // position; the assertion below checks only how many there are.
        int *const values[] = {&v6->max_hbh_opts_cnt,       &v6->max_dst_opts_cnt, &v6->max_hbh_opts_len,
                               &v6->max_dst_opts_len,       &v6->anycast_src_echo_reply, &v6->fwmark_reflect,
                               &v6->flowlabel_reflect,      &v6->ip_nonlocal_bind};
        static_assert(sizeof(values) / sizeof(values[0]) == IPV6_SYSCTL_MLD_FIRST - 1);
        for (unsigned int i = 0; i < IPV6_SYSCTL_MLD_FIRST - 1; i++)
            ipv6[1 + i].data = values[i];
    } else {
        // Without per-namespace IPv6 state these entries would have null data pointers. Cutting
        // here leaves just the hash policy visible and hides the MLD limits as well.
        ipv6[1].name = nullptr;
    }
    if (net != &init_net)
        ipv6[IPV6_SYSCTL_MLD_FIRST].name = nullptr;
    return ipv6;
}

// Both tables are built before either is registered, so a shortage of memory needs no
// unregistering. Any failure, a refused registration included, is reported as -ENOMEM.
int ipv6_sysctl_net_setup(net_namespace *net)
{
    fib6_net_state *st = fib6_net(net);
    sysctl_entry *ipv6 = ipv6_sysctl_table_alloc(net);
    sysctl_entry *route = ipv6_route_sysctl_alloc(net);
    if (!ipv6 || !route)
        goto fail;
    st->route_sysctl_hdr = register_net_sysctl(net, "net/ipv6/route", route);
    if (!st->route_sysctl_hdr)
        goto fail;
    st->ipv6_sysctl_hdr = register_net_sysctl(net, "net/ipv6", ipv6);
    if (!st->ipv6_sysctl_hdr) {
        // The route table must be unregistered before the code at fail frees it, as the
        // registration still refers to its entries.
        unregister_net_sysctl_table(st->route_sysctl_hdr);
        st->route_sysctl_hdr = nullptr;
        goto fail;
    }
    // Recorded only after both registrations succeed, so teardown never finds a pointer to a table
    // that was freed on the failure path.
    st->route_sysctl_table = route;
    st->ipv6_sysctl_table = ipv6;
    return 0;
fail:
    // Either pointer may be null here, which kfree accepts.
    kfree(route);
    kfree(ipv6);
    return -ENOMEM;
}

// Unregisters before freeing, because a registered header still uses its table. Everything is
// reset to null at the end, so a second call finds nothing to do.
void ipv6_sysctl_net_teardown(net_namespace *net)
{
    fib6_net_state *st = fib6_net(net);
    if (st->ipv6_sysctl_hdr)
        unregister_net_sysctl_table(st->ipv6_sysctl_hdr);
    if (st->route_sysctl_hdr)
        unregister_net_sysctl_table(st->route_sysctl_hdr);
    kfree(st->ipv6_sysctl_table);
    kfree(st->route_sysctl_table);
    st->ipv6_sysctl_hdr = st->route_sysctl_hdr = nullptr;
    st->ipv6_sysctl_table = st->route_sysctl_table = nullptr;
}

// ---------------------------------------------------------------------------
// /proc files.

namespace {

struct proc_walk {
    seq_file *seq;
};

// Prints one route: destination, source, gateway, then metric, reference count, a constant zero,
// flags and device name. Returning 0 keeps the route in the tree.
int ipv6_route_line(fib6_info *rt, void *a)
{
    seq_file *seq = static_cast<proc_walk *>(a)->seq;
    const fib_nh_common *nhc = rt->nh ? nullptr : &rt->fib6_nh[0].nh_common;
    // A nexthop object may have several paths; its first one stands for the route in the line.
    if (rt->nh)
        nhc = nexthop_fib_nhc(rt->nh, 0);
    seq_printf(seq, "%pi6 %02x ", rt->fib6_dst.addr, (unsigned int)rt->fib6_dst.plen);
    seq_printf(seq, "%pi6 %02x ", rt->fib6_src.addr, (unsigned int)rt->fib6_src.plen);
    // %pi6 prints 32 hex digits without colons, so the fallback string of 32 zeros keeps the
    // columns aligned for a route without an IPv6 gateway.
    if (nhc && nhc->nhc_gw_family == 10)
        seq_printf(seq, "%pi6", nhc->nhc_gw.ipv6);
    else
        seq_puts(seq, "00000000000000000000000000000000");
    const net_device *dev = nhc ? nhc->nhc_dev : nullptr;
    seq_printf(seq, " %08x %08x %08x %08x %8s\n", rt->fib6_metric, refcount_read(&rt->fib6_ref), 0u,
               rt->fib6_flags, dev ? dev->name : "");
    return 0;
}

} // namespace

// Prints the whole table in a single show call. The quiet walk suits a callback that changes no
// route.
int ipv6_route_seq_show(seq_file *seq, void *)
{
    auto *net = static_cast<net_namespace *>(seq->private_data);
    proc_walk w{seq};
    fib6_tree_walk_all_quiet(net, ipv6_route_line, &w);
    return 0;
}

int rt6_stats_seq_show(seq_file *seq, void *)
{
    auto *net = static_cast<net_namespace *>(seq->private_data);
    const fib6_net_state *st = fib6_net(net);
    // The fifth column, fib_rt_cache, is the count that the exception code raises on insertion and
    // lowers on removal.
    const rt6_statistics *s = st->rt6_stats;
    seq_printf(seq, "%04x %04x %04x %04x %04x %04x %04x\n", s->fib_nodes, s->fib_route_nodes,
               (unsigned int)atomic_read(&s->fib_rt_alloc), s->fib_rt_entries, s->fib_rt_cache,
               (unsigned int)atomic64_read(&st->ip6_dst_ops.entries), s->fib_discarded_routes);
    return 0;
}

// Creates both files or neither: if the second fails, the first is removed again before the error
// is returned.
int ipv6_route_proc_init(net_namespace *net)
{
    // A name space without its /proc/net has nowhere to show them.
    if (!net->proc_net)
        return 0;
    if (!proc_create_net_single("ipv6_route", 0444, net->proc_net, ipv6_route_seq_show, nullptr))
        return -ENOMEM;
    if (!proc_create_net_single("rt6_stats", 0444, net->proc_net, rt6_stats_seq_show, nullptr)) {
        remove_proc_entry("ipv6_route", net->proc_net);
        return -ENOMEM;
    }
    return 0;
}

void ipv6_route_proc_exit(net_namespace *net)
{
    // Mirrors the test at creation: where there was no /proc/net, no entries were made.
    if (!net->proc_net)
        return;
    remove_proc_entry("ipv6_route", net->proc_net);
    remove_proc_entry("rt6_stats", net->proc_net);
}

namespace {

// Settings come first and the /proc files second. If the files fail, the settings are taken down
// here, because nothing of a failed setup may stay registered.
int route_events_net_init(net_namespace *net)
{
    int err = ipv6_sysctl_net_setup(net);
    if (err)
        return err;
    err = ipv6_route_proc_init(net);
    if (err)
        ipv6_sysctl_net_teardown(net);
    return err;
}

// Reverse order of the setup above.
void route_events_net_exit(net_namespace *net)
{
    ipv6_route_proc_exit(net);
    ipv6_sysctl_net_teardown(net);
}

// No id and no size, since this code keeps its per-namespace state in fib6_net_state. The object
// is not const because registration links it through its list member.
constinit pernet_ops route_events_net_ops = {
    .list = {nullptr, nullptr},
    .init = route_events_net_init,
    .pre_exit = nullptr,
    .exit = route_events_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

} // namespace

int ipv6_route_events_init() { return register_pernet_subsys(&route_events_net_ops); }

void ipv6_route_events_exit() { unregister_pernet_subsys(&route_events_net_ops); }

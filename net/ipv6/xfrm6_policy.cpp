// The IPv6 side of bundles: route lookups for a state's outer addresses,
// the IPv6 part of bundle entries, their route operations, and the
// per-name-space copy of those operations with its threshold setting.
#include <net/xfrm_dst.h>
#include <net/net_namespace.h>
#include <net/l3mdev.h>
#include <net/ip6_route.h>
#include <net/ip6_core_calls.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <morvu/netdevice.h>
#include <morvu/sysctl.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/printk.h>

static dst *xfrm6_route_for(net_namespace *net, int, int oif, const xfrm_address *saddr,
                            const xfrm_address *daddr, u32 mark)
{
    ipv6_flow_key fl6;
    memset(&fl6, 0, sizeof(fl6));
    if (oif) {
        rcu_read_lock();
        const net_device *dev = dev_get_by_index_rcu(net, oif);
        fl6.flowi6_oif = dev ? l3mdev_master_ifindex_rcu(dev) : 0;
        rcu_read_unlock();
    }
    fl6.flowi6_mark = mark;
    ipv6_addr_copy(fl6.daddr, daddr->bytes);
    if (saddr)
        ipv6_addr_copy(fl6.saddr, saddr->bytes);
    fl6.flowi6_flags = 4;
    dst *d = ip6_route_output_flags(net, nullptr, &fl6, 0);
    if (d->error) {
        const int err = d->error;
        dst_release(d);
        return ERR_PTR<dst>(err);
    }
    return d;
}

static int xfrm6_source_for(net_namespace *net, int oif, xfrm_address *saddr, const xfrm_address *daddr, u32 mark)
{
    dst *d = xfrm6_route_for(net, 0, oif, nullptr, daddr, mark);
    if (IS_ERR(d))
        return -EHOSTUNREACH;
    const inet6_dev *idev = container_of(d, ipv6_route, dst)->rt6i_idev;
    if (!idev) {
        dst_release(d);
        return -EHOSTUNREACH;
    }
    // A device with no usable address gives no source; sending from the
    // unspecified address would be worse than failing the bundle.
    const int err = ipv6_dev_get_saddr(dev_net(idev->ifdev), idev->ifdev,
                                       reinterpret_cast<const in6_addr *>(daddr->bytes), 0,
                                       reinterpret_cast<in6_addr *>(saddr->bytes));
    dst_release(d);
    return err ? -EHOSTUNREACH : 0;
}

static int xfrm6_bundle_fill(xfrm_bundle *b, net_device *dev, const route_flow *)
{
    inet6_dev *idev = in6_dev_get(dev);
    if (!idev)
        return -ENODEV;
    ipv6_route *xdst = xfrm_bundle_rt6(b);
    const ipv6_route *rt = reinterpret_cast<const ipv6_route *>(b->head.route);
    b->head.dst.dev = dev;
    dev_hold(dev);
    xdst->rt6i_idev = idev;
    xdst->rt6i_flags = rt->rt6i_flags & (RTF_LOCAL | RTF_ANYCAST);
    rcu_read_lock();
    b->route_cookie = ipv6_route_cookie(rt);
    rcu_read_unlock();
    ipv6_addr_copy(xdst->rt6i_gateway, rt->rt6i_gateway);
    xdst->rt6i_dst = rt->rt6i_dst;
    xdst->rt6i_src = rt->rt6i_src;
    INIT_LIST_HEAD(&xdst->rt6i_uncached);
    rt6_uncached_track(xdst);
    atomic_inc(&fib6_net(dev_net(dev))->rt6_stats->fib_rt_uncache);
    return 0;
}

void xfrm6_bundle_destroy(dst *d)
{
    xfrm_bundle *b = xfrm_bundle_of(d);
    if (!dst_metrics_read_only(d)) {
        kfree(dst_metrics_ptr(d));
        dst_init_metrics(d, dst_default_metrics.metrics, true);
    }
    ipv6_route *rt = xfrm_bundle_rt6(b);
    if (rt->rt6i_uncached_list)
        rt6_uncached_untrack(rt);
    if (rt->rt6i_idev) {
        in6_dev_put(rt->rt6i_idev);
        rt->rt6i_idev = nullptr;
    }
    xfrm_bundle_release_refs(b);
}

void xfrm6_bundle_ifdown(dst *d, net_device *dev, int how)
{
    if (!how)
        return;
    ipv6_route *rt = xfrm_bundle_rt6(xfrm_bundle_of(d));
    if (rt->rt6i_idev && rt->rt6i_idev->ifdev == dev) {
        net_device *lo = dev_net(dev)->loopback_dev;
        inet6_dev *loopback_idev = lo ? in6_dev_get(lo) : nullptr;
        if (loopback_idev) {
            dst *e = d;
            for (;;) {
                ipv6_route *xrt = xfrm_bundle_rt6(xfrm_bundle_of(e));
                if (xrt->rt6i_idev)
                    in6_dev_put(xrt->rt6i_idev);
                in6_dev_hold(loopback_idev);
                xrt->rt6i_idev = loopback_idev;
                e = xfrm_dst_child(e);
                if (!e || !e->xfrm)
                    break;
            }
            in6_dev_put(loopback_idev);
        }
    }
    xfrm_dst_ifdown(d, dev);
}

void xfrm6_bundle_update_pmtu(dst *d, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh)
{
    dst *r = xfrm_bundle_of(d)->head.route;
    if (r && r->ops->update_pmtu)
        r->ops->update_pmtu(r, sk, skb, mtu, confirm_neigh);
}

void xfrm6_bundle_redirect(dst *d, sock *sk, skbuff *skb)
{
    dst *r = xfrm_bundle_of(d)->head.route;
    if (r && r->ops->redirect)
        r->ops->redirect(r, sk, skb);
}

static constinit dst_family_ops xfrm6_bundle_ops_template = {
    .family = 10,
    .gc_thresh = 32768,
    .gc = nullptr,
    .check = nullptr,
    .default_advmss = nullptr,
    .mtu = nullptr,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = xfrm6_bundle_destroy,
    .ifdown = xfrm6_bundle_ifdown,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = xfrm6_bundle_update_pmtu,
    .redirect = xfrm6_bundle_redirect,
    .local_out = __ip6_local_out,
    .neigh_lookup = nullptr,
    .confirm_neigh = nullptr,
    .kmem_cachep = nullptr,
    .entries = {},
};

static constinit xfrm_policy_family_ops xfrm6_policy_ops = {
    .dst_ops = &xfrm6_bundle_ops_template,
    .route_lookup = xfrm6_route_for,
    .source_choice = xfrm6_source_for,
    .fill = xfrm6_bundle_fill,
    .blackhole_route = ipv6_route_blackhole_copy,
};

static constinit sysctl_entry xfrm6_table[] = {
    {.name = "xfrm6_gc_thresh", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child_table = nullptr,
     .proc_handler = proc_dointvec, .poll_record = nullptr, .handler_arg1 = nullptr, .handler_arg2 = nullptr},
    {},
};

int xfrm6_ns_init(net_namespace *net)
{
    xfrm_ns_state *xn = xfrm_ns(net);
    memcpy(static_cast<void *>(&xn->bundle_ops6), &xfrm6_bundle_ops_template, sizeof(dst_family_ops));
    atomic64_set(&xn->bundle_ops6.entries, 0);
    sysctl_entry *table = xfrm6_table;
    if (net != &init_net) {
        table = static_cast<sysctl_entry *>(kmalloc(sizeof(xfrm6_table), GFP_KERNEL));
        if (!table)
            return -ENOMEM;
        memcpy(table, xfrm6_table, sizeof(xfrm6_table));
    }
    table[0].data = &xn->bundle_ops6.gc_thresh;
    xn->sysctl6_hdr = register_net_sysctl(net, "net/ipv6", table);
    if (!xn->sysctl6_hdr) {
        if (table != xfrm6_table)
            kfree(table);
        return -ENOMEM;
    }
    xn->sysctl6_table = table;
    return 0;
}

void xfrm6_ns_exit(net_namespace *net)
{
    xfrm_ns_state *xn = xfrm_ns(net);
    if (!xn->sysctl6_hdr)
        return;
    unregister_net_sysctl_table(xn->sysctl6_hdr);
    xn->sysctl6_hdr = nullptr;
    if (xn->sysctl6_table != xfrm6_table)
        kfree(xn->sysctl6_table);
    xn->sysctl6_table = nullptr;
}

static constinit pernet_ops xfrm6_net_ops = {
    .list = {nullptr, nullptr},
    .init = xfrm6_ns_init,
    .pre_exit = nullptr,
    .exit = xfrm6_ns_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

int xfrm6_policy_glue_init() { return xfrm_policy_register_afinfo(&xfrm6_policy_ops, 10); }

void xfrm6_policy_glue_exit() { xfrm_policy_unregister_afinfo(&xfrm6_policy_ops); }

int xfrm6_ns_glue_init() { return register_pernet_subsys(&xfrm6_net_ops); }

void xfrm6_ns_glue_exit() { unregister_pernet_subsys(&xfrm6_net_ops); }

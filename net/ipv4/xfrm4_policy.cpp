// The IPv4 side of bundles: route lookups for a state's outer addresses,
// the IPv4 part of bundle entries, their route operations, and the
// per-name-space copy of those operations with its threshold setting.
#include <net/xfrm_dst.h>
#include <net/net_namespace.h>
#include <net/l3mdev.h>
#include <morvu/netdevice.h>
#include <morvu/sysctl.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/printk.h>

static dst *xfrm4_route_for(net_namespace *net, int tos, int oif, const xfrm_address *saddr,
                            const xfrm_address *daddr, u32 mark)
{
    ipv4_flow_key fl4;
    memset(&fl4, 0, sizeof(fl4));
    fl4.daddr = daddr->a4;
    fl4.flowi4_tos = (u8)tos;
    if (oif) {
        rcu_read_lock();
        const net_device *dev = dev_get_by_index_rcu(net, oif);
        fl4.flowi4_oif = dev ? l3mdev_master_ifindex_rcu(dev) : 0;
        rcu_read_unlock();
    }
    fl4.flowi4_mark = mark;
    if (saddr)
        fl4.saddr = saddr->a4;
    fl4.flowi4_flags = 4;
    ipv4_route *rt = ip_route_output_key_hash(net, &fl4, nullptr);
    if (IS_ERR(rt))
        return ERR_PTR<dst>(PTR_ERR(rt));
    return &rt->dst;
}

static int xfrm4_source_for(net_namespace *net, int oif, xfrm_address *saddr, const xfrm_address *daddr, u32 mark)
{
    ipv4_flow_key fl4;
    memset(&fl4, 0, sizeof(fl4));
    fl4.daddr = daddr->a4;
    if (oif) {
        rcu_read_lock();
        const net_device *dev = dev_get_by_index_rcu(net, oif);
        fl4.flowi4_oif = dev ? l3mdev_master_ifindex_rcu(dev) : 0;
        rcu_read_unlock();
    }
    fl4.flowi4_mark = mark;
    fl4.flowi4_flags = 4;
    ipv4_route *rt = ip_route_output_key_hash(net, &fl4, nullptr);
    if (IS_ERR(rt))
        return -EHOSTUNREACH;
    saddr->a4 = fl4.saddr;
    ip_rt_put(rt);
    return 0;
}

static int xfrm4_bundle_fill(xfrm_bundle *b, net_device *dev, const route_flow *fl)
{
    ipv4_route *xdst = xfrm_bundle_rt4(b);
    const ipv4_route *rt = reinterpret_cast<const ipv4_route *>(b->head.route);
    xdst->rt_iif = fl->ip4.flowi4_iif;
    b->head.dst.dev = dev;
    dev_hold(dev);
    xdst->rt_is_input = rt->rt_is_input;
    xdst->rt_flags = rt->rt_flags & 0xb0000000u;
    xdst->rt_type = rt->rt_type;
    xdst->rt_uses_gateway = rt->rt_uses_gateway;
    xdst->rt_gw_family = rt->rt_gw_family;
    if (rt->rt_gw_family == 2)
        xdst->rt_gw4 = rt->rt_gw4;
    else if (rt->rt_gw_family == 10)
        memcpy(xdst->rt_gw6, rt->rt_gw6, sizeof(xdst->rt_gw6));
    xdst->rt_pmtu = rt->rt_pmtu;
    xdst->rt_mtu_locked = rt->rt_mtu_locked;
    INIT_LIST_HEAD(&xdst->rt_uncached);
    rtable_uncached_track(xdst);
    return 0;
}

void xfrm4_bundle_destroy(dst *d)
{
    xfrm_bundle *b = xfrm_bundle_of(d);
    if (!dst_metrics_read_only(d)) {
        kfree(dst_metrics_ptr(d));
        dst_init_metrics(d, dst_default_metrics.metrics, true);
    }
    ipv4_route *rt = xfrm_bundle_rt4(b);
    if (rt->rt_uncached_list)
        rtable_uncached_untrack(rt);
    xfrm_bundle_release_refs(b);
}

void xfrm4_bundle_ifdown(dst *d, net_device *dev, int how)
{
    if (how)
        xfrm_dst_ifdown(d, dev);
}

void xfrm4_bundle_update_pmtu(dst *d, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh)
{
    dst *r = xfrm_bundle_of(d)->head.route;
    if (r && r->ops->update_pmtu)
        r->ops->update_pmtu(r, sk, skb, mtu, confirm_neigh);
}

void xfrm4_bundle_redirect(dst *d, sock *sk, skbuff *skb)
{
    dst *r = xfrm_bundle_of(d)->head.route;
    if (r && r->ops->redirect)
        r->ops->redirect(r, sk, skb);
}

static constinit dst_family_ops xfrm4_bundle_ops_template = {
    .family = 2,
    .gc_thresh = 32768,
    .gc = nullptr,
    .check = nullptr,
    .default_advmss = nullptr,
    .mtu = nullptr,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = xfrm4_bundle_destroy,
    .ifdown = xfrm4_bundle_ifdown,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = xfrm4_bundle_update_pmtu,
    .redirect = xfrm4_bundle_redirect,
    .local_out = ip_local_out_prepare,
    .neigh_lookup = nullptr,
    .confirm_neigh = nullptr,
    .kmem_cachep = nullptr,
    .entries = {},
};

static constinit xfrm_policy_family_ops xfrm4_policy_ops = {
    .dst_ops = &xfrm4_bundle_ops_template,
    .route_lookup = xfrm4_route_for,
    .source_choice = xfrm4_source_for,
    .fill = xfrm4_bundle_fill,
    .blackhole_route = ipv4_route_blackhole_copy,
};

static constinit sysctl_entry xfrm4_table[] = {
    {.name = "xfrm4_gc_thresh", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child_table = nullptr,
     .proc_handler = proc_dointvec, .poll_record = nullptr, .handler_arg1 = nullptr, .handler_arg2 = nullptr},
    {},
};

int xfrm4_ns_init(net_namespace *net)
{
    xfrm_ns_state *xn = xfrm_ns(net);
    memcpy(static_cast<void *>(&xn->bundle_ops4), &xfrm4_bundle_ops_template, sizeof(dst_family_ops));
    atomic64_set(&xn->bundle_ops4.entries, 0);
    sysctl_entry *table = xfrm4_table;
    if (net != &init_net) {
        table = static_cast<sysctl_entry *>(kmalloc(sizeof(xfrm4_table), GFP_KERNEL));
        if (!table)
            return -ENOMEM;
        memcpy(table, xfrm4_table, sizeof(xfrm4_table));
    }
    table[0].data = &xn->bundle_ops4.gc_thresh;
    xn->sysctl4_hdr = register_net_sysctl(net, "net/ipv4", table);
    if (!xn->sysctl4_hdr) {
        if (table != xfrm4_table)
            kfree(table);
        return -ENOMEM;
    }
    xn->sysctl4_table = table;
    return 0;
}

void xfrm4_ns_exit(net_namespace *net)
{
    xfrm_ns_state *xn = xfrm_ns(net);
    if (!xn->sysctl4_hdr)
        return;
    unregister_net_sysctl_table(xn->sysctl4_hdr);
    xn->sysctl4_hdr = nullptr;
    if (xn->sysctl4_table != xfrm4_table)
        kfree(xn->sysctl4_table);
    xn->sysctl4_table = nullptr;
}

static constinit pernet_ops xfrm4_net_ops = {
    .list = {nullptr, nullptr},
    .init = xfrm4_ns_init,
    .pre_exit = nullptr,
    .exit = xfrm4_ns_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

void xfrm4_policy_glue_init()
{
    (void)xfrm_policy_register_afinfo(&xfrm4_policy_ops, 2);
}

void xfrm4_ns_glue_init()
{
    if (register_pernet_subsys(&xfrm4_net_ops))
        pr_err("IPsec: IPv4 name space set-up failed\n");
}

// The per-family policy operations bundles are built with: route lookup
// for a state's outer addresses, source choice, the family part of an
// entry and blackhole routes.
#include <net/xfrm_dst.h>
#include <net/net_namespace.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>

constexpr unsigned int XFRM_POLICY_AF_SLOTS = 11;
static constinit xfrm_policy_family_ops *xfrm_policy_family_table[XFRM_POLICY_AF_SLOTS] = {};
constinit kmem_cache *xfrm_dst_cache = nullptr;

void xfrm_dst_cache_init()
{
    if (!xfrm_dst_cache)
        xfrm_dst_cache = kmem_cache_create("xfrm_dst_cache", sizeof(xfrm_bundle), 0, SLAB_HWCACHE_ALIGN, nullptr);
}

int xfrm_policy_register_afinfo(xfrm_policy_family_ops *ops, int family)
{
    if (WARN_ON(family < 0 || family >= (int)XFRM_POLICY_AF_SLOTS))
        return -EAFNOSUPPORT;
    if (xfrm_policy_family_table[family])
        return -EEXIST;
    dst_family_ops *d = ops->dst_ops;
    if (!d->kmem_cachep)
        d->kmem_cachep = xfrm_dst_cache;
    if (!d->check)
        d->check = xfrm_bundle_validate;
    if (!d->default_advmss)
        d->default_advmss = xfrm_bundle_advmss;
    if (!d->mtu)
        d->mtu = xfrm_bundle_mtu_get;
    if (!d->negative_advice)
        d->negative_advice = xfrm_bundle_on_negative_advice;
    if (!d->link_failure)
        d->link_failure = xfrm_bundle_on_link_failure;
    if (!d->neigh_lookup)
        d->neigh_lookup = xfrm_bundle_neigh_find;
    if (!d->confirm_neigh)
        d->confirm_neigh = xfrm_bundle_neigh_confirm;
    rcu_assign_pointer(xfrm_policy_family_table[family], ops);
    return 0;
}

void xfrm_policy_unregister_afinfo(xfrm_policy_family_ops *ops)
{
    for (unsigned int i = 0; i < XFRM_POLICY_AF_SLOTS; i++) {
        if (xfrm_policy_family_table[i] == ops)
            rcu_assign_pointer(xfrm_policy_family_table[i], nullptr);
    }
    synchronize_rcu();
    dst_family_ops *d = ops->dst_ops;
    d->kmem_cachep = nullptr;
    d->check = nullptr;
    d->negative_advice = nullptr;
    d->link_failure = nullptr;
}

xfrm_policy_family_ops *xfrm_policy_afinfo_get_rcu(unsigned int family)
{
    if (family >= XFRM_POLICY_AF_SLOTS)
        return nullptr;
    return rcu_dereference(xfrm_policy_family_table[family]);
}

dst *__xfrm_dst_lookup(net_namespace *net, int tos, int oif, const xfrm_address *saddr, const xfrm_address *daddr,
                       int family, u32 mark)
{
    if (family < 0)
        return ERR_PTR<dst>(-EAFNOSUPPORT);
    const xfrm_policy_family_ops *ops = xfrm_policy_afinfo_get_rcu((unsigned int)family);
    if (!ops)
        return ERR_PTR<dst>(-EAFNOSUPPORT);
    return ops->route_lookup(net, tos, oif, saddr, daddr, mark);
}

dst_family_ops *xfrm_ns_bundle_ops(net_namespace *net, int family)
{
    switch (family) {
    case 2:
        return &xfrm_ns(net)->bundle_ops4;
    case 10:
        return &xfrm_ns(net)->bundle_ops6;
    default:
        return nullptr;
    }
}

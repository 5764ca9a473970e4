// Destination entry allocation and field set-up in line, for the paths
// that build an entry per packet; dst_alloc and dst_init are these.
#pragma once
#include <morvu/compiler.h>
#include <net/dst.h>
#include <morvu/netdevice.h>
#include <morvu/slab.h>
#include <morvu/jiffies.h>

// The entry is counted before its fields are set: nobody sees it before
// it is returned, and the caller's own stores then follow the defaults
// directly, so the compiler drops the defaults it overwrites.
__always_inline void dst_init_fields(dst *d, dst_family_ops *ops, net_device *dev,
                                                          int initial_ref, int initial_obsolete,
                                                          unsigned short flags)
{
    if (!(flags & DST_NOCOUNT))
        atomic64_inc(&ops->entries);
    d->dev = dev;
    dev_hold(dev);
    d->ops = ops;
    dst_init_metrics(d, dst_default_metrics.metrics, true);
    d->expires = 0;
    d->xfrm = nullptr;
    d->input = dst_discard;
    d->output = dst_discard_out;
    d->flags = flags;
    d->obsolete = (short)initial_obsolete;
    d->header_len = 0;
    d->trailer_len = 0;
    d->__use = 0;
    d->lastuse = jiffies;
    d->lwtstate = nullptr;
    d->error = 0;
    d->tclassid = 0;
    atomic_set(&d->__refcnt, initial_ref);
}

__always_inline dst *dst_alloc_fields(dst_family_ops *ops, net_device *dev, int initial_ref,
                                                           int initial_obsolete, unsigned short flags)
{
    // The collector's answer does not matter: allocation goes on either way.
    if (ops->gc && !(flags & DST_NOCOUNT) && atomic64_read(&ops->entries) > (s64)ops->gc_thresh)
        (void)ops->gc(ops);
    dst *d = static_cast<dst *>(kmem_cache_alloc(ops->kmem_cachep, GFP_ATOMIC));
    if (!d)
        return nullptr;
    dst_init_fields(d, ops, dev, initial_ref, initial_obsolete, flags);
    return d;
}

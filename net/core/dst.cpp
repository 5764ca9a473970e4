// Destination entries: allocation, reference counting with release after
// a grace period, detachment from a vanishing device, copy-on-write
// metrics, metadata destinations and the network-event chain.
#include <morvu/compiler.h>
#include <net/dst.h>
#include <net/dst_alloc.h>
#include <net/lwtunnel.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/percpu.h>
#include <morvu/jiffies.h>
#include <morvu/string.h>
#include <morvu/bug.h>
#include <morvu/printk.h>
#include <morvu/net_utils.h>
#include <morvu/kernel.h>
#include <net/loopback.h>
#include <net/xfrm_dst.h>

// Runs a destination entry from set-up to free. dst_release and dst_release_immediate both lead to
// dst_destroy, the first after an RCU grace period and the second on the spot; dst_destroy then
// pays back the device, the tunnel state and a bundle's child. The metrics word holds a block
// pointer with flag bits in its low end and is replaced by compare-and-exchange, so racing writers
// agree on one winner. Metadata entries share one static operations table of blackhole stubs and
// come from kmalloc or the per-CPU allocator instead of a slab cache.
static net_device *dst_blackhole_dev() { return blackhole_netdev; }

constinit const dst_metrics dst_default_metrics = {{}, {ATOMIC_INIT(1)}};

int dst_discard(skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}

int dst_discard_out(net_namespace *, sock *, skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}

void dst_init(dst *d, dst_family_ops *ops, net_device *dev, int initial_ref, int initial_obsolete,
              unsigned short flags)
{
    dst_init_fields(d, ops, dev, initial_ref, initial_obsolete, flags);
}

dst *dst_alloc(dst_family_ops *ops, net_device *dev, int initial_ref, int initial_obsolete, unsigned short flags)
{
    return dst_alloc_fields(ops, dev, initial_ref, initial_obsolete, flags);
}

static void metadata_dst_release_record(metadata_dst *md)
{
    if (md->type == METADATA_IP_TUNNEL)
        dst_cache_destroy(&md->u.tun_info.dst_cache);
}

// The child pointer is read first because the entry's memory is gone by the time the child is
// released. Releasing the child may destroy it in turn, so a chain of bundles unwinds from the
// outside in.
dst *dst_destroy(dst *d)
{
    // Bundle entries, waiting ones included, hold their child.
    dst *child = (d->xfrm || (d->flags & DST_XFRM_QUEUE)) ? reinterpret_cast<xfrm_dst_head *>(d)->child : nullptr;
    if (!(d->flags & DST_NOCOUNT))
        atomic64_dec(&d->ops->entries);
    if (d->ops->destroy)
        d->ops->destroy(d);
    dev_put(d->dev);
    lwtstate_put(d->lwtstate);
    if (d->flags & DST_METADATA) {
        // A metadata entry sits inside a larger record and its operations table names no slab
        // cache, so the whole record goes back through kfree.
        metadata_dst *md = container_of(d, metadata_dst, dst);
        metadata_dst_release_record(md);
        kfree(md);
    } else {
        kmem_cache_free(d->ops->kmem_cachep, d);
    }
    if (child)
        dst_release_immediate(child);
    return nullptr;
}

static void dst_destroy_rcu(rcu_callback_node *head)
{
    dst_destroy(container_of(head, dst, rcu_head));
}

// Cuts the entry loose from its device while others may still hold references to the entry. It is
// marked dead and both packet paths are turned into discards before the device pointer changes.
void dst_dev_put(dst *d)
{
    net_device *dev = d->dev;
    d->obsolete = DST_OBSOLETE_DEAD;
    if (d->ops->ifdown)
        d->ops->ifdown(d, dev, 1);
    d->input = dst_discard;
    d->output = dst_discard_out;
    net_device *bh = dst_blackhole_dev();
    // The entry needs a device reference of its own at every moment: the blackhole device is held
    // before it is stored, and dst_destroy later drops that reference in place of the old one.
    dev_hold(bh);
    d->dev = bh;
    dev_put(dev);
}

static void dst_underflow(dst *d, const char *name, bool &warned, int newref)
{
    // Each calling function passes its own flag, so each reports its first underflow once; the
    // detailed line with the count is rate-limited.
    if (!warned) {
        warned = true;
        printk(KERN_WARNING "%s underflow\n", name);
    }
    if (net_ratelimit())
        printk(KERN_WARNING "%s: dst:%p refcnt:%d\n", name, (void *)d, newref);
}

// -1 when the count went below zero (reported, entry left alone).
static int dst_drop_reference(dst *d, const char *name, bool &warned)
{
    int newref = atomic_dec_return(&d->__refcnt);
    if (newref < 0) {
        dst_underflow(d, name, warned, newref);
        return -1;
    }
    return newref;
}

// The last reference, or one too many given back: out of line, so that the
// usual release is a decrement and a test.
static noinline void dst_release_last(dst *d, int newref)
{
    static bool warned;
    if (newref < 0)
        return dst_underflow(d, "dst_release", warned, newref);
    // RCU readers may still be looking at the entry, so its teardown waits until they have
    // finished.
    call_rcu(&d->rcu_head, dst_destroy_rcu);
}

__unguarded void dst_release(dst *d)
{
    if (!d)
        return;
    // Release order for the drop; the last one orders the teardown after
    // it as well.
    const int newref = __atomic_sub_fetch(&d->__refcnt.counter, 1, __ATOMIC_RELEASE);
    if (likely(newref > 0))
        return;
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    dst_release_last(d, newref);
}

// Destroys the entry without a grace period, so the caller must know that no RCU reader can still
// reach it. Null is accepted.
void dst_release_immediate(dst *d)
{
    static bool warned;
    if (d && dst_drop_reference(d, "dst_release_immediate", warned) == 0)
        dst_destroy(d);
}


// Gives the entry a writable copy of its metrics. The argument old is the metrics word the caller
// read, flags included; the exchange succeeds only if the entry still holds exactly that word.
// Null means no memory, or that the block now installed is read-only.
u32 *dst_cow_metrics_generic(dst *d, unsigned long old)
{
    auto *p = static_cast<dst_metrics *>(kmalloc(sizeof(dst_metrics), GFP_ATOMIC));
    if (!p)
        return nullptr;
    const u32 *old_p = reinterpret_cast<const u32 *>(old & ~DST_METRICS_FLAGS);
    refcount_set(&p->refcnt, 1);
    memcpy(p->metrics, old_p, sizeof(p->metrics));
    unsigned long expected = old;
    // The new word has no flag bits set, which marks the block as writable.
    const unsigned long neww = (unsigned long)p;
    if (!__atomic_compare_exchange_n(&d->_metrics, &expected, neww, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        // Someone else installed a block meanwhile: theirs wins.
        kfree(p);
        if (expected & DST_METRICS_READ_ONLY)
            return nullptr;
        return reinterpret_cast<u32 *>(expected & ~DST_METRICS_FLAGS);
    }
    // The entry has stopped using the shared block, so its reference is given back, and the last
    // user frees the block.
    if (old & DST_METRICS_REFCOUNTED) {
        auto *ob = reinterpret_cast<dst_metrics *>(old & ~DST_METRICS_FLAGS);
        if (refcount_dec_and_test(&ob->refcnt))
            kfree(ob);
    }
    return p->metrics;
}

// Puts the read-only default block back and frees the old one. Only the caller whose exchange
// succeeds frees, so two callers with the same old word cannot free it twice. The block's
// reference count is not consulted.
void __dst_destroy_metrics_generic(dst *d, unsigned long old)
{
    unsigned long expected = old;
    const unsigned long neww = (unsigned long)dst_default_metrics.metrics | DST_METRICS_READ_ONLY;
    if (__atomic_compare_exchange_n(&d->_metrics, &expected, neww, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        kfree(reinterpret_cast<void *>(old & ~DST_METRICS_FLAGS));
}

dst *dst_blackhole_check(dst *, u32) { return nullptr; }
u32 *dst_blackhole_cow_metrics(dst *, unsigned long) { return nullptr; }
neighbour *dst_blackhole_neigh_lookup(const dst *, skbuff *, const void *) { return nullptr; }
void dst_blackhole_update_pmtu(dst *, sock *, skbuff *, u32, bool) {}
void dst_blackhole_redirect(dst *, sock *, skbuff *) {}

// An MTU metric of zero means unset and falls back to the device's MTU, or to 0 when there is no
// device, as in a fresh metadata entry.
unsigned int dst_blackhole_mtu(const dst *d)
{
    unsigned int mtu = dst_metric_raw(d, RTAX_MTU_INDEX + 1);
    return mtu ? mtu : (d->dev ? d->dev->mtu : 0);
}

static constinit dst_family_ops dst_md_ops = {
    .family = 0,
    .check = dst_blackhole_check,
    .mtu = dst_blackhole_mtu,
    .cow_metrics = dst_blackhole_cow_metrics,
    .update_pmtu = dst_blackhole_update_pmtu,
    .redirect = dst_blackhole_redirect,
    .neigh_lookup = dst_blackhole_neigh_lookup,
};

static void metadata_dst_setup(metadata_dst *md, metadata_type type, u8 optslen)
{
    // Clears everything behind the embedded entry, including the optslen bytes of options, which
    // relies on the entry being the first member. dst_init then fills the entry itself. The zeroed
    // tunnel cache pointer lets dst_cache_destroy return early if the cache was never set up.
    memset(reinterpret_cast<u8 *>(md) + sizeof(md->dst), 0, sizeof(*md) + optslen - sizeof(md->dst));
    dst_init(&md->dst, &dst_md_ops, nullptr, 1, DST_OBSOLETE_NONE, DST_METADATA | DST_NOCOUNT);
    md->dst.input = dst_discard;
    md->dst.output = dst_discard_out;
    md->type = type;
}

metadata_dst *metadata_dst_alloc(u8 optslen, metadata_type type, gfp_t flags)
{
    auto *md = static_cast<metadata_dst *>(kmalloc(sizeof(metadata_dst) + optslen, flags));
    if (!md)
        return nullptr;
    metadata_dst_setup(md, type, optslen);
    return md;
}

// Frees at once without looking at the reference count, so nobody else may still hold the entry.
void metadata_dst_free(metadata_dst *md)
{
    metadata_dst_release_record(md);
    kfree(md);
}

// One CPU here: the per-CPU set is one record in the per-CPU area.
metadata_dst *metadata_dst_alloc_percpu(u8 optslen, metadata_type type, gfp_t flags)
{
    auto *md = static_cast<metadata_dst *>(__alloc_percpu_gfp(sizeof(metadata_dst) + optslen, 8, flags));
    if (!md)
        return nullptr;
    metadata_dst_setup(md, type, optslen);
    return md;
}

// Per-CPU records must come back here: dst_destroy would hand the memory to kfree.
void metadata_dst_free_percpu(metadata_dst *md_dst)
{
    metadata_dst_release_record(md_dst);
    free_percpu(md_dst);
}

static constinit atomic_notifier_head netevent_notif_chain = {nullptr};

int register_netevent_notifier(notifier_entry *nb)
{
    return atomic_notifier_chain_register(&netevent_notif_chain, nb);
}

int unregister_netevent_notifier(notifier_entry *nb)
{
    return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}

int call_netevent_notifiers(unsigned long val, void *v)
{
    return atomic_notifier_call_chain(&netevent_notif_chain, val, v);
}

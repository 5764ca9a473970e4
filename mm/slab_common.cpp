// Creating, merging and destroying caches, and the size-class functions
// (kmalloc and its companions) on 26 caches of fixed sizes.
#include "slab_internal.h"
#include <morvu/workqueue.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/kernel.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/irqflags.h>
#include <morvu/printk.h>
#include <morvu/init.h>
#include <morvu/bug.h>
#include <morvu/rcupdate.h>
#include <morvu/mutex.h>

// Callers create a cache or join an existing one of the same slot size, and the reference count
// lets each user destroy its share. Creation tries slab_cache_merge first and otherwise sets up a
// record and puts it on slab_cache_list, all under slab_cache_mutex. Destruction drops a
// reference, and the last one tears the cache down, through a work item if its pages are freed by
// RCU. The kmalloc side picks a cache by row and class index, and sends sizes above the largest
// class to the page allocator.
LIST_HEAD(slab_cache_list);
// Protects the list and serialises creation, merging and destruction.
DEFINE_MUTEX(slab_cache_mutex);
bool slab_nomerge;
// Row 0 holds the normal caches and row 1 the reclaimable ones. Column 0 is not filled by
// kmalloc_classes_build; a size of zero is answered before the table is read.
kmem_cache *kmalloc_caches[KMALLOC_ROWS][KMALLOC_SHIFT_HIGH + 1];

namespace {

// Caches wait here through the same list member that held them on slab_cache_list, so they must
// leave that list first. slab_cache_mutex guards this list too.
LIST_HEAD(slab_rcu_destroy_list);

constexpr u32 KMC_ACCEPTED = KMC_CONSISTENCY_CHECKS | KMC_RED_ZONE | KMC_POISON | KMC_HWCACHE_ALIGN | KMC_DMA |
                             KMC_DMA32 | KMC_TRACK_CALLER | KMC_RECLAIM_ACCOUNT | KMC_PANIC |
                             KMC_DESTROY_BY_RCU | KMC_SPREAD | KMC_TRACE | KMC_NO_LEAK_SCAN | KMC_ACCOUNT;
// Flags that are accepted but not kept, such as KMC_POISON, are dropped without an error.
// KMC_PANIC has to stay, because the failure path tests it after the mask.
constexpr u32 KMC_KEPT = KMC_HWCACHE_ALIGN | KMC_DMA | KMC_DMA32 | KMC_RECLAIM_ACCOUNT | KMC_PANIC |
                         KMC_DESTROY_BY_RCU | KMC_NO_LEAK_SCAN | KMC_ACCOUNT;
constexpr u32 KMC_NEVER_MERGE = KMC_DESTROY_BY_RCU | KMC_NO_LEAK_SCAN;
// A new cache and its merge partner must agree on each of these bits, since they decide which
// memory the shared slabs use and how it is accounted.
constexpr u32 KMC_MERGE_SAME = KMC_DMA | KMC_DMA32 | KMC_RECLAIM_ACCOUNT | KMC_ACCOUNT;

struct kmalloc_class_name {
    const char *normal, *reclaimable;
    u32 size;
};

// Indexed by class, not by size order: 1 and 2 are the odd sizes 96 and 192, and from 3 on entry i
// is 2^i bytes. kmalloc_index_of relies on the same numbering.
const kmalloc_class_name kmalloc_class_names[27] __initconst = {
    {"kmalloc-0", "kmalloc-rcl-0", 0},
    {"kmalloc-96", "kmalloc-rcl-96", 96},
    {"kmalloc-192", "kmalloc-rcl-192", 192},
    {"kmalloc-8", "kmalloc-rcl-8", 8},
    {"kmalloc-16", "kmalloc-rcl-16", 16},
    {"kmalloc-32", "kmalloc-rcl-32", 32},
    {"kmalloc-64", "kmalloc-rcl-64", 64},
    {"kmalloc-128", "kmalloc-rcl-128", 128},
    {"kmalloc-256", "kmalloc-rcl-256", 256},
    {"kmalloc-512", "kmalloc-rcl-512", 512},
    {"kmalloc-1k", "kmalloc-rcl-1k", 1u << 10},
    {"kmalloc-2k", "kmalloc-rcl-2k", 1u << 11},
    {"kmalloc-4k", "kmalloc-rcl-4k", 1u << 12},
    {"kmalloc-8k", "kmalloc-rcl-8k", 1u << 13},
    {"kmalloc-16k", "kmalloc-rcl-16k", 1u << 14},
    {"kmalloc-32k", "kmalloc-rcl-32k", 1u << 15},
    {"kmalloc-64k", "kmalloc-rcl-64k", 1u << 16},
    {"kmalloc-128k", "kmalloc-rcl-128k", 1u << 17},
    {"kmalloc-256k", "kmalloc-rcl-256k", 1u << 18},
    {"kmalloc-512k", "kmalloc-rcl-512k", 1u << 19},
    {"kmalloc-1M", "kmalloc-rcl-1M", 1u << 20},
    {"kmalloc-2M", "kmalloc-rcl-2M", 1u << 21},
    {"kmalloc-4M", "kmalloc-rcl-4M", 1u << 22},
    {"kmalloc-8M", "kmalloc-rcl-8M", 1u << 23},
    {"kmalloc-16M", "kmalloc-rcl-16M", 1u << 24},
    {"kmalloc-32M", "kmalloc-rcl-32M", 1u << 25},
    {"kmalloc-64M", "kmalloc-rcl-64M", 1u << 26},
};

// Looks for a cache that can serve the request and takes a reference on it; null tells the caller
// to make its own. The caller holds slab_cache_mutex. For example, size 50 with align 0 and no
// flags becomes 52, then 56 with the minimum alignment of 8.
kmem_cache *slab_cache_merge(const char *name, u32 size, u32 align, u32 flags, void (*ctor)(void *))
{
    if (slab_nomerge || ctor)
        return nullptr;
    u32 want = ALIGN(size, 4u);
    align = slab_align_calc(flags, align, want);
    want = ALIGN(want, align);
    if (flags & KMC_NEVER_MERGE)
        return nullptr;
    kmem_cache *s;
    // New caches go to the head, so the reverse walk meets the oldest first.
    list_for_each_entry_reverse(s, &slab_cache_list, list) {
        if (slab_cache_never_merges(s))
            continue;
        if (want > s->slot_size)
            continue;
        if ((flags & KMC_MERGE_SAME) != (s->flags & KMC_MERGE_SAME))
            continue;
        if (s->slot_size % align)
            continue;
        // For power-of-two alignments, both sizes are multiples of an align of at least 8 by now,
        // so a gap below 4 means equal sizes: 56 joins 56 but not 64.
        if (s->slot_size - want >= 4)
            continue;
        s->refcount++;
        // The shared record must cover its largest user, so these sizes only grow.
        s->object_size = max(s->object_size, size);
        s->used_size = max(s->used_size, ALIGN(size, 4u));
        if (slab_sysfs_link_alias(s, name)) {
            s->refcount--;
            return nullptr;
        }
        return s;
    }
    return nullptr;
}

// Finishes the caches that kmem_cache_destroy queued. Taking the whole batch onto a local list
// lets the long RCU wait run without the mutex. The batch may be empty if an earlier run already
// took it.
void slab_rcu_destroy_work(work_item *)
{
    list_head to_destroy;
    INIT_LIST_HEAD(&to_destroy);
    mutex_lock(&slab_cache_mutex);
    list_splice_init(&slab_rcu_destroy_list, &to_destroy);
    mutex_unlock(&slab_cache_mutex);
    if (list_empty(&to_destroy))
        return;
    // RCU callbacks already queued may still use these caches, so they must finish before the
    // records are dropped.
    rcu_barrier();
    kmem_cache *s, *tmp;
    list_for_each_entry_safe(s, tmp, &to_destroy, list) {
        list_del(&s->list);
        slab_sysfs_drop(s);
    }
}

static constinit work_item slab_rcu_destroy_item = WORK_ITEM_INIT(slab_rcu_destroy_item, slab_rcu_destroy_work);

// For size zero the result is ZERO_SIZE_PTR in the guise of a cache, so callers must test with
// ZERO_OR_NULL_PTR before using it.
kmem_cache *kmalloc_cache_for_size(size_t size, gfp_t gfp)
{
    unsigned row = (gfp & __GFP_RECLAIMABLE) ? 1 : 0;
    if (!size)
        return static_cast<kmem_cache *>(ZERO_SIZE_PTR);
    if (WARN_ON_ONCE(size > KMALLOC_MAX_CACHE_SIZE))
        return nullptr;
    return kmalloc_caches[row][kmalloc_index_of(size)];
}

void kmalloc_gfp_sanitize(gfp_t *gfp)
{
    // Highmem and DMA32 are refused along with unknown bits. The allocation goes on with the
    // remaining flags after a warning.
    gfp_t bad = *gfp & (~GFP_ALL_MASK | __GFP_HIGHMEM | GFP_DMA32);
    if (unlikely(bad)) {
        gfp_t fixed = *gfp & ~bad;
        pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", bad, &bad, fixed,
                &fixed);
        dump_stack();
        *gfp = fixed;
    }
}

void __init kmalloc_class_cache_make(kmem_cache **slot, const char *name, u32 size, u32 flags, u32 user_offset,
                                     u32 user_size)
{
    auto *s = static_cast<kmem_cache *>(kmem_cache_alloc(kmem_cache_cache, GFP_NOWAIT | __GFP_ZERO));
    if (!s)
        panic("Out of memory when creating slab %s\n", name);
    slab_boot_record_setup(s, name, size, flags, user_offset, user_size);
    list_add(&s->list, &slab_cache_list);
    // slab_boot_record_setup left -1 here. The size classes still stay out of merging, because
    // their user window spans the whole object and slab_cache_never_merges rejects a non-zero
    // user_size.
    s->refcount = 1;
    *slot = s;
}

void __init kmalloc_size_class_create(unsigned index, unsigned row, u32 flags)
{
    if (row == 1)
        flags |= KMC_RECLAIM_ACCOUNT;
    const kmalloc_class_name &c = kmalloc_class_names[index];
    kmalloc_class_cache_make(&kmalloc_caches[row][index], row ? c.reclaimable : c.normal, c.size, flags, 0,
                             c.size);
}

} // namespace

// A negative count marks a record from slab_boot_record_setup that has not been given a normal
// reference count.
bool slab_cache_never_merges(const kmem_cache *s)
{
    return slab_nomerge || (s->flags & KMC_NEVER_MERGE) || s->ctor || s->user_size || s->refcount < 0;
}

// Returns a merged or new cache holding one reference for the caller. Failure unwinds through the
// labels in reverse order of acquisition, then panics if KMC_PANIC is set, or warns and returns
// null.
kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align, unsigned int flags,
                                       unsigned int user_offset, unsigned int user_size, void (*ctor)(void *))
{
    kmem_cache *s = nullptr;
    const char *cname = nullptr;
    int err = 0;
    mutex_lock(&slab_cache_mutex);
    if (flags & ~KMC_ACCEPTED) {
        err = -EINVAL;
        goto out;
    }
    flags &= KMC_KEPT;
    // Subtracting only after size < user_size is ruled out avoids unsigned wrap. With size 64,
    // offset 48 and length 32, 64 - 32 is below 48, so the window is cleared and the cache becomes
    // a candidate for merging.
    if (WARN_ON(!user_size && user_offset) || WARN_ON(size < user_size || size - user_size < user_offset))
        user_offset = user_size = 0;
    if (!user_size) {
        s = slab_cache_merge(name, size, align, flags, ctor);
        if (s) {
            mutex_unlock(&slab_cache_mutex);
            return s;
        }
    }
    cname = kstrdup_const(name, GFP_KERNEL);
    if (!cname) {
        err = -ENOMEM;
        goto out;
    }
    align = slab_align_calc(flags, align, size);
    if (WARN_ON(user_offset + user_size > size))
        user_offset = user_size = 0;
    s = static_cast<kmem_cache *>(kmem_cache_alloc(kmem_cache_cache, GFP_KERNEL | __GFP_ZERO));
    if (!s) {
        err = -ENOMEM;
        goto out_name;
    }
    // The record was zeroed, and these fields are filled in before slab_cache_setup is handed the
    // record.
    s->object_size = s->slot_size = size;
    s->name = cname;
    s->align = align;
    s->ctor = ctor;
    s->user_offset = user_offset;
    s->user_size = user_size;
    err = slab_cache_setup(s, flags);
    if (err) {
        kmem_cache_free(kmem_cache_cache, s);
        s = nullptr;
        goto out_name;
    }
    // The cache joins the list only after set-up succeeds, so a failed one can be freed without
    // unlinking.
    s->refcount = 1;
    list_add(&s->list, &slab_cache_list);
    mutex_unlock(&slab_cache_mutex);
    return s;
out_name:
    kfree_const(cname);
out:
    mutex_unlock(&slab_cache_mutex);
    if (flags & KMC_PANIC)
        panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
    pr_warn("kmem_cache_create(%s) failed with error %d\n", name, err);
    dump_stack();
    return nullptr;
}

kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align, unsigned int flags,
                              void (*ctor)(void *))
{
    return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

// Each user of a merged cache calls this once; the tear-down runs when the last reference goes.
// Null is ignored.
void kmem_cache_destroy(kmem_cache *s)
{
    if (!s)
        return;
    mutex_lock(&slab_cache_mutex);
    if (--s->refcount) {
        // An alias went away.
        mutex_unlock(&slab_cache_mutex);
        return;
    }
    // A non-zero result means objects are still out, so the record is not freed under them.
    if (slab_cache_shutdown(s)) {
        pr_err("kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
        dump_stack();
        mutex_unlock(&slab_cache_mutex);
        return;
    }
    list_del(&s->list);
    slab_sysfs_remove(s);
    // Kept in a local because the record may be gone by the second test, after the mutex is
    // released.
    bool by_rcu = s->flags & KMC_DESTROY_BY_RCU;
    if (by_rcu)
        list_add_tail(&s->list, &slab_rcu_destroy_list);
    else
        slab_sysfs_drop(s);
    mutex_unlock(&slab_cache_mutex);
    // Queued after the release: the work takes the mutex itself.
    if (by_rcu)
        queue_work_on(WORK_CPU_UNBOUND, system_wq, &slab_rcu_destroy_item);
}

// The record goes last, since the two steps before it still read it.
void slab_cache_free_record(kmem_cache *s)
{
    slab_cache_release_memory(s);
    kfree_const(s->name);
    kmem_cache_free(kmem_cache_cache, s);
}

// After a merge this is the largest object size among the users, which can exceed what this caller
// asked for.
unsigned int kmem_cache_size(kmem_cache *s) { return s->object_size; }

bool slab_ready() { return slab_boot_stage >= SLAB_UP; }
bool slab_is_available() { return slab_ready(); }

void *__kmalloc(size_t size, gfp_t gfp)
{
    // Tested first, so that large sizes never reach the warning in kmalloc_cache_for_size.
    if (size > KMALLOC_MAX_CACHE_SIZE)
        return kmalloc_order(size, gfp, slab_page_order_of(size));
    kmem_cache *s = kmalloc_cache_for_size(size, gfp);
    if (ZERO_OR_NULL_PTR(s))
        return s;
    return kmem_cache_alloc(s, gfp);
}

void *__kmalloc_track_caller(size_t size, gfp_t gfp, unsigned long) { return __kmalloc(size, gfp); }

// Hands out whole compound pages and counts them as unreclaimable slab, though no cache owns them.
void *kmalloc_order(size_t, gfp_t gfp, unsigned int order)
{
    kmalloc_gfp_sanitize(&gfp);
    page *pg = alloc_pages(gfp | __GFP_COMP, order);
    if (!pg)
        return nullptr;
    {
        irq_save_guard g;
        slab_node_pages_mod(false, 1l << order);
    }
    return page_address(pg);
}

size_t ksize(const void *x)
{
    if (ZERO_OR_NULL_PTR(x))
        return 0;
    return __ksize(x);
}

void kfree_sensitive(const void *x)
{
    if (ZERO_OR_NULL_PTR(x))
        return;
    // The size is the block's full capacity, not the length once requested, so the slack is
    // cleared as well.
    size_t ks = __ksize(x);
    if (ks)
        memset(const_cast<void *>(x), 0, ks);
    kfree(x);
}

// Keeps the block when its capacity suffices, so shrinking never moves it: with 128 usable bytes,
// 120 returns the same pointer and 129 moves. If the new allocation fails, the old block stays
// valid and still belongs to the caller.
void *krealloc(const void *p, size_t new_size, gfp_t gfp)
{
    if (!new_size) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    size_t ks = ZERO_OR_NULL_PTR(p) ? 0 : __ksize(p);
    if (ks >= new_size)
        return const_cast<void *>(p);
    void *ret = __kmalloc_track_caller(new_size, gfp, (unsigned long)__builtin_return_address(0));
    if (!ret)
        return nullptr;
    if (p && ks)
        memcpy(ret, p, ks);
    if (ret != p)
        kfree(p);
    return ret;
}

void __init slab_boot_record_setup(kmem_cache *s, const char *name, u32 size, u32 flags, u32 user_offset,
                                   u32 user_size)
{
    s->name = name;
    s->object_size = s->slot_size = size;
    // Power-of-two sizes are aligned to themselves: 64 & 63 is 0, giving 64, while 96 & 95 is 64,
    // leaving 8 before flags are applied.
    u32 align = 8;
    if (size >= 8 && !(size & (size - 1)))
        align = size;
    s->align = slab_align_calc(flags, align, size);
    s->user_offset = user_offset;
    s->user_size = user_size;
    int err = slab_cache_setup(s, flags);
    if (err)
        panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
    s->refcount = -1;
}

// Fills the empty slots only, so caches already in the table are kept. 96 is made after 64 and 192
// after 128, which creates the classes in ascending size.
void __init kmalloc_classes_build(u32 flags)
{
    for (unsigned row = 0; row < KMALLOC_ROWS; row++) {
        for (unsigned i = 3; i <= KMALLOC_SHIFT_HIGH; i++) {
            if (!kmalloc_caches[row][i])
                kmalloc_size_class_create(i, row, flags);
            if (i == 6 && !kmalloc_caches[row][1])
                kmalloc_size_class_create(1, row, flags);
            if (i == 7 && !kmalloc_caches[row][2])
                kmalloc_size_class_create(2, row, flags);
        }
    }
}

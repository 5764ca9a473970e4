// Slab caches: page blocks carved into equal slots, a free list threaded
// through the free objects, one lock-free CPU slab per cache and a partial
// list per cache. Interrupt masking is the only lock (one processor).
#include "slab_internal.h"
#include "usercopy_window.h"
#include <morvu/usercopy.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/kernel.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/irqflags.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/rcupdate.h>
#include <morvu/moduleparam.h>
#include <morvu/memcontrol.h>
#include <morvu/mutex.h>

kmem_cache *kmem_cache_cache;
kmem_cache *kmem_cache_node_cache;
bool slab_usercopy_fallback;
module_param_named("slab_common", usercopy_fallback, slab_usercopy_fallback, bool, 0400);

namespace {

constexpr u32 SLAB_PAGE = 4096;

// Page counters word: in_use:16 | objects:15 | frozen:1.
inline unsigned slab_in_use(const page *pg) { return pg->counters >> 16; }
inline unsigned slab_objects(const page *pg) { return (pg->counters >> 1) & 0x7fff; }
inline bool slab_frozen(const page *pg) { return pg->counters & 1; }
inline u32 counters_make(unsigned in_use, unsigned objects, bool frozen)
{
    return (in_use << 16) | (objects << 1) | (frozen ? 1u : 0u);
}
inline void slab_set_in_use(page *pg, unsigned n) { pg->counters = (pg->counters & 0xffffu) | (n << 16); }
inline void slab_set_frozen(page *pg, bool f) { pg->counters = (pg->counters & ~1u) | (f ? 1u : 0u); }

inline void *get_fp(const kmem_cache *s, void *obj)
{
    return *reinterpret_cast<void **>(static_cast<char *>(obj) + s->freeptr_offset);
}
inline void set_fp(const kmem_cache *s, void *obj, void *next)
{
    *reinterpret_cast<void **>(static_cast<char *>(obj) + s->freeptr_offset) = next;
}

inline void cpu_slab_set(slab_cpu_state *c, page *pg)
{
    c->page = pg;
    c->base = pg ? static_cast<char *>(page_address(pg)) : nullptr;
    // A slab with an owner vector is left out of the span: its objects'
    // frees look for a charge to return. So is every slab while frees
    // clear objects (slab_clearing_set keeps that true).
    c->span = pg && !pg->owner_vector && !init_on_free ? (u32)(PAGE_SIZE << compound_order(pg)) : 0;
}

inline bool slab_reserve_marked(const page *pg) { return PageFlag(pg, PG_active); }
inline bool keeps_free_state(const kmem_cache *s) { return s->ctor || (s->flags & KMC_DESTROY_BY_RCU); }

constexpr gfp_t GFP_RECLAIM_BITS = __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_ATOMIC | __GFP_DIRECT_RECLAIM |
                                   __GFP_KSWAPD_RECLAIM | __GFP_NOWARN | __GFP_RETRY_MAYFAIL | __GFP_NOFAIL |
                                   __GFP_NORETRY | __GFP_MEMALLOC | __GFP_NOMEMALLOC;
constexpr gfp_t GFP_PLACEMENT_BITS = __GFP_HARDWALL | __GFP_THISNODE;

void slab_page_free(kmem_cache *s, page *pg)
{
    unsigned order = compound_order(pg);
    ClearPageFlag(pg, PG_active);
    ClearPageFlag(pg, PG_slab);
    pg->owner_cache = nullptr;
    pg->free_head = nullptr;
    pg->counters = 0;
    if (pg->owner_vector & 1)
        kfree(slab_page_objcg_vector(pg));
    pg->owner_vector = 0;
    slab_node_pages_mod(s->flags & KMC_RECLAIM_ACCOUNT, -(1l << order));
    __free_pages(pg, order);
}

void slab_page_free_rcu(rcu_callback_node *h)
{
    page *pg = container_of(h, page, slab_rcu);
    slab_page_free(pg->owner_cache, pg);
}

void slab_discard(kmem_cache *s, page *pg)
{
    if (s->flags & KMC_DESTROY_BY_RCU)
        call_rcu(&pg->slab_rcu, slab_page_free_rcu);
    else
        slab_page_free(s, pg);
}

// Entered and left with interrupts disabled.
page *slab_page_new(kmem_cache *s, gfp_t gfp)
{
    // Accounted objects are charged one by one, never their page.
    gfp &= gfp_allowed_mask & ~__GFP_ACCOUNT;
    bool enable = gfp & __GFP_DIRECT_RECLAIM;
    if (enable)
        local_irq_enable();
    gfp |= s->page_gfp;
    u32 oo = s->layout;
    gfp_t first = (gfp | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
    if (gfpflags_allow_blocking(gfp) && slab_layout_order(oo) > slab_layout_order(s->min_layout))
        first = (first | __GFP_NOMEMALLOC) & ~__GFP_RECLAIM;
    page *pg = alloc_pages(first, slab_layout_order(oo));
    if (!pg) {
        oo = s->min_layout;
        pg = alloc_pages(gfp, slab_layout_order(oo));
    }
    if (pg) {
        unsigned n = slab_layout_objects(oo);
        slab_node_pages_mod(s->flags & KMC_RECLAIM_ACCOUNT, 1l << slab_layout_order(oo));
        bool reserve = pg->index == ~0ul;
        pg->owner_cache = s;
        SetPageFlag(pg, PG_slab);
        if (reserve)
            SetPageFlag(pg, PG_active);
        char *start = static_cast<char *>(page_address(pg));
        if (s->ctor)
            s->ctor(start);
        pg->free_head = start;
        char *prev = start;
        for (unsigned i = 1; i < n; i++) {
            char *next = prev + s->slot_size;
            if (s->ctor)
                s->ctor(next);
            set_fp(s, prev, next);
            prev = next;
        }
        set_fp(s, prev, nullptr);
        pg->counters = counters_make(n, n, true);
    }
    if (enable)
        local_irq_disable();
    return pg;
}

// Hands the CPU slab and the rest of the CPU list back; interrupts disabled.
void slab_cpu_deactivate(kmem_cache *s, page *pg, void *list, slab_cpu_state *c)
{
    kmem_cache_node *n = s->node;
    bool to_tail = pg->free_head != nullptr;
    while (list) {
        void *next = get_fp(s, list);
        if (!next)
            break;
        set_fp(s, list, pg->free_head);
        pg->free_head = list;
        slab_set_in_use(pg, slab_in_use(pg) - 1);
        list = next;
    }
    slab_set_frozen(pg, false);
    if (list) {
        set_fp(s, list, pg->free_head);
        pg->free_head = list;
        slab_set_in_use(pg, slab_in_use(pg) - 1);
    }
    cpu_slab_set(c, nullptr);
    c->free_head = nullptr;
    c->sequence++;
    if (!slab_in_use(pg) && n->partial_count >= s->min_partial) {
        slab_discard(s, pg);
    } else if (pg->free_head) {
        if (to_tail)
            list_add_tail(&pg->slab_list, &n->partial);
        else
            list_add(&pg->slab_list, &n->partial);
        n->partial_count++;
    }
}

// Out of line: its locals' addresses go to the log, which would put a
// stack guard in the refill's frame.
noinline void slab_gfp_fixup_report(gfp_t gfp, gfp_t bad)
{
    gfp_t fixed = gfp & ~bad;
    pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", bad, &bad, fixed,
            &fixed);
    dump_stack();
}

// Interrupts disabled. In line in the allocation's miss, so that a refill
// makes one frame, not two.
[[gnu::always_inline]] inline void *slab_alloc_slow_body(kmem_cache *s, gfp_t gfp, slab_cpu_state *c)
{
    void *list;
    page *pg = c->page;
    if (pg) {
        if (slab_reserve_marked(pg) && !gfp_may_use_reserves(gfp)) {
            slab_cpu_deactivate(s, pg, c->free_head, c);
        } else {
            list = c->free_head;
            if (list)
                goto load;
            list = pg->free_head;
            pg->free_head = nullptr;
            pg->counters = counters_make(slab_objects(pg), slab_objects(pg), list != nullptr);
            if (list)
                goto load;
            // The span goes with the page only if no partial slab takes
            // its place (below): nothing reads it with interrupts off.
            c->page = nullptr;
            c->sequence++;
        }
    }

    WARN_ON_ONCE(s->ctor && (gfp & __GFP_ZERO));
    pg = nullptr;
    {
        kmem_cache_node *n = s->node;
        // The reserves' entitlement is asked only of a marked slab, once.
        int may_reserve = -1;
        for (page *cand : list_items(&n->partial, &page::slab_list)) {
            if (slab_reserve_marked(cand)) {
                if (may_reserve < 0)
                    may_reserve = gfp_may_use_reserves(gfp);
                if (!may_reserve)
                    continue;
            }
            pg = cand;
            break;
        }
        if (pg) {
            list = pg->free_head;
            pg->free_head = nullptr;
            pg->counters = counters_make(slab_objects(pg), slab_objects(pg), true);
            list_del(&pg->slab_list);
            n->partial_count--;
            if (WARN_ON(!list)) {
                slab_set_frozen(pg, false);
                pg = nullptr;
            } else {
                cpu_slab_set(c, pg);
            }
        }
    }
    if (!pg) {
        // No CPU page here: the rest of its state goes before interrupts
        // may come back in the page allocation.
        cpu_slab_set(c, nullptr);
        gfp_t bad = gfp & (~GFP_ALL_MASK | __GFP_HIGHMEM | GFP_DMA32);
        if (unlikely(bad)) {
            slab_gfp_fixup_report(gfp, bad);
            gfp &= ~bad;
        }
        pg = slab_page_new(s, gfp & (GFP_RECLAIM_BITS | GFP_PLACEMENT_BITS));
        if (!pg)
            return nullptr;
        if (c->page)
            slab_cpu_deactivate(s, c->page, c->free_head, c);
        list = pg->free_head;
        pg->free_head = nullptr;
        cpu_slab_set(c, pg);
    }
    if (slab_reserve_marked(pg) && !gfp_may_use_reserves(gfp)) {
        slab_cpu_deactivate(s, pg, get_fp(s, list), c);
        return list;
    }
load:
    c->free_head = get_fp(s, list);
    c->sequence++;
    return list;
}

void *slab_alloc_slow(kmem_cache *s, gfp_t gfp, slab_cpu_state *c) { return slab_alloc_slow_body(s, gfp, c); }

inline void *alloc_finish_init(kmem_cache *s, gfp_t gfp, void *obj)
{
    if (init_on_free && !keeps_free_state(s))
        set_fp(s, obj, nullptr);
    bool zero;
    if (init_on_alloc)
        zero = !s->ctor && (!(s->flags & KMC_DESTROY_BY_RCU) || (gfp & __GFP_ZERO));
    else
        zero = gfp & __GFP_ZERO;
    if (zero)
        memset(obj, 0, s->object_size);
    return obj;
}

noinline void *alloc_finish_slow(kmem_cache *s, gfp_t gfp, void *obj) { return alloc_finish_init(s, gfp, obj); }

// With neither start-up zeroing setting on, only __GFP_ZERO needs work;
// the calls stay out of line, so that the fast paths need no stack frame.
inline void *alloc_finish(kmem_cache *s, gfp_t gfp, void *obj)
{
    if (unlikely((gfp & __GFP_ZERO) | mem_auto_init_any()))
        return alloc_finish_slow(s, gfp, obj);
    return obj;
}

// With interrupts masked: head..tail (already linked, count objects) back
// to a slab that is not the CPU's. True when the slab is left empty beyond
// the partial list's limit: taken off the list, for the caller to discard
// once interrupts are back on.
[[gnu::always_inline]] inline bool slab_page_take_back(kmem_cache *s, page *pg, void *head, void *tail,
                                                        unsigned count)
{
    kmem_cache_node *n = s->node;
    void *prior = pg->free_head;
    set_fp(s, tail, prior);
    unsigned in_use = slab_in_use(pg) - count;
    pg->free_head = head;
    slab_set_in_use(pg, in_use);
    if (slab_frozen(pg) || (in_use && prior))
        return false;
    if (!in_use && n->partial_count >= s->min_partial) {
        if (prior) {
            list_del(&pg->slab_list);
            n->partial_count--;
        }
        return true;
    }
    if (!prior) {
        list_add_tail(&pg->slab_list, &n->partial);
        n->partial_count++;
    }
    return false;
}

// One object to a slab whose bytes were not the CPU slab's span: the CPU
// list when the slab is the CPU's after all, its own list otherwise, in
// one masked section.
[[gnu::always_inline]] inline void slab_free_off_span(kmem_cache *s, page *pg, void *obj)
{
    slab_cpu_state *c = s->cpu_state;
    unsigned long flags;
    local_irq_save(flags);
    if (pg == c->page) {
        set_fp(s, obj, c->free_head);
        c->free_head = obj;
        local_irq_restore(flags);
        return;
    }
    const bool discard = slab_page_take_back(s, pg, obj, obj, 1);
    local_irq_restore(flags);
    if (discard)
        slab_discard(s, pg);
}

noinline void free_zero(kmem_cache *s, void *obj)
{
    memset(obj, 0, s->object_size);
    memset(static_cast<char *>(obj) + s->used_size, 0, s->slot_size - s->used_size);
}

inline void free_prepare(kmem_cache *s, void *obj)
{
    if (unlikely(init_on_free) && !keeps_free_state(s))
        free_zero(s, obj);
}

// A list of objects of one slab, freed in one step.
void slab_free_list(kmem_cache *s, page *pg, void *head, void *tail, unsigned count)
{
    slab_cpu_state *c = s->cpu_state;
    unsigned long flags;
    local_irq_save(flags);
    if (c->page == pg) {
        set_fp(s, tail, c->free_head);
        c->free_head = head;
        c->sequence++;
        local_irq_restore(flags);
        return;
    }
    const bool discard = slab_page_take_back(s, pg, head, tail, count);
    local_irq_restore(flags);
    if (discard)
        slab_discard(s, pg);
}

// The fast path's calls out take the CPU state, which it holds anyway;
// one processor: with interrupts off nothing else can touch the CPU
// state, so the fast path is a plain pop without the sequence compare. A
// CPU free_head is only ever non-null together with a CPU page.
noinline void *slab_alloc_miss_of(slab_cpu_state *c, gfp_t gfp, unsigned long flags)
{
    kmem_cache *s = c->cache;
    void *obj = slab_alloc_slow_body(s, gfp, c);
    local_irq_restore(flags);
    if (!obj)
        return nullptr;
    return alloc_finish(s, gfp, obj);
}
noinline void *alloc_finish_slow_of(void *obj, gfp_t gfp, slab_cpu_state *c)
{
    return alloc_finish_init(c->cache, gfp, obj);
}

// switches: mem_switches_word(), read by the caller.
inline void *slab_alloc_plain(kmem_cache *s, gfp_t gfp, u32 switches)
{
    slab_cpu_state *c = s->cpu_state;
    u32 off = s->freeptr_offset;
    unsigned long flags;
    local_irq_save(flags);
    void *obj = c->free_head;
    if (unlikely(!obj))
        return slab_alloc_miss_of(c, gfp, flags);
    char *next = *reinterpret_cast<char **>(static_cast<char *>(obj) + off);
    c->free_head = next;
    local_irq_restore(flags);
    // No test for the end of the list: a touch hint never faults, so the
    // one at the small address a null next gives is harmless.
    __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(next) + off));
    if (unlikely((gfp & __GFP_ZERO) | (switches & MEM_SWITCH_AUTO_INIT)))
        return alloc_finish_slow_of(obj, gfp, c);
    return obj;
}
inline void *slab_alloc_plain(kmem_cache *s, gfp_t gfp) { return slab_alloc_plain(s, gfp, mem_switches_word()); }

// The charged object takes the task's object-cgroup reference into its
// slot; without a slot the charge is returned and it stays unaccounted.
noinline void slab_objcg_attach(kmem_cache *s, objcg *o, gfp_t gfp, void *obj, size_t size)
{
    if (obj) {
        page *pg = virt_to_head_page(obj);
        if (pg->owner_vector || !slab_page_objcg_vector_alloc(pg, s, gfp)) {
            // Frees from the CPU slab must now look for charges.
            slab_cpu_state *c = s->cpu_state;
            unsigned long flags;
            local_irq_save(flags);
            if (c->page == pg)
                c->span = 0;
            local_irq_restore(flags);
            slab_page_objcg_vector(pg)[slab_object_index(pg, obj)] = o;
            objcg_slab_stat_add(o, s->flags & KMC_RECLAIM_ACCOUNT, (long)size);
            return;
        }
    }
    objcg_uncharge_bytes(o, size);
    objcg_put(o);
}

noinline void *slab_alloc_accounted(kmem_cache *s, gfp_t gfp)
{
    if (!(gfp & __GFP_ACCOUNT) && !(s->flags & KMC_ACCOUNT))
        return slab_alloc_plain(s, gfp);
    objcg *o = objcg_of_current_task();
    if (!o)
        return slab_alloc_plain(s, gfp);
    const size_t size = slab_objcg_charge_size(s->object_size);
    if (objcg_charge_bytes(o, gfp, size)) {
        objcg_put(o);
        return nullptr;
    }
    void *obj = slab_alloc_plain(s, gfp);
    slab_objcg_attach(s, o, gfp, obj, size);
    return obj;
}

// Only once a group charges kernel memory does an allocation that asks
// for accounting look further; the others keep the plain path.
// One load of the switches serves the accounting test and the zeroing one.
inline void *slab_alloc(kmem_cache *s, gfp_t gfp)
{
    const u32 switches = mem_switches_word();
    if (unlikely(switches & MEM_SWITCH_KMEM) && unlikely((gfp & __GFP_ACCOUNT) || (s->flags & KMC_ACCOUNT)))
        return slab_alloc_accounted(s, gfp);
    return slab_alloc_plain(s, gfp, switches);
}

// Returns an accounted object's charge and slot reference.
noinline void slab_objcg_detach(kmem_cache *s, page *pg, void *obj)
{
    if (!(pg->owner_vector & 1))
        return;
    objcg **slot = &slab_page_objcg_vector(pg)[slab_object_index(pg, obj)];
    objcg *o = *slot;
    if (!o)
        return;
    *slot = nullptr;
    const size_t size = slab_objcg_charge_size(s->object_size);
    objcg_uncharge_bytes(o, size);
    objcg_slab_stat_add(o, s->flags & KMC_RECLAIM_ACCOUNT, -(long)size);
    objcg_put(o);
}

void slab_early_node(kmem_cache *s)
{
    unsigned long flags;
    local_irq_save(flags);
    page *pg = s->slot_size >= sizeof(kmem_cache_node) ? slab_page_new(s, GFP_NOWAIT) : nullptr;
    local_irq_restore(flags);
    if (!pg || !pg->free_head) {
        slab_fatal("early node slab");
        return;
    }
    auto *n = static_cast<kmem_cache_node *>(pg->free_head);
    pg->free_head = get_fp(s, n);
    pg->counters = counters_make(1, slab_objects(pg), false);
    s->node = n;
    n->partial_count = 0;
    INIT_LIST_HEAD(&n->partial);
    list_add(&pg->slab_list, &n->partial);
    n->partial_count = 1;
}

} // namespace


// The free pointer is written once: the CPU list's head or the page's.
namespace {
// The object comes first in the out-of-line step, so that callers keep it
// where it arrived.
noinline void slab_free_other(void *obj, kmem_cache *s, page *pg) { slab_free_off_span(s, pg, obj); }

noinline void slab_free_zeroing(void *obj, kmem_cache *s, page *pg)
{
    free_prepare(s, obj);
    slab_free_other(obj, s, pg);
}

inline void slab_free_object(kmem_cache *s, page *pg, void *obj)
{
    if (unlikely(init_on_free))
        return slab_free_zeroing(obj, s, pg);
    slab_free_other(obj, s, pg);
}

// Out of line, so that the slab case needs no stack frame.
noinline void kfree_large(page *pg)
{
    if (!PageHead(pg)) {
        slab_fatal("kfree of a page that is neither slab nor compound");
        return;
    }
    unsigned order = compound_order(pg);
    {
        irq_save_guard g;
        slab_node_pages_mod(false, -(1l << order));
    }
    __free_pages(pg, order);
}

// kmem_cache_free's calls out, with the cache and the object where they
// arrived.
noinline void cache_free_zeroing(kmem_cache *s, void *x) { slab_free_zeroing(x, s, virt_to_head_page(x)); }
noinline void cache_free_other(kmem_cache *s, void *x)
{
    page *pg = virt_to_head_page(x);
    unsigned long flags;
    local_irq_save(flags);
    const bool discard = slab_page_take_back(s, pg, x, x, 1);
    local_irq_restore(flags);
    if (discard)
        slab_discard(s, pg);
}
noinline void cache_free_accounted(kmem_cache *s, void *x)
{
    page *pg = virt_to_head_page(x);
    slab_objcg_detach(s, pg, x);
    slab_free_object(s, pg, x);
}

// kfree of an object on a page with an owner vector: out of line, so that
// every call out of kfree is a tail call and it needs no frame.
noinline void kfree_accounted(page *pg, void *obj)
{
    slab_objcg_detach(pg->owner_cache, pg, obj);
    slab_free_object(pg->owner_cache, pg, obj);
}

// kfree of an object on a slab's first page outside the CPU slab's span
// (the object first: where it arrives).
noinline void kfree_slab_page(void *obj, page *pg)
{
    if (unlikely(pg->owner_vector))
        return kfree_accounted(pg, obj);
    if (unlikely(init_on_free))
        return slab_free_zeroing(obj, pg->owner_cache, pg);
    slab_free_off_span(pg->owner_cache, pg, obj);
}

// kfree of an object whose own page is no slab's first: a later page of a
// multi-page slab, or a large allocation.
noinline void kfree_other_page(void *obj)
{
    page *pg = virt_to_head_page(obj);
    if (!PageSlab(pg))
        return kfree_large(pg);
    if (unlikely(pg->owner_vector))
        return kfree_accounted(pg, obj);
    slab_free_object(pg->owner_cache, pg, obj);
}

} // namespace

void slab_free_one(kmem_cache *s, page *pg, void *obj)
{
    if (unlikely(pg->owner_vector))
        slab_objcg_detach(s, pg, obj);
    slab_free_object(s, pg, obj);
}

unsigned int slab_object_index(const page *pg, const void *obj)
{
    const u32 off = (u32)(static_cast<const char *>(obj) - static_cast<const char *>(page_address(pg)));
    return reciprocal_divide(off, pg->owner_cache->slot_reciprocal);
}

unsigned int kmem_cache_objects_per_slab(const kmem_cache *, const page *pg) { return slab_objects(pg); }

__fast_path void *kmem_cache_alloc(kmem_cache *s, gfp_t flags) { return slab_alloc(s, flags); }

// A free into the CPU slab, when the object lies in its span: no object
// there carries a charge or needs clearing (cpu_slab_set).
[[gnu::always_inline]] inline bool cpu_slab_free_in_span(kmem_cache *s, void *x)
{
    slab_cpu_state *c = s->cpu_state;
    unsigned long flags;
    local_irq_save(flags);
    if (likely(reinterpret_cast<uintptr_t>(x) - reinterpret_cast<uintptr_t>(c->base) < c->span)) {
        set_fp(s, x, c->free_head);
        c->free_head = x;
        local_irq_restore(flags);
        return true;
    }
    local_irq_restore(flags);
    return false;
}

// The CPU slab's bytes answer whether the object is in it, without the
// page lookup the other cases need.
__fast_path void kmem_cache_free(kmem_cache *s, void *x)
{
    if (unlikely(!s))
        return;
    if (likely(cpu_slab_free_in_span(s, x)))
        return;
    if (unlikely(memcg_kmem_enabled_key))
        return cache_free_accounted(s, x);
    if (unlikely(init_on_free))
        return cache_free_zeroing(s, x);
    cache_free_other(s, x);
}

// Only a slab's first page carries the slab flag (a page that still has it
// is refused when freed, so no tail page of a later compound page does):
// kfree tests the object's own page first, and only an object on a later
// page of a slab, or a large allocation, needs the head looked up.
__fast_path void kfree(const void *x)
{
    if (ZERO_OR_NULL_PTR(x))
        return;
    void *obj = const_cast<void *>(x);
    page *pg = virt_to_page(obj);
    if (unlikely(!PageSlab(pg)))
        return kfree_other_page(obj);
    if (likely(cpu_slab_free_in_span(pg->owner_cache, obj)))
        return;
    kfree_slab_page(obj, pg);
}

int kmem_cache_alloc_bulk(kmem_cache *s, gfp_t gfp, size_t count, void **p)
{
    slab_cpu_state *c = s->cpu_state;
    size_t i;
    if (unlikely(memcg_kmem_enabled_key) && ((gfp & __GFP_ACCOUNT) || (s->flags & KMC_ACCOUNT))) {
        // Charged one at a time.
        for (i = 0; i < count; i++) {
            p[i] = slab_alloc_accounted(s, gfp);
            if (!p[i]) {
                for (size_t j = 0; j < i; j++)
                    kmem_cache_free(s, p[j]);
                return 0;
            }
        }
        return (int)count;
    }
    // Saved rather than enabled at the end: callers may already run with
    // interrupts off.
    unsigned long flags;
    local_irq_save(flags);
    // The CPU list's head is held here while the stores to p, which the
    // compiler cannot tell from it, are made; written back before the
    // slow path reads it.
    void *obj = c->free_head;
    const unsigned int off = s->freeptr_offset;
    // Walked by pointer: one induction variable, the index only on error.
    void **q = p;
    for (void **const e = p + count; q != e; q++) {
        if (unlikely(!obj)) {
            c->free_head = nullptr;
            c->sequence++;
            *q = slab_alloc_slow(s, gfp, c);
            if (!*q) {
                i = (size_t)(q - p);
                goto error;
            }
            obj = c->free_head;
            continue;
        }
        *q = obj;
        obj = *reinterpret_cast<void **>(static_cast<char *>(obj) + off);
    }
    c->free_head = obj;
    c->sequence++;
    local_irq_restore(flags);
    // Nothing to do per object unless zeroing was asked for or is on.
    if (unlikely((gfp & __GFP_ZERO) | mem_auto_init_any()))
        for (i = 0; i < count; i++)
            (void)alloc_finish_slow(s, gfp, p[i]);
    return (int)count;
error:
    c->sequence++;
    local_irq_restore(flags);
    for (size_t j = 0; j < i; j++)
        kmem_cache_free(s, p[j]);
    return 0;
}

namespace {
template <bool Plain> struct bulk_walk {};
} // namespace

void kmem_cache_free_bulk(kmem_cache *s, size_t size, void **p)
{
    if (WARN_ON(!size))
        return;
    // The last object not yet freed: found once here, then by each walk
    // (or past a page freed whole), so the loop starts on an object.
    size_t idx = size - 1;
    while (!p[idx]) {
        if (!idx)
            return;
        idx--;
    }
    for (;;) {
        void *obj = p[idx];
        p[idx] = nullptr;
        page *pg = virt_to_head_page(obj);
        kmem_cache *cs = s;
        if (!s) {
            if (!PageSlab(pg)) {
                if (!PageHead(pg)) {
                    slab_fatal("bulk free of a non-slab page");
                } else {
                    unsigned order = compound_order(pg);
                    slab_node_pages_mod(false, -(1l << order));
                    __free_pages(pg, order);
                }
                do {
                    if (!idx)
                        return;
                    idx--;
                } while (!p[idx]);
                continue;
            }
            cs = pg->owner_cache;
        }
        // Neither a charge to return nor clearing: the objects are only
        // linked (the slab's owner vector and the clearing switch hold
        // through the walk).
        const bool plain = !pg->owner_vector && !(init_on_free && !keeps_free_state(cs));
        const u32 off = cs->freeptr_offset;
        if (!plain) {
            if (pg->owner_vector)
                slab_objcg_detach(cs, pg, obj);
            free_prepare(cs, obj);
        }
        *reinterpret_cast<void **>(static_cast<char *>(obj) + off) = nullptr;
        void *head = obj, *tail = obj;
        unsigned cnt = 1;
        int lookahead = 3;
        size_t next_size = 0;
        // An object is on pg's slab when it lies within the slab's pages.
        const uintptr_t base = reinterpret_cast<uintptr_t>(page_address(pg));
        const uintptr_t span = PAGE_SIZE << compound_order(pg);
        // The walk below idx, in two forms: the plain one only links.
        auto gather = [&]<bool Plain>(bulk_walk<Plain>) {
            for (void **q = p + idx; q > p;) {
                void *o = *--q;
                // Null (an entry already freed) lies outside every slab's
                // pages, which are never at address 0: the range test
                // alone picks this slab's objects.
                if (likely(reinterpret_cast<uintptr_t>(o) - base < span)) {
                    if constexpr (!Plain) {
                        if (pg->owner_vector)
                            slab_objcg_detach(cs, pg, o);
                        free_prepare(cs, o);
                    }
                    *reinterpret_cast<void **>(static_cast<char *>(o) + off) = head;
                    head = o;
                    *q = nullptr;
                    cnt++;
                    continue;
                }
                if (!o)
                    continue;
                if (!next_size)
                    next_size = (size_t)(q - p) + 1;
                if (!--lookahead)
                    break;
            }
        };
        if (likely(plain))
            gather(bulk_walk<true>{});
        else
            gather(bulk_walk<false>{});
        slab_free_list(cs, pg, head, tail, cnt);
        // The first object the walk passed over is left for the next.
        if (!next_size)
            return;
        idx = next_size - 1;
    }
}

void slab_cpu_flush(kmem_cache *s)
{
    unsigned long flags;
    local_irq_save(flags);
    slab_cpu_state *c = s->cpu_state;
    if (c->page)
        slab_cpu_deactivate(s, c->page, c->free_head, c);
    local_irq_restore(flags);
}

int kmem_cache_shrink(kmem_cache *s)
{
    constexpr int SHRINK_PROMOTE_MAX = 32;
    list_head discard, promote[SHRINK_PROMOTE_MAX];
    kmem_cache_node *n = s->node;
    slab_cpu_flush(s);
    INIT_LIST_HEAD(&discard);
    for (auto &l : promote)
        INIT_LIST_HEAD(&l);
    unsigned long flags;
    local_irq_save(flags);
    page *pg, *tmp;
    list_for_each_entry_safe(pg, tmp, &n->partial, slab_list) {
        int free = (int)slab_objects(pg) - (int)slab_in_use(pg);
        if (free <= 0) {
            slab_fatal("partial slab without free objects");
            continue;
        }
        if (free == (int)slab_objects(pg)) {
            list_move(&pg->slab_list, &discard);
            n->partial_count--;
        } else if (free <= SHRINK_PROMOTE_MAX) {
            list_move(&pg->slab_list, &promote[free - 1]);
        }
    }
    for (int i = SHRINK_PROMOTE_MAX - 1; i >= 0; i--)
        list_splice_init(&promote[i], &n->partial);
    local_irq_restore(flags);
    list_for_each_entry_safe(pg, tmp, &discard, slab_list)
        slab_discard(s, pg);
    return 0;
}

int slab_cache_shutdown(kmem_cache *s)
{
    kmem_cache_node *n = s->node;
    list_head discard;
    INIT_LIST_HEAD(&discard);
    slab_cpu_flush(s);
    if (irqs_disabled())
        slab_fatal("cache shutdown with interrupts disabled");
    local_irq_disable();
    page *pg, *tmp;
    list_for_each_entry_safe(pg, tmp, &n->partial, slab_list) {
        if (!slab_in_use(pg)) {
            list_move(&pg->slab_list, &discard);
            n->partial_count--;
        }
    }
    local_irq_enable();
    list_for_each_entry_safe(pg, tmp, &discard, slab_list)
        slab_discard(s, pg);
    return n->partial_count ? 1 : 0;
}

size_t __ksize(const void *obj)
{
    if (obj == ZERO_SIZE_PTR)
        return 0;
    page *pg = virt_to_head_page(obj);
    if (!PageSlab(pg)) {
        if (WARN_ON(!PageHead(pg)))
            return PAGE_SIZE;
        return PAGE_SIZE << compound_order(pg);
    }
    kmem_cache *s = pg->owner_cache;
    return (s->flags & KMC_DESTROY_BY_RCU) ? s->used_size : s->slot_size;
}

void slab_usercopy_check(const void *ptr, unsigned long n, page *pg, bool to_user)
{
    kmem_cache *s = pg->owner_cache;
    unsigned long start = reinterpret_cast<unsigned long>(page_address(pg));
    unsigned long addr = reinterpret_cast<unsigned long>(ptr);
    if (addr < start) {
        usercopy_report_abort("SLUB object not in SLUB page?!", nullptr, to_user, 0, n);
        return;
    }
    unsigned long offset = (addr - start) % s->slot_size;
    if (offset >= s->user_offset && offset - s->user_offset <= s->user_size &&
        n <= s->user_offset + s->user_size - offset)
        return;
    if (slab_usercopy_fallback) {
        unsigned long size = (s->flags & KMC_DESTROY_BY_RCU) ? s->used_size : s->slot_size;
        if (offset <= size && n <= size - offset) {
            usercopy_report_warn("SLUB object", s->name, to_user, offset, n);
            return;
        }
    }
    usercopy_report_abort("SLUB object", s->name, to_user, offset, n);
}

void slab_object_usercopy_check(const kmem_cache *s, const void *obj, const void *ptr, unsigned long n,
                                bool to_user)
{
    if (!slab_object_window_holds(s, obj, ptr, n))
        __check_object_size(ptr, n, to_user);
}

// The flags a cache keeps: no adjustment in this build.
static u32 slab_flags_adjust(u32 flags) { return flags; }

int slab_cache_setup(kmem_cache *s, u32 flags)
{
    s->flags = slab_flags_adjust(flags);
    s->used_size = ALIGN(s->object_size, 4u);
    // The free pointer is word-aligned (4 bytes here; wider on 64-bit
    // host builds).
    constexpr u32 fp_align = sizeof(void *);
    u32 slot = s->used_size;
    if (keeps_free_state(s)) {
        s->freeptr_offset = ALIGN(s->used_size, fp_align);
        slot = s->freeptr_offset + (u32)sizeof(void *);
    } else {
        s->freeptr_offset = ALIGN_DOWN(s->object_size / 2, fp_align);
    }
    s->slot_size = ALIGN(slot, s->align);
    s->slot_reciprocal = reciprocal_value(s->slot_size);
    int order = slab_order_calc(s->slot_size);
    if (order < 0)
        return -EINVAL;
    s->page_gfp = order > 0 ? __GFP_COMP : 0;
    if (s->flags & KMC_DMA)
        s->page_gfp |= GFP_DMA;
    if (s->flags & KMC_DMA32)
        s->page_gfp |= GFP_DMA32;
    if (s->flags & KMC_RECLAIM_ACCOUNT)
        s->page_gfp |= __GFP_RECLAIMABLE;
    unsigned objects = (unsigned)((SLAB_PAGE << order) / s->slot_size);
    s->layout = slab_layout_make((unsigned)order, objects);
    unsigned g = slab_page_order_of(s->slot_size);
    s->min_layout = slab_layout_make(g, (unsigned)((SLAB_PAGE << g) / s->slot_size));
    if (objects > slab_layout_objects(s->max_layout))
        s->max_layout = s->layout;
    if (!objects)
        return -EINVAL;
    s->min_partial = slab_min_partial_for(s->slot_size);

    if (slab_boot_stage == SLAB_DOWN) {
        slab_early_node(s);
        if (!s->node)
            return -EINVAL;
    } else {
        s->node = static_cast<kmem_cache_node *>(kmem_cache_alloc(kmem_cache_node_cache, GFP_KERNEL));
        if (!s->node)
            return -EINVAL;
        s->node->partial_count = 0;
        INIT_LIST_HEAD(&s->node->partial);
    }
    s->cpu_state = static_cast<slab_cpu_state *>(__alloc_percpu(sizeof(slab_cpu_state), alignof(slab_cpu_state)));
    if (!s->cpu_state) {
        kmem_cache_free(kmem_cache_node_cache, s->node);
        s->node = nullptr;
        return -EINVAL;
    }
    s->cpu_state->free_head = nullptr;
    s->cpu_state->cache = s;
    cpu_slab_set(s->cpu_state, nullptr);
    s->cpu_state->sequence = 0;
    if (slab_boot_stage >= SLAB_FULL) {
        int err = slab_sysfs_register(s);
        if (err) {
            slab_cache_release_memory(s);
            return err;
        }
    }
    return 0;
}

void slab_cache_release_memory(kmem_cache *s)
{
    free_percpu(s->cpu_state);
    s->cpu_state = nullptr;
    kmem_cache_free(kmem_cache_node_cache, s->node);
    s->node = nullptr;
}

void slab_clearing_set(bool on_alloc, bool on_free)
{
    mutex_lock(&slab_cache_mutex);
    init_on_alloc = on_alloc;
    init_on_free = on_free;
    for (kmem_cache *s : list_items(&slab_cache_list, &kmem_cache::list)) {
        if (!s->cpu_state)
            continue;
        irq_save_guard irq;
        cpu_slab_set(s->cpu_state, s->cpu_state->page);
    }
    mutex_unlock(&slab_cache_mutex);
}

int slab_cpu_dead(unsigned int)
{
    for (kmem_cache *s : list_items(&slab_cache_list, &kmem_cache::list))
        slab_cpu_flush(s);
    return 0;
}

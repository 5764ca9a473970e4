// The page allocator core: free lists per zone and migrate type, merging on
// free, splitting and fallback on allocation, per-CPU lists of single pages,
// watermark tests and the page checks.
//
// Zone and per-CPU state is protected by masking interrupts; allocation with
// non-sleeping flags is allowed in interrupt context.
#include <morvu/memcontrol.h>
#include <morvu/page_alloc.h>
#include <morvu/workqueue.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/panic.h>
#include <morvu/module.h>
#include <morvu/string.h>
#include <morvu/kernel.h>
#include <morvu/irqflags.h>
#include <morvu/spinlock.h>
#include <morvu/preempt.h>
#include "page_alloc_services.h"

// Single pages travel through per-CPU lists with interrupts masked, while larger blocks go
// straight to the zone's free lists under its lock. An allocation takes the fast path when the
// first usable zone is above its low mark; otherwise it goes through the general path, which walks
// the zones and then falls into the slow path. When a per-CPU list runs dry it is refilled in a
// batch from the free lists, and when the lists reach their high mark a batch is merged back. The
// free-page count covers the free lists alone, so pages on per-CPU lists are already subtracted
// from it. The type saved in a page's index field tells a later drain which free list the page
// returns to.
page *mem_map;
unsigned long max_mapnr;
void *high_memory;
unsigned long _totalram_pages;
unsigned long totalreserve_pages;
pglist_data contig_page_data;
int page_group_by_mobility_disabled;
// Both the fast path and the general path mask the request flags with this before looking at them,
// so a bit cleared here has no effect on an allocation.
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;
constinit mem_auto_init_switches mem_auto_init = {};
// In units of 1/10000 of the high watermark: 15000 lets the boost grow to 150 percent of it. Zero
// turns boosting off.
int watermark_boost_factor = 15000;
pcp_lists boot_pcp_set;

const char *const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Movable", "Reclaimable", "HighAtomic"};

// Each row lists the types to borrow from in order of preference and ends at the first
// MIGRATE_TYPES. The HighAtomic row starts with that end mark, so such a request never borrows.
static const int fallbacks[MIGRATE_TYPES][3] = {
    {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_TYPES},   // Unmovable
    {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_TYPES}, // Movable
    {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_TYPES},     // Reclaimable
    {MIGRATE_TYPES, MIGRATE_TYPES, MIGRATE_TYPES},           // HighAtomic
};

page *__alloc_pages_slowpath(gfp_t gfp, unsigned int order, alloc_request *ac);
static page *__alloc_pages_general(gfp_t gfp, unsigned int order, nodemask_t *nodemask, bool injected);
zoneref *first_zone_within(zoneref *zr, int highest_zoneidx);

// ---------------------------------------------------------------------------
// Pageblock flags

static u32 *pageblock_word(const page *p, unsigned long pfn, unsigned long *bitidx)
{
    zone *z = page_zone(p);
    // Blocks are counted from the zone start rounded down to a pageblock, so a zone that begins
    // inside a block still gets whole indexes. With 1,024-page blocks and a zone starting at pfn
    // 1500, the base is 1024 and pfn 2100 falls in block 1.
    unsigned long idx = ((pfn - round_down(z->zone_start_pfn, pageblock_nr_pages)) >> pageblock_order) *
                        NR_PAGEBLOCK_BITS;
    *bitidx = idx % 32;
    return &z->pageblock_flags[idx / 32];
}

// Takes no lock: the word is read once, so the bits returned belong to one moment, but they may
// change right after.
unsigned long pageblock_flags_get(const page *p, unsigned long pfn, unsigned long mask)
{
    unsigned long bitidx;
    u32 *w = pageblock_word(p, pfn, &bitidx);
    return (READ_ONCE(*w) >> bitidx) & mask;
}

void pageblock_flags_set(page *p, unsigned long flags, unsigned long pfn, unsigned long mask)
{
    unsigned long bitidx;
    u32 *w = pageblock_word(p, pfn, &bitidx);
    u32 m = (u32)(mask << bitidx);
    u32 v = (u32)((flags & mask) << bitidx);
    // A failed compare-and-exchange stores the current word back into old, so the next round
    // computes its new value from fresh neighbouring bits.
    u32 old = READ_ONCE(*w);
    // Neighbouring pageblocks share the word.
    while (!__atomic_compare_exchange_n(w, &old, (old & ~m) | v, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
}

// With grouping by mobility off, the per-CPU types all collapse to unmovable. The high-atomic type
// lies past them and is still recorded as asked.
void pageblock_type_set(page *p, int migratetype)
{
    if (unlikely(page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES))
        migratetype = MIGRATE_UNMOVABLE;
    pageblock_flags_set(p, (unsigned long)migratetype, page_to_pfn(p), PB_migrate_mask);
}

static inline int block_migratetype(const page *p)
{
    unsigned long bitidx;
    const u32 *w = pageblock_word(p, page_to_pfn(p), &bitidx);
    return (int)((READ_ONCE(*w) >> bitidx) & PB_migrate_mask);
}

int pageblock_migratetype(const page *p) { return block_migratetype(p); }

// ---------------------------------------------------------------------------
// Free lists

static inline void set_buddy_order(page *p, unsigned int order)
{
    // The order in private_ has meaning only while the buddy mark is set; page_is_buddy tests the
    // mark before it trusts the order.
    p->private_ = order;
    __SetPageBuddy(p);
}

// Works on the list and its block count alone. The caller holds the zone lock, sets the buddy mark
// and order, and keeps NR_FREE_PAGES right.
static inline void add_to_free_list(page *p, zone *z, unsigned int order, int mt)
{
    buddy_free_area *area = &z->free_area[order];
    list_add(&p->lru, &area->free_list[mt]);
    area->nr_free++;
}

static inline void add_to_free_list_tail(page *p, zone *z, unsigned int order, int mt)
{
    buddy_free_area *area = &z->free_area[order];
    list_add_tail(&p->lru, &area->free_list[mt]);
    area->nr_free++;
}

static inline void move_to_free_list(page *p, zone *z, unsigned int order, int mt)
{
    // The block keeps its order, and nr_free counts the blocks of all types at that order, so no
    // counter changes here.
    list_move_tail(&p->lru, &z->free_area[order].free_list[mt]);
}

// No migrate type is needed: the entry unlinks itself from whichever list holds it, and nr_free is
// shared by the types. NR_FREE_PAGES is left to the caller.
static inline void del_page_from_free_list(page *p, zone *z, unsigned int order)
{
    list_del(&p->lru);
    __ClearPageBuddy(p);
    p->private_ = 0;
    z->free_area[order].nr_free--;
}

static inline page *get_page_from_free_area(buddy_free_area *area, int mt)
{
    if (list_empty(&area->free_list[mt]))
        return nullptr;
    return list_first_entry(&area->free_list[mt], page, lru);
}

static inline bool page_is_buddy(page *p, unsigned long buddy_pfn, unsigned int order, zone *z)
{
    (void)p;
    // The computed buddy number may point outside the memory map, so it is checked before it is
    // turned into a page pointer.
    if (!pfn_valid(buddy_pfn))
        return false;
    page *buddy = pfn_to_page(buddy_pfn);
    if (!PageBuddy(buddy) || buddy_order(buddy) != order)
        return false;
    // Neighbours in different zones are never merged, because the free lists and the lock belong
    // to one zone.
    return page_zone(buddy) == z && zone_spans_pfn(z, buddy_pfn);
}

// Compaction may capture the block a free would form; nothing captures yet.
static bool compaction_capture(zone *, page *, unsigned int, int) { return false; }

static void buddy_free_block(page *p, unsigned long pfn, zone *z, unsigned int order, int mt, unsigned int fpi)
{
    unsigned long buddy_pfn = 0;
    // Counted once, for the freed pages only. The buddies merged below were counted when they were
    // freed themselves.
    mod_zone_page_state(z, NR_FREE_PAGES, 1l << order);
    while (order < MAX_ORDER - 1) {
        if (compaction_capture(z, p, order, mt)) {
            mod_zone_page_state(z, NR_FREE_PAGES, -(1l << order));
            return;
        }
        // Buddies of an order differ in just that bit of the pfn. Freeing pfn 5 at order 0 looks
        // at pfn 4; if that is free, the pair starts at 5 & 4 = 4 with order 1, and the next buddy
        // is pfn 6.
        buddy_pfn = pfn ^ (1ul << order);
        if (!page_is_buddy(p, buddy_pfn, order, z))
            break;
        // The buddy may sit on another type's list. The merged block is queued under the type
        // passed in, whatever type its halves had.
        del_page_from_free_list(pfn_to_page(buddy_pfn), z, order);
        unsigned long combined = buddy_pfn & pfn;
        p = pfn_to_page(combined);
        pfn = combined;
        order++;
    }
    // p is the start of the merged block by now, which may lie below the page that was freed.
    set_buddy_order(p, order);
    bool to_tail;
    if (fpi & FPI_TO_TAIL) {
        to_tail = true;
    } else if (order < MAX_ORDER - 2) {
        // Queue at the tail when the next merge is likely, so it stays free.
        unsigned long higher = pfn & ~(1ul << order);
        // Freeing pfn 4 at order 0 while pfn 5 is in use gives higher 4 and higher_buddy 6. If an
        // order-1 block is free at 6, the return of pfn 5 would merge all four pages, so pfn 4
        // waits at the tail.
        unsigned long higher_buddy = higher ^ (1ul << (order + 1));
        to_tail = page_is_buddy(pfn_to_page(higher), higher_buddy, order + 1, z);
    } else {
        to_tail = false;
    }
    if (to_tail)
        add_to_free_list_tail(p, z, order, mt);
    else
        add_to_free_list(p, z, order, mt);
}

// ---------------------------------------------------------------------------
// Page checks and the bad-page report

static bool time_before_jiffies(unsigned long a, unsigned long b) { return (long)(a - b) < 0; }

// Limits the reports. nr_shown counts those printed in the current window, resume is the jiffy at
// which a full window may be replaced, and nr_unshown counts those dropped meanwhile.
static struct {
    unsigned long resume;
    unsigned long nr_shown;
    unsigned long nr_unshown;
} bad_page_state;

void page_alloc_reports_reset() { bad_page_state = {}; }

static void bad_page_print(page *p, const char *reason)
{
    // After 60 reports the next ones are only counted until resume has passed. The first report
    // after that prints the number dropped and opens a new window.
    if (bad_page_state.nr_shown == 60) {
        if (time_before_jiffies(jiffies, bad_page_state.resume)) {
            bad_page_state.nr_unshown++;
            return;
        }
        if (bad_page_state.nr_unshown) {
            printk(KERN_ALERT "BUG: Bad page state: %lu messages suppressed\n", bad_page_state.nr_unshown);
            bad_page_state.nr_unshown = 0;
        }
        bad_page_state.nr_shown = 0;
    }
    // The window runs from its first printed report, 60 seconds in jiffies, and not from the one
    // that filled it.
    if (bad_page_state.nr_shown++ == 0)
        bad_page_state.resume = jiffies + 60 * HZ;
    printk(KERN_ALERT "BUG: Bad page state in process %s  pfn:%05lx\n", current_comm(), page_to_pfn(p));
    dump_page(p, reason);
    module_print_list();
    dump_stack();
}

void bad_page_report(page *p, const char *reason)
{
    // Printing comes before the map count is reset, so that the dump shows the value that was
    // found.
    bad_page_print(p, reason);
    // The page leaves the allocator: it is no longer a free block.
    atomic_set(&p->_mapcount, -1);
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// Each later test overwrites the reason, so the last one that matches is reported: a page with
// both a mapping and a reference left is named for the reference. Null means no test matched.
static const char *page_bad_reason(const page *p, unsigned long flags)
{
    const char *reason = nullptr;
    // The map count rests at -1 when nothing maps the page, so zero already stands for one user.
    if (unlikely(atomic_read(&p->_mapcount) != -1))
        reason = "nonzero mapcount";
    if (unlikely(p->mapping))
        reason = "non-NULL mapping";
    if (unlikely(page_ref_count(p) != 0))
        reason = "nonzero _refcount";
    if (unlikely(p->flags & flags)) {
        reason = flags == PAGE_FLAGS_CHECK_AT_FREE ? "PAGE_FLAGS_CHECK_AT_FREE flag(s) set"
                                                   : "PAGE_FLAGS_CHECK_AT_PREP flag(s) set";
    }
    if (unlikely(p->mem_cgroup))
        reason = "page still charged to cgroup";
    return reason;
}

// True when the page is bad (reported and kept out of the allocator).
static inline bool page_bad_at_free(page *p)
{
    // The usual clean page, without the call that names a fault.
    if (likely(atomic_read(&p->_mapcount) == -1 && !p->mapping && !page_ref_count(p) &&
               !(p->flags & PAGE_FLAGS_CHECK_AT_FREE) && !p->mem_cgroup))
        return false;
    const char *reason = page_bad_reason(p, PAGE_FLAGS_CHECK_AT_FREE);
    if (likely(!reason))
        return false;
    bad_page_report(p, reason);
    return true;
}

static bool page_bad_at_prep(page *p)
{
    const char *reason = page_bad_reason(p, PAGE_FLAGS_CHECK_AT_PREP);
    if (likely(!reason))
        return false;
    bad_page_report(p, reason);
    return true;
}

// One bad page condemns the whole block, and the scan stops there, so later bad pages in the block
// are not reported.
static bool check_new_pages(page *p, unsigned int order)
{
    for (unsigned long i = 0; i < (1ul << order); i++) {
        if (page_bad_at_prep(p + i))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Preparing pages

void arch_page_range_zero(void *addr, unsigned long pages);

static void page_range_zero(page *p, unsigned int order)
{
    arch_page_range_zero(page_address(p), 1ul << order);
}

// False when a page of the block was bad; the block is then lost.
static bool pcp_free_prepare_block(page *p, unsigned int order, bool check_free)
{
    // Counts the bad pages and does not stop at the first, so that each one gets its report before
    // the block is given up.
    int bad = 0;
    if (order) {
        bool compound = PageCompound(p);
        for (unsigned long i = 1; i < (1ul << order); i++) {
            page *t = p + i;
            // compound_page_prep put a marker in the mapping of the tail pages and pointed them at
            // the head. Both must go before the check below, which would take the marker for a
            // leftover mapping.
            if (compound) {
                t->mapping = nullptr;
                t->compound_head = 0;
                t->index = 0;
                t->private_ = 0;
            }
            if (page_bad_at_free(t)) {
                bad++;
                continue;
            }
            t->flags &= ~(unsigned long)PAGE_STATE_MASK;
        }
    }
    // A mapping with tag bits in its low end is dropped here as a normal leftover. An untagged
    // pointer stays, and the page check reports it.
    if (reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_FLAGS)
        p->mapping = nullptr;
    // The charge mark lives in the map count, so uncharging has to come before the check that
    // expects -1 there.
    if (PageKmemcg(p))
        memcg_kmem_uncharge_pages(p, order);
    // Single pages on their way to a per-CPU list pass false. They are checked later, when
    // pcp_free_one or pcp_free_batch takes them off the list.
    if (check_free)
        bad += page_bad_at_free(p);
    if (bad)
        return false;
    p->flags &= ~(unsigned long)PAGE_STATE_MASK;
    // Done at the very end, once the block is known to be good. page_prep_new relies on this and
    // does not zero again when init_on_free is set.
    if (init_on_free)
        page_range_zero(p, order);
    return true;
}

static void compound_page_prep(page *p, unsigned int order)
{
    unsigned long nr = 1ul << order;
    p->flags |= 1ul << PG_head;
    for (unsigned long i = 1; i < nr; i++) {
        page *t = p + i;
        set_page_count(t, 0);
        t->mapping = reinterpret_cast<void *>(TAIL_MAPPING);
        // Bit 0 is added to the head's address to mark the page as a tail; page structures are
        // aligned, so the bit is otherwise clear.
        WRITE_ONCE(t->compound_head, reinterpret_cast<unsigned long>(p) + 1);
    }
    // The facts about the whole block are kept in the first tail page, which is why a compound
    // page needs an order of at least 1.
    p[1].compound_dtor = COMPOUND_PAGE_DTOR;
    p[1].compound_order = (unsigned char)order;
    compound_nr_of(p) = nr;
    // Minus one is the empty value, as for the map count of a single page.
    compound_mapcount_of(p) = (unsigned long)-1;
    if (order > 1)
        compound_pincount_of(p) = 0;
}

static inline void page_prep_new(page *p, unsigned int order, gfp_t gfp, unsigned int mode)
{
    p->private_ = 0;
    // Only the first page gets a reference. The other pages of a larger block stay at zero until
    // split_page gives them their own.
    set_page_count(p, 1);
    if (!init_on_free && (init_on_alloc || (gfp & __GFP_ZERO)))
        page_range_zero(p, order);
    // Without __GFP_COMP the block stays a plain run of pages with no link to its head, and
    // whoever frees it must pass the order again.
    if (order && (gfp & __GFP_COMP))
        compound_page_prep(p, order);
    // Reserve allocations are marked so that callers can hand them back.
    p->index = (mode & AMODE_NO_WATERMARKS) ? ~0ul : 0;
}

// Sets up the owner fields and nothing more: no zeroing, no compound set-up, and index is left as
// it was.
void page_prep_after_alloc(page *p)
{
    p->private_ = 0;
    set_page_count(p, 1);
}

// ---------------------------------------------------------------------------
// Removal from the free lists

static page *rmqueue_smallest(zone *z, unsigned int order, int mt)
{
    // Takes the first block from the smallest order that has one. An order-0 request that finds an
    // order-3 block keeps p[0] and gives back p[4] at order 2, p[2] at order 1 and p[1] at order
    // 0. The caller holds the zone lock and lowers NR_FREE_PAGES by the pages it keeps.
    for (unsigned int o = order; o < MAX_ORDER; o++) {
        buddy_free_area *area = &z->free_area[o];
        page *p = get_page_from_free_area(area, mt);
        if (!p)
            continue;
        del_page_from_free_list(p, z, o);
        // Split: the upper halves become free blocks of the same type.
        unsigned long size = 1ul << o;
        while (o > order) {
            o--;
            size >>= 1;
            add_to_free_list(&p[size], z, o, mt);
            set_buddy_order(&p[size], o);
        }
        // A page may go from here to a per-CPU list and be drained without ever being handed out.
        // The drain then reads its free list from this field.
        p->index = (unsigned long)mt;
        return p;
    }
    return nullptr;
}

// Decides whether a borrower may go for the whole pageblock. Unmovable and reclaimable requests
// may do so at any order; a movable one needs a block of at least half of pageblock_order, which
// is order 5 for 1,024-page blocks, unless grouping is off.
static bool can_steal_fallback(unsigned int order, int start_mt)
{
    return order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE ||
           start_mt == MIGRATE_UNMOVABLE || page_group_by_mobility_disabled;
}

int migratetype_fallback_find(buddy_free_area *area, unsigned int order, int migratetype, bool only_stealable,
                              bool *can_steal)
{
    // nr_free also counts blocks of the requester's own type and high-atomic ones, so a nonzero
    // value does not promise a fallback. On this early return *can_steal is not written.
    if (area->nr_free == 0)
        return -1;
    *can_steal = false;
    for (int i = 0;; i++) {
        int fallback_mt = fallbacks[migratetype][i];
        if (fallback_mt == MIGRATE_TYPES)
            break;
        if (list_empty(&area->free_list[fallback_mt]))
            continue;
        if (can_steal_fallback(order, migratetype))
            *can_steal = true;
        // With only_stealable set, a type that has blocks but may not be stolen is passed over,
        // and the result can be -1 although blocks exist.
        if (!only_stealable || *can_steal)
            return fallback_mt;
    }
    return -1;
}

// Requeues the free blocks of the pageblock around p under migratetype and returns how many pages
// that was. The pageblock's own type is not touched; callers set it themselves. With num_movable
// given, it also counts the pages in use that look movable.
unsigned long pageblock_free_pages_move(zone *z, page *p, int migratetype, int *num_movable)
{
    unsigned long pfn = page_to_pfn(p);
    unsigned long start_pfn = pfn & ~(pageblock_nr_pages - 1);
    unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
    if (num_movable)
        *num_movable = 0;
    // The block begins before the zone, so the scan starts at p itself and free blocks between the
    // zone start and p stay where they are.
    if (!zone_spans_pfn(z, start_pfn))
        start_pfn = pfn;
    // A block that runs past the zone's end is left alone. The zero result tells callers that not
    // even p was moved.
    if (!zone_spans_pfn(z, end_pfn))
        return 0;
    unsigned long moved = 0;
    for (unsigned long cur = start_pfn; cur <= end_pfn;) {
        page *q = pfn_to_page(cur);
        if (!PageBuddy(q)) {
            if (num_movable &&
                (PageLRU(q) || (reinterpret_cast<unsigned long>(q->mapping) & PAGE_MAPPING_FLAGS) ==
                                   PAGE_MAPPING_MOVABLE))
                (*num_movable)++;
            cur++;
            continue;
        }
        unsigned int order = buddy_order(q);
        move_to_free_list(q, z, order, migratetype);
        // Steps over the whole free block, since only its first page carries the buddy mark.
        cur += 1ul << order;
        moved += 1ul << order;
    }
    return moved;
}

// start_order must be at least pageblock_order. A free block two orders above it covers 1 << 2 = 4
// pageblocks, and each gets the new type.
static void change_pageblock_range(page *p, unsigned int start_order, int mt)
{
    int nr = 1 << (start_order - pageblock_order);
    while (nr--) {
        pageblock_type_set(p, mt);
        p += pageblock_nr_pages;
    }
}

// Raises the zone's boost by one pageblock per call, up to a limit, and returns false when the
// zone is not boosted at all.
static bool boost_watermark(zone *z)
{
    if (!watermark_boost_factor)
        return false;
    if (zone_managed_pages(z) < pageblock_nr_pages * 4)
        return false;
    unsigned long high = z->watermark[WMARK_HIGH];
    unsigned long f = (unsigned long)watermark_boost_factor;
    // The division is split so that a large watermark does not overflow the product. For high =
    // 25300 and a factor of 15000 this gives 2 * 15000 + 5300 * 15000 / 10000 = 37950.
    unsigned long max_boost = (high / 10000) * f + (high % 10000) * f / 10000;
    if (!max_boost)
        return false;
    // The limit is never less than one pageblock, so the first step of the boost always fits.
    max_boost = max(pageblock_nr_pages, max_boost);
    z->watermark_boost = min(z->watermark_boost + pageblock_nr_pages, max_boost);
    return true;
}

static void fallback_block_steal(zone *z, page *p, unsigned int mode, int start_type, bool whole_block)
{
    unsigned int current_order = buddy_order(p);
    int old_block_type = pageblock_migratetype(p);
    // A reserved block keeps its type; only this one free block changes lists. Retyping it here
    // would bypass the nr_reserved_highatomic count.
    if (old_block_type == MIGRATE_HIGHATOMIC)
        goto single_page;
    if (current_order >= pageblock_order) {
        change_pageblock_range(p, current_order, start_type);
        goto single_page;
    }
    // The boost is tried first, so it grows even when the request may not wake kswapd. The flag
    // alone depends on the mode, and rmqueue acts on it later.
    if (boost_watermark(z) && (mode & AMODE_KSWAPD))
        z->flags |= 1ul << ZONE_BOOSTED_WATERMARK;
    if (!whole_block)
        goto single_page;
    {
        int movable_pages;
        // The move includes p itself, which is why the normal end of this branch returns without
        // queueing p again.
        unsigned long free_pages = pageblock_free_pages_move(z, p, start_type, &movable_pages);
        unsigned long alike;
        // Estimates how many pages in use suit the new type. For a movable request those are the
        // movable ones; for another type taking a movable block, those that are neither free nor
        // movable. Between unmovable and reclaimable they cannot be told apart, so none are
        // counted.
        if (start_type == MIGRATE_MOVABLE)
            alike = (unsigned long)movable_pages;
        else if (old_block_type == MIGRATE_MOVABLE)
            alike = pageblock_nr_pages - (free_pages + (unsigned long)movable_pages);
        else
            alike = 0;
        if (!free_pages)
            goto single_page;
        // The block changes type when at least half of it is free or suitable. In a 1,024-page
        // movable block with 300 free and 400 movable pages, an unmovable request gets 300 + 324 =
        // 624, above 512, and takes it. Below half, the free pages move but pages freed to the
        // buddy lists later follow the old type.
        if (free_pages + alike >= (1ul << (pageblock_order - 1)) || page_group_by_mobility_disabled)
            pageblock_type_set(p, start_type);
        return;
    }
single_page:
    move_to_free_list(p, z, current_order, start_type);
}

// Allocates nothing itself: true means that a block of sufficient order now sits on start_mt's
// list and the caller should search that list again. Runs under the zone lock.
static bool rmqueue_fallback(zone *z, int order, int start_mt, unsigned int mode)
{
    buddy_free_area *area;
    int current_order;
    int fallback_mt = -1;
    bool can_steal = false;
    // Starts with the largest blocks, so that one borrowing serves many later requests and fewer
    // pageblocks get mixed.
    for (current_order = MAX_ORDER - 1; current_order >= order; current_order--) {
        area = &z->free_area[current_order];
        fallback_mt = migratetype_fallback_find(area, (unsigned)current_order, start_mt, false, &can_steal);
        if (fallback_mt == -1)
            continue;
        // A movable request that cannot take a whole pageblock takes the
        // smallest block, to limit fragmentation.
        if (!can_steal && start_mt == MIGRATE_MOVABLE && current_order > order)
            goto find_smallest;
        goto do_steal;
    }
    return false;
find_smallest:
    for (current_order = order; current_order < MAX_ORDER; current_order++) {
        area = &z->free_area[current_order];
        fallback_mt = migratetype_fallback_find(area, (unsigned)current_order, start_mt, false, &can_steal);
        if (fallback_mt != -1)
            break;
    }
    // The search above found a block at some order and the lock has been held since, so this
    // second search has to find one too.
    BUG_ON(current_order == MAX_ORDER);
do_steal:
    // area and fallback_mt describe a list just seen to be non-empty, so p is not null.
    page *p = get_page_from_free_area(area, fallback_mt);
    fallback_block_steal(z, p, mode, start_mt, can_steal);
    return true;
}

static page *rmqueue_normal(zone *z, unsigned int order, int mt, unsigned int mode)
{
    // Each successful fallback puts a usable block on mt's list, so the next search succeeds and
    // the loop ends. Null means that neither the own type nor a fallback has a block large enough.
    for (;;) {
        page *p = rmqueue_smallest(z, order, mt);
        if (p || !rmqueue_fallback(z, (int)order, mt, mode))
            return p;
    }
}

// ---------------------------------------------------------------------------
// Per-CPU lists

// A batch of one (a small zone's): the tail of the first list with pages
// from the movable one on, as the loop of a larger batch takes it, without
// that loop's frame.
static noinline void pcp_free_one(zone *z, pcp_lists *pcp)
{
    // The index is advanced before it is used, so the movable list, number 1, is asked first. The
    // lists must hold at least one page, or the search would never end.
    int migratetype = 0;
    list_head *list;
    do {
        if (++migratetype == MIGRATE_PCPTYPES)
            migratetype = 0;
        list = &pcp->lists[migratetype];
    } while (list_empty(list));
    // Freed pages go in at the head, so the tail has waited longest and is the least likely to be
    // in the cache.
    page *p = list_last_entry(list, page, lru);
    list_del(&p->lru);
    pcp->count--;
    if (page_bad_at_free(p))
        return;
    spin_lock(&z->lock);
    // The saved type is used and not the pageblock's present one, so the page returns to the list
    // recorded when it was freed or refilled.
    buddy_free_block(p, page_to_pfn(p), z, 0, (int)p->index, FPI_NONE);
    spin_unlock(&z->lock);
}

static noinline void pcp_free_batch(zone *z, int count, pcp_lists *pcp);

static inline void pcp_free_bulk(zone *z, int count, pcp_lists *pcp)
{
    // The batch may exceed what the lists hold; without the limit, the search for a non-empty list
    // would never end.
    count = min(pcp->count, count);
    if (count == 1)
        pcp_free_one(z, pcp);
    else
        pcp_free_batch(z, count, pcp);
}

static noinline void pcp_free_batch(zone *z, int count, pcp_lists *pcp)
{
    int migratetype = 0;
    // Grows by one for each list looked at, empty ones included, so fewer filled lists each give
    // more. With the reclaimable list empty, movable gives one page and then unmovable gives up to
    // two.
    int batch_free = 0;
    LIST_HEAD(head);
    while (count) {
        list_head *list;
        do {
            batch_free++;
            if (++migratetype == MIGRATE_PCPTYPES)
                migratetype = 0;
            list = &pcp->lists[migratetype];
        } while (list_empty(list));
        // Only one list left: take the rest from it.
        if (batch_free == MIGRATE_PCPTYPES)
            batch_free = count;
        do {
            page *p = list_last_entry(list, page, lru);
            list_del(&p->lru);
            pcp->count--;
            // In a do-while loop continue jumps to the condition, so a bad page still uses up one
            // of count and one of batch_free.
            if (page_bad_at_free(p))
                continue;
            list_add_tail(&p->lru, &head);
        } while (--count && --batch_free && !list_empty(list));
    }
    // The pages were unlinked and checked before this point, which keeps the zone lock for the
    // merging alone.
    spin_lock(&z->lock);
    while (!list_empty(&head)) {
        page *p = list_first_entry(&head, page, lru);
        list_del(&p->lru);
        buddy_free_block(p, page_to_pfn(p), z, 0, (int)p->index, FPI_NONE);
    }
    spin_unlock(&z->lock);
}

// Interrupts masked. True when the lists reached their high mark.
static inline bool pcp_page_add(zone *z, page *p, int mt)
{
    pcp_lists *pcp = z->pcp;
    __count_vm_events(PGFREE, 1);
    // The types past the per-CPU ones go to the movable list.
    unsigned l = (unsigned)mt < MIGRATE_PCPTYPES ? (unsigned)mt : (unsigned)MIGRATE_MOVABLE;
    // Allocation takes from the head as well, so the page freed last is reused first, while it is
    // likely still in the cache.
    list_add(&p->lru, &pcp->lists[l]);
    int count = pcp->count + 1;
    pcp->count = count;
    return count >= pcp->high;
}

static inline void pcp_page_commit(page *p)
{
    zone *z = page_zone(p);
    // Expects interrupts masked and p->index already holding the page's type.
    if (pcp_page_add(z, p, (int)p->index))
        pcp_free_bulk(z, READ_ONCE(z->pcp->batch), z->pcp);
}

static bool pcp_free_prepare(page *p)
{
    if (!pcp_free_prepare_block(p, 0, false))
        return false;
    // Saved here because the page may sit on the movable list although its block has another type.
    // The drain needs the real type to choose the free list.
    p->index = (unsigned long)block_migratetype(p);
    return true;
}

// The spill and the preparations that call out are out of line, so that
// the usual free needs no saved registers.
static noinline void pcp_spill(zone *z, unsigned long flags)
{
    // Gives back one batch and not everything, so the next allocations still find pages on the
    // lists.
    pcp_free_bulk(z, READ_ONCE(z->pcp->batch), z->pcp);
    arch_local_irq_restore(flags);
}

static noinline void page_free_to_pcp_slow(page *p)
{
    if (!pcp_free_prepare(p))
        return;
    irq_save_guard irq;
    pcp_page_commit(p);
}

// Where in the list set each block type's pages go: the types past the
// per-CPU ones to the movable list.
static constexpr u8 pcp_list_offset[PB_migrate_mask + 1] = {
    offsetof(pcp_lists, lists[MIGRATE_UNMOVABLE]),   offsetof(pcp_lists, lists[MIGRATE_MOVABLE]),
    offsetof(pcp_lists, lists[MIGRATE_RECLAIMABLE]), offsetof(pcp_lists, lists[MIGRATE_MOVABLE]),
    offsetof(pcp_lists, lists[MIGRATE_MOVABLE]),     offsetof(pcp_lists, lists[MIGRATE_MOVABLE]),
    offsetof(pcp_lists, lists[MIGRATE_MOVABLE]),     offsetof(pcp_lists, lists[MIGRATE_MOVABLE]),
};

static inline void pcp_free_page(page *p)
{
    // A page with the charge bit still set in its map count (every page but
    // a charged one) is not charged: one test for the usual case.
    if (unlikely(!(atomic_read(&p->_mapcount) & PG_kmemcg) || init_on_free))
        return page_free_to_pcp_slow(p);
    // What pcp_free_prepare does when neither applies.
    if (reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_FLAGS)
        p->mapping = nullptr;
    p->flags &= ~(unsigned long)PAGE_STATE_MASK;
    zone *z = page_zone(p);
    // The mask limits the value to the eight entries of pcp_list_offset, so the lookup needs no
    // range check.
    unsigned mt = (unsigned)block_migratetype(p);
    // Keeps the block's real type even when the table sends the page to the movable list: a
    // high-atomic page then returns to the high-atomic free list on a drain.
    p->index = mt;
    const uintptr_t at = pcp_list_offset[mt];
    unsigned long flags = arch_local_irq_save();
    pcp_lists *pcp = z->pcp;
    __count_vm_events(PGFREE, 1);
    list_add(&p->lru, reinterpret_cast<list_head *>(reinterpret_cast<uintptr_t>(pcp) + at));
    int count = pcp->count + 1;
    pcp->count = count;
    // The interrupt state goes along as an argument, and pcp_spill restores it after the batch.
    if (unlikely(count >= pcp->high))
        return pcp_spill(z, flags);
    arch_local_irq_restore(flags);
}

__fast_path void page_free_to_pcp(page *p) { pcp_free_page(p); }

void page_list_free_to_pcp(list_head *list)
{
    // Works in two passes: the pages are prepared with interrupts as the caller had them, and only
    // the short list work is done with them masked. The second pass unlinks the pages as it goes,
    // hence the walk that remembers the next entry.
    page *p, *n;
    list_for_each_entry_safe(p, n, list, lru) {
        // pcp_free_prepare without its call for the usual page, as in
        // pcp_free_page.
        if (likely((atomic_read(&p->_mapcount) & PG_kmemcg) && !init_on_free)) {
            if (reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_FLAGS)
                p->mapping = nullptr;
            p->flags &= ~(unsigned long)PAGE_STATE_MASK;
            p->index = (unsigned long)block_migratetype(p);
        } else if (!pcp_free_prepare(p)) {
            list_del(&p->lru);
        }
    }
    unsigned long flags;
    local_irq_save(flags);
    int batch = 0;
    list_for_each_entry_safe(p, n, list, lru) {
        list_del(&p->lru);
        pcp_page_commit(p);
        // Bound the time with interrupts masked.
        if (++batch == 32) {
            local_irq_restore(flags);
            batch = 0;
            local_irq_save(flags);
        }
    }
    local_irq_restore(flags);
}

static int rmqueue_bulk(zone *z, unsigned int count, list_head *list, int mt, unsigned int mode)
{
    // alloced counts what left the free lists and kept what is usable. If 16 pages are taken and
    // one is bad, NR_FREE_PAGES drops by 16 and the caller adds 15 to the per-CPU count.
    int alloced = 0, kept = 0;
    spin_lock(&z->lock);
    for (unsigned int i = 0; i < count; i++) {
        page *p = rmqueue_normal(z, 0, mt, mode);
        if (!p)
            break;
        alloced++;
        if (page_bad_at_prep(p))
            continue;
        list_add_tail(&p->lru, list);
        kept++;
    }
    mod_zone_page_state(z, NR_FREE_PAGES, -(long)alloced);
    spin_unlock(&z->lock);
    return kept;
}

// Interrupts masked; the list is not empty.
static inline page *pcp_take(zone *z, pcp_lists *pcp, list_head *list)
{
    page *p = list_first_entry(list, page, lru);
    list_del(&p->lru);
    pcp->count--;
    __count_vm_events(zone_idx(z) ? PGALLOC_MOVABLE : PGALLOC_NORMAL, 1);
    return p;
}

// The list was empty: refill it and take. Out of line, so that the usual
// take needs no saved registers; restores the caller's interrupt state.
static noinline page *pcp_refill_take(zone *z, int mt, unsigned int mode, unsigned long flags)
{
    pcp_lists *pcp = z->pcp;
    list_head *list = &pcp->lists[mt];
    // The caller has masked interrupts already; flags is the state from before that, so the refill
    // and the take cannot be interrupted in between.
    pcp->count += rmqueue_bulk(z, (unsigned)READ_ONCE(pcp->batch), list, mt, mode);
    // The list is still empty when the zone had no page to give or every page taken was bad.
    page *p = list_empty(list) ? nullptr : pcp_take(z, pcp, list);
    arch_local_irq_restore(flags);
    return p;
}

static inline page *rmqueue_pcplist(zone *z, int mt, unsigned int mode)
{
    unsigned long flags = arch_local_irq_save();
    pcp_lists *pcp = z->pcp;
    list_head *list = &pcp->lists[mt];
    if (unlikely(list_empty(list)))
        return pcp_refill_take(z, mt, mode, flags);
    page *p = pcp_take(z, pcp, list);
    arch_local_irq_restore(flags);
    return p;
}

// A null zone drains every populated zone; otherwise just the given one is drained.
void pcp_drain_local(zone *zf)
{
    irq_save_guard irq;
    for_each_populated_zone(z) {
        if (zf && z != zf)
            continue;
        if (z->pcp->count)
            pcp_free_bulk(z, z->pcp->count, z->pcp);
    }
}

// Lives on the stack of pcp_drain_all. That is possible because flush_work waits for the work item
// before the function returns.
struct pcp_drain_req {
    work_item work;
    zone *z;
};

static void pcp_drain_work(work_item *work) { pcp_drain_local(container_of(work, pcp_drain_req, work)->z); }

static constinit DEFINE_MUTEX(pcp_drain_mutex);

void pcp_drain_all(zone *z)
{
    // The drain of every CPU runs on the memory-management workqueue.
    if (WARN_ON_ONCE(!mm_percpu_wq))
        return;
    if (!mutex_trylock(&pcp_drain_mutex)) {
        // Someone drains everything already.
        if (!z)
            return;
        // A caller that names a zone waits for the running drain and then does its own, since the
        // running one may serve another zone.
        mutex_lock(&pcp_drain_mutex);
    }
    pcp_drain_req req;
    INIT_WORK(&req.work, pcp_drain_work);
    req.z = z;
    queue_work_on(0, mm_percpu_wq, &req.work);
    flush_work(&req.work);
    mutex_unlock(&pcp_drain_mutex);
}

// ---------------------------------------------------------------------------
// Taking pages from a zone

// A zone whose watermark was boosted wakes the reclaim daemon once.
static inline void boosted_watermark_clear(zone *z)
{
    if (unlikely(z->flags & (1ul << ZONE_BOOSTED_WATERMARK))) {
        // Cleared before the wake-up, so that further allocations do not wake the daemon for the
        // same boost.
        z->flags &= ~(1ul << ZONE_BOOSTED_WATERMARK);
        kswapd_wake(z, 0, 0, zone_idx(z));
    }
}

static page *rmqueue(zone *z, unsigned int order, gfp_t gfp, unsigned int mode, int mt)
{
    page *p;
    if (likely(order == 0)) {
        // Single pages do not take the zone lock here. Their share of NR_FREE_PAGES was subtracted
        // when the per-CPU list was refilled.
        p = rmqueue_pcplist(z, mt, mode);
        if (!p)
            return nullptr;
    } else {
        WARN_ON_ONCE((gfp & __GFP_NOFAIL) && order > 1);
        irq_save_guard irq;
        spin_lock(&z->lock);
        for (;;) {
            p = nullptr;
            // Urgent requests try the reserved blocks first and fall back to the ordinary lists
            // when those have none of this size.
            if (mode & AMODE_HARDER)
                p = rmqueue_smallest(z, order, MIGRATE_HIGHATOMIC);
            if (!p)
                p = rmqueue_normal(z, order, mt, mode);
            if (!p)
                break;
            // A bad block stays out of the allocator; its pages are gone
            // from the free count as well.
            mod_zone_page_state(z, NR_FREE_PAGES, -(1l << order));
            // After a bad block the loop tries for another one, so a null result means that the
            // zone has run out and not that a check failed.
            if (!check_new_pages(p, order))
                break;
        }
        if (p)
            count_vm_events(zone_idx(z) ? PGALLOC_MOVABLE : PGALLOC_NORMAL, 1ul << order);
        spin_unlock(&z->lock);
        if (!p)
            return nullptr;
    }
    // Reached with the zone lock released and the interrupt state restored, so the wake-up runs
    // outside both.
    boosted_watermark_clear(z);
    return p;
}

// The watermarks count a reserved pageblock as unusable whole, however few
// of its pages are free: in a zone of fewer than four pageblocks one
// reservation fails every ordinary request (at 20 MB beside the test image
// a block is 1,024 of 1,310 managed pages). Like the boost, such a zone
// reserves nothing.
static void reserve_highatomic_pageblock(page *p, zone *z)
{
    if (zone_managed_pages(z) < pageblock_nr_pages * 4)
        return;
    // The limit is one percent of the zone plus one pageblock. With 100,000 managed pages and
    // 1,024-page blocks it is 2,024, so a second block may still be reserved at 1,024, and no
    // third at 2,048.
    unsigned long max_managed = zone_managed_pages(z) / 100 + pageblock_nr_pages;
    if (z->nr_reserved_highatomic >= max_managed)
        return;
    irq_save_guard irq;
    spin_lock(&z->lock);
    // Both conditions are tested again under the lock, as the count or the block's type may have
    // changed since the quick test above.
    if (z->nr_reserved_highatomic < max_managed && pageblock_migratetype(p) != MIGRATE_HIGHATOMIC) {
        z->nr_reserved_highatomic += pageblock_nr_pages;
        pageblock_type_set(p, MIGRATE_HIGHATOMIC);
        // The free rest of the block moves to the high-atomic lists. The block p itself belongs to
        // the caller by now and is not on a free list.
        pageblock_free_pages_move(z, p, MIGRATE_HIGHATOMIC, nullptr);
    }
    spin_unlock(&z->lock);
}

// Returns one reserved pageblock to ordinary use for a request that found nothing else. True means
// that free pages were moved to the request's type and a new attempt makes sense.
bool highatomic_unreserve(const alloc_request *ac, bool force)
{
    for (zoneref *zr = ac->preferred_zoneref; zr && zr->zone; zr++) {
        if (zr->zone_idx > ac->highest_zoneidx)
            continue;
        zone *z = zr->zone;
        // Without force, a zone keeps its last reserved pageblock.
        if (!force && z->nr_reserved_highatomic <= pageblock_nr_pages)
            continue;
        irq_save_guard irq;
        spin_lock(&z->lock);
        for (unsigned int order = 0; order < MAX_ORDER; order++) {
            page *p = get_page_from_free_area(&z->free_area[order], MIGRATE_HIGHATOMIC);
            if (!p)
                continue;
            // Lowered only while the block is still marked as reserved, and never below zero,
            // since the counter is unsigned.
            if (pageblock_migratetype(p) == MIGRATE_HIGHATOMIC)
                z->nr_reserved_highatomic -= min(pageblock_nr_pages, z->nr_reserved_highatomic);
            pageblock_type_set(p, ac->migratetype);
            // Zero means that the pageblock runs past the zone's end and nothing moved, so the
            // search goes on with the next order.
            if (pageblock_free_pages_move(z, p, ac->migratetype, nullptr)) {
                spin_unlock(&z->lock);
                return true;
            }
        }
        spin_unlock(&z->lock);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Watermarks

bool zone_watermark_check(zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
                          unsigned int mode, long free_pages)
{
    // Signed, because the subtractions can take the free count below zero; an unsigned value would
    // wrap and pass the test.
    long min = (long)mark;
    // An order-3 request takes off 7 pages: together with the strict comparison below, the zone
    // stays at or above the limit after all 8 are gone.
    free_pages -= (1l << order) - 1;
    // Pages reserved for urgent requests do not count for the others.
    if (!(mode & (AMODE_HARDER | AMODE_OOM)))
        free_pages -= (long)z->nr_reserved_highatomic;
    // The reductions stack. A mark of 128 becomes 64 with AMODE_HIGH, then 48 with AMODE_HARDER or
    // 32 with AMODE_OOM.
    if (mode & AMODE_HIGH)
        min -= min / 2;
    if (mode & AMODE_OOM)
        min -= min / 2;
    else if (mode & AMODE_HARDER)
        min -= min / 4;
    if (free_pages <= min + z->lowmem_reserve[highest_zoneidx])
        return false;
    if (!order)
        return true;
    // Enough free pages do not mean that a large block exists, so a list of sufficient order must
    // have an entry. The high-atomic list counts only for those allowed to use it.
    for (unsigned int o = order; o < MAX_ORDER; o++) {
        buddy_free_area *area = &z->free_area[o];
        if (!area->nr_free)
            continue;
        for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++) {
            if (!list_empty(&area->free_list[mt]))
                return true;
        }
        if ((mode & (AMODE_HARDER | AMODE_OOM)) && !list_empty(&area->free_list[MIGRATE_HIGHATOMIC]))
            return true;
    }
    return false;
}

bool zone_watermark_check_default(zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
                                  unsigned int mode)
{
    return zone_watermark_check(z, order, mark, highest_zoneidx, mode, zone_page_state(z, NR_FREE_PAGES));
}

bool zone_watermark_check_safe(zone *z, unsigned int order, unsigned long mark, int highest_zoneidx)
{
    return zone_watermark_check(z, order, mark, highest_zoneidx, 0, zone_page_state(z, NR_FREE_PAGES));
}

static bool zone_watermark_fast(zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
                                unsigned int mode, gfp_t gfp)
{
    long free_pages = zone_page_state(z, NR_FREE_PAGES);
    if (!order) {
        // The quick test leaves out the reductions that the mode may grant, so it can only say yes
        // early. A no goes on to the full check.
        long unusable = (mode & (AMODE_HARDER | AMODE_OOM)) ? 0 : (long)z->nr_reserved_highatomic;
        if (free_pages - unusable > (long)mark + z->lowmem_reserve[highest_zoneidx])
            return true;
    }
    if (zone_watermark_check(z, order, mark, highest_zoneidx, mode, free_pages))
        return true;
    // Boosted watermarks must not fail atomic requests that fit the real ones.
    if (!order && (gfp & __GFP_ATOMIC) && z->watermark_boost && (mode & AMODE_WMARK_MASK) == AMODE_WMARK_MIN)
        return zone_watermark_check(z, order, z->watermark[WMARK_MIN], highest_zoneidx, mode, free_pages);
    return false;
}

// ---------------------------------------------------------------------------
// Allocation

int gfp_migratetype(gfp_t gfp)
{
    if (unlikely(page_group_by_mobility_disabled))
        return MIGRATE_UNMOVABLE;
    // The shift turns the two flag bits into the type: movable alone gives 1, reclaimable alone 2,
    // neither 0, and both 3, which is past the per-CPU types.
    int mt = (int)((gfp & (__GFP_MOVABLE | __GFP_RECLAIMABLE)) >> 3);
    // Both bits together name no list of the per-CPU sets.
    if (WARN_ON_ONCE(mt >= MIGRATE_PCPTYPES))
        mt = MIGRATE_MOVABLE;
    return mt;
}

int gfp_highest_zone(gfp_t gfp)
{
    // All four low bits are compared, so any other bit set among them, or one of the pair missing,
    // selects the normal zone.
    return (gfp & 0xfu) == (__GFP_MOVABLE | __GFP_HIGHMEM) ? ZONE_MOVABLE : ZONE_NORMAL;
}

// Weak in the host build, whose tests inject failures; in the image the
// answer is known here, and the fast path needs no call for it.
#ifdef MORVU_HOST
__weak
#endif
bool alloc_fault_inject(gfp_t, unsigned int) { return false; }

zoneref *first_zone_within(zoneref *zr, int highest_zoneidx)
{
    // The list ends with an entry whose zone is null. When no zone fits, that entry is returned,
    // so callers test its zone and not the pointer.
    while (zr->zone && zr->zone_idx > highest_zoneidx)
        zr++;
    return zr;
}

page *freelist_get_page(gfp_t gfp, unsigned int order, unsigned int mode, const alloc_request *ac)
{
    int last_dirty_nid = -1;
    for (zoneref *zr = ac->preferred_zoneref; zr && zr->zone; zr++) {
        if (zr->zone_idx > ac->highest_zoneidx)
            continue;
        zone *z = zr->zone;
        if (ac->spread_dirty_pages) {
            // Remembers the node that was over its dirty limit, so its other zones are skipped
            // without asking again.
            if (last_dirty_nid == z->node->node_id)
                continue;
            if (!node_dirty_within_limit(z->node->node_id)) {
                last_dirty_nid = z->node->node_id;
                continue;
            }
        }
        unsigned long mark = wmark_pages(z, (int)(mode & AMODE_WMARK_MASK));
        if (!zone_watermark_fast(z, order, mark, ac->highest_zoneidx, mode, gfp)) {
            // With AMODE_NO_WATERMARKS a failed check does not exclude the zone.
            if (!(mode & AMODE_NO_WATERMARKS))
                continue;
        }
        page *p = rmqueue(z, order, gfp, mode, ac->migratetype);
        // A zone can pass its watermark and still give nothing, for example when bad pages use up
        // its blocks; the next zone is then tried.
        if (p) {
            page_prep_new(p, order, gfp, mode);
            // An urgent request for more than one page succeeded, so the block around it is set
            // aside for later ones of that kind.
            if (unlikely(order && (mode & AMODE_HARDER)))
                reserve_highatomic_pageblock(p, z);
            return p;
        }
    }
    return nullptr;
}

static noinline page *pcp_alloc_charge(page *p, gfp_t gfp)
{
    if (memcg_kmem_enabled() && memcg_kmem_charge_pages(p, gfp, 0) != 0) {
        // The page already has its reference from page_prep_new, so the ordinary free returns it
        // to the allocator.
        __free_pages(p, 0);
        return nullptr;
    }
    return p;
}

// The mode of the order-0 path: the low mark, kswapd as the flags allow.
static inline unsigned int pcp_alloc_mode(gfp_t g)
{
    return AMODE_WMARK_LOW | (g & __GFP_KSWAPD_RECLAIM ? AMODE_KSWAPD : 0);
}

// A boosted zone, zeroing and charging need calls.
static noinline page *pcp_alloc_finish(page *p, gfp_t g)
{
    boosted_watermark_clear(page_zone(p));
    // Sets the reference count, so it has to come before the charge, whose failure path frees the
    // page.
    page_prep_new(p, 0, g, pcp_alloc_mode(g));
    if (g & __GFP_ACCOUNT)
        return pcp_alloc_charge(p, g);
    return p;
}

// The zone and the list __alloc_pages_nodemask takes from.
static inline zone *pcp_alloc_zone(gfp_t g) { return contig_page_data.first_usable[gfp_highest_zone(g)].zone; }
static inline unsigned pcp_alloc_list(gfp_t g) { return (g & (__GFP_MOVABLE | __GFP_RECLAIMABLE)) >> 3; }

// The per-CPU list was empty: refill and take, or go the whole way. The
// calls out of the fast path carry little, so that it saves no registers.
static noinline page *pcp_alloc_refill(gfp_t g)
{
    zone *z = pcp_alloc_zone(g);
    page *p = pcp_refill_take(z, (int)pcp_alloc_list(g), pcp_alloc_mode(g), arch_local_irq_save());
    if (!p)
        return __alloc_pages_general(g, 0, nullptr, true);
    return pcp_alloc_finish(p, g);
}

// One page, no node mask: freelist_get_page's first step on the first
// usable zone when the quick order-0 watermark test passes, without
// building the request record; otherwise the whole way (which asks that
// zone again, with the flags masked as here). Every call on this path is
// the last thing it does.
__fast_path page *__alloc_pages_nodemask(gfp_t gfp, unsigned int order, int, nodemask_t *nodemask)
{
    gfp_t g = gfp & gfp_allowed_mask;
    // One test covers both conditions. The hook has not been asked yet at this point, hence false.
    if (unlikely((order | reinterpret_cast<uintptr_t>(nodemask)) != 0))
        return __alloc_pages_general(g, order, nodemask, false);
    if (alloc_fault_inject(g, 0))
        return nullptr;
    // gfp_highest_zone without a compare: 1 for the movable-and-high pair.
    static_assert(ZONE_NORMAL == 0 && ZONE_MOVABLE == 1);
    // When both bits are set and no other, the exclusive-or gives 0, and 0 - 1 has its top bit
    // set, so the shift yields 1. Any other value is 1 to 15, and one less leaves the top bit
    // clear: 0.
    int highest = (int)((((g & 0xfu) ^ (__GFP_MOVABLE | __GFP_HIGHMEM)) - 1) >> 31);
    const auto *first = contig_page_data.first_usable + highest;
    zone *z = first->zone;
    // Dirty spreading, both mobility bits and grouping by mobility off
    // take the whole way, as does a zone under its low mark (a count read
    // below zero is under it as well).
    unsigned mt = pcp_alloc_list(g);
    if (unlikely(!z || (g & __GFP_WRITE) || mt == MIGRATE_PCPTYPES || page_group_by_mobility_disabled))
        return __alloc_pages_general(g, 0, nullptr, true);
    long free_pages = __atomic_load_n(&z->vm_stat[NR_FREE_PAGES], __ATOMIC_RELAXED);
    // The same comparison as the quick test in zone_watermark_fast, with the low mark and without
    // access to the reserved pages.
    if (free_pages - (long)z->nr_reserved_highatomic <= (long)wmark_pages(z, WMARK_LOW) + *(z->lowmem_reserve + highest))
        return __alloc_pages_general(g, 0, nullptr, true);
    unsigned long *event = first->alloc_event;
    const uintptr_t at = offsetof(pcp_lists, lists) + mt * sizeof(list_head);
    unsigned long flags = arch_local_irq_save();
    pcp_lists *pcp = z->pcp;
    list_head *list = reinterpret_cast<list_head *>(reinterpret_cast<uintptr_t>(pcp) + at);
    list_head *entry = list->next;
    if (unlikely(entry == list)) {
        // Interrupts go back to the caller's state first, because pcp_alloc_refill masks them
        // again itself.
        arch_local_irq_restore(flags);
        return pcp_alloc_refill(g);
    }
    // The first entry: its predecessor is the head. Its link fields are
    // the new owner's to set.
    list_head *next = entry->next;
    next->prev = list;
    WRITE_ONCE(list->next, next);
    page *p = container_of(entry, page, lru);
    pcp->count--;
    (*event)++;
    arch_local_irq_restore(flags);
    // The conditions are joined with a bitwise or, so the usual page passes one branch in place of
    // three.
    if (unlikely((z->flags & (1ul << ZONE_BOOSTED_WATERMARK)) | (g & (__GFP_ACCOUNT | __GFP_ZERO)) |
                 mem_auto_init_any()))
        return pcp_alloc_finish(p, g);
    // What page_prep_new comes down to for a single page without zeroing and without the reserve
    // mark.
    p->private_ = 0;
    set_page_count(p, 1);
    p->index = 0;
    return p;
}

// injected: the fault-injection hook was asked already.
static page *__alloc_pages_general(gfp_t gfp, unsigned int order, nodemask_t *nodemask, bool injected)
{
    // Orders this large have no free list. The request fails at once, with a warning unless the
    // caller asked for none.
    if (unlikely(order >= MAX_ORDER)) {
        WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
        return nullptr;
    }
    gfp &= gfp_allowed_mask;
    alloc_request ac = {};
    ac.highest_zoneidx = gfp_highest_zone(gfp);
    ac.zonelist = &contig_page_data.node_zonelists[0];
    ac.nodemask = nodemask;
    ac.migratetype = gfp_migratetype(gfp);
    ac.spread_dirty_pages = gfp & __GFP_WRITE;
    ac.preferred_zoneref = first_zone_within(ac.zonelist->_zonerefs, ac.highest_zoneidx);
    if (!injected && alloc_fault_inject(gfp, order))
        return nullptr;
    unsigned int mode = AMODE_WMARK_LOW | (gfp & __GFP_KSWAPD_RECLAIM ? AMODE_KSWAPD : 0);
    page *p = nullptr;
    // A null zone here means that no zone suits the flags; the request then goes directly to the
    // slow path.
    if (ac.preferred_zoneref->zone)
        p = freelist_get_page(gfp, order, mode, &ac);
    if (!p) {
        gfp_t slow = current_gfp_context(gfp);
        // The slow path may use zones over their dirty limit, so that a request does not fail just
        // to spread dirty pages.
        ac.spread_dirty_pages = false;
        ac.nodemask = nodemask;
        p = __alloc_pages_slowpath(slow, order, &ac);
    }
    if (p && (gfp & __GFP_ACCOUNT) && memcg_kmem_enabled() && memcg_kmem_charge_pages(p, gfp, order) != 0) {
        // The charge comes after the allocation, so a refused charge has to give the whole block
        // back.
        __free_pages(p, order);
        p = nullptr;
    }
    return p;
}

// ---------------------------------------------------------------------------
// Freeing

void pages_free_to_buddy(page *p, unsigned int order, unsigned int fpi)
{
    if (!pcp_free_prepare_block(p, order, true))
        return;
    // The type comes from the pageblock, not from p->index, so the block joins the list of the
    // type its pageblock has now.
    int mt = pageblock_migratetype(p);
    zone *z = page_zone(p);
    irq_save_guard irq;
    count_vm_events(PGFREE, 1ul << order);
    spin_lock(&z->lock);
    buddy_free_block(p, page_to_pfn(p), z, order, mt, fpi);
    spin_unlock(&z->lock);
}

static void free_the_page(page *p, unsigned int order)
{
    if (order == 0)
        page_free_to_pcp(p);
    else
        pages_free_to_buddy(p, order, FPI_NONE);
}

// All but the last reference of a single page: a block, a reference that
// was not the last (r > 0) or one too many (r < 0).
static noinline void free_pages_rest(page *p, unsigned int order, bool head, int r)
{
    if (r == 0) {
        free_the_page(p, order);
        return;
    }
    if (unlikely(r < 0)) {
        // Freed twice: the block is already in the allocator; report and
        // leave the free lists alone.
        set_page_count(p, 0);
        // Prints without resetting the map count as bad_page_report does, since that reset would
        // take a page that is free off the record as a free block.
        bad_page_print(p, "nonzero _refcount");
        add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
        return;
    }
    if (!head) {
        // Someone else still holds the first page, so just the rest is freed. For order 3 that is
        // p + 4 at order 2, p + 2 at order 1 and p + 1 at order 0. A compound block is left whole
        // for its last holder.
        while (order-- > 0)
            free_the_page(p + (1u << order), order);
    }
}

// One processor: the reference drop needs atomicity against interrupts,
// not the barriers of the general atomics.
__fast_path void __free_pages(page *p, unsigned int order)
{
    if (likely(order == 0)) {
        barrier();
        int r = __atomic_sub_fetch(&p->_refcount.counter, 1, __ATOMIC_RELAXED);
        barrier();
        if (likely(r == 0))
            return pcp_free_page(p);
        return free_pages_rest(p, 0, false, r);
    }
    // Read before the reference is dropped: after that, another holder may free the block and
    // clear the mark.
    bool head = PageHead(p);
    free_pages_rest(p, order, head, atomic_dec_return(&p->_refcount));
}

void free_pages(unsigned long addr, unsigned int order)
{
    if (addr != 0)
        __free_pages(virt_to_page(reinterpret_cast<void *>(addr)), order);
}

void put_page(page *p)
{
    // References to a tail page are counted on the head, so the whole compound page lives until
    // the last of them is gone.
    page *head = compound_head(p);
    if (atomic_dec_and_test(&head->_refcount))
        __put_page(head); // off its LRU list first
}

void compound_page_free(page *p)
{
    memcg_uncharge_page(p);
    free_the_page(p, compound_order(p));
}

void pages_free_core(page *p, unsigned int order)
{
    unsigned long nr = 1ul << order;
    for (unsigned long i = 0; i < nr; i++) {
        // The free path below checks that each page has a zero count, so every page of the block
        // is brought to that state first.
        ClearPageReserved(p + i);
        set_page_count(p + i, 0);
    }
    zone *z = page_zone(p);
    __atomic_add_fetch(&z->managed_pages, nr, __ATOMIC_RELAXED);
    // Queued at the tail, so that pages already on the lists are handed out before these.
    pages_free_to_buddy(p, order, FPI_TO_TAIL);
    // A late hand-over (the unused bounce buffer) grows a zone whose lists
    // are already sized.
    zone_pcp_follow_managed(z);
}

// Gives every page its own reference, so that each can be freed alone as a single page. The first
// page has one from the allocation. It suits blocks allocated without __GFP_COMP, as the tails of
// a compound page would still point at the head.
void split_page(page *p, unsigned int order)
{
    for (unsigned long i = 1; i < (1ul << order); i++)
        set_page_count(p + i, 1);
    memcg_split_page_owner(p, 1u << order);
}

// Takes a free block off its list and returns its number of pages, or 0 when that would bring the
// zone too near its minimum. It changes the free list without locking, so the caller holds the
// zone lock.
unsigned long buddy_isolate_free_page(page *p, unsigned int order)
{
    BUG_ON(!PageBuddy(p));
    zone *z = page_zone(p);
    long wmark = (long)min_wmark_pages(z) + (1l << order);
    if (zone_page_state(z, NR_FREE_PAGES) - (long)z->nr_reserved_highatomic <= wmark + z->lowmem_reserve[0])
        return 0;
    mod_zone_page_state(z, NR_FREE_PAGES, -(1l << order));
    del_page_from_free_list(p, z, order);
    // A block of half a pageblock or more turns the pageblocks it touches movable, except reserved
    // ones. At order 9 with 1,024-page blocks the loop runs once.
    if (order >= pageblock_order - 1) {
        page *end = p + (1ul << order) - 1;
        for (; p < end; p += pageblock_nr_pages) {
            if (pageblock_migratetype(p) != MIGRATE_HIGHATOMIC)
                pageblock_type_set(p, MIGRATE_MOVABLE);
        }
    }
    return 1ul << order;
}

// end_pfn is exclusive. Only the first and last page are compared with the zone; pages in between
// are not looked at.
page *pageblock_first_page_in_zone(unsigned long start_pfn, unsigned long end_pfn, zone *z)
{
    if (start_pfn >= max_mapnr || end_pfn - 1 >= max_mapnr)
        return nullptr;
    page *start = pfn_to_page(start_pfn);
    page *end = pfn_to_page(end_pfn - 1);
    if (page_zone(start) != z || page_zone(end) != z)
        return nullptr;
    return start;
}

// Sets contiguous once every pageblock of the zone has passed. At the first block that fails it
// returns and leaves the flag as it was.
void zone_contiguity_check(zone *z)
{
    unsigned long block_start = z->zone_start_pfn;
    // The + 1 keeps the first range from being empty when the zone starts on a block boundary:
    // with 1,024-page blocks, a start of 1024 gives 2048, and so does a start of 1500.
    unsigned long block_end = ALIGN(block_start + 1, pageblock_nr_pages);
    for (; block_start < zone_end_pfn(z); block_start = block_end, block_end += pageblock_nr_pages) {
        block_end = min(block_end, zone_end_pfn(z));
        if (!pageblock_first_page_in_zone(block_start, block_end, z))
            return;
        cond_resched();
    }
    z->contiguous = true;
}

bool gfp_may_use_reserves(gfp_t gfp)
{
    // Tested first, so a request with both flags gets no reserves.
    if (unlikely(gfp & __GFP_NOMEMALLOC))
        return false;
    if (gfp & __GFP_MEMALLOC)
        return true;
    // In a softirq the memalloc state alone decides. Being chosen by the OOM killer counts only
    // outside interrupts, in the last line.
    if (in_serving_softirq())
        return current_in_memalloc();
    if (in_interrupt())
        return false;
    return current_in_memalloc() || current_is_oom_victim();
}

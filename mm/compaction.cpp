// Memory compaction: the migrate scanner walks a zone up from its start
// collecting movable pages, the free scanner walks down from its end
// collecting free pages, and migration moves the former into the latter
// until a free block of the order wanted forms or the scanners meet.
// Runs from the allocator (direct), from kcompactd and from the
// "compact_memory" sysctl.
#include <morvu/compaction.h>
#include <morvu/migrate.h>
#include <morvu/cpuhotplug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/kthread.h>
#include <morvu/memcontrol.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/mmzone.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/spinlock.h>
#include <morvu/swap.h>
#include <morvu/sysctl.h>
#include <morvu/timer.h>
#include <morvu/vmstat.h>
#include <morvu/wait.h>
#include "page_alloc_services.h"
#include "vmscan_internal.h"

constinit int sysctl_compact_memory = 0;
// Sets the score marks that start and stop proactive runs: 20 gives a low mark of 80 and a high
// mark of 90. Zero turns proactive runs off in proactive_wanted.
constinit int sysctl_compaction_proactiveness = 20;
// Upper bound of the fragmentation_index values read as lack of memory. With 500, a costly order
// with index 300 is skipped and one with index 700 is compacted.
constinit int sysctl_extfrag_threshold = 500;
// Non-zero adds isolate_unevictable to the isolation mode, so unevictable pages may be moved as
// well.
constinit int sysctl_compact_unevictable_allowed = 1;

namespace {

// Caps the backoff: at shift 6 a zone is let through on the 64th attempt after a failure.
constexpr unsigned int max_defer_shift = 6;
constexpr unsigned int cluster_max = 32; // pages isolated per pass, frames between lock drops
constexpr long kcompactd_sleep_jiffies = 50;
// Idle passes skipped after a proactive run that did not lower the score. At one pass per 50
// jiffies of undisturbed sleep, 64 passes are about 3200 jiffies.
constexpr unsigned int proactive_defer_passes = 64;

// The node's kcompactd (one node on this build).
struct kcompactd_node_state {
    int order;      // order wanted, 0 for none
    int zone_limit; // highest zone index wanted
    task_struct *task;
    // Idle passes still to skip before the next proactive run; kcompactd_main alone counts it down
    // and sets it again.
    unsigned int proactive_defer;
};
constinit kcompactd_node_state kcompactd_node = {0, MAX_NR_ZONES - 1, nullptr, 0};
DECLARE_WAIT_QUEUE_HEAD(kcompactd_wait);

// Tells compact_zone_run how to go on: abort ends the run as contended, none goes straight back to
// finish_test, and success means migrate_list holds pages to move.
enum class isolate_result { abort, none, success };

// The mask works because a pageblock is a power of two pages. With 512-page blocks, frame 1000
// gives start 512 and end 1024.
unsigned long block_start(unsigned long pfn) { return pfn & ~(pageblock_nr_pages - 1); }
unsigned long block_end(unsigned long pfn) { return block_start(pfn) + pageblock_nr_pages; }
// The zone's end frame is exclusive, so one is subtracted; otherwise a zone ending on a block
// boundary would yield the block after it.
unsigned long last_block_start(const zone *z) { return block_start(zone_end_pfn(z) - 1); }
// MIGRATE_SYNC_LIGHT counts as synchronous here, although isolate_migrate_pages still gives it the
// asynchronous isolation mode.
bool is_sync(const compact_request *cr) { return cr->migrate_mode != MIGRATE_ASYNC; }

constexpr unsigned long skip_bit = 1ul << PB_migrate_skip;
bool block_skip(const page *p) { return pageblock_flags_get(p, page_to_pfn(p), skip_bit) != 0; }
void block_skip_set(page *p, bool on) { pageblock_flags_set(p, on ? skip_bit : 0, page_to_pfn(p), skip_bit); }

// The first page of the block at pfn when the whole block lies in the zone.
page *block_page(zone *z, unsigned long start_pfn)
{
    // Both ends of the range are clipped to the zone, so no frame outside it is passed on when a
    // zone starts or ends in mid-block. An empty range gives null, and callers pass over such a
    // block.
    const unsigned long start = start_pfn < z->zone_start_pfn ? z->zone_start_pfn : start_pfn;
    unsigned long end = block_start(start_pfn) + pageblock_nr_pages;
    if (end > zone_end_pfn(z))
        end = zone_end_pfn(z);
    if (start >= end)
        return nullptr;
    return pageblock_first_page_in_zone(start, end, z);
}

// True for a free or compound page that already covers a whole pageblock. Moving pages out of or
// into such a block cannot improve it, so both the scanners and the hint reset pass it by.
bool head_is_huge(page *p)
{
    if (PageBuddy(p))
        return buddy_order(p) >= pageblock_order;
    return PageCompound(p) && compound_order(compound_head(p)) >= pageblock_order;
}

// Puts both scanners back at opposite ends of the zone. Index 0 of the migrate position serves
// asynchronous runs and index 1 synchronous ones.
void cached_positions_reset(zone *z)
{
    z->compact_cached_migrate_pfn[0] = z->compact_cached_migrate_pfn[1] = z->zone_start_pfn;
    z->compact_cached_free_pfn = last_block_start(z);
}

bool kswapd_running() { return kswapd_node.task && kswapd_node.task->state == TASK_RUNNING; }

// --- Suitability ---

int suitability_core(zone *z, int order, unsigned int alloc_flags, int highest_zone, long free_pages)
{
    // Order -1 asks for compaction without a target order, so no watermark can declare it done or
    // hopeless.
    if (order == -1)
        return COMPACT_CONTINUE;
    // The first check uses the caller's own watermark at the wanted order: if it passes, the
    // allocation can succeed without compaction.
    const unsigned long own = wmark_pages(z, (int)(alloc_flags & AMODE_WMARK_MASK));
    if (zone_watermark_check_default(z, (unsigned)order, own, highest_zone, alloc_flags))
        return COMPACT_SUCCESS;
    // Migration needs free targets as well as the block it forms.
    unsigned long mark = order > PAGE_ALLOC_COSTLY_ORDER ? low_wmark_pages(z) : min_wmark_pages(z);
    // Adds room for two blocks of the wanted order, because source pages and their copies exist at
    // the same time. Order 3 adds 16 pages, order 9 adds 1024. The check is made at order 0
    // because migration targets are single pages.
    mark += 2ul << order;
    if (!zone_watermark_check(z, 0, mark, highest_zone, 0, free_pages))
        return COMPACT_SKIPPED;
    return COMPACT_CONTINUE;
}

// True once a zone has served out its longest backoff: compaction_deferred has counted up to 64 at
// shift 6 for a failing order. The run let through then starts with fresh skip hints instead of
// the ones that led to the failures.
bool restarting(const zone *z, int order)
{
    return order >= z->compact_order_failed && z->compact_defer_shift == max_defer_shift &&
           z->compact_considered >= 1u << max_defer_shift;
}

// --- Skip hints ---

bool block_has_lru_page(page *first)
{
    // Looks at every eighth page to keep the cost down, so false means that no sampled page was on
    // an LRU list, not that the block has none.
    for (unsigned long i = 0; i < pageblock_nr_pages; i += 8)
        if (PageLRU(first + i))
            return true;
    return false;
}

bool block_has_free_page(page *first)
{
    for (unsigned long i = 0; i < pageblock_nr_pages; i += 8)
        if (PageBuddy(first + i))
            return true;
    return false;
}

// Clears skip hints and picks new start positions in one pass, with lo climbing from the zone's
// first block and hi descending from its last until they cross. Each side starts clearing at its
// first useful block: one with LRU pages below, one with free pages and movable type above. Those
// two blocks become the initial scanner positions.
void skip_hints_reset_now(zone *z)
{
    const unsigned long first = block_start(z->zone_start_pfn), last = last_block_start(z);
    unsigned long migrate_at = 0, free_at = 0;
    bool migrate_found = false, free_found = false;
    for (unsigned long lo = first, hi = last; lo <= hi; lo += pageblock_nr_pages, hi -= pageblock_nr_pages) {
        cond_resched();
        page *lp = block_page(z, lo), *hp = block_page(z, hi);
        if (lp && !head_is_huge(lp) && (migrate_found || block_has_lru_page(lp))) {
            block_skip_set(lp, false);
            if (!migrate_found) {
                migrate_found = true;
                migrate_at = lo < z->zone_start_pfn ? z->zone_start_pfn : lo;
            }
        }
        // With an odd number of blocks both cursors end on the middle one; hp != lp keeps it from
        // being handled twice. For blocks 0 to 4 the pairs are (0,4), (1,3) and (2,2).
        if (hp && hp != lp && !head_is_huge(hp) &&
            (free_found || (block_has_free_page(hp) && pageblock_migratetype(hp) == MIGRATE_MOVABLE))) {
            block_skip_set(hp, false);
            if (!free_found) {
                free_found = true;
                free_at = hi;
            }
        }
        // The frame numbers are unsigned, so stepping below the first block would wrap to a huge
        // value and keep the loop going.
        if (hi < pageblock_nr_pages)
            break;
    }
    // A side that found nothing useful falls back to its end of the zone, so the cached positions
    // hold a usable start in either case.
    if (!migrate_found)
        migrate_at = z->zone_start_pfn;
    if (!free_found)
        free_at = last;
    z->compact_init_migrate_pfn = migrate_at;
    z->compact_cached_migrate_pfn[0] = z->compact_cached_migrate_pfn[1] = migrate_at;
    z->compact_init_free_pfn = free_at;
    z->compact_cached_free_pfn = free_at;
}

// Moves the cached start of later runs forward, never back. Synchronous runs raise both positions;
// an asynchronous one raises the synchronous position only while also_sync holds, because a
// synchronous run may still move pages that it could not.
void cached_migrate_raise(compact_request *cr, unsigned long pfn, bool also_sync)
{
    if (cr->no_skip_marking)
        return;
    zone *z = cr->zone;
    if (pfn > z->compact_cached_migrate_pfn[0])
        z->compact_cached_migrate_pfn[0] = pfn;
    if ((is_sync(cr) || also_sync) && pfn > z->compact_cached_migrate_pfn[1])
        z->compact_cached_migrate_pfn[1] = pfn;
}

// --- Isolating pages to migrate ---

bool too_many_isolated(pglist_data *pgdat)
{
    const long isolated = node_page_state(pgdat, NR_ISOLATED_ANON) + node_page_state(pgdat, NR_ISOLATED_FILE);
    const long lru = node_page_state(pgdat, NR_INACTIVE_ANON) + node_page_state(pgdat, NR_ACTIVE_ANON) +
                     node_page_state(pgdat, NR_INACTIVE_FILE) + node_page_state(pgdat, NR_ACTIVE_FILE);
    // Isolated pages are off the LRU lists and out of reach of reclaim, so new isolation waits
    // while they exceed half of what the lists still hold.
    return isolated > lru / 2;
}

// Returns where the scan stopped, or 0 to abort the run.
unsigned long isolate_migrate_block(compact_request *cr, unsigned long low_pfn, unsigned long end_pfn,
                                    unsigned int mode, bool *also_sync)
{
    zone *z = cr->zone;
    pglist_data *pgdat = z->node;
    // Only a synchronous run holding no pages waits here. One that already holds isolated pages
    // would add to the very congestion it waits for, so it returns 0 and its caller puts them
    // back.
    while (too_many_isolated(pgdat)) {
        if (cr->nr_migrate || !is_sync(cr))
            return 0;
        (void)schedule_timeout_uninterruptible(10);
        if (fatal_signal_pending(get_current()))
            return 0;
    }
    cond_resched();
    const unsigned long aligned = cr->order > 0 ? 1ul << cr->order : 1ul;
    // Asynchronous direct runs want one free block of their order, and a single page that cannot
    // move spoils an aligned block. They work in such blocks and abandon one at its first failure.
    const bool skip_on_failure = cr->from_direct && !is_sync(cr) && cr->order > 0;
    // Start of the next order-aligned block. For order 3 and frame 21 this is (21 | 7) + 1 = 24.
    unsigned long next_skip_pfn = skip_on_failure ? (low_pfn | (aligned - 1)) + 1 : 0;
    const unsigned long start_pfn = low_pfn;
    unsigned long flags = 0;
    bool locked = false, skip_updated = false;
    unsigned int nr_isolated = 0;
    page *valid_page = nullptr;

    for (; low_pfn < end_pfn; low_pfn++) {
        // An aligned block was passed with pages isolated from it, so the scan stops to let them
        // be migrated before it begins another.
        if (skip_on_failure && low_pfn >= next_skip_pfn) {
            if (nr_isolated)
                break;
            next_skip_pfn = (low_pfn | (aligned - 1)) + 1;
        }
        // Every 32 frames the LRU lock is dropped, which bounds the time with interrupts off and
        // gives a place to reschedule or to notice a fatal signal.
        if (!(low_pfn % cluster_max)) {
            if (locked) {
                spin_unlock_irqrestore(&pgdat->lru_lock, flags);
                locked = false;
            }
            if (fatal_signal_pending(get_current())) {
                cr->lock_contended = true;
                // The lock has been dropped above before the pages go back. Emptying the list and
                // clearing nr_migrate belong together, since the count must match the list.
                movable_pages_put_back(&cr->migrate_list);
                cr->nr_migrate = 0;
                return 0;
            }
            cond_resched();
        }
        page *p;
        if (!pfn_valid(low_pfn))
            goto isolate_fail;
        p = pfn_to_page(low_pfn);
        if (!valid_page) {
            valid_page = p;
            // The hint is read once, at the first valid page, and only if that page starts the
            // block; a scan resumed in mid-block ignores it. Moving low_pfn to the end reports the
            // whole block as passed.
            if (!cr->skip_hints_ignored && low_pfn == block_start(low_pfn) && block_skip(p)) {
                low_pfn = end_pfn;
                goto isolate_abort;
            }
        }
        // The zone lock is not held, so the order may change while it is read; the range check
        // keeps a stale value from producing a wild jump. An order 3 page adds 7 and the loop's
        // increment the eighth. Free pages bypass isolate_fail because they do not stand in the
        // way of a free block.
        if (PageBuddy(p)) {
            const unsigned int o = buddy_order(p);
            if (o > 0 && o < MAX_ORDER)
                low_pfn += (1ul << o) - 1;
            continue;
        }
        // Skips the rest of the compound page, also when the scan entered it in the middle. At
        // offset 100 of an order 9 page the step is 511 - 100 = 411, plus the loop's increment.
        if (PageCompound(p)) {
            const unsigned int o = compound_order(compound_head(p));
            if (o < MAX_ORDER)
                low_pfn += (1ul << o) - 1 - (unsigned long)(p - compound_head(p));
            goto isolate_fail;
        }
        // Pages off the LRU can still be moved if a driver tagged them movable. The LRU lock is
        // released first, so movable_page_isolate runs without it and with the interrupt state
        // restored.
        if (!PageLRU(p)) {
            if (page_movable_tagged(p) && !PageFlag(p, PG_reclaim)) {
                if (locked) {
                    spin_unlock_irqrestore(&pgdat->lru_lock, flags);
                    locked = false;
                }
                if (movable_page_isolate(p, mode) == 0)
                    goto isolate_success;
            }
            goto isolate_fail;
        }
        {
            address_space *mapping = page_mapping(p);
            // Someone holds an anonymous page beyond its mappings.
            if (!mapping && page_ref_count(p) > __page_mapcount(p) + 1)
                goto isolate_fail;
            // Moving a page that has a mapping may call into a filesystem, which an allocation
            // without __GFP_FS must not do, so such pages stay where they are.
            if (mapping && !(cr->gfp & __GFP_FS))
                goto isolate_fail;
        }
        // The lock is taken only when a page looks worth isolating, so blocks without candidates
        // cost no locking.
        if (!locked) {
            spin_lock_irqsave(&pgdat->lru_lock, flags);
            locked = true;
            // The first time the lock is held in a block scanned from its start, the hint is
            // tested and set under it. Of two scanners in the same block, the later one finds the
            // bit set and backs out.
            if (!skip_updated && !cr->skip_hints_ignored && start_pfn == block_start(start_pfn)) {
                skip_updated = true;
                page *first = pfn_to_page(start_pfn);
                const bool was = block_skip(first);
                if (!cr->no_skip_marking)
                    block_skip_set(first, true);
                if (was)
                    goto isolate_abort;
            }
        }
        // The tests above ran without the lock, so the page may have left the LRU or become part
        // of a compound page since; both are checked again before it is touched.
        if (!PageLRU(p))
            goto isolate_fail;
        if (PageCompound(p)) {
            const unsigned int o = compound_order(compound_head(p));
            if (o < MAX_ORDER)
                low_pfn += (1ul << o) - 1;
            goto isolate_fail;
        }
        {
            lruvec *lv = page_memcg_lruvec(p, &contig_page_data);
            // The page must be won before it is unlinked; a refusal leaves it on its LRU list. The
            // isolated counter raised below is what too_many_isolated reads.
            if (page_try_isolate_lru(p, mode) != 0)
                goto isolate_fail;
            lru_page_del(p, lv, page_lru(p));
            __mod_node_page_state(pgdat, PageFlag(p, PG_swapbacked) ? NR_ISOLATED_ANON : NR_ISOLATED_FILE, 1);
        }
    isolate_success:
        list_add(&p->lru, &cr->migrate_list);
        cr->nr_migrate++;
        nr_isolated++;
        *also_sync = false;
        // A full batch of 32 ends the scan. A rescan goes on to the end of the block so that the
        // block can be marked and left behind. The break bypasses the loop's increment, so low_pfn
        // is advanced by hand to avoid visiting this page again.
        if (cr->nr_migrate >= cluster_max && !cr->rescan_block && !cr->lock_contended) {
            ++low_pfn;
            break;
        }
        continue;
    isolate_fail:
        if (!skip_on_failure)
            continue;
        // Direct asynchronous runs give up the rest of an order-aligned block.
        if (nr_isolated) {
            // Pages already taken from this aligned block go back, since moving them could no
            // longer free the whole of it. The lock is dropped before that.
            if (locked) {
                spin_unlock_irqrestore(&pgdat->lru_lock, flags);
                locked = false;
            }
            movable_pages_put_back(&cr->migrate_list);
            cr->nr_migrate = 0;
            nr_isolated = 0;
        }
        // Jumps to the end of the aligned block. With order 3 and a failure at frame 18, low_pfn
        // becomes 23, the loop moves it to 24, and the next boundary becomes 32.
        if (low_pfn < next_skip_pfn) {
            low_pfn = next_skip_pfn - 1;
            next_skip_pfn += aligned;
        }
    }
    // Jumps over free or compound pages can overshoot the block, and the test for a finished block
    // below relies on equality with end_pfn.
    if (low_pfn > end_pfn)
        low_pfn = end_pfn;
isolate_abort:
    if (locked)
        spin_unlock_irqrestore(&pgdat->lru_lock, flags);
    // A block gets its skip hint and moves the cached position only if it was scanned to the end
    // and gave nothing, or was being rescanned. Otherwise later runs would pass over pages that
    // are still worth moving.
    if (low_pfn == end_pfn && (!nr_isolated || cr->rescan_block)) {
        if (valid_page && !skip_updated && !cr->no_skip_marking)
            block_skip_set(valid_page, true);
        cached_migrate_raise(cr, low_pfn, *also_sync);
    }
    cr->migrate_scanned += low_pfn - start_pfn;
    count_vm_events(COMPACTISOLATED, nr_isolated);
    return low_pfn;
}

// Asynchronous direct runs keep to blocks of the allocation's own migrate type, where a freed
// range serves the request directly. Other runs take a block of any type that is not already one
// huge page.
bool suitable_migration_source(const compact_request *cr, page *p)
{
    if (head_is_huge(p))
        return false;
    if (cr->from_direct && !is_sync(cr)) {
        const int mt = pageblock_migratetype(p);
        if (cr->migrate_type == MIGRATE_MOVABLE)
            return mt == MIGRATE_MOVABLE;
        return mt == cr->migrate_type;
    }
    return true;
}

// Moves the migrate scanner forward to the first block worth scanning, scans that one and stores
// where it stopped. At most one block is scanned per call, so finish_test runs between blocks.
isolate_result isolate_migrate_pages(compact_request *cr, bool *also_sync)
{
    zone *z = cr->zone;
    // Only full MIGRATE_SYNC drops the asynchronous flag, so light synchronous runs isolate under
    // the same restrictions as asynchronous ones.
    const unsigned int mode = (cr->migrate_mode == MIGRATE_SYNC ? 0 : isolate_async_migrate) |
                              (sysctl_compact_unevictable_allowed ? isolate_unevictable : 0);
    unsigned long low_pfn = cr->migrate_scan_pfn;
    unsigned long blk_end = block_end(low_pfn);
    unsigned int blocks = 0;
    // The scan may resume in mid-block, so the first step can be short. Requiring blk_end <=
    // free_scan_pfn keeps this scanner out of the block the free scanner is working in.
    for (; blk_end <= cr->free_scan_pfn; low_pfn = blk_end, blk_end += pageblock_nr_pages) {
        if (!(++blocks % cluster_max))
            cond_resched();
        page *p = block_page(z, low_pfn);
        if (!p)
            continue;
        if (!cr->skip_hints_ignored && low_pfn == block_start(low_pfn) && block_skip(p))
            continue;
        if (!suitable_migration_source(cr, p)) {
            cached_migrate_raise(cr, blk_end, *also_sync);
            continue;
        }
        low_pfn = isolate_migrate_block(cr, low_pfn, blk_end, mode, also_sync);
        // Zero is the abort signal of isolate_migrate_block. The stored scan position is left as
        // it was, and compact_zone_run puts back whatever is on the list.
        if (!low_pfn)
            return isolate_result::abort;
        break;
    }
    cr->migrate_scan_pfn = low_pfn;
    return cr->nr_migrate ? isolate_result::success : isolate_result::none;
}

// --- Isolating free targets ---

bool suitable_migration_target(const compact_request *cr, page *p)
{
    if (PageBuddy(p) && buddy_order(p) >= pageblock_order)
        return false;
    // Targets normally come from movable blocks, so that movable pages do not spread into blocks
    // of other types. Runs of the highest priority waive this through block_check_ignored.
    return cr->block_check_ignored || pageblock_migratetype(p) == MIGRATE_MOVABLE;
}

// Takes free buddy pages of one block, split to order 0, onto free_list.
unsigned int isolate_free_block(compact_request *cr, unsigned long *start_pfn, unsigned long end_pfn,
                                unsigned int stride)
{
    zone *z = cr->zone;
    unsigned long pfn = *start_pfn, flags = 0;
    unsigned int total = 0;
    unsigned long scanned = 0;
    bool locked = false;
    // A stride above 1 samples the block. On return *start_pfn tells the caller where to resume,
    // and a value equal to end_pfn means that the block was used up.
    for (; pfn < end_pfn; pfn += stride) {
        scanned++;
        if (!(pfn % cluster_max)) {
            if (locked) {
                spin_unlock_irqrestore(&z->lock, flags);
                locked = false;
            }
            if (fatal_signal_pending(get_current())) {
                cr->lock_contended = true;
                break;
            }
            cond_resched();
        }
        page *p = pfn_to_page(pfn);
        // Steps over the rest of the compound page, counted from the current offset; the loop then
        // adds the stride.
        if (PageCompound(p)) {
            const unsigned int o = compound_order(compound_head(p));
            if (o < MAX_ORDER)
                pfn += (1ul << o) - 1 - (unsigned long)(p - compound_head(p));
            continue;
        }
        if (!PageBuddy(p))
            continue;
        if (!locked) {
            spin_lock_irqsave(&z->lock, flags);
            locked = true;
        }
        // The first test was made without the zone lock, so the page may have been allocated in
        // between; only the answer under the lock counts.
        if (!PageBuddy(p))
            continue;
        const unsigned int o = buddy_order(p);
        const unsigned long got = buddy_isolate_free_page(p, o);
        // Nothing could be taken, so the scan stops short of the block's end and the caller does
        // not mark the block as used up.
        if (!got)
            break;
        // Each page of the free block becomes a single order 0 target. An order 3 page adds eight
        // entries, and nr_free rises by the same number so that it matches the list.
        for (unsigned long i = 0; i < got; i++) {
            page_prep_after_alloc(p + i);
            list_add_tail(&p[i].lru, &cr->free_list);
        }
        total += (unsigned int)got;
        cr->nr_free += (unsigned int)got;
        pfn += got - 1;
        // Enough targets for the pages waiting to move. The break bypasses the loop's step, so the
        // stride is added here.
        if (cr->nr_free >= cr->nr_migrate) {
            pfn += stride;
            break;
        }
    }
    if (locked)
        spin_unlock_irqrestore(&z->lock, flags);
    if (pfn > end_pfn)
        pfn = end_pfn;
    *start_pfn = pfn;
    cr->free_scanned += scanned;
    count_vm_events(COMPACTISOLATED, total);
    return total;
}

// Walks the free scanner down block by block until there are as many targets as pages to migrate,
// or it reaches the migrate scanner's block. The final position goes into free_scan_pfn, where
// finish_test sees whether the scanners have met.
void isolate_free_pages(compact_request *cr)
{
    zone *z = cr->zone;
    unsigned long isolate_start = cr->free_scan_pfn;
    unsigned long blk_start = block_start(isolate_start);
    unsigned long blk_end = blk_start + pageblock_nr_pages;
    if (blk_end > zone_end_pfn(z))
        blk_end = zone_end_pfn(z);
    // The lowest block allowed is the one after the migrate scanner's. That bound is at least one
    // block above frame 0, so subtracting a block in the loop cannot wrap.
    const unsigned long low_pfn = block_end(cr->migrate_scan_pfn);
    unsigned int stride = is_sync(cr) ? 1 : cluster_max;
    unsigned int blocks = 0;
    for (; blk_start >= low_pfn;
         blk_end = blk_start, blk_start -= pageblock_nr_pages, isolate_start = blk_start) {
        if (!(++blocks % cluster_max))
            cond_resched();
        page *p = block_page(z, blk_start);
        if (!p || !suitable_migration_target(cr, p) || (!cr->skip_hints_ignored && block_skip(p)))
            continue;
        // In a block that begins before the zone, scanning starts at the first page that belongs
        // to it.
        if (isolate_start < page_to_pfn(p))
            isolate_start = page_to_pfn(p);
        const unsigned int nr = isolate_free_block(cr, &isolate_start, blk_end, stride);
        // A block scanned to its end has no more targets to offer: it is marked, and later runs
        // start no higher than here.
        if (isolate_start == blk_end && !cr->no_skip_marking) {
            block_skip_set(p, true);
            if (blk_start < z->compact_cached_free_pfn)
                z->compact_cached_free_pfn = blk_start;
        }
        if (cr->nr_free >= cr->nr_migrate) {
            // A used-up block: resume one lower next time.
            if (isolate_start >= blk_end)
                isolate_start = blk_start - pageblock_nr_pages;
            break;
        }
        // The scan ended in mid-block without enough targets, from a fatal signal or a failed
        // isolation, so the position is kept and no further block is tried.
        if (isolate_start < blk_end)
            break;
        // Blocks that give nothing are sampled ever more thinly, with strides 1, 2, 4 and so on up
        // to 32. A block that gives pages brings the stride back to 1.
        stride = nr ? 1 : (stride * 2 > cluster_max ? cluster_max : stride * 2);
    }
    cr->free_scan_pfn = isolate_start;
}

// Hands migration one target page and runs the free scanner only when the list is empty. The priv
// argument carries the request. Null tells migration that no target is left.
page *compaction_alloc_cb(page *, unsigned long priv)
{
    compact_request *cr = reinterpret_cast<compact_request *>(priv);
    if (list_empty(&cr->free_list)) {
        isolate_free_pages(cr);
        if (list_empty(&cr->free_list))
            return nullptr;
    }
    page *p = list_first_entry(&cr->free_list, page, lru);
    list_del(&p->lru);
    cr->nr_free--;
    return p;
}

// Takes back a target that migration did not use. It goes to the head of the list, so the next
// compaction_alloc_cb call hands it out first.
void compaction_free_cb(page *p, unsigned long priv)
{
    compact_request *cr = reinterpret_cast<compact_request *>(priv);
    list_add(&p->lru, &cr->free_list);
    cr->nr_free++;
}

// --- The run ---

unsigned int zone_fragmentation_score(zone *z)
{
    // Weights a zone by its share of the node, so that the node score can be a plain sum. A zone
    // of 1000 pages in a node of 1999, with external fragmentation 60, scores 1000 * 60 / 2000 =
    // 30. The added 1 prevents division by zero, and u64 keeps the product from overflowing.
    const unsigned long node_present = z->node->node_present_pages;
    return (unsigned int)((u64)z->present_pages * extfrag_for_order(z, pageblock_order) / (node_present + 1));
}

int finish_test(compact_request *cr)
{
    zone *z = cr->zone;
    int ret;
    // Scanners in the same block have met, so later runs must start over from the zone's ends. A
    // direct run also asks for a reset of the skip hints. The result is complete only if the whole
    // zone was covered.
    if (block_start(cr->migrate_scan_pfn) >= block_start(cr->free_scan_pfn)) {
        cached_positions_reset(z);
        if (cr->from_direct)
            z->compact_blockskip_flush = true;
        ret = cr->scan_whole_zone ? COMPACT_COMPLETE : COMPACT_PARTIAL_SKIPPED;
        goto out;
    }
    // Proactive runs have no order to satisfy and stop on the score instead, once it is down to
    // the low mark. They also give way as soon as kswapd runs.
    if (cr->from_proactive) {
        if (kswapd_running())
            ret = COMPACT_PARTIAL_SKIPPED;
        else
            ret = zone_fragmentation_score(z) > fragmentation_score_low_mark() ? COMPACT_CONTINUE : COMPACT_SUCCESS;
        goto out;
    }
    if (cr->order == -1)
        return COMPACT_CONTINUE;
    // Whole blocks are finished before a block can be freed.
    if (cr->migrate_scan_pfn & (pageblock_nr_pages - 1))
        return COMPACT_CONTINUE;
    ret = COMPACT_NO_SUITABLE_PAGE;
    {
        unsigned long flags;
        // The free lists are read under the zone lock. Searching from the wanted order upwards is
        // enough, because a larger free block can be split.
        spin_lock_irqsave(&z->lock, flags);
        for (unsigned int o = (unsigned)cr->order; o < MAX_ORDER; o++) {
            buddy_free_area *area = &z->free_area[o];
            if (!list_empty(&area->free_list[cr->migrate_type])) {
                ret = COMPACT_SUCCESS;
                break;
            }
            bool can_steal;
            if (migratetype_fallback_find(area, o, cr->migrate_type, true, &can_steal) != -1) {
                // At a block boundary here: a stolen block serves any request.
                ret = COMPACT_SUCCESS;
                break;
            }
        }
        spin_unlock_irqrestore(&z->lock, flags);
    }
out:
    // Contention or a fatal signal overrides the result of a run that is ending, so that the
    // caller does not take the outcome for a verdict on the zone.
    if (ret != COMPACT_CONTINUE && (cr->lock_contended || fatal_signal_pending(get_current())))
        ret = COMPACT_CONTENDED;
    return ret;
}

// Returns unused targets to the allocator at the end of a run. The cached free position moves back
// up to the highest block that got a page; otherwise the next run would start below these pages
// and miss them. A highest of 0 means that there was nothing to return.
void free_targets_release(compact_request *cr)
{
    unsigned long highest = 0;
    page *p, *next;
    list_for_each_entry_safe(p, next, &cr->free_list, lru)
    {
        list_del(&p->lru);
        const unsigned long pfn = page_to_pfn(p);
        if (pfn > highest)
            highest = pfn;
        __free_page(p);
    }
    cr->nr_free = 0;
    zone *z = cr->zone;
    if (highest && block_start(highest) > z->compact_cached_free_pfn)
        z->compact_cached_free_pfn = block_start(highest);
}

// Builds a request with every flag and counter at zero. Callers then set the flags they need, and
// compact_zone_run fills in the lists and the migrate type.
compact_request request_for(zone *z, int order, gfp_t gfp, int mode)
{
    compact_request cr = {};
    cr.zone = z;
    cr.order = order;
    cr.search_order = (s16)order;
    cr.gfp = gfp;
    cr.migrate_mode = mode;
    cr.highest_zone = zone_idx(z);
    return cr;
}

void kcompactd_work(pglist_data *pgdat)
{
    count_vm_event(COMPACT_DAEMON_WAKE);
    // Works on a snapshot, because kcompactd_wake may raise the order or lower the zone limit
    // during the run.
    const int order = kcompactd_node.order, limit = kcompactd_node.zone_limit;
    for (int zi = 0; zi <= limit && zi < MAX_NR_ZONES; zi++) {
        zone *z = &pgdat->node_zones[zi];
        // compaction_deferred counts each call as an attempt, so it must be asked once per pass;
        // the order of the tests means that an empty zone is not counted.
        if (!populated_zone(z) || compaction_deferred(z, order) ||
            zone_compaction_suitable(z, order, 0, zi) != COMPACT_CONTINUE)
            continue;
        if (kthread_should_stop())
            return;
        compact_request cr = request_for(z, order, GFP_KERNEL, MIGRATE_SYNC_LIGHT);
        cr.highest_zone = limit;
        const int status = compact_zone_run(&cr);
        if (status == COMPACT_SUCCESS) {
            compaction_clear_deferral(z, (unsigned)order, false);
        } else if (status == COMPACT_COMPLETE || status == COMPACT_PARTIAL_SKIPPED) {
            // Pages in the per-CPU lists cannot merge into larger blocks, so they are flushed
            // before the zone is backed off.
            pcp_drain_all(z);
            compaction_defer(z, order);
        }
        count_vm_events(COMPACT_DAEMON_MIGRATE_SCANNED, cr.migrate_scanned);
        count_vm_events(COMPACT_DAEMON_FREE_SCANNED, cr.free_scanned);
    }
    // Requests that arrived meanwhile survive.
    if (kcompactd_node.order <= order)
        kcompactd_node.order = 0;
    // The limit is reset only if nobody lowered it during the run; a lower one belongs to a newer
    // request.
    if (kcompactd_node.zone_limit >= limit)
        kcompactd_node.zone_limit = MAX_NR_ZONES - 1;
}

void proactive_compact_node_run(pglist_data *pgdat)
{
    for (int zi = 0; zi < MAX_NR_ZONES; zi++) {
        zone *z = &pgdat->node_zones[zi];
        if (!populated_zone(z))
            continue;
        // Order -1 passes the suitability check without a watermark test, and finish_test ends the
        // run by score or when the scanners meet.
        compact_request cr = request_for(z, -1, GFP_KERNEL, MIGRATE_SYNC_LIGHT);
        cr.skip_hints_ignored = true;
        cr.scan_whole_zone = true;
        cr.from_proactive = true;
        (void)compact_zone_run(&cr);
        count_vm_events(COMPACT_DAEMON_MIGRATE_SCANNED, cr.migrate_scanned);
        count_vm_events(COMPACT_DAEMON_FREE_SCANNED, cr.free_scanned);
    }
}

bool proactive_wanted(pglist_data *pgdat)
{
    return sysctl_compaction_proactiveness && !kswapd_running() &&
           node_fragmentation_score(pgdat) > fragmentation_score_high_mark();
}

bool kcompactd_has_work()
{
    return kcompactd_node.order > 0 || kthread_should_stop();
}

// Thread body: sleeps until kcompactd_wake records an order, a stop is requested or the timeout
// runs out. Recorded work goes to kcompactd_work; a timeout is the chance for a proactive run.
int kcompactd_main(void *arg)
{
    pglist_data *pgdat = static_cast<pglist_data *>(arg);
    kcompactd_node.order = 0;
    kcompactd_node.zone_limit = MAX_NR_ZONES - 1;
    while (!kthread_should_stop()) {
        wait_entry w;
        init_wait_entry(&w, 0);
        long timeout = kcompactd_sleep_jiffies;
        bool woken = false;
        for (;;) {
            // The thread queues itself and sets its state before it tests for work. In the reverse
            // order, a wakeup between the test and the sleep would be lost.
            prepare_to_wait(&kcompactd_wait, &w, TASK_INTERRUPTIBLE);
            if (kcompactd_has_work()) {
                woken = true;
                break;
            }
            if (!timeout)
                break;
            timeout = schedule_timeout(timeout);
        }
        finish_wait(&kcompactd_wait, &w);
        if (kthread_should_stop())
            break;
        if (woken) {
            kcompactd_work(pgdat);
            continue;
        }
        if (!proactive_wanted(pgdat))
            continue;
        if (kcompactd_node.proactive_defer) {
            kcompactd_node.proactive_defer--;
            continue;
        }
        const unsigned int before = node_fragmentation_score(pgdat);
        proactive_compact_node_run(pgdat);
        const unsigned int after = node_fragmentation_score(pgdat);
        // A run that did not lower the score is unlikely to do better at once, so the following 64
        // eligible passes are skipped.
        kcompactd_node.proactive_defer = after < before ? 0 : proactive_defer_passes;
    }
    return 0;
}

int kcompactd_cpu_online(unsigned int) { return 0; }

int kcompactd_setup()
{
    const int ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "mm/compaction:online", false,
                                        {.single = kcompactd_cpu_online}, {.single = nullptr}, false);
    if (ret < 0) {
        pr_err("kcompactd: failed to register hotplug callbacks.\n");
        return ret;
    }
    (void)kcompactd_start(0);
    return 0;
}

} // namespace

subsys_startup_call(kcompactd_setup);

bool kcompactd_busy()
{
    // Its only interruptible sleep is the idle wait: any other state is a run
    // in progress, which may hold isolated free pages.
    return kcompactd_node.task && kcompactd_node.task->state != TASK_INTERRUPTIBLE;
}

// --- Movable-page marks ---

void __SetPageMovable(page *pg, address_space *mapping)
{
    // The tag lives in low bits of the pointer, which works because an address_space is aligned
    // and leaves them zero.
    pg->mapping = reinterpret_cast<void *>(reinterpret_cast<unsigned long>(mapping) | PAGE_MAPPING_MOVABLE);
}

void __ClearPageMovable(page *pg)
{
    // The tag stays so that migration still knows a driver page.
    pg->mapping = reinterpret_cast<void *>(reinterpret_cast<unsigned long>(pg->mapping) & PAGE_MAPPING_MOVABLE);
}

// The tag alone is not enough: __ClearPageMovable leaves it in place, so the mapping must also
// offer an isolate_page operation.
bool PageMovable(page *pg)
{
    if (!page_movable_tagged(pg))
        return false;
    address_space *mapping = page_mapping(pg);
    return mapping && mapping->a_ops && mapping->a_ops->isolate_page;
}

// --- Suitability and deferral ---

int zone_compaction_suitable(zone *z, int order, unsigned int alloc_flags, int highest_zoneidx)
{
    int ret = suitability_core(z, order, alloc_flags, highest_zoneidx, zone_page_state(z, NR_FREE_PAGES));
    // A costly order that fails for lack of memory, not fragmentation, is
    // left to reclaim.
    if (ret == COMPACT_CONTINUE && order > PAGE_ALLOC_COSTLY_ORDER) {
        const int index = fragmentation_index(z, (unsigned)order);
        // A negative index is not taken as a lack of memory and lets the run go ahead; only 0 up
        // to the threshold leaves the zone to reclaim.
        if (index >= 0 && index <= sysctl_extfrag_threshold)
            ret = COMPACT_SKIPPED;
    }
    return ret;
}

// Asks whether compaction could work if reclaim freed what it can. One eligible zone that is not
// skipped is enough. With 9000 reclaimable pages, order 9 counts 1000 of them on top of the free
// pages.
bool compaction_worth_retrying(const alloc_request *ac, unsigned int order, unsigned int mode)
{
    for (zoneref *zr = ac->zonelist->_zonerefs; zr->zone; zr++) {
        if (zr->zone_idx > ac->highest_zoneidx)
            continue;
        zone *z = zr->zone;
        // Reclaimable pages count in proportion to the order; order 0 counts them whole.
        const unsigned long reclaimable = zone_reclaimable_count(z) / (order ? order : 1);
        const long available = (long)reclaimable + zone_page_state(z, NR_FREE_PAGES);
        if (suitability_core(z, (int)order, mode, ac->highest_zoneidx, available) != COMPACT_SKIPPED)
            return true;
    }
    return false;
}

// Decides whether to skip a zone, and counts the attempt as a side effect. At shift 3 the first
// seven calls after a failure are deferred and the eighth goes through. Orders below the lowest
// failed one are not held back or counted.
bool compaction_deferred(zone *z, int order)
{
    const unsigned int limit = 1u << z->compact_defer_shift;
    if (order < z->compact_order_failed)
        return false;
    if (++z->compact_considered >= limit) {
        // Holding the counter at the limit prevents overflow and lets later attempts through until
        // compaction_defer clears it. The test in restarting relies on this value.
        z->compact_considered = limit;
        return false;
    }
    return true;
}

// Records a failure: the wait restarts and its length doubles, up to 64 attempts. The lowest
// failed order is kept, because larger orders are at least as hard to form.
void compaction_defer(zone *z, int order)
{
    z->compact_considered = 0;
    if (z->compact_defer_shift < max_defer_shift)
        z->compact_defer_shift++;
    if (order < z->compact_order_failed)
        z->compact_order_failed = order;
}

// After success at order 3 the lowest failed order becomes 4, so order 3 is no longer deferred.
// The backoff itself is cleared only when an allocation has really succeeded.
void compaction_clear_deferral(zone *z, unsigned int order, bool alloc_success)
{
    if (alloc_success) {
        z->compact_considered = 0;
        z->compact_defer_shift = 0;
    }
    if ((int)order >= z->compact_order_failed)
        z->compact_order_failed = (int)order + 1;
}

// --- Skip hints ---

void zone_skip_hints_reset(zone *z)
{
    if (!z->compact_blockskip_flush)
        return;
    // The flag is cleared before the scan, so a request made while the hints are being reset is
    // kept for the next call.
    z->compact_blockskip_flush = false;
    skip_hints_reset_now(z);
}

void node_skip_hints_reset(pglist_data *pgdat)
{
    for (int zi = 0; zi < MAX_NR_ZONES; zi++) {
        zone *z = &pgdat->node_zones[zi];
        if (populated_zone(z) && z->compact_blockskip_flush)
            zone_skip_hints_reset(z);
    }
}

// --- A zone run ---

int compact_zone_run(compact_request *cr)
{
    zone *z = cr->zone;
    INIT_LIST_HEAD(&cr->free_list);
    INIT_LIST_HEAD(&cr->migrate_list);
    cr->nr_free = cr->nr_migrate = 0;
    cr->migrate_type = gfp_migratetype(cr->gfp);
    // Returning here is safe for the page lists because they are still empty; nothing needs to be
    // released.
    int ret = zone_compaction_suitable(z, cr->order, cr->alloc_flags, cr->highest_zone);
    if (ret == COMPACT_SUCCESS || ret == COMPACT_SKIPPED)
        return ret;
    if (restarting(z, cr->order))
        skip_hints_reset_now(z);

    const unsigned long start = z->zone_start_pfn, end = zone_end_pfn(z);
    const bool sync = is_sync(cr);
    if (cr->scan_whole_zone) {
        cr->migrate_scan_pfn = start;
        cr->free_scan_pfn = last_block_start(z);
    } else {
        // The bool is the index: 0 for asynchronous runs, 1 for synchronous ones.
        cr->migrate_scan_pfn = z->compact_cached_migrate_pfn[sync];
        cr->free_scan_pfn = z->compact_cached_free_pfn;
        // A cached position outside the zone is replaced by the matching end of the zone and
        // written back, so that later runs do not start from it either.
        if (cr->free_scan_pfn < start || cr->free_scan_pfn >= end) {
            cr->free_scan_pfn = last_block_start(z);
            z->compact_cached_free_pfn = cr->free_scan_pfn;
        }
        if (cr->migrate_scan_pfn < start || cr->migrate_scan_pfn >= end) {
            cr->migrate_scan_pfn = start;
            z->compact_cached_migrate_pfn[0] = z->compact_cached_migrate_pfn[1] = start;
        }
        // Starting at or below the first useful block amounts to covering the zone, so a run that
        // ends with the scanners meeting may report it as complete.
        if (cr->migrate_scan_pfn <= z->compact_init_migrate_pfn)
            cr->scan_whole_zone = true;
    }
    cr->fast_start_pfn = 0;
    // An asynchronous run keeps the synchronous position level with its
    // own until it first isolates a page.
    bool also_sync = !sync && z->compact_cached_migrate_pfn[0] == z->compact_cached_migrate_pfn[1];
    unsigned long last_migrated_pfn = 0;

    (void)migrate_prepare_drain();
    while ((ret = finish_test(cr)) == COMPACT_CONTINUE) {
        const unsigned long iso_start = cr->migrate_scan_pfn;
        // Set when the last migration began in this same block. The block is then scanned to its
        // end and marked, so a run cannot keep returning to it.
        cr->rescan_block = last_migrated_pfn && block_start(iso_start) == block_start(last_migrated_pfn);
        switch (isolate_migrate_pages(cr, &also_sync)) {
        case isolate_result::abort:
            ret = COMPACT_CONTENDED;
            movable_pages_put_back(&cr->migrate_list);
            cr->nr_migrate = 0;
            goto out;
        case isolate_result::none:
            break;
        case isolate_result::success: {
            last_migrated_pfn = iso_start;
            const int err = migrate_page_list(&cr->migrate_list, compaction_alloc_cb, compaction_free_cb,
                                              reinterpret_cast<unsigned long>(cr), cr->migrate_mode, MR_COMPACTION);
            cr->nr_migrate = 0;
            if (err) {
                movable_pages_put_back(&cr->migrate_list);
                // No target was found although the scanners are still apart, so going on would
                // fail again. If they have met, the loop goes on and finish_test reports it.
                if (err == -ENOMEM && block_start(cr->migrate_scan_pfn) < block_start(cr->free_scan_pfn)) {
                    ret = COMPACT_CONTENDED;
                    goto out;
                }
                // One page that failed to move spoils the aligned block, so the scan jumps to the
                // next one. With order 3, position 21 becomes (20 | 7) + 1 = 24, while 24 stays 24
                // because of the subtraction.
                if (cr->from_direct && !sync && cr->order > 0) {
                    const unsigned long mask = (1ul << cr->order) - 1;
                    cr->migrate_scan_pfn = (cr->migrate_scan_pfn - 1) | mask;
                    cr->migrate_scan_pfn++;
                    last_migrated_pfn = 0;
                }
            }
            break;
        }
        }
        // Freed pages merge only once they leave the per-CPU lists.
        if (cr->order > 0 && last_migrated_pfn) {
            // Start of the order-aligned block being scanned. With order 3, a migration begun at
            // frame 10 and a scan now at 24, the earlier block is finished and the lists are
            // drained once for it.
            const unsigned long cur_block = cr->migrate_scan_pfn & ~((1ul << cr->order) - 1);
            if (last_migrated_pfn < cur_block) {
                lru_drain_local_and_pcp(z);
                last_migrated_pfn = 0;
            }
        }
    }
out:
    free_targets_release(cr);
    count_vm_events(COMPACTMIGRATE_SCANNED, cr->migrate_scanned);
    count_vm_events(COMPACTFREE_SCANNED, cr->free_scanned);
    return ret;
}

// --- Direct compaction ---

int direct_compact_zones(gfp_t gfp, unsigned int order, unsigned int mode, const alloc_request *ac, int prio,
                         page **capture)
{
    *capture = nullptr;
    // Migration may have to start I/O, so requests that forbid it are turned away before any zone
    // is tried.
    if (!(gfp & __GFP_IO))
        return COMPACT_SKIPPED;
    int rc = COMPACT_SKIPPED;
    for (zoneref *zr = ac->zonelist->_zonerefs; zr->zone; zr++) {
        if (zr->zone_idx > ac->highest_zoneidx)
            continue;
        zone *z = zr->zone;
        // The highest priority ignores the backoff. The short circuit also keeps such attempts out
        // of the deferral count.
        if (prio > COMPACT_PRIO_SYNC_FULL && compaction_deferred(z, (int)order)) {
            if (rc < COMPACT_DEFERRED)
                rc = COMPACT_DEFERRED;
            continue;
        }
        compact_request cr =
            request_for(z, (int)order, gfp, prio == COMPACT_PRIO_ASYNC ? MIGRATE_ASYNC : MIGRATE_SYNC_LIGHT);
        cr.alloc_flags = mode;
        cr.highest_zone = ac->highest_zoneidx;
        cr.from_direct = true;
        if (prio == COMPACT_PRIO_SYNC_FULL) {
            cr.scan_whole_zone = true;
            cr.skip_hints_ignored = true;
            cr.block_check_ignored = true;
        }
        const int status = compact_zone_run(&cr);
        // The best result over all zones is returned, which relies on the status codes being
        // ordered by value.
        if (status > rc)
            rc = status;
        if (status == COMPACT_SUCCESS) {
            compaction_clear_deferral(z, order, false);
            break;
        }
        // Asynchronous runs give up easily, so their failure says too little about the zone to
        // hold back later attempts.
        if (prio != COMPACT_PRIO_ASYNC && (status == COMPACT_COMPLETE || status == COMPACT_PARTIAL_SKIPPED))
            compaction_defer(z, (int)order);
        // Ends the walk over the zones early: an asynchronous caller should not hold the CPU when
        // another task wants it, and a dying task has no use for the memory.
        if ((prio == COMPACT_PRIO_ASYNC && need_resched()) || fatal_signal_pending(get_current()))
            break;
    }
    return rc;
}

// --- kcompactd ---

unsigned int node_fragmentation_score(pglist_data *pgdat)
{
    unsigned int score = 0;
    for (int zi = 0; zi < MAX_NR_ZONES; zi++) {
        zone *z = &pgdat->node_zones[zi];
        if (populated_zone(z))
            score += zone_fragmentation_score(z);
    }
    return score;
}

unsigned int fragmentation_score_low_mark()
{
    // The floor of 5 keeps the goal reachable: proactiveness 100 would otherwise ask for a score
    // of 0.
    const int low = 100 - sysctl_compaction_proactiveness;
    return (unsigned int)(low < 5 ? 5 : low);
}

unsigned int fragmentation_score_high_mark()
{
    // The gap of 10 between the marks keeps runs from starting again on a tiny rise. With
    // proactiveness 0 the sum is 110 and is cut to 100.
    const unsigned int high = fragmentation_score_low_mark() + 10;
    return high > 100 ? 100 : high;
}

void kcompactd_wake(pglist_data *pgdat, int order, int highest_zoneidx)
{
    if (!order)
        return;
    // Requests are merged: the largest order and the lowest zone limit win.
    if (kcompactd_node.order < order)
        kcompactd_node.order = order;
    if (kcompactd_node.zone_limit > highest_zoneidx)
        kcompactd_node.zone_limit = highest_zoneidx;
    // A thread that is not waiting needs no wakeup; the recorded order makes kcompactd_has_work
    // true when it next checks.
    if (!waitqueue_active(&kcompactd_wait))
        return;
    // The thread is woken only if compaction can help some zone within the limit. Otherwise the
    // order stays recorded and is found when its sleep times out.
    for (int zi = 0; zi <= kcompactd_node.zone_limit && zi < MAX_NR_ZONES; zi++) {
        zone *z = &pgdat->node_zones[zi];
        if (populated_zone(z) &&
            zone_compaction_suitable(z, kcompactd_node.order, 0, kcompactd_node.zone_limit) == COMPACT_CONTINUE) {
            wake_up_interruptible(&kcompactd_wait);
            return;
        }
    }
}

int kcompactd_start(int nid)
{
    // One thread serves the build, so a repeated start succeeds without creating another.
    if (kcompactd_node.task)
        return 0;
    task_struct *t = kthread_create_on_node(kcompactd_main, NODE_DATA(nid), NUMA_NO_NODE, "kcompactd%d", nid);
    if (IS_ERR(t)) {
        pr_err("Failed to start kcompactd on node %d\n", nid);
        return (int)PTR_ERR(t);
    }
    kcompactd_node.task = t;
    wake_up_process(t);
    return 0;
}

// --- The sysctl ---

int compact_memory_sysctl(const sysctl_entry *, int write, void *, size_t *length, loff_t *)
{
    // A read yields no data: the length is set to zero and the call succeeds.
    if (!write) {
        *length = 0;
        return 0;
    }
    // The value written does not matter: every populated zone is compacted whole.
    lru_drain_all_cpus();
    for (pglist_data *pgdat = first_node_data(); pgdat; pgdat = next_node_data(pgdat)) {
        for (int zi = 0; zi < MAX_NR_ZONES; zi++) {
            zone *z = &pgdat->node_zones[zi];
            if (!populated_zone(z))
                continue;
            // Full MIGRATE_SYNC is the most thorough mode, and order -1 gives the run no size at
            // which it could stop early. Ignoring the hints makes it look at blocks that earlier
            // runs had marked.
            compact_request cr = request_for(z, -1, GFP_KERNEL, MIGRATE_SYNC);
            cr.skip_hints_ignored = true;
            cr.scan_whole_zone = true;
            (void)compact_zone_run(&cr);
        }
    }
    return 0;
}

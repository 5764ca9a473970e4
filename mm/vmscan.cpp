// Page reclaim: taking pages from the tails of the inactive lists, testing
// their references, unmapping and freeing them; ageing the active lists;
// the direct, list and background (kswapd) entry points; and the helpers
// that isolate single pages for mlock, advice and migration.
#include <morvu/swap.h>
#include <morvu/backing-dev.h>
#include <morvu/bitops.h>
#include <morvu/blkdev.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/jiffies.h>
#include <morvu/kthread.h>
#include <morvu/memcontrol.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/mmzone.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/rmap.h>
#include <morvu/sched.h>
#include <morvu/shrinker.h>
#include <morvu/spinlock.h>
#include <morvu/system_state.h>
#include <morvu/timer.h>
#include <morvu/swapfile.h>
#include <morvu/wait.h>
#include <morvu/writeback.h>
#include "memory_internal.h"
#include "page_alloc_services.h"
#include "reclaim_math.h"
#include "vmscan_internal.h"

using namespace reclaim_math;

constinit int vm_swappiness = 60;

constinit kswapd_node_state kswapd_node = {};
static DECLARE_WAIT_QUEUE_HEAD(kswapd_wait);
static DECLARE_WAIT_QUEUE_HEAD(pfmemalloc_wait);

static bool current_is_kswapd() { return get_current()->flags & PF_KSWAPD; }
// A null target means reclaim for the whole node. Only then is file_tiny worked out, are soft
// limits applied in reclaim_zonelist, and do the node-wide kswapd and direct counts grow.
static bool cgroup_reclaim(const reclaim_control *rc) { return rc->target_memcg != nullptr; }
static long free_swap_pages() { return __atomic_load_n(&nr_swap_pages, __ATOMIC_RELAXED); }
// Swap-cache pages leave memory without a new slot: while swap is full,
// the anonymous lists still hold what reclaim can free once their writes
// are done.
static bool anon_reclaimable(mem_cgroup *memcg)
{
    return memcg_nr_swap_pages(memcg) > 0 || swap_cache_total_pages();
}
static bool page_anon(const page *p) { return reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_ANON; }
// This splits by backing, not by mapping: a shared-memory page is swap-backed and sits on the
// anonymous lists, while a lazy-free anonymous page has lost PG_swapbacked and counts as file.
// Code that needs a real file page also tests page_anon.
static bool page_is_file_lru(const page *p) { return !PageFlag(p, PG_swapbacked); }
static bool is_file_lru(int lru) { return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE; }
static bool is_active_lru(int lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }
// The vector's own list.
static unsigned long lru_size(lruvec *lv, int lru) { return lruvec_lru_size(lv, (lru_list)lru, MAX_NR_ZONES - 1); }
static unsigned long zone_lru_size(zone *z, int lru)
{
    return (unsigned long)zone_page_state(z, (zone_stat_item)(NR_ZONE_INACTIVE_ANON + lru));
}
// A target's list: the whole subtree's (the node's for the root group).
static unsigned long target_lru_size(mem_cgroup *target, pglist_data *pgdat, int lru)
{
    const node_stat_item item = (node_stat_item)(NR_INACTIVE_ANON + lru);
    if (mem_cgroup_disabled() || !target || mem_cgroup_is_root(target))
        return (unsigned long)node_page_state(pgdat, item);
    const long n = memcg_node_page_state(target, item);
    // A negative sum is read as an empty list; cast to unsigned it would look like a huge one.
    return n > 0 ? (unsigned long)n : 0;
}
static bool target_inactive_low(mem_cgroup *target, pglist_data *pgdat, int inactive_lru)
{
    // The active list of a kind follows its inactive list in lru_list, so inactive_lru + 1 names
    // it. Only the two inactive indexes may be passed.
    return inactive_is_low(target_lru_size(target, pgdat, inactive_lru), target_lru_size(target, pgdat, inactive_lru + 1));
}
// The activations of refaults that the target's vector last saw.
static u32 target_refaults(mem_cgroup *target, pglist_data *pgdat, bool file)
{
    const node_stat_item item = file ? WORKINGSET_ACTIVATE_FILE : WORKINGSET_ACTIVATE_ANON;
    if (mem_cgroup_disabled() || !target || mem_cgroup_is_root(target))
        return (u32)node_page_state(pgdat, item);
    return (u32)memcg_page_state(target, item);
}
static void count_memcg_events(mem_cgroup *memcg, vm_event_item item, unsigned long n)
{
    if (n && !mem_cgroup_disabled())
        memcg_events_count(memcg, item, n);
}

unsigned long zone_reclaimable_count(zone *z)
{
    unsigned long n = zone_lru_size(z, LRU_INACTIVE_FILE) + zone_lru_size(z, LRU_ACTIVE_FILE);
    const unsigned long anon = zone_lru_size(z, LRU_INACTIVE_ANON) + zone_lru_size(z, LRU_ACTIVE_ANON);
    if (free_swap_pages() > 0) {
        n += anon;
    } else if (total_swap_pages) {
        const unsigned long cached = swap_cache_total_pages();
        // With no slot free, only pages that already have one can go, so the swap cache caps the
        // anonymous part: with 300 anonymous pages, 500 cached adds 300 and 100 cached adds 100.
        n += cached < anon ? cached : anon;
    }
    return n;
}

bool lru_inactive_low(lruvec *lv, int inactive_lru)
{
    return inactive_is_low(lru_size(lv, inactive_lru), lru_size(lv, inactive_lru + 1));
}

// --- Isolation ---

// Inlined into the batch isolation, which calls it for every page.
static __always_inline int try_isolate_lru(page *p, unsigned int mode)
{
    // -EINVAL marks a page that should not be on the list being scanned, which lru_isolate_batch
    // treats as a bug; -EBUSY marks one that merely cannot be taken now.
    if (!PageLRU(p))
        return -EINVAL;
    if (PageFlag(p, PG_unevictable) && !(mode & isolate_unevictable))
        return -EINVAL;
    if (mode & isolate_async_migrate) {
        if (PageFlag(p, PG_writeback))
            return -EBUSY;
        if (PageFlag(p, PG_dirty)) {
            if (!trylock_page(p))
                return -EBUSY;
            address_space *mapping = page_mapping(p);
            const bool movable = !mapping || (mapping->a_ops && mapping->a_ops->migratepage);
            unlock_page(p);
            if (!movable)
                return -EBUSY;
        }
    }
    if ((mode & isolate_unmapped) && page_mapped(p))
        return -EBUSY;
    // The reference is taken only if the count is not zero: a page at zero is already being freed,
    // and raising its count would bring it back under the freeing path. A failed exchange reloads
    // c, so the zero test runs again on the new value.
    int c = page_ref_count(p);
    do {
        if (c == 0)
            return -EBUSY;
    } while (!__atomic_compare_exchange_n(&p->_refcount.counter, &c, c + 1, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    // PG_lru is cleared only once the reference is held. From here the page belongs to the caller,
    // who must put it back or free it.
    ClearPageFlag(p, PG_lru);
    return 0;
}

int page_try_isolate_lru(page *p, unsigned int mode) { return try_isolate_lru(p, mode); }

static unsigned long page_nr(page *p) { return PageHead(p) ? 1ul << compound_order(p) : 1ul; }

// Takes pages from the tail of one list until nr_to_scan pages of usable zones have been looked
// at, and moves those it can isolate to dst. The caller holds lru_lock. Each page on dst carries
// one extra reference and no longer counts in the list's size. A compound page counts whole, so
// the total may pass nr_to_scan: asked for 32, a first page of order 9 ends the loop at 512.
unsigned long lru_isolate_batch(unsigned long nr_to_scan, lruvec *lv, list_head *dst, unsigned long *scanned,
                                reclaim_control *rc, int lru)
{
    list_head *src = &lv->lists[lru];
    const unsigned int mode = rc->may_unmap ? 0 : isolate_unmapped;
    // Read once: each page's atomics would have it read again.
    const int highest = rc->highest_zone;
    // Two zones: the movable zone's pages are counted in registers, the
    // normal zone's are the rest of each total.
    static_assert(MAX_NR_ZONES == 2 && ZONE_NORMAL == 0 && ZONE_MOVABLE == 1 &&
                  PGSKIP_MOVABLE == PGSKIP_NORMAL + (int)ZONE_MOVABLE);
    // Every page looked at is skipped or scanned: the total is their sum.
    unsigned long scan = 0, taken = 0, taken_movable = 0, skipped = 0, skipped_movable = 0;
    LIST_HEAD(skipped_list);
    while (scan < nr_to_scan && !list_empty(src)) {
        page *p = list_last_entry(src, page, lru);
        const unsigned long n = page_nr(p);
        const int z = page_zonenum(p);
        if (z > highest) {
            // Pages of a zone above the request are set aside, or the loop would meet them again.
            // They do not use up nr_to_scan, so the loop goes on until it has enough usable pages
            // or the list ends.
            list_move(&p->lru, &skipped_list);
            skipped += n;
            skipped_movable += z == ZONE_MOVABLE ? n : 0;
            continue;
        }
        scan += n;
        const int r = try_isolate_lru(p, mode);
        if (r == 0) {
            list_move(&p->lru, dst);
            // z is 0 or 1: the product is the movable zone's share.
            taken_movable += (unsigned long)z * n;
            taken += n;
        } else {
            BUG_ON(r != -EBUSY);
            list_move(&p->lru, src);
        }
    }
    if (!list_empty(&skipped_list)) {
        list_splice(&skipped_list, src);
        if (skipped - skipped_movable)
            __count_vm_events(PGSKIP_NORMAL, skipped - skipped_movable);
        if (skipped_movable)
            __count_vm_events(PGSKIP_MOVABLE, skipped_movable);
    }
    *scanned = scan + skipped;
    if (taken - taken_movable)
        lru_list_account(lv, ZONE_NORMAL, (lru_list)lru, -(long)(taken - taken_movable));
    if (taken_movable)
        lru_list_account(lv, ZONE_MOVABLE, (lru_list)lru, -(long)taken_movable);
    return taken;
}

// Returns the pages on list to the lists of their own vectors and drops the isolation's reference
// on each. It is entered and left with lru_lock held, but lets go of the lock on the way for
// unevictable pages and for compound pages it frees. On return list holds the order-0 pages whose
// last reference was this one; the caller must uncharge and free them.
unsigned int lru_putback_isolated(lruvec *lv, list_head *list)
{
    pglist_data *pgdat = lv->pgdat;
    LIST_HEAD(freed);
    unsigned int moved = 0;
    while (!list_empty(list)) {
        page *p = list_last_entry(list, page, lru);
        if (!page_evictable_inline(p)) {
            list_del(&p->lru);
            spin_unlock_irq(&pgdat->lru_lock);
            page_return_to_lru(p);
            spin_lock_irq(&pgdat->lru_lock);
            continue;
        }
        lruvec *plv = page_memcg_lruvec(p, &contig_page_data);
        // PG_lru is set before the reference is dropped: whoever drops the last reference
        // afterwards must find the flag to take the page off the list. Set later, the page could
        // be freed while still linked.
        SetPageFlag(p, PG_lru);
        const lru_list l = page_lru(p);
        list_del(&p->lru);
        lru_page_add(p, plv, l);
        // The other holders let go while the page was isolated, so it comes straight back off the
        // list. l was read before PG_active is cleared and still names the list the page is on.
        if (atomic_sub_return(1, &p->_refcount) == 0) {
            ClearPageFlag(p, PG_lru);
            ClearPageFlag(p, PG_active);
            lru_page_del(p, plv, l);
            if (PageCompound(p)) {
                spin_unlock_irq(&pgdat->lru_lock);
                compound_page_free(p);
                spin_lock_irq(&pgdat->lru_lock);
            } else {
                list_add(&p->lru, &freed);
            }
            continue;
        }
        moved += (unsigned int)page_nr(p);
        if (PageFlag(p, PG_active))
            workingset_age_lruvec(plv, page_nr(p));
    }
    list_splice(&freed, list);
    return moved;
}

// --- Reclaiming isolated pages ---

enum page_verdict { verdict_activate, verdict_keep, verdict_reclaim, verdict_reclaim_clean };

// Decides from the page-table references found by the walk and from PG_referenced. One reference
// with the flag clear gives keep and sets the flag; one reference on the next scan then finds it
// set and gives activate. Two references at once activate without the extra round.
static page_verdict page_check_references(page *p, reclaim_control *rc, reclaim_tally *tally)
{
    unsigned long vm_flags = 0;
    // An order-0 page mapped nowhere (most clean cache) has no entry to
    // test: the walk's own first answer, without its call.
    const int referenced_ptes = !PageCompound(p) && atomic_read(&p->_mapcount) < 0
                                    ? 0
                                    : page_count_references(p, true, rc->target_memcg, &vm_flags);
    const bool referenced_page = PageFlag(p, PG_referenced);
    if (referenced_page)
        ClearPageFlag(p, PG_referenced);
    if (vm_flags & VM_LOCKED)
        return verdict_reclaim;
    if (referenced_ptes) {
        SetPageFlag(p, PG_referenced);
        if (referenced_page || referenced_ptes > 1)
            return verdict_activate;
        // One reference is enough for mapped program text, which lru_scan_active likewise keeps
        // active.
        if ((vm_flags & VM_EXEC) && page_is_file_lru(p))
            return verdict_activate;
        tally->ref_keep += (u32)page_nr(p);
        return verdict_keep;
    }
    if (referenced_page && page_is_file_lru(p))
        return verdict_reclaim_clean;
    return verdict_reclaim;
}

static bool mapping_write_congested(address_space *mapping)
{
    if (!mapping || !mapping->host)
        return false;
    backing_dev_info *bdi = inode_backing_dev(mapping->host);
    return bdi && (bdi->root_wb.congestion_bits & (1ul << BDI_ASYNC));
}

// An LRU page's mapping and mapped test without the calls for the usual
// order-0 page outside the swap cache.
static inline address_space *lru_page_mapping(page *p)
{
    if (PageCompound(p) || (PageFlag(p, PG_swapbacked) && PageFlag(p, PG_owner_priv_1)))
        return page_mapping(p);
    const unsigned long m = reinterpret_cast<unsigned long>(p->mapping);
    // An anonymous page keeps a tagged pointer of another kind in this field, so it has no
    // address_space to return.
    return (m & PAGE_MAPPING_ANON) ? nullptr : reinterpret_cast<address_space *>(m & ~PAGE_MAPPING_FLAGS);
}

static inline bool lru_page_mapped(page *p)
{
    if (PageCompound(p))
        return page_mapped(p);
    return atomic_read(&p->_mapcount) >= 0;
}

// The page stays locked for the caller. Freezes the count at 0 when only the caller and the cache hold the page.
static bool page_ref_freeze(page *p, int expected) { return atomic_cmpxchg(&p->_refcount, expected, 0) == expected; }

// File pages reclaim has taken out of the cache and not yet counted: one
// change of the node's and the group's count for a run of one group's pages.
struct file_pages_gone {
    mem_cgroup *memcg;
    long nr;
};

static void file_pages_gone_flush(file_pages_gone *g)
{
    if (!g->nr)
        return;
    mod_node_page_state(&contig_page_data, NR_FILE_PAGES, -g->nr);
    memcg_lruvec_stat_add(g->memcg, NR_FILE_PAGES, -g->nr);
    g->nr = 0;
}

// Interrupts masked. The page's group holds until the batch's uncharge,
// which follows the flush.
static inline void file_pages_gone_add(file_pages_gone *g, page *head)
{
    mem_cgroup *memcg = page_memcg(head);
    if (g->nr && g->memcg != memcg)
        file_pages_gone_flush(g);
    g->memcg = memcg;
    g->nr++;
}

// The page locked, mapping its own: reclaim has just looked it up. With
// gone, its file-page count is left there. With clean, a page the batch's
// clean-cache test passed: an order-0 file page, never in the swap cache,
// whose lock keeps it so.
template <bool clean = false>
static inline int drop_from_mapping(address_space *mapping, page *p, bool reclaimed, mem_cgroup *target,
                                    file_pages_gone *gone = nullptr)
{
    void (*freepage)(page *) = nullptr;
    swap_entry swap_out = {0};
    {
        irq_save_guard irq;
        // Two references are expected, the cache's and the isolation's. A third holder, say a
        // lookup that has just found the page, makes the exchange fail and the page stays. At zero
        // no new lookup can take a reference, so the removal below does not race with one.
        if (!page_ref_freeze(p, 2))
            return 0;
        // The dirty flag is tested after the freeze: a holder could dirty the page and drop its
        // reference between an earlier test and the freeze, and the data would be lost. Both
        // references are put back before giving up.
        if (unlikely(PageFlag(p, PG_dirty))) {
            atomic_set(&p->_refcount, 2);
            return 0;
        }
        if (!clean && page_in_swap_cache(p)) {
            swap_out.val = (u32)p->private_;
            memcg_swapout(p, swap_out);
            swap_cache_remove_page(p, swap_out, reclaimed ? workingset_evict_shadow(p, target) : nullptr);
        } else {
            // Read while the page is still attached: once it is out of the cache, it no longer
            // keeps the mapping in place.
            freepage = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
            void *shadow = nullptr;
            // An eviction record takes the page's place only for reclaimed file pages, and not in
            // a mapping being torn down, which has to end up empty.
            if (reclaimed && (clean || !PageFlag(p, PG_swapbacked)) &&
                !test_bit(mapping_flag_exiting, &mapping->flags))
                shadow = workingset_evict_shadow(p, target);
            if (gone) {
                file_pages_gone_add(gone, clean ? p : compound_head(p));
                page_cache_delete_uncounted(p, shadow);
            } else {
                page_cache_delete_locked(p, shadow);
            }
        }
    }
    if (swap_out.val)
        swap_slot_release_cache_ref(p, swap_out);
    if (freepage)
        freepage(p);
    // The page comes back detached, still locked and with its count at 0. The caller frees it
    // directly or, like page_detach_from_mapping, sets the count again.
    return 1;
}

// The usual page of a clean cache: order 0, mapped nowhere, its file's,
// evictable, neither referenced, dirty, under write-back nor holding private
// data. Every test of the full walk sends it straight to the drop.
static inline bool clean_cache_page(const page *p)
{
    constexpr unsigned long busy = (1ul << PG_referenced) | (1ul << PG_dirty) | (1ul << PG_private) |
                                   (1ul << PG_writeback) | (1ul << PG_head) | (1ul << PG_swapbacked) |
                                   (1ul << PG_mlocked);
    const unsigned long m = reinterpret_cast<unsigned long>(p->mapping);
    // The low bit of compound_head marks a tail page, and a non-null mapping without flag bits is
    // a plain file mapping. The count is not frozen yet, so drop_from_mapping repeats the dirty
    // test.
    return !(p->flags & busy) && !(READ_ONCE(p->compound_head) & 1) && atomic_read(&p->_mapcount) < 0 && m &&
           !(m & PAGE_MAPPING_FLAGS) && !mapping_unevictable(reinterpret_cast<address_space *>(m));
}

// Its registers are saved once, not on each clean page's way.
__no_shrink_wrap unsigned long reclaim_isolated_pages(list_head *list, pglist_data *pgdat, reclaim_control *rc,
                                                      reclaim_tally *tally, bool ignore_references)
{
    // Pages that stay collect here and are spliced back at the end, so on return the caller's list
    // holds just what it has to put back on the LRU.
    LIST_HEAD(ret_pages);
    LIST_HEAD(free_pages);
    // Pages this call sent to their slot or file. A write that ends while
    // its page is off the LRU cannot rotate the page to the tail, where
    // the next scan would free it: each gets a second look here instead.
    LIST_HEAD(written);
    file_pages_gone gone = {nullptr, 0};
    bool second_look = false;
    unsigned long reclaimed = 0;
    // The pages looked at, added to the control's count on the way out.
    u32 scanned = 0;
    // Field by field: eleven stores cost less than the call of memset that
    // the whole record's initialiser becomes.
    static_assert(sizeof(reclaim_tally) == 11 * sizeof(u32), "every field of the tally is cleared below");
    tally->dirty = tally->unqueued_dirty = tally->congested = tally->writeback = tally->immediate = 0;
    tally->pageout = tally->activate[0] = tally->activate[1] = 0;
    tally->ref_keep = tally->unmap_fail = tally->lazyfree_fail = 0;
again:
    while (!list_empty(list)) {
        // The offer to reschedule, its call made only when it is taken.
        if (unlikely(need_resched()))
            cond_resched();
        page *p = list_last_entry(list, page, lru);
        list_del(&p->lru);
        // Waiting could stall the whole batch behind one page, so a locked page is simply kept. It
        // is not counted as scanned.
        if (!trylock_page(p)) {
            list_add(&p->lru, &ret_pages);
            continue;
        }
        unsigned long nr = page_nr(p);
        if (!second_look)
            scanned += (u32)nr;
        address_space *mapping = nullptr;
        page_verdict verdict = verdict_reclaim;

        // The short way for a clean cache page goes without a reference walk, unmapping or write.
        // The page lock keeps the page in the mapping read here.
        if (likely(clean_cache_page(p))) {
            mapping = static_cast<address_space *>(p->mapping);
            if (!drop_from_mapping<true>(mapping, p, true, rc->target_memcg, &gone))
                goto keep_locked;
            unlock_page(p);
            goto free_order0;
        }
        // This goes through activate rather than keep_locked so that an mlocked page can give up
        // its swap slot there; it is not made active.
        if (!page_evictable_inline(p))
            goto activate;
        if (!rc->may_unmap && lru_page_mapped(p))
            goto keep_locked;

        mapping = lru_page_mapping(p);
        {
            // In memory for the file system's answer: the clean page above
            // stores neither.
            bool dirty = false, writeback = false;
            // Only real file pages enter the dirty totals that reclaim_node_pass uses for its
            // flags; for anonymous and shared-memory pages both stay false.
            if (page_is_file_lru(p) && !page_anon(p)) {
                dirty = PageFlag(p, PG_dirty);
                writeback = PageFlag(p, PG_writeback);
                if (PageFlag(p, PG_private) && mapping && mapping->a_ops && mapping->a_ops->is_dirty_writeback) {
                    mapping->a_ops->is_dirty_writeback(p, &dirty, &writeback);
                    mapping = lru_page_mapping(p);
                }
            }
            if (dirty || writeback)
                tally->dirty += (u32)nr;
            if (dirty && !writeback)
                tally->unqueued_dirty += (u32)nr;
            if (((dirty || writeback) && mapping_write_congested(mapping)) ||
                (writeback && PageFlag(p, PG_reclaim)))
                tally->congested += (u32)nr;
        }

        if (PageFlag(p, PG_writeback)) {
            // This is for kswapd alone, for a page that has come round again, and after a pass in
            // which every page taken was under write-back. The count makes reclaim_node_pass sleep
            // once at the end instead of waiting here on each page.
            if (current_is_kswapd() && PageFlag(p, PG_reclaim) && (kswapd_node.flags & node_many_writeback)) {
                tally->immediate += (u32)nr;
                goto activate;
            }
            // The unified hierarchy is the only one here: never wait on it.
            SetPageFlag(p, PG_reclaim);
            tally->writeback += (u32)nr;
            goto activate;
        }

        if (!ignore_references)
            verdict = page_check_references(p, rc, tally);
        if (verdict == verdict_activate)
            goto activate;
        if (verdict == verdict_keep)
            goto keep_locked;

        // An anonymous page needs a slot and a place in the swap cache first; then it leaves
        // through drop_from_mapping as a file page does. Lazy-free pages lack PG_swapbacked and
        // skip this.
        if (page_anon(p) && PageFlag(p, PG_swapbacked) && !page_in_swap_cache(p)) {
            // Without swap space an anonymous page has nowhere to go.
            if (!(rc->gfp_mask & __GFP_IO))
                goto keep_locked;
            if (page_ref_count(compound_head(p)) >= 1024)
                goto keep_locked;
            if (!page_move_to_swap(p))
                goto activate;
            mapping = lru_page_mapping(p);
        }

        // The move to swap may have split a large page, which then counts as one: of 512 pages
        // counted above, 511 are taken back off scanned, and the tallies below add 1.
        if (nr > 1 && !PageHead(p)) {
            scanned -= (u32)(nr - 1);
            nr = 1;
        }

        if (lru_page_mapped(p)) {
            // Noted before unmapping: if PG_swapbacked appears during the walk, a lazy-free page
            // turned out to be written again and must stay.
            const bool was_swapbacked = PageFlag(p, PG_swapbacked);
            if (!page_unmap_all_ptes(p, TTU_BATCH_FLUSH) || lru_page_mapped(p)) {
                tally->unmap_fail += (u32)nr;
                if (!was_swapbacked && PageFlag(p, PG_swapbacked))
                    tally->lazyfree_fail += (u32)nr;
                goto activate;
            }
        }

        if (PageFlag(p, PG_dirty)) {
            // A dirtied lazy-free page is no file page: it stays where it is.
            if (page_is_file_lru(p) && !page_anon(p) &&
                (!current_is_kswapd() || !PageFlag(p, PG_reclaim) || !(kswapd_node.flags & node_many_dirty))) {
                mod_node_page_state(pgdat, NR_VMSCAN_IMMEDIATE_RECLAIM, (long)nr);
                SetPageFlag(p, PG_reclaim);
                goto activate;
            }
            // File pages are written by the flusher; an anonymous page in
            // the swap cache goes out to its slot from here, and so does a
            // shared-memory page, through its file's write-out.
            const bool to_swap = page_in_swap_cache(p) || (!page_anon(p) && mapping_is_shmem(mapping));
            if (!to_swap || !rc->may_writepage || !(rc->gfp_mask & __GFP_IO))
                goto keep_locked;
            // The flag is cleared before the write starts, so that a store made during the write
            // dirties the page again instead of being lost.
            if (!clear_page_dirty_for_io(p))
                goto keep_locked;
            SetPageFlag(p, PG_reclaim);
            writeback_control wbc = {};
            wbc.sync_mode = WB_SYNC_NONE;
            wbc.nr_to_write = 32;
            wbc.range_end = 0x7fffffffffffffffll;
            wbc.for_reclaim = true;
            if (mapping->a_ops->writepage(p, &wbc) < 0 || !PageFlag(p, PG_writeback)) {
                ClearPageFlag(p, PG_reclaim);
                if (PageFlag(p, PG_locked))
                    goto activate;
            }
            // Unlocked by the write; freed once it is clean.
            if (PageFlag(p, PG_writeback) || PageFlag(p, PG_dirty) || PageFlag(p, PG_locked) || !trylock_page(p)) {
                list_add(&p->lru, second_look ? &ret_pages : &written);
                continue;
            }
            mapping = lru_page_mapping(p);
        }

        if (PageFlag(p, PG_private)) {
            // Private data, such as a file system's buffers, holds a reference of its own and must
            // go before the freeze at 2 can succeed.
            if (!try_to_release_page(p, rc->gfp_mask))
                goto activate;
            // The page has already left its file, and only the isolation's reference remains. If
            // the decrement does not reach zero, another holder has appeared and will free the
            // page, so it still counts as reclaimed.
            if (!mapping && page_ref_count(p) == 1) {
                unlock_page(p);
                if (atomic_sub_return(1, &p->_refcount) == 0)
                    goto free_it;
                reclaimed += nr;
                continue;
            }
        }

        if (page_anon(p) && !PageFlag(p, PG_swapbacked)) {
            // No cache holds a lazy-free page, so once it is unmapped the expected count is 1, the
            // isolation's. A page dirtied meanwhile gets its reference back and is kept.
            if (atomic_cmpxchg(&p->_refcount, 1, 0) != 1)
                goto keep_locked;
            if (PageFlag(p, PG_dirty)) {
                atomic_set(&p->_refcount, 1);
                goto keep_locked;
            }
            count_vm_event(PGLAZYFREED);
            count_memcg_events(page_memcg(p), PGLAZYFREED, 1);
        } else if (!mapping || !drop_from_mapping(mapping, p, true, rc->target_memcg, &gone)) {
            goto keep_locked;
        }
        unlock_page(p);
    free_it:
        if (PageCompound(p)) {
            reclaimed += nr;
            if (PageFlag(p, PG_waiters))
                ClearPageFlag(p, PG_waiters);
            // Its uncharge may drop the group the batch's count names.
            file_pages_gone_flush(&gone);
            compound_page_free(p);
            continue;
        }
    free_order0:
        reclaimed += nr;
        if (PageFlag(p, PG_waiters))
            ClearPageFlag(p, PG_waiters);
        list_add(&p->lru, &free_pages);
        continue;

    activate:
        // A page that stays has no use for its slot while swap runs short.
        if (page_in_swap_cache(p) && (vm_swap_full() || PageFlag(p, PG_mlocked)))
            (void)swap_cache_try_drop(p);
        if (!PageFlag(p, PG_mlocked)) {
            const int file = page_is_file_lru(p);
            SetPageFlag(p, PG_active);
            tally->activate[file] += (u32)nr;
            count_memcg_events(page_memcg(p), PGACTIVATE, nr);
        }
    keep_locked:
        unlock_page(p);
        list_add(&p->lru, &ret_pages);
    }
    if (!second_look && !list_empty(&written)) {
        // Otherwise a pass frees little of what it writes, and lower
        // priorities write ever more: one allocation could fill the swap
        // area with pages it never frees, and fail.
        second_look = true;
        // The writes may still wait in this task's plug.
        if (task_plug *plug = get_current()->plug)
            blk_plug_flush_list(plug, false);
        // Only pages whose write has already ended are looked at again. The rest are kept, so
        // nothing here waits for the disk.
        while (!list_empty(&written)) {
            page *p = list_first_entry(&written, page, lru);
            const bool done = !PageFlag(p, PG_writeback) && !PageFlag(p, PG_dirty);
            list_move(&p->lru, done ? list : &ret_pages);
        }
        goto again;
    }
    rc->scanned += scanned;
    // Flush, uncharge, free, in this order: the uncharge may let go of the group the flush still
    // names, and it needs the pages before they are freed.
    file_pages_gone_flush(&gone);
    memcg_uncharge_list(&free_pages);
    page_list_free_to_pcp(&free_pages);
    list_splice(&ret_pages, list);
    count_vm_events(PGACTIVATE, tally->activate[0] + tally->activate[1]);
    return reclaimed;
}

// Reclaims pages the caller has already isolated, with no LRU scan and no target group. What
// cannot be freed goes back to the LRU, so the caller's list is empty on return.
unsigned long reclaim_page_list(list_head *pages)
{
    reclaim_control rc{};
    rc.gfp_mask = GFP_KERNEL;
    rc.priority = reclaim_start_priority;
    rc.may_writepage = 1;
    rc.may_unmap = 1;
    rc.may_swap = 1;
    rc.highest_zone = MAX_NR_ZONES - 1;
    reclaim_tally tally;
    LIST_HEAD(node_list);
    unsigned long reclaimed = 0;
    while (!list_empty(pages)) {
        page *p = list_first_entry(pages, page, lru);
        ClearPageFlag(p, PG_active);
        list_move(&p->lru, &node_list);
    }
    reclaimed = reclaim_isolated_pages(&node_list, &contig_page_data, &rc, &tally, false);
    while (!list_empty(&node_list)) {
        page *p = list_first_entry(&node_list, page, lru);
        list_del(&p->lru);
        page_return_to_lru(p);
    }
    return reclaimed;
}

// --- List batches ---

static bool too_many_isolated(pglist_data *pgdat, bool file, reclaim_control *rc)
{
    if (current_is_kswapd())
        return false;
    unsigned long inactive = (unsigned long)node_page_state(pgdat, file ? NR_INACTIVE_FILE : NR_INACTIVE_ANON);
    const unsigned long isolated = (unsigned long)node_page_state(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
    // Callers that may both do I/O and enter the file system get an eighth of the limit. They
    // stall before the others, which might hold locks that reclaim needs: with 800 inactive pages
    // the limits are 100 and 800.
    if ((rc->gfp_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS))
        inactive >>= 3;
    return isolated > inactive;
}

// Isolates one batch, lets reclaim_isolated_pages free what it can and puts the rest back.
// lru_lock is held at both ends but not during the reclaim between them. The isolated count grows
// by taken and later drops by the same number, whatever became of the pages, since
// too_many_isolated relies on it. Returns the pages freed.
unsigned long lru_scan_inactive(unsigned long nr, lruvec *lv, reclaim_control *rc, int lru)
{
    pglist_data *pgdat = lv->pgdat;
    const bool file = is_file_lru(lru);
    bool stalled = false;
    while (unlikely(too_many_isolated(pgdat, file, rc))) {
        // There is one sleep only: if too many pages are still isolated after it, the batch is
        // given up with nothing freed.
        if (stalled)
            return 0;
        msleep(100);
        stalled = true;
        // A dying task reports a full batch, so that its callers see progress and let it go on to
        // exit.
        if (fatal_signal_pending(get_current()))
            return reclaim_batch;
    }
    LIST_HEAD(list);
    lru_drain_local();
    unsigned long scanned;
    spin_lock_irq(&pgdat->lru_lock);
    const unsigned long taken = lru_isolate_batch(nr, lv, &list, &scanned, rc, lru);
    __mod_node_page_state(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, (long)taken);
    const vm_event_item scan_item = current_is_kswapd() ? PGSCAN_KSWAPD : PGSCAN_DIRECT;
    if (!cgroup_reclaim(rc))
        __count_vm_events(scan_item, scanned);
    count_memcg_events(lruvec_memcg(lv), scan_item, scanned);
    __count_vm_events(file ? PGSCAN_FILE : PGSCAN_ANON, scanned);
    spin_unlock_irq(&pgdat->lru_lock);
    if (!taken)
        return 0;

    reclaim_tally tally;
    const unsigned long reclaimed = reclaim_isolated_pages(&list, pgdat, rc, &tally, false);

    spin_lock_irq(&pgdat->lru_lock);
    lru_putback_isolated(lv, &list);
    __mod_node_page_state(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, -(long)taken);
    lru_cost_note(lv, file, tally.pageout);
    const vm_event_item steal_item = current_is_kswapd() ? PGSTEAL_KSWAPD : PGSTEAL_DIRECT;
    if (!cgroup_reclaim(rc))
        __count_vm_events(steal_item, reclaimed);
    count_memcg_events(lruvec_memcg(lv), steal_item, reclaimed);
    __count_vm_events(file ? PGSTEAL_FILE : PGSTEAL_ANON, reclaimed);
    spin_unlock_irq(&pgdat->lru_lock);
    memcg_uncharge_list(&list);
    page_list_free_to_pcp(&list);

    // These sums run over a whole node pass: reclaim_node_pass clears rc->nr at its start and
    // reads the totals at its end.
    rc->nr.dirty += tally.dirty;
    rc->nr.congested += tally.congested;
    rc->nr.unqueued_dirty += tally.unqueued_dirty;
    rc->nr.writeback += tally.writeback;
    rc->nr.immediate += tally.immediate;
    rc->nr.taken += (u32)taken;
    if (file)
        rc->nr.file_taken += (u32)taken;
    return reclaimed;
}

// Moves pages from the tail of an active list to the inactive list of the same kind. The reference
// walk does not save a page by itself: only mapped executable file pages that were used stay
// active. Other used pages get their second chance on the inactive list, in page_check_references.
void lru_scan_active(unsigned long nr, lruvec *lv, reclaim_control *rc, int lru)
{
    pglist_data *pgdat = lv->pgdat;
    const bool file = is_file_lru(lru);
    LIST_HEAD(hold);
    LIST_HEAD(active);
    LIST_HEAD(inactive);
    lru_drain_local();
    unsigned long scanned;
    spin_lock_irq(&pgdat->lru_lock);
    const unsigned long taken = lru_isolate_batch(nr, lv, &hold, &scanned, rc, lru);
    __mod_node_page_state(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, (long)taken);
    if (!cgroup_reclaim(rc))
        __count_vm_events(PGREFILL, scanned);
    count_memcg_events(lruvec_memcg(lv), PGREFILL, scanned);
    spin_unlock_irq(&pgdat->lru_lock);

    unsigned long deactivated = 0;
    while (!list_empty(&hold)) {
        cond_resched();
        page *p = list_last_entry(&hold, page, lru);
        list_del(&p->lru);
        if (!page_evictable(p)) {
            page_return_to_lru(p);
            continue;
        }
        unsigned long vm_flags = 0;
        if (page_count_references(p, false, rc->target_memcg, &vm_flags) && (vm_flags & VM_EXEC) &&
            page_is_file_lru(p)) {
            list_add(&p->lru, &active);
            continue;
        }
        ClearPageFlag(p, PG_active);
        SetPageFlag(p, PG_workingset);
        list_add(&p->lru, &inactive);
        deactivated += page_nr(p);
    }

    spin_lock_irq(&pgdat->lru_lock);
    lru_putback_isolated(lv, &active);
    lru_putback_isolated(lv, &inactive);
    list_splice(&inactive, &active);
    if (!cgroup_reclaim(rc))
        __count_vm_events(PGDEACTIVATE, deactivated);
    count_memcg_events(lruvec_memcg(lv), PGDEACTIVATE, deactivated);
    __mod_node_page_state(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, -(long)taken);
    spin_unlock_irq(&pgdat->lru_lock);
    memcg_uncharge_list(&active);
    page_list_free_to_pcp(&active);
}

// --- A vector's pass ---

enum scan_balance { scan_equal, scan_fract, scan_anon, scan_file };

static unsigned int vector_swappiness(mem_cgroup *memcg)
{
    // A group's own setting counts only off the unified hierarchy; on it, and for the root group,
    // the global value holds.
    if (memcg && !mem_cgroup_is_root(memcg) && !memory_cgrp_subsys_on_dfl_key)
        return (unsigned int)memcg->swappiness;
    return (unsigned int)vm_swappiness;
}

// A protected group's list is scanned in proportion to its usage above
// the protection. The product is formed in 64 bits: on a large memory both
// factors can pass 65,535 pages.
static unsigned long protected_size(unsigned long size, unsigned long protection, unsigned long usage)
{
    // A list of 1,000 pages with protection 500 and usage 999 loses 1000 * 500 / 1000 = 500 and
    // keeps 500 to scan. Usage below the protection is raised to it, so the part taken off never
    // exceeds size and the subtraction cannot wrap.
    const u64 cgroup_size = usage > protection ? usage : protection;
    size -= (unsigned long)((u64)size * protection / (cgroup_size + 1));
    // At least a batch is returned, but the caller still shifts it by the priority: with a batch
    // of 32, this floor gives pages only from priority 5 down.
    return size > reclaim_batch ? size : reclaim_batch;
}

// Fills nr with the pages to scan on each evictable list. The first balance that fits wins, so the
// order of the tests matters: having no way to free anonymous pages overrides the rest, and
// priority 0 comes before the file_tiny and cache_trim hints. Each list then goes through
// protection, priority shift, the floor for removed groups and the balance, in that order.
static void scan_targets(lruvec *lv, reclaim_control *rc, unsigned long *nr)
{
    mem_cgroup *memcg = lruvec_memcg(lv);
    const unsigned int swappiness = vector_swappiness(memcg);
    scan_balance balance;
    scan_fractions fr{};
    if (!rc->may_swap || !anon_reclaimable(memcg)) {
        balance = scan_file;
    } else if (cgroup_reclaim(rc) && !swappiness) {
        balance = scan_file;
    } else if (!rc->priority && (cgroup_reclaim(rc) || swappiness)) {
        balance = scan_equal;
    } else if (rc->file_tiny) {
        balance = scan_anon;
    } else if (rc->cache_trim) {
        balance = scan_file;
    } else {
        balance = scan_fract;
        fr = scan_split(swappiness, rc->anon_cost, rc->file_cost);
    }
    unsigned long min = 0, low = 0;
    if (memcg)
        memcg_protection(rc->target_memcg, memcg, &min, &low);
    const bool offline = memcg && !mem_cgroup_is_root(memcg) && !mem_cgroup_online(memcg);
    for (int lru = 0; lru < NR_EVICTABLE_LRU; lru++) {
        unsigned long size = lruvec_lru_size(lv, (lru_list)lru, rc->highest_zone);
        unsigned long scan = size;
        if (min || low) {
            unsigned long protection = min;
            // The larger protection holds until the low limit is overridden. The flag tells
            // reclaim_zonelist that a retry without it could find more.
            if (!rc->memcg_low_reclaim && low > min) {
                protection = low;
                rc->memcg_low_skipped = 1;
            }
            scan = protected_size(size, protection, memcg_memory_usage(memcg));
        }
        // At priority 12 a list of 409,600 pages gives 100. Each step down doubles the share, and
        // priority 0 gives the whole list.
        scan >>= rc->priority;
        // A removed group's last pages go even at the lightest priority.
        if (!scan && offline)
            scan = size < reclaim_batch ? size : reclaim_batch;
        const bool file = is_file_lru(lru);
        switch (balance) {
        case scan_equal:
            break;
        case scan_fract:
            // For a removed group the share rounds up, so that its last page is not lost: 1 page
            // at 3 parts of 10 gives (3 + 9) / 10 = 1, where plain division gives 0.
            if (!fr.denominator)
                scan = 0;
            else if (offline)
                scan = (unsigned long)(((u64)scan * (file ? fr.file : fr.anon) + fr.denominator - 1) / fr.denominator);
            else
                scan = (unsigned long)((u64)scan * (file ? fr.file : fr.anon) / fr.denominator);
            break;
        case scan_file:
        case scan_anon:
            if ((balance == scan_file) != file)
                scan = 0;
            break;
        }
        nr[lru] = scan;
    }
}

// Scans one vector's lists in turn, a batch from each per round. Once the target is met, the kind
// with less left is dropped and the other is cut to the same share of its target, so that the
// ratio set by scan_targets is roughly kept. The pages freed are added to rc->reclaimed.
void lruvec_reclaim(lruvec *lv, reclaim_control *rc)
{
    unsigned long nr[NR_EVICTABLE_LRU];
    unsigned long targets[NR_EVICTABLE_LRU];
    scan_targets(lv, rc, nr);
    for (int i = 0; i < NR_EVICTABLE_LRU; i++)
        targets[i] = nr[i];
    const unsigned long target = rc->target;
    unsigned long reclaimed = 0;
    // Global direct reclaim at the first priority scans all it set out to.
    bool adjusted = !cgroup_reclaim(rc) && !current_is_kswapd() && rc->priority == reclaim_start_priority;
    task_plug plug;
    blk_start_plug(&plug);
    // Left-over active anonymous pages do not keep the loop going; the step after the loop still
    // ages that list when it needs it.
    while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
        for (int lru = 0; lru < NR_EVICTABLE_LRU; lru++) {
            if (!nr[lru])
                continue;
            const unsigned long n = nr[lru] < reclaim_batch ? nr[lru] : reclaim_batch;
            nr[lru] -= n;
            if (!is_active_lru(lru)) {
                reclaimed += lru_scan_inactive(n, lv, rc, lru);
            } else if (rc->may_deactivate & (is_file_lru(lru) ? 2u : 1u)) {
                lru_scan_active(n, lv, rc, lru);
            } else {
                // The list's share is used up without ageing it. The flag lets reclaim_zonelist
                // retry with ageing forced if nothing at all was freed.
                rc->skipped_deactivate = 1;
            }
        }
        cond_resched();
        if (reclaimed < target || adjusted)
            continue;
        const unsigned long file_left = nr[LRU_INACTIVE_FILE] + nr[LRU_ACTIVE_FILE];
        const unsigned long anon_left = nr[LRU_INACTIVE_ANON] + nr[LRU_ACTIVE_ANON];
        if (!file_left || !anon_left)
            break;
        int other;
        unsigned long percentage;
        if (file_left > anon_left) {
            // The + 1 keeps the divisor above zero. With a batch of 32, anonymous targets of 64
            // and 64 and an inactive file target of 1,000, one round leaves 64 anonymous pages:
            // 6400 / 129 = 49 percent. Both anonymous lists stop, and the file list may do 51
            // percent, 510 pages, less the 32 done: 478 more.
            const unsigned long t = targets[LRU_INACTIVE_ANON] + targets[LRU_ACTIVE_ANON] + 1;
            percentage = anon_left * 100 / t;
            nr[LRU_INACTIVE_ANON] = nr[LRU_ACTIVE_ANON] = 0;
            other = LRU_BASE_FILE;
        } else {
            const unsigned long t = targets[LRU_INACTIVE_FILE] + targets[LRU_ACTIVE_FILE] + 1;
            percentage = file_left * 100 / t;
            nr[LRU_INACTIVE_FILE] = nr[LRU_ACTIVE_FILE] = 0;
            other = LRU_BASE_ANON;
        }
        for (int lru = other; lru <= other + 1; lru++) {
            const unsigned long done = targets[lru] - nr[lru];
            unsigned long left = targets[lru] * (100 - percentage) / 100;
            left -= left < done ? left : done;
            nr[lru] = left;
        }
        adjusted = true;
    }
    blk_finish_plug(&plug);
    rc->reclaimed += (u32)reclaimed;
    // The list sizes first: a group without anonymous pages needs no swap count.
    if (lru_inactive_low(lv, LRU_INACTIVE_ANON) && anon_reclaimable(lruvec_memcg(lv)))
        lru_scan_active(reclaim_batch, lv, rc, LRU_ACTIVE_ANON);
}

// --- A node's pass ---

static unsigned long node_high_marks(pglist_data *pgdat)
{
    unsigned long sum = 0;
    for (int z = 0; z < MAX_NR_ZONES; z++)
        if (managed_zone(&pgdat->node_zones[z]))
            sum += high_wmark_pages(&pgdat->node_zones[z]);
    return sum;
}

static unsigned long node_free_pages(pglist_data *pgdat)
{
    unsigned long sum = 0;
    for (int z = 0; z < MAX_NR_ZONES; z++)
        sum += (unsigned long)zone_page_state(&pgdat->node_zones[z], NR_FREE_PAGES);
    return sum;
}

static bool compaction_ready_or_running(pglist_data *pgdat, reclaim_control *rc)
{
    for (int z = 0; z <= rc->highest_zone; z++) {
        zone *zn = &pgdat->node_zones[z];
        if (!managed_zone(zn))
            continue;
        const int r = zone_compaction_suitable(zn, rc->order, 0, rc->highest_zone);
        if (r == COMPACT_SUCCESS || r == COMPACT_CONTINUE)
            return true;
    }
    return false;
}

// Every group under the target, each from its own vector: a group within
// its min is left alone, one within its low only once nothing else could
// be had (and then it is told so).
static void reclaim_node_groups(pglist_data *pgdat, reclaim_control *rc)
{
    mem_cgroup *target = rc->target_memcg;
    if (mem_cgroup_disabled()) {
        lruvec_reclaim(node_lruvec(pgdat), rc);
        slab_shrink_global(rc->gfp_mask, pgdat->node_id, nullptr, rc->priority);
        return;
    }
    for (mem_cgroup *m = memcg_iter_next(target, nullptr); m; m = memcg_iter_next(target, m)) {
        memcg_calc_protection(target, m);
        if (memcg_below_min(target, m))
            continue;
        if (memcg_below_low(target, m)) {
            if (!rc->memcg_low_reclaim) {
                rc->memcg_low_skipped = 1;
                continue;
            }
            memcg_raise_event(m, MEMCG_LOW);
        }
        // The counters run on across groups, so a group's own share is the difference from here:
        // 500 before and 740 after reports 240.
        const u32 reclaimed = rc->reclaimed, scanned = rc->scanned;
        lruvec_reclaim(mem_cgroup_lruvec(m, pgdat), rc);
        if (mem_cgroup_is_root(m))
            slab_shrink_global(rc->gfp_mask, pgdat->node_id, nullptr, rc->priority);
        else
            slab_shrink_memcg(rc->gfp_mask, pgdat->node_id, m, rc->priority);
        vmpressure_note(rc->gfp_mask, m, false, rc->scanned - scanned, rc->reclaimed - reclaimed);
    }
}

// Sets the hints that scan_targets and lruvec_reclaim read, reclaims from the groups, then turns
// the collected counts into flags, throttling and a pressure report. It starts again from the top
// while a higher-order request still lacks what compaction needs and the last round freed
// something. A pass that frees pages also clears kswapd_failures, so that kswapd can be woken
// again.
void reclaim_node_pass(pglist_data *pgdat, reclaim_control *rc)
{
    bool any_reclaimed = false;
    mem_cgroup *target = rc->target_memcg;
again:
    lruvec *target_lv = mem_cgroup_lruvec(target, pgdat);
    rc->nr = {};
    const u32 reclaimed_before = rc->reclaimed;
    const u32 scanned_before = rc->scanned;
    spin_lock_irq(&pgdat->lru_lock);
    rc->anon_cost = target_lv->anon_cost;
    rc->file_cost = target_lv->file_cost;
    spin_unlock_irq(&pgdat->lru_lock);

    const unsigned long inactive_file = target_lru_size(target, pgdat, LRU_INACTIVE_FILE);
    if (rc->force_deactivate) {
        rc->may_deactivate = 3;
    } else {
        rc->may_deactivate = 0;
        // New refaults since the last snapshot mean that pages still in use are being evicted, so
        // the active list is aged even if the inactive one is not short.
        if (target_refaults(target, pgdat, false) != target_lv->refaults[0] ||
            target_inactive_low(target, pgdat, LRU_INACTIVE_ANON))
            rc->may_deactivate |= 1;
        if (target_refaults(target, pgdat, true) != target_lv->refaults[1] ||
            inactive_is_low(inactive_file, target_lru_size(target, pgdat, LRU_ACTIVE_FILE)))
            rc->may_deactivate |= 2;
    }
    rc->cache_trim = (inactive_file >> rc->priority) && !(rc->may_deactivate & 2);
    if (!cgroup_reclaim(rc)) {
        const unsigned long file = (unsigned long)node_page_state(pgdat, NR_ACTIVE_FILE) +
                                   (unsigned long)node_page_state(pgdat, NR_INACTIVE_FILE);
        // Even freeing the whole cache would not lift the node above its high marks, for example
        // 300 file and 200 free pages against marks of 600. Anonymous pages must then go, provided
        // that their active list needs no ageing and enough of them are inactive for this
        // priority.
        rc->file_tiny = file + node_free_pages(pgdat) <= node_high_marks(pgdat) && !(rc->may_deactivate & 1) &&
                        ((unsigned long)node_page_state(pgdat, NR_INACTIVE_ANON) >> rc->priority);
    }

    reclaim_node_groups(pgdat, rc);

    if (current_is_kswapd()) {
        // All the pages taken were under write-back. The flag lets reclaim_isolated_pages count
        // pages for the throttle below, until kswapd_ready_to_sleep finds the node balanced.
        if (rc->nr.writeback && rc->nr.writeback == rc->nr.taken)
            kswapd_node.flags |= node_many_writeback;
        // A pass that took no file pages also sets this (0 equals 0): it
        // keeps kswapd from writing file pages it has not met yet.
        if (rc->nr.unqueued_dirty == rc->nr.file_taken)
            kswapd_node.flags |= node_many_dirty;
        if (rc->nr.immediate)
            reclaim_throttle_writeback(HZ / 10);
    }
    // Group reclaim is on the unified hierarchy, the only one it runs on here.
    if ((current_is_kswapd() || cgroup_reclaim(rc)) && rc->nr.dirty && rc->nr.dirty == rc->nr.congested)
        target_lv->flags |= LRUVEC_CONGESTED;
    // The flag outlives the pass: kswapd_ready_to_sleep clears it on the node's vector and
    // reclaim_zonelist on a target group's.
    if (!current_is_kswapd() && !rc->hibernation && (target_lv->flags & LRUVEC_CONGESTED))
        wait_iff_congested(BDI_ASYNC, HZ / 10);

    const u32 pass_reclaimed = rc->reclaimed - reclaimed_before;
    // The pass's efficiency, for the pressure levels of the target's subtree.
    vmpressure_note(rc->gfp_mask, target, true, rc->scanned - scanned_before, pass_reclaimed);
    if (pass_reclaimed)
        any_reclaimed = true;
    if ((rc->gfp_mask & __GFP_IO) && rc->order > 0 &&
        (rc->order > PAGE_ALLOC_COSTLY_ORDER || rc->priority < reclaim_start_priority - 2) && pass_reclaimed &&
        !compaction_ready_or_running(pgdat, rc)) {
        unsigned long inactive = (unsigned long)node_page_state(pgdat, NR_INACTIVE_FILE);
        if (free_swap_pages() > 0)
            inactive += (unsigned long)node_page_state(pgdat, NR_INACTIVE_ANON);
        // The repeat ends when the inactive lists hold no more than twice the request: for order
        // 4, 2 << 4 = 32 pages.
        if (inactive > (2ul << rc->order))
            goto again;
    }
    if (any_reclaimed)
        pgdat->kswapd_failures = 0;
}

// --- The priority loop of direct reclaim ---

static void snapshot_refaults(mem_cgroup *target, pglist_data *pgdat)
{
    // Taken at the end of a reclaim, so that the comparison in the next reclaim_node_pass covers
    // the refaults since then.
    lruvec *lv = mem_cgroup_lruvec(target, pgdat);
    lv->refaults[0] = target_refaults(target, pgdat, false);
    lv->refaults[1] = target_refaults(target, pgdat, true);
}

static bool compaction_ready(zone *z, reclaim_control *rc)
{
    const int r = zone_compaction_suitable(z, rc->order, 0, rc->highest_zone);
    if (r == COMPACT_SUCCESS)
        return true;
    if (r == COMPACT_SKIPPED)
        return false;
    // Compaction needs free pages to move data into, here twice the request above the high mark:
    // for order 4 and a mark of 1,000 that is 1,032.
    const unsigned long mark = high_wmark_pages(z) + (2ul << rc->order);
    return zone_watermark_check_safe(z, 0, mark, rc->highest_zone);
}

// The loop behind direct and group reclaim. Each round goes over the zonelist at a lower priority,
// and so over a larger share of the lists, until the target is met, compaction can take over or
// priority 0 is done. If nothing was freed, retries lift restraints: first the refusal to age
// active lists, then the low protection. Returns the pages freed, 1 when compaction is ready, or 0
// for failure. rc->priority is used up by the call.
unsigned long reclaim_zonelist(zonelist *zl, reclaim_control *rc)
{
    const int start_priority = rc->priority;
    if (!cgroup_reclaim(rc))
        count_vm_event((vm_event_item)(ALLOCSTALL_NORMAL + rc->highest_zone));
retry:
    do {
        vmpressure_note_prio(rc->gfp_mask, rc->target_memcg, rc->priority);
        rc->scanned = 0;
        pglist_data *last = nullptr;
        for (zoneref *zr = zl->_zonerefs; zr->zone; zr++) {
            if (zr->zone_idx > rc->highest_zone)
                continue;
            zone *z = zr->zone;
            if (!cgroup_reclaim(rc) && (rc->gfp_mask & __GFP_IO) && rc->order > PAGE_ALLOC_COSTLY_ORDER &&
                compaction_ready(z, rc)) {
                rc->compaction_ready = 1;
                continue;
            }
            if (z->node == last)
                continue;
            last = z->node;
            // Groups furthest over their soft limits give first.
            if (!cgroup_reclaim(rc)) {
                unsigned long soft_scanned;
                rc->reclaimed += (u32)memcg_soft_limit_reclaim(z->node, rc->order, rc->gfp_mask, &soft_scanned);
                rc->scanned += (u32)soft_scanned;
            }
            reclaim_node_pass(z->node, rc);
        }
        if (rc->reclaimed >= rc->target || rc->compaction_ready)
            break;
        if (rc->priority < reclaim_start_priority - 2)
            rc->may_writepage = 1;
    } while (--rc->priority >= 0);

    snapshot_refaults(rc->target_memcg, &contig_page_data);
    if (cgroup_reclaim(rc))
        mem_cgroup_lruvec(rc->target_memcg, &contig_page_data)->flags &= ~LRUVEC_CONGESTED;
    if (rc->reclaimed)
        return rc->reclaimed;
    if (rc->compaction_ready)
        return 1;
    if (rc->skipped_deactivate) {
        // The loop has left the priority at -1, so a retry has to set it back to the start.
        rc->priority = (s8)start_priority;
        rc->force_deactivate = 1;
        rc->skipped_deactivate = 0;
        goto retry;
    }
    if (rc->memcg_low_skipped) {
        rc->priority = (s8)start_priority;
        rc->force_deactivate = 0;
        rc->memcg_low_reclaim = 1;
        rc->memcg_low_skipped = 0;
        goto retry;
    }
    return 0;
}

// --- Waiting for reclaim's own writes ---

// No queue here is ever marked congested, so a congestion wait ends only at
// its timeout whatever the disk does. A reclaimer whose pages are all still
// being written sleeps here instead, until about a batch of writes per
// sleeper has ended, none is left, or the timeout passes; the sleep also
// lets the queued writes be dispatched.
static DECLARE_WAIT_QUEUE_HEAD(reclaim_writeback_wait);
static constinit atomic_t reclaim_writeback_sleepers = ATOMIC_INIT(0);
// Counts the writes ended since the first of the present sleepers arrived; it restarts when the
// number of sleepers goes from 0 to 1.
static constinit atomic_t reclaim_writeback_ended = ATOMIC_INIT(0);

void reclaim_writeback_done()
{
    const int sleepers = atomic_read(&reclaim_writeback_sleepers);
    if (!sleepers)
        return;
    // With a batch of 32 and two sleepers, the 64th ended write wakes them. The second test covers
    // the last writes, when too few are left to reach that number.
    if (atomic_inc_return(&reclaim_writeback_ended) >= sleepers * (int)reclaim_batch ||
        global_node_page_state(NR_WRITEBACK) <= 0)
        wake_up_all(&reclaim_writeback_wait);
}

long reclaim_writeback_sleep(long timeout)
{
    task_struct *t = get_current();
    wait_entry w;
    init_wait_entry(&w, 0);
    // The task is queued and marked as sleeping before the signal test. A wake that comes before
    // the schedule makes it runnable again, so the sleep ends at once instead of missing the wake.
    prepare_to_wait(&reclaim_writeback_wait, &w, TASK_KILLABLE);
    if (atomic_inc_return(&reclaim_writeback_sleepers) == 1)
        atomic_set(&reclaim_writeback_ended, 0);
    long left = 0;
    if (!fatal_signal_pending(t))
        left = io_schedule_timeout(timeout);
    finish_wait(&reclaim_writeback_wait, &w);
    atomic_dec(&reclaim_writeback_sleepers);
    return left;
}

void reclaim_throttle_writeback(long timeout)
{
    // Another kernel thread may be what ends the writes: it must not sleep
    // on them.
    if (((get_current()->flags & PF_KTHREAD) && !current_is_kswapd()) || global_node_page_state(NR_WRITEBACK) <= 0) {
        cond_resched();
        return;
    }
    (void)reclaim_writeback_sleep(timeout);
}

// --- Throttling direct reclaimers behind kswapd ---

bool node_direct_reclaim_allowed(pglist_data *pgdat)
{
    // kswapd has been given up on, so waiting for it would be pointless: the caller must reclaim
    // for itself.
    if (pgdat->kswapd_failures >= kswapd_hopeless_failures)
        return true;
    zone *z = &pgdat->node_zones[ZONE_NORMAL];
    if (!managed_zone(z) || !zone_reclaimable_count(z))
        return true;
    const unsigned long reserve = min_wmark_pages(z);
    if (!reserve)
        return true;
    // Half of the min mark is the floor: with a mark of 1,000, 501 free pages pass and 500 do not.
    const bool allowed = (unsigned long)zone_page_state(z, NR_FREE_PAGES) > reserve / 2;
    if (!allowed && waitqueue_active(&kswapd_wait)) {
        // The test also holds for MAX_NR_ZONES, the value for no request, so kswapd finds a
        // request for the normal zone when it wakes.
        if (pgdat->kswapd_highest_zoneidx > ZONE_NORMAL)
            pgdat->kswapd_highest_zoneidx = ZONE_NORMAL;
        wake_up_interruptible(&kswapd_wait);
    }
    return allowed;
}

static bool direct_reclaim_throttle(gfp_t gfp, zonelist *zl)
{
    task_struct *t = get_current();
    if (t->flags & PF_KTHREAD)
        return false;
    if (fatal_signal_pending(t))
        return false;
    pglist_data *pgdat = nullptr;
    for (zoneref *zr = zl->_zonerefs; zr->zone; zr++) {
        if (zr->zone_idx == ZONE_NORMAL) {
            pgdat = zr->zone->node;
            break;
        }
    }
    if (!pgdat || node_direct_reclaim_allowed(pgdat))
        return false;
    count_vm_event(PGSCAN_DIRECT_THROTTLE);
    // A caller that may not enter the file system might hold locks that kswapd needs to get on. It
    // sleeps for one second at most, where others wait without a time limit.
    const unsigned int state = (gfp & __GFP_FS) ? TASK_KILLABLE : TASK_INTERRUPTIBLE;
    long timeout = (gfp & __GFP_FS) ? MAX_SCHEDULE_TIMEOUT : HZ;
    wait_entry w;
    init_wait_entry(&w, 0);
    while (!node_direct_reclaim_allowed(pgdat) && timeout > 0) {
        prepare_to_wait(&pfmemalloc_wait, &w, (int)state);
        // Tested again after queueing, so that a wake between the loop's test and prepare_to_wait
        // is not lost.
        if (node_direct_reclaim_allowed(pgdat) || signal_pending_state(state, t))
            break;
        timeout = schedule_timeout(timeout);
    }
    finish_wait(&pfmemalloc_wait, &w);
    return fatal_signal_pending(t);
}

unsigned long direct_reclaim_pages(zonelist *zl, unsigned int order, gfp_t gfp, nodemask_t *nodemask)
{
    reclaim_control rc{};
    rc.target = reclaim_batch;
    rc.gfp_mask = current_gfp_context(gfp);
    rc.highest_zone = (s8)gfp_highest_zone(gfp);
    rc.order = (s8)order;
    rc.nodemask = nodemask;
    rc.priority = reclaim_start_priority;
    rc.may_writepage = !laptop_mode;
    rc.may_unmap = 1;
    rc.may_swap = 1;
    // A dying task gets 1, as if progress had been made, so that the failure is not taken for a
    // lack of memory and the task can go on to exit.
    if (direct_reclaim_throttle(gfp, zl))
        return 1;
    return reclaim_zonelist(zl, &rc);
}

unsigned long memcg_reclaim_pages(mem_cgroup *memcg, unsigned long nr_pages, gfp_t gfp, bool may_swap)
{
    constexpr gfp_t reclaim_bits = 0xbeee0;
    reclaim_control rc{};
    rc.target = (u32)(nr_pages > reclaim_batch ? nr_pages : reclaim_batch);
    // The caller's mask counts only within reclaim_bits. The highmem and movable bits are fixed
    // on, so vmpressure_note does not leave this reclaim out because of its mask.
    rc.gfp_mask = (current_gfp_context(gfp) & reclaim_bits) | (__GFP_HIGHMEM | __GFP_MOVABLE | __GFP_HARDWALL);
    rc.highest_zone = 1;
    rc.target_memcg = memcg;
    rc.priority = reclaim_start_priority;
    rc.may_writepage = !laptop_mode;
    rc.may_unmap = 1;
    rc.may_swap = may_swap;
    task_struct *t = get_current();
    // The caller may already run with the flag set, so its old state is saved and put back. While
    // it is set, allocations made by reclaim do not enter reclaim again.
    const unsigned int saved = t->flags & PF_MEMALLOC;
    t->flags |= PF_MEMALLOC;
    const unsigned long reclaimed = reclaim_zonelist(contig_page_data.node_zonelists, &rc);
    t->flags = (t->flags & ~PF_MEMALLOC) | saved;
    return reclaimed;
}

unsigned long memcg_softlimit_shrink_node(mem_cgroup *memcg, gfp_t gfp, bool noswap, pglist_data *pgdat,
                                          unsigned long *scanned)
{
    constexpr gfp_t reclaim_bits = 0xbeee0;
    WARN_ON_ONCE(!(get_current()->flags & PF_MEMALLOC));
    reclaim_control rc{};
    rc.target = reclaim_batch;
    rc.gfp_mask = (gfp & reclaim_bits) | (__GFP_HIGHMEM | __GFP_MOVABLE | __GFP_HARDWALL);
    rc.highest_zone = 1;
    rc.target_memcg = memcg;
    // Priority 0 aims at whole lists, and lruvec_reclaim cuts the rest short once a batch is
    // freed. This path does not go through reclaim_node_pass, so may_deactivate stays 0 and the
    // active lists are left alone, except for the anonymous ageing at the end.
    rc.priority = 0;
    rc.may_writepage = !laptop_mode;
    rc.may_unmap = 1;
    rc.may_swap = !noswap;
    lruvec_reclaim(mem_cgroup_lruvec(memcg, pgdat), &rc);
    *scanned = rc.scanned;
    return rc.reclaimed;
}

// --- kswapd ---

bool node_watermarks_balanced(pglist_data *pgdat, int order, int highest_zone)
{
    bool found = false;
    for (int i = 0; i <= highest_zone && i < MAX_NR_ZONES; i++) {
        zone *z = &pgdat->node_zones[i];
        if (!managed_zone(z))
            continue;
        found = true;
        if (zone_watermark_check_safe(z, (unsigned int)order, high_wmark_pages(z), highest_zone))
            return true;
    }
    // A node with no managed zone in range has nothing to balance and counts as balanced.
    return !found;
}

static bool node_boosted(pglist_data *pgdat, int highest_zone)
{
    for (int i = 0; i <= highest_zone && i < MAX_NR_ZONES; i++)
        if (managed_zone(&pgdat->node_zones[i]) && pgdat->node_zones[i].watermark_boost)
            return true;
    return false;
}

// Records the request even while kswapd is running: kswapd_main picks up the highest zone and
// order asked for when it next looks. The wake is skipped if kswapd is not waiting, has been given
// up on, or the node is balanced and has no boost.
void kswapd_wake(zone *z, gfp_t gfp, unsigned int order, int highest_zone)
{
    if (!managed_zone(z))
        return;
    pglist_data *pgdat = z->node;
    if (pgdat->kswapd_highest_zoneidx == MAX_NR_ZONES || pgdat->kswapd_highest_zoneidx < highest_zone)
        pgdat->kswapd_highest_zoneidx = highest_zone;
    if (pgdat->kswapd_order < (int)order)
        pgdat->kswapd_order = (int)order;
    if (!waitqueue_active(&kswapd_wait))
        return;
    if (pgdat->kswapd_failures >= kswapd_hopeless_failures ||
        (node_watermarks_balanced(pgdat, (int)order, highest_zone) && !node_boosted(pgdat, highest_zone))) {
        // The request may still fail for lack of contiguous pages. A caller that cannot reclaim
        // directly leaves that to kcompactd.
        if (!(gfp & __GFP_DIRECT_RECLAIM))
            kcompactd_wake(pgdat, (int)order, highest_zone);
        return;
    }
    wake_up_interruptible(&kswapd_wait);
}

static bool kswapd_ready_to_sleep(pglist_data *pgdat, int order, int highest_zone)
{
    if (waitqueue_active(&pfmemalloc_wait))
        wake_up_all(&pfmemalloc_wait);
    if (pgdat->kswapd_failures >= kswapd_hopeless_failures)
        return true;
    if (node_watermarks_balanced(pgdat, order, highest_zone)) {
        node_lruvec(pgdat)->flags &= ~LRUVEC_CONGESTED;
        kswapd_node.flags &= ~(node_many_dirty | node_many_writeback);
        return true;
    }
    return false;
}

// Keeps every group's inactive anonymous list from running dry while
// nothing else asks for it.
static void age_active_anon(pglist_data *pgdat, reclaim_control *rc)
{
    if (!anon_reclaimable(nullptr) || !target_inactive_low(nullptr, pgdat, LRU_INACTIVE_ANON))
        return;
    if (mem_cgroup_disabled()) {
        lru_scan_active(reclaim_batch, node_lruvec(pgdat), rc, LRU_ACTIVE_ANON);
        return;
    }
    for (mem_cgroup *m = memcg_iter_next(nullptr, nullptr); m; m = memcg_iter_next(nullptr, m)) {
        lruvec *lv = mem_cgroup_lruvec(m, pgdat);
        if (lru_inactive_low(lv, LRU_INACTIVE_ANON))
            lru_scan_active(reclaim_batch, lv, rc, LRU_ACTIVE_ANON);
    }
}

// Reclaims until some zone up to highest_zone meets its high mark for the order, or the priorities
// run out. Boosts are worked off in the same loop. Returns the order it ended with, which is 0 if
// enough was freed to leave a higher order to compaction; kswapd_main compares it with the order
// requested.
static int kswapd_balance(pglist_data *pgdat, int order, int highest_zone)
{
    reclaim_control rc{};
    rc.gfp_mask = GFP_KERNEL;
    rc.order = (s8)order;
    rc.may_unmap = 1;
    count_vm_event(PAGEOUTRUN);

    unsigned long boost_snapshot[MAX_NR_ZONES] = {};
    unsigned long boost_left = 0;
    for (int i = 0; i <= highest_zone; i++) {
        zone *z = &pgdat->node_zones[i];
        if (!managed_zone(z))
            continue;
        // A boost may be raised again while the loop runs; only the amount noted here is taken off
        // at the end.
        boost_snapshot[i] = z->watermark_boost;
        boost_left += z->watermark_boost;
    }
    const bool boosted = boost_left > 0;
    bool failed_pass = false;

restart:
    rc.priority = reclaim_start_priority;
    do {
        const u32 reclaimed_before = rc.reclaimed;
        bool raise_priority = true;
        rc.highest_zone = (s8)highest_zone;
        const bool balanced = node_watermarks_balanced(pgdat, rc.order, highest_zone);
        // A real shortage comes before the boost: the loop starts over at the first priority, with
        // swapping allowed.
        if (!balanced && boost_left) {
            boost_left = 0;
            goto restart;
        }
        if (balanced && !boost_left)
            goto out;
        if (boost_left) {
            // Reclaim for a boost only: no write-out, no swapping.
            raise_priority = rc.priority != reclaim_start_priority - 2;
            rc.may_writepage = 0;
            rc.may_swap = 0;
        } else {
            rc.may_writepage = !laptop_mode;
            rc.may_swap = 1;
        }
        age_active_anon(pgdat, &rc);
        if (rc.priority < reclaim_start_priority - 2)
            rc.may_writepage = 1;
        rc.scanned = 0;
        {
            unsigned long soft_scanned;
            rc.reclaimed += (u32)memcg_soft_limit_reclaim(pgdat, rc.order, rc.gfp_mask, &soft_scanned);
        }

        unsigned long target = 0;
        for (int i = 0; i <= rc.highest_zone; i++) {
            zone *z = &pgdat->node_zones[i];
            if (!managed_zone(z))
                continue;
            const unsigned long mark = high_wmark_pages(z);
            // With high marks of 500 and 10 and a batch of 32, the target is 500 + 32 = 532.
            target += mark > reclaim_batch ? mark : reclaim_batch;
        }
        rc.target = (u32)target;
        reclaim_node_pass(pgdat, &rc);
        // Twice the request has been freed, for order 3 2 << 3 = 16 pages. From here on the node
        // is balanced for single pages, and contiguity is left to compaction.
        if (rc.order && rc.reclaimed >= (2u << rc.order))
            rc.order = 0;
        if (rc.scanned >= target)
            raise_priority = false;

        if (waitqueue_active(&pfmemalloc_wait) &&
            (pgdat->kswapd_failures >= kswapd_hopeless_failures || node_direct_reclaim_allowed(pgdat)))
            wake_up_all(&pfmemalloc_wait);
        if (kthread_should_stop())
            break;
        const unsigned long delta = rc.reclaimed - reclaimed_before;
        boost_left -= boost_left < delta ? boost_left : delta;
        if (boost_left && !delta)
            break;
        if (raise_priority || !delta)
            rc.priority--;
    } while (rc.priority >= 1);
    failed_pass = true;

out:
    // Each run that frees nothing counts. At kswapd_hopeless_failures kswapd_wake stops waking the
    // thread, until a node pass frees something and clears the count.
    if (failed_pass && !rc.reclaimed)
        pgdat->kswapd_failures++;
    if (boosted) {
        for (int i = 0; i <= highest_zone; i++) {
            if (!boost_snapshot[i])
                continue;
            zone *z = &pgdat->node_zones[i];
            irq_save_guard irq;
            // The amount is capped because the boost may have shrunk meanwhile: 300 now against
            // 400 noted leaves 0 instead of wrapping.
            z->watermark_boost -= z->watermark_boost < boost_snapshot[i] ? z->watermark_boost : boost_snapshot[i];
        }
        kcompactd_wake(pgdat, pageblock_order, highest_zone);
    }
    snapshot_refaults(nullptr, pgdat);
    return rc.order;
}

static int kswapd_request_zone(pglist_data *pgdat, int prev)
{
    const int z = pgdat->kswapd_highest_zoneidx;
    return z == MAX_NR_ZONES ? prev : z;
}

// Sleeps in two steps, the first a tenth of a second long. If that one is cut short, or the node
// is out of balance again after it, kswapd goes back to work; only if the node stays balanced does
// it sleep until woken.
static void kswapd_try_to_sleep(pglist_data *pgdat, int alloc_order, int reclaim_order, int highest_zone)
{
    if (kthread_should_stop())
        return;
    wait_entry w;
    init_wait_entry(&w, 0);
    // The thread is on the queue before the balance is tested, because kswapd_wake looks for a
    // waiter there and would otherwise skip the wake.
    prepare_to_wait(&kswapd_wait, &w, TASK_INTERRUPTIBLE);
    long remaining = 0;
    if (kswapd_ready_to_sleep(pgdat, reclaim_order, highest_zone)) {
        node_skip_hints_reset(pgdat);
        kcompactd_wake(pgdat, alloc_order, highest_zone);
        remaining = schedule_timeout(HZ / 10);
        if (remaining) {
            // Woken early. kswapd_main has cleared the request fields, so the old zone goes back
            // if no new one was asked for, and the old order unless a higher one was.
            pgdat->kswapd_highest_zoneidx = kswapd_request_zone(pgdat, highest_zone);
            if (pgdat->kswapd_order < reclaim_order)
                pgdat->kswapd_order = reclaim_order;
        }
        finish_wait(&kswapd_wait, &w);
        prepare_to_wait(&kswapd_wait, &w, TASK_INTERRUPTIBLE);
    }
    if (!remaining && kswapd_ready_to_sleep(pgdat, reclaim_order, highest_zone)) {
        if (!kthread_should_stop())
            schedule();
    } else {
        count_vm_event(remaining ? KSWAPD_LOW_WMARK_HIT_QUICKLY : KSWAPD_HIGH_WMARK_HIT_QUICKLY);
    }
    finish_wait(&kswapd_wait, &w);
}

static int kswapd_main(void *arg)
{
    pglist_data *pgdat = static_cast<pglist_data *>(arg);
    task_struct *t = get_current();
    t->flags |= PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD;
    pgdat->kswapd_order = 0;
    pgdat->kswapd_highest_zoneidx = MAX_NR_ZONES;
    int highest_zone = MAX_NR_ZONES - 1;
    for (;;) {
        int alloc_order = pgdat->kswapd_order;
        int reclaim_order = alloc_order;
        highest_zone = kswapd_request_zone(pgdat, highest_zone);
    sleep:
        kswapd_try_to_sleep(pgdat, alloc_order, reclaim_order, highest_zone);
        alloc_order = pgdat->kswapd_order;
        highest_zone = kswapd_request_zone(pgdat, highest_zone);
        // The fields are cleared once copied, so that requests made during the balancing show up
        // as new ones.
        pgdat->kswapd_order = 0;
        pgdat->kswapd_highest_zoneidx = MAX_NR_ZONES;
        if (kthread_should_stop())
            break;
        reclaim_order = kswapd_balance(pgdat, alloc_order, highest_zone);
        // The higher order was given up, so kswapd tries to sleep on the lower one, while
        // alloc_order still goes to kcompactd for the contiguous pages.
        if (reclaim_order < alloc_order)
            goto sleep;
    }
    t->flags &= ~(PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD);
    return 0;
}

int kswapd_start(int nid)
{
    pglist_data *pgdat = NODE_DATA(nid);
    if (kswapd_node.task)
        return 0;
    task_struct *t = kthread_create_on_node(kswapd_main, pgdat, NUMA_NO_NODE, "kswapd%d", nid);
    if (IS_ERR(t)) {
        BUG_ON(system_state < SYSTEM_RUNNING);
        pr_err("vmscan: Failed to start kswapd on node %d\n", nid);
        return (int)PTR_ERR(t);
    }
    kswapd_node.task = t;
    wake_up_process(t);
    return 0;
}

static int kswapd_setup()
{
    const int ret = page_cluster_setup();
    if (ret)
        return ret;
    (void)kswapd_start(0);
    return 0;
}
device_startup_call(kswapd_setup);

// --- Single pages for mlock, advice and invalidation ---

int isolate_lru_page(page *p)
{
    // The whole compound page is isolated through its head even when a tail is passed, which only
    // brings a warning.
    if (PageTail(p) && __printk_ratelimit(__func__))
        pr_warn("trying to isolate tail page\n");
    page *head = compound_head(p);
    int ret = -EBUSY;
    if (PageLRU(head)) {
        pglist_data *pgdat = &contig_page_data;
        unsigned long flags;
        spin_lock_irqsave(&pgdat->lru_lock, flags);
        if (PageLRU(head)) {
            get_page(head);
            ClearPageFlag(head, PG_lru);
            lru_page_del(head, page_memcg_lruvec(head, &contig_page_data), page_lru(head));
            ret = 0;
        }
        spin_unlock_irqrestore(&pgdat->lru_lock, flags);
    }
    return ret;
}

// Ends an isolation: put_page drops the reference that isolating the page took, so the caller must
// not touch the page afterwards. lru_putback_isolated lets go of lru_lock before calling this.
void page_return_to_lru(page *p)
{
    lru_cache_add(p);
    put_page(p);
}

void check_move_unevictable_pages(pagevec *pvec)
{
    pglist_data *pgdat = &contig_page_data;
    unsigned long scanned = 0, rescued = 0;
    unsigned long flags;
    spin_lock_irqsave(&pgdat->lru_lock, flags);
    for (unsigned i = 0; i < pvec->nr; i++) {
        page *p = pvec->pages[i];
        scanned++;
        if (!PageLRU(p) || !PageFlag(p, PG_unevictable) || !page_evictable(p))
            continue;
        lruvec *lv = page_memcg_lruvec(p, &contig_page_data);
        // The page leaves the unevictable list before the flag is cleared, so that flag and list
        // agree at each step; it then joins the inactive list of its kind.
        lru_page_del(p, lv, LRU_UNEVICTABLE);
        ClearPageFlag(p, PG_unevictable);
        lru_page_add(p, lv, page_lru_base_type(p));
        rescued++;
    }
    spin_unlock_irqrestore(&pgdat->lru_lock, flags);
    count_vm_events(UNEVICTABLE_PGS_RESCUED, rescued);
    count_vm_events(UNEVICTABLE_PGS_SCANNED, scanned);
}

// --- Taking a clean page out of its mapping ---

int mapping_drop_page(address_space *mapping, page *p, bool reclaimed, mem_cgroup *target)
{
    BUG_ON(!PageFlag(p, PG_locked));
    BUG_ON(mapping != page_mapping(p));
    return drop_from_mapping(mapping, p, reclaimed, target);
}

// Detaches a clean page that only the caller and the cache hold, leaving no eviction record. On 1
// the caller owns the page with one reference; on 0 the page is still in its mapping.
int page_detach_from_mapping(address_space *mapping, page *p)
{
    if (!mapping_drop_page(mapping, p, false, nullptr))
        return 0;
    // The count was left frozen at 0. The cache's reference is gone for good, and only the
    // caller's is put back.
    atomic_set(&p->_refcount, 1);
    return 1;
}

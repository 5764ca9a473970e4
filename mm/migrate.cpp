// Page migration: an isolated page's mappings become migration entries,
// its cache slot, state, charge and data move to a new page, and the entries
// are rebuilt to name the new page. Compaction supplies the new pages.
#include <morvu/migrate.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/mm_types.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mmap.h>
#include <morvu/mmzone.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/rmap.h>
#include <morvu/swap.h>
#include <morvu/swapops.h>
#include <morvu/writeback.h>
#include <morvu/backing-dev.h>
#include <morvu/memcontrol.h>
#include <morvu/xarray.h>
#include <morvu/irqflags.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include "memory_internal.h"
#include "vmscan_internal.h"
#include "migrate_internal.h"

namespace {

// Driver pages reuse the reclaim bit as their isolated mark.
constexpr unsigned PG_isolated = PG_reclaim;
constexpr int migrate_passes = 10;


bool in_swap_cache(const page *pg) { return PageFlag(pg, PG_swapbacked) && PageFlag(pg, PG_owner_priv_1); }

bool ref_get_unless_zero(page *pg)
{
    int c = page_ref_count(pg);
    do {
        if (c == 0)
            return false;
    } while (!__atomic_compare_exchange_n(&pg->_refcount.counter, &c, c + 1, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    return true;
}

bool ref_freeze(page *pg, int expected) { return atomic_cmpxchg(&pg->_refcount, expected, 0) == expected; }

void isolated_count_sub(page *pg)
{
    mod_node_page_state(&contig_page_data, PageFlag(pg, PG_swapbacked) ? NR_ISOLATED_ANON : NR_ISOLATED_FILE, -1);
}

// --- Restoring migration entries ---

bool restore_one(page *cur, vm_area_struct *vma, unsigned long address, void *arg)
{
    page *old = static_cast<page *>(arg);
    page_vma_walk pvmw = {old, vma, address, nullptr, nullptr, nullptr, PAGE_WALK_SYNC | PAGE_WALK_MIGRATION};
    while (page_vma_walk_next(&pvmw)) {
        page *target = cur + ((pvmw.address - address) >> PAGE_SHIFT);
        get_page(target);
        const swap_entry entry = pte_to_swp_entry(*pvmw.pte);
        pte_t e = pfn_pte(page_to_pfn(target), vma->vm_page_prot) & ~(pte_t)_PAGE_ACCESSED;
        if (is_writable_migration_entry(entry) && (vma->vm_flags & VM_WRITE))
            e |= _PAGE_RW;
        ppc_pte_sync_icache(vma->vm_mm, pvmw.address, pvmw.pte, e);
        if (page_is_anon(target))
            page_add_anon_rmap(target, vma, pvmw.address, false);
        else
            page_add_file_rmap(target, false);
        if (vma->vm_flags & VM_LOCKED)
            mlock_vma_page(target);
    }
    return true;
}

// Points every migration entry of old at cur (old itself after a failure).
void restore_migration_entries(page *cur, page *old)
{
    rmap_walk_control rwc = {old, restore_one, nullptr, nullptr, nullptr};
    if (!page_is_anon(cur)) {
        rmap_walk_file(cur, &rwc, false);
        return;
    }
    // The page is mapped nowhere now, so the family comes from the mapping
    // word; the mover's pin keeps it alive.
    anon_vma *av = reinterpret_cast<anon_vma *>(reinterpret_cast<unsigned long>(cur->mapping) - PAGE_MAPPING_ANON);
    down_read(&av->root->rwsem);
    rmap_walk_anon(cur, &rwc, true);
    up_read(&av->root->rwsem);
}

// --- Moving a page whose mapping has no migratepage ---

int writeout(address_space *mapping, page *pg)
{
    if (!mapping->a_ops || !mapping->a_ops->writepage)
        return -EINVAL;
    if (!clear_page_dirty_for_io(pg))
        return -EAGAIN;
    // The page goes out with its mappings back in place; the write unlocks it.
    restore_migration_entries(pg, pg);
    writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = 1;
    wbc.range_start = 0;
    wbc.range_end = (loff_t)(~0ull >> 1);
    wbc.for_reclaim = true;
    const int rc = mapping->a_ops->writepage(pg, &wbc);
    if (rc != AOP_WRITEPAGE_ACTIVATE)
        lock_page(pg);
    return rc < 0 ? -EIO : -EAGAIN;
}

int fallback_migrate_page(address_space *mapping, page *newpage, page *pg, int mode)
{
    if (PageFlag(pg, PG_dirty)) {
        if (mode != MIGRATE_SYNC && mode != MIGRATE_SYNC_NO_COPY)
            return -EBUSY;
        return writeout(mapping, pg);
    }
    if (page_has_private(pg) && !try_to_release_page(pg, GFP_KERNEL))
        return mode == MIGRATE_SYNC ? -EAGAIN : -EBUSY;
    return migrate_page(mapping, newpage, pg, mode);
}

int move_to_new_page(page *newpage, page *pg, int mode)
{
    const bool driver = page_movable_tagged(pg);
    address_space *mapping = page_mapping(pg);
    int rc;
    if (!driver) {
        if (!mapping)
            rc = migrate_page(mapping, newpage, pg, mode);
        else if (mapping->a_ops && mapping->a_ops->migratepage)
            rc = mapping->a_ops->migratepage(mapping, newpage, pg, mode);
        else
            rc = fallback_migrate_page(mapping, newpage, pg, mode);
    } else if (!PageMovable(pg)) {
        // The driver let the page go meanwhile: nothing is left to move.
        ClearPageFlag(pg, PG_isolated);
        return 0;
    } else {
        rc = mapping->a_ops->migratepage(mapping, newpage, pg, mode);
        WARN_ON_ONCE(rc == 0 && !PageFlag(pg, PG_isolated));
    }
    if (rc == 0) {
        if (driver)
            ClearPageFlag(pg, PG_isolated);
        // Anonymous and driver pages keep theirs until they are freed.
        if (!(reinterpret_cast<unsigned long>(pg->mapping) & PAGE_MAPPING_FLAGS))
            pg->mapping = nullptr;
        flush_dcache_page(newpage);
    }
    return rc;
}

// Both pages unlocked on entry and exit. On success the new page is on
// its way to an LRU list (or, for a driver page, released to its driver).
int unmap_and_move_locked(page *pg, page *newpage, bool force, int mode)
{
    int rc = -EAGAIN;
    bool was_mapped = false;
    anon_vma *av = nullptr;
    const bool driver = page_movable_tagged(pg);

    if (!trylock_page(pg)) {
        if (!force || mode == MIGRATE_ASYNC)
            return rc;
        // A task that is itself reclaiming may hold the lock it would wait on.
        if (get_current()->flags & PF_MEMALLOC)
            return rc;
        lock_page(pg);
    }
    if (PageFlag(pg, PG_writeback)) {
        if (mode != MIGRATE_SYNC && mode != MIGRATE_SYNC_NO_COPY) {
            rc = -EBUSY;
            goto out_unlock;
        }
        if (!force)
            goto out_unlock;
        wait_on_page_bit(pg, PG_writeback);
    }
    // The family must outlive the unmapping, whose last entry may free it.
    if (page_is_anon(pg))
        av = page_get_anon_vma(pg);
    if (!trylock_page(newpage))
        goto out_unlock;
    if (driver) {
        rc = move_to_new_page(newpage, pg, mode);
        goto out_unlock_both;
    }
    if (!pg->mapping) {
        // Truncated with buffers left: free them and let the page go.
        if (page_has_private(pg))
            (void)try_to_free_buffers(pg);
        goto out_unlock_both;
    }
    if (page_mapped(pg)) {
        (void)page_unmap_all_ptes(pg, TTU_MIGRATION | TTU_IGNORE_MLOCK);
        was_mapped = true;
    }
    if (!page_mapped(pg))
        rc = move_to_new_page(newpage, pg, mode);
    if (was_mapped)
        restore_migration_entries(rc == 0 ? newpage : pg, pg);
out_unlock_both:
    unlock_page(newpage);
out_unlock:
    if (av)
        put_anon_vma(av);
    unlock_page(pg);
    if (rc == 0) {
        if (driver)
            put_page(newpage);
        else
            page_return_to_lru(newpage);
    }
    return rc;
}

void put_back_driver_page(page *pg)
{
    lock_page(pg);
    if (PageMovable(pg)) {
        address_space *mapping = page_mapping(pg);
        mapping->a_ops->putback_page(pg);
    }
    ClearPageFlag(pg, PG_isolated);
    unlock_page(pg);
    put_page(pg);
}

// One page of the list: moved, retried later (-EAGAIN, still listed), or
// failed and put back.
int unmap_and_move(new_page_fn get_new_page, free_page_fn put_new_page, unsigned long priv, page *pg, bool force,
                   int mode, int reason)
{
    int rc = 0;
    page *newpage = nullptr;
    const bool driver = page_movable_tagged(pg);
    if (page_ref_count(pg) == 1) {
        // Freed while isolated: only our reference is left.
        ClearPageFlag(pg, PG_active);
        ClearPageFlag(pg, PG_unevictable);
        if (unlikely(driver)) {
            lock_page(pg);
            if (!PageMovable(pg))
                ClearPageFlag(pg, PG_isolated);
            unlock_page(pg);
        }
    } else {
        newpage = get_new_page(pg, priv);
        if (!newpage)
            return -ENOMEM;
        rc = unmap_and_move_locked(pg, newpage, force, mode);
    }
    if (rc != -EAGAIN) {
        list_del(&pg->lru);
        if (!driver)
            isolated_count_sub(pg);
    }
    if (rc == 0) {
        // The memory-failure caller keeps its reference on the old page.
        if (reason != MR_MEMORY_FAILURE)
            put_page(pg);
        return 0;
    }
    if (rc != -EAGAIN) {
        if (!driver)
            page_return_to_lru(pg);
        else
            put_back_driver_page(pg);
    }
    if (put_new_page)
        put_new_page(newpage, priv);
    else
        put_page(newpage);
    return rc;
}

} // namespace

// --- The cache slot and the page state ---

int migrate_page_move_mapping(address_space *mapping, page *newpage, page *pg, int extra_count)
{
    const int expected = expected_refs(mapping, pg) + extra_count;
    if (!mapping) {
        if (page_ref_count(pg) != expected)
            return -EAGAIN;
        newpage->index = pg->index;
        newpage->mapping = pg->mapping;
        if (PageFlag(pg, PG_swapbacked))
            SetPageFlag(newpage, PG_swapbacked);
        return 0;
    }
    zone *oldzone = page_zone(pg), *newzone = page_zone(newpage);
    irq_save_guard irq;
    const unsigned long slot = in_swap_cache(pg) ? swp_offset(swap_entry{(u32)pg->private_}) : pg->index;
    XA_STATE(xas, &mapping->i_pages, slot);
    mapping_set_update(&xas, mapping);
    if (page_ref_count(pg) != expected || xas_load(&xas) != pg)
        return -EAGAIN;
    // Lookups that take a speculative reference now fail and retry.
    if (!ref_freeze(pg, expected))
        return -EAGAIN;
    newpage->index = pg->index;
    newpage->mapping = pg->mapping;
    get_page(newpage); // the cache's reference
    if (PageFlag(pg, PG_swapbacked)) {
        SetPageFlag(newpage, PG_swapbacked);
        if (PageFlag(pg, PG_owner_priv_1)) {
            SetPageFlag(newpage, PG_owner_priv_1);
            newpage->private_ = pg->private_;
        }
    }
    const bool dirty = PageFlag(pg, PG_dirty);
    if (dirty) {
        ClearPageFlag(pg, PG_dirty);
        SetPageFlag(newpage, PG_dirty);
    }
    xas_store(&xas, newpage);
    atomic_set(&pg->_refcount, expected - 1);
    // Node counters stay: there is one node. The zone's pending writes move.
    if (oldzone != newzone && dirty && mapping_can_writeback(mapping)) {
        mod_zone_page_state(oldzone, NR_ZONE_WRITE_PENDING, -1);
        mod_zone_page_state(newzone, NR_ZONE_WRITE_PENDING, 1);
    }
    return 0;
}

void migrate_page_states(page *newpage, page *pg)
{
    static constexpr unsigned copied_first[] = {PG_error, PG_referenced, PG_uptodate};
    for (unsigned bit : copied_first)
        if (PageFlag(pg, bit))
            SetPageFlag(newpage, bit);
    if (PageFlag(pg, PG_active)) {
        ClearPageFlag(pg, PG_active);
        SetPageFlag(newpage, PG_active);
    } else if (PageFlag(pg, PG_unevictable)) {
        ClearPageFlag(pg, PG_unevictable);
        SetPageFlag(newpage, PG_unevictable);
    }
    static constexpr unsigned copied_next[] = {PG_workingset, PG_owner_priv_1, PG_mappedtodisk, PG_dirty};
    for (unsigned bit : copied_next)
        if (PageFlag(pg, bit))
            SetPageFlag(newpage, bit);
    if (PageFlag(pg, PG_swapbacked))
        ClearPageFlag(pg, PG_owner_priv_1);
    ClearPageFlag(pg, PG_private);
    pg->private_ = 0;
    // Wakes anyone waiting on the new page's writeback.
    if (PageFlag(newpage, PG_writeback))
        end_page_writeback(newpage);
    // Read-ahead shares its bit with reclaim, which ending writeback clears.
    if (PageFlag(pg, PG_reclaim))
        SetPageFlag(newpage, PG_reclaim);
    memcg_migrate_charge(pg, newpage);
}

void migrate_page_copy(page *newpage, page *pg)
{
    memcpy(page_address(newpage), page_address(pg), PAGE_SIZE);
    migrate_page_states(newpage, pg);
}

int migrate_page(address_space *mapping, page *newpage, page *pg, int mode)
{
    BUG_ON(PageFlag(pg, PG_writeback));
    const int rc = migrate_page_move_mapping(mapping, newpage, pg, 0);
    if (rc)
        return rc;
    if (mode != MIGRATE_SYNC_NO_COPY)
        migrate_page_copy(newpage, pg);
    else
        migrate_page_states(newpage, pg);
    return 0;
}

// --- The list ---

int migrate_page_list(list_head *from, new_page_fn get_new_page, free_page_fn put_new_page, unsigned long priv,
                      int mode, int reason)
{
    task_struct *t = get_current();
    const bool set_swapwrite = !(t->flags & PF_SWAPWRITE);
    if (set_swapwrite)
        t->flags |= PF_SWAPWRITE;
    int retry = 1, failed = 0, succeeded = 0;
    for (int pass = 0; pass < migrate_passes && retry; pass++) {
        retry = 0;
        page *pg, *next;
        list_for_each_entry_safe(pg, next, from, lru)
        {
            cond_resched();
            const int rc = unmap_and_move(get_new_page, put_new_page, priv, pg, pass > 2, mode, reason);
            if (rc == 0) {
                succeeded++;
            } else if (rc == -EAGAIN) {
                retry++;
            } else if (rc == -ENOMEM) {
                failed++;
                retry = 0;
                count_vm_events(PGMIGRATE_SUCCESS, (unsigned long)succeeded);
                count_vm_events(PGMIGRATE_FAIL, (unsigned long)failed);
                if (set_swapwrite)
                    t->flags &= ~PF_SWAPWRITE;
                return -ENOMEM;
            } else {
                failed++;
            }
        }
    }
    failed += retry;
    count_vm_events(PGMIGRATE_SUCCESS, (unsigned long)succeeded);
    count_vm_events(PGMIGRATE_FAIL, (unsigned long)failed);
    if (set_swapwrite)
        t->flags &= ~PF_SWAPWRITE;
    return failed;
}

// --- Driver-movable pages ---

int movable_page_isolate(page *pg, unsigned int mode)
{
    if (!ref_get_unless_zero(pg))
        return -EBUSY;
    if (!page_movable_tagged(pg) || !trylock_page(pg)) {
        put_page(pg);
        return -EBUSY;
    }
    if (PageMovable(pg) && !PageFlag(pg, PG_isolated)) {
        address_space *mapping = page_mapping(pg);
        if (mapping->a_ops->isolate_page(pg, mode)) {
            WARN_ON_ONCE(PageFlag(pg, PG_isolated));
            SetPageFlag(pg, PG_isolated);
            unlock_page(pg);
            return 0;
        }
    }
    unlock_page(pg);
    put_page(pg);
    return -EBUSY;
}

void movable_pages_put_back(list_head *l)
{
    page *pg, *next;
    list_for_each_entry_safe(pg, next, l, lru)
    {
        list_del(&pg->lru);
        if (page_movable_tagged(pg)) {
            put_back_driver_page(pg);
        } else {
            isolated_count_sub(pg);
            page_return_to_lru(pg);
        }
    }
}

int migrate_prepare_drain()
{
    lru_drain_local();
    return 0;
}

// --- Faults that meet a migration entry ---

void migration_entry_wait(mm_struct *, unsigned long *pmd, unsigned long addr)
{
    page *pg;
    {
        irq_save_guard ptl;
        if (!*pmd)
            return;
        const pte_t e = *pte_offset(pmd, addr);
        if (!is_swap_pte(e))
            return;
        const swap_entry entry = pte_to_swp_entry(e);
        if (!is_migration_entry(entry))
            return;
        pg = compound_head(pfn_to_page(migration_entry_to_pfn(entry)));
        BUG_ON(!PageLocked(pg));
        // A page already on its way out: the fault retries.
        if (!ref_get_unless_zero(pg))
            return;
    }
    page_put_and_wait_unlocked(pg);
}

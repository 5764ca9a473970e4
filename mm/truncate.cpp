// Taking pages out of the page cache: truncation (every page of a range,
// waiting for locks and writeback), strict invalidation (every page, or
// -EBUSY) and opportunistic invalidation (only clean, unmapped, idle pages).
#include <morvu/pagemap.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/irqflags.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/page_alloc.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/swap.h>
#include <morvu/writeback.h>

// Walks page-cache ranges in vectors of up to PAGEVEC_SIZE slots, each a page or a value entry,
// which is no page and must not be locked or released as one. Truncation makes a quick pass over
// idle pages, zeroes the partial edge pages, then rescans until the range is empty. The
// invalidation walks take their end index as inclusive, while truncation's end index is exclusive.
// The walks test a page's mapping only under the page lock, since the page may leave the cache
// before that. The inode-level functions take down user mappings before the pages go.
static void page_invalidate_private(page *pg, unsigned offset, unsigned length)
{
    address_space *mapping = page_mapping(pg);
    if (mapping && mapping->a_ops && mapping->a_ops->invalidatepage)
        mapping->a_ops->invalidatepage(pg, offset, length);
    else
        block_invalidatepage(pg, offset, length);
}

static bool page_has_private(const page *pg)
{
    return PageFlag(pg, PG_private) || PageFlag(pg, PG_private_2);
}

// Both truncation passes call this with the page locked and no writeback running. Unmapping comes
// first, so that no user mapping dirties the page while its private data goes.
static void truncate_page_cleanup(page *pg)
{
    if (page_mapped(pg))
        unmap_mapping_single_page(pg);
    if (page_has_private(pg))
        page_invalidate_private(pg, 0, PAGE_SIZE);
    // After the private data: some file systems dirty the page again there.
    __cancel_dirty_page(pg);
    ClearPageFlag(pg, PG_mappedtodisk);
}

// Clears a value entry if its slot still holds it (tree lock held).
static void clear_value_entry(address_space *mapping, unsigned long index, void *entry)
{
    XA_STATE(xas, &mapping->i_pages, index);
    mapping_set_update(&xas, mapping);
    // The slot may have changed since the vector was filled; storing null over a page read in
    // meanwhile would lose it and make the count wrong.
    if (xas_load(&xas) != entry)
        return;
    xas_store(&xas, nullptr);
    mapping->nrexceptional--;
}

// Clears values below end and squeezes all values out of the vector, so the rest can be released
// as pages. Values at or past end stay in the tree. A vector of page, value, page ends with nr 2;
// indices is not squeezed and no longer matches the slots.
static void truncate_value_entries(address_space *mapping, pagevec *pvec, unsigned long *indices,
                                   unsigned long end)
{
    unsigned i = 0;
    while (i < pagevec_count(pvec) && !xa_is_value(pvec->pages[i]))
        i++;
    if (i == pagevec_count(pvec))
        return;
    const bool lock = indices[i] < end;
    unsigned long flags = lock ? arch_local_irq_save() : 0;
    unsigned j = i;
    for (; i < pagevec_count(pvec); i++) {
        page *pg = pvec->pages[i];
        if (!xa_is_value(pg)) {
            pvec->pages[j++] = pg;
            continue;
        }
        if (indices[i] >= end)
            continue;
        clear_value_entry(mapping, indices[i], pg);
    }
    if (lock)
        arch_local_irq_restore(flags);
    pvec->nr = (u8)j;
}

static void truncate_values_unless_shmem(address_space *mapping, pagevec *pvec, unsigned long *indices,
                                         unsigned long end)
{
    if (!mapping_is_shmem(mapping))
        truncate_value_entries(mapping, pvec, indices, end);
    else
        pagevec_drop_value_entries(pvec); // they hold no reference to release
}

// Cleanup must precede removal, because page_invalidate_private finds the file system's hook
// through the page's mapping. A page that has left the mapping is not touched.
int page_cache_truncate_one(address_space *mapping, page *pg)
{
    if (pg->mapping != mapping)
        return -EIO;
    truncate_page_cleanup(pg);
    delete_from_page_cache(pg);
    return 0;
}

// Zeroes [from, to) of an edge page and drops its private data there.
static void truncate_partial_page(address_space *mapping, unsigned long index, unsigned from, unsigned to)
{
    page *pg = pagecache_get_page(mapping, index, cache_get_lock, 0);
    if (!pg)
        return;
    wait_on_page_writeback(pg);
    memset(static_cast<char *>(page_address(pg)) + from, 0, to - from);
    flush_dcache_page(pg);
    if (page_has_private(pg))
        page_invalidate_private(pg, from, to - from);
    unlock_page(pg);
    put_page(pg);
}

// lend is the last byte removed, or -1 for no end. With 4096-byte pages, bytes 100 to 12487 give
// start 1, end 3, partial_start 100 and partial_end 200: pages 1 and 2 go, page 0 is zeroed from
// byte 100 and page 3 up to byte 200.
void truncate_inode_pages_range(address_space *mapping, loff_t lstart, loff_t lend)
{
    if (mapping->nrpages == 0 && mapping->nrexceptional == 0)
        return;
    const unsigned partial_start = (unsigned)(lstart & (PAGE_SIZE - 1));
    unsigned partial_end = (unsigned)((lend + 1) & (PAGE_SIZE - 1));
    const unsigned long start = (unsigned long)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
    // Without the separate case for -1, lend + 1 would be 0 and the range empty.
    const unsigned long end = lend == -1 ? ~0ul : (unsigned long)((lend + 1) >> PAGE_SHIFT);

    pagevec pvec, locked;
    unsigned long indices[PAGEVEC_SIZE];
    pagevec_init(&pvec);
    unsigned long index = start;
    while (index < end && pagevec_fill_entries(&pvec, mapping, index, (unsigned)min(end - index, (unsigned long)PAGEVEC_SIZE), indices)) {
        pagevec_init(&locked);
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            page *pg = pvec.pages[i];
            index = indices[i];
            if (index >= end)
                break;
            if (xa_is_value(pg))
                continue;
            // This pass never waits for a page: one that is locked or under writeback is left to
            // the second pass.
            if (!trylock_page(pg))
                continue;
            WARN_ON(pg->index != index);
            if (PageFlag(pg, PG_writeback) || pg->mapping != mapping) {
                unlock_page(pg);
                continue;
            }
            pagevec_add(&locked, pg);
        }
        for (unsigned i = 0; i < pagevec_count(&locked); i++)
            truncate_page_cleanup(locked.pages[i]);
        page_cache_remove_batch(mapping, &locked);
        for (unsigned i = 0; i < pagevec_count(&locked); i++)
            unlock_page(locked.pages[i]);
        truncate_values_unless_shmem(mapping, &pvec, indices, end);
        pagevec_release(&pvec);
        cond_resched();
        index++;
    }

    if (partial_start) {
        unsigned top = PAGE_SIZE;
        // Both edges lie in one page. Bytes 100 to 199 give start 1, end 0 and partial_end 200:
        // page 0 is zeroed from 100 to 200, and clearing partial_end stops the next step from
        // zeroing it from byte 0.
        if (start > end) {
            top = partial_end;
            partial_end = 0;
        }
        truncate_partial_page(mapping, start - 1, partial_start, top);
    }
    if (partial_end)
        truncate_partial_page(mapping, end, 0, partial_end);
    if (start >= end)
        return;

    index = start;
    for (;;) {
        cond_resched();
        if (!pagevec_fill_entries(&pvec, mapping, index, (unsigned)min(end - index, (unsigned long)PAGEVEC_SIZE), indices)) {
            // Only an empty scan that began at start ends the loop; after a later one the walk
            // starts over, as pages may have been added behind it.
            if (index == start)
                break;
            index = start;
            continue;
        }
        if (index == start && indices[0] >= end) {
            pagevec_drop_value_entries(&pvec);
            pagevec_release(&pvec);
            break;
        }
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            page *pg = pvec.pages[i];
            index = indices[i];
            // The index++ at the end of the loop turns start - 1 into start, even for start 0,
            // where the unsigned value wraps down and back.
            if (index >= end) {
                // Something came back behind us: walk the range again.
                index = start - 1;
                break;
            }
            if (xa_is_value(pg))
                continue;
            lock_page(pg);
            WARN_ON(pg->index != index);
            wait_on_page_writeback(pg);
            (void)page_cache_truncate_one(mapping, pg);
            unlock_page(pg);
        }
        truncate_values_unless_shmem(mapping, &pvec, indices, end);
        pagevec_release(&pvec);
        index++;
    }
}

void truncate_inode_pages(address_space *mapping, loff_t lstart)
{
    truncate_inode_pages_range(mapping, lstart, (loff_t)-1);
}

void truncate_inode_pages_final(address_space *mapping)
{
    set_bit(mapping_flag_exiting, &mapping->flags);
    // Page count first: reclaim raises the value count before it drops the
    // page count.
    const unsigned long nrpages = READ_ONCE(mapping->nrpages);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    // If the page count was already lowered, the fence makes the raised value count visible here,
    // so an entry turning from page to value is not missed by both reads.
    const unsigned long nrexceptional = READ_ONCE(mapping->nrexceptional);
    if (nrpages || nrexceptional) {
        // An empty pass through the tree lock: changes begun before the flag
        // was visible have finished.
        irq_save_guard irq;
    }
    truncate_inode_pages(mapping, 0);
}

static unsigned long invalidate_one_page(page *pg)
{
    address_space *mapping = page_mapping(pg);
    if (!mapping)
        return 0;
    if (PageFlag(pg, PG_dirty) || PageFlag(pg, PG_writeback))
        return 0;
    if (page_mapped(pg))
        return 0;
    // Fails for a swap-cache page, for which page_mapping returns the swap address space instead
    // of pg->mapping.
    if (pg->mapping != mapping)
        return 0;
    // The one test with a side effect comes last, so private data is not dropped from a page that
    // stays for a reason above.
    if (page_has_private(pg) && !try_to_release_page(pg, 0))
        return 0;
    return (unsigned long)page_detach_from_mapping(mapping, pg);
}

// Clears the value entries of a gathered vector that are at most last.
static void clear_values_in(address_space *mapping, pagevec *pvec, unsigned long *indices, unsigned i)
{
    if (mapping_is_shmem(mapping))
        return;
    irq_save_guard irq;
    clear_value_entry(mapping, indices[i], pvec->pages[i]);
}

static unsigned long invalidate_mapping_range_common(address_space *mapping, unsigned long start,
                                                     unsigned long end, unsigned long *nr_pagevec)
{
    pagevec pvec;
    unsigned long indices[PAGEVEC_SIZE];
    unsigned long count = 0, index = start;
    pagevec_init(&pvec);
    // The 1 is added after min: with index 0 and end ~0ul, end - index + 1 would wrap to 0,
    // whereas this asks for PAGEVEC_SIZE entries.
    while (index <= end &&
           pagevec_fill_entries(&pvec, mapping, index, (unsigned)min(end - index, (unsigned long)PAGEVEC_SIZE - 1) + 1, indices)) {
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            page *pg = pvec.pages[i];
            index = indices[i];
            if (index > end)
                break;
            if (xa_is_value(pg)) {
                clear_values_in(mapping, &pvec, indices, i);
                continue;
            }
            if (!trylock_page(pg))
                continue;
            WARN_ON(pg->index != index);
            const unsigned long ret = invalidate_one_page(pg);
            unlock_page(pg);
            if (!ret) {
                // It may wait in an LRU batch; reclaim should find it soon.
                page_queue_deactivate_file(pg);
                if (nr_pagevec)
                    (*nr_pagevec)++;
            }
            count += ret;
        }
        pagevec_drop_value_entries(&pvec);
        pagevec_release(&pvec);
        cond_resched();
        index++;
    }
    return count;
}

unsigned long invalidate_mapping_pages(address_space *mapping, unsigned long start, unsigned long end)
{
    return invalidate_mapping_range_common(mapping, start, end, nullptr);
}

// Adds to *nr_pagevec without clearing it, so the caller sets the start value. It counts pages
// that were locked here but stayed; pages whose lock was already taken are not included.
unsigned long invalidate_mapping_pages_counted(address_space *mapping, unsigned long start, unsigned long end,
                                               unsigned long *nr_pagevec)
{
    return invalidate_mapping_range_common(mapping, start, end, nr_pagevec);
}

// 0 when the page went, -EBUSY when it had to stay.
static int invalidate_complete_page2(address_space *mapping, page *pg)
{
    if (pg->mapping != mapping)
        return -EBUSY;
    // Releasing with GFP_KERNEL may sleep, so it comes before interrupts go off.
    if (page_has_private(pg) && !try_to_release_page(pg, GFP_KERNEL))
        return -EBUSY;
    {
        irq_save_guard irq;
        // Tested in the same interrupt-off section as the removal, so the page cannot become dirty
        // in between and lose data.
        if (PageFlag(pg, PG_dirty))
            return -EBUSY;
        page_cache_delete_locked(pg, nullptr);
    }
    if (mapping->a_ops && mapping->a_ops->freepage)
        mapping->a_ops->freepage(pg);
    put_page(pg);
    return 0;
}

// A failure does not stop the walk: the remaining pages are still tried and the last error is
// returned.
int invalidate_inode_pages2_range(address_space *mapping, unsigned long start, unsigned long end)
{
    if (mapping->nrpages == 0 && mapping->nrexceptional == 0)
        return 0;
    pagevec pvec;
    unsigned long indices[PAGEVEC_SIZE];
    int ret = 0;
    bool did_range_unmap = false;
    unsigned long index = start;
    pagevec_init(&pvec);
    while (index <= end &&
           pagevec_fill_entries(&pvec, mapping, index, (unsigned)min(end - index, (unsigned long)PAGEVEC_SIZE - 1) + 1, indices)) {
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            page *pg = pvec.pages[i];
            index = indices[i];
            if (index > end)
                break;
            if (xa_is_value(pg)) {
                clear_values_in(mapping, &pvec, indices, i);
                continue;
            }
            // The first mapped page takes down the mappings from its index to end in one call; a
            // later page needs unmapping by itself only if a fault has mapped it again.
            if (!did_range_unmap && page_mapped(pg)) {
                unmap_mapping_page_range(mapping, index, end - index + 1);
                did_range_unmap = true;
            }
            lock_page(pg);
            WARN_ON(pg->index != index);
            if (pg->mapping != mapping) {
                unlock_page(pg);
                continue;
            }
            wait_on_page_writeback(pg);
            if (page_mapped(pg))
                unmap_mapping_single_page(pg);
            BUG_ON(page_mapped(pg));
            int r = 0;
            // Without a launder_page hook r stays 0, and invalidate_complete_page2 refuses the
            // dirty page with -EBUSY.
            if (PageFlag(pg, PG_dirty) && pg->mapping == mapping && mapping->a_ops &&
                mapping->a_ops->launder_page)
                r = mapping->a_ops->launder_page(pg);
            if (!r)
                r = invalidate_complete_page2(mapping, pg);
            if (r < 0)
                ret = r;
            unlock_page(pg);
        }
        pagevec_drop_value_entries(&pvec);
        pagevec_release(&pvec);
        cond_resched();
        index++;
    }
    return ret;
}

int invalidate_inode_pages2(address_space *mapping)
{
    return invalidate_inode_pages2_range(mapping, 0, ~0ul);
}

// --- Inode-level truncation ---

void truncate_pagecache(inode *in, loff_t newsize)
{
    address_space *mapping = in->i_mapping;
    // Rounded up, so the page holding the new end stays mapped. With 4096-byte pages, newsize 5000
    // gives 8192, and truncation zeroes page 1 from byte 904.
    const loff_t holebegin = (newsize + (loff_t)PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
    unmap_mapping_range(mapping, holebegin, 0, 1);
    truncate_inode_pages(mapping, newsize);
    // Private copies may have been made while the pages went.
    unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(inode *in, loff_t newsize)
{
    const loff_t oldsize = in->i_size;
    // Stored before the other steps: pagecache_isize_extended warns when to is above i_size, and a
    // fault that reads the size during truncation finds the new one.
    in->i_size = newsize;
    if (newsize > oldsize)
        pagecache_isize_extended(in, oldsize, newsize);
    truncate_pagecache(in, newsize);
}

void truncate_pagecache_range(inode *in, loff_t lstart, loff_t lend)
{
    const u64 unmap_start = ((u64)lstart + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1);
    const u64 unmap_end = (((u64)lend + 1) & ~(u64)(PAGE_SIZE - 1)) - 1;
    // A hole punch keeps private copies.
    if (unmap_end > unmap_start)
        unmap_mapping_range(in->i_mapping, (s64)unmap_start, (s64)(1 + unmap_end - unmap_start), 0);
    truncate_inode_pages_range(in->i_mapping, lstart, lend);
}

void pagecache_isize_extended(inode *in, loff_t from, loff_t to)
{
    WARN_ON(to > in->i_size);
    const unsigned bsize = 1u << in->i_blkbits;
    if (from >= to || bsize == PAGE_SIZE)
        return;
    // Only a block boundary inside the old last page matters. With 1024-byte blocks and 4096-byte
    // pages, from 1500 and to 5000 give 2048, so page 0 is handled; from 3500 gives 4096, a page
    // boundary, and nothing needs doing.
    const loff_t rounded_from = (from + bsize - 1) & ~(loff_t)(bsize - 1);
    if (to <= rounded_from || !(rounded_from & (PAGE_SIZE - 1)))
        return;
    // Without a cached page there is nothing to write-protect. Dirtiness that page_mkclean takes
    // out of the page tables is moved to the page itself, or the data might not be written back.
    page *pg = find_lock_page(in->i_mapping, (unsigned long)(from >> PAGE_SHIFT));
    if (!pg)
        return;
    // The next write through a mapping faults, so the blocks past the old
    // size get allocated.
    if (page_mkclean(pg))
        (void)set_page_dirty(pg);
    unlock_page(pg);
    put_page(pg);
}

// -EIO stands for two cases: the inode is not a regular file, or the page no longer belongs to
// mapping.
int generic_error_remove_page(address_space *mapping, page *pg)
{
    if (!mapping)
        return -EINVAL;
    if (!S_ISREG(mapping->host->i_mode))
        return -EIO;
    return page_cache_truncate_one(mapping, pg);
}

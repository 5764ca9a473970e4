// Read-ahead: the window of pages read before they are asked for, ramped up
// while a reader stays sequential, and the batches that allocate, insert and
// submit the missing pages through the file system.
#include <morvu/pagemap.h>
#include <morvu/backing-dev.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/file_table.h>
#include <morvu/file_ra_init.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/sched.h>
#include <morvu/swap.h>
#include "filemap_deps.h"


#define RA_FORCED_CHUNK 512ul // 2 MB

void file_ra_state_init(file_ra_state *ra, address_space *mapping) { file_ra_state_init_inline(ra, mapping); }

unsigned long ra_initial_size(unsigned long req, unsigned long max)
{
    const unsigned long n = roundup_pow_of_two(req);
    if (n <= max / 32)
        return n * 4;
    if (n <= max / 4)
        return n * 2;
    return max;
}

unsigned long ra_next_size(unsigned long cur, unsigned long max)
{
    if (cur < max / 16)
        return 4 * cur;
    if (cur <= max / 2)
        return 2 * cur;
    return max;
}

page *readahead_page(readahead_request *rac)
{
    BUG_ON(rac->batch > rac->nr_pages);
    rac->nr_pages -= rac->batch;
    rac->index += rac->batch;
    if (!rac->nr_pages) {
        rac->batch = 0;
        return nullptr;
    }
    page *pg = static_cast<page *>(xa_load(&rac->mapping->i_pages, rac->index));
    BUG_ON(!pg || !PageLocked(pg));
    rac->batch = 1;
    return pg;
}

static void readahead_submit(readahead_request *rac, list_head *pages, bool skip)
{
    const address_space_operations *aops = rac->mapping->a_ops;
    if (rac->nr_pages) {
        if (aops->readahead) {
            aops->readahead(rac);
            while (page *pg = readahead_page(rac)) {
                unlock_page(pg);
                put_page(pg);
            }
        } else if (aops->readpages) {
            (void)aops->readpages(rac->filp, rac->mapping, pages, rac->nr_pages);
            put_pages_list(pages);
            rac->index += rac->nr_pages;
            rac->nr_pages = 0;
        } else {
            while (page *pg = readahead_page(rac)) {
                (void)aops->readpage(rac->filp, pg);
                put_page(pg);
            }
        }
        BUG_ON(!list_empty(pages));
        BUG_ON(rac->nr_pages);
    }
    if (skip)
        rac->index++;
}

void page_cache_ra_unbounded(readahead_request *rac, unsigned long nr_to_read, unsigned long lookahead)
{
    address_space *mapping = rac->mapping;
    const unsigned long index = rac->index;
    const gfp_t gfp = mapping->gfp_mask | __GFP_NORETRY | __GFP_NOWARN;
    LIST_HEAD(page_pool);
    task_struct *tsk = get_current();
    const unsigned int saved = tsk->flags & PF_MEMALLOC_NOFS;
    tsk->flags |= PF_MEMALLOC_NOFS;

    for (unsigned long i = 0; i < nr_to_read; i++) {
        BUG_ON(rac->index + rac->nr_pages != index + i);
        void *entry = xa_load(&mapping->i_pages, index + i);
        if (entry && !xa_is_value(entry)) {
            // Already cached: submit what precedes it and step over it.
            readahead_submit(rac, &page_pool, true);
            continue;
        }
        page *pg = alloc_page(gfp);
        if (!pg)
            break;
        if (mapping->a_ops->readpages) {
            pg->index = index + i;
            list_add(&pg->lru, &page_pool);
        } else if (add_to_page_cache_lru(pg, mapping, index + i, gfp) < 0) {
            put_page(pg);
            readahead_submit(rac, &page_pool, true);
            continue;
        }
        if (i == nr_to_read - lookahead)
            SetPageFlag(pg, PG_reclaim);
        rac->nr_pages++;
    }
    readahead_submit(rac, &page_pool, false);
    tsk->flags = (tsk->flags & ~PF_MEMALLOC_NOFS) | saved;
}

void readahead_bounded(readahead_request *rac, unsigned long nr_to_read, unsigned long lookahead)
{
    const loff_t isize = i_size_read(rac->mapping->host);
    if (isize == 0)
        return;
    const unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
    if (rac->index > end_index)
        return;
    if (nr_to_read > end_index - rac->index + 1)
        nr_to_read = end_index - rac->index + 1;
    page_cache_ra_unbounded(rac, nr_to_read, lookahead);
}

static bool mapping_can_read(const address_space *mapping)
{
    const address_space_operations *aops = mapping->a_ops;
    return aops && (aops->readpage || aops->readpages || aops->readahead);
}

void readahead_forced(readahead_request *rac, file_ra_state *ra, unsigned long nr_to_read)
{
    address_space *mapping = rac->mapping;
    if (!mapping_can_read(mapping))
        return;
    const unsigned long limit = max(mapping_backing_dev(mapping)->io_limit_pages, (unsigned long)ra->ra_pages);
    nr_to_read = min(nr_to_read, limit);
    unsigned long index = rac->index;
    while (nr_to_read) {
        const unsigned long chunk = min(nr_to_read, RA_FORCED_CHUNK);
        rac->index = index;
        readahead_bounded(rac, chunk, 0);
        index += chunk;
        nr_to_read -= chunk;
    }
}

void readahead_on_demand(readahead_request *rac, file_ra_state *ra, bool hit_readahead_marker,
                         unsigned long req_size)
{
    const unsigned long index = rac->index;
    unsigned long max_pages = ra->ra_pages;
    const unsigned long io_pages = mapping_backing_dev(rac->mapping)->io_limit_pages;
    if (req_size > max_pages && io_pages > max_pages)
        max_pages = min(req_size, io_pages);

    if (!index)
        goto initial;
    if (index == ra->start + ra->size - ra->async_size || index == ra->start + ra->size) {
        ra->start += ra->size;
        ra->size = (unsigned)ra_next_size(ra->size, max_pages);
        ra->async_size = ra->size;
        goto readit;
    }
    if (hit_readahead_marker) {
        // Interleaved readers: pick the window up from what is cached.
        const unsigned long start = page_cache_next_miss(rac->mapping, index + 1, max_pages);
        if (!start || start - index > max_pages)
            return;
        ra->start = start;
        ra->size = (unsigned)ra_next_size(start - index + req_size, max_pages);
        ra->async_size = ra->size;
        goto readit;
    }
    if (req_size > max_pages)
        goto initial;
    {
        const unsigned long prev_index = (unsigned long)((unsigned long long)ra->prev_pos >> PAGE_SHIFT);
        if (index - prev_index <= 1)
            goto initial;
    }
    {
        // How much of the file just before index is cached.
        unsigned long h = index - 1 - page_cache_prev_miss(rac->mapping, index - 1, max_pages);
        if (h <= req_size) {
            readahead_bounded(rac, req_size, 0);
            return;
        }
        if (h >= index)
            h *= 2;
        ra->start = index;
        ra->size = (unsigned)min(h + req_size, max_pages);
        ra->async_size = 1;
        goto readit;
    }

initial:
    ra->start = index;
    ra->size = (unsigned)ra_initial_size(req_size, max_pages);
    ra->async_size = ra->size > req_size ? ra->size - (unsigned)req_size : ra->size;

readit:
    // Reading would hit this window's own mark at once: take the next one too.
    if (index == ra->start && ra->size == ra->async_size) {
        const unsigned long add = ra_next_size(ra->size, max_pages);
        if (ra->size + add <= max_pages) {
            ra->async_size = (unsigned)add;
            ra->size += (unsigned)add;
        } else {
            ra->size = (unsigned)max_pages;
            ra->async_size = (unsigned)(max_pages >> 1);
        }
    }
    rac->index = ra->start;
    readahead_bounded(rac, ra->size, ra->async_size);
}

void page_cache_sync_ra(readahead_request *rac, file_ra_state *ra, unsigned long req_count)
{
    bool forced = rac->filp && (rac->filp->f_modebits & FMODE_RANDOM);
    if (!ra->ra_pages) {
        if (!rac->filp)
            return;
        req_count = 1;
        forced = true;
    }
    if (forced)
        readahead_forced(rac, ra, req_count);
    else
        readahead_on_demand(rac, ra, false, req_count);
}

void page_cache_async_ra(readahead_request *rac, file_ra_state *ra, page *pg, unsigned long req_count)
{
    if (!ra->ra_pages || PageFlag(pg, PG_writeback))
        return;
    ClearPageFlag(compound_head(pg), PG_reclaim);
    readahead_on_demand(rac, ra, true, req_count);
}

// A page whose insertion failed or whose batch stopped: its private data is
// invalidated as if it had been in the mapping, then it is dropped.
static void read_cache_pages_release(address_space *mapping, page *pg)
{
    if (PageFlag(pg, PG_private) || PageFlag(pg, PG_private_2)) {
        BUG_ON(!trylock_page(pg));
        pg->mapping = mapping;
        if (mapping->a_ops->invalidatepage)
            mapping->a_ops->invalidatepage(pg, 0, PAGE_SIZE);
        else
            block_invalidatepage(pg, 0, PAGE_SIZE);
        pg->mapping = nullptr;
        unlock_page(pg);
    }
    put_page(pg);
}

int read_cache_pages(address_space *mapping, list_head *pages, int (*filler)(void *, page *), void *data)
{
    const gfp_t gfp = mapping->gfp_mask | __GFP_NORETRY | __GFP_NOWARN;
    while (!list_empty(pages)) {
        page *pg = list_entry(pages->prev, page, lru);
        list_del(&pg->lru);
        if (add_to_page_cache_lru(pg, mapping, pg->index, gfp)) {
            read_cache_pages_release(mapping, pg);
            continue;
        }
        put_page(pg);
        const int ret = filler(data, pg);
        if (unlikely(ret)) {
            while (!list_empty(pages)) {
                page *rest = list_entry(pages->prev, page, lru);
                list_del(&rest->lru);
                read_cache_pages_release(mapping, rest);
            }
            return ret;
        }
    }
    return 0;
}

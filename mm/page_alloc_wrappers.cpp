// Wrappers around the page allocator: addresses instead of descriptors,
// exact-size allocations, page fragments, the release of reserved areas,
// zone fallback lists and the memory figures.
#include <morvu/page_alloc.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/string.h>
#include <morvu/kernel.h>
#include <morvu/irqflags.h>
#include <morvu/init.h>
#include "page_alloc_services.h"

// Offers the page allocator in handier forms and keeps the tables and figures it relies on. The
// exact-size calls take a power-of-two block, split it and give back the tail; the fragment calls
// cut one block into small buffers whose shared page count decides when it is freed or reused.
// Zone lists must be built before the memory figures, since zones_free_above_high walks them.
// Released reserved pages go through adjust_managed_page_count, which also resizes the zone's
// per-CPU lists.
static unsigned long zonelist_seq;

unsigned int get_order(unsigned long size)
{
    // Also catches size 0, for which size - 1 would wrap. Above one page, 4097 bytes give order 1,
    // and 12288 bytes give 2, a block of 16 KB.
    if (size <= PAGE_SIZE)
        return 0;
    return (unsigned int)mm_ilog2((size - 1) >> PAGE_SHIFT) + 1;
}

unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
    // The result is an address, so the page must have a permanent mapping; high memory is
    // therefore masked out.
    page *p = __alloc_pages_nodemask(gfp & ~__GFP_HIGHMEM, order, 0, nullptr);
    return p ? reinterpret_cast<unsigned long>(page_address(p)) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages(gfp | __GFP_ZERO, 0); }

void *exact_alloc_trim(unsigned long addr, unsigned int order, size_t size)
{
    if (!addr)
        return nullptr;
    unsigned long alloc_end = addr + (PAGE_SIZE << order);
    unsigned long used = addr + PAGE_ALIGN(size);
    // Only after the split does each page have its own reference and can be freed alone. For 20480
    // bytes, 8 pages are taken, 5 kept and 3 freed.
    split_page(virt_to_page(reinterpret_cast<void *>(addr)), order);
    for (; used < alloc_end; used += PAGE_SIZE)
        free_page(used);
    return reinterpret_cast<void *>(addr);
}

void *alloc_pages_exact(size_t size, gfp_t gfp)
{
    unsigned int order = get_order(size);
    // A compound page is held and freed as one unit, so its tail could not be given back.
    if (WARN_ON_ONCE(gfp & __GFP_COMP))
        gfp &= ~__GFP_COMP;
    unsigned long addr = __get_free_pages(gfp, order);
    return exact_alloc_trim(addr, order, size);
}

void *alloc_pages_exact_node(int nid, size_t size, gfp_t gfp)
{
    unsigned int order = get_order(size);
    if (WARN_ON_ONCE(gfp & __GFP_COMP))
        gfp &= ~__GFP_COMP;
    page *p = __alloc_pages_nodemask(gfp, order, nid < 0 ? 0 : nid, nullptr);
    if (!p)
        return nullptr;
    return exact_alloc_trim(reinterpret_cast<unsigned long>(page_address(p)), order, size);
}

void free_pages_exact(void *virt, size_t size)
{
    unsigned long addr = reinterpret_cast<unsigned long>(virt);
    // The size must round to the same number of pages as at allocation: the tail was freed then,
    // and a larger size would free pages of others.
    unsigned long end = addr + PAGE_ALIGN(size);
    for (; addr < end; addr += PAGE_SIZE)
        free_page(addr);
}

void free_contig_range(unsigned long pfn, unsigned long nr_pages)
{
    unsigned long count = 0;
    for (; nr_pages--; pfn++) {
        page *p = pfn_to_page(pfn);
        // Read before this function drops its own reference, so a count other than 1 means another
        // user. Such pages lose our reference too and are merely reported.
        count += page_ref_count(compound_head(p)) != 1;
        __free_pages(p, 0);
    }
    WARN(count != 0, "%lu pages are still in use!\n", count);
}

unsigned long reserved_area_free(void *start, void *end, int poison, const char *name)
{
    // Start rounds up and end rounds down, so that pages shared with neighbouring data stay
    // reserved: 0x1100 to 0x4f00 frees only 0x2000 and 0x3000.
    unsigned long s = PAGE_ALIGN(reinterpret_cast<unsigned long>(start));
    unsigned long e = reinterpret_cast<unsigned long>(end) & PAGE_MASK;
    unsigned long pages = 0;
    for (; s < e; s += PAGE_SIZE, pages++) {
        void *direct = reinterpret_cast<void *>(s);
        // The cast makes a negative poison huge, so -1 leaves the contents alone.
        if ((unsigned int)poison <= 0xff)
            memset(direct, poison, PAGE_SIZE);
        page *p = virt_to_page(direct);
        ClearPageFlag(p, PG_reserved);
        // A reserved page has to get one reference first, which __free_pages then drops to hand it
        // to the allocator.
        set_page_count(p, 1);
        __free_pages(p, 0);
        adjust_managed_page_count(p, 1);
    }
    if (pages && name)
        pr_info("Freeing %s memory: %ldK\n", name, (long)(pages << (PAGE_SHIFT - 10)));
    return pages;
}

// ---------------------------------------------------------------------------
// Page fragments: many small buffers cut from one 32 KB block, downwards
// from its end. The cache pre-charges references and hands them out from a
// private bias, so a fragment costs no atomic operation.

static page *frag_cache_refill(frag_cache *nc, gfp_t gfp)
{
    page *p = nullptr;
    // The large block is only a bonus: this try stays quiet, gives up early and keeps off the
    // reserves. The single page below uses the caller's own flags.
    gfp_t g = gfp | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
    p = __alloc_pages_nodemask(g, PAGE_FRAG_CACHE_MAX_ORDER, 0, nullptr);
    nc->size = p ? (u16)PAGE_FRAG_CACHE_MAX_SIZE : (u16)PAGE_SIZE;
    if (!p)
        p = __alloc_pages_nodemask(gfp, 0, 0, nullptr);
    // A null va after failure makes the next page_frag_alloc try a refill again.
    nc->va = p ? page_address(p) : nullptr;
    return p;
}

// Frees a fragment block whose last reference is gone.
static void frag_block_free(page *p)
{
    unsigned int order = compound_order(p);
    if (order == 0)
        page_free_to_pcp(p);
    else
        pages_free_to_buddy(p, order, FPI_NONE);
}

void __page_frag_cache_drain(page *p, unsigned int count)
{
    // Returns many references at once, such as the unused bias of a cache that is being given up.
    if (atomic_sub_return((int)count, &p->_refcount) == 0)
        frag_block_free(p);
}

void *page_frag_alloc(frag_cache *nc, unsigned int fragsz, gfp_t gfp)
{
    page *p;
    int offset;
    if (unlikely(!nc->va)) {
refill:
        p = frag_cache_refill(nc, gfp);
        if (!p)
            return nullptr;
        // With the page's own reference this makes 32769, equal to the bias. At one byte or more
        // per fragment, a block yields at most 32768, so the bias never runs out.
        atomic_add(PAGE_FRAG_CACHE_MAX_SIZE, &p->_refcount);
        nc->pfmemalloc = p->index == ~0ul;
        nc->pagecnt_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;
        nc->offset = nc->size;
    }
    offset = (int)nc->offset - (int)fragsz;
    if (unlikely(offset < 0)) {
        p = virt_to_page(nc->va);
        // Takes back the references not handed out. After 10 fragments the bias is 32759, leaving
        // 10 less those already freed; if any remain, the last page_frag_free releases the block.
        if (atomic_sub_return((int)nc->pagecnt_bias, &p->_refcount) != 0)
            goto refill;
        // A block from the reserves goes back at once rather than serving ordinary requests again.
        if (unlikely(nc->pfmemalloc)) {
            frag_block_free(p);
            goto refill;
        }
        // Every fragment came back: reuse the block.
        set_page_count(p, PAGE_FRAG_CACHE_MAX_SIZE + 1);
        nc->pagecnt_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;
        offset = (int)nc->size - (int)fragsz;
        if (unlikely(offset < 0)) {
            // The block stays in the cache; the request is too large.
            return nullptr;
        }
    }
    // Hands one pre-charged reference to the fragment; page_frag_free drops it from the shared
    // count.
    nc->pagecnt_bias--;
    nc->offset = (u16)offset;
    return static_cast<char *>(nc->va) + offset;
}

void page_frag_free(void *addr)
{
    // A fragment may lie in a tail page, while the count is kept in the head page.
    page *p = virt_to_head_page(addr);
    if (atomic_dec_and_test(&p->_refcount))
        frag_block_free(p);
}

// ---------------------------------------------------------------------------
// Zone fallback lists

void zonelist_build_node(pglist_data *pgdat)
{
    zoneref *zr = pgdat->node_zonelists[0]._zonerefs;
    // Highest zone first, so that movable requests use up their own zone before falling back to
    // the normal one.
    for (int i = MAX_NR_ZONES - 1; i >= 0; i--) {
        zone *z = &pgdat->node_zones[i];
        if (populated_zone(z)) {
            zr->zone = z;
            zr->zone_idx = i;
            zr++;
        }
    }
    // The null zone ends the list; walkers stop there.
    zr->zone = nullptr;
    zr->zone_idx = 0;
    for (int h = 0; h < MAX_NR_ZONES; h++) {
        zr = pgdat->node_zonelists[0]._zonerefs;
        // Finds the first zone a request limited to h may use; with both zones populated, h = 0
        // skips the movable entry.
        while (zr->zone && zr->zone_idx > h)
            zr++;
        pgdat->first_usable[h].zone = zr->zone;
        pgdat->first_usable[h].alloc_event = &vm_event_states[zr->zone_idx ? PGALLOC_MOVABLE : PGALLOC_NORMAL];
    }
}

void zonelists_rebuild(pglist_data *)
{
    irq_save_guard irq;
    // Odd while the lists are being rewritten and even again afterwards.
    zonelist_seq++;
    zonelist_build_node(&contig_page_data);
    zonelist_seq++;
}

void zonelists_boot_build()
{
    zonelists_rebuild(nullptr);
    // The zones share this set until zone_pcp_setup gives each its own.
    boot_pcp_set.count = 0;
    boot_pcp_set.high = 0;
    boot_pcp_set.batch = 1;
    for (auto &l : boot_pcp_set.lists)
        INIT_LIST_HEAD(&l);
}

void zonelists_build_all(pglist_data *pgdat)
{
    if (system_state == 0)
        zonelists_boot_build();
    else
        zonelists_rebuild(pgdat);
    unsigned long vm_total_pages = zones_free_above_high(ZONE_MOVABLE);
    // Grouping needs at least one pageblock per migrate type; with less memory it would only split
    // up the free pages.
    page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;
    pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", 1u,
            page_group_by_mobility_disabled ? "off" : "on", (long)vm_total_pages);
}

// ---------------------------------------------------------------------------
// Memory figures

unsigned long zones_free_above_high(int highest_zoneidx)
{
    // Counts managed pages above the high watermark, not the pages free at the moment.
    unsigned long sum = 0;
    for (zoneref *zr = contig_page_data.node_zonelists[0]._zonerefs; zr->zone; zr++) {
        if (zr->zone_idx > highest_zoneidx)
            continue;
        unsigned long size = zone_managed_pages(zr->zone);
        unsigned long high = high_wmark_pages(zr->zone);
        if (size > high)
            sum += size - high;
    }
    return sum;
}

unsigned long nr_free_buffer_pages() { return zones_free_above_high(ZONE_NORMAL); }

void si_meminfo(sysinfo_mem *val)
{
    val->totalram = _totalram_pages;
    val->sharedram = (unsigned long)global_node_page_state(NR_SHMEM);
    val->freeram = (unsigned long)global_zone_page_state(NR_FREE_PAGES);
    val->bufferram = 0;
    val->totalhigh = 0;
    val->freehigh = 0;
    val->mem_unit = PAGE_SIZE;
}

long si_mem_available()
{
    unsigned long wmark_low = 0;
    for_each_zone(z) wmark_low += low_wmark_pages(z);
    long available = global_zone_page_state(NR_FREE_PAGES) - (long)totalreserve_pages;
    long pagecache = global_zone_page_state(NR_ZONE_ACTIVE_FILE) + global_zone_page_state(NR_ZONE_INACTIVE_FILE);
    // Part of the page cache is assumed to stay in use: of 8000 pages with a low mark sum of 2000,
    // min(4000, 2000) is held back and 6000 count as available.
    pagecache -= min(pagecache / 2, (long)wmark_low);
    available += pagecache;
    long reclaimable = 0;
    available += reclaimable - min(reclaimable / 2, (long)wmark_low);
    // Free pages can be fewer than the reserves, so the sum may be negative.
    return available < 0 ? 0 : available;
}

void adjust_managed_page_count(page *p, long count)
{
    zone *z = page_zone(p);
    // A negative count wraps in the cast and the addition then subtracts it. Watermarks keep their
    // values until zone_watermarks_setup runs again.
    __atomic_add_fetch(&z->managed_pages, (unsigned long)count, __ATOMIC_RELAXED);
    __atomic_add_fetch(&_totalram_pages, (unsigned long)count, __ATOMIC_RELAXED);
    zone_pcp_follow_managed(z);
}

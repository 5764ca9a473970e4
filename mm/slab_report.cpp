// The out-of-memory report's list of unreclaimable slab memory by cache,
// largest first: what start-up and the kernel's own records hold that no
// reclaim can give back.
#include "slab_internal.h"
#include <morvu/mm.h>
#include <morvu/mmzone.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/vmstat.h>

extern sleep_mutex slab_cache_mutex;

namespace {

// The report runs under the out-of-memory lock, one at a time, and may not
// allocate: the tally lives here.
constexpr unsigned TALLY_MAX = 256;
constexpr unsigned REPORT_MAX = 16;

struct tally {
    kmem_cache *cache;
    unsigned long pages;
};

tally tallies[TALLY_MAX];
unsigned tally_count;

void tally_add(kmem_cache *s, unsigned long pages, unsigned long *untallied)
{
    for (unsigned i = 0; i < tally_count; i++) {
        if (tallies[i].cache == s) {
            tallies[i].pages += pages;
            return;
        }
    }
    if (tally_count == TALLY_MAX) {
        *untallied += pages;
        return;
    }
    tallies[tally_count++] = {s, pages};
}

// Slab pages of caches without reclaimable accounting, read off the page
// map. Pages change hands meanwhile; a page read as slab with no cache is
// skipped, so the sum can lag the node counter by what moved.
unsigned long tally_slab_pages(unsigned long *untallied)
{
    tally_count = 0;
    unsigned long sum = 0;
    for (unsigned long pfn = 0; pfn < max_mapnr; pfn++) {
        page *pg = pfn_to_page(pfn);
        if (!PageSlab(pg) || PageTail(pg))
            continue;
        kmem_cache *s = READ_ONCE(pg->owner_cache);
        if (!s || (s->flags & KMC_RECLAIM_ACCOUNT))
            continue;
        const unsigned long n = 1ul << compound_order(pg);
        tally_add(s, n, untallied);
        sum += n;
        pfn += n - 1;
    }
    return sum;
}

} // namespace

void slab_unreclaimable_report()
{
    // The list must not change under the walk; a report that meets a cache
    // being made or destroyed leaves the list out rather than wait.
    if (!mutex_trylock(&slab_cache_mutex)) {
        pr_info("Unreclaimable slab by cache: busy, not listed\n");
        return;
    }
    unsigned long untallied = 0;
    const unsigned long in_caches = tally_slab_pages(&untallied);
    const long counted = global_node_page_state(NR_SLAB_UNRECLAIMABLE_B) >> PAGE_SHIFT;
    pr_info("Unreclaimable slab by cache (largest first), %lukB in caches of %ldkB:\n", in_caches * 4,
            counted > 0 ? counted * 4 : 0l);
    pr_info("Name                      Pages      Size   Objsize\n");
    // Selection of the largest left, REPORT_MAX times: the table is small.
    unsigned long rest = untallied;
    for (unsigned shown = 0; shown < tally_count; shown++) {
        unsigned best = shown;
        for (unsigned i = shown + 1; i < tally_count; i++) {
            if (tallies[i].pages > tallies[best].pages)
                best = i;
        }
        const tally t = tallies[best];
        tallies[best] = tallies[shown];
        tallies[shown] = t;
        if (shown >= REPORT_MAX) {
            rest += t.pages;
            continue;
        }
        pr_info("%-24s %7lu %8lukB %9u\n", t.cache->name, t.pages, t.pages * 4, t.cache->object_size);
    }
    if (rest)
        pr_info("%-24s %7lu %8lukB\n", "(other caches)", rest, rest * 4);
    // Blocks above the largest size class come from the page allocator and
    // count as unreclaimable slab without a cache.
    if (counted > (long)in_caches)
        pr_info("%-24s %7lu %8lukB\n", "(large kmalloc blocks)", counted - in_caches, (counted - in_caches) * 4);
    mutex_unlock(&slab_cache_mutex);
}

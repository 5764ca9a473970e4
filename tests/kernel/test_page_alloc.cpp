// The page allocator on the machine's own memory: blocks come back whole,
// wrappers keep the pages they should, watermark and list-size arithmetic,
// the bad-page report of a second free, and the cost of an order-0
// allocation and free.
#include <morvu/ktest.h>
#include "ktest_assert.h"
#include "ktest_free_pages.h"
#include <morvu/page_alloc.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/panic.h>
#include <morvu/log_ring.h>
#include <morvu/slab.h>
#include <morvu/bitmap.h>

namespace {

zone *normal() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

struct snapshot {
    long free;
    unsigned long nr[MAX_ORDER];
};

snapshot take()
{
    pcp_drain_local(nullptr);
    snapshot s;
    s.free = zone_page_state(normal(), NR_FREE_PAGES);
    for (unsigned o = 0; o < MAX_ORDER; o++)
        s.nr[o] = normal()->free_area[o].nr_free;
    return s;
}

bool same(const snapshot &a, const snapshot &b)
{
    if (a.free != b.free)
        return false;
    for (unsigned o = 0; o < MAX_ORDER; o++) {
        if (a.nr[o] != b.nr[o])
            return false;
    }
    return true;
}

u32 lcg(u32 *s)
{
    *s = *s * 1103515245u + 12345u;
    return *s >> 8;
}

unsigned long tb()
{
    unsigned long v;
    asm volatile("mftb %0" : "=r"(v));
    return v;
}

} // namespace

KTEST(page_alloc, random_sequence_returns_every_page)
{
    snapshot before = take();
    // The sequence holds at most half the free pages above the high
    // watermark, so that reclaim stays out of it: up to 758 pages in a
    // large memory, where this bound is never reached.
    const long high = (long)high_wmark_pages(normal());
    const unsigned long budget = before.free > high ? (unsigned long)(before.free - high) / 2 : 0;
    KT_ASSERT(budget >= 64);
    static struct {
        page *p;
        unsigned order;
    } live[256];
    unsigned n = 0;
    unsigned long held = 0, most = 0;
    u32 seed = 42;
    for (int step = 0; step < 4000; step++) {
        bool take_one = n < 256 && (n == 0 || lcg(&seed) % 3);
        unsigned order = 0;
        gfp_t g = GFP_KERNEL;
        if (take_one) {
            order = lcg(&seed) % 10 < 7 ? 0 : lcg(&seed) % 5;
            g = (lcg(&seed) & 1) ? GFP_KERNEL : GFP_KERNEL | __GFP_MOVABLE;
            // Over the bound this step frees instead (something is held).
            take_one = held + (1ul << order) <= budget;
        }
        if (take_one) {
            page *p = alloc_pages(g | __GFP_NOWARN, order);
            KT_EXPECT(p != nullptr);
            if (p) {
                live[n++] = {p, order};
                held += 1ul << order;
                most = held > most ? held : most;
            }
        } else {
            unsigned i = lcg(&seed) % n;
            __free_pages(live[i].p, live[i].order);
            held -= 1ul << live[i].order;
            live[i] = live[--n];
        }
    }
    while (n) {
        n--;
        __free_pages(live[n].p, live[n].order);
    }
    KT_EXPECT(same(before, take()));
    printk("page_alloc: random sequence held up to %lu pages, bound %lu\n", most, budget);
}

KTEST(page_alloc, split_block_merges_back)
{
    snapshot before = take();
    page *p = alloc_pages(GFP_KERNEL, 2);
    KT_EXPECT(p != nullptr);
    KT_EXPECT_EQ(page_ref_count(p), 1);
    KT_EXPECT_EQ(zone_page_state(normal(), NR_FREE_PAGES), before.free - 4);
    __free_pages(p, 2);
    KT_EXPECT(same(before, take()));
}

KTEST(page_alloc, zeroed_page_is_zero)
{
    unsigned long a = __get_free_pages(GFP_KERNEL, 0);
    memset(reinterpret_cast<void *>(a), 0x5a, PAGE_SIZE);
    free_pages(a, 0);
    unsigned long z = get_zeroed_page(GFP_KERNEL);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(z);
    bool zero = true;
    for (unsigned i = 0; i < PAGE_SIZE; i++)
        zero &= b[i] == 0;
    KT_EXPECT(zero);
    free_pages(z, 0);
}

KTEST(page_alloc, exact_allocations_and_fragments)
{
    snapshot before = take();
    void *a = alloc_pages_exact(5000, GFP_KERNEL);
    void *b = alloc_pages_exact(9000, GFP_KERNEL);
    snapshot mid = take();
    KT_EXPECT_EQ(mid.free, before.free - 5);
    free_pages_exact(a, 5000);
    free_pages_exact(b, 9000);
    frag_cache nc = {};
    char *f = static_cast<char *>(page_frag_alloc(&nc, 2048, GFP_KERNEL));
    KT_EXPECT(f == static_cast<char *>(nc.va) + 30720);
    page_frag_free(f);
    __page_frag_cache_drain(virt_to_head_page(nc.va), nc.pagecnt_bias);
    KT_EXPECT(same(before, take()));
}

KTEST(page_alloc, watermark_modes_and_list_sizes)
{
    static zone z;
    memset(&z, 0, sizeof(z));
    KT_EXPECT(!zone_watermark_check(&z, 0, 100, 0, AMODE_HIGH | AMODE_HARDER, 38));
    KT_EXPECT(zone_watermark_check(&z, 0, 100, 0, AMODE_HIGH | AMODE_HARDER, 39));
    KT_EXPECT(!zone_watermark_check(&z, 0, 100, 0, AMODE_HARDER, 75));
    KT_EXPECT(!zone_watermark_check(&z, 0, 100, 0, 0, 100));
    z.managed_pages = 60000;
    pcp_lists pcp = {};
    pcp_high_batch_set(&z, &pcp);
    KT_EXPECT_EQ(pcp.batch, 15);
    KT_EXPECT_EQ(pcp.high, 90);
}

KTEST(page_alloc, zones_match_the_memory)
{
    zone *z = normal();
    // kernelcore= moves the top of memory into the movable zone.
    zone *m = &contig_page_data.node_zones[ZONE_MOVABLE];
    KT_EXPECT_EQ(z->spanned_pages + m->spanned_pages, max_mapnr);
    KT_EXPECT(zone_managed_pages(z) + zone_managed_pages(m) == _totalram_pages);
    KT_EXPECT(z->pcp != &boot_pcp_set);
    KT_EXPECT(z->watermark[WMARK_MIN] > 0);
    KT_EXPECT(z->watermark[WMARK_HIGH] > z->watermark[WMARK_LOW]);
    KT_EXPECT(z->contiguous);
    KT_EXPECT_EQ(page_group_by_mobility_disabled, 0);
    // The lists were first sized before the init area and the archive came
    // back; their sizes follow the zone as it is now.
    if (!percpu_pagelist_fraction) {
        const int batch = zone_pcp_batch_size(z);
        KT_EXPECT_EQ(z->pcp->batch, batch > 1 ? batch : 1);
        KT_EXPECT_EQ(z->pcp->high, 6 * batch);
    }
}

// An order-9 request that may fail, against a zone where every aligned run
// of 512 pages holds one of this case's unmovable pages: reclaim stands
// aside for compaction (free memory is plentiful), compaction finds no
// block, and free memory stays where it is. The request must give up after
// a few rounds instead of retrying for as long as reclaim reports progress.
KTEST(page_alloc, may_fail_request_without_gain_gives_up)
{
    constexpr unsigned ORDER = 9;
    constexpr unsigned long RUN = 1ul << ORDER;
    zone *z = normal();
    const unsigned long start = z->zone_start_pfn, runs = z->spanned_pages / RUN;
    // Take what is free without reclaim, keep one page per run, give back the rest.
    LIST_HEAD(taken);
    LIST_HEAD(pins);
    unsigned long *pinned = static_cast<unsigned long *>(kzalloc(BITS_TO_LONGS(runs) * sizeof(long), GFP_KERNEL));
    KT_EXPECT(pinned != nullptr);
    if (!pinned)
        return;
    // Neither the grab nor the request wakes kswapd: its reclaim beside
    // the request would lift free memory and earn rounds of its own.
    while (page *p = alloc_pages(__GFP_NOWARN, 0))
        list_add(&p->lru, &taken);
    unsigned long covered = 0;
    while (!list_empty(&taken)) {
        page *p = list_first_entry(&taken, page, lru);
        list_del(&p->lru);
        const unsigned long run = (page_to_pfn(p) - start) / RUN;
        if (run < runs && !test_bit(run, pinned)) {
            set_bit(run, pinned);
            covered++;
            list_add(&p->lru, &pins);
        } else {
            __free_pages(p, 0);
        }
    }
    const bool plentiful = ktest::settled_free_pages() >= (long)(high_wmark_pages(z) + 4 * RUN);
    const unsigned long reclaims = vm_event_states[ALLOCSTALL_NORMAL];
    const unsigned long stalls = vm_event_states[COMPACTSTALL];
    page *big = alloc_pages((GFP_KERNEL & ~__GFP_KSWAPD_RECLAIM) | __GFP_RETRY_MAYFAIL | __GFP_NOWARN, ORDER);
    const unsigned long rounds = vm_event_states[ALLOCSTALL_NORMAL] - reclaims;
    const unsigned long compactions = vm_event_states[COMPACTSTALL] - stalls;
    // Where every run holds a pin no order-9 block can exist.
    if (covered == runs)
        KT_EXPECT(big == nullptr);
    if (big)
        __free_pages(big, ORDER);
    // With free memory well above what compaction needs, reclaim stands
    // aside and free memory stays flat: four compaction retries for a
    // costly order, the early attempt and one round after a dropped boost.
    // In a small memory reclaim that raises free memory earns its rounds:
    // the request only has to come back.
    if (plentiful) {
        KT_EXPECT(rounds <= 6);
        KT_EXPECT(compactions <= 7);
    }
    while (!list_empty(&pins)) {
        page *p = list_first_entry(&pins, page, lru);
        list_del(&p->lru);
        __free_pages(p, 0);
    }
    kfree(pinned);
    printk("page_alloc: order-9 may-fail request: %lu reclaim rounds, %lu compactions, %lu of %lu runs pinned\n",
           rounds, compactions, covered, runs);
}

// Guest instructions per order-0 allocate+free pair: the time base runs at
// 400 MHz and, with -icount shift=0, one instruction takes 1 ns.
KTEST(page_alloc, bench_order0_pair)
{
    // The smallest of several batches: a batch the tick lands in counts
    // the interrupt too.
    const unsigned N = 400, BATCHES = 5;
    zone *z = normal();
    page *warm = alloc_pages(GFP_KERNEL, 0);
    __free_pages(warm, 0);
    unsigned long pcp_ticks = ~0ul, buddy_ticks = ~0ul;
    for (unsigned b = 0; b < BATCHES; b++) {
        unsigned long t0 = tb();
        for (unsigned i = 0; i < N; i++)
            __free_pages(alloc_pages(GFP_KERNEL, 0), 0);
        pcp_ticks = min(pcp_ticks, tb() - t0);
    }
    // The boot list set sends every page to and from the free lists.
    pcp_drain_local(z);
    pcp_lists *saved = z->pcp;
    z->pcp = &boot_pcp_set;
    for (unsigned b = 0; b < BATCHES; b++) {
        unsigned long t0 = tb();
        for (unsigned i = 0; i < N; i++)
            __free_pages(alloc_pages(GFP_KERNEL, 0), 0);
        buddy_ticks = min(buddy_ticks, tb() - t0);
    }
    z->pcp = saved;
    printk("bench: page_alloc order-0 pair: pcp %lu buddy %lu instructions\n", pcp_ticks * 5 / 2 / N,
           buddy_ticks * 5 / 2 / N);
    KT_EXPECT(pcp_ticks > 0 && buddy_ticks > 0);
}

KTEST_REPORTS(page_alloc, second_free_reports_a_bad_page_and_taints)
{
    page *p = alloc_pages(GFP_KERNEL, 0);
    KT_EXPECT(p != nullptr);
    if (!p)
        return;
    snapshot before = take();
    __free_pages(p, 0);
    snapshot freed = take();
    u64 seq = log_ring_next_seq(log_ring_current);
    ktest_expect_report("BUG: Bad page state in process swapper");
    __free_pages(p, 0);
    KT_EXPECT_EQ(ktest_log_count(seq, "page dumped because: nonzero _refcount"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "Call Trace:"), 1);
    KT_EXPECT_EQ(test_taint(TAINT_BAD_PAGE), 1);
    KT_EXPECT_EQ(taint_string_format()[9 + TAINT_BAD_PAGE], 'B');
    // The second free leaves the free lists as the first left them.
    KT_EXPECT(same(take(), freed));
    KT_EXPECT(!same(before, freed));
}

// The page allocator on a fixture memory map: merging and splitting,
// fallback between migrate types, watermarks, per-CPU lists, bad pages,
// the wrappers and fragments, and the slow path's failure report.
#include <cstdlib>
#include <random>
#include <vector>
#include "support/pa_fixture.h"
#include "seam/seam_workqueue.h"
#include "../../../mm/page_alloc_services.h"
#include <morvu/panic.h>
#include <morvu/address_space.h>
#include <morvu/memblock.h>


struct kernel_sections {
    unsigned long stext, etext, sdata, edata, start_rodata, end_rodata;
    unsigned long init_begin, init_end, sinittext, einittext, bss_start, bss_stop;
};
void arch_kernel_sections(kernel_sections *ks)
{
    // A 1 MB image: 512K code, 128K rodata inside it, 256K data, 64K init, 128K bss.
    *ks = {0, 512 << 10, 512 << 10, 768 << 10, 384 << 10, 512 << 10,
           768 << 10, 832 << 10, 768 << 10, 800 << 10, 832 << 10, 960 << 10};
}

namespace {

const gfp_t GRAB = GFP_NOWAIT | __GFP_MEMALLOC | __GFP_NOWARN;

struct held {
    page *p;
    unsigned order;
};

// Takes every free page, largest blocks first.
std::vector<held> hold_all(gfp_t type = 0)
{
    std::vector<held> v;
    for (int o = MAX_ORDER - 1; o >= 0; o--) {
        while (page *p = alloc_pages(GRAB | type, (unsigned)o))
            v.push_back({p, (unsigned)o});
    }
    return v;
}

void release(std::vector<held> &v)
{
    for (auto &h : v)
        __free_pages(h.p, h.order);
    v.clear();
}

long zone_free() { return zone_page_state(normal_zone(), NR_FREE_PAGES); }

void expect_lists_consistent()
{
    long pages = 0;
    for (unsigned o = 0; o < MAX_ORDER; o++) {
        EXPECT_EQ(list_blocks(normal_zone(), o), normal_zone()->free_area[o].nr_free) << "order " << o;
        pages += (long)normal_zone()->free_area[o].nr_free << o;
    }
    EXPECT_EQ(pages, zone_free());
}

page *first_free(unsigned order, int mt)
{
    list_head *l = &normal_zone()->free_area[order].free_list[mt];
    return list_empty(l) ? nullptr : list_first_entry(l, page, lru);
}

// One free block somewhere inside a held order-10 block.
page *free_sub_block(page *block, unsigned long off, unsigned order)
{
    pages_free_to_buddy(block + off, order, FPI_NONE);
    return block + off;
}

} // namespace

class PageAlloc : public ::testing::Test {
protected:
    pa_memory mem;
    void SetUp() override { mem.setup(32, nullptr, false, false); }
    // Direct reclaim under the cases' pressure queues the pressure report:
    // it runs here, not in a later case's count of queued work.
    void TearDown() override { (void)seam_workqueue_run(); }
};

TEST_F(PageAlloc, merges_buddies_and_stops_at_the_largest_order)
{
    auto all = hold_all();
    ASSERT_EQ(zone_free(), 0);
    ASSERT_GE(all.size(), 3u);
    ASSERT_EQ(all[2].order, 10u);
    // Two buddies of order 3 inside one held block make one of order 4.
    page *lo = free_sub_block(all[0].p, 64, 3);
    free_sub_block(all[0].p, 72, 3);
    EXPECT_EQ(normal_zone()->free_area[3].nr_free, 0u);
    EXPECT_EQ(normal_zone()->free_area[4].nr_free, 1u);
    EXPECT_TRUE(PageBuddy(lo));
    EXPECT_EQ(buddy_order(lo), 4u);
    // Order-10 neighbours stay apart.
    __free_pages(all[1].p, 10);
    __free_pages(all[2].p, 10);
    EXPECT_EQ(normal_zone()->free_area[10].nr_free, 2u);
    expect_lists_consistent();
}

TEST_F(PageAlloc, splits_a_larger_block_keeping_the_upper_halves_at_list_heads)
{
    auto all = hold_all();
    page *blk = free_sub_block(all[0].p, 32, 5);
    int mt = pageblock_migratetype(blk);
    gfp_t g = GRAB | (mt == MIGRATE_MOVABLE ? __GFP_MOVABLE : 0);
    page *p = alloc_pages(g, 2);
    ASSERT_EQ(p, blk);
    EXPECT_EQ(first_free(4, mt), blk + 16);
    EXPECT_EQ(first_free(3, mt), blk + 8);
    EXPECT_EQ(first_free(2, mt), blk + 4);
    EXPECT_EQ(zone_free(), 28);
    __free_pages(p, 2);
    EXPECT_EQ(normal_zone()->free_area[5].nr_free, 1u);
}

TEST_F(PageAlloc, movable_falls_back_to_reclaimable_then_unmovable_smallest_first)
{
    auto all = hold_all();
    ASSERT_GE(all.size(), 4u);
    page *recl = all[0].p, *unmov = all[1].p;
    pageblock_type_set(recl, MIGRATE_RECLAIMABLE);
    pageblock_type_set(unmov, MIGRATE_UNMOVABLE);
    free_sub_block(recl, 8, 3);
    page *small = free_sub_block(recl, 2, 1);
    page *u = free_sub_block(unmov, 4, 2);
    page *p = alloc_pages(GRAB | __GFP_MOVABLE, 0);
    EXPECT_TRUE(p == small || p == small + 1) << "took pfn " << page_to_pfn(p);
    __free_pages(p, 0);
    // Without reclaimable blocks the unmovable one serves.
    page *r1 = alloc_pages(GRAB | __GFP_RECLAIMABLE, 3);
    page *r2 = alloc_pages(GRAB | __GFP_RECLAIMABLE, 1);
    ASSERT_TRUE(r1 && r2);
    page *q = alloc_pages(GRAB | __GFP_MOVABLE, 0);
    EXPECT_TRUE(q >= u && q < u + 4);
    __free_pages(q, 0);
    __free_pages(r1, 3);
    __free_pages(r2, 1);
}

TEST_F(PageAlloc, whole_pageblock_taken_by_fallback_changes_its_type)
{
    auto all = hold_all();
    page *blk = all[0].p;
    all.erase(all.begin());
    pageblock_type_set(blk, MIGRATE_UNMOVABLE);
    __free_pages(blk, 10);
    page *p = alloc_pages(GRAB | __GFP_MOVABLE, 0);
    ASSERT_TRUE(p >= blk && p < blk + 1024);
    EXPECT_EQ(pageblock_migratetype(blk), MIGRATE_MOVABLE);
    __free_pages(p, 0);
    release(all);
}

TEST(PageAllocWatermark, effective_minimum_for_each_mode)
{
    static zone z;
    memset(&z, 0, sizeof(z));
    struct {
        unsigned mode;
        long min; // passes above this free count, fails at it
    } cases[] = {
        {0, 100}, {AMODE_HIGH, 50}, {AMODE_HARDER, 75}, {AMODE_HIGH | AMODE_HARDER, 38},
        {AMODE_OOM, 50}, {AMODE_OOM | AMODE_HIGH, 25},
    };
    for (auto &c : cases) {
        EXPECT_FALSE(zone_watermark_check(&z, 0, 100, 0, c.mode, c.min)) << c.mode;
        EXPECT_TRUE(zone_watermark_check(&z, 0, 100, 0, c.mode, c.min + 1)) << c.mode;
    }
    // The lowmem reserve of the request's highest zone adds to the mark.
    z.lowmem_reserve[1] = 20;
    EXPECT_FALSE(zone_watermark_check(&z, 0, 100, 1, 0, 120));
    EXPECT_TRUE(zone_watermark_check(&z, 0, 100, 1, 0, 121));
    // High-atomic reserves only count for the privileged modes.
    z.nr_reserved_highatomic = 10;
    EXPECT_FALSE(zone_watermark_check(&z, 0, 100, 0, 0, 110));
    EXPECT_TRUE(zone_watermark_check(&z, 0, 100, 0, AMODE_HARDER, 110));
}

TEST_F(PageAlloc, higher_order_watermark_needs_a_block_of_that_size)
{
    auto all = hold_all();
    for (unsigned long i = 0; i < 256; i += 2)
        free_sub_block(all[0].p, i, 0);
    EXPECT_TRUE(zone_watermark_check_safe(normal_zone(), 0, 10, 0));
    EXPECT_FALSE(zone_watermark_check_safe(normal_zone(), 1, 10, 0));
}

TEST_F(PageAlloc, boot_list_set_frees_straight_to_the_free_lists)
{
    long before = zone_free();
    page *p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(zone_free(), before - 1);
    __free_pages(p, 0);
    EXPECT_EQ(normal_zone()->pcp->count, 0);
    EXPECT_EQ(zone_free(), before);
}

TEST(PageAllocPcp, free_reaching_high_spills_one_batch)
{
    pa_memory mem;
    mem.setup(256, nullptr, true, false);
    pcp_lists *pcp = normal_zone()->pcp;
    ASSERT_EQ(pcp->batch, 15);
    ASSERT_EQ(pcp->high, 90);
    std::vector<page *> pages;
    for (int i = 0; i < pcp->high; i++)
        pages.push_back(alloc_pages(GFP_KERNEL, 0));
    pcp_drain_local(nullptr);
    ASSERT_EQ(pcp->count, 0);
    long free_before = zone_free();
    for (int i = 0; i < pcp->high - 1; i++)
        __free_pages(pages[i], 0);
    EXPECT_EQ(pcp->count, pcp->high - 1);
    EXPECT_EQ(zone_free(), free_before);
    __free_pages(pages.back(), 0);
    EXPECT_EQ(pcp->count, pcp->high - pcp->batch);
    EXPECT_EQ(zone_free(), free_before + pcp->batch);
    // Allocation takes the most recently freed page.
    page *again = alloc_pages(GFP_KERNEL, 0);
    EXPECT_EQ(again, pages.back());
    __free_pages(again, 0);
}

TEST_F(PageAlloc, shared_first_page_frees_the_rest_of_a_plain_block)
{
    long before = zone_free();
    page *p = alloc_pages(GFP_KERNEL, 3);
    ASSERT_NE(p, nullptr);
    get_page(p);
    __free_pages(p, 3);
    EXPECT_EQ(zone_free(), before - 1);
    EXPECT_EQ(page_ref_count(p), 1);
    __free_pages(p, 0);
    EXPECT_EQ(zone_free(), before);
    expect_lists_consistent();
}

// Memory handed back after the lists were sized (the init area, the
// archive) resizes them, and so does memory taken away; the shared boot set
// keeps its fixed sizes.
TEST(PageAllocPcp, list_sizes_follow_the_managed_pages)
{
    pa_memory mem;
    mem.setup(32);
    zone *z = normal_zone();
    ASSERT_NE(z->pcp, &boot_pcp_set);
    page *p = pfn_to_page(z->zone_start_pfn);
    const long managed = (long)zone_managed_pages(z);
    struct {
        long managed;
        int batch, high;
    } steps[] = {{28687, 7, 42}, {10000, 1, 6}, {3000, 1, 0}, {60000, 15, 90}};
    for (auto &s : steps) {
        adjust_managed_page_count(p, s.managed - (long)zone_managed_pages(z));
        EXPECT_EQ(z->pcp->batch, s.batch) << s.managed;
        EXPECT_EQ(z->pcp->high, s.high) << s.managed;
    }
    adjust_managed_page_count(p, managed - (long)zone_managed_pages(z));
    // A reservation given back late (an unused bounce buffer) counts too.
    pa_memory late;
    late.setup(64, [] { memblock_reserve(0x2000000, 0x2000000); });
    const int batch_before = normal_zone()->pcp->batch;
    __memblock_free_late(0x2000000, 0x2000000);
    const int batch = zone_pcp_batch_size(normal_zone());
    EXPECT_GT(batch, batch_before);
    EXPECT_EQ(normal_zone()->pcp->batch, batch);
    EXPECT_EQ(normal_zone()->pcp->high, 6 * batch);
    pa_memory boot;
    boot.setup(32, nullptr, false, false);
    ASSERT_EQ(normal_zone()->pcp, &boot_pcp_set);
    adjust_managed_page_count(pfn_to_page(normal_zone()->zone_start_pfn), 20000);
    EXPECT_EQ(boot_pcp_set.batch, 1);
    EXPECT_EQ(boot_pcp_set.high, 0);
}

TEST(PageAllocPcp, bad_page_on_the_lists_is_reported_when_bulk_freed)
{
    pa_memory mem;
    mem.setup(256, nullptr, true, false);
    // A mapping the page dump can read: empty, with no owner.
    static address_space owner;
    page *p = alloc_pages(GFP_KERNEL, 0);
    p->mapping = &owner;
    long before = zone_free();
    int count = normal_zone()->pcp->count;
    seam_taint_clear();
    __free_pages(p, 0);
    EXPECT_FALSE(log_has("Bad page state"));
    pcp_drain_local(nullptr);
    EXPECT_TRUE(log_has("Bad page state in process"));
    EXPECT_TRUE(log_has("non-NULL mapping"));
    EXPECT_TRUE(log_has("Modules linked in:"));
    EXPECT_EQ(test_taint(TAINT_BAD_PAGE), 1);
    // The bad page stays out of the allocator.
    EXPECT_EQ(zone_free(), before + count);
    p->mapping = nullptr;
}

TEST_F(PageAlloc, bad_page_reports_come_in_bursts_of_sixty_per_minute)
{
    page *p = alloc_pages(GFP_KERNEL, 0);
    for (int i = 0; i < 61; i++)
        bad_page_report(p, "test");
    EXPECT_EQ(log_count("Bad page state in process"), 60);
    seam_log_clear();
    jiffies = jiffies + 60 * HZ + 1;
    bad_page_report(p, "test");
    EXPECT_TRUE(log_has("BUG: Bad page state: 1 messages suppressed"));
    EXPECT_TRUE(log_has("Bad page state in process"));
    set_page_count(p, 1);
    __free_pages(p, 0);
}

TEST_F(PageAlloc, freeing_twice_reports_and_leaves_the_free_lists_intact)
{
    for (unsigned order : {0u, 2u}) {
        page *p = alloc_pages(GFP_KERNEL, order);
        ASSERT_NE(p, nullptr);
        __free_pages(p, order);
        long before = zone_free();
        seam_log_clear();
        seam_taint_clear();
        __free_pages(p, order);
        EXPECT_TRUE(log_has("Bad page state")) << order;
        EXPECT_EQ(test_taint(TAINT_BAD_PAGE), 1) << order;
        EXPECT_EQ(zone_free(), before);
        expect_lists_consistent();
    }
}

TEST_F(PageAlloc, order_above_the_maximum_fails_with_one_warning)
{
    EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER), nullptr);
    EXPECT_FALSE(log_has("WARNING"));
    EXPECT_EQ(alloc_pages(GFP_KERNEL, MAX_ORDER), nullptr);
    EXPECT_TRUE(log_has("WARNING"));
}

TEST_F(PageAlloc, random_allocations_and_frees_return_every_page)
{
    unsigned long model[MAX_ORDER];
    for (unsigned o = 0; o < MAX_ORDER; o++)
        model[o] = normal_zone()->free_area[o].nr_free;
    long before = zone_free();
    std::mt19937 rng(12345);
    std::vector<held> live;
    const gfp_t types[] = {GFP_KERNEL, GFP_KERNEL | __GFP_MOVABLE, GFP_KERNEL | __GFP_RECLAIMABLE, GFP_ATOMIC};
    for (int step = 0; step < 20000; step++) {
        if (live.empty() || rng() % 3) {
            unsigned order = rng() % 100 < 70 ? 0 : rng() % 6;
            page *p = alloc_pages(types[rng() % 4] | __GFP_NOWARN, order);
            if (p)
                live.push_back({p, order});
        } else {
            size_t i = rng() % live.size();
            __free_pages(live[i].p, live[i].order);
            live[i] = live.back();
            live.pop_back();
        }
    }
    release(live);
    pcp_drain_local(nullptr);
    EXPECT_EQ(zone_free(), before);
    for (unsigned o = 0; o < MAX_ORDER; o++)
        EXPECT_EQ(normal_zone()->free_area[o].nr_free, model[o]) << "order " << o;
    expect_lists_consistent();
}

TEST_F(PageAlloc, exact_allocations_keep_only_the_pages_asked_for)
{
    long before = zone_free();
    void *a = alloc_pages_exact(5000, GFP_KERNEL);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(zone_free(), before - 2);
    void *b = alloc_pages_exact(9000, GFP_KERNEL);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(zone_free(), before - 5);
    free_pages_exact(b, 1);
    EXPECT_EQ(zone_free(), before - 4);
    free_pages_exact(static_cast<char *>(b) + PAGE_SIZE, 2 * PAGE_SIZE);
    free_pages_exact(a, 5000);
    EXPECT_EQ(zone_free(), before);
    void *c = alloc_pages_exact(4096, GFP_KERNEL | __GFP_COMP);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(log_has("WARNING"));
    EXPECT_FALSE(PageHead(virt_to_page(c)));
    free_pages_exact(c, 4096);
}

TEST_F(PageAlloc, fragments_are_cut_downwards_from_the_block_end)
{
    frag_cache nc = {};
    char *f = static_cast<char *>(page_frag_alloc(&nc, 2048, GFP_KERNEL));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f, static_cast<char *>(nc.va) + 30720);
    // All fragments back before the block is used up: the block is reused.
    std::vector<void *> frags{f};
    for (int i = 0; i < 15; i++)
        frags.push_back(page_frag_alloc(&nc, 2048, GFP_KERNEL));
    for (void *x : frags)
        page_frag_free(x);
    void *va = nc.va;
    void *g = page_frag_alloc(&nc, 2048, GFP_KERNEL);
    EXPECT_EQ(nc.va, va);
    EXPECT_EQ(g, static_cast<char *>(va) + 30720);
    // A reused block never serves a fragment larger than itself.
    for (int i = 0; i < 15; i++)
        page_frag_free(page_frag_alloc(&nc, 2048, GFP_KERNEL));
    page_frag_free(g);
    EXPECT_EQ(page_frag_alloc(&nc, 40000, GFP_KERNEL), nullptr);
    EXPECT_EQ(nc.va, va);
    __page_frag_cache_drain(virt_to_head_page(nc.va), nc.pagecnt_bias);
}

TEST_F(PageAlloc, fragment_cache_falls_back_to_one_page)
{
    auto all = hold_all();
    free_sub_block(all[0].p, 5, 0);
    frag_cache nc = {};
    char *f = static_cast<char *>(page_frag_alloc(&nc, 2048, GFP_ATOMIC));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(nc.size, 4096);
    EXPECT_EQ(f, static_cast<char *>(nc.va) + 2048);
    page_frag_free(f);
    __page_frag_cache_drain(virt_to_head_page(nc.va), nc.pagecnt_bias);
}

TEST_F(PageAlloc, reserved_area_free_of_an_empty_range_does_nothing)
{
    char *p = static_cast<char *>(__va(0x10000));
    EXPECT_EQ(reserved_area_free(p, p, 0xcc, "test"), 0ul);
    EXPECT_FALSE(log_has("Freeing"));
    unsigned long total = _totalram_pages;
    EXPECT_EQ(reserved_area_free(p, p + 2 * PAGE_SIZE, 0xcc, "test"), 2ul);
    EXPECT_TRUE(log_has("Freeing test memory: 8K"));
    EXPECT_EQ(_totalram_pages, total + 2);
}

TEST_F(PageAlloc, failed_atomic_request_is_reported_once_per_ten_seconds)
{
    auto all = hold_all();
    jiffies = jiffies + 20 * HZ;
    seam_log_clear();
    EXPECT_EQ(alloc_pages(GFP_ATOMIC, 0), nullptr);
    EXPECT_TRUE(log_has("mode:0xa20"));
    seam_log_clear();
    EXPECT_EQ(alloc_pages(GFP_ATOMIC, 0), nullptr);
    EXPECT_FALSE(log_has("mode:0x"));
    jiffies = jiffies + 10 * HZ;
    EXPECT_EQ(alloc_pages(GFP_ATOMIC, 0), nullptr);
    EXPECT_TRUE(log_has("mode:0xa20"));
    // Silent requests and DMA requests never report.
    jiffies = jiffies + 10 * HZ;
    seam_log_clear();
    EXPECT_EQ(alloc_pages(GFP_ATOMIC | __GFP_NOWARN, 0), nullptr);
    EXPECT_EQ(alloc_pages(GFP_KERNEL | GFP_DMA, 0), nullptr);
    EXPECT_FALSE(log_has("mode:0x"));
    // A costly request without retry permission gives up.
    jiffies = jiffies + 10 * HZ;
    EXPECT_EQ(alloc_pages(GFP_KERNEL, 4), nullptr);
    EXPECT_TRUE(log_has("mode:0xcc0"));
    // Without I/O no compaction can help a costly request, even with retries.
    jiffies = jiffies + 10 * HZ;
    EXPECT_EQ(alloc_pages(GFP_NOIO | __GFP_RETRY_MAYFAIL, 4), nullptr);
    EXPECT_TRUE(log_has("mode:0x4c00"));
    release(all);
}

TEST(PageAllocSmall, small_memory_turns_mobility_grouping_off)
{
    pa_memory mem;
    mem.setup(8, nullptr, false, false);
    EXPECT_EQ(page_group_by_mobility_disabled, 1);
    EXPECT_EQ(gfp_migratetype(GFP_KERNEL | __GFP_MOVABLE), MIGRATE_UNMOVABLE);
    pa_memory big;
    big.setup(32, nullptr, false, false);
    EXPECT_EQ(page_group_by_mobility_disabled, 0);
}

// A high-order atomic request served only below the low watermark sets its
// pageblock aside, which the watermarks then count as unusable whole. In a
// zone of fewer than four pageblocks that would fail every ordinary request
// with most of the block's pages free: there nothing is set aside.
TEST(PageAllocHighAtomic, reservation_only_in_a_zone_of_four_pageblocks_or_more)
{
    for (unsigned mb : {12u, 32u}) {
        pa_memory mem;
        mem.setup(mb, nullptr, false, true);
        zone *z = normal_zone();
        auto all = hold_all();
        // Taking every block stole pageblocks and boosted the marks.
        z->watermark_boost = 0;
        const unsigned long min = min_wmark_pages(z);
        ASSERT_GT(low_wmark_pages(z), min + 2);
        // Order-1 blocks given back until the zone sits at its minimum.
        for (size_t i = 0; i < all.size() && zone_free() < (long)min; i++) {
            for (unsigned long off = 0; off < (1ul << all[i].order) && zone_free() < (long)min; off += 2)
                free_sub_block(all[i].p, off, 1);
        }
        ASSERT_GE(zone_free(), (long)min);
        ASSERT_NE(alloc_pages(GFP_ATOMIC | __GFP_NOWARN, 1), nullptr) << mb;
        const bool big = zone_managed_pages(z) >= 4 * pageblock_nr_pages;
        EXPECT_EQ(z->nr_reserved_highatomic, big ? pageblock_nr_pages : 0ul) << mb;
        // Half the minimum stays available to ordinary requests of the small zone.
        EXPECT_EQ(zone_watermark_check_safe(z, 0, min / 2, 0), !big) << mb;
        // Not released: the held blocks have free pieces inside; the fixture's
        // memory goes whole.
    }
}

// The kernel virtual address space and vmalloc over host page tables: trees,
// ranges, page-table entries, listings and messages. vmalloc addresses are
// not host memory here, so nothing reads or writes through them; the
// in-kernel suite does that.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/host_names_vmalloc.h"
#include "support/pa_fixture.h"
#include "seam/seam_pools.h"
#include "seam/seam_vmalloc.h"
#undef EDEADLOCK // the kernel's value follows
#include <morvu/err.h>
#include <morvu/jiffies.h>
#include <morvu/notifier.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/task_mm.h>
#include <morvu/workqueue.h>
#include <morvu/radix-tree.h>
#include "../../../mm/vmalloc_internal.h"
#include "seam/seam_workqueue.h"

u32 *__find_morvu_pte(unsigned long *pgdir, unsigned long ea, bool *is_huge, unsigned *hshift);

namespace {

// Walks the kernel's own page directory. Both out pointers may be null, as in the calls below,
// which want only the entry.
u32 *seam_find_pte(unsigned long va, bool *h, unsigned *s) { return __find_morvu_pte(kernel_pg_dir, va, h, s); }

constexpr unsigned long MB = 1ul << 20;
constexpr unsigned long PG = 4096;

// 64 MB of RAM; the vmalloc space is 0xc5000000..0xc8000000 (48 MB).
struct vmalloc_fixture : ::testing::Test {
    pa_memory mem;
    void *saved_high_memory = nullptr;
    // Object count taken in SetUp and compared in TearDown; a record that a test allocates and
    // forgets makes the two differ.
    long live = 0;
    void SetUp() override
    {
        mem.setup(64);
        if (!radix_tree_node_cachep)
            radix_tree_cache_init();
        // A count of -1 lifts the allocation limit, so a test that set one cannot starve the
        // set-up of the next.
        seam_fail_allocations_after(-1);
        // Deferred frees have to finish before the baseline is read, or objects freed later would
        // make the count at the end too low.
        seam_rcu_quiescent();
        live = seam_live_objects();
        saved_high_memory = high_memory;
        // These two values bound the space: vmalloc_base() comes out 16 MB above high_memory, at
        // 0xc5000000, and ioremap_bot is the first address past the end.
        high_memory = reinterpret_cast<void *>(0xc4000000ul);
        ioremap_bot = 0xc8000000ul;
        // Reset comes before init so that each test starts with one free range and no records from
        // the test before it.
        vmalloc_space_reset_for_test();
        vmalloc_space_init();
        jiffies = jiffies + 60 * HZ; // past the message rate limits
        seam_log_clear();
        ASSERT_TRUE(vmap_area_trees_check());
    }
    void TearDown() override
    {
        // The order matters: queued work may still free records, the reset then drops what is
        // left, and the quiescent call completes deferred frees. Counting any earlier would report
        // objects that are merely waiting.
        seam_workqueue_run();
        vmalloc_space_reset_for_test();
        seam_rcu_quiescent();
        // Every record either sits in a set or was freed.
        EXPECT_EQ(seam_live_objects(), live) << "objects leaked";
        seam_fail_pages_after(-1);
        high_memory = saved_high_memory;
    }

    // Copies the free list in list order as half-open pairs, start included and end excluded, so a
    // test can look at the ranges after the list has changed.
    static std::vector<std::pair<unsigned long, unsigned long>> free_ranges()
    {
        std::vector<std::pair<unsigned long, unsigned long>> r;
        for (vmap_area *va : list_items(&vmap_free_list, &vmap_area::list_link))
            r.push_back({va->start, va->end});
        return r;
    }
    // Wants an exact match of both ends. A larger free range that contains s..e does not count,
    // which is how the tests tell merged ranges from separate ones.
    static bool is_free(unsigned long s, unsigned long e)
    {
        for (auto &r : free_ranges())
            if (r.first == s && r.second == e)
                return true;
        return false;
    }
    // Drives the seq_file iterator by hand: start, then show and next until next returns null,
    // then stop. Stop has to run even for an empty listing, because it ends what start began.
    static std::string listing()
    {
        static char buf[16384];
        seq_file m{buf, sizeof(buf), 0};
        buf[0] = 0;
        loff_t pos = 0;
        void *v = vmalloc_info_start(&m, &pos);
        for (; v; v = vmalloc_info_next(&m, v, &pos))
            vmalloc_info_show(&m, v);
        vmalloc_info_stop(&m, v);
        return buf;
    }
    static vm_area *area_of(const void *p) { return vm_area_find_by_addr(p); }
};

// The single range starts at 1, not 0, so address zero can never be handed out. It reaches far
// beyond the vmalloc window, which is why many tests can place ranges at 0xd0000000 and above.
TEST_F(vmalloc_fixture, StartUpCoversTheAddressSpaceWithOneFreeRange)
{
    auto r = free_ranges();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, 1ul);
    EXPECT_EQ(r[0].second, 0xfffffffful);
    EXPECT_EQ(vmalloc_base(), 0xc5000000ul);
    EXPECT_TRUE(is_vmalloc_addr(reinterpret_cast<void *>(0xc5000000ul)));
    EXPECT_FALSE(is_vmalloc_addr(reinterpret_cast<void *>(0xc8000000ul)));
    EXPECT_FALSE(is_vmalloc_addr(reinterpret_cast<void *>(0xc4fffffful)));
}

TEST_F(vmalloc_fixture, RangesBeforeStartUpAreRefused)
{
    vmalloc_space_reset_for_test();
    EXPECT_EQ(PTR_ERR(alloc_vmap_area(PG, PG, 0, ~0ul, GFP_KERNEL)), -EBUSY);
    // Brings the space up again, so the test ends in the state that SetUp left.
    vmalloc_space_init();
}

TEST_F(vmalloc_fixture, AlignedRequestSplitsARangeInThreeWithTheSpareRecord)
{
    const unsigned long b = 0xd0000000;
    // The window is exactly as large as the request, so the only possible result is b itself.
    vmap_area *first = alloc_vmap_area(PG, PG, b, b + PG, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(first));
    EXPECT_EQ(first->start, b);
    ASSERT_TRUE(vmap_area_trees_check());
    // The free range above now starts at b + 4 KB, 4 KB past a 64 KB
    // boundary. Only the new record and the spare can be allocated: the
    // lower part of the split must be the spare.
    EXPECT_EQ(vmap_spare_area, nullptr);
    seam_fail_allocations_after(2);
    vmap_area *va = alloc_vmap_area(2 * PG, 0x10000, b, ~0ul, GFP_KERNEL);
    seam_fail_allocations_after(-1);
    ASSERT_FALSE(IS_ERR(va));
    EXPECT_EQ(vmap_spare_area, nullptr);
    // The first 64 KB boundary at or after b + 0x1000 is b + 0x10000. Two pages from there end at
    // b + 0x12000, leaving free space on both sides of the new range.
    EXPECT_EQ(va->start, b + 0x10000);
    EXPECT_EQ(va->end, b + 0x12000);
    EXPECT_TRUE(is_free(b + PG, b + 0x10000));
    EXPECT_TRUE(is_free(b + 0x12000, 0xfffffffful));
    EXPECT_TRUE(is_free(1, b));
    // Without a spare or a record for the lower part the split cannot be
    // done, and the request fails as if there were no range.
    seam_fail_allocations_after(1);
    // The next 1 MB boundary is b + 0x100000, inside the upper free range, so this too needs a
    // record for a lower part. The one allocation allowed goes to the new range's own record.
    EXPECT_TRUE(IS_ERR(alloc_vmap_area(PG, 0x100000, b, ~0ul, GFP_KERNEL | __GFP_NOWARN)));
    seam_fail_allocations_after(-1);
    EXPECT_TRUE(vmap_area_trees_check());
    // Lowest fit: a small request at any alignment goes into the gap.
    vmap_area *low = alloc_vmap_area(PG, 0x2000, b, ~0ul, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(low));
    // The gap starts at b + 0x1000, and rounding up to 0x2000 gives b + 0x2000, still below the
    // range at b + 0x10000.
    EXPECT_EQ(low->start, b + 0x2000);
    EXPECT_TRUE(vmap_area_trees_check());
}

TEST_F(vmalloc_fixture, FreeingBetweenTwoFreeRangesMergesAllThree)
{
    const unsigned long b = 0xd0000000;
    vmap_area *va[5];
    for (int i = 0; i < 5; i++) {
        // The window holds exactly five pages, and lowest fit fills it in address order, so va[i]
        // is page i and its neighbours are known.
        va[i] = alloc_vmap_area(PG, PG, b, b + 5 * PG, GFP_KERNEL);
        ASSERT_FALSE(IS_ERR(va[i]));
        EXPECT_EQ(va[i]->start, b + i * PG);
    }
    vmap_area_free_lazily(va[1]);
    vmap_area_free_lazily(va[3]);
    // A lazy free only queues the range and counts its pages. It cannot be reused or merged until
    // vmap_purge() returns it to the free set.
    EXPECT_EQ(vmap_lazy_pages, 2);
    vmap_purge();
    EXPECT_EQ(vmap_lazy_pages, 0);
    EXPECT_TRUE(is_free(b + PG, b + 2 * PG));
    EXPECT_TRUE(is_free(b + 3 * PG, b + 4 * PG));
    size_t before = free_ranges().size();
    ASSERT_TRUE(vmap_area_trees_check());
    vmap_area_free_lazily(va[2]);
    vmap_purge();
    EXPECT_TRUE(is_free(b + PG, b + 4 * PG));
    // Before this there were four free ranges: below b, page 1, page 3 and above page 4. Page 2
    // joins its two neighbours, which leaves three.
    EXPECT_EQ(free_ranges().size(), before - 1);
    EXPECT_TRUE(vmap_area_trees_check());
    // The ends merge into the big ranges around them.
    vmap_area_free_lazily(va[0]);
    vmap_area_free_lazily(va[4]);
    vmap_purge();
    EXPECT_EQ(free_ranges().size(), 1u);
    EXPECT_TRUE(vmap_area_trees_check());
}

TEST_F(vmalloc_fixture, LazyFreesPurgeOncePast8192Pages)
{
    // 8192 pages are 32 MB, exactly the limit. Reaching it does not purge; the single page freed
    // next makes 8193 and does.
    vmap_area *big = alloc_vmap_area(8192 * PG, PG, 0xd0000000, ~0ul, GFP_KERNEL);
    vmap_area *one = alloc_vmap_area(PG, PG, 0xe0000000, ~0ul, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(big));
    ASSERT_FALSE(IS_ERR(one));
    seam_tlb_flush_clear();
    vmap_area_free_lazily(big);
    EXPECT_EQ(seam_tlb_flush_count(), 0u);
    EXPECT_EQ(vmap_lazy_pages, 8192);
    EXPECT_FALSE(llist_empty(&vmap_purge_pending));
    vmap_area_free_lazily(one);
    ASSERT_EQ(seam_tlb_flush_count(), 1u);
    // One flush over both ranges.
    EXPECT_EQ(seam_tlb_flush_at(0).start, 0xd0000000ul);
    // The flush runs from the lowest start to the highest end among the pending ranges, so it also
    // spans the unused gap between 0xd2000000 and 0xe0000000.
    EXPECT_EQ(seam_tlb_flush_at(0).end, 0xe0001000ul);
    EXPECT_EQ(vmap_lazy_pages, 0);
    EXPECT_TRUE(llist_empty(&vmap_purge_pending));
    EXPECT_EQ(free_ranges().size(), 1u);
    EXPECT_TRUE(vmap_area_trees_check());
}

int purge_calls;
// Amount that count_purge reports as freed, once. Zero means the notifier has nothing to give.
unsigned long purge_gives;
// Adds to the total behind data, through which the allocator learns whether another try is
// worthwhile. Clearing purge_gives makes the next call report nothing, so the retries come to an
// end.
int count_purge(notifier_entry *, unsigned long, void *data)
{
    purge_calls++;
    if (purge_gives) {
        *static_cast<unsigned long *>(data) += purge_gives;
        purge_gives = 0;
    }
    return NOTIFY_OK;
}

TEST_F(vmalloc_fixture, RequestLargerThanTheSpaceFailsAfterOnePurge)
{
    notifier_entry nb = {count_purge, nullptr, 0};
    ASSERT_EQ(register_vmap_purge_notifier(&nb), 0);
    // Something pending, so the purge shows as one flush.
    vmap_area *va = alloc_vmap_area(PG, PG, vmalloc_base(), vmalloc_limit(), GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(va));
    vmap_area_free_lazily(va);
    seam_tlb_flush_clear();
    purge_calls = 0;
    // 56 MB is 58720256 bytes. The range search also needs the guard page, hence 58724352 in its
    // message, while the report from vmalloc names the size asked for.
    const unsigned long size = 56 * MB; // below RAM, above the 48 MB space
    EXPECT_EQ(vmalloc(size), nullptr);
    EXPECT_EQ(seam_tlb_flush_count(), 1u);
    EXPECT_EQ(purge_calls, 1);
    EXPECT_EQ(log_count("vmap allocation for size 58724352 failed: use vmalloc=<size> to increase size\n"), 1);
    EXPECT_TRUE(log_has("vmalloc: allocation failure: 58720256 bytes"));
    EXPECT_TRUE(vmap_area_trees_check());

    // A notifier that frees something earns another purge and try.
    seam_log_clear();
    jiffies = jiffies + 60 * HZ;
    purge_calls = 0;
    purge_gives = 1;
    EXPECT_EQ(vmalloc(size), nullptr);
    // The first purge reports 1 and earns a retry; that fails as well, and the second purge
    // reports 0, so the request gives up after two calls.
    EXPECT_EQ(purge_calls, 2);

    seam_log_clear();
    // Moving the clock past the rate limit first makes the empty log prove that __GFP_NOWARN
    // silences the messages, not the limit.
    jiffies = jiffies + 60 * HZ;
    EXPECT_EQ(__vmalloc(size, GFP_KERNEL | __GFP_NOWARN), nullptr);
    EXPECT_STREQ(seam_log(), "");
    // nb lives in this stack frame, so it has to leave the notifier chain before the test returns.
    ASSERT_EQ(unregister_vmap_purge_notifier(&nb), 0);
}

TEST_F(vmalloc_fixture, SizesOfZeroOrAboveRamFailWithTheReport)
{
    // The fixture has 64 MB of RAM, so 65 MB is refused for its size, and zero is refused as well.
    // Both still have to print the report.
    const unsigned long cases[] = {0, 65 * MB};
    for (unsigned long size : cases) {
        seam_log_clear();
        jiffies = jiffies + 60 * HZ;
        EXPECT_EQ(vmalloc(size), nullptr) << size;
        std::string want = "vmalloc: allocation failure: " + std::to_string(size) + " bytes";
        EXPECT_TRUE(log_has(want.c_str())) << seam_log();
    }
    EXPECT_EQ(free_ranges().size(), 1u);
}

TEST_F(vmalloc_fixture, BlocksHandOutPagesFromTheLowEnd)
{
    void *p[4];
    for (int i = 0; i < 3; i++)
        p[i] = vmap_block_alloc(PG, GFP_KERNEL);
    p[3] = vmap_block_alloc(3 * PG, GFP_KERNEL); // rounded to 4 pages
    ASSERT_NE(p[0], nullptr);
    unsigned long start = (unsigned long)p[0];
    // A block is 4 MB, or 1024 pages, and aligned to its size. Subtracting the base and dividing
    // by 4 MB therefore gives one index for each address within it.
    EXPECT_EQ(start % (4 * MB), 0ul);
    EXPECT_TRUE(addr_in_vmalloc_space(start));
    EXPECT_EQ((unsigned long)p[1], start + PG);
    EXPECT_EQ((unsigned long)p[2], start + 2 * PG);
    EXPECT_EQ((unsigned long)p[3], start + 3 * PG);
    auto *vb = static_cast<vmap_block *>(xa_load(&vmap_block_index, (start - vmalloc_base()) / (4 * MB)));
    ASSERT_NE(vb, nullptr);
    // Three single pages and one request rounded up to four take 7 of the 1024 pages, leaving
    // 1017.
    EXPECT_EQ(vb->free, 1017ul);
    // The block is one busy range without a vm_area.
    vmap_area *va = vmap_area_find(start + 100 * PG);
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(va->end - va->start, 4 * MB);
    EXPECT_EQ(va->area, nullptr);

    // Handing everything back leaves a fragmented block; the purge drops it.
    vmap_block_free(p[3], 3 * PG);
    for (int i = 0; i < 3; i++)
        vmap_block_free(p[i], PG);
    // Freeing rounds up the same way: the 3-page piece dirties 4 pages, and three singles make 7.
    // Minimum and maximum bound them as the half-open run 0..7.
    EXPECT_EQ(vb->dirty, 7ul);
    EXPECT_EQ(vb->dirty_min, 0ul);
    EXPECT_EQ(vb->dirty_max, 7ul);
    // With 1017 pages free and 7 dirty, all 1024 are accounted for and none is in use, so the
    // purge can give up the whole block.
    vmap_purge();
    EXPECT_EQ(xa_load(&vmap_block_index, (start - vmalloc_base()) / (4 * MB)), nullptr);
    EXPECT_EQ(vmap_area_find(start), nullptr);
    EXPECT_EQ(free_ranges().size(), 1u);
    EXPECT_TRUE(vmap_area_trees_check());
}

TEST_F(vmalloc_fixture, OverlappingInsertIsReportedAndLeavesTheTreesAlone)
{
    vmap_area *va = alloc_vmap_area(4 * PG, PG, 0xd0000000, ~0ul, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(va));
    auto *bad = static_cast<vmap_area *>(kmem_cache_zalloc(vmap_area_cache, GFP_KERNEL));
    bad->start = 0xd0002000;
    bad->end = 0xd0006000;
    // Marks the node as unlinked, so that RB_EMPTY_NODE below shows whether the refused insert
    // touched it.
    RB_CLEAR_NODE(&bad->tree_link);
    seam_log_clear();
    vmap_area_busy_insert(bad);
    EXPECT_TRUE(log_has("vmalloc bug: 0xd0002000-0xd0006000 overlaps with 0xd0000000-0xd0004000\n"));
    EXPECT_TRUE(RB_EMPTY_NODE(&bad->tree_link));
    // 0xd0005000 lies only in the refused range, past the end of va, so a hit here would mean that
    // bad had entered the tree.
    EXPECT_EQ(vmap_area_find(0xd0005000), nullptr);
    EXPECT_EQ(vmap_busy_list.next, &va->list_link);
    EXPECT_EQ(va->list_link.next, &vmap_busy_list);
    EXPECT_TRUE(vmap_area_trees_check());
    // The refused insert never took the record over, so it still belongs to the test and has to be
    // freed here for the leak check to hold.
    kmem_cache_free(vmap_area_cache, bad);
}

TEST_F(vmalloc_fixture, VmallocMapsEachPageAndLeavesTheGuardEmpty)
{
    long in_use = pa_pages_in_use();
    // 3 * 4096 - 100 bytes round up to three pages, and the guard page makes the area four pages
    // long while page_count stays at three.
    auto *p = static_cast<char *>(vmalloc(3 * PG - 100));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(is_vmalloc_addr(p));
    vm_area *a = area_of(p);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size, 4 * PG);
    EXPECT_EQ(a->page_count, 3u);
    EXPECT_EQ(a->flags, AREA_VMALLOC);
    EXPECT_EQ(vmalloc_pages_total, 3);
    for (unsigned i = 0; i < 3; i++) {
        // The extra 123 bytes check that any address within a page finds that page, not only its
        // first byte.
        EXPECT_EQ(vmalloc_to_page(p + i * PG + 123), a->pages[i]);
        EXPECT_EQ(vmalloc_to_pfn(p + i * PG), page_to_pfn(a->pages[i]));
    }
    EXPECT_EQ(vmalloc_to_page(p + 3 * PG), nullptr);
    u32 *pte = seam_find_pte( (unsigned long)p, nullptr, nullptr);
    ASSERT_NE(pte, nullptr);
    // The entry holds the page frame number from bit 12 up, with the protection bits below it.
    EXPECT_EQ(*pte, (u32)(page_to_pfn(a->pages[0]) << 12) | 0x2du);
    EXPECT_TRUE(vmap_area_trees_check());

    vfree(p);
    EXPECT_EQ(vmalloc_to_page(p), nullptr);
    EXPECT_EQ(vmap_area_find((unsigned long)p), nullptr);
    EXPECT_EQ(vmalloc_pages_total, 0);
    // vfree() removes the mapping and the pages at once, but the address range, guard page
    // included, stays pending until the purge.
    EXPECT_EQ(vmap_lazy_pages, 4);
    vmap_purge();
    // Only the page-table page stays.
    EXPECT_EQ(pa_pages_in_use(), in_use + 1);
    EXPECT_TRUE(vmap_area_trees_check());
}

TEST_F(vmalloc_fixture, SecondPageFailingReportsWhatWasAllocated)
{
    long in_use = pa_pages_in_use();
    // Lets one page through and fails the next. The report counts that page, 4096 bytes, against
    // three pages plus guard, 16384.
    seam_fail_pages_after(1);
    EXPECT_EQ(vmalloc(3 * PG), nullptr);
    seam_fail_pages_after(-1);
    EXPECT_TRUE(log_has("vmalloc: allocation failure, allocated 4096 of 16384 bytes")) << seam_log();
    EXPECT_EQ(vmalloc_pages_total, 0);
    EXPECT_EQ(vmap_busy_list.next, &vmap_busy_list);
    // Equal, not one more: the failure came before any mapping, so not even a page-table page was
    // added.
    EXPECT_EQ(pa_pages_in_use(), in_use);

    // A page table that cannot be had fails the mapping the same way.
    seam_log_clear();
    jiffies = jiffies + 60 * HZ;
    // Here the data page is allocated and the mapping step fails, so the report says 4096 of 8192,
    // and the page has to be given back.
    seam_fail_pte_tables_after(0);
    EXPECT_EQ(vmalloc(PG), nullptr);
    seam_fail_pte_tables_after(-1);
    EXPECT_TRUE(log_has("vmalloc: allocation failure, allocated 4096 of 8192 bytes")) << seam_log();
    EXPECT_EQ(pa_pages_in_use(), in_use);
    EXPECT_TRUE(vmap_area_trees_check());
}

TEST_F(vmalloc_fixture, ListingShowsSizesPagesAndMarks)
{
    void *one = vmalloc(1);
    ASSERT_NE(one, nullptr);
    std::string l = listing();
    EXPECT_NE(l.find("    8192 "), std::string::npos) << l;
    EXPECT_NE(l.find(" pages=1 vmalloc\n"), std::string::npos) << l;

    // vm_map_ram: a plain range above 32 pages, a block up to 32.
    page *pages[33];
    for (auto &p : pages)
        p = alloc_page(GFP_KERNEL);
    // Ranges from vm_map_ram carry no guard page: 33 * 4096 = 135168 is the size the listing
    // shows.
    void *plain = vm_map_ram(pages, 33, NUMA_NO_NODE);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(vmap_area_find((unsigned long)plain)->area, nullptr);
    // At 32 pages the mapping comes out of a block, so the listing shows the size of the whole
    // block, 4194304, not that of the 32 pages.
    void *blk = vm_map_ram(pages, 32, NUMA_NO_NODE);
    ASSERT_NE(blk, nullptr);
    EXPECT_NE(xa_load(&vmap_block_index, ((unsigned long)blk - vmalloc_base()) / (4 * MB)), nullptr);
    EXPECT_EQ(vmalloc_to_page(static_cast<char *>(blk) + 31 * PG), pages[31]);
    l = listing();
    EXPECT_NE(l.find(" 135168 vm_map_ram\n"), std::string::npos) << l;
    EXPECT_NE(l.find(" 4194304 vm_map_ram\n"), std::string::npos) << l;

    // Lazily freed ranges follow a last range that has a vm_area.
    void *last = vmalloc_node_range_core(PG, 1, 0xc7f00000, vmalloc_limit(), GFP_KERNEL, VMALLOC_PROT, 0,
                                         NUMA_NO_NODE, nullptr);
    ASSERT_NE(last, nullptr);
    // Freed without a purge, the range of one page plus guard leaves the busy list but has to
    // appear in the listing as unpurged.
    vfree(one);
    l = listing();
    EXPECT_NE(l.find("    8192 unpurged vm_area\n"), std::string::npos) << l;
    EXPECT_NE(l.find("    8192 pages=1 vmalloc\n"), std::string::npos) << l; // no caller
    // A listing must not leave the purge mutex held, or the next purge would wait for it forever.
    EXPECT_TRUE(mutex_is_locked(&vmap_purge_mutex) == false);

    vm_unmap_ram(plain, 33);
    vm_unmap_ram(blk, 32);
    EXPECT_EQ(vmalloc_to_page(blk), nullptr);
    EXPECT_EQ(vmalloc_to_page(plain), nullptr);
    // vm_unmap_ram takes away only the mapping; the pages still belong to the caller, who frees
    // them here.
    for (auto &p : pages)
        __free_page(p);
    vfree(last);
    EXPECT_TRUE(vmap_area_trees_check());
}

TEST_F(vmalloc_fixture, VmapOwnsThePageArrayOnlyWhenAsked)
{
    long in_use = pa_pages_in_use();
    // Taken from kmalloc, not from the stack, because the second mapping hands the array over and
    // vfree() then frees it.
    auto **pages = static_cast<page **>(kmalloc(2 * sizeof(page *), GFP_KERNEL));
    pages[0] = alloc_page(GFP_KERNEL);
    pages[1] = alloc_page(GFP_KERNEL);
    void *p = vmap(pages, 2, AREA_VMAP, VMALLOC_PROT);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(vmalloc_to_page(static_cast<char *>(p) + PG), pages[1]);
    vunmap(p);
    EXPECT_EQ(vmalloc_to_page(p), nullptr);
    EXPECT_EQ(pa_pages_in_use(), in_use + 3); // two pages and a table

    p = vmap(pages, 2, AREA_VMAP | AREA_OWNS_PAGE_ARRAY, VMALLOC_PROT);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(area_of(p)->pages, pages);
    EXPECT_NE(listing().find(" pages=2 vmap\n"), std::string::npos);
    // The pages and the array must not be used or freed by the test after this. Only the
    // page-table page made by the first mapping remains in the count.
    vfree(p); // pages and array go too
    EXPECT_EQ(vmalloc_pages_total, 0);
    EXPECT_EQ(pa_pages_in_use(), in_use + 1);
}

TEST_F(vmalloc_fixture, BadFreesWarnAndFreeNothing)
{
    void *p = vmalloc(2 * PG);
    ASSERT_NE(p, nullptr);
    vfree(static_cast<char *>(p) + 8);
    EXPECT_TRUE(log_has("Trying to vfree() bad address ("));
    // Page-aligned this time, so it passes the address check, but an area is freed only by its
    // start address. Both bad calls have to leave the mapping whole.
    vfree(static_cast<char *>(p) + PG);
    EXPECT_TRUE(log_has("Trying to vfree() nonexistent vm area ("));
    EXPECT_NE(area_of(p), nullptr);
    EXPECT_EQ(vmalloc_to_page(p), area_of(p)->pages[0]);
    vfree(p);
}

TEST_F(vmalloc_fixture, RemapChecksTheAreaAndTheRange)
{
    vm_area_struct vma;
    vma.vm_start = 0x10000000;
    vma.vm_end = 0x10002000;
    void *plain = vmalloc(2 * PG);
    void *user = vmalloc_user(2 * PG);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(area_of(user)->flags, AREA_VMALLOC | AREA_USER);
    // pgoff counts pages. Page 1 plus two pages ends at page 3 of a two-page area, and 0x100000
    // pages are 4 GB, which no longer fits in 32 bits. The -ENOSYS row is the accepted request: it
    // passes the checks and gets as far as inserting pages.
    struct {
        void *kaddr;
        unsigned long uaddr, pgoff, size;
        int err;
    } cases[] = {
        {plain, 0x10000000, 0, 2 * PG, -EINVAL},                           // not a user area
        {static_cast<char *>(user) + 8, 0x10000000, 0, PG, -EINVAL},        // kernel address
        {user, 0x10000008, 0, PG, -EINVAL},                                 // user address
        {user, 0x10000000, 1, 2 * PG, -EINVAL},                             // beyond the area
        {user, 0x10000000, 0, 3 * PG, -EINVAL},                             // guard page
        {user, 0x10000000, 0x100000, PG, -EINVAL},                          // offset over 32 bits
        {user, 0x10000000, 1, PG, -ENOSYS},                                 // the host seam inserts nothing
    };
    for (auto &c : cases)
        EXPECT_EQ(remap_vmalloc_range_partial(&vma, c.uaddr, c.kaddr, c.pgoff, c.size), c.err)
            << c.uaddr << " " << c.pgoff << " " << c.size;
    EXPECT_EQ(remap_vmalloc_range(&vma, plain, 0), -EINVAL);
    vfree(plain);
    vfree(user);
}

TEST_F(vmalloc_fixture, IoremapAreasAreAlignedToTheirSize)
{
    // The alignment is the size rounded up to a power of two, at least one page and at most 512
    // KB: 12 KB gives 16 KB, 64 KB plus one byte gives 128 KB, and 4 MB stops at 512 KB.
    struct {
        unsigned long size, align;
    } cases[] = {{1, PG}, {3 * PG, 4 * PG}, {64 * 1024 + 1, 128 * 1024}, {4 * MB, 512 * 1024}};
    for (auto &c : cases) {
        // A page off any large boundary first, so the alignment shows.
        vm_area *pad = vm_area_reserve_caller(PG, 0, vmalloc_base(), vmalloc_limit(), nullptr);
        vm_area *a = vm_area_reserve_caller(c.size, AREA_IOREMAP, vmalloc_base(), vmalloc_limit(), nullptr);
        ASSERT_NE(a, nullptr);
        // The pad and its guard page take the first two pages.
        EXPECT_EQ((unsigned long)a->addr, vmalloc_base() + std::max(c.align, 2 * PG)) << c.size;
        // Maps just the first page, whatever the size of the area: 0xe0004000 with the bits 0x2ad
        // makes the entry 0xe00042ad.
        ASSERT_EQ(ioremap_map_range((unsigned long)a->addr, (unsigned long)a->addr + PG, 0xe0004000, 0x2ad), 0);
        EXPECT_EQ(*seam_find_pte( (unsigned long)a->addr, nullptr, nullptr), 0xe00042adu);
        a->phys_start = 0xe0004000;
        EXPECT_NE(listing().find(" phys=0xe0004000 ioremap\n"), std::string::npos);
        free_vm_area(a);
        free_vm_area(pad);
        // Without the purge both ranges would stay pending, and the next case would not start at
        // the base of the space.
        vmap_purge();
    }
    EXPECT_EQ(free_ranges().size(), 1u);
}

TEST_F(vmalloc_fixture, FatalMisuse)
{
    // Each EXPECT_DEATH statement runs in a child process, so the crash leaves this process's
    // trees intact. Fatal are a size of zero, an alignment that is no power of two, a block
    // request above 32 pages, and unmapping an address that has no range.
    EXPECT_DEATH(alloc_vmap_area(0, PG, 0, ~0ul, GFP_KERNEL), "");
    EXPECT_DEATH(alloc_vmap_area(PG, 3 * PG, 0, ~0ul, GFP_KERNEL), "");
    EXPECT_DEATH(vmap_block_alloc(33 * PG, GFP_KERNEL), "");
    EXPECT_DEATH(vm_unmap_ram(reinterpret_cast<void *>(0xd0000000ul), 1), "");
}

} // namespace

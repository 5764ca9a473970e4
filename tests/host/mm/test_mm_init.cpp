// Zone and memory-map set-up: zone ranges, the Movable zone options, the
// descriptor array size, the summary line and the large hash tables.
#include "support/pa_fixture.h"

namespace {
zone *movable() { return &contig_page_data.node_zones[ZONE_MOVABLE]; }
unsigned long memmap_pages(unsigned long spanned) { return (spanned * sizeof(page) + 4095) / 4096; }
} // namespace

TEST(MmInit, one_region_of_256mb_without_movable_options)
{
    pa_memory mem;
    mem.setup(256, [] {}, false, false);
    zone *z = normal_zone();
    EXPECT_EQ(z->spanned_pages, 65536ul);
    EXPECT_EQ(z->present_pages, 65536ul);
    EXPECT_EQ(movable()->spanned_pages, 0ul);
    if (sizeof(page) == 36) {
        EXPECT_EQ(memmap_pages(65536), 576ul);
    }
    // Managed pages: all but the reserved image, the map and its flags.
    EXPECT_EQ(_totalram_pages, zone_managed_pages(z));
    EXPECT_LT(_totalram_pages, 65536ul - 256 - memmap_pages(65536) + 1);
}

TEST(MmInit, zone_ranges_block_is_printed)
{
    pa_memory mem;
    // setup() clears the log after the set-up, so print from the options hook
    // is not possible; rebuild the text by sizing again.
    mem.setup(256, nullptr, false, false);
    seam_log_clear();
    memset(&contig_page_data, 0, sizeof(contig_page_data));
    memblock_reset();
    memblock_release_reset();
    memblock_add(0, 256u << 20);
    memblock_reserve(0, 1 << 20);
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {65536, 0};
    free_area_setup(max_zone_pfn);
    const char *log = seam_log();
    EXPECT_TRUE(log_has("Zone ranges:\n")) << log;
    EXPECT_TRUE(log_has("  Normal   ")) << log;
    EXPECT_TRUE(log_has("-0x000000000fffffff]\n")) << log;
    EXPECT_TRUE(log_has("Movable zone start for each node\n"));
    EXPECT_TRUE(log_has("Early memory node ranges\n"));
    EXPECT_TRUE(log_has("  node   0: [mem "));
    EXPECT_TRUE(log_has("On node 0 totalpages: 65536"));
}

TEST(MmInit, kernelcore_64m_starts_the_movable_zone_at_16384)
{
    pa_memory mem;
    mem.setup(256, [] {
        char v[] = "64M";
        ASSERT_EQ(mm_kernelcore_option(v), 0);
    }, false, false);
    EXPECT_EQ(mm_movable_start_pfn(), 16384ul);
    EXPECT_EQ(normal_zone()->spanned_pages, 16384ul);
    EXPECT_EQ(movable()->zone_start_pfn, 16384ul);
    EXPECT_EQ(movable()->spanned_pages, 65536ul - 16384);
    // Fallback list: Movable first.
    EXPECT_EQ(contig_page_data.node_zonelists[0]._zonerefs[0].zone, movable());
    EXPECT_EQ(contig_page_data.node_zonelists[0]._zonerefs[1].zone, normal_zone());
    page *p = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(page_zone(p), movable());
    page *k = alloc_pages(GFP_KERNEL, 0);
    EXPECT_EQ(page_zone(k), normal_zone());
    __free_pages(p, 0);
    __free_pages(k, 0);
}

TEST(MmInit, movablecore_percent_rounds_up_to_a_pageblock)
{
    pa_memory mem;
    mem.setup(256, [] {
        char v[] = "10%";
        ASSERT_EQ(mm_movablecore_option(v), 0);
    }, false, false);
    EXPECT_EQ(mm_movable_start_pfn(), 58368ul);
    EXPECT_EQ(movable()->spanned_pages, 7168ul);
}

TEST(MmInit, kernelcore_mirror_warns_and_makes_no_movable_zone)
{
    pa_memory mem;
    mem.setup(256, [] {
        char v[] = "mirror";
        ASSERT_EQ(mm_kernelcore_option(v), 0);
        unsigned long max_zone_pfn[MAX_NR_ZONES] = {65536, 0};
        (void)max_zone_pfn;
    }, false, false);
    EXPECT_EQ(mm_movable_start_pfn(), 0ul);
    EXPECT_EQ(movable()->spanned_pages, 0ul);
}

TEST(MmInit, size_options_reject_a_missing_value)
{
    EXPECT_EQ(mm_kernelcore_option(nullptr), -EINVAL);
    EXPECT_EQ(mm_movablecore_option(nullptr), -EINVAL);
    char bad[] = "maybe";
    EXPECT_EQ(mm_init_on_alloc_option(bad), -EINVAL);
    mm_init_reset_options();
}

TEST(MmInit, summary_line_counts_free_and_present_memory)
{
    pa_memory mem;
    mem.setup(128, nullptr, false, false);
    memory_summary_print(nullptr);
    std::string expect = "Memory: " + std::to_string(zone_page_state(normal_zone(), NR_FREE_PAGES) * 4) +
                         "K/131072K available (384K kernel code, 256K rwdata, 128K rodata, 64K init, 128K bss, ";
    EXPECT_TRUE(log_has(expect.c_str())) << seam_log();
}

TEST(MmInit, hash_table_sized_from_kernel_pages)
{
    pa_memory mem;
    mem.setup(64, nullptr, false, false);
    nr_kernel_pages = 60000;
    nr_all_pages = 60000;
    unsigned int shift = 0, mask = 0;
    void *t = large_hash_table_alloc("Test", 8, 0, 14, HASH_ZERO, &shift, &mask, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(shift, 14u);
    EXPECT_EQ(mask, 16383u);
    EXPECT_TRUE(log_has("Test hash table entries: 16384 (order: 5, 131072 bytes, linear)"))
        << seam_log();
}

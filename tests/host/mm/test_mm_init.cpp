// Zone and memory-map set-up: zone ranges, the Movable zone options, the
// descriptor array size, the summary line and the large hash tables.
#include "support/pa_fixture.h"

namespace {
// The Movable zone of the single node; it spans nothing unless an option gives it memory.
zone *movable() { return &contig_page_data.node_zones[ZONE_MOVABLE]; }

// setup() clears the log after the set-up; size the zones of 'mb' megabytes
// again, with the options already given, to read what sizing prints.
void size_zones_again(unsigned mb)
{
    // Starts from an empty log, so that a match can come from this sizing alone.
    seam_log_clear();
    memset(&contig_page_data, 0, sizeof(contig_page_data));
    memblock_reset();
    memblock_release_reset();
    memblock_add(0, (phys_addr_t)mb << 20);
    // The first megabyte, 256 frames, is kept out of the free memory.
    memblock_reserve(0, 1 << 20);
    // Megabytes to 4096-byte frames: 256 << 8 = 65536. The other zones get no limit of their own.
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {(unsigned long)mb << 8, 0};
    free_area_setup(max_zone_pfn);
}
} // namespace

TEST(MmInit, one_region_of_256mb_without_movable_options)
{
    pa_memory mem;
    mem.setup(256, [] {}, false, false);
    zone *z = normal_zone();
    EXPECT_EQ(z->spanned_pages, 65536ul);
    EXPECT_EQ(z->present_pages, 65536ul);
    EXPECT_EQ(movable()->spanned_pages, 0ul);
    // Managed pages: every frame but the reserved ones (the image, the map
    // and its flags), and the map's own frames are among those.
    unsigned long reserved = 0;
    // Counts the reserved frames from their flags, without using the allocator's totals, so the
    // comparison below checks one against the other.
    for (unsigned long pfn = 0; pfn < 65536; pfn++)
        reserved += PageReserved(pfn_to_page(pfn));
    EXPECT_GE(reserved, 256ul);
    EXPECT_EQ(_totalram_pages, zone_managed_pages(z));
    EXPECT_EQ(_totalram_pages, 65536ul - reserved);
    // The first and last descriptors stand for the whole map: if its frames were given out, page
    // descriptors would be overwritten.
    EXPECT_TRUE(PageReserved(virt_to_page(mem_map)));
    EXPECT_TRUE(PageReserved(virt_to_page(mem_map + 65535)));
}

TEST(MmInit, zone_ranges_block_is_printed)
{
    pa_memory mem;
    mem.setup(256, nullptr, false, false);
    size_zones_again(256);
    const char *log = seam_log();
    EXPECT_TRUE(log_has("Zone ranges:\n")) << log;
    EXPECT_TRUE(log_has("  Normal   ")) << log;
    // The last byte of 256 MB: 0x10000000 - 1.
    EXPECT_TRUE(log_has("-0x000000000fffffff]\n")) << log;
    EXPECT_TRUE(log_has("Movable zone start for each node\n"));
    EXPECT_TRUE(log_has("Early memory node ranges\n"));
    EXPECT_TRUE(log_has("  node   0: [mem "));
    EXPECT_TRUE(log_has("On node 0 totalpages: 65536"));
}

TEST(MmInit, kernelcore_64m_starts_the_movable_zone_at_16384)
{
    pa_memory mem;
    // The option is given inside the callback because it has to be set before the zones are sized.
    mem.setup(256, [] {
        char v[] = "64M";
        ASSERT_EQ(mm_kernelcore_option(v), 0);
    }, false, false);
    // 64M are 16384 frames. Normal keeps those, and Movable gets the other 49152.
    EXPECT_EQ(mm_movable_start_pfn(), 16384ul);
    EXPECT_EQ(normal_zone()->spanned_pages, 16384ul);
    EXPECT_EQ(movable()->zone_start_pfn, 16384ul);
    EXPECT_EQ(movable()->spanned_pages, 65536ul - 16384);
    // Fallback list: Movable first.
    EXPECT_EQ(contig_page_data.node_zonelists[0]._zonerefs[0].zone, movable());
    EXPECT_EQ(contig_page_data.node_zonelists[0]._zonerefs[1].zone, normal_zone());
    // A movable request takes the first zone of the list. GFP_KERNEL may not use Movable and falls
    // to Normal, although it comes second.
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
    // 10% of 65536 frames is about 6553, rounded up to 7 blocks of 1024 = 7168, so the zone starts
    // at 65536 - 7168 = 58368.
    EXPECT_EQ(mm_movable_start_pfn(), 58368ul);
    EXPECT_EQ(movable()->spanned_pages, 7168ul);
}

TEST(MmInit, kernelcore_mirror_warns_and_makes_no_movable_zone)
{
    pa_memory mem;
    mem.setup(256, [] {
        // Mirror mode skips the movable sizing that movablecore asks for.
        char v[] = "mirror";
        ASSERT_EQ(mm_kernelcore_option(v), 0);
        char m[] = "64M";
        ASSERT_EQ(mm_movablecore_option(m), 0);
    }, false, false);
    size_zones_again(256);
    // The log was cleared before the second sizing, so exactly one warning is expected from it.
    EXPECT_EQ(log_count("This configuration results in unmirrored kernel memory.\n"), 1) << seam_log();
    EXPECT_EQ(mm_movable_start_pfn(), 0ul);
    EXPECT_EQ(movable()->spanned_pages, 0ul);
    EXPECT_EQ(normal_zone()->spanned_pages, 65536ul);
}

TEST(MmInit, size_options_reject_a_missing_value)
{
    EXPECT_EQ(mm_kernelcore_option(nullptr), -EINVAL);
    EXPECT_EQ(mm_movablecore_option(nullptr), -EINVAL);
    char bad[] = "maybe";
    EXPECT_EQ(mm_init_on_alloc_option(bad), -EINVAL);
    // The options are globals; reset so that later tests start from the defaults.
    mm_init_reset_options();
}

TEST(MmInit, summary_line_counts_free_and_present_memory)
{
    pa_memory mem;
    mem.setup(128, nullptr, false, false);
    memory_summary_print(nullptr);
    // The free part is read from the zone, since it depends on what was reserved; pages times 4
    // give kilobytes. The total is fixed: 128 * 1024 = 131072K.
    std::string expect = "Memory: " + std::to_string(zone_page_state(normal_zone(), NR_FREE_PAGES) * 4) +
                         "K/131072K available (384K kernel code, 256K rwdata, 128K rodata, 64K init, 128K bss, ";
    EXPECT_TRUE(log_has(expect.c_str())) << seam_log();
}

TEST(MmInit, hash_table_sized_from_kernel_pages)
{
    pa_memory mem;
    mem.setup(64, nullptr, false, false);
    // Set by hand, so the table size does not depend on the 64 MB above. One entry per 2^14 bytes
    // is one per 4 pages: about 15000, rounded up to 16384 = 2^14.
    nr_kernel_pages = 60000;
    nr_all_pages = 60000;
    unsigned int shift = 0, mask = 0;
    void *t = large_hash_table_alloc("Test", 8, 0, 14, HASH_ZERO, &shift, &mask, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(shift, 14u);
    // The mask is entries - 1. At 8 bytes an entry the table takes 131072 bytes, 32 pages, hence
    // order 5 in the log line.
    EXPECT_EQ(mask, 16383u);
    EXPECT_TRUE(log_has("Test hash table entries: 16384 (order: 5, 131072 bytes, linear)"))
        << seam_log();
}

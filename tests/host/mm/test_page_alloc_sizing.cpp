// Watermarks, reserves and per-CPU list sizes for the zone sizes of interest.
#include "support/pa_fixture.h"
#include <morvu/sysctl.h>

namespace {
// One populated Normal zone of 'managed' pages and no free memory.
zone *fake_zone(unsigned long managed)
{
    // The whole node is cleared first, so watermarks, reserves and other zones left by an earlier
    // test read as zero. The settings below are globals too and are put back for each new zone.
    memset(&contig_page_data, 0, sizeof(contig_page_data));
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    z->node = &contig_page_data;
    z->present_pages = z->spanned_pages = managed;
    z->managed_pages = managed;
    z->name = "Normal";
    z->pcp = &boot_pcp_set;
    zonelist_build_node(&contig_page_data);
    min_free_kbytes = 1024;
    // -1 lies below any computed minimum, so wmark_min_init takes its own result.
    user_min_free_kbytes = -1;
    watermark_scale_factor = 10;
    percpu_pagelist_fraction = 0;
    lowmem_reserve_ratio[0] = 32;
    lowmem_reserve_ratio[1] = 0;
    return z;
}
} // namespace

TEST(PcpSizing, batch_and_high_follow_the_zone_size)
{
    struct {
        unsigned long managed;
        // In the rows with a batch above 1, high is six times batch: 6 * 15 = 90, 6 * 63 = 378.
        // The two small zones get a batch of 1 with a high of 0.
        int batch, high;
    } cases[] = {{60000, 15, 90}, {3000, 1, 0}, {300000, 63, 378}, {4096, 1, 0}, {16384, 3, 18}};
    for (auto &c : cases) {
        zone *z = fake_zone(c.managed);
        pcp_lists pcp = {};
        pcp_high_batch_set(z, &pcp);
        EXPECT_EQ(pcp.batch, c.batch) << c.managed;
        EXPECT_EQ(pcp.high, c.high) << c.managed;
    }
}

TEST(PcpSizing, list_fraction_sets_high_and_caps_batch)
{
    zone *z = fake_zone(60000);
    percpu_pagelist_fraction = 8;
    pcp_lists pcp = {};
    pcp_high_batch_set(z, &pcp);
    // 60000 / 8 = 7500 pages. The batch does not follow high without bound; it stops at 96.
    EXPECT_EQ(pcp.high, 7500);
    EXPECT_EQ(pcp.batch, 96);
    percpu_pagelist_fraction = 0;
}

TEST(Watermarks, min_free_kbytes_from_the_buffer_pages)
{
    struct {
        unsigned long pages;
        // The value is the square root of 16 times the zone size in KB, rounded down: 60000 pages
        // are 240000 KB and the root of 3840000 is 1959. For 40 pages the root would be 50, so the
        // floor of 128 applies.
        int min_free;
    } cases[] = {{60000, 1959}, {4000, 505}, {40, 128}};
    for (auto &c : cases) {
        fake_zone(c.pages);
        wmark_min_init();
        EXPECT_EQ(min_free_kbytes, c.min_free) << c.pages;
    }
    zone *z = fake_zone(60000);
    wmark_min_init();
    // 1959 KB are 489 whole pages. Low and high add a quarter and a half of that, 122 and 244,
    // which exceed the 60 pages that a scale factor of 10 in 10000 gives.
    EXPECT_EQ(z->watermark[WMARK_MIN], 489ul);
    EXPECT_EQ(z->watermark[WMARK_LOW], 611ul);
    EXPECT_EQ(z->watermark[WMARK_HIGH], 733ul);
    EXPECT_EQ(totalreserve_pages, 733ul);
}

TEST(Watermarks, user_value_is_kept_when_not_below_the_computed_one)
{
    fake_zone(60000);
    user_min_free_kbytes = 4000;
    min_free_kbytes = 4000;
    wmark_min_init();
    EXPECT_EQ(min_free_kbytes, 4000);
    EXPECT_TRUE(log_has("min_free_kbytes is not updated to 1959 because user defined value 4000 is preferred"));
}

TEST(Watermarks, sysctl_handlers_check_and_recompute)
{
    zone *z = fake_zone(60000);
    wmark_min_init();
    sysctl_entry t = {"watermark_scale_factor", &watermark_scale_factor, sizeof(int), 0644, nullptr, nullptr, nullptr, nullptr, nullptr};
    char zero[] = "0";
    // len and pos are passed by pointer, so both are set again before each write. len leaves out
    // the terminating zero byte.
    size_t len = 1;
    loff_t pos = 0;
    EXPECT_EQ(vm_watermark_scale_handler(&t, 1, zero, &len, &pos), -EINVAL);
    EXPECT_EQ(watermark_scale_factor, 10);
    char big[] = "1000";
    len = 4;
    pos = 0;
    EXPECT_EQ(vm_watermark_scale_handler(&t, 1, big, &len, &pos), 0);
    // 1000 in 10000 of 60000 pages is 6000, more than the quarter of min, so it now sets the gap
    // above min.
    EXPECT_EQ(z->watermark[WMARK_LOW], 489ul + 6000);

    sysctl_entry r = {"lowmem_reserve_ratio", lowmem_reserve_ratio, sizeof(lowmem_reserve_ratio), 0644,
                      nullptr, nullptr, nullptr, nullptr, nullptr};
    char ratios[] = "-5 0";
    len = 4;
    pos = 0;
    EXPECT_EQ(vm_lowmem_ratio_handler(&r, 1, ratios, &len, &pos), 0);
    EXPECT_EQ(lowmem_reserve_ratio[0], 0);
    EXPECT_EQ(lowmem_reserve_ratio[1], 0);
    EXPECT_EQ(z->lowmem_reserve[1], 0);

    sysctl_entry f = {"percpu_pagelist_fraction", &percpu_pagelist_fraction, sizeof(int), 0644,
                      nullptr, nullptr, nullptr, nullptr, nullptr};
    char three[] = "3";
    len = 1;
    pos = 0;
    EXPECT_EQ(vm_pcp_fraction_handler(&f, 1, three, &len, &pos), -EINVAL);
    EXPECT_EQ(percpu_pagelist_fraction, 0);
}

TEST(Watermarks, lowmem_reserve_guards_normal_against_movable_requests)
{
    pa_memory mem;
    mem.setup(256, [] {
        char v[] = "64M";
        ASSERT_EQ(mm_kernelcore_option(v), 0);
    }, true, true);
    zone *n = normal_zone();
    // A 32nd of the 192 MB Movable zone, less the memory map it holds.
    long reserve = n->lowmem_reserve[ZONE_MOVABLE];
    // 192 MB are 49152 pages and a 32nd of them is 1536, the upper bound; the lower one leaves
    // room for the memory map.
    EXPECT_GT(reserve, 1400);
    EXPECT_LE(reserve, 1536);
    EXPECT_EQ(n->lowmem_reserve[ZONE_NORMAL], 0);
    // Requests that may use Movable must leave the reserve in Normal.
    unsigned long min = n->watermark[WMARK_MIN];
    // Half the reserve above min separates the two requests: enough for Normal, whose reserve is
    // 0, and too little for Movable, which has the full reserve added to min.
    long free = (long)min + reserve / 2;
    EXPECT_TRUE(zone_watermark_check(n, 0, min, ZONE_NORMAL, 0, free));
    EXPECT_FALSE(zone_watermark_check(n, 0, min, ZONE_MOVABLE, 0, free));
    EXPECT_TRUE(zone_watermark_check(n, 0, min, ZONE_MOVABLE, 0, (long)min + reserve + 1));
}

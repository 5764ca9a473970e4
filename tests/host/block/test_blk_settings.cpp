// Queue limits: the two sets of defaults, the setters' minimums and
// derived values, and stacking a bottom device's limits onto a top one.
#include "block_fixture.h"

// Plain defaults are cautious values for a real device. Stacking defaults start most limits at
// their largest value, because stacking keeps the smaller of top and bottom, and a low start would
// hide what the bottom device allows.
TEST(blk_settings, defaults_and_stacking_defaults_differ_where_stacking_needs)
{
    blk_limits d{}, s{};
    blk_set_default_limits(&d);
    blk_set_stacking_limits(&s);
    EXPECT_EQ(d.max_hw_sectors, 255u);
    EXPECT_EQ(d.max_sectors, 255u);
    // Zero means that the device states no limit of its own, not that it takes no sectors.
    EXPECT_EQ(d.max_device_sectors, 0u);
    EXPECT_EQ(d.max_segment_size, 65536u);
    EXPECT_EQ(d.max_segments, 128);
    EXPECT_EQ(d.max_discard_segments, 1);
    EXPECT_EQ(d.segment_boundary_mask, 0xffffffffu);
    EXPECT_EQ(d.logical_block_size, 512u);
    EXPECT_EQ(s.max_hw_sectors, 0xffffffffu);
    EXPECT_EQ(s.max_device_sectors, 0xffffffffu);
    EXPECT_EQ(s.max_write_same_sectors, 0xffffffffu);
    EXPECT_EQ(s.max_segments, 65535);
    EXPECT_EQ(s.max_discard_segments, 65535);
    EXPECT_EQ(s.io_min, 512u);
}

TEST(blk_settings, the_hardware_maximum_sets_the_soft_one_and_the_io_size)
{
    fake_queue fq;
    // Clearing the log first makes sure that a message found later comes from this test's calls.
    seam_log_clear();
    blk_queue_max_hw_sectors(&fq.q, 4);
    EXPECT_TRUE(block_log_has("blk_queue_max_hw_sectors: set to minimum 8"));
    // The minimum is one 4096-byte page, which is 8 sectors of 512 bytes.
    EXPECT_EQ(fq.q.limits.max_hw_sectors, 8u);
    EXPECT_EQ(fq.q.limits.max_sectors, 8u);
    blk_queue_max_hw_sectors(&fq.q, 65535);
    // The hardware limit is kept as given, but the soft one stops at 2560 sectors. That is 1280
    // KiB, or 320 pages for the backing device.
    EXPECT_EQ(fq.q.limits.max_sectors, 2560u);
    EXPECT_EQ(fq.bdi.io_limit_pages, 320u);
    // A device limit lowers only the soft maximum; the hardware maximum stays at 65535.
    fq.q.limits.max_device_sectors = 1024;
    blk_queue_max_hw_sectors(&fq.q, 65535);
    EXPECT_EQ(fq.q.limits.max_sectors, 1024u);
    EXPECT_EQ(fq.q.limits.max_hw_sectors, 65535u);
}

TEST(blk_settings, minimums_are_raised_with_a_message)
{
    fake_queue fq;
    seam_log_clear();
    // A boundary mask must cover at least a page, so 0x7ff becomes 0xfff. Bad values are raised
    // and logged, not refused, so callers get no error.
    blk_queue_segment_boundary(&fq.q, 0x7ff);
    EXPECT_TRUE(block_log_has("blk_queue_segment_boundary: set to minimum fff"));
    EXPECT_EQ(fq.q.limits.segment_boundary_mask, 0xfffu);
    blk_queue_max_segments(&fq.q, 0);
    EXPECT_TRUE(block_log_has("blk_queue_max_segments: set to minimum 1"));
    EXPECT_EQ(fq.q.limits.max_segments, 1);
    blk_queue_max_segment_size(&fq.q, 100);
    EXPECT_TRUE(block_log_has("blk_queue_max_segment_size: set to minimum 4096"));
    EXPECT_EQ(fq.q.limits.max_segment_size, 4096u);
}

TEST(blk_settings, block_sizes_raise_each_other_and_the_minimum_io)
{
    fake_queue fq;
    blk_queue_logical_block_size(&fq.q, 4096);
    EXPECT_EQ(fq.q.limits.physical_block_size, 4096u);
    EXPECT_EQ(fq.q.limits.io_min, 4096u);
    // The physical size may not fall below the logical one, so 512 is raised back to 4096.
    blk_queue_physical_block_size(&fq.q, 512);
    EXPECT_EQ(fq.q.limits.physical_block_size, 4096u);
    // Only the part within a physical block is kept: 5120 modulo 4096 is 1024.
    blk_queue_alignment_offset(&fq.q, 4096 + 1024);
    EXPECT_EQ(fq.q.limits.alignment_offset, 1024u);
}

TEST(blk_settings, read_ahead_is_twice_the_optimal_size_and_at_least_32_pages)
{
    fake_queue fq;
    // Twice 1048576 bytes is 2097152, or 512 pages of 4096. An optimal size of 0 falls back to the
    // floor of 32 pages.
    blk_queue_io_opt(&fq.q, 1048576);
    EXPECT_EQ(fq.bdi.readahead_pages, 512u);
    blk_queue_io_opt(&fq.q, 0);
    EXPECT_EQ(fq.bdi.readahead_pages, 32u);
}

TEST(blk_settings, a_virtual_boundary_lifts_the_segment_size_and_later_sizes_warn)
{
    fake_queue fq;
    blk_queue_virt_boundary(&fq.q, 4095);
    EXPECT_EQ(fq.q.limits.max_segment_size, 0xffffffffu);
    seam_log_clear();
    // Order matters here: once a virtual boundary is set, a segment size still takes effect but
    // raises a warning.
    blk_queue_max_segment_size(&fq.q, 65536);
    EXPECT_TRUE(block_log_has("WARNING"));
    EXPECT_EQ(fq.q.limits.max_segment_size, 65536u);
}

TEST(blk_settings, write_cache_and_fua_set_their_two_flags)
{
    fake_queue fq;
    blk_queue_write_cache(&fq.q, true, true);
    EXPECT_TRUE(blk_queue_flag_test(qflag_write_cache, &fq.q) && blk_queue_flag_test(qflag_fua, &fq.q));
    // Each call sets both flags from its arguments, so passing false clears an earlier FUA flag.
    blk_queue_write_cache(&fq.q, true, false);
    EXPECT_FALSE(blk_queue_flag_test(qflag_fua, &fq.q));
}

TEST(blk_settings, stacking_a_default_bottom_gives_the_bottom_limits)
{
    blk_limits t{}, b{};
    blk_set_stacking_limits(&t);
    blk_set_default_limits(&b);
    EXPECT_EQ(blk_stack_limits(&t, &b, 0), 0);
    EXPECT_EQ(t.max_sectors, 255u);
    EXPECT_EQ(t.max_hw_sectors, 255u);
    // The bottom's 0 counts as no limit here and leaves the top alone, whereas the zeros for write
    // same and write zeroes below do win as the smaller value.
    EXPECT_EQ(t.max_device_sectors, 0xffffffffu);
    EXPECT_EQ(t.max_segments, 128);
    EXPECT_EQ(t.max_segment_size, 65536u);
    EXPECT_EQ(t.max_write_same_sectors, 0u);
    EXPECT_EQ(t.max_write_zeroes_sectors, 0u);
    EXPECT_EQ(t.discard_granularity, 0u);
}

TEST(blk_settings, stacking_finds_misaligned_bottoms)
{
    blk_limits b{};
    blk_set_default_limits(&b);
    b.physical_block_size = b.io_min = 4096;
    blk_limits t{};
    blk_set_stacking_limits(&t);
    // The start is in sectors: sector 1 lies 512 bytes into a 4096-byte physical block, so the
    // next aligned byte is 4096 - 512 = 3584 further on.
    EXPECT_EQ(blk_stack_limits(&t, &b, 1), 0);
    EXPECT_EQ(t.alignment_offset, 3584u);
    EXPECT_EQ(t.misaligned, 0);
    blk_limits t2{};
    blk_set_stacking_limits(&t2);
    EXPECT_EQ(blk_stack_limits(&t2, &b, 0), 0);
    // The first bottom fixed the top's alignment at 0. One that needs 3584 cannot agree with it,
    // so the call returns -1 and marks the top misaligned.
    EXPECT_EQ(blk_stack_limits(&t2, &b, 1), -1);
    EXPECT_EQ(t2.misaligned, 1);
    // The remainder is taken over the whole 64-bit start.
    blk_limits t3{};
    blk_set_stacking_limits(&t3);
    // 2^32 is a multiple of the 8 sectors in a block, so the remainder is 1, as for a start of 1.
    EXPECT_EQ(blk_stack_limits(&t3, &b, (1ull << 32) + 1), 0);
    EXPECT_EQ(t3.alignment_offset, 3584u);
}

TEST(blk_settings, stacking_folds_chunks_discards_and_rounds_to_the_block_size)
{
    blk_limits t{}, b1{}, b2{}, b3{};
    blk_set_stacking_limits(&t);
    blk_set_default_limits(&b1);
    blk_set_default_limits(&b2);
    blk_set_default_limits(&b3);
    b1.chunk_sectors = 128;
    b2.chunk_sectors = 96;
    EXPECT_EQ(blk_stack_limits(&t, &b1, 0), 0);
    EXPECT_EQ(blk_stack_limits(&t, &b2, 0), 0);
    // Chunks combine by greatest common divisor, 32 for 128 and 96, so a chunk boundary of either
    // bottom is also one of the top. A bottom with no chunk size changes nothing.
    EXPECT_EQ(t.chunk_sectors, 32u);
    EXPECT_EQ(blk_stack_limits(&t, &b3, 0), 0);
    EXPECT_EQ(t.chunk_sectors, 32u);
    // A bottom without a granularity leaves the discard fields alone.
    b3.max_discard_sectors = 100;
    EXPECT_EQ(blk_stack_limits(&t, &b3, 0), 0);
    EXPECT_EQ(t.max_discard_sectors, 0u);
    b3.discard_granularity = 4096;
    EXPECT_EQ(blk_stack_limits(&t, &b3, 0), 0);
    // The top's 0 gives way to the bottom's 100 once a granularity is present; it is not taken as
    // the smaller limit.
    EXPECT_EQ(t.max_discard_sectors, 100u);
    EXPECT_EQ(t.discard_granularity, 4096u);
    blk_limits big{};
    blk_set_stacking_limits(&big);
    big.logical_block_size = big.physical_block_size = big.io_min = 4096;
    blk_limits d{};
    blk_set_default_limits(&d);
    EXPECT_EQ(blk_stack_limits(&big, &d, 0), 0);
    // The bottom's 255 sectors are rounded down to whole 4096-byte blocks of 8 sectors: 31 * 8 =
    // 248.
    EXPECT_EQ(big.max_sectors, 248u);
}

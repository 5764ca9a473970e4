// The arithmetic of reclaim: shadow entries and refault distances, the
// shadow-node limit, the inactive-list ratio, the scan split, the
// out-of-memory score and the dirty thresholds.
#include <gtest/gtest.h>
#undef EDEADLOCK
#include "../../../mm/reclaim_math.h"

using namespace reclaim_math;

namespace {

TEST(reclaim_math, bucket_order_spans_memory_with_fourteen_bits)
{
    unsigned int max_order = 0;
    EXPECT_EQ(bucket_order_for(16384, &max_order), 0u);
    EXPECT_EQ(max_order, 14u);
    EXPECT_EQ(bucket_order_for(32768, &max_order), 1u);
    EXPECT_EQ(max_order, 15u);
    EXPECT_EQ(bucket_order_for(65536, &max_order), 2u); // 256 MB
    EXPECT_EQ(bucket_order_for(16384 + 1, &max_order), 1u);
}

TEST(reclaim_math, shadow_round_trip_keeps_fields_and_marks_a_value)
{
    for (unsigned int order : {0u, 2u}) {
        const u32 age = 0x12345u << order;
        const unsigned long v = shadow_pack(age, 0xbeef, true, order);
        EXPECT_EQ(v & 1, 1u);
        EXPECT_LE((u64)v, 0xffffffffull); // a value entry of one word
        const shadow_fields f = shadow_unpack(v, order);
        EXPECT_TRUE(f.workingset);
        EXPECT_EQ(f.memcg_id, 0xbeefu);
        EXPECT_EQ(f.eviction, (age & ((0x3fffu) << order)));
        EXPECT_FALSE(shadow_unpack(shadow_pack(age, 0, false, order), order).workingset);
    }
}

TEST(reclaim_math, refault_distance_survives_wrap_and_does_not_alias_with_buckets)
{
    // Evicted and refaulted with nothing in between: distance 0.
    EXPECT_EQ(refault_distance(777, shadow_unpack(shadow_pack(777, 0, false, 0), 0).eviction, 0), 0u);
    // A clock that wrapped.
    EXPECT_EQ(refault_distance(5, 0xfffffffbu & 0x3fff, 0), 10u);
    // With bucket order 2 the time bits cover 2^16 evictions: a distance of
    // 20000 must not fold to 3616 as a 14-bit mask would make it.
    const unsigned int order = 2;
    const u32 evicted = 40000;
    const u32 eviction = shadow_unpack(shadow_pack(evicted, 0, false, order), order).eviction;
    EXPECT_EQ(refault_distance(evicted + 20000, eviction, order), 20000u);
}

TEST(reclaim_math, shadow_nodes_over_an_eighth_of_the_pages)
{
    EXPECT_EQ(shadow_nodes_excess(100, 400), 50u);
    EXPECT_EQ(shadow_nodes_excess(50, 400), 0u);
    EXPECT_EQ(shadow_nodes_excess(51, 400), 1u);
}

TEST(reclaim_math, inactive_ratio_grows_with_the_square_root_of_gigabytes)
{
    EXPECT_TRUE(inactive_is_low(130000, 700000));  // 3 GB: ratio 5
    EXPECT_FALSE(inactive_is_low(150000, 700000));
    EXPECT_TRUE(inactive_is_low(10, 11));          // below 1 GB: ratio 1
    EXPECT_FALSE(inactive_is_low(11, 11));
}

TEST(reclaim_math, scan_split_follows_swappiness_and_costs)
{
    const scan_fractions none = scan_split(0, 10, 10);
    EXPECT_EQ(none.anon, 0u);
    EXPECT_GT(none.file, 0u);
    const scan_fractions even = scan_split(100, 0, 0);
    EXPECT_EQ(even.anon, even.file);
    // Costly anonymous reclaim tilts the split towards file pages.
    const scan_fractions tilted = scan_split(60, 1000, 10);
    EXPECT_EQ(tilted.anon, 90u); // 60 * 3031 / 2011
    EXPECT_EQ(tilted.file, 415u); // 140 * 3031 / 1021
    EXPECT_EQ(tilted.denominator, tilted.anon + tilted.file);
}

TEST(reclaim_math, oom_adjustment_is_a_thousandth_of_the_total)
{
    EXPECT_EQ(oom_points(500, 1000, 999), 500);      // total/1000 = 0
    EXPECT_EQ(oom_points(500, 1000, 16384), 16500);
    EXPECT_EQ(oom_points(500, -500, 16384), -7500);
    EXPECT_EQ(oom_points(0, 0, 16384), 0);
}

TEST(reclaim_math, dirty_thresholds_ratios_bytes_and_real_time_boost)
{
    dirty_thresholds t = dirty_thresholds_for(10000, 20, 0, 10, 0, false, 0);
    EXPECT_EQ(t.dirty, 10000ul * (20 * 4096 / 100) / 4096);
    EXPECT_EQ(t.background, 10000ul * (10 * 4096 / 100) / 4096);
    // Bytes win, rounded up to pages.
    t = dirty_thresholds_for(10000, 0, 8193, 0, 4096, false, 0);
    EXPECT_EQ(t.dirty, 3u);
    EXPECT_EQ(t.background, 1u);
    // A background threshold not below the hard one is halved from it.
    t = dirty_thresholds_for(10000, 10, 0, 50, 0, false, 0);
    EXPECT_EQ(t.background, t.dirty / 2);
    const dirty_thresholds rt = dirty_thresholds_for(10000, 20, 0, 10, 0, true, 3200);
    const dirty_thresholds plain = dirty_thresholds_for(10000, 20, 0, 10, 0, false, 3200);
    EXPECT_EQ(rt.dirty, plain.dirty + plain.dirty / 4 + 100);
    EXPECT_EQ(node_dirty_limit_for(1000, 1000, 20, 0, false), 200u);
    EXPECT_EQ(node_dirty_limit_for(500, 1000, 0, 40960, false), 5u);
}

TEST(reclaim_math, group_dirtyable_memory_is_its_files_plus_the_clean_room_its_limits_leave)
{
    struct {
        unsigned long filepages, headroom, memcg_dirty, global_avail, global_dirty, want;
    } const cases[] = {
        // Room to spare outside: the headroom counts whole.
        {1000, 500, 100, 20000, 2000, 1500},
        // Little clean memory outside the group: only that much.
        {1000, 5000, 100, 3000, 1500, 1000 + (1500 - 900)},
        // The group's clean pages are part of the global clean memory.
        {2000, 100000, 0, 2500, 0, 2000 + 500},
        // More dirty than file pages, or than all memory: nothing negative.
        {100, 50, 400, 300, 900, 100},
        // A group at its limit adds nothing.
        {4096, 0, 1024, 30000, 1000, 4096},
    };
    for (const auto &c : cases)
        EXPECT_EQ(memcg_dirtyable_for(c.filepages, c.headroom, c.memcg_dirty, c.global_avail, c.global_dirty), c.want)
            << c.filepages << " " << c.headroom;
}

TEST(reclaim_math, group_thresholds_turn_byte_settings_into_ratios_of_global_memory)
{
    // Ratios apply to the group's own dirtyable memory.
    dirty_thresholds t = memcg_dirty_thresholds_for(4096, 40000, 20, 0, 10, 0, false, 0);
    EXPECT_EQ(t.dirty, 4096ul * (20 * 4096 / 100) / 4096);
    EXPECT_EQ(t.background, 4096ul * (10 * 4096 / 100) / 4096);
    // 8 MB of 40000 pages (156 MB) is 1/19.5 of it: a ratio of 210/4096
    // (rounded up), applied to the group's 4096 pages.
    t = memcg_dirty_thresholds_for(4096, 40000, 0, 8 << 20, 0, 4 << 20, false, 0);
    EXPECT_EQ(t.dirty, 4096ul * 210 / 4096);
    EXPECT_EQ(t.background, 4096ul * 105 / 4096);
    // Bytes beyond all memory cap the ratio at the whole.
    t = memcg_dirty_thresholds_for(4096, 100, 0, 1ul << 30, 0, 0, false, 0);
    EXPECT_EQ(t.dirty, 4096u);
    EXPECT_EQ(t.background, 0u);
    // The background threshold is halved at the hard one; a real-time
    // writer gets a quarter more and a 32nd of the smoothed global limit.
    t = memcg_dirty_thresholds_for(4096, 40000, 10, 0, 30, 0, false, 0);
    EXPECT_EQ(t.background, t.dirty / 2);
    const dirty_thresholds rt = memcg_dirty_thresholds_for(4096, 40000, 20, 0, 10, 0, true, 6400);
    const dirty_thresholds plain = memcg_dirty_thresholds_for(4096, 40000, 20, 0, 10, 0, false, 6400);
    EXPECT_EQ(rt.dirty, plain.dirty + plain.dirty / 4 + 200);
    EXPECT_EQ(rt.background, plain.background + plain.background / 4 + 200);
}

} // namespace

// The arithmetic of dirty throttling: poll intervals, the position ratio
// around its setpoint, the throttle-rate step and the pause plan.
#include <gtest/gtest.h>
#include "../../../mm/dirty_throttle.h"

namespace {

using namespace dirty_throttle;

TEST(DirtyThrottle, poll_pages_grow_with_the_square_root_of_the_room)
{
    struct {
        unsigned long dirty, limit, want;
    } cases[] = {{100, 100, 1}, {200, 100, 1}, {99, 100, 1}, {96, 100, 2}, {0, 1024, 32}, {0, 1u << 20, 1024}};
    for (auto &c : cases)
        EXPECT_EQ(poll_pages(c.dirty, c.limit), c.want) << c.dirty << "/" << c.limit;
}

TEST(DirtyThrottle, polynomial_is_one_at_the_setpoint_and_bounded)
{
    EXPECT_EQ(position_poly(1000, 1000, 2000), 1024);
    EXPECT_LT(position_poly(1000, 2000, 2000), 16); // near 0 at the limit
    EXPECT_EQ(position_poly(1000, 0, 1500), 2048);  // capped at 2.0
    EXPECT_EQ(position_poly(1000, 3000, 1500), 0);  // and at 0
    EXPECT_LT(position_poly(1000, 1500, 2000), 1024);
    EXPECT_GT(position_poly(1000, 500, 2000), 1024);
}

domain_state global_state(unsigned long dirty, unsigned long wb_dirty)
{
    domain_state s{};
    s.dirty = dirty;
    s.limit = 20000;
    s.bg_limit = 10000;
    s.domain_limit = 20000;
    s.wb_dirty = wb_dirty;
    s.wb_limit = 20000;
    s.wb_bg_limit = 10000;
    s.avg_write_bw = 100;
    return s;
}

TEST(DirtyThrottle, position_falls_as_the_dirty_count_rises)
{
    // Setpoint of the global polynomial: (15000 + 20000) / 2 = 17500.
    EXPECT_EQ(throttle_position(global_state(20000, 20000)), 0u) << "at the hard limit";
    const u64 low = throttle_position(global_state(16000, 16000));
    const u64 mid = throttle_position(global_state(17500, 17500));
    const u64 high = throttle_position(global_state(19500, 19500));
    EXPECT_GT(low, mid);
    EXPECT_GT(mid, high);
    EXPECT_GT(high, 0u);
}

TEST(DirtyThrottle, strict_device_follows_its_own_share)
{
    domain_state s = global_state(16000, 4);
    s.strict = true;
    EXPECT_EQ(throttle_position(s), std::min<u64>(2 * (u64)position_poly(17500, 16000, 20000), 2048))
        << "under 8 pages the context may double";
    s.wb_dirty = 20000;
    EXPECT_EQ(throttle_position(s), 0u) << "at its share";
}

TEST(DirtyThrottle, rate_moves_toward_balanced_only_when_the_dirty_count_agrees)
{
    // Below the setpoint and a balanced rate above: the rate rises.
    domain_state s = global_state(16000, 16000);
    s.avg_write_bw = 25600;
    rate_update up = update_throttle_rate(s, 2048, 1000, 25600, 1000);
    EXPECT_GT(up.throttle_rate, 1000u);
    EXPECT_LE(up.balanced_rate, 25600u);
    // Above the setpoint with everything pointing up: no step.
    s.dirty = 19000;
    rate_update same = update_throttle_rate(s, 1024, 1000, 25600, 1000);
    EXPECT_EQ(same.throttle_rate, 1000u);
    EXPECT_GE(update_throttle_rate(s, 0, 0, 0, 0).throttle_rate, 1u) << "never 0";
}

TEST(DirtyThrottle, pauses_are_bounded)
{
    EXPECT_EQ(max_pause(1u << 20, 16), 20) << "at most 200 ms";
    EXPECT_EQ(max_pause(0, 25600), 1);
    struct {
        unsigned long bw, rate, task_rate;
        long max_p;
    } cases[] = {{25600, 25600, 25600, 20}, {25600, 100, 100, 20}, {100, 100, 0, 5}, {1, 1, 1, 1}};
    for (auto &c : cases) {
        const pause_plan p = plan_pause(c.bw, c.rate, c.task_rate, c.max_p);
        EXPECT_GE(p.min_pause, 0) << c.rate;
        EXPECT_LE(p.min_pause, c.max_p) << c.rate;
        EXPECT_GE(p.pages, 0) << c.rate;
    }
    // A fast writer dirties its 32 pages per pause and waits half as long.
    const pause_plan fast = plan_pause(25600, 25600, 25600, 20);
    EXPECT_GE(fast.pages, 32);
    EXPECT_EQ(fast.min_pause, 1 + 1 / 2);
}

struct record {
    u64 bdi_id;
    int memcg_id;
    u64 at;
    struct {
        int count;
    } done;
};

TEST(DirtyThrottle, foreign_records_are_reused_refreshed_lazily_and_replaced_oldest_idle_first)
{
    constexpr u64 interval = 100;
    record recs[4] = {{7, 3, 1000, {1}}, {7, 4, 900, {1}}, {8, 3, 500, {2}}, {0, 0, 0, {1}}};
    // The same device and group: its record, whose time moves on only
    // once it is older than the interval.
    foreign_choice c = foreign_record_choice(recs, 4, 7, 3, 1050, interval);
    EXPECT_EQ(c.slot, 0);
    EXPECT_FALSE(c.stamp);
    c = foreign_record_choice(recs, 4, 7, 3, 1101, interval);
    EXPECT_EQ(c.slot, 0);
    EXPECT_TRUE(c.stamp);
    c = foreign_record_choice(recs, 4, 7, 3, 1100, interval);
    EXPECT_FALSE(c.stamp) << "exactly the interval old is still fresh";
    // A new pair takes the oldest idle record: the empty one first, then
    // the oldest written; a record whose flush is in flight is never taken.
    c = foreign_record_choice(recs, 4, 9, 1, 1200, interval);
    EXPECT_EQ(c.slot, 3);
    EXPECT_TRUE(c.stamp);
    recs[3] = {9, 1, 1200, {1}};
    c = foreign_record_choice(recs, 4, 9, 2, 1300, interval);
    EXPECT_EQ(c.slot, 1) << "record 2 is older but busy";
    recs[1].done.count = 2;
    recs[0].done.count = 2;
    recs[3].done.count = 2;
    c = foreign_record_choice(recs, 4, 9, 2, 1300, interval);
    EXPECT_EQ(c.slot, -1);
    EXPECT_FALSE(c.stamp);
    // Nothing written later than now is replaced: an idle record stamped
    // now is not older than now.
    record fresh[1] = {{1, 1, 2000, {1}}};
    c = foreign_record_choice(fresh, 1, 2, 2, 2000, interval);
    EXPECT_EQ(c.slot, -1);
    // Times near the start of the 64-bit clock do not wrap into the future.
    record early[1] = {{1, 1, 5, {1}}};
    c = foreign_record_choice(early, 1, 1, 1, 50, interval);
    EXPECT_EQ(c.slot, 0);
    EXPECT_FALSE(c.stamp);
}

} // namespace

// Byte queue limits: starvation raises the limit, held slack lowers it,
// and the bounds and the fatal over-completion.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/dynamic_queue_limits.h>
#include <morvu/jiffies.h>

TEST(dynamic_queue_limits, a_starved_queue_grows_by_what_completed)
{
    seam_jiffies_set(1000);
    dql_state q = {}; // queue records start zeroed
    dql_init(&q, 100);
    EXPECT_EQ(q.limit, 0u);
    EXPECT_EQ(q.max_limit, 0x70000000u);
    EXPECT_EQ(q.slack_hold_time, 100u);
    EXPECT_EQ(q.lowest_slack, 0xffffffffu);
    dql_queued(&q, 1500);
    EXPECT_LT(dql_avail(&q), 0); // over the limit of 0: the queue stops
    dql_completed(&q, 1500);    // over the limit and nothing left: starved
    EXPECT_EQ(q.limit, 1500u);
    EXPECT_EQ(q.adj_limit, 3000u);
    EXPECT_EQ(q.prev_ovlimit, 0u); // the limit changed
    EXPECT_EQ(q.num_completed, 1500u);
    // Queue past the new limit, complete everything: starved again.
    dql_queued(&q, 1500);
    dql_queued(&q, 1500);
    dql_completed(&q, 3000);
    EXPECT_EQ(q.limit, 4500u);
}

TEST(dynamic_queue_limits, busy_with_slack_drops_after_the_hold_time)
{
    seam_jiffies_set(5000);
    dql_state q = {}; // queue records start zeroed
    dql_init(&q, 100);
    q.limit = 10000;
    q.adj_limit = 10000;
    // Keep 6000 bytes in flight and complete 2000 per step: busy over the
    // whole interval with a slack of 10000 - 2 * 2000 = 6000.
    dql_queued(&q, 6000);
    dql_completed(&q, 2000);
    for (int i = 0; i < 5; i++) {
        seam_jiffies_advance(20);
        dql_queued(&q, 2000);
        dql_completed(&q, 2000);
        ASSERT_EQ(q.limit, 10000u) << i;
        ASSERT_EQ(q.lowest_slack, 6000u) << i;
    }
    seam_jiffies_advance(1);
    dql_queued(&q, 2000);
    dql_completed(&q, 2000);
    EXPECT_EQ(q.limit, 4000u);
    EXPECT_EQ(q.lowest_slack, 0xffffffffu);
    EXPECT_EQ(q.slack_start_time, 5101u);
}

TEST(dynamic_queue_limits, limits_clamp_and_wrap)
{
    seam_jiffies_set(0);
    dql_state q = {}; // queue records start zeroed
    dql_init(&q, 100);
    q.max_limit = 1000;
    q.num_queued = q.num_completed = q.prev_num_queued = 0xfffff000u; // about to wrap
    dql_queued(&q, 5000);
    dql_completed(&q, 5000);
    EXPECT_EQ(q.limit, 1000u);
    EXPECT_EQ(q.num_completed, 0xfffff000u + 5000u);
    q.min_limit = 3000;
    dql_queued(&q, 10);
    dql_completed(&q, 10);
    EXPECT_EQ(q.limit, 3000u);
    dql_reset(&q);
    EXPECT_EQ(q.limit, 0u);
    EXPECT_EQ(q.num_queued, 0u);
}

TEST(dynamic_queue_limits, over_completion_and_huge_objects_are_fatal)
{
    dql_state q = {}; // queue records start zeroed
    dql_init(&q, 100);
    dql_queued(&q, 100);
    EXPECT_DEATH(dql_completed(&q, 101), "");
    EXPECT_DEATH(dql_queued(&q, 0x10000000u), "");
}

/*
 * Drives ___ratelimit with a settable jiffies clock and a captured log, checking which calls are
 * let through (1) or suppressed (0) and what rs.missed counts. Tests that read the log clear it
 * first, and those with a nonzero interval set the clock before defining their state.
 */
#include <gtest/gtest.h>
#include <string>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_time.h"
#include <morvu/ratelimit.h>

TEST(ratelimit, zero_interval_always_allows)
{
    // The zero interval wins over the zero burst, which with a nonzero interval suppresses every
    // call.
    DEFINE_RATELIMIT_STATE(rs, 0, 0);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(___ratelimit(&rs, "t"), 1);
}

TEST(ratelimit, zero_burst_suppresses_and_counts)
{
    seam_jiffies_set(1000);
    DEFINE_RATELIMIT_STATE(rs, 500, 0);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(___ratelimit(&rs, "t"), 0);
    EXPECT_EQ(rs.missed, 5);
}

TEST(ratelimit, burst_then_report_after_interval)
{
    seam_log_clear();
    seam_jiffies_set(5000);
    DEFINE_RATELIMIT_STATE(rs, 500, 10);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(___ratelimit(&rs, "myfunc"), 1) << i;
    EXPECT_EQ(___ratelimit(&rs, "myfunc"), 0);
    EXPECT_EQ(___ratelimit(&rs, "myfunc"), 0);
    seam_jiffies_advance(500); // not yet after begin + interval
    EXPECT_EQ(___ratelimit(&rs, "myfunc"), 0);
    EXPECT_EQ(std::string(seam_log()), "");
    seam_jiffies_advance(1);
    // At 5501 the period begun at 5000 is over, so this call reports the three misses and resets
    // the count.
    EXPECT_EQ(___ratelimit(&rs, "myfunc"), 1);
    EXPECT_EQ(std::string(seam_log()), "myfunc: 3 callbacks suppressed\n");
    EXPECT_EQ(seam_log_last_level(), 4);
    EXPECT_EQ(rs.missed, 0);
}

TEST(ratelimit, report_left_to_owner_keeps_count)
{
    seam_log_clear();
    seam_jiffies_set((u32)-100); // the period straddles a wrap
    DEFINE_RATELIMIT_STATE(rs, 500, 1);
    ratelimit_set_flags(&rs, RATELIMIT_MSG_ON_RELEASE);
    EXPECT_EQ(___ratelimit(&rs, "f"), 1);
    EXPECT_EQ(___ratelimit(&rs, "f"), 0);
    // From 2^32 - 100, 501 ticks lead to 401: past the wrap and one tick past the period.
    seam_jiffies_advance(501);
    EXPECT_EQ(___ratelimit(&rs, "f"), 1);
    EXPECT_EQ(std::string(seam_log()), "");
    EXPECT_EQ(rs.missed, 1);
}

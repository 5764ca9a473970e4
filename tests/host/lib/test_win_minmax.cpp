// Windowed min/max.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/win_minmax.h>

TEST(win_minmax, running_max_keeps_later_choices)
{
    minmax_window m;
    minmax_reset(&m, 0, 10);
    // 30 is past a quarter of the window (25), so the sample (30, 5) becomes second and third
    // choice though 10 stays the maximum.
    EXPECT_EQ(minmax_running_max(&m, 100, 30, 5), 10u);
    EXPECT_EQ(m.s[1].t, 30u); // quarter rule: second and third choice
    EXPECT_EQ(m.s[2].v, 5u);
    EXPECT_EQ(minmax_running_max(&m, 100, 60, 7), 10u);
    EXPECT_EQ(m.s[1].v, 7u);
    EXPECT_EQ(m.s[2].v, 7u);
    // At 110 the 10 from time 0 is older than 100 and drops out. The choices move up one place and
    // (110, 1) fills the last.
    EXPECT_EQ(minmax_running_max(&m, 100, 110, 1), 7u);
    const minmax_sample want[3] = {{60, 7}, {60, 7}, {110, 1}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(m.s[i].t, want[i].t) << i;
        EXPECT_EQ(m.s[i].v, want[i].v) << i;
    }
    // At or above the maximum: all three reset.
    EXPECT_EQ(minmax_running_max(&m, 100, 120, 7), 7u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(m.s[i].t, 120u);
}

TEST(win_minmax, track_min_forgets_old_minimum_and_wraps_time)
{
    minmax_window m;
    // The counter wraps 64 ticks after t0, so t0 + 120 is 0x38. Ages must come from unsigned
    // subtraction; comparing raw times would misorder the samples.
    const u32 t0 = 0xffffffc0u; // time wraps inside the window
    minmax_reset(&m, t0, 50);
    EXPECT_EQ(minmax_track_min(&m, 100, t0 + 30, 70), 50u);
    EXPECT_EQ(minmax_track_min(&m, 100, t0 + 60, 60), 50u);
    EXPECT_EQ(minmax_track_min(&m, 100, t0 + 120, 90), 60u) << "the 50 left the window";
    EXPECT_EQ(minmax_track_min(&m, 100, t0 + 400, 95), 95u) << "nothing left in the window";
    EXPECT_EQ(minmax_get(&m), 95u);
}

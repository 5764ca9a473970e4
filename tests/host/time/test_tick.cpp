// The tick: jiffies against the monotonic clock, catching up late ticks in
// periodic and in emulated mode, and the stall guard.
#include <gtest/gtest.h>
#include "time/time_world.h"

namespace {
constexpr u32 JIFFIES_AT_BOOT = 4294937296u;

TEST(tick, jiffies_follow_the_monotonic_clock)
{
    in_child([]() -> const char * {
        tw::boot();
        TW_EXPECT_EQ(jiffies, JIFFIES_AT_BOOT);
        tw::advance_ns(10000000);
        TW_EXPECT(tick_in_oneshot_mode());
        TW_EXPECT_EQ(hrtimer_resolution, 1u);
        for (int i = 0; i < 40; i++) {
            tw::advance_ns(7500000 + (u64)i * 25000);
            s64 ticks = (u32)(jiffies - JIFFIES_AT_BOOT);
            s64 by_clock = ktime_get() / 10000000;
            TW_EXPECT(ticks - by_clock <= 2 && by_clock - ticks <= 2);
        }
        // Across the 32-bit wrap: jiffies_64 carries into its high word.
        tw::advance_ns(300ULL * NSEC_PER_SEC);
        TW_EXPECT(get_jiffies_64() > 0x100000000ULL);
        TW_EXPECT_EQ((u32)get_jiffies_64(), jiffies);
        return nullptr;
    });
}

TEST(tick, emulation_35_ms_late_adds_three_jiffies)
{
    in_child([]() -> const char * {
        tw::boot();
        tw::advance_ns(25000000);
        u32 j0 = jiffies;
        ktime_t last = jiffies_last_update;
        TW_EXPECT_EQ(tick_next_due, last + 10000000);
        // The event due at last + 10 ms arrives at last + 35 ms.
        tw::cycles += (u64)(last + 35000000 - ktime_get()) * 2 / 5;
        tw::fire();
        TW_EXPECT_EQ(jiffies - j0, 3u);
        TW_EXPECT_EQ(tick_next_due, last + 40000000);
        TW_EXPECT(tick_next_due > ktime_get());
        return nullptr;
    });
}

TEST(tick, late_periodic_tick_catches_up_on_a_high_resolution_clock)
{
    in_child([]() -> const char * {
        hres_allowed = false;
        tw::boot();
        tw::advance_ns(10000000);
        TW_EXPECT(!tick_in_oneshot_mode());
        TW_EXPECT_EQ(hrtimer_resolution, 10000000u);
        u32 j0 = jiffies;
        ktime_t due = tw::dec.next_event;
        tw::cycles += (u64)(due + 25000000 - ktime_get()) * 2 / 5;
        tw::fire();
        TW_EXPECT_EQ(jiffies - j0, 3u);
        TW_EXPECT_EQ(tw::dec.next_event, due + 30000000);
        return nullptr;
    });
}

TEST(tick, five_stalled_emulation_ticks_force_an_update)
{
    in_child([]() -> const char * {
        tw::boot();
        tw::advance_ns(15000000);
        tick_jiffies_owner = -1; // as if another processor owned jiffies
        tw::cycles += 60000000ULL * 2 / 5;
        u32 j0 = jiffies;
        tick_emulation_state *ts = tick_emulation_get();
        for (int i = 0; i < 4; i++)
            tick_emulation_timer_fn(&ts->sched_timer);
        TW_EXPECT_EQ(jiffies, j0);
        tick_emulation_timer_fn(&ts->sched_timer);
        TW_EXPECT(jiffies != j0);
        return nullptr;
    });
}
} // namespace

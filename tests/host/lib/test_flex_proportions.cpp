// Flexible proportions: aging, catching up, fractions and the cap.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/flex_proportions.h>

// Sets event counts and period numbers by hand, then checks the halving, fraction and cap
// arithmetic on them. The global state and each counter keep their own period; a counter that lags
// is halved once per missed period when it is next used. Reading a fraction therefore also changes
// the counter.
TEST(flex_proportions, periods_age_the_global_count)
{
    fprop_global_state g;
    ASSERT_EQ(fprop_global_setup(&g), 0);
    EXPECT_FALSE(fprop_start_periods(&g, 1)) << "no events: nothing to age";
    EXPECT_EQ(g.period, 0u);
    EXPECT_EQ(g.events, 1);
    g.events = 1000;
    EXPECT_TRUE(fprop_start_periods(&g, 1));
    EXPECT_EQ(g.events, 500);
    EXPECT_EQ(g.period, 1u);
    // A sequence count is odd while a write is under way, so an even value shows that the update
    // was closed.
    EXPECT_EQ(g.sequence.sequence % 2, 0u);
    // A shift by 64 is undefined for a 64-bit value, so this many periods must give zero by
    // another way.
    EXPECT_TRUE(fprop_start_periods(&g, 64));
    EXPECT_EQ(g.events, 0);
    EXPECT_EQ(g.period, 65u);
}

TEST(flex_proportions, counters_catch_up_and_fractions_stay_at_most_one)
{
    fprop_global_state g;
    fprop_global_setup(&g);
    fprop_counter c, d;
    fprop_counter_init(&c);
    fprop_counter_init(&d);
    unsigned long num, den;
    fprop_counter_fraction(&g, &c, &num, &den);
    EXPECT_EQ(num, 0u);
    EXPECT_EQ(den, 1u);
    c.events = 800;
    g.period = 3;
    fprop_counter_fraction(&g, &c, &num, &den);
    EXPECT_EQ(num, 100u); // 800 / 8
    EXPECT_EQ(c.period, 3u);
    EXPECT_EQ(den, 100u) << "a denominator below the numerator is raised to it";
    d.events = 1000000;
    g.period = 43;
    // 43 periods were missed, and 20 halvings already bring 1000000 to 0.
    fprop_counter_catch_up(&g, &d);
    EXPECT_EQ(d.events, 0);
    // A counter with all the events has the fraction n/n.
    g.events = 40;
    c.events = 40;
    // The counter is marked as up to date, otherwise the 40 events would be halved 40 times.
    c.period = 43;
    fprop_counter_fraction(&g, &c, &num, &den);
    EXPECT_EQ(num, 40u);
    EXPECT_EQ(den, 40u);
}

TEST(flex_proportions, capped_increment)
{
    fprop_global_state g;
    fprop_global_setup(&g);
    fprop_counter c;
    fprop_counter_init(&c);
    g.events = 100;
    c.events = 60; // a share above one half
    // The cap is in parts of 1024, so 512 is one half. 60 of 100 is above it and neither count
    // moves; 1024 is the whole and lets the event through.
    fprop_inc_percpu_capped(&g, &c, 512);
    EXPECT_EQ(c.events, 60);
    EXPECT_EQ(g.events, 100);
    fprop_inc_percpu_capped(&g, &c, 1024);
    EXPECT_EQ(c.events, 61);
    EXPECT_EQ(g.events, 101);
    c.events = 40; // below one half: counted
    fprop_inc_percpu_capped(&g, &c, 512);
    EXPECT_EQ(c.events, 41);
    EXPECT_EQ(g.events, 102);
}

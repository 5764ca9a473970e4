// Load averages on the host: folding the active count every five seconds
// and decaying toward it, across the wrap of the 32-bit tick counter.
#include "sched_fixture.h"

namespace {

class Loadavg : public SchedTest {
protected:
    void SetUp() override
    {
        SchedTest::SetUp();
        load_avgs[0] = load_avgs[1] = load_avgs[2] = 0;
        atomic_set(&load_active_tasks, 0);
    }
    // Ticks without switching: the tick's fold and the global update.
    void ticks(unsigned n)
    {
        for (unsigned i = 0; i < n; i++) {
            seam_jiffies_advance(1);
            load_average_tick(&runqueue);
            load_average_update();
        }
    }
    void restart_at(unsigned long start)
    {
        seam_jiffies_set(start);
        runqueue.load_sample_time = start + 501;
        load_sample_time = start + 501;
        runqueue.load_last_active = 0;
    }
};

TEST_F(Loadavg, one_busy_task_approaches_one_and_rounds_up_while_rising)
{
    restart_at(1000);
    start_task("busy");
    ticks(10);
    unsigned long last = 0;
    for (int sample = 0; sample < 200; sample++) {
        ticks(501);
        ASSERT_GE(load_avgs[0], last);
        if (load_avgs[0] < 2048) {
            ASSERT_GT(load_avgs[0], last) << sample; // rounding up keeps it moving
        }
        last = load_avgs[0];
    }
    EXPECT_EQ(load_avgs[0], 2048u);
    EXPECT_GT(load_avgs[1], 1900u);
    EXPECT_LT(load_avgs[2], load_avgs[1]);
    unsigned long loads[3];
    load_averages_get(loads, 0, 0);
    EXPECT_EQ(loads[0], 2048u);
}

TEST_F(Loadavg, samples_keep_their_period_across_the_tick_counter_wrap)
{
    restart_at((unsigned long)-701);
    start_task("busy");
    ticks(511);
    unsigned long first = load_avgs[0];
    EXPECT_GT(first, 0u);
    // The next fold lies past the wrap.
    ticks(490);
    EXPECT_EQ(load_avgs[0], first);
    ticks(11);
    EXPECT_GT(load_avgs[0], first);
    EXPECT_LT(jiffies, 1000UL);
}

TEST_F(Loadavg, counted_sleepers_are_active_until_they_wake)
{
    restart_at(1000);
    runqueue.nr_uninterruptible = 2;
    ticks(511);
    EXPECT_EQ(atomic_read(&load_active_tasks), 2);
    runqueue.nr_uninterruptible = 0;
    ticks(501);
    EXPECT_EQ(atomic_read(&load_active_tasks), 0);
    EXPECT_GT(load_avgs[0], 0u);
}

} // namespace

// Dynamic interrupt moderation: rates, the significance rule, the network
// tuner's walk, parking and tiredness, and the completion-queue tuner.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/dim.h>

namespace {
struct dim_fixture : ::testing::Test {
    dim_context dim = {};
    int applied = 0;
    u64 now = 1000000;
    u32 pkts = 0, bytes = 0;
    u16 events = 0;

    static void apply(work_struct *w)
    {
        auto *d = container_of(w, dim_context, work);
        static_cast<dim_fixture *>(d->priv)->applied++;
        d->state = DIM_START_MEASURE;
    }
    void SetUp() override
    {
        INIT_WORK(&dim.work, apply);
        dim.priv = this;
        seam_ktime_set((long long)now);
    }
    void TearDown() override
    {
        while (workqueue_standin_run())
            ;
        seam_ktime_set(0);
    }
    // One measurement window of 64 events over us microseconds.
    void window(u32 us, u32 window_bytes, u32 window_pkts = 100)
    {
        net_dim(&dim, sample()); // starts the window when measuring is idle
        now += (u64)us * 1000;
        seam_ktime_set((long long)now);
        events += DIM_NEVENTS;
        bytes += window_bytes;
        pkts += window_pkts;
        net_dim(&dim, sample());
        workqueue_standin_run();
    }
    dim_sample_record sample() { return {now, pkts, bytes, events, 0}; }
};
} // namespace

TEST(dim, rates_are_rounded_up_and_do_not_wrap)
{
    dim_stats_record st = {};
    // 5,000,000 bytes in one second: count x 1000 passes 2^32.
    dim_sample_record a = {0, 0, 0, 0, 0}, b = {1000000000ull, 0, 5000000, 64, 0};
    ASSERT_TRUE(dim_calc_stats(&a, &b, &st));
    EXPECT_EQ(st.bpms, 5000);
    b = {1000000, 3, 5000, 64, 7}; // 1,000 us
    ASSERT_TRUE(dim_calc_stats(&a, &b, &st));
    EXPECT_EQ(st.bpms, 5000);
    EXPECT_EQ(st.ppms, 3);
    EXPECT_EQ(st.epms, 64);
    EXPECT_EQ(st.cpms, 7);
    EXPECT_EQ(st.cpe_ratio, 10); // 7 * 100 / 64
    // The largest rate is held to the signed range.
    b.byte_ctr = 0xffffffffu;
    b.time = 1000;
    ASSERT_TRUE(dim_calc_stats(&a, &b, &st));
    EXPECT_EQ(st.bpms, 0x7fffffff);
    b.byte_ctr = 5000;
    b.time = 3000;               // 3 us: every rate rounds up
    ASSERT_TRUE(dim_calc_stats(&a, &b, &st));
    EXPECT_EQ(st.ppms, 1000);
    EXPECT_EQ(st.epms, 21334);
    // Counters wrap modulo 2^32.
    a.byte_ctr = 0xfffffff0u;
    b.byte_ctr = 0x10;
    b.time = 1000000;
    ASSERT_TRUE(dim_calc_stats(&a, &b, &st));
    EXPECT_EQ(st.bpms, 32);
    // Under a microsecond nothing is stored.
    st.bpms = -7;
    b.time = 999;
    EXPECT_FALSE(dim_calc_stats(&a, &b, &st));
    EXPECT_EQ(st.bpms, -7);
}

TEST(dim, profiles)
{
    dim_moderation m = net_dim_get_def_rx_moderation(1);
    EXPECT_EQ(m.usec, 8);
    EXPECT_EQ(m.pkts, 128);
    EXPECT_EQ(m.cq_period_mode, 1);
    m = net_dim_get_tx_moderation(0, 4);
    EXPECT_EQ(m.usec, 128);
    EXPECT_EQ(m.pkts, 128);
    EXPECT_EQ(m.comps, 0);
    m = net_dim_get_def_tx_moderation(1);
    EXPECT_EQ(m.usec, 8);
    EXPECT_EQ(m.pkts, 64);
    m = net_dim_get_rx_moderation(0, 2);
    EXPECT_EQ(m.usec, 64);
    EXPECT_EQ(m.cq_period_mode, 0);
}

TEST_F(dim_fixture, fewer_than_64_events_change_nothing_even_across_a_counter_wrap)
{
    events = 0xffe0;
    net_dim(&dim, sample());
    EXPECT_EQ(dim.state, DIM_MEASURE_IN_PROGRESS);
    const dim_sample_record start = dim.start_sample;
    now += 1000000;
    events = (u16)(0xffe0 + 63);
    net_dim(&dim, {now, 5000, 900000, events, 0});
    EXPECT_EQ(dim.state, DIM_MEASURE_IN_PROGRESS);
    EXPECT_EQ(dim.start_sample.event_ctr, start.event_ctr);
    EXPECT_EQ(dim.profile_ix, 0);
    // The 64th event, past the wrap, decides: any traffic beats none.
    events = (u16)(0xffe0 + 64);
    net_dim(&dim, {now, 5000, 900000, events, 0});
    EXPECT_EQ(dim.state, DIM_APPLY_NEW_PROFILE);
    EXPECT_EQ(dim.tune_state, DIM_GOING_RIGHT);
    EXPECT_EQ(dim.profile_ix, 1);
    EXPECT_EQ(workqueue_standin_run(), 1u);
    EXPECT_EQ(applied, 1);
}

TEST_F(dim_fixture, a_window_under_a_microsecond_keeps_measuring_from_the_old_start)
{
    net_dim(&dim, sample());
    const u64 start = dim.start_sample.time;
    events += DIM_NEVENTS;
    bytes += 100000;
    net_dim(&dim, {now + 500, pkts, bytes, events, 0});
    EXPECT_EQ(dim.state, DIM_MEASURE_IN_PROGRESS);
    EXPECT_EQ(dim.start_sample.time, start);
    EXPECT_EQ(dim.start_sample.event_ctr, 0);
    EXPECT_EQ(dim.profile_ix, 0);
}

TEST_F(dim_fixture, ten_percent_is_not_significant_eleven_is)
{
    // First window leaves parking to index 1, going right.
    window(1000, 100000);
    ASSERT_EQ(dim.profile_ix, 1);
    ASSERT_EQ(dim.prev_stats.bpms, 100000);
    // +10 percent: same, so the tuner turns left and steps back.
    window(1000, 110000);
    EXPECT_EQ(dim.tune_state, DIM_GOING_LEFT);
    EXPECT_EQ(dim.profile_ix, 0);
    // +11 percent: better, keeps going left but sits at the edge: parks.
    window(1000, 122100);
    EXPECT_EQ(dim.prev_stats.bpms, 122100);
    EXPECT_EQ(dim.tune_state, DIM_PARKING_ON_TOP);
    EXPECT_EQ(dim.profile_ix, 0);
    // Parked on top, a same result keeps the old comparison base.
    window(1000, 123000);
    EXPECT_EQ(dim.tune_state, DIM_PARKING_ON_TOP);
    EXPECT_EQ(dim.prev_stats.bpms, 122100);
}

TEST_F(dim_fixture, ten_steps_without_parking_park_tired_for_ten_windows)
{
    // Throughput rising 20 percent per window keeps the tuner stepping;
    // dim_on_top never holds because it never turns, and the right edge
    // is avoided by steering it back and forth through the index.
    dim.tune_state = DIM_GOING_RIGHT;
    dim.profile_ix = 0;
    dim.prev_stats.bpms = 1000;
    dim.prev_stats.ppms = 1000;
    dim.prev_stats.epms = 64;
    u32 rate = 1000;
    int steps = 0;
    while (dim.tune_state != DIM_PARKING_TIRED && steps < 20) {
        // Keep it going right from index 0 or 1 by resetting the index.
        if (dim.profile_ix == 3)
            dim.profile_ix = 0;
        rate = rate * 6 / 5;
        window(1000, rate * 1000);
        steps++;
    }
    EXPECT_EQ(dim.tune_state, DIM_PARKING_TIRED);
    EXPECT_EQ(steps, 11); // ten moves, then the eleventh finds it too tired
    EXPECT_EQ(dim.tired, 10);
    const u8 ix = dim.profile_ix;
    for (int i = 0; i < 9; i++) {
        window(1000, rate * 1000);
        EXPECT_EQ(dim.tune_state, DIM_PARKING_TIRED);
        EXPECT_EQ(dim.profile_ix, ix);
    }
    window(1000, rate * 1000);
    EXPECT_NE(dim.tune_state, DIM_PARKING_TIRED);
    EXPECT_NE(dim.profile_ix, ix);
}

TEST_F(dim_fixture, on_top_and_turn)
{
    static const struct {
        u8 state, right, left;
        bool on_top;
    } cases[] = {
        {DIM_PARKING_ON_TOP, 0, 0, true}, {DIM_PARKING_TIRED, 0, 0, true}, {DIM_GOING_RIGHT, 1, 2, true},
        {DIM_GOING_RIGHT, 2, 2, false},   {DIM_GOING_RIGHT, 1, 1, false},  {DIM_GOING_LEFT, 2, 1, true},
        {DIM_GOING_LEFT, 1, 1, false},
    };
    for (const auto &c : cases) {
        dim.tune_state = c.state;
        dim.steps_right = c.right;
        dim.steps_left = c.left;
        EXPECT_EQ(dim_on_top(&dim), c.on_top) << (int)c.state << " " << (int)c.right << " " << (int)c.left;
    }
    dim.tune_state = DIM_GOING_RIGHT;
    dim.steps_left = 5;
    dim_turn(&dim);
    EXPECT_EQ(dim.tune_state, DIM_GOING_LEFT);
    EXPECT_EQ(dim.steps_left, 0);
    dim.tired = 4;
    dim_park_tired(&dim);
    EXPECT_EQ(dim.tired, 4);
    dim_park_on_top(&dim);
    EXPECT_EQ(dim.tired, 0);
    EXPECT_EQ(dim.tune_state, DIM_PARKING_ON_TOP);
}

namespace {
// The completion tuner: one call per completion event.
void rdma_window(dim_context *dim, u64 *now, u32 us, u32 comps_per_event)
{
    for (int i = 0; i < DIM_NEVENTS; i++) {
        *now += (u64)us * 1000 / DIM_NEVENTS;
        seam_ktime_set((long long)*now);
        rdma_dim(dim, comps_per_event);
    }
}
} // namespace

TEST_F(dim_fixture, completion_tuner_drops_to_index_0_on_a_poor_ratio)
{
    dim.tune_state = DIM_GOING_RIGHT;
    rdma_dim(&dim, 0); // starts measuring
    ASSERT_EQ(dim.state, DIM_MEASURE_IN_PROGRESS);
    rdma_window(&dim, &now, 1000, 1); // first decision: previous cpms 0, same
    dim.profile_ix = 1;
    // Equal rates; completions per event of 40 percent, below 50 x index 1.
    dim.prev_stats.cpms = 26;
    dim.prev_stats.cpe_ratio = 40;
    dim.state = DIM_MEASURE_IN_PROGRESS;
    dim.start_sample = dim.measuring_sample;
    dim.start_sample.time = now;
    for (int i = 0; i < DIM_NEVENTS; i++) {
        now += 1000000 / DIM_NEVENTS;
        seam_ktime_set((long long)now);
        rdma_dim(&dim, (i % 5 < 2) ? 1 : 0); // 26 completions in 64 events
    }
    EXPECT_EQ(dim.profile_ix, 0);
    EXPECT_EQ(dim.state, DIM_APPLY_NEW_PROFILE);
    EXPECT_EQ(dim.prev_stats.cpe_ratio, 40);
}

TEST_F(dim_fixture, completion_tuner_turns_at_its_edges)
{
    dim.tune_state = DIM_GOING_RIGHT;
    dim.profile_ix = 8;
    dim.prev_stats.cpms = 64;
    dim.prev_stats.cpe_ratio = 100;
    rdma_dim(&dim, 1);
    rdma_window(&dim, &now, 1000, 2); // twice the completions: better
    EXPECT_EQ(dim.tune_state, DIM_GOING_LEFT);
    EXPECT_EQ(dim.profile_ix, 8);
    EXPECT_EQ(dim.state, DIM_MEASURE_IN_PROGRESS); // no change, measure again
    rdma_window(&dim, &now, 1000, 4);
    EXPECT_EQ(dim.profile_ix, 7);
    EXPECT_EQ(dim.steps_left, 1);
}

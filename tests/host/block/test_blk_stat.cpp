// Statistics buckets: folding samples into a window's sums, the samples a
// request adds, and the statistics flag as callbacks come and go.
#include "block_fixture.h"

TEST(blk_stat, folding_combines_counts_extremes_and_the_mean)
{
    io_stat_bucket dst, src;
    stat_bucket_init(&dst);
    stat_bucket_init(&src);
    // The minimum starts at the largest value so that the first real sample lowers it; folding an
    // empty bucket must leave it there.
    EXPECT_EQ(dst.min, ~0ull);
    stat_bucket_fold(&dst, &src); // nothing new
    EXPECT_EQ(dst.nr_samples, 0u);
    EXPECT_EQ(dst.min, ~0ull);
    // The source carries a sum of 40 over 2 samples, and its own mean of 0 is not used: 40 / 2 =
    // 20. The next fold weights the old mean by its count: (20 * 2 + 100) / 4 = 35.
    src = {0, 10, 30, 2, 40};
    stat_bucket_fold(&dst, &src);
    EXPECT_EQ(dst.nr_samples, 2u);
    EXPECT_EQ(dst.mean, 20ull);
    EXPECT_EQ(dst.min, 10ull);
    EXPECT_EQ(dst.max, 30ull);
    src = {0, 5, 60, 2, 100};
    stat_bucket_fold(&dst, &src);
    EXPECT_EQ(dst.nr_samples, 4u);
    EXPECT_EQ(dst.mean, 35ull);
    EXPECT_EQ(dst.min, 5ull);
    EXPECT_EQ(dst.max, 60ull);
    // A count that would wrap is not folded.
    dst.nr_samples = 0xffffffffu;
    // Adding 2 samples would wrap the 32-bit count to 1, so the fold is dropped.
    stat_bucket_fold(&dst, &src);
    EXPECT_EQ(dst.nr_samples, 0xffffffffu);
}

namespace {
int bucket_zero(const request *) { return 0; }
// A negative bucket tells the statistics to leave the request out of this callback.
int bucket_skip(const request *) { return -1; }
int windows;
void count_window(stat_window_callback *) { windows++; }
} // namespace

TEST(blk_stat, a_request_started_after_it_completed_adds_a_zero_sample)
{
    fake_queue fq;
    fq.q.stats = queue_stats_alloc();
    ASSERT_NE(fq.q.stats, nullptr);
    stat_window_callback *cb = stat_callback_alloc(count_window, bucket_zero, 2, nullptr);
    stat_window_callback *skip = stat_callback_alloc(count_window, bucket_skip, 2, nullptr);
    ASSERT_TRUE(cb && skip);
    stat_callback_add(&fq.q, cb);
    stat_callback_add(&fq.q, skip);
    EXPECT_TRUE(blk_queue_flag_test(qflag_stats, &fq.q));
    stat_window_start(cb, 100);
    stat_window_start(skip, 100);
    request rq{};
    rq.queue = &fq.q;
    rq.io_start_time_ns = 1000;
    // 400 lies before the start time of 1000, and an unsigned difference would be huge, so the
    // sample becomes 0. The second one is 1300 - 1000 = 300.
    stat_add(&rq, 400);
    stat_add(&rq, 1300);
    EXPECT_EQ(cb->cpu_stat[0].nr_samples, 2u);
    EXPECT_EQ(cb->cpu_stat[0].min, 0ull);
    EXPECT_EQ(cb->cpu_stat[0].max, 300ull);
    EXPECT_EQ(skip->cpu_stat[0].nr_samples + skip->cpu_stat[1].nr_samples, 0u);
    stat_callback_remove(&fq.q, skip);
    // The flag belongs to all users together: it outlives one callback while another is left, and
    // enabled accounting holds it after the last has gone.
    EXPECT_TRUE(blk_queue_flag_test(qflag_stats, &fq.q));
    blk_stat_enable_accounting(&fq.q);
    stat_callback_remove(&fq.q, cb);
    EXPECT_TRUE(blk_queue_flag_test(qflag_stats, &fq.q));
    stat_callback_free(cb);
    stat_callback_free(skip);
    // The quiescent point lets work deferred by RCU finish before the statistics are freed.
    seam_rcu_quiescent();
    queue_stats_free(fq.q.stats);
}

// The CPU controller on the host: its file handlers over a group, shown
// and written as text, and the attach checks of its callbacks.
#include <cerrno>
#include <cstring>
#include <string>
#include "sched_fixture.h"
#include <morvu/cpu_controller.h>
#include <morvu/seq_buf.h>

namespace {

// Nanoseconds in one millisecond. The files speak microseconds while the group's bandwidth fields
// hold nanoseconds, so a written 20000 is compared with 20 * MS.
constexpr u64 MS = 1000000;

// Drives the file handlers directly through function pointers, so a table row can name its handler
// next to its text and expected result.
class CpuController : public SchedTest {
protected:
    using show_fn = int (*)(task_group *, seq_buf *);
    using write_fn = int (*)(task_group *, char *);
    // The string is built from the length the seq_buf reports, so no terminating null is needed
    // and stray bytes behind the text cannot enter the comparison.
    static std::string show(show_fn fn, task_group *tg)
    {
        char buf[128];
        seq_buf s;
        seq_buf_init(&s, buf, sizeof(buf));
        EXPECT_EQ(fn(tg, &s), 0);
        return std::string(buf, seq_buf_used(&s));
    }
    // The handlers take a mutable char pointer, so the literal is copied to a local array first.
    // The text and its terminator must fit in 128 bytes, as strcpy does not check.
    static int write(write_fn fn, task_group *tg, const char *text)
    {
        char buf[128];
        strcpy(buf, text);
        return fn(tg, buf);
    }
};

TEST_F(CpuController, weight_files)
{
    task_group *g = make_group();
    EXPECT_EQ(show(cpu_weight_show, g), "100\n");
    EXPECT_EQ(show(cpu_weight_nice_show, g), "0\n");
    struct weight_case {
        write_fn fn;
        const char *text;
        int result;
        unsigned long shares;
    };
    // The rows run in order on one group, so the shares after a refused write repeat the last
    // accepted value. A weight becomes weight * 1024 / 100: 1 gives 10.24, kept as 10, and 10000
    // gives 102400. A nice value is looked up in a table, -20 giving 88761. Plain shares are
    // clamped rather than refused: 1 becomes 2 and 4294967296 becomes 262144, while a negative
    // number is an error.
    const weight_case cases[] = {
        {cpu_weight_write, "100", 0, 1024},       {cpu_weight_write, "0", -ERANGE, 1024},
        {cpu_weight_write, "10001", -ERANGE, 1024}, {cpu_weight_write, "1", 0, 10},
        {cpu_weight_write, "10000\n", 0, 102400}, {cpu_weight_write, "x", -EINVAL, 102400},
        {cpu_weight_nice_write, "-20", 0, 88761}, {cpu_weight_nice_write, "20", -ERANGE, 88761},
        {cpu_weight_nice_write, "-21", -ERANGE, 88761}, {cpu_weight_nice_write, "5", 0, 335},
        {cpu_shares_write, "1000", 0, 1000},      {cpu_shares_write, "1", 0, 2},
        {cpu_shares_write, "4294967296", 0, 262144}, {cpu_shares_write, "-1", -EINVAL, 262144},
    };
    for (const weight_case &c : cases) {
        EXPECT_EQ(write(c.fn, g, c.text), c.result) << c.text;
        EXPECT_EQ(g->shares, c.shares) << c.text;
    }
    ASSERT_EQ(write(cpu_shares_write, g, "1000"), 0);
    // Reading converts back with rounding to the nearest: 1000 * 100 / 1024 is 97.66, shown as 98.
    // The shares file still shows the exact 1000, so the weight file is the lossy view.
    EXPECT_EQ(show(cpu_weight_show, g), "98\n");
    EXPECT_EQ(show(cpu_shares_show, g), "1000\n");
    // The nearest table weight: 1000 lies by 1024 (nice 0), 30 by 29 (16).
    EXPECT_EQ(show(cpu_weight_nice_show, g), "0\n");
    ASSERT_EQ(write(cpu_shares_write, g, "30"), 0);
    EXPECT_EQ(show(cpu_weight_nice_show, g), "16\n");
    // The smallest shares value accepted above still maps to a nice level, the last one, 19.
    ASSERT_EQ(write(cpu_shares_write, g, "2"), 0);
    EXPECT_EQ(show(cpu_weight_nice_show, g), "19\n");
    // The root group's weight is fixed: the same text that succeeded on g is refused here.
    EXPECT_EQ(write(cpu_weight_write, &root_task_group, "100"), -EINVAL);
}

TEST_F(CpuController, max_file)
{
    task_group *g = make_group();
    EXPECT_EQ(show(cpu_max_show, g), "max 100000\n");
    struct max_case {
        const char *text;
        int result;
        const char *shown;
    };
    // Each row is read back after the write, which shows that a refused write leaves quota and
    // period both untouched. The two large values are the first whose product with 1000 passes
    // 2^64; 18446744073709552 us would wrap to 384 ns. An accepted write without a usable period
    // keeps the old one, so the last row pairs 20000 with the 50000 set earlier.
    const max_case cases[] = {
        {"50000", 0, "50000 100000\n"},
        {"max 200000", 0, "max 200000\n"},
        {"30000 50000\n", 0, "30000 50000\n"},
        {"garbage", -EINVAL, "30000 50000\n"},
        {"", -EINVAL, "30000 50000\n"},
        {"500", -EINVAL, "30000 50000\n"},   // a quota below 1 ms
        {"max 0", -EINVAL, "30000 50000\n"}, // a period below 1 ms
        // Microseconds whose nanoseconds do not fit: refused, not wrapped.
        {"18446744073709552 100000", -EINVAL, "30000 50000\n"},
        {"max 18446744073709552", -EINVAL, "30000 50000\n"},
        {"20000 x", 0, "20000 50000\n"}, // no period given: the current one
    };
    for (const max_case &c : cases) {
        EXPECT_EQ(write(cpu_max_write, g, c.text), c.result) << c.text;
        EXPECT_EQ(show(cpu_max_show, g), c.shown) << c.text;
    }
    // The stored values are nanoseconds: the quota comes from the last row, the period from the
    // third.
    EXPECT_EQ(g->fair_bw.quota, 20 * MS);
    EXPECT_EQ(g->fair_bw.period, 50 * MS);
}

TEST_F(CpuController, legacy_bandwidth_and_real_time_files)
{
    task_group *g = make_group();
    EXPECT_EQ(show(cpu_cfs_quota_show, g), "-1\n");
    EXPECT_EQ(show(cpu_cfs_period_show, g), "100000\n");
    struct legacy_case {
        write_fn fn;
        const char *text;
        int result;
    };
    // Order matters, as quota and period are written separately and each write is judged against
    // what the group holds. 4294977296 is 2^32 + 10000, so a cut to 32 bits would leave a
    // plausible quota of 10000. The largest signed 64-bit value does not fit once multiplied by
    // 1000. Any of these failures must leave the earlier values in place, which the reads after
    // the loop confirm.
    const legacy_case cases[] = {
        {cpu_cfs_quota_write, "25000", 0},
        {cpu_cfs_period_write, "-5", -EINVAL},
        {cpu_cfs_period_write, "200000", 0},
        // A value past 32 bits is taken whole, not wrapped to a small one.
        {cpu_cfs_quota_write, "4294977296", 0},
        {cpu_cfs_quota_write, "9223372036854775807", -EINVAL},
        {cpu_cfs_quota_write, "-7", 0},
        {cpu_rt_runtime_write, "100000", 0},
        {cpu_rt_runtime_write, "2000000", -EINVAL},
        {cpu_rt_period_write, "18446744073709552", -EINVAL},
        {cpu_rt_period_write, "500000", 0},
    };
    for (const legacy_case &c : cases)
        EXPECT_EQ(write(c.fn, g, c.text), c.result) << c.text;
    // The last quota written was -7; a negative quota means no limit and reads back as -1, not as
    // the number written.
    EXPECT_EQ(show(cpu_cfs_quota_show, g), "-1\n");
    EXPECT_EQ(show(cpu_cfs_period_show, g), "200000\n");
    EXPECT_EQ(show(cpu_rt_runtime_show, g), "100000\n");
    EXPECT_EQ(show(cpu_rt_period_show, g), "500000\n");
    ASSERT_EQ(write(cpu_rt_runtime_write, g, "-1"), -EINVAL); // unlimited is above the global share
    ASSERT_EQ(write(cpu_cfs_quota_write, g, "4294977296"), 0);
    EXPECT_EQ(g->fair_bw.quota, 4294977296ULL * 1000);
    EXPECT_EQ(show(cpu_cfs_quota_show, g), "4294977296\n");
    // The counters are set by hand, so no throttling has to be staged. The two stat files differ
    // in the last line: one prints the 1500000 ns as they are, the other divides by 1000 and
    // prints 1500.
    g->fair_bw.nr_periods = 7;
    g->fair_bw.nr_throttled = 3;
    g->fair_bw.throttled_time = 1500000;
    EXPECT_EQ(show(cpu_stat_show, g), "nr_periods 7\nnr_throttled 3\nthrottled_time 1500000\n");
    EXPECT_EQ(show(cpu_controller_stat_show, g), "nr_periods 7\nnr_throttled 3\nthrottled_usec 1500\n");
}

TEST_F(CpuController, attach_refuses_real_time_tasks_without_runtime_and_tasks_still_being_created)
{
    task_group *g = make_group();
    task_struct *fifo = make_rt_task("fifo", SCHED_FIFO, 10);
    fifo->state = TASK_INTERRUPTIBLE;
    task_struct *fair = make_task("fair");
    fair->state = TASK_INTERRUPTIBLE;
    // Unlike the other two, this task keeps the state make_task gave it. That state is the sole
    // difference from fair, and it is what gets set2 refused below.
    task_struct *fresh = make_task("fresh");
    task_struct *set1[] = {fair, fifo};
    // One unfit task refuses the whole set: fair passes alone in set3, but fails here because fifo
    // would enter a group that has no real-time runtime.
    EXPECT_EQ(cpu_controller_can_attach(g, set1, 2), -EINVAL);
    task_struct *set2[] = {fresh};
    EXPECT_EQ(cpu_controller_can_attach(g, set2, 1), -EINVAL);
    task_struct *set3[] = {fair};
    EXPECT_EQ(cpu_controller_can_attach(g, set3, 1), 0);
    // With a runtime granted, the very set refused above is accepted, and the attach may follow
    // the successful check.
    ASSERT_EQ(rt_group_set_runtime(g, 10000), 0);
    EXPECT_EQ(cpu_controller_can_attach(g, set1, 2), 0);
    cpu_controller_attach(g, set1, 2);
    EXPECT_EQ(fair->sched_task_group, g);
    EXPECT_EQ(fifo->rt.queue, g->rt_rq[0]);
    EXPECT_EQ(fifo->rt.parent, g->rt_se[0]);
    // A task that attach refuses is placed by the fork hook instead. Depth 1 is that of an entity
    // whose group sits directly below the root.
    cpu_controller_fork(fresh, g);
    EXPECT_EQ(fresh->se.queue, g->fq[0]);
    EXPECT_EQ(fresh->se.depth, 1);
    // With no parent given, the call hands back the static root group instead of making a new one.
    EXPECT_EQ(cpu_controller_alloc(nullptr), &root_task_group);
}

// The fork hook over a child left in its parent's group or cloned elsewhere,
// of the fair class (the step in line) and of a real-time one (the class's
// general step): the entities point at the target group, and a fair child's
// stale depth is recomputed either way.
TEST_F(CpuController, fork_points_the_child_at_its_group_and_sets_a_fair_depth)
{
    task_group *g1 = make_group();
    task_group *g2 = make_group(g1);
    task_group *root = &root_task_group;
    struct fork_case {
        bool rt;
        task_group *from, *to;
    };
    // g2 is nested in g1, so the targets cover depths 0, 1 and 2, with moves down, up and none at
    // all for both classes.
    const fork_case cases[] = {
        {false, root, root}, {false, g1, g1}, {false, g2, g2}, {false, root, g2}, {false, g2, root},
        {false, g1, g2},     {true, root, root}, {true, g2, g2}, {true, root, g1},  {true, g2, root},
    };
    int i = 0;
    for (const fork_case &c : cases) {
        task_struct *p = c.rt ? make_rt_task("rt", SCHED_FIFO, 5) : make_task("fair");
        p->sched_task_group = c.from;
        // The entities are first pointed at the old group, so a hook that did nothing would fail
        // the rows where the group changes.
        task_point_at_group(p, c.from);
        // No group here has depth 7, so a depth that was not recomputed shows up even when the
        // child stays in its group.
        p->se.depth = 7;
        cpu_controller_fork(p, c.to);
        EXPECT_EQ(p->sched_task_group, c.to) << i;
        EXPECT_EQ(p->se.queue, c.to->fq[0]) << i;
        EXPECT_EQ(p->se.parent, c.to->se[0]) << i;
        EXPECT_EQ(p->rt.queue, c.to->rt_rq[0]) << i;
        EXPECT_EQ(p->rt.parent, c.to->rt_se[0]) << i;
        // A real-time child keeps the stale 7, as its fair depth is not recomputed here; a fair
        // child gets the depth of its target.
        const int depth = c.rt ? 7 : c.to == root ? 0 : c.to == g1 ? 1 : 2;
        EXPECT_EQ(p->se.depth, depth) << i;
        i++;
    }
}

} // namespace

// CPU-time accounting on the host: tick categories, the monotonic scaling
// of reported times and the cpuacct usage reset.
#include <cerrno>
#include <random>
#include "support/u128_ref.h"
#include "sched_fixture.h"
#include <morvu/cputime.h>
#include <morvu/err.h>

namespace {

// Only the tests that need a run queue use this fixture; the pure scaling and cpuacct tests below
// use plain TEST.
class Cputime : public SchedTest {
protected:
    // The per-category counters are cleared after the base set-up, so nothing accounted before the
    // test body is left in them.
    void SetUp() override
    {
        SchedTest::SetUp();
        memset(&kcpustat, 0, sizeof(kcpustat));
    }
};

constexpr u64 MS = 1000000;

TEST(CputimeScale, ticks_are_scaled_to_the_run_time)
{
    struct scale_case {
        u64 rtime, utime, stime;
        u64 want_u, want_s;
    };
    // The run time is split in the ratio of the ticks, system first and rounded down, and user
    // time takes the rest. In the last row system is 7 * 2 / 3 = 4 and user 7 - 4 = 3. With ticks
    // on one side only, that side gets everything; with no ticks at all, user does.
    const scale_case cases[] = {
        {30 * MS, 20 * MS, 10 * MS, 20 * MS, 10 * MS},
        {30 * MS, 20 * MS, 0, 30 * MS, 0},
        {30 * MS, 0, 10 * MS, 0, 30 * MS},
        {30 * MS, 0, 0, 30 * MS, 0},
        {7, 1, 2, 3, 4},
    };
    for (const scale_case &c : cases) {
        // A fresh record per row: a kept one would hold the results to at least the previous row's
        // values.
        prev_cputime prev = {};
        task_cputime sample = {c.stime, c.utime, c.rtime};
        u64 ut, st;
        cputime_scale_monotonic(&sample, &prev, &ut, &st);
        EXPECT_EQ(ut, c.want_u) << c.rtime << " " << c.utime << " " << c.stime;
        EXPECT_EQ(st, c.want_s);
    }
}

TEST(CputimeScale, products_beyond_64_bits_divide_exactly)
{
    // The fixed seed makes a failure repeatable.
    std::mt19937_64 rng(107);
    for (int i = 0; i < 2000; i++) {
        // The shifts bound s and u below 2^60 and r below 2^62. The product s * r can then need up
        // to 122 bits, far beyond u64, while the quotient stays at or below r and fits.
        u64 s = rng() >> 4, u = rng() >> 4, r = rng() >> 2;
        prev_cputime prev = {};
        task_cputime sample = {s, u, r};
        u64 ut, st;
        cputime_scale_monotonic(&sample, &prev, &ut, &st);
        u128_ref sum = {(s + u) < s ? 1u : 0u, s + u};
        // s + u stays below 2^61 here, so the divisor fits 64 bits.
        ASSERT_EQ(sum.hi, 0u);
        u64 want = u128_div_low(u128_mul(s, r), sum.lo);
        ASSERT_EQ(st, want) << s << " " << u << " " << r;
        // User time is what remains of the run time, so rounding in the system part loses nothing
        // from the sum.
        ASSERT_EQ(ut + st, r);
    }
}

TEST(CputimeScale, reports_never_go_backwards)
{
    // One record serves all the samples; it carries the last reported values from call to call,
    // which is what keeps the reports monotonic.
    prev_cputime prev = {};
    u64 last_u = 0, last_s = 0;
    task_cputime sample = {0, 0, 0};
    std::mt19937 rng(5);
    for (int i = 0; i < 500; i++) {
        // The tick ratio swings while run time keeps growing.
        sample.sum_exec_runtime += rng() % (5 * MS);
        // Each round adds a whole 10 ms to one side but less than 5 ms of run time. Plain
        // proportional scaling could therefore lower the other side's share, for example after
        // several system ticks in a row.
        if (rng() & 1)
            sample.utime += 10 * MS;
        else
            sample.stime += 10 * MS;
        u64 ut, st;
        cputime_scale_monotonic(&sample, &prev, &ut, &st);
        ASSERT_GE(ut, last_u);
        ASSERT_GE(st, last_s);
        ASSERT_LE(ut + st, sample.sum_exec_runtime);
        last_u = ut;
        last_s = st;
    }
}

TEST_F(Cputime, each_tick_lands_in_one_category)
{
    task_struct *a = start_task("a");
    offer();
    ASSERT_EQ(get_current(), a);
    struct tick_case {
        const char *name;
        task_struct *task;
        int user, nice;
        unsigned int extra_count;
        int iowait;
        cpu_usage_stat category;
        unsigned int flags = 0;
        int guest = -1; // a guest's tick lands in its guest category too
    };
    // The guest rows pass user 0 yet expect the user or nice category, because PF_VCPU turns a
    // system tick into a guest one. Interrupt context wins over that flag: the last row has no
    // guest category.
    const tick_case cases[] = {
        {"user", a, 1, 0, 0, 0, CPUTIME_USER},
        {"user, positive nice", a, 1, 5, 0, 0, CPUTIME_NICE},
        {"system", a, 0, 0, 0, 0, CPUTIME_SYSTEM},
        {"softirq being served", a, 0, 0, SOFTIRQ_OFFSET, 0, CPUTIME_SOFTIRQ},
        {"nested hard interrupt", a, 0, 0, HARDIRQ_OFFSET, 0, CPUTIME_IRQ},
        {"idle", &init_task, 0, 0, 0, 0, CPUTIME_IDLE},
        {"idle with a task in I/O wait", &init_task, 0, 0, 0, 1, CPUTIME_IOWAIT},
        {"idle task in a softirq", &init_task, 0, 0, SOFTIRQ_OFFSET, 0, CPUTIME_SOFTIRQ},
        {"guest", a, 0, 0, 0, 0, CPUTIME_USER, PF_VCPU, CPUTIME_GUEST},
        {"guest, positive nice", a, 0, 5, 0, 0, CPUTIME_NICE, PF_VCPU, CPUTIME_GUEST_NICE},
        {"guest in a softirq", a, 0, 0, SOFTIRQ_OFFSET, 0, CPUTIME_SOFTIRQ, PF_VCPU},
    };
    for (const tick_case &c : cases) {
        memset(&kcpustat, 0, sizeof(kcpustat));
        c.task->static_prio = DEFAULT_PRIO + c.nice;
        atomic_set(&runqueue.nr_iowait, c.iowait);
        // The tick itself runs in a hard interrupt, which accounts for one HARDIRQ_OFFSET. The
        // extra count stands for what the tick interrupted, so the nested row ends up with two.
        __preempt_count = HARDIRQ_OFFSET + c.extra_count;
        u64 ut = c.task->utime, st = c.task->stime;
        const unsigned int flags = c.task->flags;
        c.task->flags |= c.flags;
        tick_cputime_account(c.task, c.user);
        // The rows share the same two tasks, so a PF_VCPU left set would turn later ticks into
        // guest ticks.
        c.task->flags = flags;
        __preempt_count = 0;
        // Every other category must stay 0. A guest of -1 matches no index; a real one expects the
        // same full tick in two places.
        for (int i = 0; i < NR_STATS; i++)
            EXPECT_EQ(kcpustat.cpustat[i], i == c.category || i == c.guest ? TICK_NSEC : 0) << c.name << " " << i;
        // Idle and I/O wait ticks are booked on the CPU but not on the task. The idle task in a
        // softirq is still charged.
        bool task_charged = c.category != CPUTIME_IDLE && c.category != CPUTIME_IOWAIT;
        EXPECT_EQ(c.task->utime + c.task->stime - ut - st, task_charged ? TICK_NSEC : 0) << c.name;
        c.task->static_prio = DEFAULT_PRIO;
    }
    atomic_set(&runqueue.nr_iowait, 0);
}

TEST_F(Cputime, thirty_milliseconds_with_two_user_ticks_and_one_system_tick)
{
    task_struct *a = start_task("a");
    offer();
    ASSERT_EQ(get_current(), a);
    tick_cputime_account(a, 1);
    tick_cputime_account(a, 1);
    // A system tick is classified by the preempt count, so it is made to look like one taken in a
    // hard interrupt.
    __preempt_count = HARDIRQ_OFFSET;
    tick_cputime_account(a, 0);
    __preempt_count = 0;
    // Only the tick ratio matters for the split: one system tick in three gives 30 / 3 = 10 ms,
    // and user time takes the other 20 ms.
    a->se.run_time = 30 * MS;
    u64 ut, st;
    task_cputime_adjusted(a, &ut, &st);
    EXPECT_EQ(ut, 20 * MS);
    EXPECT_EQ(st, 10 * MS);
}

TEST_F(Cputime, run_time_is_charged_to_the_root_usage)
{
    // The root usage may already hold time from other tasks, so the difference is checked.
    u64 before = cpuacct_usage_read(&root_cpuacct);
    task_struct *a = start_task("a");
    offer();
    // No tick follows the clock step, so these 4 ms have to be brought in on demand when the times
    // are read.
    seam_sched_clock_ns += 4 * MS;
    EXPECT_EQ(task_runtime_now(a), 4 * MS);
    EXPECT_EQ(cpuacct_usage_read(&root_cpuacct) - before, 4 * MS);
}

TEST(Cpuacct, writing_zero_resets_a_group_and_anything_else_fails)
{
    cpuacct *ca = cpuacct_group_alloc(&root_cpuacct);
    ASSERT_FALSE(IS_ERR(ca));
    // The figures are distinct so that each sum shows its parts: user is 10 + 1 with nice, system
    // is 20 + 2 with interrupt time, and idle belongs to neither.
    ca->usage = 500;
    ca->cpustat->cpustat[CPUTIME_USER] = 10;
    ca->cpustat->cpustat[CPUTIME_NICE] = 1;
    ca->cpustat->cpustat[CPUTIME_SYSTEM] = 20;
    ca->cpustat->cpustat[CPUTIME_IRQ] = 2;
    ca->cpustat->cpustat[CPUTIME_IDLE] = 7;
    EXPECT_EQ(cpuacct_usage_user_read(ca), 11u);
    EXPECT_EQ(cpuacct_usage_sys_read(ca), 22u);
    // The refused write must leave the usage at 500.
    EXPECT_EQ(cpuacct_usage_write(ca, 1), -EINVAL);
    EXPECT_EQ(cpuacct_usage_read(ca), 500u);
    EXPECT_EQ(cpuacct_usage_write(ca, 0), 0);
    EXPECT_EQ(cpuacct_usage_read(ca), 0u);
    EXPECT_EQ(cpuacct_usage_user_read(ca), 0u);
    EXPECT_EQ(cpuacct_usage_sys_read(ca), 0u);
    // The reset clears the user and system figures but spares idle time.
    EXPECT_EQ(ca->cpustat->cpustat[CPUTIME_IDLE], 7u);
    cpuacct_group_free(ca);
    // A null parent yields the static root, so there is nothing to free here.
    EXPECT_EQ(cpuacct_group_alloc(nullptr), &root_cpuacct);
}

} // namespace

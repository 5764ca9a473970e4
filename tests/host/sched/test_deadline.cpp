// The deadline class on the host: parameter checks, admission, the
// bandwidth server (throttle and replenishment by the timer, the wake-up
// rule, zero-lag, reclaiming, yield), earliest deadline first, and the
// global share set through the real-time sysctl.
#include <cerrno>
#include <cstring>
#include "sched_fixture.h"
#include <morvu/sysctl.h>
#include <morvu/sprintf.h>

namespace {

// Nanoseconds in one millisecond, the unit of all deadline parameters and of the host clock.
constexpr u64 MS = 1000000;

// Supplies deadline tasks made through the normal policy call, so that admission and parameter
// checks apply to each of them.
class Deadline : public SchedTest {
protected:
    // Well past start-up, as on a running system: a new task's deadline of
    // 0 lies periods back.
    void SetUp() override
    {
        SchedTest::SetUp();
        clock_set(10000 * MS);
        rq_clock_update(&runqueue);
    }
    static sched_attr_rec dl_attr(u64 runtime, u64 deadline, u64 period, u64 flags = 0)
    {
        sched_attr_rec a = {};
        a.sched_policy = SCHED_DEADLINE;
        a.sched_runtime = runtime;
        a.sched_deadline = deadline;
        a.sched_period = period;
        a.sched_flags = flags;
        return a;
    }
    // An asleep task made a deadline task; woken unless asked not to.
    task_struct *dl_task(const char *name, u64 runtime, u64 deadline, u64 period, u64 flags = 0, bool wake = true)
    {
        task_struct *t = make_task(name);
        // Asleep tasks are off the queue, so the policy change does not enqueue them; that happens
        // at the wake-up, which a test can hold back to alter the parameters first.
        t->state = TASK_INTERRUPTIBLE;
        sched_attr_rec a = dl_attr(runtime, deadline, period, flags);
        // EXPECT is used because a fatal ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(sched_policy_set(t, &a, false, false), 0) << name;
        if (wake)
            wake_up_process(t);
        return t;
    }
    // Calls the sysctl handler as a write from user space would. Entry 1 is the global runtime in
    // microseconds, with -1 for no limit. The text is copied because the handler takes a mutable
    // buffer, and it must fit in 32 bytes.
    static int rt_write(int which, const char *text)
    {
        char buf[32];
        strcpy(buf, text);
        size_t len = strlen(buf);
        loff_t pos = 0;
        return rt_sysctl_handler(&sched_rt_sysctls[which], 1, buf, &len, &pos);
    }
    static bool throttled(const task_struct *t) { return t->dl.state_bits & DL_THROTTLED; }
};

TEST_F(Deadline, parameters_are_checked)
{
    struct param_case {
        const char *name;
        u64 runtime, deadline, period, flags;
        bool valid;
    };
    // Valid parameters keep runtime <= deadline <= period, and a period of 0 is accepted as well.
    // Several rows sit in pairs on a limit: 1024 ns passes and 1023 does not, a period of 100000
    // ns passes and 99999 does not. The special flag skips the checks, so even all zeros pass.
    const param_case cases[] = {
        {"implicit", 10 * MS, 100 * MS, 0, 0, true},
        {"runtime 1024 ns", 1024, 100 * MS, 100 * MS, 0, true},
        {"runtime 1023 ns", 1023, 100 * MS, 100 * MS, 0, false},
        {"deadline below the runtime", 10 * MS, 5 * MS, 100 * MS, 0, false},
        {"period below the deadline", 10 * MS, 100 * MS, 50 * MS, 0, false},
        {"deadline 0", 10 * MS, 0, 100 * MS, 0, false},
        {"period 100 us", 50000, 100000, 100000, 0, true},
        {"period below 100 us", 50000, 99999, 99999, 0, false},
        {"period above the maximum", 10 * MS, 100 * MS, 4194305000ULL, 0, false},
        {"deadline with bit 63", 10 * MS, 1ULL << 63, 0, 0, false},
        {"special flag", 0, 0, 0, SCHED_FLAG_SUGOV, true},
    };
    for (const param_case &c : cases) {
        sched_attr_rec a = dl_attr(c.runtime, c.deadline, c.period, c.flags);
        EXPECT_EQ(dl_params_valid(&a), c.valid) << c.name;
    }
    task_struct *t = make_task("t");
    t->state = TASK_INTERRUPTIBLE;
    sched_attr_rec bad = dl_attr(1023, 100 * MS, 100 * MS);
    // The same check guards the policy call, and a refusal leaves the task's old policy in place.
    EXPECT_EQ(sched_policy_set(t, &bad, false, false), -EINVAL);
    EXPECT_EQ((int)t->policy, SCHED_NORMAL);
}

TEST_F(Deadline, admission_stops_at_the_real_time_share)
{
    task_struct *a = dl_task("a", 40 * MS, 100 * MS, 100 * MS, 0, false);
    task_struct *b = dl_task("b", 40 * MS, 100 * MS, 100 * MS, 0, false);
    // Each task is counted by its runtime over its period as a fixed-point ratio; the period is
    // the first argument.
    EXPECT_EQ(runqueue.dl.admission.total_bw, 2 * (u64)sched_bw_ratio(100 * MS, 40 * MS));
    task_struct *c = make_task("c");
    c->state = TASK_INTERRUPTIBLE;
    sched_attr_rec big = dl_attr(20 * MS, 100 * MS, 100 * MS);
    // 40 % + 40 % + 20 % is 100 %, above the 95 % share, so c is refused although it is asleep.
    // Admission counts tasks by their parameters, not by whether they run.
    EXPECT_EQ(sched_policy_set(c, &big, false, false), -EBUSY);
    EXPECT_EQ((int)c->policy, SCHED_NORMAL);
    // Shrinking one makes room; a change past the share is refused.
    sched_attr_rec smaller = dl_attr(10 * MS, 100 * MS, 100 * MS);
    // With a down to 10 % the total is 50 %, and c's 20 % now fits, making 70 %.
    EXPECT_EQ(sched_policy_set(a, &smaller, false, false), 0);
    EXPECT_EQ(sched_policy_set(c, &big, false, false), 0);
    sched_attr_rec huge = dl_attr(70 * MS, 100 * MS, 100 * MS);
    // A change is judged with the old share taken out: 70 - 40 + 70 is 100 %, still too much. The
    // refusal must keep b's old parameters and the total as they were.
    EXPECT_EQ(sched_policy_set(b, &huge, false, false), -EBUSY);
    EXPECT_EQ(b->dl.dl_runtime, 40 * MS);
    u64 total = runqueue.dl.admission.total_bw;
    EXPECT_EQ(total, (u64)sched_bw_ratio(100 * MS, 10 * MS) + sched_bw_ratio(100 * MS, 40 * MS) +
                         sched_bw_ratio(100 * MS, 20 * MS));

    // The global share cannot drop below what is admitted (70 %, then 100 %).
    EXPECT_EQ(rt_write(1, "600000"), -EBUSY);
    EXPECT_EQ(sysctl_sched_rt_runtime, 950000);
    // Without a limit the admission bound becomes the largest u64, so b's change to 70 % is now
    // taken and the total reaches 100 %. Going back to 95 % is then refused.
    EXPECT_EQ(rt_write(1, "-1"), 0);
    EXPECT_EQ(runqueue.dl.admission.bw, ~0ULL);
    EXPECT_EQ(sched_policy_set(b, &huge, false, false), 0);
    EXPECT_EQ(rt_write(1, "950000"), -EBUSY);

    // A sleeper that never ran has no zero-lag timer: leaving the policy
    // gives its share back at once, and coming back counts it once.
    total = runqueue.dl.admission.total_bw;
    sched_attr_rec fair = {};
    fair.sched_policy = SCHED_NORMAL;
    EXPECT_EQ(sched_policy_set(b, &fair, false, false), 0);
    EXPECT_EQ(runqueue.dl.admission.total_bw, total - sched_bw_ratio(100 * MS, 70 * MS));
    // The task's own share is cleared along with the total, so the return to the class below
    // starts from nothing and adds its 70 % exactly once.
    EXPECT_EQ(b->dl.dl_bw, 0u);
    EXPECT_EQ(sched_policy_set(b, &huge, false, false), 0);
    EXPECT_EQ(runqueue.dl.admission.total_bw, total);
}

TEST_F(Deadline, a_busy_task_gets_its_runtime_each_period_and_marks_each_overrun)
{
    // The runtime equals one tick, so a single tick exhausts it and every period brings one
    // overrun.
    task_struct *d = dl_task("dl", 10 * MS, 100 * MS, 100 * MS, SCHED_FLAG_DL_OVERRUN);
    task_struct *fair = start_task("fair");
    offer();
    ASSERT_EQ(get_current(), d);
    int overruns = 0;
    u64 before = task_runtime_now(d);
    // 100 ticks of 10 ms make one second, which is ten periods of 100 ms.
    for (int i = 0; i < 100; i++) {
        tick();
        if (d->dl.state_bits & DL_OVERRUN) {
            overruns++;
            // The flag stays set until consumed; without this the same overrun would be counted on
            // each later tick.
            d->dl.state_bits &= ~DL_OVERRUN; // as the CPU-time timers consume it
            EXPECT_TRUE(throttled(d));
            EXPECT_TRUE(hrtimer_is_queued(&d->dl.replenish_timer));
        }
        offer();
    }
    u64 ran = task_runtime_now(d) - before;
    // Ten periods of 10 ms give at least 100 ms. The upper bound allows one more tick per period.
    EXPECT_GE(ran, 100 * MS);
    EXPECT_LE(ran, 200 * MS);
    EXPECT_EQ(overruns, 10);
    EXPECT_GT(task_runtime_now(fair), 700 * MS);
}

TEST_F(Deadline, wakeup_keeps_the_deadline_unless_the_remaining_runtime_would_overflow_it)
{
    struct wake_case {
        const char *name;
        u64 runtime, deadline;
        s64 left;
        s64 remaining;
        bool renewed;
        s64 runtime_after;
    };
    // The deadline is kept when the remaining runtime, spread over the time left, stays within the
    // reserved rate. 4 ms in 50 ms is 8 %, below 10 %, so nothing changes; 6 ms is 12 %, so
    // deadline and runtime are renewed. With the deadline shorter than the period, the runtime is
    // cut instead: 20 ms * 10 / 50 is 4 ms, which the fixed-point ratio rounds down to 3999996 ns.
    const wake_case cases[] = {
        {"plenty of time", 10 * MS, 100 * MS, 50 * (s64)MS, 4 * (s64)MS, false, 4 * (s64)MS},
        {"too much left for the time", 10 * MS, 100 * MS, 50 * (s64)MS, 6 * (s64)MS, true, 10 * (s64)MS},
        {"deadline passed", 10 * MS, 100 * MS, -(s64)MS, 1 * (s64)MS, true, 10 * (s64)MS},
        // Constrained: the deadline stays, the runtime is what its density allows.
        {"constrained", 10 * MS, 50 * MS, 20 * (s64)MS, 6 * (s64)MS, false, 3999996},
    };
    for (const wake_case &c : cases) {
        // Left asleep, so that the deadline and runtime set below are what the wake-up finds.
        task_struct *t = dl_task(c.name, c.runtime, c.deadline, 100 * MS, 0, false);
        u64 now = seam_sched_clock_ns;
        // A negative left wraps in the cast, but unsigned addition wraps back, giving a deadline 1
        // ms in the past.
        t->dl.deadline = now + (u64)c.left;
        t->dl.runtime = c.remaining;
        wake_up_process(t);
        EXPECT_EQ(t->dl.deadline, c.renewed ? now + c.deadline : now + (u64)c.left) << c.name;
        EXPECT_EQ(t->dl.runtime, c.runtime_after) << c.name;
        // The task is taken off by hand without having run. The class hook is called directly, so
        // on_rq is cleared here, and pending timers are dropped so that the next row starts
        // without them.
        t->state = TASK_INTERRUPTIBLE;
        dl_sched_class.dequeue(&runqueue, t, DEQUEUE_SLEEP);
        t->on_rq = 0;
        timers_forget();
    }
}

TEST_F(Deadline, a_sleeper_gives_up_its_running_bandwidth_at_the_zero_lag_time)
{
    task_struct *d = dl_task("dl", 30 * MS, 100 * MS, 100 * MS);
    u64 bw = d->dl.dl_bw;
    offer();
    ASSERT_EQ(get_current(), d);
    EXPECT_EQ(runqueue.dl.running_bw, bw);
    tick();
    // 20 ms left: zero-lag at deadline - 20 * 100 / 30 ms, 23.3 ms from now.
    d->state = TASK_INTERRUPTIBLE;
    schedule();
    EXPECT_TRUE(d->dl.state_bits & DL_NON_CONTENDING);
    // 90 ms remain to the deadline after the tick. 20 * 100 / 30 ms rounds down to 66666666 ns,
    // and 90000000 - 66666666 leaves 23333334.
    EXPECT_EQ(hrtimer_get_expires(&d->dl.inactive_timer) - (ktime_t)seam_sched_clock_ns, 23333334);
    EXPECT_EQ(runqueue.dl.running_bw, bw);
    EXPECT_EQ(atomic_read(&d->usage), 2); // the armed timer's reference
    // Two ticks reach 20 ms, short of the 23.3 ms, so the bandwidth still counts. The third passes
    // it: the timer fires, the bandwidth is given up and the timer's task reference is dropped.
    tick();
    tick();
    EXPECT_EQ(runqueue.dl.running_bw, bw);
    tick();
    EXPECT_EQ(runqueue.dl.running_bw, 0u);
    EXPECT_FALSE(d->dl.state_bits & DL_NON_CONTENDING);
    EXPECT_EQ(atomic_read(&d->usage), 1);
    // The task still belongs to this queue, so its share of this_bw stays; only the running part
    // follows sleep and wake-up.
    EXPECT_EQ(runqueue.dl.this_bw, bw);

    // Woken before the zero-lag time it stays contending and the timer goes.
    wake_up_process(d);
    offer();
    tick();
    d->state = TASK_INTERRUPTIBLE;
    schedule();
    ASSERT_TRUE(hrtimer_is_queued(&d->dl.inactive_timer));
    wake_up_process(d);
    EXPECT_FALSE(hrtimer_is_queued(&d->dl.inactive_timer));
    EXPECT_FALSE(d->dl.state_bits & DL_NON_CONTENDING);
    // The bandwidth was not yet given up, so the wake-up must not add it again. Cancelling the
    // timer also returns its reference, which the usage count below shows.
    EXPECT_EQ(runqueue.dl.running_bw, bw);
    EXPECT_EQ(atomic_read(&d->usage), 1);
}

TEST_F(Deadline, a_reclaiming_task_is_charged_its_active_share)
{
    struct reclaim_case {
        const char *name;
        const char *runtime_sysctl;
        s64 charged;
    };
    // 10 ms of run time at u_act = 1 - (0.95 - 0.1) and, without a global
    // limit, at u_act = its own 0.1.
    const reclaim_case cases[] = {
        {"default share", nullptr, 1499996},
        {"the same share after the sysctl is written", "950000", 1499996},
        {"no global limit", "-1", 999994},
    };
    task_struct *d = dl_task("reclaim", 10 * MS, 100 * MS, 100 * MS, SCHED_FLAG_RECLAIM);
    offer();
    ASSERT_EQ(get_current(), d);
    for (const reclaim_case &c : cases) {
        if (c.runtime_sysctl) {
            ASSERT_EQ(rt_write(1, c.runtime_sysctl), 0) << c.name;
        }
        s64 before = d->dl.runtime;
        tick();
        EXPECT_EQ(before - d->dl.runtime, c.charged) << c.name;
    }
}

TEST_F(Deadline, a_yield_throttles_until_the_next_period)
{
    task_struct *d = dl_task("dl", 30 * MS, 100 * MS, 100 * MS);
    task_struct *fair = start_task("fair");
    u64 period_start = seam_sched_clock_ns;
    offer();
    ASSERT_EQ(get_current(), d);
    tick();
    EXPECT_EQ(d->dl.runtime, 20 * (s64)MS);
    // The task still has 20 ms left, so it is the yield and not exhaustion that throttles it.
    yield();
    EXPECT_EQ(get_current(), fair);
    EXPECT_TRUE(throttled(d));
    // Nine ticks remain in the period. The check stands before the tick because the last tick
    // replenishes the task and the offer after it switches to d.
    while (seam_sched_clock_ns < period_start + 100 * MS) {
        EXPECT_EQ(get_current(), fair);
        tick();
        offer();
    }
    EXPECT_EQ(get_current(), d);
    EXPECT_FALSE(throttled(d));
    EXPECT_EQ(d->dl.runtime, 30 * (s64)MS);
    // The first deadline was one period after the start, and replenishment moves it on by exactly
    // one more period with a full runtime.
    EXPECT_EQ(d->dl.deadline, period_start + 200 * MS);
}

TEST_F(Deadline, earliest_deadline_runs_first_and_ahead_of_fifo)
{
    task_struct *fifo = start_rt_task("fifo", SCHED_FIFO, 99);
    task_struct *late = dl_task("late", 5 * MS, 200 * MS, 200 * MS);
    // Woken last but due first, at 50 ms against 200 ms, so neither the wake-up order nor the
    // highest FIFO priority decides.
    task_struct *early = dl_task("early", 5 * MS, 50 * MS, 100 * MS);
    offer();
    for (task_struct *next : {early, late, fifo}) {
        EXPECT_EQ(get_current(), next);
        // Each task goes to sleep to hand over the CPU. No tick is taken, so no runtime is used
        // and the order depends on the deadlines alone.
        get_current()->state = TASK_INTERRUPTIBLE;
        schedule();
    }
    EXPECT_EQ(get_current(), &init_task);
}

TEST_F(Deadline, late_replenishment_and_a_deboost_without_replenish_report_once)
{
    task_struct *d = dl_task("dl", 10 * MS, 100 * MS, 100 * MS);
    (void)start_task("fair");
    offer();
    ASSERT_EQ(get_current(), d);
    // One tick uses the whole 10 ms runtime, which throttles the task and arms the replenishment
    // timer.
    tick();
    ASSERT_TRUE(throttled(d));
    offer();
    // The timer runs a second late: the deadline cannot catch up.
    seam_log_clear();
    // The clock jumps ten periods without running timers. Moving the deadline on by one period
    // would leave it in the past, so it is set anew from the current clock.
    clock_advance(1000 * MS);
    expire_timers();
    EXPECT_FALSE(throttled(d));
    // The queue clock is refreshed before it serves as the reference for the new deadline.
    rq_clock_update(&runqueue);
    EXPECT_EQ(d->dl.deadline, runqueue.clock + 100 * MS);
    EXPECT_NE(strstr(seam_log(), "sched: DL replenish lagged too much"), nullptr);
    seam_log_clear();
    offer();
    ASSERT_EQ(get_current(), d);
    // The same lateness is staged again; the task must be replenished as before, but the message
    // must not appear a second time.
    tick();
    ASSERT_TRUE(throttled(d));
    offer();
    clock_advance(1000 * MS);
    expire_timers();
    EXPECT_FALSE(throttled(d));
    EXPECT_EQ(strstr(seam_log(), "lagged"), nullptr);

    // A fair task left in the class by a boost that ended.
    task_struct *f = make_task("deboosted");
    // The state is forced by hand: a task without the deadline policy, in the deadline class and
    // marked throttled.
    f->sched_class = &dl_sched_class;
    f->dl.state_bits = DL_THROTTLED;
    // Flags of 0 carry no replenish request. The enqueue then lifts the throttle and logs the
    // task, but does not put it in the deadline tree, as the empty node shows.
    dl_sched_class.enqueue(&runqueue, f, 0);
    EXPECT_FALSE(throttled(f));
    EXPECT_TRUE(RB_EMPTY_NODE(&f->dl.node));
    char want[80];
    snprintf(want, sizeof(want), "sched: DL de-boosted task PID %d: REPLENISH flag missing", f->pid);
    EXPECT_NE(strstr(seam_log(), want), nullptr);
    seam_log_clear();
    // A repeat with the cleared log shows that this message, too, is printed once.
    dl_sched_class.enqueue(&runqueue, f, 0);
    EXPECT_EQ(strstr(seam_log(), "de-boosted"), nullptr);
    // The forced class is undone so that f does not end the test as a deadline task.
    f->sched_class = &fair_sched_class;
}

} // namespace

// The real-time class on the host: priority order across the class and
// groups, round-robin rotation, throttling by the period budget, the
// sysctl handlers and the group bandwidth rules.
#include <cerrno>
#include <cstring>
#include "sched_fixture.h"
#include <morvu/sysctl.h>

namespace {

constexpr u64 MS = 1000000;

class Rt : public SchedTest {
protected:
    static int sysctl_write(int (*handler)(const sysctl_entry *, int, void *, size_t *, loff_t *), const sysctl_entry *t,
                            const char *text)
    {
        char buf[32];
        strcpy(buf, text);
        size_t len = strlen(buf);
        loff_t pos = 0;
        return handler(t, 1, buf, &len, &pos);
    }
    static int rt_write(int which, const char *text)
    {
        return sysctl_write(rt_sysctl_handler, &sched_rt_sysctls[which], text);
    }
    static int count(const char *hay, const char *needle)
    {
        int n = 0;
        for (const char *p = strstr(hay, needle); p; p = strstr(p + 1, needle))
            n++;
        return n;
    }
};

TEST_F(Rt, strongest_priority_runs_first_and_a_fifo_wakeup_preempts_a_fair_task)
{
    task_struct *fair = start_task("fair");
    offer();
    ASSERT_EQ(get_current(), fair);
    task_struct *low = start_rt_task("low", SCHED_FIFO, 5);
    // The wake-up of a stronger class asks the fair task to give way.
    EXPECT_TRUE(test_tsk_need_resched(fair));
    task_struct *high = start_rt_task("high", SCHED_FIFO, 60);
    task_struct *mid = start_rt_task("mid", SCHED_RR, 30);
    EXPECT_EQ(runqueue.rt.rt_nr_running, 3u);
    EXPECT_EQ(runqueue.rt.highest_prio, 99 - 60);
    EXPECT_EQ(runqueue.nr_running, 4u);
    offer();
    EXPECT_EQ(get_current(), high);
    // Each leaves by sleeping; the next strongest follows.
    for (task_struct *next : {mid, low, fair}) {
        get_current()->state = TASK_INTERRUPTIBLE;
        schedule();
        EXPECT_EQ(get_current(), next);
    }
    EXPECT_EQ(runqueue.rt.rt_nr_running, 0u);
    EXPECT_EQ(runqueue.rt.highest_prio, MAX_RT_PRIO);
    // Only the delimiter bit is left in the map.
    EXPECT_EQ(runqueue.rt.active.bitmap[0] | runqueue.rt.active.bitmap[1] | runqueue.rt.active.bitmap[2], 0u);
    EXPECT_EQ(runqueue.rt.active.bitmap[3], 0x80000000u >> 4);
}

TEST_F(Rt, round_robin_tasks_alternate_every_slice_and_fifo_is_never_rotated)
{
    task_struct *a = start_rt_task("rr_a", SCHED_RR, 10);
    task_struct *b = start_rt_task("rr_b", SCHED_RR, 10);
    offer();
    ASSERT_EQ(get_current(), a);
    // Ticks each task runs before the other takes over.
    int runs[6] = {};
    task_struct *expect = a;
    for (int &run : runs) {
        while (get_current() == expect) {
            tick();
            run++;
            offer();
        }
        expect = expect == a ? b : a;
        EXPECT_EQ(get_current(), expect);
    }
    for (int run : runs)
        EXPECT_EQ(run, 10);
    EXPECT_EQ(rt_sched_class.rr_interval(&runqueue, a), 10u);

    // A FIFO task of the same priority keeps the processor.
    while (get_current() != &init_task) {
        get_current()->state = TASK_INTERRUPTIBLE;
        schedule();
    }
    task_struct *f = start_rt_task("fifo", SCHED_FIFO, 10);
    task_struct *g = start_rt_task("fifo2", SCHED_FIFO, 10);
    offer();
    ASSERT_EQ(get_current(), f);
    run_ticks(50);
    EXPECT_EQ(get_current(), f);
    EXPECT_EQ(rt_sched_class.rr_interval(&runqueue, f), 0u);
    // Yielding moves it behind its equal.
    yield();
    EXPECT_EQ(get_current(), g);
}

TEST_F(Rt, a_hog_gets_the_budget_of_every_full_period_and_throttling_is_reported_once)
{
    task_struct *fifo = start_rt_task("fifo", SCHED_FIFO, 50);
    task_struct *fair = start_task("fair");
    offer();
    ASSERT_EQ(get_current(), fifo);
    seam_log_clear();
    // Periods start just after the first enqueue; sample just after each.
    u64 fifo_at[4], fair_at[4];
    for (int s = 0; s < 4; s++) {
        run_ticks(s ? 100 : 1);
        fifo_at[s] = task_runtime_now(fifo);
        fair_at[s] = task_runtime_now(fair);
    }
    for (int s = 1; s < 3; s++) {
        u64 f = fifo_at[s + 1] - fifo_at[s], o = fair_at[s + 1] - fair_at[s];
        EXPECT_GE(f, 940 * MS) << s;
        EXPECT_LE(f, 970 * MS) << s;
        EXPECT_EQ(f + o, 1000 * MS) << s;
    }
    EXPECT_EQ(count(seam_log(), "sched: RT throttling activated"), 1);
    EXPECT_TRUE(runqueue.rt.rt_throttled || get_current() == fifo);
}

TEST_F(Rt, runtime_sysctl_disables_throttling_with_minus_one_and_refuses_bad_values)
{
    struct sysctl_case {
        int which;
        const char *text;
        int result;
        int period_after, runtime_after;
    };
    const sysctl_case cases[] = {
        {1, "1000001", -EINVAL, 1000000, 950000}, // above the period
        {0, "900000", -EINVAL, 1000000, 950000},  // period below the runtime
        {0, "0", -EINVAL, 1000000, 950000},       // below the period's minimum
        {1, "-2", -EINVAL, 1000000, 950000},      // below the runtime's minimum
        {1, "abc", -EINVAL, 1000000, 950000},
        // The root group's own share may not exceed the global one.
        {0, "2000000", -EINVAL, 1000000, 950000},
        {1, "-1", 0, 1000000, -1},
        {1, "950000", 0, 1000000, 950000},
        {1, "960000", 0, 1000000, 960000},
    };
    for (const sysctl_case &c : cases) {
        EXPECT_EQ(rt_write(c.which, c.text), c.result) << c.text;
        EXPECT_EQ(sysctl_sched_rt_period, c.period_after) << c.text;
        EXPECT_EQ(sysctl_sched_rt_runtime, c.runtime_after) << c.text;
    }
    EXPECT_EQ(def_rt_bandwidth.rt_runtime, 960 * MS);

    // Unlimited: a hog runs on past the budget and nothing is reported.
    ASSERT_EQ(rt_write(1, "-1"), 0);
    EXPECT_FALSE(rt_bandwidth_enabled());
    task_struct *fifo = start_rt_task("fifo", SCHED_FIFO, 50);
    (void)start_task("fair");
    offer();
    seam_log_clear();
    run_ticks(250);
    EXPECT_EQ(get_current(), fifo);
    EXPECT_FALSE(runqueue.rt.rt_throttled);
    EXPECT_EQ(strstr(seam_log(), "RT throttling"), nullptr);
}

TEST_F(Rt, round_robin_slice_follows_its_sysctl)
{
    const sysctl_entry *t = &sched_rt_sysctls[2];
    struct slice_case {
        const char *text;
        int jiffies, ms_after;
    };
    const slice_case cases[] = {{"25", 3, 25}, {"0", 10, 100}, {"-5", 10, 100}, {"1000", 100, 1000}};
    for (const slice_case &c : cases) {
        EXPECT_EQ(sysctl_write(rr_sysctl_handler, t, c.text), 0) << c.text;
        EXPECT_EQ(sched_rr_timeslice, c.jiffies) << c.text;
        EXPECT_EQ(sysctl_sched_rr_timeslice_ms, c.ms_after) << c.text;
    }
}

TEST_F(Rt, group_bandwidth_rules)
{
    task_group *a = make_group();
    task_group *child = make_group(a);
    // New groups start without runtime; one below the root gets some.
    EXPECT_EQ(rt_group_runtime_us(a), 0);
    EXPECT_EQ(rt_group_period_us(a), 1000000u);
    struct bw_case {
        const char *name;
        task_group *tg;
        u64 period, runtime;
        int result;
    };
    const bw_case cases[] = {
        {"root without runtime", &root_task_group, 1000 * MS, 0, -EINVAL},
        {"period 0", a, 0, 10 * MS, -EINVAL},
        {"runtime past the ratio limit", a, ~0ULL - 1, 1ULL << 44, -EINVAL},
        {"runtime above the period", a, 10 * MS, 20 * MS, -EINVAL},
        {"above the global share", a, 1000 * MS, 960 * MS, -EINVAL},
        {"a share for a", a, 1000 * MS, 300 * MS, 0},
        {"child above its parent", child, 1000 * MS, 400 * MS, -EINVAL},
        {"child within", child, 1000 * MS, 200 * MS, 0},
        {"parent below its child", a, 1000 * MS, 100 * MS, -EINVAL},
    };
    for (const bw_case &c : cases)
        EXPECT_EQ(rt_group_set_bandwidth(c.tg, c.period, c.runtime), c.result) << c.name;
    EXPECT_EQ(rt_group_runtime_us(a), 300000);
    EXPECT_EQ(a->rt_rq[0]->rt_runtime, 300 * MS);
    // Microseconds that would wrap when made nanoseconds.
    EXPECT_EQ(rt_group_set_runtime(child, (s64)(~0ULL / 1000 + 1)), -EINVAL);
    EXPECT_EQ(rt_group_set_runtime(child, (s64)0x7fffffffffffffffLL), -EINVAL);
    EXPECT_EQ(rt_group_set_period(child, ~0ULL / 1000 + 1), -EINVAL);
    EXPECT_EQ(rt_group_set_runtime(child, -1), -EINVAL); // unlimited is above the global share
    EXPECT_EQ(rt_group_runtime_us(child), 200000);

    // Runtime 0 under a real-time task would starve it.
    task_struct *t = make_rt_task("fifo", SCHED_FIFO, 10);
    EXPECT_TRUE(rt_group_can_attach(child, t));
    task_group_move_task(t, child);
    EXPECT_EQ(rt_group_set_runtime(child, 0), -EBUSY);
    EXPECT_EQ(rt_group_runtime_us(child), 200000);
    task_group *empty = make_group(a);
    EXPECT_FALSE(rt_group_can_attach(empty, t));
    EXPECT_TRUE(rt_group_can_attach(empty, make_task("fair")));
}

TEST_F(Rt, a_group_queues_as_one_entity_at_its_strongest_task)
{
    task_group *g = make_group();
    ASSERT_EQ(rt_group_set_runtime(g, 500000), 0);
    task_struct *in_low = make_rt_task("in_low", SCHED_FIFO, 10);
    task_struct *in_high = make_rt_task("in_high", SCHED_FIFO, 70);
    task_group_move_task(in_low, g);
    task_group_move_task(in_high, g);
    task_struct *outside = start_rt_task("outside", SCHED_FIFO, 40);
    sched_new_task_wake(in_low);
    rt_entity *gse = g->rt_se[0];
    EXPECT_EQ(gse->on_rq, 1u);
    EXPECT_EQ(g->rt_rq[0]->highest_prio, 99 - 10);
    EXPECT_EQ(runqueue.rt.rt_nr_running, 2u);
    offer();
    EXPECT_EQ(get_current(), outside);
    // A stronger member lifts the whole group above the outsider.
    sched_new_task_wake(in_high);
    EXPECT_EQ(g->rt_rq[0]->highest_prio, 99 - 70);
    EXPECT_EQ(runqueue.rt.highest_prio, 99 - 70);
    EXPECT_TRUE(test_tsk_need_resched(outside));
    offer();
    EXPECT_EQ(get_current(), in_high);
    in_high->state = TASK_INTERRUPTIBLE;
    schedule();
    EXPECT_EQ(get_current(), outside);
    EXPECT_EQ(g->rt_rq[0]->highest_prio, 99 - 10);
    EXPECT_EQ(runqueue.rt.rt_nr_running, 2u);
    EXPECT_EQ(runqueue.nr_running, 2u);
}

// The idle task takes the donor as its top task but keeps its class and
// priority, the real-time queue untouched; a null donor clears it again.
TEST_F(Rt, the_idle_task_records_its_donor_and_is_never_boosted)
{
    task_struct *idle = runqueue.idle;
    ASSERT_EQ(get_current(), idle);
    task_struct *donor = make_rt_task("donor", SCHED_FIFO, 20);
    const int prio = idle->prio;
    for (task_struct *d : {donor, static_cast<task_struct *>(nullptr)}) {
        unsigned long flags = arch_local_irq_save();
        rt_inherit_prio_set(idle, d);
        arch_local_irq_restore(flags);
        EXPECT_EQ(idle->pi_top_task, d);
        EXPECT_EQ(idle->sched_class, &idle_sched_class);
        EXPECT_EQ(idle->prio, prio);
        EXPECT_EQ(runqueue.rt.rt_nr_running, 0u);
        EXPECT_EQ(runqueue.rt.rt_nr_boosted, 0u);
    }
}

TEST_F(Rt, a_task_boosted_in_a_group_without_runtime_is_never_throttled)
{
    task_group *g = make_group();
    task_struct *t = make_task("boosted");
    task_group_move_task(t, g);
    sched_new_task_wake(t);
    (void)start_task("fair");
    task_struct *donor = make_rt_task("donor", SCHED_FIFO, 20);
    unsigned long flags = arch_local_irq_save();
    rt_inherit_prio_set(t, donor);
    arch_local_irq_restore(flags);
    ASSERT_EQ(t->sched_class, &rt_sched_class);
    offer();
    ASSERT_EQ(get_current(), t);
    u64 before = task_runtime_now(t);
    run_ticks(300);
    EXPECT_EQ(get_current(), t);
    EXPECT_EQ(task_runtime_now(t) - before, 300 * 10 * MS);
    EXPECT_FALSE(g->rt_rq[0]->rt_throttled);
    EXPECT_EQ(g->rt_rq[0]->rt_time, 0u);
    flags = arch_local_irq_save();
    rt_inherit_prio_set(t, nullptr);
    arch_local_irq_restore(flags);
    EXPECT_EQ(t->sched_class, &fair_sched_class);
}

// The owner's de-boost from inside its critical section: it goes back to
// the fair class as the current task, charged its real-time run, with the
// counts of a queued task and out of the time line, which holds only the
// other task. With the root queue off the leaf list the class's steps run
// one by one and come to the same state, the queue back on the list; so
// does the de-boost whose charge makes calls (a group timer running, a
// task outside the boot bundle) and the one whose real-time queue is out
// of the run queue's count (the general removal): the fair entry counts
// the task back in.
TEST_F(Rt, a_running_task_deboosted_to_the_fair_class_is_its_queue_current_entity)
{
    enum kind { PLAIN, OFF_LIST, GROUP_TIMER, OTHER_BUNDLE, UNCOUNTED };
    struct outcome {
        u64 vruntime, min_vruntime, run_time, start_time, prev_run_time;
        unsigned long load;
        u32 nr, h_nr;
        unsigned int rq_nr, rt_nr, rt_boosted;
        int rt_queued, rt_highest, prio, on_rq, on_list, resched, nodes;
        // The tasks differ from run to run: whether each is the expected one.
        int fair_class, no_top, is_curr, other_left;
    };
    auto run = [&](kind how) {
        TearDown();
        SetUp();
        task_struct *t = start_task("owner");
        offer();
        EXPECT_EQ(get_current(), t);
        task_struct *other = start_task("other");
        task_struct *donor = make_rt_task("donor", SCHED_FIFO, 20);
        unsigned long flags = arch_local_irq_save();
        rt_inherit_prio_set(t, donor);
        arch_local_irq_restore(flags);
        EXPECT_EQ(t->sched_class, &rt_sched_class);
        EXPECT_EQ(runqueue.rt.rt_nr_boosted, 1u);
        resched_flag_clear(t);
        clock_advance(3 * MS);
        const u64 rel = t->se.vruntime, min = runqueue.fair.min_vruntime, run = t->se.run_time;
        const unsigned long load = runqueue.fair.load.weight;
        const u32 nr = runqueue.fair.nr_running, h_nr = runqueue.fair.h_nr_running;
        const unsigned int rq_nr = runqueue.nr_running;
        if (how == OFF_LIST)
            fair_leaf_list_del(&runqueue.fair);
        t->signal->cputimer.active = how == GROUP_TIMER;
        const u64 timer_sum = t->signal->cputimer.sum_exec_runtime, usage = root_cpuacct.usage;
        cgroup_css_bundle *const bundle = t->cgroups;
        if (how == OTHER_BUNDLE)
            t->cgroups = nullptr;
        if (how == UNCOUNTED) {
            runqueue.nr_running -= runqueue.rt.rt_nr_running;
            runqueue.rt.rt_queued = 0;
        }
        flags = arch_local_irq_save();
        rt_inherit_prio_set(t, nullptr);
        arch_local_irq_restore(flags);
        t->signal->cputimer.active = false;
        t->cgroups = bundle;
        EXPECT_EQ(t->signal->cputimer.sum_exec_runtime - timer_sum, how == GROUP_TIMER ? 3 * MS : 0);
        EXPECT_EQ(root_cpuacct.usage - usage, 3 * MS);
        outcome r = {};
        r.vruntime = t->se.vruntime - rel;
        r.min_vruntime = runqueue.fair.min_vruntime;
        r.run_time = t->se.run_time - run;
        r.start_time = t->se.start_time;
        r.prev_run_time = t->se.prev_run_time;
        r.load = runqueue.fair.load.weight - load;
        r.nr = runqueue.fair.nr_running - nr;
        r.h_nr = runqueue.fair.h_nr_running - h_nr;
        r.rq_nr = runqueue.nr_running - rq_nr;
        r.rt_nr = runqueue.rt.rt_nr_running;
        r.rt_boosted = runqueue.rt.rt_nr_boosted;
        r.rt_queued = runqueue.rt.rt_queued;
        r.rt_highest = runqueue.rt.highest_prio;
        r.prio = t->prio;
        r.on_rq = t->se.on_rq;
        r.on_list = runqueue.fair.on_list;
        r.resched = test_tsk_need_resched(t);
        for (rb_node *n = rb_first_cached(&runqueue.fair.timeline); n; n = rb_next(n))
            r.nodes++;
        r.fair_class = t->sched_class == &fair_sched_class;
        r.no_top = t->pi_top_task == nullptr;
        r.is_curr = runqueue.fair.curr == &t->se;
        r.other_left = leftmost() == &other->se;
        EXPECT_EQ(r.vruntime, min);
        EXPECT_EQ(r.min_vruntime, min);
        EXPECT_EQ(r.start_time, runqueue.clock_task);
        EXPECT_EQ(r.prev_run_time, t->se.run_time);
        // Asleep, it leaves the other task alone in the queue.
        t->state = TASK_INTERRUPTIBLE;
        schedule();
        EXPECT_EQ(get_current(), other);
        EXPECT_EQ(runqueue.fair.nr_running, 1u);
        EXPECT_EQ(runqueue.fair.load.weight, 1024u);
        EXPECT_EQ(rb_first_cached(&runqueue.fair.timeline), nullptr);
        return r;
    };
    const outcome a = run(PLAIN), b = run(OFF_LIST);
    EXPECT_EQ(a.fair_class, 1);
    EXPECT_EQ(a.prio, DEFAULT_PRIO);
    EXPECT_EQ(a.no_top, 1);
    EXPECT_EQ(a.run_time, 3 * MS);
    EXPECT_EQ(a.rt_nr, 0u);
    EXPECT_EQ(a.rt_boosted, 0u);
    EXPECT_EQ(a.rt_queued, 0);
    EXPECT_EQ(a.rt_highest, MAX_RT_PRIO);
    EXPECT_EQ(a.is_curr, 1);
    EXPECT_EQ(a.other_left, 1);
    EXPECT_EQ(a.on_rq, 1);
    EXPECT_EQ(a.load, 1024u);
    EXPECT_EQ(a.nr, 1u);
    EXPECT_EQ(a.h_nr, 1u);
    EXPECT_EQ(a.rq_nr, 0u);
    EXPECT_EQ(a.on_list, 1);
    EXPECT_EQ(a.resched, 1);
    EXPECT_EQ(a.nodes, 1);
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
    for (kind how : {GROUP_TIMER, OTHER_BUNDLE, UNCOUNTED}) {
        SCOPED_TRACE(how);
        const outcome c = run(how);
        EXPECT_EQ(memcmp(&a, &c, sizeof(a)), 0);
    }
}

// The dequeue's and the enqueue's short paths for a root-queue task
// against the charge and the general removal, then the general enqueue
// back, on the same queues: every count, the map, the entity's flags and
// the charge agree, including the states the short paths leave to the
// general ones (a group's task, a queue no longer counted, a throttled
// one) and a throttled queue that only its boosted task kept counted.
TEST_F(Rt, the_class_short_paths_match_the_general_removal_and_add)
{
    struct dequeue_case {
        int policy;
        unsigned int prio;
        int others;        // weaker FIFO tasks queued beside it
        bool same_rr;      // one more round-robin task at its priority
        bool boosted;
        bool throttled;    // the queue throttled, kept counted by the boost
        bool grouped;      // a task of a group's queue
        bool uncounted;    // the root queue out of the run queue's count
        bool not_current;  // a stronger task runs instead
        int flags;
        bool near_limit = false; // the charge takes the queue past its runtime
        bool group_timer = false; // a group timer runs for the task's process
    };
    const int move = DEQUEUE_SAVE | DEQUEUE_MOVE;
    const dequeue_case cases[] = {
        {SCHED_FIFO, 50, 0, false, true, false, false, false, false, move}, // the de-boost's shape
        {SCHED_FIFO, 50, 2, false, false, false, false, false, false, move},
        {SCHED_RR, 50, 1, true, false, false, false, false, false, DEQUEUE_SLEEP},
        {SCHED_FIFO, 50, 1, false, false, false, false, false, false, DEQUEUE_SAVE},
        {SCHED_FIFO, 50, 1, false, true, true, false, false, false, move},
        {SCHED_FIFO, 50, 0, false, true, true, false, false, false, move},
        {SCHED_FIFO, 50, 1, false, false, false, true, false, false, move},
        {SCHED_FIFO, 50, 1, false, false, false, false, true, false, move},
        {SCHED_FIFO, 50, 1, false, false, false, false, false, true, DEQUEUE_SLEEP},
        {SCHED_FIFO, 50, 1, false, false, false, false, false, false, move, true},
        {SCHED_FIFO, 50, 0, false, true, false, false, false, false, move, true},
        // A charge the short one leaves to the one with calls.
        {SCHED_FIFO, 50, 1, false, false, false, false, false, false, move, false, true},
        {SCHED_FIFO, 50, 0, false, true, false, false, false, false, DEQUEUE_SLEEP, false, true},
    };
    struct outcome {
        unsigned int rq_nr, nr, rr_nr, boosted, grp_nr;
        int highest, queued, on_rq, on_list, resched, throttled;
        u32 bitmap[RT_PRIO_WORDS];
        u64 run_time, start_time, rt_time, usage;
        u64 timeout;
        u64 timer_sum; // the group timer's run-time gain
    };
    struct outcomes {
        outcome removed, added;
    };
    auto capture = [](task_struct *t, task_group *g, rt_queue *q, u64 usage, u64 timer_sum) {
        outcome r = {};
        r.rq_nr = runqueue.nr_running;
        r.nr = q->rt_nr_running;
        r.rr_nr = q->rr_nr_running;
        r.boosted = q->rt_nr_boosted;
        r.grp_nr = g ? g->rt_rq[0]->rt_nr_running : 0;
        r.highest = q->highest_prio;
        r.queued = q->rt_queued;
        r.on_rq = t->rt.on_rq;
        r.on_list = t->rt.on_list;
        r.resched = test_tsk_need_resched(runqueue.curr);
        r.throttled = q->rt_throttled;
        for (int i = 0; i < RT_PRIO_WORDS; i++)
            r.bitmap[i] = q->active.bitmap[i];
        r.run_time = runqueue.curr->se.run_time;
        r.start_time = runqueue.curr->se.start_time;
        r.rt_time = q->rt_time;
        r.usage = root_cpuacct.usage - usage;
        r.timeout = t->rt.timeout;
        r.timer_sum = runqueue.curr->signal->cputimer.sum_exec_runtime - timer_sum;
        return r;
    };
    // The class's slot, the current task's form (for a task that runs) or
    // the general removal. Boot: the tasks in the boot bundle, whose charge
    // is the short one; outside it, the charge makes calls.
    enum class path { slot, current, general };
    auto run = [&](const dequeue_case &c, path how, bool boot) {
        const bool fast = how != path::general;
        TearDown();
        SetUp();
        task_group *g = c.grouped ? make_group() : nullptr;
        task_struct *t = make_rt_task("t", c.policy, c.prio);
        if (g)
            task_group_move_task(t, g);
        sched_new_task_wake(t);
        for (int i = 0; i < c.others; i++)
            (void)start_rt_task("other", SCHED_FIFO, c.prio - 10 - (unsigned)i);
        if (c.same_rr)
            (void)start_rt_task("rr", SCHED_RR, c.prio);
        if (c.not_current)
            (void)start_rt_task("strong", SCHED_FIFO, c.prio + 10);
        offer();
        EXPECT_EQ(get_current() == t, !c.not_current);
        unsigned long flags = arch_local_irq_save();
        if (c.boosted)
            rt_inherit_prio_set(t, make_rt_task("donor", SCHED_FIFO, c.prio + 20));
        rt_queue *q = &runqueue.rt;
        if (c.throttled)
            q->rt_throttled = 1;
        if (c.uncounted) {
            runqueue.nr_running -= q->rt_nr_running;
            q->rt_queued = 0;
        }
        t->signal->cputimer.active = c.group_timer;
        t->cgroups = runqueue.curr->cgroups = boot ? &init_css_bundle : nullptr;
        const u64 usage = root_cpuacct.usage, timer_sum = t->signal->cputimer.sum_exec_runtime;
        clock_advance(2 * MS);
        rq_clock_update(&runqueue);
        t->rt.timeout = 7;
        if (c.near_limit)
            q->rt_time = q->rt_runtime - MS;
        if (how == path::current) {
            rt_dequeue_current(&runqueue, t, c.flags);
        } else if (how == path::slot) {
            rt_dequeue_running(&runqueue, t, c.flags);
        } else {
            rt_sched_class.put_prev(&runqueue, runqueue.curr);
            rt_dequeue_general(&runqueue, t, c.flags);
        }
        outcomes both;
        both.removed = capture(t, g, q, usage, timer_sum);
        // Back as the class change or the wake-up puts it.
        const int back = c.flags == DEQUEUE_SLEEP ? ENQUEUE_WAKEUP : c.flags;
        if (fast)
            rt_sched_class.enqueue(&runqueue, t, back);
        else
            rt_enqueue_general(&runqueue, t, back);
        both.added = capture(t, g, q, usage, timer_sum);
        t->signal->cputimer.active = false;
        t->cgroups = runqueue.curr->cgroups = nullptr;
        arch_local_irq_restore(flags);
        return both;
    };
    for (const dequeue_case &c : cases) {
        for (bool boot : {false, true}) {
            SCOPED_TRACE(testing::Message() << (&c - cases) << (boot ? " boot bundle" : ""));
            const outcomes a = run(c, path::slot, boot), b = run(c, path::general, boot);
            EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
            if (!c.not_current) {
                const outcomes d = run(c, path::current, boot);
                EXPECT_EQ(memcmp(&d, &b, sizeof(d)), 0);
            }
            // The task is out of the queue, charged its run, then back in.
            EXPECT_EQ(a.removed.on_rq, 0);
            EXPECT_EQ(a.removed.rq_nr, b.removed.rq_nr);
            EXPECT_EQ(a.removed.nr, b.removed.nr);
            EXPECT_EQ(a.removed.queued, b.removed.queued);
            EXPECT_EQ(a.removed.highest, b.removed.highest);
            EXPECT_EQ(a.removed.usage, 2 * MS);
            EXPECT_EQ(a.removed.timer_sum, c.group_timer ? 2 * MS : 0);
            if (c.near_limit) {
                EXPECT_EQ(a.removed.throttled, 1);
                EXPECT_EQ(a.removed.rt_time, runqueue.rt.rt_runtime + MS);
                // A boost keeps the queue in service: no reschedule.
                EXPECT_EQ(a.removed.resched, !c.boosted);
            }
            EXPECT_EQ(a.added.on_rq, 1);
            EXPECT_EQ(a.added.rq_nr, b.added.rq_nr);
            EXPECT_EQ(a.added.nr, b.added.nr);
            EXPECT_EQ(a.added.queued, b.added.queued);
            EXPECT_EQ(a.added.timeout, b.added.timeout);
        }
    }
}

// The real-time wake-up's in-line steps against the class slots' steps on
// the same sleeper and queues: every count, the map, the flags the switch
// reads and the state agree, for each kind of current task and for the
// states the in-line steps leave to the general ones (a group's task, a
// throttled queue, a budget whose period timer must start, bandwidth off,
// a deadline task).
TEST_F(Rt, the_real_time_wake_up_in_line_matches_the_class_steps)
{
    enum curr_kind { IDLE, FAIR, RT_WEAKER, RT_SAME, RT_STRONGER, FAIR_ASLEEP };
    struct wake_case {
        curr_kind curr;
        int policy;
        bool period;      // a real-time task ran first: the period timer runs
        bool throttled;   // the queue throttled, another task boosted in it
        bool grouped;
        bool no_bandwidth;
        bool contrib;     // the sleep counted as uninterruptible
        bool iowait;
    };
    const wake_case cases[] = {
        {FAIR, SCHED_FIFO, true, false, false, false, false, false},
        {IDLE, SCHED_FIFO, true, false, false, false, true, true},
        {RT_WEAKER, SCHED_RR, true, false, false, false, false, false},
        {RT_SAME, SCHED_FIFO, true, false, false, false, false, false},
        {RT_STRONGER, SCHED_FIFO, true, false, false, false, true, false},
        {FAIR_ASLEEP, SCHED_FIFO, true, false, false, false, false, true},
        {FAIR, SCHED_FIFO, false, false, false, false, false, false},
        {FAIR, SCHED_FIFO, false, false, false, true, false, false},
        {RT_WEAKER, SCHED_FIFO, true, true, false, false, false, false},
        {FAIR, SCHED_FIFO, true, false, true, false, false, false},
        {FAIR, SCHED_DEADLINE, true, false, false, false, false, false},
    };
    struct outcome {
        int ret, state, on_rq, rt_on_rq, rt_on_list, queued, highest, resched, clock_flags, period_active, iowait;
        unsigned int rq_nr, nr, rr_nr, boosted, uninterruptible;
        u32 bitmap[RT_PRIO_WORDS];
        u64 timeout, clock, clock_task;
    };
    auto run = [&](const wake_case &c, bool in_line) {
        TearDown();
        SetUp();
        if (c.no_bandwidth)
            sysctl_sched_rt_runtime = -1;
        task_group *g = c.grouped ? make_group() : nullptr;
        task_struct *t;
        if (c.policy == SCHED_DEADLINE) {
            t = make_task("t");
            sched_attr_rec a = {};
            a.size = sizeof(a);
            a.sched_policy = SCHED_DEADLINE;
            a.sched_runtime = 10 * MS;
            a.sched_deadline = a.sched_period = 100 * MS;
            EXPECT_EQ(sched_policy_set(t, &a, false, false), 0);
        } else {
            t = make_rt_task("t", c.policy, 50);
        }
        if (g)
            task_group_move_task(t, g);
        if (c.period) {
            // It runs and sleeps: the idle task runs, the timer goes on.
            task_struct *first = start_rt_task("first", SCHED_FIFO, 1);
            offer();
            EXPECT_EQ(get_current(), first);
            first->state = TASK_INTERRUPTIBLE;
            schedule();
        }
        task_struct *curr = &init_task;
        switch (c.curr) {
        case IDLE:
            break;
        case FAIR:
        case FAIR_ASLEEP:
            curr = start_task("fair");
            break;
        case RT_WEAKER:
            curr = start_rt_task("weaker", SCHED_FIFO, 40);
            break;
        case RT_SAME:
            curr = start_rt_task("same", SCHED_FIFO, 50);
            break;
        case RT_STRONGER:
            curr = start_rt_task("stronger", SCHED_FIFO, 60);
            break;
        }
        offer();
        EXPECT_EQ(get_current(), curr);
        unsigned long flags = arch_local_irq_save();
        if (c.throttled) {
            runqueue.rt.rt_throttled = 1;
            runqueue.rt.rt_nr_boosted++;
        }
        if (c.curr == FAIR_ASLEEP)
            curr->on_rq = 0;
        resched_flag_clear(curr);
        runqueue.clock_update_flags = 0;
        t->state = TASK_INTERRUPTIBLE;
        t->rt.timeout = 7;
        if (c.contrib) {
            t->sched_flags |= SCHED_FLAG_CONTRIB_LOAD_BIT;
            runqueue.nr_uninterruptible++;
        }
        if (c.iowait) {
            t->sched_io_flags |= SCHED_IO_IN_IOWAIT_BIT;
            atomic_inc(&runqueue.nr_iowait);
        }
        clock_advance(MS);
        outcome r = {};
        r.ret = in_line ? wake_up_other_class(&runqueue, t, 0, flags) : wake_up_class_general(&runqueue, t, 0, flags);
        EXPECT_EQ(arch_irqs_disabled_flags(arch_local_save_flags()), arch_irqs_disabled_flags(flags));
        rt_queue *q = &runqueue.rt;
        r.state = (int)t->state;
        r.on_rq = t->on_rq;
        r.rt_on_rq = t->rt.on_rq;
        r.rt_on_list = t->rt.on_list;
        r.queued = q->rt_queued;
        r.highest = q->highest_prio;
        r.resched = test_tsk_need_resched(curr);
        r.clock_flags = (int)runqueue.clock_update_flags;
        r.period_active = root_task_group.rt_bandwidth.rt_period_active;
        r.iowait = atomic_read(&runqueue.nr_iowait);
        r.rq_nr = runqueue.nr_running;
        r.nr = q->rt_nr_running;
        r.rr_nr = q->rr_nr_running;
        r.boosted = q->rt_nr_boosted;
        r.uninterruptible = runqueue.nr_uninterruptible;
        for (int i = 0; i < RT_PRIO_WORDS; i++)
            r.bitmap[i] = q->active.bitmap[i];
        r.timeout = t->rt.timeout;
        r.clock = runqueue.clock;
        r.clock_task = runqueue.clock_task;
        if (c.curr == FAIR_ASLEEP)
            curr->on_rq = 1;
        return r;
    };
    for (const wake_case &c : cases) {
        SCOPED_TRACE(&c - cases);
        const outcome a = run(c, true), b = run(c, false);
        EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
        EXPECT_EQ(a.ret, 1);
        EXPECT_EQ(a.state, TASK_RUNNING);
        EXPECT_EQ(a.on_rq, 1);
        EXPECT_EQ(a.iowait, 0);
        EXPECT_EQ(a.uninterruptible, 0u);
        EXPECT_EQ(a.clock_task, runqueue.clock_task);
        if (c.policy != SCHED_DEADLINE) {
            EXPECT_EQ(a.timeout, 0u);
            EXPECT_EQ(a.period_active, !c.no_bandwidth);
        }
        // Woken above the current task, it asks for the processor, and a
        // queued current task's switch then skips the clock update.
        const bool preempts = c.curr == IDLE || c.curr == FAIR || c.curr == FAIR_ASLEEP || c.curr == RT_WEAKER;
        EXPECT_EQ(a.resched, preempts);
        EXPECT_EQ(a.clock_flags, preempts && c.curr != FAIR_ASLEEP ? (int)CLOCK_SKIP_REQUESTED : 0);
    }
}

// A fair task boosted into the real-time class while queued takes the
// processor from the running fair one, with no clock skip asked for: the
// switch's put charges the running task up to the switch and puts it back
// into the time line, and the queue is left without a current entity.
TEST_F(Rt, a_fair_task_put_for_a_boosted_one_is_charged_and_back_in_the_time_line)
{
    task_struct *t = start_task("running");
    offer();
    ASSERT_EQ(get_current(), t);
    task_struct *u = start_task("boosted");
    task_struct *donor = make_rt_task("donor", SCHED_FIFO, 10);
    resched_flag_clear(t);
    unsigned long flags = arch_local_irq_save();
    rt_inherit_prio_set(u, donor);
    arch_local_irq_restore(flags);
    ASSERT_EQ(u->sched_class, &rt_sched_class);
    ASSERT_TRUE(test_tsk_need_resched(t));
    const u64 run = t->se.run_time, v = t->se.vruntime;
    clock_advance(3 * MS);
    offer();
    ASSERT_EQ(get_current(), u);
    EXPECT_EQ(t->se.run_time, run + 3 * MS);
    EXPECT_EQ(t->se.vruntime, v + 3 * MS);
    EXPECT_EQ(runqueue.fair.curr, nullptr);
    EXPECT_EQ(leftmost(), &t->se);
    EXPECT_EQ(runqueue.fair.min_vruntime, t->se.vruntime);
    EXPECT_EQ(runqueue.fair.nr_running, 1u);
    // Asleep, the boosted task gives the fair one its turn back.
    u->state = TASK_INTERRUPTIBLE;
    schedule();
    EXPECT_EQ(get_current(), t);
    EXPECT_EQ(runqueue.fair.curr, &t->se);
    EXPECT_EQ(rb_first_cached(&runqueue.fair.timeline), nullptr);
}

} // namespace

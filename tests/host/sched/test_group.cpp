// Task groups on the host: the tree and its walk, the leaf list order,
// group weights, moves, and fair bandwidth: the limits and their hierarchy
// rules, throttling by the quota, unthrottling, the surplus a queue hands
// back and the period timer's scaling.
#include <cerrno>
#include <cstring>
#include <string>
#include "sched_fixture.h"

namespace {

// Builds small trees of task groups on one simulated run queue and checks the group scheduler's
// own fields after each step. A test makes groups, puts tasks in them with start_in and moves time
// with run_ticks or control with schedule(), so order matters: a task has to be current before its
// state is set and schedule() called. The walk test uses a static log and positions in the
// fixture's list of groups. Limits are checked first as plain settings, then by the throttling
// they cause tick by tick. A group that a test frees itself must also leave the fixture's list.
constexpr u64 MS = 1000000;

// The timers' monotonic clock, 1.2 ms later at every reading.
ktime_t stepping_clock()
{
    // The value returned is the one from before the step, so the first caller sees the unshifted
    // time and the next one sees it 1.2 ms on.
    ktime_t now = ktime_get();
    seam_ktime_set(now + 1200000);
    return now;
}

class Group : public SchedTest {
protected:
    void TearDown() override
    {
        // The bandwidth rules test switches this global between rows; without the reset its last
        // value would carry over into later tests.
        cpu_cgrp_subsys_on_dfl_key = true;
        SchedTest::TearDown();
    }
    // The task joins the group before its first wake-up, so it is queued there from the start and
    // no move of a queued task is involved.
    task_struct *start_in(task_group *tg, const char *name)
    {
        task_struct *t = make_task(name);
        task_group_move_task(t, tg);
        sched_new_task_wake(t);
        return t;
    }
    // Static because the walk takes plain functions, while the fixture itself travels through the
    // data pointer. It outlives a test, so it is cleared before each walk.
    static std::string walk_log;
    static int note_down(task_group *tg, void *data)
    {
        walk_log += "+" + std::to_string(static_cast<Group *>(data)->index_of(tg));
        return 0;
    }
    static int note_up(task_group *tg, void *data)
    {
        walk_log += "-" + std::to_string(static_cast<Group *>(data)->index_of(tg));
        return 0;
    }
    // Counts from 1 in order of creation. The root group is not in the list and gets 0, so "+0" in
    // the log means entering the root.
    int index_of(task_group *tg)
    {
        for (size_t i = 0; i < groups.size(); i++)
            if (groups[i] == tg)
                return (int)i + 1;
        return 0;
    }
    // Positions on the leaf list, root queue included.
    static int leaf_position(fair_queue *fq)
    {
        int i = 0;
        for (list_head *p = runqueue.leaf_fair_queues.next; p != &runqueue.leaf_fair_queues; p = p->next, i++)
            if (p == &fq->leaf_link)
                return i;
        // The list is circular and the loop ends at its head, so -1 means the queue is not linked.
        // Position 0 is a valid answer.
        return -1;
    }
};

std::string Group::walk_log;

TEST_F(Group, the_walk_visits_children_between_entry_and_exit_and_stops_on_a_result)
{
    task_group *a = make_group();
    task_group *b = make_group(a);
    task_group *c = make_group(a);
    task_group *d = make_group(c);
    (void)b;
    (void)d;
    walk_log.clear();
    EXPECT_EQ(task_group_walk(&root_task_group, note_down, note_up, this), 0);
    // a to d are 1 to 4. The walk enters the root and a, enters and leaves b, then enters c and d,
    // and leaves d, c, a and the root on the way back up.
    EXPECT_EQ(walk_log, "+0+1+2-2+3+4-4-3-1-0");
    walk_log.clear();
    EXPECT_EQ(task_group_walk(c, note_down, note_up, this), 0);
    EXPECT_EQ(walk_log, "+3+4-4-3");
    // The lambda captures nothing, as it must to convert to a plain function pointer, so the group
    // to stop at comes in as data. The walk has to hand back -7 unchanged.
    auto stop_at_c = [](task_group *tg, void *data) { return tg == static_cast<task_group *>(data) ? -7 : 0; };
    EXPECT_EQ(task_group_walk(&root_task_group, stop_at_c, task_group_walk_nop, c), -7);

    // Released groups leave the tree; a failed creation leaves nothing.
    task_group_release(d);
    task_group_free(d);
    // d was made last, so popping the back removes exactly its entry and leaves no pointer to a
    // freed group.
    groups.pop_back();
    walk_log.clear();
    EXPECT_EQ(task_group_walk(c, note_down, note_up, this), 0);
    EXPECT_EQ(walk_log, "+3-3");
    // Creation is retried with the failure one allocation later each time. A round that gets
    // through is freed again, so the live count stays a valid baseline for the next one.
    long live = seam_live_objects();
    for (long n = 0; n < 6; n++) {
        seam_fail_allocations_after(n);
        task_group *tg = task_group_create(a);
        seam_fail_allocations_after(-1);
        if (!IS_ERR(tg)) {
            task_group_free(tg);
            continue;
        }
        EXPECT_EQ(PTR_ERR(tg), -ENOMEM) << n;
        EXPECT_EQ(seam_live_objects(), live) << n;
    }
}

TEST_F(Group, leaf_list_keeps_children_before_their_parents)
{
    task_group *a = make_group();
    task_group *b = make_group(a);
    task_group *c = make_group(b);
    // A branch filled from the bottom and from the top.
    task_struct *deep = start_in(c, "deep");
    task_struct *top = start_in(a, "top");
    (void)start_task("root");
    int pc = leaf_position(c->fq[0]), pb = leaf_position(b->fq[0]), pa = leaf_position(a->fq[0]);
    int pr = leaf_position(&runqueue.fair);
    EXPECT_GE(pc, 0);
    EXPECT_LT(pc, pb);
    EXPECT_LT(pb, pa);
    EXPECT_LT(pa, pr);
    // Depth counts the group levels above an entity: a's own is at 0, b's at 1 and c's at 2, so a
    // task inside c is at 3 and one inside a is at 1.
    EXPECT_EQ(c->se[0]->depth, 2);
    EXPECT_EQ(deep->se.depth, 3);
    EXPECT_EQ(top->se.depth, 1);
    // Only tasks are counted here, not group entities: deep, top and the root task make 3. The
    // count for a covers its whole subtree, so deep and top make 2.
    EXPECT_EQ(runqueue.nr_running, 3u);
    EXPECT_EQ(runqueue.fair.h_nr_running, 3u);
    EXPECT_EQ(a->fq[0]->h_nr_running, 2u);
    // A released group's queue leaves the list.
    while (get_current() != deep) {
        get_current()->state = TASK_INTERRUPTIBLE;
        schedule();
    }
    task_group_release(c);
    EXPECT_EQ(leaf_position(c->fq[0]), -1);
    EXPECT_NE(leaf_position(b->fq[0]), -1);
    // c is released while deep still runs in it, but deep has to sleep before c is freed, or the
    // run queue would still be using c's queue.
    deep->state = TASK_INTERRUPTIBLE;
    schedule();
    task_group_free(c);
    groups.pop_back();
}

TEST_F(Group, run_time_follows_group_shares)
{
    task_group *light = make_group(), *heavy = make_group();
    ASSERT_EQ(fair_group_shares_set(heavy, 2048), 0);
    task_struct *l = start_in(light, "light");
    task_struct *h = start_in(heavy, "heavy");
    EXPECT_EQ(heavy->se[0]->load.weight, 2048u);
    run_ticks(300);
    // The band around 2 leaves room for processor time being handed out in 10 ms ticks over the 3
    // s measured.
    double ratio = (double)task_runtime_now(h) / (double)task_runtime_now(l);
    EXPECT_GE(ratio, 1.7);
    EXPECT_LE(ratio, 2.4);
    // Shares are clamped; the root group has none to set.
    ASSERT_EQ(fair_group_shares_set(light, 1), 0);
    // The requests 1 and 1048576 both succeed but are stored as the bounds 2 and 262144. The
    // queued entity takes the new weight at once.
    EXPECT_EQ(light->shares, 2u);
    ASSERT_EQ(fair_group_shares_set(light, 1UL << 20), 0);
    EXPECT_EQ(light->shares, 262144u);
    EXPECT_EQ(light->se[0]->load.weight, 262144u);
    EXPECT_EQ(fair_group_shares_set(&root_task_group, 2048), -EINVAL);
}

TEST_F(Group, a_task_moved_between_groups_keeps_running)
{
    task_group *g = make_group();
    task_struct *t = start_task("mover");
    offer();
    // The move has to meet a running task: it must then become the current entity again on the new
    // queue, and the group's entity the current one on the root queue.
    ASSERT_EQ(get_current(), t);
    run_ticks(3);
    task_group_move_task(t, g);
    EXPECT_EQ(t->se.queue, g->fq[0]);
    EXPECT_EQ(t->se.parent, g->se[0]);
    EXPECT_EQ(t->se.depth, 1);
    EXPECT_EQ(g->fq[0]->curr, &t->se);
    EXPECT_EQ(runqueue.fair.curr, g->se[0]);
    u64 before = task_runtime_now(t);
    run_ticks(5);
    EXPECT_EQ(get_current(), t);
    // Five ticks of 10 ms. The task is alone, so any time lost or counted twice by the move would
    // break the equality.
    EXPECT_EQ(task_runtime_now(t) - before, 50 * MS);
    task_group_move_task(t, &root_task_group);
    EXPECT_EQ(t->se.queue, &runqueue.fair);
    EXPECT_EQ(g->fq[0]->nr_running, 0u);
    EXPECT_EQ(runqueue.nr_running, 1u);
    run_ticks(2);
    EXPECT_EQ(get_current(), t);
}

TEST_F(Group, bandwidth_limits_and_their_hierarchy_rules)
{
    task_group *parent = make_group();
    task_group *child = make_group(parent);
    struct bw_case {
        const char *name;
        bool unified;
        task_group *tg;
        u64 period, quota;
        int result;
    };
    const u64 INF = ~0ULL;
    // The rows build on each other. The parent gets 50 %, so 80 % for the child is refused and 60
    // of 200 ms, 30 %, is accepted. That 30 % then blocks 20 % for the parent under the legacy
    // rule but not under the unified one. Moving a row changes the results after it.
    const bw_case cases[] = {
        {"root", true, &root_task_group, 100 * MS, 50 * MS, -EINVAL},
        {"quota below 1 ms", true, parent, 100 * MS, MS - 1, -EINVAL},
        {"quota above the maximum", true, parent, 100 * MS, ((1ULL << 44) - 1) * 1000 + 1, -EINVAL},
        {"period below 1 ms", true, parent, MS - 1, INF, -EINVAL},
        {"period above 1 s", true, parent, 1000 * MS + 1, INF, -EINVAL},
        {"parent 50 %", false, parent, 100 * MS, 50 * MS, 0},
        {"legacy: child above its parent", false, child, 100 * MS, 80 * MS, -EINVAL},
        {"legacy: child below", false, child, 200 * MS, 60 * MS, 0},
        {"legacy: parent below its child", false, parent, 100 * MS, 20 * MS, -EINVAL},
        {"unified: parent below its child", true, parent, 100 * MS, 20 * MS, 0},
        {"unified: child above, capped", true, child, 100 * MS, 80 * MS, 0},
        {"legacy: unlimited child", false, child, 100 * MS, INF, 0},
    };
    for (const bw_case &c : cases) {
        cpu_cgrp_subsys_on_dfl_key = c.unified;
        EXPECT_EQ(fair_bandwidth_set(c.tg, c.period, c.quota), c.result) << c.name;
    }
    // The root queue never gets a limit.
    EXPECT_FALSE(runqueue.fair.runtime_enabled);
    // Refused rows leave nothing behind: these are the values of the last accepted row for each
    // group.
    EXPECT_EQ(parent->fair_bw.quota, 20 * MS);
    EXPECT_EQ(child->fair_bw.quota, INF);
    EXPECT_FALSE(child->fq[0]->runtime_enabled);
    // The capped child kept its parent's ratio.
    cpu_cgrp_subsys_on_dfl_key = true;
    ASSERT_EQ(fair_bandwidth_set(child, 100 * MS, 80 * MS), 0);
    // The field holds a ratio, not a time. The child asked for 80 % and keeps that quota, but its
    // effective ratio is the parent's 20000 of 100000 us.
    EXPECT_EQ(child->fair_bw.hierarchical_quota, (u64)sched_bw_ratio(100000, 20000));
    EXPECT_EQ(parent->fair_bw.runtime, 20 * MS);
    EXPECT_TRUE(parent->fq[0]->runtime_enabled);
    EXPECT_TRUE(parent->fair_bw.period_active);
}

TEST_F(Group, a_quota_throttles_each_period_until_the_refill_and_unlimited_lifts_it_at_once)
{
    task_group *g = make_group();
    ASSERT_EQ(fair_bandwidth_set(g, 100 * MS, 50 * MS), 0);
    task_struct *t = start_in(g, "limited");
    // Without the limit the group's task would take nearly all.
    task_struct *other = start_task("other", 19);
    // Line up with the period timer, which runs at whole periods.
    while ((seam_sched_clock_ns + 10 * MS) % (100 * MS) > 10 * MS - 1)
        run_ticks(1);
    run_ticks(1);
    u32 throttled_before = g->fair_bw.nr_throttled;
    for (int p = 0; p < 4; p++) {
        u64 before = task_runtime_now(t);
        bool was_throttled = false;
        for (int i = 0; i < 10; i++) {
            run_ticks(1);
            // Sampled after every tick, because the refill can clear the flag before the ten ticks
            // are over.
            was_throttled |= g->fq[0]->throttled != 0;
        }
        u64 ran = task_runtime_now(t) - before;
        // Runtime is charged by ticks, so the 50 ms quota may be missed by one tick of 10 ms
        // either way. At most 60 ms of running leaves at least 40 ms throttled per period, the
        // bound used below.
        EXPECT_GE(ran, 40 * MS) << p;
        EXPECT_LE(ran, 60 * MS) << p;
        EXPECT_TRUE(was_throttled) << p;
    }
    EXPECT_EQ(g->fair_bw.nr_throttled - throttled_before, 4u);
    EXPECT_GE(g->fair_bw.throttled_time, 4 * 40 * MS);

    // Run until throttled, then lift the limit.
    while (!g->fq[0]->throttled)
        run_ticks(1);
    // The group's throttle stays below the root queue, which the short
    // wake-up, sleep and de-boost paths take as never throttled.
    EXPECT_EQ(runqueue.fair.throttled, 0);
    EXPECT_EQ(runqueue.fair.throttle_count, 0);
    EXPECT_FALSE(runqueue.fair.runtime_enabled);
    // The throttled group's task is still runnable but no longer counted, which leaves only the
    // nice 19 task.
    EXPECT_EQ(runqueue.nr_running, 1u);
    EXPECT_EQ(get_current(), other);
    ASSERT_EQ(fair_bandwidth_set(g, 100 * MS, ~0ULL), 0);
    // Checked before any further tick, so the call itself must have lifted the throttle rather
    // than the next period.
    EXPECT_FALSE(g->fq[0]->throttled);
    EXPECT_EQ(runqueue.nr_running, 2u);
    EXPECT_EQ(g->fq[0]->throttle_count, 0);
    EXPECT_TRUE(list_empty(&g->fair_bw.throttled_queues));
    run_ticks(20);
    EXPECT_FALSE(g->fq[0]->throttled);
    EXPECT_GT(task_runtime_now(t), 0u);
}

TEST_F(Group, an_emptied_queue_keeps_one_millisecond_and_returns_the_rest)
{
    task_group *g = make_group();
    ASSERT_EQ(fair_bandwidth_set(g, 100 * MS, 50 * MS), 0);
    task_struct *t = start_in(g, "sleeper");
    offer();
    ASSERT_EQ(get_current(), t);
    fair_queue *fq = g->fq[0];
    // Set by hand to get exact numbers. The group's only task then sleeps and empties the queue:
    // of 3 ms it keeps 1 and the pool gains 2.
    fq->runtime_remaining = 3 * (s64)MS;
    u64 pool = g->fair_bw.runtime;
    t->state = TASK_INTERRUPTIBLE;
    schedule();
    EXPECT_EQ(fq->runtime_remaining, (s64)MS);
    EXPECT_EQ(g->fair_bw.runtime, pool + 2 * MS);
    // Nothing to give with 1 ms or less.
    wake_up_process(t);
    offer();
    // Set only once the task runs again, so that this is the amount the queue holds when it
    // empties.
    fq->runtime_remaining = (s64)MS / 2;
    pool = g->fair_bw.runtime;
    t->state = TASK_INTERRUPTIBLE;
    schedule();
    EXPECT_EQ(fq->runtime_remaining, (s64)MS / 2);
    EXPECT_EQ(g->fair_bw.runtime, pool);
}

TEST_F(Group, a_period_timer_that_cannot_keep_up_scales_the_period_after_four_rounds)
{
    task_group *g = make_group();
    ASSERT_EQ(fair_bandwidth_set(g, MS, MS), 0);
    seam_log_clear();
    // Every reading of either clock finds it 1.2 ms on: each round finds
    // the next period already over.
    hr_clock_base *base = g->fair_bw.period_timer.base;
    ktime_t (*timer_clock)() = base->get_time;
    base->get_time = stepping_clock;
    seam_sched_clock_step_ns = 1200000;
    // Makes the 1 ms timer due. Both clocks must already be stepping here, or the handler would
    // catch up in one round.
    clock_advance(MS);
    expire_timers();
    seam_sched_clock_step_ns = 0;
    // The clock base is not part of the group and outlives it, so the stepping clock must not stay
    // installed.
    base->get_time = timer_clock;
    EXPECT_NE(strstr(seam_log(), "cfs_period_timer[cpu0]: period too short, scaling up (new cfs_period_us = 2000, "
                                 "cfs_quota_us = 2000)"),
              nullptr)
        << seam_log();
    // A lower bound only, since the period may be scaled more than once. Quota and period grow
    // together, which keeps the ratio at one to one.
    EXPECT_GE(g->fair_bw.period, 2 * MS);
    EXPECT_EQ(g->fair_bw.quota, g->fair_bw.period);
}

} // namespace

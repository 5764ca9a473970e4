// The fair class on the host: the scaled delta against a 128-bit reference,
// slices, placement, wake-up preemption, fork placement, the tick, and
// shares of processor time over many ticks.
#include <random>
#include "support/u128_ref.h"
#include "sched_fixture.h"

namespace {

class Fair : public SchedTest {};

u64 reference_scaled_delta(u64 delta, u32 weight, u32 load_weight)
{
    u32 inv = load_weight ? 0xffffffffu / load_weight : 0xffffffffu;
    u64 fact = (u64)weight * inv;
    int shift = 32;
    while (fact >> 32) {
        fact >>= 1;
        shift--;
    }
    return u128_shr_low(u128_mul(delta, fact), shift);
}

TEST(FairScaledDelta, matches_a_128_bit_reference)
{
    struct delta_case {
        u64 delta;
        u32 weight, load;
    };
    const delta_case cases[] = {
        {1000000, 1024, 1024},     {1000000, 1024, 335},        {6000000, 1024, 2048},
        {~0ULL, 1024, 15},         {~0ULL, 88761, 3},           {1ULL << 40, 88761, 88761 * 9},
        {123456789, 3, 0x7fffffff}, {(1ULL << 63) + 12345, 1024, 1}, {0, 1024, 1024},
        {5, 0xffffffff, 1},        {777, 1024, 0},
    };
    for (const delta_case &c : cases) {
        load_weight lw = {c.load, 0};
        EXPECT_EQ(fair_scaled_delta(c.delta, c.weight, &lw), reference_scaled_delta(c.delta, c.weight, c.load))
            << c.delta << " " << c.weight << " " << c.load;
    }
    std::mt19937_64 rng(14);
    for (int i = 0; i < 20000; i++) {
        u64 delta = rng() >> (rng() % 64);
        u32 weight = (u32)(rng() >> (32 + rng() % 32)) | 1;
        u32 load = (u32)(rng() >> (32 + rng() % 32));
        load_weight lw = {load, 0};
        ASSERT_EQ(fair_scaled_delta(delta, weight, &lw), reference_scaled_delta(delta, weight, load))
            << delta << " " << weight << " " << load;
    }
    // The inverse is computed once and kept.
    load_weight lw = {2048, 0};
    (void)fair_scaled_delta(1, 1024, &lw);
    EXPECT_EQ(lw.inv_weight, 0xffffffffu / 2048);
}

// The charge of a nice-0 task takes its real delta as virtual time without
// a multiply; it must equal the weighted form, which a nice-1 task takes.
TEST_F(Fair, the_nice_zero_charge_equals_the_weighted_one)
{
    const u64 deltas[] = {1, 2, 999, 1000000, 10000000, 0xffffffffULL, 1ULL << 32, (1ULL << 32) + 1,
                          (1ULL << 40) + 12345, 3ULL << 41};
    for (int nice : {0, 1}) {
        TearDown();
        SetUp();
        task_struct *t = start_task("t", nice);
        offer();
        ASSERT_EQ(get_current(), t);
        for (u64 d : deltas) {
            u64 v = t->se.vruntime, run = t->se.run_time;
            clock_advance(d);
            (void)task_runtime_now(t);
            // The task's weight with its inverse from the nice table (2^22
            // for nice 0: a computed 2^32 / 1024 would truncate).
            load_weight w = t->se.load;
            ASSERT_EQ(w.inv_weight, fair_nice_inverses[nice + 20]);
            EXPECT_EQ(t->se.vruntime - v, fair_scaled_delta(d, NICE_0_WEIGHT, &w)) << nice << " " << d;
            EXPECT_EQ(t->se.run_time - run, d) << nice << " " << d;
            // Lighter than nice 0, virtual time runs faster.
            if (nice == 0) {
                EXPECT_EQ(t->se.vruntime - v, d) << d;
            } else if (d > 2) {
                EXPECT_GT(t->se.vruntime - v, d) << d;
            }
        }
    }
}

TEST_F(Fair, slice_is_the_latency_share_or_the_minimum_granularity)
{
    struct slice_case {
        int tasks;
        u64 slice;
    };
    // The inverse weights are truncated: shares come out a few ns short.
    const slice_case cases[] = {{2, 3000000}, {9, 750000}, {1, 6000000}, {4, 1500000}};
    for (const slice_case &c : cases) {
        TearDown();
        SetUp();
        task_struct *first = nullptr;
        for (int i = 0; i < c.tasks; i++) {
            task_struct *t = start_task("t");
            first = first ? first : t;
        }
        EXPECT_NEAR((double)fair_slice(first->se.queue, &first->se), (double)c.slice, 4) << c.tasks;
    }
}

TEST_F(Fair, placement_after_a_sleep_limits_the_credit_to_half_a_latency)
{
    task_struct *a = start_task("a");
    offer();
    fair_queue *q = a->se.queue;
    struct place_case {
        const char *name;
        u64 sleep_ns;
        s64 vruntime_from_min;
        s64 placed_from_min;
    };
    const place_case cases[] = {
        {"short sleep keeps a larger vruntime", 1000000, 0, 0},
        {"short sleep is lifted to min - 3 ms", 1000000, -10000000, -3000000},
        {"a sleep past 2^53 ns forgets a larger vruntime", (1ULL << 53) + 1, 50000000, -3000000},
    };
    for (const place_case &c : cases) {
        fair_entity se = {};
        se.load = {1024, 4194304};
        se.start_time = runqueue.clock_task;
        runqueue.clock_task += c.sleep_ns;
        se.vruntime = q->min_vruntime + (u64)c.vruntime_from_min;
        fair_place_entity(q, &se, false);
        EXPECT_EQ((s64)(se.vruntime - q->min_vruntime), c.placed_from_min) << c.name;
    }
}

TEST_F(Fair, batch_wakers_never_preempt_and_an_idle_policy_task_always_yields)
{
    task_struct *runner = start_task("runner");
    offer();
    ASSERT_EQ(get_current(), runner);
    // Far behind: an ordinary waker would preempt.
    struct waker_case {
        int runner_policy, waker_policy;
        bool preempts;
    };
    const waker_case cases[] = {
        {SCHED_NORMAL, SCHED_NORMAL, true},
        {SCHED_NORMAL, SCHED_BATCH, false},
        {SCHED_NORMAL, SCHED_IDLE, false},
        {SCHED_IDLE, SCHED_NORMAL, true},
        {SCHED_IDLE, SCHED_IDLE, false},
    };
    for (const waker_case &c : cases) {
        runner->policy = (unsigned int)c.runner_policy;
        runner->se.vruntime = runner->se.queue->min_vruntime + 100000000;
        task_flag_clear(runner, TIF_NEED_RESCHED_MASK);
        task_struct *w = make_task("waker");
        w->policy = (unsigned int)c.waker_policy;
        w->se.vruntime = 0;
        fair_sched_class.wakeup_preempt(&runqueue, w, 0);
        EXPECT_EQ(test_tsk_need_resched(runner), c.preempts) << c.runner_policy << "/" << c.waker_policy;
    }
    task_flag_clear(runner, TIF_NEED_RESCHED_MASK);
}

TEST_F(Fair, a_forked_child_may_swap_places_with_its_parent)
{
    task_struct *parent = start_task("parent");
    offer();
    tick(2000000);
    for (unsigned int first : {0u, 1u}) {
        sysctl_sched_child_runs_first = first;
        task_flag_clear(parent, TIF_NEED_RESCHED_MASK);
        u64 parent_before = parent->se.vruntime;
        task_struct *child = make_task("child");
        fair_queue *q = parent->se.queue;
        // The child is placed one slice after the parent.
        s64 child_abs = (s64)(child->se.vruntime + q->min_vruntime);
        if (first) {
            EXPECT_TRUE(test_tsk_need_resched(parent));
            EXPECT_LT(child_abs, (s64)parent->se.vruntime);
            EXPECT_GT(parent->se.vruntime, parent_before);
        } else {
            EXPECT_FALSE(test_tsk_need_resched(parent));
            EXPECT_GT(child_abs, (s64)parent->se.vruntime);
        }
    }
    sysctl_sched_child_runs_first = 0;
}

TEST_F(Fair, the_tick_leaves_a_task_its_minimum_granularity)
{
    task_struct *a = start_task("a");
    offer();
    task_struct *b = start_task("b");
    // b far behind in virtual time, but a has run only 0.5 ms of its slot.
    b->se.vruntime = a->se.vruntime - 500000000;
    task_flag_clear(a, TIF_NEED_RESCHED_MASK);
    a->se.prev_run_time = a->se.run_time;
    tick(500000);
    EXPECT_FALSE(test_tsk_need_resched(a));
    tick(500000);
    EXPECT_TRUE(test_tsk_need_resched(a));
}

// The tick asks a task to give way once it has run longer than its slice
// (fair_slice: its weight's share of the period, at least the minimum
// granularity), at every weight and queue length, by the short path of a
// task of the boot bundle and by the general one alike.
TEST_F(Fair, the_tick_preempts_past_the_slice_at_every_weight)
{
    struct slice_case {
        int others, nice, others_nice;
        bool boot_bundle;
    };
    const slice_case cases[] = {
        {1, 0, 0, true},   {1, -20, 0, true}, {1, 19, 0, true},   {3, 0, -5, true}, {3, 5, 0, true},
        {9, 0, 0, true},   {9, -10, 3, true}, {1, 19, -20, true}, {1, 0, 0, false}, {3, -5, 5, false},
        {9, 2, -2, false},
    };
    for (const slice_case &c : cases) {
        for (u64 over : {0, 1}) {
            TearDown();
            SetUp();
            task_struct *t[10] = {};
            for (int i = 0; i <= c.others; i++)
                t[i] = start_task("t");
            offer();
            task_struct *a = get_current();
            for (int i = 0; i <= c.others; i++)
                set_user_nice(t[i], t[i] == a ? c.nice : c.others_nice);
            // The others far ahead: only the slice can ask a to give way.
            for (int i = 0; i <= c.others; i++) {
                fair_entity *se = &t[i]->se;
                if (t[i] == a || !se->on_rq)
                    continue;
                rb_erase_cached(&se->run_node, &runqueue.fair.timeline);
                se->vruntime = a->se.vruntime + 1000000000;
                rb_add_cached(&se->run_node, &runqueue.fair.timeline, [](const rb_node *x, const rb_node *z) {
                    return (s64)(rb_entry(x, fair_entity, run_node)->vruntime -
                                 rb_entry(z, fair_entity, run_node)->vruntime) < 0;
                });
            }
            a->cgroups = c.boot_bundle ? &init_css_bundle : nullptr;
            const u32 ideal = (u32)fair_slice(&runqueue.fair, &a->se);
            // After a tick of 1 us, a has run the slice, or 1 ns more.
            task_flag_clear(a, TIF_NEED_RESCHED_MASK);
            a->se.prev_run_time = a->se.run_time + 1000 - ideal - over;
            tick(1000);
            SCOPED_TRACE(testing::Message() << c.others << " " << c.nice << " " << c.others_nice << " "
                                            << c.boot_bundle << " " << over << " " << ideal);
            EXPECT_EQ(test_tsk_need_resched(a), over == 1);
            EXPECT_GE(ideal, sysctl_sched_min_granularity);
            a->cgroups = nullptr;
        }
    }
}

struct share_result {
    u64 run[2];
    unsigned long involuntary[2];
    bool leftmost_always;
    bool min_monotonic;
};

// Two tasks give way only when the tick asks; the boot task idles.
share_result run_two(SchedTest &f, task_struct *a, task_struct *b, int ticks)
{
    share_result r = {{0, 0}, {0, 0}, true, true};
    u64 min_before = runqueue.fair.min_vruntime;
    for (int i = 0; i < ticks; i++) {
        f.tick();
        task_struct *before = get_current();
        f.offer();
        task_struct *now = get_current();
        if (now != before && now != &init_task) {
            task_struct *other = now == a ? b : a;
            if (other->se.on_rq && (s64)(now->se.vruntime - other->se.vruntime) > 0)
                r.leftmost_always = false;
        }
        if ((s64)(runqueue.fair.min_vruntime - min_before) < 0)
            r.min_monotonic = false;
        min_before = runqueue.fair.min_vruntime;
    }
    r.run[0] = a->se.run_time;
    r.run[1] = b->se.run_time;
    r.involuntary[0] = a->nivcsw;
    r.involuntary[1] = b->nivcsw;
    return r;
}

TEST_F(Fair, two_equal_tasks_share_the_processor_evenly)
{
    task_struct *a = start_task("a");
    task_struct *b = start_task("b");
    share_result r = run_two(*this, a, b, 200);
    EXPECT_GT(r.involuntary[0], 10u);
    EXPECT_GT(r.involuntary[1], 10u);
    u64 diff = r.run[0] > r.run[1] ? r.run[0] - r.run[1] : r.run[1] - r.run[0];
    u64 larger = r.run[0] > r.run[1] ? r.run[0] : r.run[1];
    EXPECT_LE(diff, TICK_NS + larger / 10) << r.run[0] << " " << r.run[1];
    EXPECT_TRUE(r.leftmost_always);
    EXPECT_TRUE(r.min_monotonic);
}

TEST_F(Fair, nice_five_gets_about_a_third_of_nice_zero)
{
    task_struct *a = start_task("nice0");
    task_struct *b = start_task("nice5", 5);
    EXPECT_EQ(b->se.load.weight, 335u);
    share_result r = run_two(*this, a, b, 400);
    double ratio = (double)r.run[0] / (double)r.run[1];
    EXPECT_GE(ratio, 2.6);
    EXPECT_LE(ratio, 3.6);
    EXPECT_TRUE(r.min_monotonic);
}

TEST_F(Fair, a_yield_hands_over_only_within_the_wake_up_granularity)
{
    task_struct *a = start_task("a");
    task_struct *b = start_task("b");
    offer();
    task_struct *first = get_current();
    task_struct *other = first == a ? b : a;
    // The other task is more than a granularity ahead: the yielder runs on.
    other->se.vruntime = first->se.vruntime + 2000000;
    yield();
    EXPECT_EQ(get_current(), first);
    // Level with it: every yield hands the processor over.
    other->se.vruntime = first->se.vruntime;
    for (int i = 0; i < 6; i++) {
        task_struct *before = get_current();
        seam_sched_clock_ns += 1000;
        yield();
        EXPECT_NE(get_current(), before) << i;
    }
    EXPECT_EQ(get_current(), first);
    // A yield is not a sleep: the switches count as involuntary.
    EXPECT_EQ(a->nivcsw + b->nivcsw, 6u);
    EXPECT_EQ(a->nvcsw + b->nvcsw, 0u);
}

// yield() does the class's part inside its switch's pick; the spelled-out
// form (the class's yield, then schedule) must leave the same run queue:
// the task chosen, every charge and minimum, the buddies and the clock's
// flags. Offsets are from the yielder's virtual time; -1 names no buddy.
TEST_F(Fair, a_yield_inside_the_switch_matches_the_class_yield_then_schedule)
{
    struct yield_case {
        s64 other[2];
        int next, last;
        bool boot_bundle = false; // the yielder in the boot bundle (root accounting alone)
        int nice = 0;
        bool group_timer = false; // a group timer runs for the yielder's process
    };
    const yield_case cases[] = {
        {{0, 0}, -1, -1},              // level: the leftmost other runs
        {{-500000, 200000}, -1, -1},   // the yielder is not leftmost
        {{2000000, 3000000}, -1, -1},  // both more than a granularity ahead: the yielder runs on
        {{900000, 100000}, 0, -1},     // a next buddy within reach of the leftmost
        {{5000000, 100000}, 0, -1},    // a next buddy out of reach
        {{300000, 100000}, -1, 0},     // a last buddy
        {{0, 0}, 2, 2},                // the yielder as next and last buddy: cleared
        // The yielder's charge: root accounting alone, scaled, with a group timer.
        {{0, 0}, -1, -1, true},
        {{2000000, 3000000}, -1, -1, true},
        {{0, 0}, -1, -1, true, 5},
        {{0, 0}, -1, -1, true, -5},
        {{0, 0}, -1, -1, true, 0, true},
    };
    struct outcome {
        int running;
        u64 vruntime[3], run_time[3], min_vruntime;
        int next, last, skip;
        unsigned clock_flags;
        unsigned long switches;
        u64 root_usage; // the root accounting's gain
    };
    auto run = [&](const yield_case &c, bool inside) {
        TearDown();
        SetUp();
        task_struct *t[3] = {start_task("a"), start_task("b"), start_task("c")};
        offer();
        // The yielder is index 2, the others 0 and 1 in the time line.
        task_struct *y = get_current();
        task_struct *o[2];
        for (int i = 0, k = 0; i < 3; i++)
            if (t[i] != y)
                o[k++] = t[i];
        task_struct *order[3] = {o[0], o[1], y};
        clock_advance(1000000);
        (void)task_runtime_now(y);
        for (int i = 0; i < 2; i++) {
            // Re-queued at its new key.
            fair_entity *se = &o[i]->se;
            rb_erase_cached(&se->run_node, &runqueue.fair.timeline);
            se->vruntime = y->se.vruntime + (u64)c.other[i];
            rb_add_cached(&se->run_node, &runqueue.fair.timeline, [](const rb_node *x, const rb_node *z) {
                return (s64)(rb_entry(x, fair_entity, run_node)->vruntime -
                             rb_entry(z, fair_entity, run_node)->vruntime) < 0;
            });
        }
        runqueue.fair.next = c.next < 0 ? nullptr : &order[c.next]->se;
        runqueue.fair.last = c.last < 0 ? nullptr : &order[c.last]->se;
        if (c.nice)
            set_user_nice(y, c.nice);
        y->signal->cputimer.active = c.group_timer;
        y->cgroups = c.boot_bundle ? &init_css_bundle : nullptr;
        const u64 usage = root_cpuacct.usage;
        clock_advance(250000);
        if (inside) {
            yield();
        } else {
            arch_local_irq_disable();
            fair_sched_class.yield_current(&runqueue);
            schedule();
        }
        outcome r = {};
        r.root_usage = root_cpuacct.usage - usage;
        y->signal->cputimer.active = false;
        y->cgroups = nullptr;
        auto index = [&](fair_entity *se) {
            for (int i = 0; i < 3; i++)
                if (se == &order[i]->se)
                    return i;
            return -1;
        };
        r.running = index(&get_current()->se);
        for (int i = 0; i < 3; i++) {
            r.vruntime[i] = order[i]->se.vruntime;
            r.run_time[i] = order[i]->se.run_time;
        }
        r.min_vruntime = runqueue.fair.min_vruntime;
        r.next = index(runqueue.fair.next);
        r.last = index(runqueue.fair.last);
        r.skip = index(runqueue.fair.skip);
        r.clock_flags = runqueue.clock_update_flags;
        r.switches = (unsigned long)runqueue.nr_switches;
        return r;
    };
    for (const yield_case &c : cases) {
        outcome a = run(c, true), b = run(c, false);
        SCOPED_TRACE(testing::Message() << c.other[0] << " " << c.other[1] << " " << c.next << " " << c.last << " "
                                        << c.boot_bundle << " " << c.nice << " " << c.group_timer);
        EXPECT_EQ(a.running, b.running);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(a.vruntime[i], b.vruntime[i]) << i;
            EXPECT_EQ(a.run_time[i], b.run_time[i]) << i;
        }
        EXPECT_EQ(a.min_vruntime, b.min_vruntime);
        EXPECT_EQ(a.next, b.next);
        EXPECT_EQ(a.last, b.last);
        EXPECT_EQ(a.skip, b.skip);
        // The yielder stays the skip buddy unless the pick chose it anyway.
        EXPECT_EQ(a.skip, a.running == 2 ? -1 : 2);
        // Nor is the task that runs left a next or last buddy.
        EXPECT_NE(a.next, a.running);
        EXPECT_NE(a.last, a.running);
        EXPECT_EQ(a.clock_flags, b.clock_flags);
        EXPECT_EQ(a.switches, b.switches);
        EXPECT_EQ(a.root_usage, b.root_usage);
        // The yield charged the yielder up to the clock's reading.
        EXPECT_EQ(a.run_time[2], 1250000u);
        if (c.boot_bundle) {
            EXPECT_EQ(a.root_usage, 250000u);
        }
    }
    // The cases reach both outcomes.
    EXPECT_EQ(run(cases[0], true).running, 0);
    EXPECT_EQ(run(cases[2], true).running, 2);
}

// Black height of a valid red-black subtree whose keys lie in order, or -1.
int timeline_black_height(const rb_node *n, const rb_node *parent, std::vector<u64> &order)
{
    if (!n)
        return 1;
    if (rb_parent(n) != parent)
        return -1;
    bool black = n->__rb_parent_color & RB_BLACK;
    if (!black && ((n->rb_left && !(n->rb_left->__rb_parent_color & RB_BLACK)) ||
                   (n->rb_right && !(n->rb_right->__rb_parent_color & RB_BLACK))))
        return -1;
    int l = timeline_black_height(n->rb_left, n, order);
    order.push_back(rb_entry(n, fair_entity, run_node)->vruntime);
    int r = timeline_black_height(n->rb_right, n, order);
    if (l < 0 || l != r)
        return -1;
    return l + black;
}

// The time line through its empty state: the erase of its only entity and
// the insert into an empty line leave a tree that the general insert and
// erase then work on, ordered, balanced and with its first entity cached.
TEST_F(Fair, the_time_line_stays_a_valid_tree_through_its_empty_state)
{
    task_struct *a = start_task("a");
    task_struct *b = start_task("b");
    offer();
    task_struct *y = get_current();
    task_struct *other = y == a ? b : a;
    rb_root_cached *line = &runqueue.fair.timeline;
    auto check = [&](unsigned n, const char *step) {
        SCOPED_TRACE(step);
        std::vector<u64> order;
        const rb_node *root = line->rb_root.rb_node;
        EXPECT_GT(timeline_black_height(root, nullptr, order), 0);
        EXPECT_TRUE(!root || (root->__rb_parent_color & RB_BLACK));
        EXPECT_EQ(order.size(), n);
        for (size_t i = 1; i < order.size(); i++)
            EXPECT_LE((s64)(order[i - 1] - order[i]), 0) << i;
        EXPECT_EQ(line->rb_leftmost, rb_first(&line->rb_root));
    };
    arch_local_irq_disable();
    rq_clock_update(&runqueue);
    check(1, "two tasks");
    fair_sched_class.dequeue(&runqueue, other, DEQUEUE_SLEEP);
    other->on_rq = 0;
    check(0, "the only queued task asleep");
    clock_advance(1000);
    rq_clock_update(&runqueue);
    fair_sched_class.enqueue(&runqueue, other, ENQUEUE_WAKEUP);
    other->on_rq = 1;
    check(1, "woken into the empty line");
    arch_local_irq_enable();
    // More tasks on top of that root, then out again down to none.
    task_struct *more[3];
    for (int i = 0; i < 3; i++)
        more[i] = start_task("m");
    arch_local_irq_disable();
    check(4, "three more");
    task_struct *out[] = {other, more[1], more[0], more[2]};
    for (unsigned i = 0; i < 4; i++) {
        fair_sched_class.dequeue(&runqueue, out[i], DEQUEUE_SLEEP);
        out[i]->on_rq = 0;
        check(3 - i, "one asleep");
    }
    for (unsigned i = 0; i < 4; i++) {
        fair_sched_class.enqueue(&runqueue, out[i], ENQUEUE_WAKEUP);
        out[i]->on_rq = 1;
        check(i + 1, "woken again");
    }
    arch_local_irq_enable();
}

// A fair sleeper's dequeue and pick run as one call in the switch; the
// class's dequeue then its pick must leave the same run queue: the task
// chosen, every charge and minimum, the loads and counts, the time line's
// first entity and the buddies. Offsets are from the sleeper's virtual
// time; -1 names no buddy; others: how many tasks besides the sleeper.
// The call's short path and its general one both run.
TEST_F(Fair, a_sleep_with_its_pick_matches_the_class_dequeue_then_the_pick)
{
    struct sleep_case {
        int others;
        s64 other[2];
        int next, last, skip = -1;
        int sleeper_nice = 0;
        bool group_timer = false;  // a group timer runs for the sleeper's process
        bool other_bundle = false; // the sleeper outside the boot bundle
        unsigned policy = SCHED_NORMAL;
    };
    const sleep_case cases[] = {
        {2, {0, 0}, -1, -1},               // level: the leftmost other runs
        {2, {-500000, 200000}, -1, -1},    // the sleeper is not leftmost
        {2, {2000000, 3000000}, -1, -1},   // both far ahead: still one of them runs
        {2, {900000, 100000}, 0, -1},      // a next buddy within reach of the leftmost
        {2, {5000000, 100000}, 0, -1},     // a next buddy out of reach
        {2, {300000, 100000}, -1, 0},      // a last buddy
        {2, {0, 0}, 2, 2},                 // the sleeper as next and last buddy: cleared
        {2, {0, 0}, -1, -1, 2},            // the sleeper as skip buddy: cleared
        {2, {0, 100000}, -1, -1, 0},       // the leftmost other skipped: the second runs
        {2, {0, 100000}, 1, -1, 1},        // the chosen next buddy is also the skip: both cleared
        {1, {700000, 0}, -1, -1},          // one other task
        {1, {700000, 0}, 0, 0, 0},         // one other task, every buddy
        {1, {-700000, 0}, 2, 2, 2},        // one other task, the sleeper every buddy
        {1, {700000, 0}, 0, 2, 2},         // one other task, the buddies mixed
        // The sleepers the short path leaves to the general one.
        {1, {700000, 0}, -1, -1, -1, 5},   // a light sleeper
        {1, {700000, 0}, -1, -1, -1, -3},  // a heavy sleeper
        {2, {0, 100000}, 1, -1, -1, 4},    // a light sleeper, two others
        {1, {700000, 0}, -1, -1, -1, 0, true},
        {1, {700000, 0}, -1, -1, -1, 0, false, true},
        {1, {700000, 0}, -1, -1, -1, 0, false, false, SCHED_BATCH},
        {1, {700000, 0}, -1, -1, -1, 0, false, false, SCHED_IDLE},
        {0, {0, 0}, -1, -1},               // nothing left: the idle task's turn
    };
    struct outcome {
        int chosen;
        u64 vruntime[3], run_time[3], min_vruntime;
        int on_rq[3];
        int next, last, skip, curr, leftmost;
        u32 load;
        unsigned nr_running, h_nr_running, idle_h_nr_running, rq_nr_running;
        u64 root_usage; // the root accounting's gain
    };
    enum class path { fused, general, reference };
    auto run = [&](const sleep_case &c, path how) {
        TearDown();
        SetUp();
        task_struct *t[3] = {};
        for (int i = 0; i <= c.others; i++)
            t[i] = start_task(i == 0 ? "a" : i == 1 ? "b" : "c");
        offer();
        // The sleeper is index 2, the others 0 and 1.
        task_struct *y = get_current();
        if (c.policy != SCHED_NORMAL) {
            // The policy the queue's counts know of: off and back on.
            arch_local_irq_disable();
            fair_sched_class.dequeue(&runqueue, y, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
            y->policy = c.policy;
            fair_sched_class.enqueue(&runqueue, y, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
            arch_local_irq_enable();
        }
        set_user_nice(y, c.sleeper_nice);
        y->signal->cputimer.active = c.group_timer;
        y->cgroups = c.other_bundle ? nullptr : &init_css_bundle;
        task_struct *order[3] = {};
        for (int i = 0, k = 0; i <= c.others; i++)
            if (t[i] != y)
                order[k++] = t[i];
        order[2] = y;
        clock_advance(1000000);
        (void)task_runtime_now(y);
        for (int i = 0; i < c.others; i++) {
            fair_entity *se = &order[i]->se;
            rb_erase_cached(&se->run_node, &runqueue.fair.timeline);
            se->vruntime = y->se.vruntime + (u64)c.other[i];
            rb_add_cached(&se->run_node, &runqueue.fair.timeline, [](const rb_node *x, const rb_node *z) {
                return (s64)(rb_entry(x, fair_entity, run_node)->vruntime -
                             rb_entry(z, fair_entity, run_node)->vruntime) < 0;
            });
        }
        runqueue.fair.next = c.next < 0 ? nullptr : &order[c.next]->se;
        runqueue.fair.last = c.last < 0 ? nullptr : &order[c.last]->se;
        runqueue.fair.skip = c.skip < 0 ? nullptr : &order[c.skip]->se;
        clock_advance(250000);
        arch_local_irq_disable();
        rq_clock_update(&runqueue);
        EXPECT_TRUE(fair_sleep_pick_ok(&runqueue, y));
        y->on_rq = 0;
        task_struct *next;
        const u64 usage = root_cpuacct.usage;
        if (how == path::fused) {
            next = fair_sleep_pick(&runqueue, y);
        } else if (how == path::general) {
            next = fair_sleep_pick_general(&runqueue, y);
        } else {
            fair_sched_class.dequeue(&runqueue, y, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK);
            next = fair_pick_full(&runqueue, y);
        }
        outcome r = {};
        auto index = [&](const fair_entity *se) {
            for (int i = 0; i < 3; i++)
                if (order[i] && se == &order[i]->se)
                    return i;
            return -1;
        };
        r.chosen = next ? index(&next->se) : -1;
        for (int i = 0; i < 3; i++) {
            if (!order[i])
                continue;
            r.vruntime[i] = order[i]->se.vruntime;
            r.run_time[i] = order[i]->se.run_time;
            r.on_rq[i] = order[i]->se.on_rq;
        }
        fair_queue *q = &runqueue.fair;
        r.min_vruntime = q->min_vruntime;
        r.next = index(q->next);
        r.last = index(q->last);
        r.skip = index(q->skip);
        r.curr = index(q->curr);
        rb_node *first = rb_first_cached(&q->timeline);
        r.leftmost = first ? index(rb_entry(first, fair_entity, run_node)) : -1;
        r.load = q->load.weight;
        r.nr_running = q->nr_running;
        r.h_nr_running = q->h_nr_running;
        r.idle_h_nr_running = q->idle_h_nr_running;
        r.rq_nr_running = runqueue.nr_running;
        r.root_usage = root_cpuacct.usage - usage;
        y->signal->cputimer.active = false;
        y->cgroups = nullptr;
        // Back to a queue the next set-up may drop: the sleeper runnable.
        y->state = TASK_RUNNING;
        arch_local_irq_enable();
        return r;
    };
    for (const sleep_case &c : cases) {
        for (path how : {path::fused, path::general}) {
            outcome a = run(c, how), b = run(c, path::reference);
            SCOPED_TRACE(testing::Message() << c.others << " " << c.other[0] << " " << c.other[1] << " " << c.next << " "
                                            << c.last << " " << c.skip << " " << c.sleeper_nice << " "
                                            << c.group_timer << " " << c.other_bundle << " " << (how == path::fused));
            EXPECT_EQ(a.chosen, b.chosen);
            for (int i = 0; i < 3; i++) {
                EXPECT_EQ(a.vruntime[i], b.vruntime[i]) << i;
                EXPECT_EQ(a.run_time[i], b.run_time[i]) << i;
                EXPECT_EQ(a.on_rq[i], b.on_rq[i]) << i;
            }
            EXPECT_EQ(a.min_vruntime, b.min_vruntime);
            EXPECT_EQ(a.next, b.next);
            EXPECT_EQ(a.last, b.last);
            EXPECT_EQ(a.skip, b.skip);
            EXPECT_EQ(a.curr, b.curr);
            EXPECT_EQ(a.leftmost, b.leftmost);
            EXPECT_EQ(a.load, b.load);
            EXPECT_EQ(a.nr_running, b.nr_running);
            EXPECT_EQ(a.h_nr_running, b.h_nr_running);
            EXPECT_EQ(a.idle_h_nr_running, b.idle_h_nr_running);
            EXPECT_EQ(a.rq_nr_running, b.rq_nr_running);
            EXPECT_EQ(a.root_usage, b.root_usage);
            // The sleeper left the queue, charged up to the clock's reading.
            EXPECT_EQ(a.on_rq[2], 0);
            EXPECT_EQ(a.run_time[2], 1250000u);
            EXPECT_EQ(a.nr_running, (unsigned)c.others);
            EXPECT_EQ(a.chosen < 0, c.others == 0);
            // No buddy names the sleeper or the choice.
            for (int b : {a.next, a.last, a.skip}) {
                EXPECT_NE(b, 2);
                if (a.chosen >= 0) {
                    EXPECT_NE(b, a.chosen);
                }
            }
        }
    }
}

// The wake-up's one pass (the waker the root queue's current entity), its
// short path and its general one, against the class's enqueue and then
// the preemption check.
TEST_F(Fair, a_wake_up_in_one_pass_matches_the_class_enqueue_then_the_check)
{
    struct wake_case {
        int others;
        s64 sleeper, waker; // virtual times from the queue's minimum
        u64 slept;
        unsigned policy;
        bool asked; // the waker already asks to be rescheduled
        int waker_nice = 0, sleeper_nice = 0;
        bool group_timer = false; // a group timer runs for the waker's process
        bool other_bundle = false; // the waker outside the boot bundle
        bool waker_off = false;    // the waker already off the queue, still its current entity
    };
    const wake_case cases[] = {
        {0, 0, 0, 1000000, SCHED_NORMAL, false},                // alone with the waker, level
        {0, -1, 0, 1000000, SCHED_NORMAL, false},               // the waker a nanosecond past the granularity
        {0, -10000000, 5000000, 1000000, SCHED_NORMAL, false},  // credit limited, the waker far ahead: preempts
        {0, 20000000, 0, 1000000, SCHED_NORMAL, false},         // the sleeper ahead: no preemption
        {0, 20000000, 0, 1000000, SCHED_NORMAL, true},          // no preemption, but asked already
        {1, -10000000, 5000000, 2000000, SCHED_NORMAL, false},  // another task queued
        {1, -10000000, 8000000, 1000000, SCHED_BATCH, false},   // a batch sleeper never preempts
        {8, -10000000, 5000000, 1000000, SCHED_NORMAL, false},  // enough queued for the last buddy
        {2, 5000000, 0, (1ULL << 53) + 2, SCHED_NORMAL, false}, // a sleep past 2^53 ns
        {0, 0, 0, (1ULL << 53) + 2, SCHED_NORMAL, false},       // alone with the waker, past 2^53 ns
        // Each state the short path leaves to the general one, with the
        // waker alone in the queue otherwise.
        {0, -10000000, 2000000, 1000000, SCHED_NORMAL, false, 5, 0},  // a light waker
        {0, -10000000, 2000000, 1000000, SCHED_NORMAL, false, 0, -5}, // a heavy sleeper
        {0, 20000000, 0, 1000000, SCHED_NORMAL, false, 0, 3},         // a light sleeper far ahead
        {0, -10000000, 5000000, 1000000, SCHED_NORMAL, false, 0, 0, true},
        {0, -10000000, 5000000, 1000000, SCHED_NORMAL, false, 0, 0, false, true},
        {0, -10000000, 5000000, 1000000, SCHED_NORMAL, false, 0, 0, false, false, true},
        {0, -10000000, 8000000, 1000000, SCHED_BATCH, false}, // a batch sleeper, the line empty
        {0, -10000000, 8000000, 1000000, SCHED_IDLE, false},  // an idle-policy sleeper, the line empty
        {1, 20000000, 0, 1000000, SCHED_NORMAL, false, 0, 0, false, false, true},
    };
    struct outcome {
        u64 vruntime[10], run_time[10], min_vruntime;
        int on_rq[10];
        int next, last, leftmost, resched;
        u32 load, clock_flags;
        unsigned nr_running, h_nr_running, idle_h_nr_running, rq_nr_running, state;
        u64 root_usage; // the root accounting's gain
    };
    enum class path { fused, general, reference };
    auto run = [&](const wake_case &c, path how) {
        TearDown();
        SetUp();
        // Index 0 the waker (the task that runs), 1 the sleeper, then the others.
        task_struct *t[10] = {};
        for (int i = 0; i < c.others + 2; i++)
            t[i] = start_task("t");
        offer();
        task_struct *w = get_current();
        for (int i = 0; i < c.others + 2; i++)
            if (t[i] == w) {
                t[i] = t[0];
                t[0] = w;
            }
        task_struct *s = t[1];
        fair_queue *q = &runqueue.fair;
        clock_advance(500000);
        arch_local_irq_disable();
        rq_clock_update(&runqueue);
        fair_sched_class.dequeue(&runqueue, s, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK);
        s->on_rq = 0;
        s->state = TASK_UNINTERRUPTIBLE;
        s->policy = c.policy;
        arch_local_irq_enable();
        set_user_nice(w, c.waker_nice);
        set_user_nice(s, c.sleeper_nice);
        w->signal->cputimer.active = c.group_timer;
        w->cgroups = c.other_bundle ? nullptr : &init_css_bundle;
        const u64 usage = root_cpuacct.usage;
        s->se.vruntime = q->min_vruntime + (u64)c.sleeper;
        w->se.vruntime = q->min_vruntime + (u64)c.waker;
        if (c.waker_off) {
            // A sleep's dequeue before its pick: the entity stays current.
            arch_local_irq_disable();
            fair_sched_class.dequeue(&runqueue, w, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK);
            w->on_rq = 0;
            arch_local_irq_enable();
        }
        clock_advance(c.slept);
        if (c.asked)
            task_flag_set(w, TIF_NEED_RESCHED_MASK);
        if (how == path::fused) {
            EXPECT_EQ(wake_up_process(s), 1);
        } else if (how == path::general) {
            unsigned long flags = arch_local_irq_save();
            EXPECT_EQ(fair_task_wake_up_general(&runqueue, s, 0, flags), 1);
        } else {
            unsigned long flags = arch_local_irq_save();
            rq_clock_update(&runqueue);
            rq_wake_counts(&runqueue, s);
            fair_sched_class.enqueue(&runqueue, s, ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK);
            s->on_rq = 1;
            rq_check_preempt(&runqueue, s, 0);
            s->state = TASK_RUNNING;
            arch_local_irq_restore(flags);
        }
        outcome r = {};
        auto index = [&](const fair_entity *se) {
            for (int i = 0; i < 10; i++)
                if (t[i] && se == &t[i]->se)
                    return i;
            return -1;
        };
        for (int i = 0; i < 10; i++) {
            if (!t[i])
                continue;
            r.vruntime[i] = t[i]->se.vruntime;
            r.run_time[i] = t[i]->se.run_time;
            r.on_rq[i] = t[i]->se.on_rq;
        }
        r.min_vruntime = q->min_vruntime;
        r.next = index(q->next);
        r.last = index(q->last);
        r.leftmost = index(leftmost());
        r.resched = test_tsk_need_resched(w);
        r.load = q->load.weight;
        r.clock_flags = runqueue.clock_update_flags;
        r.nr_running = q->nr_running;
        r.h_nr_running = q->h_nr_running;
        r.idle_h_nr_running = q->idle_h_nr_running;
        r.rq_nr_running = runqueue.nr_running;
        r.state = s->state;
        r.root_usage = root_cpuacct.usage - usage;
        w->signal->cputimer.active = false;
        w->cgroups = nullptr;
        task_flag_clear(w, TIF_NEED_RESCHED_MASK);
        runqueue.clock_update_flags = 0;
        return r;
    };
    int preempted = 0;
    for (const wake_case &c : cases) {
        for (path how : {path::fused, path::general}) {
            outcome a = run(c, how), b = run(c, path::reference);
            SCOPED_TRACE(testing::Message() << c.others << " " << c.sleeper << " " << c.waker << " " << c.slept << " "
                                            << c.waker_nice << " " << c.sleeper_nice << " " << c.group_timer << " "
                                            << c.other_bundle << " " << (how == path::fused));
            for (int i = 0; i < c.others + 2; i++) {
                EXPECT_EQ(a.vruntime[i], b.vruntime[i]) << i;
                EXPECT_EQ(a.run_time[i], b.run_time[i]) << i;
                EXPECT_EQ(a.on_rq[i], b.on_rq[i]) << i;
            }
            EXPECT_EQ(a.min_vruntime, b.min_vruntime);
            EXPECT_EQ(a.next, b.next);
            EXPECT_EQ(a.last, b.last);
            EXPECT_EQ(a.leftmost, b.leftmost);
            EXPECT_EQ(a.resched, b.resched);
            EXPECT_EQ(a.load, b.load);
            EXPECT_EQ(a.clock_flags, b.clock_flags);
            EXPECT_EQ(a.nr_running, b.nr_running);
            EXPECT_EQ(a.h_nr_running, b.h_nr_running);
            EXPECT_EQ(a.idle_h_nr_running, b.idle_h_nr_running);
            EXPECT_EQ(a.rq_nr_running, b.rq_nr_running);
            EXPECT_EQ(a.root_usage, b.root_usage);
            // The sleeper is queued and running again; the waker was charged.
            EXPECT_EQ(a.on_rq[1], 1);
            EXPECT_EQ(a.state, (unsigned)TASK_RUNNING);
            EXPECT_EQ(a.nr_running, (unsigned)c.others + 2 - c.waker_off);
            EXPECT_GE(a.run_time[0], c.slept);
            preempted += a.resched;
        }
    }
    // The table takes both outcomes of the check.
    EXPECT_GT(preempted, 0);
    EXPECT_LT(preempted, 2 * (int)(sizeof(cases) / sizeof(cases[0])));
}

TEST_F(Fair, reweighting_a_queued_task_moves_its_weight_in_the_queue)
{
    task_struct *a = start_task("a");
    start_task("b");
    EXPECT_EQ(runqueue.fair.load.weight, 2048u);
    set_user_nice(a, -5);
    EXPECT_EQ(a->se.load.weight, 3121u);
    EXPECT_EQ(runqueue.fair.load.weight, 3121u + 1024u);
    EXPECT_EQ(a->prio, 115);
}

TEST_F(Fair, thermal_decay_shift_option_is_clamped_or_reported)
{
    int (*handler)(char *) = nullptr;
    for (const boot_option_record *p = boot_options.start; p < boot_options.end; p++)
        if (!strcmp(p->option, "sched_thermal_decay_shift="))
            handler = p->handler;
    ASSERT_NE(handler, nullptr);
    struct option_case {
        const char *value;
        int shift;
        bool reported;
    };
    const option_case cases[] = {{"4", 4, false}, {"0x20", 10, false}, {"-3", 0, false}, {"abc", 0, true}};
    for (const option_case &c : cases) {
        seam_log_clear();
        char buf[16];
        strcpy(buf, c.value);
        EXPECT_EQ(handler(buf), 1);
        EXPECT_EQ(sched_thermal_decay_shift, c.shift) << c.value;
        EXPECT_EQ(strstr(seam_log(), "Unable to set scheduler thermal pressure decay shift parameter") != nullptr,
                  c.reported)
            << c.value;
    }
}

} // namespace

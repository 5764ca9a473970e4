// The scheduler core on the host: sleeping with signals, wake-ups of
// current and still-queued tasks, wake lists, the borrowed address space,
// fork's scheduler set-up, directed yields and the atomic-sleep report.
#include <cerrno>
#include <string>
#include "sched_fixture.h"
#include <morvu/panic.h>

namespace {

// Drives the scheduler by hand and reads back its counts, flags and current task. A test starts
// tasks, sets the current one's state and calls schedule(), after which the same test code carries
// on as whichever task was picked. Run queue counters add up across the cases of a loop, since the
// fixture resets them between tests, not between cases. Loops that run tasks therefore park them
// uninterruptibly at the end of a case, so that the idle task is current when run_task is used
// again.
class Core : public SchedTest {
protected:
    // Starts a task and switches to it from the idle task.
    task_struct *run_task(const char *name)
    {
        task_struct *t = start_task(name);
        // With the idle task current, offer goes through the idle loop's switch. Called while
        // another task runs, it would switch only if that task had been asked to give way.
        offer();
        EXPECT_EQ(get_current(), t);
        return t;
    }
};

TEST_F(Core, boot_task_is_the_idle_task_of_the_idle_class)
{
    EXPECT_EQ(runqueue.idle, &init_task);
    EXPECT_EQ(runqueue.curr, &init_task);
    EXPECT_EQ(init_task.sched_class, &idle_sched_class);
    EXPECT_EQ(init_task.pid, 0);
    EXPECT_STREQ(init_task.comm, "swapper");
    EXPECT_TRUE(init_task.flags & PF_IDLE);
    // The idle task is current but not counted, so a queue with nothing else to run reads 0.
    EXPECT_EQ(runqueue.nr_running, 0u);
}

TEST_F(Core, sleeping_with_a_signal_pending_follows_the_sleep_kind)
{
    struct sleep_case {
        const char *name;
        unsigned int state;
        // 0 stands for no signal.
        int signal;
        bool stays_runnable;
    };
    const sleep_case cases[] = {
        {"interruptible, any signal", TASK_INTERRUPTIBLE, 10, true},
        {"uninterruptible, non-fatal signal", TASK_UNINTERRUPTIBLE, 10, false},
        {"killable, SIGKILL", TASK_KILLABLE, SIGKILL, true},
        {"killable, non-fatal signal", TASK_KILLABLE, 10, false},
        {"interruptible, nothing pending", TASK_INTERRUPTIBLE, 0, false},
    };
    for (const sleep_case &c : cases) {
        task_struct *a = run_task("sleeper");
        unsigned int running_before = runqueue.nr_running;
        if (c.signal) {
            // The signal is planted directly, not sent, so that no wake-up interferes. Both parts
            // matter: the flag says something is pending, and the set tells a killable sleep
            // whether it is SIGKILL.
            a->pending.signal = sigmask64(c.signal);
            task_flag_set(a, TIF_SIGPENDING_MASK);
        }
        a->state = c.state;
        unsigned long nvcsw = a->nvcsw;
        schedule();
        // A voluntary switch is counted only when the task really leaves; one kept runnable by its
        // signal is simply picked again.
        EXPECT_EQ(a->nvcsw, nvcsw + (c.stays_runnable ? 0 : 1)) << c.name;
        if (c.stays_runnable) {
            EXPECT_EQ(a->state, TASK_RUNNING) << c.name;
            EXPECT_EQ(a->on_rq, 1) << c.name;
            EXPECT_EQ(get_current(), a) << c.name;
            EXPECT_EQ(runqueue.nr_running, running_before) << c.name;
            // Leave the processor to the idle task for the next case.
            a->pending.signal = 0;
            task_flag_clear(a, TIF_SIGPENDING_MASK);
            a->state = TASK_UNINTERRUPTIBLE;
            schedule();
        } else {
            EXPECT_EQ(a->on_rq, 0) << c.name;
            EXPECT_EQ(get_current(), &init_task) << c.name;
            EXPECT_EQ(runqueue.nr_running, running_before - 1) << c.name;
        }
        a->pending.signal = 0;
        a->thread_flags = 0;
    }
    // Counted: the uninterruptible and killable sleepers, and the two
    // stayers parked uninterruptibly; an interruptible sleep is not.
    EXPECT_EQ(runqueue.nr_uninterruptible, 4u);
}

TEST_F(Core, waking_the_current_task_only_resets_its_state)
{
    task_struct *a = run_task("a");
    a->state = TASK_INTERRUPTIBLE;
    EXPECT_EQ(wake_up_process(a), 1);
    EXPECT_EQ(a->state, TASK_RUNNING);
    EXPECT_EQ(wake_up_process(a), 0); // nothing to end now
    unsigned long switches = seam_switches;
    // The state is running again, so this call does not dequeue the task, and as the sole runnable
    // one it is picked once more.
    schedule();
    EXPECT_EQ(seam_switches, switches);
    EXPECT_EQ(get_current(), a);
    EXPECT_EQ(a->on_rq, 1);
}

TEST_F(Core, a_still_queued_sleeper_is_woken_once_and_not_queued_twice)
{
    task_struct *a = run_task("a");
    task_struct *b = start_task("b");
    // a set its sleep state, then the tick took the processor from it.
    a->state = TASK_UNINTERRUPTIBLE;
    // Stands in for the tick's request; _cond_resched then returns 1 because it did switch.
    rq_resched_current(&runqueue);
    EXPECT_EQ(_cond_resched(), 1);
    ASSERT_EQ(get_current(), b);
    // A task that loses the processor against its will stays queued even with a sleep state set.
    // Were it dequeued here, it could miss a wake-up for a condition it has not yet checked.
    EXPECT_EQ(a->on_rq, 1);
    EXPECT_EQ(a->state, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(a->nivcsw, 1u);
    unsigned int running = runqueue.nr_running, entities = runqueue.fair.nr_running;
    // The wake-up succeeds, as the state matched, but finding the task still queued it resets only
    // the state. Queueing it again would count it twice.
    EXPECT_EQ(wake_up_process(a), 1);
    EXPECT_EQ(a->state, TASK_RUNNING);
    EXPECT_EQ(runqueue.nr_running, running);
    EXPECT_EQ(runqueue.fair.nr_running, entities);
    EXPECT_EQ(wake_up_state(a, TASK_NORMAL), 0);
}

TEST_F(Core, a_task_on_two_wake_lists_is_woken_once)
{
    task_struct *a = run_task("a");
    task_struct *b = start_task("b");
    a->state = TASK_INTERRUPTIBLE;
    schedule();
    ASSERT_EQ(get_current(), b);
    ASSERT_EQ(a->on_rq, 0);

    wakeq first, second;
    wakeq_init(&first);
    wakeq_init(&second);
    wakeq_add_task(&first, a);
    // The link lives in the task itself, so one list at a time can hold it. The second add finds
    // the link in use, leaves its list empty and takes no reference: usage goes from 1 to 2, not
    // 3.
    wakeq_add_task(&second, a);
    EXPECT_FALSE(wakeq_empty(&first));
    EXPECT_TRUE(wakeq_empty(&second));
    EXPECT_EQ(atomic_read(&a->usage), 2);
    // The consuming form drops the caller's reference when it loses.
    get_task_struct(a);
    wakeq_add_task_consuming_ref(&second, a);
    EXPECT_EQ(atomic_read(&a->usage), 2);

    unsigned int running = runqueue.nr_running;
    wakeq_wake_all(&first);
    wakeq_wake_all(&second);
    EXPECT_EQ(runqueue.nr_running, running + 1);
    EXPECT_EQ(a->state, TASK_RUNNING);
    // Waking clears the link, so the task can go on a wake list again, and drops the list's
    // reference.
    EXPECT_EQ(a->wake_q_next, nullptr);
    EXPECT_EQ(atomic_read(&a->usage), 1);
}

TEST_F(Core, kernel_threads_pass_the_borrowed_address_space_along)
{
    // Taken before the first switch: the borrow moves from task to task, so after two hand-overs
    // the count must be back here. A lost or doubled drop would show as a difference.
    int count = atomic_read(&init_mm.mm_count);
    task_struct *a = run_task("a");
    EXPECT_EQ(a->active_mm, &init_mm);
    EXPECT_EQ(init_task.active_mm, nullptr);
    task_struct *b = start_task("b");
    a->state = TASK_UNINTERRUPTIBLE;
    schedule();
    ASSERT_EQ(get_current(), b);
    EXPECT_EQ(b->active_mm, &init_mm);
    EXPECT_EQ(a->active_mm, nullptr);
    EXPECT_EQ(runqueue.prev_mm, nullptr);
    EXPECT_EQ(atomic_read(&init_mm.mm_count), count);
}

// A fair sleeper's switch follows its dequeue and pick in line; any other
// sleeper takes the class's dequeue and the general pick. Both leave the
// same counts, flags and clock.
TEST_F(Core, a_sleep_counts_and_clears_alike_on_the_fair_and_general_picks)
{
    struct sleep_case {
        const char *name;
        bool real_time;
        bool resched_set;
        bool skip_requested;
    };
    const sleep_case cases[] = {
        {"fair sleeper", false, false, false},
        {"fair sleeper, asked to give way, clock skip requested", false, true, true},
        {"real-time sleeper", true, false, false},
        {"real-time sleeper, asked to give way, clock skip requested", true, true, true},
    };
    for (const sleep_case &c : cases) {
        task_struct *s = c.real_time ? start_rt_task("rt", SCHED_FIFO, 10) : start_task("fair");
        offer();
        ASSERT_EQ(get_current(), s) << c.name;
        // b starts only once s is running; with two fair tasks queued from the start, the idle
        // task might have picked b first.
        task_struct *b = start_task("b");
        if (c.resched_set)
            task_flag_set(s, TIF_NEED_RESCHED_MASK);
        if (c.skip_requested)
            rq_clock_skip_update(&runqueue);
        // Moves the source clock away from the run queue's reading, so that an updated clock and a
        // skipped update give different values below.
        clock_advance(1000);
        const u64 clock = runqueue.clock;
        const u64 switches = context_switch_count();
        const unsigned long nvcsw = s->nvcsw, nivcsw = s->nivcsw, uninterruptible = runqueue.nr_uninterruptible;
        s->state = TASK_UNINTERRUPTIBLE;
        schedule();
        ASSERT_EQ(get_current(), b) << c.name;
        EXPECT_EQ(s->nvcsw, nvcsw + 1) << c.name;
        // Even when s was asked to give way, going to sleep counts as voluntary, so the
        // involuntary count stays put.
        EXPECT_EQ(s->nivcsw, nivcsw) << c.name;
        EXPECT_EQ(context_switch_count(), switches + 1) << c.name;
        EXPECT_EQ(runqueue.curr, b) << c.name;
        EXPECT_EQ(s->on_rq, 0) << c.name;
        // The request is used up by the switch; left set, it would make s give way as soon as it
        // ran again.
        EXPECT_FALSE(task_flag_test(s, TIF_NEED_RESCHED_MASK)) << c.name;
        // A skip request lasts for one pass through the scheduler and must not hold back later
        // clock updates.
        EXPECT_EQ(runqueue.clock_update_flags, 0u) << c.name;
        EXPECT_EQ(runqueue.nr_uninterruptible, uninterruptible + 1) << c.name;
        // An active skip leaves the clock where the last update put it.
        if (c.skip_requested)
            EXPECT_EQ(runqueue.clock, clock) << c.name;
        else
            EXPECT_EQ(runqueue.clock, seam_sched_clock_ns) << c.name;
        // Back to the idle task for the next case.
        b->state = TASK_UNINTERRUPTIBLE;
        schedule();
        ASSERT_EQ(get_current(), &init_task) << c.name;
    }
}

TEST_F(Core, fork_resets_or_refuses_by_the_parent_policy)
{
    task_struct *parent = run_task("parent");
    struct fork_case {
        const char *name;
        int policy, parent_normal_prio, static_prio;
        unsigned int rt_priority;
        bool reset;
        int result, prio, child_policy;
        const sched_class_ops *cls;
    };
    const fork_case cases[] = {
        {"FIFO parent, reset", SCHED_FIFO, 89, 110, 10, true, 0, DEFAULT_PRIO, SCHED_NORMAL, &fair_sched_class},
        {"negative nice, reset", SCHED_NORMAL, 110, 110, 0, true, 0, DEFAULT_PRIO, SCHED_NORMAL, &fair_sched_class},
        {"deadline parent", SCHED_DEADLINE, -1, 120, 0, false, -EAGAIN, -1, SCHED_DEADLINE, nullptr},
        {"FIFO parent, no reset", SCHED_FIFO, 89, 120, 10, false, 0, 89, SCHED_FIFO, &rt_sched_class},
    };
    for (const fork_case &c : cases) {
        task_struct child = {};
        child.policy = (unsigned int)c.policy;
        child.static_prio = c.static_prio;
        child.rt_priority = c.rt_priority;
        child.sched_flags = c.reset ? SCHED_FLAG_RESET_ON_FORK_BIT : 0;
        // Starts non-zero so that the check for 0 proves fork set-up resets it.
        child.preempt_count = 3;
        // Only the child is passed in, so the parent's priority is read from the current task. In
        // the last case the child inherits 89, which is 99 less the real-time priority of 10.
        parent->normal_prio = c.parent_normal_prio;
        EXPECT_EQ(sched_task_fork_init(0, &child), c.result) << c.name;
        EXPECT_EQ(child.prio, c.prio) << c.name;
        EXPECT_EQ((int)child.policy, c.child_policy) << c.name;
        // Holds for the refused deadline child too, whose class and preempt count are not checked.
        EXPECT_EQ(child.state, TASK_NEW) << c.name;
        EXPECT_FALSE(child.sched_flags & SCHED_FLAG_RESET_ON_FORK_BIT) << c.name;
        if (!c.result) {
            EXPECT_EQ(child.sched_class, c.cls) << c.name;
            EXPECT_EQ(child.preempt_count, 0u) << c.name;
        }
        if (c.reset) {
            // 1024 is the load weight of nice 0, so the reset reaches the weight as well as the
            // priority.
            EXPECT_EQ(child.se.load.weight, 1024u) << c.name;
        }
    }
    parent->normal_prio = DEFAULT_PRIO;
}

TEST_F(Core, yield_to_with_one_runnable_task_is_esrch_with_interrupts_on)
{
    task_struct *a = run_task("a");
    task_struct *b = make_task("b");
    // b has been made but not woken, leaving a as the sole runnable task, so there is nobody to
    // yield to.
    EXPECT_EQ(yield_to(b, false), -ESRCH);
    EXPECT_FALSE(irqs_disabled());
    // With a second runnable task the yield goes to it.
    sched_new_task_wake(b);
    EXPECT_EQ(yield_to(a, false), 0); // not to itself
    EXPECT_FALSE(irqs_disabled());
    // The switch happens inside the call: by the time it returns 1, the test is running as b.
    EXPECT_EQ(yield_to(b, false), 1);
    EXPECT_EQ(get_current(), b);
    EXPECT_FALSE(irqs_disabled());
}

TEST_F(Core, scheduling_while_atomic_is_reported_and_the_count_forced_to_zero)
{
    task_struct *a = run_task("atomic");
    // Starts from no taint, so the warning taint found later comes from this report.
    seam_taint_clear();
    __preempt_count = 1;
    a->state = TASK_UNINTERRUPTIBLE;
    schedule();
    std::string want = "BUG: scheduling while atomic: atomic/" + std::to_string(a->pid) + "/0x00000001\n";
    EXPECT_NE(strstr(seam_log(), want.c_str()), nullptr) << seam_log();
    EXPECT_NE(strstr(seam_log(), "Modules linked in:"), nullptr);
    EXPECT_TRUE(test_taint(TAINT_WARN));
    // The count is put back to zero so the switch can go on; kept at 1, it would make the next
    // schedule() report again.
    EXPECT_EQ(__preempt_count, 0u);
    // The report does not cancel the sleep: the task still leaves the processor.
    EXPECT_EQ(get_current(), &init_task);
}

TEST_F(Core, state_letters_follow_the_highest_reported_bit)
{
    struct letter_case {
        unsigned int state, exit_state;
        char letter;
    };
    // Two sleeps share the uninterruptible bit but differ in letter: TASK_IDLE adds a bit that is
    // reported as I, while the extra bit of TASK_KILLABLE is not reported and leaves D. An exit
    // state outranks the task state, so a zombie whose state is still running shows Z.
    const letter_case cases[] = {
        {TASK_RUNNING, 0, 'R'},       {TASK_INTERRUPTIBLE, 0, 'S'}, {TASK_UNINTERRUPTIBLE, 0, 'D'},
        {TASK_KILLABLE, 0, 'D'},      {TASK_IDLE, 0, 'I'},          {__TASK_STOPPED | TASK_WAKEKILL, 0, 'T'},
        {__TASK_TRACED, 0, 't'},      {TASK_PARKED, 0, 'P'},        {TASK_RUNNING, EXIT_ZOMBIE, 'Z'},
        {TASK_DEAD, EXIT_DEAD, 'X'},
    };
    for (const letter_case &c : cases) {
        task_struct t = {};
        t.state = c.state;
        t.exit_state = c.exit_state;
        EXPECT_EQ(task_state_letter(&t), c.letter) << std::hex << c.state;
    }
}

TEST_F(Core, bandwidth_ratio_in_units_of_two_to_the_minus_twenty)
{
    // The period comes first, then the runtime; a runtime of all ones means no limit and gives the
    // whole, 2^20.
    EXPECT_EQ(sched_bw_ratio(1000000000, ~0ULL), 1u << 20);
    // A zero period must return before the division.
    EXPECT_EQ(sched_bw_ratio(0, 5), 0u);
    // 0.95 * 1048576 is 996147.2, and the fraction is dropped.
    EXPECT_EQ(sched_bw_ratio(1000000000, 950000000), 996147u);
    EXPECT_EQ(sched_bw_ratio(100, 50), 1u << 19);
}

TEST_F(Core, classes_sit_in_order_and_empty_ones_offer_nothing)
{
    // The classes lie next to each other in memory, lowest first, so their rank can be compared
    // and walked by address. Moving one or leaving a gap would break that order.
    EXPECT_EQ(&fair_sched_class, &idle_sched_class + 1);
    EXPECT_EQ(&rt_sched_class, &fair_sched_class + 1);
    EXPECT_EQ(&dl_sched_class, &rt_sched_class + 1);
    EXPECT_EQ(rt_sched_class.pick_next(&runqueue), nullptr);
    EXPECT_EQ(dl_sched_class.pick_next(&runqueue), nullptr);
    // The idle class has a task to offer even on an empty queue, so a pick that falls through the
    // higher classes still ends with one.
    EXPECT_EQ(idle_sched_class.pick_next(&runqueue), &init_task);
}

// The task a sleep or a yield hands over to may itself be asked to give
// way already: the call switches on until the task it leaves running is
// not, and that task's worker state follows it.
TEST_F(Core, a_switch_to_a_task_asked_to_give_way_switches_on)
{
    for (bool sleep : {true, false}) {
        SCOPED_TRACE(sleep ? "sleep" : "yield");
        // Each round starts over by hand inside the one test, so tasks and flags from the sleep
        // round cannot affect the yield round.
        TearDown();
        SetUp();
        task_struct *a = run_task("a");
        task_struct *b = start_task("b");
        task_struct *c = start_task("c");
        ASSERT_EQ(get_current(), a);
        // Both candidates are marked, so it does not matter which one is picked first.
        task_flag_set(b, TIF_NEED_RESCHED_MASK);
        task_flag_set(c, TIF_NEED_RESCHED_MASK);
        const u64 switches = runqueue.nr_switches;
        if (sleep) {
            a->state = TASK_INTERRUPTIBLE;
            schedule();
        } else {
            yield();
        }
        EXPECT_NE(get_current(), a);
        EXPECT_FALSE(test_tsk_need_resched(get_current()));
        // The first switch leaves the handed-to task asking: a second one
        // follows.
        EXPECT_GE(runqueue.nr_switches, switches + 2);
        // A sleeper has left the queue, while a yielding task stays runnable and is merely passed
        // over.
        EXPECT_EQ(a->on_rq, sleep ? 0 : 1);
    }
}

TEST_F(Core, the_tick_charges_the_current_task_and_asks_it_to_give_way)
{
    task_struct *a = run_task("a");
    task_struct *b = start_task("b");
    u64 before = a->se.run_time;
    // Stops at the first switch, within five ticks or 50 ms of clock time, so the test does not
    // depend on the exact length of a's turn.
    for (int i = 0; i < 5 && get_current() == a; i++) {
        tick();
        offer();
    }
    EXPECT_EQ(get_current(), b);
    EXPECT_GT(a->se.run_time, before);
    EXPECT_GE(a->nivcsw, 1u);
    // a is no longer running, so there is no time still uncharged to add to its recorded sum.
    EXPECT_EQ(task_runtime_now(a), a->se.run_time);
}

} // namespace

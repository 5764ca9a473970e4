// RCU tasks-trace on the host over a fake task list: the too-soon warning,
// a grace period's holdout back-off (the sleeps are recorded, not slept),
// counted readers reporting at their outermost exit or at exit, and the
// stall lines.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "locking/lock_fixture.h"
#include "seam/seam.h"
#include <morvu/rcupdate_trace.h>
#include <morvu/jiffies.h>
#include "../../../kernel/rcu/tasks_internal.h"

namespace {

// Runs the grace-period code on the test's own thread, with fake tasks to scan. The wrapped sleep
// appends each timeout to sleeps and then calls on_sleep, where a test changes a task's depth or
// the jiffies at a chosen point of the back-off. Reader tests skip the whole scan: they prepare a
// grace period, scan one task and finish by hand, checking trc_readers_pending between the steps.
// Both variables outlive a test, so SetUp resets them.
std::vector<long> sleeps;
// Called with the number of sleeps so far, 1 for the first. A scan with a holdout needs it, since
// nothing else changes the fake tasks during the scan.
std::function<void(int)> on_sleep;

int occurrences(const std::string &hay, const char *needle)
{
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

} // namespace

// The grace-period thread's timed sleeps: recorded, and a hook moves the
// fake tasks on instead of time passing.
extern "C" long __wrap__Z21schedule_timeout_idlel(long timeout)
{
    sleeps.push_back(timeout);
    if (on_sleep)
        on_sleep((int)sleeps.size());
    // Zero means the whole timeout passed, as opposed to an early wake-up with time left.
    return 0;
}

namespace {

class TasksTraceTest : public LockTest {
public:
    void SetUp() override
    {
        LockTest::SetUp();
        sleeps.clear();
        on_sleep = nullptr;
        rcu_tasks_trace_hooks_init(&rcu_tasks_trace);
        seam_log_clear();
        saved_jiffies = jiffies;
    }
    void TearDown() override
    {
        // The list heads live in groups, which is destroyed after this body; a task left linked
        // would point into freed memory.
        for (task_struct *t : own_group)
            list_del(&t->thread_node);
        own_group.clear();
        on_sleep = nullptr;
        // Undoes the jump a stall test makes, so later tests start from the same jiffies.
        seam_jiffies_set((u32)saved_jiffies);
        LockTest::TearDown();
    }
    // A process of its own: the scan walks each process's thread list.
    task_struct *process(const char *name, int depth)
    {
        task_struct *t = sleeper(name);
        auto *sig = new signal_group{};
        // groups owns the signal_group; the task gets only a plain pointer to it.
        groups.emplace_back(sig);
        INIT_LIST_HEAD(&sig->thread_head);
        list_add_tail(&t->thread_node, &sig->thread_head);
        t->signal = sig;
        // 0 is a task outside any reader, a positive depth is a reader, and the tests use -1 for a
        // task whose state cannot be decided yet.
        t->trc_nesting = depth;
        // A link pointing to itself is what list_empty() reports as "not a holdout".
        INIT_LIST_HEAD(&t->trc_holdout_link);
        own_group.push_back(t);
        return t;
    }
    std::vector<task_struct *> own_group;
    // Held by pointer so that growth of the vector does not move a thread_head that tasks are
    // linked to.
    std::vector<std::unique_ptr<signal_group>> groups;
    unsigned long saved_jiffies;
};

TEST_F(TasksTraceTest, waits_before_the_scheduler_runs_return_with_one_warning)
{
    // State 0 stands for a scheduler not yet running; all three waits must return instead of
    // blocking, and share one warning.
    rcu_scheduler_state = 0;
    synchronize_rcu_tasks_trace();
    rcu_barrier_tasks_trace();
    synchronize_rcu_tasks_trace();
    EXPECT_EQ(occurrences(seam_log(), "synchronize_RCU Tasks Trace() called too soon"), 1);
    // Also moves the state off 0 again, so the early-boot case does not leak into later tests.
    rcu_scheduler_start();
    EXPECT_EQ(rcu_scheduler_state, 2);
}

TEST_F(TasksTraceTest, grace_period_without_readers_needs_one_scan_and_no_sleep)
{
    task_struct *a = process("a", 0);
    task_struct *b = process("b", 0);
    rcu_tasks_gp_scan(&rcu_tasks_trace);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(a->trc_checked, 1);
    EXPECT_EQ(b->trc_checked, 1);
    EXPECT_EQ(atomic_read(&trc_readers_pending), 0);
}

TEST_F(TasksTraceTest, undecided_task_is_a_holdout_rechecked_with_the_back_off)
{
    task_struct *t = process("holdout", -1);
    int usage = atomic_read(&t->usage);
    // Settles once it is seen at depth 0, after the 25th sleep.
    on_sleep = [t, usage](int n) {
        // The scan holds one reference for as long as the task is a holdout, so the task cannot go
        // away between checks; the count is back at its start once the scan returns.
        EXPECT_EQ(atomic_read(&t->usage), usage + 1);
        EXPECT_FALSE(list_empty(&t->trc_holdout_link));
        if (n == 25)
            t->trc_nesting = 0;
    };
    rcu_tasks_gp_scan(&rcu_tasks_trace);
    // The values equal 100 divided by 20, 19, 18 and so on, rounded down: 100/16 is 6, 100/7 is
    // 14, and the 20th sleep reaches 100/1. From there the timeout stays at 100 until the task
    // settles at the 25th.
    const std::vector<long> expected = {5, 5, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12,
                                        14, 16, 20, 25, 33, 50, 100, 100, 100, 100, 100, 100};
    EXPECT_EQ(sleeps, expected);
    EXPECT_TRUE(list_empty(&t->trc_holdout_link));
    EXPECT_EQ(atomic_read(&t->usage), usage);
    // No stall time passed: no report.
    EXPECT_EQ(occurrences(seam_log(), "INFO: rcu_tasks_trace"), 0);
}

TEST_F(TasksTraceTest, holdout_is_reported_once_per_stall_time_out)
{
    task_struct *t = process("stuck", -1);
    // The clock jumps once, at the second sleep. The task is still stuck after the third, but no
    // further time-out has passed, so the report must not repeat.
    on_sleep = [t](int n) {
        if (n == 2)
            seam_jiffies_advance(60001);
        if (n == 4)
            t->trc_nesting = 0;
    };
    rcu_tasks_gp_scan(&rcu_tasks_trace);
    EXPECT_EQ(sleeps.size(), 4u);
    std::string log = seam_log();
    EXPECT_EQ(occurrences(log, "INFO: rcu_tasks_trace detected stalls on tasks:"), 1);
    // Two blanks follow the depth because the place of the "N" mark is empty for a task that has
    // not been asked to report.
    std::string line = "P" + std::to_string(t->pid) + ": ... nesting: -1  cpu: 0";
    EXPECT_EQ(occurrences(log, line.c_str()), 1) << log;
}

TEST_F(TasksTraceTest, counted_reader_reports_at_its_outermost_exit)
{
    task_struct *t = process("reader", 3);
    LIST_HEAD(holdouts);
    trc_prepare_gp();
    trc_scan_task(t, &holdouts);
    EXPECT_TRUE(list_empty(&holdouts));
    // A depth above 0 is certainly a reader, so the scan marks it to report and counts it instead
    // of keeping it as a holdout.
    EXPECT_EQ(*trc_need_report(t), 1);
    // One count is the reader's; the other belongs to the grace period itself and is dropped by
    // trc_finish_gp().
    EXPECT_EQ(atomic_read(&trc_readers_pending), 2);
    // The unlock calls work on the current task, so the test has to become the reader first.
    as(t);
    rcu_read_unlock_trace();
    rcu_read_unlock_trace();
    // Two unlocks take the depth from 3 to 1, still inside a reader, so nothing is reported.
    EXPECT_EQ(atomic_read(&trc_readers_pending), 2);
    rcu_read_unlock_trace();
    EXPECT_EQ(t->trc_nesting, 0);
    EXPECT_EQ(*trc_need_report(t), 0);
    EXPECT_EQ(atomic_read(&trc_readers_pending), 1);
    as(&init_task);
    trc_finish_gp(&rcu_tasks_trace);
    EXPECT_EQ(atomic_read(&trc_readers_pending), 0);
}

TEST_F(TasksTraceTest, exiting_counted_reader_still_reports)
{
    task_struct *t = process("exiting", 1);
    LIST_HEAD(holdouts);
    trc_prepare_gp();
    trc_scan_task(t, &holdouts);
    as(t);
    // The task exits at depth 1. The check warns, forces the depth to 0 and drops the task's
    // count; otherwise the grace period would wait for a task that is gone.
    tasks_trace_rcu_exit_check();
    as(&init_task);
    EXPECT_EQ(t->trc_nesting, 0);
    EXPECT_EQ(t->trc_checked, 1);
    EXPECT_EQ(*trc_need_report(t), 0);
    EXPECT_EQ(atomic_read(&trc_readers_pending), 1);
    EXPECT_GE(occurrences(seam_log(), "WARNING"), 1);
    trc_finish_gp(&rcu_tasks_trace);
}

TEST_F(TasksTraceTest, stall_line_shows_pid_flags_depth_and_report_mark)
{
    task_struct *t = process("p123", 1);
    t->pid = 123;
    *trc_need_report(t) = 1;
    // Asks for the heading; the first report clears it, so two reports give one heading and two
    // task lines.
    bool first = true;
    trc_report_stalled_task(t, &first);
    trc_report_stalled_task(t, &first);
    EXPECT_FALSE(first);
    std::string log = seam_log();
    EXPECT_EQ(occurrences(log, "INFO: rcu_tasks_trace detected stalls on tasks:"), 1);
    EXPECT_EQ(occurrences(log, "P123: ... nesting: 1N cpu: 0"), 2) << log;
    *trc_need_report(t) = 0;
}

TEST_F(TasksTraceTest, first_callback_on_an_empty_list_wakes_the_thread_once)
{
    task_struct *thread = sleeper("rcu_tasks_trace", TASK_INTERRUPTIBLE);
    wait_entry w;
    init_wait_entry(&w, 0);
    // Points the entry at the fake thread, so a wake-up of the queue is recorded for that task.
    w.task = thread;
    add_wait_queue(&rcu_tasks_trace.cbs_wait, &w);
    task_struct *saved = rcu_tasks_trace.kthread_ptr;
    rcu_tasks_trace.kthread_ptr = thread;
    rcu_callback_node a, b;
    call_rcu_tasks_trace(&a, nullptr);
    // The list already holds a, so this call adds b without a second wake-up.
    call_rcu_tasks_trace(&b, nullptr);
    EXPECT_EQ(wakes(), (std::vector<task_struct *>{thread}));
    EXPECT_EQ(rcu_tasks_trace.cbs_head, &a);
    EXPECT_EQ(rcu_tasks_trace.cbs_tail, &b.next);
    remove_wait_queue(&rcu_tasks_trace.cbs_wait, &w);
    // The nodes are on this stack frame; the global queue must be empty again before they go away.
    rcu_tasks_trace.cbs_head = nullptr;
    rcu_tasks_trace.cbs_tail = &rcu_tasks_trace.cbs_head;
    rcu_tasks_trace.kthread_ptr = saved;
}

TEST_F(TasksTraceTest, thread_creation_failure_warns_and_keeps_the_callbacks)
{
    // The host makes no threads.
    rcu_callback_node a;
    call_rcu_tasks_trace(&a, nullptr);
    // Creation fails here; the callback queued before must stay on the list even though no thread
    // will run it.
    rcu_spawn_tasks_kthread_generic();
    EXPECT_EQ(occurrences(seam_log(), "rcu_spawn_tasks_kthread_generic: Could not start RCU Tasks Trace "
                                      "grace-period kthread, OOM is now expected behavior"), 1) << seam_log();
    EXPECT_EQ(rcu_tasks_trace.cbs_head, &a);
    EXPECT_EQ(rcu_tasks_trace.kthread_ptr, nullptr);
    rcu_tasks_trace.cbs_head = nullptr;
    rcu_tasks_trace.cbs_tail = &rcu_tasks_trace.cbs_head;
}

} // namespace

// RCU tasks-trace: one kernel thread takes the queued callbacks, waits for
// every task found inside a read-side section to leave it, and runs them.
// Tasks are judged by inspection with interrupts masked; a task that cannot
// be judged becomes a holdout and is looked at again with a back-off.
#include <morvu/rcupdate_trace.h>
#include <morvu/rcupdate_wait.h>
#include <morvu/irq_work.h>
#include <morvu/timer.h>
#include <morvu/kthread.h>
#include <morvu/mmzone.h>
#include <morvu/err.h>
#include <morvu/moduleparam.h>
#include <morvu/init.h>
#include <morvu/jiffies.h>
#include <morvu/hardirq.h>
#include <morvu/irqflags.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include "tasks_internal.h"

// While this is 0, rcu_tasks_trace_wait() returns without blocking; both setters below store the
// same value, so their order does not matter.
constinit int rcu_scheduler_state = 0;
// Readers found inside a section and not yet out, plus 1 during a scan.
constinit atomic_t trc_readers_pending = ATOMIC_INIT(0);

namespace {

// In ticks; 0 or less turns the stall reports off. It is read afresh in each round, so a change
// through the parameter takes effect during a running grace period.
constinit int rcu_task_stall_timeout = 60000;
constinit int rcu_task_ipi_delay = 0;

constinit wait_queue trc_readers_wait = WAIT_QUEUE_INIT(trc_readers_wait);

void trc_readers_done_wake(irq_work *) { __wake_up(&trc_readers_wait, TASK_NORMAL, 1, nullptr); }
// The last reader out queues this work instead of waking the thread itself, which keeps the
// wait-queue code out of the read-side unlock.
constinit irq_work trc_readers_done_work = IRQ_WORK_INIT(trc_readers_done_wake);

} // namespace

module_param_named("rcupdate", rcu_task_stall_timeout, rcu_task_stall_timeout, int, 0644);
module_param_named("rcupdate", rcu_task_ipi_delay, rcu_task_ipi_delay, int, 0644);

// The tail points at the record's own head, so callbacks can be queued before any set-up has run.
// The null hooks and the zero divisor are filled in by rcu_tasks_trace_hooks_init(), which must
// come before the first grace period.
constinit rcu_tasks_flavour rcu_tasks_trace = {
    .cbs_head = nullptr,
    .cbs_tail = &rcu_tasks_trace.cbs_head,
    .cbs_wait = WAIT_QUEUE_INIT(rcu_tasks_trace.cbs_wait),
    .gp_sleep = 0,
    .init_fract = 0,
    .kthread_ptr = nullptr,
    .gp_func = rcu_tasks_gp_scan,
    .pregp_func = nullptr,
    .pertask_func = nullptr,
    .postscan_func = nullptr,
    .holdouts_func = nullptr,
    .postgp_func = nullptr,
    .call_func = call_rcu_tasks_trace,
    .name = "RCU Tasks Trace",
    .kname = "rcu_tasks_trace",
};

void call_rcu_tasks_trace(rcu_callback_node *node, rcu_callback_t func)
{
    rcu_tasks_flavour *rtp = &rcu_tasks_trace;
    node->next = nullptr;
    node->func = func;
    bool was_empty;
    {
        irq_save_guard g;
        // Only the callback that makes the list non-empty wakes the thread, because the thread
        // takes the whole list at once.
        was_empty = !rtp->cbs_head;
        *rtp->cbs_tail = node;
        rtp->cbs_tail = &node->next;
    }
    // Before the thread first runs it takes the list without a wake-up.
    if (was_empty && READ_ONCE(rtp->kthread_ptr))
        __wake_up(&rtp->cbs_wait, TASK_NORMAL, 1, nullptr);
}

// Both waits share one warning: there is one list and it runs in order.
static void rcu_tasks_trace_wait()
{
    static bool too_soon_warned;
    // Returns without a grace period at this stage, and warns on the first such call only.
    if (!READ_ONCE(rcu_scheduler_state)) {
        if (!too_soon_warned) {
            too_soon_warned = true;
            WARN(1, "synchronize_%s() called too soon", rcu_tasks_trace.name);
        }
        return;
    }
    static constexpr rcu_queue_fn funcs[] = {call_rcu_tasks_trace};
    rcu_gp_waiter waiter;
    __wait_rcu_gp(false, 1, funcs, &waiter);
}

void synchronize_rcu_tasks_trace() { rcu_tasks_trace_wait(); }
void rcu_barrier_tasks_trace() { rcu_tasks_trace_wait(); }

// The way out for a reader that trc_inspect_task() marked: it clears the mark and gives back the
// one count taken for it. With two marked readers the count goes 1, 2, 3 during the scan, 2 when
// trc_finish_gp() drops the scan's share, then 1 and 0 as they leave, and the last one queues the
// wake-up. The depth argument is the nesting value to store.
void rcu_read_unlock_trace_special(task_struct *t, int depth)
{
    u8 *need_report = trc_need_report(t);
    if (READ_ONCE(*need_report)) {
        WRITE_ONCE(*need_report, 0);
        WRITE_ONCE(t->trc_nesting, depth);
        if (atomic_dec_and_test(&trc_readers_pending))
            (void)irq_work_queue(&trc_readers_done_work);
    } else {
        WRITE_ONCE(t->trc_nesting, depth);
    }
}

void tasks_trace_rcu_exit_check()
{
    task_struct *t = get_current();
    // Lets trc_scan_holdouts() drop an exiting task without inspecting it again.
    WRITE_ONCE(t->trc_checked, 1);
    WARN_ON_ONCE(READ_ONCE(t->trc_nesting));
    WRITE_ONCE(t->trc_nesting, 0);
    // A mark left behind would hold the count above 0 and the grace period would never end, so its
    // count is given back here.
    if (WARN_ON_ONCE(READ_ONCE(*trc_need_report(t))))
        rcu_read_unlock_trace_special(t, 0);
}

void tasks_rcu_exit_begin() {}
void tasks_rcu_exit_end() {}

void rcu_scheduler_start() { WRITE_ONCE(rcu_scheduler_state, 2); }

static int rcu_scheduler_running_call()
{
    WRITE_ONCE(rcu_scheduler_state, 2);
    return 0;
}
core_startup_call(rcu_scheduler_running_call);

// The grace-period hooks.

void trc_prepare_gp() { atomic_set(&trc_readers_pending, 1); }

// With interrupts masked, in the inspected task's stead.
static bool trc_inspect_task(task_struct *t, void *)
{
    // Zero means outside any section and settles the task. A positive value is a reader, which is
    // counted and marked and then reports by itself. A negative value cannot be judged, so the
    // task stays unchecked and the caller makes it a holdout.
    int n = READ_ONCE(t->trc_nesting);
    WRITE_ONCE(t->trc_checked, n >= 0 ? 1 : 0);
    if (n == 0)
        return true;
    if (n < 0)
        return false;
    atomic_inc(&trc_readers_pending);
    u8 *need_report = trc_need_report(t);
    WARN_ON_ONCE(READ_ONCE(*need_report));
    WRITE_ONCE(*need_report, 1);
    return true;
}

static void trc_wait_for_one_reader(task_struct *t, list_head *holdouts)
{
    // The grace-period thread looks at itself here; it must not be inside a read-side section, or
    // it would wait for itself.
    if (t == get_current()) {
        WRITE_ONCE(t->trc_checked, 1);
        WARN_ON_ONCE(READ_ONCE(t->trc_nesting));
        return;
    }
    get_task_struct(t);
    bool settled = task_call_locked(t, trc_inspect_task, nullptr);
    put_task_struct(t);
    if (settled)
        return;
    // trc_scan_holdouts() comes back here for tasks already on the list; adding one again would
    // corrupt the list and leak a reference. The list owns the reference taken here until the task
    // is removed.
    if (list_empty(&t->trc_holdout_link)) {
        get_task_struct(t);
        list_add(&t->trc_holdout_link, holdouts);
    }
}

void trc_scan_task(task_struct *t, list_head *holdouts)
{
    if (!t)
        return;
    // Clears what an earlier grace period left, before the new inspection sets either field.
    WRITE_ONCE(*trc_need_report(t), 0);
    WRITE_ONCE(t->trc_checked, 0);
    trc_wait_for_one_reader(t, holdouts);
}

void trc_after_scan(list_head *holdouts)
{
    trc_scan_task(sched_idle_task_of(0), holdouts);
    synchronize_rcu();
}

// The header is printed for the first task of a round only. The cleared flag also tells the caller
// that at least one task was reported. In the line, 'i' is an idle task and 'N' one that still
// owes a report.
void trc_report_stalled_task(task_struct *t, bool *first_report)
{
    if (*first_report) {
        pr_err("INFO: rcu_tasks_trace detected stalls on tasks:\n");
        *first_report = false;
    }
    printk(KERN_ALERT "P%d: %c%c%c nesting: %d%c cpu: %d\n", t->pid, '.', (t->flags & PF_IDLE) ? 'i' : '.', '.',
           READ_ONCE(t->trc_nesting), READ_ONCE(*trc_need_report(t)) ? 'N' : ' ', 0);
    sched_show_task(t);
}

void trc_scan_holdouts(list_head *holdouts, bool need_report, bool *first_report)
{
    list_head *pos, *next;
    for (pos = holdouts->next; pos != holdouts; pos = next) {
        // Read before the entry can be unlinked, since list_del_init() makes it point to itself.
        next = pos->next;
        task_struct *t = container_of(pos, task_struct, trc_holdout_link);
        if (!READ_ONCE(t->trc_checked))
            trc_wait_for_one_reader(t, holdouts);
        // Read again, because the inspection just above or the task's own exit may have settled
        // it.
        if (READ_ONCE(t->trc_checked)) {
            list_del_init(&t->trc_holdout_link);
            put_task_struct(t);
        } else if (need_report) {
            trc_report_stalled_task(t, first_report);
        }
    }
    // Time ran out, yet every remaining holdout was settled in this very pass.
    if (need_report && *first_report)
        pr_err("INFO: rcu_tasks_trace detected stalls? (Late IPI?)\n");
}

// Every thread of every process, the initial task last.
void rcu_tasks_for_each_thread(void (*fn)(task_struct *t, list_head *arg), list_head *arg)
{
    list_head *pos = init_task.tasks.next;
    for (;;) {
        // The list head sits inside init_task, so coming back to the head means that only
        // init_task itself is left.
        task_struct *p = pos == &init_task.tasks ? &init_task : container_of(pos, task_struct, tasks);
        list_head *threads = &p->signal->thread_head;
        for (list_head *tp = threads->next, *tn; tp != threads; tp = tn) {
            tn = tp->next;
            fn(container_of(tp, task_struct, thread_node), arg);
        }
        if (p == &init_task)
            break;
        pos = pos->next;
    }
}

static void trc_collect_reporter(task_struct *t, list_head *reporters)
{
    // The holdout link is free for this second use: trc_finish_gp() runs only after the holdout
    // list is empty.
    if (READ_ONCE(*trc_need_report(t)) && list_empty(&t->trc_holdout_link)) {
        get_task_struct(t);
        list_add_tail(&t->trc_holdout_link, reporters);
    }
}

// Waits at most t ticks for the count to reach 0; t <= 0: no limit.
static bool trc_wait_for_readers(int t)
{
    wait_entry w;
    init_wait_entry(&w, WQ_FLAG_EXCLUSIVE);
    long left = t > 0 ? t : MAX_SCHEDULE_TIMEOUT;
    for (;;) {
        (void)prepare_to_wait_event(&trc_readers_wait, &w, TASK_IDLE);
        if (!atomic_read(&trc_readers_pending) || !left)
            break;
        // Keeps the remaining ticks, so a wake-up with the count still above 0 does not restart
        // the limit.
        left = schedule_timeout(left);
    }
    finish_wait(&trc_readers_wait, &w);
    // The count is read once more because it may reach 0 just as the time runs out.
    return !atomic_read(&trc_readers_pending);
}

void trc_finish_gp(rcu_tasks_flavour *)
{
    // Drops the 1 set by trc_prepare_gp(). Until now it kept the count above 0, so readers leaving
    // during the scan could not signal the end early.
    atomic_dec(&trc_readers_pending);
    for (;;) {
        if (!atomic_read(&trc_readers_pending))
            return;
        int t = READ_ONCE(rcu_task_stall_timeout);
        if (t <= 0) {
            (void)trc_wait_for_readers(0);
            return;
        }
        if (trc_wait_for_readers(t))
            return;
        LIST_HEAD(reporters);
        rcu_tasks_for_each_thread(trc_collect_reporter, &reporters);
        bool first_report = true;
        while (!list_empty(&reporters)) {
            task_struct *r = container_of(reporters.next, task_struct, trc_holdout_link);
            // The reader may have left since it was collected; its reference and link are released
            // either way.
            if (READ_ONCE(*trc_need_report(r)))
                trc_report_stalled_task(r, &first_report);
            list_del_init(&r->trc_holdout_link);
            put_task_struct(r);
        }
        // The count is above 0 but no marked task was found to explain it.
        if (first_report)
            pr_err("INFO: rcu_tasks_trace detected stalls? (Counter/taskslist mismatch?)\n");
        pr_err("\t%d holdouts\n", atomic_read(&trc_readers_pending));
    }
}

// The hooks are called without a null test, and init_fract must be at least 1 because it becomes a
// divisor. When the loop ends each task is settled or counted as a reader, and postgp_func waits
// for the counted ones.
void rcu_tasks_gp_scan(rcu_tasks_flavour *rtp)
{
    LIST_HEAD(holdouts);
    rtp->pregp_func();
    rcu_tasks_for_each_thread(rtp->pertask_func, &holdouts);
    rtp->postscan_func(&holdouts);

    unsigned long last_report = jiffies;
    // The cap keeps each sleep at one tick or more. Starting from 20, the sleeps grow from 100 /
    // 20 = 5 ticks to 10 at a divisor of 10 and to 100 at 1, where they stay.
    int fract = rtp->init_fract > 100 ? 100 : rtp->init_fract;
    while (!list_empty(&holdouts)) {
        (void)schedule_timeout_idle(100 / fract);
        int timeout = READ_ONCE(rcu_task_stall_timeout);
        bool need_report = timeout > 0 && time_after(jiffies, last_report + (unsigned long)timeout);
        // Moves the base on, so the next report comes a full timeout later and not on every pass.
        if (need_report)
            last_report = jiffies;
        bool first_report = true;
        WARN_ON(signal_pending(get_current()));
        rtp->holdouts_func(&holdouts, need_report, &first_report);
        if (fract > 1)
            fract--;
    }
    rtp->postgp_func(rtp);
}

static void rcu_tasks_invoke_cbs(rcu_callback_node *list)
{
    while (list) {
        rcu_callback_node *next = list->next;
        // Callbacks run with softirqs disabled, as they do from the RCU softirq, so they must not
        // sleep. The pause between two of them keeps a long list from holding the processor.
        local_bh_disable();
        list->func(list);
        local_bh_enable();
        (void)_cond_resched();
        list = next;
    }
}

// Takes the whole list, waits one grace period for it, runs it; sleeps
// while nothing is queued.
int rcu_tasks_gp_kthread(void *arg)
{
    auto *rtp = static_cast<rcu_tasks_flavour *>(arg);
    // Set before the first sleep: callbacks queued earlier are found by the first look at the
    // list, and later ones bring a wake-up.
    WRITE_ONCE(rtp->kthread_ptr, get_current());
    for (;;) {
        rcu_callback_node *list;
        {
            irq_save_guard g;
            list = rtp->cbs_head;
            rtp->cbs_head = nullptr;
            rtp->cbs_tail = &rtp->cbs_head;
        }
        if (!list) {
            wait_entry w;
            init_wait_entry(&w, 0);
            for (;;) {
                if (prepare_to_wait_event(&rtp->cbs_wait, &w, TASK_INTERRUPTIBLE))
                    break;
                // Tested after the thread has joined the wait queue, so a callback queued in
                // between is either seen here or wakes it.
                if (READ_ONCE(rtp->cbs_head))
                    break;
                schedule();
            }
            finish_wait(&rtp->cbs_wait, &w);
            // Woken with nothing queued, as by a signal; the short sleep keeps the loop from
            // spinning.
            if (!READ_ONCE(rtp->cbs_head)) {
                WARN_ON(signal_pending(get_current()));
                (void)schedule_timeout_idle(10);
            }
            continue;
        }
        // Covers just the callbacks already taken; those queued meanwhile wait for the next round
        // and a grace period of their own.
        rtp->gp_func(rtp);
        rcu_tasks_invoke_cbs(list);
        (void)schedule_timeout_idle((long)rtp->gp_sleep);
    }
    return 0;
}

void rcu_tasks_trace_hooks_init(rcu_tasks_flavour *rtp)
{
    rtp->pregp_func = trc_prepare_gp;
    rtp->pertask_func = trc_scan_task;
    rtp->postscan_func = trc_after_scan;
    rtp->holdouts_func = trc_scan_holdouts;
    rtp->postgp_func = trc_finish_gp;
    rtp->gp_sleep = 1;
    rtp->init_fract = 20;
}

// Process 1, before the early start-up calls. Without the thread the
// system goes on, and queued callbacks never run.
void rcu_spawn_tasks_kthread_generic()
{
    rcu_tasks_flavour *rtp = &rcu_tasks_trace;
    // Must precede the thread, which uses the hooks as soon as it has a callback.
    rcu_tasks_trace_hooks_init(rtp);
    task_struct *t = kthread_create_on_node(rcu_tasks_gp_kthread, rtp, NUMA_NO_NODE, "%s_kthread", rtp->kname);
    if (WARN_ONCE(IS_ERR(t), "%s: Could not start %s grace-period kthread, OOM is now expected behavior\n",
                  __func__, rtp->name))
        return;
    (void)wake_up_process(t);
}

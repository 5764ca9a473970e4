// The tasks-trace flavour of RCU: read-side sections that may sleep, each
// belonging to a task. A grace period ends once every task that was inside
// a section when it began has left it. One thread drives it.
#pragma once
#include <morvu/rcupdate.h>
#include <morvu/sched.h>

void call_rcu_tasks_trace(rcu_callback_node *node, rcu_callback_t func);
void synchronize_rcu_tasks_trace();
void rcu_barrier_tasks_trace();
// A reader leaving its outermost section while the grace-period thread
// waits for a report from it.
void rcu_read_unlock_trace_special(task_struct *t, int depth);
// Task exit: marks the task done for the current grace period.
void tasks_trace_rcu_exit_check();
void tasks_rcu_exit_begin();
void tasks_rcu_exit_end();
// 0 until the scheduler runs, 2 from then on.
extern int rcu_scheduler_state;
void rcu_scheduler_start();
void rcu_spawn_tasks_kthread_generic();

// The second byte of trc_special.
inline u8 *trc_need_report(task_struct *t) { return reinterpret_cast<u8 *>(&t->trc_special) + 1; }

// Readers: only the current task changes its depth, in one store, so the
// grace-period side never sees a depth in the middle of a change.
inline void rcu_read_lock_trace()
{
    task_struct *t = get_current();
    WRITE_ONCE(t->trc_nesting, t->trc_nesting + 1);
    barrier();
}
inline void rcu_read_unlock_trace()
{
    task_struct *t = get_current();
    barrier();
    int depth = t->trc_nesting - 1;
    if (depth == 0 && READ_ONCE(t->trc_special))
        rcu_read_unlock_trace_special(t, 0);
    else
        WRITE_ONCE(t->trc_nesting, depth);
}

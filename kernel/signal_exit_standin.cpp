// Stand-ins for the signal, task-work, timer and futex calls of exit and of
// kthreadd, until their owners exist.
#include <morvu/sched.h>
#include <morvu/irqflags.h>

void task_work_run();

void exit_signals_mark(task_struct *tsk) { tsk->flags |= PF_EXITING; }

// SIGKILL to every other thread of the group, each woken from a sleep that
// a fatal signal breaks.
int kill_other_threads(task_struct *p)
{
    int count = 0;
    signal_group *sig = p->signal;
    sig->group_stop_count = 0;
    task_struct *t;
    list_for_each_entry(t, &sig->thread_head, thread_node) {
        if (t == p)
            continue;
        count++;
        if (t->exit_state)
            continue;
        t->pending.signal |= sigmask64(SIGKILL);
        task_flag_set(t, TIF_SIGPENDING_MASK);
        (void)wake_up_state(t, TASK_INTERRUPTIBLE | TASK_WAKEKILL);
    }
    return count;
}

// Every action ignored and nothing left pending.
void signals_ignore_all(task_struct *t)
{
    irq_save_guard irq;
    for (auto &ka : t->sighand->action) {
        ka.handler = 1;
        ka.flags = 0;
        ka.mask = 0;
    }
    t->pending.signal = 0;
    t->signal->shared_pending.signal = 0;
    task_flag_clear(t, TIF_SIGPENDING_MASK);
}

void task_callbacks_run() { task_work_run(); }

// No POSIX timers can be created yet.
void posix_timers_delete_all(task_struct *) {}

// The futex exit states are not tracked yet: only the final one is set.
void futex_exit_state_dead_recursive(task_struct *tsk) { tsk->futex_state = 2; }

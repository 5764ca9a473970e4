// Process exit services built so far: the single-waiter slot.
#include <morvu/rcuwait.h>
#include <morvu/sched.h>
#include <morvu/pid.h>
#include <morvu/pidfd.h>
#include <morvu/pid_wait.h>
#include <morvu/irqflags.h>
#include <morvu/rcupdate.h>

// Wakes the task parked in a single-waiter slot, tells whether a thread group or process group has
// come to its end, and drops task references in a way RCU readers can live with. The process group
// tests all go through any_pid_task, which takes no lock, so the tasks linked to the pid must stay
// put while it runs; current_pgrp_is_orphaned holds interrupts off for that.
bool rcuwait_wake_up(rcuwait *w)
{
    task_struct *t = READ_ONCE(w->task);
    return t && wake_up_process(t);
}

bool thread_group_exited(pid_object *pid)
{
    rcu_read_lock();
    task_struct *task = pid_task(pid, PIDTYPE_PID);
    // A leader can be a zombie while its threads still run, so its state alone is not enough: the
    // group's count must be down to the leader itself.
    bool exited = !task || (READ_ONCE(task->exit_state) && task->signal->nr_threads == 1);
    rcu_read_unlock();
    return exited;
}

static void task_put_rcu_cb(rcu_callback_node *rhp) { put_task_struct(container_of(rhp, task_struct, rcu)); }

void task_rcu_user_put(task_struct *t)
{
    // Readers under rcu_read_lock may still hold a plain pointer, so the last drop waits for a
    // grace period.
    if (atomic_dec_and_test(&t->rcu_users))
        call_rcu(&t->rcu, task_put_rcu_cb);
}

// Orphaned process groups: no member has a parent in another group of the
// same session.

static bool thread_group_empty(const task_struct *p) { return list_empty(&p->thread_group); }
static pid_object *task_pgrp(const task_struct *t) { return t->signal->pids[PIDTYPE_PGID]; }
static pid_object *task_session(const task_struct *t) { return t->signal->pids[PIDTYPE_SID]; }
static bool is_global_init(const task_struct *t) { return t->tgid == 1; }
constexpr unsigned int SIGNAL_STOP_STOPPED = 0x1;

template <typename F> static bool any_pid_task(pid_object *pid, int type, F fn)
{
    if (!pid)
        return false;
    for (hlist_node *n = pid->tasks[type].first; n; n = n->next) {
        // The node is element number type of the task's pid_links array, so stepping back type
        // entries reaches element 0, whose offset leads to the task.
        auto *t = reinterpret_cast<task_struct *>(reinterpret_cast<char *>(n - type) - offsetof(task_struct, pid_links));
        if (fn(t))
            return true;
    }
    return false;
}

bool will_become_orphaned_pgrp(pid_object *pgrp, const task_struct *ignored)
{
    return !any_pid_task(pgrp, PIDTYPE_PGID, [&](task_struct *p) {
        if (p == ignored || (p->exit_state && thread_group_empty(p)) || is_global_init(p->real_parent))
            return false;
        return task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p);
    });
}

bool has_stopped_jobs(pid_object *pgrp)
{
    return any_pid_task(pgrp, PIDTYPE_PGID, [](task_struct *p) { return p->signal->flags & SIGNAL_STOP_STOPPED; });
}

bool current_pgrp_is_orphaned(void)
{
    irq_save_guard irq;
    return will_become_orphaned_pgrp(task_pgrp(get_current()), nullptr);
}


// Process exit services built so far: the single-waiter slot.
#include <morvu/rcuwait.h>
#include <morvu/sched.h>
#include <morvu/pid.h>
#include <morvu/pidfd.h>

bool rcuwait_wake_up(rcuwait *w)
{
    task_struct *t = READ_ONCE(w->task);
    return t && wake_up_process(t);
}

bool thread_group_exited(pid_object *pid)
{
    rcu_read_lock();
    task_struct *task = pid_task(pid, PIDTYPE_PID);
    bool exited = !task || (READ_ONCE(task->exit_state) && task->signal->nr_threads == 1);
    rcu_read_unlock();
    return exited;
}

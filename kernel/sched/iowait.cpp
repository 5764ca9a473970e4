// Sleeping on behalf of I/O: the task counts in the run queue's I/O-wait
// count while it sleeps, and its plugged block requests go out first.
#include "sched.h"
#include <morvu/timer.h>

bool iowait_sleep_prepare()
{
    task_struct *curr = get_current();
    bool old = curr->sched_io_flags & SCHED_IO_IN_IOWAIT_BIT;
    curr->sched_io_flags |= SCHED_IO_IN_IOWAIT_BIT;
    if (curr->plug && blk_plug_has_work(curr->plug))
        blk_plug_flush_list(curr->plug, true);
    return old;
}

void iowait_sleep_finish(bool old)
{
    task_struct *curr = get_current();
    if (old)
        curr->sched_io_flags |= SCHED_IO_IN_IOWAIT_BIT;
    else
        curr->sched_io_flags &= ~SCHED_IO_IN_IOWAIT_BIT;
}

void __sched io_schedule()
{
    bool token = iowait_sleep_prepare();
    schedule();
    iowait_sleep_finish(token);
}

long __sched io_schedule_timeout(long timeout)
{
    bool token = iowait_sleep_prepare();
    long ret = schedule_timeout(timeout);
    iowait_sleep_finish(token);
    return ret;
}

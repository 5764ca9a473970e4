// Until the timer wheel exists no timer can end a sleep: a sleep without a
// limit is a plain schedule(); a limited one keeps the task queued in its
// sleep state and offers the processor until a wake-up sets it running or
// the tick counter passes the deadline.
#include <morvu/sched.h>
#include <morvu/jiffies.h>

long __sched schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    task_struct *curr = get_current();
    unsigned long expire = jiffies + (timeout > 0 ? (unsigned long)timeout : 0);
    while (READ_ONCE(curr->state) != TASK_RUNNING && time_before(jiffies, expire)) {
        task_flag_set(curr, TIF_NEED_RESCHED_MASK);
        (void)_cond_resched();
    }
    set_current_state(TASK_RUNNING);
    long left = (long)(expire - jiffies);
    return left > 0 ? left : 0;
}

// Uninterruptible and not counted as load.
long __sched schedule_timeout_idle(long timeout)
{
    set_current_state(TASK_IDLE);
    return schedule_timeout(timeout);
}

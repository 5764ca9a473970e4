// Without the timer wheel a sleep with a time-out cannot be woken by its
// timer: it does not sleep, the task runs on and the time-out counts as
// elapsed.
#include <morvu/sched.h>

long schedule_timeout(long)
{
    set_current_state(TASK_RUNNING);
    return 0;
}

// Process exit services built so far: the single-waiter slot.
#include <morvu/rcuwait.h>
#include <morvu/sched.h>

bool rcuwait_wake_up(rcuwait *w)
{
    task_struct *t = READ_ONCE(w->task);
    return t && wake_up_process(t);
}

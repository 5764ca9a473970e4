// Stand-in for the end of a task after an oops: the boot task is the only
// task, and it is the idle task, so ending it stops the system.
#include <morvu/exit_standin.h>
#include <morvu/panic.h>
#include <morvu/preempt.h>

void die_after_oops(int)
{
    if (in_interrupt())
        panic("Aiee, killing interrupt handler!");
    panic("Attempted to kill the idle task!");
}

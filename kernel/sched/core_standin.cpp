// Stand-in for the scheduler: only the boot task exists.
extern "C" void schedule();
extern "C" void schedule() {}

// Only the boot task exists, so there is nothing to wake or to yield to.
#include <morvu/sched.h>
int wake_up_process(task_struct *) { return 0; }
void yield() {}

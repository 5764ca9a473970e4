// Stand-in for the timer call of exit, until its owner exists.
#include <morvu/sched.h>

// No POSIX timers can be created yet.
void posix_timers_delete_all(task_struct *) {}

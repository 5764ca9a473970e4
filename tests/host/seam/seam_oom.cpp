// The host has no process list for the out-of-memory killer to walk: no
// task is ever eligible, and no score is ever computed.
#include <morvu/oom.h>
#include <morvu/sched.h>

constinit DEFINE_MUTEX(oom_global_mutex);
bool oom_select_and_kill(oom_control *) { return false; }
long oom_task_badness(task_struct *, unsigned long) { return LONG_MIN; }

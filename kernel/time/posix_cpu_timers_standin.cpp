// Stand-in for the POSIX CPU-time timers until they exist: no timer can be
// armed, so the tick has none to check.
#include "time_internal.h"

void cpu_timers_tick_check() {}

// No CPU-time expiry is armed yet, so a new CPU limit has nothing to move.
struct task_struct;
void cpu_rlimit_timer_update(task_struct *, u64) {}

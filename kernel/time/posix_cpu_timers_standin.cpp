// Stand-in for the POSIX CPU-time timers until they exist: no timer can be
// armed, so the tick has none to check.
#include "time_internal.h"

void cpu_timers_tick_check() {}

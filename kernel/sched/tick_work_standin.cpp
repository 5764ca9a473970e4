// Stand-in for the scheduler's per-tick calls until the scheduler exists:
// there is one task and nothing to charge or balance.
#include "../time/time_internal.h"

void tick_cputime_account(task_struct *, int) {}
void sched_tick() {}
void load_average_update() {}

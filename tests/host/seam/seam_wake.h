// Test-side record of the wake-ups the sleeping primitives ask of the
// scheduler: every call of default_wake_function, wake_up_process,
// wake_up_state and each task on a wake list that wakeq_wake_all wakes, in
// order, with the state mask and the scheduler's answer. The calls still go
// to the real scheduler (linker --wrap).
#pragma once
#include <morvu/types.h>

struct task_struct;

struct seam_wake_call {
    task_struct *task;
    unsigned int mode;
    int woken;  // the scheduler's result; -1 for a wake-list entry
};

void seam_wake_log_clear();
int seam_wake_count();
const seam_wake_call *seam_wake_at(int i);

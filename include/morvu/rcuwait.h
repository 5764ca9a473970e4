// A slot for one waiting task, woken by whoever changes what it waits for.
#pragma once
#include <morvu/compiler.h>

struct task_struct;

struct rcuwait {
    task_struct *task;
};

// Wakes the task in the slot, if any; returns whether one was woken.
bool rcuwait_wake_up(rcuwait *w);

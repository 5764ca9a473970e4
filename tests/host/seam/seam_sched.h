// Test-side controls of the host stand-ins for the scheduler's machine
// services: the clock, the switch and the idle hook.
#pragma once
#include <morvu/types.h>

struct task_struct;

// What sched_clock() returns, ns (seam_printk.cpp).
extern u64 seam_sched_clock_ns;
// Added to it after every read: a clock that moves while code runs.
extern u64 seam_sched_clock_step_ns;
// Switches done through ppc_switch_to, and the last pair.
extern unsigned long seam_switches;
extern task_struct *seam_switch_prev, *seam_switch_next;
// Calls of the architecture's idle step; a hook may run inside it.
extern unsigned long seam_idle_calls;
extern void (*seam_idle_hook)();
// The capability answer of capable().
extern bool seam_capable;

// Test-side controls of the host stand-ins for the time code's machine
// services: the board clock, the irq-work self-interrupt and the frame of
// the interrupt being handled.
#pragma once
#include <morvu/types.h>
#include <morvu/ktime.h>

struct pt_regs;

// What ppc_read_persistent_clock() answers.
extern timespec64 seam_persistent_clock;
// Calls of ppc_raise_irq_work().
extern unsigned long seam_irq_work_raises;

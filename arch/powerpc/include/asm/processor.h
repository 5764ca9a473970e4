// The processor part of a task, reached through SPRG3 by exception entry.
#pragma once
#include <morvu/types.h>

struct pt_regs;

struct thread_struct {
    unsigned long kernel_sp;
    pt_regs *regs;
    unsigned long exc_scratch[8] __attribute__((aligned(32)));
    unsigned long page_dir;
    unsigned long kernel_sp_limit;
};

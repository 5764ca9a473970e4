// The task descriptor. Only what the boot path needs so far; the process
// core fills in the rest.
#pragma once
#include <morvu/types.h>
#include <asm/processor.h>

struct task_struct {
    volatile long state;
    void *stack;
    unsigned int flags;
    char comm[16];
    // The processor part stays last: exception entry reaches it through SPRG3.
    thread_struct thread;
};

extern task_struct init_task;
extern unsigned long init_stack[];

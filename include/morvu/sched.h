// The task descriptor. Only what the boot path needs so far; the process
// core fills in the rest.
#pragma once
#include <morvu/types.h>
#include <asm/processor.h>

// Thread flags read by the exception exits.
constexpr unsigned long TIF_NEED_RESCHED_MASK = 0x4;
constexpr unsigned long TIF_USER_WORK_MASK = 0x606e;
constexpr unsigned long TIF_RESTOREALL_MASK = 0x800;
constexpr unsigned long TIF_NOERROR_MASK = 0x1000;
constexpr unsigned long TIF_EMULATE_STACK_STORE_MASK = 0x10000;
// Local flags set by the idle code.
constexpr unsigned long TLF_NAPPING = 0x1;
constexpr unsigned long TLF_SLEEPING = 0x2;

struct task_struct {
    volatile long state;
    void *stack;
    unsigned int flags;
    unsigned long thread_flags;
    unsigned long local_flags;
    char comm[16];
    // The processor part stays last: exception entry reaches it through SPRG3.
    thread_struct thread;
};

extern task_struct init_task;
extern unsigned long init_stack[];

// Makes a sleeping task runnable; 1 when it was asleep.
int wake_up_process(task_struct *p);
// Lets another runnable task of the same class run first.
void yield();

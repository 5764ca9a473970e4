// Kernel threads for the scheduler's in-kernel cases. The boot task runs
// the cases and is the idle task: it waits by running the idle loop.
#pragma once
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/compiler.h>
#include <morvu/pid_standin.h>
#include <morvu/vm_standin.h>

inline unsigned long tb()
{
    unsigned long v;
    asm volatile("mftb %0" : "=r"(v));
    return v;
}

// Guest instructions per operation: the time base runs at 400 MHz and an
// instruction takes 1 ns under -icount shift=0.
inline unsigned long per_op(unsigned long ticks, unsigned long ops) { return ticks * 5 / 2 / ops; }

// Idles until the threads of a case are done.
inline void idle_until(int *done, int count)
{
    while (READ_ONCE(*done) < count)
        idle_loop_run();
    // Records of the threads that exited go back now, not in later cases.
    rcu_standin_quiescent();
}

inline void mark_done(int *done) { WRITE_ONCE(*done, READ_ONCE(*done) + 1); }

inline task_struct *thread_start(int (*fn)(void *), void *arg, const char *name)
{
    int pid = start_kernel_thread_fn(fn, arg, 0);
    if (pid < 0)
        return nullptr;
    task_struct *t = task_lookup_by_vnr(pid);
    if (t)
        (void)strscpy_pad(t->comm, name, sizeof(t->comm));
    return t;
}

inline bool asleep(const task_struct *t) { return !READ_ONCE(t->on_rq) && t->state != TASK_RUNNING; }

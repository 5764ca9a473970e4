// Kernel threads as the other parties of in-kernel cases. Process 1 runs
// the cases: it waits asleep, so the threads have the processor to
// themselves; a case's thread that counts itself done wakes it.
#pragma once
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/pid.h>
#include <morvu/signal.h>
#include <morvu/timer.h>
#include "ktest_rcu.h"

namespace ktest {

// Process 1 ignores SIGCHLD while the cases run; a case that waits for a
// child of its own restores the default for its length.
class chld_default {
public:
    chld_default() : ka_(get_current()->sighand->action[SIGCHLD - 1]), saved_(ka_.handler) { ka_.handler = 0; }
    ~chld_default() { ka_.handler = saved_; }
    chld_default(const chld_default &) = delete;

private:
    k_sigaction &ka_;
    unsigned long saved_;
};

inline unsigned long tb()
{
    unsigned long v;
    asm volatile("mftb %0" : "=r"(v));
    return v;
}

// Guest instructions under -icount shift=0: the time base gains one tick
// per 2.5 instructions.
inline unsigned long per_op(unsigned long ticks, unsigned long ops) { return ticks * 5 / 2 / ops; }

// The cheapest of batches runs of rounds calls of op, per call: the other
// runs carry the interrupts and cold caches.
template <typename F> unsigned long smallest_per_op(unsigned batches, unsigned rounds, F &&op)
{
    unsigned long best = ~0ul;
    for (unsigned n = 0; n < batches; n++) {
        const unsigned long t0 = tb();
        for (unsigned i = 0; i < rounds; i++)
            op();
        const unsigned long t = tb() - t0;
        if (t < best)
            best = t;
    }
    return per_op(best, rounds);
}

// The task running the cases while it waits for a case's threads.
inline constinit task_struct *case_waiter = nullptr;

// One step of waiting: the idle task runs its loop, any other task sleeps
// for up to ticks, or until a case's thread counts itself done.
inline void wait_step(long ticks = 1)
{
    task_struct *self = get_current();
    if (task_is_idle_thread(self)) {
        idle_loop_run();
        return;
    }
    WRITE_ONCE(case_waiter, self);
    set_current_state(TASK_UNINTERRUPTIBLE);
    (void)schedule_timeout(ticks);
    WRITE_ONCE(case_waiter, nullptr);
}

// Waits until the threads of a case have counted themselves done.
inline void idle_until(int *done, int count)
{
    // Woken by mark_done: a long sleep keeps the waiter off the run queue
    // while the threads run.
    while (READ_ONCE(*done) < count)
        wait_step(HZ / 10);
    // Records of the threads that exited go back now, not in later cases.
    rcu_flush();
}

inline void mark_done(int *done)
{
    WRITE_ONCE(*done, READ_ONCE(*done) + 1);
    if (task_struct *w = READ_ONCE(case_waiter))
        wake_up_process(w);
}

inline task_struct *thread_start(int (*fn)(void *), void *arg, const char *name)
{
    // Process 1 ignores SIGCHLD while the cases run, so these are reaped as they exit.
    int pid = start_kernel_thread_fn(fn, arg, SIGCHLD);
    if (pid < 0)
        return nullptr;
    task_struct *t = task_lookup_by_vnr(pid);
    if (t)
        (void)strscpy_pad(t->comm, name, sizeof(t->comm));
    return t;
}

// Off the run queue in a sleep state.
inline bool asleep(const task_struct *t) { return !READ_ONCE(t->on_rq) && READ_ONCE(t->state) != TASK_RUNNING; }

// Waits until the task sleeps.
inline void idle_until_asleep(const task_struct *t)
{
    while (!asleep(t))
        wait_step();
}

// Yields until the task sleeps; for threads that wait on other threads.
inline void yield_until_asleep(const task_struct *t)
{
    while (!asleep(t))
        yield();
}

// Signals are simulated: the pending flag and the signal, alone, in the
// task's own set.
inline void signal_set(task_struct *t, int sig)
{
    t->pending.signal = sigmask64(sig);
    task_flag_set(t, TIF_SIGPENDING_MASK);
}
inline void signal_clear(task_struct *t)
{
    t->pending.signal = 0;
    task_flag_clear(t, TIF_SIGPENDING_MASK);
}

// While in scope the running case has a (never run) handler for sig, so a
// signal the code under test sends is queued rather than dropped.
struct signal_accepted {
    int sig;
    unsigned long old;
    explicit signal_accepted(int s) : sig(s), old(get_current()->sighand->action[s - 1].handler)
    {
        kernel_sigaction(s, 0x10000000);
    }
    ~signal_accepted() { kernel_sigaction(sig, old); }
};

} // namespace ktest

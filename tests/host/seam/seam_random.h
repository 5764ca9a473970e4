// Test-side controls of the services the entropy pool, the fast generator
// and the hardware-random core take from subsystems that do not exist yet
// (interrupts, timers, the scheduler and kernel threads, signals). User
// memory and iterators are the real ones, over the user-memory seam.
#pragma once
#include <morvu/types.h>
#include "seam_uaccess.h"

struct wheel_timer;

// Back to the defaults: no timers armed, time base counting from 1 in
// steps of 7, process context, every capability, no signal, no fault.
void seam_random_reset();

// Each read of the time base returns the next value of start, start +
// step, ... (wrapping); a zero is returned as such (the reader retries).
void seam_set_time_base(u32 start, u32 step);
u32 seam_time_base_reads();

void seam_set_hardirq(bool on);
// The interrupted address the interrupt frame reports; 0 for no frame.
void seam_set_irq_frame(unsigned long ip);

// Timers: fire those due at the current jiffy (as the tick would).
int seam_timers_fire_due();
int seam_timers_armed();
bool seam_timer_is_armed(const wheel_timer *t);

void seam_set_uptime(s64 seconds);

// schedule() advances jiffies by one and fires due timers when on.
void seam_set_schedule_ticks(bool on);
long seam_schedule_calls();
long seam_cond_resched_calls();
long seam_last_sleep_timeout();
void seam_set_signal_pending(bool on);
// A signal arrives after n more calls of schedule()/cond_resched(); -1 off.
void seam_signal_after(long n);
void seam_set_kthread_should_stop(bool on);
void seam_set_capable(bool on);

// Kernel threads run only when a test says: seam_kthread_run() runs the
// thread's function now, until it returns; kthread_stop() runs what is
// left with the stop request set. Creation fails while the flag is set.
struct task_struct;
void seam_kthread_fail_create(bool on);
int seam_kthreads_created();
task_struct *seam_kthread_last();
bool seam_kthread_stopped(task_struct *t);
int seam_kthread_run(task_struct *t);
// An interruptible lock acquisition fails while on.
void seam_set_lock_interrupted(bool on);

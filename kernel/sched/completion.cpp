// Completions: a count of done signals and a simple wait queue. The
// interrupt mask is the lock, since complete runs from interrupt handlers.
#include <morvu/completion.h>
#include <morvu/sched.h>
#include <morvu/timer.h>
#include <morvu/irqflags.h>
#include <morvu/errno.h>

void complete(completion_event *x)
{
    irq_save_guard irq;
    if (x->done != COMPLETION_ALL_DONE)
        x->done++;
    swake_up_locked(&x->wait);
}

void complete_all(completion_event *x)
{
    irq_save_guard irq;
    x->done = COMPLETION_ALL_DONE;
    swait_wake_all_locked(&x->wait);
}

bool try_wait_for_completion(completion_event *x)
{
    if (!READ_ONCE(x->done))
        return false;
    irq_save_guard irq;
    if (!x->done)
        return false;
    if (x->done != COMPLETION_ALL_DONE)
        x->done--;
    return true;
}

bool completion_done(completion_event *x)
{
    if (!READ_ONCE(x->done))
        return false;
    // A complete running on an interrupt path has finished once we get in.
    irq_save_guard irq;
    return true;
}

namespace {

// Runs with interrupts enabled and returns with them enabled. The result is
// the time left (at least 1) once done, 0 after the time ran out, or
// -ERESTARTSYS when a signal broke the state.
long __sched completion_wait_common(completion_event *x, long timeout, long (*sleep)(long), unsigned int state)
{
    arch_local_irq_disable();
    if (!x->done) {
        swait_entry wait;
        init_swait_entry(&wait);
        // No time at all: nothing to sleep for.
        while (timeout) {
            if (signal_pending_state(state, get_current())) {
                timeout = -ERESTARTSYS;
                break;
            }
            swait_prepare_locked(&x->wait, &wait);
            set_current_state(state);
            arch_local_irq_enable();
            timeout = sleep(timeout);
            arch_local_irq_disable();
            if (x->done)
                break;
        }
        swait_finish_locked(&x->wait, &wait);
        if (!x->done) {
            arch_local_irq_enable();
            return timeout;
        }
    }
    if (x->done != COMPLETION_ALL_DONE)
        x->done--;
    arch_local_irq_enable();
    return timeout ? timeout : 1;
}

long wait_plain(completion_event *x, long timeout, unsigned int state)
{
    return completion_wait_common(x, timeout, schedule_timeout, state);
}

long wait_io(completion_event *x, long timeout, unsigned int state)
{
    return completion_wait_common(x, timeout, io_schedule_timeout, state);
}

long timeout_arg(unsigned long timeout)
{
    return timeout > (unsigned long)MAX_SCHEDULE_TIMEOUT ? MAX_SCHEDULE_TIMEOUT : (long)timeout;
}

} // namespace

void __sched wait_for_completion(completion_event *x) { wait_plain(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE); }

void __sched wait_for_completion_io(completion_event *x) { wait_io(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE); }

unsigned long __sched wait_for_completion_timeout(completion_event *x, unsigned long timeout)
{
    return (unsigned long)wait_plain(x, timeout_arg(timeout), TASK_UNINTERRUPTIBLE);
}

unsigned long __sched wait_for_completion_io_timeout(completion_event *x, unsigned long timeout)
{
    return (unsigned long)wait_io(x, timeout_arg(timeout), TASK_UNINTERRUPTIBLE);
}

int __sched wait_for_completion_interruptible(completion_event *x)
{
    return wait_plain(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE) == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

long __sched wait_for_completion_interruptible_timeout(completion_event *x, unsigned long timeout)
{
    return wait_plain(x, timeout_arg(timeout), TASK_INTERRUPTIBLE);
}

int __sched wait_for_completion_killable(completion_event *x)
{
    return wait_plain(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE) == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

long __sched wait_for_completion_killable_timeout(completion_event *x, unsigned long timeout)
{
    return wait_plain(x, timeout_arg(timeout), TASK_KILLABLE);
}

// Counting semaphores. Changes run with interrupts masked; a sleeper waits
// for the releaser to hand it a unit, so a task calling down between the up
// and the sleeper's wake-up cannot take that unit.
#include <morvu/semaphore.h>
#include <morvu/sched.h>
#include <morvu/timer.h>
#include <morvu/irqflags.h>
#include <morvu/errno.h>

namespace {

// Called and returns with interrupts masked.
int __sched count_sem_wait_slow(count_sem *s, unsigned int state, long timeout)
{
    task_struct *curr = get_current();
    count_sem_waiter w = {{}, curr, false};
    list_add_tail(&w.link, &s->waiters);
    for (;;) {
        if (signal_pending_state(state, curr)) {
            list_del(&w.link);
            return -EINTR;
        }
        if (timeout <= 0) {
            list_del(&w.link);
            return -ETIME;
        }
        set_current_state(state);
        arch_local_irq_enable();
        timeout = schedule_timeout(timeout);
        arch_local_irq_disable();
        if (w.up)
            return 0;
    }
}

void count_sem_hand_over(count_sem *s)
{
    count_sem_waiter *w = list_first_entry(&s->waiters, count_sem_waiter, link);
    list_del(&w->link);
    w->up = true;
    wake_up_process(w->task);
}

int down_common(count_sem *s, unsigned int state, long timeout)
{
    irq_save_guard irq;
    if (likely(s->count)) {
        s->count--;
        return 0;
    }
    return count_sem_wait_slow(s, state, timeout);
}

} // namespace

void __sched down(count_sem *s) { (void)down_common(s, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

int __sched down_interruptible(count_sem *s) { return down_common(s, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

int __sched down_killable(count_sem *s) { return down_common(s, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT); }

int __sched down_timeout(count_sem *s, long timeout) { return down_common(s, TASK_UNINTERRUPTIBLE, timeout); }

int down_trylock(count_sem *s)
{
    irq_save_guard irq;
    int count = (int)s->count - 1;
    if (count < 0)
        return 1;
    s->count = (unsigned int)count;
    return 0;
}

void up(count_sem *s)
{
    irq_save_guard irq;
    if (likely(list_empty(&s->waiters)))
        s->count++;
    else
        count_sem_hand_over(s);
}

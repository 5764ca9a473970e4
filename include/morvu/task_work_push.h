// The push of task_callback_queue, in line for callers on a hot path that
// set their own notice (the final release of a file).
#pragma once
#include <morvu/task_work.h>
#include <morvu/sched.h>
#include <morvu/atomic.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>

// The mark an exited task's list holds: no work is taken after it. Its link
// is itself, never followed.
extern callback_head task_works_exited;

// Pushes the work newest first: 0, or -ESRCH once the task has exited.
// Ordered as a full barrier each side.
__always_inline int task_callback_push(task_struct *task, callback_head *work)
{
    smp_mb();
    callback_head *head = __atomic_load_n(&task->task_works, __ATOMIC_RELAXED);
    do {
        if (head == &task_works_exited)
            return -ESRCH;
        work->next = head;
    } while (!__atomic_compare_exchange_n(&task->task_works, &head, work, false, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
    smp_mb();
    return 0;
}

// The offer to reschedule after each callback, its call taken only when a
// reschedule is pending (the call tests nothing else that could differ).
__always_inline void task_callback_resched_offer()
{
    if (unlikely(need_resched()))
        (void)cond_resched();
}

// task_callbacks_run for the current task, in line where the way back to
// user mode takes it: one queued callback (a deferred file release) is
// detached and run here; an empty list, the exited mark (whose link is not
// empty), more than one callback or work queued meanwhile go through the
// general run.
__always_inline void task_callbacks_run_inline(task_struct *task)
{
    unsigned long flags = arch_local_irq_save();
    callback_head *work = task->task_works;
    if (unlikely(!work || work->next)) {
        arch_local_irq_restore(flags);
        task_callbacks_run();
        return;
    }
    task->task_works = nullptr;
    arch_local_irq_restore(flags);
    work->func(work);
    task_callback_resched_offer();
    if (likely(!READ_ONCE(task->task_works)) && likely(!(task->flags & PF_EXITING)))
        return;
    task_callbacks_run();
}

// The push of task_callback_queue, in line for callers on a hot path that
// set their own notice (the final release of a file).
#pragma once
#include <morvu/task_work.h>
#include <morvu/sched.h>
#include <morvu/atomic.h>
#include <morvu/errno.h>

// The mark an exited task's list holds: no work is taken after it.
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

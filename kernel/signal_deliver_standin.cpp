// Stand-in for signal delivery: no task installs handlers yet, so there is
// never a signal to deliver. Task work runs in the order it was queued.
#include <morvu/signal_deliver_standin.h>
#include <morvu/sched.h>
#include <morvu/irqflags.h>

bool signal_get_deliverable(ksignal *) { return false; }

void task_work_add(task_struct *task, callback_head *work)
{
    {
        irq_save_guard irq;
        callback_head **tail = &task->task_works;
        while (*tail)
            tail = &(*tail)->next;
        work->next = nullptr;
        *tail = work;
    }
    task_flag_set(task, TIF_NOTIFY_RESUME_MASK);
}

void task_work_run()
{
    task_struct *curr = get_current();
    for (;;) {
        callback_head *work;
        {
            irq_save_guard irq;
            work = curr->task_works;
            curr->task_works = nullptr;
        }
        if (!work)
            return;
        while (work) {
            callback_head *next = work->next;
            work->func(work);
            work = next;
        }
    }
}

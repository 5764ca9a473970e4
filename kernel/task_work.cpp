// Task work: a list of callbacks pushed by anyone, run by the task itself.
// An exited task's list holds a mark that refuses further work.
#include <morvu/task_work_push.h>
#include <morvu/sched.h>
#include <morvu/irqflags.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

namespace {

void exited_mark_fn(callback_head *) {}

} // namespace

// Its link points at itself: nothing follows it (no work is pushed after it),
// and the run on the way out, testing for a second callback, sends it to the
// general run without a test of its own.
constinit callback_head task_works_exited = {&task_works_exited, exited_mark_fn};

int task_callback_queue(task_struct *task, callback_head *work, int notify)
{
    // The barriers each side are, on the kernel's one processor, the
    // compiler's alone.
    if (int err = task_callback_push(task, work))
        return err;
    switch (notify) {
    case TWA_NONE:
        break;
    case TWA_RESUME:
        task_flag_set(task, TIF_NOTIFY_RESUME_MASK);
        break;
    case TWA_SIGNAL:
        if (!task_flag_test(task, TIF_NOTIFY_SIGNAL_MASK)) {
            task_flag_set(task, TIF_NOTIFY_SIGNAL_MASK);
            wake_up_state(task, TASK_INTERRUPTIBLE);
        }
        break;
    default:
        WARN_ON_ONCE(1);
        break;
    }
    return 0;
}

callback_head *task_callback_cancel_matching(task_struct *task, bool (*match)(callback_head *, void *), void *data)
{
    irq_save_guard irq;
    callback_head **pprev = &task->task_works;
    for (callback_head *work = *pprev; work && work != &task_works_exited; work = *pprev) {
        if (match(work, data)) {
            *pprev = work->next;
            return work;
        }
        pprev = &work->next;
    }
    return nullptr;
}

static bool match_func(callback_head *work, void *data)
{
    return reinterpret_cast<void *>(work->func) == data;
}

callback_head *task_callback_cancel(task_struct *task, void (*func)(callback_head *))
{
    return task_callback_cancel_matching(task, match_func, reinterpret_cast<void *>(func));
}

void task_callbacks_run()
{
    task_struct *task = get_current();
    for (;;) {
        callback_head *work;
        {
            irq_save_guard irq;
            work = task->task_works;
            if (work == &task_works_exited)
                return;
            task->task_works = !work && (task->flags & PF_EXITING) ? &task_works_exited : nullptr;
        }
        if (!work)
            return;
        while (work) {
            callback_head *next = work->next;
            work->func(work);
            work = next;
            task_callback_resched_offer();
        }
        // Nothing queued meanwhile and no exit to mark: the common end,
        // without the masked look (a later push raises its own notice).
        if (likely(!READ_ONCE(task->task_works)) && !(task->flags & PF_EXITING))
            return;
    }
}

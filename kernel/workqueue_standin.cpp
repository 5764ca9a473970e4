// One queue of deferred work run by hand until the worker threads exist.
#include <morvu/workqueue.h>
#include <morvu/irqflags.h>
#include <morvu/kernel.h>

namespace {
constinit list_head pending_work = { &pending_work, &pending_work };
} // namespace

bool queue_work_on(int, workqueue_struct *, work_struct *work) { return schedule_work(work); }

// Still queued: taken off and run here.
bool flush_work(work_struct *work)
{
    if (!cancel_work_sync(work))
        return false;
    work->func(work);
    return true;
}

bool schedule_work(work_struct *work)
{
    irq_save_guard g;
    if (work->pending)
        return false;
    work->pending = 1;
    list_add_tail(&work->entry, &pending_work);
    return true;
}

bool cancel_work_sync(work_struct *work)
{
    irq_save_guard g;
    if (!work->pending)
        return false;
    list_del_init(&work->entry);
    work->pending = 0;
    return true;
}

unsigned int workqueue_standin_run()
{
    unsigned int ran = 0;
    // Only what is queued now runs: an item that queues itself again (a
    // retry after a failure) waits for the next call instead of spinning.
    LIST_HEAD(batch);
    {
        irq_save_guard g;
        list_splice_init(&pending_work, &batch);
    }
    for (;;) {
        work_struct *work;
        {
            irq_save_guard g;
            if (list_empty(&batch))
                break;
            work = container_of(batch.next, work_struct, entry);
            list_del_init(&work->entry);
            work->pending = 0;
        }
        work->func(work);
        ran++;
    }
    return ran;
}

// No worker pools exist, so no task is a worker the pool must track.
struct task_struct;
void worker_note_sleeping(task_struct *) {}
void worker_mark_running(task_struct *) {}
void worker_info_print(const char *, task_struct *) {}

constinit workqueue_struct *system_wq = nullptr;
constinit workqueue_struct *system_power_efficient_wq = nullptr;

bool queue_work(workqueue_struct *, work_struct *work) { return schedule_work(work); }

void delayed_work_timer_fn(wheel_timer *t)
{
    auto *dwork = container_of(t, delayed_work, timer);
    schedule_work(&dwork->work);
}

bool queue_delayed_work(workqueue_struct *wq, delayed_work *dwork, u32 delay)
{
    irq_save_guard g;
    if (dwork->work.pending || timer_pending(&dwork->timer))
        return false;
    if (!delay)
        return queue_work(wq, &dwork->work);
    dwork->timer.function = delayed_work_timer_fn;
    mod_timer(&dwork->timer, jiffies + delay);
    return true;
}

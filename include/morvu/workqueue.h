// Deferred work. Until worker threads exist, queued items wait on one list
// and run when workqueue_standin_run() is called (at the points start-up
// and the tests choose).
#pragma once
#include <morvu/list.h>
#include <morvu/timer.h>

struct work_struct;
using work_func_t = void (*)(work_struct *work);

struct work_struct {
    list_head entry;
    work_func_t func;
    unsigned int pending;
};

inline void INIT_WORK(work_struct *work, work_func_t func)
{
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
    work->pending = 0;
}

// Returns false when the item was already queued.
bool schedule_work(work_struct *work);
// Takes the item off the queue; returns whether it was pending.
bool cancel_work_sync(work_struct *work);
inline bool work_pending(const work_struct *work) { return work->pending; }

// Runs the item now when it is still queued; returns whether it was.
bool flush_work(work_struct *work);

// Runs the items queued so far; returns how many ran.
unsigned int workqueue_standin_run();

// Named queues: all feed the one list above.
struct workqueue_struct;
extern workqueue_struct *system_wq;
extern workqueue_struct *system_power_efficient_wq;
bool queue_work(workqueue_struct *wq, work_struct *work);
bool queue_work_on(int cpu, workqueue_struct *wq, work_struct *work);

// An item queued after a delay in jiffies, by a wheel timer.
struct delayed_work {
    work_struct work;
    wheel_timer timer;
};
void delayed_work_timer_fn(wheel_timer *t);
#define DELAYED_WORK_INITIALIZER(n, f)                                          \
    {                                                                           \
        {{&(n).work.entry, &(n).work.entry}, (f), 0},                           \
            {{nullptr, nullptr}, 0, delayed_work_timer_fn, TIMER_FLAG_IRQSAFE} \
    }
bool queue_delayed_work(workqueue_struct *wq, delayed_work *dwork, u32 delay);

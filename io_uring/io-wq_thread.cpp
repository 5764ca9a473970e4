// The io-wq worker thread: a thread of the owner's group that runs its
// account's work, idles on the free list and leaves after 5 s without work
// when another worker of its account remains.
#include "io-wq.h"
#include <morvu/clone.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/sprintf.h>
#include <morvu/random_services.h>

namespace {

constexpr long IO_WORKER_IDLE_TIMEOUT = 500;

int worker_main(void *data)
{
    auto *worker = static_cast<io_wq_worker *>(data);
    io_wq_account *acct = io_wq_acct_of(worker);
    io_wq *wq = worker->wqe->wq;
    task_struct *t = get_current();
    worker->flags |= IO_WORKER_F_UP | IO_WORKER_F_RUNNING;
    snprintf(t->comm, sizeof(t->comm), "iou-wrk-%d", wq->task->pid);
    bool last_timeout = false;
    while (!io_wq_exiting(wq)) {
        set_current_state(TASK_INTERRUPTIBLE);
        while (io_wq_acct_has_work(acct))
            io_wq_worker_run_pending(worker);
        if (last_timeout && acct->nr_workers > 1) {
            acct->nr_workers--;
            __set_current_state(TASK_RUNNING);
            break;
        }
        last_timeout = false;
        if (!(worker->flags & IO_WORKER_F_FREE)) {
            worker->flags |= IO_WORKER_F_FREE;
            list_add(&worker->free_node, &worker->wqe->free_list);
        }
        if (io_wq_flush_notifications(worker))
            continue;
        const long left = schedule_timeout(IO_WORKER_IDLE_TIMEOUT);
        if (signal_pending(t)) {
            signal_delivery ks;
            // A fatal signal is taken without being reported: the worker
            // leaves with its process.
            if (!signal_get_deliverable(&ks) && !(t->flags & PF_SIGNALED) && !fatal_signal_pending(t))
                continue;
            break;
        }
        last_timeout = !left;
    }
    if (io_wq_exiting(wq))
        io_wq_worker_run_pending(worker);
    io_wq_worker_exit(worker);
    do_exit(0);
}

} // namespace

task_struct *io_wq_thread_spawn(io_wq_worker *worker, int node) { return io_worker_task_spawn(worker_main, worker, node); }

void io_wq_thread_start(task_struct *t) { sched_new_task_wake(t); }

bool io_wq_thread_wake(task_struct *t) { return wake_up_process(t); }

// Host kthread workers: records without a task; a test runs their work.
#include <morvu/kthread.h>
#include <morvu/slab.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include "seam_kthread.h"

// Keeps queued work on the worker's list until seam_kthread_worker_run unlinks it and calls it in
// the caller's context. An item's node tells whether it is pending: queueing refuses a linked
// node, and list_del_init on removal makes the item queueable again.
kthread_worker_rec *kthread_create_worker(unsigned int flags, const char *, ...)
{
    auto *w = static_cast<kthread_worker_rec *>(kzalloc(sizeof(kthread_worker_rec), GFP_KERNEL));
    if (!w)
        return ERR_PTR<kthread_worker_rec>(-ENOMEM);
    w->flags = flags;
    INIT_LIST_HEAD(&w->work_list);
    INIT_LIST_HEAD(&w->delayed_work_list);
    return w;
}

bool kthread_queue_work(kthread_worker_rec *worker, kthread_work_item *work)
{
    if (!list_empty(&work->node))
        return false;
    work->worker = worker;
    list_add_tail(&work->node, &worker->work_list);
    return true;
}

void kthread_destroy_worker(kthread_worker_rec *worker)
{
    // Pending items are dropped without running, and unlinked so that no node points into the
    // freed worker.
    while (!list_empty(&worker->work_list))
        list_del_init(worker->work_list.next);
    kfree(worker);
}

int seam_kthread_worker_run(kthread_worker_rec *worker)
{
    int ran = 0;
    while (worker && !list_empty(&worker->work_list)) {
        kthread_work_item *work = list_first_entry(&worker->work_list, kthread_work_item, node);
        // Unlinked before the call, so the function may queue its own item again; this same loop
        // then runs it too.
        list_del_init(&work->node);
        worker->current_work = work;
        work->func(work);
        worker->current_work = nullptr;
        ran++;
    }
    return ran;
}

bool kthread_cancel_work_sync(kthread_work_item *work)
{
    // No thread runs the work: taking it off its list is the whole cancel.
    if (list_empty(&work->node))
        return false;
    list_del_init(&work->node);
    return true;
}

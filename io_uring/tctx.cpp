// The io_uring state of a task: the list of request callbacks it runs as
// task work. Made on the task's first submission, freed with the task.
#include "io_uring_internal.h"
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <uapi/errno.h>

int io_uring_add_tctx(io_uring_ring_context *)
{
    task_struct *t = get_current();
    if (t->io_uring)
        return 0;
    auto *tctx = static_cast<io_uring_task *>(kzalloc(sizeof(io_uring_task), GFP_KERNEL));
    if (!tctx)
        return -ENOMEM;
    spin_lock_init(&tctx->lock);
    tctx->tw_cb.func = io_tctx_task_work;
    t->io_uring = tctx;
    return 0;
}

// Called when the task record is freed: no work can be queued any more.
void io_uring_task_context_free(task_struct *t)
{
    io_uring_task *tctx = t->io_uring;
    WARN_ON_ONCE(tctx->tw_head);
    t->io_uring = nullptr;
    kfree(tctx);
}

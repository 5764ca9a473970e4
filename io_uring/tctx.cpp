// The io_uring state of a task: its worker pool, the rings it used and the
// list of request callbacks it runs as task work. Made on the task's first
// submission, emptied at exec, freed with the task.
#include "io_uring_internal.h"
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <uapi/errno.h>

namespace {

int init_wq(io_uring_ring_context *ctx, io_uring_task *tctx, task_struct *t)
{
    if (!ctx->hash_map) {
        auto *hash = static_cast<io_wq_hash *>(kzalloc(sizeof(io_wq_hash), GFP_KERNEL));
        if (!hash)
            return -ENOMEM;
        refcount_set(&hash->refs, 1);
        init_waitqueue_head(&hash->wait);
        ctx->hash_map = hash;
    }
    const io_wq_setup data = {ctx->hash_map, t, io_wq_submit_work, io_wq_free_work};
    const unsigned bounded = ctx->sq_entries < 4 ? ctx->sq_entries : 4;
    io_wq *wq = io_wq_create(bounded, &data);
    if (IS_ERR(wq))
        return (int)PTR_ERR(wq);
    tctx->wq = wq;
    return 0;
}

bool tctx_has_ring(io_uring_task *tctx, io_uring_ring_context *ctx)
{
    list_head *p;
    list_for_each(p, &tctx->nodes) {
        if (container_of(p, io_tctx_node, task_node)->ctx == ctx)
            return true;
    }
    return false;
}

void remove_node(io_tctx_node *node)
{
    io_uring_ring_context *ctx = node->ctx;
    mutex_lock(&ctx->uring_lock);
    list_del(&node->ctx_node);
    mutex_unlock(&ctx->uring_lock);
    list_del(&node->task_node);
    kfree(node);
}

bool match_task(io_wq_work *work, void *data)
{
    return container_of(work, io_kiocb, work)->task == data;
}

bool match_task_tracked(io_wq_work *work, void *data)
{
    return match_task(work, data) && io_req_tracked(container_of(work, io_kiocb, work));
}

void inflight_add(io_uring_task *tctx, s64 nr)
{
    irq_save_guard irq;
    tctx->inflight += nr;
}

} // namespace

// The cache went below zero: 1024 more than the shortfall.
void io_task_refs_refill(io_uring_task *tctx)
{
    const int refill = IO_TCTX_REFS_CACHE_NR - tctx->cached_refs;
    inflight_add(tctx, refill);
    atomic_add(refill, &get_current()->usage);
    tctx->cached_refs += refill;
}

// Called by the task itself, which keeps a reference of its own.
void io_uring_drop_tctx_refs(task_struct *t)
{
    io_uring_task *tctx = t->io_uring;
    const int nr = tctx ? tctx->cached_refs : 0;
    if (!nr)
        return;
    tctx->cached_refs = 0;
    inflight_add(tctx, -nr);
    io_task_put_many(t, nr);
}

s64 io_tctx_inflight(io_uring_task *tctx)
{
    irq_save_guard irq;
    return tctx->inflight;
}

int io_uring_attach_tctx(io_uring_ring_context *ctx)
{
    task_struct *t = get_current();
    io_uring_task *tctx = t->io_uring;
    if (!tctx) {
        tctx = static_cast<io_uring_task *>(kzalloc(sizeof(io_uring_task), GFP_KERNEL));
        if (!tctx)
            return -ENOMEM;
        INIT_LIST_HEAD(&tctx->nodes);
        spin_lock_init(&tctx->lock);
        init_waitqueue_head(&tctx->wait);
        tctx->tw_cb.func = io_tctx_task_work;
        const int err = init_wq(ctx, tctx, t);
        if (err) {
            kfree(tctx);
            return err;
        }
        t->io_uring = tctx;
    }
    if (!tctx_has_ring(tctx, ctx)) {
        auto *node = static_cast<io_tctx_node *>(kzalloc(sizeof(io_tctx_node), GFP_KERNEL));
        if (!node)
            return -ENOMEM;
        node->ctx = ctx;
        node->task = t;
        list_add(&node->task_node, &tctx->nodes);
        mutex_lock(&ctx->uring_lock);
        list_add(&node->ctx_node, &ctx->tctx_list);
        mutex_unlock(&ctx->uring_lock);
    }
    tctx->last = ctx;
    return 0;
}

// A ring going away leaves the task contexts of the tasks that used it.
// Called with uring_lock held by the ring's teardown.
void io_tctx_remove_ring(io_uring_ring_context *ctx)
{
    while (!list_empty(&ctx->tctx_list)) {
        io_tctx_node *node = container_of(ctx->tctx_list.next, io_tctx_node, ctx_node);
        list_del(&node->ctx_node);
        list_del(&node->task_node);
        io_uring_task *tctx = node->task->io_uring;
        if (tctx && tctx->last == ctx)
            tctx->last = nullptr;
        kfree(node);
    }
}

// The task ends (cancel_all 0: only its requests on ring files are
// cancelled, the rest complete or go with their ring) or runs a new
// program (1: all of them); its workers leave, and at exec its context goes.
void io_uring_cancel_on_exit(bool cancel_all)
{
    task_struct *t = get_current();
    io_uring_task *tctx = t->io_uring;
    if (!tctx)
        return;
    io_sq_owner_exit(t);
    tctx->in_cancel++;
    if (tctx->wq) {
        (void)io_wq_cancel_matching(tctx->wq, cancel_all ? match_task : match_task_tracked, t, true);
        io_wq_begin_exit(tctx->wq);
    }
    list_head *p;
    list_for_each(p, &tctx->nodes)
        io_cancel_ring_requests(container_of(p, io_tctx_node, task_node)->ctx, t, !cancel_all);
    io_run_task_work();
    // Requests still running in workers end as the pool stops.
    if (tctx->wq) {
        io_wq_finish_exit(tctx->wq);
        tctx->wq = nullptr;
    }
    io_run_task_work();
    // At exec every request ends before the context goes: cancel again and
    // wait while any is left. The cache is counted in flight, so it goes
    // back first, and again after running what ended here.
    for (;;) {
        io_uring_drop_tctx_refs(t);
        const s64 inflight = io_tctx_inflight(tctx);
        if (!cancel_all || !inflight)
            break;
        list_for_each(p, &tctx->nodes) {
            io_uring_ring_context *ctx = container_of(p, io_tctx_node, task_node)->ctx;
            io_cancel_ring_requests(ctx, t);
            if (!(ctx->flags & IORING_SETUP_SQPOLL))
                io_iopoll_reap_all(ctx);
        }
        wait_entry we;
        init_wait_entry(&we, 0);
        prepare_to_wait(&tctx->wait, &we, TASK_INTERRUPTIBLE);
        io_run_task_work();
        io_uring_drop_tctx_refs(t);
        if (io_tctx_inflight(tctx) == inflight)
            schedule();
        finish_wait(&tctx->wait, &we);
    }
    while (!list_empty(&tctx->nodes))
        remove_node(container_of(tctx->nodes.next, io_tctx_node, task_node));
    tctx->last = nullptr;
    tctx->in_cancel--;
    if (cancel_all && !tctx->tw_head && !tctx->tw_running) {
        t->io_uring = nullptr;
        kfree(tctx);
    }
}

// Called when the task record is freed: no work can be queued any more.
void io_uring_task_context_free(task_struct *t)
{
    io_uring_task *tctx = t->io_uring;
    WARN_ON_ONCE(tctx->tw_head);
    WARN_ON_ONCE(tctx->wq);
    WARN_ON_ONCE(!list_empty(&tctx->nodes));
    WARN_ON_ONCE(tctx->inflight || tctx->cached_refs);
    t->io_uring = nullptr;
    kfree(tctx);
}

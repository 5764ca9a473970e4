// Cancelling requests: one by user_data (async_cancel, linked timeouts),
// and every request of a task or of a ring when the task or the ring ends.
#include "io_uring_internal.h"
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <uapi/errno.h>

namespace {

// Looks for requests in the worker pools, the time-outs and the polls, and cancels them there.
// io_try_cancel goes through these places for one user_data and moves on only while the answer is
// -ENOENT. io_cancel_ring_requests sweeps them for a task or a whole ring, and also empties the
// deferred list. The pools know only work items, so the match callbacks step back to the enclosing
// request and compare it with criteria on the caller's stack.
struct cancel_data {
    io_uring_ring_context *ctx;
    u64 user_data;
};

bool match_user_data(io_wq_work *work, void *data)
{
    io_kiocb *req = container_of(work, io_kiocb, work);
    auto *cd = static_cast<cancel_data *>(data);
    return req->ctx == cd->ctx && req->user_data == cd->user_data;
}

// A null task matches every task; tracked_only narrows the match to requests whose file is itself
// a ring.
struct task_match {
    io_uring_ring_context *ctx;
    task_struct *task;
    bool tracked_only;
};

bool match_task_ring(io_wq_work *work, void *data)
{
    io_kiocb *req = container_of(work, io_kiocb, work);
    auto *m = static_cast<task_match *>(data);
    return req->ctx == m->ctx && (!m->task || req->task == m->task) && (!m->tracked_only || io_req_tracked(req));
}

// Cancels at most one match, unlike the sweeps, which pass true. Work not yet started is removed
// and gives 0, running work gives -EALREADY, and no pool or no match gives -ENOENT.
int wq_cancel(io_wq *wq, io_uring_ring_context *ctx, u64 user_data)
{
    if (!wq)
        return -ENOENT;
    cancel_data cd = {ctx, user_data};
    switch (io_wq_cancel_matching(wq, match_user_data, &cd, false)) {
    case cancel_result_removed:
        return 0;
    case cancel_result_running:
        return -EALREADY;
    default:
        return -ENOENT;
    }
}

} // namespace

// Any answer but -ENOENT ends the search, so work already running reports -EALREADY without a look
// at time-outs or polls.
int io_try_cancel(task_struct *task, io_uring_ring_context *ctx, u64 user_data)
{
    io_uring_task *tctx = task->io_uring;
    int ret = wq_cancel(tctx ? tctx->wq : nullptr, ctx, user_data);
    if (ret != -ENOENT)
        return ret;
    ret = io_timeout_cancel(ctx, user_data);
    if (ret != -ENOENT)
        return ret;
    return io_poll_cancel(ctx, user_data);
}

int io_async_cancel_prep(io_kiocb *req, const io_uring_sqe *sqe)
{
    req->cancel.addr = READ_ONCE(sqe->addr);
    req->cancel.flags = 0;
    return 0;
}

// Runs under uring_lock.
int io_async_cancel(io_kiocb *req, unsigned issue_flags)
{
    io_uring_ring_context *ctx = req->ctx;
    int ret = io_try_cancel(req->task, ctx, req->cancel.addr);
    if (ret == -ENOENT) {
        // Other tasks' pools may hold it.
        list_head *p;
        list_for_each(p, &ctx->tctx_list) {
            io_tctx_node *node = container_of(p, io_tctx_node, ctx_node);
            // The request's own task was searched by io_try_cancel, and a task without io_uring
            // state has no pool.
            if (node->task == req->task || !node->task->io_uring)
                continue;
            ret = wq_cancel(node->task->io_uring->wq, ctx, req->cancel.addr);
            if (ret != -ENOENT)
                break;
        }
    }
    if (ret < 0)
        io_req_set_fail(req);
    if (issue_flags & IO_URING_F_COMPLETE_DEFER)
        io_req_complete_inline(req, ret, 0);
    else
        io_req_complete_post(req, ret, 0);
    return 0;
}

// Cancels what the task (every task when none) has on the ring.
bool io_req_tracked(const io_kiocb *req)
{
    return req->f && io_uring_file_is_ring(req->f);
}

// Takes uring_lock itself, so the caller must not hold it. Polls and time-outs are cancelled after
// it is dropped.
void io_cancel_ring_requests(io_uring_ring_context *ctx, task_struct *task, bool tracked_only)
{
    task_match m = {ctx, task, tracked_only};
    mutex_lock(&ctx->uring_lock);
    if (task) {
        if (task->io_uring && task->io_uring->wq)
            (void)io_wq_cancel_matching(task->io_uring->wq, match_task_ring, &m, true);
    } else {
        list_head *p;
        list_for_each(p, &ctx->tctx_list) {
            io_uring_task *tctx = container_of(p, io_tctx_node, ctx_node)->task->io_uring;
            if (tctx && tctx->wq)
                (void)io_wq_cancel_matching(tctx->wq, match_task_ring, &m, true);
        }
    }
    list_head *p = ctx->defer_list.next;
    while (p != &ctx->defer_list) {
        auto *de = container_of(p, io_defer_entry, list);
        p = p->next;
        // Entries of other tasks, or untracked ones when only tracked requests are wanted, stay
        // queued.
        if ((task && de->req->task != task) || (tracked_only && !io_req_tracked(de->req)))
            continue;
        list_del(&de->list);
        io_kiocb *req = de->req;
        kfree(de);
        io_req_complete_failed(req, -ECANCELED);
    }
    mutex_unlock(&ctx->uring_lock);
    io_poll_cancel_all(ctx, task, tracked_only);
    // A time-out has no target file.
    if (!tracked_only)
        io_timeout_cancel_all(ctx, task);
}

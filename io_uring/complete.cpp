// Ending requests: CQEs into the CQ or the overflow list, the commit and
// the wake-ups, the inline completion batch, linked chains, task work and
// the recycling of requests.
#include "io_uring_internal.h"
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/fdtable.h>
#include <morvu/irqflags.h>
#include <morvu/poll.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <uapi/errno.h>

namespace {

// The wake-up key of ring notifications.
constexpr unsigned long IO_RING_WAKE = 0x8000000;

// Gathers pointers to the ring's own tail, overflow list and counters, not copies of them. The
// view can therefore be built before completion_lock is taken, but using it needs the lock.
io_cq_view cq_view(io_uring_ring_context *ctx)
{
    return {ctx->rings, ctx->cq_entries, &ctx->cached_cq_tail, &ctx->overflow_list, &ctx->cq_extra,
            &ctx->overflow_pending};
}

// Handed to io_cq_flush_overflow to free the entries that io_cqring_fill_event allocated.
void free_ocqe(io_overflow_cqe *o) { kfree(o); }

// Ends every request left in the chain. Each is unlinked first, because completing it frees it,
// and io_free_req would otherwise follow its link. If A fails in A, B, C, then B and C post
// -ECANCELED, but one already marked REQ_F_FAIL posts its own result.
void fail_links(io_kiocb *req)
{
    io_kiocb *link = req->link;
    req->link = nullptr;
    while (link) {
        io_kiocb *nxt = link->link;
        link->link = nullptr;
        const s32 res = (link->flags & REQ_F_FAIL) ? link->result : -ECANCELED;
        io_req_complete_post(link, res, 0);
        link = nxt;
    }
}

// Releases what a finished request holds and returns it to the ring.
void req_release(io_kiocb *req)
{
    // Runs first, while the buffer, file and async data are still attached.
    if (req->flags & REQ_F_NEED_CLEANUP)
        io_req_cleanup(req);
    if (req->kbuf) {
        kfree(req->kbuf);
        req->kbuf = nullptr;
    }
    if (req->apoll) {
        kfree(req->apoll);
        req->apoll = nullptr;
    }
    if (req->f)
        fput(req->f);
    req->f = nullptr;
    if (req->flags & REQ_F_CREDS)
        put_cred(req->creds);
    if (req->async_data) {
        if (io_op_is_rw(req->opcode))
            io_rw_free_async(req);
        kfree(req->async_data);
        req->async_data = nullptr;
    }
}

} // namespace

// The caller holds completion_lock and must call io_commit_cqring afterwards, as the new tail is
// not published here. Returns false only when the CQE fitted nowhere because the allocation
// failed; io_cq_overflow is still told, with a null entry.
bool io_cqring_fill_event(io_uring_ring_context *ctx, u64 user_data, s32 res, u32 cflags)
{
    const io_uring_cqe cqe = {user_data, res, cflags};
    const io_cq_view v = cq_view(ctx);
    // New CQEs queue behind waiting ones so that their order holds.
    if (list_empty(&ctx->overflow_list) && io_cq_write(&v, &cqe))
        return true;
    // Must not sleep, as a spinlock is held with interrupts off.
    auto *o = static_cast<io_overflow_cqe *>(kmalloc(sizeof(io_overflow_cqe), GFP_ATOMIC));
    io_cq_overflow(&v, o, &cqe);
    return o != nullptr;
}

// Time-outs are flushed before the tail is read, so any CQE this adds goes out with the same
// write. User space sees new entries only through this tail.
void io_commit_cqring(io_uring_ring_context *ctx)
{
    if (ctx->off_timeout_used)
        io_flush_timeouts(ctx);
    io_rb_write(ctx->rings, IORING_RB_CQ_TAIL, ctx->cached_cq_tail);
}

// Called after completion_lock has been dropped. Each queue is woken only if someone waits on it.
void io_cqring_ev_posted(io_uring_ring_context *ctx)
{
    void *key = reinterpret_cast<void *>((unsigned long)(POLLIN | POLLRDNORM) | IO_RING_WAKE);
    if (waitqueue_active(&ctx->cq_wait))
        __wake_up(&ctx->cq_wait, TASK_NORMAL, 0, key);
    if (waitqueue_active(&ctx->poll_wait))
        __wake_up(&ctx->poll_wait, TASK_INTERRUPTIBLE, 0, key);
    io_eventfd_signal(ctx);
}

// Returns true when no CQE is left waiting. The first test takes no lock, so the usual case of no
// overflow stays cheap. Moved entries are committed under the lock, and waiters are woken after
// it.
bool io_cqring_overflow_flush(io_uring_ring_context *ctx, bool force)
{
    if (!READ_ONCE(ctx->overflow_pending))
        return true;
    const io_cq_view v = cq_view(ctx);
    bool empty;
    unsigned moved;
    {
        irq_save_guard irq;
        spin_lock(&ctx->completion_lock);
        moved = io_cq_flush_overflow(&v, force, free_ocqe, &empty);
        if (moved)
            io_commit_cqring(ctx);
        spin_unlock(&ctx->completion_lock);
    }
    if (moved) {
        io_cqring_ev_posted(ctx);
        io_flush_deferred(ctx);
    }
    return empty;
}

void io_req_set_fail(io_kiocb *req) { req->flags |= REQ_F_FAIL; }

// Detaches and returns the request to run next, or null. A failed request without REQ_F_HARDLINK
// has its chain cancelled first, which leaves nothing to return; with that flag the chain goes on
// despite the failure.
io_kiocb *io_req_find_next(io_kiocb *req)
{
    if (req->timeout_link)
        io_disarm_linked_timeout(req);
    // A linked timeout not armed yet: its request ended first.
    if ((req->flags & REQ_F_ARM_LTIMEOUT) && req->link && req->link->opcode == IORING_OP_LINK_TIMEOUT) {
        io_kiocb *lt = req->link;
        // Takes the time-out out of the chain, so req, lt, C becomes req, C. Its own link is
        // cleared before it completes, or freeing it would start C as well.
        req->link = lt->link;
        lt->link = nullptr;
        req->flags &= ~REQ_F_ARM_LTIMEOUT;
        io_req_complete_post(lt, -ECANCELED, 0);
    }
    if ((req->flags & REQ_F_FAIL) && !(req->flags & REQ_F_HARDLINK))
        fail_links(req);
    io_kiocb *nxt = req->link;
    req->link = nullptr;
    return nxt;
}

// The next request is submitted from task work, which holds uring_lock, because the caller here
// may not.
void io_queue_next(io_kiocb *req)
{
    if (!req->link)
        return;
    io_kiocb *nxt = io_req_find_next(req);
    if (nxt)
        io_req_task_queue(nxt, io_req_task_submit);
}

void io_free_req(io_kiocb *req)
{
    // A request in a worker pool goes with the last of its two references.
    if ((req->flags & REQ_F_REFCOUNT) && !atomic_dec_and_test(&req->refs))
        return;
    // Read now, because once the request is on locked_free_list it may be reused. The ring's
    // reference is put last, after the final use of its lock and list.
    io_uring_ring_context *ctx = req->ctx;
    io_queue_next(req);
    req_release(req);
    io_put_task(req->task, 1);
    {
        irq_save_guard irq;
        spin_lock(&ctx->completion_lock);
        list_add(&req->list, &ctx->locked_free_list);
        ctx->locked_free_nr++;
        spin_unlock(&ctx->completion_lock);
    }
    io_ring_ctx_put(ctx);
}

// Takes completion_lock itself, so it must be called without it. The CQE is visible before the
// request is released and the next link is queued.
void io_req_complete_post(io_kiocb *req, s32 res, u32 cflags)
{
    io_uring_ring_context *ctx = req->ctx;
    {
        irq_save_guard irq;
        spin_lock(&ctx->completion_lock);
        io_cqring_fill_event(ctx, req->user_data, res, cflags);
        io_commit_cqring(ctx);
        spin_unlock(&ctx->completion_lock);
    }
    // The ring outlives the wake-ups: the request's reference goes last.
    atomic_inc(&ctx->refs);
    io_free_req(req);
    io_cqring_ev_posted(ctx);
    io_flush_deferred(ctx);
    io_ring_ctx_put(ctx);
}

// The flag is set before completion so that freeing the request also cancels the links behind it.
void io_req_complete_failed(io_kiocb *req, s32 res)
{
    io_req_set_fail(req);
    io_req_complete_post(req, res, io_put_kbuf(req));
}

// The submitter's own completion, batched under uring_lock.
void io_req_complete_inline(io_kiocb *req, s32 res, u32 cflags)
{
    io_uring_ring_context *ctx = req->ctx;
    req->result = res;
    req->cflags = cflags;
    list_add_tail(&req->list, &ctx->compl_reqs);
    // A full batch is flushed at once; a smaller one waits for the submitter or the task work to
    // flush it.
    if (++ctx->compl_nr == IO_COMPL_BATCH)
        io_submit_flush_completions(ctx);
}

// Called with uring_lock held.
void io_submit_flush_completions(io_uring_ring_context *ctx)
{
    if (list_empty(&ctx->compl_reqs))
        return;
    {
        // One lock section and one tail write publish the whole batch.
        irq_save_guard irq;
        spin_lock(&ctx->completion_lock);
        list_head *p;
        list_for_each(p, &ctx->compl_reqs) {
            io_kiocb *req = container_of(p, io_kiocb, list);
            io_cqring_fill_event(ctx, req->user_data, req->result, req->cflags);
        }
        io_commit_cqring(ctx);
        spin_unlock(&ctx->completion_lock);
    }
    // Each request in the loop below gives up a ring reference, so this extra one keeps the ring
    // until io_flush_deferred is done.
    atomic_inc(&ctx->refs);
    io_cqring_ev_posted(ctx);
    // The task references go back together: most are the current task's,
    // so the others are counted off the batch.
    task_struct *const cur = get_current();
    int own = (int)ctx->compl_nr;
    while (!list_empty(&ctx->compl_reqs)) {
        io_kiocb *req = container_of(ctx->compl_reqs.next, io_kiocb, list);
        list_del(&req->list);
        io_queue_next(req);
        req_release(req);
        // With five requests, two of them from other tasks, own drops from 5 to 3 and the current
        // task's three references go back in one call.
        if (unlikely(req->task != cur)) {
            own--;
            io_put_task_remote(req->task, 1);
        }
        // Goes on free_list, which uring_lock covers, so completion_lock is not needed as it is
        // for locked_free_list.
        list_add(&req->list, &ctx->free_list);
        io_ring_ctx_put(ctx);
    }
    if (own)
        io_put_task(cur, own);
    ctx->compl_nr = 0;
    io_flush_deferred(ctx);
    io_ring_ctx_put(ctx);
}

// Frees the cached array, then joins both free lists so that one loop empties them. It takes no
// lock, so nothing else may be using the ring's requests.
void io_req_free_cached(io_uring_ring_context *ctx)
{
    for (unsigned i = 0; i < ctx->nr_cached; i++)
        kmem_cache_free(io_req_cachep, ctx->req_cache[i]);
    ctx->nr_cached = 0;
    list_splice_init(&ctx->locked_free_list, &ctx->free_list);
    ctx->locked_free_nr = 0;
    while (!list_empty(&ctx->free_list)) {
        io_kiocb *req = container_of(ctx->free_list.next, io_kiocb, list);
        list_del(&req->list);
        kmem_cache_free(io_req_cachep, req);
    }
}

// --- Task work ---------------------------------------------------------

void io_tctx_task_work(callback_head *cb)
{
    io_uring_task *tctx = container_of(cb, io_uring_task, tw_cb);
    io_uring_ring_context *locked = nullptr;
    for (;;) {
        io_kiocb *node;
        {
            irq_save_guard irq;
            spin_lock(&tctx->lock);
            node = tctx->tw_head;
            tctx->tw_head = tctx->tw_tail = nullptr;
            if (!node)
                tctx->tw_running = false;
            spin_unlock(&tctx->lock);
        }
        if (!node)
            break;
        while (node) {
            // Read before the callback, which may free the request or queue it again.
            io_kiocb *next = node->tw_next;
            io_uring_ring_context *ctx = node->ctx;
            // uring_lock is kept across neighbouring requests of one ring. For A, A, B, ring A is
            // locked once, then flushed and unlocked before B is locked. The added reference keeps
            // a ring alive until its unlock, even if its last request ends meanwhile.
            if (ctx != locked) {
                if (locked) {
                    io_submit_flush_completions(locked);
                    mutex_unlock(&locked->uring_lock);
                    io_ring_ctx_put(locked);
                }
                atomic_inc(&ctx->refs);
                mutex_lock(&ctx->uring_lock);
                locked = ctx;
            }
            node->tw_func(node);
            node = next;
        }
    }
    if (locked) {
        io_submit_flush_completions(locked);
        mutex_unlock(&locked->uring_lock);
        io_ring_ctx_put(locked);
    }
}

// Runs callbacks for tasks that can no longer do so, with uring_lock held as in task work. The
// list was built by pushing at its head, so requests added as 1, 2, 3 run as 3, 2, 1.
void io_fallback_work(work_item *work)
{
    io_uring_ring_context *ctx = container_of(work, io_uring_ring_context, fallback_work);
    io_kiocb *node;
    atomic_inc(&ctx->refs);
    {
        irq_save_guard irq;
        spin_lock(&ctx->completion_lock);
        node = ctx->fallback_head;
        ctx->fallback_head = nullptr;
        spin_unlock(&ctx->completion_lock);
    }
    mutex_lock(&ctx->uring_lock);
    while (node) {
        io_kiocb *next = node->tw_next;
        node->tw_func(node);
        node = next;
    }
    io_submit_flush_completions(ctx);
    mutex_unlock(&ctx->uring_lock);
    io_ring_ctx_put(ctx);
}

// Adds the request at the tail, so callbacks run in the order queued. Only the caller that turns
// tw_running from false to true queues the callback; the others rely on it.
void io_req_task_queue(io_kiocb *req, void (*func)(io_kiocb *))
{
    io_uring_task *tctx = req->task->io_uring;
    req->tw_func = func;
    req->tw_next = nullptr;
    {
        irq_save_guard irq;
        spin_lock(&tctx->lock);
        if (tctx->tw_tail)
            tctx->tw_tail->tw_next = req;
        else
            tctx->tw_head = req;
        tctx->tw_tail = req;
        const bool running = tctx->tw_running;
        tctx->tw_running = true;
        spin_unlock(&tctx->lock);
        if (running)
            return;
    }
    if (!task_callback_queue(req->task, &tctx->tw_cb, TWA_SIGNAL))
        return;
    // The task is exiting: its requests go to their rings' fallback work.
    io_kiocb *node;
    {
        irq_save_guard irq;
        spin_lock(&tctx->lock);
        // Takes everything, not just this request: others may have been added by callers that saw
        // tw_running set and returned.
        node = tctx->tw_head;
        tctx->tw_head = tctx->tw_tail = nullptr;
        tctx->tw_running = false;
        spin_unlock(&tctx->lock);
    }
    while (node) {
        io_kiocb *next = node->tw_next;
        io_uring_ring_context *ctx = node->ctx;
        bool first;
        {
            irq_save_guard irq;
            spin_lock(&ctx->completion_lock);
            // Only the push onto an empty list queues the work. If the list is not empty, work
            // queued earlier has yet to take it and will find this request too.
            first = !ctx->fallback_head;
            node->tw_next = ctx->fallback_head;
            ctx->fallback_head = node;
            spin_unlock(&ctx->completion_lock);
        }
        if (first)
            queue_work(system_wq, &ctx->fallback_work);
        node = next;
    }
}

// Turning SQEs into requests: the enter call, the submission loop, request
// set-up, linked chains, drain and how a request is started.
#include "io_uring_internal.h"
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/hrtimer.h>
#include <morvu/irqflags.h>
#include <morvu/ktime.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/time.h>
#include <morvu/timekeeping.h>
#include <morvu/uaccess.h>
#include <uapi/errno.h>

namespace {

// The cache refilled from the slab, apart: its array would cost every
// submission's frame a stack check.
noinline bool refill_req_cache(io_uring_ring_context *ctx)
{
    void *reqs[8];
    int got = kmem_cache_alloc_bulk(io_req_cachep, GFP_KERNEL, 8, reqs);
    if (got <= 0) {
        reqs[0] = kmem_cache_alloc(io_req_cachep, GFP_KERNEL);
        got = reqs[0] ? 1 : 0;
    }
    for (int i = 0; i < got; i++)
        ctx->req_cache[ctx->nr_cached++] = static_cast<io_kiocb *>(reqs[i]);
    return ctx->nr_cached;
}

io_kiocb *alloc_req(io_uring_ring_context *ctx)
{
    if (!ctx->nr_cached) {
        if (ctx->locked_free_nr > IO_REQ_CACHE_SIZE) {
            irq_save_guard irq;
            spin_lock(&ctx->completion_lock);
            list_splice_init(&ctx->locked_free_list, &ctx->free_list);
            ctx->locked_free_nr = 0;
            spin_unlock(&ctx->completion_lock);
        }
        // The front of the free list goes straight out, cheaper than a
        // batch moved to the cache and taken back from it: the request's
        // own links are set again at its initialisation.
        list_head *const head = &ctx->free_list;
        if (list_head *const p = head->next; p != head) {
            list_head *const next = p->next;
            head->next = next;
            next->prev = head;
            return container_of(p, io_kiocb, list);
        }
        if (!refill_req_cache(ctx))
            return nullptr;
    }
    return ctx->req_cache[--ctx->nr_cached];
}

void put_back_req(io_uring_ring_context *ctx, io_kiocb *req) { list_add(&req->list, &ctx->free_list); }

// Opcodes whose preparation writes every field of their state that is
// read later, before any step that reads one: their state is not zeroed.
bool prep_sets_state(u8 op) { return op == IORING_OP_NOP || io_op_is_rw(op); }

// The fields after the opcode state, each of which init_req sets: the
// assertion below holds the list to the record, gaps only for alignment.
struct req_span {
    size_t at, size, align;
};
#define REQ_SPAN(m) req_span{offsetof(io_kiocb, m), sizeof(io_kiocb::m), alignof(decltype(io_kiocb::m))}
constexpr req_span req_tail_fields[] = {
    REQ_SPAN(opcode),     REQ_SPAN(result),      REQ_SPAN(ctx),          REQ_SPAN(flags),      REQ_SPAN(refs),
    REQ_SPAN(task),       REQ_SPAN(user_data),   REQ_SPAN(cflags),       REQ_SPAN(link),       REQ_SPAN(list),
    REQ_SPAN(tw_next),    REQ_SPAN(tw_func),     REQ_SPAN(creds),        REQ_SPAN(async_data), REQ_SPAN(kbuf),
    REQ_SPAN(work),       REQ_SPAN(poll_refs),   REQ_SPAN(hash_next),    REQ_SPAN(timeout_link),
    REQ_SPAN(apoll),      REQ_SPAN(poll_mask),   REQ_SPAN(cancel_target), REQ_SPAN(iopoll_completed),
};
#undef REQ_SPAN
constexpr size_t req_state_at = offsetof(io_kiocb, rw);
constexpr size_t req_tail_at = offsetof(io_kiocb, opcode);

constexpr bool req_tail_covered()
{
    size_t end = req_tail_at;
    for (const req_span &s : req_tail_fields) {
        if (s.at < end || s.at - end >= s.align)
            return false;
        end = s.at + s.size;
    }
    return sizeof(io_kiocb) - end < alignof(io_kiocb);
}
static_assert(offsetof(io_kiocb, f) == 0 && req_state_at >= sizeof(file *) && req_state_at < req_tail_at);
static_assert(req_tail_covered(), "init_req sets every field of the request's tail");

// The request's first flag bits are the SQE's, tested in either word.
static_assert(REQ_F_FIXED_FILE == IOSQE_FIXED_FILE && REQ_F_IO_DRAIN == IOSQE_IO_DRAIN);

int init_req(io_uring_ring_context *ctx, io_kiocb *req, const io_uring_sqe *sqe)
{
    const u8 op = READ_ONCE(sqe->opcode);
    const u8 sqe_flags = READ_ONCE(sqe->flags);
    req->f = nullptr;
    if (!prep_sets_state(op))
        memset(&req->rw, 0, req_tail_at - req_state_at);
    // Field by field: a memset of the tail is a call.
    req->opcode = op;
    req->result = 0;
    req->ctx = ctx;
    req->flags = sqe_flags & IOSQE_VALID;
    atomic_set(&req->refs, 0);
    // A request can outlive its task's exit (a poll armed by a thread that
    // left): it keeps the task record, and so its context, until freed.
    // The reference comes from the batch's share of the task's cache.
    req->task = get_current();
    req->user_data = READ_ONCE(sqe->user_data);
    req->cflags = 0;
    req->link = nullptr;
    INIT_LIST_HEAD(&req->list);
    req->tw_next = nullptr;
    req->tw_func = nullptr;
    req->creds = nullptr;
    req->async_data = nullptr;
    req->kbuf = nullptr;
    req->work = {};
    atomic_set(&req->poll_refs, 0);
    req->hash_next = nullptr;
    req->timeout_link = nullptr;
    req->apoll = nullptr;
    req->poll_mask = 0;
    req->cancel_target = 0;
    req->iopoll_completed = false;
    // io_sqe_init_check's answers in line, from the words read above: an
    // unknown opcode is refused, and a known one whose flags are all
    // defined and leave out buffer select passes; only other flags take
    // the call. The opcode's table word is read once, its bound tested.
    if (unlikely(op >= IORING_OP_LAST))
        return -EINVAL;
    const u32 op_def = io_uring_opcode_table[op];
    int err;
    if (unlikely(sqe_flags & ~(IOSQE_VALID & ~IOSQE_BUFFER_SELECT))) {
        err = io_sqe_init_check(sqe);
        if (err)
            return err;
    }
    if (sqe_flags & IOSQE_IO_DRAIN)
        ctx->drain_active = true;
    if (ctx->restricted) {
        err = io_restrictions_check_sqe(&ctx->restrictions, op, sqe_flags);
        if (err)
            return err;
    }
    if (const u16 id = READ_ONCE(sqe->personality)) {
        const credentials *creds = io_personality_creds(ctx, id);
        if (!creds)
            return -EINVAL;
        req->creds = get_cred(creds);
        req->flags |= REQ_F_CREDS;
    }
    if (op_def & IO_OP_NEEDS_FILE) {
        const s32 fd = READ_ONCE(sqe->fd);
        if (sqe_flags & IOSQE_FIXED_FILE) {
            // The request holds its own reference: the slot may change.
            const io_rsrc_table *t = &ctx->files;
            file *f = t->slots && fd >= 0 && (u32)fd < t->nr ? static_cast<file *>(t->slots[fd]) : nullptr;
            if (!f)
                return -EBADF;
            file_get(f);
            req->f = f;
        } else {
            req->f = fd < 0 ? nullptr : fget((unsigned)fd);
            if (!req->f)
                return -EBADF;
        }
    }
    ctx->submit_nr--;
    return 0;
}

// Marks a request of the chain being built failed; the head then fails
// the whole chain.
void fail_in_chain(io_uring_ring_context *ctx, io_kiocb *req, int err)
{
    req->result = err;
    io_req_set_fail(req);
    io_kiocb *head = ctx->link_head;
    if (!(head->flags & REQ_F_FAIL)) {
        head->result = -ECANCELED;
        io_req_set_fail(head);
    }
}

void issue_queued(io_kiocb *req);

int submit_one(io_uring_ring_context *ctx, io_kiocb *req, const io_uring_sqe *sqe)
{
    int err = init_req(ctx, req, sqe);
    if (!err)
        err = io_req_prep(req, sqe);
    if (err) {
        if (ctx->link_head) {
            fail_in_chain(ctx, req, err);
        } else if (!(req->flags & (REQ_F_LINK | REQ_F_HARDLINK))) {
            io_req_complete_failed(req, err);
            return 0;
        } else {
            req->result = err;
            io_req_set_fail(req);
        }
    }
    if (ctx->link_head) {
        if (!(req->flags & REQ_F_FAIL) && io_op_has(req->opcode, IO_OP_NEEDS_ASYNC_SETUP)) {
            err = io_req_prep_async(req);
            if (err)
                fail_in_chain(ctx, req, err);
        }
        ctx->link_last->link = req;
        ctx->link_last = req;
        if (!(req->flags & (REQ_F_LINK | REQ_F_HARDLINK))) {
            io_kiocb *head = ctx->link_head;
            ctx->link_head = nullptr;
            io_queue_sqe(head);
        }
        return 0;
    }
    if (req->flags & (REQ_F_LINK | REQ_F_HARDLINK)) {
        ctx->link_head = ctx->link_last = req;
        return 0;
    }
    // io_queue_sqe in line: a request not failed, on a ring without drain,
    // is issued at once.
    if (unlikely(req->flags & REQ_F_FAIL) || unlikely(ctx->drain_active))
        io_queue_sqe(req);
    else
        issue_queued(req);
    return 0;
}

unsigned chain_length(const io_kiocb *req)
{
    unsigned n = 0;
    for (; req; req = req->link)
        n++;
    return n;
}

// Whether the request was deferred behind earlier ones.
bool drain_defer(io_kiocb *req)
{
    io_uring_ring_context *ctx = req->ctx;
    if (ctx->drain_next) {
        req->flags |= REQ_F_IO_DRAIN;
        ctx->drain_next = false;
    }
    for (io_kiocb *pos = req->link; pos; pos = pos->link)
        if (pos->flags & REQ_F_IO_DRAIN) {
            ctx->drain_next = true;
            req->flags |= REQ_F_IO_DRAIN;
            break;
        }
    if (list_empty(&ctx->defer_list) && !(req->flags & REQ_F_IO_DRAIN)) {
        ctx->drain_active = false;
        return false;
    }
    const u32 seq = ctx->cached_sq_head - chain_length(req);
    auto ready = [&] {
        return list_empty(&ctx->defer_list) &&
               (!(req->flags & REQ_F_IO_DRAIN) || io_drain_ready(seq, (u32)ctx->cq_extra, ctx->cached_cq_tail));
    };
    if (ready())
        return false;
    if (io_op_has(req->opcode, IO_OP_NEEDS_ASYNC_SETUP) && !req->async_data) {
        const int err = io_req_prep_async(req);
        if (err) {
            io_req_complete_failed(req, err);
            return true;
        }
    }
    auto *de = static_cast<io_defer_entry *>(kmalloc(sizeof(io_defer_entry), GFP_KERNEL));
    if (!de) {
        io_req_complete_failed(req, -ENOMEM);
        return true;
    }
    bool now;
    {
        irq_save_guard irq;
        spin_lock(&ctx->completion_lock);
        now = ready();
        if (!now) {
            de->req = req;
            de->seq = seq;
            list_add_tail(&de->list, &ctx->defer_list);
        }
        spin_unlock(&ctx->completion_lock);
    }
    if (now) {
        kfree(de);
        io_queue_async(req);
    }
    return true;
}

// Issue inline without blocking; what would block goes to the worker path.
void queue_sqe_inline(io_kiocb *req)
{
    if (req->flags & REQ_F_ARM_LTIMEOUT)
        io_queue_linked_timeout(req);
    const int ret = io_issue_sqe(req, IO_URING_F_NONBLOCK | IO_URING_F_COMPLETE_DEFER);
    if (!ret)
        return;
    if (ret == -EAGAIN && !(req->flags & REQ_F_NOWAIT)) {
        if (!io_arm_poll_handler(req))
            io_queue_async(req);
        return;
    }
    io_req_complete_failed(req, ret);
}

void issue_queued(io_kiocb *req)
{
    if (req->flags & REQ_F_FORCE_ASYNC) {
        if (io_op_has(req->opcode, IO_OP_NEEDS_ASYNC_SETUP) && !req->async_data) {
            const int err = io_req_prep_async(req);
            if (err) {
                io_req_complete_failed(req, err);
                return;
            }
        }
        io_queue_async(req);
        return;
    }
    queue_sqe_inline(req);
}

} // namespace

void io_queue_sqe(io_kiocb *req)
{
    if (req->flags & REQ_F_FAIL) {
        // The rest of its chain is cancelled.
        req->flags &= ~REQ_F_HARDLINK;
        req->flags |= REQ_F_LINK;
        io_req_complete_failed(req, req->result);
        return;
    }
    if (req->ctx->drain_active && drain_defer(req))
        return;
    issue_queued(req);
}

namespace {

void prep_async_work(io_kiocb *req)
{
    // A worker runs with the ring creator's credentials: the request keeps
    // its submitter's, so that a seteuid between submissions counts.
    if (!(req->flags & REQ_F_CREDS)) {
        req->creds = get_cred(current_cred());
        req->flags |= REQ_F_CREDS;
    }
    req->work.next = nullptr;
    req->work.flags = 0;
    if (req->flags & REQ_F_FORCE_ASYNC)
        req->work.flags |= work_flag_concurrent;
    if (!req->f)
        return;
    const inode *ino = file_inode(req->f);
    if (S_ISREG(ino->i_mode)) {
        // Writes to one file are serialised per inode, and so are the
        // requests at its file position, which they take in turn.
        if (io_op_has(req->opcode, IO_OP_HASH_REG) || (req->ctx->flags & IORING_SETUP_IOPOLL) ||
            (req->flags & REQ_F_CUR_POS))
            io_wq_set_hash(&req->work, (u32)(uintptr_t)ino);
    } else if (!S_ISBLK(ino->i_mode) && io_op_has(req->opcode, IO_OP_UNBOUND_NONREG)) {
        req->work.flags |= work_flag_unbound;
    }
}

// Runs the request where it may block (a worker, or the submitter when it
// has no pool); a wait-all transfer that moved part of its length goes on.
void issue_blocking(io_kiocb *req)
{
    int ret;
    if (req->flags & REQ_F_NOWAIT) {
        ret = -EAGAIN;
    } else {
        do {
            req->flags &= ~REQ_F_PARTIAL_IO;
            ret = io_issue_sqe(req, 0);
        } while (ret == -EAGAIN && (req->flags & REQ_F_PARTIAL_IO));
    }
    if (ret)
        io_req_complete_failed(req, ret);
}

} // namespace

// Hands a request that must block to its task's worker pool. The pool
// holds a reference until its free callback.
void io_queue_async(io_kiocb *req)
{
    io_uring_task *tctx = req->task->io_uring;
    if (!tctx || !tctx->wq) {
        issue_blocking(req);
        return;
    }
    prep_async_work(req);
    if (req->flags & REQ_F_ARM_LTIMEOUT)
        io_queue_linked_timeout(req);
    req->flags |= REQ_F_REFCOUNT;
    atomic_set(&req->refs, 2);
    io_wq_enqueue(tctx->wq, &req->work);
}

void io_wq_submit_work(io_wq_work *work)
{
    io_kiocb *req = container_of(work, io_kiocb, work);
    if (work->flags & work_flag_cancel) {
        io_req_complete_failed(req, -ECANCELED);
        return;
    }
    // Provided buffers are the ring's: they are picked under its lock.
    const bool lock = req->flags & REQ_F_BUFFER_SELECT;
    if (lock)
        mutex_lock(&req->ctx->uring_lock);
    issue_blocking(req);
    if (lock)
        mutex_unlock(&req->ctx->uring_lock);
}

io_wq_work *io_wq_free_work(io_wq_work *work)
{
    io_free_req(container_of(work, io_kiocb, work));
    return nullptr;
}

void io_req_task_submit(io_kiocb *req)
{
    if (req->task->flags & PF_EXITING || get_current() != req->task)
        io_req_complete_failed(req, -EFAULT);
    else
        issue_queued(req);
}

void io_flush_deferred(io_uring_ring_context *ctx)
{
    for (;;) {
        io_kiocb *req;
        {
            irq_save_guard irq;
            spin_lock(&ctx->completion_lock);
            if (list_empty(&ctx->defer_list)) {
                spin_unlock(&ctx->completion_lock);
                return;
            }
            auto *de = container_of(ctx->defer_list.next, io_defer_entry, list);
            if (!io_drain_ready(de->seq, (u32)ctx->cq_extra, ctx->cached_cq_tail)) {
                spin_unlock(&ctx->completion_lock);
                return;
            }
            list_del(&de->list);
            req = de->req;
            spin_unlock(&ctx->completion_lock);
            kfree(de);
        }
        io_req_task_queue(req, io_req_task_submit);
    }
}

int io_submit_sqes(io_uring_ring_context *ctx, unsigned nr)
{
    const u32 tail = io_rb_read(ctx->rings, IORING_RB_SQ_TAIL);
    const u32 ready = io_sq_ready(tail, ctx->cached_sq_head);
    if (nr > ctx->sq_entries)
        nr = ctx->sq_entries;
    if (nr > ready)
        nr = ready;
    if (!nr)
        return 0;
    atomic_add((int)nr, &ctx->refs);
    io_uring_task *tctx = io_get_task_refs((int)nr);
    ctx->submit_nr = nr;
    ctx->link_head = nullptr;
    unsigned submitted = 0;
    while (submitted < nr) {
        io_kiocb *req = alloc_req(ctx);
        if (!req)
            break;
        const u32 idx = READ_ONCE(ctx->sq_array[ctx->cached_sq_head & (ctx->sq_entries - 1)]);
        ctx->cached_sq_head++;
        submitted++;
        if (idx >= ctx->sq_entries) {
            // Counted as submitted; it posts nothing.
            io_rb_write(ctx->rings, IORING_RB_SQ_DROPPED, io_rb_read(ctx->rings, IORING_RB_SQ_DROPPED) + 1);
            ctx->cq_extra--;
            put_back_req(ctx, req);
            io_ring_ctx_put(ctx);
            tctx->cached_refs++;
            break;
        }
        submit_one(ctx, req, &ctx->sq_sqes[idx]);
    }
    // References of requests never taken.
    if (submitted != nr) {
        tctx->cached_refs += (int)(nr - submitted);
        for (unsigned i = submitted; i < nr; i++)
            io_ring_ctx_put(ctx);
    }
    if (ctx->link_head) {
        io_kiocb *head = ctx->link_head;
        ctx->link_head = nullptr;
        io_queue_sqe(head);
    }
    // A batch that completed nothing in line, one that went to a worker
    // say, pays no call.
    if (!list_empty(&ctx->compl_reqs))
        io_submit_flush_completions(ctx);
    io_rb_write(ctx->rings, IORING_RB_SQ_HEAD, ctx->cached_sq_head);
    return submitted ? (int)submitted : -EAGAIN;
}

// --- The enter call ----------------------------------------------------

namespace {

struct wait_args {
    const sigset64 __user *sig;
    size_t sigsz;
    const kernel_timespec __user *ts;
};

int get_ext_arg(u32 flags, const void __user *argp, size_t argsz, wait_args *w)
{
    if (!(flags & IORING_ENTER_EXT_ARG)) {
        w->sig = static_cast<const sigset64 __user *>(argp);
        w->sigsz = argsz;
        w->ts = nullptr;
        return 0;
    }
    if (argsz != sizeof(io_uring_getevents_arg))
        return -EINVAL;
    io_uring_getevents_arg arg;
    if (_copy_from_user(&arg, argp, sizeof(arg)))
        return -EFAULT;
    if (arg.pad)
        return -EINVAL;
    w->sig = reinterpret_cast<const sigset64 __user *>((uintptr_t)arg.sigmask);
    w->sigsz = arg.sigmask_sz;
    w->ts = reinterpret_cast<const kernel_timespec __user *>((uintptr_t)arg.ts);
    return 0;
}

bool cq_reached(io_uring_ring_context *ctx, u32 target, u32 timeouts)
{
    return (s32)(READ_ONCE(ctx->cached_cq_tail) - target) >= 0 || READ_ONCE(ctx->cq_timeouts) != timeouts;
}

// A busy-poll ring without an SQ-poll thread waits by reaping.
int iopoll_check(io_uring_ring_context *ctx, u32 min_events)
{
    task_struct *t = get_current();
    unsigned nr = 0;
    int ret = 0;
    mutex_lock(&ctx->uring_lock);
    if (io_rb_read(ctx->rings, IORING_RB_CQ_HEAD) != READ_ONCE(ctx->cached_cq_tail)) {
        mutex_unlock(&ctx->uring_lock);
        return 0;
    }
    do {
        if (list_empty(&ctx->iopoll_list)) {
            // Nothing polled in flight: completions may still come as task
            // work (a request that went to a worker), and a request the
            // reaper gave back to be issued again joins the list anew.
            const u32 tail = READ_ONCE(ctx->cached_cq_tail);
            mutex_unlock(&ctx->uring_lock);
            io_run_task_work();
            mutex_lock(&ctx->uring_lock);
            if (READ_ONCE(ctx->cached_cq_tail) == tail && list_empty(&ctx->iopoll_list))
                break;
            nr += READ_ONCE(ctx->cached_cq_tail) - tail;
            continue;
        }
        ret = io_do_iopoll(ctx, &nr, min_events);
        if (ret < 0)
            break;
        if (signal_pending(t)) {
            ret = -EINTR;
            break;
        }
    } while (nr < min_events && !need_resched());
    mutex_unlock(&ctx->uring_lock);
    return ret;
}

int cqring_wait(io_uring_ring_context *ctx, u32 min_events, const wait_args *w)
{
    // Set only with a limit: the sleep reads it through `to` alone.
    ktime_t expires, *to = nullptr;
    if (w->ts) {
        timespec64 ts;
        if (get_timespec64(&ts, w->ts))
            return -EFAULT;
        if (ts.tv_sec < 9223372036ll) {
            expires = ktime_get() + timespec64_to_ktime(ts);
            to = &expires;
        }
    }
    task_struct *t = get_current();
    if (w->sig) {
        const int err = user_sigmask_install(w->sig, w->sigsz);
        if (err)
            return err;
    }
    const u32 target = io_rb_read(ctx->rings, IORING_RB_CQ_HEAD) + min_events;
    const u32 timeouts = READ_ONCE(ctx->cq_timeouts);
    int ret = 0;
    wait_entry we;
    // Set up and queued at the first pass that may sleep.
    bool queued = false;
    for (;;) {
        if (READ_ONCE(ctx->overflow_pending)) {
            mutex_lock(&ctx->uring_lock);
            const bool empty = io_cqring_overflow_flush(ctx, false);
            mutex_unlock(&ctx->uring_lock);
            if (!empty) {
                ret = -EBUSY;
                break;
            }
        }
        // The events already there, or come with the wake-up (whose
        // callback unlinked the entry), and nothing else to see to: the
        // answer the tests below would give, without queueing first.
        if (cq_reached(ctx, target, timeouts) && !io_task_work_pending() && !signal_pending(t))
            break;
        if (!queued) {
            init_wait_entry(&we, 0);
            queued = true;
        }
        prepare_to_wait_exclusive(&ctx->cq_wait, &we, TASK_INTERRUPTIBLE);
        if (io_task_work_pending()) {
            // Task work takes uring_lock: it runs with the task running
            // and off the queue.
            finish_wait(&ctx->cq_wait, &we);
            io_run_task_work();
            continue;
        }
        if (signal_pending(t)) {
            ret = -EINTR;
            break;
        }
        if (cq_reached(ctx, target, timeouts))
            break;
        if (READ_ONCE(ctx->overflow_pending)) {
            finish_wait(&ctx->cq_wait, &we);
            continue;
        }
        if (!schedule_hrtimeout_range(to, t->timer_slack_ns, HRM_ABS)) {
            ret = -ETIME;
            break;
        }
    }
    if (queued)
        finish_wait(&ctx->cq_wait, &we);
    if (w->sig && ret != -EINTR && (t->local_flags & TLF_RESTORE_SIGMASK)) {
        t->local_flags &= ~TLF_RESTORE_SIGMASK;
        current_blocked_set(t->saved_sigmask);
    }
    if (io_rb_read(ctx->rings, IORING_RB_CQ_HEAD) != READ_ONCE(ctx->cached_cq_tail))
        return 0;
    return ret;
}

} // namespace

long io_uring_enter_syscall(unsigned fd, u32 to_submit, u32 min_complete, u32 flags, const void __user *argp,
                            size_t argsz)
{
    io_run_task_work();
    if (flags & ~IORING_ENTER_ALL)
        return -EINVAL;
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    long ret;
    io_uring_ring_context *ctx = nullptr;
    long submitted = 0;
    if (!io_is_ring_file(f)) {
        ret = -EOPNOTSUPP;
        goto out;
    }
    ctx = ring_of(f);
    if (!ctx || READ_ONCE(ctx->dead)) {
        ret = -ENXIO;
        goto out;
    }
    // Both set-up flags tested at once: the usual ring has neither.
    if (unlikely(ctx->flags & (IORING_SETUP_R_DISABLED | IORING_SETUP_SQPOLL))) {
        if (ctx->flags & IORING_SETUP_R_DISABLED) {
            ret = -EBADFD;
            goto out;
        }
        // The thread submits; enter only wakes it and waits.
        ret = io_sq_enter(ctx, flags);
        if (ret)
            goto out;
        submitted = to_submit;
    } else if (to_submit) {
        ret = io_uring_add_tctx(ctx);
        if (ret)
            goto out;
        mutex_lock(&ctx->uring_lock);
        submitted = io_submit_sqes(ctx, to_submit);
        mutex_unlock(&ctx->uring_lock);
        if (submitted != (long)to_submit) {
            ret = submitted;
            goto out;
        }
    }
    ret = 0;
    if (flags & IORING_ENTER_GETEVENTS) {
        wait_args w;
        ret = get_ext_arg(flags, argp, argsz, &w);
        if (!ret) {
            if (min_complete > ctx->cq_entries)
                min_complete = ctx->cq_entries;
            if ((ctx->flags & IORING_SETUP_IOPOLL) && !(ctx->flags & IORING_SETUP_SQPOLL))
                ret = iopoll_check(ctx, min_complete);
            else
                ret = cqring_wait(ctx, min_complete, &w);
        }
    }
out:
    fput(f);
    return submitted ? submitted : ret;
}

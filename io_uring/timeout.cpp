// Timeouts: by time and by completion count, their removal and update, and
// linked timeouts that bound the request before them in a chain. The lists
// are guarded by the completion lock; timers only queue task work.
#include "io_uring_internal.h"
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/time.h>
#include <uapi/errno.h>

namespace {

// Bits of the SQE's op_flags, read by both prep functions. A removal or update acts on ABS and the
// two update bits; the clock bits count only when the timeout is first prepared.
constexpr u32 IORING_TIMEOUT_ABS = 0x1;
constexpr u32 IORING_TIMEOUT_UPDATE = 0x2;
constexpr u32 IORING_TIMEOUT_BOOTTIME = 0x4;
constexpr u32 IORING_TIMEOUT_REALTIME = 0x8;
constexpr u32 IORING_LINK_TIMEOUT_UPDATE = 0x10;

// Valid once io_timeout_prep has stored async_data; a request whose prep failed earlier has none.
io_timeout_data *tdata(io_kiocb *req) { return static_cast<io_timeout_data *>(req->async_data); }

// Monotonic is the default, and BOOTTIME wins when both clock bits are set.
s32 clock_of(u32 flags)
{
    if (flags & IORING_TIMEOUT_BOOTTIME)
        return CLOCK_BOOTTIME;
    if (flags & IORING_TIMEOUT_REALTIME)
        return CLOCK_REALTIME;
    return CLOCK_MONOTONIC;
}

// Task work half of kill_timeout, which left the status in req->result. A reached count arrives as
// 0 and is not marked failed; -ETIME and -ECANCELED are.
void post_tw(io_kiocb *req)
{
    const s32 res = req->result;
    if (res < 0)
        io_req_set_fail(req);
    io_req_complete_post(req, res, 0);
}

// Ends a timeout taken off its list: its CQE is posted from task work.
// Called with the completion lock held.
void kill_timeout(io_kiocb *req, s32 status)
{
    io_uring_ring_context *ctx = req->ctx;
    list_del_init(&req->timeout.list);
    // io_timeout and io_flush_timeouts subtract this counter from the CQ tail, so timeouts ended
    // here do not count towards other timeouts' completion counts.
    WRITE_ONCE(ctx->cq_timeouts, ctx->cq_timeouts + 1);
    req->result = status;
    io_req_task_queue(req, post_tw);
}

// Timer callback of a plain timeout. If it is already running when another path tries to cancel
// it, that path gets -1 and leaves the request listed, so this callback is the one that ends it.
hrtimer_restart timeout_fn(hr_timer *timer)
{
    io_timeout_data *data = container_of(timer, io_timeout_data, timer);
    io_kiocb *req = data->req;
    io_uring_ring_context *ctx = req->ctx;
    irq_save_guard irq;
    spin_lock(&ctx->completion_lock);
    kill_timeout(req, -ETIME);
    spin_unlock(&ctx->completion_lock);
    // Waiters counting timeouts look again.
    if (waitqueue_active(&ctx->cq_wait))
        __wake_up(&ctx->cq_wait, TASK_NORMAL, 0, nullptr);
    return HRTIMER_NORESTART;
}

void link_timeout_tw(io_kiocb *req)
{
    s32 res = -ETIME;
    // prev only tells that there was a request to cancel. It is not dereferenced here: the target
    // is named by the user_data copied in link_timeout_fn.
    if (req->timeout.prev) {
        if (req->task->flags & PF_EXITING) {
            res = -ENOENT;
        } else {
            const int ret = io_try_cancel(req->task, req->ctx, req->cancel_target);
            // A successful cancel returns 0 and is reported as -ETIME, meaning the time ran out;
            // otherwise the cancel's own error is posted.
            res = ret ? ret : -ETIME;
        }
        req->timeout.prev = nullptr;
    }
    io_req_set_fail(req);
    io_req_complete_post(req, res, 0);
}

// Timer callback of a linked timeout. Under the lock it detaches itself from the guarded request,
// then leaves the cancel to link_timeout_tw. With no head set, that posts a plain -ETIME.
hrtimer_restart link_timeout_fn(hr_timer *timer)
{
    io_timeout_data *data = container_of(timer, io_timeout_data, timer);
    io_kiocb *req = data->req;
    io_uring_ring_context *ctx = req->ctx;
    {
        irq_save_guard irq;
        spin_lock(&ctx->completion_lock);
        io_kiocb *prev = req->timeout.head;
        req->timeout.head = nullptr;
        if (prev) {
            // The guarded request's chain goes on without us.
            prev->link = req->link;
            prev->timeout_link = nullptr;
            req->link = nullptr;
            req->cancel_target = prev->user_data;
        }
        req->timeout.prev = prev;
        list_del_init(&req->timeout.list);
        spin_unlock(&ctx->completion_lock);
    }
    io_req_task_queue(req, link_timeout_tw);
    return HRTIMER_NORESTART;
}

// Callers hold the completion lock, so a timer that expires at once waits in its callback until
// they are done. The link argument must match the list the request is on, as each callback undoes
// different state.
void start_timer(io_kiocb *req, bool link)
{
    io_timeout_data *data = tdata(req);
    hrtimer_init(&data->timer, clock_of(data->flags), data->mode);
    data->timer.function = link ? link_timeout_fn : timeout_fn;
    hrtimer_start(&data->timer, timespec64_to_ktime(data->ts), data->mode);
}

// Returns the first match, so with duplicate user_data only one request is found. Called with the
// completion lock held.
io_kiocb *find_in(list_head *list, u64 user_data)
{
    list_head *p;
    list_for_each(p, list) {
        io_kiocb *req = container_of(p, io_kiocb, timeout.list);
        if (req->user_data == user_data)
            return req;
    }
    return nullptr;
}

} // namespace

int io_timeout_prep(io_kiocb *req, const io_uring_sqe *sqe, bool is_link)
{
    io_uring_ring_context *ctx = req->ctx;
    INIT_LIST_HEAD(&req->timeout.list);
    if (is_link) {
        // It guards the request before it in the chain being built.
        io_kiocb *prev = ctx->link_head ? ctx->link_last : nullptr;
        // A linked timeout needs a request before it in an open chain, and that request cannot
        // itself be a linked timeout.
        if (!prev || prev->opcode == IORING_OP_LINK_TIMEOUT)
            return -EINVAL;
        prev->flags |= REQ_F_ARM_LTIMEOUT;
        req->timeout.head = prev;
    } else {
        req->timeout.off = (u32)READ_ONCE(sqe->off);
    }
    auto *data = static_cast<io_timeout_data *>(kzalloc(sizeof(io_timeout_data), GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    req->async_data = data;
    // The callbacks get from the timer to this data, and from here to the request.
    data->req = req;
    data->flags = READ_ONCE(sqe->op_flags);
    data->mode = (data->flags & IORING_TIMEOUT_ABS) ? HRM_ABS : HRM_REL;
    const auto *uts = reinterpret_cast<const kernel_timespec __user *>((uintptr_t)READ_ONCE(sqe->addr));
    if (get_timespec64(&data->ts, uts))
        return -EFAULT;
    if (data->ts.tv_sec < 0 || data->ts.tv_nsec < 0)
        return -EINVAL;
    if (!is_link && req->timeout.off)
        ctx->off_timeout_used = true;
    return 0;
}

// Queues the timeout and starts its timer; the CQE comes later through kill_timeout, by time,
// count or cancel. An off of 0 means time only, and such entries go to the tail, behind all
// counted ones.
int io_timeout(io_kiocb *req, unsigned)
{
    io_uring_ring_context *ctx = req->ctx;
    irq_save_guard irq;
    spin_lock(&ctx->completion_lock);
    const u32 off = req->timeout.off;
    list_head *pos = ctx->timeout_list.prev;
    if (off) {
        const u32 tail = ctx->cached_cq_tail - ctx->cq_timeouts;
        // With tail 10 and off 3 the target is 13. If entries with targets 12 and 15 are listed,
        // the walk from the back passes 15 (5 left) and stops at 12 (2 left), so the new one lands
        // between them.
        req->timeout.target_seq = tail + off;
        ctx->cq_last_tm_flush = tail;
        // Ordered by what is left of each count.
        for (; pos != &ctx->timeout_list; pos = pos->prev) {
            io_kiocb *nxt = container_of(pos, io_kiocb, timeout.list);
            if (!nxt->timeout.off)
                continue;
            if (nxt->timeout.target_seq - tail <= off)
                break;
        }
    }
    list_add(&req->timeout.list, pos);
    start_timer(req, false);
    spin_unlock(&ctx->completion_lock);
    return 0;
}

// At commit, with the completion lock held: counted timeouts whose count
// is reached complete with 0.
void io_flush_timeouts(io_uring_ring_context *ctx)
{
    const u32 seq = ctx->cached_cq_tail - ctx->cq_timeouts;
    while (!list_empty(&ctx->timeout_list)) {
        io_kiocb *req = container_of(ctx->timeout_list.next, io_kiocb, timeout.list);
        // Uncounted timeouts sit behind the counted ones, so the first one ends the scan.
        if (!req->timeout.off)
            break;
        // Both distances are taken from the last flush in u32 arithmetic, so they survive a wrap.
        // With a last flush at 4294967290 and a target of 4, 10 events are needed; at seq 2 only 8
        // have come.
        const u32 events_needed = req->timeout.target_seq - ctx->cq_last_tm_flush;
        const u32 events_got = seq - ctx->cq_last_tm_flush;
        if (events_got < events_needed)
            break;
        if (hrtimer_try_to_cancel(&tdata(req)->timer) == -1)
            break;
        kill_timeout(req, 0);
    }
    ctx->cq_last_tm_flush = seq;
}

// Searches plain timeouts only. Returns -ENOENT if none matches, -EALREADY if the callback is
// already running, and 0 once the timeout is set to complete with -ECANCELED.
int io_timeout_cancel(io_uring_ring_context *ctx, u64 user_data)
{
    irq_save_guard irq;
    spin_lock(&ctx->completion_lock);
    io_kiocb *req = find_in(&ctx->timeout_list, user_data);
    int ret = -ENOENT;
    if (req) {
        ret = -EALREADY;
        if (hrtimer_try_to_cancel(&tdata(req)->timer) != -1) {
            kill_timeout(req, -ECANCELED);
            ret = 0;
        }
    }
    spin_unlock(&ctx->completion_lock);
    return ret;
}

// A null task matches every request. Linked timeouts are on another list and are not touched.
void io_timeout_cancel_all(io_uring_ring_context *ctx, task_struct *task)
{
    irq_save_guard irq;
    spin_lock(&ctx->completion_lock);
    list_head *p = ctx->timeout_list.next;
    while (p != &ctx->timeout_list) {
        io_kiocb *req = container_of(p, io_kiocb, timeout.list);
        // Step on before kill_timeout, whose list_del_init points the entry at itself; reading
        // next afterwards would never leave it.
        p = p->next;
        if (task && req->task != task)
            continue;
        if (hrtimer_try_to_cancel(&tdata(req)->timer) != -1)
            kill_timeout(req, -ECANCELED);
    }
    spin_unlock(&ctx->completion_lock);
}

int io_timeout_remove_prep(io_kiocb *req, const io_uring_sqe *sqe)
{
    io_timeout_remove_state *r = &req->tremove;
    r->addr = READ_ONCE(sqe->addr);
    r->flags = READ_ONCE(sqe->op_flags);
    // Either update bit makes this an update, and the link bit also picks the list to search. The
    // new time is then read through sqe->off, while addr holds the user_data of the timeout to
    // find.
    r->update = r->flags & (IORING_TIMEOUT_UPDATE | IORING_LINK_TIMEOUT_UPDATE);
    r->ltimeout = r->flags & IORING_LINK_TIMEOUT_UPDATE;
    if (r->update) {
        const auto *uts = reinterpret_cast<const kernel_timespec __user *>((uintptr_t)READ_ONCE(sqe->off));
        if (get_timespec64(&r->ts, uts))
            return -EFAULT;
        if (r->ts.tv_sec < 0 || r->ts.tv_nsec < 0)
            return -EINVAL;
    }
    return 0;
}

int io_timeout_remove(io_kiocb *req, unsigned issue_flags)
{
    io_uring_ring_context *ctx = req->ctx;
    io_timeout_remove_state *r = &req->tremove;
    int ret;
    if (!r->update) {
        ret = io_timeout_cancel(ctx, r->addr);
    } else {
        irq_save_guard irq;
        spin_lock(&ctx->completion_lock);
        io_kiocb *t = find_in(r->ltimeout ? &ctx->ltimeout_list : &ctx->timeout_list, r->addr);
        ret = -ENOENT;
        if (t) {
            ret = -EALREADY;
            io_timeout_data *data = tdata(t);
            if (hrtimer_try_to_cancel(&data->timer) != -1) {
                // Only the time and mode are replaced. start_timer takes the clock from the flags
                // saved when the timeout was prepared, whatever clock bits the update carries.
                data->ts = r->ts;
                data->mode = (r->flags & IORING_TIMEOUT_ABS) ? HRM_ABS : HRM_REL;
                start_timer(t, r->ltimeout);
                ret = 0;
            }
        }
        spin_unlock(&ctx->completion_lock);
    }
    if (ret < 0)
        io_req_set_fail(req);
    // The result, error or not, travels in the CQE, so the function itself returns 0.
    if (issue_flags & IO_URING_F_COMPLETE_DEFER)
        io_req_complete_inline(req, ret, 0);
    else
        io_req_complete_post(req, ret, 0);
    return 0;
}

// The guarded request is being issued: its linked timeout starts.
void io_queue_linked_timeout(io_kiocb *req)
{
    req->flags &= ~REQ_F_ARM_LTIMEOUT;
    io_kiocb *lt = req->link;
    // The next request may be an ordinary link, or a timeout whose prep failed before its data was
    // allocated.
    if (!lt || lt->opcode != IORING_OP_LINK_TIMEOUT || !lt->async_data)
        return;
    io_uring_ring_context *ctx = req->ctx;
    irq_save_guard irq;
    spin_lock(&ctx->completion_lock);
    if (lt->timeout.head == req) {
        list_add_tail(&lt->timeout.list, &ctx->ltimeout_list);
        // Lets io_disarm_linked_timeout find the timeout; link_timeout_fn clears it when the timer
        // fires first.
        req->timeout_link = lt;
        start_timer(lt, true);
    }
    spin_unlock(&ctx->completion_lock);
}

// The guarded request ended first: its armed linked timeout is cancelled.
void io_disarm_linked_timeout(io_kiocb *req)
{
    io_uring_ring_context *ctx = req->ctx;
    io_kiocb *lt = nullptr;
    {
        irq_save_guard irq;
        spin_lock(&ctx->completion_lock);
        lt = req->timeout_link;
        req->timeout_link = nullptr;
        if (lt && hrtimer_try_to_cancel(&tdata(lt)->timer) != -1) {
            list_del_init(&lt->timeout.list);
            lt->timeout.head = nullptr;
            // Takes the timeout out of the chain: request, timeout, next becomes request, next.
            req->link = lt->link;
            lt->link = nullptr;
        } else {
            lt = nullptr;
        }
        spin_unlock(&ctx->completion_lock);
    }
    if (lt) {
        io_req_set_fail(lt);
        io_req_complete_post(lt, -ECANCELED, 0);
    }
}

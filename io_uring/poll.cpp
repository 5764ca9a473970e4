// Poll requests and internal poll: a request waits on its file's wait
// queues and is handled in task work when the file is ready. Wake-ups only
// count in the request's poll reference word; whoever raises the count
// from 0 owns the request's poll state.
#include "io_uring_internal.h"
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/irqflags.h>
#include <morvu/poll.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <uapi/errno.h>

namespace {

// Layout of poll_refs: bit 31 asks for cancellation, bit 30 for a fresh poll, and bits 0 to 29
// hold the count. Ownership tests mask off the two flags, so setting a flag alone never makes
// anyone the owner.
constexpr int IO_POLL_CANCEL_FLAG = (int)(1u << 31);
constexpr int IO_POLL_RETRY_FLAG = 1 << 30;
constexpr int IO_POLL_REF_MASK = (1 << 30) - 1;
// From this count on, wake-ups set the retry flag instead of adding references, which keeps the
// count far from the flag bits. It also serves as the starting budget of internal poll.
constexpr int IO_POLL_REF_BIAS = 128;
constexpr u32 POLL_ONESHOT = 0x40000000;
constexpr u32 POLL_EXCLUSIVE = 0x10000000;
constexpr u32 POLL_ALWAYS = POLLERR | POLLHUP | POLLNVAL | POLLRDHUP; // 0x2038
constexpr unsigned long IO_RING_WAKE = 0x8000000;
constexpr u32 IORING_POLL_ADD_MULTI = 0x1;
constexpr u32 IORING_POLL_UPDATE_EVENTS = 0x2;
constexpr u32 IORING_POLL_UPDATE_USER_DATA = 0x4;
// Gives 64 buckets, so cancel_hash needs that many slots.
constexpr unsigned HASH_BITS = 6;

int fetch_or(atomic_t *v, int bits) { return __atomic_fetch_or(&v->counter, bits, __ATOMIC_SEQ_CST); }
int fetch_and(atomic_t *v, int bits) { return __atomic_fetch_and(&v->counter, bits, __ATOMIC_SEQ_CST); }

bool get_ownership_slow(io_kiocb *req)
{
    // Too many wake-ups: one fresh poll will do for all of them.
    const int v = fetch_or(&req->poll_refs, IO_POLL_RETRY_FLAG);
    // An owner exists and is left to notice the flag. With no references left, the caller competes
    // for ownership by adding one as usual.
    if (v & IO_POLL_REF_MASK)
        return false;
    return !(atomic_fetch_add(1, &req->poll_refs) & IO_POLL_REF_MASK);
}

// True for the caller that raises the count from 0, who must then queue the task work or finish
// the request itself. Others leave their reference for the owner to see. The comparison is signed:
// a set cancel flag makes the word negative and takes the fast path, while a set retry flag takes
// the slow one.
bool get_ownership(io_kiocb *req)
{
    if (unlikely(atomic_read(&req->poll_refs) >= IO_POLL_REF_BIAS))
        return get_ownership_slow(req);
    return !(atomic_fetch_add(1, &req->poll_refs) & IO_POLL_REF_MASK);
}

// Only the low 32 bits of user_data count, and the top 6 bits of the product pick the bucket. A
// value of 1 gives 0x61c88647 >> 26, which is bucket 24.
unsigned hash_of(u64 user_data) { return ((u32)user_data * 0x61c88647u) >> (32 - HASH_BITS); }

// Inserts at the head, so among requests with equal user_data the newest is found first.
void hash_insert(io_kiocb *req)
{
    io_uring_ring_context *ctx = req->ctx;
    irq_save_guard irq;
    spin_lock(&ctx->completion_lock);
    io_kiocb **slot = &ctx->cancel_hash[hash_of(req->user_data)];
    req->hash_next = *slot;
    *slot = req;
    spin_unlock(&ctx->completion_lock);
}

// The bucket is computed from user_data again, so that field must not change while the request is
// hashed. A request not in the chain leaves the chain as it is.
void hash_remove(io_kiocb *req)
{
    io_uring_ring_context *ctx = req->ctx;
    irq_save_guard irq;
    spin_lock(&ctx->completion_lock);
    for (io_kiocb **p = &ctx->cancel_hash[hash_of(req->user_data)]; *p; p = &(*p)->hash_next)
        if (*p == req) {
            *p = req->hash_next;
            break;
        }
    req->hash_next = nullptr;
    spin_unlock(&ctx->completion_lock);
}

io_poll_state *poll_of(io_kiocb *req) { return req->opcode == IORING_OP_POLL_ADD ? &req->poll : &req->apoll->poll; }

void remove_entry(io_poll_state *poll)
{
    irq_save_guard irq;
    // A null head means the entry is on no queue. That makes a second removal harmless, as well as
    // one after poll_wake() has unlinked the entry itself.
    if (poll->head) {
        list_del_init(&poll->wait.link);
        poll->head = nullptr;
    }
}

void remove_entries(io_kiocb *req)
{
    io_poll_state *poll = poll_of(req);
    remove_entry(poll);
    if (poll->second) {
        remove_entry(poll->second);
        kfree(poll->second);
        poll->second = nullptr;
    }
}

void poll_task_func(io_kiocb *req);
void apoll_task_func(io_kiocb *req);

// For the owner only, since poll_mask is written without a lock. A mask of 0 makes check_events()
// ask the file again.
void queue_task(io_kiocb *req, u32 mask)
{
    req->poll_mask = mask;
    io_req_task_queue(req, req->opcode == IORING_OP_POLL_ADD ? poll_task_func : apoll_task_func);
}

int poll_wake(wait_entry *wait, unsigned, int, void *key)
{
    io_poll_state *poll = container_of(wait, io_poll_state, wait);
    // add_entry() stores the request in the wait entry, so this works for the first and the second
    // entry alike.
    auto *req = static_cast<io_kiocb *>(wait->task);
    const u32 mask = (u32)(unsigned long)key;
    if (mask & POLLFREE) {
        // The queue is going away under us.
        fetch_or(&req->poll_refs, IO_POLL_CANCEL_FLAG);
        if (get_ownership(req))
            queue_task(req, 0);
        list_del_init(&wait->link);
        poll->head = nullptr;
        return 1;
    }
    // A key of 0 says nothing about which events occurred, so it is let through and the file is
    // polled later.
    if (mask && !(mask & poll->events))
        return 0;
    if (get_ownership(req)) {
        // A ring's own completion notice: once is enough.
        if ((unsigned long)key & IO_RING_WAKE)
            poll_of(req)->events |= POLL_ONESHOT;
        queue_task(req, mask);
    }
    return 1;
}

// Lives on the stack of arm_poll(). queue_proc() gets back from pt to this structure and leaves
// the entry count and any error here for arm_poll() to judge.
struct poll_table {
    poll_request pt;
    io_kiocb *req;
    io_poll_state *first;
    int nr_entries;
    int error;
};

void add_entry(io_poll_state *poll, io_kiocb *req, wait_queue *head)
{
    poll->head = head;
    poll->wait.task = req;
    if (poll->events & POLL_EXCLUSIVE)
        add_wait_queue_exclusive(head, &poll->wait);
    else
        add_wait_queue(head, &poll->wait);
}

// Called by the file's poll method for each wait queue it uses. The first queue takes the entry in
// the request and a second one gets an allocated entry. A queue already joined is skipped, and a
// third distinct one fails with -EINVAL.
void queue_proc(file *, wait_queue *head, poll_request *p)
{
    poll_table *ipt = container_of(p, poll_table, pt);
    io_poll_state *first = ipt->first;
    if (ipt->error)
        return;
    if (ipt->nr_entries == 0) {
        add_entry(first, ipt->req, head);
        ipt->nr_entries = 1;
        return;
    }
    if (first->head == head || (first->second && first->second->head == head))
        return;
    if (first->second) {
        ipt->error = -EINVAL;
        return;
    }
    auto *second = static_cast<io_poll_state *>(kzalloc(sizeof(io_poll_state), GFP_ATOMIC));
    if (!second) {
        ipt->error = -ENOMEM;
        return;
    }
    init_wait_entry(&second->wait, 0);
    second->wait.callback = poll_wake;
    second->events = first->events;
    first->second = second;
    add_entry(second, ipt->req, head);
    ipt->nr_entries++;
}

u32 file_poll(file *f, u32 events, poll_request *pt)
{
    // Such a file never calls queue_proc(), so it is either ready at once or cannot be armed.
    if (!f->f_ops->poll)
        return DEFAULT_POLLMASK;
    if (pt)
        pt->key = events;
    return f->f_ops->poll(f, pt);
}

// Returns the ready mask for a one-shot ready now, 0 when armed (or handed
// to task work), or an error.
int arm_poll(io_kiocb *req, io_poll_state *poll, u32 mask)
{
    poll->head = nullptr;
    poll->second = nullptr;
    poll->events = mask | POLL_ALWAYS;
    init_wait_entry(&poll->wait, 0);
    poll->wait.callback = poll_wake;
    poll->wait.task = req;
    // Arming starts as the owner, before the entry is on any queue. Wake-ups during setup then
    // only raise the count and cannot queue task work for a half-armed request.
    atomic_set(&req->poll_refs, 1);
    req->poll_mask = 0;
    poll_table ipt = {{queue_proc, 0}, req, poll, 0, 0};
    u32 ready = file_poll(req->f, poll->events, &ipt.pt) & poll->events;
    // A one-shot that is ready now was never hashed, so unlinking its queue entries is enough.
    if (ready && (poll->events & POLL_ONESHOT)) {
        remove_entries(req);
        return (int)ready;
    }
    // With nothing ready, a failed or missing registration could leave the request waiting for a
    // wake-up that never comes.
    if (!ready && (ipt.error || !ipt.nr_entries)) {
        remove_entries(req);
        return ipt.error ? ipt.error : -EINVAL;
    }
    hash_insert(req);
    // Ownership is kept and passes to the task work. If registration was incomplete, one-shot is
    // forced, because later events might go unnoticed.
    if (ready || ipt.error) {
        if (ipt.error)
            poll->events |= POLL_ONESHOT;
        queue_task(req, ready);
        return 0;
    }
    // Ownership goes back; a wake-up that came meanwhile is handled now.
    if (atomic_sub_return(1, &req->poll_refs) & IO_POLL_REF_MASK)
        queue_task(req, 0);
    return 0;
}

// 0: still armed; 1: done, the mask in poll_mask; negative: an error.
int check_events(io_kiocb *req)
{
    io_poll_state *poll = poll_of(req);
    if (req->task->flags & PF_EXITING)
        fetch_or(&req->poll_refs, IO_POLL_CANCEL_FLAG);
    int v;
    do {
        v = atomic_read(&req->poll_refs);
        if (v & IO_POLL_CANCEL_FLAG)
            return -ECANCELED;
        // More than one reference means further wake-ups came after the mask was saved, so the
        // mask is dropped and the file asked again. The retry flag is cleared before that poll, so
        // one set later stays visible.
        if ((v & IO_POLL_REF_MASK) != 1 || (v & IO_POLL_RETRY_FLAG)) {
            req->poll_mask = 0;
            if (v & IO_POLL_RETRY_FLAG)
                fetch_and(&req->poll_refs, ~IO_POLL_RETRY_FLAG);
        }
        if (!req->poll_mask) {
            // A null queue function makes this a pure readiness check that joins no queues.
            poll_request pt = {nullptr, poll->events};
            req->poll_mask = file_poll(req->f, poll->events, &pt) & poll->events;
        }
        if (req->poll_mask) {
            if (poll->events & POLL_ONESHOT)
                return 1;
            io_uring_ring_context *ctx = req->ctx;
            const s32 res = (s32)(req->poll_mask & poll->events & POLL_USER_EVENTS);
            bool filled;
            {
                irq_save_guard irq;
                spin_lock(&ctx->completion_lock);
                // A multishot poll posts a completion for each event and stays armed. If the entry
                // cannot be filled, the poll ends with -ECANCELED.
                filled = io_cqring_fill_event(ctx, req->user_data, res, IORING_CQE_F_MORE);
                io_commit_cqring(ctx);
                spin_unlock(&ctx->completion_lock);
            }
            io_cqring_ev_posted(ctx);
            if (!filled)
                return -ECANCELED;
            req->poll_mask = 0;
        }
        // Gives back exactly the references seen at the top. If 3 were read and one more wake-up
        // came meanwhile, 1 remains and the loop runs again. At 0 ownership is released.
        v &= IO_POLL_REF_MASK;
    } while (atomic_sub_return(v, &req->poll_refs) & IO_POLL_REF_MASK);
    return 0;
}

void poll_task_func(io_kiocb *req)
{
    const int ret = check_events(req);
    if (!ret)
        return;
    s32 res;
    if (ret > 0) {
        res = (s32)(req->poll_mask & req->poll.events & POLL_USER_EVENTS);
    } else {
        res = ret;
        io_req_set_fail(req);
    }
    // Queues and hash let go of the request before it completes, so no wake-up or cancel can find
    // it afterwards.
    remove_entries(req);
    hash_remove(req);
    io_req_complete_post(req, res, 0);
}

// Ends like poll_task_func(), except that readiness is no result here: the original operation is
// submitted again.
void apoll_task_func(io_kiocb *req)
{
    const int ret = check_events(req);
    if (!ret)
        return;
    remove_entries(req);
    hash_remove(req);
    if (ret > 0)
        io_req_task_submit(req);
    else
        io_req_complete_failed(req, ret);
}

u32 parse_events(u32 flags_word, bool multishot)
{
    // The two 16-bit halves arrive swapped. An op_flags value of 0x00010000 becomes event 0x1, and
    // a one-shot request then holds 0x40000001. The mask also lets the one-shot and exclusive bits
    // through.
    const u32 events = ((flags_word << 16) | (flags_word >> 16)) & 0x500027ffu;
    return multishot ? events : events | POLL_ONESHOT;
}

// The caller must hold completion_lock. With poll_add_only, internal polls that share the
// user_data are passed over.
io_kiocb *hash_find(io_uring_ring_context *ctx, u64 user_data, bool poll_add_only)
{
    for (io_kiocb *req = ctx->cancel_hash[hash_of(user_data)]; req; req = req->hash_next)
        if (req->user_data == user_data && (!poll_add_only || req->opcode == IORING_OP_POLL_ADD))
            return req;
    return nullptr;
}

} // namespace

// Here len carries flags, not a length. Any opcode but POLL_ADD is read as a removal or update.
int io_poll_prep(io_kiocb *req, const io_uring_sqe *sqe)
{
    if (req->opcode == IORING_OP_POLL_ADD) {
        req->poll.events = parse_events(READ_ONCE(sqe->op_flags), READ_ONCE(sqe->len) & IORING_POLL_ADD_MULTI);
        return 0;
    }
    io_poll_update_state *u = &req->poll_update;
    const u32 flags = READ_ONCE(sqe->len);
    u->old_user_data = READ_ONCE(sqe->addr);
    u->new_user_data = READ_ONCE(sqe->off);
    u->update_events = flags & IORING_POLL_UPDATE_EVENTS;
    u->update_user_data = flags & IORING_POLL_UPDATE_USER_DATA;
    u->events = u->update_events ? parse_events(READ_ONCE(sqe->op_flags), flags & IORING_POLL_ADD_MULTI) : 0;
    return 0;
}

int io_poll_add(io_kiocb *req, unsigned issue_flags)
{
    const int ret = arm_poll(req, &req->poll, req->poll.events);
    // Zero means armed or queued, and a completion comes later from task work. Otherwise the
    // result is final and is posted here.
    if (!ret)
        return 0;
    const s32 res = ret > 0 ? (s32)((u32)ret & POLL_USER_EVENTS) : ret;
    if (ret < 0)
        io_req_set_fail(req);
    if (issue_flags & IO_URING_F_COMPLETE_DEFER)
        io_req_complete_inline(req, res, 0);
    else
        io_req_complete_post(req, res, 0);
    return 0;
}

int io_poll_remove(io_kiocb *req, unsigned issue_flags)
{
    io_uring_ring_context *ctx = req->ctx;
    io_poll_update_state *u = &req->poll_update;
    io_kiocb *target;
    {
        irq_save_guard irq;
        spin_lock(&ctx->completion_lock);
        target = hash_find(ctx, u->old_user_data, true);
        spin_unlock(&ctx->completion_lock);
    }
    int ret = 0;
    if (!target) {
        ret = -ENOENT;
    } else if (!get_ownership(target)) {
        ret = -EALREADY;
    } else {
        remove_entries(target);
        // Must come before user_data changes, since the bucket depends on the old value.
        // arm_poll() hashes the request again under the new one.
        hash_remove(target);
        if (!u->update_events && !u->update_user_data) {
            io_req_set_fail(target);
            io_req_complete_post(target, -ECANCELED, 0);
        } else {
            u32 events = target->poll.events;
            // Replaces the low 16 event bits and keeps the behaviour bits above. One-shot can be
            // added but not removed this way: a one-shot target stays one-shot.
            if (u->update_events)
                events = (events & ~0xffffu) | (u->events & 0xffffu) | (u->events & POLL_ONESHOT);
            if (u->update_user_data)
                target->user_data = u->new_user_data;
            const int r = arm_poll(target, &target->poll, events & ~POLL_ALWAYS);
            if (r) {
                const s32 res = r > 0 ? (s32)((u32)r & POLL_USER_EVENTS) : r;
                if (r < 0)
                    io_req_set_fail(target);
                io_req_complete_post(target, res, 0);
            }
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

// Returns true when the request is armed or its resubmission is queued, and false when the caller
// must go on by other means.
bool io_arm_poll_handler(io_kiocb *req)
{
    const u8 op = req->opcode;
    if (!req->f || !req->f->f_ops->poll || !io_op_has(op, IO_OP_POLLIN | IO_OP_POLLOUT))
        return false;
    u32 mask = POLL_ONESHOT | POLLERR | POLLPRI;
    if (io_op_has(op, IO_OP_POLLIN)) {
        mask |= POLLIN | POLLRDNORM;
        if (op == IORING_OP_RECVMSG && (req->sr.msg_flags & 0x2000))
            mask &= ~POLLIN;
    } else {
        mask |= POLLOUT | POLLWRNORM;
    }
    io_async_poll *apoll = req->apoll;
    if (apoll) {
        // Limits how often a request can wait this way. The first arming sets 128 and each later
        // one takes 1, so 128 armings are allowed and the next is refused.
        if (--apoll->budget <= 0)
            return false;
    } else {
        apoll = static_cast<io_async_poll *>(kzalloc(sizeof(io_async_poll), GFP_ATOMIC));
        if (!apoll)
            return false;
        apoll->budget = IO_POLL_REF_BIAS;
        req->apoll = apoll;
    }
    req->flags |= REQ_F_POLLED;
    const int ret = arm_poll(req, &apoll->poll, mask);
    // The file became ready during arming, so the operation is retried from task work without
    // waiting.
    if (ret > 0) {
        io_req_task_queue(req, io_req_task_submit);
        return true;
    }
    return ret == 0;
}

int io_poll_cancel(io_uring_ring_context *ctx, u64 user_data)
{
    io_kiocb *req;
    {
        irq_save_guard irq;
        spin_lock(&ctx->completion_lock);
        req = hash_find(ctx, user_data, false);
        spin_unlock(&ctx->completion_lock);
    }
    if (!req)
        return -ENOENT;
    // If another context owns the request, the added reference makes its check_events() loop run
    // again and meet the flag. A return of 0 means cancellation was requested, not that it has
    // finished.
    fetch_or(&req->poll_refs, IO_POLL_CANCEL_FLAG);
    if (get_ownership(req))
        queue_task(req, 0);
    return 0;
}

// A null task matches requests of every task. completion_lock is held over each bucket to keep the
// chain stable, so nothing called in the loop may take it.
void io_poll_cancel_all(io_uring_ring_context *ctx, task_struct *task, bool tracked_only)
{
    for (unsigned b = 0; b < (1u << HASH_BITS); b++) {
        irq_save_guard irq;
        spin_lock(&ctx->completion_lock);
        for (io_kiocb *req = ctx->cancel_hash[b]; req; req = req->hash_next) {
            if ((task && req->task != task) || (tracked_only && !io_req_tracked(req)))
                continue;
            // A request already marked was handled by an earlier cancel, so it gets no further
            // reference.
            if (fetch_or(&req->poll_refs, IO_POLL_CANCEL_FLAG) & IO_POLL_CANCEL_FLAG)
                continue;
            if (get_ownership(req))
                queue_task(req, 0);
        }
        spin_unlock(&ctx->completion_lock);
    }
}

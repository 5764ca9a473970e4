// Reads and writes: preparation from the SQE, the iterator, the
// non-blocking attempt, short-read retries and the completion.
#include "io_uring_internal.h"
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/file_rw.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <uapi/errno.h>

namespace {

bool is_vectored(u8 op) { return op == IORING_OP_READV || op == IORING_OP_WRITEV; }
bool is_fixed(u8 op) { return op == IORING_OP_READ_FIXED || op == IORING_OP_WRITE_FIXED; }

io_async_rw *async_rw(io_kiocb *req) { return static_cast<io_async_rw *>(req->async_data); }

// One range from the SQE's address and length, nothing read from user
// memory to build it: importing it again gives the same iterator.
bool is_plain_range(const io_kiocb *req)
{
    return (req->opcode == IORING_OP_READ || req->opcode == IORING_OP_WRITE) && !(req->flags & REQ_F_BUFFER_SELECT);
}

// The file's completion callback: may run in interrupt context.
void complete_rw_tw(io_kiocb *req)
{
    if (req->opcode == IORING_OP_WRITE || req->opcode == IORING_OP_WRITEV || req->opcode == IORING_OP_WRITE_FIXED)
        file_end_write(req->f);
    s32 res = req->result;
    if (res != (s32)req->rw.len)
        io_req_set_fail(req);
    io_req_complete_post(req, res, io_put_kbuf(req));
}

void complete_rw(kiocb *kio, long res, long)
{
    io_kiocb *req = container_of(kio, io_kiocb, rw.kio);
    io_async_rw *a = async_rw(req);
    req->result = (s32)(res + (a ? (long)a->bytes_done : 0));
    io_req_task_queue(req, complete_rw_tw);
}

// A polled request's completion: recorded only; the reaper posts it, or
// issues it again when the device asked it to try again.
void complete_rw_iopoll(kiocb *kio, long res, long)
{
    io_kiocb *req = container_of(kio, io_kiocb, rw.kio);
    if (io_rw_should_reissue(res, file_inode(req->f)->i_mode, req->flags & REQ_F_NOWAIT,
                             req->flags & REQ_F_REISSUED)) {
        req->flags |= REQ_F_REISSUE;
    } else {
        io_async_rw *a = async_rw(req);
        req->result = (s32)(res + (a ? (long)a->bytes_done : 0));
    }
    __atomic_store_n(&req->iopoll_completed, true, __ATOMIC_RELEASE);
}

// Builds the iterator: from the async data on a retry, else from the SQE's
// range or iovec array (*iovp is what must be freed).
ssize_t import_rw(io_kiocb *req, int dir, iovec *fast, iovec **iovp, iov_iter *iter)
{
    *iovp = nullptr;
    if (io_async_rw *a = async_rw(req)) {
        *iter = a->iter;
        return (ssize_t)iov_iter_count(iter);
    }
    void __user *buf = reinterpret_cast<void __user *>((uintptr_t)req->rw.addr);
    size_t len = req->rw.len;
    if (req->flags & REQ_F_BUFFER_SELECT) {
        if (is_vectored(req->opcode)) {
            if (len != 1)
                return -EINVAL;
            iovec uv;
            if (_copy_from_user(&uv, buf, sizeof(uv)))
                return -EFAULT;
            if ((ssize_t)uv.len < 0)
                return -EINVAL;
            len = uv.len;
        }
        if (!req->kbuf) {
            u32 blen = (u32)len;
            io_buffer *kb = io_buffer_select(req, req->rw.bgid, &blen);
            if (!kb)
                return -ENOBUFS;
            len = blen;
        }
        buf = reinterpret_cast<void __user *>((uintptr_t)req->kbuf->addr);
        if (len > req->kbuf->len)
            len = req->kbuf->len;
        const int r = import_single_range(dir, buf, len, fast, iter);
        if (r < 0)
            return r;
        req->rw.len = (u32)iov_iter_count(iter);
        return (ssize_t)iov_iter_count(iter);
    }
    if (is_vectored(req->opcode)) {
        iovec *iov = fast;
        const ssize_t r = import_iovec(dir, static_cast<const iovec __user *>(buf), (unsigned)len, 8, &iov, iter);
        *iovp = iov;
        return r;
    }
    const int r = import_single_range(dir, buf, len, fast, iter);
    return r < 0 ? r : (ssize_t)iov_iter_count(iter);
}

// Keeps the iterator and what was done for a later attempt.
int save_state(io_kiocb *req, const iov_iter *iter, const iovec *fast, iovec *iovp, size_t done)
{
    io_async_rw *a = async_rw(req);
    if (!a) {
        // Every field is set here; of the inline vectors only those copied
        // are ever read (the iterator's), so the record is not zeroed.
        a = static_cast<io_async_rw *>(kmalloc(sizeof(io_async_rw), GFP_KERNEL));
        if (!a)
            return -ENOMEM;
        req->async_data = a;
        a->iter = *iter;
        a->free_iovec = iovp;
        a->bytes_done = done;
        if (!iovp && iter_is_iovec(iter)) {
            // Point the copy at its own vectors: the caller's are on its stack.
            const size_t nr = iter->nr_segs + (size_t)(iter->iov - fast);
            // A plain read or write has the one range: no copy call for it.
            if (nr == 1)
                a->fast_iov[0] = fast[0];
            else
                memcpy(a->fast_iov, fast, sizeof(iovec) * (nr < 8 ? nr : 8));
            a->iter.iov = a->fast_iov + (iter->iov - fast);
        }
        return 0;
    }
    a->iter = *iter;
    a->bytes_done += done;
    return 0;
}

ssize_t do_plain_read(io_kiocb *req, iov_iter *iter, bool write)
{
    file *f = req->f;
    loff_t *pos = &req->rw.kio.ki_pos;
    ssize_t done = 0;
    while (iov_iter_count(iter) && iter->nr_segs) {
        const iovec *v = iter->iov;
        char __user *base = static_cast<char __user *>(v->base) + iter->iov_offset;
        size_t len = v->len - iter->iov_offset;
        if (len > iov_iter_count(iter))
            len = iov_iter_count(iter);
        if (!len) {
            iov_iter_advance(iter, 0);
            iter->iov++;
            iter->nr_segs--;
            iter->iov_offset = 0;
            continue;
        }
        const ssize_t r = write ? f->f_ops->write(f, base, len, pos) : f->f_ops->read(f, base, len, pos);
        if (r < 0)
            return done ? done : r;
        done += r;
        iov_iter_advance(iter, (size_t)r);
        if ((size_t)r != len)
            break;
    }
    return done;
}

s32 final_result(io_kiocb *req, ssize_t ret)
{
    if (ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -ERESTARTNOHAND || ret == -ERESTART_RESTARTBLOCK)
        ret = -EINTR;
    io_async_rw *a = async_rw(req);
    if (a && a->bytes_done)
        ret = ret < 0 ? (ssize_t)a->bytes_done : ret + (ssize_t)a->bytes_done;
    return (s32)ret;
}

void complete_now(io_kiocb *req, ssize_t ret, unsigned issue_flags, bool write)
{
    s32 res = final_result(req, ret);
    if (req->flags & REQ_F_CUR_POS)
        req->f->f_offset = req->rw.kio.ki_pos;
    if (write)
        file_end_write(req->f);
    // A short transfer stops a linked chain but is posted as it is.
    if (res != (s32)req->rw.len)
        io_req_set_fail(req);
    if (issue_flags & IO_URING_F_COMPLETE_DEFER)
        io_req_complete_inline(req, res, io_put_kbuf(req));
    else
        io_req_complete_post(req, res, io_put_kbuf(req));
}

int do_rw(io_kiocb *req, unsigned issue_flags, bool write)
{
    file *f = req->f;
    const bool nonblock = issue_flags & IO_URING_F_NONBLOCK;
    iovec fast[8];
    iovec *iovp;
    iov_iter iter;
    ssize_t r = import_rw(req, write ? ITER_SOURCE : ITER_DEST, fast, &iovp, &iter);
    if (r < 0)
        return (int)r;
    if (!async_rw(req) && !req->kbuf)
        req->rw.len = (u32)r;
    const size_t expected = iov_iter_count(&iter);
    kiocb *kio = &req->rw.kio;
    if (kio->ki_pos == -1) {
        // Offset -1: the file position, taken once and kept for retries.
        if (f->f_modebits & fm_stream) {
            kio->ki_pos = 0;
        } else {
            req->flags |= REQ_F_CUR_POS;
            kio->ki_pos = f->f_offset;
        }
    }
    if ((req->flags & REQ_F_CUR_POS) && !nonblock && !(async_rw(req) && async_rw(req)->bytes_done)) {
        // Punted before it moved anything: the position is the one the
        // requests before it left.
        kio->ki_pos = f->f_offset;
    }
    if (nonblock) {
        kio->ki_flags |= iocb_nowait;
        const bool regular_buffered_write = write && S_ISREG(file_inode(f)->i_mode);
        if (!(f->f_modebits & fm_nowait) || regular_buffered_write) {
            // Nothing moved yet, and a plain range is built again from the
            // request where it is issued: no state to keep.
            if (!async_rw(req) && is_plain_range(req))
                return -EAGAIN;
            const int e = save_state(req, &iter, fast, iovp, 0);
            return e ? e : -EAGAIN;
        }
    } else {
        kio->ki_flags &= ~iocb_nowait;
    }
    int err = rw_range_check(write ? rw_write : rw_read, f, &kio->ki_pos, iov_iter_count(&iter));
    if (err) {
        kfree(iovp);
        return err;
    }
    if (write) {
        file_start_write(f);
        kio->ki_flags |= iocb_write;
    }
    // A polled request may have to start over: from here, with this iterator.
    const iov_iter issued = iter;
    req->rw.issue_pos = kio->ki_pos;
    if (write ? (bool)f->f_ops->write_iter : (bool)f->f_ops->read_iter)
        r = write ? f->f_ops->write_iter(kio, &iter) : f->f_ops->read_iter(kio, &iter);
    else if (write ? (bool)f->f_ops->write : (bool)f->f_ops->read)
        r = do_plain_read(req, &iter, write);
    else
        r = -EINVAL;
    if (r == -EIOCBQUEUED) {
        if (!async_rw(req) && iovp)
            (void)save_state(req, &issued, fast, iovp, 0);
        if (req->ctx->flags & IORING_SETUP_IOPOLL)
            io_iopoll_req_issued(req);
        return 0;
    }
    if (r == -EOPNOTSUPP && write && (kio->ki_flags & iocb_nowait))
        r = -EAGAIN;
    if (r == -EAGAIN && nonblock && !(req->flags & REQ_F_NOWAIT)) {
        if (write)
            file_end_write(f);
        const int e = save_state(req, &iter, fast, iovp, 0);
        return e ? e : -EAGAIN;
    }
    const bool reg = S_ISREG(file_inode(f)->i_mode) || S_ISBLK(file_inode(f)->i_mode);
    if (!write && nonblock && r > 0 && (size_t)r < expected && reg && !(req->flags & REQ_F_NOWAIT)) {
        // Short from a regular file: the rest is read blocking.
        const int e = save_state(req, &iter, fast, iovp, (size_t)r);
        return e ? e : -EAGAIN;
    }
    if (!async_rw(req))
        kfree(iovp);
    complete_now(req, r, issue_flags, write);
    return 0;
}

} // namespace

int io_rw_prep(io_kiocb *req, const io_uring_sqe *sqe)
{
    const bool write = req->opcode == IORING_OP_WRITE || req->opcode == IORING_OP_WRITEV ||
                       req->opcode == IORING_OP_WRITE_FIXED;
    file *f = req->f;
    if (!(f->f_modebits & (write ? fm_write : fm_read)))
        return -EBADF;
    if (S_ISREG(file_inode(f)->i_mode))
        req->flags |= REQ_F_ISREG;
    // The position is read before the block is set up, which then keeps
    // no store of its default.
    const loff_t pos = (loff_t)READ_ONCE(sqe->off);
    kiocb *kio = &req->rw.kio;
    kiocb_init_sync(kio, f);
    kio->ki_pos = pos;
    kio->ki_complete = complete_rw;
    const u32 rw_flags = READ_ONCE(sqe->op_flags);
    // The usual request has no per-call flag: nothing to add, and no call.
    if (rw_flags) {
        if (const int err = kiocb_set_rw_flags(kio, rw_flags))
            return err;
    }
    if (rw_flags & rw_nowait)
        req->flags |= REQ_F_NOWAIT;
    else if ((f->f_oflags & open_nonblock) && !(f->f_modebits & fm_nowait))
        req->flags |= REQ_F_NOWAIT;
    kio->ki_ioprio = READ_ONCE(sqe->ioprio);
    if (req->ctx->flags & IORING_SETUP_IOPOLL) {
        if (!(kio->ki_flags & iocb_direct) || !f->f_ops->completion_poll)
            return -EOPNOTSUPP;
        kio->ki_flags |= iocb_high_priority;
        kio->ki_complete = complete_rw_iopoll;
        req->iopoll_completed = false;
    } else if (rw_flags & rw_high_priority) {
        // Only the per-call flag sets it.
        kio->ki_flags &= ~iocb_high_priority;
    }
    req->rw.addr = READ_ONCE(sqe->addr);
    req->rw.len = READ_ONCE(sqe->len);
    const u16 bidx = READ_ONCE(sqe->buf_index);
    if (is_fixed(req->opcode)) {
        // The range must lie inside the registered buffer.
        const io_rsrc_table *t = &req->ctx->bufs;
        if (!t->slots || bidx >= t->nr)
            return -EFAULT;
        const auto *b = static_cast<const io_mapped_buf *>(t->slots[bidx]);
        if (!b || req->rw.addr < b->ustart || req->rw.addr + req->rw.len > b->ustart + b->len)
            return -EFAULT;
        return 0;
    }
    if (req->flags & REQ_F_BUFFER_SELECT)
        req->rw.bgid = bidx;
    else if (bidx)
        return -EINVAL;
    return 0;
}

int io_rw_prep_async(io_kiocb *req, int dir)
{
    if (req->flags & REQ_F_BUFFER_SELECT)
        return 0;
    iovec fast[8];
    iovec *iovp;
    iov_iter iter;
    const ssize_t r = import_rw(req, dir, fast, &iovp, &iter);
    if (r < 0)
        return (int)r;
    req->rw.len = (u32)r;
    const int e = save_state(req, &iter, fast, iovp, 0);
    if (e)
        kfree(iovp);
    return e;
}

int io_read(io_kiocb *req, unsigned issue_flags) { return do_rw(req, issue_flags, false); }
int io_write(io_kiocb *req, unsigned issue_flags) { return do_rw(req, issue_flags, true); }

void io_rw_free_async(io_kiocb *req)
{
    if (io_async_rw *a = async_rw(req))
        kfree(a->free_iovec);
}

void io_iopoll_req_issued(io_kiocb *req)
{
    io_uring_ring_context *ctx = req->ctx;
    // A worker does not hold the ring's lock; the submitter does.
    const bool worker = io_wq_current_is_worker();
    if (worker)
        mutex_lock(&ctx->uring_lock);
    if (!list_empty(&ctx->iopoll_list)) {
        const io_kiocb *first = container_of(ctx->iopoll_list.next, io_kiocb, list);
        if (first->f != req->f)
            ctx->poll_multi_file = true;
    }
    // Those already done go first, where the reaper finds them at once.
    if (__atomic_load_n(&req->iopoll_completed, __ATOMIC_ACQUIRE))
        list_add(&req->list, &ctx->iopoll_list);
    else
        list_add_tail(&req->list, &ctx->iopoll_list);
    if (worker) {
        mutex_unlock(&ctx->uring_lock);
        if (ctx->sqd && waitqueue_active(&ctx->sqd->wait))
            wake_up(&ctx->sqd->wait);
    }
}

// Issues a polled request again from its task, over its first range and
// offset; it posts no CQE for the attempt that was answered "try again".
static void io_rw_reissue(io_kiocb *req)
{
    req->flags &= ~REQ_F_REISSUE;
    req->flags |= REQ_F_REISSUED;
    req->rw.kio.ki_pos = req->rw.issue_pos;
    // Direct I/O set the write's start of writing on the first attempt;
    // the second one sets it again.
    if (req->opcode == IORING_OP_WRITE || req->opcode == IORING_OP_WRITEV || req->opcode == IORING_OP_WRITE_FIXED)
        file_end_write(req->f);
    __atomic_store_n(&req->iopoll_completed, false, __ATOMIC_RELEASE);
    io_req_task_queue(req, io_req_task_submit);
}

int io_do_iopoll(io_uring_ring_context *ctx, unsigned *nr, unsigned min)
{
    bool spin = !ctx->poll_multi_file && *nr < min;
    list_head done;
    INIT_LIST_HEAD(&done);
    list_head *p = ctx->iopoll_list.next;
    while (p != &ctx->iopoll_list) {
        io_kiocb *req = container_of(p, io_kiocb, list);
        p = p->next;
        if (!__atomic_load_n(&req->iopoll_completed, __ATOMIC_ACQUIRE)) {
            if (!list_empty(&done))
                break;
            const int ret = req->f->f_ops->completion_poll(&req->rw.kio, spin);
            if (ret < 0)
                return ret;
            if (ret)
                spin = false;
            if (!__atomic_load_n(&req->iopoll_completed, __ATOMIC_ACQUIRE))
                continue;
        }
        list_del(&req->list);
        list_add_tail(&req->list, &done);
    }
    while (!list_empty(&done)) {
        io_kiocb *req = container_of(done.next, io_kiocb, list);
        list_del_init(&req->list);
        if (req->flags & REQ_F_REISSUE) {
            io_rw_reissue(req);
            continue;
        }
        complete_rw_tw(req);
        ++*nr;
    }
    if (list_empty(&ctx->iopoll_list))
        ctx->poll_multi_file = false;
    return 0;
}

void io_iopoll_reap_all(io_uring_ring_context *ctx)
{
    mutex_lock(&ctx->uring_lock);
    while (!list_empty(&ctx->iopoll_list)) {
        unsigned nr = 0;
        if (io_do_iopoll(ctx, &nr, 1) < 0)
            break;
        // Let a completion that needs this task's work item run.
        mutex_unlock(&ctx->uring_lock);
        io_run_task_work();
        cond_resched();
        mutex_lock(&ctx->uring_lock);
    }
    mutex_unlock(&ctx->uring_lock);
}

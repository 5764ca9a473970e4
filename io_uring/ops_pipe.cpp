// splice and tee between a file and a pipe or two pipes, epoll control,
// and updates of the fixed-file table. All of them may block: the
// non-blocking attempt hands them to a worker.
#include "io_uring_internal.h"
#include <morvu/errno.h>
#include <morvu/eventpoll.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/splice.h>
#include <morvu/uaccess.h>
#include <uapi/errno.h>

namespace {

// Runs splice, tee, epoll control and fixed-file updates from values that io_pipe_prep stored in
// the request. io_pipe_issue picks the operation, and post turns its result into a CQE. Splice and
// tee always leave the non-blocking attempt with -EAGAIN, epoll control does so only when it would
// have to wait, and a file update runs in either attempt. The ring lock is held just for work on
// the fixed-file table.
constexpr u32 SPLICE_FD_IN_FIXED = 0x80000000u;
constexpr u32 SPLICE_FLAGS = 0xfu;
constexpr int EPOLL_OP_DEL = 2;

// Ends the request, so the caller must return 0 afterwards and not touch it again. A negative
// result also marks the request failed.
void post(io_kiocb *req, long ret, unsigned issue_flags)
{
    if (ret < 0)
        io_req_set_fail(req);
    if (issue_flags & IO_URING_F_COMPLETE_DEFER)
        io_req_complete_inline(req, (s32)ret, 0);
    else
        io_req_complete_post(req, (s32)ret, 0);
}

// The input of a splice, by descriptor or fixed slot, referenced.
file *splice_input(io_kiocb *req)
{
    const s32 fd = req->splice.fd_in;
    if (!(req->splice.flags & SPLICE_FD_IN_FIXED))
        return fd < 0 ? nullptr : fget((unsigned)fd);
    io_ring_lock_in_worker lock(req->ctx);
    const io_rsrc_table *t = &req->ctx->files;
    file *f = t->slots && fd >= 0 && (u32)fd < t->nr ? static_cast<file *>(t->slots[fd]) : nullptr;
    // The reference is taken under the lock, before an update can empty the slot and release the
    // file. Both ways of finding the input thus end in the same fput.
    if (f)
        file_get(f);
    return f;
}

int issue_splice(io_kiocb *req, unsigned issue_flags)
{
    if (issue_flags & IO_URING_F_NONBLOCK)
        return -EAGAIN;
    file *in = splice_input(req);
    if (!in) {
        post(req, -EBADF, issue_flags);
        return 0;
    }
    long ret = 0;
    const u32 len = req->splice.len;
    // Drops the fixed-slot bit, which was meant for splice_input and not for the splice itself.
    const unsigned flags = req->splice.flags & SPLICE_FLAGS;
    if (len) {
        if (req->opcode == IORING_OP_TEE) {
            ret = tee_pipes(in, req->f, len, flags);
        } else {
            // An offset of -1 becomes a null pointer, meaning none was given. The others are
            // passed as local copies, so the advanced offsets are not reported back.
            loff_t off_in = req->splice.off_in, off_out = req->splice.off_out;
            ret = splice_files(in, off_in == -1 ? nullptr : &off_in, req->f, off_out == -1 ? nullptr : &off_out,
                               len, flags);
        }
    }
    fput(in);
    // A short transfer is marked failed but still posts its count: 100 of 4096 bytes gives 100. A
    // len of 0 moves nothing and succeeds with 0.
    if (ret >= 0 && (u32)ret != len)
        io_req_set_fail(req);
    post(req, ret, issue_flags);
    return 0;
}

} // namespace

int io_pipe_prep(io_kiocb *req, const io_uring_sqe *sqe)
{
    switch (req->opcode) {
    case IORING_OP_SPLICE:
    case IORING_OP_TEE:
        req->splice.off_in = (s64)READ_ONCE(sqe->addr);
        req->splice.off_out = (s64)READ_ONCE(sqe->off);
        req->splice.fd_in = READ_ONCE(sqe->file_index);
        req->splice.len = READ_ONCE(sqe->len);
        req->splice.flags = READ_ONCE(sqe->op_flags);
        return 0;
    case IORING_OP_EPOLL_CTL: {
        req->epoll.epfd = READ_ONCE(sqe->fd);
        req->epoll.op = (int)READ_ONCE(sqe->len);
        req->epoll.fd = (int)READ_ONCE(sqe->off);
        req->epoll.events = 0;
        req->epoll.data = 0;
        // A delete needs no event record, so its user pointer is not read and may be null.
        if (req->epoll.op != EPOLL_OP_DEL) {
            struct {
                u32 events, pad;
                u64 data;
            } rec;
            // The explicit pad keeps data at byte 8 and the size at 16 even where a u64 is aligned
            // to 4.
            static_assert(sizeof(rec) == 16);
            if (_copy_from_user(&rec, reinterpret_cast<const void __user *>((uintptr_t)READ_ONCE(sqe->addr)),
                                sizeof(rec)))
                return -EFAULT;
            req->epoll.events = rec.events;
            req->epoll.data = rec.data;
        }
        return 0;
    }
    case IORING_OP_FILES_UPDATE:
        req->fupdate.offset = (u32)READ_ONCE(sqe->off);
        req->fupdate.nr = READ_ONCE(sqe->len);
        req->fupdate.arg = READ_ONCE(sqe->addr);
        return 0;
    default:
        return -EINVAL;
    }
}

int io_pipe_issue(io_kiocb *req, unsigned issue_flags)
{
    switch (req->opcode) {
    case IORING_OP_SPLICE:
    case IORING_OP_TEE:
        return issue_splice(req, issue_flags);
    case IORING_OP_EPOLL_CTL: {
        const bool nonblock = issue_flags & IO_URING_F_NONBLOCK;
        epoll_event_k ev = {req->epoll.events, req->epoll.data};
        const int ret = epoll_ctl_common(req->epoll.epfd, req->epoll.op, req->epoll.fd, &ev, nonblock);
        // A blocking attempt's -EAGAIN is not retried but posted as the result.
        if (ret == -EAGAIN && nonblock)
            return -EAGAIN;
        post(req, ret, issue_flags);
        return 0;
    }
    case IORING_OP_FILES_UPDATE: {
        int ret;
        {
            // The inner block releases the lock before post, which may complete the request.
            io_ring_lock_in_worker lock(req->ctx);
            ret = io_files_update(req->ctx, req->fupdate.offset, req->fupdate.arg, req->fupdate.nr);
        }
        post(req, ret, issue_flags);
        return 0;
    }
    default:
        return -EINVAL;
    }
}

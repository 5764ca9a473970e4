// Preparation and issue by opcode: the table's common rules first, then
// the opcode's own.
#include "io_uring_internal.h"
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

// Routes each request to the code for its opcode, once to prepare it and again for every attempt
// to run it. io_req_prep_other checks the SQE before any opcode's own preparation reads it.
// io_req_prep_async captures what a later attempt could no longer read safely from the submitter's
// memory, and io_issue_sqe runs the handler under the request's credentials. The switches must
// agree: an opcode added to one needs its place in the others.
int io_req_prep_other(io_kiocb *req, const io_uring_sqe *sqe)
{
    int err = io_sqe_check(sqe, req->ctx->flags);
    if (err)
        return err;
    // NOPs, reads and writes are prepared in io_req_prep.
    switch (req->opcode) {
    case IORING_OP_PROVIDE_BUFFERS:
    case IORING_OP_REMOVE_BUFFERS:
        return io_buffers_prep(req, sqe);
    case IORING_OP_SEND:
    case IORING_OP_RECV:
    case IORING_OP_SENDMSG:
    case IORING_OP_RECVMSG:
        return io_net_prep(req, sqe);
    case IORING_OP_ACCEPT:
    case IORING_OP_CONNECT:
    case IORING_OP_SHUTDOWN:
        return io_sock_prep(req, sqe);
    case IORING_OP_SPLICE:
    case IORING_OP_TEE:
    case IORING_OP_EPOLL_CTL:
    case IORING_OP_FILES_UPDATE:
        return io_pipe_prep(req, sqe);
    case IORING_OP_POLL_ADD:
    case IORING_OP_POLL_REMOVE:
        return io_poll_prep(req, sqe);
    case IORING_OP_TIMEOUT:
        return io_timeout_prep(req, sqe, false);
    case IORING_OP_LINK_TIMEOUT:
        return io_timeout_prep(req, sqe, true);
    case IORING_OP_TIMEOUT_REMOVE:
        return io_timeout_remove_prep(req, sqe);
    case IORING_OP_ASYNC_CANCEL:
        return io_async_cancel_prep(req, sqe);
    default:
        return io_fs_prep(req, sqe);
    }
}

int io_req_prep_async(io_kiocb *req)
{
    // Async data is made once; building it again would overwrite the pointer to the first record.
    if (req->async_data)
        return -EFAULT;
    switch (req->opcode) {
    // The vectored forms point to an iovec array in user memory, which is imported now. Plain and
    // fixed reads and writes carry their address and length in the request and need nothing.
    case IORING_OP_READV:
        return io_rw_prep_async(req, ITER_DEST);
    case IORING_OP_WRITEV:
        return io_rw_prep_async(req, ITER_SOURCE);
    case IORING_OP_CONNECT:
        return io_connect_prep_async(req);
    default:
        // Message headers are read again by each attempt.
        return 0;
    }
}

// Returns the handler's answer. For reads, writes, sends and file operations 0 means the request
// was completed or is in flight, -EAGAIN from a non-blocking attempt asks for another, and other
// errors come back without a CQE.
int io_issue_sqe(io_kiocb *req, unsigned issue_flags)
{
    const credentials *old = nullptr;
    // Credentials are switched only if they differ from the task's; old stays null otherwise and
    // nothing is reverted at the end.
    if ((req->flags & REQ_F_CREDS) && req->creds != current_cred())
        old = override_creds(req->creds);
    int ret;
    switch (req->opcode) {
    case IORING_OP_NOP:
        if (issue_flags & IO_URING_F_COMPLETE_DEFER)
            io_req_complete_inline(req, 0, 0);
        else
            io_req_complete_post(req, 0, 0);
        ret = 0;
        break;
    case IORING_OP_READV:
    case IORING_OP_READ_FIXED:
    case IORING_OP_READ:
        ret = io_read(req, issue_flags);
        break;
    case IORING_OP_WRITEV:
    case IORING_OP_WRITE_FIXED:
    case IORING_OP_WRITE:
        ret = io_write(req, issue_flags);
        break;
    case IORING_OP_FSYNC:
    case IORING_OP_SYNC_FILE_RANGE:
    case IORING_OP_FALLOCATE:
    case IORING_OP_FADVISE:
    case IORING_OP_MADVISE:
    case IORING_OP_OPENAT:
    case IORING_OP_OPENAT2:
    case IORING_OP_CLOSE:
    case IORING_OP_STATX:
    case IORING_OP_RENAMEAT:
    case IORING_OP_UNLINKAT:
        ret = io_fs_issue(req, issue_flags);
        break;
    case IORING_OP_PROVIDE_BUFFERS:
    case IORING_OP_REMOVE_BUFFERS:
        ret = io_buffers_issue(req, issue_flags);
        break;
    case IORING_OP_SEND:
    case IORING_OP_RECV:
        ret = io_net_issue(req, issue_flags);
        break;
    case IORING_OP_SENDMSG:
    case IORING_OP_RECVMSG:
        ret = io_msg_issue(req, issue_flags);
        break;
    case IORING_OP_ACCEPT:
    case IORING_OP_CONNECT:
    case IORING_OP_SHUTDOWN:
        ret = io_sock_issue(req, issue_flags);
        break;
    case IORING_OP_SPLICE:
    case IORING_OP_TEE:
    case IORING_OP_EPOLL_CTL:
    case IORING_OP_FILES_UPDATE:
        ret = io_pipe_issue(req, issue_flags);
        break;
    case IORING_OP_POLL_ADD:
        ret = io_poll_add(req, issue_flags);
        break;
    case IORING_OP_POLL_REMOVE:
        ret = io_poll_remove(req, issue_flags);
        break;
    case IORING_OP_TIMEOUT:
        ret = io_timeout(req, issue_flags);
        break;
    case IORING_OP_TIMEOUT_REMOVE:
        ret = io_timeout_remove(req, issue_flags);
        break;
    case IORING_OP_ASYNC_CANCEL:
        ret = io_async_cancel(req, issue_flags);
        break;
    // Prepared like a timeout, but refused when issued as a request of its own.
    case IORING_OP_LINK_TIMEOUT:
        ret = -EINVAL;
        break;
    default:
        ret = -EOPNOTSUPP;
        break;
    }
    // Each case breaks rather than returns, so that this is reached; a return above would leave
    // the task with the request's credentials.
    if (old)
        revert_creds(old);
    return ret;
}

// Only file operations hold names to drop; for another opcode the call just clears
// REQ_F_NEED_CLEANUP.
void io_req_cleanup(io_kiocb *req) { io_fs_cleanup(req); }

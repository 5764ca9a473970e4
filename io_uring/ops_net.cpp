// send and recv on sockets: one buffer (or a provided one for recv), the
// do-not-wait flag on the non-blocking attempt, and wait-all transfers;
// the result rules every send and receive opcode shares.
#include "io_uring_internal.h"
#include <morvu/errno.h>
#include <morvu/string.h>
#include <net/sock.h>
#include <net/socket.h>
#include <uapi/errno.h>

namespace {

constexpr u32 MSG_WAITALL_BIT = 0x100;
constexpr short SOCK_STREAM_TYPE = 1;

} // namespace

// What a send or receive attempt posts, or -EAGAIN to try again: below
// the minimum a wait-all transfer on a stream goes on from what it moved.
int io_sr_finish(io_kiocb *req, socket *sock, int ret, u32 min_ret, unsigned issue_flags)
{
    if (ret < (int)min_ret) {
        if (ret == -EAGAIN && (issue_flags & IO_URING_F_NONBLOCK))
            return -EAGAIN;
        if (ret == -ERESTARTSYS)
            ret = -EINTR;
        if (ret > 0 && (sock->type == SOCK_STREAM_TYPE || sock->type == SOCK_SEQPACKET_TYPE)) {
            req->sr.done += (u32)ret;
            req->flags |= REQ_F_PARTIAL_IO;
            return -EAGAIN;
        }
        io_req_set_fail(req);
    }
    if (ret >= 0)
        ret += (int)req->sr.done;
    else if (req->sr.done)
        ret = (int)req->sr.done;
    const u32 cflags = io_put_kbuf(req);
    if (issue_flags & IO_URING_F_COMPLETE_DEFER)
        io_req_complete_inline(req, ret, cflags);
    else
        io_req_complete_post(req, ret, cflags);
    return 0;
}

int io_net_prep(io_kiocb *req, const io_uring_sqe *sqe)
{
    req->sr.addr = (u32)READ_ONCE(sqe->addr);
    req->sr.len = READ_ONCE(sqe->len);
    req->sr.msg_flags = READ_ONCE(sqe->op_flags);
    req->sr.bgid = READ_ONCE(sqe->buf_index);
    req->sr.done = 0;
    if (req->opcode == IORING_OP_SEND || req->opcode == IORING_OP_SENDMSG)
        req->sr.msg_flags |= MSG_NOSIGNAL_FLAG;
    if (req->sr.msg_flags & MSG_DONTWAIT_FLAG)
        req->flags |= REQ_F_NOWAIT;
    return 0;
}

int io_net_issue(io_kiocb *req, unsigned issue_flags)
{
    int err;
    socket *sock = sock_from_file(req->f, &err);
    if (!sock)
        return err;
    const bool recv = req->opcode == IORING_OP_RECV;
    u32 len = req->sr.len - req->sr.done;
    u32 addr = req->sr.addr + req->sr.done;
    if (recv && (req->flags & REQ_F_BUFFER_SELECT)) {
        if (!req->kbuf && !io_buffer_select(req, req->sr.bgid, &len))
            return -ENOBUFS;
        addr = req->kbuf->addr;
        if (len > req->kbuf->len)
            len = req->kbuf->len;
    }
    iovec iov;
    msg_header msg;
    memset(&msg, 0, sizeof(msg));
    err = import_single_range(recv ? ITER_DEST : ITER_SOURCE, reinterpret_cast<void __user *>((uintptr_t)addr), len,
                              &iov, &msg.msg_iter);
    if (err)
        return err;
    u32 flags = req->sr.msg_flags;
    if (issue_flags & IO_URING_F_NONBLOCK)
        flags |= MSG_DONTWAIT_FLAG;
    const u32 min_ret = (flags & MSG_WAITALL_BIT) ? len : 0;
    int ret;
    if (recv) {
        ret = sock_recvmsg(sock, &msg, (int)flags);
    } else {
        msg.msg_flags = flags;
        ret = sock_sendmsg(sock, &msg);
    }
    return io_sr_finish(req, sock, ret, min_ret, issue_flags);
}

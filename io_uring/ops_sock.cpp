// The message socket calls, accept, connect and shutdown. Message headers
// are read from user memory again for each attempt, from where a wait-all
// transfer stopped.
#include "io_uring_internal.h"
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <net/sock.h>
#include <net/socket.h>
#include <uapi/errno.h>

namespace {

constexpr u32 MSG_WAITALL_BIT = 0x100;
constexpr unsigned MSG_FAST_IOV = 8;

// The restart codes are meant for a system call that can be run again after a signal. A ring
// request has no such call to return through, so they become -EINTR before a completion carries
// them. For example -ERESTARTSYS gives -EINTR, while 5 or -EPIPE pass unchanged.
int restart_to_eintr(int ret)
{
    return ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -ERESTARTNOHAND ? -EINTR : ret;
}

void post(io_kiocb *req, int ret, u32 cflags, unsigned issue_flags)
{
    if (issue_flags & IO_URING_F_COMPLETE_DEFER)
        io_req_complete_inline(req, ret, cflags);
    else
        io_req_complete_post(req, ret, cflags);
}

// The connect address, kept from the first attempt that had to wait.
struct io_async_connect {
    sockaddr_store addr;
};


} // namespace

// Errors found while setting up are returned with nothing posted here. Once the socket call has
// run, its result goes through io_sr_finish(), which is also given the wait-all target.
int io_msg_issue(io_kiocb *req, unsigned issue_flags)
{
    int err;
    socket *sock = sock_from_file(req->f, &err);
    if (!sock)
        return err;
    const bool recv = req->opcode == IORING_OP_RECVMSG;
    auto *umsg = reinterpret_cast<user_msghdr __user *>((uintptr_t)req->sr.addr);
    msg_header m;
    memset(&m, 0, sizeof(m));
    sockaddr_store storage;
    void __user *uaddr = nullptr;
    iovec __user *uiov;
    size_t nsegs;
    // A send copies the destination address into storage. A receive only notes the user pointer in
    // uaddr, because the address is written back after the data arrives.
    err = msghdr_copy_from_user(&m, umsg, recv ? nullptr : &storage, recv ? &uaddr : nullptr, &uiov, &nsegs);
    if (err)
        return err;
    iovec fast[MSG_FAST_IOV];
    iovec *iov = fast;
    // Both one and fast may back the iterator, so they are declared at function scope and outlive
    // the socket call.
    iovec one;
    if (recv && (req->flags & REQ_F_BUFFER_SELECT)) {
        // One vector, whose length bounds the provided buffer.
        if (nsegs != 1)
            return -EINVAL;
        // The vector has the 32-bit layout, and only its length is used. The data goes to the
        // provided buffer, not to the base given by the user.
        iovec32 u;
        if (_copy_from_user(&u, uiov, sizeof(u)))
            return -EFAULT;
        u32 len = u.len;
        // Lengths of 0x80000000 and above would be negative as a signed value and are refused.
        if ((s32)len < 0)
            return -EINVAL;
        // A buffer held since an earlier attempt is kept and not selected again.
        if (!req->kbuf && !io_buffer_select(req, req->sr.bgid, &len))
            return -ENOBUFS;
        // The length was read anew from user memory, and a kept buffer skips the selection above,
        // so the limit is applied here. A length of 8192 with a 4096-byte buffer becomes 4096.
        if (len > req->kbuf->len)
            len = req->kbuf->len;
        err = import_single_range(ITER_DEST, reinterpret_cast<void __user *>((uintptr_t)req->kbuf->addr), len, &one,
                                  &m.msg_iter);
        if (err)
            return err;
        // Nothing was allocated on this path, so the kfree() below must be skipped.
        iov = nullptr;
    } else {
        const ssize_t n = import_iovec(recv ? ITER_DEST : ITER_SOURCE, uiov, (unsigned)nsegs, MSG_FAST_IOV, &iov,
                                       &m.msg_iter);
        if (n < 0)
            return (int)n;
    }
    const size_t total = iov_iter_count(&m.msg_iter);
    // Skips what earlier attempts moved: with 100 bytes in total and 40 done, the transfer resumes
    // at byte 40. The clamp matters because the header was read again and may now describe fewer
    // bytes.
    if (req->sr.done)
        iov_iter_advance(&m.msg_iter, req->sr.done < total ? req->sr.done : total);
    u32 flags = req->sr.msg_flags;
    if (issue_flags & IO_URING_F_NONBLOCK)
        flags |= MSG_DONTWAIT_FLAG;
    // With wait-all, 100 bytes in total and 40 done leave 60 as the amount still wanted. Without
    // the flag any progress is enough.
    const u32 min_ret = (flags & MSG_WAITALL_BIT) ? (u32)(total - req->sr.done) : 0;
    int ret = recv ? msghdr_recv_sock(sock, &m, umsg, uaddr, flags) : msghdr_send_sock(sock, &m, flags);
    // Only a vector array too large for the stack copy is freed, and only after the socket call
    // has finished with the iterator.
    if (iov && iov != fast)
        kfree(iov);
    return io_sr_finish(req, sock, ret, min_ret, issue_flags);
}

// The submission entry lies in memory shared with user space, so each field is read once and kept
// in the request. Later attempts use these copies.
int io_sock_prep(io_kiocb *req, const io_uring_sqe *sqe)
{
    switch (req->opcode) {
    case IORING_OP_ACCEPT:
        req->accept.addr = (u32)READ_ONCE(sqe->addr);
        // For accept this is a user pointer to the length, while connect below takes the length
        // itself from the same field.
        req->accept.addr_len = (u32)READ_ONCE(sqe->off);
        req->accept.flags = READ_ONCE(sqe->op_flags);
        req->accept.file_slot = (u32)READ_ONCE(sqe->file_index);
        // The limit is taken from the task running the preparation, and accept uses it whichever
        // thread issues the request.
        req->accept.nofile = task_rlimit(get_current(), RLIMIT_NOFILE);
        return 0;
    case IORING_OP_CONNECT:
        req->connect.addr = (u32)READ_ONCE(sqe->addr);
        req->connect.addr_len = (int)READ_ONCE(sqe->off);
        return 0;
    case IORING_OP_SHUTDOWN:
        req->sr.len = READ_ONCE(sqe->len);
        return 0;
    default:
        return -EINVAL;
    }
}

// The request takes ownership of the copy only on success. If the user address cannot be read, the
// copy is freed and async_data stays as it was.
int io_connect_prep_async(io_kiocb *req)
{
    auto *ad = static_cast<io_async_connect *>(kmalloc(sizeof(io_async_connect), GFP_KERNEL));
    if (!ad)
        return -ENOMEM;
    const int err = sockaddr_copy_from_user(reinterpret_cast<void __user *>((uintptr_t)req->connect.addr),
                                            req->connect.addr_len, &ad->addr);
    if (err) {
        kfree(ad);
        return err;
    }
    req->async_data = ad;
    return 0;
}

namespace {

int issue_accept(io_kiocb *req, unsigned issue_flags)
{
    const bool nonblock = issue_flags & IO_URING_F_NONBLOCK;
    const u32 file_flags = nonblock ? open_nonblock : 0;
    auto *uaddr = reinterpret_cast<void __user *>((uintptr_t)req->accept.addr);
    auto *ulen = reinterpret_cast<int __user *>((uintptr_t)req->accept.addr_len);
    const int flags = (int)req->accept.flags;
    long ret;
    if (req->accept.file_slot) {
        // A slot the table cannot take refuses before a connection is used.
        {
            io_ring_lock_in_worker lock(req->ctx);
            const io_rsrc_table *t = &req->ctx->files;
            // Slots count from 1, since 0 asks for an ordinary descriptor. With a table of 4,
            // slots 1 to 4 pass and 5 gives -EINVAL. The lock is dropped before accept, which may
            // sleep, and taken again for the install.
            ret = !t->slots ? -ENXIO : req->accept.file_slot - 1 >= t->nr ? -EINVAL : 0;
        }
        if (ret) {
            io_req_set_fail(req);
            post(req, (int)ret, 0, issue_flags);
            return 0;
        }
        file *nf = nullptr;
        ret = sock_accept_file(req->f, file_flags, uaddr, ulen, flags, &nf);
        if (!ret) {
            io_ring_lock_in_worker lock(req->ctx);
            ret = io_fixed_fd_install(req->ctx, req->accept.file_slot, nf);
        }
    } else {
        ret = sock_accept4_file(req->f, file_flags, uaddr, ulen, flags, req->accept.nofile);
    }
    // Nothing has been posted yet, so the caller can issue the request again. A blocking attempt
    // posts -EAGAIN as its result instead.
    if (ret == -EAGAIN && nonblock)
        return -EAGAIN;
    ret = restart_to_eintr((int)ret);
    if (ret < 0)
        io_req_set_fail(req);
    post(req, (int)ret, 0, issue_flags);
    return 0;
}

int issue_connect(io_kiocb *req, unsigned issue_flags)
{
    const bool nonblock = issue_flags & IO_URING_F_NONBLOCK;
    sockaddr_store local;
    sockaddr_store *addr;
    // A retry uses the saved address, so user memory changed since then has no effect on it.
    if (req->async_data) {
        addr = &static_cast<io_async_connect *>(req->async_data)->addr;
    } else {
        const int err = sockaddr_copy_from_user(reinterpret_cast<void __user *>((uintptr_t)req->connect.addr),
                                                req->connect.addr_len, &local);
        if (err)
            return err;
        addr = &local;
    }
    int ret = sock_connect_file(req->f, addr, req->connect.addr_len, nonblock ? open_nonblock : 0);
    // The first attempt that must wait saves the address. If that fails, the error replaces ret
    // and is posted below as the final result.
    if ((ret == -EAGAIN || ret == -EINPROGRESS) && nonblock) {
        // Waits for writability with the address kept.
        if (!req->async_data) {
            const int err = io_connect_prep_async(req);
            if (err)
                ret = err;
            else
                return -EAGAIN;
        } else {
            return -EAGAIN;
        }
    }
    ret = restart_to_eintr(ret);
    if (ret < 0)
        io_req_set_fail(req);
    post(req, ret, 0, issue_flags);
    return 0;
}

} // namespace

int io_sock_issue(io_kiocb *req, unsigned issue_flags)
{
    switch (req->opcode) {
    case IORING_OP_ACCEPT:
        return issue_accept(req, issue_flags);
    case IORING_OP_CONNECT:
        return issue_connect(req, issue_flags);
    case IORING_OP_SHUTDOWN: {
        // Shutdown is not tried in a non-blocking issue; -EAGAIN leaves it for a blocking one.
        if (issue_flags & IO_URING_F_NONBLOCK)
            return -EAGAIN;
        int err;
        socket *sock = sock_from_file(req->f, &err);
        if (!sock)
            return err;
        const int ret = sock_shutdown_direct(sock, (int)req->sr.len);
        if (ret < 0)
            io_req_set_fail(req);
        post(req, ret, 0, issue_flags);
        return 0;
    }
    default:
        return -EINVAL;
    }
}

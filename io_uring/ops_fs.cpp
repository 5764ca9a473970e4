// Opcodes on files and names: sync, allocation and advice, open, close,
// status, rename and unlink. Those that may block answer -EAGAIN to the
// non-blocking attempt and run blocking.
#include "io_uring_internal.h"
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_attr.h>
#include <morvu/file_open.h>
#include <morvu/file_stat.h>
#include <morvu/fsnotify.h>
#include <morvu/mmap.h>
#include <morvu/namei.h>
#include <morvu/namei_calls.h>
#include <morvu/pagemap.h>
#include <morvu/sched.h>
#include <morvu/uaccess.h>
#include <morvu/writeback.h>
#include <uapi/errno.h>

namespace {

// Carries file and name operations from SQE to CQE in two steps. io_fs_prep copies the SQE's
// fields into the request, and for open, rename and unlink also the path names, which the request
// then owns under REQ_F_NEED_CLEANUP. io_fs_issue runs the operation and posts its result, or
// returns -EAGAIN from a non-blocking attempt with the request still intact for a blocking one.
// Names are given up by the blocking attempt, or by io_fs_cleanup if that never ran.
constexpr int AT_REMOVEDIR_FLAG = 0x200;

int prep_open(io_kiocb *req, const io_uring_sqe *sqe, u64 flags, u64 mode, u64 resolve)
{
    req->open.dfd = READ_ONCE(sqe->fd);
    req->open.flags = flags;
    req->open.mode = mode;
    req->open.resolve = resolve;
    req->open.file_slot = (u32)READ_ONCE(sqe->file_index);
    filename *name = filename_from_user(reinterpret_cast<const char __user *>((uintptr_t)READ_ONCE(sqe->addr)));
    if (IS_ERR(name))
        return (int)PTR_ERR(name);
    // The name is stored and the flag set only once the copy has worked, so a failed preparation
    // leaves nothing to drop.
    req->open.name = name;
    req->flags |= REQ_F_NEED_CLEANUP;
    return 0;
}

int prep_openat2(io_kiocb *req, const io_uring_sqe *sqe)
{
    const u32 size = READ_ONCE(sqe->len);
    const u8 __user *uhow = reinterpret_cast<const u8 __user *>((uintptr_t)READ_ONCE(sqe->off));
    // Bytes past the known record must be zero.
    for (u32 i = 24; i < size; i++) {
        u8 b;
        if (_copy_from_user(&b, uhow + i, 1))
            return -EFAULT;
        if (b)
            return -E2BIG;
    }
    open_request how;
    if (_copy_from_user(&how, uhow, sizeof(how)))
        return -EFAULT;
    return prep_open(req, sqe, how.flags, how.mode, how.resolve);
}

// Returns the new descriptor, the result of the fixed-slot install, or a negative error; the
// caller posts it. A non-zero file_slot sends the file to the ring's fixed table and no descriptor
// is used.
int issue_open(io_kiocb *req, unsigned issue_flags)
{
    // Opening may wait on the file system: always done blocking.
    if (issue_flags & IO_URING_F_NONBLOCK)
        return -EAGAIN;
    const open_request how = {req->open.flags, req->open.mode, req->open.resolve};
    open_intent op;
    int ret = open_intent_build(&how, &op);
    if (!ret && req->open.file_slot) {
        file *f = open_file_by_name(req->open.dfd, req->open.name, &op);
        if (IS_ERR(f)) {
            ret = (int)PTR_ERR(f);
        } else {
            (void)fsnotify_file(f, FS_OPEN);
            // Taken only after the open, so that a slow file system does not hold up the ring; the
            // lock covers just the change to the table.
            io_ring_lock_in_worker lock(req->ctx);
            ret = io_fixed_fd_install(req->ctx, req->open.file_slot, f);
        }
    } else if (!ret) {
        // The descriptor is reserved before the file is opened: when the table is full nothing has
        // been opened yet, and after a good open only fd_install is left, which cannot fail.
        ret = get_unused_fd_flags((unsigned)how.flags & open_cloexec);
        if (ret >= 0) {
            file *f = open_file_by_name(req->open.dfd, req->open.name, &op);
            if (IS_ERR(f)) {
                // Give the reserved number back, or it would stay taken with no file behind it.
                put_unused_fd((unsigned)ret);
                ret = (int)PTR_ERR(f);
            } else {
                (void)fsnotify_file(f, FS_OPEN);
                // Must come last: once installed, another thread can use or close the descriptor.
                fd_install((unsigned)ret, f);
            }
        }
    }
    // The name is dropped whether the open worked or not, and the flag cleared with it so that
    // cleanup does not drop it a second time.
    filename_put(req->open.name);
    req->open.name = nullptr;
    req->flags &= ~REQ_F_NEED_CLEANUP;
    return ret;
}

int issue_close(io_kiocb *req, unsigned issue_flags)
{
    if (req->close.file_slot)
        return -ENXIO;
    file *f = fget((unsigned)req->close.fd);
    if (!f)
        return -EBADF;
    // A ring's own descriptor cannot be closed through a request; it gets the same answer as a
    // descriptor that is not open.
    if (io_uring_file_is_ring(f)) {
        fput(f);
        return -EBADF;
    }
    // Looked up while the reference is held, since f must not be used after the fput.
    const bool flush = f->f_ops && f->f_ops->flush;
    fput(f);
    // A flush may wait. The descriptor has not been taken out of the table yet, so the blocking
    // attempt can start from the beginning.
    if (flush && (issue_flags & IO_URING_F_NONBLOCK))
        return -EAGAIN;
    file *taken;
    if (close_fd_take_file((unsigned)req->close.fd, &taken))
        return -EBADF;
    int ret = filp_close(taken, get_current()->files);
    fput(taken);
    // The descriptor is already gone and there is no system call to restart, so the restart codes
    // become -EINTR.
    return ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -ERESTARTNOHAND ? -EINTR : ret;
}

} // namespace

int io_fs_prep(io_kiocb *req, const io_uring_sqe *sqe)
{
    switch (req->opcode) {
    case IORING_OP_FSYNC:
    case IORING_OP_SYNC_FILE_RANGE:
        req->sync.off = (loff_t)READ_ONCE(sqe->off);
        req->sync.len = READ_ONCE(sqe->len);
        req->sync.flags = READ_ONCE(sqe->op_flags);
        return 0;
    case IORING_OP_FALLOCATE:
        req->sync.off = (loff_t)READ_ONCE(sqe->off);
        // Here the length comes from addr and the mode from len, unlike the sync opcodes above.
        req->sync.len = (loff_t)READ_ONCE(sqe->addr);
        req->sync.mode = (int)READ_ONCE(sqe->len);
        return 0;
    case IORING_OP_FADVISE:
        req->sync.off = (loff_t)READ_ONCE(sqe->off);
        req->sync.len = READ_ONCE(sqe->len);
        req->sync.mode = (int)READ_ONCE(sqe->op_flags);
        return 0;
    case IORING_OP_MADVISE:
        req->madvise.addr = (u32)READ_ONCE(sqe->addr);
        req->madvise.len = READ_ONCE(sqe->len);
        req->madvise.advice = READ_ONCE(sqe->op_flags);
        return 0;
    case IORING_OP_OPENAT: {
        const u32 flags = READ_ONCE(sqe->op_flags);
        const open_request how = open_request_build(flags, READ_ONCE(sqe->len));
        return prep_open(req, sqe, how.flags, how.mode, how.resolve);
    }
    case IORING_OP_OPENAT2:
        return prep_openat2(req, sqe);
    case IORING_OP_CLOSE:
        req->close.fd = READ_ONCE(sqe->fd);
        req->close.file_slot = (u32)READ_ONCE(sqe->file_index);
        return 0;
    case IORING_OP_STATX:
        req->statx.dfd = READ_ONCE(sqe->fd);
        req->statx.mask = READ_ONCE(sqe->len);
        // Only the user pointers are kept: the path is not copied here as it is for open, so it
        // must stay valid until the request is issued.
        req->statx.path = reinterpret_cast<const char __user *>((uintptr_t)READ_ONCE(sqe->addr));
        req->statx.buffer = reinterpret_cast<void __user *>((uintptr_t)READ_ONCE(sqe->off));
        req->statx.flags = READ_ONCE(sqe->op_flags);
        return 0;
    case IORING_OP_RENAMEAT: {
        req->rename.old_dfd = READ_ONCE(sqe->fd);
        req->rename.new_dfd = (int)READ_ONCE(sqe->len);
        req->rename.flags = (int)READ_ONCE(sqe->op_flags);
        filename *o = filename_from_user(reinterpret_cast<const char __user *>((uintptr_t)READ_ONCE(sqe->addr)));
        if (IS_ERR(o))
            return (int)PTR_ERR(o);
        filename *n = filename_from_user(reinterpret_cast<const char __user *>((uintptr_t)READ_ONCE(sqe->off)));
        if (IS_ERR(n)) {
            // The first name is not in the request yet and the flag is not set, so it has to be
            // dropped here.
            filename_put(o);
            return (int)PTR_ERR(n);
        }
        req->rename.oldpath = o;
        req->rename.newpath = n;
        req->flags |= REQ_F_NEED_CLEANUP;
        return 0;
    }
    case IORING_OP_UNLINKAT: {
        req->unlink.dfd = READ_ONCE(sqe->fd);
        req->unlink.flags = (int)READ_ONCE(sqe->op_flags);
        filename *n = filename_from_user(reinterpret_cast<const char __user *>((uintptr_t)READ_ONCE(sqe->addr)));
        if (IS_ERR(n))
            return (int)PTR_ERR(n);
        req->unlink.name = n;
        req->flags |= REQ_F_NEED_CLEANUP;
        return 0;
    }
    default:
        return 0;
    }
}

// Returns 0 once a CQE is posted, even for a failed operation, whose error is the CQE's result. A
// negative return means nothing was posted.
int io_fs_issue(io_kiocb *req, unsigned issue_flags)
{
    const bool nonblock = issue_flags & IO_URING_F_NONBLOCK;
    long ret;
    switch (req->opcode) {
    case IORING_OP_FSYNC: {
        if (nonblock)
            return -EAGAIN;
        // The end is inclusive: off 8192 with len 4096 gives 12287. A len of 0 means up to the
        // largest offset.
        const loff_t end = req->sync.len ? req->sync.off + req->sync.len - 1 : LLONG_MAX;
        ret = vfs_fsync_range(req->f, req->sync.off, end, req->sync.flags & 1);
        break;
    }
    case IORING_OP_SYNC_FILE_RANGE:
        if (nonblock)
            return -EAGAIN;
        ret = file_sync_range(req->f, req->sync.off, req->sync.len, req->sync.flags);
        break;
    case IORING_OP_FALLOCATE:
        if (nonblock)
            return -EAGAIN;
        ret = vfs_fallocate(req->f, req->sync.mode, req->sync.off, req->sync.len);
        break;
    case IORING_OP_FADVISE:
        // Advice values up to 2 are handled at once; higher ones wait for the blocking attempt.
        if (nonblock && req->sync.mode > 2)
            return -EAGAIN;
        ret = vfs_fadvise(req->f, req->sync.off, req->sync.len, req->sync.mode);
        break;
    case IORING_OP_MADVISE:
        if (nonblock)
            return -EAGAIN;
        ret = sys_madvise(req->madvise.addr, req->madvise.len, (int)req->madvise.advice);
        break;
    case IORING_OP_OPENAT:
    case IORING_OP_OPENAT2:
        ret = issue_open(req, issue_flags);
        // Only a non-blocking -EAGAIN asks for another attempt. From a blocking one it is the
        // open's own error, the name is gone, and it is posted.
        if (ret == -EAGAIN && nonblock)
            return -EAGAIN;
        break;
    case IORING_OP_CLOSE:
        ret = issue_close(req, issue_flags);
        if (ret == -EAGAIN && nonblock)
            return -EAGAIN;
        break;
    case IORING_OP_STATX:
        if (nonblock)
            return -EAGAIN;
        ret = statx_syscall(req->statx.dfd, req->statx.path, req->statx.flags, req->statx.mask, req->statx.buffer);
        break;
    case IORING_OP_RENAMEAT:
        if (nonblock)
            return -EAGAIN;
        ret = path_renameat(req->rename.old_dfd, req->rename.oldpath, req->rename.new_dfd, req->rename.newpath,
                            (unsigned)req->rename.flags);
        // The names are not dropped here: they went with the call, and clearing the pointers and
        // the flag keeps cleanup from touching them.
        req->rename.oldpath = req->rename.newpath = nullptr;
        req->flags &= ~REQ_F_NEED_CLEANUP;
        break;
    case IORING_OP_UNLINKAT:
        if (nonblock)
            return -EAGAIN;
        // The flag picks directory removal; without it the name is unlinked as a file.
        ret = (req->unlink.flags & AT_REMOVEDIR_FLAG) ? path_rmdir(req->unlink.dfd, req->unlink.name)
                                                      : path_unlinkat(req->unlink.dfd, req->unlink.name);
        req->unlink.name = nullptr;
        req->flags &= ~REQ_F_NEED_CLEANUP;
        break;
    default:
        return -EINVAL;
    }
    if (ret < 0)
        io_req_set_fail(req);
    if (issue_flags & IO_URING_F_COMPLETE_DEFER)
        io_req_complete_inline(req, (s32)ret, 0);
    else
        io_req_complete_post(req, (s32)ret, 0);
    return 0;
}

// Drops names a request still holds when it ends without a blocking attempt. Pointers are tested
// because issue clears them once the names are used; other opcodes only lose the flag.
void io_fs_cleanup(io_kiocb *req)
{
    switch (req->opcode) {
    case IORING_OP_OPENAT:
    case IORING_OP_OPENAT2:
        if (req->open.name)
            filename_put(req->open.name);
        break;
    case IORING_OP_RENAMEAT:
        if (req->rename.oldpath)
            filename_put(req->rename.oldpath);
        if (req->rename.newpath)
            filename_put(req->rename.newpath);
        break;
    case IORING_OP_UNLINKAT:
        if (req->unlink.name)
            filename_put(req->unlink.name);
        break;
    default:
        break;
    }
    req->flags &= ~REQ_F_NEED_CLEANUP;
}

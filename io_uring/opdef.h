// What the opcode table tells of an opcode, for the submission checks and
// the request's set-up and completion alike.
#pragma once
#include <morvu/io_uring.h>
#include <morvu/types.h>
#include <uapi/errno.h>

// The read and write opcodes, vectored, fixed-buffer and plain.
inline bool io_op_is_rw(u8 op)
{
    switch (op) {
    case IORING_OP_READV:
    case IORING_OP_WRITEV:
    case IORING_OP_READ_FIXED:
    case IORING_OP_WRITE_FIXED:
    case IORING_OP_READ:
    case IORING_OP_WRITE:
        return true;
    default:
        return false;
    }
}

// What io_sqe_check asks of a read or write, which no common rule covers:
// its per-call flags, the high-priority one only on a busy-polled ring.
inline int io_rw_sqe_check(const io_uring_sqe *s, u32 setup_flags)
{
    if (s->op_flags & ~0x1fu)
        return -EOPNOTSUPP;
    if (!(setup_flags & IORING_SETUP_IOPOLL) && (s->op_flags & 0x1))
        return -EINVAL;
    return 0;
}

// What io_sqe_check asks of a NOP: no per-call flags.
inline int io_nop_sqe_check(const io_uring_sqe *s) { return s->op_flags ? -EINVAL : 0; }

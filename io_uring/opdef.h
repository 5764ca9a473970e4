// What the opcode table tells of an opcode, for the submission checks and
// the request's set-up and completion alike.
#pragma once
#include <morvu/io_uring.h>
#include <morvu/types.h>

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

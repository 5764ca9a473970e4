// The opcode table and the checks each opcode makes of an SQE before any
// file or user memory is looked at.
#include <morvu/io_uring.h>
#include "opdef.h"
#include <morvu/errno.h>
#include <uapi/errno.h>
#include <morvu/stat.h>

// Judges a request from the fields of its SQE alone and holds one constant word per opcode.
// io_sqe_init_check tests the SQE flags and the opcode's range. io_sqe_check applies the opcode's
// rule bits and then, through a switch and small helpers, the limits on values and combinations
// that a bit can't express. Each check returns 0 or a negative errno and keeps nothing between
// calls. This table and the rules in io_sqe_check list the opcodes in the same order, so a new
// opcode needs its entry at the same place in both; one left off the end would silently read as
// zero.
constinit const io_uring_opcode_def io_uring_opcode_table[IORING_OP_LAST] = {
    0x00000000, // nop
    0xab800088, // readv
    0xe5800088, // writev
    0x80000000, // fsync
    0xa8800088, // read_fixed
    0xe4800088, // write_fixed
    0xa0000000, // poll_add
    0x00000000, // poll_remove
    0x80000000, // sync_file_range
    0xa50000fc, // sendmsg
    0xab0000fc, // recvmsg
    0x00000050, // timeout
    0x00000000, // timeout_remove
    0xa8000000, // accept
    0x00000000, // async_cancel
    0x00000050, // link_timeout
    0xa5000080, // connect
    0x80000000, // fallocate
    0x00000000, // openat
    0x00000000, // close
    0x00000000, // files_update
    0x00000000, // statx
    0xaa800088, // read
    0xe4800088, // write
    0x80000000, // fadvise
    0x00000000, // madvise
    0xa4000000, // send
    0xaa000000, // recv
    0x00000000, // openat2
    0x20000000, // epoll_ctl
    0xe0000000, // splice
    0x00000000, // provide_buffers
    0x00000000, // remove_buffers
    0xe0000000, // tee
    0x80000000, // shutdown
    0x00000000, // renameat
    0x00000000, // unlinkat
};

namespace {

// Fields an opcode requires to be zero.
constexpr u32 Z_IOPRIO = 0x1, Z_OFF = 0x2, Z_ADDR = 0x4, Z_LEN = 0x8, Z_FLAGS = 0x10, Z_BUFIDX = 0x20,
              Z_FILEIDX = 0x40;
// Other common rules.
constexpr u32 R_NO_IOPOLL = 0x100, R_NO_FIXED = 0x200, R_NO_FIXED_OR_SELECT = 0x400;

// Looks at a field only when its bit is set in z. The Z_ bits end at 0x40 and the R_ bits start at
// 0x100, so a whole rule word can be passed and its R_ part has no effect here.
bool zero_ok(const io_uring_sqe *s, u32 z)
{
    return !((z & Z_IOPRIO) && s->ioprio) && !((z & Z_OFF) && s->off) && !((z & Z_ADDR) && s->addr) &&
           !((z & Z_LEN) && s->len) && !((z & Z_FLAGS) && s->op_flags) && !((z & Z_BUFIDX) && s->buf_index) &&
           !((z & Z_FILEIDX) && s->file_index);
}

constexpr u32 O_CLOEXEC_FLAG = 0x80000;
constexpr u32 TIMEOUT_ABS = 0x1, TIMEOUT_BOOTTIME = 0x4, TIMEOUT_REALTIME = 0x8;

// Shared by the plain and the linked timeout; len has to be exactly 1, so zero is refused too.
int timeout_check(const io_uring_sqe *s, bool is_link)
{
    if (s->ioprio || s->buf_index || s->file_index || s->len != 1)
        return -EINVAL;
    // off is the completion count a plain timeout may wait for. A linked timeout guards one
    // request instead, so a count is an error.
    if (is_link && s->off)
        return -EINVAL;
    const u32 f = s->op_flags;
    if (f & ~(TIMEOUT_ABS | TIMEOUT_BOOTTIME | TIMEOUT_REALTIME))
        return -EINVAL;
    // At most one clock may be named: flags 0x5 pass, 0xc is refused, and naming neither is
    // allowed.
    if ((f & TIMEOUT_BOOTTIME) && (f & TIMEOUT_REALTIME))
        return -EINVAL;
    return 0;
}

int open_check(const io_uring_sqe *s)
{
    if (s->ioprio || s->buf_index)
        return -EINVAL;
    // A nonzero file_index asks for a fixed slot (index + 1), not a descriptor, so there is
    // nothing that close-on-exec could apply to.
    if (s->file_index && (s->op_flags & O_CLOEXEC_FLAG))
        return -EINVAL;
    return 0;
}

int splice_check(const io_uring_sqe *s)
{
    if (s->op_flags & ~(0x80000000u | 0xfu))
        return -EINVAL;
    return 0;
}

int buffers_check(const io_uring_sqe *s, bool provide)
{
    // The count arrives in fd. Read as unsigned, a negative value becomes huge and fails the range
    // test: -1 turns into 4294967295.
    const u32 count = (u32)s->fd;
    if (!count || count > 65535)
        return -EINVAL;
    // A removal needs the count only; its rule word has already required addr, len and off to be
    // zero.
    if (!provide)
        return 0;
    u32 bytes;
    // The total must fit 32 bits: 65535 buffers of 65537 bytes give 4294967295 and pass, one byte
    // more in each overflows.
    if (__builtin_mul_overflow(count, s->len, &bytes))
        return -EOVERFLOW;
    u64 end;
    // The address in the SQE is wider than the 32-bit one kept in io_provide_state, so a range
    // passing 4 GiB is refused here before it could be cut short.
    if (__builtin_add_overflow(s->addr, (u64)bytes, &end) || end > 0xffffffffull)
        return -EOVERFLOW;
    // end is one past the last byte, so equality is allowed: 0x1000 bytes at 0xbffff000 end at
    // 0xc0000000 and pass, 0x1001 bytes get -EFAULT.
    if (end > 0xc0000000ull)
        return -EFAULT;
    if (s->off > 65535)
        return -EINVAL;
    return 0;
}

} // namespace

// A malformed SQE gives -EINVAL, while a well-formed one asking for buffer selection on an opcode
// without it gives -EOPNOTSUPP, so a caller can tell the two apart.
int io_sqe_init_check(const io_uring_sqe *sqe)
{
    if ((sqe->flags & ~IOSQE_VALID) || sqe->opcode >= IORING_OP_LAST)
        return -EINVAL;
    if ((sqe->flags & IOSQE_BUFFER_SELECT) && !io_op_has(sqe->opcode, IO_OP_BUFFER_SELECT))
        return -EOPNOTSUPP;
    return 0;
}

// The order of the tests decides which error is reported. A close with the fixed-file flag gets
// -EBADF, but -EINVAL if the ring is also a busy-poll one or a field that must be zero is set.
int io_sqe_check(const io_uring_sqe *s, u32 setup_flags)
{
    // The common rules, then the fields, per opcode.
    static constexpr u32 rules[IORING_OP_LAST] = {
        Z_FLAGS,                                                               // nop
        0, 0,                                                                  // readv, writev
        R_NO_IOPOLL | Z_ADDR | Z_IOPRIO | Z_BUFIDX | Z_FILEIDX,                // fsync
        0, 0,                                                                  // read/write fixed
        R_NO_IOPOLL | Z_IOPRIO | Z_BUFIDX | Z_OFF | Z_ADDR,                    // poll_add
        R_NO_IOPOLL | Z_IOPRIO | Z_BUFIDX | Z_FILEIDX,                         // poll_remove
        R_NO_IOPOLL | Z_ADDR | Z_IOPRIO | Z_BUFIDX | Z_FILEIDX,                // sync_file_range
        R_NO_IOPOLL | Z_OFF | Z_FILEIDX | Z_IOPRIO,                            // sendmsg
        R_NO_IOPOLL | Z_OFF | Z_FILEIDX | Z_IOPRIO,                            // recvmsg
        R_NO_IOPOLL,                                                           // timeout
        R_NO_IOPOLL | R_NO_FIXED_OR_SELECT | Z_IOPRIO | Z_BUFIDX | Z_LEN | Z_FILEIDX, // timeout_remove
        R_NO_IOPOLL | Z_IOPRIO | Z_LEN | Z_BUFIDX,                             // accept
        R_NO_IOPOLL | R_NO_FIXED_OR_SELECT | Z_IOPRIO | Z_OFF | Z_LEN | Z_FLAGS | Z_FILEIDX, // async_cancel
        R_NO_IOPOLL,                                                           // link_timeout
        R_NO_IOPOLL | Z_IOPRIO | Z_LEN | Z_BUFIDX | Z_FLAGS | Z_FILEIDX,       // connect
        R_NO_IOPOLL | Z_IOPRIO | Z_BUFIDX | Z_FLAGS | Z_FILEIDX,               // fallocate
        R_NO_IOPOLL | R_NO_FIXED,                                              // openat
        R_NO_IOPOLL | R_NO_FIXED | Z_IOPRIO | Z_OFF | Z_ADDR | Z_LEN | Z_FLAGS | Z_BUFIDX, // close
        R_NO_FIXED_OR_SELECT | Z_IOPRIO | Z_FLAGS | Z_FILEIDX,                 // files_update
        R_NO_IOPOLL | R_NO_FIXED | Z_IOPRIO | Z_BUFIDX | Z_FILEIDX,            // statx
        0, 0,                                                                  // read, write
        R_NO_IOPOLL | Z_IOPRIO | Z_BUFIDX | Z_ADDR | Z_FILEIDX,                // fadvise
        R_NO_IOPOLL | Z_IOPRIO | Z_BUFIDX | Z_OFF | Z_FILEIDX,                 // madvise
        R_NO_IOPOLL | Z_OFF | Z_FILEIDX | Z_IOPRIO,                            // send
        R_NO_IOPOLL | Z_OFF | Z_FILEIDX | Z_IOPRIO,                            // recv
        R_NO_IOPOLL | R_NO_FIXED,                                              // openat2
        R_NO_IOPOLL | Z_IOPRIO | Z_BUFIDX | Z_FILEIDX,                         // epoll_ctl
        R_NO_IOPOLL,                                                           // splice
        Z_IOPRIO | Z_FLAGS | Z_FILEIDX,                                        // provide_buffers
        Z_IOPRIO | Z_FLAGS | Z_ADDR | Z_LEN | Z_OFF | Z_FILEIDX,               // remove_buffers
        R_NO_IOPOLL | Z_OFF | Z_ADDR,                                          // tee
        R_NO_IOPOLL | Z_IOPRIO | Z_OFF | Z_ADDR | Z_FLAGS | Z_BUFIDX | Z_FILEIDX, // shutdown
        R_NO_IOPOLL | R_NO_FIXED | Z_IOPRIO | Z_BUFIDX | Z_FILEIDX,            // renameat
        R_NO_IOPOLL | R_NO_FIXED | Z_IOPRIO | Z_OFF | Z_LEN | Z_BUFIDX | Z_FILEIDX, // unlinkat
    };
    // io_req_prep's in-line checks of the usual opcodes stand for these.
    static_assert(rules[IORING_OP_NOP] == Z_FLAGS);
    // A rule given to a read or write would be skipped by io_req_prep, which calls io_rw_sqe_check
    // directly; the build stops instead.
    static_assert(!rules[IORING_OP_READV] && !rules[IORING_OP_WRITEV] && !rules[IORING_OP_READ_FIXED] &&
                  !rules[IORING_OP_WRITE_FIXED] && !rules[IORING_OP_READ] && !rules[IORING_OP_WRITE]);
    if (s->opcode >= IORING_OP_LAST)
        return -EINVAL;
    const u8 op = s->opcode;
    // The reads and writes have no common rule: one test passes them all.
    if (const u32 r = rules[op]) {
        // A busy-poll ring finds completions by polling the file, so opcodes that can't complete
        // that way are refused there.
        if ((r & R_NO_IOPOLL) && (setup_flags & IORING_SETUP_IOPOLL))
            return -EINVAL;
        if ((r & R_NO_FIXED_OR_SELECT) && (s->flags & (IOSQE_FIXED_FILE | IOSQE_BUFFER_SELECT)))
            return -EINVAL;
        if (!zero_ok(s, r))
            return -EINVAL;
        if ((r & R_NO_FIXED) && (s->flags & IOSQE_FIXED_FILE))
            return -EBADF;
    }
    // The same function serves the in-line path, so both give the same answer.
    if (io_op_is_rw(op))
        return io_rw_sqe_check(s, setup_flags);
    switch (op) {
    case IORING_OP_FSYNC:
        return (s->op_flags & ~1u) ? -EINVAL : 0;
    case IORING_OP_POLL_ADD:
        return s->len > 1 ? -EINVAL : 0;
    case IORING_OP_POLL_REMOVE: {
        const u32 upd = s->len;
        // Zero is a plain removal. Bit 0 only modifies an update, so 1 alone is refused while 2 to
        // 7 pass.
        if ((upd & ~7u) || upd == 1)
            return -EINVAL;
        // off carries the new user_data and op_flags the new events. A value without its update
        // bit is an error rather than being ignored.
        if (!(upd & 4) && s->off)
            return -EINVAL;
        if (!(upd & 2) && s->op_flags)
            return -EINVAL;
        return 0;
    }
    case IORING_OP_TIMEOUT:
        return timeout_check(s, false);
    case IORING_OP_LINK_TIMEOUT:
        return timeout_check(s, true);
    case IORING_OP_TIMEOUT_REMOVE: {
        const u32 f = s->op_flags;
        if (!f)
            return 0;
        // Bit 0 may only accompany an update: 0x3 and 0x11 pass, while 0x1 and 0x12 get through
        // here and fail the next test.
        if (f & ~0x13u)
            return -EINVAL;
        // An update names exactly one kind of timeout.
        if (((f & 0x2) != 0) == ((f & 0x10) != 0))
            return -EINVAL;
        return 0;
    }
    case IORING_OP_ACCEPT:
        if (s->op_flags & ~(0x800u | O_CLOEXEC_FLAG))
            return -EINVAL;
        if (s->file_index && (s->op_flags & O_CLOEXEC_FLAG))
            return -EINVAL;
        return 0;
    case IORING_OP_OPENAT:
        return open_check(s);
    case IORING_OP_OPENAT2:
        // 24 bytes are the three 64-bit values flags, mode and resolve; a shorter structure would
        // leave some of them unset.
        if (s->len < 24)
            return -EINVAL;
        return open_check(s);
    case IORING_OP_CLOSE:
        // A close names a fixed slot or a descriptor, not both. With file_index zero, fd 0 is an
        // ordinary descriptor to close.
        if (s->file_index && s->fd)
            return -EINVAL;
        return 0;
    case IORING_OP_FILES_UPDATE:
        return s->len ? 0 : -EINVAL;
    case IORING_OP_SPLICE:
        return splice_check(s);
    case IORING_OP_TEE:
        return splice_check(s);
    case IORING_OP_PROVIDE_BUFFERS:
        return buffers_check(s, true);
    case IORING_OP_REMOVE_BUFFERS:
        return buffers_check(s, false);
    case IORING_OP_UNLINKAT:
        return (s->op_flags & ~0x200u) ? -EINVAL : 0;
    // For the opcodes left, the rule word has said everything.
    default:
        return 0;
    }
}

// Only -EAGAIN from a regular file or block device is worth another issue. A nowait request gets
// its -EAGAIN back, and reissued limits the retry to one, so a request that keeps failing can't
// loop.
bool io_rw_should_reissue(long res, u32 mode, bool nowait, bool reissued)
{
    if (res != -EAGAIN || nowait || reissued)
        return false;
    return S_ISREG(mode) || S_ISBLK(mode);
}

// The opcode table as stored, and the checks an SQE meets before any file
// or user memory is looked at: flag bits, opcode range, buffer selection,
// the zero fields and limits of each opcode, and busy-poll rings.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <morvu/io_uring.h>

namespace {

// Clears every byte, because many checks refuse a non-zero value in a field their opcode does not
// use. A test then sets just the fields it is about.
io_uring_sqe sqe(u8 op)
{
    io_uring_sqe s;
    memset(&s, 0, sizeof s);
    s.opcode = op;
    return s;
}

TEST(io_uring_opdef, table_words_as_stored)
{
    // The words are spelled out as literals, indexed by opcode, so a change to any entry of the
    // table has to be repeated here on purpose.
    const u32 want[IORING_OP_LAST] = {
        0x00000000, 0xab800088, 0xe5800088, 0x80000000, 0xa8800088, 0xe4800088, 0xa0000000, 0x00000000,
        0x80000000, 0xa50000fc, 0xab0000fc, 0x00000050, 0x00000000, 0xa8000000, 0x00000000, 0x00000050,
        0xa5000080, 0x80000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0xaa800088, 0xe4800088,
        0x80000000, 0x00000000, 0xa4000000, 0xaa000000, 0x00000000, 0x20000000, 0xe0000000, 0x00000000,
        0x00000000, 0xe0000000, 0x80000000, 0x00000000, 0x00000000,
    };
    for (unsigned op = 0; op < IORING_OP_LAST; op++) {
        EXPECT_EQ(io_uring_opcode_table[op], want[op]) << op;
        EXPECT_FALSE(io_op_has((u8)op, IO_OP_NOT_SUPPORTED)) << op;
    }
    EXPECT_EQ(io_op_async_size(IORING_OP_SENDMSG), 252u);
    EXPECT_EQ(io_op_async_size(IORING_OP_TIMEOUT), 80u);
    // IORING_OP_LAST is one past the last entry. The lookup must answer false for it and not read
    // beyond the table.
    EXPECT_FALSE(io_op_has(IORING_OP_LAST, IO_OP_NEEDS_FILE));
    // Async set-up: readv, writev, sendmsg, recvmsg and connect only.
    unsigned async = 0;
    // Collects one bit per opcode that has the property and compares the whole set at once, so an
    // opcode that gains it fails the test just as one that loses it.
    for (unsigned op = 0; op < IORING_OP_LAST; op++)
        if (io_op_has((u8)op, IO_OP_NEEDS_ASYNC_SETUP))
            async |= 1u << op;
    EXPECT_EQ(async, (1u << 1) | (1u << 2) | (1u << 9) | (1u << 10) | (1u << 16));
}

TEST(io_uring_opdef, init_rejects_flag_bits_opcodes_and_buffer_select)
{
    // Bits 0x40 and 0x80 lie above IOSQE_BUFFER_SELECT and are the two bits of the byte without a
    // meaning here. An unknown bit or opcode gives -EINVAL, while a known opcode that cannot pick
    // a buffer gives -EOPNOTSUPP. Opcodes 99 and 255 check that the range test covers more than
    // the first value past the end.
    const struct {
        u8 op, flags;
        int want;
    } cases[] = {
        {IORING_OP_NOP, 0, 0},
        {IORING_OP_NOP, IOSQE_IO_DRAIN | IOSQE_IO_LINK | IOSQE_IO_HARDLINK | IOSQE_ASYNC, 0},
        {IORING_OP_NOP, 0x40, -EINVAL},
        {IORING_OP_NOP, 0x80, -EINVAL},
        {IORING_OP_LAST, 0, -EINVAL},
        {99, 0, -EINVAL},
        {255, 0, -EINVAL},
        {IORING_OP_NOP, IOSQE_BUFFER_SELECT, -EOPNOTSUPP},
        {IORING_OP_WRITE, IOSQE_BUFFER_SELECT, -EOPNOTSUPP},
        {IORING_OP_READ, IOSQE_BUFFER_SELECT, 0},
        {IORING_OP_READV, IOSQE_BUFFER_SELECT, 0},
        {IORING_OP_RECV, IOSQE_BUFFER_SELECT, 0},
        {IORING_OP_RECVMSG, IOSQE_BUFFER_SELECT, 0},
        {IORING_OP_READ_FIXED, IOSQE_BUFFER_SELECT, -EOPNOTSUPP},
    };
    for (const auto &c : cases) {
        io_uring_sqe s = sqe(c.op);
        s.flags = c.flags;
        // The casts make the message print numbers; a u8 would be streamed as a character.
        EXPECT_EQ(io_sqe_init_check(&s), c.want) << (int)c.op << " " << (int)c.flags;
    }
}

// A zeroed SQE of each opcode: what preparation says before looking further.
TEST(io_uring_opdef, zeroed_sqe_of_every_opcode)
{
    for (unsigned op = 0; op < IORING_OP_LAST; op++) {
        io_uring_sqe s = sqe((u8)op);
        int want = 0;
        // Lists the opcodes for which all zeros is already invalid. An opcode added later falls
        // into the default and is expected to pass, so one with a required field needs its own
        // case here.
        switch (op) {
        case IORING_OP_TIMEOUT:
        case IORING_OP_LINK_TIMEOUT:         // count field len must be 1
        case IORING_OP_FILES_UPDATE:         // count 0
        case IORING_OP_OPENAT2:              // how shorter than 24 bytes
        case IORING_OP_PROVIDE_BUFFERS:      // count 0
        case IORING_OP_REMOVE_BUFFERS:
            want = -EINVAL;
            break;
        default:
            break;
        }
        // The second argument holds the ring's setup flags; 0 means a ring without busy polling,
        // which would refuse many of these opcodes outright.
        EXPECT_EQ(io_sqe_check(&s, 0), want) << op;
    }
}

TEST(io_uring_opdef, fields_that_must_be_zero_and_limits)
{
    // Names the one SQE field a row sets. FLAGS stands for the opcode's own op_flags, not for the
    // SQE's general flags byte.
    enum field { IOPRIO, OFF, ADDR, LEN, FLAGS, BUFIDX, FILEIDX, FD };
    // Each row changes a single field of an otherwise zeroed SQE. Several rows come in pairs
    // around a limit: a length of 24 passes and 23 fails for openat2, a count of 65535 passes and
    // 65536 fails for remove_buffers, and splice accepts the low bits up to 0xf but not 0x10. Some
    // values depend on their company: for poll_remove a len of 1 fails, while 3 passes.
    const struct {
        u8 op;
        field f;
        u64 v;
        int want;
    } cases[] = {
        {IORING_OP_NOP, FLAGS, 1, -EINVAL},
        {IORING_OP_FSYNC, ADDR, 1, -EINVAL},
        {IORING_OP_FSYNC, FLAGS, 1, 0},
        {IORING_OP_FSYNC, FLAGS, 2, -EINVAL},
        {IORING_OP_FSYNC, OFF, 4096, 0},
        {IORING_OP_READ, FLAGS, 0x10, 0},
        {IORING_OP_READ, FLAGS, 0x20, -EOPNOTSUPP},
        {IORING_OP_READ, FLAGS, 0x1, -EINVAL}, // high priority needs a busy-poll ring
        {IORING_OP_WRITEV, FLAGS, 0x8, 0},
        {IORING_OP_POLL_ADD, LEN, 1, 0},
        {IORING_OP_POLL_ADD, LEN, 2, -EINVAL},
        {IORING_OP_POLL_ADD, ADDR, 1, -EINVAL},
        {IORING_OP_POLL_REMOVE, LEN, 1, -EINVAL},
        {IORING_OP_POLL_REMOVE, LEN, 3, 0},
        {IORING_OP_POLL_REMOVE, LEN, 8, -EINVAL},
        {IORING_OP_POLL_REMOVE, OFF, 5, -EINVAL},
        {IORING_OP_POLL_REMOVE, FLAGS, 1, -EINVAL},
        {IORING_OP_SENDMSG, OFF, 1, -EINVAL},
        {IORING_OP_RECV, FILEIDX, 1, -EINVAL},
        {IORING_OP_TIMEOUT_REMOVE, FLAGS, 0x2, 0},
        {IORING_OP_TIMEOUT_REMOVE, FLAGS, 0x12, -EINVAL},
        {IORING_OP_TIMEOUT_REMOVE, FLAGS, 0x1, -EINVAL},
        {IORING_OP_TIMEOUT_REMOVE, FLAGS, 0x4, -EINVAL},
        {IORING_OP_TIMEOUT_REMOVE, LEN, 1, -EINVAL},
        {IORING_OP_ACCEPT, FLAGS, 0x80800, 0},
        {IORING_OP_ACCEPT, FLAGS, 0x1, -EINVAL},
        {IORING_OP_ASYNC_CANCEL, OFF, 1, -EINVAL},
        {IORING_OP_CONNECT, FLAGS, 1, -EINVAL},
        {IORING_OP_FALLOCATE, FLAGS, 1, -EINVAL},
        {IORING_OP_CLOSE, LEN, 1, -EINVAL},
        {IORING_OP_STATX, BUFIDX, 1, -EINVAL},
        {IORING_OP_FADVISE, ADDR, 1, -EINVAL},
        {IORING_OP_MADVISE, OFF, 1, -EINVAL},
        {IORING_OP_OPENAT2, LEN, 24, 0},
        {IORING_OP_OPENAT2, LEN, 23, -EINVAL},
        {IORING_OP_SPLICE, FLAGS, 0x8000000f, 0},
        {IORING_OP_SPLICE, FLAGS, 0x10, -EINVAL},
        {IORING_OP_TEE, ADDR, 1, -EINVAL},
        {IORING_OP_REMOVE_BUFFERS, FD, 65535, 0},
        {IORING_OP_REMOVE_BUFFERS, FD, 65536, -EINVAL},
        {IORING_OP_SHUTDOWN, OFF, 1, -EINVAL},
        {IORING_OP_SHUTDOWN, LEN, 2, 0},
        {IORING_OP_UNLINKAT, FLAGS, 0x200, 0},
        {IORING_OP_UNLINKAT, FLAGS, 0x100, -EINVAL},
        {IORING_OP_UNLINKAT, LEN, 1, -EINVAL},
        {IORING_OP_RENAMEAT, LEN, 5, 0},
        {IORING_OP_EPOLL_CTL, IOPRIO, 1, -EINVAL},
        {IORING_OP_FILES_UPDATE, LEN, 3, 0},
    };
    for (const auto &c : cases) {
        io_uring_sqe s = sqe(c.op);
        // Zero is not a valid length for openat2, so a row about another field starts from the
        // smallest accepted one. Otherwise its -EINVAL could come from the length instead of the
        // field under test.
        if (c.op == IORING_OP_OPENAT2 && c.f != LEN)
            s.len = 24;
        // The same for remove_buffers, which takes its count from fd and refuses 0.
        if (c.op == IORING_OP_REMOVE_BUFFERS && c.f != FD)
            s.fd = 1;
        // The values are held as u64 and narrowed to the width of the field here, so a row's value
        // must fit its field, or the check would see a different number.
        switch (c.f) {
        case IOPRIO: s.ioprio = (u16)c.v; break;
        case OFF: s.off = c.v; break;
        case ADDR: s.addr = c.v; break;
        case LEN: s.len = (u32)c.v; break;
        case FLAGS: s.op_flags = (u32)c.v; break;
        case BUFIDX: s.buf_index = (u16)c.v; break;
        case FILEIDX: s.file_index = (s32)c.v; break;
        case FD: s.fd = (s32)c.v; break;
        }
        // The field is printed as its position in the enum, so "field 3" in a failure is LEN.
        EXPECT_EQ(io_sqe_check(&s, 0), c.want) << (int)c.op << " field " << c.f << " = " << c.v;
    }
}

TEST(io_uring_opdef, timeouts_links_and_fixed_files)
{
    io_uring_sqe t = sqe(IORING_OP_TIMEOUT);
    // A zeroed timeout is refused, so len is set to 1 to start from a valid SQE.
    t.len = 1;
    EXPECT_EQ(io_sqe_check(&t, 0), 0);
    t.off = 2; // a completion count
    EXPECT_EQ(io_sqe_check(&t, 0), 0);
    t.op_flags = 0x4 | 0x8;
    EXPECT_EQ(io_sqe_check(&t, 0), -EINVAL) << "two clocks";
    // Assigned, not added: the two clock bits are gone, and 0x20 is refused on its own account.
    t.op_flags = 0x20;
    EXPECT_EQ(io_sqe_check(&t, 0), -EINVAL);
    io_uring_sqe lt = sqe(IORING_OP_LINK_TIMEOUT);
    lt.len = 1;
    EXPECT_EQ(io_sqe_check(&lt, 0), 0);
    // The same field was accepted with a value of 2 on the plain timeout above.
    lt.off = 1;
    EXPECT_EQ(io_sqe_check(&lt, 0), -EINVAL) << "a link timeout counts nothing";

    // These opcodes answer a fixed file with -EBADF, whereas the group in the next loop answers
    // -EINVAL. Callers can see the difference, so the two groups must not be merged.
    for (u8 op : {IORING_OP_OPENAT, IORING_OP_CLOSE, IORING_OP_STATX, IORING_OP_RENAMEAT, IORING_OP_UNLINKAT}) {
        io_uring_sqe s = sqe(op);
        s.flags = IOSQE_FIXED_FILE;
        EXPECT_EQ(io_sqe_check(&s, 0), -EBADF) << (int)op;
    }
    for (u8 op : {IORING_OP_ASYNC_CANCEL, IORING_OP_TIMEOUT_REMOVE, IORING_OP_FILES_UPDATE}) {
        io_uring_sqe s = sqe(op);
        // files_update with a count of 0 is already -EINVAL. Giving it a count of 1 leaves the
        // fixed-file flag as the only reason for the refusal.
        s.len = op == IORING_OP_FILES_UPDATE ? 1 : 0;
        s.flags = IOSQE_FIXED_FILE;
        EXPECT_EQ(io_sqe_check(&s, 0), -EINVAL) << (int)op;
    }
    io_uring_sqe o = sqe(IORING_OP_OPENAT);
    o.file_index = 1;
    // A file_index alone is fine; only together with the flag set on the next line is it refused.
    EXPECT_EQ(io_sqe_check(&o, 0), 0);
    o.op_flags = 0x80000;
    EXPECT_EQ(io_sqe_check(&o, 0), -EINVAL) << "a fixed slot with close-on-exec";
    io_uring_sqe c = sqe(IORING_OP_CLOSE);
    c.file_index = 1;
    // Either fd or file_index names what is to be closed. With both set the request is ambiguous
    // and refused.
    c.fd = 3;
    EXPECT_EQ(io_sqe_check(&c, 0), -EINVAL) << "a slot needs fd 0";
}

TEST(io_uring_opdef, provide_buffers_ranges)
{
    // The limits in numbers: 2 x 0x80000000 is 2^32 and does not fit in 32 bits; 0xffffff80 +
    // 0x100 passes 2^32 as well. 0xbfffff80 + 0x100 is 0xc0000080, beyond the end of user space,
    // while 0xbfffff00 + 0x100 ends exactly at 0xc0000000 and is accepted. Overflow and a range
    // outside user space give different errors.
    const struct {
        u32 count, len;
        u64 addr, bid;
        int want;
    } cases[] = {
        {4, 100, 0x10000000, 0, 0},
        {65535, 1, 0x10000000, 0, 0},
        {65536, 1, 0x10000000, 0, -EINVAL},
        {0, 1, 0x10000000, 0, -EINVAL},
        {2, 0x80000000u, 0, 0, -EOVERFLOW},         // count x len overflows
        {1, 0x100, 0xffffff80ull, 0, -EOVERFLOW},   // address + size overflows
        {1, 0x100, 0xbfffff80ull, 0, -EFAULT},      // beyond user space
        {1, 0x100, 0xbfffff00ull, 0, 0},
        {1, 1, 0x10000000, 65535, 0},
        {1, 1, 0x10000000, 65536, -EINVAL},
    };
    for (const auto &c : cases) {
        io_uring_sqe s = sqe(IORING_OP_PROVIDE_BUFFERS);
        // This opcode carries its count in fd and the first buffer id in off.
        s.fd = (s32)c.count;
        s.len = c.len;
        s.addr = c.addr;
        s.off = c.bid;
        EXPECT_EQ(io_sqe_check(&s, 0), c.want) << c.count << " " << c.len << " " << c.addr << " " << c.bid;
    }
}

TEST(io_uring_opdef, busy_poll_rings_refuse_what_cannot_poll)
{
    // One bit per opcode. There are 37 opcodes, so 32 bits would not hold them.
    u64 refused = 0;
    for (unsigned op = 0; op < IORING_OP_LAST; op++) {
        io_uring_sqe s = sqe((u8)op);
        // Fills in what an opcode needs to be valid at all, so that a refusal below can only come
        // from the ring's mode.
        s.len = (op == IORING_OP_TIMEOUT || op == IORING_OP_LINK_TIMEOUT || op == IORING_OP_FILES_UPDATE) ? 1
                : op == IORING_OP_OPENAT2                                                                 ? 24
                                                                                                          : 0;
        if (op == IORING_OP_PROVIDE_BUFFERS || op == IORING_OP_REMOVE_BUFFERS)
            s.fd = 1;
        if (io_sqe_check(&s, IORING_SETUP_IOPOLL) == -EINVAL)
            refused |= 1ull << op;
        // The control for the line above: the same SQE must pass on an ordinary ring. Without it,
        // an SQE that is invalid anyway would be counted as refused for polling.
        EXPECT_EQ(io_sqe_check(&s, 0), 0) << op;
    }
    // Allowed: nop, the reads and writes, files_update and the buffer opcodes.
    const u64 allowed = (1ull << IORING_OP_NOP) | (1ull << IORING_OP_READV) | (1ull << IORING_OP_WRITEV) |
                        (1ull << IORING_OP_READ_FIXED) | (1ull << IORING_OP_WRITE_FIXED) | (1ull << IORING_OP_READ) |
                        (1ull << IORING_OP_WRITE) | (1ull << IORING_OP_FILES_UPDATE) |
                        (1ull << IORING_OP_PROVIDE_BUFFERS) | (1ull << IORING_OP_REMOVE_BUFFERS);
    // The shift builds a mask of all opcodes, and taking away the allowed ones leaves exactly
    // those that must be refused. An opcode added later is expected to be refused unless it is
    // listed above.
    EXPECT_EQ(refused, ((1ull << IORING_OP_LAST) - 1) & ~allowed);
    io_uring_sqe r = sqe(IORING_OP_READ);
    r.op_flags = 0x1;
    // The field table expects -EINVAL for this same flag on a ring without busy polling.
    EXPECT_EQ(io_sqe_check(&r, IORING_SETUP_IOPOLL), 0) << "high priority on a busy-poll ring";
}

} // namespace

namespace {

// A polled read or write answered "try again" goes once more only from a
// regular file or a block device, never when the caller said not to wait,
// and never a third time.
TEST(IoUringReissue, decision_by_result_file_kind_and_history)
{
    // Full modes in octal, with the file type above the permission bits. The types share bits: a
    // socket's 0140000 contains the regular file's 0100000, and a block device's 0060000 contains
    // the character device's 0020000. The decision must therefore compare the whole type and not
    // test single bits.
    constexpr u32 REG = 0100644, BLK = 0060660, CHR = 0020666, FIFO = 0010600, SOCK = 0140777;
    // Apart from the rows for -EAGAIN, a byte count, an end of file (0) and other errors are all
    // final, even on a file that would qualify for a second try.
    const struct {
        long res;
        u32 mode;
        bool nowait, reissued, again;
    } cases[] = {
        {-EAGAIN, REG, false, false, true},
        {-EAGAIN, BLK, false, false, true},
        {-EAGAIN, CHR, false, false, false},
        {-EAGAIN, FIFO, false, false, false},
        {-EAGAIN, SOCK, false, false, false},
        {-EAGAIN, BLK, true, false, false},  // RWF_NOWAIT: the caller gets -EAGAIN
        {-EAGAIN, BLK, false, true, false},  // the second answer is the result
        {-EAGAIN, REG, false, true, false},
        {4096, BLK, false, false, false},
        {0, REG, false, false, false},
        {-EIO, BLK, false, false, false},
        {-EINTR, REG, false, false, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(io_rw_should_reissue(c.res, c.mode, c.nowait, c.reissued), c.again)
            << "res " << c.res << " mode " << std::oct << c.mode << " nowait " << c.nowait << " reissued "
            << c.reissued;
}

} // namespace

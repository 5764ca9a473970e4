// io_uring from a program: the set-up sizes and refusals, the three
// mappings, nop/write/fsync/read in a linked chain, reads at the file
// position, a failing chain, drain after ten reads, provided buffers, the
// file opcodes, a CQ of two that overflows, the enter call's errors,
// time-out and interruption, and reads and writes in recycled requests.
#include "lib/uring.h"
#include "unix_util.h"
#include <morvu/io_uring.h>

namespace {

constexpr int O_CREAT = 0100, O_TRUNC = 01000;
constexpr int AT_FDCWD = -100;

using uring::enter;
using uring::map;
using uring::mapped;
using uring::ring;
using uring::setup;

static char buf[4096];
// The provided-buffer tests use its first 400 bytes as four buffers of 100 bytes; the rest shows
// whether a read ran past them.
static char bufs[1][1024];

// Whether this program is the only one its boot runs. A ring of 65,536
// CQEs, or an SQE array of 32,768, is one block of 2 MB of contiguous
// pages, and what programs before this one leave in memory can break up
// every such block: those rings are made only in a boot of their own.
bool alone()
{
    for (char **e = user_environ; *e; e++)
        if (!strcmp(*e, "user_only=io_uring"))
            return true;
    return false;
}

// Each row gives the setup arguments and either an error in want or, with want 0, the SQ and CQ
// sizes that setup must write back.
void setup_sizes()
{
    // Sizes round up to a power of two, and the CQ defaults to twice the SQ: 3 entries give 4 and
    // 8. A requested CQ of 100 becomes 128, which is enough for 128 entries but smaller than an SQ
    // of 256. With the clamp flag, 32769 becomes 32768 and 70000 becomes 65536 instead of failing.
    const struct {
        const char *what;
        u32 entries, flags, cq, cpu;
        long want;
        u32 sq, cqw;
        bool big;
    } cases[] = {
        {"entries 1: 1 and 2", 1, 0, 0, 0, 0, 1, 2, false},
        {"entries 3: 4 and 8", 3, 0, 0, 0, 0, 4, 8, false},
        {"entries 32769", 32769, 0, 0, 0, -EINVAL, 0, 0, false},
        {"entries 32769 clamped", 32769, IORING_SETUP_CLAMP, 0, 0, 0, 32768, 65536, true},
        {"cq 100 with entries 128", 128, IORING_SETUP_CQSIZE, 100, 0, 0, 128, 128, false},
        {"cq 100 with entries 256", 256, IORING_SETUP_CQSIZE, 100, 0, -EINVAL, 0, 0, false},
        {"cq 70000 clamped", 4, IORING_SETUP_CQSIZE | IORING_SETUP_CLAMP, 70000, 0, 0, 4, 65536, true},
        {"cq 0", 4, IORING_SETUP_CQSIZE, 0, 0, -EINVAL, 0, 0, false},
        {"entries 0", 0, 0, 0, 0, -EINVAL, 0, 0, false},
        {"flag 0x4 alone", 4, IORING_SETUP_SQ_AFF, 0, 0, -EINVAL, 0, 0, false},
        {"flags 0x2|0x4 on cpu 1", 4, IORING_SETUP_SQPOLL | IORING_SETUP_SQ_AFF, 0, 1, -EINVAL, 0, 0, false},
        {"flag 0x80", 4, 0x80, 0, 0, -EINVAL, 0, 0, false},
    };
    const bool big = alone();
    if (big) {
        // Even so: the caches freed and memory compacted first.
        CHECK_EQ("drop_caches", user_write_file("/proc/sys/vm/drop_caches", "3\n"), 2);
        CHECK_EQ("compact_memory", user_write_file("/proc/sys/vm/compact_memory", "1\n"), 2);
    }
    for (const auto &c : cases) {
        if (c.big && !big) {
            printf("  skipped %s: only in a boot of its own\n", c.what);
            continue;
        }
        // Cleared for each row, because setup writes sizes and offsets into it and reserved words
        // must be zero.
        io_uring_params p = {};
        p.flags = c.flags;
        p.cq_entries = c.cq;
        p.sq_thread_cpu = c.cpu;
        const long r = setup(c.entries, &p);
        if (c.want) {
            CHECK_EQ(c.what, r, c.want);
            continue;
        }
        CHECK(c.what, r >= 0 && p.sq_entries == c.sq && p.cq_entries == c.cqw);
        // Closed at once, so that a large ring does not hold its memory while the next row is set
        // up.
        if (r >= 0)
            sys_close((int)r);
    }
    io_uring_params p = {};
    p.resv[2] = 1;
    CHECK_EQ("a non-zero reserved word", setup(4, &p), -EINVAL);
    // Address 16 lies in a page that is not mapped, so the kernel cannot copy the record in.
    CHECK_EQ("an unreadable record", setup(4, reinterpret_cast<io_uring_params *>(16)), -EFAULT);
    p = {};
    p.flags = IORING_SETUP_ATTACH_WQ;
    p.wq_fd = 0; // standard input: no ring
    CHECK_EQ("attach to a file that is no ring", setup(4, &p), -EINVAL);
}

void mappings()
{
    io_uring_params p = {};
    const int fd = (int)setup(4, &p);
    CHECK("features 0x7ff", p.features == 0x7ff);
    // The SQ index array follows a 48-byte header and the CQEs of 16 bytes each. Four entries give
    // a CQ of 8, so it starts at 48 + 128 = 176.
    CHECK_EQ("sq_off.array", p.sq_off.array, 48 + 16 * p.cq_entries);
    CHECK("the other offsets", p.sq_off.head == 0 && p.sq_off.tail == 4 && p.sq_off.ring_mask == 16 &&
                                   p.sq_off.ring_entries == 24 && p.sq_off.flags == 36 && p.sq_off.dropped == 32 &&
                                   p.cq_off.head == 8 && p.cq_off.tail == 12 && p.cq_off.overflow == 44 &&
                                   p.cq_off.cqes == 48 && p.cq_off.flags == 40);
    auto *a = reinterpret_cast<volatile u32 *>(map(fd, 4096, IORING_OFF_SQ_RING));
    auto *b = reinterpret_cast<volatile u32 *>(map(fd, 4096, IORING_OFF_CQ_RING));
    CHECK("both ring offsets map", mapped((long)a) && mapped((long)b) && a != b);
    // Indexes are byte offsets divided by 4. Offset 16 is a[4], the SQ mask 3, followed by the CQ
    // mask 7, then the entry counts 4 and 8.
    CHECK("the block holds the masks and counts", a[4] == 3 && a[5] == 7 && a[6] == 4 && a[7] == 8);
    a[2] = 0x55; // CQ head, written through the first mapping
    CHECK("offset 0x8000000 is the same memory", b[2] == 0x55);
    // The test value goes back to 0 because this word is the live CQ head.
    a[2] = 0;
    CHECK_EQ("offset 0x4000", map(fd, 4096, 0x4000), -EINVAL);
    // Four SQEs of 64 bytes fit in one page, so a mapping of two pages reaches past the array.
    CHECK_EQ("more than the SQE array", map(fd, 8192, IORING_OFF_SQES), -EINVAL);
    sys_close(fd);
}

int make_file(const char *path)
{
    return (int)sys_open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
}

void chain_and_position(ring &r)
{
    const int fd = make_file("/uring-file");
    static char out[8] = "abcdefg";
    // This NOP has no link flag, so it stands apart from the chain that begins with the write.
    io_uring_sqe *s = r.get(IORING_OP_NOP, -1, 1);
    s = r.get(IORING_OP_WRITE, fd, 2);
    s->addr = (u64)(unsigned long)out;
    // Seven letters and the terminator, so the file is 8 bytes long for the checks that follow.
    s->len = 8;
    s->off = 0;
    // The flag ties an SQE to the one after it. The write and the fsync carry it and the read does
    // not, so the read ends the chain and starts after the data is written.
    s->flags = IOSQE_IO_LINK;
    s = r.get(IORING_OP_FSYNC, fd, 3);
    s->flags = IOSQE_IO_LINK;
    s = r.get(IORING_OP_READ, fd, 4);
    s->addr = (u64)(unsigned long)buf;
    s->len = 8;
    s->off = 0;
    memset(buf, 0, 16);
    CHECK_EQ("nop and a chain of write, fsync, read", r.submit(4), 4);
    io_uring_cqe c;
    bool ok = true;
    const s32 want[4] = {0, 8, 0, 8};
    // ok comes last in the condition so that each round still pops its CQE after an earlier
    // mismatch.
    for (int i = 0; i < 4; i++)
        ok = r.pop(&c) && c.user_data == (u64)(i + 1) && c.res == want[i] && c.flags == 0 && ok;
    CHECK("their CQEs in order with their results", ok);
    CHECK("the read saw the write", memcmp(buf, out, 8) == 0);

    // Offset -1: the file position, advanced.
    sys(__NR_lseek, fd, 2, 0);
    s = r.get(IORING_OP_READ, fd, 5);
    s->addr = (u64)(unsigned long)buf;
    s->len = 3;
    s->off = ~0ull;
    s = r.get(IORING_OP_READ, fd, 6);
    // Placed right behind the first read's three bytes, so that buf shows whether the second
    // continued where the first stopped.
    s->addr = (u64)(unsigned long)buf + 3;
    s->len = 3;
    s->off = ~0ull;
    CHECK_EQ("two reads at the position", r.submit(2), 2);
    CHECK("each read three bytes", r.pop(&c) && c.res == 3 && r.pop(&c) && c.res == 3);
    CHECK("from the position on", memcmp(buf, "cdefg\0", 6) == 0);
    // The position began at 2 and two reads of 3 bytes moved it to 8, the end of the file.
    CHECK_EQ("which moved past them", sys(__NR_lseek, fd, 0, 1), 8);

    // A short read reports what there was and ends its chain.
    s = r.get(IORING_OP_READV, fd, 7);
    // Together the two parts ask for 104 bytes from offset 2 of an 8-byte file, so 6 arrive: 4 in
    // the first part and 2 in the second.
    struct {
        u32 base, len;
    } iov[2] = {{(u32)(unsigned long)buf, 4}, {(u32)(unsigned long)buf + 4, 100}};
    s->addr = (u64)(unsigned long)iov;
    s->len = 2;
    s->off = 2;
    s->flags = IOSQE_IO_LINK;
    r.get(IORING_OP_NOP, -1, 8);
    CHECK_EQ("a readv past the end, linked", r.submit(2), 2);
    CHECK("reads the six bytes there are", r.pop(&c) && c.user_data == 7 && c.res == 6);
    CHECK("and cancels the rest of the chain", r.pop(&c) && c.user_data == 8 && c.res == -ECANCELED);
    sys_close(fd);
}

void failing_chains(ring &r)
{
    io_uring_cqe c;
    // A -> B (bad opcode) -> C.
    r.get(IORING_OP_NOP, -1, 10)->flags = IOSQE_IO_LINK;
    // The bad opcode is found while the chain is being submitted, before any of it has run. That
    // is why the NOP ahead of it is cancelled too.
    r.get(99, -1, 11)->flags = IOSQE_IO_LINK;
    r.get(IORING_OP_NOP, -1, 12);
    CHECK_EQ("a chain with an invalid opcode", r.submit(3), 3);
    bool ok = r.pop(&c) && c.user_data == 10 && c.res == -ECANCELED;
    ok = ok && r.pop(&c) && c.user_data == 11 && c.res == -EINVAL;
    ok = ok && r.pop(&c) && c.user_data == 12 && c.res == -ECANCELED;
    CHECK("posts ECANCELED, EINVAL, ECANCELED", ok);

    // A fails when issued: B is cancelled, unless the link is hard.
    for (int hard = 0; hard < 2; hard++) {
        io_uring_sqe *s = r.get(IORING_OP_OPENAT, AT_FDCWD, 20);
        s->addr = (u64)(unsigned long)"/no/such/file";
        s->flags = hard ? IOSQE_IO_HARDLINK : IOSQE_IO_LINK;
        r.get(IORING_OP_NOP, -1, 21);
        r.submit(2);
        ok = r.pop(&c) && c.user_data == 20 && c.res == -ENOENT;
        ok = ok && r.pop(&c) && c.user_data == 21 && c.res == (hard ? 0 : -ECANCELED);
        CHECK(hard ? "a hard link runs after a failure" : "a link is cancelled after a failure", ok);
    }

    r.get(IORING_OP_NOP, -1, 30)->flags = 0x40;
    // The submission itself succeeds and returns 1. The fault in the SQE is reported through its
    // CQE, as with the other bad SQEs below.
    CHECK_EQ("an SQE with flag 0x40 is submitted", r.submit(), 1);
    CHECK("and posts EINVAL", r.pop(&c) && c.user_data == 30 && c.res == -EINVAL);
    // A link timeout has to follow the request that it limits, and here nothing comes before it.
    r.get(IORING_OP_LINK_TIMEOUT, -1, 31)->len = 1;
    r.submit();
    CHECK("a link_timeout first in the batch posts EINVAL", r.pop(&c) && c.user_data == 31 && c.res == -EINVAL);
    // With IOSQE_FIXED_FILE the 0 is an index into the registered file table, not standard input.
    io_uring_sqe *fx = r.get(IORING_OP_READ, 0, 34);
    fx->flags = IOSQE_FIXED_FILE;
    fx->len = 1;
    fx->addr = (u64)(unsigned long)buf;
    r.submit();
    CHECK("a fixed file with no table registered", r.pop(&c) && c.user_data == 34 && c.res == -EBADF);
    // The first opcode past the table, and a buffer asked for by an
    // opcode that takes none.
    r.get(IORING_OP_LAST, -1, 35);
    r.get(IORING_OP_NOP, -1, 36)->flags = IOSQE_BUFFER_SELECT;
    r.submit();
    ok = r.pop(&c) && c.user_data == 35 && c.res == -EINVAL;
    CHECK("opcode 37, a nop selecting a buffer", ok && r.pop(&c) && c.user_data == 36 && c.res == -EOPNOTSUPP);
    r.get(IORING_OP_NOP, -1, 32)->op_flags = 1;
    r.get(IORING_OP_READ, 9999, 33);
    r.submit();
    ok = r.pop(&c) && c.user_data == 32 && c.res == -EINVAL;
    CHECK("a nop with flags, a read of a bad descriptor", ok && r.pop(&c) && c.user_data == 33 && c.res == -EBADF);
}

void submission_counts(ring &r)
{
    io_uring_cqe c;
    r.get(IORING_OP_NOP, -1, 40);
    r.get(IORING_OP_NOP, -1, 41);
    r.publish();
    // Asks for 5 with 2 published, so the return value is what was consumed and not what was
    // requested.
    CHECK_EQ("to_submit beyond the SQ submits what is there", enter(r.fd, 5, 0, 0), 2);
    while (r.pop(&c)) {
    }
    // The counter runs for the life of the ring, so the check below compares against this earlier
    // value.
    const u32 dropped = r.word(r.p.sq_off.dropped);
    r.get(IORING_OP_NOP, -1, 42);
    // Overwrites the index slot of the NOP just queued. Valid indexes run from 0 to sq_entries -
    // 1, so sq_entries is the first that is out of range.
    r.array[(r.tail - 1) & (r.p.sq_entries - 1)] = r.p.sq_entries; // names no SQE
    r.get(IORING_OP_NOP, -1, 43);
    r.publish();
    // The bad slot is consumed and counted, and the batch stops there. NOP 43 stays in the SQ,
    // which is why the next enter submits exactly one.
    CHECK_EQ("an invalid index ends the batch and counts", enter(r.fd, 2, 0, 0), 1);
    CHECK_EQ("and is counted as dropped", r.word(r.p.sq_off.dropped), dropped + 1);
    CHECK_EQ("the SQE after it is still queued", enter(r.fd, 1, 0, 0), 1);
    // NOP 42 posts nothing because its slot no longer named its SQE, so 43 is the one CQE to find.
    CHECK("and posts", r.pop(&c) && c.user_data == 43 && !r.pop(&c));
}

void drain(ring &r)
{
    const int fd = (int)sys_open("/test/fixture", O_RDONLY);
    for (int i = 0; i < 10; i++) {
        io_uring_sqe *s = r.get(IORING_OP_READ, fd, 50 + (u64)i);
        // Each read has its own 256 bytes of buf; ten of them use 2560 of its 4096.
        s->addr = (u64)(unsigned long)buf + 256 * (unsigned)i;
        s->len = 256;
        s->off = 256 * (u64)i;
    }
    // A drained request waits for those submitted before it, and what is submitted after it waits
    // behind it, even the plain NOP 61.
    r.get(IORING_OP_NOP, -1, 60)->flags = IOSQE_IO_DRAIN;
    r.get(IORING_OP_NOP, -1, 61);
    CHECK_EQ("ten reads, a drained nop and a nop", r.submit(12), 12);
    io_uring_cqe c;
    // The reads run on io-wq workers, which need not finish in order (one
    // that offers the processor mid-read lets another go first): the ten,
    // each whole and each once, come before the drained nop.
    bool ok = true;
    u32 seen = 0;
    for (int i = 0; i < 10; i++) {
        const bool got = r.pop(&c) && c.user_data >= 50 && c.user_data < 60 && c.res == 256;
        // The bit test rejects a second CQE for the same read. Ten different reads set bits 0 to
        // 9, which is 0x3ff.
        ok = got && !(seen & (1u << (c.user_data - 50))) && ok;
        if (got)
            seen |= 1u << (c.user_data - 50);
    }
    CHECK("the ten reads post first", ok && seen == 0x3ff);
    CHECK("then the drained nop", r.pop(&c) && c.user_data == 60 && c.res == 0);
    CHECK("then the nop queued behind it", r.pop(&c) && c.user_data == 61 && !r.pop(&c));
    sys_close(fd);
}

void provided_buffers(ring &r)
{
    io_uring_cqe c;
    // For this opcode the fd field carries the number of buffers, len the size of each, buf_index
    // the group and off the first id. Buffers 10 to 13 thus begin at bytes 0, 100, 200 and 300 of
    // bufs.
    io_uring_sqe *s = r.get(IORING_OP_PROVIDE_BUFFERS, 4, 70);
    s->addr = (u64)(unsigned long)bufs;
    s->len = 100;
    s->buf_index = 7;
    s->off = 10;
    r.submit();
    CHECK("four buffers of 100 bytes provided", r.pop(&c) && c.res == 4);
    const int fd = (int)sys_open("/test/fixture", O_RDONLY);
    for (int i = 0; i < 5; i++) {
        s = r.get(IORING_OP_READ, fd, 71 + (u64)i);
        s->flags = IOSQE_BUFFER_SELECT;
        s->buf_index = 7;
        // More than a buffer holds, so each read is cut to the 100 bytes of the buffer it was
        // given.
        s->len = 200;
        s->off = 8192;
    }
    CHECK_EQ("five reads selecting a buffer", r.submit(5), 5);
    // A failure at issue posts at once, the reads with the batch.
    unsigned ids = 0, nobufs = 0, others = 0;
    while (r.pop(&c)) {
        // The upper 16 bits of the flags hold the buffer id. Id 12 sets bit 2, and four different
        // ids make 0xf, so a buffer handed out twice would leave a gap.
        if (c.res == 100 && (c.flags & IORING_CQE_F_BUFFER) && (c.flags >> 16) >= 10 && (c.flags >> 16) < 14)
            ids |= 1u << ((c.flags >> 16) - 10);
        else if (c.res == -ENOBUFS && c.flags == 0)
            nobufs++;
        else
            others++;
    }
    CHECK("four read 100 bytes into buffers 10 to 13", ids == 0xf && !others);
    CHECK_EQ("the fifth finds none", nobufs, 1);
    // Byte 399 is the last of the fourth buffer, and byte 400 must still be 0.
    CHECK("the buffers hold the file", bufs[0][0] == 'C' && bufs[0][399] == 'C' && bufs[0][400] == 0);
    // Buffer ids have 16 bits, so a count of 65536 is one more than the largest accepted.
    s = r.get(IORING_OP_PROVIDE_BUFFERS, 65536, 76);
    s->addr = (u64)(unsigned long)bufs;
    s->len = 1;
    // The four reads used up group 7, so there is nothing left to remove.
    s = r.get(IORING_OP_REMOVE_BUFFERS, 1, 77);
    s->buf_index = 7;
    r.submit();
    CHECK("provide with count 65536", r.pop(&c) && c.res == -EINVAL);
    CHECK("remove from a group gone", r.pop(&c) && c.res == -ENOENT);
    sys_close(fd);
}

void file_ops(ring &r)
{
    io_uring_cqe c;
    static u8 how[32];
    memset(how, 0, sizeof how);
    // The record openat2 knows is 24 bytes long. A longer one is accepted if the extra bytes are
    // zero, and this sets the last of them.
    how[31] = 1;
    io_uring_sqe *s = r.get(IORING_OP_OPENAT2, AT_FDCWD, 80);
    s->addr = (u64)(unsigned long)"/test/fixture";
    s->off = (u64)(unsigned long)how;
    s->len = 32;
    s = r.get(IORING_OP_UNLINKAT, AT_FDCWD, 81);
    s->addr = (u64)(unsigned long)"/uring-file";
    // Not a flag that unlinkat knows, so the call is refused and /uring-file stays until main
    // removes it.
    s->op_flags = 0x100;
    s = r.get(IORING_OP_CLOSE, r.fd, 82);
    r.submit();
    CHECK("openat2 with a non-zero tail", r.pop(&c) && c.res == -E2BIG);
    CHECK("unlinkat with flags 0x100", r.pop(&c) && c.res == -EINVAL);
    CHECK("close of the ring itself", r.pop(&c) && c.res == -EBADF);

    s = r.get(IORING_OP_OPENAT, AT_FDCWD, 83);
    s->addr = (u64)(unsigned long)"/uring-new";
    s->op_flags = O_CREAT | O_RDWR;
    // For openat, len carries the creation mode.
    s->len = 0600;
    // Opening is always done by a worker: wait for its CQE.
    r.submit(1);
    const bool opened = r.pop(&c) && c.res >= 0;
    CHECK("openat creates a file", opened);
    const int nfd = c.res;
    static u8 stx[256];
    s = r.get(IORING_OP_STATX, AT_FDCWD, 84);
    s->addr = (u64)(unsigned long)"/test/fixture";
    s->off = (u64)(unsigned long)stx;
    s->len = 0x200; // size
    s = r.get(IORING_OP_CLOSE, nfd, 85);
    s = r.get(IORING_OP_RENAMEAT, AT_FDCWD, 86);
    s->addr = (u64)(unsigned long)"/uring-new";
    s->off = (u64)(unsigned long)"/uring-renamed";
    // For renameat, len carries the directory descriptor of the new name.
    s->len = (u32)AT_FDCWD;
    // Without the link the unlink could run before the rename and find no such name.
    s->flags = IOSQE_IO_LINK;
    s = r.get(IORING_OP_UNLINKAT, AT_FDCWD, 87);
    s->addr = (u64)(unsigned long)"/uring-renamed";
    // statx completes from a worker: the CQEs are taken by user_data.
    r.submit(4);
    // 1 is a result that none of these four can give, so a missing CQE fails the checks below.
    s32 res[4] = {1, 1, 1, 1};
    for (int i = 0; i < 4 && r.pop(&c); i++)
        if (c.user_data >= 84 && c.user_data <= 87)
            res[c.user_data - 84] = c.res;
    u64 size;
    // The size field lies 40 bytes into the statx record.
    memcpy(&size, stx + 40, 8);
    CHECK("statx reports the fixture's size", res[0] == 0 && size == 4 * 4096);
    // Command 1 is F_GETFD, which answers -EBADF once the descriptor is closed.
    CHECK("close of the opened file", res[1] == 0 && sys(__NR_fcntl, nfd, 1) == -EBADF);
    CHECK("rename then unlink", res[2] == 0 && res[3] == 0);
    CHECK_EQ("the name is gone", sys(__NR_access, "/uring-renamed", 0), -ENOENT);
}

void sockets(ring &r)
{
    io_uring_cqe c;
    int sv[2];
    CHECK("a UNIX stream pair", ux::pair(ux::SOCK_STREAM, sv));
    sys_write(sv[1], "0123456789", 10);
    io_uring_sqe *s = r.get(IORING_OP_READ, sv[0], 100);
    s->addr = (u64)(unsigned long)buf;
    // Asks for 100 bytes where the socket holds 10. The short count is a success for the read but
    // still breaks the link.
    s->len = 100;
    s->flags = IOSQE_IO_LINK;
    r.get(IORING_OP_NOP, -1, 101);
    r.submit(2);
    CHECK("a short socket read posts its count", r.pop(&c) && c.user_data == 100 && c.res == 10);
    CHECK("and breaks its chain", r.pop(&c) && c.user_data == 101 && c.res == -ECANCELED);
    sys_close(sv[0]);
    sys_close(sv[1]);

    CHECK("a UNIX datagram pair", ux::pair(ux::SOCK_DGRAM, sv));
    for (int i = 0; i < 5; i++) {
        s = r.get(IORING_OP_SEND, sv[1], 110 + (u64)i);
        s->addr = (u64)(unsigned long)"datagram of fifty bytes..........................";
        s->len = 50;
    }
    // off is not set, so the ids start at 0, and group 3 reuses the same memory as group 7 did.
    s = r.get(IORING_OP_PROVIDE_BUFFERS, 4, 115);
    s->addr = (u64)(unsigned long)bufs;
    s->len = 100;
    s->buf_index = 3;
    CHECK_EQ("five sends and four buffers", r.submit(6), 6);
    bool ok = true;
    // The first five CQEs are sends of 50 bytes; the sixth is the provide, which reports its 4
    // buffers.
    for (int i = 0; i < 6; i++)
        ok = r.pop(&c) && c.res == (i < 5 ? 50 : 4) && ok;
    CHECK("sent, provided", ok);
    for (int i = 0; i < 5; i++) {
        s = r.get(IORING_OP_RECV, sv[0], 120 + (u64)i);
        s->flags = IOSQE_BUFFER_SELECT;
        s->buf_index = 3;
        s->len = 100;
    }
    CHECK_EQ("five receives selecting a buffer", r.submit(5), 5);
    unsigned ids = 0, nobufs = 0, others = 0;
    while (r.pop(&c)) {
        if (c.res == 50 && (c.flags & IORING_CQE_F_BUFFER) && (c.flags >> 16) < 4)
            ids |= 1u << (c.flags >> 16);
        else if (c.res == -ENOBUFS)
            nobufs++;
        else
            others++;
    }
    CHECK("four datagrams into buffers 0 to 3", ids == 0xf && !others);
    // There were five datagrams for four buffers, so the last one is still unread when the pair is
    // closed.
    CHECK_EQ("the fifth finds none", nobufs, 1);
    s = r.get(IORING_OP_SEND, 0, 130); // standard input: no socket
    s->addr = (u64)(unsigned long)buf;
    s->len = 1;
    r.submit();
    CHECK("send on a file that is no socket", r.pop(&c) && c.res == -ENOTSOCK);
    sys_close(sv[0]);
    sys_close(sv[1]);
}

void overflow()
{
    ring r;
    CHECK("a ring of one entry", r.open(1));
    CHECK_EQ("its CQ has two", r.p.cq_entries, 2);
    // Submitted one at a time because the SQ has room for a single entry. Nothing is popped in
    // between, so the third result finds both CQ slots taken.
    for (int i = 0; i < 3; i++) {
        r.get(IORING_OP_NOP, -1, 90 + (u64)i);
        r.submit();
    }
    CHECK_EQ("two CQEs in the CQ", r.ready(), 2);
    CHECK("the third waits: SQ flag 0x2", (r.word(r.p.sq_off.flags) & IORING_SQ_CQ_OVERFLOW) != 0);
    // This counter is for CQEs that were thrown away. The third is kept in the kernel instead, so
    // it stays 0.
    CHECK_EQ("nothing lost", r.word(r.p.cq_off.overflow), 0);
    struct {
        s32 fd;
        s16 events, revents;
    } pfd = {r.fd, 0x5, 0};
    CHECK_EQ("poll of the ring", sys(__NR_poll, &pfd, 1, 0), 1);
    CHECK_EQ("is readable and writable", pfd.revents, 0x5);
    io_uring_cqe c;
    // Frees a CQ slot first; without it the enter below would have nowhere to put the waiting CQE.
    CHECK("the first CQE", r.pop(&c) && c.user_data == 90);
    CHECK_EQ("enter flushes the list", enter(r.fd, 0, 0, IORING_ENTER_GETEVENTS), 0);
    CHECK("the flag is clear", !(r.word(r.p.sq_off.flags) & IORING_SQ_CQ_OVERFLOW));
    bool ok = r.pop(&c) && c.user_data == 91;
    CHECK("the third follows the second", ok && r.pop(&c) && c.user_data == 92 && !r.pop(&c));
    r.close();
}

// Written by the signal handler and read by the main flow, so the compiler must not keep it in a
// register.
volatile int got_signal;
void on_signal(int) { got_signal = 1; }

void enter_errors(ring &r)
{
    CHECK_EQ("an unknown enter flag", enter(r.fd, 0, 0, 0x10), -EINVAL);
    CHECK_EQ("a bad descriptor", enter(999, 0, 0, 0), -EBADF);
    int p[2];
    sys(__NR_pipe, p);
    // A pipe end is a valid descriptor of the wrong kind, hence a different error from the closed
    // 999.
    CHECK_EQ("a file that is no ring", enter(p[0], 0, 0, 0), -EOPNOTSUPP);
    io_uring_getevents_arg arg = {};
    // The kernel expects the full 24 bytes, so the same zeroed record fails here on its size
    // alone.
    CHECK_EQ("an extended argument of 16 bytes",
             enter(r.fd, 0, 1, IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &arg, 16), -EINVAL);
    arg.pad = 1;
    CHECK_EQ("a non-zero pad", enter(r.fd, 0, 1, IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &arg, 24), -EINVAL);
    // 20 ms. The ring has nothing in flight, so the time-out is what ends this wait.
    struct {
        s64 sec, nsec;
    } ts = {0, 20000000};
    arg = {};
    arg.ts = (u64)(unsigned long)&ts;
    CHECK_EQ("a time-out with nothing to complete",
             enter(r.fd, 0, 1, IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &arg, 24), -ETIME);

    user_sigaction sa = {(u32)(unsigned long)on_signal, 0, 0, {0, 0}};
    sys(__NR_rt_sigaction, 10, &sa, nullptr, 8);
    const long parent = sys_getpid();
    const long child = sys_fork();
    if (child == 0) {
        // Sent too early, the signal would be handled before the parent entered its wait, and the
        // parent would then sleep with nothing left to wake it.
        yield_until_asleep(parent);
        sys(__NR_kill, parent, 10);
        sys_exit(0);
    }
    CHECK_EQ("a signal ends the wait", enter(r.fd, 0, 1, IORING_ENTER_GETEVENTS), -EINTR);
    int status;
    sys_wait4((int)child, &status, 0, nullptr);
    CHECK("and its handler ran", got_signal == 1);
    sys_close(p[0]);
    sys_close(p[1]);

    io_uring_params dp = {};
    dp.flags = IORING_SETUP_R_DISABLED;
    const long dfd = setup(2, &dp);
    CHECK_EQ("a disabled ring refuses enter", enter((int)dfd, 0, 0, 0), -EBADFD);
    int sv[2];
    CHECK("a UNIX socket pair", ux::pair(ux::SOCK_DGRAM, sv));
    const int fds[1] = {(int)dfd};
    // The kernel refuses to pass a ring's descriptor over a UNIX socket, whatever state the ring
    // is in.
    CHECK_EQ("a ring does not travel over it", ux::send_fds(sv[0], "a", 1, fds, 1), -EINVAL);
    sys_close(sv[0]);
    sys_close(sv[1]);
    sys_close((int)dfd);
}

// What a script of reads, writes and NOPs posts, and the bytes it reads.
struct script_out {
    // One slot for each result in script order. The last one holds the return value of the big
    // batch's submit.
    s32 res[12];
    u32 flags[12];
    // Row 0 takes the read at offset 4 and, from byte 16, the final short read. Rows 1 to 4 take
    // the read at the position, the readv, the forced-async read and the provided buffer.
    char data[5][32];
    long pos;
    unsigned batch_once; // NOPs of the big batch posted exactly once
};

// Runs the script on a fresh ring. With dirty, each step follows a batch
// of polls and timeout updates: the ring's request cache then hands the
// step a record holding their state.
void run_script(bool dirty, script_out *o)
{
    // Bytes that no read touches stay 0, so that whole records can be compared between the two
    // runs.
    memset(o, 0, sizeof *o);
    ring r;
    // A failed open leaves the record zeroed, which cannot match the expected results.
    if (!r.open(64))
        return;
    const int fd = make_file(dirty ? "/uring-reuse-b" : "/uring-reuse-a");
    int p[2];
    sys(__NR_pipe2, p, 0);
    // The byte makes p[0] readable, so each poll in the dirty batches completes at once instead of
    // staying armed.
    sys_write(p[1], "x", 1);
    // Words that, read as a read or write's flags, would ask for no
    // waiting and appending (their state lies where those flags do).
    static const struct {
        long long sec, nsec;
    } ts = {0x7fffffff, 0x19};
    io_uring_cqe c;
    // 40 requests, more than the cache holds: the record the next step
    // takes from the cache, or from the free list behind it, is one of
    // these or of the batch before.
    auto soil = [&] {
        if (!dirty)
            return;
        for (int i = 0; i < 20; i++) {
            r.get(IORING_OP_POLL_ADD, p[0], 100)->op_flags = 0x00190000;
            io_uring_sqe *t = r.get(IORING_OP_TIMEOUT_REMOVE, -1, 100);
            // No timeout with this user_data exists, so the updates fail. What counts is the state
            // they leave behind, and their CQEs are thrown away.
            t->addr = 0x12345678;
            t->op_flags = 0x2; // update the timeout's time
            t->off = (u64)(unsigned long)&ts;
        }
        r.submit(40);
        while (r.pop(&c)) {
        }
    };
    // Step n's SQE has user_data n + 1; a step that posts nothing, or
    // another request's CQE, leaves its result 1.
    unsigned n = 0;
    auto take = [&] {
        o->res[n] = 1;
        if (r.pop(&c) && c.user_data == 1 + n) {
            o->res[n] = c.res;
            o->flags[n] = c.flags;
        }
        // n advances even when the CQE was missing or belonged to another request, so later steps
        // keep their slots.
        n++;
    };
    auto step = [&] {
        r.submit(1);
        take();
        // Runs after the step's result is taken, so that its own CQEs are not mixed with the
        // step's and the next step starts on used records.
        soil();
    };
    auto rw = [&](u8 op, u64 off, void *a, u32 len) {
        // Uses n before take advances it, which gives step n the user_data n + 1 that take looks
        // for.
        io_uring_sqe *s = r.get(op, fd, 1 + n);
        s->addr = (u64)(unsigned long)a;
        s->len = len;
        s->off = off;
        return s;
    };
    static const char text[] = "0123456789abcdef";
    // The first 3 bytes go to one part and the rest to the other. From offset 10 the 16-byte file
    // has 6 left, so they split 3 and 3.
    struct {
        u32 base, len;
    } iov[2] = {{(u32)(unsigned long)o->data[2], 3}, {(u32)(unsigned long)o->data[2] + 3, 100}};
    soil();
    soil();
    rw(IORING_OP_WRITE, 0, const_cast<char *>(text), 16);
    step();
    rw(IORING_OP_READ, 4, o->data[0], 8);
    step();
    sys(__NR_lseek, fd, 3, 0);
    rw(IORING_OP_READ, ~0ull, o->data[1], 5);
    step();
    // An explicit offset leaves the file position alone, so it is still 3 + 5 = 8 for the write
    // after this.
    rw(IORING_OP_READV, 10, iov, 2);
    step();
    // Goes to position 8 and replaces the characters 8 and 9 with XY. The file keeps its 16 bytes
    // and the position becomes 10.
    rw(IORING_OP_WRITE, ~0ull, const_cast<char *>("XY"), 2);
    step();
    r.get(IORING_OP_NOP, -1, 1 + n);
    step();
    // IOSQE_ASYNC sends the read straight to a worker instead of trying it inline first.
    rw(IORING_OP_READ, 0, o->data[3], 32)->flags = IOSQE_ASYNC;
    step();
    io_uring_sqe *s = r.get(IORING_OP_PROVIDE_BUFFERS, 1, 1 + n);
    s->addr = (u64)(unsigned long)o->data[4];
    s->len = 32;
    s->buf_index = 3;
    s->off = 5;
    step();
    // The address is null because the kernel supplies the buffer. From offset 2 there are 14
    // bytes, fewer than the 32 requested.
    s = rw(IORING_OP_READ, 2, nullptr, 32);
    s->flags = IOSQE_BUFFER_SELECT;
    s->buf_index = 3;
    step();
    // A short read at the end ends its link: the NOP after it is cancelled.
    rw(IORING_OP_READ, 12, o->data[0] + 16, 16)->flags = IOSQE_IO_LINK;
    // take has not run for the read yet, so n is still the read's step and this NOP needs 2 + n.
    r.get(IORING_OP_NOP, -1, 2 + n);
    r.submit(2);
    take();
    take();
    soil();
    o->pos = sys(__NR_lseek, fd, 0, 1);
    // More NOPs in one enter than the request cache holds.
    static u8 posts[48];
    memset(posts, 0, sizeof posts);
    for (u32 i = 0; i < 48; i++)
        r.get(IORING_OP_NOP, -1, 1000 + i);
    // Stored straight into slot 11, since these NOPs have their own user_data range and do not go
    // through take.
    o->res[n++] = (s32)r.submit(48);
    unsigned strays = 0;
    while (r.pop(&c)) {
        if (c.user_data >= 1000 && c.user_data < 1048 && c.res == 0 && c.flags == 0)
            posts[c.user_data - 1000]++;
        else
            strays++;
    }
    // Counts the NOPs seen exactly once, so a lost or doubled CQE lowers the total below 48.
    for (u8 k : posts)
        o->batch_once += k == 1;
    // A CQE with an unexpected user_data, result or flags voids the whole count.
    if (strays)
        o->batch_once = 0;
    sys_close(p[0]);
    sys_close(p[1]);
    sys_close(fd);
    r.close();
}

void reused_requests()
{
    static script_out fresh, reused;
    run_script(false, &fresh);
    run_script(true, &reused);
    // The short counts follow from the 16-byte file: 6 from offset 10, 14 from offset 2 and 4 from
    // offset 12. The final 48 is the size of the batch.
    const s32 want[12] = {16, 8, 5, 6, 2, 0, 16, 1, 14, 4, -ECANCELED, 48};
    CHECK("a fresh ring posts the script's results",
          !memcmp(fresh.res, want, sizeof want) && fresh.pos == 10 && fresh.flags[8] == (IORING_CQE_F_BUFFER | 5u << 16));
    CHECK("with the bytes at the offsets and position",
          !memcmp(fresh.data[0], "456789ab", 8) && !memcmp(fresh.data[1], "34567", 5) &&
              !memcmp(fresh.data[2], "abcdef", 6) && !memcmp(fresh.data[3], "01234567XYabcdef", 16) &&
              !memcmp(fresh.data[4], "234567XYabcdef", 14) && !memcmp(fresh.data[0] + 16, "cdef", 4));
    CHECK_EQ("each NOP of a batch beyond the cache posts once", fresh.batch_once, 48);
    // The comparison is with the fresh run, so state left in a reused record shows up as a
    // different result, flag word, position or count.
    CHECK("records handed back by the cache post the same CQEs",
          !memcmp(reused.res, fresh.res, sizeof fresh.res) && !memcmp(reused.flags, fresh.flags, sizeof fresh.flags) &&
              reused.pos == fresh.pos && reused.batch_once == fresh.batch_once);
    // Compares whole rows, so bytes written beyond what a read should have stored are noticed too.
    CHECK("and read the same bytes", !memcmp(reused.data, fresh.data, sizeof fresh.data));
    sys(__NR_unlink, "/uring-reuse-a");
    sys(__NR_unlink, "/uring-reuse-b");
}

} // namespace

int main(int, char **, char **)
{
    setup_sizes();
    mappings();
    // The tests that take r share this ring and find CQEs by their order, so each must leave none
    // behind for the next.
    ring r;
    CHECK("a ring of 16", r.open(16));
    // Creates /uring-file, which file_ops later tries to unlink and which is removed at the end.
    chain_and_position(r);
    failing_chains(r);
    submission_counts(r);
    drain(r);
    provided_buffers(r);
    file_ops(r);
    sockets(r);
    enter_errors(r);
    overflow();
    reused_requests();
    r.close();
    sys(__NR_unlink, "/uring-file");
    return check_failures ? 1 : 0;
}

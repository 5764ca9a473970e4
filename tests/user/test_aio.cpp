// Asynchronous I/O from a program: a context of 128 with its ring mapped
// as "[aio]", sixteen writes and reads on a tmpfs file, io_getevents with
// min_nr and a timeout, a poll request cancelled, completion signalled to
// an event counter, io_destroy with a request in flight, aio-nr following
// the contexts, and the refusals of bad blocks. After compaction of all
// memory (which may move the ring's pages) the events still come through
// the ring the process sees.
#include "lib/user.h"

namespace {

constexpr int O_CREAT = 0100, O_TRUNC = 01000;
constexpr u16 PREAD = 0, PWRITE = 1, POLL = 5;
constexpr u32 FLAG_RESFD = 1;

// The fields fall on their natural alignment without padding, and the assertion below holds the
// block to the 64 bytes that io_submit reads.
struct iocb {
    u64 data;
    u32 rw_flags, key;
    u16 opcode;
    s16 reqprio;
    u32 fildes;
    u64 buf, nbytes;
    s64 offset;
    u64 reserved2;
    u32 flags, resfd;
};
static_assert(sizeof(iocb) == 64);

struct io_event {
    u64 data, obj;
    s64 res, res2;
};

// Eight words make 32 bytes, the value checked in header_length. The event slots follow directly
// after them.
struct ring_header {
    u32 id, nr, head, tail, magic, compat, incompat, header_length;
};

struct ts32 {
    s32 sec, nsec;
};

iocb make(u16 op, int fd, void *buf, unsigned long n, long long off, u64 data)
{
    // Zeroing the whole block matters: a non-zero reserved2 or an unknown rw_flags bit makes
    // io_submit refuse it, as refusals() shows. Callers then set only the fields they need.
    iocb cb = {};
    cb.data = data;
    cb.opcode = op;
    cb.fildes = (u32)fd;
    // Going through unsigned long widens a 32-bit address with zeros rather than copies of its
    // sign bit.
    cb.buf = (u64)(unsigned long)buf;
    cb.nbytes = n;
    cb.offset = off;
    return cb;
}

long aio_nr()
{
    static char text[32];
    user_read_file("/proc/sys/fs/aio-nr", text, sizeof text);
    long v = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

long long monotonic_ns()
{
    using clock_fn = int (*)(int, ts32 *);
    auto gettime = reinterpret_cast<clock_fn>(vdso_sym("__kernel_clock_gettime", "MORVU_2.6.15"));
    ts32 t = {};
    if (!gettime || gettime(1, &t))
        return -1;
    // The seconds are widened before the multiplication, as 3 s is already 3000000000 ns, more
    // than a signed 32-bit value holds.
    return (long long)t.sec * 1000000000 + t.nsec;
}

static char bufs[16][512];
io_event events[64];

// Runs first of the helpers, because it fills the file with the 4096 bytes the others read. Block
// i sits at i * 512 and holds the letter 'a' + i, so block 3 is 'd' at offset 1536 and is read
// back into bufs[11].
void reads_and_writes(unsigned long ctx, int fd)
{
    iocb cbs[16];
    void *ptrs[16];
    for (int i = 0; i < 8; i++) {
        memset(bufs[i], 'a' + i, 512);
        cbs[i] = make(PWRITE, fd, bufs[i], 512, i * 512, 100 + (u64)i);
        ptrs[i] = &cbs[i];
    }
    for (int i = 8; i < 16; i++) {
        cbs[i] = make(PREAD, fd, bufs[i], 512, (i - 8) * 512, 100 + (u64)i);
        ptrs[i] = &cbs[i];
    }
    CHECK_EQ("eight writes submitted", sys_io_submit(ctx, 8, ptrs), 8);
    // With min_nr 8 and no timeout the call returns only when all eight writes have finished. The
    // reads are submitted after that, so they can't overtake the data they look for.
    CHECK_EQ("their eight events", sys_io_getevents(ctx, 8, 64, events, nullptr), 8);
    bool writes_ok = true;
    for (int i = 0; i < 8; i++)
        writes_ok = writes_ok && events[i].res == 512 && events[i].data == 100 + (u64)i &&
                    events[i].obj == (u64)(unsigned long)&cbs[i];
    CHECK("each wrote 512 bytes, with its data and block address", writes_ok);
    CHECK_EQ("eight reads submitted", sys_io_submit(ctx, 8, ptrs + 8), 8);
    CHECK_EQ("their events", sys_io_getevents(ctx, 8, 64, events, nullptr), 8);
    bool reads_ok = true;
    for (int i = 0; i < 8; i++)
        reads_ok = reads_ok && events[i].res == 512 && bufs[8 + i][0] == 'a' + i && bufs[8 + i][511] == 'a' + i;
    CHECK("each read back what was written", reads_ok);

    // The ring is plain memory: its header shows the kernel's tail.
    auto *ring = reinterpret_cast<volatile ring_header *>(ctx);
    CHECK("the ring header's magic", ring->magic == 0xa10a10a1 && ring->header_length == 32);
    // Sixteen events have been produced and sixteen taken, so the two indexes must meet, wherever
    // in the ring they stand.
    CHECK_EQ("the reader's head caught up with the tail", ring->head, ring->tail);
}

void wait_and_cancel(unsigned long ctx, int fd)
{
    int p[2];
    sys(__NR_pipe, p);
    iocb poll = make(POLL, p[0], nullptr, 0, 0, 7);
    poll.buf = 1; // POLLIN
    iocb rd = make(PREAD, fd, bufs[0], 16, 0, 8);
    void *ptrs[2] = {&poll, &rd};
    CHECK_EQ("a poll on an empty pipe and a read", sys_io_submit(ctx, 2, ptrs), 2);
    // 50000000 ns is 50 ms. Nobody writes to the pipe, so the poll can't finish and only the read
    // counts towards min_nr. The call must give up on time and still hand over that one event.
    ts32 to = {0, 50000000};
    const long long t0 = monotonic_ns();
    CHECK_EQ("min_nr 2 with one completion waits out the timeout", sys_io_getevents(ctx, 2, 8, events, &to), 1);
    // The lower bound is 40 ms to leave room for timer granularity. There is no upper bound, since
    // a busy machine may wake the process late.
    CHECK("for about 50 ms", monotonic_ns() - t0 >= 40000000);
    CHECK("the read's event", events[0].data == 8 && events[0].res == 16);
    io_event unused;
    // The request is found by the address of its block, so this must be the same object that was
    // submitted. -EINPROGRESS is the successful answer here: the event arrives through the ring
    // and the third argument is not looked at.
    CHECK_EQ("cancel the poll", sys_io_cancel(ctx, &poll, &unused), -EINPROGRESS);
    CHECK_EQ("its event comes through the ring", sys_io_getevents(ctx, 1, 8, events, nullptr), 1);
    CHECK("with result 0", events[0].data == 7 && events[0].res == 0);
    CHECK_EQ("cancelling it again", sys_io_cancel(ctx, &poll, &unused), -EINVAL);

    // A poll that fires, with its completion signalled to an event counter.
    long efd = sys_eventfd2(0, 0x800);
    // The cancelled block is used again, so its data is still 7. It is submitted before the byte
    // is written, which makes the poll wait first and then fire.
    poll.flags = FLAG_RESFD;
    poll.resfd = (u32)efd;
    void *one[1] = {&poll};
    CHECK_EQ("a poll signalling a counter", sys_io_submit(ctx, 1, one), 1);
    sys_write(p[1], "x", 1);
    CHECK_EQ("fires on the write", sys_io_getevents(ctx, 1, 8, events, nullptr), 1);
    CHECK("with POLLIN", (events[0].res & 1) != 0);
    unsigned long long count = 0;
    // Reading the counter returns its 8-byte value, which is the number of signals: 1 for the
    // single completion.
    CHECK_EQ("the counter was signalled", sys_read((int)efd, &count, 8), 8);
    CHECK_EQ("once", (long)count, 1);
    sys_close((int)efd);
    sys_close(p[0]);
    sys_close(p[1]);
}

void refusals(unsigned long ctx, int fd)
{
    // The blocks below start as copies of this valid read with one field changed, so a refusal can
    // be put down to that field.
    iocb good = make(PREAD, fd, bufs[0], 16, 0, 1);
    iocb bad = good;
    bad.reserved2 = 1;
    void *first_bad[2] = {&bad, &good};
    CHECK_EQ("a reserved field in the first block", sys_io_submit(ctx, 2, first_bad), -EINVAL);
    void *second_bad[2] = {&good, &bad};
    // Once a block has been accepted, io_submit reports how many went in instead of the error that
    // stopped it.
    CHECK_EQ("in the second: one submitted", sys_io_submit(ctx, 2, second_bad), 1);
    // Takes the event of the accepted read, or it would stay in the ring and be counted among the
    // four that after_compaction() expects.
    sys_io_getevents(ctx, 1, 8, events, nullptr);
    iocb op6 = good;
    op6.opcode = 6;
    void *p6[1] = {&op6};
    CHECK_EQ("opcode 6", sys_io_submit(ctx, 1, p6), -EINVAL);
    iocb badfd = good;
    badfd.fildes = 999;
    void *pb[1] = {&badfd};
    CHECK_EQ("a bad descriptor", sys_io_submit(ctx, 1, pb), -EBADF);
    // The array still holds the bad descriptor, so the 0 shows that no block is looked at.
    CHECK_EQ("count 0", sys_io_submit(ctx, 0, pb), 0);
    CHECK_EQ("a negative count", sys_io_submit(ctx, -1, pb), -EINVAL);
    CHECK_EQ("an unknown context", sys_io_submit(ctx + 4096, 1, pb), -EINVAL);
    CHECK_EQ("min_nr above nr", sys_io_getevents(ctx, 3, 2, events, nullptr), -EINVAL);
    iocb rw = good;
    rw.rw_flags = 0x20;
    void *prw[1] = {&rw};
    CHECK_EQ("an unknown read/write flag", sys_io_submit(ctx, 1, prw), -EOPNOTSUPP);
    iocb wr = make(PWRITE, (int)sys_open("/test/fixture", O_RDONLY), bufs[0], 16, 0, 1);
    void *pw[1] = {&wr};
    CHECK_EQ("a write to a read-only file", sys_io_submit(ctx, 1, pw), -EBADF);
    // The descriptor was opened inside the initialiser and is kept nowhere but in the block.
    sys_close((int)wr.fildes);
}

// Compaction may move the ring's pages: requests submitted afterwards
// complete into the ring the process has mapped, and io_getevents hands
// back what the mapping showed.
void after_compaction(unsigned long ctx, int fd)
{
    CHECK_EQ("compact_memory", user_write_file("/proc/sys/vm/compact_memory", "1\n"), 2);
    auto *ring = reinterpret_cast<volatile ring_header *>(ctx);
    auto *slots = reinterpret_cast<volatile io_event *>(ctx + sizeof(ring_header));
    // Must be taken before the submission: the new events land from this slot on, and io_getevents
    // will move the head.
    const u32 head = ring->head;
    iocb cbs[4];
    void *ptrs[4];
    for (int i = 0; i < 4; i++) {
        cbs[i] = make(PREAD, fd, bufs[i], 512, i * 512, 300 + (u64)i);
        ptrs[i] = &cbs[i];
    }
    CHECK_EQ("four reads after compaction", sys_io_submit(ctx, 4, ptrs), 4);
    // Reads of the tmpfs file end at once: the tail is four past the head.
    CHECK_EQ("the mapped tail moved by four", (long)((ring->tail - head + ring->nr) % ring->nr), 4);
    // The slots are copied before io_getevents consumes them. Indexes wrap at nr: in a ring of 127
    // slots with the head at 125, four events sit in 125, 126, 0 and 1, and the tail is 2.
    u64 seen[4];
    for (unsigned i = 0; i < 4; i++)
        seen[i] = slots[(head + i) % ring->nr].data;
    CHECK_EQ("their events", sys_io_getevents(ctx, 4, 4, events, nullptr), 4);
    bool same = true;
    for (int i = 0; i < 4; i++)
        same = same && events[i].data == seen[i] && events[i].data == 300 + (u64)i && events[i].res == 512;
    CHECK("io_getevents gives what the mapped ring showed", same);
    CHECK_EQ("the head caught up", ring->head, ring->tail);
}

} // namespace

int main(int, char **, char **)
{
    // Other contexts may exist already, so the checks compare with this count rather than with
    // absolute numbers.
    const long before = aio_nr();
    // The id has to be zero on entry, as the refusal with again shows. huge stays zero after its
    // failed call and can be passed a second time.
    unsigned long ctx = 0;
    CHECK_EQ("io_setup(128)", sys_io_setup(128, &ctx), 0);
    CHECK("gives a context", ctx != 0);
    CHECK_EQ("aio-nr grows by 128", aio_nr() - before, 128);
    unsigned long again = ctx;
    CHECK_EQ("io_setup into a non-zero id", sys_io_setup(1, &again), -EINVAL);
    unsigned long huge = 0;
    CHECK_EQ("more than aio-max-nr", sys_io_setup(0x10001, &huge), -EAGAIN);
    CHECK_EQ("io_setup(0)", sys_io_setup(0, &huge), -EINVAL);
    static char maps[4096];
    user_read_file("/proc/self/maps", maps, sizeof maps);
    CHECK("the ring is an [aio] region", strstr(maps, "[aio]") != nullptr);

    long fd = sys_open("/aio-file", O_CREAT | O_TRUNC | O_RDWR, 0644);
    reads_and_writes(ctx, (int)fd);
    wait_and_cancel(ctx, (int)fd);
    refusals(ctx, (int)fd);
    after_compaction(ctx, (int)fd);

    // A request in flight when the context goes away.
    int p[2];
    sys(__NR_pipe, p);
    iocb poll = make(POLL, p[0], nullptr, 0, 0, 9);
    poll.buf = 1;
    void *one[1] = {&poll};
    CHECK_EQ("a poll left in flight", sys_io_submit(ctx, 1, one), 1);
    // The pipe is still open and empty, so the poll can't have finished by itself: destroying the
    // context has to end it.
    CHECK_EQ("io_destroy", sys_io_destroy(ctx), 0);
    CHECK_EQ("aio-nr is back", aio_nr(), before);
    CHECK_EQ("the context is gone", sys_io_destroy(ctx), -EINVAL);
    unsigned long small = 0;
    CHECK_EQ("io_setup(1)", sys_io_setup(1, &small), 0);
    // One page holds the 32-byte header and 32-byte events: (4096 - 32) / 32 = 127. Even so,
    // aio-nr counts the one event asked for, not the slots.
    CHECK_EQ("has a one-page ring of 127 slots", reinterpret_cast<ring_header *>(small)->nr, 127);
    CHECK_EQ("and counts 1", aio_nr() - before, 1);
    sys_io_destroy(small);
    sys_close(p[0]);
    sys_close(p[1]);
    sys_close((int)fd);
    sys(__NR_unlink, "/aio-file");
    return check_failures ? 1 : 0;
}

// io_uring requests that wait: a pipe read parked until data comes, poll
// requests one-shot and multishot with their removal, timeouts by time and
// by count, a linked timeout guarding a read, async_cancel of queued and
// running worker items, and a process that exits with reads in workers.
#include "lib/uring.h"

namespace {

using uring::ring;

// The timespec that the timeout requests read through addr. Both fields are 64 bits wide whatever
// the size of long, unlike the pair of longs that nanosleep takes further down.
struct kts {
    long long sec;
    long long nsec;
};

// The mask as it comes back in a CQE: POLLIN 0x01 and POLLRDNORM 0x40. The request carries the
// same bits in another layout, see polls.
constexpr u32 POLL_IN_RDNORM = 0x41;

int make_pipe(int fds[2]) { return (int)sys(__NR_pipe2, fds, 0); }

// Takes n CQEs into out by user_data 1..n; the results stay 1 when absent.
void take(ring &r, s32 *res, u32 *flags, unsigned n)
{
    // 1 marks a request without a CQE, which the checks tell apart from 0 and from a negative
    // error. The flags get no such mark: an absent entry keeps whatever it held.
    for (unsigned i = 0; i < n; i++)
        res[i] = 1;
    io_uring_cqe c;
    // This empties the whole queue. A CQE with user_data outside 1..n is popped and lost, and of
    // two with the same user_data the later one stays.
    while (r.pop(&c))
        if (c.user_data >= 1 && c.user_data <= n) {
            res[c.user_data - 1] = c.res;
            if (flags)
                flags[c.user_data - 1] = c.flags;
        }
}

void pipe_read_waits(ring &r)
{
    int p[2];
    CHECK("a pipe", make_pipe(p) == 0);
    // The kernel fills the buffer after submit has returned, so it has to live until the request
    // completes.
    static char in[16];
    io_uring_sqe *s = r.get(IORING_OP_READ, p[0], 1);
    s->addr = (u64)(unsigned long)in;
    s->len = sizeof in;
    CHECK_EQ("a read of an empty pipe is submitted", r.submit(), 1);
    // No CQE may come within 20 ms. The -ETIME is from the wait itself and not from the read,
    // which stays pending for the write below.
    CHECK_EQ("and does not complete", r.wait(1, 20), -ETIME);
    CHECK_EQ("the submitter was not held", r.ready(), 0);
    CHECK_EQ("data comes", sys_write(p[1], "hello", 5), 5);
    CHECK_EQ("the read completes", r.wait(1, 1000), 0);
    s32 res[1];
    take(r, res, nullptr, 1);
    CHECK("with the data", res[0] == 5 && !memcmp(in, "hello", 5));

    // A forced-async read blocks in a worker and completes the same way.
    s = r.get(IORING_OP_READ, p[0], 1);
    s->addr = (u64)(unsigned long)in;
    s->len = sizeof in;
    s->flags = IOSQE_ASYNC;
    r.submit();
    CHECK_EQ("a worker waits for the pipe", r.wait(1, 20), -ETIME);
    sys_write(p[1], "abc", 3);
    CHECK_EQ("and its read completes", r.wait(1, 1000), 0);
    take(r, res, nullptr, 1);
    CHECK_EQ("with three bytes", res[0], 3);
    sys_close(p[0]);
    sys_close(p[1]);
}

void polls(ring &r)
{
    int p[2];
    make_pipe(p);
    sys_write(p[1], "x", 1);
    io_uring_sqe *s = r.get(IORING_OP_POLL_ADD, p[0], 1);
    // 0x00000041 with its 16-bit halves swapped is 0x00410000, the layout io_uring expects of a
    // poll mask on a big-endian machine. The result is not swapped and compares with 0x41.
    s->op_flags = 0x00410000; // POLLIN | POLLRDNORM, its halves exchanged
    r.submit(1);
    s32 res[3];
    u32 fl[3];
    take(r, res, fl, 1);
    CHECK_EQ("a one-shot poll of a readable pipe posts at once", res[0], POLL_IN_RDNORM);
    char c;
    // Takes the "x" out again. With a byte left in the pipe, the multishot poll below would post
    // at once instead of waiting.
    sys_read(p[0], &c, 1);

    s = r.get(IORING_OP_POLL_ADD, p[0], 1);
    s->op_flags = 0x00410000;
    s->len = 1; // multishot
    r.submit();
    CHECK_EQ("a multishot poll of an empty pipe waits", r.wait(1, 20), -ETIME);
    sys_write(p[1], "y", 1);
    r.wait(1, 1000);
    take(r, res, fl, 1);
    CHECK("an edge posts with more to come", res[0] == POLL_IN_RDNORM && fl[0] == IORING_CQE_F_MORE);
    // The pipe is emptied so that the next write makes it readable anew, which is the edge the
    // armed poll reports.
    sys_read(p[0], &c, 1);
    sys_write(p[1], "z", 1);
    r.wait(1, 1000);
    take(r, res, fl, 1);
    CHECK("the next edge posts again", res[0] == POLL_IN_RDNORM && fl[0] == IORING_CQE_F_MORE);
    sys_read(p[0], &c, 1);
    // The target is named by its user_data in addr. Two CQEs are due, the removal's own and the
    // last one of the poll, whose flags lack IORING_CQE_F_MORE because nothing follows it.
    s = r.get(IORING_OP_POLL_REMOVE, -1, 2);
    s->addr = 1;
    r.submit(2);
    take(r, res, fl, 2);
    CHECK("removal ends it without more", res[0] == -ECANCELED && fl[0] == 0);
    CHECK_EQ("the removal posts 0", res[1], 0);

    // A read parked by internal poll is no poll request.
    static char in[8];
    s = r.get(IORING_OP_READ, p[0], 1);
    s->addr = (u64)(unsigned long)in;
    s->len = sizeof in;
    s = r.get(IORING_OP_POLL_REMOVE, -1, 2);
    s->addr = 1;
    // Waits for one CQE only: the read stays parked, so waiting for two would not end. In the
    // check, res[0] == 1 is the mark that take leaves for a missing CQE.
    r.submit(1);
    take(r, res, fl, 2);
    CHECK("poll_remove of an internal poll", res[1] == -ENOENT && res[0] == 1);
    s = r.get(IORING_OP_ASYNC_CANCEL, -1, 2);
    s->addr = 1;
    r.submit(2);
    take(r, res, fl, 2);
    CHECK("async_cancel ends the parked read", res[0] == -ECANCELED && res[1] == 0);
    sys_close(p[0]);
    sys_close(p[1]);
}

void timeouts(ring &r)
{
    // 10 ms is meant to run out, 10 s is not: the requests that use t_long are completed by a
    // count, a removal or the end of their linked request long before.
    static kts t10 = {0, 10000000}, t_long = {10, 0};
    io_uring_sqe *s = r.get(IORING_OP_TIMEOUT, -1, 1);
    s->addr = (u64)(unsigned long)&t10;
    s->len = 1;
    r.submit(1);
    s32 res[4];
    take(r, res, nullptr, 1);
    CHECK_EQ("a timeout with nothing to count", res[0], -ETIME);

    s = r.get(IORING_OP_TIMEOUT, -1, 1);
    s->addr = (u64)(unsigned long)&t_long;
    s->len = 1;
    // For a timeout, off is the number of other completions that end it early. The two NOPs reach
    // 2, so the result is 0 and not -ETIME.
    s->off = 2;
    r.get(IORING_OP_NOP, -1, 2);
    r.get(IORING_OP_NOP, -1, 3);
    r.submit(3);
    take(r, res, nullptr, 3);
    CHECK("count 2 completes after two CQEs", res[0] == 0 && res[1] == 0 && res[2] == 0);

    // Counts 5 and 3: the second completes first.
    s = r.get(IORING_OP_TIMEOUT, -1, 1);
    s->addr = (u64)(unsigned long)&t_long;
    s->len = 1;
    s->off = 5;
    s = r.get(IORING_OP_TIMEOUT, -1, 2);
    s->addr = (u64)(unsigned long)&t_long;
    s->len = 1;
    s->off = 3;
    r.submit();
    u32 order[2] = {0, 0};
    unsigned got = 0;
    // One NOP completes per round. The third makes the timeout with user_data 2 due and the fifth
    // the one with user_data 1, so order becomes {2, 1}, the reverse of their submission. The NOPs
    // carry 100 to be told apart.
    for (int i = 0; i < 5; i++) {
        r.get(IORING_OP_NOP, -1, 100);
        r.submit(1);
        io_uring_cqe c;
        while (r.pop(&c))
            if (c.user_data != 100 && got < 2)
                order[got++] = (u32)c.user_data;
    }
    // The second timeout may post after the loop's last pop, so it gets another 100 ms and a
    // second drain.
    r.wait(1, 100);
    io_uring_cqe c;
    while (r.pop(&c))
        if (c.user_data != 100 && got < 2)
            order[got++] = (u32)c.user_data;
    CHECK("counts 5 and 3 complete as 3, 5", got == 2 && order[0] == 2 && order[1] == 1);

    // Removal and a timeout that cannot be found.
    s = r.get(IORING_OP_TIMEOUT, -1, 1);
    s->addr = (u64)(unsigned long)&t_long;
    s->len = 1;
    s = r.get(IORING_OP_TIMEOUT_REMOVE, -1, 2);
    s->addr = 1;
    s = r.get(IORING_OP_TIMEOUT_REMOVE, -1, 3);
    s->addr = 77;
    r.submit(3);
    take(r, res, nullptr, 3);
    CHECK("timeout_remove cancels it", res[0] == -ECANCELED && res[1] == 0);
    CHECK_EQ("an unknown timeout", res[2], -ENOENT);

    // A read that would block, guarded by 10 ms.
    int p[2];
    make_pipe(p);
    static char in[8];
    s = r.get(IORING_OP_READ, p[0], 1);
    s->addr = (u64)(unsigned long)in;
    s->len = sizeof in;
    // The link ties this SQE to the next one, so the LINK_TIMEOUT has to follow directly. Nothing
    // writes to the pipe, and the timer therefore wins: the read gets -ECANCELED and the timeout
    // -ETIME.
    s->flags = IOSQE_IO_LINK;
    s = r.get(IORING_OP_LINK_TIMEOUT, -1, 2);
    s->addr = (u64)(unsigned long)&t10;
    s->len = 1;
    r.submit(2);
    r.wait(2, 1000);
    take(r, res, nullptr, 2);
    CHECK("a linked timeout cancels the read", res[0] == -ECANCELED && res[1] == -ETIME);

    // A guarded request that completes first cancels its timeout.
    s = r.get(IORING_OP_NOP, -1, 1);
    s->flags = IOSQE_IO_LINK;
    s = r.get(IORING_OP_LINK_TIMEOUT, -1, 2);
    s->addr = (u64)(unsigned long)&t_long;
    s->len = 1;
    r.submit(2);
    take(r, res, nullptr, 2);
    CHECK("the request first, then its timeout cancelled", res[0] == 0 && res[1] == -ECANCELED);
    sys_close(p[0]);
    sys_close(p[1]);
}

void cancels(ring &r)
{
    int p[2];
    make_pipe(p);
    static char a[8], b[8];
    // Both go to the pool; the second waits for a worker when the cancel
    // of the same batch finds it.
    io_uring_sqe *s = r.get(IORING_OP_READ, p[0], 1);
    s->addr = (u64)(unsigned long)a;
    s->len = sizeof a;
    s->flags = IOSQE_ASYNC;
    s = r.get(IORING_OP_READ, p[0], 2);
    s->addr = (u64)(unsigned long)b;
    s->len = sizeof b;
    s->flags = IOSQE_ASYNC;
    s = r.get(IORING_OP_ASYNC_CANCEL, -1, 3);
    s->addr = 2;
    // Two CQEs are due, from the cancel and from the cancelled read. Read 1 holds its worker on a
    // pipe nobody writes to, so waiting for a third would not end.
    r.submit(2);
    s32 res[5];
    take(r, res, nullptr, 3);
    CHECK("async_cancel of a queued worker item posts 0", res[2] == 0);
    CHECK_EQ("and the item ECANCELED", res[1], -ECANCELED);
    CHECK_EQ("the running one goes on", res[0], 1);
    // No CQE is expected here. The 20 ms let the worker block in read 1, so that the next cancel
    // meets a running item.
    r.wait(1, 20);
    s = r.get(IORING_OP_ASYNC_CANCEL, -1, 4);
    s->addr = 1;
    s = r.get(IORING_OP_ASYNC_CANCEL, -1, 5);
    s->addr = 99;
    r.submit(2);
    // Three CQEs: both cancels and the interrupted read. A running item cannot be taken off a
    // queue, so its cancel answers -EALREADY and the read itself ends with -EINTR.
    r.wait(3, 1000);
    take(r, res, nullptr, 5);
    CHECK_EQ("async_cancel of a running worker item", res[3], -EALREADY);
    CHECK_EQ("of an unknown user_data", res[4], -ENOENT);
    CHECK_EQ("the running read is interrupted", res[0], -EINTR);
    sys_close(p[0]);
    sys_close(p[1]);
}

// Waits up to about a second for n CQEs without entering the kernel's
// io_uring calls.
bool cq_reaches(ring &r, u32 n)
{
    // At most 100 sleeps of 10 ms. The count is of CQEs not yet popped, so n has to include those
    // that earlier steps left in the queue.
    for (int i = 0; i < 100 && r.ready() < n; i++) {
        struct {
            long sec, nsec;
        } ts = {0, 10000000};
        sys(__NR_nanosleep, &ts, nullptr);
    }
    return r.ready() >= n;
}

void sq_poll()
{
    ring r;
    CHECK("an SQ-poll ring", r.open(4, IORING_SETUP_SQPOLL, 0, 20));
    r.get(IORING_OP_NOP, -1, 1);
    r.publish();
    CHECK("a NOP is submitted without enter", cq_reaches(r, 1));
    s32 res[1];
    take(r, res, nullptr, 1);
    CHECK_EQ("and completes", res[0], 0);
    char path[48], text[256];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", r.fd);
    user_read_file(path, text, sizeof text);
    CHECK("fdinfo names the thread", !strstr(text, "SqThread:\t-1\n") && strstr(text, "SqThreadCpu:\t0\n"));
    // Idle past 20 ms, the thread sleeps and asks to be woken.
    struct {
        long sec, nsec;
    } ts = {0, 100000000};
    // 100 ms is well past the idle time of 20 ms given to open, so the thread has stopped polling
    // when the flag is read.
    sys(__NR_nanosleep, &ts, nullptr);
    CHECK("idle: SQ flag 0x1", r.word(r.p.sq_off.flags) & IORING_SQ_NEED_WAKEUP);
    r.get(IORING_OP_NOP, -1, 1);
    r.publish();
    // A sleeping thread does not notice the published tail, so the wakeup flag is needed.
    // GETEVENTS with a minimum of 1 holds the call until the NOP is done, which lets the next line
    // check ready without waiting.
    CHECK_EQ("enter wakes it", uring::enter(r.fd, 1, 1, IORING_ENTER_SQ_WAKEUP | IORING_ENTER_GETEVENTS), 1);
    CHECK_EQ("and the NOP completes", r.ready(), 1);
    take(r, res, nullptr, 1);
    io_uring_params p = {};
    p.flags = IORING_SETUP_SQPOLL | IORING_SETUP_SQ_AFF;
    p.sq_thread_cpu = 1;
    CHECK_EQ("a thread on CPU 1", uring::setup(4, &p), -EINVAL);
    r.close();
}

// The thread id fdinfo gives for a ring, or -1.
long sq_thread_of(int fd)
{
    char path[48], text[256];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    if (user_read_file(path, text, sizeof text) <= 0)
        return -1;
    const char *at = strstr(text, "SqThread:\t");
    // "SqThread:\t" is 10 characters long, so at[10] is the first one of the value. The '-' of -1
    // is no digit, and a ring without a thread gives -1 just like an unreadable file.
    if (!at || at[10] < '0' || at[10] > '9')
        return -1;
    long v = 0;
    for (at += 10; *at >= '0' && *at <= '9'; at++)
        v = v * 10 + (*at - '0');
    return v;
}

void sq_poll_shared()
{
    ring a, b;
    CHECK("an SQ-poll ring", a.open(8, IORING_SETUP_SQPOLL, 0, 20));
    io_uring_params p = {};
    p.flags = IORING_SETUP_SQPOLL | IORING_SETUP_ATTACH_WQ;
    p.wq_fd = 0; // standard input: no ring
    CHECK_EQ("sharing with a file that is no ring", uring::setup(8, &p), -EINVAL);
    ring plain;
    CHECK("a ring without a thread", plain.open(4));
    p.wq_fd = (u32)plain.fd;
    CHECK_EQ("sharing with a ring that has none", uring::setup(8, &p), -EINVAL);
    plain.close();
    // The parameters are filled in by hand because wq_fd has to name the first ring, whose thread
    // this one joins.
    b.p = {};
    b.p.flags = IORING_SETUP_SQPOLL | IORING_SETUP_ATTACH_WQ;
    b.p.wq_fd = (u32)a.fd;
    b.p.sq_thread_idle = 50;
    CHECK("a second ring on the first one's thread", b.open_with(8));
    const long ta = sq_thread_of(a.fd);
    // ta > 0 is needed: two failed lookups would both give -1 and compare equal.
    CHECK("one thread serves both", ta > 0 && sq_thread_of(b.fd) == ta);
    // Eight NOPs in each, taken by the one thread without enter.
    for (int i = 0; i < 8; i++) {
        a.get(IORING_OP_NOP, -1, 1);
        b.get(IORING_OP_NOP, -1, 1);
    }
    a.publish();
    b.publish();
    CHECK("both rings' NOPs complete", cq_reaches(a, 8) && cq_reaches(b, 8));
    s32 res[1];
    // Only the first ring is drained. The second keeps its 8 CQEs, which is why the check after
    // the next NOP asks for 9.
    while (a.ready())
        take(a, res, nullptr, 1);
    // Closes the ring that created the thread while the other still depends on it.
    a.close();
    b.get(IORING_OP_NOP, -1, 1);
    b.publish();
    CHECK("the thread stays for the second ring", cq_reaches(b, 9));
    b.close();
}

// Runs in a child process. Each failing step returns its own code, and 0 means that the set-up
// worked and the exit itself went through.
int exit_with_blocked_reads()
{
    ring r;
    int p[2];
    if (!r.open(8) || make_pipe(p))
        return 1;
    static char in[4][8];
    for (int i = 0; i < 4; i++) {
        io_uring_sqe *s = r.get(IORING_OP_READ, p[0], 1);
        s->addr = (u64)(unsigned long)in[i];
        s->len = 8;
        // Two reads are forced into workers and two are left to wait without one, so the exit
        // meets both kinds of pending request.
        s->flags = i < 2 ? IOSQE_ASYNC : 0;
    }
    if (r.submit() != 4)
        return 2;
    r.wait(1, 20);
    // And a ring with its own submission thread, left open.
    ring sq;
    if (!sq.open(4, IORING_SETUP_SQPOLL))
        return 3;
    return 0;
}

} // namespace

int main(int, char **, char **)
{
    // Four tests share this ring and all number their requests from 1. Each has to leave no
    // request pending and no CQE queued, or the next would take a stale result for its own.
    ring r;
    CHECK("a ring of 16", r.open(16));
    pipe_read_waits(r);
    polls(r);
    timeouts(r);
    cancels(r);
    r.close();
    sq_poll();
    sq_poll_shared();
    CHECK_EQ("a process exits with reads blocked in workers and an SQ-poll ring", run_in_child(exit_with_blocked_reads),
             0);
    return check_failures ? 1 : 0;
}

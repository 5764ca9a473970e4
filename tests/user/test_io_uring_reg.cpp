// io_uring registration from a program: the probe, fixed files with
// sparse updates and tags, fixed buffers with READ_FIXED, the eventfd,
// personalities, restrictions on a disabled ring, worker limits, and the
// ring's fdinfo.
#include "lib/uring.h"

namespace {

using uring::reg;
using uring::ring;

// Takes up to n CQEs into res by user_data 1..n (1 when absent): a failed
// request posts at once, before the batch of those that completed.
void take(ring &r, s32 *res, unsigned n)
{
    // A result still 1 afterwards means no CQE came for that user_data. The callers compare with 0
    // or a negative errno, so a lost completion can't pass for either.
    for (unsigned i = 0; i < n; i++)
        res[i] = 1;
    io_uring_cqe c;
    // Matches by user_data because a refused request can complete ahead of one queued before it.
    // The loop drains the queue, so a CQE outside 1..n is consumed and dropped too.
    while (r.pop(&c))
        if (c.user_data >= 1 && c.user_data <= n)
            res[c.user_data - 1] = c.res;
}

// The probe record's head and 10 entries.
struct probe_rec {
    // Stands in for io_uring_probe, whose entries are a flexible array, so that 10 of them have
    // storage. The kernel fills it by offset, hence the size check below.
    u8 last_op, ops_len;
    u16 resv;
    u32 resv2[3];
    io_uring_probe_op ops[10];
};
static_assert(sizeof(probe_rec) == sizeof(io_uring_probe) + 10 * sizeof(io_uring_probe_op));

void probe()
{
    ring r;
    CHECK("a ring", r.open(4));
    static probe_rec pr;
    // The record must go in as zeros: the probe refuses one with other bytes set.
    memset(&pr, 0, sizeof pr);
    CHECK_EQ("probe of 10", reg(r.fd, IORING_REGISTER_PROBE, &pr, 10), 0);
    // ops_len follows the 10 entries asked for, while last_op names the highest opcode the kernel
    // has, whatever room the caller gave. Adding an opcode changes the 36.
    CHECK("ops_len 10, last_op 36", pr.ops_len == 10 && pr.last_op == 36);
    CHECK("nop is supported", pr.ops[0].op == 0 && pr.ops[0].flags == IO_URING_OP_SUPPORTED);
    CHECK("and readv", pr.ops[1].op == 1 && (pr.ops[1].flags & IO_URING_OP_SUPPORTED));
    CHECK_EQ("probe of 257", reg(r.fd, IORING_REGISTER_PROBE, &pr, 257), -EINVAL);
    pr.resv = 1;
    CHECK_EQ("a record that is not zero", reg(r.fd, IORING_REGISTER_PROBE, &pr, 10), -EINVAL);
    CHECK_EQ("an operation past 19", reg(r.fd, 20, nullptr, 0), -EINVAL);
    // Descriptor 0 is open but is no ring, so the refusal concerns its kind; a closed number would
    // give -EBADF.
    CHECK_EQ("a descriptor that is no ring", reg(0, IORING_REGISTER_PROBE, &pr, 10), -EOPNOTSUPP);
    r.close();
}

void fixed_files()
{
    ring r;
    CHECK("a ring", r.open(8));
    int p[2];
    sys(__NR_pipe2, p, 0);
    // Static because 32769 entries of 4 bytes take about 128 KiB, a lot for a stack. The count is
    // one more than the largest table, 32768.
    static s32 fds[32769];
    CHECK_EQ("no files", reg(r.fd, IORING_REGISTER_FILES, fds, 0), -EINVAL);
    CHECK_EQ("32769 files", reg(r.fd, IORING_REGISTER_FILES, fds, 32769), -EMFILE);
    CHECK_EQ("unregistering none", reg(r.fd, IORING_UNREGISTER_FILES, nullptr, 0), -ENXIO);
    // A ring holding itself in its own table would be a reference cycle. The refusal must leave no
    // table behind, or the valid registration below would get -EBUSY.
    fds[0] = r.fd;
    CHECK_EQ("a ring in the table", reg(r.fd, IORING_REGISTER_FILES, fds, 1), -EBADF);
    fds[0] = p[0];
    // -1 reserves a slot without a file, so the table has three slots and two files.
    fds[1] = -1;
    fds[2] = p[1];
    CHECK_EQ("three slots, one empty", reg(r.fd, IORING_REGISTER_FILES, fds, 3), 0);
    CHECK_EQ("twice", reg(r.fd, IORING_REGISTER_FILES, fds, 3), -EBUSY);

    // Slot 2 writes, slot 0 reads.
    static char in[8];
    // With IOSQE_FIXED_FILE the descriptor argument is a slot index: 2 is the pipe's write end,
    // not descriptor 2. The write is submitted before the read so that the pipe already holds its
    // 3 bytes.
    io_uring_sqe *s = r.get(IORING_OP_WRITE, 2, 1);
    s->flags = IOSQE_FIXED_FILE;
    s->addr = (u64)(unsigned long)"fix";
    s->len = 3;
    r.submit(1);
    s = r.get(IORING_OP_READ, 0, 2);
    s->flags = IOSQE_FIXED_FILE;
    s->addr = (u64)(unsigned long)in;
    s->len = sizeof in;
    r.submit(1);
    io_uring_cqe c1, c2;
    // The pops run left to right and stop at the first failure, so this also requires the write's
    // CQE to come before the read's. The read asks for 8 bytes and gets the 3 there are.
    CHECK("a write and a read through fixed slots",
          r.pop(&c1) && c1.res == 3 && r.pop(&c2) && c2.res == 3 && !memcmp(in, "fix", 3));
    s = r.get(IORING_OP_READ, 1, 3);
    s->flags = IOSQE_FIXED_FILE;
    s->addr = (u64)(unsigned long)in;
    s->len = 1;
    r.submit(1);
    CHECK("an empty slot is EBADF", r.pop(&c1) && c1.res == -EBADF);

    // -2 keeps a slot and counts; updating past the end fails.
    s32 keep[2] = {-2, p[0]};
    // Starting at slot 0, -2 leaves the read end in place and slot 1, empty so far, receives the
    // same file. Both entries count, giving 2.
    io_uring_files_update up = {0, 0, (u64)(unsigned long)keep};
    CHECK_EQ("update with -2 then a file", reg(r.fd, IORING_REGISTER_FILES_UPDATE, &up, 2), 2);
    // Two entries from slot 2 would reach slot 3, and the table ends at slot 2.
    up.offset = 2;
    CHECK_EQ("past the end", reg(r.fd, IORING_REGISTER_FILES_UPDATE, &up, 2), -EINVAL);
    // Offset 0 with one entry is a valid range, so only the reserved word can cause the refusal.
    up.offset = 0;
    up.resv = 1;
    CHECK_EQ("a reserved word", reg(r.fd, IORING_REGISTER_FILES_UPDATE, &up, 1), -EINVAL);

    // fdinfo names the files.
    char path[48], text[512];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", r.fd);
    const long n = user_read_file(path, text, sizeof text);
    // The count is of slots in the table, not of distinct files: slots 0 and 1 hold the same pipe
    // end.
    CHECK("fdinfo counts three files", n > 0 && strstr(text, "UserFiles:\t3\n"));
    CHECK("and prints slot 0", strstr(text, "    0: pipe:["));

    CHECK_EQ("unregister", reg(r.fd, IORING_UNREGISTER_FILES, nullptr, 0), 0);
    CHECK_EQ("and again", reg(r.fd, IORING_UNREGISTER_FILES, nullptr, 0), -ENXIO);

    // A tagged slot posts its tag when it is replaced.
    s32 one[2] = {p[0], p[1]};
    u64 tags[2] = {42, 0};
    // This form carries the number of files inside the record, and the call's last argument is the
    // record's size instead of a count. Tag 42 belongs to slot 0; a tag of 0 on slot 1 means no
    // completion is posted for it.
    io_uring_rsrc_register rr = {2, 0, 0, (u64)(unsigned long)one, (u64)(unsigned long)tags};
    CHECK_EQ("files with tags", reg(r.fd, IORING_REGISTER_FILES2, &rr, sizeof rr), 0);
    s32 empty = -1;
    io_uring_rsrc_update2 u2 = {0, 0, (u64)(unsigned long)&empty, 0, 1, 0};
    CHECK_EQ("slot 0 emptied", reg(r.fd, IORING_REGISTER_FILES_UPDATE2, &u2, sizeof u2), 1);
    // No request was submitted for this CQE: its user_data is the tag and its result is 0.
    CHECK("posts its old tag", r.pop(&c1) && c1.user_data == 42 && c1.res == 0);
    // The table is still registered here, so -EINVAL rather than -EBUSY shows that the size is
    // checked first.
    CHECK_EQ("a record of the wrong size", reg(r.fd, IORING_REGISTER_FILES2, &rr, 16), -EINVAL);
    r.close();
    sys_close(p[0]);
    sys_close(p[1]);
}

void fixed_buffers()
{
    ring r;
    CHECK("a ring", r.open(4));
    static char b1[4096];
    // The layout of a 32-bit iovec, address then length, 4 bytes each. The first entry has an
    // address without a length, which is refused; the second has neither and registers as an empty
    // slot.
    struct {
        u32 base, len;
    } iov[2] = {{(u32)(unsigned long)b1, 0}, {0, 0}};
    CHECK_EQ("a buffer of length 0", reg(r.fd, IORING_REGISTER_BUFFERS, iov, 1), -EFAULT);
    CHECK_EQ("a null buffer of length 0", reg(r.fd, IORING_REGISTER_BUFFERS, &iov[1], 1), 0);
    CHECK_EQ("unregister", reg(r.fd, IORING_UNREGISTER_BUFFERS, nullptr, 0), 0);
    CHECK_EQ("unregistering none", reg(r.fd, IORING_UNREGISTER_BUFFERS, nullptr, 0), -ENXIO);
    iov[0].len = sizeof b1;
    CHECK_EQ("one buffer of a page", reg(r.fd, IORING_REGISTER_BUFFERS, iov, 1), 0);
    const int fd = (int)sys_open("/test/fixture", 0);
    io_uring_sqe *s = r.get(IORING_OP_READ_FIXED, fd, 1);
    s->addr = (u64)(unsigned long)b1;
    s->len = 16;
    // Reads from byte 8192 of the fixture, where the test expects a 'C'.
    s->off = 8192;
    r.submit(1);
    io_uring_cqe c;
    CHECK("READ_FIXED into it", r.pop(&c) && c.res == 16 && b1[0] == 'C');
    s = r.get(IORING_OP_READ_FIXED, fd, 2);
    // Bytes 4090 to 4105 would run 10 past the 4096 registered, so the request fails although its
    // start is inside the buffer.
    s->addr = (u64)(unsigned long)b1 + 4090;
    s->len = 16;
    r.submit(1);
    CHECK("a range past its end", r.pop(&c) && c.res == -EFAULT);
    sys_close(fd);
    r.close();
}

// Pinned pages count against the locked-memory limit of a user without
// CAP_IPC_LOCK, a page shared by two buffers once.
int pinned_buffers_are_charged()
{
    // Leaving root drops the capabilities that would bypass the limit. It can't be undone, which
    // is why this runs in a child; each step returns its own number to tell where it failed.
    if (sys(__NR_setresuid, 1000, 1000, 1000))
        return 1;
    // Two 64-bit values, as prlimit64 takes them also from a 32-bit program. 8192 bytes allow two
    // pinned pages.
    struct {
        unsigned long long cur, max;
    } lim = {8192, 8192};
    if (sys(__NR_prlimit64, 0, 8 /* RLIMIT_MEMLOCK */, &lim, 0))
        return 2;
    const long mem = sys(__NR_mmap2, 0, 4 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (!uring::mapped(mem))
        return 3;
    ring r;
    if (!r.open(4))
        return 4;
    struct {
        u32 base, len;
    } iov[2] = {{(u32)mem, 3 * 4096}, {0, 0}};
    if (reg(r.fd, IORING_REGISTER_BUFFERS, iov, 1) != -ENOMEM)
        return 5;
    // Two pages fit exactly, provided that the refused three-page attempt left nothing charged.
    iov[0].len = 2 * 4096;
    if (reg(r.fd, IORING_REGISTER_BUFFERS, iov, 1) != 0)
        return 6;
    // Held: the limit is used up until the table goes.
    ring r2;
    if (!r2.open(4))
        return 7;
    // One more page through another ring: the charge belongs to the user, not to the ring, so two
    // pages held plus one exceed the limit.
    iov[0] = {(u32)mem + 2 * 4096, 100};
    if (reg(r2.fd, IORING_REGISTER_BUFFERS, iov, 1) != -ENOMEM)
        return 8;
    // Unregistering gives the two pages back; without it the registration on r2 would be refused
    // as well.
    if (reg(r.fd, IORING_UNREGISTER_BUFFERS, nullptr, 0) != 0)
        return 9;
    iov[0] = {(u32)mem, 2 * 4096};
    // Lies wholly in the second page of the first buffer. Counted per buffer this would be 2 + 1 =
    // 3 pages and fail; counted once it is 2 and fits.
    iov[1] = {(u32)mem + 4096 + 8, 100};
    if (reg(r2.fd, IORING_REGISTER_BUFFERS, iov, 2) != 0)
        return 10;
    r.close();
    r2.close();
    return 0;
}

void eventfd_counts()
{
    ring r;
    CHECK("a ring", r.open(4));
    const int efd = (int)sys_eventfd2(0, 0);
    CHECK_EQ("register an eventfd", reg(r.fd, IORING_REGISTER_EVENTFD, &efd, 1), 0);
    CHECK_EQ("twice", reg(r.fd, IORING_REGISTER_EVENTFD, &efd, 1), -EBUSY);
    r.get(IORING_OP_NOP, -1, 1);
    r.submit(1);
    r.get(IORING_OP_NOP, -1, 2);
    r.submit(1);
    unsigned long long v = 0;
    // One read returns the whole count and resets it. The eventfd was made without flags, so with
    // nothing counted this would block rather than fail.
    CHECK("a count per completion", sys_read(efd, &v, 8) == 8 && v == 2);
    CHECK_EQ("unregister", reg(r.fd, IORING_UNREGISTER_EVENTFD, nullptr, 0), 0);
    CHECK_EQ("none left", reg(r.fd, IORING_UNREGISTER_EVENTFD, nullptr, 0), -ENXIO);
    const int notefd = 0;
    CHECK_EQ("a descriptor that is no eventfd", reg(r.fd, IORING_REGISTER_EVENTFD, &notefd, 1), -EINVAL);
    sys_close(efd);
    r.close();
}

void personalities_and_limits()
{
    ring r;
    CHECK("a ring", r.open(4));
    CHECK_EQ("the first personality is 1", reg(r.fd, IORING_REGISTER_PERSONALITY, nullptr, 0), 1);
    CHECK_EQ("the next 2", reg(r.fd, IORING_REGISTER_PERSONALITY, nullptr, 0), 2);
    io_uring_sqe *s = r.get(IORING_OP_NOP, -1, 1);
    s->personality = 1;
    s = r.get(IORING_OP_NOP, -1, 2);
    // An id that was never handed out; 0 would mean the submitter's own credentials.
    s->personality = 9;
    r.submit(2);
    s32 res[2];
    take(r, res, 2);
    CHECK("a registered personality runs, another is EINVAL", res[0] == 0 && res[1] == -EINVAL);
    CHECK_EQ("unregister 1", reg(r.fd, IORING_UNREGISTER_PERSONALITY, nullptr, 1), 0);
    CHECK_EQ("and again", reg(r.fd, IORING_UNREGISTER_PERSONALITY, nullptr, 1), -EINVAL);
    // The submissions made this task's pool: min(entries, 4) bound workers.
    u32 lim[2] = {0, 0};
    CHECK_EQ("worker limits read", reg(r.fd, IORING_REGISTER_IOWQ_MAX_WORKERS, lim, 2), 0);
    CHECK_EQ("the bound limit", lim[0], 4);
    lim[0] = 2;
    lim[1] = 0;
    reg(r.fd, IORING_REGISTER_IOWQ_MAX_WORKERS, lim, 2);
    // The setting call overwrote lim with the old limits, so it is zeroed again to query without
    // changing the 2 just set.
    lim[0] = 0;
    reg(r.fd, IORING_REGISTER_IOWQ_MAX_WORKERS, lim, 2);
    CHECK_EQ("a new bound limit", lim[0], 2);
    CHECK_EQ("worker limits take two", reg(r.fd, IORING_REGISTER_IOWQ_MAX_WORKERS, lim, 1), -EINVAL);
    CHECK_EQ("affinity cleared on the pool", reg(r.fd, IORING_UNREGISTER_IOWQ_AFF, nullptr, 0), 0);
    r.close();
}

void restrictions()
{
    ring r;
    io_uring_restriction res[2] = {};
    res[0].opcode = IORING_RESTRICTION_SQE_OP;
    res[0].op = IORING_OP_NOP;
    res[1].opcode = IORING_RESTRICTION_SQE_FLAGS_ALLOWED;
    // For this kind the same byte holds a mask of permitted SQE flags instead of an opcode.
    res[1].op = IOSQE_IO_LINK;
    CHECK("an enabled ring", r.open(4));
    CHECK_EQ("restrictions on it", reg(r.fd, IORING_REGISTER_RESTRICTIONS, res, 2), -EBADFD);
    r.close();
    CHECK("a disabled ring", r.open(4, IORING_SETUP_R_DISABLED));
    r.get(IORING_OP_NOP, -1, 1);
    CHECK_EQ("enter before enabling", r.submit(), -EBADFD);
    // Takes back the SQE that the refused enter did not consume, so it isn't submitted along with
    // the three below.
    r.tail--;
    io_uring_restriction bad = {};
    bad.opcode = 9;
    CHECK_EQ("an unknown kind", reg(r.fd, IORING_REGISTER_RESTRICTIONS, &bad, 1), -EINVAL);
    // The refused record above must leave no restrictions behind, or this would be -EBUSY. The
    // list permits no register operation, but it binds only once the ring is enabled, so enabling
    // still works once.
    CHECK_EQ("nop only, with links", reg(r.fd, IORING_REGISTER_RESTRICTIONS, res, 2), 0);
    CHECK_EQ("twice", reg(r.fd, IORING_REGISTER_RESTRICTIONS, res, 2), -EBUSY);
    CHECK_EQ("enable", reg(r.fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0), 0);
    CHECK_EQ("enable again is not an allowed operation", reg(r.fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0), -EACCES);
    r.get(IORING_OP_NOP, -1, 1);
    r.get(IORING_OP_READ, 0, 2);
    // The opcode is permitted, so only the drain flag, which is outside the IOSQE_IO_LINK mask,
    // can refuse it.
    r.get(IORING_OP_NOP, -1, 3)->flags = IOSQE_IO_DRAIN;
    r.submit(3);
    s32 c[3];
    take(r, c, 3);
    CHECK_EQ("a nop runs", c[0], 0);
    CHECK_EQ("a read is refused", c[1], -EACCES);
    CHECK_EQ("and a flag not allowed", c[2], -EACCES);
    CHECK_EQ("registration is restricted too", reg(r.fd, IORING_REGISTER_PERSONALITY, nullptr, 0), -EACCES);
    r.close();
}

void fdinfo_of_a_plain_ring()
{
    ring r;
    CHECK("a ring", r.open(4));
    char path[48], text[256];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", r.fd);
    const long n = user_read_file(path, text, sizeof text);
    CHECK("fdinfo of a ring", n > 0);
    const char *want[] = {"SqThread:\t-1\n", "SqThreadCpu:\t-1\n", "UserFiles:\t0\n", "UserBufs:\t0\n"};
    for (const char *w : want)
        CHECK(w, strstr(text, w));
    // The header is 10 characters with its newline; n is tested first so that the pointer can't
    // fall before the buffer.
    CHECK("ends with the poll list header", n >= 10 && !strcmp(text + n - 10, "PollList:\n"));
    s32 fds[2] = {0, -1};
    reg(r.fd, IORING_REGISTER_FILES, fds, 2);
    user_read_file(path, text, sizeof text);
    CHECK("an empty slot 1", strstr(text, "\n    1: <none>\n"));
    r.close();
}

} // namespace

int main(int, char **, char **)
{
    probe();
    fixed_files();
    fixed_buffers();
    // In a child, since it gives up root and lowers its limit for good, while the tests after it
    // go on in this process.
    CHECK_EQ("pinned buffers charge the locked-memory limit", run_in_child(pinned_buffers_are_charged), 0);
    eventfd_counts();
    personalities_and_limits();
    restrictions();
    fdinfo_of_a_plain_ring();
    return check_failures ? 1 : 0;
}

// Pipes, FIFOs, select and poll from a program: packet mode, a pipe
// without readers, resizing, bytes ready, FIFO opens, and the wait calls'
// refusals, counts and time left.
#include "lib/user.h"

namespace {

constexpr int O_NONBLOCK = 0x800, O_DIRECT = 0x20000;
constexpr int F_SETPIPE_SZ = 1031, F_GETPIPE_SZ = 1032;
constexpr unsigned long FIONREAD = 0x4004667f;
constexpr int SIGPIPE = 13, SIGUSR1 = 10;
constexpr short POLLIN = 1, POLLHUP = 0x10, POLLNVAL = 0x20;
constexpr int SIG_BLOCK = 0;

struct ts32 {
    s32 sec, nsec;
};
struct tv32 {
    s32 sec, usec;
};
struct pollfd {
    int fd;
    short events, revents;
};

// Counts deliveries by signal number; volatile because the handler changes it behind the main
// flow. The 32 entries cover signals 1 to 31.
volatile int caught[32];
void on_signal(int sig) { caught[sig] = caught[sig] + 1; }
// Installs on_signal with an empty mask and no flags. The 8 is the size in bytes of the kernel's
// signal set.
void catch_signal(int sig)
{
    user_sigaction act = {(unsigned long)on_signal, 0, 0, {0, 0}};
    sys(__NR_rt_sigaction, sig, &act, 0, 8);
}

// Words are 32 bits wide: descriptor 25 is bit 25 of word 0. Nothing checks the range, and the
// callers' two-word sets end at 63.
void set_bit(unsigned long *set, int fd) { set[fd / 32] |= 1ul << (fd % 32); }

// Returns -1 when the vDSO lacks the symbol or the call fails, so a caller must test for that
// before subtracting.
long long monotonic_ns()
{
    using clock_fn = int (*)(int, ts32 *);
    auto gettime = reinterpret_cast<clock_fn>(vdso_sym("__kernel_clock_gettime", "MORVU_2.6.15"));
    ts32 t = {};
    if (!gettime || gettime(1, &t))
        return -1;
    // Widened before the product, since three seconds in nanoseconds already exceed a signed
    // 32-bit value.
    return (long long)t.sec * 1000000000 + t.nsec;
}

void pipes()
{
    static char buf[8192];
    int p[2];
    CHECK_EQ("pipe2 with O_DIRECT", sys(__NR_pipe2, p, O_DIRECT), 0);
    sys_write(p[1], buf, 10);
    sys_write(p[1], buf, 20);
    // Each write is a packet of its own, so 10 comes back and not the 30 bytes queued.
    CHECK_EQ("packets: a 100-byte read gets the first 10", sys_read(p[0], buf, 100), 10);
    CHECK_EQ("then the 20", sys_read(p[0], buf, 100), 20);
    sys_close(p[0]);
    // The handler must be in place before the write, because SIGPIPE ends the process by default.
    catch_signal(SIGPIPE);
    CHECK_EQ("a write without readers", sys_write(p[1], buf, 1), -EPIPE);
    CHECK_EQ("raises SIGPIPE once", caught[SIGPIPE], 1);
    sys_close(p[1]);

    sys(__NR_pipe, p);
    sys_write(p[1], buf, 100);
    sys_write(p[1], buf, 4096);
    sys_write(p[1], buf, 7);
    int ready = -1;
    CHECK_EQ("FIONREAD", sys(__NR_ioctl, p[0], FIONREAD, &ready), 0);
    CHECK_EQ("counts 100 + 4096 + 7", ready, 4203);
    // The 100 bytes, the full page and the last 7 each hold a page of their own, and 8192 bytes
    // are only two.
    CHECK_EQ("shrinking below the three pages held", sys(__NR_fcntl, p[1], F_SETPIPE_SZ, 8192), -EBUSY);
    CHECK_EQ("keeps the data", sys_read(p[0], buf, sizeof(buf)), 4203);
    sys_close(p[0]);
    sys_close(p[1]);

    // A plain buffer is copied in line: an unmapped one fails whole and
    // leaves the ring as it was; buffers of two segments take the
    // iterator's general copy.
    char *const unmapped = reinterpret_cast<char *>(0x10);
    CHECK_EQ("pipe2 with O_NONBLOCK", sys(__NR_pipe2, p, O_NONBLOCK), 0);
    CHECK_EQ("a write from an unmapped buffer", sys_write(p[1], unmapped, 1), -EFAULT);
    // The write end is still open, so the empty pipe answers -EAGAIN; without O_NONBLOCK this read
    // would hang.
    CHECK_EQ("puts nothing in the pipe", sys_read(p[0], buf, 1), -EAGAIN);
    buf[0] = 'x';
    sys_write(p[1], buf, 1);
    CHECK_EQ("a read into an unmapped buffer", sys_read(p[0], unmapped, 1), -EFAULT);
    // Cleared so that 'x' can come only from the pipe.
    buf[0] = 0;
    CHECK("keeps the byte", sys_read(p[0], buf, 1) == 1 && buf[0] == 'x');
    // Written as 3 + 4 bytes and read as 2 + 5, so "ab" lands in the first segment and "cdefg"
    // right behind it.
    struct {
        void *base;
        u32 len;
    } out[2] = {{(void *)"abc", 3}, {(void *)"defg", 4}}, in[2] = {{buf, 2}, {buf + 2, 5}};
    CHECK_EQ("writev of two segments", sys(__NR_writev, p[1], out, 2), 7);
    CHECK_EQ("readv into two", sys(__NR_readv, p[0], in, 2), 7);
    CHECK("the bytes in order", !memcmp(buf, "abcdefg", 7));
    sys_close(p[0]);
    sys_close(p[1]);

    sys(__NR_pipe, p);
    // The call returns the size it settled on: 1 rounds up to one page, 5000 to two.
    CHECK_EQ("F_SETPIPE_SZ 1", sys(__NR_fcntl, p[0], F_SETPIPE_SZ, 1), 4096);
    CHECK_EQ("F_SETPIPE_SZ 5000", sys(__NR_fcntl, p[0], F_SETPIPE_SZ, 5000), 8192);
    CHECK_EQ("F_SETPIPE_SZ 2^31+1", sys(__NR_fcntl, p[0], F_SETPIPE_SZ, 0x80000001ul), -EINVAL);
    CHECK_EQ("the size stays", sys(__NR_fcntl, p[0], F_GETPIPE_SZ), 8192);
    sys_close(p[0]);
    sys_close(p[1]);
}

void fifos()
{
    CHECK_EQ("a FIFO", sys(__NR_mknod, "/pc/fifo", 010666, 0), 0);
    CHECK_EQ("write-only non-blocking without a reader", sys_open("/pc/fifo", O_WRONLY | O_NONBLOCK), -ENXIO);
    long r = sys_open("/pc/fifo", O_RDONLY | O_NONBLOCK);
    CHECK("a non-blocking reader opens", r >= 0);
    pollfd pf = {(int)r, POLLIN, 0};
    CHECK_EQ("polls nothing before any writer", sys(__NR_poll, &pf, 1, 0), 0);
    // A hang-up is reported only once a writer has come and gone.
    CHECK_EQ("no POLLHUP", pf.revents & POLLHUP, 0);
    long w = sys_open("/pc/fifo", O_WRONLY | O_NONBLOCK);
    CHECK("a writer opens beside the reader", w >= 0);
    sys_close((int)w);
    pf.revents = 0;
    // POLLHUP is reported though only POLLIN was asked for, and it makes the count 1.
    CHECK_EQ("after the writer left", sys(__NR_poll, &pf, 1, 0), 1);
    CHECK_EQ("POLLHUP", pf.revents & POLLHUP, POLLHUP);
    sys_close((int)r);
}

void select_and_poll()
{
    // The kernel writes the time left back here, so tv is set again before each later call.
    tv32 tv = {0, 20000};
    long long t0 = monotonic_ns();
    CHECK_EQ("select with no sets and 20 ms", sys(__NR__newselect, 0, 0, 0, 0, &tv), 0);
    long long t1 = monotonic_ns();
    CHECK("took at least 20 ms by the vDSO clock", t0 >= 0 && t1 - t0 >= 20000000);
    CHECK("the time left is 0", tv.sec == 0 && tv.usec == 0);

    int p[2];
    sys(__NR_pipe, p);
    sys_write(p[1], "x", 1);
    unsigned long rset[2] = {}, wset[2] = {};
    set_bit(rset, p[0]);
    set_bit(rset, 25); // inside the table, not open
    tv = {0, 0};
    // The limit 26 covers bits 0 to 25. One bad descriptor fails the whole call, however ready the
    // pipe is.
    CHECK_EQ("a requested descriptor not open, a lower one ready", sys(__NR__newselect, 26, rset, 0, 0, &tv),
             -EBADF);

    long f = sys_open("/test/fixture", O_RDWR);
    rset[0] = rset[1] = 0;
    set_bit(rset, (int)f);
    set_bit(wset, (int)f);
    tv = {0, 0};
    // The result counts set bits, not descriptors, and a regular file is ready both to read and to
    // write.
    CHECK_EQ("a file in both sets counts 2", sys(__NR__newselect, f + 1, rset, wset, 0, &tv), 2);
    sys_close((int)f);

    pollfd pf[2] = {{p[0], POLLIN, 0}, {70, POLLIN, 0}};
    CHECK_EQ("poll of a ready pipe and an unopened descriptor", sys(__NR_poll, pf, 2, 0), 2);
    CHECK_EQ("the pipe is readable", pf[0].revents, POLLIN);
    CHECK_EQ("the unopened one POLLNVAL", pf[1].revents, POLLNVAL);
    u32 mask[2] = {0, 0};
    ts32 ts = {0, 0};
    CHECK_EQ("ppoll with a 4-byte set", sys(__NR_ppoll, pf, 1, &ts, mask, 4), -EINVAL);
    sys_close(p[0]);
    sys_close(p[1]);

    // SIGUSR1 waits blocked; the call's own mask lets it in at once, and the
    // time left cannot be written to the read-only timeout.
    static const ts32 readonly_timeout = {5, 0};
    catch_signal(SIGUSR1);
    // Signal n is bit n - 1, so SIGUSR1 gives 0x200 in the first word. Blocking it before the kill
    // keeps it pending until pselect6.
    u32 block[2] = {1u << (SIGUSR1 - 1), 0};
    sys(__NR_rt_sigprocmask, SIG_BLOCK, block, 0, 8);
    sys(__NR_kill, sys_getpid(), SIGUSR1);
    // The sixth argument of pselect6 points to this pair of set and size. The set is the empty
    // mask, which unblocks SIGUSR1 for the wait.
    struct {
        const u32 *set;
        unsigned long size;
    } sigarg = {mask, 8};
    CHECK_EQ("pselect6 interrupted with a read-only timeout",
             sys(__NR_pselect6, 0, 0, 0, 0, &readonly_timeout, &sigarg), -EINTR);
    CHECK_EQ("the handler ran", caught[SIGUSR1], 1);
}

} // namespace

int main(int, char **, char **)
{
    if (sys(__NR_mkdir, "/pc", 0755)) {
        printf("  FAIL making /pc\n");
        return 1;
    }
    pipes();
    fifos();
    select_and_poll();
    return 0;
}

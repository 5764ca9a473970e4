// epoll from a program: one set over a pipe, the ttyS1 loop-back, a timer,
// an event counter and a signal descriptor; level, edge, one-shot and
// exclusive items; the wake-up request bit dropped; nesting four deep but
// not five; closing a watched file; the per-user watch limit; fdinfo.
#include "lib/user.h"
#include <uapi/termios.h>

namespace {

constexpr unsigned IN = 1, PRI = 2, OUT = 4, ERR = 8, HUP = 0x10;
constexpr unsigned ET = 1u << 31, ONESHOT = 1u << 30, WAKEUP = 1u << 29, EXCLUSIVE = 1u << 28;
constexpr int ADD = 1, DEL = 2, MOD = 3;
constexpr int O_NOCTTY = 0400, O_NONBLOCK = 0x800, SIG_BLOCK = 0, SIGUSR1 = 10;
constexpr unsigned int TIOCM_CTS = 0x020, TIOCM_CD = 0x040, TIOCM_DSR = 0x100, TIOCM_LOOP = 0x8000;

// Returns the raw result of the call, 0 or a negative error. data comes back unchanged with each
// event, and the tests use it as a small item number.
long add(int ep, int fd, unsigned events, unsigned long long data)
{
    epoll_event32 ev = {events, 0, data};
    return sys_epoll_ctl(ep, ADD, fd, &ev);
}

long mod(int ep, int fd, unsigned events, unsigned long long data)
{
    epoll_event32 ev = {events, 0, data};
    return sys_epoll_ctl(ep, MOD, fd, &ev);
}

// Every wait in this program writes here, so the contents belong to the latest call only.
epoll_event32 evs[16];

// The data words of what one wait returned, as a bit set of small numbers.
unsigned ready_set(int ep, int timeout = 0)
{
    // Items with data 1 and 2 give 0x6. An error gives bit 31 alone, which no expected set
    // contains, because the tests number their items well below 31.
    long n = sys_epoll_wait(ep, evs, 16, timeout);
    unsigned set = 0;
    for (long i = 0; i < n; i++)
        set |= 1u << (evs[i].data & 31);
    return n < 0 ? 0x80000000u : set;
}

struct ts32 {
    s32 sec, nsec;
};

void one_set_of_five()
{
    long ep = sys_epoll_create1(0);
    CHECK("epoll_create1", ep >= 0);
    int p[2];
    sys(__NR_pipe, p);
    long tfd = sys(__NR_timerfd_create, 1, 0);
    long efd = sys_eventfd2(0, 0);
    // Signals count from 1 and mask bits from 0, so SIGUSR1, 10, is bit 9. It has to be blocked
    // before the kill below: it then stays pending for the signal descriptor instead of ending the
    // process.
    u32 set[2] = {1u << (SIGUSR1 - 1), 0};
    sys(__NR_rt_sigprocmask, SIG_BLOCK, set, 0, 8);
    long sfd = sys_signalfd4(-1, set, 0);
    CHECK_EQ("add the pipe", add((int)ep, p[0], IN, 1), 0);
    CHECK_EQ("add the timer", add((int)ep, (int)tfd, IN, 2), 0);
    CHECK_EQ("add the counter", add((int)ep, (int)efd, IN, 3), 0);
    CHECK_EQ("add the signal descriptor", add((int)ep, (int)sfd, IN, 4), 0);
    CHECK_EQ("adding one twice", add((int)ep, p[0], IN, 1), -EEXIST);

    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming the controlling terminal.
    long tty = sys_open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK);
    bool loop = false;
    if (tty >= 0) {
        unsigned int inputs = 0;
        sys(__NR_ioctl, tty, TIOCMGET, &inputs);
        // With all three modem inputs low, the port is taken to have no hardware and the terminal
        // steps are skipped.
        loop = inputs & (TIOCM_CTS | TIOCM_DSR | TIOCM_CD);
        if (loop) {
            termios_record t;
            sys(__NR_ioctl, tty, TCGETS, &t);
            // Without line editing a single "z" is readable with no newline after it. Echo must be
            // off as well, since in loop-back each echoed byte would come in again as input.
            t.c_iflag = t.c_oflag = t.c_lflag = 0;
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
            sys(__NR_ioctl, tty, TCSETS, &t);
            const unsigned int lb = TIOCM_LOOP;
            sys(__NR_ioctl, tty, TIOCMBIS, &lb);
            CHECK_EQ("add ttyS1", add((int)ep, (int)tty, IN, 5), 0);
        }
    }
    if (!loop)
        printf("no UART behind ttyS1: the terminal is left out\n");

    // Taken before anything is triggered, so that readiness seen later comes from the writes, the
    // signal and the timer below.
    CHECK_EQ("nothing ready: timeout 0 returns 0", sys_epoll_wait((int)ep, evs, 16, 0), 0);
    sys_write(p[1], "x", 1);
    unsigned long long one = 1;
    sys_write((int)efd, &one, 8);
    sys(__NR_kill, sys_getpid(), SIGUSR1);
    // The first pair is the interval, zero for a timer that fires once; the second is the delay, 5
    // ms. The 20 ms nap is well past it.
    ts32 its[2] = {{0, 0}, {0, 5000000}};
    sys(__NR_timerfd_settime, tfd, 0, its, 0);
    if (loop)
        sys_write((int)tty, "z", 1);
    // The others stay ready (level-triggered): give the timer and the line time.
    ts32 nap = {0, 20000000};
    sys(__NR_nanosleep, &nap, 0);
    // Bits 1 to 4 make 0x1e; the terminal, item 5, adds 0x20 for 0x3e.
    unsigned want = 0x1e | (loop ? 0x20 : 0);
    CHECK_EQ("all five become ready", ready_set((int)ep, 100), want);
    char c;
    // Each source is emptied in its own way: a byte from the pipe and the line, 8-byte counts from
    // the timer and the counter, a 128-byte record from the signal descriptor. One left unread
    // would still be reported by the next check.
    sys_read(p[0], &c, 1);
    unsigned long long v;
    sys_read((int)tfd, &v, 8);
    sys_read((int)efd, &v, 8);
    static char rec[128];
    sys_read((int)sfd, rec, 128);
    if (loop)
        sys_read((int)tty, &c, 1);
    CHECK_EQ("drained: nothing ready", ready_set((int)ep), 0);

    // fdinfo lists every item in tree order with the target's position.
    static char path[64], text[1024], line[128];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", ep);
    user_read_file(path, text, sizeof text);
    // The kernel adds ERR and HUP to every item's mask, so IN alone is listed as 1 + 8 + 0x10 =
    // 0x19.
    snprintf(line, sizeof line, "tfd: %8d events: %8x data: %16llx  pos:0 ino:", (int)efd, IN | ERR | HUP, 3ull);
    CHECK("fdinfo shows the counter's item", strstr(text, line) != nullptr);
    CHECK("and the pipe's", strstr(text, "data:                1  pos:0") != nullptr);

    if (loop) {
        const unsigned int lb = TIOCM_LOOP;
        sys(__NR_ioctl, tty, TIOCMBIC, &lb);
        sys_close((int)tty);
    }
    const long fds[] = {p[0], p[1], tfd, efd, sfd, ep};
    for (long fd : fds)
        sys_close((int)fd);
}

void trigger_modes()
{
    long ep = sys_epoll_create1(0);
    int lv[2], ed[2], os[2];
    sys(__NR_pipe, lv);
    sys(__NR_pipe, ed);
    sys(__NR_pipe, os);
    add((int)ep, lv[0], IN, 1);
    add((int)ep, ed[0], IN | ET, 2);
    add((int)ep, os[0], IN | ONESHOT, 3);
    sys_write(lv[1], "a", 1);
    sys_write(ed[1], "a", 1);
    sys_write(os[1], "a", 1);
    // Bits 1, 2 and 3 make 0xe. No byte is read from these pipes in the whole function, so what
    // changes between the waits is the trigger mode alone.
    CHECK_EQ("first wait: all three", ready_set((int)ep), 0xe);
    CHECK_EQ("second: only the level-triggered one", ready_set((int)ep), 0x2);
    sys_write(ed[1], "b", 1);
    sys_write(os[1], "b", 1);
    // Bits 1 and 2: the one-shot item was switched off by its first report, and new data does not
    // switch it on.
    CHECK_EQ("a new write re-arms the edge, not the one-shot", ready_set((int)ep), 0x6);
    CHECK_EQ("modify re-arms the one-shot", mod((int)ep, os[0], IN | ONESHOT, 3), 0);
    // Bits 1 and 3: the modify makes the kernel look at the pipe again, where data still waits,
    // while the edge item has had no new write.
    CHECK_EQ("which reports again", ready_set((int)ep), 0xa);

    // The wake-up request bit is dropped, in results and in fdinfo.
    CHECK_EQ("modify with EPOLLWAKEUP", mod((int)ep, lv[0], IN | WAKEUP, 1), 0);
    long n = sys_epoll_wait((int)ep, evs, 16, 0);
    // Starts from n > 0, so an empty result or an error fails the check rather than passing for
    // want of events.
    bool clean = n > 0;
    for (long i = 0; i < n; i++)
        clean = clean && !(evs[i].events & WAKEUP);
    CHECK("no returned event carries EPOLLWAKEUP", clean);
    static char path[64], text[1024];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", ep);
    user_read_file(path, text, sizeof text);
    // 19 is IN, ERR and HUP. With the wake-up bit kept, the column would read 20000019, which the
    // second search would find.
    CHECK("nor does fdinfo", strstr(text, "events:       19 ") != nullptr && !strstr(text, "events: 200000"));

    // Exclusive items.
    int xp[2];
    sys(__NR_pipe, xp);
    CHECK_EQ("exclusive with IN on a pipe", add((int)ep, xp[0], IN | EXCLUSIVE, 9), 0);
    CHECK_EQ("exclusive with modify", mod((int)ep, xp[0], IN | EXCLUSIVE, 9), -EINVAL);
    // An item added as exclusive cannot be modified at all, with or without the bit in the new
    // mask.
    CHECK_EQ("modify of an exclusive item", mod((int)ep, xp[0], IN, 9), -EINVAL);
    // Uses the write end, which is not in the set, so the refusal cannot be -EEXIST. As the add
    // fails, the same descriptor later serves as the missing item for the delete.
    CHECK_EQ("exclusive with PRI", add((int)ep, xp[1], PRI | EXCLUSIVE, 10), -EINVAL);
    sys_write(xp[1], "x", 1);
    // Masks out bit 9 because the level-triggered item is still ready and is reported too.
    CHECK("the exclusive item reports", ready_set((int)ep) & (1u << 9));

    // Bad input.
    CHECK_EQ("an unknown op", sys_epoll_ctl((int)ep, 4, lv[0], evs), -EINVAL);
    CHECK_EQ("an instance adding itself", add((int)ep, (int)ep, IN, 0), -EINVAL);
    CHECK_EQ("maxevents 0", sys_epoll_wait((int)ep, evs, 0, 0), -EINVAL);
    // 134217728 is 2^27; at 16 bytes an event the buffer would take 2^31 bytes, one more than a
    // signed int can hold.
    CHECK_EQ("maxevents 134217728", sys_epoll_wait((int)ep, evs, 134217728, 0), -EINVAL);
    CHECK_EQ("epoll_create 0", sys(__NR_epoll_create, 0), -EINVAL);
    CHECK_EQ("epoll_create1 with a bad flag", sys_epoll_create1(1), -EINVAL);
    CHECK_EQ("wait on a pipe", sys_epoll_wait(lv[0], evs, 1, 0), -EINVAL);
    CHECK_EQ("delete of a missing item", sys_epoll_ctl((int)ep, DEL, xp[1], nullptr), -ENOENT);
    CHECK_EQ("a bad descriptor", add((int)ep, 999, IN, 0), -EBADF);
    // A regular file has no poll operation, and epoll refuses such a file with -EPERM.
    CHECK_EQ("a file without poll", add((int)ep, (int)sys_open("/test/fixture", 0), IN, 0), -EPERM);
    // The level-triggered pipe still holds data, so there is an event to deliver to the bad
    // address.
    CHECK_EQ("an unwritable buffer", sys_epoll_wait((int)ep, (epoll_event32 *)0xc0000000ul, 1, 0), -EFAULT);
    const int fds[] = {lv[0], lv[1], ed[0], ed[1], os[0], os[1], xp[0], xp[1], (int)ep};
    for (int fd : fds)
        sys_close(fd);
}

void nesting()
{
    long e[7];
    for (long &fd : e)
        fd = sys_epoll_create1(0);
    // e[1] holds e[2] ... e[5] holds e[6]: five instances nested below e[1].
    bool chain = true;
    // Links e[1] to e[2] and on up to e[5] to e[6], leaving e[0] free as the outer instance for
    // the two depth checks.
    for (int i = 1; i < 6; i++)
        chain = chain && add((int)e[i], (int)e[i + 1], IN, (unsigned)i) == 0;
    CHECK("a chain of nested instances", chain);
    CHECK_EQ("adding one with five below it gives -ELOOP", add((int)e[0], (int)e[1], IN, 0), -ELOOP);
    // e[2] has only e[3] to e[6] below it, one level fewer than e[1].
    CHECK_EQ("one with four below it is accepted", add((int)e[0], (int)e[2], IN, 0), 0);
    // e[2] already reaches e[6] through the chain, so this link would close a ring.
    CHECK_EQ("a cycle gives -ELOOP", add((int)e[6], (int)e[2], IN, 0), -ELOOP);
    for (long fd : e)
        sys_close((int)fd);

    // A pipe three levels down wakes the top; a wait there re-polls the chain.
    long a = sys_epoll_create1(0), b = sys_epoll_create1(0), c = sys_epoll_create1(0);
    int p[2];
    sys(__NR_pipe, p);
    CHECK_EQ("the pipe into the lowest", add((int)c, p[0], IN, 7), 0);
    CHECK_EQ("the lowest into the middle", add((int)b, (int)c, IN, 8), 0);
    CHECK_EQ("the middle into the top", add((int)a, (int)b, IN, 9), 0);
    CHECK_EQ("nothing ready yet", ready_set((int)a), 0);
    sys_write(p[1], "x", 1);
    // Only bit 9 appears: the top reports its own item, the middle instance, and never the data 7
    // or 8 of the levels below. The 1000 ms is an upper bound on the wait.
    CHECK_EQ("readiness climbs the chain", ready_set((int)a, 1000), 1u << 9);
    const long fds[] = {a, b, c, p[0], p[1]};
    for (long fd : fds)
        sys_close((int)fd);
}

void close_while_watched()
{
    long a = sys_epoll_create1(0), b = sys_epoll_create1(0);
    int p[2];
    sys(__NR_pipe, p);
    add((int)a, p[0], IN, 1);
    add((int)b, p[0], IN, 1);
    // The duplicate refers to the same open file. epoll ties an item to that file and not just to
    // the descriptor number, so closing p[0] alone does not remove it.
    long dup = sys(__NR_dup, p[0]);
    sys_write(p[1], "x", 1);
    sys_close(p[0]);
    CHECK_EQ("a duplicate keeps the items alive", ready_set((int)a), 0x2);
    sys_close((int)dup);
    // The two sets are joined, so an event or an error from either instance makes the result
    // non-zero.
    CHECK_EQ("the last close removes them from every instance", ready_set((int)a) | ready_set((int)b), 0);
    static char path[64], text[256];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", b);
    user_read_file(path, text, sizeof text);
    CHECK("fdinfo lists no item", !strstr(text, "tfd:"));
    sys_close(p[1]);
    sys_close((int)a);
    sys_close((int)b);
}

void watch_limit()
{
    static char old[32];
    const char *knob = "/proc/sys/fs/epoll/max_user_watches";
    // The old text and its length are kept so that exactly these bytes can be written back at the
    // end.
    long n = user_read_file(knob, old, sizeof old);
    CHECK("max_user_watches reads", n > 0);
    long fd = sys_open(knob, O_WRONLY);
    // The limit counts all of a user's watches, so 2 is exact only if no others are held. The
    // tests run earlier have closed their instances by now.
    sys_write((int)fd, "2\n", 2);
    sys_close((int)fd);
    long ep = sys_epoll_create1(0);
    int p[2], q[2];
    sys(__NR_pipe, p);
    sys(__NR_pipe, q);
    CHECK_EQ("first watch", add((int)ep, p[0], IN, 0), 0);
    CHECK_EQ("second watch", add((int)ep, p[1], OUT, 0), 0);
    CHECK_EQ("a third is over the limit", add((int)ep, q[0], IN, 0), -ENOSPC);
    sys_close(p[0]);
    // p[0] had no duplicate, so its close dropped the item and the count went from 2 to 1; q[0]
    // takes it back to 2.
    CHECK_EQ("a close gives one back", add((int)ep, q[0], IN, 0), 0);
    sys_close((int)ep);
    long ep2 = sys_epoll_create1(0);
    // ep held p[1] and q[0]. Only if its close released both can ep2 take two new watches under
    // the same limit.
    CHECK_EQ("closing the instance gives the rest back", add((int)ep2, q[1], OUT, 0), 0);
    CHECK_EQ("and one more", add((int)ep2, p[1], OUT, 0), 0);
    // Restored before the descriptors are closed, since the setting is system-wide and outlives
    // this program.
    fd = sys_open(knob, O_WRONLY);
    sys_write((int)fd, old, (unsigned long)n);
    sys_close((int)fd);
    const int fds[] = {p[1], q[0], q[1], (int)ep2};
    for (int f : fds)
        sys_close(f);
}

} // namespace

int main(int, char **, char **)
{
    one_set_of_five();
    trigger_modes();
    nesting();
    close_while_watched();
    watch_limit();
    return check_failures ? 1 : 0;
}

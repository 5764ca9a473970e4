// Signal descriptors from a program: blocked signals read as 128-byte
// records (a sent, a queued and a child signal with their fields), reads
// of several records, the kill signal never taken, and a thread changing
// the set while the main thread waits in a read.
#include "lib/user.h"
#include "lib/thread.h"

namespace {

constexpr int SIGUSR1 = 10, SIGUSR2 = 12, SIGCHLD = 17, SIGKILL = 9, SIGRT = 34;
constexpr int SFD_NONBLOCK = 0x800, SIG_BLOCK = 0, SI_QUEUE = -1, CLD_EXITED = 1;
constexpr short POLLIN = 1;

struct record {
    u32 signo;
    s32 err, code;
    u32 pid, uid;
    s32 fd;
    u32 tid, band, overrun, trapno;
    s32 status, int_value;
    u64 ptr, utime, stime, addr;
    u16 addr_lsb, pad2;
    s32 syscall;
    u64 call_addr;
    u32 arch;
    u8 pad[28];
};
// The 64-bit fields begin at offset 48 and call_addr at 88, both multiples of 8, so the compiler
// adds no hidden padding; the reads below count on 128 bytes per record.
static_assert(sizeof(record) == 128);

struct pollfd {
    int fd;
    short events, revents;
};

// Signal n takes bit n-1, and 0 marks an unused argument. set_of(10, 34) gives 0x200000200: bit 9
// and bit 33, which is why the shifted one must be 64 bits wide.
u64 set_of(int a, int b = 0, int c = 0)
{
    const int sigs[3] = {a, b, c};
    u64 s = 0;
    for (int sig : sigs)
        if (sig)
            s |= 1ull << (sig - 1);
    return s;
}

// The 8-byte user set: signals 1-32 in the first word.
struct uset {
    u32 w[2];
};
// The words are split by hand because a u64 stored whole on this big-endian machine would put
// signals 33-64 first.
uset user_set(u64 s) { return {{(u32)s, (u32)(s >> 32)}}; }

// With fd -1 this makes a new descriptor; with an existing signal descriptor it replaces that
// descriptor's set and returns the same number.
long sfd_set(int fd, u64 s, int flags)
{
    uset u = user_set(s);
    return sys_signalfd4(fd, &u, flags);
}

// Adds to the current mask and never removes from it. A signal must be blocked to stay pending for
// a descriptor to read; otherwise its default action or handler would take it.
void block(u64 s)
{
    uset u = user_set(s);
    sys(__NR_rt_sigprocmask, SIG_BLOCK, &u, 0, 8);
}

alignas(16) char thread_stack[16384];
// Holds the thread's id while it runs and reads zero once it has ended, which is how the main
// thread knows that thread_stack is no longer in use.
volatile u32 thread_tid;

long thread_start(int (*fn)(void *), void *arg)
{
    return ::thread_start(fn, arg, thread_stack, sizeof(thread_stack), &thread_tid);
}

void sent_and_queued()
{
    // SFD_NONBLOCK makes the empty read below return at once; without it the test would sleep
    // there, since nothing has been sent yet.
    long fd = sfd_set(-1, set_of(SIGUSR1, SIGRT), SFD_NONBLOCK);
    CHECK("signalfd4 makes a descriptor", fd >= 0);
    record r;
    CHECK_EQ("nothing pending: -EAGAIN", sys_read((int)fd, &r, sizeof r), -EAGAIN);
    CHECK_EQ("a read shorter than one record", sys_read((int)fd, &r, 100), -EINVAL);
    const long me = sys_getpid();
    sys(__NR_kill, me, SIGUSR1);
    pollfd p = {(int)fd, POLLIN, 0};
    CHECK_EQ("poll shows it pending", sys(__NR_poll, &p, 1, 0), 1);
    CHECK_EQ("read one record", sys_read((int)fd, &r, sizeof r), 128);
    CHECK_EQ("signal number", r.signo, SIGUSR1);
    CHECK_EQ("code of kill", r.code, 0);
    CHECK_EQ("sender pid", (long)r.pid, me);
    CHECK_EQ("sender uid", r.uid, 0);

    // A queued signal carries its value, the pointer sign-extended.
    u32 info[32] = {};
    // The words follow the siginfo layout: 0 is the signal, 2 the code, 3 the sender's pid, 4 its
    // uid and 5 the value.
    info[0] = SIGRT;
    info[2] = (u32)SI_QUEUE;
    info[3] = (u32)me;
    info[4] = 0;
    // The top bit is set on purpose: only then do sign extension and zero extension give different
    // 64-bit pointers.
    info[5] = 0x80001234;
    CHECK_EQ("rt_sigqueueinfo", sys(__NR_rt_sigqueueinfo, me, SIGRT, info), 0);
    CHECK_EQ("the queued record", sys_read((int)fd, &r, sizeof r), 128);
    CHECK_EQ("its number", r.signo, SIGRT);
    CHECK_EQ("SI_QUEUE", r.code, SI_QUEUE);
    CHECK_EQ("integer value", (u32)r.int_value, 0x80001234u);
    CHECK("pointer value sign-extended", r.ptr == 0xffffffff80001234ull);
    sys_close((int)fd);
}

void child_and_several()
{
    long fd = sfd_set(-1, set_of(SIGUSR1, SIGUSR2, SIGCHLD), 0);
    const long pid = sys_fork();
    if (pid == 0)
        sys_exit(3);
    record r;
    // The child may exit before or after this read begins. SIGCHLD is blocked, so it stays pending
    // and the result is the same.
    CHECK_EQ("a blocking read waits for the child's signal", sys_read((int)fd, &r, sizeof r), 128);
    CHECK_EQ("SIGCHLD", r.signo, SIGCHLD);
    CHECK_EQ("CLD_EXITED", r.code, CLD_EXITED);
    CHECK_EQ("the child's pid", (long)r.pid, pid);
    CHECK_EQ("its exit status", r.status, 3);
    // Reading the record does not reap the child; this wait does.
    sys_wait4((int)pid, nullptr, 0, nullptr);

    const long me = sys_getpid();
    sys(__NR_kill, me, SIGUSR1);
    sys(__NR_kill, me, SIGUSR2);
    sys(__NR_kill, me, SIGCHLD);
    static record three[3];
    // 300 bytes hold two whole records (2 * 128 = 256), and the remaining 44 bytes go unused.
    // Lower signal numbers are taken first, so 10 and 12 come out and 17 stays for the next read.
    CHECK_EQ("a 300-byte read returns two records", sys_read((int)fd, three, 300), 256);
    CHECK("the first two in order", three[0].signo == SIGUSR1 && three[1].signo == SIGUSR2);
    CHECK_EQ("the third is left", sys_read((int)fd, three, 300), 128);
    sys_close((int)fd);
}

void kill_never_taken()
{
    long fd = sfd_set(-1, set_of(SIGKILL, SIGUSR1), SFD_NONBLOCK);
    static char path[64], text[256];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", fd);
    user_read_file(path, text, sizeof text);
    // SIGUSR1 is bit 9, or 0x200. Had SIGKILL been kept, its bit 8 would make the mask end in 300.
    CHECK("fdinfo shows SIGUSR1 without SIGKILL", strstr(text, "sigmask:\t0000000000000200\n") != nullptr);
    CHECK_EQ("a bad set size", sys(__NR_signalfd4, -1, &text, 4, 0), -EINVAL);
    CHECK_EQ("an unknown flag", sfd_set(-1, set_of(SIGUSR1), 1), -EINVAL);
    CHECK_EQ("not a signal descriptor", sfd_set(0, set_of(SIGUSR1), 0), -EINVAL);
    sys_close((int)fd);
}

int mask_fd;
int change_mask(void *)
{
    // The yields give the main thread time to fall asleep in its read, so that the change has to
    // wake it.
    for (int i = 0; i < 5; i++)
        sys(__NR_sched_yield);
    return sfd_set(mask_fd, set_of(SIGUSR1), 0) == mask_fd ? 0 : 1;
}

void mask_change_while_waiting()
{
    long fd = sfd_set(-1, set_of(SIGUSR2), 0);
    mask_fd = (int)fd;
    // SIGUSR1 becomes pending while the descriptor accepts only SIGUSR2, so the read below cannot
    // finish until change_mask swaps the set.
    sys(__NR_kill, sys_getpid(), SIGUSR1);
    long tid = thread_start(change_mask, nullptr);
    CHECK("a thread starts", tid > 0);
    record r;
    CHECK_EQ("the waiting read takes SIGUSR1 once the thread adds it", sys_read((int)fd, &r, sizeof r), 128);
    CHECK_EQ("SIGUSR1", r.signo, SIGUSR1);
    while (thread_tid)
        sys(__NR_futex, &thread_tid, 0, thread_tid, 0, 0, 0);
    sys_close((int)fd);
}

} // namespace

int main(int, char **, char **)
{
    // This has to come first: SIGUSR1, SIGUSR2 and the real-time signal would kill the process by
    // default. The thread started later inherits the mask, so it cannot take them either.
    block(set_of(SIGUSR1, SIGUSR2, SIGCHLD) | set_of(SIGRT));
    sent_and_queued();
    child_and_several();
    kill_never_taken();
    mask_change_while_waiting();
    return check_failures ? 1 : 0;
}

// Queueing limits and senders: with RLIMIT_SIGPENDING 0 a queued real-time
// signal is refused while kill of it still arrives without its details; a
// forged SI_USER is refused toward another process but allowed to oneself;
// the smallest alternate stack.
#include "lib/user.h"

// Runs its cases through one shared SA_SIGINFO handler that copies what it was given into seen. A
// case installs the handler with on, clears seen, signals its own process and then reads seen,
// which works because an unblocked signal sent to oneself is delivered before the system call
// returns to the program. The zero limit is set in a forked child, since a resource limit stays
// with its process and would reach the later cases.
struct info_seen {
    int calls;
    s32 signo, code, pid;
    unsigned long sp;
} seen;

namespace {

constexpr int SIGUSR1 = 10, SIG40 = 40;
constexpr int SI_USER = 0, SI_QUEUE = -1;
constexpr unsigned long SA_SIGINFO = 4, SA_ONSTACK = 0x08000000;
constexpr int RLIMIT_SIGPENDING = 11, SIG_BLOCK = 0, SIG_UNBLOCK = 1;

struct rlimit32 {
    u32 cur, max;
};

// The user set: signals 1-32 in the first word.
struct sigset_words {
    u32 w[2];
};
// Signal n is bit n - 1 counted over both words: 10 is bit 9 of w[0], 40 is bit 7 of w[1]. The
// signal must be 1-64, or the shift leaves the word.
sigset_words only(int sig) { return sig <= 32 ? sigset_words{{1u << (sig - 1), 0}} : sigset_words{{0, 1u << (sig - 33)}}; }

void handler(int sig, void *info, void *)
{
    unsigned long sp;
    // Register 1 is the PowerPC stack pointer, so this tells which stack the handler runs on.
    asm volatile("mr %0, 1" : "=r"(sp));
    const s32 *w = static_cast<const s32 *>(info);
    seen.calls = seen.calls + 1;
    seen.signo = sig;
    seen.code = w[2];
    seen.pid = w[3];
    seen.sp = sp;
}

long on(int sig, unsigned long flags)
{
    user_sigaction sa = {(u32)(unsigned long)handler, (u32)(SA_SIGINFO | flags), 0, {0, 0}};
    return sys(__NR_rt_sigaction, sig, &sa, nullptr, 8);
}

long queue(long pid, int sig, int code)
{
    s32 info[32] = {};
    info[0] = sig;
    info[2] = code;
    info[3] = (s32)sys_getpid();
    return sys(__NR_rt_sigqueueinfo, pid, sig, info);
}

// Returns the raw wait status: an exit code of 2 comes back as 0x200, and 0 means a normal exit
// with no bit set.
int in_child(int (*fn)())
{
    const long pid = sys_fork();
    if (pid == 0)
        sys_exit(fn());
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    return status;
}

// Exit status: a bit for each wrong answer.
int pending_limit_zero()
{
    int bad = 0;
    rlimit32 none = {0, 0};
    bad |= sys(__NR_setrlimit, RLIMIT_SIGPENDING, &none) ? 1 : 0;
    on(SIG40, 0);
    sigset_words s = only(SIG40);
    // While 40 is blocked, the refused queueing and the kill can both be judged before the handler
    // runs.
    sys(__NR_rt_sigprocmask, SIG_BLOCK, &s, nullptr, 8);
    bad |= queue(sys_getpid(), SIG40, SI_QUEUE) == -EAGAIN ? 0 : 2;
    bad |= sys(__NR_kill, sys_getpid(), SIG40) == 0 ? 0 : 4;
    seen = {};
    sys(__NR_rt_sigprocmask, SIG_UNBLOCK, &s, nullptr, 8);
    // Exactly one call: the signal from kill, with nothing left pending by the refused one.
    bad |= seen.calls == 1 ? 0 : 8;
    bad |= seen.signo == SIG40 && seen.code == SI_USER ? 0 : 16;
    bad |= seen.pid == 0 ? 0 : 32;
    return bad;
}

void queueing_limit()
{
    CHECK_EQ("RLIMIT_SIGPENDING 0: queueing 40 is EAGAIN, kill of 40 arrives as SI_USER from pid 0 (exit 0)",
             in_child(pending_limit_zero), 0);
}

void forged_senders()
{
    on(SIGUSR1, 0);
    const long pid = sys_fork();
    if (pid == 0) {
        // The child only yields, so it is still there as a target until signal 9 ends it.
        for (;;)
            sys(__NR_sched_yield);
    }
    CHECK_EQ("rt_sigqueueinfo with SI_USER toward another process", queue(pid, SIGUSR1, SI_USER), -EPERM);
    sys(__NR_kill, pid, 9);
    int status;
    sys_wait4((int)pid, &status, 0, nullptr);
    seen = {};
    CHECK_EQ("rt_sigqueueinfo with SI_USER to oneself", queue(sys_getpid(), SIGUSR1, SI_USER), 0);
    CHECK("and it arrives as SI_USER", seen.calls == 1 && seen.code == SI_USER);
    seen = {};
    CHECK_EQ("rt_sigqueueinfo with SI_QUEUE to oneself", queue(sys_getpid(), SIGUSR1, SI_QUEUE), 0);
    CHECK("and it arrives with its code", seen.calls == 1 && seen.code == SI_QUEUE);
}

char small_stack[2048] __attribute__((aligned(16)));

void smallest_alternate_stack()
{
    stack32 ss = {(u32)(unsigned long)small_stack, 0, 2047};
    CHECK_EQ("sigaltstack of 2047 bytes", sys(__NR_sigaltstack, &ss, nullptr), -ENOMEM);
    ss.size = 2048;
    CHECK_EQ("sigaltstack of 2048 bytes", sys(__NR_sigaltstack, &ss, nullptr), 0);
    on(SIGUSR1, SA_ONSTACK);
    seen = {};
    sys(__NR_kill, sys_getpid(), SIGUSR1);
    CHECK_EQ("the handler ran", seen.calls, 1);
    CHECK("SA_ONSTACK runs it on the 2048-byte stack",
          seen.sp >= (unsigned long)small_stack && seen.sp < (unsigned long)small_stack + sizeof(small_stack));
    stack32 off = {0, 2 /* SS_DISABLE */, 0};
    sys(__NR_sigaltstack, &off, nullptr);
}

} // namespace

int main(int, char **, char **)
{
    queueing_limit();
    forged_senders();
    smallest_alternate_stack();
    return 0;
}

// Signals from user space: a child's stop and continue as wait reports
// them, death by signal, the action, mask, suspend and wait calls, and
// signals through a process descriptor.
#include "lib/user.h"

namespace {

constexpr int SIGKILL = 9, SIGUSR1 = 10, SIGUSR2 = 12, SIGTERM = 15, SIGCONT = 18, SIGSTOP = 19, SIGRT40 = 40;
constexpr int WNOHANG = 1, WUNTRACED = 2, WCONTINUED = 8;
constexpr int SIG_BLOCK = 0, SIG_UNBLOCK = 1, SIG_SETMASK = 2;
constexpr unsigned long SA_SIGINFO = 4, SA_RESETHAND = 0x80000000ul;

struct user_timespec32 {
    long sec, nsec;
};

// Signal 40 becomes bit 39, which set_of places as 0x80 in the second word.
constexpr u64 bit(int sig) { return 1ull << (sig - 1); }

// The mask as the two words the calls take, low word first.
struct sigset_words {
    u32 w[2];
};
sigset_words set_of(u64 m) { return {{(u32)m, (u32)(m >> 32)}}; }

// Hands back the raw result of the call, so a failure shows as a negative error number such as
// -EINVAL.
long sigaction(int sig, unsigned long handler, unsigned long flags)
{
    user_sigaction act = {handler, flags, 0, {0, 0}};
    return sys(__NR_rt_sigaction, sig, &act, 0, 8);
}

// Stores the mask as it was before the change in *old when asked. SIG_BLOCK with an empty set
// changes nothing and so serves to read the current mask.
long sigprocmask(int how, u64 m, u64 *old = nullptr)
{
    sigset_words s = set_of(m), o = {};
    long r = sys(__NR_rt_sigprocmask, how, &s, &o, 8);
    if (old)
        *old = o.w[0] | (u64)o.w[1] << 32;
    return r;
}

u64 pending()
{
    sigset_words s = {};
    sys(__NR_rt_sigpending, &s, 8);
    return s.w[0] | (u64)s.w[1] << 32;
}

// Returns the wait status when pid itself is reported, otherwise the call's own result: 0 when
// WNOHANG finds nothing, or a negative error. A clean exit also has status 0, so the two look
// alike under WNOHANG.
int wait_for(long pid, int options = 0)
{
    int status = -1;
    long r = sys_wait4((int)pid, &status, options, nullptr);
    return r == pid ? status : (int)r;
}

} // namespace

// Indexed directly by signal number, 1 to 64. Volatile because handlers change the counts between
// two reads in ordinary code.
volatile int hits[65];
volatile int last_code, last_pid;

extern "C" void count_handler_body(int sig) { hits[sig] = hits[sig] + 1; }
// Words 2 and 3 of the siginfo are the code and the sender's pid.
extern "C" void info_handler_body(int sig, u8 *info, void *)
{
    hits[sig] = hits[sig] + 1;
    last_code = reinterpret_cast<int *>(info)[2];
    last_pid = reinterpret_cast<int *>(info)[3];
}

// The handlers return through their own sigreturn call, made with the
// stack pointer the frame was entered with, so they need no trampoline on
// the (non-executable) stack.
extern "C" void count_handler();
// Each handler fits one frame layout: count_handler ends in sigreturn and must be installed
// without SA_SIGINFO, info_handler ends in rt_sigreturn and needs that flag. The wrong pairing
// would restore registers from the wrong place in the frame.
extern "C" void info_handler();
asm(".text\n"
    ".globl count_handler\n"
    "count_handler:\n"
    "    bl count_handler_body\n"
    "    li 0, 119\n" // sigreturn
    "    sc\n"
    ".globl info_handler\n"
    "info_handler:\n"
    "    bl info_handler_body\n"
    "    li 0, 172\n" // rt_sigreturn
    "    sc\n");

namespace {

unsigned long fn(void (*f)()) { return reinterpret_cast<unsigned long>(f); }

void pause_forever()
{
    // The loop matters if pause ever returns: leaving this function would let the child run on
    // into its parent's checks.
    for (;;)
        sys(__NR_pause);
}

void stop_and_continue()
{
    const long pid = sys_fork();
    if (pid == 0)
        pause_forever();
    CHECK_EQ("SIGSTOP to the child", sys(__NR_kill, pid, SIGSTOP), 0);
    // A stop status is the signal number shifted left by 8, plus 0x7f: SIGSTOP is 19, or 0x13,
    // which gives 0x137f.
    CHECK_EQ("WUNTRACED reports the stop as 0x137f", wait_for(pid, WUNTRACED), 0x137f);
    // The child is still stopped here, so without WNOHANG this wait would sleep forever once the
    // stop has been reported.
    CHECK_EQ("the stop is reported once", wait_for(pid, WUNTRACED | WNOHANG), 0);
    CHECK_EQ("SIGCONT to the child", sys(__NR_kill, pid, SIGCONT), 0);
    CHECK_EQ("WCONTINUED reports the continue as 0xffff", wait_for(pid, WCONTINUED), 0xffff);
    CHECK_EQ("SIGTERM kills it", sys(__NR_kill, pid, SIGTERM), 0);
    CHECK_EQ("the status names the signal", wait_for(pid), SIGTERM);
}

void death_by_signal()
{
    const long pid = sys_fork();
    if (pid == 0) {
        sigprocmask(SIG_BLOCK, bit(SIGKILL));
        sys(__NR_kill, sys_getpid(), SIGKILL);
        // Reached only if SIGKILL could be blocked; the parent would then see 0x300 instead of 9.
        sys_exit(3);
    }
    CHECK_EQ("blocking SIGKILL leaves it fatal", wait_for(pid), SIGKILL);
}

void actions_and_masks()
{
    CHECK_EQ("sigaction with a 4-byte set", sys(__NR_rt_sigaction, SIGUSR1, 0, 0, 4), -EINVAL);
    CHECK_EQ("sigaction on SIGKILL", sigaction(SIGKILL, fn(count_handler), 0), -EINVAL);
    CHECK_EQ("install a SIGUSR1 handler", sigaction(SIGUSR1, fn(count_handler), 0), 0);
    user_sigaction old = {};
    CHECK_EQ("read it back", sys(__NR_rt_sigaction, SIGUSR1, 0, &old, 8), 0);
    CHECK_EQ("the handler reads back", old.handler, fn(count_handler));

    // Starts as all ones, so the zero checked below can only have been written by the call.
    u64 prev = ~0ull;
    CHECK_EQ("block SIGUSR1", sigprocmask(SIG_BLOCK, bit(SIGUSR1), &prev), 0);
    CHECK_EQ("nothing was blocked before", prev, 0);
    sys(__NR_kill, sys_getpid(), SIGUSR1);
    sys(__NR_kill, sys_getpid(), SIGUSR1);
    CHECK_EQ("a blocked signal waits", hits[SIGUSR1], 0);
    CHECK("and shows as pending", pending() & bit(SIGUSR1));
    // The pending signal is delivered before this call returns to the program, so the count can be
    // checked on the next line.
    CHECK_EQ("unblock", sigprocmask(SIG_UNBLOCK, bit(SIGUSR1)), 0);
    CHECK_EQ("SIGUSR1 sent twice is merged into one delivery", hits[SIGUSR1], 1);

    CHECK_EQ("install an SA_SIGINFO handler for 40", sigaction(SIGRT40, fn(info_handler), SA_SIGINFO), 0);
    // Blocking first makes both signals wait together. Real-time signals queue one entry per send,
    // whereas a classic signal keeps a single pending entry.
    sigprocmask(SIG_BLOCK, bit(SIGRT40));
    sys(__NR_kill, sys_getpid(), SIGRT40);
    sys(__NR_kill, sys_getpid(), SIGRT40);
    sigprocmask(SIG_UNBLOCK, bit(SIGRT40));
    CHECK_EQ("real-time 40 sent twice arrives twice", hits[SIGRT40], 2);
    CHECK_EQ("with SI_USER", last_code, 0);
    CHECK_EQ("from us", last_pid, sys_getpid());

    const long pid = sys_fork();
    if (pid == 0) {
        // The first delivery resets the action to the default, so the second kill ends the child
        // with status 12. The exits tell the failures apart: 1 means the handler did not run once,
        // 2 that the second signal was survived.
        sigaction(SIGUSR2, fn(count_handler), SA_RESETHAND);
        sys(__NR_kill, sys_getpid(), SIGUSR2);
        if (hits[SIGUSR2] != 1)
            sys_exit(1);
        sys(__NR_kill, sys_getpid(), SIGUSR2);
        sys_exit(2);
    }
    CHECK_EQ("with SA_RESETHAND the second delivery kills", wait_for(pid), SIGUSR2);
}

void suspend_and_wait()
{
    sigaction(SIGUSR1, fn(count_handler), 0);
    // Blocked before the fork, so that a signal from a fast child waits for sigsuspend. If it were
    // delivered earlier, sigsuspend would find nothing to wake it.
    sigprocmask(SIG_BLOCK, bit(SIGUSR1));
    // actions_and_masks has already counted a SIGUSR1 delivery, so the count starts again here.
    hits[SIGUSR1] = 0;
    const long parent = sys_getpid();
    const long pid = sys_fork();
    if (pid == 0) {
        sys(__NR_kill, parent, SIGUSR1);
        sys_exit(0);
    }
    sigset_words none = set_of(0);
    // The empty mask applies only during the call: it lets SIGUSR1 in, whether already pending or
    // still to come, and the old mask is back on return.
    CHECK_EQ("sigsuspend returns EINTR after the handler", sys(__NR_rt_sigsuspend, &none, 8), -EINTR);
    CHECK_EQ("the handler ran once", hits[SIGUSR1], 1);
    u64 now = 0;
    sigprocmask(SIG_BLOCK, 0, &now);
    CHECK("sigsuspend put the mask back", now & bit(SIGUSR1));
    wait_for(pid);

    sigset_words usr2 = set_of(bit(SIGUSR2));
    user_timespec32 zero = {0, 0};
    u8 info[128] = {};
    // The parent has no SIGUSR2 handler, as only a child installed one. Unblocked, the kill below
    // would end the test instead of leaving a signal for sigtimedwait.
    sigprocmask(SIG_BLOCK, bit(SIGUSR2));
    CHECK_EQ("sigtimedwait with a zero timeout and nothing pending",
             sys(__NR_rt_sigtimedwait, &usr2, info, &zero, 8), -EAGAIN);
    CHECK_EQ("sigtimedwait with set size 4", sys(__NR_rt_sigtimedwait, &usr2, info, &zero, 4), -EINVAL);
    sys(__NR_kill, sys_getpid(), SIGUSR2);
    CHECK_EQ("sigtimedwait takes the pending SIGUSR2", sys(__NR_rt_sigtimedwait, &usr2, info, &zero, 8), SIGUSR2);
    CHECK_EQ("its siginfo names the signal", reinterpret_cast<int *>(info)[0], SIGUSR2);
    CHECK_EQ("and the sender", reinterpret_cast<int *>(info)[3], sys_getpid());
    CHECK_EQ("and it is no longer pending", pending() & bit(SIGUSR2), 0);
    // Empties the mask again so the child forked by the next test does not inherit blocked
    // signals. Both have been consumed by now, so nothing is delivered here.
    sigprocmask(SIG_SETMASK, 0);
}

void through_a_pidfd()
{
    const long pid = sys_fork();
    if (pid == 0)
        pause_forever();
    const long fd = sys(__NR_pidfd_open, pid, 0);
    CHECK("pidfd_open", fd >= 0);
    const long file = sys_open("/test/fixture", O_RDONLY);
    // Each refused call up to the signal 0 probe must leave the child alive, since the last
    // SIGTERM has to be the one that kills it.
    CHECK_EQ("pidfd_send_signal with flags", sys(__NR_pidfd_send_signal, fd, SIGTERM, 0, 1), -EINVAL);
    CHECK_EQ("pidfd_send_signal with signal 65", sys(__NR_pidfd_send_signal, fd, 65, 0, 0), -EINVAL);
    CHECK_EQ("pidfd_send_signal on a plain file", sys(__NR_pidfd_send_signal, file, SIGTERM, 0, 0), -EBADF);
    CHECK_EQ("pidfd_send_signal on no descriptor", sys(__NR_pidfd_send_signal, 999, SIGTERM, 0, 0), -EBADF);
    int info[32] = {};
    info[0] = SIGUSR1;
    info[2] = -1; // SI_QUEUE
    CHECK_EQ("a siginfo naming another signal", sys(__NR_pidfd_send_signal, fd, SIGTERM, info, 0), -EINVAL);
    info[0] = SIGTERM;
    info[2] = 0; // SI_USER
    // A siginfo code of zero or above claims to come from the kernel or from kill, so a process
    // may send it only to itself.
    CHECK_EQ("a forged SI_USER toward another process", sys(__NR_pidfd_send_signal, fd, SIGTERM, info, 0), -EPERM);
    CHECK_EQ("signal 0 checks only", sys(__NR_pidfd_send_signal, fd, 0, 0, 0), 0);
    CHECK_EQ("SIGTERM through the pidfd", sys(__NR_pidfd_send_signal, fd, SIGTERM, 0, 0), 0);
    CHECK_EQ("the child dies by it", wait_for(pid), SIGTERM);
    // The descriptor stays tied to the reaped process, so the call fails rather than reaching a
    // later process with the same pid.
    CHECK_EQ("a reaped process is gone", sys(__NR_pidfd_send_signal, fd, SIGTERM, 0, 0), -ESRCH);
    sys_close((int)file);
    sys_close((int)fd);
}

} // namespace

int main(int, char **, char **)
{
    stop_and_continue();
    death_by_signal();
    // Must run before suspend_and_wait, because it expects an empty mask and a SIGUSR1 count of
    // zero.
    actions_and_masks();
    suspend_and_wait();
    through_a_pidfd();
    return 0;
}

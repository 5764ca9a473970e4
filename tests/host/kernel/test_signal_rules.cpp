// The pure signal rules: union layouts, default actions, which pending
// signal goes next, the pending-flag rule and taking a user record.
#include <gtest/gtest.h>
#include <cstring>
#include "seam/host_names.h"
#include "seam/seam_uaccess.h"
#include <morvu/signal.h>
#include <morvu/sched.h>
#include <uapi/errno.h>

namespace {

using L = siginfo_layout;

// The same code number means different things under different signals: code 4 is a protection-key
// fault for SIGSEGV but a machine-check layout for SIGBUS. The rows sit on both sides of the
// limits, such as SIGSEGV 9, which is known, and 10, which is not.
TEST(SignalRules, layout_follows_signal_and_code)
{
    struct {
        int sig, code;
        // An unknown pair still has a layout, so the two answers are checked separately. Being
        // unknown matters when a user record is taken, where it makes the tail count.
        bool known;
        L layout;
    } cases[] = {
        {SIGSEGV, 1, true, L::fault},     {SIGSEGV, 3, true, L::fault_bnd},  {SIGSEGV, 4, true, L::fault_pkey},
        {SIGSEGV, 9, true, L::fault},     {SIGSEGV, 10, false, L::rt},       {SIGBUS, 4, true, L::fault_mce},
        {SIGBUS, 5, true, L::fault_mce},  {SIGBUS, 6, false, L::kill},       {SIGILL, 11, true, L::fault},
        {SIGILL, 12, false, L::rt},       {SIGFPE, 15, true, L::fault},      {SIGTRAP, 5, true, L::fault},
        {SIGCHLD, 1, true, L::child},     {SIGCHLD, 7, false, L::rt},        {SIGPOLL, 2, true, L::poll},
        {SIGSYS, 1, true, L::sys},        {SIGSYS, 2, false, L::kill},       {SIGUSR1, 6, true, L::kill},
        {SIGUSR1, 7, false, L::rt},       {40, 3, true, L::kill},            {SIGUSR1, SI_KERNEL, true, L::kill},
        {SIGSEGV, SI_KERNEL, true, L::kill}, {SIGUSR1, SI_USER, true, L::kill}, {SIGALRM, SI_TIMER, true, L::timer},
        {SIGPOLL, SI_SIGIO, true, L::poll}, {40, SI_QUEUE, true, L::rt},     {40, SI_TKILL, true, L::rt},
        {40, SI_DETHREAD, true, L::rt},   {40, -8, false, L::rt},            {40, SI_ASYNCNL, true, L::rt},
        {40, 0x81, false, L::kill},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(siginfo_layout_known(c.sig, c.code), c.known) << c.sig << "/" << c.code;
        EXPECT_EQ(siginfo_layout_of(c.sig, c.code), c.layout) << c.sig << "/" << c.code;
    }
}

TEST(SignalRules, default_actions_of_the_standard_signals)
{
    // t terminate, c core, s stop, i ignore; upper case: cannot be caught.
    const char *actions = "tt" "cccccc" "T" "tct" "ttt" "t" "ii" "Ssss" "i" "cc" "tt" "i" "tt" "c";
    // The letters are spelled out again because actions is a pointer, whose sizeof would not give
    // the length. A missing or extra letter would shift the action of each later signal.
    ASSERT_EQ(sizeof("tt" "cccccc" "T" "tct" "ttt" "t" "ii" "Ssss" "i" "cc" "tt" "i" "tt" "c") - 1, 31u);
    for (int sig = 1; sig <= 31; sig++) {
        // Signal numbers start at 1: SIGKILL is 9, so it takes the ninth letter, the capital T.
        char a = actions[sig - 1];
        SCOPED_TRACE(sig);
        EXPECT_EQ(sig_kernel_only(sig), a == 'T' || a == 'S');
        EXPECT_EQ(sig_kernel_stop(sig), a == 's' || a == 'S');
        EXPECT_EQ(sig_kernel_ignore(sig), a == 'i');
        EXPECT_EQ(sig_kernel_coredump(sig), a == 'c' || a == 'C');
        // Fatal covers plain termination and core dumps, so stopping and ignored signals must
        // answer false.
        EXPECT_EQ(sig_fatal_default(sig), a == 't' || a == 'T' || a == 'c' || a == 'C');
    }
    for (int sig : {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSYS})
        EXPECT_TRUE(sig_synchronous(sig)) << sig;
    // SIGABRT dumps core like the six above but is not one of the signals that jump the queue.
    EXPECT_FALSE(sig_synchronous(SIGABRT));
    // Real-time signals are in no mask and always terminate.
    for (int sig : {32, 40, 64}) {
        EXPECT_FALSE(sig_kernel_ignore(sig) || sig_kernel_stop(sig) || sig_kernel_only(sig));
        EXPECT_TRUE(sig_fatal_default(sig));
    }
}

TEST(SignalRules, synchronous_signals_go_first_then_the_lowest)
{
    // Builds a set from signal numbers, one bit for each signal.
    auto set = [](std::initializer_list<int> sigs) {
        sigset64 s = 0;
        for (int sig : sigs)
            s |= sigbit(sig);
        return s;
    };
    struct {
        sigset64 pending, mask;
        // 0 means that nothing can be delivered, because nothing is pending or what is pending is
        // blocked. SIGUSR1 is lower than SIGSEGV, yet SIGSEGV goes first. Once SIGSEGV is blocked
        // it loses that privilege and SIGHUP is taken. 64 checks the top bit of the set.
        int next;
    } cases[] = {
        {0, 0, 0},
        {set({SIGUSR1, SIGSEGV}), 0, SIGSEGV},
        {set({SIGUSR1, SIGSEGV, SIGILL}), 0, SIGILL},
        {set({SIGHUP, SIGUSR1}), 0, SIGHUP},
        {set({SIGHUP, SIGSEGV}), set({SIGSEGV}), SIGHUP},
        {set({SIGSEGV}), set({SIGSEGV}), 0},
        {set({40, 33}), 0, 33},
        {set({64}), 0, 64},
        {set({64, 32}), set({32}), 64},
        {set({SIGTERM, 40}), 0, SIGTERM},
    };
    for (const auto &c : cases)
        EXPECT_EQ(signal_pick_next_pending(c.pending, c.mask), c.next) << std::hex << c.pending << " " << c.mask;
}

// The flag is wanted when an unblocked signal is pending for the thread or the group, when a stop
// or trap is requested in jobctl, or when the task is to freeze.
TEST(SignalRules, pending_flag_rule)
{
    const sigset64 usr1 = sigbit(SIGUSR1);
    struct {
        unsigned long jobctl;
        // The blocked set takes away signals one by one: with SIGUSR1 blocked, a pending signal 40
        // still raises the flag.
        sigset64 priv, shared, blocked;
        bool frozen, want;
    } cases[] = {
        {0, 0, 0, 0, false, false},
        {0, usr1, 0, 0, false, true},
        {0, 0, usr1, 0, false, true},
        {0, usr1, usr1, usr1, false, false},
        {0, usr1 | sigbit(40), 0, usr1, false, true},
        {JOBCTL_STOP_PENDING, 0, 0, 0, false, true},
        {JOBCTL_TRAP_STOP, 0, 0, 0, false, true},
        {JOBCTL_TRAP_NOTIFY, 0, 0, 0, false, true},
        {JOBCTL_TRAP_FREEZE, 0, 0, 0, false, true},
        // Neither the recorded stop signal nor dequeued/consume/trapping alone.
        {JOBCTL_STOP_DEQUEUED | JOBCTL_STOP_CONSUME | JOBCTL_TRAPPING | SIGSTOP, 0, 0, 0, false, false},
        {0, 0, 0, 0, true, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sigpending_wanted(c.jobctl, c.priv, c.shared, c.blocked, c.frozen), c.want)
            << std::hex << c.jobctl << " " << c.priv << " " << c.shared << " " << c.blocked;
}

// The record as user space lays it out, longer than the kernel's own structure by the tail.
struct user_record {
    kernel_siginfo head;
    unsigned char tail[96];
};
// Keeps tail[95] the last byte of the record, which the test below relies on.
static_assert(sizeof(user_record) == SIGINFO_USER_SIZE);

TEST(SignalRules, user_record_tail_must_be_zero_only_for_unknown_layouts)
{
    user_record r = {};
    r.head.si_signo = SIGUSR1;
    r.head.si_code = SI_QUEUE;
    // The last byte is the hardest to reach: a scan of the tail that stopped early would miss it.
    r.tail[95] = 1;
    kernel_siginfo got = {};
    // Known layout: the tail is not looked at.
    EXPECT_EQ(siginfo_copy_from_user(&got, &r), 0);
    EXPECT_EQ(got.si_code, SI_QUEUE);
    r.head.si_code = -8;
    // -8 is an unknown code in the layout table, so a nonzero tail may carry something the kernel
    // cannot represent, and the record is refused.
    EXPECT_EQ(siginfo_copy_from_user(&got, &r), -E2BIG);
    r.tail[95] = 0;
    EXPECT_EQ(siginfo_copy_from_user(&got, &r), 0);
    // A fault in the tail is reported; a fault in the head too.
    seam_set_user_fault_range(&r.tail[64], 32);
    // The code is still -8, so the tail has to be read and the fault range is hit even though its
    // bytes are zero.
    EXPECT_EQ(siginfo_copy_from_user(&got, &r), -EFAULT);
    r.head.si_code = SI_QUEUE;
    // The same range is still set to fault, so success proves that a known layout does not touch
    // the tail.
    EXPECT_EQ(siginfo_copy_from_user(&got, &r), 0);
    seam_set_user_fault_range(&r.head.si_code, 4);
    EXPECT_EQ(siginfo_copy_from_user(&got, &r), -EFAULT);
    // The fault range outlives this test, so it is cleared for the ones that follow.
    seam_set_user_fault_range(nullptr, 0);
}

} // namespace

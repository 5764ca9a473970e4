// The pure rules of signals: which union layout a (signal, code) pair
// uses, which pending signal goes next, when the pending flag must stay
// set, and the check of a user record's tail.
#include <morvu/signal.h>
#include <morvu/sched.h>
#include <morvu/uaccess.h>
#include <morvu/string.h>
#include <uapi/errno.h>

namespace {

struct code_limit {
    int sig;
    int limit;
    siginfo_layout layout;
};

// Signals with codes of their own, and how far those codes go.
constexpr code_limit own_codes[] = {
    {SIGILL, 11, siginfo_layout::fault},  {SIGFPE, 15, siginfo_layout::fault},
    {SIGSEGV, 9, siginfo_layout::fault},  {SIGBUS, 5, siginfo_layout::fault},
    {SIGTRAP, 5, siginfo_layout::fault},  {SIGCHLD, 6, siginfo_layout::child},
    {SIGPOLL, 6, siginfo_layout::poll},   {SIGSYS, 1, siginfo_layout::sys},
};
static_assert(sizeof(own_codes) / sizeof(own_codes[0]) == 8);

constexpr int other_code_limit = 6;

const code_limit *own_code_of(int sig)
{
    for (const auto &c : own_codes)
        if (c.sig == sig)
            return &c;
    return nullptr;
}

} // namespace

bool siginfo_layout_known(int sig, int code)
{
    if (code == SI_KERNEL)
        return true;
    if (code <= 0)
        return code >= SI_DETHREAD || code == SI_ASYNCNL;
    const code_limit *c = own_code_of(sig);
    return code <= (c ? c->limit : other_code_limit);
}

siginfo_layout siginfo_layout_of(int sig, int code)
{
    if (code > 0 && code < SI_KERNEL) {
        const code_limit *c = own_code_of(sig);
        if (c && code <= c->limit) {
            if (sig == SIGBUS && (code == 4 || code == 5))
                return siginfo_layout::fault_mce;
            if (sig == SIGSEGV && code == 3)
                return siginfo_layout::fault_bnd;
            if (sig == SIGSEGV && code == 4)
                return siginfo_layout::fault_pkey;
            return c->layout;
        }
        return code <= other_code_limit ? siginfo_layout::kill : siginfo_layout::rt;
    }
    if (code == SI_TIMER)
        return siginfo_layout::timer;
    if (code == SI_SIGIO)
        return siginfo_layout::poll;
    if (code < 0)
        return siginfo_layout::rt;
    return siginfo_layout::kill;
}

int siginfo_tail_check(const kernel_siginfo *info, const u8 *tail, unsigned int tail_len)
{
    if (siginfo_layout_known(info->si_signo, info->si_code))
        return 0;
    for (unsigned int i = 0; i < tail_len; i++)
        if (tail[i])
            return -E2BIG;
    return 0;
}

int siginfo_copy_from_user(kernel_siginfo *to, const void *from)
{
    if (_copy_from_user(to, from, sizeof(*to)))
        return -EFAULT;
    if (siginfo_layout_known(to->si_signo, to->si_code))
        return 0;
    // The tail in pieces: an unknown layout may carry nothing beyond the
    // kernel part.
    const u8 *utail = static_cast<const u8 *>(from) + sizeof(*to);
    u8 chunk[32];
    for (unsigned int off = 0; off < SIGINFO_USER_SIZE - sizeof(*to); off += sizeof(chunk)) {
        if (_copy_from_user(chunk, utail + off, sizeof(chunk)))
            return -EFAULT;
        int err = siginfo_tail_check(to, chunk, sizeof(chunk));
        if (err)
            return err;
    }
    return 0;
}

// The restart function of a call that must not be restarted.
long restart_none(restart_block *) { return -EINTR; }

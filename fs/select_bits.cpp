// The arithmetic of select and poll that needs no task: bitmap checks and
// timer slack.
#include <morvu/poll.h>
#include <morvu/errno.h>

namespace {
constexpr u64 max_slack_ns = 100 * NSEC_PER_MSEC;
}

u64 select_slack_for(timespec64 remaining, bool realtime, int nice, u64 task_slack)
{
    if (realtime)
        return 0;
    u64 slack = 0;
    if (remaining.tv_sec >= 0) {
        // Slack is a thousandth of the wait, or a two-hundredth for niced tasks: 2 s at nice 0
        // gives 2 ms. Beyond long_wait the cap applies anyway, and taking it early keeps the
        // multiplication from overflowing.
        const long divisor = nice > 0 ? 200 : 1000;
        const s64 long_wait = nice > 0 ? 20 : 100;
        if (remaining.tv_sec > long_wait)
            slack = max_slack_ns;
        else
            slack = (u64)remaining.tv_sec * (NSEC_PER_SEC / divisor) + (u64)remaining.tv_nsec / divisor;
        if (slack > max_slack_ns)
            slack = max_slack_ns;
    }
    return slack > task_slack ? slack : task_slack;
}

int select_max_requested(unsigned n, const u32 *in, const u32 *out, const u32 *ex, const u32 *open_fds)
{
    if (!n)
        return 0;
    const unsigned words = (n + 31) / 32;
    int max = -1;
    for (unsigned w = words; w-- > 0;) {
        u32 set = in[w] | out[w] | ex[w];
        // Bits from n up are not requested: with n = 40, the second word is masked with 0xff.
        if (w == words - 1 && (n % 32))
            set &= (1u << (n % 32)) - 1;
        if (!set)
            continue;
        if (set & ~open_fds[w])
            return -EBADF;
        // The topmost word with a bit set fixes the maximum; lower words are still checked against
        // open_fds.
        if (max < 0)
            max = (int)(w * 32 + 31 - (unsigned)__builtin_clz(set));
    }
    return max + 1;
}

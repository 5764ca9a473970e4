// Arithmetic of the POSIX, CPU and interval timers that needs no kernel
// state: the timer hash, id allocation, catching a CPU timer up, alarm()
// rounding and alarm forwarding.
#include <morvu/posix-timers.h>
#include <morvu/alarmtimer.h>
#include <uapi/errno.h>

namespace {

bool sig_number_ok(int sig) { return sig >= 1 && sig <= 64; }

bool itimerval_half_ok(s32 sec, s32 usec) { return sec >= 0 && usec >= 0 && usec < (s32)USEC_PER_SEC; }

} // namespace

u32 posix_timer_hash_bucket(uintptr_t sig, int id)
{
    return ((u32)sig ^ (u32)id) * 0x61C88647u >> (32 - POSIX_TIMER_HASH_BITS);
}

int posix_timer_next_id(int *counter)
{
    int id = *counter;
    *counter = id == S32_MAX ? 0 : id + 1;
    return id;
}

u64 cpu_timer_catch_up(u64 expires, u64 interval, u64 now, s64 *overrun)
{
    if (!interval || expires > now)
        return expires;
    u64 incr = interval;
    u64 delta = now + incr - expires;
    int i = 0;
    // Doubling first keeps the loop logarithmic in the missed periods.
    for (; incr < delta - incr; i++)
        incr <<= 1;
    for (; i >= 0; incr >>= 1, i--) {
        if (delta < incr)
            continue;
        expires += incr;
        *overrun += 1LL << i;
        delta -= incr;
    }
    return expires;
}

unsigned alarm_round_seconds(s64 sec, long nsec)
{
    // A pending alarm never reads as none, and half a second rounds up.
    if ((!sec && nsec) || nsec >= 500000000)
        sec++;
    return (unsigned)sec;
}

u64 alarm_forward_expiry(ktime_t *expiry, ktime_t now, ktime_t interval, bool *warn)
{
    ktime_t delta = now - *expiry;
    if (delta < 0)
        return 0;
    u64 overrun = 1;
    if (delta >= interval) {
        if (interval <= 0) {
            *warn = true;
            return 0;
        }
        s64 n = delta / interval;
        *expiry += n * interval;
        if (*expiry > now)
            return (u64)n;
        overrun = (u64)n + 1;
    }
    *expiry = ktime_add_safe(*expiry, interval);
    return overrun;
}

int alarm_suspend_decision(bool have_alarm, ktime_t left)
{
    if (!have_alarm)
        return 0;
    if (left < 2 * NSEC_PER_SEC)
        return -EBUSY;
    return 1;
}

int sigevent_check(const sigevent_user *ev, bool thread_in_group)
{
    switch (ev->sigev_notify) {
    case SIGEV_SIGNAL | SIGEV_THREAD_ID:
        return thread_in_group && sig_number_ok(ev->sigev_signo) ? 0 : -EINVAL;
    case SIGEV_SIGNAL:
    case SIGEV_THREAD:
        return sig_number_ok(ev->sigev_signo) ? 0 : -EINVAL;
    case SIGEV_NONE:
        return 0;
    default:
        return -EINVAL;
    }
}

int itimerval_to_spec(const itimerval32 *v, itimerspec64 *out)
{
    if (!itimerval_half_ok(v->interval_sec, v->interval_usec) || !itimerval_half_ok(v->value_sec, v->value_usec))
        return -EINVAL;
    out->it_interval = {v->interval_sec, (s32)(v->interval_usec * NSEC_PER_USEC)};
    out->it_value = {v->value_sec, (s32)(v->value_usec * NSEC_PER_USEC)};
    return 0;
}

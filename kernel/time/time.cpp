// Unit conversions between jiffies, clock ticks and the time records, the
// copies of the user layouts, and the time, stime, gettimeofday,
// settimeofday and adjtimex system calls.
#include <morvu/time.h>
#include <morvu/jiffies.h>
#include <morvu/timex.h>
#include <morvu/timekeeping.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/cred.h>
#include <asm/vdso.h>
#include <morvu/sched.h>

// Converts times between jiffies, nanoseconds and seconds-plus-nanoseconds records, and moves
// those records to and from user memory. The system calls at the end build on both: they copy the
// caller's record in, turn it into a timespec64 or kernel_timex, and hand it to the timekeeping
// code. Setting the time asks settime_permission before anything is changed. The helpers keep no
// state of their own; what persists here is the time zone in sys_tz and a flag marking that a zone
// has been set once.
constinit tz_record sys_tz = {0, 0};

u32 jiffies_to_msecs(u32 j) { return j * (1000 / HZ); }
// The product is 32 bits wide and wraps: with a 10 ms tick, past 429,496 jiffies, about 71
// minutes.
u32 jiffies_to_usecs(u32 j) { return j * (u32)(USEC_PER_SEC / HZ); }

u32 __msecs_to_jiffies(u32 m) { return msecs_to_jiffies(m); }

u32 __usecs_to_jiffies(u32 u)
{
    if (u > MAX_JIFFY_OFFSET * (u32)(USEC_PER_SEC / HZ))
        return MAX_JIFFY_OFFSET;
    // Rounds up, so a short wait does not become zero: with a 10 ms tick, 1 us gives 1 jiffy and
    // 10,001 us give 2.
    return (u + (u32)(USEC_PER_SEC / HZ) - 1) / (u32)(USEC_PER_SEC / HZ);
}

u32 timespec64_to_jiffies(const timespec64 *ts)
{
    constexpr s64 max_sec = MAX_JIFFY_OFFSET / HZ;
    // Clamping on whole seconds keeps the multiplication by HZ in range; the nanoseconds are
    // dropped in that case.
    if (ts->tv_sec >= max_sec)
        return (u32)(max_sec * HZ);
    // A started tick counts in full: at 100 ticks a second, 1 s and 1 ns give 101. tv_nsec must
    // not be negative, as it is read as unsigned.
    return (u32)(ts->tv_sec * HZ) + (u32)(((u64)(u32)ts->tv_nsec + TICK_NSEC - 1) / TICK_NSEC);
}

void jiffies_to_timespec64(u32 j, timespec64 *out)
{
    // Widened before multiplying: with a 10 ms tick the product outgrows 32 bits from 430 jiffies
    // on.
    u64_divrem d = time_div_u64_rem((u64)j * TICK_NSEC, (u32)NSEC_PER_SEC);
    out->tv_sec = (s64)d.quot;
    out->tv_nsec = (s32)d.rem;
}

u64 jiffies64_to_nsecs(u64 j) { return j * TICK_NSEC; }
u64 jiffies64_to_msecs(u64 j) { return j * (1000 / HZ); }
// Rounds down, unlike the conversions from microseconds and timespec64 above.
u64 nsecs_to_jiffies64(u64 n) { return n / TICK_NSEC; }
u32 nsecs_to_jiffies(u64 n) { return (u32)nsecs_to_jiffies64(n); }
u64 nsec_to_user_ticks(u64 n) { return n / (NSEC_PER_SEC / USER_HZ); }

u64_divrem time_div_u64_rem(u64 n, u32 d)
{
    // A dividend that fits 32 bits needs no 64-bit division. d must not be zero on either path.
    if (!(n >> 32))
        return {(u32)n / d, (u32)n % d};
    return {n / d, (u32)(n % d)};
}

timespec64 ns_to_timespec64(s64 nsec)
{
    if (!nsec)
        return {0, 0};
    if (nsec > 0)
        return {nsec / NSEC_PER_SEC, (s32)(nsec % NSEC_PER_SEC)};
    // Nanoseconds are never negative: borrow from the seconds.
    u64 m = (u64)(-(nsec + 1));
    // Adding 1 before the negation keeps S64_MIN from overflowing. For -1 ns m is 0, giving {-1,
    // 999999999}; for -1,000,000,000 ns m is 999,999,999, giving {-1, 0}.
    return {-(s64)(m / NSEC_PER_SEC) - 1, (s32)(NSEC_PER_SEC - 1 - (s64)(m % NSEC_PER_SEC))};
}

old_kernel_timeval ns_to_kernel_old_timeval(s64 nsec)
{
    timespec64 ts = ns_to_timespec64(nsec);
    return {(s32)ts.tv_sec, ts.tv_nsec / (s32)NSEC_PER_USEC};
}

void set_normalized_timespec64(timespec64 *ts, s64 sec, s64 nsec)
{
    if (nsec >= NSEC_PER_SEC) {
        sec += nsec / NSEC_PER_SEC;
        nsec %= NSEC_PER_SEC;
    } else if (nsec < 0) {
        // Rounds up to the whole seconds needed to make nsec non-negative: -1 borrows one second
        // and leaves 999,999,999, while exactly -NSEC_PER_SEC borrows one and leaves 0.
        s64 borrow = (-nsec + NSEC_PER_SEC - 1) / NSEC_PER_SEC;
        sec -= borrow;
        nsec += borrow * NSEC_PER_SEC;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = (s32)nsec;
}

timespec64 timespec64_sum_clamped(timespec64 a, timespec64 b)
{
    // Added as unsigned, where wrapping is defined, so that the overflow can be detected
    // afterwards.
    s64 sec = (s64)((u64)a.tv_sec + (u64)b.tv_sec);
    s64 nsec = (s64)a.tv_nsec + b.tv_nsec;
    if (nsec >= NSEC_PER_SEC) {
        sec = (s64)((u64)sec + 1);
        nsec -= NSEC_PER_SEC;
    }
    // Tested after the carry, which can itself overflow. The test relies on both seconds being
    // non-negative: a negative one makes the sum smaller than the other operand and saturates the
    // result too.
    if (sec < a.tv_sec || sec < b.tv_sec)
        return {S64_MAX, 0};
    return {sec, (s32)nsec};
}

// Divides the magnitude and restores the sign, so the result truncates towards zero: -7 by 2 gives
// -3. div must be positive.
s64 __ktime_divns(ktime_t t, s64 div)
{
    bool neg = t < 0;
    u64 dclc = neg ? (u64)0 - (u64)t : (u64)t;
    u64 d = (u64)div;
    // Halves both numbers until the divisor fits 32 bits. The bits shifted out are lost, so the
    // quotient for such large divisors is approximate.
    while (d >> 32) {
        d >>= 1;
        dclc >>= 1;
    }
    u64 q = dclc / d;
    return neg ? -(s64)q : (s64)q;
}

s64 mktime64(u32 year0, u32 mon0, u32 day, u32 hour, u32 min, u32 sec)
{
    u32 mon = mon0, year = year0;
    // March is month 1, so that the leap day comes last.
    if ((int)(mon -= 2) <= 0) {
        // January arrives here as -1 and February as 0; they become months 11 and 12 of the year
        // before.
        mon += 12;
        year -= 1;
    }
    // 367 * mon / 12 yields the days of the preceding months, and the constant puts day 0 at 1
    // January 1970: year 1969, month 11, day 1 gives 814 + 718,685 - 719,499 = 0.
    s64 days = (s64)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) + (s64)year * 365 - 719499;
    return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

// User copies.

int get_timespec64(timespec64 *ts, const kernel_timespec __user *uts)
{
    kernel_timespec kts;
    if (_copy_from_user(&kts, uts, sizeof(kts)))
        return -EFAULT;
    ts->tv_sec = kts.tv_sec;
    // Keeps only the low word, so whatever the caller left in the upper half is ignored. The range
    // is not checked here.
    ts->tv_nsec = (s32)(u32)kts.tv_nsec;
    return 0;
}

int put_timespec64(const timespec64 *ts, kernel_timespec __user *uts)
{
    kernel_timespec kts = {ts->tv_sec, (s64)ts->tv_nsec};
    return _copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

int get_old_timespec32(timespec64 *ts, const old_timespec32 __user *uts)
{
    old_timespec32 t;
    if (_copy_from_user(&t, uts, sizeof(t)))
        return -EFAULT;
    ts->tv_sec = t.tv_sec;
    ts->tv_nsec = t.tv_nsec;
    return 0;
}

int put_old_timespec32(const timespec64 *ts, old_timespec32 __user *uts)
{
    // Seconds beyond 32 bits, from January 2038 on, are cut to their low word.
    old_timespec32 t = {(s32)ts->tv_sec, ts->tv_nsec};
    return _copy_to_user(uts, &t, sizeof(t)) ? -EFAULT : 0;
}

int get_itimerspec64(itimerspec64 *it, const kernel_itimerspec __user *uit)
{
    int ret = get_timespec64(&it->it_interval, &uit->it_interval);
    // If the second copy faults, the interval has already been written to *it.
    return ret ? ret : get_timespec64(&it->it_value, &uit->it_value);
}

int put_itimerspec64(const itimerspec64 *it, kernel_itimerspec __user *uit)
{
    int ret = put_timespec64(&it->it_interval, &uit->it_interval);
    return ret ? ret : put_timespec64(&it->it_value, &uit->it_value);
}

int get_old_itimerspec32(itimerspec64 *it, const old_itimerspec32 __user *uit)
{
    int ret = get_old_timespec32(&it->it_interval, &uit->it_interval);
    return ret ? ret : get_old_timespec32(&it->it_value, &uit->it_value);
}

int put_old_itimerspec32(const itimerspec64 *it, old_itimerspec32 __user *uit)
{
    int ret = put_old_timespec32(&it->it_interval, &uit->it_interval);
    return ret ? ret : put_old_timespec32(&it->it_value, &uit->it_value);
}

int timex32_from_user(kernel_timex *txc, const old_timex32 __user *utp)
{
    old_timex32 tx32;
    memset(txc, 0, sizeof(*txc));
    if (_copy_from_user(&tx32, utp, sizeof(tx32)))
        return -EFAULT;
    txc->modes = tx32.modes;
    txc->offset = tx32.offset;
    txc->freq = tx32.freq;
    txc->maxerror = tx32.maxerror;
    txc->esterror = tx32.esterror;
    txc->status = tx32.status;
    txc->constant = tx32.constant;
    txc->precision = tx32.precision;
    txc->tolerance = tx32.tolerance;
    txc->time.tv_sec = tx32.time.tv_sec;
    txc->time.tv_usec = tx32.time.tv_usec;
    txc->tick = tx32.tick;
    txc->ppsfreq = tx32.ppsfreq;
    txc->jitter = tx32.jitter;
    txc->shift = tx32.shift;
    txc->stabil = tx32.stabil;
    txc->jitcnt = tx32.jitcnt;
    txc->calcnt = tx32.calcnt;
    txc->errcnt = tx32.errcnt;
    txc->stbcnt = tx32.stbcnt;
    txc->tai = tx32.tai;
    return 0;
}

int timex32_to_user(old_timex32 __user *utp, const kernel_timex *txc)
{
    old_timex32 tx32;
    // Clears padding and unassigned fields too, so no stale stack bytes reach user memory.
    memset(&tx32, 0, sizeof(tx32));
    tx32.modes = txc->modes;
    tx32.offset = (s32)txc->offset;
    tx32.freq = (s32)txc->freq;
    tx32.maxerror = (s32)txc->maxerror;
    tx32.esterror = (s32)txc->esterror;
    tx32.status = txc->status;
    tx32.constant = (s32)txc->constant;
    tx32.precision = (s32)txc->precision;
    tx32.tolerance = (s32)txc->tolerance;
    tx32.time.tv_sec = (s32)txc->time.tv_sec;
    tx32.time.tv_usec = (s32)txc->time.tv_usec;
    tx32.tick = (s32)txc->tick;
    tx32.ppsfreq = (s32)txc->ppsfreq;
    tx32.jitter = (s32)txc->jitter;
    tx32.shift = txc->shift;
    tx32.stabil = (s32)txc->stabil;
    tx32.jitcnt = (s32)txc->jitcnt;
    tx32.calcnt = (s32)txc->calcnt;
    tx32.errcnt = (s32)txc->errcnt;
    tx32.stbcnt = (s32)txc->stbcnt;
    tx32.tai = txc->tai;
    return _copy_to_user(utp, &tx32, sizeof(tx32)) ? -EFAULT : 0;
}

// System calls.

// The value is delivered even when it looks like an error number.
long time_syscall(s32 __user *tloc)
{
    s32 s = (s32)ktime_get_real_seconds();
    if (tloc && _copy_to_user(tloc, &s, sizeof(s)))
        return -EFAULT;
    // Set only after the copy has succeeded, so that -EFAULT is still reported as an error.
    task_flag_set(get_current(), TIF_NOERROR_MASK);
    return s;
}

// A refused setting is reported, not taken for success.
long stime_syscall(const s32 __user *tptr)
{
    s32 secs;
    if (_copy_from_user(&secs, tptr, sizeof(secs)))
        return -EFAULT;
    timespec64 tv = {secs, 0};
    int err = settime_permission(&tv);
    if (err)
        return err;
    return do_settimeofday64(&tv);
}

long gettimeofday_syscall(old_timeval32 __user *tv, tz_record __user *tz)
{
    if (tv) {
        timespec64 ts;
        ktime_get_real_ts64(&ts);
        old_timeval32 t = {(s32)ts.tv_sec, ts.tv_nsec / (s32)NSEC_PER_USEC};
        if (_copy_to_user(tv, &t, sizeof(t)))
            return -EFAULT;
    }
    if (tz && _copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
        return -EFAULT;
    return 0;
}

// Either pointer may be null. The zone is stored before the clock is set, so it stays changed even
// if do_settimeofday64 then fails.
int settimeofday_common(const timespec64 *tv, const tz_record *tz)
{
    static bool tz_set_once;
    if (tv && !timespec64_valid_settod(tv))
        return -EINVAL;
    int err = settime_permission(tv);
    if (err)
        return err;
    if (tz) {
        if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60)
            return -EINVAL;
        sys_tz = *tz;
        vdso_data_update_tz();
        if (!tz_set_once) {
            // The first zone set uses up the flag even when a time comes with it; the warp happens
            // only if that first call carries no time.
            tz_set_once = true;
            if (!tv)
                timekeeping_warp_local_rtc();
        }
    }
    if (tv)
        return do_settimeofday64(tv);
    return 0;
}

long settimeofday_syscall(const old_timeval32 __user *tv, const tz_record __user *tz)
{
    timespec64 new_ts;
    tz_record new_tz;
    if (tv) {
        old_timeval32 t;
        if (_copy_from_user(&t, tv, sizeof(t)))
            return -EFAULT;
        // The bound also keeps the conversion below in 32 bits: at most 1,000,000 * 1000.
        if (t.tv_usec > (s32)USEC_PER_SEC || t.tv_usec < 0)
            return -EINVAL;
        new_ts.tv_sec = t.tv_sec;
        new_ts.tv_nsec = t.tv_usec * (s32)NSEC_PER_USEC;
    }
    // Both records are copied in before either is applied, so a fault changes nothing.
    if (tz && _copy_from_user(&new_tz, tz, sizeof(new_tz)))
        return -EFAULT;
    return settimeofday_common(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

long adjtimex_time32(old_timex32 __user *utp)
{
    kernel_timex txc;
    int err = timex32_from_user(&txc, utp);
    if (err)
        return err;
    int ret = adjtimex_apply(&txc);
    // The record is copied back even when adjtimex_apply returns an error. A fault here replaces
    // ret but does not undo what was applied.
    return timex32_to_user(utp, &txc) ? -EFAULT : ret;
}

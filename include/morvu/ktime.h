// Time values: signed 64-bit nanosecond counts (ktime_t) whose maximum
// means "never", and seconds-plus-nanoseconds records.
#pragma once
#include <morvu/types.h>

using ktime_t = s64;

constexpr s64 NSEC_PER_USEC = 1000;
constexpr s64 NSEC_PER_MSEC = 1000000;
constexpr s64 NSEC_PER_SEC = 1000000000;
constexpr s64 USEC_PER_SEC = 1000000;
constexpr s64 MSEC_PER_SEC = 1000;
constexpr ktime_t KTIME_MAX = S64_MAX;
// Seconds at and above which a time value saturates to KTIME_MAX.
constexpr s64 KTIME_SEC_MAX = KTIME_MAX / NSEC_PER_SEC;
// Largest wall time that still leaves thirty years of uptime before the
// monotonic nanosecond count overflows.
constexpr s64 TIME_SETTOD_SEC_MAX = KTIME_SEC_MAX - 30LL * 365 * 24 * 3600 - 1;
static_assert(TIME_SETTOD_SEC_MAX + 1 == 8277292036LL);

struct timespec64 {
    s64 tv_sec;
    s32 tv_nsec;
};

struct itimerspec64 {
    timespec64 it_interval;
    timespec64 it_value;
};

inline constexpr ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
    if (secs >= KTIME_SEC_MAX)
        return KTIME_MAX;
    return secs * NSEC_PER_SEC + (s64)nsecs;
}
inline constexpr ktime_t timespec64_to_ktime(timespec64 ts) { return ktime_set(ts.tv_sec, (unsigned long)ts.tv_nsec); }
inline constexpr s64 ktime_to_ns(ktime_t t) { return t; }
inline constexpr s64 timespec64_to_ns(const timespec64 *ts)
{
    if (ts->tv_sec >= KTIME_SEC_MAX)
        return KTIME_MAX;
    if (ts->tv_sec <= -KTIME_SEC_MAX)
        return -KTIME_MAX;
    return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}
inline constexpr bool timespec64_valid(const timespec64 *ts)
{
    return ts->tv_sec >= 0 && (u32)ts->tv_nsec < (u32)NSEC_PER_SEC;
}
inline constexpr bool timespec64_valid_settod(const timespec64 *ts)
{
    return timespec64_valid(ts) && ts->tv_sec <= TIME_SETTOD_SEC_MAX;
}
inline constexpr int timespec64_compare(const timespec64 *a, const timespec64 *b)
{
    if (a->tv_sec != b->tv_sec)
        return a->tv_sec < b->tv_sec ? -1 : 1;
    return a->tv_nsec - b->tv_nsec;
}

timespec64 ns_to_timespec64(s64 nsec);
void set_normalized_timespec64(timespec64 *ts, s64 sec, s64 nsec);
timespec64 timespec64_sum_clamped(timespec64 a, timespec64 b);
inline timespec64 timespec64_add(timespec64 a, timespec64 b)
{
    timespec64 r;
    set_normalized_timespec64(&r, a.tv_sec + b.tv_sec, (s64)a.tv_nsec + b.tv_nsec);
    return r;
}
inline timespec64 timespec64_sub(timespec64 a, timespec64 b)
{
    timespec64 r;
    set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, (s64)a.tv_nsec - b.tv_nsec);
    return r;
}

// a + b, or KTIME_MAX when the sum overflows.
// a + b, or KTIME_MAX when the sum leaves the positive range; in line.
inline ktime_t ktime_add_safe(ktime_t a, ktime_t b)
{
    ktime_t res = (ktime_t)((u64)a + (u64)b);
    if (res < 0 || res < a || res < b)
        res = KTIME_MAX;
    return res;
}
// t / div for a 64-bit divisor, rounding towards zero.
s64 __ktime_divns(ktime_t t, s64 div);

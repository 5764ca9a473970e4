// Time records in the two user layouts of this 32-bit system, the copies
// between them and the kernel forms, calendar conversions and the oldest
// time system calls.
#pragma once
#include <morvu/types.h>
#include <morvu/ktime.h>
#include <morvu/uaccess.h>

struct kernel_timex;

// User layouts, big-endian as the machine.
struct kernel_timespec {
    s64 tv_sec;
    s64 tv_nsec; // only the low 32 bits are read
};
static_assert(sizeof(kernel_timespec) == 16);
struct old_timespec32 {
    s32 tv_sec;
    s32 tv_nsec;
};
static_assert(sizeof(old_timespec32) == 8);
struct kernel_itimerspec {
    kernel_timespec it_interval;
    kernel_timespec it_value;
};
static_assert(sizeof(kernel_itimerspec) == 32);
struct old_itimerspec32 {
    old_timespec32 it_interval;
    old_timespec32 it_value;
};
static_assert(sizeof(old_itimerspec32) == 16);
struct old_timeval32 {
    s32 tv_sec;
    s32 tv_usec;
};
static_assert(sizeof(old_timeval32) == 8);
struct tz_record {
    s32 tz_minuteswest;
    s32 tz_dsttime;
};
static_assert(sizeof(tz_record) == 8);

// The 32-bit adjtimex record.
struct old_timex32 {
    u32 modes;
    s32 offset, freq, maxerror, esterror;
    s32 status, constant, precision, tolerance;
    old_timeval32 time;
    s32 tick, ppsfreq, jitter, shift, stabil;
    s32 jitcnt, calcnt, errcnt, stbcnt;
    s32 tai;
    s32 reserved[11];
};
static_assert(sizeof(old_timex32) == 128);

extern tz_record sys_tz;

// A 32-bit microsecond value of the 32-bit timeval.
struct old_kernel_timeval {
    s32 tv_sec;
    s32 tv_usec;
};
old_kernel_timeval ns_to_kernel_old_timeval(s64 nsec);

struct u64_divrem {
    u64 quot;
    u32 rem;
};
u64_divrem time_div_u64_rem(u64 n, u32 d);

s64 mktime64(u32 year, u32 mon, u32 day, u32 hour, u32 min, u32 sec);

// Seconds since 1970 plus an offset, broken down into Gregorian fields.
struct broken_down_time {
    s32 tm_sec;
    s32 tm_min;
    s32 tm_hour;
    s32 tm_mday;
    s32 tm_mon;  // 0-11
    s32 tm_year; // years since 1900
    s32 tm_wday; // 0 = Sunday
    s32 tm_yday; // 0-365
};
void time64_to_tm(s64 totalsecs, int offset, broken_down_time *result);

// Copies between user memory and the kernel forms: 0 or -EFAULT.
[[nodiscard]] int get_timespec64(timespec64 *ts, const kernel_timespec __user *uts);
[[nodiscard]] int put_timespec64(const timespec64 *ts, kernel_timespec __user *uts);
[[nodiscard]] int get_old_timespec32(timespec64 *ts, const old_timespec32 __user *uts);
[[nodiscard]] int put_old_timespec32(const timespec64 *ts, old_timespec32 __user *uts);
[[nodiscard]] int get_itimerspec64(itimerspec64 *it, const kernel_itimerspec __user *uit);
[[nodiscard]] int put_itimerspec64(const itimerspec64 *it, kernel_itimerspec __user *uit);
[[nodiscard]] int get_old_itimerspec32(itimerspec64 *it, const old_itimerspec32 __user *uit);
[[nodiscard]] int put_old_itimerspec32(const itimerspec64 *it, old_itimerspec32 __user *uit);
[[nodiscard]] int timex32_from_user(kernel_timex *txc, const old_timex32 __user *utp);
[[nodiscard]] int timex32_to_user(old_timex32 __user *utp, const kernel_timex *txc);

// Handlers of system calls 13, 25, 78, 79 and 124. time marks its return
// as a success so that a large value is not taken for an error.
long time_syscall(s32 __user *tloc);
long stime_syscall(const s32 __user *tptr);
long gettimeofday_syscall(old_timeval32 __user *tv, tz_record __user *tz);
long settimeofday_syscall(const old_timeval32 __user *tv, const tz_record __user *tz);
long adjtimex_time32(old_timex32 __user *utp);
[[nodiscard]] int settimeofday_common(const timespec64 *tv, const tz_record *tz);

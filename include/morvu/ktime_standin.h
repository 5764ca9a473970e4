// Wall-clock time until the time-keeping core lands: seconds and nanoseconds
// as the coarse real-time clock reports them.
#pragma once
#include <morvu/types.h>

struct timespec64 {
    s64 tv_sec;
    s32 tv_nsec;
};

void ktime_get_coarse_real_ts64(timespec64 *ts);

// Stand-in for the calendar time record and the seconds-to-calendar
// conversion until the time-keeping core exists.
#pragma once
#include <morvu/types.h>

struct rtc_time {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;  // 0-11
    int tm_year; // years since 1900
    int tm_wday;
    int tm_yday;
    int tm_isdst;
};

void time64_to_tm(s64 totalsecs, int offset, rtc_time *result);

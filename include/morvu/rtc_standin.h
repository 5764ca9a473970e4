// Stand-in for the real-time-clock class until it exists: its calendar
// record, and the synchronisation of a class device from NTP.
#pragma once
#include <morvu/types.h>
#include <morvu/ktime.h>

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

// Writes the system time into the class device that NTP synchronises;
// -ENODEV while there is none. On success the nanosecond target of the
// next attempt is stored.
int rtc_write_ntp_time(timespec64 now, unsigned long *target_nsec);

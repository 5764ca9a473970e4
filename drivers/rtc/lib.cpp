// The calendar library of the real-time clocks: month lengths, day of
// year, validation and the conversions between seconds since 1970 and the
// broken-down record. Pure computations: no locks, no allocation.
#include <morvu/rtc.h>
#include <morvu/time.h>
#include <morvu/math64.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

namespace {

constexpr unsigned char month_lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

constexpr unsigned short days_before_month[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr bool is_leap(s64 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Leap days up to the end of year x.
constexpr s64 leaps_thru_end_of(s64 x) { return x / 4 - x / 100 + x / 400; }

} // namespace

int rtc_month_days(unsigned int month, unsigned int year)
{
    return month_lengths[month] + (is_leap(year) && month == 1);
}

int rtc_year_days(unsigned int day, unsigned int month, unsigned int year)
{
    return days_before_month[is_leap(year)][month] + (int)day - 1;
}

int rtc_valid_tm(const rtc_calendar_time *tm)
{
    if ((u32)tm->year < 70 || (u32)tm->year > 2147483647u - 1900)
        return -EINVAL;
    if ((u32)tm->month > 11)
        return -EINVAL;
    if (tm->day < 1 || tm->day > rtc_month_days((u32)tm->month, (u32)tm->year + 1900))
        return -EINVAL;
    if ((u32)tm->hour > 23 || (u32)tm->minute > 59 || (u32)tm->second > 59)
        return -EINVAL;
    return 0;
}

s64 rtc_tm_to_time64(const rtc_calendar_time *tm)
{
    return mktime64((u32)tm->year + 1900, (u32)tm->month + 1, (u32)tm->day, (u32)tm->hour, (u32)tm->minute,
                    (u32)tm->second);
}

ktime_t rtc_tm_to_ktime(rtc_calendar_time tm)
{
    s64 secs = rtc_tm_to_time64(&tm);
    if (secs >= KTIME_SEC_MAX)
        return KTIME_MAX;
    return secs * NSEC_PER_SEC;
}

void rtc_time64_to_tm(s64 time, rtc_calendar_time *tm)
{
    s32 secs;
    s64 days = div_s64_rem(time, 86400, &secs);
    tm->weekday = (s32)((days + 4) % 7);

    s64 year = 1970 + days / 365;
    days -= (year - 1970) * 365 + leaps_thru_end_of(year - 1) - leaps_thru_end_of(1969);
    while (days < 0) {
        year -= 1;
        days += 365 + is_leap(year);
    }
    tm->year = (s32)(year - 1900);
    tm->yearday = (s32)days;

    int month = 0;
    for (; month < 11; month++) {
        s64 rest = days - rtc_month_days((unsigned int)month, (unsigned int)year);
        if (rest < 0)
            break;
        days = rest;
    }
    tm->month = month;
    tm->day = (s32)days + 1;

    tm->hour = secs / 3600;
    secs -= tm->hour * 3600;
    tm->minute = secs / 60;
    tm->second = secs - tm->minute * 60;
    tm->is_dst = 0;
}

rtc_calendar_time rtc_ktime_to_tm(ktime_t kt)
{
    timespec64 ts = ns_to_timespec64(kt);
    s64 secs = ts.tv_sec;
    if (ts.tv_nsec)
        secs++;
    rtc_calendar_time tm;
    rtc_time64_to_tm(secs, &tm);
    return tm;
}

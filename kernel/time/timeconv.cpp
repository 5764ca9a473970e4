// Seconds since 1970 to a broken-down Gregorian date and time.
#include <morvu/time.h>

namespace {
// Splits a second count into time of day, weekday, year and month, in that order. Each stage
// passes its leftover days to the next, and the division's remainder is first brought into one day
// so that negative times and offsets work.
constexpr s64 SECS_PER_HOUR = 3600;
constexpr s64 SECS_PER_DAY = 86400;

constexpr unsigned short days_before_month[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

inline bool is_leap(s64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

inline s64 floor_div(s64 a, s64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Leap days in the years 1 to y.
inline s64 leaps_thru_end_of(s64 y) { return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400); }
} // namespace

void time64_to_tm(s64 totalsecs, int offset, broken_down_time *result)
{
    s64 days = totalsecs / SECS_PER_DAY;
    s64 rem = totalsecs % SECS_PER_DAY;
    rem += offset;
    while (rem < 0) {
        rem += SECS_PER_DAY;
        days--;
    }
    while (rem >= SECS_PER_DAY) {
        rem -= SECS_PER_DAY;
        days++;
    }
    result->tm_hour = (s32)(rem / SECS_PER_HOUR);
    rem %= SECS_PER_HOUR;
    result->tm_min = (s32)(rem / 60);
    result->tm_sec = (s32)(rem % 60);

    // 1970-01-01 was a Thursday.
    s32 wday = (s32)((4 + days) % 7);
    // C++ remainders keep the dividend's sign: day -5 gives -1, which becomes 6, a Saturday.
    result->tm_wday = wday < 0 ? wday + 7 : wday;

    s64 y = 1970;
    while (days < 0 || days >= (is_leap(y) ? 366 : 365)) {
        s64 g = y + days / 365 - (days % 365 < 0);
        // Takes off the days from year y to the guess g. Day -1 guesses 1969, adds 365 back and
        // leaves 364, the last day of that year.
        days -= (g - y) * 365 + leaps_thru_end_of(g - 1) - leaps_thru_end_of(y - 1);
        y = g;
    }
    result->tm_year = (s32)(y - 1900);
    result->tm_yday = (s32)days;

    const unsigned short *ip = days_before_month[is_leap(y)];
    int m = 11;
    while (m > 0 && days < ip[m])
        m--;
    result->tm_mon = m;
    result->tm_mday = (s32)(days - ip[m] + 1);
}

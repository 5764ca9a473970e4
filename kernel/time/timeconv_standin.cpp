// Seconds since 1970 to calendar fields (proleptic Gregorian, UTC plus the
// given offset). Days are converted through the era-based civil calendar so
// that negative times work too.
#include <morvu/rtc_standin.h>

namespace {
s64 floor_div(s64 a, s64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
bool leap(s64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
} // namespace

void time64_to_tm(s64 totalsecs, int offset, rtc_time *result)
{
    s64 t = totalsecs + offset;
    s64 days = floor_div(t, 86400);
    s64 rem = t - days * 86400;
    result->tm_hour = static_cast<int>(rem / 3600);
    rem %= 3600;
    result->tm_min = static_cast<int>(rem / 60);
    result->tm_sec = static_cast<int>(rem % 60);
    // 1970-01-01 was a Thursday.
    s64 wday = (days + 4) % 7;
    result->tm_wday = static_cast<int>(wday < 0 ? wday + 7 : wday);

    const s64 z = days + 719468;
    const s64 era = floor_div(z, 146097);
    const s64 doe = z - era * 146097;
    const s64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const s64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const s64 mp = (5 * doy + 2) / 153;
    const s64 d = doy - (153 * mp + 2) / 5 + 1;
    const s64 m = mp < 10 ? mp + 3 : mp - 9;
    const s64 y = yoe + era * 400 + (m <= 2);
    result->tm_mday = static_cast<int>(d);
    result->tm_mon = static_cast<int>(m - 1);
    result->tm_year = static_cast<int>(y - 1900);
    static constexpr short before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    result->tm_yday = before[m - 1] + static_cast<int>(d) - 1 + ((m > 2 && leap(y)) ? 1 : 0);
    result->tm_isdst = 0;
}

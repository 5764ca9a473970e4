// The calendar library: conversions both ways, month and year days, the
// validation of records and the nanosecond forms.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/rtc.h>
#include <morvu/errno.h>

namespace {

// Checks the calendar conversions first against a few known instants and rule tables, then against
// each other over a long sweep. tm_of builds the records for the validation cases from a human
// date: it stores the year less 1900 and the month counted from 0, so tm_of(2024, 2, 29) gives
// year 124, month 1, day 29. It neither checks nor normalises its arguments, which lets impossible
// dates reach rtc_valid_tm unchanged. Weekday and yearday stay 0 there. The other tests fill their
// records through the library.
rtc_calendar_time tm_of(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    rtc_calendar_time tm = {};
    tm.year = year - 1900;
    tm.month = month - 1;
    tm.day = day;
    tm.hour = hour;
    tm.minute = minute;
    tm.second = second;
    return tm;
}

struct to_tm_case {
    s64 t;
    int year, month, day, hour, minute, second, weekday, yearday;
};

TEST(rtc_lib, breaks_down_seconds_across_leap_rules)
{
    const to_tm_case cases[] = {
        {0, 70, 0, 1, 0, 0, 0, 4, 0},
        {951782400, 100, 1, 29, 0, 0, 0, 2, 59},  // 2000 is a leap year
        {4107542400, 200, 2, 1, 0, 0, 0, 1, 59},  // 2100 is not
        {1735689599, 124, 11, 31, 23, 59, 59, 2, 365}, // last second of 2024
    };
    for (const auto &c : cases) {
        rtc_calendar_time tm;
        // The record starts as a non-zero pattern, so a field the conversion forgets to write,
        // is_dst included, fails its check instead of passing as a lucky zero.
        __builtin_memset(&tm, 0x55, sizeof(tm));
        rtc_time64_to_tm(c.t, &tm);
        SCOPED_TRACE(c.t);
        EXPECT_EQ(tm.year, c.year);
        EXPECT_EQ(tm.month, c.month);
        EXPECT_EQ(tm.day, c.day);
        EXPECT_EQ(tm.hour, c.hour);
        EXPECT_EQ(tm.minute, c.minute);
        EXPECT_EQ(tm.second, c.second);
        EXPECT_EQ(tm.weekday, c.weekday);
        EXPECT_EQ(tm.yearday, c.yearday);
        EXPECT_EQ(tm.is_dst, 0);
    }
}

TEST(rtc_lib, negative_partial_day_gives_negative_clock_fields)
{
    // -1 s truncates to day 0 with -1 s left: the date of 1970-01-01, the
    // time fields negative.
    rtc_calendar_time tm;
    // -3661 is -(3600 + 60 + 1): dividing by 86400 truncates to day 0, and the remainder splits
    // into -1 in each clock field.
    rtc_time64_to_tm(-3661, &tm);
    EXPECT_EQ(tm.year, 70);
    EXPECT_EQ(tm.day, 1);
    EXPECT_EQ(tm.hour, -1);
    EXPECT_EQ(tm.minute, -1);
    EXPECT_EQ(tm.second, -1);
}

TEST(rtc_lib, month_and_year_days)
{
    EXPECT_EQ(rtc_month_days(1, 2024), 29);
    EXPECT_EQ(rtc_month_days(1, 2023), 28);
    EXPECT_EQ(rtc_month_days(1, 1900), 28);
    EXPECT_EQ(rtc_month_days(1, 2000), 29);
    EXPECT_EQ(rtc_month_days(3, 2023), 30);
    EXPECT_EQ(rtc_year_days(31, 11, 2024), 365);
    EXPECT_EQ(rtc_year_days(31, 11, 2023), 364);
    // Months count from 0 and so does the result: 1 March 2024 has 31 + 29 = 60 days before it.
    EXPECT_EQ(rtc_year_days(1, 2, 2024), 60);
}

TEST(rtc_lib, validates_records)
{
    struct {
        rtc_calendar_time tm;
        int want;
    } cases[] = {
        {tm_of(2024, 4, 31), -EINVAL},
        {tm_of(2023, 2, 29), -EINVAL},
        {tm_of(2024, 2, 29), 0},
        {tm_of(1969, 12, 31, 23, 59, 59), -EINVAL},
        {tm_of(1970, 1, 1), 0},
        {tm_of(2024, 1, 1, -1), -EINVAL},
        {tm_of(2024, 1, 1, 0, 0, 60), -EINVAL},
        {tm_of(2024, 1, 1, 0, 60, 0), -EINVAL},
        {tm_of(2024, 1, 1, 24, 0, 0), -EINVAL},
        {tm_of(2024, 1, 0), -EINVAL},
        {tm_of(2024, 13, 1), -EINVAL},
        {tm_of(2024, 0, 1), -EINVAL}, // month -1
    };
    for (auto &c : cases) {
        // The trace prints the stored fields, so the case for 2024-04-31 shows as 124-3-31.
        SCOPED_TRACE(testing::Message() << c.tm.year << "-" << c.tm.month << "-" << c.tm.day << " " << c.tm.hour);
        EXPECT_EQ(rtc_valid_tm(&c.tm), c.want);
    }
    rtc_calendar_time last = tm_of(1970, 1, 1);
    // The largest year accepted: 2147481747 + 1900 is 2147483647, the top of a 32-bit int. One
    // more would overflow when the full year is formed.
    last.year = 2147481747;
    EXPECT_EQ(rtc_valid_tm(&last), 0);
    last.year++;
    EXPECT_EQ(rtc_valid_tm(&last), -EINVAL);
    last.year = -1;
    EXPECT_EQ(rtc_valid_tm(&last), -EINVAL);
}

TEST(rtc_lib, nanosecond_forms_saturate_and_round_up)
{
    rtc_calendar_time tm;
    // KTIME_MAX holds 9223372036 whole seconds, and saturation starts at that very second; one
    // second less still converts exactly.
    rtc_time64_to_tm(9223372036, &tm);
    EXPECT_EQ(rtc_tm_to_ktime(tm), KTIME_MAX);
    rtc_time64_to_tm(9223372035, &tm);
    EXPECT_EQ(rtc_tm_to_ktime(tm), 9223372035000000000LL);

    tm = rtc_ktime_to_tm(1500000000);
    EXPECT_EQ(tm.second, 2);
    EXPECT_EQ(tm.minute, 0);
    tm = rtc_ktime_to_tm(2000000000);
    EXPECT_EQ(tm.second, 2);
    tm = rtc_ktime_to_tm(2000000001);
    EXPECT_EQ(tm.second, 3);
}

TEST(rtc_lib, round_trips_every_day_and_second_shape)
{
    // Every day boundary and a spread of times of day up to 2^37 s.
    constexpr s64 limit = s64{1} << 37;
    // A step is a week plus 3601 s, so the time of day shifts by 1 h 0 min 1 s each turn.
    for (s64 t = 0; t <= limit; t += 86400 * 7 + 3601) {
        rtc_calendar_time tm;
        rtc_time64_to_tm(t, &tm);
        ASSERT_EQ(rtc_valid_tm(&tm), 0) << t;
        ASSERT_EQ(rtc_tm_to_time64(&tm), t);
        ASSERT_EQ(rtc_year_days((u32)tm.day, (u32)tm.month, (u32)tm.year + 1900), tm.yearday) << t;
    }
    for (s64 day = 0; day < 200 * 366; day++) {
        // Every day is visited, at a shifting second: day 11 gives 87109 % 86400 = 709.
        s64 t = day * 86400 + (day * 7919) % 86400;
        rtc_calendar_time tm;
        rtc_time64_to_tm(t, &tm);
        ASSERT_EQ(rtc_tm_to_time64(&tm), t);
        // Day 0 was a Thursday, 4 when Sunday is 0; day 3 gives 7 % 7 = 0, a Sunday.
        ASSERT_EQ(tm.weekday, (int)((day + 4) % 7));
    }
    rtc_calendar_time tm;
    // The sweep's odd step does not land on the limit, so it is tried by itself.
    rtc_time64_to_tm(limit, &tm);
    EXPECT_EQ(rtc_tm_to_time64(&tm), limit);
}

} // namespace

// Conversions between jiffies, clock ticks and time records, the two user
// layouts, calendar conversions both ways and the time counters.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam_pools.h"
#include <morvu/time.h>
#include <morvu/jiffies.h>
#include <morvu/timex.h>
#include <morvu/timecounter.h>

namespace {
// Checks the time conversions against fixed expected values, chosen mostly at the edges: rounding,
// saturation, sign, leap years and the wrap of 32-bit words. Most tests are tables or single calls
// without shared state. Two things outlive a call: the simulated user fault, which has to be
// cleared after use, and the fake counter, which the last test moves by hand before each reading.
// That test is one sequence, where every expected time builds on the reading before it.
TEST(time_conv, jiffies_and_milli_and_microseconds)
{
    // A jiffy is 10 ms and a part of one rounds up, so 11 ms gives 2. From 0x80000000, negative as
    // a signed 32-bit value, the result is the largest offset instead of a quotient.
    struct {
        u32 in, out;
    } ms[] = {{0, 0}, {1, 1}, {10, 1}, {11, 2}, {0x7fffffff, 214748365}, {0x80000000, MAX_JIFFY_OFFSET}};
    for (const auto &c : ms)
        EXPECT_EQ(__msecs_to_jiffies(c.in), c.out) << c.in;
    // The last value converted is 2^32 - 20000, which rounds up to 429495; one microsecond more
    // saturates.
    struct {
        u32 in, out;
    } us[] = {{0, 0}, {1, 1}, {10000, 1}, {10001, 2}, {4294947296u, 429495}, {4294947297u, MAX_JIFFY_OFFSET}};
    for (const auto &c : us)
        EXPECT_EQ(__usecs_to_jiffies(c.in), c.out) << c.in;
    EXPECT_EQ(jiffies_to_msecs(123), 1230u);
    EXPECT_EQ(jiffies_to_usecs(429496), 4294960000u);
    EXPECT_EQ(jiffies_to_usecs(430000), (u32)(430000ULL * 10000)) << "32 bits, wrapping";
    // This direction rounds down: one nanosecond short of 30 ms is still 2 jiffies.
    EXPECT_EQ(nsecs_to_jiffies(29999999), 2u);
    EXPECT_EQ(jiffies64_to_nsecs(0x100000000ULL), 0x100000000ULL * 10000000);
    EXPECT_EQ(nsec_to_user_ticks(1000000000), 100ULL);

    timespec64 ts = {0, 1};
    EXPECT_EQ(timespec64_to_jiffies(&ts), 1u);
    // The fraction rounds up to 100 whole jiffies, 1073741700 + 100, the same count as the full
    // second tested next.
    ts = {10737417, 999999999};
    EXPECT_EQ(timespec64_to_jiffies(&ts), 1073741800u);
    ts = {10737418, 0};
    EXPECT_EQ(timespec64_to_jiffies(&ts), 1073741800u);
    jiffies_to_timespec64(12345, &ts);
    EXPECT_EQ(ts.tv_sec, 123);
    EXPECT_EQ(ts.tv_nsec, 450000000);
}

// Seconds round towards minus infinity so that the nanoseconds stay within 0 to 999999999: -1 ns
// becomes second -1 plus 999999999. The S64_MIN row checks that this also holds at the far end of
// the range.
TEST(time_conv, nanoseconds_to_records_never_give_negative_nanoseconds)
{
    struct {
        s64 ns, sec;
        s32 nsec;
    } cases[] = {{0, 0, 0}, {-1, -1, 999999999}, {-1000000000, -1, 0}, {-1000000001, -2, 999999999},
                 {1500000000, 1, 500000000}, {S64_MIN, -9223372037, 145224192}};
    for (const auto &c : cases) {
        timespec64 ts = ns_to_timespec64(c.ns);
        EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
        EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
    }
    old_kernel_timeval tv = ns_to_kernel_old_timeval(-1);
    EXPECT_EQ(tv.tv_sec, -1);
    EXPECT_EQ(tv.tv_usec, 999999);
    timespec64 t;
    set_normalized_timespec64(&t, 5, -1);
    EXPECT_EQ(t.tv_sec, 4);
    EXPECT_EQ(t.tv_nsec, 999999999);
    set_normalized_timespec64(&t, 5, 3500000000LL);
    EXPECT_EQ(t.tv_sec, 8);
    EXPECT_EQ(t.tv_nsec, 500000000);
    // The seconds alone add up to exactly S64_MAX; the nanoseconds, 1100000000, carry one more.
    // The sum is then clamped, with its nanoseconds cleared.
    t = timespec64_sum_clamped({S64_MAX - 1, 600000000}, {1, 500000000});
    EXPECT_EQ(t.tv_sec, S64_MAX);
    EXPECT_EQ(t.tv_nsec, 0);
    EXPECT_EQ(ktime_add_safe(KTIME_MAX - 1, 2), KTIME_MAX);
    EXPECT_EQ(ktime_add_safe(5, 3), 8);
    // Division truncates towards zero, unlike the record conversions above: -42.86 gives -42, not
    // -43.
    EXPECT_EQ(__ktime_divns(-300, 7), -42);
    EXPECT_EQ(__ktime_divns(12LL << 33, 3LL << 33), 4) << "a divisor above 32 bits";
    u64_divrem d = time_div_u64_rem(0x100000005ULL, 3);
    EXPECT_EQ(d.quot, 0x100000005ULL / 3);
    EXPECT_EQ(d.rem, 0x100000005ULL % 3);
}

TEST(time_conv, calendar_to_seconds)
{
    EXPECT_EQ(mktime64(1970, 1, 1, 0, 0, 0), 0);
    // One second after the next case, 29 February 23:59:59: 2000 is a leap year although it
    // divides by 100.
    EXPECT_EQ(mktime64(2000, 3, 1, 0, 0, 0), 951868800);
    EXPECT_EQ(mktime64(2000, 2, 29, 23, 59, 59), 951868799);
    EXPECT_EQ(mktime64(2106, 2, 7, 6, 28, 16), 0x100000000LL);
}

// Expected fields use the calendar record's own bases: years count from 1900, months and days of
// the year from 0, and weekday 0 is Sunday. The offset is in seconds and is added before the
// split, so 86399 with offset 1 is already 2 January.
struct tm_case {
    s64 secs;
    int offset;
    s32 year, mon, mday, hour, min, sec, wday, yday;
};

TEST(time_conv, seconds_to_calendar)
{
    const tm_case cases[] = {
        {0, 0, 70, 0, 1, 0, 0, 0, 4, 0},
        {-1, 0, 69, 11, 31, 23, 59, 59, 3, 364},
        {86399, 1, 70, 0, 2, 0, 0, 0, 5, 1},
        {0, -1, 69, 11, 31, 23, 59, 59, 3, 364},
        {951782400, 0, 100, 1, 29, 0, 0, 0, 2, 59},     // 2000-02-29
        {978220800, 0, 100, 11, 31, 0, 0, 0, 0, 365},   // 2000-12-31
        {4107456000, 0, 200, 1, 28, 0, 0, 0, 0, 58},    // 2100-02-28
        {4107542400, 0, 200, 2, 1, 0, 0, 0, 1, 59},     // 2100-03-01
        {-62135596800, 0, -1899, 0, 1, 0, 0, 0, 1, 0},  // 0001-01-01
    };
    for (const auto &c : cases) {
        broken_down_time tm;
        time64_to_tm(c.secs, c.offset, &tm);
        EXPECT_EQ(tm.tm_year, c.year) << c.secs;
        EXPECT_EQ(tm.tm_mon, c.mon) << c.secs;
        EXPECT_EQ(tm.tm_mday, c.mday) << c.secs;
        EXPECT_EQ(tm.tm_hour, c.hour) << c.secs;
        EXPECT_EQ(tm.tm_min, c.min) << c.secs;
        EXPECT_EQ(tm.tm_sec, c.sec) << c.secs;
        EXPECT_EQ(tm.tm_wday, c.wday) << c.secs;
        EXPECT_EQ(tm.tm_yday, c.yday) << c.secs;
    }
    // Both directions agree over a span of days around the leap years.
    for (s64 day = -800; day < 50000; day += 7) {
        broken_down_time tm;
        time64_to_tm(day * 86400 + 3723, 0, &tm);
        // The time of day is 3723 s, or 01:02:03, three different numbers, so swapped fields would
        // show. The year and month are shifted back to the 1900-less, one-based form that mktime64
        // takes. The span runs from 1967 into 2106 and so includes 2100, which has no leap day.
        EXPECT_EQ(mktime64(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec),
                  day * 86400 + 3723);
    }
}

TEST(time_conv, user_layouts_widen_with_sign_and_fault)
{
    old_timex32 u;
    memset(&u, 0, sizeof(u));
    u.modes = 0x8001;
    u.offset = -5;
    u.freq = -65536;
    u.time.tv_sec = -2;
    u.tai = 37;
    // Nonzero beforehand, so the zero found after the copy back must have been written.
    u.reserved[3] = 77;
    kernel_timex k;
    ASSERT_EQ(timex32_from_user(&k, &u), 0);
    EXPECT_EQ(k.modes, 0x8001u);
    EXPECT_EQ(k.offset, -5);
    EXPECT_EQ(k.freq, -65536);
    EXPECT_EQ(k.time.tv_sec, -2);
    EXPECT_EQ(k.tai, 37);
    k.offset = 0x100000007LL; // narrowed to its low word
    ASSERT_EQ(timex32_to_user(&u, &k), 0);
    EXPECT_EQ(u.offset, 7);
    EXPECT_EQ(u.reserved[3], 0) << "reserved words are written as zero";

    kernel_timespec uts = {-3, 0x1234567800000005LL};
    timespec64 ts;
    ASSERT_EQ(get_timespec64(&ts, &uts), 0);
    EXPECT_EQ(ts.tv_sec, -3);
    EXPECT_EQ(ts.tv_nsec, 5) << "only the low word of the nanoseconds";
    ts = {-7, -1};
    ASSERT_EQ(put_timespec64(&ts, &uts), 0);
    EXPECT_EQ(uts.tv_nsec, -1) << "sign-extended";
    old_timespec32 u32ts = {-1, 9};
    ASSERT_EQ(get_old_timespec32(&ts, &u32ts), 0);
    EXPECT_EQ(ts.tv_sec, -1);
    ts = {0x100000002LL, 3};
    ASSERT_EQ(put_old_timespec32(&ts, &u32ts), 0);
    EXPECT_EQ(u32ts.tv_sec, 2);

    // The interval comes first; a fault in the value is still a fault.
    old_itimerspec32 uit[2];
    itimerspec64 it;
    // The fault sits on the second half of the record, so the interval before it can still be
    // read.
    seam_set_user_fault(&uit[0].it_value);
    EXPECT_EQ(get_old_itimerspec32(&it, &uit[0]), -14);
    EXPECT_EQ(timex32_from_user(&k, reinterpret_cast<old_timex32 *>(&uit[0])), -14);
    // The fault setting would otherwise stay in force for later user copies.
    seam_set_user_fault(nullptr);
}

u64 fake_counter;
u64 read_counter(const cycle_counter *) { return fake_counter; }

// Each step adds (cycles * 13 + frac) >> 2 and keeps the two bits shifted out as frac. One cycle
// gives 13, so 3 ns and frac 1; the next two give 26 + 1 = 27, so 6 ns and frac 3. Without the
// carried part the readings would drift behind the counter.
TEST(time_conv, time_counter_accumulates_and_converts_both_ways)
{
    // 24-bit counter, 3 ns and a quarter per cycle.
    const cycle_counter cc = {read_counter, (1ULL << 24) - 1, 13, 2};
    timecounter tc;
    fake_counter = 100;
    timecounter_init(&tc, &cc, 1000);
    fake_counter = 101;
    EXPECT_EQ(timecounter_read(&tc), 1003ULL);
    EXPECT_EQ(tc.frac, 1ULL);
    EXPECT_EQ(timecounter_read(&tc), 1003ULL) << "unchanged counter";
    EXPECT_EQ(tc.frac, 1ULL);
    fake_counter = 103;
    EXPECT_EQ(timecounter_read(&tc), 1009ULL);
    // Half the mask ahead still counts forwards; one more is in the past.
    u64 half = cc.mask >> 1;
    // The conversion measures from the last reading, 103, and leaves the counter's state alone.
    // Going forwards the kept fraction is added, going backwards it is subtracted.
    EXPECT_EQ(timecounter_cyc2time(&tc, (103 + half) & cc.mask), 1009 + ((half * 13 + tc.frac) >> 2));
    EXPECT_EQ(timecounter_cyc2time(&tc, (103 + half + 1) & cc.mask), 1009 - (((half + 1) * 13 - tc.frac) >> 2));
    // From 103 round to 3 is 16777116 cycles under the mask. Only the masked difference is seen,
    // so a full turn between two readings would go unnoticed.
    fake_counter = 3; // wraps
    EXPECT_EQ(timecounter_read(&tc), 1009 + ((((3 - 103) & cc.mask) * 13 + 3) >> 2));
}
} // namespace

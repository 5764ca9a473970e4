// The timer arithmetic: catching a CPU timer up, alarm forwarding and the
// suspend decision, alarm() rounding, timer ids and the timer hash.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/posix-timers.h>
#include <morvu/alarmtimer.h>

namespace {

// The doubling adds (late + interval) / interval intervals, except when
// that is exactly a power of two: then one fewer, so the timer lands on
// now and stays due for the next check.
u64 catch_up_by_division(u64 expires, u64 interval, u64 now, s64 *overrun)
{
    // A timer that is not yet due leaves the overrun count untouched as well.
    if (expires > now)
        return expires;
    // Adding one interval up front makes the division count the step that goes past now: 100, 3,
    // 1000 gives 903 / 3 = 301 steps and an expiry of 1003.
    u64 delta = now - expires + interval;
    u64 k = delta / interval;
    // For 1, 1, 2^20 the delta is 2^20, so k drops to 2^20 - 1 and the expiry equals now. The k >=
    // 2 test leaves out k = 1, a timer due exactly now, which still has to move one step.
    if (delta % interval == 0 && k >= 2 && (k & (k - 1)) == 0)
        k--;
    *overrun += (s64)k;
    return expires + k * interval;
}

TEST(posix_timers, cpu_timer_catch_up_adds_whole_intervals)
{
    struct {
        u64 expires, interval, now, want_exp;
        s64 want_overrun;
    } cases[] = {
        {100, 10, 50, 100, 0},    // not yet due: unchanged
        {100, 10, 100, 110, 1},   // due exactly: one step
        {100, 10, 109, 110, 1},
        {100, 10, 110, 110, 1},   // late by one interval: lands on now
        {100, 10, 111, 120, 2},
        {100, 3, 1000, 1003, 301},
        {100, 0, 1000, 100, 0},   // one-shot: never moved
        {1, 1, 1u << 20, 1u << 20, (1 << 20) - 1},
    };
    for (const auto &c : cases) {
        s64 ov = 0;
        EXPECT_EQ(cpu_timer_catch_up(c.expires, c.interval, c.now, &ov), c.want_exp) << c.expires << " " << c.now;
        EXPECT_EQ(ov, c.want_overrun) << c.expires << " " << c.now;
    }
    // The interval starts at 1 because the division model cannot take 0; the one-shot case is in
    // the table above. The times 0 and 7 fall before the expiry of 13, so the unchanged path is
    // compared too.
    for (u64 interval = 1; interval < 40; interval += 3)
        for (u64 now = 0; now < 500; now += 7) {
            // Starting both counts at 5 shows that the overrun is added to and not overwritten.
            s64 a = 5, b = 5;
            EXPECT_EQ(cpu_timer_catch_up(13, interval, now, &a), catch_up_by_division(13, interval, now, &b));
            EXPECT_EQ(a, b) << interval << " " << now;
        }
}

TEST(posix_timers, alarm_forward_counts_intervals)
{
    // The new expiry has to lie past now, unlike the CPU timer, which may land on it. For 135 the
    // 35 late holds three intervals, which reaches only 130, so a fourth is added and counted.
    struct {
        ktime_t expiry, now, interval, want_expiry;
        u64 want;
    } cases[] = {
        {100, 99, 10, 100, 0},  // before the expiry: nothing
        {100, 100, 10, 110, 1}, // at the expiry: one interval
        {100, 105, 10, 110, 1},
        {100, 110, 10, 120, 2}, // landing on a multiple counts it too
        {100, 135, 10, 140, 4},
        {KTIME_MAX - 5, KTIME_MAX - 5, 10, KTIME_MAX, 1}, // the last step saturates
    };
    for (const auto &c : cases) {
        ktime_t e = c.expiry;
        bool warn = false;
        EXPECT_EQ(alarm_forward_expiry(&e, c.now, c.interval, &warn), c.want) << c.expiry << " " << c.now;
        EXPECT_EQ(e, c.want_expiry) << c.expiry << " " << c.now;
        EXPECT_FALSE(warn);
    }
    ktime_t e = 100;
    bool warn = false;
    // The expiry is long past here, yet the bad interval returns 0 and leaves it where it was.
    EXPECT_EQ(alarm_forward_expiry(&e, 200, -5, &warn), 0u);
    EXPECT_TRUE(warn) << "a negative interval warns";
    EXPECT_EQ(e, 100);
}

TEST(posix_timers, suspend_is_refused_close_to_an_alarm)
{
    // The flag decides first: without an alarm the 0 ns left does not refuse the suspend.
    EXPECT_EQ(alarm_suspend_decision(false, 0), 0);
    // One nanosecond short of the two-second limit; exactly two seconds is enough. An overdue
    // alarm, with negative time left, refuses as well.
    EXPECT_EQ(alarm_suspend_decision(true, 1999999999), -EBUSY);
    EXPECT_EQ(alarm_suspend_decision(true, -1), -EBUSY);
    EXPECT_EQ(alarm_suspend_decision(true, 2000000000), 1);
}

TEST(posix_timers, alarm_rounds_the_time_left)
{
    // Half a second and more rounds up, less rounds down, except that a remainder under one second
    // becomes 1, because alarm() returns 0 for no pending alarm.
    struct {
        s64 sec;
        long nsec;
        unsigned want;
    } cases[] = {
        {5, 400000000, 5}, // 5.4 s
        {5, 600000000, 6}, // 5.6 s
        {5, 500000000, 6},
        {0, 200000000, 1}, // a pending alarm never reads as none
        {0, 1, 1},
        {0, 0, 0},
        {7, 0, 7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(alarm_round_seconds(c.sec, c.nsec), c.want) << c.sec << "." << c.nsec;
}

TEST(posix_timers, ids_wrap_and_the_hash_is_the_golden_ratio_top_bits)
{
    // The call returns the old counter and stores the next, so starting one below the maximum
    // shows both the last valid id and the wrap.
    int counter = S32_MAX - 1;
    EXPECT_EQ(posix_timer_next_id(&counter), S32_MAX - 1);
    EXPECT_EQ(posix_timer_next_id(&counter), S32_MAX);
    EXPECT_EQ(counter, 0) << "wraps to 0 after 2^31 - 1";
    EXPECT_EQ(posix_timer_next_id(&counter), 0);
    EXPECT_EQ(counter, 1);
    struct {
        u32 sig;
        int id;
    } keys[] = {{0, 0}, {0x1000, 3}, {0xc0123450u, 7}, {0xffffffffu, 0x7fffffff}};
    for (const auto &k : keys) {
        // The product is formed in 64 bits and cut to its low 32; the shift by 23 keeps the top
        // nine, hence 512 buckets. For 0x1000 and 3 the key is 0x1003, the low word 0xadbe02d5 and
        // the bucket 347.
        u32 want = (u32)(((u64)(k.sig ^ (u32)k.id) * 0x61C88647u) & 0xffffffffu) >> 23;
        EXPECT_EQ(posix_timer_hash_bucket(k.sig, k.id), want);
        EXPECT_LT(posix_timer_hash_bucket(k.sig, k.id), 512u);
    }
}

TEST(posix_timers, sigevent_and_itimerval_checks)
{
    // Signals 1 to 64 are valid, and SIGEV_NONE accepts 0 because it sends none. The group flag
    // matters only for the thread-directed form, which needs both a valid signal and a thread of
    // the caller's own process.
    struct {
        int notify, signo;
        bool in_group;
        int want;
    } evs[] = {
        {SIGEV_SIGNAL, 14, false, 0},  {SIGEV_SIGNAL, 0, false, -EINVAL}, {SIGEV_SIGNAL, 65, false, -EINVAL},
        {SIGEV_SIGNAL, 64, false, 0},  {SIGEV_THREAD, 1, false, 0},       {SIGEV_NONE, 0, false, 0},
        {SIGEV_SIGNAL | SIGEV_THREAD_ID, 10, true, 0},
        {SIGEV_SIGNAL | SIGEV_THREAD_ID, 10, false, -EINVAL}, // another process's thread
        {SIGEV_SIGNAL | SIGEV_THREAD_ID, 99, true, -EINVAL},  {7, 10, true, -EINVAL},
    };
    for (const auto &c : evs) {
        sigevent_user ev = {};
        ev.sigev_notify = c.notify;
        ev.sigev_signo = c.signo;
        EXPECT_EQ(sigevent_check(&ev, c.in_group), c.want) << c.notify << " " << c.signo;
    }
    // The interval comes first and the value second, each as seconds and microseconds. Either half
    // can refuse the whole, even when the other is valid.
    struct {
        itimerval32 v;
        int want;
        s32 value_nsec;
    } vals[] = {
        {{0, 0, 1, 999999}, 0, 999999000}, {{0, 0, 0, 1000000}, -EINVAL, 0}, {{0, -1, 0, 0}, -EINVAL, 0},
        {{-1, 0, 0, 0}, -EINVAL, 0},       {{0, 0, -1, 5}, -EINVAL, 0},       {{2, 500000, 0, 1}, 0, 1000},
    };
    for (const auto &c : vals) {
        itimerspec64 out = {};
        EXPECT_EQ(itimerval_to_spec(&c.v, &out), c.want) << c.v.value_usec;
        // On a refusal the expected nanoseconds are only filler, so the output is not checked.
        if (!c.want) {
            EXPECT_EQ(out.it_value.tv_nsec, c.value_nsec);
        }
    }
}

TEST(posix_timers, cpu_clock_ids)
{
    // The pid is stored inverted above three low bits: ~0 shifted left by 3 is -8, and
    // CPUCLOCK_PROF adds nothing to it.
    EXPECT_EQ(make_process_cpuclock(0, CPUCLOCK_PROF), -8);
    EXPECT_EQ(cpuclock_pid(make_thread_cpuclock(1234, CPUCLOCK_VIRT)), 1234);
    EXPECT_TRUE(cpuclock_perthread(make_thread_cpuclock(1234, CPUCLOCK_VIRT)));
    EXPECT_FALSE(cpuclock_perthread(make_process_cpuclock(1234, CPUCLOCK_VIRT)));
    EXPECT_EQ(cpuclock_which(make_process_cpuclock(99, CPUCLOCK_SCHED)), CPUCLOCK_SCHED);
    // A descriptor uses the same inverted layout, with CLOCKFD in the low bits. The shift is done
    // unsigned because the inverted value would be negative as an int.
    EXPECT_EQ(clockfd_to_fd((s32)((u32)~5u << 3) | CLOCKFD), 5);
}

} // namespace

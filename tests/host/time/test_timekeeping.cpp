// Timekeeping on a fake 400 MHz time base: accumulation, the fast readers,
// setting the clock, NTP steering, leap seconds and suspend.
#include <gtest/gtest.h>
#include <string>
#include "time/time_world.h"
#include <morvu/timex.h>
#include <morvu/notifier.h>
#include <morvu/seq_file.h>
#include <morvu/time.h>
#include "../../../kernel/time/timekeeping_internal.h"

namespace {
constexpr u64 TICK_CYCLES = 4000000; // 10 ms at 400 MHz

// A timekeeper bound to the fake time base, nothing else running; again
// from the start when called again.
void bare_timekeeper()
{
    static bool booted;
    if (!booted)
        tw::boot(false);
    booted = true;
    timekeeping_boot_init();
    timekeeping_switch_clock(&tw::timebase);
}

struct reading {
    ktime_t mono, raw;
    timespec64 real;
};

reading read_all()
{
    reading r;
    r.mono = ktime_get();
    r.raw = ktime_get_raw();
    ktime_get_real_ts64(&r.real);
    return r;
}

TEST(timekeeping, ten_ticks_at_once_equal_ten_single_steps)
{
    in_child([]() -> const char * {
        bare_timekeeper();
        tw::cycles += 10 * TICK_CYCLES;
        timekeeping_tick_update(); // chunks of 8 and 2
        reading once = read_all();

        bare_timekeeper();
        for (int i = 0; i < 10; i++) {
            tw::cycles += TICK_CYCLES;
            timekeeping_tick_update();
        }
        reading steps = read_all();
        TW_EXPECT_EQ(once.mono, 100000000LL);
        TW_EXPECT_EQ(steps.mono, once.mono);
        TW_EXPECT_EQ(steps.raw, once.raw);
        TW_EXPECT_EQ(steps.real.tv_sec, once.real.tv_sec);
        TW_EXPECT_EQ(steps.real.tv_nsec, once.real.tv_nsec);
        // Less than a tick is left for the next one, but reads see it.
        tw::cycles += TICK_CYCLES - 1;
        timekeeping_tick_update();
        TW_EXPECT_EQ(ktime_get(), 109999997LL);
        return nullptr;
    });
}

// Single ticks across second boundaries: the raw clock folds its whole
// seconds as the monotonic one does, with nothing lost at the fold.
TEST(timekeeping, single_ticks_fold_the_raw_clock_into_whole_seconds)
{
    in_child([]() -> const char * {
        bare_timekeeper();
        for (int i = 0; i < 250; i++) {
            tw::cycles += TICK_CYCLES;
            timekeeping_tick_update();
        }
        const clock_read_base &raw = timekeeper_live.tkr_raw;
        TW_EXPECT_EQ(timekeeper_live.raw_sec, 2u);
        TW_EXPECT_EQ(raw.xtime_nsec >> raw.shift, 500000000u);
        TW_EXPECT_EQ(ktime_get_raw(), 2500000000LL);
        TW_EXPECT_EQ(ktime_get(), 2500000000LL);
        return nullptr;
    });
}

bool hook_ran;
u64 nested_read;

void publish_inside_read()
{
    hook_ran = true;
    tw::cycles += TICK_CYCLES;
    timekeeping_tick_update();
}

int read_fast_while_publishing(notifier_entry *, unsigned long, void *)
{
    nested_read = ktime_get_mono_fast_ns();
    return 0;
}

TEST(timekeeping, fast_reads_stay_consistent_across_a_publish)
{
    in_child([]() -> const char * {
        bare_timekeeper();
        tw::cycles += 3 * TICK_CYCLES;
        timekeeping_tick_update();
        // A publish that lands inside the fast reader's clock read: the
        // reader retries on the new copy.
        tw::read_hook = publish_inside_read;
        u64 t = ktime_get_mono_fast_ns();
        TW_EXPECT(hook_ran);
        TW_EXPECT_EQ(t, 40000000ULL);
        TW_EXPECT_EQ((u64)ktime_get(), t);

        // A reader inside the write section itself does not wait.
        static notifier_entry nb = {read_fast_while_publishing, nullptr, 0};
        TW_EXPECT_EQ(pvclock_gtod_register_notifier(&nb), 0);
        tw::cycles += TICK_CYCLES;
        timekeeping_tick_update();
        TW_EXPECT_EQ(nested_read, 50000000ULL);
        TW_EXPECT_EQ(pvclock_gtod_unregister_notifier(&nb), 0);
        return nullptr;
    });
}

struct settod_case {
    s64 sec;
    s32 nsec;
    int result;
};

TEST(timekeeping, setting_the_wall_clock)
{
    in_child([]() -> const char * {
        bare_timekeeper();
        tw::cycles += 100 * 100 * TICK_CYCLES; // up 100 s
        timekeeping_tick_update();
        const settod_case cases[] = {
            {0, 0, -22},                    // before boot
            {10, 0, -22},                   // 10 s after 1970, up 100 s
            {8277292036LL, 0, -22},         // no room left for uptime
            {1700000000, 1000000000, -22},  // nanoseconds out of range
            {1700000000, -1, -22},
            {8277292035LL, 0, 0},
            {1700000000, 5, 0},
        };
        for (const auto &c : cases) {
            timespec64 ts = {c.sec, c.nsec};
            TW_EXPECT_EQ(do_settimeofday64(&ts), c.result);
        }
        TW_EXPECT_EQ(ktime_get_real_seconds(), 1700000000LL);
        TW_EXPECT_EQ(ktime_get(), 100 * NSEC_PER_SEC);
        ktime_t real = ktime_get_real();
        TW_EXPECT_EQ(real, 1700000000LL * NSEC_PER_SEC + 5);
        tw::cycles += TICK_CYCLES;
        timekeeping_tick_update();
        TW_EXPECT_EQ(ktime_get_real(), real + 10000000);
        timespec64 boot;
        getboottime64(&boot);
        TW_EXPECT_EQ(boot.tv_sec, 1700000000LL - 100);
        return nullptr;
    });
}

// Seconds that sum to the largest value, with nanoseconds that carry one
// more: refused, not wrapped.
TEST(timekeeping, an_offset_whose_nanoseconds_carry_past_the_largest_second_is_refused)
{
    in_child([]() -> const char * {
        bare_timekeeper();
        timespec64 now = {1700000000, 600000000};
        TW_EXPECT_EQ(do_settimeofday64(&now), 0);
        timespec64 carry = {S64_MAX - 1700000000, 500000000};
        TW_EXPECT_EQ(timekeeping_add_offset(&carry), -22);
        timespec64 t;
        ktime_get_real_ts64(&t);
        TW_EXPECT_EQ(t.tv_sec, 1700000000LL);
        return nullptr;
    });
}

TEST(timekeeping, offsets_that_overflow_are_refused)
{
    in_child([]() -> const char * {
        bare_timekeeper();
        timespec64 now = {1700000000, 0};
        TW_EXPECT_EQ(do_settimeofday64(&now), 0);
        timespec64 huge = {S64_MAX, 0};
        TW_EXPECT_EQ(timekeeping_add_offset(&huge), -22);
        timespec64 bad = {1, 1000000000};
        TW_EXPECT_EQ(timekeeping_add_offset(&bad), -22);
        timespec64 fwd = {60, 500000000};
        TW_EXPECT_EQ(timekeeping_add_offset(&fwd), 0);
        timespec64 t;
        ktime_get_real_ts64(&t);
        TW_EXPECT_EQ(t.tv_sec, 1700000060LL);
        TW_EXPECT_EQ(t.tv_nsec, 500000000);
        return nullptr;
    });
}

TEST(timekeeping, ntp_tick_length_steers_the_clock)
{
    in_child([]() -> const char * {
        bare_timekeeper();
        kernel_timex tx;
        memset(&tx, 0, sizeof(tx));
        tx.modes = TXM_TICK;
        tx.tick = 8999;
        TW_EXPECT_EQ(adjtimex_apply(&tx), -22);
        tx.tick = 11000;
        TW_EXPECT(adjtimex_apply(&tx) >= 0);
        ktime_t start = ktime_get();
        for (int i = 0; i < 100; i++) {
            tw::cycles += TICK_CYCLES;
            timekeeping_tick_update();
        }
        // 10 % fast: 1.1 s in one second of the counter, to a few ns.
        s64 ran = ktime_get() - start;
        TW_EXPECT(ran > 1100000000LL - 1000 && ran < 1100000000LL + 1000);
        return nullptr;
    });
}

TEST(timekeeping, inserted_leap_second_end_to_end)
{
    in_child([]() -> const char * {
        bare_timekeeper();
        // 23:59:58.5 UTC, 2023-11-14.
        timespec64 ts = {1700006398, 500000000};
        TW_EXPECT_EQ(do_settimeofday64(&ts), 0);
        kernel_timex tx;
        memset(&tx, 0, sizeof(tx));
        tx.modes = TXM_STATUS | TXM_MAXERROR;
        tx.status = NTP_ST_PLL | NTP_ST_INS;
        TW_EXPECT_EQ(adjtimex_apply(&tx), NTP_STATE_OK);
        s32 tai_before = tx.tai;
        seam_log_clear();

        int states_seen[6] = {};
        s64 secs_at_oop = -1;
        for (int i = 0; i < 300; i++) { // three seconds of ticks
            tw::cycles += TICK_CYCLES;
            timekeeping_tick_update();
            memset(&tx, 0, sizeof(tx));
            int st = adjtimex_apply(&tx);
            TW_EXPECT(st >= 0 && st <= 5);
            states_seen[st]++;
            if (st == NTP_STATE_OOP)
                secs_at_oop = tx.time.tv_sec;
        }
        TW_EXPECT(std::string(seam_log()).find("Clock: inserting leap second 23:59:60 UTC\n") != std::string::npos);
        TW_EXPECT_EQ(states_seen[NTP_STATE_OOP], 100); // the whole repeated second
        TW_EXPECT_EQ(secs_at_oop, 1700006399LL);
        TW_EXPECT_EQ(tx.tai, tai_before + 1);
        // 3 s of counter, one second repeated: 23:59:58.5 + 2 s.
        TW_EXPECT_EQ(ktime_get_real_seconds(), 1700006400LL);
        TW_EXPECT_EQ(ktime_get_clocktai() - ktime_get_real(), (s64)(tai_before + 1) * NSEC_PER_SEC);
        return nullptr;
    });
}

// The tick copies into the live record and the fast readers' copies only
// what it changes: after every kind of tick (one interval, a catch-up in
// chunks, a steered mult, a leap second, a clock set between ticks) the
// records are the same.
TEST(timekeeping, each_tick_leaves_the_live_record_equal_to_the_working_copy)
{
    in_child([]() -> const char * {
        bare_timekeeper();
        int differing = 0, fast_differing = 0;
        auto same_base = [](const clock_read_base &a, const clock_read_base &b) {
            return a.clock == b.clock && a.mask == b.mask && a.cycle_last == b.cycle_last && a.mult == b.mult &&
                   a.shift == b.shift && a.xtime_nsec == b.xtime_nsec && a.base == b.base &&
                   a.base_real == b.base_real;
        };
        // Ticks that folded a wall or raw second, or borrowed one back.
        int folded = 0, raw_folded = 0, borrowed = 0;
        // An accumulation (update) after the clock ran the given cycles.
        auto accumulate = [&](u64 cycles, auto update) {
            tw::cycles += cycles;
            const u64 sec = timekeeper_live.xtime_sec, raw = timekeeper_live.raw_sec;
            const u32 skip = timekeeper_live.skip_second_overflow;
            update();
            folded += timekeeper_work.xtime_sec > sec;
            raw_folded += timekeeper_work.raw_sec != raw;
            borrowed += timekeeper_work.skip_second_overflow && !skip;
            if (memcmp(&timekeeper_live, &timekeeper_work, sizeof(timekeeper_state)) != 0)
                differing++;
            // The fast readers' copies, both of each pair, are the read bases.
            for (int i = 0; i < 2; i++)
                if (!same_base(fast_mono_copies.base[i], timekeeper_live.tkr_mono) ||
                    !same_base(fast_raw_copies.base[i], timekeeper_live.tkr_raw))
                    fast_differing++;
        };
        auto tick = [&](u64 cycles) { accumulate(cycles, [] { timekeeping_tick_update(); }); };
        tick(TICK_CYCLES);
        tick(TICK_CYCLES + TICK_CYCLES / 3);
        tick(37 * TICK_CYCLES + 5);
        kernel_timex tx;
        memset(&tx, 0, sizeof(tx));
        tx.modes = TXM_TICK;
        tx.tick = 10500;
        TW_EXPECT(adjtimex_apply(&tx) >= 0);
        for (int i = 0; i < 20; i++)
            tick(TICK_CYCLES);
        // A longer tick steered in half a tick past a whole second takes
        // more than the second's nanoseconds: a second is borrowed back.
        timespec64 whole = {1700000000, 0};
        TW_EXPECT_EQ(do_settimeofday64(&whole), 0);
        tx.modes = TXM_TICK;
        tx.tick = 10600;
        int rc = -1;
        accumulate(TICK_CYCLES / 2, [&] { rc = adjtimex_apply(&tx); });
        TW_EXPECT(rc >= 0);
        for (int i = 0; i < 3; i++)
            tick(TICK_CYCLES);
        // 23:59:58.5 UTC with a leap second to insert at midnight.
        timespec64 ts = {1700006398, 500000000};
        TW_EXPECT_EQ(do_settimeofday64(&ts), 0);
        memset(&tx, 0, sizeof(tx));
        tx.modes = TXM_STATUS | TXM_MAXERROR;
        tx.status = NTP_ST_PLL | NTP_ST_INS;
        TW_EXPECT_EQ(adjtimex_apply(&tx), NTP_STATE_OK);
        s32 tai_before = timekeeper_live.tai_offset;
        for (int i = 0; i < 300; i++)
            tick(TICK_CYCLES);
        TW_EXPECT_EQ(timekeeper_live.tai_offset, tai_before + 1); // the leap second was taken
        TW_EXPECT_EQ(differing, 0);
        TW_EXPECT_EQ(fast_differing, 0);
        TW_EXPECT(folded > 0 && raw_folded > 0);
        TW_EXPECT(borrowed > 0);
        return nullptr;
    });
}

TEST(timekeeping, resume_injects_the_nonstop_clock_s_sleep)
{
    in_child([]() -> const char * {
        tw::boot();
        tw::advance_ns(50000000);
        tw::timebase.flags |= CS_FLAG_NONSTOP;
        clocksource_pick_suspend_clock(false);
        seam_persistent_clock = {0, 0};
        ktime_t mono = ktime_get();
        TW_EXPECT_EQ(timekeeping_suspend_hook(), 0);
        TW_EXPECT_EQ(ktime_get_mono_fast_ns(), (u64)mono); // frozen while suspended
        tw::cycles += 5ULL * tw::TB_FREQ;                  // 5 s asleep
        timekeeping_resume_hook();
        TW_EXPECT_EQ(ktime_get_boottime() - ktime_get(), 5 * NSEC_PER_SEC);
        TW_EXPECT_EQ(ktime_get(), mono);
        char buf[512];
        seq_file m = {buf, sizeof(buf), 0};
        sleep_time_show(&m, nullptr);
        buf[m.count] = 0;
        TW_EXPECT(tw::streq(buf, "      time (secs)        count\n"
                                 "------------------------------\n"
                                 "         4 - 8             1\n"));
        timespec64 zero = {0, 0};
        sleep_histogram_add(&zero);
        m.count = 0;
        sleep_time_show(&m, nullptr);
        buf[m.count] = 0;
        TW_EXPECT(std::string(buf).find("         0 - 1             1\n") != std::string::npos);
        return nullptr;
    });
}
} // namespace

namespace {
TEST(time_syscalls, set_and_get_the_wall_clock_and_zone)
{
    in_child([]() -> const char * {
        bare_timekeeper();
        tw::cycles += 100 * TICK_CYCLES; // up 1 s
        timekeeping_tick_update();
        tz_record tz = {-901, 0};
        old_timeval32 tv = {1700000000, 0};
        TW_EXPECT_EQ(settimeofday_syscall(&tv, &tz), -22);
        TW_EXPECT_EQ(sys_tz.tz_minuteswest, 0);
        TW_EXPECT(ktime_get_real_seconds() < 1000);
        tv.tv_usec = 1000000;
        TW_EXPECT_EQ(settimeofday_syscall(&tv, nullptr), -22);
        tv.tv_usec = -1;
        TW_EXPECT_EQ(settimeofday_syscall(&tv, nullptr), -22);
        tv.tv_usec = 250000;
        tz = {-60, 0};
        TW_EXPECT_EQ(settimeofday_syscall(&tv, &tz), 0);
        old_timeval32 got;
        tz_record gtz;
        TW_EXPECT_EQ(gettimeofday_syscall(&got, &gtz), 0);
        TW_EXPECT_EQ(got.tv_sec, 1700000000);
        TW_EXPECT_EQ(got.tv_usec, 250000);
        TW_EXPECT_EQ(gtz.tz_minuteswest, -60);

        // A time do_settimeofday64 refuses is reported, not taken for success.
        s32 before_boot = 0;
        TW_EXPECT_EQ(stime_syscall(&before_boot), -22);
        s32 later = 1800000000;
        TW_EXPECT_EQ(stime_syscall(&later), 0);
        TW_EXPECT_EQ(ktime_get_real_seconds(), 1800000000LL);

        // A value with the top bit set is still a time.
        s32 big = (s32)0x80000010u;
        TW_EXPECT_EQ(stime_syscall(&big), -22); // negative as a 32-bit time
        timespec64 ts = {0x80000010LL, 0};
        TW_EXPECT_EQ(do_settimeofday64(&ts), 0);
        s32 out = 0;
        init_task.thread_flags = 0;
        TW_EXPECT_EQ(time_syscall(&out), (long)(s32)0x80000010u);
        TW_EXPECT_EQ(out, (s32)0x80000010u);
        TW_EXPECT(init_task.thread_flags & TIF_NOERROR_MASK);
        TW_EXPECT_EQ(time_syscall((s32 *)nullptr), (long)(s32)0x80000010u);

        old_timex32 utx;
        memset(&utx, 0, sizeof(utx));
        utx.modes = TXM_TICK;
        utx.tick = 11000;
        TW_EXPECT_EQ(adjtimex_time32(&utx), NTP_STATE_ERROR);
        TW_EXPECT_EQ(utx.tick, 11000);
        TW_EXPECT_EQ(utx.time.tv_sec, (s32)0x80000010u);
        return nullptr;
    });
}
} // namespace

namespace {
u64 device_cycles;
clock_source *device_cs;

int device_time(ktime_t *device, system_counterval *sys, void *)
{
    *device = 42;
    sys->cycles = device_cycles;
    sys->cs = device_cs;
    return 0;
}

TEST(timekeeping, snapshots_and_cross_time_stamps)
{
    in_child([]() -> const char * {
        bare_timekeeper();
        tw::cycles += 10 * TICK_CYCLES;
        timekeeping_tick_update();
        system_time_snapshot hist;
        ktime_get_snapshot(&hist);
        TW_EXPECT_EQ(hist.cycles, tw::cycles);
        TW_EXPECT_EQ(hist.raw, ktime_get_raw());
        u64 a = tw::cycles;
        tw::cycles += 5 * TICK_CYCLES;
        timekeeping_tick_update();
        tw::cycles += 1000;

        // Inside the current interval: read directly.
        system_device_crosststamp xt;
        device_cs = &tw::timebase;
        device_cycles = tw::cycles - 400;
        TW_EXPECT_EQ(get_device_system_crosststamp(device_time, nullptr, nullptr, &xt), 0);
        TW_EXPECT_EQ(xt.device, 42);
        TW_EXPECT_EQ(xt.sys_monoraw, ktime_get_raw() - 1000);
        // Before the last update: interpolated from the history, exactly on
        // this steady clock.
        device_cycles = a + 4 * TICK_CYCLES;
        TW_EXPECT_EQ(get_device_system_crosststamp(device_time, nullptr, &hist, &xt), 0);
        TW_EXPECT_EQ(xt.sys_monoraw, hist.raw + 40000000);
        TW_EXPECT_EQ(xt.sys_realtime, hist.real + 40000000);
        TW_EXPECT_EQ(get_device_system_crosststamp(device_time, nullptr, nullptr, &xt), -22);
        device_cs = &jiffies_clock;
        TW_EXPECT_EQ(get_device_system_crosststamp(device_time, nullptr, &hist, &xt), -19);
        return nullptr;
    });
}
} // namespace

// The time base's read converts in 32-bit halves; it must give what the
// general 64-bit expression gives, the product's wrap included, for every
// shift a clock can have (0 to 32).
TEST(timekeeping, half_word_conversion_equals_the_general_one)
{
    const u64 deltas[] = {0,           1,          4000000,           0xFFFFFFFFULL,      0x100000000ULL,
                          0x1234567890ULL, 0x7FFFFFFFFFFFULL, 0xDEADBEEFCAFEF00DULL, ~0ULL};
    const u32 mults[] = {1, 0xA000000, 0x28000000, 0x80000001, 0xFFFFFFFF};
    const u64 xnsecs[] = {0, 0x3B9AC9FF0000ULL, 0xFFFFFFFF00000000ULL, ~0ULL};
    const u32 shifts[] = {0, 1, 8, 22, 24, 31, 32};
    for (u64 d : deltas)
        for (u32 m : mults)
            for (u64 x : xnsecs)
                for (u32 s : shifts) {
                    const u64 general = (d * m + x) >> s;
                    EXPECT_EQ(tk_delta_to_ns(d, m, x, s), general)
                        << std::hex << "delta " << d << " mult " << m << " xnsec " << x << " shift " << std::dec << s;
                }
}

// The accumulation's left shifts take word shifts up to 32 and the general
// shift past it: both must give the general 64-bit result, words moved
// whole at 32 included.
TEST(timekeeping, word_left_shifts_equal_the_general_ones)
{
    const u64 values[] = {0, 1, 1000000000, 0x80000000ULL, 0xFFFFFFFFULL, 0x100000000ULL,
                          0x0000123456789ABCULL, 0xDEADBEEFCAFEF00DULL, ~0ULL};
    const u32 shifts[] = {0, 1, 8, 22, 31, 32, 33, 40, 63};
    for (u64 v : values)
        for (u32 s : shifts) {
            EXPECT_EQ(tk_shl64(v, s), v << s) << std::hex << v << std::dec << " shift " << s;
            EXPECT_EQ(tk_shl32((u32)v, s), (u64)(u32)v << s) << std::hex << (u32)v << std::dec << " shift " << s;
        }
}

// The wall-clock time's nanoseconds take the word shifts up to a shift of
// 32 and the general one past it; both must give the shifted value.
TEST(timekeeping, wall_time_nanoseconds_for_every_shift)
{
    const u32 shifts[] = {0, 1, 8, 24, 31, 32, 33, 34}; // 34: a second's worth still fits
    const u64 nsecs[] = {0, 1, 123456789, 999999999};
    for (u32 s : shifts)
        for (u64 n : nsecs) {
            timekeeper_state tk = {};
            tk.xtime_sec = 0x123456789ULL;
            tk.tkr_mono.shift = s;
            // A fraction below the shifted unit, which the read drops.
            tk.tkr_mono.xtime_nsec = (n << s) | (s ? (1ULL << (s - 1)) : 0);
            const timespec64 t = tk_xtime(&tk);
            EXPECT_EQ(t.tv_sec, (s64)0x123456789LL);
            EXPECT_EQ(t.tv_nsec, (s32)n) << "shift " << s << " nsec " << n;
        }
}

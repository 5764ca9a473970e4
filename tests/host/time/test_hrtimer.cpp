// High-resolution timers: forwarding, saturation, which base a timer goes
// on, expiry in hard and soft context, clock changes and the hang guard.
#include <gtest/gtest.h>
#include <string>
#include "time/time_world.h"
#include <cstring>
#include <morvu/timex.h>
#include "../../../kernel/time/timekeeping_internal.h"

namespace {
struct fired_rec {
    hr_timer timer;
    ktime_t at;
    int count;
};

hrtimer_restart record_fire(hr_timer *t)
{
    auto *f = container_of(t, fired_rec, timer);
    f->at = t->base->get_time();
    f->count++;
    return HRTIMER_NORESTART;
}

TEST(hrtimer, forward_counts_the_intervals_passed)
{
    hr_timer t;
    hrtimer_init(&t, CLOCK_MONOTONIC, HRM_ABS);
    const ktime_t I = 20000000;
    struct {
        ktime_t now;
        u64 n;
        ktime_t expires;
    } cases[] = {
        {1000 + 3 * I, 4, 1000 + 4 * I}, // exactly three behind
        {999, 0, 1000},                  // not yet due
        {1000, 1, 1000 + I},
        {1000 + I - 1, 1, 1000 + I},
    };
    for (const auto &c : cases) {
        hrtimer_set_expires(&t, 1000);
        EXPECT_EQ(hrtimer_forward(&t, c.now, I), c.n) << c.now;
        EXPECT_EQ(hrtimer_get_expires(&t), c.expires) << c.now;
        EXPECT_EQ(hrtimer_get_softexpires(&t), c.expires) << c.now;
    }
}

// One interval forward saturates as ktime_add_safe does: at the top of
// the range, and (its rule for a negative first term) below zero.
TEST(hrtimer, forward_by_one_interval_saturates_like_the_safe_add)
{
    hr_timer t;
    hrtimer_init(&t, CLOCK_MONOTONIC, HRM_ABS);
    const ktime_t I = 20000000;
    const ktime_t starts[] = {0, 1000, KTIME_MAX - I - 1, KTIME_MAX - I, KTIME_MAX - I + 1, KTIME_MAX - 1,
                              -1, -I, -I - 1, -3 * I};
    for (ktime_t e : starts) {
        hrtimer_set_expires(&t, e);
        EXPECT_EQ(hrtimer_forward(&t, e, I), 1u) << e;
        EXPECT_EQ(hrtimer_get_expires(&t), ktime_add_safe(e, I)) << e;
        EXPECT_EQ(hrtimer_get_softexpires(&t), ktime_add_safe(e, I)) << e;
    }
}

TEST(hrtimer, relative_real_clock_timers_use_the_monotonic_base)
{
    hr_timer rel, abs;
    hrtimer_init(&rel, CLOCK_REALTIME, HRM_REL);
    hrtimer_init(&abs, CLOCK_REALTIME, HRM_ABS);
    EXPECT_EQ(rel.base, &hrtimer_bases.clock_base[HRTIMER_BASE_MONOTONIC]);
    EXPECT_EQ(abs.base, &hrtimer_bases.clock_base[HRTIMER_BASE_REALTIME]);
    hrtimer_init(&rel, CLOCK_TAI, HRM_REL | HRM_SOFT);
    EXPECT_EQ(rel.base, &hrtimer_bases.clock_base[HRTIMER_BASE_TAI + HRTIMER_BASE_SOFT]);
}

TEST(hrtimer, one_ms_timers_never_fire_early)
{
    in_child([]() -> const char * {
        tw::boot();
        tw::advance_ns(10000000);
        static fired_rec hard, soft;
        hrtimer_init(&hard.timer, CLOCK_MONOTONIC, HRM_REL | HRM_HARD);
        hard.timer.function = record_fire;
        hrtimer_init(&soft.timer, CLOCK_MONOTONIC, HRM_REL | HRM_SOFT);
        soft.timer.function = record_fire;
        for (int i = 0; i < 20; i++) {
            ktime_t start = ktime_get();
            hrtimer_start(&hard.timer, 1000000, HRM_REL | HRM_HARD);
            hrtimer_start(&soft.timer, 1000000, HRM_REL | HRM_SOFT);
            tw::advance_ns(999000);
            TW_EXPECT_EQ(hard.count, i);
            TW_EXPECT_EQ(soft.count, i);
            // The decrementer counts whole ticks, so the event may come a
            // tick early and be set again at the 1 us minimum.
            tw::advance_ns(3000 + (u64)i * 3000);
            TW_EXPECT_EQ(hard.count, i + 1);
            TW_EXPECT_EQ(soft.count, i + 1);
            TW_EXPECT(hard.at >= start + 1000000 && hard.at <= start + 1000000 + 2000);
            TW_EXPECT(soft.at >= start + 1000000);
        }
        return nullptr;
    });
}

TEST(hrtimer, low_resolution_timers_wait_for_the_tick)
{
    in_child([]() -> const char * {
        hres_allowed = false;
        tw::boot();
        tw::advance_ns(12000000);
        static fired_rec f;
        hrtimer_init(&f.timer, CLOCK_MONOTONIC, HRM_REL);
        f.timer.function = record_fire;
        ktime_t start = ktime_get();
        hrtimer_start(&f.timer, 1000000, HRM_REL);
        tw::advance_ns(5000000);
        TW_EXPECT_EQ(f.count, 0);
        tw::advance_ns(5000000);
        TW_EXPECT_EQ(f.count, 1);
        TW_EXPECT(f.at >= start + 1000000 && f.at <= start + 11000000);
        return nullptr;
    });
}

TEST(hrtimer, relative_start_near_the_maximum_saturates)
{
    in_child([]() -> const char * {
        tw::boot();
        tw::advance_ns(20000000);
        hr_timer t;
        hrtimer_init(&t, CLOCK_MONOTONIC, HRM_REL);
        t.function = record_fire;
        hrtimer_start(&t, KTIME_MAX - 5, HRM_REL);
        TW_EXPECT_EQ(hrtimer_get_expires(&t), KTIME_MAX);
        TW_EXPECT(hrtimer_active(&t));
        TW_EXPECT_EQ(hrtimer_cancel(&t), 1);
        TW_EXPECT(!hrtimer_active(&t));
        TW_EXPECT_EQ(hrtimer_try_to_cancel(&t), 0);
        return nullptr;
    });
}

TEST(hrtimer, setting_the_clock_moves_absolute_real_timers_only)
{
    in_child([]() -> const char * {
        tw::boot();
        tw::advance_ns(20000000);
        timespec64 now = {1700000000, 0};
        TW_EXPECT_EQ(do_settimeofday64(&now), 0);
        // Each pair: the hard base's and the soft one's.
        static fired_rec abs_t[2], rel_t[2];
        const unsigned ctx[2] = {0, HRM_SOFT};
        for (int i = 0; i < 2; i++) {
            hrtimer_init(&abs_t[i].timer, CLOCK_REALTIME, HRM_ABS | ctx[i]);
            abs_t[i].timer.function = record_fire;
            hrtimer_init(&rel_t[i].timer, CLOCK_REALTIME, HRM_REL | ctx[i]);
            rel_t[i].timer.function = record_fire;
            hrtimer_start(&abs_t[i].timer, ktime_get_real() + NSEC_PER_SEC, HRM_ABS | ctx[i]);
            hrtimer_start(&rel_t[i].timer, NSEC_PER_SEC, HRM_REL | ctx[i]);
        }
        // The wall clock jumps 0.5 s forward.
        timespec64 later = {1700000000, 500000000};
        TW_EXPECT_EQ(do_settimeofday64(&later), 0);
        tw::advance_ns(600000000);
        for (int i = 0; i < 2; i++) {
            TW_EXPECT_EQ(abs_t[i].count, 1);
            TW_EXPECT_EQ(rel_t[i].count, 0);
        }
        tw::advance_ns(400010000);
        for (int i = 0; i < 2; i++)
            TW_EXPECT_EQ(rel_t[i].count, 1);
        return nullptr;
    });
}

// Offsets seen by a hard timer run just past an inserted leap second,
// before the tick that takes the leap: the real one a second back.
ktime_t leap_offs[2][4];
hrtimer_restart record_offsets(hr_timer *)
{
    for (unsigned i = 0; i < 4; i++) {
        leap_offs[0][i] = hrtimer_bases.clock_base[i].offset;
        leap_offs[1][i] = hrtimer_bases.clock_base[i + HRTIMER_BASE_SOFT].offset;
    }
    return HRTIMER_NORESTART;
}

TEST(hrtimer, soft_bases_take_the_offsets_of_the_hard_ones)
{
    in_child([]() -> const char * {
        tw::boot();
        tw::advance_ns(20000000);
        // 23:59:58.5 UTC with a leap second to insert at midnight: the
        // insert is armed at the next second.
        timespec64 ts = {1700006398, 500000000};
        TW_EXPECT_EQ(do_settimeofday64(&ts), 0);
        kernel_timex tx;
        memset(&tx, 0, sizeof(tx));
        tx.modes = TXM_STATUS;
        tx.status = NTP_ST_PLL | NTP_ST_INS;
        TW_EXPECT(adjtimex_apply(&tx) >= 0);
        tw::advance_ns(600000000);
        const ktime_t real = timekeeper_live.offs_real, boot = timekeeper_live.offs_boot,
                      tai = timekeeper_live.offs_tai;
        TW_EXPECT(timekeeper_live.next_leap_ktime != KTIME_MAX);
        static hr_timer t;
        hrtimer_init(&t, CLOCK_MONOTONIC, HRM_ABS | HRM_HARD);
        t.function = record_offsets;
        hrtimer_start(&t, timekeeper_live.next_leap_ktime + 1000, HRM_ABS | HRM_HARD);
        tw::advance_ns(1000000000);
        for (int s = 0; s < 2; s++) {
            TW_EXPECT_EQ(leap_offs[s][HRTIMER_BASE_MONOTONIC], 0);
            TW_EXPECT_EQ(leap_offs[s][HRTIMER_BASE_REALTIME], real - (ktime_t)NSEC_PER_SEC);
            TW_EXPECT_EQ(leap_offs[s][HRTIMER_BASE_BOOTTIME], boot);
            TW_EXPECT_EQ(leap_offs[s][HRTIMER_BASE_TAI], tai);
        }
        // Once the tick has taken the leap, both follow the set clock.
        tw::advance_ns(20000000);
        for (unsigned i = 1; i < 4; i++)
            TW_EXPECT_EQ(hrtimer_bases.clock_base[i].offset, hrtimer_bases.clock_base[i + HRTIMER_BASE_SOFT].offset);
        TW_EXPECT_EQ(hrtimer_bases.clock_base[HRTIMER_BASE_REALTIME].offset, timekeeper_live.offs_real);
        return nullptr;
    });
}

// The next expiry is the earliest first timer over the hard bases and,
// unless the softirq runs, the soft ones, each less its base's offset: a
// later base can hold it, and of equal ones the lowest base's stays.
TEST(hrtimer, next_expiry_is_the_earliest_over_every_active_base)
{
    in_child([]() -> const char * {
        tw::boot();
        tw::advance_ns(20000000);
        timespec64 ts = {1700000000, 0};
        TW_EXPECT_EQ(do_settimeofday64(&ts), 0);
        tw::advance_ns(20000000);
        auto offs = [](unsigned i) { return hrtimer_bases.clock_base[i].offset; };
        static fired_rec mono, real, tai, boot_soft, tai_soft;
        hrtimer_init(&mono.timer, CLOCK_MONOTONIC, HRM_ABS | HRM_HARD);
        hrtimer_init(&real.timer, CLOCK_REALTIME, HRM_ABS | HRM_HARD);
        hrtimer_init(&tai.timer, CLOCK_TAI, HRM_ABS | HRM_HARD);
        hrtimer_init(&boot_soft.timer, CLOCK_BOOTTIME, HRM_ABS | HRM_SOFT);
        hrtimer_init(&tai_soft.timer, CLOCK_TAI, HRM_ABS | HRM_SOFT);
        for (fired_rec *f : {&mono, &real, &tai, &boot_soft, &tai_soft})
            f->timer.function = record_fire;
        // Just past a tick: the tick's own timer, on the monotonic base,
        // comes after all of them.
        const hr_timer *tick = &tick_emulation_get()->sched_timer;
        tw::advance_ns((u64)(hrtimer_get_expires(tick) - ktime_get()) + 1000);
        const ktime_t now = ktime_get();
        TW_EXPECT(hrtimer_get_expires(tick) > now + 1000000);
        TW_EXPECT(offs(HRTIMER_BASE_TAI) != 0 && offs(HRTIMER_BASE_REALTIME) != 0);
        hrtimer_start(&mono.timer, now + 500000, HRM_ABS | HRM_HARD);
        // Equal to the monotonic timer once its offset is taken off.
        hrtimer_start(&real.timer, now + 500000 + offs(HRTIMER_BASE_REALTIME), HRM_ABS | HRM_HARD);
        hrtimer_start(&tai.timer, now + 200000 + offs(HRTIMER_BASE_TAI), HRM_ABS | HRM_HARD);
        hrtimer_start(&tai_soft.timer, now + 400000 + offs(HRTIMER_BASE_TAI + HRTIMER_BASE_SOFT), HRM_ABS | HRM_SOFT);
        hrtimer_start(&boot_soft.timer, now + 300000 + offs(HRTIMER_BASE_BOOTTIME + HRTIMER_BASE_SOFT),
                      HRM_ABS | HRM_SOFT);
        TW_EXPECT(hrtimer_bases.next_timer == &tai.timer);
        TW_EXPECT_EQ(hrtimer_bases.expires_next, now + 200000);
        // The next timer's removal searches every base again.
        TW_EXPECT_EQ(hrtimer_cancel(&tai.timer), 1);
        TW_EXPECT(hrtimer_bases.next_timer == &boot_soft.timer);
        TW_EXPECT_EQ(hrtimer_bases.expires_next, now + 300000);
        TW_EXPECT(hrtimer_bases.softirq_next_timer == &boot_soft.timer);
        TW_EXPECT_EQ(hrtimer_bases.softirq_expires_next, now + 300000);
        TW_EXPECT_EQ(hrtimer_cancel(&boot_soft.timer), 1);
        TW_EXPECT(hrtimer_bases.next_timer == &tai_soft.timer);
        TW_EXPECT_EQ(hrtimer_bases.softirq_expires_next, now + 400000);
        TW_EXPECT_EQ(hrtimer_cancel(&tai_soft.timer), 1);
        TW_EXPECT(hrtimer_bases.next_timer == &mono.timer);
        TW_EXPECT_EQ(hrtimer_bases.expires_next, now + 500000);
        TW_EXPECT_EQ(hrtimer_bases.softirq_expires_next, KTIME_MAX);
        // A soft timer due with the hard ones: a hard one stays next.
        hrtimer_start(&tai_soft.timer, now + 500000 + offs(HRTIMER_BASE_TAI + HRTIMER_BASE_SOFT), HRM_ABS | HRM_SOFT);
        TW_EXPECT_EQ(hrtimer_cancel(&mono.timer), 1);
        TW_EXPECT(hrtimer_bases.next_timer == &real.timer);
        TW_EXPECT_EQ(hrtimer_bases.expires_next, now + 500000);
        TW_EXPECT(hrtimer_bases.softirq_next_timer == &tai_soft.timer);
        TW_EXPECT_EQ(hrtimer_bases.softirq_expires_next, now + 500000);
        TW_EXPECT_EQ(hrtimer_cancel(&tai_soft.timer), 1);
        tw::advance_ns(1000000);
        TW_EXPECT_EQ(real.count, 1);
        TW_EXPECT_EQ(mono.count + tai.count + boot_soft.count + tai_soft.count, 0);
        return nullptr;
    });
}

// The first base of each mask (a monotonic one) is taken apart from the
// rest: at the edges of its expiry the choice is still the strict minimum
// over the bases, clamped at 0, and a timer at the maximum is no choice.
TEST(hrtimer, the_monotonic_first_base_chooses_as_the_other_bases_do)
{
    in_child([]() -> const char * {
        tw::boot();
        tw::advance_ns(20000000);
        timespec64 ts = {1700000000, 0};
        TW_EXPECT_EQ(do_settimeofday64(&ts), 0);
        tw::advance_ns(20000000);
        // The tick's timer leaves the monotonic base to the cases.
        TW_EXPECT_EQ(hrtimer_cancel(&tick_emulation_get()->sched_timer), 1);
        const ktime_t now = ktime_get();
        const ktime_t tai_off = hrtimer_bases.clock_base[HRTIMER_BASE_TAI].offset;
        TW_EXPECT(tai_off != 0);
        static const struct {
            ktime_t mono; // KTIME_MAX, or an offset from now
            bool soft;
            bool tai_equal; // a TAI timer of the same effective expiry
        } cases[] = {
            {KTIME_MAX, false, false}, {KTIME_MAX, true, false}, {3000000, false, false}, {3000000, true, false},
            {3000000, false, true},    {3000000, true, true},    {-now, false, false},   {-now, false, true},
            {KTIME_MAX - 1, false, false},
        };
        for (const auto &c : cases) {
            static fired_rec guard, mono, tai;
            hrtimer_init(&mono.timer, CLOCK_MONOTONIC, HRM_ABS | (c.soft ? HRM_SOFT : HRM_HARD));
            hrtimer_init(&tai.timer, CLOCK_TAI, HRM_ABS | (c.soft ? HRM_SOFT : HRM_HARD));
            for (fired_rec *f : {&mono, &tai})
                f->timer.function = record_fire;
            const ktime_t at = c.mono == KTIME_MAX || c.mono == KTIME_MAX - 1 ? c.mono : now + c.mono;
            hrtimer_start(&mono.timer, at, HRM_ABS | (c.soft ? HRM_SOFT : HRM_HARD));
            if (c.tai_equal)
                hrtimer_start(&tai.timer, at + tai_off, HRM_ABS | (c.soft ? HRM_SOFT : HRM_HARD));
            // A clock change searches every base again: what the starts
            // left is overwritten.
            hrtimer_bases.next_timer = &guard.timer;
            hrtimer_bases.softirq_next_timer = &guard.timer;
            hrtimer_clock_was_set();
            const bool chosen = at != KTIME_MAX;
            const ktime_t want = !chosen ? KTIME_MAX : at < 0 ? 0 : at;
            hr_timer *const want_timer = chosen ? &mono.timer : nullptr;
            TW_EXPECT_EQ(hrtimer_bases.expires_next, want);
            TW_EXPECT(hrtimer_bases.next_timer == want_timer);
            if (c.soft) {
                TW_EXPECT_EQ(hrtimer_bases.softirq_expires_next, want);
                TW_EXPECT(hrtimer_bases.softirq_next_timer == want_timer);
            } else {
                TW_EXPECT_EQ(hrtimer_bases.softirq_expires_next, KTIME_MAX);
            }
            hrtimer_cancel(&mono.timer);
            hrtimer_cancel(&tai.timer);
        }
        return nullptr;
    });
}

int fire_order[8], fires;
hrtimer_restart record_order(hr_timer *t)
{
    if (fires < 8)
        fire_order[fires++] = (int)t->base->index;
    return HRTIMER_NORESTART;
}

// One pass over bases with gaps between them: each active base once, the
// lowest index first, hard ones in the interrupt and soft ones after it.
TEST(hrtimer, a_pass_runs_the_active_bases_in_order_past_the_gaps)
{
    in_child([]() -> const char * {
        tw::boot();
        tw::advance_ns(20000000);
        static hr_timer t[5];
        const struct {
            s32 clock;
            unsigned mode;
        } which[] = {{CLOCK_TAI, HRM_HARD}, {CLOCK_REALTIME, HRM_HARD}, {CLOCK_TAI, HRM_SOFT},
                     {CLOCK_MONOTONIC, HRM_SOFT}, {CLOCK_MONOTONIC, HRM_HARD}};
        const ktime_t now = ktime_get();
        for (int i = 0; i < 5; i++) {
            hrtimer_init(&t[i], which[i].clock, HRM_ABS | which[i].mode);
            t[i].function = record_order;
            hrtimer_start(&t[i], now + 100000 + t[i].base->offset, HRM_ABS | which[i].mode);
        }
        fires = 0;
        tw::advance_ns(200000);
        TW_EXPECT_EQ(fires, 5);
        const int want[] = {HRTIMER_BASE_MONOTONIC, HRTIMER_BASE_REALTIME, HRTIMER_BASE_TAI,
                            HRTIMER_BASE_MONOTONIC + HRTIMER_BASE_SOFT, HRTIMER_BASE_TAI + HRTIMER_BASE_SOFT};
        for (int i = 0; i < 5; i++)
            TW_EXPECT_EQ(fire_order[i], want[i]);
        TW_EXPECT_EQ(hrtimer_bases.active_bases & ~(1u << HRTIMER_BASE_MONOTONIC), 0u);
        return nullptr;
    });
}

// Runs for 1 ms.
hrtimer_restart slow_fire(hr_timer *t)
{
    record_fire(t);
    tw::cycles += 400000;
    return HRTIMER_NORESTART;
}

// A pass judges every base by the interrupt's entry reading: a timer of a
// later base that came due while an earlier base's callback ran waits for
// the next pass, which the late programming then retries at once.
TEST(hrtimer, a_pass_judges_each_base_by_the_entry_reading)
{
    in_child([]() -> const char * {
        tw::boot();
        tw::advance_ns(20000000);
        static fired_rec mono, real;
        hrtimer_init(&mono.timer, CLOCK_MONOTONIC, HRM_ABS | HRM_HARD);
        mono.timer.function = slow_fire;
        hrtimer_init(&real.timer, CLOCK_REALTIME, HRM_ABS | HRM_HARD);
        real.timer.function = record_fire;
        const ktime_t due = ktime_get() + 1000000;
        hrtimer_start(&mono.timer, due, HRM_ABS | HRM_HARD);
        hrtimer_start(&real.timer, due + 500000 + timekeeper_live.offs_real, HRM_ABS | HRM_HARD);
        const unsigned retries = hrtimer_bases.nr_retries;
        tw::advance_ns(1200000);
        TW_EXPECT_EQ(mono.count, 1);
        TW_EXPECT_EQ(real.count, 1);
        TW_EXPECT_EQ(hrtimer_bases.nr_retries, retries + 1);
        TW_EXPECT(real.at >= due + 500000 + timekeeper_live.offs_real);
        return nullptr;
    });
}

// Asks for 1 ns later and then takes 1 us, so its next expiry is always
// past by the time the device is programmed.
hrtimer_restart always_due(hr_timer *t)
{
    hrtimer_forward_now(t, 1);
    tw::cycles += 400;
    return HRTIMER_RESTART;
}

TEST(hrtimer, three_failed_passes_count_as_a_hang)
{
    in_child([]() -> const char * {
        tw::boot();
        tw::advance_ns(20000000);
        static hr_timer t;
        hrtimer_init(&t, CLOCK_MONOTONIC, HRM_REL | HRM_HARD);
        t.function = always_due;
        hrtimer_start(&t, 1000, HRM_REL | HRM_HARD);
        seam_log_clear();
        tw::advance_ns(5000);
        TW_EXPECT_EQ(hrtimer_bases.nr_hangs, 1);
        TW_EXPECT_EQ(hrtimer_bases.nr_retries, 3);
        TW_EXPECT(std::string(seam_log()).find("hrtimer: interrupt took ") != std::string::npos);
        // The hang is timed from the interrupt's entry: the three passes
        // each ran the 1 us callback before the last clock read.
        TW_EXPECT(hrtimer_bases.max_hang_time >= 3000);
        TW_EXPECT(hrtimer_bases.max_hang_time < 4000);
        TW_EXPECT(hrtimer_cancel(&t) == 1);
        return nullptr;
    });
}
} // namespace

namespace {
struct pass_rec {
    hr_timer timer;
    int count;
    unsigned events; // the interrupt it ran in
    unsigned long jiffies_seen;
};

hrtimer_restart record_pass(hr_timer *t)
{
    auto *r = container_of(t, pass_rec, timer);
    r->count++;
    r->events = hrtimer_bases.nr_events;
    r->jiffies_seen = jiffies;
    return HRTIMER_NORESTART;
}
} // namespace

// The interrupt runs the tick's timer ahead of the walk over the bases:
// with another timer due beside it (before or after it in the monotonic
// queue, or on a later base), or with the tick not due, one late
// interrupt's first pass runs what a walk of every base in order would, in
// that order, and leaves the same next event.
TEST(hrtimer, an_interrupt_runs_the_tick_and_other_due_timers_as_one_walk)
{
    in_child([]() -> const char * {
        tw::boot();
        // Between two ticks.
        tw::advance_ns(33000000);
        TW_EXPECT(hrtimer_bases.flags & HRS_HRES_ACTIVE);
        hr_timer *tick = &tick_emulation_get()->sched_timer;
        const struct {
            s32 clock;
            s64 due;  // past the tick's expiry
            s64 late; // the interrupt's time past the tick's expiry
            bool fires;
            bool after_tick; // sees the tick's jiffy
        } cases[] = {
            {CLOCK_MONOTONIC, 0, 0, true, true},
            {CLOCK_MONOTONIC, -5000, 0, true, false},
            {CLOCK_MONOTONIC, 5000, 10000, true, true},
            {CLOCK_MONOTONIC, 5000, 0, false, false},
            {CLOCK_REALTIME, 0, 0, true, true},
            {CLOCK_REALTIME, -5000, 0, true, true},
            {CLOCK_REALTIME, 5000, 0, false, false},
            {CLOCK_TAI, -30000, -20000, true, false},
            {CLOCK_MONOTONIC, -30000, -20000, true, false},
        };
        for (const auto &c : cases) {
            static pass_rec r;
            hrtimer_init(&r.timer, c.clock, HRM_ABS | HRM_HARD);
            r.timer.function = record_pass;
            r.count = 0;
            const ktime_t tick_at = hrtimer_get_expires(tick);
            const ktime_t at = tick_at + c.due;
            hrtimer_start(&r.timer, at + r.timer.base->offset, HRM_ABS | HRM_HARD);
            const unsigned long jiffies_before = jiffies;
            // All in the first pass: none is left due for a second.
            const unsigned retries = hrtimer_bases.nr_retries;
            // One interrupt at the given time, however the device was set.
            TW_EXPECT(tick_at + c.late > ktime_get());
            tw::cycles += (u64)(tick_at + c.late - ktime_get()) * 2 / 5;
            tw::fire();
            TW_EXPECT_EQ(hrtimer_bases.nr_retries, retries);
            const bool tick_ran = c.late >= 0;
            TW_EXPECT_EQ(jiffies, jiffies_before + (tick_ran ? 1 : 0));
            TW_EXPECT_EQ(hrtimer_get_expires(tick), tick_at + (tick_ran ? (ktime_t)TICK_NSEC : 0));
            TW_EXPECT_EQ(r.count, c.fires ? 1 : 0);
            if (c.fires) {
                TW_EXPECT_EQ(r.events, hrtimer_bases.nr_events);
                TW_EXPECT_EQ(r.jiffies_seen, jiffies_before + (c.after_tick ? 1 : 0));
            }
            // The next event: the earlier of the tick and a timer still queued.
            const ktime_t next = hrtimer_get_expires(tick);
            TW_EXPECT_EQ(hrtimer_bases.expires_next, c.fires ? next : (at < next ? at : next));
            TW_EXPECT_EQ(hrtimer_is_queued(&r.timer), !c.fires);
            hrtimer_cancel(&r.timer);
            tw::advance_ns(TICK_NSEC / 2);
        }
        return nullptr;
    });
}

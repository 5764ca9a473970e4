// The tick: jiffies against the monotonic clock, catching up late ticks in
// periodic and in emulated mode, and the stall guard.
#include <gtest/gtest.h>
#include "time/time_world.h"

namespace {
constexpr u32 JIFFIES_AT_BOOT = 4294937296u;

TEST(tick, jiffies_follow_the_monotonic_clock)
{
    in_child([]() -> const char * {
        tw::boot();
        TW_EXPECT_EQ(jiffies, JIFFIES_AT_BOOT);
        tw::advance_ns(10000000);
        TW_EXPECT(tick_in_oneshot_mode());
        TW_EXPECT_EQ(hrtimer_resolution, 1u);
        for (int i = 0; i < 40; i++) {
            tw::advance_ns(7500000 + (u64)i * 25000);
            s64 ticks = (u32)(jiffies - JIFFIES_AT_BOOT);
            s64 by_clock = ktime_get() / 10000000;
            TW_EXPECT(ticks - by_clock <= 2 && by_clock - ticks <= 2);
        }
        // Across the 32-bit wrap: jiffies_64 carries into its high word.
        tw::advance_ns(300ULL * NSEC_PER_SEC);
        TW_EXPECT(get_jiffies_64() > 0x100000000ULL);
        TW_EXPECT_EQ((u32)get_jiffies_64(), jiffies);
        return nullptr;
    });
}

// Run by the expiry pass, which hands it the interrupt's reading, or
// called on its own, when it reads the clock: the same tick either way.
TEST(tick, emulation_35_ms_late_adds_three_jiffies)
{
    for (bool by_pass : {true, false}) {
        in_child([by_pass]() -> const char * {
            tw::boot();
            tw::advance_ns(25000000);
            u32 j0 = jiffies;
            ktime_t last = jiffies_last_update;
            TW_EXPECT_EQ(tick_next_due, last + 10000000);
            hr_timer *tick = &tick_emulation_get()->sched_timer;
            TW_EXPECT_EQ(hrtimer_get_expires(tick), last + 10000000);
            // The event due at last + 10 ms arrives at last + 35 ms.
            tw::cycles += (u64)(last + 35000000 - ktime_get()) * 2 / 5;
            if (by_pass) {
                tw::fire();
            } else {
                TW_EXPECT_EQ(hrtimer_cancel(tick), 1);
                TW_EXPECT_EQ(tick_emulation_timer_fn(tick), HRTIMER_RESTART);
            }
            TW_EXPECT_EQ(jiffies - j0, 3u);
            TW_EXPECT_EQ(tick_next_due, last + 40000000);
            TW_EXPECT(tick_next_due > ktime_get());
            TW_EXPECT_EQ(hrtimer_get_expires(tick), last + 40000000);
            TW_EXPECT_EQ(hrtimer_get_softexpires(tick), last + 40000000);
            return nullptr;
        });
    }
}

TEST(tick, late_periodic_tick_catches_up_on_a_high_resolution_clock)
{
    in_child([]() -> const char * {
        hres_allowed = false;
        tw::boot();
        tw::advance_ns(10000000);
        TW_EXPECT(!tick_in_oneshot_mode());
        TW_EXPECT_EQ(hrtimer_resolution, 10000000u);
        u32 j0 = jiffies;
        ktime_t due = tw::dec.next_event;
        tw::cycles += (u64)(due + 25000000 - ktime_get()) * 2 / 5;
        tw::fire();
        TW_EXPECT_EQ(jiffies - j0, 3u);
        TW_EXPECT_EQ(tw::dec.next_event, due + 30000000);
        return nullptr;
    });
}

TEST(tick, five_stalled_emulation_ticks_force_an_update)
{
    in_child([]() -> const char * {
        tw::boot();
        tw::advance_ns(15000000);
        tick_jiffies_owner = -1; // as if another processor owned jiffies
        tw::cycles += 60000000ULL * 2 / 5;
        u32 j0 = jiffies;
        tick_emulation_state *ts = tick_emulation_get();
        for (int i = 0; i < 4; i++)
            tick_emulation_timer_fn(&ts->sched_timer);
        TW_EXPECT_EQ(jiffies, j0);
        tick_emulation_timer_fn(&ts->sched_timer);
        TW_EXPECT(jiffies != j0);
        return nullptr;
    });
}

// The queue's timers, first to last, and whether the base's bit agrees.
struct queue_view {
    hr_timer *t[4];
    int n;
    bool bit_agrees;
};
queue_view view_monotonic_hard()
{
    hr_clock_base *base = &hrtimer_bases.clock_base[HRTIMER_BASE_MONOTONIC];
    queue_view v = {{}, 0, false};
    for (timerqueue_link *l = timerqueue_getnext(&base->active); l && v.n < 4; l = timerqueue_iterate_next(l))
        v.t[v.n++] = container_of(l, hr_timer, node);
    v.bit_agrees = !!(hrtimer_bases.active_bases & (1u << HRTIMER_BASE_MONOTONIC)) == (v.n != 0);
    return v;
}

u32 other_fired_at_jiffies;
hrtimer_restart note_jiffies(hr_timer *)
{
    other_fired_at_jiffies = jiffies;
    return HRTIMER_NORESTART;
}

// The tick's re-queue after it runs leaves the queue as a delete and an
// insert would: a timer due just before its next expiry, at it (an equal
// expiry keeps the earlier insert first) or just after, and the run that
// follows in that order.
TEST(tick, the_tick_timer_requeues_in_expiry_order)
{
    for (ktime_t d : {(ktime_t)-1, (ktime_t)0, (ktime_t)1}) {
        in_child([d]() -> const char * {
            tw::boot();
            tw::advance_ns(15000000);
            hr_timer *tick = &tick_emulation_get()->sched_timer;
            ktime_t due = hrtimer_get_expires(tick);
            static hr_timer other;
            hrtimer_init(&other, CLOCK_MONOTONIC, HRM_ABS | HRM_HARD);
            other.function = note_jiffies;
            hrtimer_start(&other, due + (ktime_t)TICK_NSEC + d, HRM_ABS | HRM_HARD);
            tw::advance_ns((u64)(due - ktime_get()) + 1000);
            TW_EXPECT_EQ(hrtimer_get_expires(tick), due + (ktime_t)TICK_NSEC);
            TW_EXPECT_EQ(tick->state, HRTIMER_STATE_ENQUEUED);
            queue_view v = view_monotonic_hard();
            TW_EXPECT_EQ(v.n, 2);
            TW_EXPECT(v.bit_agrees);
            TW_EXPECT(v.t[0] == (d < 1 ? &other : tick));
            TW_EXPECT(v.t[1] == (d < 1 ? tick : &other));
            TW_EXPECT_EQ(hrtimer_bases.expires_next, due + (ktime_t)TICK_NSEC + (d < 0 ? d : 0));
            // Both due: the earlier (or earlier queued) runs first.
            u32 j0 = jiffies;
            tw::advance_ns(TICK_NSEC + 10);
            TW_EXPECT_EQ(other_fired_at_jiffies, d < 1 ? j0 : j0 + 1);
            TW_EXPECT_EQ(jiffies, j0 + 1);
            v = view_monotonic_hard();
            TW_EXPECT(v.n == 1 && v.t[0] == tick && v.bit_agrees);
            return nullptr;
        });
    }
}

// The same with the tick's node a left child without a right one: two
// later timers queued after it make the first of them the root, so the
// tick's successor is its parent. A timer due just before the tick's next
// expiry sends the tick behind it; one just after keeps it first.
TEST(tick, the_tick_timer_requeues_in_order_below_its_successor)
{
    for (ktime_t d : {(ktime_t)-1, (ktime_t)1}) {
        in_child([d]() -> const char * {
            tw::boot();
            tw::advance_ns(15000000);
            hr_timer *tick = &tick_emulation_get()->sched_timer;
            ktime_t due = hrtimer_get_expires(tick);
            static hr_timer near, far;
            for (hr_timer *t : {&near, &far}) {
                hrtimer_init(t, CLOCK_MONOTONIC, HRM_ABS | HRM_HARD);
                t->function = note_jiffies;
            }
            hrtimer_start(&near, due + (ktime_t)TICK_NSEC + d, HRM_ABS | HRM_HARD);
            hrtimer_start(&far, due + 5 * (ktime_t)TICK_NSEC, HRM_ABS | HRM_HARD);
            TW_EXPECT(rb_parent(&tick->node.node) == &near.node.node && !tick->node.node.rb_right);
            tw::advance_ns((u64)(due - ktime_get()) + 1000);
            TW_EXPECT_EQ(hrtimer_get_expires(tick), due + (ktime_t)TICK_NSEC);
            TW_EXPECT_EQ(tick->state, HRTIMER_STATE_ENQUEUED);
            queue_view v = view_monotonic_hard();
            TW_EXPECT_EQ(v.n, 3);
            TW_EXPECT(v.bit_agrees);
            TW_EXPECT(v.t[0] == (d < 0 ? &near : tick));
            TW_EXPECT(v.t[1] == (d < 0 ? tick : &near));
            TW_EXPECT(v.t[2] == &far);
            TW_EXPECT_EQ(hrtimer_bases.expires_next, due + (ktime_t)TICK_NSEC + (d < 0 ? d : 0));
            return nullptr;
        });
    }
}

// A stopped tick's timer leaves the queue, and with it the base's bit.
TEST(tick, a_stopped_tick_timer_leaves_its_queue)
{
    in_child([]() -> const char * {
        tw::boot();
        tw::advance_ns(15000000);
        tick_emulation_state *ts = tick_emulation_get();
        ts->flags |= TS_FLAG_STOPPED;
        tw::advance_ns(TICK_NSEC);
        TW_EXPECT_EQ(ts->sched_timer.state, HRTIMER_STATE_INACTIVE);
        TW_EXPECT(!timerqueue_node_queued(&ts->sched_timer.node));
        queue_view v = view_monotonic_hard();
        TW_EXPECT(v.n == 0 && v.bit_agrees);
        return nullptr;
    });
}

// The tick's jiffies advance in line and the general one from the same
// count: the load averages' sample is taken at the same tick, the one
// where the new count reaches it, and not one tick later.
TEST(tick, jiffies_advance_in_line_takes_the_load_sample_when_the_general_one_does)
{
    in_child([]() -> const char * {
        for (u32 ahead = 0; ahead < 3; ahead++) {
            unsigned long sample[2];
            for (int general = 0; general < 2; general++) {
                jiffies_64 = INITIAL_JIFFIES64 + 1000;
                // Due when jiffies reaches the sample time + 10.
                load_sample_time = (unsigned long)(u32)jiffies_64 + ahead - 10;
                if (general)
                    jiffies_advance(1);
                else
                    jiffies_advance_inline(1);
                sample[general] = load_sample_time;
            }
            TW_EXPECT_EQ(sample[0], sample[1]);
            const unsigned long start = (unsigned long)(u32)(INITIAL_JIFFIES64 + 1000) + ahead - 10;
            TW_EXPECT_EQ(sample[0] != start, ahead <= 1);
        }
        return nullptr;
    });
}

// The one-interval forward in line agrees with the general one, its
// saturation and its fallbacks included.
TEST(tick, one_interval_forward_matches_the_general_forward)
{
    const ktime_t I = TICK_NSEC;
    struct {
        ktime_t expires, now, interval;
        u32 resolution;
    } cases[] = {
        {1000, 1000, I, 1},             // due now
        {1000, 1000 + I - 1, I, 1},     // the last instant of one interval
        {1000, 1000 + I, I, 1},         // a whole interval late: the division
        {1000, 1000 + 7 * I + 3, I, 1}, // several late
        {1000, 999, I, 1},              // not yet due
        {KTIME_MAX - I + 1, KTIME_MAX - 1, I, 1}, // saturates
        {KTIME_MAX - I, KTIME_MAX - I, I, 1},
        {-I - 5, -I, I, 1},             // below zero
        {1000, 1000, 500, 1000},        // an interval below the resolution
        {1000, 1000, 500, 100},         // a short interval above it
        {1000, 1000 + I - 1, I, TICK_NSEC}, // the tick's interval at the tick's resolution
    };
    for (const auto &c : cases) {
        hrtimer_resolution = c.resolution;
        hr_timer a, b;
        hrtimer_init(&a, CLOCK_MONOTONIC, HRM_ABS);
        hrtimer_init(&b, CLOCK_MONOTONIC, HRM_ABS);
        hrtimer_set_expires(&a, c.expires);
        hrtimer_set_expires(&b, c.expires);
        // A soft expiry below the hard one, as a slack timer has.
        a.soft_expires = b.soft_expires = c.expires - 3;
        hrtimer_forward_one(&a, c.now, c.interval);
        (void)hrtimer_forward(&b, c.now, c.interval);
        EXPECT_EQ(hrtimer_get_expires(&a), hrtimer_get_expires(&b)) << c.expires << " " << c.now;
        EXPECT_EQ(hrtimer_get_softexpires(&a), hrtimer_get_softexpires(&b)) << c.expires << " " << c.now;
    }
    hrtimer_resolution = TICK_NSEC;
}
} // namespace

// Clock event devices: factors and limits from the frequency, states,
// programming with the bounded retry, and unbinding.
#include <gtest/gtest.h>
#include <string>
#include "time/time_world.h"
#include "../../../kernel/time/time_internal.h"
#include "../../../kernel/time/timekeeping_internal.h"

namespace {
// Exercises clock event devices: conversion factors, delta limits, the forced retry, stopping and
// restarting, refusals, and handover between devices. The tests after the first boot a simulated
// machine inside in_child, and their bodies return nullptr once the checks have been passed. They
// share tw::dec, the simulated decrementer: programming it leaves its target in tw::dec_due, so
// dec_due - tw::cycles is the delta in ticks that reached the hardware. The longest test runs one
// table of cases through the usual, general and tick programming paths, restoring the device
// before each run, and requires equal results.
struct device_case {
    const char *what;
    u32 freq, min_ticks, max_ticks;
    u32 mult, shift;
    u64 min_ns, max_ns;
};

// mult / 2^shift is ticks per nanosecond. At 100 MHz it is 214748365 / 2^31, just over 0.1; at 400
// MHz it is 1717986918 / 2^32, just under 0.4. That second rounding is why the tick counts
// expected further down fall one short.
const device_case device_cases[] = {
    {"100 MHz", 100000000, 2, 0xffffffff, 214748365, 31, 1000, 42949672911ULL},
    {"decrementer", 400000000, 2, 0x7fffffff, 1717986918, 32, 1000, 5368709119ULL},
};

// Refuses every request with -62 (-ETIME), so a forced call runs out of retries instead of
// succeeding part way.
int never_accepts(u32, clock_event_dev *) { return -62; }

TEST(clockevents, factors_and_limits_from_frequency)
{
    for (const auto &c : device_cases) {
        clock_event_dev dev;
        memset(&dev, 0, sizeof(dev));
        dev.features = CE_FEAT_ONESHOT;
        dev.max_delta_ticks = c.max_ticks;
        dev.min_delta_ticks = c.min_ticks;
        // Configure without registering: the same arithmetic.
        u32 sec = c.max_ticks / c.freq ? c.max_ticks / c.freq : 1;
        // The conversion runs from nanoseconds to device ticks, hence 1000000000 first and the
        // frequency second. sec is the whole seconds the counter spans, 42 and 5 for the two
        // cases, with 1 standing in for a span under a second.
        clocks_calc_mult_shift(&dev.mult, &dev.shift, 1000000000, c.freq, sec);
        EXPECT_EQ(dev.mult, c.mult) << c.what;
        EXPECT_EQ(dev.shift, c.shift) << c.what;
        // Needs mult and shift from the call above. Two ticks last only 20 ns or 5 ns, so both
        // cases expect the result raised to 1000 ns.
        EXPECT_EQ(clockevent_delta2ns(c.min_ticks, &dev), c.min_ns) << c.what;
    }
}

TEST(clockevents, registration_computes_the_limits)
{
    in_child([]() -> const char * {
        tw::boot();
        TW_EXPECT_EQ(tw::dec.mult, 1717986918u);
        TW_EXPECT_EQ(tw::dec.shift, 32u);
        TW_EXPECT_EQ(tw::dec.min_delta_ns, 1000ULL);
        TW_EXPECT_EQ(tw::dec.max_delta_ns, 5368709119ULL);
        char buf[64];
        // The count is the 11 letters of the name plus the newline.
        TW_EXPECT_EQ(current_device_show(buf), 12);
        TW_EXPECT(tw::streq(buf, "decrementer\n"));
        return nullptr;
    });
}

TEST(clockevents, past_expiry_with_force_retries_ten_times)
{
    in_child([]() -> const char * {
        tw::boot();
        // Moves the clock well past zero, so that ktime_get() - 1 is past but not negative; a
        // negative expiry is refused on its own path, before the device is asked.
        tw::advance_ns(5000000);
        clock_event_dev *dev = &tw::dec;
        dev->set_next_event = never_accepts;
        u32 before = dev->retries;
        TW_EXPECT_EQ(clockevents_program(dev, ktime_get() - 1, true), -62);
        // Forcing gives ten further tries and then returns the device's own error.
        TW_EXPECT_EQ(dev->retries - before, 10u);
        TW_EXPECT_EQ(clockevents_program(dev, ktime_get() - 1, false), -62);
        // Still 10, counted from the same starting value: the unforced call added no retry.
        TW_EXPECT_EQ(dev->retries - before, 10u);
        return nullptr;
    });
}

TEST(clockevents, programming_clamps_to_the_device_limits)
{
    in_child([]() -> const char * {
        tw::boot();
        clock_event_dev *dev = &tw::dec;
        // 20 s away: at most 0x7fffffff ticks.
        TW_EXPECT_EQ(clockevents_program(dev, ktime_get() + 20 * NSEC_PER_SEC, false), 0);
        // 20 s would be 8000000000 ticks, so the ceiling applies. The lower bound leaves 15 ticks
        // for rounding in the trip from ticks to nanoseconds and back.
        TW_EXPECT(tw::dec_due - tw::cycles <= 0x7fffffffULL);
        TW_EXPECT(tw::dec_due - tw::cycles >= 0x7ffffff0ULL);
        // 1 ns away: the 1 us floor, truncated to whole ticks.
        TW_EXPECT_EQ(clockevents_program(dev, ktime_get() + 1, false), 0);
        // 1000 ns * 1717986918 >> 32 is 399, not 400, because mult is rounded down.
        TW_EXPECT_EQ(tw::dec_due - tw::cycles, 399ULL);
        // Inside both bounds the delta stands; with the bounds crossed
        // (a floor above the ceiling) the clamp to the ceiling is raised
        // back to the floor, whichever side the delta was on.
        static const struct {
            // ticks is the delta after clamping, then scaled. With min 2000000 and max 1000000, a
            // delta of 1500000 is first cut to 1000000, then raised to 2000000, which gives 799999
            // ticks.
            u64 min_ns, max_ns, delta_ns, ticks;
        } cases[] = {
            {1000, 5368709119ULL, 1000000, 399999},
            {2000000, 1000000, 1500000, 799999},
            {2000000, 1000000, 3000000, 799999},
            {2000000, 1000000, 500000, 799999},
        };
        for (const auto &c : cases) {
            // The limits are overwritten in the registered device while mult and shift stay, so
            // only the clamping differs between cases.
            dev->min_delta_ns = c.min_ns;
            dev->max_delta_ns = c.max_ns;
            TW_EXPECT_EQ(clockevents_program(dev, ktime_get() + (ktime_t)c.delta_ns, false), 0);
            TW_EXPECT_EQ(tw::dec_due - tw::cycles, c.ticks);
        }
        return nullptr;
    });
}

// The last expiry handed to record_ktime. The runs preset it to -1, so an untouched value shows
// that the callback was not used.
ktime_t ktime_seen;
// What record_ktime returns, set per run so that a refusal can be played as well as a success.
int ktime_rc;
int record_ktime(ktime_t t, clock_event_dev *)
{
    ktime_seen = t;
    return ktime_rc;
}

// The usual way and the general one from the same device, clock and
// inputs: every result the caller or the device sees is the same, the
// cases that leave the usual way included (a past or negative time, a
// stopped, shut-down or time-programmed device, refusals, suspension).
TEST(clockevents, usual_and_general_programming_agree)
{
    in_child([]() -> const char * {
        tw::boot();
        tw::advance_ns(5000000);
        // Read once: both forms get the same absolute expiry, so any difference in results comes
        // from the code and not from the clock.
        const ktime_t now = ktime_get();
        static const struct {
            // Added to now. Zero is due at this instant, and -now - 1 makes the absolute expiry
            // -1.
            ktime_t ahead;
            bool force;
            clock_event_state state;
            u32 features;
            // How many requests the simulated device turns down before accepting one. One refusal
            // is recovered by a forced retry, while 12 outlasts the first try and all ten retries.
            unsigned refusals;
            u64 min_ns, max_ns;
            bool suspended;
            int ktime_rc;
        } cases[] = {
            {1000000, false, CE_STATE_ONESHOT, 0, 0, 1000, 5368709119ULL, false, 0},
            {1000000, true, CE_STATE_ONESHOT, 0, 0, 1000, 5368709119ULL, false, 0},
            {1, false, CE_STATE_ONESHOT, 0, 0, 1000, 5368709119ULL, false, 0},
            {20 * NSEC_PER_SEC, true, CE_STATE_ONESHOT, 0, 0, 1000, 5368709119ULL, false, 0},
            {1500000, false, CE_STATE_ONESHOT, 0, 0, 2000000, 1000000, false, 0},
            {0, false, CE_STATE_ONESHOT, 0, 0, 1000, 5368709119ULL, false, 0},
            {0, true, CE_STATE_ONESHOT, 0, 0, 1000, 5368709119ULL, false, 0},
            {-3000, true, CE_STATE_ONESHOT, 0, 3, 1000, 5368709119ULL, false, 0},
            {-3000, false, CE_STATE_ONESHOT, 0, 0, 1000, 5368709119ULL, false, 0},
            {2000, false, CE_STATE_ONESHOT, 0, 1, 1000, 5368709119ULL, false, 0},
            {2000, true, CE_STATE_ONESHOT, 0, 1, 1000, 5368709119ULL, false, 0},
            {2000, true, CE_STATE_ONESHOT, 0, 12, 1000, 5368709119ULL, false, 0},
            {2000, false, CE_STATE_SHUTDOWN, 0, 0, 1000, 5368709119ULL, false, 0},
            {2000, false, CE_STATE_ONESHOT_STOPPED, 0, 0, 1000, 5368709119ULL, false, 0},
            {2000, true, CE_STATE_ONESHOT, CE_FEAT_KTIME, 0, 1000, 5368709119ULL, false, -62},
            {2000, false, CE_STATE_ONESHOT, 0, 0, 1000, 5368709119ULL, true, 0},
            {-now - 1, true, CE_STATE_ONESHOT, 0, 0, 1000, 5368709119ULL, false, 0},
        };
        clock_event_dev *dev = &tw::dec;
        // Programming changes next_event, retries and state, and the cases change limits, features
        // and a callback, so the whole struct is put back before each run. This copies the list
        // links too, so a run must not move the device between lists.
        const clock_event_dev saved = *dev;
        for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
            const auto &c = cases[i];
            struct seen {
                int rc;
                ktime_t next_event, ktime;
                u32 retries;
                bool armed;
                u64 due;
                unsigned refusals_left;
            } out[2];
            // Index 0 holds the usual form's results and index 1 the general one's.
            for (int general = 0; general < 2; general++) {
                *dev = saved;
                dev->state = c.state;
                dev->features |= c.features;
                // Installed for every case, so ktime_seen also reveals a run that takes this
                // callback when the other does not.
                dev->set_next_ktime = record_ktime;
                dev->min_delta_ns = c.min_ns;
                dev->max_delta_ns = c.max_ns;
                // Cleared so that a run which programs nothing reads as unarmed with a due time of
                // 0, not as the previous run's event.
                tw::dec_armed = false;
                tw::dec_due = 0;
                tw::dec_fail_left = c.refusals;
                ktime_seen = -1;
                ktime_rc = c.ktime_rc;
                // Raised only around the call under test, after the expiry was worked out from a
                // clock read made earlier.
                timekeeping_is_suspended = c.suspended;
                const ktime_t at = now + c.ahead;
                out[general].rc = general ? clockevents_program_general(dev, at, c.force)
                                          : clockevents_program(dev, at, c.force);
                timekeeping_is_suspended = false;
                // The right-hand side is built in full before the assignment, so the rc stored
                // just above is read back into its own slot.
                out[general] = {out[general].rc, dev->next_event, ktime_seen, dev->retries, tw::dec_armed, tw::dec_due,
                                tw::dec_fail_left};
            }
            TW_EXPECT_EQ(out[0].rc, out[1].rc);
            TW_EXPECT_EQ(out[0].next_event, out[1].next_event);
            TW_EXPECT_EQ(out[0].ktime, out[1].ktime);
            TW_EXPECT_EQ(out[0].retries, out[1].retries);
            TW_EXPECT_EQ(out[0].armed, out[1].armed);
            TW_EXPECT_EQ(out[0].due, out[1].due);
            // Equal leftovers mean that both forms asked the device the same number of times.
            TW_EXPECT_EQ(out[0].refusals_left, out[1].refusals_left);

            // The tick's form against its two-step reference: a stopped
            // device is started by the state change, any other programmed
            // as above. Everything the caller sees, the state included.
            struct tick_seen {
                int rc;
                ktime_t next_event, ktime;
                u32 retries;
                bool armed;
                u64 due;
                unsigned refusals_left;
                // Compared here, unlike in the pair above, because the tick's forms may start a
                // stopped device.
                clock_event_state state;
            } tick_out[3];
            // The third run, for an unforced case only: the interrupt's
            // unforced form, seen as the reference.
            for (int reference = 0; reference < (c.force ? 2 : 3); reference++) {
                *dev = saved;
                dev->state = c.state;
                dev->features |= c.features;
                dev->set_next_ktime = record_ktime;
                dev->min_delta_ns = c.min_ns;
                dev->max_delta_ns = c.max_ns;
                tw::dec_armed = false;
                tw::dec_due = 0;
                tw::dec_fail_left = c.refusals;
                ktime_seen = -1;
                ktime_rc = c.ktime_rc;
                timekeeping_is_suspended = c.suspended;
                const ktime_t at = now + c.ahead;
                int rc;
                // Run 1 is the reference the others are held against. dev->state still equals
                // c.state here, so a stopped device takes the state change path and any other the
                // plain one.
                if (reference == 2)
                    rc = clockevents_program_tick(dev, at);
                else if (!reference)
                    rc = clockevents_program_tick_force(dev, at, c.force);
                else if (dev->state == CE_STATE_ONESHOT_STOPPED)
                    rc = tick_program_state(dev, at, c.force);
                else
                    rc = clockevents_program(dev, at, c.force);
                timekeeping_is_suspended = false;
                tick_out[reference] = {rc, dev->next_event, ktime_seen, dev->retries, tw::dec_armed, tw::dec_due,
                                       tw::dec_fail_left, dev->state};
            }
            TW_EXPECT_EQ(tick_out[0].rc, tick_out[1].rc);
            TW_EXPECT_EQ(tick_out[0].next_event, tick_out[1].next_event);
            TW_EXPECT_EQ(tick_out[0].ktime, tick_out[1].ktime);
            TW_EXPECT_EQ(tick_out[0].retries, tick_out[1].retries);
            TW_EXPECT_EQ(tick_out[0].armed, tick_out[1].armed);
            TW_EXPECT_EQ(tick_out[0].due, tick_out[1].due);
            TW_EXPECT_EQ(tick_out[0].refusals_left, tick_out[1].refusals_left);
            TW_EXPECT_EQ((int)tick_out[0].state, (int)tick_out[1].state);
            // For a forced case the loop body never runs: tick_out[2] was not filled and must not
            // be read.
            for (int u = 2; u < (c.force ? 2 : 3); u++) {
                TW_EXPECT_EQ(tick_out[u].rc, tick_out[1].rc);
                TW_EXPECT_EQ(tick_out[u].next_event, tick_out[1].next_event);
                TW_EXPECT_EQ(tick_out[u].ktime, tick_out[1].ktime);
                TW_EXPECT_EQ(tick_out[u].retries, tick_out[1].retries);
                TW_EXPECT_EQ(tick_out[u].armed, tick_out[1].armed);
                TW_EXPECT_EQ(tick_out[u].due, tick_out[1].due);
                TW_EXPECT_EQ(tick_out[u].refusals_left, tick_out[1].refusals_left);
                TW_EXPECT_EQ((int)tick_out[u].state, (int)tick_out[1].state);
            }
            // A stopped device runs again after an event.
            if (c.state == CE_STATE_ONESHOT_STOPPED)
                TW_EXPECT_EQ((int)tick_out[0].state, (int)CE_STATE_ONESHOT);
        }
        // The cases reach what they are for: a plain event is armed, a
        // refused forced one retried, a negative time refused untouched.
        *dev = saved;
        TW_EXPECT_EQ(clockevents_program(dev, now + 1000000, false), 0);
        // 1000000 ns is just under 400000 ticks, truncated to 399999.
        TW_EXPECT_EQ(tw::dec_due - tw::cycles, 399999ULL);
        tw::dec_fail_left = 1;
        u32 before = dev->retries;
        TW_EXPECT_EQ(clockevents_program(dev, now + 2000, true), 0);
        TW_EXPECT_EQ(dev->retries - before, 1u);
        ktime_t kept = dev->next_event;
        TW_EXPECT_EQ(clockevents_program(dev, -1, true), -ETIME);
        // The old next_event survives, so the refusal comes before the new expiry is stored.
        TW_EXPECT_EQ(dev->next_event, kept);
        *dev = saved;
        return nullptr;
    });
}

// The tick's programming: no event stops the device; the next event after
// a stop starts it again and programs it, as one without a stop does.
TEST(clockevents, the_tick_stops_without_an_event_and_restarts_with_one)
{
    in_child([]() -> const char * {
        tw::boot();
        clock_event_dev *dev = &tw::dec;
        TW_EXPECT_EQ(dev->state, CE_STATE_ONESHOT);
        // Covers a stop, a stop while already stopped, a restart, a reprogramming with no stop
        // between, and a second stop and restart.
        const ktime_t steps[] = {KTIME_MAX, KTIME_MAX, 3000000, 5000000, KTIME_MAX, 2000000};
        for (ktime_t ahead : steps) {
            // KTIME_MAX means no event and is passed as it is; adding it to the current time would
            // overflow.
            ktime_t at = ahead == KTIME_MAX ? KTIME_MAX : ktime_get() + ahead;
            TW_EXPECT_EQ(tick_program(at, false), 0);
            TW_EXPECT_EQ(dev->next_event, at);
            if (ahead == KTIME_MAX) {
                TW_EXPECT_EQ(dev->state, CE_STATE_ONESHOT_STOPPED);
                TW_EXPECT(!tw::dec_armed);
            } else {
                TW_EXPECT_EQ(dev->state, CE_STATE_ONESHOT);
                TW_EXPECT(tw::dec_armed);
                // 0.4 ticks a nanosecond, the factor's rounding down: at
                // most one tick short.
                u64 ticks = tw::dec_due - tw::cycles, want = (u64)ahead * 2 / 5;
                // For 3000000 ns want is 1200000, and 1199999 passes too. Adding one to ticks
                // avoids subtracting from an unsigned value.
                TW_EXPECT(ticks <= want && ticks + 1 >= want);
            }
        }
        // A past event after a stop: refused unforced, the device running.
        TW_EXPECT_EQ(tick_program(KTIME_MAX, false), 0);
        TW_EXPECT_EQ(tick_program(ktime_get() - 1, false), -ETIME);
        // The restart takes effect before the expiry is judged, so the refusal does not leave the
        // device stopped.
        TW_EXPECT_EQ(dev->state, CE_STATE_ONESHOT);
        return nullptr;
    });
}

TEST(clockevents, states_the_device_lacks_are_refused)
{
    in_child([]() -> const char * {
        tw::boot();
        clock_event_state before = tw::dec.state;
        clockevents_set_state(&tw::dec, CE_STATE_PERIODIC);
        // The refusal is seen as a state that has not moved.
        TW_EXPECT_EQ(tw::dec.state, before);
        return nullptr;
    });
}

TEST(clockevents, the_only_tick_device_does_not_unbind)
{
    in_child([]() -> const char * {
        tw::boot();
        // -16 is -EBUSY: the name matches despite its newline, but no other device could take over
        // the tick. An unknown name gives -19 (-ENODEV) and an empty one -22 (-EINVAL).
        TW_EXPECT_EQ(unbind_device_store("decrementer\n", 12), -16);
        TW_EXPECT_EQ(unbind_device_store("nosuch", 6), -19);
        TW_EXPECT_EQ(unbind_device_store("", 0), -22);
        TW_EXPECT_EQ(clockevents_unbind_device(&tw::dec, 0), -16);
        return nullptr;
    });
}

TEST(clockevents, higher_rated_device_takes_over_the_handler_and_event)
{
    in_child([]() -> const char * {
        tw::boot();
        // Long enough for the tick to have switched to one-shot mode, which the next check
        // confirms.
        tw::advance_ns(15000000);
        TW_EXPECT(tick_in_oneshot_mode());
        clock_event_dev *old = &tw::dec;
        // The pending expiry and the handler are saved before any registration, since the handover
        // is expected to carry both to the new device.
        ktime_t pending = old->next_event;
        auto handler = old->event_handler;

        // Static because registration links these structs into lists that still refer to them
        // after the call.
        static clock_event_dev same, better;
        same = tw::dec;
        same.name = "same";
        // The copy brought along the links of tw::dec, so its node has to be reset before it is
        // registered.
        INIT_LIST_HEAD(&same.list);
        clockevents_register_device(&same);
        // An equal rating does not displace the device in use.
        TW_EXPECT(tick_slot_get()->evtdev == old);

        better = tw::dec;
        better.name = "better";
        better.rating = 300;
        INIT_LIST_HEAD(&better.list);
        clockevents_register_device(&better);
        TW_EXPECT(tick_slot_get()->evtdev == &better);
        TW_EXPECT(better.event_handler == handler);
        TW_EXPECT_EQ(better.next_event, pending);
        TW_EXPECT_EQ(old->state, CE_STATE_DETACHED);
        // Now the replaced device unbinds, and so does the new one onto it.
        TW_EXPECT_EQ(clockevents_unbind_device(&same, 0), 0);
        // better is in use, yet it can go because old is still registered as a replacement. With
        // same already unbound, old is the one expected to get the tick back.
        TW_EXPECT_EQ(clockevents_unbind_device(&better, 0), 0);
        TW_EXPECT(tick_slot_get()->evtdev == old);
        return nullptr;
    });
}
} // namespace

// Names the time code shares between its files, and with its host tests.
#pragma once
#include <morvu/types.h>
#include <morvu/ktime.h>
#include <morvu/timex.h>
#include <morvu/mutex.h>
#include <morvu/list.h>
#include <morvu/seqlock.h>
#include <morvu/hrtimer.h>
#include <morvu/interrupt.h>
#include <morvu/sched.h>
#include <morvu/jiffies.h>
#include <morvu/clockevents.h>
#include <morvu/tick.h>
#include <asm/irq.h>

struct clock_source;
struct clock_event_dev;
struct timekeeper_state;

// Clock sources (clocksource.cpp).
extern list_head registered_clock_sources;
extern clock_source *clock_source_in_use;
extern clock_source *clock_source_for_suspend;
extern sleep_mutex clock_source_mutex;
extern char clock_source_override[32];
extern bool clocksource_ready;
void clocksource_reselect(bool skip_current);
extern clock_source jiffies_clock;

// Timekeeping (timekeeping.cpp).
int timekeeping_switch_clock(clock_source *cs);
bool timekeeping_hres_capable();
void timekeeping_tick_update();
constexpr int TK_ACCUMULATE_TICK = 0;
constexpr int TK_ACCUMULATE_FREQ = 1;
void timekeeping_accumulate(int mode);
void jiffies_advance(u32 ticks);
// jiffies_advance in line for the tick's timer: the load averages' update
// is called only once its sample is due, which it tests again itself.
extern unsigned long load_sample_time;
inline void jiffies_advance_inline(u32 ticks)
{
    // The test takes the new count from the sum: jiffies is its low word by
    // an alias the compiler does not see, and a read of it could be placed
    // before the store, a tick late.
    const u64 j = jiffies_64 + ticks;
    jiffies_64 = j;
    if (!time_before((u32)j, load_sample_time + 10))
        load_average_update();
}
// The monotonic time; the real, boot and tai offsets of the high-resolution
// bases (hard and soft alike) brought up to date when the clock was set
// since cws_seq, the real one also past a leap second.
struct hr_clock_base;
ktime_t ktime_now_with_offsets(u32 *cws_seq, hr_clock_base *bases);
u64 wall_seconds_unlocked();
extern seqcount_t jiffies_update_seq;

// NTP (ntp.cpp), called inside the timekeeper's write section.
void ntp_boot_init();
void ntp_reset();
// The state every update reads, in line: most ticks would otherwise make
// two calls for an answer that has not changed.
namespace ntp_shared {
extern u64 tick_length;
extern int time_state;
extern s32 time_status;
extern s64 ntp_next_leap_sec;
} // namespace ntp_shared
inline u64 ntp_current_tick_length() { return ntp_shared::tick_length; }
inline ktime_t ntp_next_leap_time()
{
    using namespace ntp_shared;
    if (likely(time_state != NTP_STATE_INS) || !(time_status & NTP_ST_INS))
        return KTIME_MAX;
    return ntp_next_leap_sec > KTIME_SEC_MAX - 1 ? KTIME_MAX : ntp_next_leap_sec * NSEC_PER_SEC;
}
int ntp_second_step(s64 secs);
struct kernel_timex;
int ntp_adjtimex_core(kernel_timex *txc, const timespec64 *ts, s32 *tai);
void rtc_sync_kick();

// Clock events (clockevents.cpp) and the tick (tick.cpp).
extern list_head clock_event_devices;
extern list_head clock_event_released;
void clockevents_noop_handler(clock_event_dev *dev);
bool tick_device_acceptable(clock_event_dev *cur, clock_event_dev *newdev);
void tick_take_device(clock_event_dev *newdev);
void tick_offer_device(clock_event_dev *newdev);
void tick_note_clock_change();
void tick_suspend_dev();
void tick_resume_dev();
extern tick_dev_slot_rec tick_dev_slot;
int tick_program_state(clock_event_dev *dev, ktime_t expires, bool force);
// clockevents_program's every step, the way its unusual cases take.
int clockevents_program_general(clock_event_dev *dev, ktime_t expires, bool force);
// clockevents_program for the tick device, which may be stopped: a
// stopped one goes through tick_program_state.
int clockevents_program_tick_force(clock_event_dev *dev, ktime_t expires, bool force);
// The same without force, the high-resolution interrupt's re-arm: no
// register keeps the flag.
int clockevents_program_tick(clock_event_dev *dev, ktime_t expires);
// The maximum's test, low word first: a usual expiry differs there, where
// one compare with an immediate tells it (the high word's takes the
// constant's two instructions as well).
inline bool tick_expires_is_max(ktime_t expires)
{
    if (likely((u32)expires != (u32)KTIME_MAX))
        return false;
    return (u32)((u64)expires >> 32) == (u32)((u64)KTIME_MAX >> 32);
}
inline int tick_program_inline(ktime_t expires, bool force)
{
    clock_event_dev *dev = tick_dev_slot.evtdev;
    if (unlikely(tick_expires_is_max(expires)))
        return tick_program_state(dev, expires, force);
    return clockevents_program_tick_force(dev, expires, force);
}
// tick_program without force in line, for the high-resolution interrupt's
// re-arm: the usual event goes straight to the device, a stop or the first
// event after one changes the state first.
inline int tick_program_unforced_inline(ktime_t expires)
{
    clock_event_dev *dev = tick_dev_slot.evtdev;
    if (unlikely(tick_expires_is_max(expires)))
        return tick_program_state(dev, expires, false);
    return clockevents_program_tick(dev, expires);
}

// High-resolution timers (hrtimer.cpp).
void hrtimer_clock_was_set();
void hrtimer_clock_was_set_later();
void hrtimers_resume_all();
void hrtimer_tick_expire();

// Ceiling of a bit length: fls of a 64-bit value.
inline int time_bitlen64(u64 v) { return v ? 64 - __builtin_clzll(v) : 0; }


// The timer wheel's base, for the tick and the host tests.
struct timer_wheel_base;
extern timer_wheel_base timer_wheel;
void timer_wheel_softirq(softirq_action *h);

// The tick's state, for /proc/timer_list and the host tests.
extern int tick_jiffies_owner;
extern ktime_t tick_next_due;
extern ktime_t jiffies_last_update;
void tick_update_jiffies(ktime_t now);
void tick_periodic_handler(clock_event_dev *dev);
enum hrtimer_restart tick_emulation_timer_fn(struct hr_timer *timer);

// hrtimer_forward for a timer due less than one interval ago, as the tick
// is: one interval on, in line, saturating as the general path does.
inline void hrtimer_forward_one(hr_timer *timer, ktime_t now, ktime_t interval)
{
    ktime_t delta = now - timer->node.expires;
    // The resolution is one tick or 1 ns: a tick's interval is never
    // raised, and with the tick's constant the test folds away.
    const bool raised = interval < (ktime_t)TICK_NSEC && interval < (ktime_t)hrtimer_resolution;
    if (likely(delta >= 0 && delta < interval && !raised &&
               !(timer->state & HRTIMER_STATE_ENQUEUED))) {
        // interval > 0: a wrapped sum is below it.
        ktime_t e = (ktime_t)((u64)timer->node.expires + (u64)interval);
        ktime_t s = (ktime_t)((u64)timer->soft_expires + (u64)interval);
        timer->node.expires = e < interval ? KTIME_MAX : e;
        timer->soft_expires = s < interval ? KTIME_MAX : s;
        return;
    }
    (void)hrtimer_forward(timer, now, interval);
}

// The CPU-time timer check of the POSIX CPU clocks, per tick.
void cpu_timers_tick_check();

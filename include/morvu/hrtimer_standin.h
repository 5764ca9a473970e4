// High-resolution timers until the time subsystem builds them: a queue of
// started timers ordered by expiry, run from the tick by
// hrtimer_standin_run, so callbacks run at tick granularity. The monotonic
// clock is sched_clock().
#pragma once
#include <morvu/types.h>

struct task_struct;

using ktime_t = s64;
constexpr ktime_t KTIME_MAX = 0x7fffffffffffffffLL;

enum hrtimer_restart { HRTIMER_NORESTART, HRTIMER_RESTART };

constexpr int CLOCK_MONOTONIC = 1;
constexpr unsigned HRM_ABS = 0x00;
constexpr unsigned HRM_REL = 0x01;
constexpr unsigned HRM_PINNED = 0x02;
constexpr unsigned HRM_SOFT = 0x04;
constexpr unsigned HRM_HARD = 0x08;

constexpr u8 HRTIMER_STATE_INACTIVE = 0;
constexpr u8 HRTIMER_STATE_ENQUEUED = 1;

struct hr_timer {
    ktime_t expires;            // hard expiry
    ktime_t soft_expires;
    hrtimer_restart (*function)(hr_timer *timer);
    hr_timer *next;             // in the stand-in's queue
    int clock;
    unsigned mode;
    u8 state;
};

struct hr_sleeper {
    hr_timer timer;
    task_struct *task;          // cleared when the timer fires
};

void hrtimer_init(hr_timer *timer, int clock, unsigned mode);
void hrtimer_init_sleeper(hr_sleeper *sl, int clock, unsigned mode);
void hrtimer_start_range_ns(hr_timer *timer, ktime_t tim, u64 range_ns, unsigned mode);
inline void hrtimer_start(hr_timer *timer, ktime_t tim, unsigned mode) { hrtimer_start_range_ns(timer, tim, 0, mode); }
void hrtimer_sleeper_start_expires(hr_sleeper *sl, unsigned mode);
int hrtimer_try_to_cancel(hr_timer *timer);
int hrtimer_cancel(hr_timer *timer);
// Queued, or its callback running.
bool hrtimer_active(const hr_timer *timer);
u64 hrtimer_forward(hr_timer *timer, ktime_t now, ktime_t interval);
inline bool hrtimer_is_queued(const hr_timer *timer) { return timer->state & HRTIMER_STATE_ENQUEUED; }
inline ktime_t hrtimer_get_expires(const hr_timer *timer) { return timer->expires; }
inline ktime_t hrtimer_get_softexpires(const hr_timer *timer) { return timer->soft_expires; }
inline void hrtimer_set_expires(hr_timer *timer, ktime_t time)
{
    timer->expires = time;
    timer->soft_expires = time;
}
ktime_t hrtimer_cb_get_time(const hr_timer *timer);
inline ktime_t hrtimer_get_remaining(const hr_timer *timer)
{
    return hrtimer_get_expires(timer) - hrtimer_cb_get_time(timer);
}
inline u64 hrtimer_forward_now(hr_timer *timer, ktime_t interval)
{
    return hrtimer_forward(timer, hrtimer_cb_get_time(timer), interval);
}

// The tick's expiry step: runs, in expiry order, the callbacks of the
// timers due at now. Interrupts masked.
void hrtimer_standin_run(ktime_t now);
// Forgets every started timer, for tests that start over.
void hrtimer_standin_clear();

// High-resolution timers until the time subsystem builds them: records can be
// initialised, cancelled and asked whether they are queued, but nothing
// queues them yet, so no callback ever runs.
#pragma once
#include <morvu/types.h>

enum hrtimer_restart { HRTIMER_NORESTART, HRTIMER_RESTART };

constexpr int CLOCK_MONOTONIC = 1;
constexpr unsigned HRTIMER_MODE_ABS = 0x0;
constexpr unsigned HRTIMER_MODE_REL = 0x1;
constexpr unsigned HRTIMER_MODE_PINNED = 0x2;
constexpr unsigned HRTIMER_MODE_HARD = 0x8;

struct hr_timer {
    s64 expires;
    hrtimer_restart (*function)(hr_timer *timer);
    int clock;
    unsigned mode;
    u8 state;
};

void hrtimer_init(hr_timer *timer, int clock, unsigned mode);
bool hrtimer_active(const hr_timer *timer);
int hrtimer_cancel(hr_timer *timer);
// Does not queue the timer: its callback never runs until timers exist.
void hrtimer_start(hr_timer *timer, s64 ns, unsigned mode);

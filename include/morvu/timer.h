// Timers with an expiry in jiffies, run from the TIMER softirq.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>

struct wheel_timer {
    hlist_node entry;
    unsigned long expires;
    void (*function)(wheel_timer *t);
    u32 flags;
};

constexpr u32 TIMER_FLAG_DEFERRABLE = 0x00080000;
constexpr u32 TIMER_FLAG_PINNED = 0x00100000;
constexpr u32 TIMER_FLAG_IRQSAFE = 0x00200000;

void init_timer_key(wheel_timer *timer, void (*func)(wheel_timer *), u32 flags, const char *name, void *key);
#define timer_setup(timer, callback, flags) init_timer_key((timer), (callback), (flags), #timer, nullptr)
inline bool timer_pending(const wheel_timer *timer) { return !hlist_unhashed(&timer->entry); }
int mod_timer(wheel_timer *timer, unsigned long expires);
int del_timer(wheel_timer *timer);

// Runs the timers that are due, until the tick runs the wheel.
void timer_standin_run_due();

// The timer wheel's base record, for the tick and the host tests.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/bitops.h>

struct wheel_timer;

constexpr unsigned TIMER_WHEEL_DEPTH = 8;
constexpr unsigned TIMER_WHEEL_SIZE = 8 * 64;
constexpr u32 TIMER_NEXT_MAX_DELTA = (1u << 30) - 1;

struct timer_wheel_base {
    wheel_timer *running_timer;
    u32 clk;
    u32 next_expiry;
    u32 cpu;
    bool next_expiry_recalc;
    bool is_idle;
    bool timers_pending;
    unsigned long pending_map[BITS_TO_LONGS(TIMER_WHEEL_SIZE)];
    hlist_head vectors[TIMER_WHEEL_SIZE];
};

// The bucket for an expiry and the jiffy at which that bucket is due.
unsigned timer_wheel_slot_of(u32 expires, u32 clk, u32 *bucket_expiry);

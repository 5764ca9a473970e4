// The heartbeat's rhythm: a double beat whose period follows the 1-minute
// load average (fixed point, 11 fractional bits).
#pragma once
#include <morvu/types.h>
#include <morvu/jiffies.h>

constexpr u32 HEARTBEAT_ON_TICKS = 7; // 70 ms of "on"

constexpr u32 heartbeat_period_ms(unsigned long load) { return 300 + 13762560 / (5 * (u32)load + 14336); }

// The delay after each of the four phases, in ticks, for a period in ticks.
constexpr u32 heartbeat_phase_delay(unsigned int phase, u32 period)
{
    switch (phase) {
    case 0:
    case 2:
        return HEARTBEAT_ON_TICKS;
    case 1:
        return period / 4 - HEARTBEAT_ON_TICKS;
    default:
        return period - period / 4 - HEARTBEAT_ON_TICKS;
    }
}

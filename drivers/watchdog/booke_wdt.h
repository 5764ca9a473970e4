// The period arithmetic of the e500 core's watchdog: the hardware times out
// after 2^(64-p) time-base ticks for a 6-bit period number p.
#pragma once
#include <morvu/types.h>

constexpr u64 booke_wdt_period_to_sec(unsigned int period, u32 tb_freq)
{
    return (u64{1} << (64 - period)) / ((u64)(tb_freq / 5) * 2);
}

// The shortest period not shorter than sec seconds; 0 when none.
constexpr unsigned int booke_wdt_sec_to_period(u64 sec, u32 tb_freq)
{
    for (unsigned int p = 63; p > 0; p--)
        if (booke_wdt_period_to_sec(p, tb_freq) >= sec)
            return p;
    return 0;
}

constexpr u32 booke_wdt_period_field(unsigned int p) { return ((p & 3u) << 30) | ((p & 0x3cu) << 15); }

// The seconds stored in the core's 32-bit timeout fields: saturated at the
// core's limit, so a period whose seconds do not fit reports that limit.
constexpr u32 booke_wdt_stored_sec(u64 sec, u32 limit) { return sec > limit ? limit : (u32)sec; }

// A nanosecond clock kept in software on top of a driver's free-running
// cycle counter. No lock: the owner serialises its calls.
#pragma once
#include <morvu/types.h>

struct cycle_counter {
    u64 (*read)(const cycle_counter *cc);
    u64 mask;
    u32 mult;
    u32 shift;
};

struct timecounter {
    const cycle_counter *cc;
    u64 cycle_last;
    u64 nsec;
    u64 mask; // fraction mask: (1 << shift) - 1
    u64 frac;
};

void timecounter_init(timecounter *tc, const cycle_counter *cc, u64 start_tstamp);
u64 timecounter_read(timecounter *tc);
u64 timecounter_cyc2time(const timecounter *tc, u64 cycle_tstamp);

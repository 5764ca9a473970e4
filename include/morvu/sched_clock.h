// Nanoseconds since the time base started; callable in any context.
#pragma once
#include <morvu/types.h>

u64 sched_clock();

// sched_clock for the scheduler's hot paths: in line where the time base
// is at hand, the call elsewhere.
#if defined(__powerpc__) && !defined(MORVU_HOST)
#include <asm/time.h>
#else
inline u64 sched_clock_inline() { return sched_clock(); }
// The scheduler's reading of its clock: 0 until opened when the clock
// starts, sched_clock after.
struct sched_clock_gate {
    u32 open;
};
inline u64 sched_clock_gate_read(const sched_clock_gate *g) { return g->open ? sched_clock() : 0; }
inline void sched_clock_gate_open(sched_clock_gate *g) { g->open = 1; }
#endif

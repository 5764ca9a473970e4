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
#endif

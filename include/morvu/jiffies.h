// The tick counter. Comparisons go through time_after and friends so that
// they stay right across a wrap.
#pragma once
#include <morvu/types.h>

#ifndef HZ
#define HZ 100
#endif

extern volatile unsigned long jiffies;

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)

// Rounded up: a wait is never shorter than asked.
constexpr unsigned long msecs_to_jiffies(unsigned int m)
{
    return ((unsigned long)m + (1000 / HZ) - 1) / (1000 / HZ);
}

// Test and bring-up control of the counter until the tick exists.
void jiffies_standin_set(unsigned long value);
void jiffies_standin_advance(unsigned long ticks);

// The tick counter and the conversions between jiffies and other units.
// jiffies is the low 32-bit word of jiffies_64; 32-bit jiffies values are
// compared by the sign of their difference so that they stay right across
// the wrap.
#pragma once
#include <morvu/types.h>
#include <morvu/ktime.h>

#ifndef HZ
#define HZ 100
#endif
constexpr u32 TICK_NSEC = (u32)(NSEC_PER_SEC / HZ);
constexpr u32 USER_HZ = 100;
// Conversions saturate to this many jiffies.
constexpr u32 MAX_JIFFY_OFFSET = 0x3ffffffe;
// The 32-bit counter wraps 300 s after start-up.
constexpr u64 INITIAL_JIFFIES64 = (u64)(u32)(-300 * HZ);

extern volatile u32 jiffies;
extern u64 jiffies_64;

u64 get_jiffies_64();

#define time_after(a, b) ((s32)((u32)(b) - (u32)(a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((s32)((u32)(a) - (u32)(b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)
#define time_after64(a, b) ((s64)((u64)(b) - (u64)(a)) < 0)
#define time_before64(a, b) time_after64(b, a)
#define time_after_eq64(a, b) ((s64)((u64)(a) - (u64)(b)) >= 0)

// Rounded up: a wait is never shorter than asked. Negative values (as
// signed) saturate.
constexpr u32 msecs_to_jiffies(u32 m)
{
    if ((s32)m < 0)
        return MAX_JIFFY_OFFSET;
    return (m + (1000 / HZ) - 1) / (1000 / HZ);
}
u32 __msecs_to_jiffies(u32 m);
u32 __usecs_to_jiffies(u32 u);
inline u32 usecs_to_jiffies(u32 u) { return __usecs_to_jiffies(u); }
u32 jiffies_to_msecs(u32 j);
u32 jiffies_to_usecs(u32 j);
u32 timespec64_to_jiffies(const timespec64 *ts);
void jiffies_to_timespec64(u32 j, timespec64 *out);
inline u32 jiffies_to_clock_t(u32 j) { return j; }
inline u32 clock_t_to_jiffies(u32 x) { return x; }
inline u64 jiffies_64_to_clock_t(u64 x) { return x; }
u64 jiffies64_to_nsecs(u64 j);
u64 jiffies64_to_msecs(u64 j);
u64 nsecs_to_jiffies64(u64 n);
u32 nsecs_to_jiffies(u64 n);
u64 nsec_to_user_ticks(u64 n);

// Rounding of timeouts to whole seconds, so that unrelated timers fire
// together.
u32 __round_jiffies(u32 j, int cpu);
u32 __round_jiffies_relative(u32 j, int cpu);
u32 round_jiffies(u32 j);
u32 round_jiffies_relative(u32 j);
u32 __round_jiffies_up(u32 j, int cpu);
u32 __round_jiffies_up_relative(u32 j, int cpu);
u32 round_jiffies_up(u32 j);
u32 round_jiffies_up_relative(u32 j);

// The time base: its frequency, 64-bit reads and the conversion to
// nanoseconds fixed at start-up.
#pragma once
#include <morvu/types.h>

struct clock_source;
extern clock_source timebase_clocksource;

extern u32 ppc_tb_freq;
extern u32 ppc_proc_freq;
extern u32 tb_ticks_per_sec;
extern u32 tb_ticks_per_usec;
extern u32 tb_ticks_per_tick;
// The nanosecond conversion of the time base: one record, so that a read
// in line finds all three with one address.
struct tb_ns_conversion {
    u64 boot_timebase; // the time base at start-up, sched_clock's zero
    u64 scale;         // ns = high64(ticks * scale) << shift
    u32 shift;
};
extern tb_ns_conversion tb_ns;

u64 ppc_read_timebase();
unsigned long ppc_read_tbl();
u64 tb_to_ns(u64 ticks);

// The same read and conversion in line, for the scheduler clock's callers
// on hot paths: no call, no frame.
inline u64 ppc_read_timebase_inline()
{
    u32 hi, lo, hi2;
    do {
        __asm__ __volatile__("mfspr %0, 269" : "=r"(hi));
        do {
            __asm__ __volatile__("mfspr %0, 268" : "=r"(lo));
        } while (!lo);
        __asm__ __volatile__("mfspr %0, 269" : "=r"(hi2));
    } while (hi != hi2);
    return (u64)hi << 32 | lo;
}

// The low word alone, in line.
inline u32 ppc_read_tbl_inline()
{
    u32 lo;
    __asm__ __volatile__("mfspr %0, 268" : "=r"(lo));
    return lo;
}

// Upper 64 bits of a * b.
inline u64 mul_high_u64_inline(u64 a, u64 b)
{
    u32 al = (u32)a, ah = (u32)(a >> 32), bl = (u32)b, bh = (u32)(b >> 32);
    // A frequency that divides 10^9 into a short fraction leaves the low
    // word of the scale empty: two products fewer.
    if (__builtin_expect(!bl, 1)) {
        // The upper word of al * bh alone: the lower one, which the
        // general sum takes, would be computed before the test.
        u32 albh_hi;
        __asm__("mulhwu %0, %1, %2" : "=r"(albh_hi) : "r"(al), "r"(bh));
        return (u64)ah * bh + albh_hi;
    }
    // The general sum with the carries taken by adde and addze: no zero
    // register for the compiler to set ahead of the test.
    u32 lo, hi, mid, t;
    __asm__("mullw %[lo], %[ah], %[bh]\n\t"
            "mulhwu %[hi], %[ah], %[bh]\n\t"
            "mulhwu %[mid], %[al], %[bl]\n\t"
            "mullw %[t], %[ah], %[bl]\n\t"
            "addc %[mid], %[mid], %[t]\n\t"
            "mulhwu %[t], %[ah], %[bl]\n\t"
            "adde %[lo], %[lo], %[t]\n\t"
            "addze %[hi], %[hi]\n\t"
            "mullw %[t], %[al], %[bh]\n\t"
            "addc %[mid], %[mid], %[t]\n\t"
            "mulhwu %[t], %[al], %[bh]\n\t"
            "adde %[lo], %[lo], %[t]\n\t"
            "addze %[hi], %[hi]"
            : [lo] "=&r"(lo), [hi] "=&r"(hi), [mid] "=&r"(mid), [t] "=&r"(t)
            : [al] "r"(al), [ah] "r"(ah), [bl] "r"(bl), [bh] "r"(bh)
            : "xer");
    return (u64)hi << 32 | lo;
}

// ticks * scale's upper 64 bits, shifted left by shift: the scheduler
// clock's conversion in line. The shift stays below 32 (the scale's
// integer part is below 2^30).
inline u64 tb_ns_convert_inline(u64 ticks, u64 scale, u32 shift)
{
    u64 ns = mul_high_u64_inline(ticks, scale);
    u32 lo = (u32)ns, hi = (u32)(ns >> 32), carried;
    // srw takes six bits of the amount: 32 (a shift of 0) carries nothing.
    __asm__("srw %0, %1, %2" : "=r"(carried) : "r"(lo), "r"(32 - shift));
    hi = (hi << shift) | carried;
    return (u64)hi << 32 | (lo << shift);
}

inline u64 sched_clock_inline()
{
    return tb_ns_convert_inline(ppc_read_timebase_inline() - tb_ns.boot_timebase, tb_ns.scale, tb_ns.shift);
}
void __delay(u32 ticks);
void ppc_time_init();
void ppc_calibrate_delay();
void ppc_calibrate_decr_from_tree();

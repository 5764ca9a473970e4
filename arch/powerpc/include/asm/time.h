// The time base: its frequency, 64-bit reads and the conversion to
// nanoseconds fixed at start-up.
#pragma once
#include <morvu/types.h>
#include <asm/tb_ns.h>

struct clock_source;
extern clock_source timebase_clocksource;

extern u32 ppc_tb_freq;
extern u32 ppc_proc_freq;
extern u32 tb_ticks_per_sec;
extern u32 tb_ticks_per_usec;
extern u32 tb_ticks_per_tick;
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

// The read counts from the boot time base; the record picks the product.
inline u64 sched_clock_inline()
{
    return tb_ns_convert(ppc_read_timebase_inline() - tb_ns.boot_timebase, tb_ns);
}
void __delay(u32 ticks);
void ppc_time_init();
void ppc_calibrate_delay();
void ppc_calibrate_decr_from_tree();

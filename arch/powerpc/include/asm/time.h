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
    // One block, so that each site keeps the loops' straight-line order
    // (the compiler rotates them differently at each).
    __asm__ __volatile__("1:\tmfspr %0, 269\n"
                         "2:\tmfspr %1, 268\n\t"
                         "cmpwi %1, 0\n\t"
                         "beq- 2b\n\t"
                         "mfspr %2, 269\n\t"
                         "cmplw %0, %2\n\t"
                         "bne- 1b"
                         : "=&r"(hi), "=&r"(lo), "=&r"(hi2)
                         :
                         : "cr0");
    return (u64)hi << 32 | lo;
}

// The low word alone, in line.
inline u32 ppc_read_tbl_inline()
{
    u32 lo;
    __asm__ __volatile__("mfspr %0, 268" : "=r"(lo));
    return lo;
}

inline u64 sched_clock_inline()
{
    return tb_ns_convert_inline(ppc_read_timebase_inline() - tb_ns.boot_timebase, tb_ns.scale, tb_ns.shift);
}

// The scheduler's reading of its clock: 0 until the copy is filled when
// the clock starts, sched_clock's value after.
using sched_clock_gate = tb_ns_view;
inline u64 sched_clock_gate_read(const sched_clock_gate *g)
{
    return tb_ns_view_convert(g, ppc_read_timebase_inline());
}
inline void sched_clock_gate_open(sched_clock_gate *g)
{
    tb_ns_view_fill(g, tb_ns.boot_timebase, tb_ns.scale, tb_ns.shift);
}
void __delay(u32 ticks);
void ppc_time_init();
void ppc_calibrate_delay();
void ppc_calibrate_decr_from_tree();

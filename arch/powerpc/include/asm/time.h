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
extern u64 tb_ns_scale;
extern u32 tb_ns_shift;
extern u64 boot_timebase;

u64 ppc_read_timebase();
u64 tb_to_ns(u64 ticks);
void __delay(u32 ticks);
void ppc_time_init();
void ppc_calibrate_delay();
void ppc_calibrate_decr_from_tree();

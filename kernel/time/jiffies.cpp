// The tick counter and the "jiffies" clock source that timekeeping runs on
// until a real counter is selected.
#include <morvu/jiffies.h>
#include <morvu/clocksource.h>
#include <morvu/init.h>
#include "time_internal.h"

// jiffies is the low word of this, by a symbol alias (the linker script in
// the image).
constinit u64 jiffies_64 __aligned(8) = INITIAL_JIFFIES64;
constinit seqcount_t jiffies_update_seq = {0};

u64 get_jiffies_64()
{
    u64 ret;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&jiffies_update_seq);
        ret = READ_ONCE(jiffies_64);
    } while (read_seqcount_retry(&jiffies_update_seq, seq));
    return ret;
}

static u64 jiffies_clock_read(clock_source *) { return (u64)jiffies; }

// One count is exactly one tick of 10 ms.
constinit clock_source jiffies_clock = {
    .read = jiffies_clock_read,
    .mask = CLOCKSOURCE_MASK(32),
    .mult = TICK_NSEC << 8,
    .shift = 8,
    .max_idle_ns = 0,
    .maxadj = 0,
    .uncertainty_margin = 32 * NSEC_PER_MSEC,
    .max_cycles = 0,
    .name = "jiffies",
    .list = {&jiffies_clock.list, &jiffies_clock.list},
    .rating = 1,
    .vdso_clock_mode = 0,
    .flags = 0,
    .enable = nullptr,
    .disable = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .owner = nullptr,
};

int jiffies_clock_register() { return __clocksource_register_scale(&jiffies_clock, 1, 0); }
core_startup_call(jiffies_clock_register);

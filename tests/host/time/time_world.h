// A small machine for the time code: a 400 MHz time base the test moves
// by hand, a one-shot decrementer that "fires" when the test advances past
// its programmed event, and the start-up order of the kernel. Each world
// lives in a child process (in_child), so every case starts from the
// state the kernel has before start-up.
#pragma once
#include <cstdio>
#include <cstring>
#include "support/in_child.h"

// Helpers on the C library, before its names are renamed below.
namespace tw {
inline char fail_text[256];
inline const char *failf(int line, const char *what, long long a = 0, long long b = 0)
{
    snprintf(fail_text, sizeof(fail_text), "line %d: %s (%lld vs %lld)", line, what, a, b);
    return fail_text;
}
inline bool streq(const char *a, const char *b) { return strcmp(a, b) == 0; }
} // namespace tw

#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_time.h"
#include <morvu/clocksource.h>
#include <morvu/clockevents.h>
#include <morvu/timekeeping.h>
#include <morvu/hrtimer.h>
#include <morvu/timer.h>
#include <morvu/tick.h>
#include <morvu/jiffies.h>
#include <morvu/preempt.h>
#include <morvu/sched.h>
#include <morvu/task_mm.h>
#include "../../kernel/time/time_internal.h"

void softirq_run_pending();

namespace tw {

constexpr u32 TB_FREQ = 400000000;

inline u64 cycles;
// Runs once inside the next time-base read.
inline void (*read_hook)();

inline u64 tb_read(clock_source *)
{
    if (read_hook) {
        auto h = read_hook;
        read_hook = nullptr;
        h();
    }
    return cycles;
}

inline clock_source timebase;
inline clock_event_dev dec;
inline bool dec_armed;
inline u64 dec_due;
inline unsigned dec_fail_left; // set_next_event refusals still to come

inline int dec_set_next(u32 ticks, clock_event_dev *)
{
    if (dec_fail_left) {
        dec_fail_left--;
        return -62;
    }
    dec_armed = true;
    dec_due = cycles + ticks;
    return 0;
}

inline int dec_stop(clock_event_dev *)
{
    dec_armed = false;
    return 0;
}

inline void make_timebase()
{
    memset(&timebase, 0, sizeof(timebase));
    timebase.read = tb_read;
    timebase.mask = CLOCKSOURCE_MASK(64);
    timebase.name = "timebase";
    timebase.rating = 400;
    timebase.flags = CS_FLAG_CONTINUOUS;
    INIT_LIST_HEAD(&timebase.list);
}

inline void make_decrementer()
{
    memset(&dec, 0, sizeof(dec));
    dec.name = "decrementer";
    dec.rating = 200;
    dec.features = CE_FEAT_ONESHOT | CE_FEAT_C3STOP;
    dec.irq = -1;
    dec.set_next_event = dec_set_next;
    dec.set_state_shutdown = dec_stop;
    dec.set_state_oneshot_stopped = dec_stop;
    dec.tick_resume = dec_stop;
    dec.cpus = &cpu_mask_cpu0;
}

// The kernel's start-up order, up to the "fs" level when fs_level is set.
inline void boot(bool fs_level = true)
{
    // The scheduler runs the boot task, as after its start-up.
    seam_current_task = &init_task;
    init_task.state = TASK_RUNNING;
    init_task.active_mm = &init_mm;
    sched_startup();
    jiffies_64 = INITIAL_JIFFIES64; // other tests of the process moved it
    cycles = 1000000;
    tick_boot_init();
    timer_wheel_boot_init();
    hrtimer_boot_init();
    timekeeping_boot_init();
    make_timebase();
    __clocksource_register_scale(&timebase, 1, TB_FREQ);
    make_decrementer();
    clockevents_config_and_register(&dec, TB_FREQ, 2, 0x7fffffff);
    jiffies_clock_register();
    if (fs_level)
        clocksource_boot_select();
}

// One decrementer interrupt: the handler in hard-interrupt context, then
// the softirqs its exit runs.
inline void fire()
{
    dec_armed = false;
    __preempt_count += HARDIRQ_OFFSET;
    dec.event_handler(&dec);
    __preempt_count -= HARDIRQ_OFFSET;
    softirq_run_pending();
}

// Moves the time base to target, delivering every event due on the way.
inline void advance_to(u64 target)
{
    while (dec_armed && dec_due <= target) {
        cycles = dec_due;
        fire();
    }
    cycles = target;
}

// 400 MHz: 2 cycles per 5 ns.
inline void advance_ns(u64 ns) { advance_to(cycles + ns * 2 / 5); }
} // namespace tw

#define TW_EXPECT(cond)                           \
    do {                                          \
        if (!(cond))                              \
            return tw::failf(__LINE__, #cond);    \
    } while (0)
#define TW_EXPECT_EQ(a, b)                                                            \
    do {                                                                              \
        auto tw_a_ = (a);                                                             \
        auto tw_b_ = (b);                                                             \
        if (!(tw_a_ == tw_b_))                                                        \
            return tw::failf(__LINE__, #a " == " #b, (long long)tw_a_, (long long)tw_b_); \
    } while (0)

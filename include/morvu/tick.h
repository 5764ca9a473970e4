// The 100 Hz tick: the device that drives it, jiffies, and the per-tick
// work charged to the interrupted task.
#pragma once
#include <morvu/types.h>
#include <morvu/ktime.h>

struct clock_event_dev;
struct hr_timer;

enum tick_mode : u32 {
    TICK_MODE_PERIODIC = 0,
    TICK_MODE_ONESHOT = 1,
};

struct tick_dev_slot_rec {
    clock_event_dev *evtdev;
    tick_mode mode;
};

bool tick_in_oneshot_mode();
bool tick_oneshot_capable();
[[nodiscard]] int tick_program(ktime_t expires, bool force);
[[nodiscard]] int tick_enable_highres();
void tick_emulation_start();
int tick_oneshot_switch_due(int allow_nohz);
void tick_update_process(int user_tick);
tick_dev_slot_rec *tick_slot_get();
void tick_irq_enter_hook();
void tick_boot_init();

#include <morvu/hrtimer.h>

// The tick emulation of high-resolution mode; the idle statistics stay 0
// here (the tick never stops) but /proc/timer_list shows them.
constexpr u32 TS_FLAG_INIDLE = 0x1;
constexpr u32 TS_FLAG_STOPPED = 0x2;
constexpr u32 TS_FLAG_IDLE_ACTIVE = 0x4;
constexpr u32 TS_FLAG_GOT_IDLE_TICK = 0x8;

struct tick_emulation_state {
    hr_timer sched_timer;
    u32 check_clocks;
    u32 nohz_mode;
    u32 flags;
    ktime_t last_tick;
    ktime_t next_tick;
    u32 idle_jiffies;
    u32 idle_calls;
    u32 idle_sleeps;
    ktime_t idle_entrytime;
    ktime_t idle_waketime;
    ktime_t idle_exittime;
    ktime_t idle_sleeptime;
    ktime_t iowait_sleeptime;
    u32 last_jiffies;
    u64 next_timer;
    ktime_t idle_expires;
    u32 last_tick_jiffies;
    u32 stalled_jiffies;
};

tick_emulation_state *tick_emulation_get();

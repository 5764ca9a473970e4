// Clock event devices: programmable timer interrupt sources, one-shot or
// periodic, driven through their states by the tick.
#pragma once
#include <morvu/types.h>
#include <morvu/ktime.h>
#include <morvu/list.h>
#include <morvu/smp.h>

// Ties a timer device's description to the calls that register, program and switch it. A driver
// fills a clock_event_dev with callbacks, rating and limits and registers it; after that, state
// changes go through clockevents_set_state and expiry times through clockevents_program. The
// structure is linked through its own list member, so it must stay in place while registered.
struct module;

// DETACHED is 0, so a zero-filled device starts out detached. It has no callback in
// clock_event_dev, while each other state has its set_state one.
enum clock_event_state : u32 {
    CE_STATE_DETACHED = 0,
    CE_STATE_SHUTDOWN = 1,
    CE_STATE_PERIODIC = 2,
    CE_STATE_ONESHOT = 3,
    CE_STATE_ONESHOT_STOPPED = 4,
};

constexpr u32 CE_FEAT_PERIODIC = 0x01;
constexpr u32 CE_FEAT_ONESHOT = 0x02;
constexpr u32 CE_FEAT_KTIME = 0x04;
constexpr u32 CE_FEAT_C3STOP = 0x08;
constexpr u32 CE_FEAT_DUMMY = 0x10;

struct clock_event_dev {
    void (*event_handler)(clock_event_dev *dev);
    // Takes a count of device ticks, whereas set_next_ktime takes the expiry as a ktime_t and
    // leaves any conversion to the driver.
    int (*set_next_event)(u32 ticks, clock_event_dev *dev);
    int (*set_next_ktime)(ktime_t expires, clock_event_dev *dev);
    ktime_t next_event;
    u64 max_delta_ns;
    u64 min_delta_ns;
    u32 mult;
    u32 shift;
    clock_event_state state;
    u32 features;
    u32 retries;
    int (*set_state_periodic)(clock_event_dev *dev);
    int (*set_state_oneshot)(clock_event_dev *dev);
    int (*set_state_oneshot_stopped)(clock_event_dev *dev);
    int (*set_state_shutdown)(clock_event_dev *dev);
    int (*tick_resume)(clock_event_dev *dev);
    void (*broadcast)(const cpumask *mask);
    void (*suspend)(clock_event_dev *dev);
    void (*resume)(clock_event_dev *dev);
    u32 min_delta_ticks;
    u32 max_delta_ticks;
    const char *name;
    s32 rating;
    s32 irq;
    s32 bound_on;
    const cpumask *cpus;
    list_head list;
    module *owner;
};

extern const cpumask cpu_mask_cpu0;
extern const cpumask cpu_mask_all;

void clockevents_config_and_register(clock_event_dev *dev, u32 freq, u32 min_delta, u32 max_delta);
void clockevents_register_device(clock_event_dev *dev);
u64 clockevent_delta2ns(u32 latch, clock_event_dev *dev);
[[nodiscard]] int clockevents_program(clock_event_dev *dev, ktime_t expires, bool force);
// Returns nothing although the set_state callbacks return int, so a caller gets no failure code
// from here.
void clockevents_set_state(clock_event_dev *dev, clock_event_state state);
void clockevents_stop(clock_event_dev *dev);
int clockevents_resume_tick_hook(clock_event_dev *dev);
void clockevents_swap_device(clock_event_dev *old, clock_event_dev *newdev);
[[nodiscard]] int clockevents_unbind_device(clock_event_dev *dev, int cpu);
void clockevents_suspend_all();
void clockevents_resume_all();
int tick_broadcast_oneshot_control(int state);

int clockevents_sysfs_register();
// The sysfs attribute bodies of clockevent0, callable directly.
long current_device_show(char *buf);
long unbind_device_store(const char *buf, size_t count);

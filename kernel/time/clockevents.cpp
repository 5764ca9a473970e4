// The clock event registry: conversion between nanoseconds and device
// ticks, the device states, programming with a bounded retry, and the
// clockevent0 files.
#include <morvu/clockevents.h>
#include <morvu/timekeeping.h>
#include <morvu/clocksource.h>
#include <morvu/tick.h>
#include <morvu/irqflags.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/init.h>
#include <morvu/module.h>
#include <morvu/syscore_ops.h>
#include <morvu/device.h>
#include "time_internal.h"
#include "timekeeping_internal.h"

constinit LIST_HEAD(clock_event_devices);
constinit LIST_HEAD(clock_event_released);
constinit const cpumask cpu_mask_cpu0 = {{1}};
constinit const cpumask cpu_mask_all = {{~0UL}};

namespace {
constinit DEFINE_MUTEX(clock_event_mutex);

u64 clockevent_ticks_to_ns(u32 latch, clock_event_dev *dev, bool ismax)
{
    u64 clc = (u64)latch << dev->shift;
    if (WARN_ON(!dev->mult))
        dev->mult = 1;
    u64 rnd = (u64)dev->mult - 1;
    // Shifting back must give the ticks again, else saturate.
    if ((clc >> dev->shift) != (u64)latch)
        clc = ~0ULL;
    // Rounding up makes the limit a little larger; for a maximum only when
    // that cannot overflow the device's count.
    if ((~0ULL - clc > rnd) && (!ismax || dev->mult <= (1ULL << dev->shift)))
        clc += rnd;
    clc /= dev->mult;
    return clc > 1000 ? clc : 1000;
}

void clockevents_set_frequency(clock_event_dev *dev, u32 freq)
{
    u32 sec = dev->max_delta_ticks / freq;
    if (!sec)
        sec = 1;
    clocks_calc_mult_shift(&dev->mult, &dev->shift, (u32)NSEC_PER_SEC, freq, sec);
    dev->min_delta_ns = clockevent_ticks_to_ns(dev->min_delta_ticks, dev, false);
    dev->max_delta_ns = clockevent_ticks_to_ns(dev->max_delta_ticks, dev, true);
}

int state_change_hook(clock_event_dev *dev, clock_event_state state)
{
    switch (state) {
    case CE_STATE_DETACHED:
    case CE_STATE_SHUTDOWN:
        return dev->set_state_shutdown ? dev->set_state_shutdown(dev) : 0;
    case CE_STATE_PERIODIC:
        if (!(dev->features & CE_FEAT_PERIODIC))
            return -ENOSYS;
        return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
    case CE_STATE_ONESHOT:
        if (!(dev->features & CE_FEAT_ONESHOT))
            return -EINVAL;
        return dev->set_state_oneshot ? dev->set_state_oneshot(dev) : 0;
    case CE_STATE_ONESHOT_STOPPED:
        if (WARN_ONCE(dev->state != CE_STATE_ONESHOT, "Current state: %d\n", (int)dev->state))
            return -EINVAL;
        return dev->set_state_oneshot_stopped ? dev->set_state_oneshot_stopped(dev) : -ENOSYS;
    default:
        return -ENOSYS;
    }
}

int program_min_delta(clock_event_dev *dev)
{
    for (u32 i = 1; i <= 10; i++) {
        u64 delta = dev->min_delta_ns * i;
        dev->next_event = ktime_get() + (s64)delta;
        if (dev->state == CE_STATE_SHUTDOWN)
            return 0;
        dev->retries++;
        u32 clc = (u32)((delta * dev->mult) >> dev->shift);
        if (dev->set_next_event(clc, dev) == 0)
            return 0;
    }
    return -ETIME;
}

// A forced event the device refused: the bounded retry.
noinline int set_next_forced(clock_event_dev *dev, u32 clc)
{
    int rc = dev->set_next_event(clc, dev);
    return rc ? program_min_delta(dev) : 0;
}

// Steps 6 and 7 for a positive delta: the usual event ends in a tail call
// of the device's operation, with no frame of its own.
__always_inline int program_delta(clock_event_dev *dev, u64 d, bool force)
{
    // Clamped to the maximum, then raised to the minimum: the usual delta
    // inside both bounds takes the two tests and no copy.
    const u64 lo = dev->min_delta_ns, hi = dev->max_delta_ns;
    if (unlikely(d > hi || d < lo))
        d = d > hi && hi >= lo ? hi : lo;
    // A computed shift is at most 32: the clock read's word shifts.
    const u32 shift = dev->shift;
    u32 clc = likely(shift <= 32) ? (u32)tk_delta_to_ns(d, dev->mult, 0, shift) : (u32)((d * dev->mult) >> shift);
    if (likely(!force))
        return dev->set_next_event(clc, dev);
    return set_next_forced(dev, clc);
}
} // namespace

u64 clockevent_delta2ns(u32 latch, clock_event_dev *dev) { return clockevent_ticks_to_ns(latch, dev, false); }

void clockevents_set_state(clock_event_dev *dev, clock_event_state state)
{
    if (dev->state == state)
        return;
    if (dev->features & CE_FEAT_DUMMY) {
        dev->state = state;
        return;
    }
    if (state_change_hook(dev, state))
        return;
    dev->state = state;
    if (state == CE_STATE_ONESHOT && WARN_ON(!dev->mult))
        dev->mult = 1;
}

void clockevents_stop(clock_event_dev *dev)
{
    clockevents_set_state(dev, CE_STATE_SHUTDOWN);
    dev->next_event = KTIME_MAX;
}

int clockevents_resume_tick_hook(clock_event_dev *dev)
{
    return dev->tick_resume ? dev->tick_resume(dev) : 0;
}

// Every step of the programming, for what the usual way below leaves to it.
noinline int clockevents_program_general(clock_event_dev *dev, ktime_t expires, bool force)
{
    if (WARN_ON_ONCE(expires < 0))
        return -ETIME;
    dev->next_event = expires;
    if (dev->state == CE_STATE_SHUTDOWN)
        return 0;
    WARN_ONCE(dev->state != CE_STATE_ONESHOT, "Current state: %d\n", (int)dev->state);
    if (dev->features & CE_FEAT_KTIME)
        return dev->set_next_ktime(expires, dev);

    s64 delta = expires - ktime_get();
    if (unlikely(delta <= 0))
        return force ? program_min_delta(dev) : -ETIME;
    return program_delta(dev, (u64)delta, force);
}

namespace {
// The usual event: a one-shot device that takes ticks, the clock read in
// line. Anything else goes the general way, which writes the next event
// again with the same value; for the tick, a stopped device is started
// first, so that its state test costs the usual event nothing.
// Unforced: the caller's force is false, as the interrupt's re-arm's is,
// so that no register keeps it.
template <bool Tick, bool Unforced = false>
__always_inline int program_usual(clock_event_dev *dev, ktime_t expires, bool force)
{
    if (Unforced)
        force = false;
    if (unlikely(expires < 0 || dev->state != CE_STATE_ONESHOT || (dev->features & CE_FEAT_KTIME))) {
        if (Tick && dev->state == CE_STATE_ONESHOT_STOPPED)
            return tick_program_state(dev, expires, force);
        return clockevents_program_general(dev, expires, force);
    }
    // The next event is taken back from the device after the clock read,
    // so that no register keeps it across the read.
    ktime_t now;
    dev->next_event = expires;
    if (unlikely(!ktime_get_usual(&now)))
        return clockevents_program_general(dev, dev->next_event, force);
    s64 delta = dev->next_event - now;
    if (unlikely(delta <= 0))
        return force ? program_min_delta(dev) : -ETIME;
    return program_delta(dev, (u64)delta, force);
}
} // namespace

int clockevents_program(clock_event_dev *dev, ktime_t expires, bool force)
{
    return program_usual<false>(dev, expires, force);
}

int clockevents_program_tick_force(clock_event_dev *dev, ktime_t expires, bool force)
{
    return program_usual<true>(dev, expires, force);
}

int clockevents_program_tick(clock_event_dev *dev, ktime_t expires)
{
    return program_usual<true, true>(dev, expires, false);
}

void clockevents_register_device(clock_event_dev *dev)
{
    dev->state = CE_STATE_DETACHED;
    if (!dev->cpus) {
        dev->cpus = &cpu_mask_cpu0;
    } else if (dev->cpus == &cpu_mask_all) {
        pr_warn("%s cpumask == cpu_all_mask, using cpu_possible_mask instead\n", dev->name);
        dev->cpus = &cpu_mask_cpu0;
    }
    irq_save_guard g;
    list_add(&dev->list, &clock_event_devices);
    tick_offer_device(dev);
    while (!list_empty(&clock_event_released)) {
        auto *d = container_of(clock_event_released.next, clock_event_dev, list);
        list_move(&d->list, &clock_event_devices);
        tick_offer_device(d);
    }
}

void clockevents_config_and_register(clock_event_dev *dev, u32 freq, u32 min_delta, u32 max_delta)
{
    dev->min_delta_ticks = min_delta;
    dev->max_delta_ticks = max_delta;
    if (dev->features & CE_FEAT_ONESHOT)
        clockevents_set_frequency(dev, freq);
    clockevents_register_device(dev);
}

void clockevents_noop_handler(clock_event_dev *) {}

void clockevents_swap_device(clock_event_dev *old, clock_event_dev *newdev)
{
    if (old) {
        module_put(old->owner);
        clockevents_set_state(old, CE_STATE_DETACHED);
        list_move(&old->list, &clock_event_released);
    }
    if (newdev) {
        BUG_ON(newdev->state != CE_STATE_DETACHED);
        clockevents_stop(newdev);
    }
}

void clockevents_suspend_all()
{
    for (list_head *pos = clock_event_devices.prev; pos != &clock_event_devices; pos = pos->prev) {
        auto *dev = container_of(pos, clock_event_dev, list);
        if (dev->suspend && dev->state != CE_STATE_DETACHED)
            dev->suspend(dev);
    }
}

void clockevents_resume_all()
{
    for (list_head *pos = clock_event_devices.next; pos != &clock_event_devices; pos = pos->next) {
        auto *dev = container_of(pos, clock_event_dev, list);
        if (dev->resume && dev->state != CE_STATE_DETACHED)
            dev->resume(dev);
    }
}

int tick_broadcast_oneshot_control(int)
{
    tick_dev_slot_rec *td = tick_slot_get();
    if (!td->evtdev || !(td->evtdev->features & CE_FEAT_C3STOP))
        return 0;
    return -EBUSY;
}

// Unbinding. Runs on the device's processor with interrupts off.
namespace {
struct unbind_request {
    clock_event_dev *dev;
    int res;
};

int replace_tick_device(clock_event_dev *ced)
{
    clock_event_dev *newdev = nullptr;
    for (list_head *pos = clock_event_devices.next; pos != &clock_event_devices; pos = pos->next) {
        auto *dev = container_of(pos, clock_event_dev, list);
        if (dev == ced || dev->state != CE_STATE_DETACHED)
            continue;
        if (!tick_device_acceptable(newdev, dev))
            continue;
        if (!try_module_get(dev->owner))
            continue;
        if (newdev)
            module_put(newdev->owner);
        newdev = dev;
    }
    if (!newdev)
        return -EBUSY;
    tick_take_device(newdev);
    list_del(&ced->list);
    return 0;
}

void unbind_on_cpu(void *arg)
{
    auto *req = static_cast<unbind_request *>(arg);
    irq_save_guard g;
    clock_event_dev *dev = req->dev;
    if (dev->state == CE_STATE_DETACHED) {
        list_del_init(&dev->list);
        req->res = 0;
        return;
    }
    req->res = dev == tick_slot_get()->evtdev ? replace_tick_device(dev) : -EBUSY;
}
} // namespace

int clockevents_unbind_device(clock_event_dev *dev, int cpu)
{
    unbind_request req = {dev, -ENODEV};
    mutex_lock(&clock_event_mutex);
    smp_call_function_single(cpu, unbind_on_cpu, &req, 1);
    mutex_unlock(&clock_event_mutex);
    return req.res;
}

long current_device_show(char *buf)
{
    irq_save_guard g;
    clock_event_dev *dev = tick_slot_get()->evtdev;
    if (!dev)
        return 0;
    return snprintf(buf, 4096, "%s\n", dev->name);
}

long unbind_device_store(const char *buf, size_t count)
{
    char name[CS_NAME_LEN];
    if (!count || count >= sizeof(name))
        return -EINVAL;
    size_t len = buf[count - 1] == '\n' ? count - 1 : count;
    memcpy(name, buf, len);
    name[len] = 0;

    int ret = -ENODEV;
    mutex_lock(&clock_event_mutex);
    clock_event_dev *found = nullptr;
    for (list_head *pos = clock_event_devices.next; pos != &clock_event_devices; pos = pos->next) {
        auto *dev = container_of(pos, clock_event_dev, list);
        if (!strcmp(dev->name, name)) {
            found = dev;
            break;
        }
    }
    if (found) {
        unbind_request req = {found, -ENODEV};
        smp_call_function_single(0, unbind_on_cpu, &req, 1);
        ret = req.res;
    }
    mutex_unlock(&clock_event_mutex);
    return ret ? ret : (long)count;
}

static ssize_t current_device_attr_show(device *, dev_attribute *, char *buf) { return current_device_show(buf); }
static ssize_t unbind_device_attr_store(device *, dev_attribute *, const char *buf, size_t count)
{
    return unbind_device_store(buf, count);
}

static constexpr dev_attribute clockevent_attrs[] = {
    {{"current_device", 0444}, current_device_attr_show, nullptr},
    {{"unbind_device", 0200}, nullptr, unbind_device_attr_store},
};

static constinit bus_type clockevents_subsys = {.name = "clockevents", .dev_name = "clockevent"};
static constinit device clockevent_device = {};

int clockevents_sysfs_register()
{
    if (subsys_system_register(&clockevents_subsys, nullptr))
        return 0;
    clockevent_device.id = 0;
    clockevent_device.bus = &clockevents_subsys;
    if (device_register(&clockevent_device))
        return 0;
    for (const auto &attr : clockevent_attrs) {
        if (device_create_file(&clockevent_device, &attr))
            break;
    }
    return 0;
}
device_startup_call(clockevents_sysfs_register);

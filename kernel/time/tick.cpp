// The tick: the clock event device that drives it, periodic ticking from
// that device, the per-tick work, and the emulation of the tick by a
// high-resolution timer once the device runs one-shot for those timers.
#include <morvu/tick.h>
#include <morvu/clockevents.h>
#include <morvu/timekeeping.h>
#include <morvu/hrtimer.h>
#include <morvu/timer.h>
#include <morvu/jiffies.h>
#include <morvu/bitops.h>
#include <morvu/preempt.h>
#include <morvu/irqflags.h>
#include <morvu/printk.h>
#include <morvu/init.h>
#include <morvu/errno.h>
#include <morvu/kstrtox.h>
#include <morvu/module.h>
#include <morvu/irq_work.h>
#include <morvu/rcupdate.h>
#include <asm/ptrace.h>
#include <asm/current.h>
#include <morvu/random.h>
#include "time_internal.h"
#include "timer_internal.h"

constexpr int TICK_OWNER_BOOT = -2;

constinit int tick_jiffies_owner = TICK_OWNER_BOOT;
constinit ktime_t tick_next_due = 0;
constinit ktime_t jiffies_last_update = 0;

constinit tick_dev_slot_rec tick_dev_slot = {nullptr, TICK_MODE_PERIODIC};

namespace {
constinit tick_emulation_state tick_emulation = {};
constinit int tick_skew;

inline void tick_mark_clock_change() { set_bit(0, (unsigned long *)&tick_emulation.check_clocks); }

// Devices are compared by their processor mask.
inline bool mask_is_cpu0(const cpumask *m) { return m->bits[0] == 1; }
inline bool mask_has_cpu0(const cpumask *m) { return m->bits[0] & 1; }

bool tick_prefers_device(clock_event_dev *cur, clock_event_dev *newdev)
{
    if (!(newdev->features & CE_FEAT_ONESHOT)) {
        if (cur && (cur->features & CE_FEAT_ONESHOT))
            return false;
        if (tick_dev_slot.mode == TICK_MODE_ONESHOT)
            return false;
    }
    return !cur || newdev->rating > cur->rating || cur->cpus->bits[0] != newdev->cpus->bits[0];
}

void tick_start_periodic(clock_event_dev *dev)
{
    dev->event_handler = tick_periodic_handler;
    if (dev->features & CE_FEAT_DUMMY)
        return;
    if (dev->features & CE_FEAT_PERIODIC) {
        clockevents_set_state(dev, CE_STATE_PERIODIC);
        return;
    }
    ktime_t next;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&jiffies_update_seq);
        next = tick_next_due;
    } while (read_seqcount_retry(&jiffies_update_seq, seq));
    clockevents_set_state(dev, CE_STATE_ONESHOT);
    while (clockevents_program(dev, next, false))
        next += TICK_NSEC;
}

void tick_start_oneshot(clock_event_dev *dev, void (*handler)(clock_event_dev *), ktime_t next_event)
{
    dev->event_handler = handler;
    clockevents_set_state(dev, CE_STATE_ONESHOT);
    (void)clockevents_program(dev, next_event, true);
}

// Steps 4 to 6 of taking a new device: swap, set up in the current mode
// and note a one-shot capable device for the switch to high resolution.
void tick_install_device(clock_event_dev *newdev)
{
    tick_dev_slot_rec *td = &tick_dev_slot;
    clock_event_dev *old = td->evtdev;
    clockevents_swap_device(old, newdev);
    void (*handler)(clock_event_dev *) = nullptr;
    ktime_t next_event = 0;
    if (!old) {
        if (tick_jiffies_owner == TICK_OWNER_BOOT) {
            tick_jiffies_owner = 0;
            tick_next_due = ktime_get();
        }
        td->mode = TICK_MODE_PERIODIC;
    } else {
        handler = old->event_handler;
        next_event = old->next_event;
        old->event_handler = clockevents_noop_handler;
    }
    td->evtdev = newdev;
    if (td->mode == TICK_MODE_PERIODIC)
        tick_start_periodic(newdev);
    else
        tick_start_oneshot(newdev, handler, next_event);
    if (newdev->features & CE_FEAT_ONESHOT)
        tick_mark_clock_change();
}

void tick_do_periodic()
{
    if (tick_jiffies_owner == 0) {
        write_seqcount_begin(&jiffies_update_seq);
        tick_next_due += TICK_NSEC;
        jiffies_advance(1);
        write_seqcount_end(&jiffies_update_seq);
        timekeeping_accumulate(TK_ACCUMULATE_TICK);
    }
    tick_update_process(__irq_regs ? user_mode(__irq_regs) : 0);
}

} // namespace

bool tick_device_acceptable(clock_event_dev *cur, clock_event_dev *newdev)
{
    if (!mask_has_cpu0(newdev->cpus))
        return false;
    if (!mask_is_cpu0(newdev->cpus)) {
        // The device's interrupt cannot be moved here.
        if (newdev->irq >= 0)
            return false;
        if (cur && mask_is_cpu0(cur->cpus))
            return false;
    }
    return tick_prefers_device(cur, newdev);
}

void tick_offer_device(clock_event_dev *newdev)
{
    if (!tick_device_acceptable(tick_dev_slot.evtdev, newdev))
        return;
    if (!try_module_get(newdev->owner))
        return;
    tick_install_device(newdev);
}

void tick_take_device(clock_event_dev *newdev) { tick_install_device(newdev); }

bool tick_in_oneshot_mode()
{
    irq_save_guard g;
    return tick_dev_slot.mode == TICK_MODE_ONESHOT;
}

bool tick_oneshot_capable()
{
    clock_event_dev *dev = tick_dev_slot.evtdev;
    return dev && (dev->features & CE_FEAT_ONESHOT);
}

tick_dev_slot_rec *tick_slot_get() { return &tick_dev_slot; }
tick_emulation_state *tick_emulation_get() { return &tick_emulation; }

void tick_periodic_handler(clock_event_dev *dev)
{
    ktime_t next = dev->next_event;
    tick_do_periodic();
    if (dev->event_handler != tick_periodic_handler)
        return;
    if (dev->state != CE_STATE_ONESHOT)
        return;
    for (;;) {
        next += TICK_NSEC;
        if (!clockevents_program(dev, next, false))
            return;
        // The next tick is already past: catch up when the clock can tell.
        if (timekeeping_hres_capable())
            tick_do_periodic();
    }
}

void tick_update_process(int user_tick)
{
    task_struct *p = get_current();
    u32 task = (u32)(uintptr_t)p;
    net_rand_noise = rotl32(task, 7) ^ (rotl32((jiffies ^ net_rand_noise) + (u32)user_tick, 16) + task);
    tick_cputime_account(p, user_tick);
    // Once high resolution is on, the timers' expiry is the interrupt's
    // own and the call would return at once.
    if (!(READ_ONCE(hrtimer_bases.flags) & HRS_HRES_ACTIVE))
        hrtimer_tick_expire();
    // The wheel's next expiry read in line, without the accessor's call.
    if ((s32)(jiffies - READ_ONCE(timer_wheel.next_expiry)) >= 0)
        softirq_raise(TIMER_SOFTIRQ);
    rcu_tick_check(user_tick);
    if (preempt_count() & HARDIRQ_MASK)
        irq_work_run_on_tick();
    sched_tick();
    cpu_timers_tick_check();
}

// A stop, or the first event after one: the state changes.
noinline int tick_program_state(clock_event_dev *dev, ktime_t expires, bool force)
{
    if (expires == KTIME_MAX) {
        clockevents_set_state(dev, CE_STATE_ONESHOT_STOPPED);
        dev->next_event = KTIME_MAX;
        return 0;
    }
    clockevents_set_state(dev, CE_STATE_ONESHOT);
    return clockevents_program(dev, expires, force);
}

int tick_program(ktime_t expires, bool force) { return tick_program_inline(expires, force); }

static int tick_enter_oneshot(void (*handler)(clock_event_dev *))
{
    clock_event_dev *dev = tick_dev_slot.evtdev;
    if (!dev || !(dev->features & CE_FEAT_ONESHOT) || (dev->features & CE_FEAT_DUMMY)) {
        pr_info("Clockevents: could not switch to one-shot mode:");
        if (!dev)
            pr_cont(" no tick device\n");
        else if (dev->features & CE_FEAT_DUMMY)
            pr_cont(" %s is not functional.\n", dev->name);
        else
            pr_cont(" %s does not support one-shot mode.\n", dev->name);
        return -EINVAL;
    }
    tick_dev_slot.mode = TICK_MODE_ONESHOT;
    dev->event_handler = handler;
    clockevents_set_state(dev, CE_STATE_ONESHOT);
    return 0;
}

int tick_enable_highres() { return tick_enter_oneshot(hrtimer_irq_handler); }

int tick_oneshot_switch_due(int allow_nohz)
{
    tick_emulation_state *ts = &tick_emulation;
    if (!test_and_clear_bit(0, (unsigned long *)&ts->check_clocks))
        return 0;
    if (ts->nohz_mode != 0)
        return 0;
    if (!timekeeping_hres_capable() || !tick_oneshot_capable())
        return 0;
    return allow_nohz ? 0 : 1;
}

void tick_note_clock_change() { tick_mark_clock_change(); }

// In line in the tick's timer, whose pass finds a tick due each time.
static __always_inline void tick_update_jiffies_inline(ktime_t now)
{
    // Read once: only this code writes it, with interrupts off.
    const ktime_t next_due = tick_next_due;
    if (now < next_due)
        return;
    write_seqcount_begin(&jiffies_update_seq);
    ktime_t delta = now - next_due;
    u32 ticks = 1;
    // One tick, the usual case, needs no multiplication.
    if (unlikely(delta >= TICK_NSEC)) {
        ticks += (u32)(delta / TICK_NSEC);
        jiffies_last_update += (ktime_t)ticks * TICK_NSEC;
    } else {
        jiffies_last_update += TICK_NSEC;
    }
    jiffies_advance_inline(ticks);
    tick_next_due = jiffies_last_update + TICK_NSEC;
    write_seqcount_end(&jiffies_update_seq);
    // The tick's update, without the wrapper's call.
    timekeeping_accumulate(TK_ACCUMULATE_TICK);
}

void tick_update_jiffies(ktime_t now) { tick_update_jiffies_inline(now); }

hrtimer_restart tick_emulation_timer_fn(hr_timer *timer)
{
    tick_emulation_state *ts = &tick_emulation;
    // Run by a hard expiry pass (its base's running timer), the pass's
    // clock reading serves; called otherwise, the clock is read.
    ktime_t now = timer->base->running == timer ? hrtimer_bases.expiry_now : ktime_get();
    if (tick_jiffies_owner == 0)
        tick_update_jiffies_inline(now);

    // A jiffies owner that stopped ticking must not stall time. One read
    // serves the test and the store: nothing between them moves jiffies.
    const u32 j = jiffies;
    if (ts->last_tick_jiffies != j) {
        ts->stalled_jiffies = 0;
        ts->last_tick_jiffies = j;
    } else if (++ts->stalled_jiffies >= 5) {
        tick_update_jiffies(now);
        ts->stalled_jiffies = 0;
        ts->last_tick_jiffies = jiffies;
    }

    if (ts->flags & TS_FLAG_INIDLE)
        ts->flags |= TS_FLAG_GOT_IDLE_TICK;
    if (__irq_regs)
        tick_update_process(user_mode(__irq_regs));
    else
        ts->next_tick = 0;

    if (ts->flags & TS_FLAG_STOPPED)
        return HRTIMER_NORESTART;
    hrtimer_forward_one(timer, now, TICK_NSEC);
    return HRTIMER_RESTART;
}

void tick_emulation_start()
{
    tick_emulation_state *ts = &tick_emulation;
    ktime_t now = ktime_get();
    hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRM_ABS | HRM_HARD);
    ts->sched_timer.function = tick_emulation_timer_fn;

    write_seqcount_begin(&jiffies_update_seq);
    if (!jiffies_last_update) {
        // Round up to the 10 ms grid of the monotonic clock.
        ktime_t rem = tick_next_due % TICK_NSEC;
        jiffies_last_update = rem ? tick_next_due - rem + TICK_NSEC : tick_next_due;
        tick_next_due = jiffies_last_update;
    }
    ktime_t first = jiffies_last_update;
    write_seqcount_end(&jiffies_update_seq);

    hrtimer_set_expires(&ts->sched_timer, first);
    // The skew offset is 0 on one processor.
    hrtimer_forward(&ts->sched_timer, now, TICK_NSEC);
    hrtimer_start_range_ns(&ts->sched_timer, hrtimer_get_expires(&ts->sched_timer), 0,
                           HRM_ABS | HRM_PINNED | HRM_HARD);
}

void tick_suspend_dev()
{
    if (tick_dev_slot.evtdev)
        clockevents_stop(tick_dev_slot.evtdev);
}

void tick_resume_dev()
{
    clock_event_dev *dev = tick_dev_slot.evtdev;
    if (!dev)
        return;
    clockevents_resume_tick_hook(dev);
    if (tick_dev_slot.mode == TICK_MODE_PERIODIC) {
        tick_start_periodic(dev);
    } else {
        clockevents_set_state(dev, CE_STATE_ONESHOT);
        (void)clockevents_program(dev, ktime_get(), true);
    }
}

void tick_irq_enter_hook() {}
void tick_boot_init() {}

static int skew_tick_option(char *str)
{
    if (str)
        (void)kstrtoint(str, 0, &tick_skew);
    return 1;
}
early_boot_option("skew_tick", skew_tick_option);

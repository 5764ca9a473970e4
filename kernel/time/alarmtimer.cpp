// Alarm timers: high-resolution timers on the real or boot clock that a
// wake-capable real-time clock raises from suspend, their POSIX clocks 8
// and 9, and the sleeps on them.
#include <morvu/alarmtimer.h>
#include <morvu/posix-timers.h>
#include <morvu/rtc.h>
#include <morvu/pm_wakeup.h>
#include <morvu/module.h>
#include <morvu/platform_device.h>
#include <morvu/timekeeping.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/irqflags.h>
#include <morvu/jiffies.h>
#include <morvu/bug.h>
#include <morvu/init.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

namespace {

void boottime_ts64(timespec64 *ts) { *ts = ns_to_timespec64(ktime_get_boottime()); }
ktime_t realtime_ktime() { return ktime_get_real(); }
ktime_t boottime_ktime() { return ktime_get_boottime(); }

struct alarm_base_rec {
    timerqueue queue;
    ktime_t (*get_ktime)();
    void (*get_timespec)(timespec64 *tp);
    s32 base_clockid;
};

constinit alarm_base_rec alarm_bases[ALARM_NUMTYPE] = {
    {TIMERQUEUE_INIT, realtime_ktime, ktime_get_real_ts64, CLOCK_REALTIME},
    {TIMERQUEUE_INIT, boottime_ktime, boottime_ts64, CLOCK_BOOTTIME},
};

rtc_device *rtcdev;
rtc_queue_timer rtctimer;

void alarmtimer_enqueue(alarm_base_rec *base, alarm_timer *alarm)
{
    if (alarm->state & ALARMTIMER_STATE_ENQUEUED)
        timerqueue_del(&base->queue, &alarm->node);
    timerqueue_add(&base->queue, &alarm->node);
    alarm->state |= ALARMTIMER_STATE_ENQUEUED;
}

void alarmtimer_dequeue(alarm_base_rec *base, alarm_timer *alarm)
{
    if (!(alarm->state & ALARMTIMER_STATE_ENQUEUED))
        return;
    timerqueue_del(&base->queue, &alarm->node);
    alarm->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

hrtimer_restart alarmtimer_fired(hr_timer *timer)
{
    alarm_timer *alarm = container_of(timer, alarm_timer, timer);
    alarm_base_rec *base = &alarm_bases[alarm->type];
    {
        irq_save_guard irq;
        alarmtimer_dequeue(base, alarm);
    }
    alarmtimer_restart restart = ALARMTIMER_NORESTART;
    if (alarm->function)
        restart = alarm->function(alarm, base->get_ktime());
    if (restart == ALARMTIMER_NORESTART)
        return HRTIMER_NORESTART;
    irq_save_guard irq;
    hrtimer_set_expires(&alarm->timer, alarm->node.expires);
    alarmtimer_enqueue(base, alarm);
    return HRTIMER_RESTART;
}

int alarm_rtc_add_device_cb(device *dev, class_interface *)
{
    return alarm_rtc_add_device(container_of(dev, rtc_device, dev));
}

constinit class_interface alarmtimer_rtc_interface = {
    .class_ = &rtc_class,
    .add_dev = alarm_rtc_add_device_cb,
};

int alarmtimer_suspend(platform_device *, power_message) { return alarm_system_suspend(); }
int alarmtimer_resume(platform_device *) { return alarm_system_resume(); }

constinit platform_driver alarmtimer_driver = {
    .suspend = alarmtimer_suspend,
    .resume = alarmtimer_resume,
    .driver = {.name = "alarmtimer"},
};

int clock2alarm(s32 clockid) { return clockid == CLOCK_BOOTTIME_ALARM ? ALARM_BOOTTIME : ALARM_REALTIME; }

// POSIX clocks 8 and 9.

int alarm_clock_getres(s32, timespec64 *tp)
{
    if (!alarmtimer_get_rtcdev())
        return -EINVAL;
    tp->tv_sec = 0;
    tp->tv_nsec = (s32)hrtimer_resolution;
    return 0;
}

int alarm_clock_get_timespec(s32 which_clock, timespec64 *tp)
{
    if (!alarmtimer_get_rtcdev())
        return -EINVAL;
    alarm_bases[clock2alarm(which_clock)].get_timespec(tp);
    return 0;
}

ktime_t alarm_clock_get_ktime(s32 which_clock)
{
    if (!alarmtimer_get_rtcdev())
        return -EINVAL;
    return alarm_bases[clock2alarm(which_clock)].get_ktime();
}

alarmtimer_restart alarm_handle_timer(alarm_timer *alarm, ktime_t now)
{
    posix_timer *ptr = container_of(alarm, posix_timer, it.alarm);
    irq_save_guard irq;
    ptr->it_active = 0;
    int si_private = 0;
    if (ptr->it_interval)
        si_private = ++ptr->it_requeue_pending;
    if (!posix_timer_send_signal(ptr, si_private) || !ptr->it_interval)
        return ALARMTIMER_NORESTART;
    // Ignored: keep running, no faster than one tick.
    if (ptr->it_interval < (s64)TICK_NSEC)
        now = ktime_add_safe(now, TICK_NSEC);
    ptr->it_overrun += (s64)alarm_forward(alarm, now, ptr->it_interval);
    ++ptr->it_requeue_pending;
    ptr->it_active = 1;
    return ALARMTIMER_RESTART;
}

int alarm_timer_create(posix_timer *new_timer)
{
    if (!alarmtimer_get_rtcdev())
        return -EOPNOTSUPP;
    if (!capable(CAP_WAKE_ALARM))
        return -EPERM;
    alarm_init(&new_timer->it.alarm, clock2alarm(new_timer->it_clock), alarm_handle_timer);
    return 0;
}

void alarm_timer_rearm(posix_timer *timr)
{
    alarm_timer *alarm = &timr->it.alarm;
    timr->it_overrun += (s64)alarm_forward_now(alarm, timr->it_interval);
    alarm_start(alarm, alarm->node.expires);
}

s64 alarm_timer_forward(posix_timer *timr, ktime_t now) { return (s64)alarm_forward(&timr->it.alarm, now, timr->it_interval); }

ktime_t alarm_timer_remaining(posix_timer *timr, ktime_t now) { return timr->it.alarm.node.expires - now; }

int alarm_timer_try_to_cancel(posix_timer *timr) { return alarm_try_to_cancel(&timr->it.alarm); }

void alarm_timer_wait_running(posix_timer *) {}

void alarm_timer_arm(posix_timer *timr, ktime_t expires, bool absolute, bool sigev_none)
{
    alarm_timer *alarm = &timr->it.alarm;
    if (!absolute)
        expires = ktime_add_safe(expires, alarm_base_now(alarm->type));
    if (sigev_none)
        alarm->node.expires = expires;
    else
        alarm_start(alarm, expires);
}

alarmtimer_restart alarmtimer_nsleep_wakeup(alarm_timer *alarm, ktime_t)
{
    auto *task = static_cast<task_struct *>(alarm->data);
    alarm->data = nullptr;
    if (task)
        wake_up_process(task);
    return ALARMTIMER_NORESTART;
}

int alarmtimer_do_nsleep(alarm_timer *alarm, ktime_t absexp, int type)
{
    task_struct *curr = get_current();
    alarm->data = curr;
    do {
        set_current_state(TASK_INTERRUPTIBLE);
        alarm_start(alarm, absexp);
        if (alarm->data)
            schedule();
        alarm_cancel(alarm);
    } while (alarm->data && !signal_pending(curr));
    set_current_state(TASK_RUNNING);
    if (!alarm->data)
        return 0;
    if (nanosleep_wants_remaining()) {
        ktime_t rem = absexp - alarm_bases[type].get_ktime();
        if (rem <= 0)
            return 0;
        timespec64 rmt = ns_to_timespec64(rem);
        return nanosleep_remaining_copy(&rmt);
    }
    return -ERESTART_RESTARTBLOCK;
}

long alarm_timer_nsleep_restart(restart_block *restart)
{
    int type = clock2alarm(nanosleep_restart_clockid(restart));
    ktime_t exp = nanosleep_restart_expires(restart);
    alarm_timer alarm;
    alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
    return alarmtimer_do_nsleep(&alarm, exp, type);
}

int alarm_timer_nsleep(s32 which_clock, int flags, const timespec64 *tsreq)
{
    int type = clock2alarm(which_clock);
    if (!alarmtimer_get_rtcdev())
        return -EOPNOTSUPP;
    if (flags & ~TIMER_ABSTIME)
        return -EINVAL;
    if (!capable(CAP_WAKE_ALARM))
        return -EPERM;
    alarm_timer alarm;
    alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
    ktime_t exp = timespec64_to_ktime(*tsreq);
    if (flags != TIMER_ABSTIME)
        exp = ktime_add_safe(alarm_bases[type].get_ktime(), exp);
    int ret = alarmtimer_do_nsleep(&alarm, exp, type);
    if (ret != -ERESTART_RESTARTBLOCK)
        return ret;
    if (flags == TIMER_ABSTIME)
        return -ERESTARTNOHAND;
    nanosleep_restart_set(alarm_timer_nsleep_restart, which_clock, exp);
    return ret;
}

int alarmtimer_setup()
{
    rtc_timer_setup(&rtctimer, nullptr, nullptr);
    int error = class_interface_register(&alarmtimer_rtc_interface);
    if (error)
        return error;
    error = platform_driver_register(&alarmtimer_driver);
    if (error)
        class_interface_unregister(&alarmtimer_rtc_interface);
    return error;
}
device_startup_call(alarmtimer_setup);

} // namespace

const posix_clock_ops alarm_clock = {
    .res_read = alarm_clock_getres,
    .time_read = alarm_clock_get_timespec,
    .ktime_read = alarm_clock_get_ktime,
    .timer_init_op = alarm_timer_create,
    .sleep_op = alarm_timer_nsleep,
    .timer_set_op = posix_hrt_timer_set,
    .timer_del_op = posix_hrt_timer_del,
    .timer_get_op = posix_hrt_timer_get,
    .timer_rearm_op = alarm_timer_rearm,
    .timer_forward_op = alarm_timer_forward,
    .timer_remaining_op = alarm_timer_remaining,
    .timer_try_cancel_op = alarm_timer_try_to_cancel,
    .timer_arm_op = alarm_timer_arm,
    .timer_wait_op = alarm_timer_wait_running,
};

rtc_device *alarmtimer_get_rtcdev()
{
    irq_save_guard irq;
    return rtcdev;
}

ktime_t alarm_base_now(int type) { return alarm_bases[type].get_ktime(); }

void alarm_init(alarm_timer *alarm, int type, alarmtimer_restart (*function)(alarm_timer *, ktime_t))
{
    hrtimer_init(&alarm->timer, alarm_bases[type].base_clockid, HRM_ABS);
    alarm->timer.function = alarmtimer_fired;
    timerqueue_init(&alarm->node);
    alarm->node.expires = 0;
    alarm->function = function;
    alarm->type = type;
    alarm->state = 0;
    alarm->data = nullptr;
}

void alarm_start(alarm_timer *alarm, ktime_t start)
{
    irq_save_guard irq;
    alarm->node.expires = start;
    alarmtimer_enqueue(&alarm_bases[alarm->type], alarm);
    hrtimer_start(&alarm->timer, alarm->node.expires, HRM_ABS);
}

void alarm_start_relative(alarm_timer *alarm, ktime_t start)
{
    alarm_start(alarm, ktime_add_safe(start, alarm_base_now(alarm->type)));
}

void alarm_restart(alarm_timer *alarm)
{
    irq_save_guard irq;
    hrtimer_set_expires(&alarm->timer, alarm->node.expires);
    hrtimer_start(&alarm->timer, alarm->node.expires, HRM_ABS);
    alarmtimer_enqueue(&alarm_bases[alarm->type], alarm);
}

int alarm_try_to_cancel(alarm_timer *alarm)
{
    irq_save_guard irq;
    int ret = hrtimer_try_to_cancel(&alarm->timer);
    if (ret >= 0)
        alarmtimer_dequeue(&alarm_bases[alarm->type], alarm);
    return ret;
}

int alarm_cancel(alarm_timer *alarm)
{
    for (;;) {
        int ret = alarm_try_to_cancel(alarm);
        if (ret >= 0)
            return ret;
    }
}

u64 alarm_forward(alarm_timer *alarm, ktime_t now, ktime_t interval)
{
    bool warn = false;
    u64 n = alarm_forward_expiry(&alarm->node.expires, now, interval, &warn);
    WARN_ON_ONCE(warn);
    return n;
}

u64 alarm_forward_now(alarm_timer *alarm, ktime_t interval)
{
    return alarm_forward(alarm, alarm_base_now(alarm->type), interval);
}

ktime_t alarm_expires_remaining(const alarm_timer *alarm) { return alarm->node.expires - alarm_base_now(alarm->type); }

int alarm_rtc_add_device(rtc_device *rtc)
{
    if (alarmtimer_get_rtcdev())
        return -EBUSY;
    if (!rtc->ops || !rtc->ops->set_alarm)
        return -1;
    if (!device_may_wakeup(rtc->dev.parent))
        return -1;
    platform_device_spec spec{};
    spec.parent = &rtc->dev;
    spec.name = "alarmtimer";
    spec.id = PLATFORM_DEVID_AUTO;
    platform_device *pdev = platform_device_register_full(&spec);
    if (!IS_ERR(pdev))
        device_init_wakeup(&pdev->dev, true);
    int ret = 0;
    {
        irq_save_guard irq;
        if (!IS_ERR(pdev) && !rtcdev && try_module_get(rtc->owner)) {
            rtcdev = rtc;
            get_device(&rtc->dev);
            pdev = nullptr; // kept registered
        } else {
            ret = -1;
        }
    }
    if (pdev && !IS_ERR(pdev))
        platform_device_unregister(pdev);
    return ret;
}

int alarm_system_suspend()
{
    rtc_device *rtc = alarmtimer_get_rtcdev();
    if (!rtc)
        return 0;
    bool have = false;
    ktime_t min = 0;
    for (alarm_base_rec &base : alarm_bases) {
        irq_save_guard irq;
        timerqueue_link *next = timerqueue_getnext(&base.queue);
        if (!next)
            continue;
        ktime_t delta = next->expires - base.get_ktime();
        if (!have || delta < min) {
            min = delta;
            have = true;
        }
    }
    int decision = alarm_suspend_decision(have, min);
    if (decision <= 0)
        return decision;
    rtc_timer_stop(rtc, &rtctimer);
    rtc_calendar_time tm;
    int err = rtc_read_time(rtc, &tm);
    if (err)
        return err;
    ktime_t now = rtc_tm_to_ktime(tm);
    return rtc_timer_arm(rtc, &rtctimer, ktime_add_safe(now, min), 0);
}

int alarm_system_resume()
{
    rtc_device *rtc = alarmtimer_get_rtcdev();
    if (rtc)
        rtc_timer_stop(rtc, &rtctimer);
    return 0;
}

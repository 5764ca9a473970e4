// The interface every user of a real-time clock calls: time, alarm, update
// and periodic events, the clock correction, and the expiry-ordered timer
// queue that multiplexes the one hardware alarm. ops_lock serialises every
// driver call and the queue; the event posting touches only event_word
// (with interrupts off), the wait queue and the notification list.
#include "rtc-core.h"
#include <morvu/fcntl.h>
#include <morvu/irqflags.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

namespace {

bool range_given(const rtc_device *rtc) { return rtc->range_first != (s64)rtc->range_last; }

int rtc_check_range(const rtc_device *rtc, const rtc_calendar_time *tm)
{
    s64 s = rtc_tm_to_time64(tm);
    s64 low = rtc->has_start_year ? rtc->start_year_secs : rtc->range_first;
    u64 high = rtc->has_start_year ? (u64)rtc->start_year_secs + rtc->range_last - (u64)rtc->range_first
                                   : rtc->range_last;
    if (s < low || (u64)s > high)
        return -ERANGE;
    return 0;
}

// Time read from the hardware into real time.
void rtc_add_wrap_offset(const rtc_device *rtc, rtc_calendar_time *tm)
{
    s64 s = rtc_tm_to_time64(tm);
    if (rtc->start_year_secs > rtc->range_first && s >= rtc->start_year_secs)
        return;
    if (rtc->start_year_secs < rtc->range_first &&
        (u64)s <= (u64)rtc->start_year_secs + rtc->range_last - (u64)rtc->range_first)
        return;
    rtc_time64_to_tm(s + rtc->wrap_offset, tm);
}

// Real time going to the hardware.
void rtc_subtract_wrap_offset(const rtc_device *rtc, rtc_calendar_time *tm)
{
    s64 s = rtc_tm_to_time64(tm);
    if (rtc->range_first <= s && (u64)s <= rtc->range_last)
        return;
    rtc_time64_to_tm(s - rtc->wrap_offset, tm);
}

int rtc_program_alarm(rtc_device *rtc, rtc_alarm_record *alarm)
{
    int err = rtc_valid_tm(&alarm->time);
    if (err)
        return err;
    s64 scheduled = rtc_tm_to_time64(&alarm->time);
    rtc_calendar_time tm;
    err = rtc_read_time_locked(rtc, &tm);
    if (err)
        return err;
    if (scheduled <= rtc_tm_to_time64(&tm))
        return -ETIME;
    if (rtc->wrap_offset)
        rtc_subtract_wrap_offset(rtc, &alarm->time);
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->set_alarm)
        return -EINVAL;
    return rtc->ops->set_alarm(rtc->dev.parent, alarm);
}

rtc_queue_timer *queue_first(rtc_device *rtc)
{
    timerqueue_link *n = timerqueue_getnext(&rtc->timer_queue);
    return n ? container_of(n, rtc_queue_timer, node) : nullptr;
}

void schedule_timer_work(rtc_device *rtc) { (void)queue_work(system_wq, &rtc->timer_work); }

int rtc_program_expiry(rtc_device *rtc, ktime_t expires)
{
    rtc_alarm_record alarm = {};
    alarm.enabled = 1;
    alarm.time = rtc_ktime_to_tm(expires);
    return rtc_program_alarm(rtc, &alarm);
}

// Lock held.
int rtc_timer_queue_add(rtc_device *rtc, rtc_queue_timer *timer)
{
    timerqueue_link *next = timerqueue_getnext(&rtc->timer_queue);
    rtc_calendar_time tm;
    int err = rtc_read_time_locked(rtc, &tm);
    if (err)
        return err;
    ktime_t now = rtc_tm_to_ktime(tm);
    timer->enabled = 1;
    while (next && next->expires < now)
        next = timerqueue_iterate_next(next);
    timerqueue_add(&rtc->timer_queue, &timer->node);
    if (!next || timer->node.expires < next->expires) {
        err = rtc_program_expiry(rtc, timer->node.expires);
        if (err == -ETIME) {
            schedule_timer_work(rtc);
        } else if (err) {
            timerqueue_del(&rtc->timer_queue, &timer->node);
            timer->enabled = 0;
            return err;
        }
    }
    return 0;
}

void rtc_alarm_disable(rtc_device *rtc)
{
    if (rtc->ops && rtc->ops->alarm_irq_enable)
        (void)rtc->ops->alarm_irq_enable(rtc->dev.parent, 0);
}

// Lock held.
void rtc_timer_dequeue(rtc_device *rtc, rtc_queue_timer *timer)
{
    bool was_first = queue_first(rtc) == timer;
    timerqueue_del(&rtc->timer_queue, &timer->node);
    timer->enabled = 0;
    if (!was_first)
        return;
    rtc_queue_timer *next = queue_first(rtc);
    if (!next) {
        rtc_alarm_disable(rtc);
        return;
    }
    if (rtc_program_expiry(rtc, next->node.expires) == -ETIME)
        schedule_timer_work(rtc);
}

void periodic_cancel(rtc_device *rtc)
{
    // Waits for a callback still running.
    (void)hrtimer_cancel(&rtc->periodic_timer);
}

ktime_t periodic_period(const rtc_device *rtc) { return (ktime_t)(NSEC_PER_SEC / rtc->periodic_freq); }

} // namespace

int rtc_read_time_locked(rtc_device *rtc, rtc_calendar_time *tm)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->read_time)
        return -EINVAL;
    *tm = {};
    int err = rtc->ops->read_time(rtc->dev.parent, tm);
    if (err < 0)
        return err;
    if (rtc->wrap_offset)
        rtc_add_wrap_offset(rtc, tm);
    return rtc_valid_tm(tm);
}

int rtc_read_time(rtc_device *rtc, rtc_calendar_time *tm)
{
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    err = rtc_read_time_locked(rtc, tm);
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_set_time(rtc_device *rtc, rtc_calendar_time *tm)
{
    int err = rtc_valid_tm(tm);
    if (!err && range_given(rtc))
        err = rtc_check_range(rtc, tm);
    if (err)
        return err;
    if (rtc->wrap_offset)
        rtc_subtract_wrap_offset(rtc, tm);
    bool updates = rtc->update_timer.enabled;
    if (updates) {
        err = rtc_update_irq_enable(rtc, 0);
        if (err)
            return err;
    }
    err = mutex_lock_interruptible(&rtc->ops_lock);
    if (!err) {
        if (!rtc->ops)
            err = -ENODEV;
        else if (!rtc->ops->set_time)
            err = -EINVAL;
        else
            err = rtc->ops->set_time(rtc->dev.parent, tm);
        mutex_unlock(&rtc->ops_lock);
    }
    schedule_timer_work(rtc);
    if (updates) {
        int again = rtc_update_irq_enable(rtc, 1);
        if (again)
            return again;
    }
    return err;
}

int rtc_read_alarm(rtc_device *rtc, rtc_alarm_record *alarm)
{
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops) {
        err = -ENODEV;
    } else if (!rtc->ops->read_alarm) {
        err = -EINVAL;
    } else {
        *alarm = {};
        alarm->enabled = (u8)rtc->user_alarm.enabled;
        alarm->time = rtc_ktime_to_tm(rtc->user_alarm.node.expires);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_set_alarm(rtc_device *rtc, rtc_alarm_record *alarm)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->set_alarm)
        return -EINVAL;
    int err = rtc_valid_tm(&alarm->time);
    if (!err && range_given(rtc))
        err = rtc_check_range(rtc, &alarm->time);
    if (err)
        return err;
    err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (rtc->user_alarm.enabled)
        rtc_timer_dequeue(rtc, &rtc->user_alarm);
    rtc->user_alarm.node.expires = rtc_tm_to_ktime(alarm->time);
    rtc->user_alarm.period = 0;
    if (alarm->enabled)
        err = rtc_timer_queue_add(rtc, &rtc->user_alarm);
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_initialize_alarm(rtc_device *rtc, rtc_alarm_record *alarm)
{
    int err = rtc_valid_tm(&alarm->time);
    if (err)
        return err;
    rtc_calendar_time now;
    err = rtc_read_time(rtc, &now);
    if (err)
        return err;
    err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    rtc->user_alarm.node.expires = rtc_tm_to_ktime(alarm->time);
    rtc->user_alarm.period = 0;
    if (alarm->enabled && rtc->user_alarm.node.expires > rtc_tm_to_ktime(now)) {
        rtc->user_alarm.enabled = 1;
        timerqueue_add(&rtc->timer_queue, &rtc->user_alarm.node);
    }
    mutex_unlock(&rtc->ops_lock);
    return 0;
}

int rtc_alarm_irq_enable(rtc_device *rtc, unsigned int enabled)
{
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if ((unsigned int)rtc->user_alarm.enabled != enabled) {
        if (enabled)
            err = rtc_timer_queue_add(rtc, &rtc->user_alarm);
        else
            rtc_timer_dequeue(rtc, &rtc->user_alarm);
    }
    if (!err) {
        if (!rtc->ops)
            err = -ENODEV;
        else if (!rtc->ops->alarm_irq_enable)
            err = -EINVAL;
        else
            err = rtc->ops->alarm_irq_enable(rtc->dev.parent, enabled);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_update_irq_enable(rtc_device *rtc, unsigned int enabled)
{
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if ((unsigned int)rtc->update_timer.enabled == enabled) {
        err = 0;
    } else if (rtc->no_update_events) {
        err = -EINVAL;
    } else if (enabled) {
        rtc_calendar_time tm;
        err = rtc_read_time_locked(rtc, &tm);
        if (!err) {
            rtc->update_timer.node.expires = rtc_tm_to_ktime(tm) + NSEC_PER_SEC;
            rtc->update_timer.period = NSEC_PER_SEC;
            err = rtc_timer_queue_add(rtc, &rtc->update_timer);
        }
    } else {
        rtc_timer_dequeue(rtc, &rtc->update_timer);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}

void rtc_update_irq(rtc_device *rtc, unsigned long, unsigned long)
{
    if (IS_ERR_OR_NULL(rtc))
        return;
    schedule_timer_work(rtc);
}

int rtc_periodic_enable(rtc_device *rtc, int enabled)
{
    periodic_cancel(rtc);
    if (enabled)
        hrtimer_start(&rtc->periodic_timer, periodic_period(rtc), HRM_REL);
    rtc->periodic_enabled = enabled;
    return 0;
}

int rtc_periodic_set_freq(rtc_device *rtc, int freq)
{
    if (freq < 1 || freq > RTC_MAX_FREQ)
        return -EINVAL;
    rtc->periodic_freq = freq;
    if (rtc->periodic_enabled) {
        periodic_cancel(rtc);
        hrtimer_start(&rtc->periodic_timer, periodic_period(rtc), HRM_REL);
    }
    return 0;
}

void rtc_timer_setup(rtc_queue_timer *timer, void (*callback)(rtc_device *rtc), rtc_device *rtc)
{
    timerqueue_init(&timer->node);
    timer->callback = callback;
    timer->rtc = rtc;
    timer->enabled = 0;
}

int rtc_timer_arm(rtc_device *rtc, rtc_queue_timer *timer, ktime_t expires, ktime_t period)
{
    mutex_lock(&rtc->ops_lock);
    if (timer->enabled)
        rtc_timer_dequeue(rtc, timer);
    timer->node.expires = expires;
    timer->period = period;
    int err = rtc_timer_queue_add(rtc, timer);
    mutex_unlock(&rtc->ops_lock);
    return err;
}

void rtc_timer_stop(rtc_device *rtc, rtc_queue_timer *timer)
{
    mutex_lock(&rtc->ops_lock);
    if (timer->enabled)
        rtc_timer_dequeue(rtc, timer);
    mutex_unlock(&rtc->ops_lock);
}

int rtc_offset_get(rtc_device *rtc, long *offset)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->read_offset)
        return -EINVAL;
    mutex_lock(&rtc->ops_lock);
    int err = rtc->ops->read_offset(rtc->dev.parent, offset);
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_offset_set(rtc_device *rtc, long offset)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->set_offset)
        return -EINVAL;
    mutex_lock(&rtc->ops_lock);
    int err = rtc->ops->set_offset(rtc->dev.parent, offset);
    mutex_unlock(&rtc->ops_lock);
    return err;
}

// Fires whatever is due and programs the hardware for the rest. A failed
// time read stops here: going on with a made-up time would drop queued
// timers as unprogrammable.
void rtc_timer_work(work_item *work)
{
    rtc_device *rtc = container_of(work, rtc_device, timer_work);
    mutex_lock(&rtc->ops_lock);
again:
    rtc_calendar_time tm;
    if (rtc_read_time_locked(rtc, &tm)) {
        mutex_unlock(&rtc->ops_lock);
        return;
    }
    ktime_t now = rtc_tm_to_ktime(tm);
    rtc_queue_timer *timer;
    while ((timer = queue_first(rtc)) && timer->node.expires <= now) {
        timerqueue_del(&rtc->timer_queue, &timer->node);
        timer->enabled = 0;
        if (timer->callback)
            timer->callback(rtc);
        if (timer->period) {
            timer->node.expires += timer->period;
            timer->enabled = 1;
            timerqueue_add(&rtc->timer_queue, &timer->node);
        }
    }
    if ((timer = queue_first(rtc))) {
        int err = 0;
        for (int tries = 0; tries < 4; tries++) {
            err = rtc_program_expiry(rtc, timer->node.expires);
            if (err == -ETIME)
                goto again;
            if (!err)
                break;
        }
        if (err) {
            timerqueue_del(&rtc->timer_queue, &timer->node);
            timer->enabled = 0;
            dev_err(&rtc->dev, "__rtc_set_alarm: err=%d\n", err);
            goto again;
        }
    } else {
        rtc_alarm_disable(rtc);
    }
    mutex_unlock(&rtc->ops_lock);
}

void rtc_post_event(rtc_device *rtc, unsigned long count, u32 flags)
{
    {
        irq_save_guard irq;
        rtc->event_word = (rtc->event_word + (u32)count * 256) | flags | RTC_EV_ANY;
    }
    wake_up_interruptible(&rtc->irq_queue);
    kill_fasync(&rtc->notify_list, SIGIO, POLL_IN);
}

void rtc_alarm_event(rtc_device *rtc) { rtc_post_event(rtc, 1, RTC_EV_ALARM); }

void rtc_update_event(rtc_device *rtc) { rtc_post_event(rtc, 1, RTC_EV_UPDATE); }

hrtimer_restart rtc_periodic_event(hr_timer *timer)
{
    rtc_device *rtc = container_of(timer, rtc_device, periodic_timer);
    u64 n = hrtimer_forward(timer, timer->base->get_time(), periodic_period(rtc));
    rtc_post_event(rtc, (unsigned long)n, RTC_EV_PERIODIC);
    return HRTIMER_RESTART;
}

// The hardware alarm as found at registration, with the fields the driver
// does not give filled in from the current time and rolled into the future.
int rtc_read_alarm_hw(rtc_device *rtc, rtc_alarm_record *alarm)
{
    rtc_calendar_time before, now;
    int err = rtc_read_time(rtc, &before);
    if (err)
        return err;
    for (;;) {
        err = mutex_lock_interruptible(&rtc->ops_lock);
        if (err)
            return err;
        if (!rtc->ops) {
            err = -ENODEV;
        } else if (!rtc->ops->read_alarm) {
            err = -EINVAL;
        } else {
            alarm->enabled = 0;
            alarm->pending = 0;
            __builtin_memset(&alarm->time, 0xff, sizeof(alarm->time));
            err = rtc->ops->read_alarm(rtc->dev.parent, alarm);
        }
        mutex_unlock(&rtc->ops_lock);
        if (err)
            return err;
        if (!rtc_valid_tm(&alarm->time)) {
            if (rtc->wrap_offset)
                rtc_add_wrap_offset(rtc, &alarm->time);
            return 0;
        }
        err = rtc_read_time(rtc, &now);
        if (err)
            return err;
        if (now.minute == before.minute && now.hour == before.hour && now.month == before.month &&
            now.year == before.year)
            break;
        before = now;
    }

    enum class missing_kind { none, day, month, year };
    missing_kind missing = missing_kind::none;
    rtc_calendar_time &t = alarm->time;
    if (t.second == -1)
        t.second = now.second;
    if (t.minute == -1)
        t.minute = now.minute;
    if (t.hour == -1)
        t.hour = now.hour;
    if (t.day < 1 || t.day > 31) {
        t.day = now.day;
        missing = missing_kind::day;
    }
    if ((u32)t.month >= 12) {
        t.month = now.month;
        if (missing == missing_kind::none)
            missing = missing_kind::month;
    }
    if (t.year == -1) {
        t.year = now.year;
        if (missing == missing_kind::none)
            missing = missing_kind::year;
    }

    err = rtc_valid_tm(&t);
    if (!err) {
        s64 t_now = rtc_tm_to_time64(&now);
        if (rtc_tm_to_time64(&t) > t_now)
            return 0;
        switch (missing) {
        case missing_kind::day:
            rtc_time64_to_tm(rtc_tm_to_time64(&t) + 86400, &t);
            break;
        case missing_kind::month:
            do {
                if (t.month < 11) {
                    t.month++;
                } else {
                    t.month = 0;
                    t.year++;
                }
            } while (rtc_month_days((u32)t.month, (u32)t.year + 1900) < t.day);
            break;
        case missing_kind::year:
            do {
                t.year++;
            } while (!((t.year + 1900) % 4 == 0 && ((t.year + 1900) % 100 != 0 || (t.year + 1900) % 400 == 0)) &&
                     rtc_valid_tm(&t));
            break;
        case missing_kind::none:
            dev_warn(&rtc->dev, "alarm rollover not handled\n");
            break;
        }
        err = rtc_valid_tm(&t);
    }
    if (err)
        dev_warn(&rtc->dev, "invalid alarm value: %ptR\n", &t);
    return err;
}

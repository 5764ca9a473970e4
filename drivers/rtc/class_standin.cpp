// Stand-in for the "rtc" class until it exists: devices join the class
// with their operations, time reads go to the device, and each device's
// timer programs its alarm directly. Wake-up capability is a short list.
#include <morvu/rtc_standin.h>
#include <morvu/time.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

device_class rtc_class = {.name = "rtc"};

namespace {

int rtc_class_start() { return class_register(&rtc_class); }
subsys_startup_call(rtc_class_start);

constexpr int WAKE_SLOTS = 8;
constinit const device *wake_capable[WAKE_SLOTS];

void rtc_dev_release(device *) {}

} // namespace

int rtc_device_register(rtc_device *rtc, device *parent, const char *name)
{
    device_initialize(&rtc->dev);
    rtc->dev.parent = parent;
    rtc->dev.class_ = &rtc_class;
    rtc->dev.release = rtc_dev_release;
    int err = dev_set_name(&rtc->dev, "%s", name);
    if (!err)
        err = device_add(&rtc->dev);
    if (err)
        put_device(&rtc->dev);
    return err;
}

void rtc_device_unregister(rtc_device *rtc) { device_unregister(&rtc->dev); }

int rtc_read_time(rtc_device *rtc, rtc_time *tm)
{
    if (!rtc->ops || !rtc->ops->read_time)
        return -EINVAL;
    return rtc->ops->read_time(rtc, tm);
}

ktime_t rtc_tm_to_ktime(rtc_time tm)
{
    s64 secs = mktime64((u32)tm.tm_year + 1900, (u32)tm.tm_mon + 1, (u32)tm.tm_mday, (u32)tm.tm_hour,
                        (u32)tm.tm_min, (u32)tm.tm_sec);
    return ktime_set(secs, 0);
}

rtc_time rtc_ktime_to_tm(ktime_t t)
{
    broken_down_time b;
    time64_to_tm(t / NSEC_PER_SEC, 0, &b);
    return {b.tm_sec, b.tm_min, b.tm_hour, b.tm_mday, b.tm_mon, b.tm_year, b.tm_wday, b.tm_yday, 0};
}

void rtc_timer_init(rtc_timer *timer, void (*f)(rtc_device *rtc), rtc_device *rtc)
{
    timerqueue_init(&timer->node);
    timer->node.expires = 0;
    timer->period = 0;
    timer->func = f;
    timer->rtc = rtc;
    timer->enabled = 0;
}

int rtc_timer_start(rtc_device *rtc, rtc_timer *timer, ktime_t expires, ktime_t period)
{
    if (!rtc->ops || !rtc->ops->set_alarm)
        return -EINVAL;
    timer->node.expires = expires;
    timer->period = period;
    timer->enabled = 1;
    return rtc->ops->set_alarm(rtc, expires);
}

void rtc_timer_cancel(rtc_device *rtc, rtc_timer *timer)
{
    if (!timer->enabled)
        return;
    timer->enabled = 0;
    if (rtc->ops && rtc->ops->set_alarm)
        (void)rtc->ops->set_alarm(rtc, 0);
}

void device_init_wakeup(device *dev, bool enable)
{
    irq_save_guard irq;
    for (const device *&slot : wake_capable)
        if (slot == dev) {
            if (!enable)
                slot = nullptr;
            return;
        }
    if (!enable)
        return;
    for (const device *&slot : wake_capable)
        if (!slot) {
            slot = dev;
            return;
        }
}

bool device_may_wakeup(const device *dev)
{
    irq_save_guard irq;
    for (const device *slot : wake_capable)
        if (dev && slot == dev)
            return true;
    return false;
}

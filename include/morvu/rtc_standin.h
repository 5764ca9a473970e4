// Stand-in for the real-time-clock class until it exists: its calendar
// record, and the synchronisation of a class device from NTP.
#pragma once
#include <morvu/types.h>
#include <morvu/ktime.h>

struct rtc_time {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;  // 0-11
    int tm_year; // years since 1900
    int tm_wday;
    int tm_yday;
    int tm_isdst;
};

// Writes the system time into the class device that NTP synchronises;
// -ENODEV while there is none. On success the nanosecond target of the
// next attempt is stored.
int rtc_write_ntp_time(timespec64 now, unsigned long *target_nsec);

// The "rtc" class until it exists: a device with its operations, the
// class that alarm timers watch, reading the time and one timer per
// device that programs its alarm.
#include <morvu/device.h>
#include <morvu/timerqueue.h>

struct rtc_device;
struct rtc_class_ops {
    int (*read_time)(rtc_device *rtc, rtc_time *tm) = nullptr;
    // Programs the alarm at an absolute real time in nanoseconds; 0 clears.
    int (*set_alarm)(rtc_device *rtc, ktime_t expires) = nullptr;
};

struct rtc_device {
    device dev;
    module *owner = nullptr;
    const rtc_class_ops *ops = nullptr;
};

struct rtc_timer {
    timerqueue_link node;
    ktime_t period;
    void (*func)(rtc_device *rtc);
    rtc_device *rtc;
    int enabled;
};

extern device_class rtc_class;
int rtc_read_time(rtc_device *rtc, rtc_time *tm);
ktime_t rtc_tm_to_ktime(rtc_time tm);
rtc_time rtc_ktime_to_tm(ktime_t t);
void rtc_timer_init(rtc_timer *timer, void (*f)(rtc_device *rtc), rtc_device *rtc);
int rtc_timer_start(rtc_device *rtc, rtc_timer *timer, ktime_t expires, ktime_t period);
void rtc_timer_cancel(rtc_device *rtc, rtc_timer *timer);
// Adds a device to the class under its parent.
int rtc_device_register(rtc_device *rtc, device *parent, const char *name);
void rtc_device_unregister(rtc_device *rtc);

// Wake-up capability of devices until power management has it.
void device_init_wakeup(device *dev, bool enable);
bool device_may_wakeup(const device *dev);

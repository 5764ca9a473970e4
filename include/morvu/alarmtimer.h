// Alarm timers: high-resolution timers on the real or boot clock that a
// wake-capable real-time clock can also raise from suspend.
#pragma once
#include <morvu/types.h>
#include <morvu/ktime.h>
#include <morvu/hrtimer.h>
#include <morvu/timerqueue.h>

constexpr int ALARM_REALTIME = 0;
constexpr int ALARM_BOOTTIME = 1;
constexpr int ALARM_NUMTYPE = 2;

constexpr s32 CLOCK_REALTIME_ALARM = 8;
constexpr s32 CLOCK_BOOTTIME_ALARM = 9;

// The capability to set timers that wake the system.
constexpr int CAP_WAKE_ALARM = 35;

enum alarmtimer_restart { ALARMTIMER_NORESTART = 0, ALARMTIMER_RESTART = 1 };

constexpr unsigned ALARMTIMER_STATE_ENQUEUED = 0x01;

struct alarm_timer {
    timerqueue_link node;
    hr_timer timer;
    alarmtimer_restart (*function)(alarm_timer *alarm, ktime_t now);
    int type;
    unsigned state;
    void *data;
};

struct rtc_device;

void alarm_init(alarm_timer *alarm, int type, alarmtimer_restart (*function)(alarm_timer *, ktime_t));
void alarm_start(alarm_timer *alarm, ktime_t start);
void alarm_start_relative(alarm_timer *alarm, ktime_t start);
void alarm_restart(alarm_timer *alarm);
int alarm_try_to_cancel(alarm_timer *alarm);
int alarm_cancel(alarm_timer *alarm);
u64 alarm_forward(alarm_timer *alarm, ktime_t now, ktime_t interval);
u64 alarm_forward_now(alarm_timer *alarm, ktime_t interval);
ktime_t alarm_expires_remaining(const alarm_timer *alarm);
ktime_t alarm_base_now(int type);
rtc_device *alarmtimer_get_rtcdev();

// Portable step of alarm_forward on a bare expiry; sets *warn for a
// negative interval.
u64 alarm_forward_expiry(ktime_t *expiry, ktime_t now, ktime_t interval, bool *warn);
// The suspend decision over the time left to the earliest alarm: -EBUSY
// under two seconds, 0 with nothing to program (left < 0 means none), 1
// to program the device.
int alarm_suspend_decision(bool have_alarm, ktime_t left);

int alarm_rtc_add_device(rtc_device *rtc);
int alarm_system_suspend();
int alarm_system_resume();

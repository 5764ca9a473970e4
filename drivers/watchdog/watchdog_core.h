// Shared between the watchdog registration and its character side.
#pragma once
#include <morvu/watchdog.h>
#include <morvu/device.h>
#include <morvu/cdev.h>
#include <morvu/mutex.h>
#include <morvu/hrtimer.h>
#include <morvu/kthread.h>

constexpr int WDOG_MAX_DEVS = 32;
constexpr int WATCHDOG_MINOR = 130;

// Flags of the char state.
constexpr unsigned long WDOG_DEV_OPEN = 0;
constexpr unsigned long WDOG_ALLOW_RELEASE = 1;
constexpr unsigned long WDOG_KEEPALIVE = 2;

struct wdog_char_state {
    device dev;
    cdev chardev;
    sleep_mutex lock;
    wdog_device *wdd; // null once unregistered
    hr_timer timer;
    kthread_work_item work;
    ktime_t last_user_ping;
    ktime_t last_hw_ping;
    ktime_t open_by;
    unsigned long flags;
};

[[nodiscard]] int watchdog_dev_register(wdog_device *wdd);
void watchdog_dev_unregister(wdog_device *wdd);
[[nodiscard]] int watchdog_dev_init();
extern bool handle_boot_enabled;
const char *watchdog_device_name(const wdog_device *wdd);
// A hardware ping now or, within the minimum gap, from the worker.
[[nodiscard]] int __watchdog_ping(wdog_device *wdd);

// The worker's timing, pure: whether the worker must feed the hardware, and
// the delay to its next ping.
inline bool watchdog_need_worker(const wdog_device *wdd)
{
    u64 t = (u64)wdd->timeout * 1000;
    u64 h = wdd->hw_ping_gap_max_ms;
    return (h && watchdog_active(wdd) && t > h) || (t && !watchdog_active(wdd) && watchdog_hw_running(wdd));
}

inline ktime_t watchdog_next_keepalive(const wdog_device *wdd, const wdog_char_state *wd_data, ktime_t now)
{
    ktime_t t = (ktime_t)wdd->timeout * NSEC_PER_SEC;
    ktime_t h = (ktime_t)wdd->hw_ping_gap_max_ms * NSEC_PER_MSEC;
    ktime_t deadline = watchdog_active(wdd) ? wd_data->last_user_ping + t : wd_data->open_by;
    ktime_t heartbeat = (h && (!t || h < t)) ? h : t;
    ktime_t interval = heartbeat / 2;
    if (deadline == KTIME_MAX)
        return interval;
    ktime_t latest = deadline - heartbeat - now;
    return latest < interval ? latest : interval;
}


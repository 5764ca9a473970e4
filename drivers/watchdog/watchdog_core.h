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
bool watchdog_need_worker(const wdog_device *wdd);
ktime_t watchdog_next_keepalive(const wdog_device *wdd, const wdog_char_state *wd_data, ktime_t now);

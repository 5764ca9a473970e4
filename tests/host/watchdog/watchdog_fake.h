// The watchdog core and its character side built into the including file
// (their start-up call is file-local), and a watchdog driver over plain
// counters that refuses any timeout the core should not hand it.
#pragma once
#include <cstdlib>
#include "host_names.h"
#include <morvu/cdev.h>
#include <morvu/string.h>
#include <morvu/sched.h>
#include "../../../drivers/watchdog/watchdog_core.cpp"
// The host's kthread workers have no task to raise to FIFO priority.
#define sched_set_fifo(task) ((void)(task))
#include "../../../drivers/watchdog/watchdog_dev.cpp"
#undef sched_set_fifo

struct fake_wdog {
    wdog_device wdd = {};
    wdog_info info = {};
    wdog_ops ops = {};
    bool running = false;
    int starts = 0, stops = 0, pings = 0;
    int stop_error = 0;
};

inline fake_wdog *fake_of(wdog_device *wdd) { return container_of(wdd, fake_wdog, wdd); }

inline int fake_start(wdog_device *wdd)
{
    fake_of(wdd)->running = true;
    fake_of(wdd)->starts++;
    return 0;
}

inline int fake_stop(wdog_device *wdd)
{
    fake_wdog *f = fake_of(wdd);
    if (f->stop_error)
        return f->stop_error;
    f->running = false;
    f->stops++;
    return 0;
}

inline int fake_ping(wdog_device *wdd)
{
    fake_of(wdd)->pings++;
    return 0;
}

inline int fake_change_timeout(wdog_device *wdd, unsigned int t)
{
    // The core's limits: its own ceiling, the floor, and the ceiling
    // unless the worker feeds a short hardware heartbeat.
    if (t > 4294967 || t < wdd->timeout_floor || (!wdd->hw_ping_gap_max_ms && wdd->timeout_ceiling && t > wdd->timeout_ceiling))
        abort();
    wdd->timeout = t;
    return 0;
}

inline int fake_change_pre_timeout(wdog_device *wdd, unsigned int t)
{
    if (t && wdd->timeout && t >= wdd->timeout)
        abort();
    wdd->pre_timeout = t;
    return 0;
}

inline unsigned int fake_time_left(wdog_device *wdd) { return wdd->timeout; }

// A driver with every operation and the given options, named ident.
inline void fake_wdog_init(fake_wdog *f, const char *ident, u32 options)
{
    f->info.options = options;
    (void)strscpy(reinterpret_cast<char *>(f->info.ident_text), ident, sizeof(f->info.ident_text));
    f->ops.start = fake_start;
    f->ops.stop = fake_stop;
    f->ops.ping = fake_ping;
    f->ops.change_timeout = fake_change_timeout;
    f->ops.change_pre_timeout = fake_change_pre_timeout;
    f->ops.time_left = fake_time_left;
    f->wdd.info = &f->info;
    f->wdd.operations = &f->ops;
    f->wdd.timeout = 30;
    f->wdd.timeout_floor = 1;
    f->wdd.timeout_ceiling = 600;
}

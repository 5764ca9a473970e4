// A soft clock for the clock fuzz targets, registered once as a class
// device: its time moves only when a target moves it, and its driver calls
// abort on an invalid time or one outside its range.
#pragma once
#include <cstdlib>
#include "host_names.h"
#include "seam_workqueue.h"
#include <morvu/rtc.h>
#include <morvu/device.h>
#include <morvu/cdev.h>
#include <morvu/kernfs.h>
#include <morvu/radix-tree.h>
#include <morvu/fs_internal.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/hrtimer.h>
#include "../../drivers/rtc/rtc-core.h"

namespace fuzz_rtc {

inline constexpr s64 RANGE_LAST = 4102444799; // 2099-12-31T23:59:59

inline s64 clock_now = 1767323045;
inline rtc_alarm_record programmed;

inline int soft_read_time(device *, rtc_calendar_time *tm)
{
    rtc_time64_to_tm(clock_now, tm);
    return 0;
}

inline int soft_set_time(device *, rtc_calendar_time *tm)
{
    if (rtc_valid_tm(tm))
        abort();
    clock_now = rtc_tm_to_time64(tm);
    return 0;
}

inline int soft_read_alarm(device *, rtc_alarm_record *alarm)
{
    *alarm = programmed;
    return 0;
}

inline int soft_set_alarm(device *, rtc_alarm_record *alarm)
{
    if (rtc_valid_tm(&alarm->time))
        abort();
    s64 t = rtc_tm_to_time64(&alarm->time);
    if (t < 0 || t > RANGE_LAST)
        abort();
    programmed = *alarm;
    return 0;
}

inline int soft_alarm_irq_enable(device *, unsigned int enabled)
{
    programmed.enabled = enabled ? 1 : 0;
    return 0;
}

inline constexpr rtc_class_ops soft_ops = {
    .read_time = soft_read_time,
    .set_time = soft_set_time,
    .read_alarm = soft_read_alarm,
    .set_alarm = soft_set_alarm,
    .alarm_irq_enable = soft_alarm_irq_enable,
};

inline device parent;
inline rtc_device *rtc;

inline void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    (void)kernfs_caches_init();
    (void)sysfs_boot_init();
    device_model_start();
    hrtimer_boot_init(); // periodic events run on a high-resolution timer
    chrdev_registry_init();
    if (rtc_class_init())
        __builtin_trap();
    device_initialize(&parent);
    if (dev_set_name(&parent, "fz-clock") || device_add(&parent))
        __builtin_trap();
    rtc = devm_rtc_allocate_device(&parent);
    if (IS_ERR(rtc))
        __builtin_trap();
    rtc->ops = &soft_ops;
    rtc->range_first = 0;
    rtc->range_last = RANGE_LAST;
    if (__rtc_register_device(nullptr, rtc))
        __builtin_trap();
}

} // namespace fuzz_rtc

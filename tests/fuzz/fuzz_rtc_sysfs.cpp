// Arbitrary texts written to a clock's "wakealarm" and "max_user_freq"
// files over a soft clock: the driver is only ever handed valid alarm
// times inside its range, a refused "max_user_freq" write keeps the old
// value and an accepted one lies in 1..4095.
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
#include "../../drivers/rtc/rtc-core.h"

namespace {

constexpr s64 RANGE_LAST = 4102444799; // 2099-12-31T23:59:59

s64 clock_now = 1767323045;
rtc_alarm_record programmed;

int soft_read_time(device *, rtc_calendar_time *tm)
{
    rtc_time64_to_tm(clock_now, tm);
    return 0;
}

int soft_set_time(device *, rtc_calendar_time *tm)
{
    if (rtc_valid_tm(tm))
        abort();
    clock_now = rtc_tm_to_time64(tm);
    return 0;
}

int soft_read_alarm(device *, rtc_alarm_record *alarm)
{
    *alarm = programmed;
    return 0;
}

int soft_set_alarm(device *, rtc_alarm_record *alarm)
{
    if (rtc_valid_tm(&alarm->time))
        abort();
    s64 t = rtc_tm_to_time64(&alarm->time);
    if (t < 0 || t > RANGE_LAST)
        abort();
    programmed = *alarm;
    return 0;
}

int soft_alarm_irq_enable(device *, unsigned int enabled)
{
    programmed.enabled = enabled ? 1 : 0;
    return 0;
}

constexpr rtc_class_ops soft_ops = {
    .read_time = soft_read_time,
    .set_time = soft_set_time,
    .read_alarm = soft_read_alarm,
    .set_alarm = soft_set_alarm,
    .alarm_irq_enable = soft_alarm_irq_enable,
};

device parent;
rtc_device *rtc;

void start()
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

dev_attribute *attr(const char *name)
{
    for (const attribute_group **g = rtc_sysfs_groups; *g; g++)
        for (attribute **a = (*g)->attrs; *a; a++)
            if (!strcmp((*a)->name, name))
                return container_of(*a, dev_attribute, attr);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size < 1 || size > 100)
        return 0;
    bool freq = data[0] & 1;
    // Now and then the clock moves, so that earlier alarms fall behind it.
    if (data[0] & 2)
        clock_now += (s64)(data[0] >> 2) * 97;
    size_t len = size - 1;
    char *text = static_cast<char *>(malloc(len + 1));
    memcpy(text, data + 1, len);
    text[len] = 0;

    dev_attribute *da = attr(freq ? "max_user_freq" : "wakealarm");
    int before = rtc->max_user_freq;
    ssize_t n = da->store(&rtc->dev, da, text, len);
    if (n >= 0 && n != (ssize_t)len)
        abort();
    if (freq) {
        if (n < 0 && rtc->max_user_freq != before)
            abort();
        if (rtc->max_user_freq < 1 || rtc->max_user_freq > 4095)
            abort();
    }
    (void)seam_workqueue_run();
    free(text);
    return 0;
}

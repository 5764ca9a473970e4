// The attribute files of /sys/class/rtc/rtcN.
#include "rtc-core.h"
#include <morvu/sysfs.h>
#include <morvu/kstrtox.h>
#include <morvu/pm_wakeup.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

namespace {

// Turns the attribute files of a clock device into work on the RTC core: a read formats one value
// into the page buffer, a write parses text and stores the result or passes it on. The show and
// store methods are bound to file names and modes in dev_attribute objects, which rtc_attrs
// collects into the group that rtc_sysfs_groups publishes. For each device, rtc_attr_visible
// decides whether the optional files appear. Drivers can append their own groups through
// rtc_add_groups, but not once the device is registered.
ssize_t name_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s %s\n", dev_driver_string(dev->parent), dev_name(dev->parent));
}

ssize_t date_show(device *dev, dev_attribute *, char *buf)
{
    rtc_calendar_time tm;
    int err = rtc_read_time(to_rtc_device(dev), &tm);
    return err ? err : sysfs_emit(buf, "%ptRd\n", &tm);
}

ssize_t time_show(device *dev, dev_attribute *, char *buf)
{
    rtc_calendar_time tm;
    int err = rtc_read_time(to_rtc_device(dev), &tm);
    return err ? err : sysfs_emit(buf, "%ptRt\n", &tm);
}

ssize_t since_epoch_show(device *dev, dev_attribute *, char *buf)
{
    rtc_calendar_time tm;
    int err = rtc_read_time(to_rtc_device(dev), &tm);
    return err ? err : sysfs_emit(buf, "%lld\n", (long long)rtc_tm_to_time64(&tm));
}

ssize_t max_user_freq_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", to_rtc_device(dev)->max_user_freq);
}

ssize_t max_user_freq_store(device *dev, dev_attribute *, const char *buf, size_t n)
{
    unsigned int val;
    // Base 0 lets the prefix choose the number system, so "64", "0x40" and "0100" all store 64.
    int err = kstrtouint(buf, 0, &val);
    if (err)
        return err;
    // Accepts 1 to 4095. Checking the range before the cast below also means the value always fits
    // an int.
    if (val == 0 || val >= 4096)
        return -EINVAL;
    to_rtc_device(dev)->max_user_freq = (int)val;
    return (ssize_t)n;
}

ssize_t hctosys_show(device *dev, dev_attribute *, char *buf)
{
    // Reads 1 just for the device named rtc0, and then only if rtc_hctosys_result is zero.
    bool set = rtc_hctosys_result == 0 && !__builtin_strcmp(dev_name(dev), "rtc0");
    return sysfs_emit(buf, set ? "1\n" : "0\n");
}

ssize_t wakealarm_show(device *dev, dev_attribute *, char *buf)
{
    rtc_alarm_record alarm;
    int err = rtc_read_alarm(to_rtc_device(dev), &alarm);
    // A failed read and a disabled alarm both show as an empty file, not as an error.
    if (err || !alarm.enabled)
        return 0;
    return sysfs_emit(buf, "%lld\n", (long long)rtc_tm_to_time64(&alarm.time));
}

// Takes seconds in three forms: N is an absolute time, +N counts from the clock's present time,
// and +=N moves an alarm that is already enabled. With the clock at 1000, "+60" sets 1060, and a
// following "+=30" moves that alarm to 1090. Without +=, a result that is not later than the
// present time switches the alarm off.
ssize_t wakealarm_store(device *dev, dev_attribute *, const char *buf, size_t n)
{
    rtc_device *rtc = to_rtc_device(dev);
    rtc_calendar_time tm;
    int err = rtc_read_time(rtc, &tm);
    if (err)
        return err;
    s64 now = rtc_tm_to_time64(&tm);

    bool push = false, relative = false;
    const char *p = buf;
    if (*p == '+') {
        p++;
        if (*p == '=') {
            p++;
            push = true;
        } else {
            relative = true;
        }
    }
    long long value;
    err = kstrtoll(p, 0, &value);
    if (err)
        return err;
    s64 alarm_secs = value;
    // Without the overflow check a huge offset could wrap to a past time and be taken as a request
    // to disable the alarm.
    if (relative && __builtin_add_overflow(alarm_secs, now, &alarm_secs))
        return -EINVAL;

    rtc_alarm_record alarm;
    // With push set, alarm_secs is still an offset such as 30, far below the present time, so it
    // must not be judged as a date.
    if (alarm_secs > now || push) {
        err = rtc_read_alarm(rtc, &alarm);
        if (err)
            return err;
        if (alarm.enabled) {
            // A plain time does not replace an enabled alarm; the alarm has to be disabled first,
            // for instance by writing a past time.
            if (!push)
                return -EBUSY;
            if (__builtin_add_overflow(alarm_secs, rtc_tm_to_time64(&alarm.time), &alarm_secs))
                return -EINVAL;
        } else if (push) {
            return -EINVAL;
        }
        alarm.enabled = 1;
    } else {
        alarm.enabled = 0;
        alarm.pending = 0;
        // The core is handed a complete time even when disabling, so a valid one five minutes
        // ahead fills the record.
        alarm_secs = now + 300;
    }
    rtc_time64_to_tm(alarm_secs, &alarm.time);
    err = rtc_set_alarm(rtc, &alarm);
    return err < 0 ? err : (ssize_t)n;
}

ssize_t offset_show(device *dev, dev_attribute *, char *buf)
{
    long offset;
    int err = rtc_offset_get(to_rtc_device(dev), &offset);
    return err ? err : sysfs_emit(buf, "%ld\n", offset);
}

ssize_t offset_store(device *dev, dev_attribute *, const char *buf, size_t n)
{
    long offset;
    int err = kstrtol(buf, 10, &offset);
    if (!err)
        err = rtc_offset_set(to_rtc_device(dev), offset);
    return err < 0 ? err : (ssize_t)n;
}

ssize_t range_show(device *dev, dev_attribute *, char *buf)
{
    rtc_device *rtc = to_rtc_device(dev);
    return sysfs_emit(buf, "[%lld,%llu]\n", (long long)rtc->range_first, (unsigned long long)rtc->range_last);
}

constinit dev_attribute dev_attr_name = {{"name", 0444}, name_show, nullptr};
constinit dev_attribute dev_attr_date = {{"date", 0444}, date_show, nullptr};
constinit dev_attribute dev_attr_time = {{"time", 0444}, time_show, nullptr};
constinit dev_attribute dev_attr_since_epoch = {{"since_epoch", 0444}, since_epoch_show, nullptr};
constinit dev_attribute dev_attr_max_user_freq = {{"max_user_freq", 0644}, max_user_freq_show,
                                                  max_user_freq_store};
constinit dev_attribute dev_attr_hctosys = {{"hctosys", 0444}, hctosys_show, nullptr};
constinit dev_attribute dev_attr_wakealarm = {{"wakealarm", 0644}, wakealarm_show, wakealarm_store};
constinit dev_attribute dev_attr_offset = {{"offset", 0644}, offset_show, offset_store};
constinit dev_attribute dev_attr_range = {{"range", 0444}, range_show, nullptr};

constinit attribute *rtc_attrs[] = {
    &dev_attr_name.attr,   &dev_attr_date.attr,      &dev_attr_time.attr,   &dev_attr_since_epoch.attr,
    &dev_attr_max_user_freq.attr, &dev_attr_hctosys.attr, &dev_attr_wakealarm.attr, &dev_attr_offset.attr,
    &dev_attr_range.attr,  nullptr,
};

// Returning 0 hides a file; otherwise its declared mode is used unchanged. Files are recognised by
// the address of their attribute member, so a new optional file needs its own branch here or it
// will show on every device.
umode_t rtc_attr_visible(kobject *kobj, attribute *a, int)
{
    rtc_device *rtc = to_rtc_device(kobj_to_dev(kobj));
    if (a == &dev_attr_wakealarm.attr) {
        if (!device_may_wakeup(rtc->dev.parent) || !rtc->ops || !rtc->ops->set_alarm)
            return 0;
    } else if (a == &dev_attr_offset.attr) {
        if (!rtc->ops || !rtc->ops->set_offset)
            return 0;
    } else if (a == &dev_attr_range.attr) {
        // Equal ends, such as both being zero, count as no known range.
        if (rtc->range_first == (s64)rtc->range_last)
            return 0;
    }
    return a->mode;
}

constinit attribute_group rtc_attr_group = {
    .name = nullptr,
    .is_visible = rtc_attr_visible,
    .is_bin_visible = nullptr,
    .attrs = rtc_attrs,
    .bin_attrs = nullptr,
};

} // namespace

constinit const attribute_group *rtc_sysfs_groups[] = {&rtc_attr_group, nullptr};

// Builds a new null-terminated array from the present groups followed by the added ones, then
// swaps it in. One present group and two added ones need 1 + 2 + 1 = 4 slots. Just the pointers
// are copied, so the groups themselves must stay valid for as long as the device uses them.
int rtc_add_groups(rtc_device *rtc, const attribute_group **groups)
{
    if (rtc->is_registered || !groups)
        return -EINVAL;
    size_t old_cnt = 0, add_cnt = 0;
    if (rtc->dev.groups)
        while (rtc->dev.groups[old_cnt])
            old_cnt++;
    while (groups[add_cnt])
        add_cnt++;
    size_t count, bytes;
    if (__builtin_add_overflow(old_cnt, add_cnt, &count) || __builtin_add_overflow(count, (size_t)1, &count) ||
        __builtin_mul_overflow(count, sizeof(*groups), &bytes))
        return -ENOMEM;
    // Zeroed memory supplies the closing nullptr, because the loops below fill count - 1 slots.
    auto **list = static_cast<const attribute_group **>(devm_kzalloc(&rtc->dev, bytes, GFP_KERNEL));
    if (!list)
        return -ENOMEM;
    for (size_t i = 0; i < old_cnt; i++)
        list[i] = rtc->dev.groups[i];
    for (size_t i = 0; i < add_cnt; i++)
        list[old_cnt + i] = groups[i];
    const attribute_group **old = rtc->dev.groups;
    rtc->dev.groups = list;
    // The static rtc_sysfs_groups array did not come from devm_kzalloc and must not be freed;
    // another array is taken to be left from an earlier call.
    if (old && old != rtc_sysfs_groups)
        devm_kfree(&rtc->dev, old);
    return 0;
}

int rtc_add_group(rtc_device *rtc, const attribute_group *group)
{
    // A stack array is enough here, since rtc_add_groups copies the pointers before it returns.
    const attribute_group *groups[] = {group, nullptr};
    return rtc_add_groups(rtc, groups);
}

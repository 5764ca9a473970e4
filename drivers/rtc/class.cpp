// The "rtc" class: allocation and registration of clocks with their number,
// node, attributes and /proc file, the system clock set from rtc0 at its
// registration, and rtc0 written back for clock synchronisation.
#define pr_fmt(fmt) "rtc_core: " fmt
#include "rtc-core.h"
#include <morvu/idr.h>
#include <morvu/of.h>
#include <morvu/fwnode.h>
#include <morvu/module.h>
#include <morvu/slab.h>
#include <morvu/time.h>
#include <morvu/timekeeping.h>
#include <morvu/printk.h>
#include <morvu/init.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

constinit device_class rtc_class = {.name = "rtc"};
constinit dev_t rtc_chrdev_base;
constinit int rtc_hctosys_result = -ENODEV;

namespace {

constinit DEFINE_IDA(rtc_ida);

void rtc_class_dev_release(device *dev)
{
    rtc_device *rtc = to_rtc_device(dev);
    {
        mutex_lock(&rtc->ops_lock);
        timerqueue_link *node;
        while ((node = timerqueue_getnext(&rtc->timer_queue))) {
            auto *timer = container_of(node, rtc_queue_timer, node);
            timerqueue_del(&rtc->timer_queue, node);
            timer->enabled = 0;
        }
        mutex_unlock(&rtc->ops_lock);
    }
    cancel_work_sync(&rtc->timer_work);
    ida_free(&rtc_ida, (unsigned int)rtc->id);
    kfree(rtc);
}

// The clock's managed record: unbinding the parent's driver unregisters it.
void rtc_devres_release(device *, void *res)
{
    rtc_device *rtc = *static_cast<rtc_device **>(res);
    if (rtc->is_registered) {
        mutex_lock(&rtc->ops_lock);
        rtc_proc_del(rtc);
        if (rtc->chardev.ops)
            cdev_device_del(&rtc->chardev, &rtc->dev);
        else
            device_del(&rtc->dev);
        rtc->ops = nullptr;
        mutex_unlock(&rtc->ops_lock);
    }
    put_device(&rtc->dev);
}

int rtc_device_get_id(device *parent)
{
    const of_node *np = parent->of_node;
    if (!np && parent->parent)
        np = parent->parent->of_node;
    if (np) {
        int want = of_alias_get_id(np, "rtc");
        if (want >= 0) {
            int id = ida_alloc_range(&rtc_ida, (unsigned int)want, (unsigned int)want, GFP_KERNEL);
            if (id >= 0)
                return id;
            dev_warn(parent, "/aliases ID %d not available\n", want);
        }
    }
    return ida_alloc(&rtc_ida, GFP_KERNEL);
}

// Start-year offset between hardware time and real time.
void rtc_device_get_offset(rtc_device *rtc)
{
    if (rtc->range_first == (s64)rtc->range_last)
        return;
    u32 start_year;
    if (!device_property_read_u32_array(rtc->dev.parent, "start-year", &start_year, 1)) {
        rtc->start_year_secs = mktime64(start_year, 1, 1, 0, 0, 0);
        rtc->has_start_year = true;
    }
    if (!rtc->has_start_year)
        return;
    u64 span = rtc->range_last - (u64)rtc->range_first + 1;
    if ((u64)rtc->start_year_secs > rtc->range_last ||
        rtc->start_year_secs + (s64)span - 1 < rtc->range_first)
        rtc->wrap_offset = rtc->start_year_secs - rtc->range_first;
    else if (rtc->start_year_secs > rtc->range_first)
        rtc->wrap_offset = (s64)span;
    else if (rtc->start_year_secs < rtc->range_first)
        rtc->wrap_offset = -(s64)span;
    else
        rtc->wrap_offset = 0;
}

void rtc_hctosys(rtc_device *rtc)
{
    rtc_calendar_time tm;
    int err = rtc_read_time(rtc, &tm);
    if (err) {
        dev_err(rtc->dev.parent, "hctosys: unable to read the hardware clock\n");
        rtc_hctosys_result = err;
        return;
    }
    s64 secs = rtc_tm_to_time64(&tm);
    if (secs > 2147483647) {
        rtc_hctosys_result = -ERANGE;
        return;
    }
    timespec64 ts = {secs, NSEC_PER_SEC / 2};
    err = do_settimeofday64(&ts);
    dev_info(rtc->dev.parent, "setting system clock to %ptR UTC (%lld)\n", &tm, (long long)secs);
    rtc_hctosys_result = err;
}

int rtc_match_name(device *dev, const void *name) { return device_match_name(dev, name); }

} // namespace

rtc_device *devm_rtc_allocate_device(device *parent)
{
    int id = rtc_device_get_id(parent);
    if (id < 0)
        return static_cast<rtc_device *>(ERR_PTR(id));

    auto **res = static_cast<rtc_device **>(devres_alloc(rtc_devres_release, sizeof(rtc_device *), GFP_KERNEL));
    if (!res) {
        ida_free(&rtc_ida, (unsigned int)id);
        return static_cast<rtc_device *>(ERR_PTR(-ENOMEM));
    }
    auto *rtc = static_cast<rtc_device *>(kzalloc(sizeof(rtc_device), GFP_KERNEL));
    if (!rtc) {
        devres_free(res);
        ida_free(&rtc_ida, (unsigned int)id);
        return static_cast<rtc_device *>(ERR_PTR(-ENOMEM));
    }

    device_initialize(&rtc->dev);
    rtc->periodic_freq = 1;
    rtc->max_user_freq = 64;
    rtc->set_time_lead_ns = (s32)(NSEC_PER_SEC / 2);
    rtc->dev.class_ = &rtc_class;
    rtc->dev.groups = rtc_sysfs_groups;
    rtc->dev.release = rtc_class_dev_release;
    __mutex_init(&rtc->ops_lock, "&rtc->ops_lock");
    __init_waitqueue_head(&rtc->irq_queue, "&rtc->irq_queue", nullptr);
    timerqueue_init_head(&rtc->timer_queue);
    INIT_WORK(&rtc->timer_work, rtc_timer_work);
    rtc_timer_setup(&rtc->user_alarm, rtc_alarm_event, rtc);
    rtc_timer_setup(&rtc->update_timer, rtc_update_event, rtc);
    hrtimer_init(&rtc->periodic_timer, CLOCK_MONOTONIC, HRM_REL);
    rtc->periodic_timer.function = rtc_periodic_event;

    *res = rtc;
    devres_add(parent, res);
    rtc->id = id;
    rtc->dev.parent = parent;
    if (dev_set_name(&rtc->dev, "rtc%d", id))
        return static_cast<rtc_device *>(ERR_PTR(-ENOMEM));
    return rtc;
}

int __rtc_register_device(module *owner, rtc_device *rtc)
{
    if (!rtc->ops)
        return -EINVAL;
    rtc->owner = owner;
    rtc_device_get_offset(rtc);

    rtc_alarm_record alarm;
    if (!rtc_read_alarm_hw(rtc, &alarm) && !rtc_valid_tm(&alarm.time))
        (void)rtc_initialize_alarm(rtc, &alarm);

    rtc_node_prepare(rtc);
    int err = rtc->chardev.ops ? cdev_device_add(&rtc->chardev, &rtc->dev) : device_add(&rtc->dev);
    if (err) {
        dev_warn(rtc->dev.parent, "failed to add char device %d:%d\n", MAJOR(rtc_chrdev_base), rtc->id);
        rtc->chardev.ops = nullptr;
        err = 0;
    }
    rtc_proc_add(rtc);
    rtc->is_registered = true;
    dev_info(rtc->dev.parent, "registered as %s\n", dev_name(&rtc->dev));
    if (!__builtin_strcmp(dev_name(&rtc->dev), "rtc0"))
        rtc_hctosys(rtc);
    return 0;
}

rtc_device *devm_rtc_device_register(device *parent, const char *, const rtc_class_ops *ops, module *owner)
{
    rtc_device *rtc = devm_rtc_allocate_device(parent);
    if (IS_ERR(rtc))
        return rtc;
    rtc->ops = ops;
    int err = __rtc_register_device(owner, rtc);
    return err ? static_cast<rtc_device *>(ERR_PTR(err)) : rtc;
}

rtc_device *rtc_class_open(const char *name)
{
    device *dev = class_find_device(&rtc_class, nullptr, name, rtc_match_name);
    if (!dev)
        return nullptr;
    rtc_device *rtc = to_rtc_device(dev);
    if (!try_module_get(rtc->owner)) {
        put_device(dev);
        return nullptr;
    }
    return rtc;
}

void rtc_class_close(rtc_device *rtc)
{
    module_put(rtc->owner);
    put_device(&rtc->dev);
}

int rtc_sync_from_system(timespec64 now, unsigned long *target_ns)
{
    rtc_device *rtc = rtc_class_open("rtc0");
    if (!rtc)
        return -ENODEV;
    if (!rtc->ops || !rtc->ops->set_time) {
        rtc_class_close(rtc);
        return -ENODEV;
    }
    timespec64 lead;
    set_normalized_timespec64(&lead, 0, -(s64)rtc->set_time_lead_ns);
    *target_ns = (unsigned long)lead.tv_nsec;

    timespec64 t;
    set_normalized_timespec64(&t, now.tv_sec, now.tv_nsec + (s64)rtc->set_time_lead_ns);
    s64 secs;
    if (t.tv_nsec <= 49999999) {
        secs = t.tv_sec;
    } else if (t.tv_nsec > 950000000) {
        secs = t.tv_sec + 1;
    } else {
        rtc_class_close(rtc);
        return -EPROTO;
    }
    rtc_calendar_time tm;
    rtc_time64_to_tm(secs, &tm);
    int err = rtc_set_time(rtc, &tm);
    rtc_class_close(rtc);
    return err;
}

namespace {

void rtc_chrdev_init()
{
    if (alloc_chrdev_region(&rtc_chrdev_base, 0, RTC_DEV_MAX, "rtc")) {
        pr_err("failed to allocate char dev region\n");
        rtc_chrdev_base = 0;
    }
}

} // namespace

int rtc_class_init()
{
    int err = class_register(&rtc_class);
    if (err) {
        pr_err("couldn't create class\n");
        return err;
    }
    rtc_chrdev_init();
    return 0;
}
subsys_startup_call(rtc_class_init);

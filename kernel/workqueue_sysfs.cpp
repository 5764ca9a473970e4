// The "workqueue" virtual bus: the unbound CPU mask on its root device and
// a device per workqueue that asked for one (WQ_SYSFS), whose files show
// and change its settings.
#include <morvu/device.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>
#include "workqueue_internal.h"

namespace {

// Publishes workqueue settings through the driver core. A read or write of a device file arrives
// as a callback, is mapped back to its workqueue and goes on to the matching wq_* function with
// the caller's buffer. The bus has to be registered by workqueue_sysfs_bus_init before
// workqueue_sysfs_add can put a device on it. From a successful add until remove, wq->wq_dev
// points at the device, whose memory belongs to its reference count and is freed by the release
// callback.
struct wq_device {
    workqueue *wq;
    device dev;
};

// Valid just for a device embedded in a wq_device. The bus's root device is not, so the
// unbound_cpumask handlers ignore their device argument.
workqueue *dev_to_wq(device *dev) { return container_of(dev, wq_device, dev)->wq; }

ssize_t per_cpu_show(device *dev, dev_attribute *, char *buf) { return wq_per_cpu_show(dev_to_wq(dev), buf); }
ssize_t max_active_show(device *dev, dev_attribute *, char *buf) { return wq_max_active_show(dev_to_wq(dev), buf); }
ssize_t max_active_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    return wq_max_active_store(dev_to_wq(dev), buf, count);
}
ssize_t pool_ids_show(device *dev, dev_attribute *, char *buf) { return wq_pool_ids_show(dev_to_wq(dev), buf); }
ssize_t nice_show(device *dev, dev_attribute *, char *buf) { return wq_nice_show(dev_to_wq(dev), buf); }
ssize_t nice_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    return wq_nice_store(dev_to_wq(dev), buf, count);
}
ssize_t cpumask_show(device *dev, dev_attribute *, char *buf) { return wq_cpumask_show(dev_to_wq(dev), buf); }
ssize_t cpumask_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    return wq_cpumask_store(dev_to_wq(dev), buf, count);
}
ssize_t numa_show(device *dev, dev_attribute *, char *buf) { return wq_numa_show(dev_to_wq(dev), buf); }
ssize_t numa_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    return wq_numa_store(dev_to_wq(dev), buf, count);
}
ssize_t unbound_cpumask_show(device *, dev_attribute *, char *buf) { return wq_unbound_cpumask_show(buf); }
ssize_t unbound_cpumask_store(device *, dev_attribute *, const char *buf, size_t count)
{
    return wq_unbound_cpumask_store(buf, count);
}

dev_attribute dev_attr_per_cpu = {{"per_cpu", 0444}, per_cpu_show, nullptr};
dev_attribute dev_attr_max_active = {{"max_active", 0644}, max_active_show, max_active_store};
attribute *wq_sysfs_attrs[] = {&dev_attr_per_cpu.attr, &dev_attr_max_active.attr, nullptr};
const attribute_group wq_sysfs_group = {nullptr, nullptr, nullptr, wq_sysfs_attrs, nullptr};
// Reaches the devices through the bus's dev_groups, so device_register creates these files itself.
const attribute_group *wq_sysfs_groups[] = {&wq_sysfs_group, nullptr};

// Added one by one after registration, for WQ_UNBOUND queues. The loop takes its length from the
// array type, so no null entry ends it.
const dev_attribute wq_sysfs_unbound_attrs[] = {
    {{"pool_ids", 0444}, pool_ids_show, nullptr},
    {{"nice", 0644}, nice_show, nice_store},
    {{"cpumask", 0644}, cpumask_show, cpumask_store},
    {{"numa", 0644}, numa_show, numa_store},
};

// Shares the name "cpumask" with the per-queue file without a clash, because this one sits on the
// root device.
dev_attribute dev_attr_unbound_cpumask = {{"cpumask", 0644}, unbound_cpumask_show, unbound_cpumask_store};
attribute *wq_root_attrs[] = {&dev_attr_unbound_cpumask.attr, nullptr};
const attribute_group wq_root_group = {nullptr, nullptr, nullptr, wq_root_attrs, nullptr};
const attribute_group *wq_root_groups[] = {&wq_root_group, nullptr};

bus_type wq_subsys = {.name = "workqueue", .dev_groups = wq_sysfs_groups};

// Runs when the last reference is dropped, which can be later than the return of
// device_unregister.
void wq_device_release(device *dev) { kfree(container_of(dev, wq_device, dev)); }

} // namespace

int __init workqueue_sysfs_bus_init() { return subsys_virtual_register(&wq_subsys, wq_root_groups); }
core_startup_call(workqueue_sysfs_bus_init);

int workqueue_sysfs_add(workqueue *wq)
{
    // An explicitly ordered queue's settings must not change.
    if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
        return -EINVAL;
    auto *wq_dev = static_cast<wq_device *>(kzalloc(sizeof(wq_device), GFP_KERNEL));
    if (!wq_dev)
        return -ENOMEM;
    wq_dev->wq = wq;
    wq_dev->dev.bus = &wq_subsys;
    wq_dev->dev.release = wq_device_release;
    // The "%s" keeps a percent sign in the queue's name from being read as a format.
    int ret = dev_set_name(&wq_dev->dev, "%s", wq->name);
    if (ret) {
        // A plain kfree is right only here: the device has no reference count until
        // device_register initializes it.
        kfree(wq_dev);
        return ret;
    }
    wq->wq_dev = wq_dev;
    // Announced once its files are there.
    wq_dev->dev.kobj.uevent_suppress = 1;
    ret = device_register(&wq_dev->dev);
    if (ret) {
        // Even a failed device_register leaves a reference held, so dropping it frees wq_dev and
        // its name through the release callback.
        put_device(&wq_dev->dev);
        wq->wq_dev = nullptr;
        return ret;
    }
    if (wq->flags & WQ_UNBOUND) {
        for (const dev_attribute &attr : wq_sysfs_unbound_attrs) {
            ret = device_create_file(&wq_dev->dev, &attr);
            if (ret) {
                // Also removes the files already created and drops the reference, so wq_dev must
                // not be touched afterwards.
                device_unregister(&wq_dev->dev);
                wq->wq_dev = nullptr;
                return ret;
            }
        }
    }
    wq_dev->dev.kobj.uevent_suppress = 0;
    (void)kobject_uevent(&wq_dev->dev.kobj, KOBJ_ADD);
    return 0;
}

void workqueue_sysfs_remove(workqueue *wq)
{
    auto *wq_dev = static_cast<wq_device *>(wq->wq_dev);
    // A queue that was never published has nothing to undo.
    if (!wq_dev)
        return;
    // Cleared first, since the unregister may free the memory it points at.
    wq->wq_dev = nullptr;
    device_unregister(&wq_dev->dev);
}

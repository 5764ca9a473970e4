// Driver registration, lookups over a driver's devices, driver attribute
// groups, the driver-module links and the driver-override string.
#include <morvu/device.h>
#include "base.h"
#include <morvu/sprintf.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>

namespace {
device *next_device(klist_iter *i)
{
    klist_node *n = klist_next(i);
    return n ? container_of(n, device_core_state, knode_driver)->dev : nullptr;
}
} // namespace

int driver_for_each_device(device_driver *drv, device *start, void *data, int (*fn)(device *dev, void *data))
{
    if (!drv)
        return -EINVAL;
    klist_iter i;
    klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->p->knode_driver : nullptr);
    int error = 0;
    for (device *dev; !error && (dev = next_device(&i));)
        error = fn(dev, data);
    klist_iter_exit(&i);
    return error;
}

device *driver_find_device(device_driver *drv, device *start, const void *data,
                           int (*match)(device *dev, const void *data))
{
    if (!drv || !drv->p)
        return nullptr;
    klist_iter i;
    klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->p->knode_driver : nullptr);
    device *dev;
    while ((dev = next_device(&i)))
        if (match(dev, data) && get_device(dev))
            break;
    klist_iter_exit(&i);
    return dev;
}

int driver_create_groups(device_driver *drv, const attribute_group **groups)
{
    return sysfs_create_groups(&drv->p->kobj, groups);
}

void driver_remove_groups(device_driver *drv, const attribute_group **groups)
{
    sysfs_remove_groups(&drv->p->kobj, groups);
}

device_driver *driver_find(const char *name, const bus_type *bus)
{
    kobject *k = kset_find_obj(bus->p->drivers_kset, name);
    if (!k)
        return nullptr;
    driver_state *priv = container_of(k, driver_state, kobj);
    // The caller keeps no reference.
    kobject_put(k);
    return priv->driver;
}

int driver_register(device_driver *drv)
{
    if (!drv->bus->p) {
        pr_err("Driver '%s' was unable to register with bus_type '%s' because the bus was not initialized.\n",
               drv->name, drv->bus->name);
        return -EINVAL;
    }
    if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
        (drv->bus->shutdown && drv->shutdown))
        pr_warn("Driver '%s' needs updating - please use bus_type methods\n", drv->name);
    if (driver_find(drv->name, drv->bus)) {
        pr_err("Error: Driver '%s' is already registered, aborting...\n", drv->name);
        return -EBUSY;
    }
    int ret = bus_add_driver(drv);
    if (ret)
        return ret;
    ret = driver_create_groups(drv, drv->groups);
    if (ret) {
        bus_drop_driver(drv);
        return ret;
    }
    kobject_uevent(&drv->p->kobj, KOBJ_ADD);
    return 0;
}

void driver_unregister(device_driver *drv)
{
    if (!drv || !drv->p) {
        WARN(1, "Unexpected driver unregister!\n");
        return;
    }
    driver_remove_groups(drv, drv->groups);
    bus_drop_driver(drv);
}

// Modules are all built in and /sys/module is not listed yet, so a driver
// finds no module entry and makes no links.
void driver_module_link(module *, device_driver *) {}
void driver_module_unlink(device_driver *) {}

int driver_set_override(device *dev, const char **override, const char *s, size_t len)
{
    if (!override || !s)
        return -EINVAL;
    // One byte short of the page, so that a show with its newline fits.
    if (len >= 4095)
        return -EINVAL;
    const char *old;
    if (!len) {
        device_lock(dev);
        old = *override;
        *override = nullptr;
        device_unlock(dev);
        kfree(old);
        return 0;
    }
    const char *cp = static_cast<const char *>(memchr(s, '\n', len));
    if (cp)
        len = (size_t)(cp - s);
    char *copy = kstrndup(s, len, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    device_lock(dev);
    old = *override;
    if (cp == s) {
        kfree(copy);
        *override = nullptr;
    } else {
        *override = copy;
    }
    device_unlock(dev);
    kfree(old);
    return 0;
}

// Buses: /sys/bus/<name> with its device and driver sets and control
// files, the hooks devices and drivers join and leave through, lookups,
// bus interfaces and subsystem buses with a root device.
#include <morvu/device.h>
#include "base.h"
#include <morvu/sprintf.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/rwsem.h>

kset *bus_set;
kset *system_set;

namespace {

bus_type *bus_get(const bus_type *bus)
{
    if (bus && bus->p) {
        kset_get(&bus->p->subsys);
        return const_cast<bus_type *>(bus);
    }
    return nullptr;
}

void bus_put(const bus_type *bus)
{
    if (bus)
        kset_put(&bus->p->subsys);
}

ssize_t bus_sysfs_show(kobject *kobj, attribute *attr, char *buf)
{
    auto *ba = container_of(attr, bus_attribute, attr);
    subsys_state *sp = container_of(to_kset(kobj), subsys_state, subsys);
    return ba->show ? ba->show(sp->bus, buf) : 0;
}

ssize_t bus_sysfs_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    auto *ba = container_of(attr, bus_attribute, attr);
    subsys_state *sp = container_of(to_kset(kobj), subsys_state, subsys);
    return ba->store ? ba->store(sp->bus, buf, count) : 0;
}

constinit const sysfs_ops bus_sysfs_ops = {bus_sysfs_show, bus_sysfs_store};

void bus_state_release(kobject *kobj)
{
    subsys_state *sp = container_of(to_kset(kobj), subsys_state, subsys);
    sp->bus->p = nullptr;
    kfree(sp);
}

constinit const kobject_type_ops bus_ktype = {
    .release = bus_state_release,
    .sysfs_ops = &bus_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_tag = nullptr,
    .get_ownership = nullptr,
};

int bus_set_uevent_filter(kset *, kobject *kobj) { return kobj->ktype == &bus_ktype; }
constinit const kset_event_ops bus_event_ops = {bus_set_uevent_filter, nullptr, nullptr};

device *bus_next_device(klist_iter *i)
{
    klist_node *n = klist_next(i);
    return n ? container_of(n, device_core_state, knode_bus)->dev : nullptr;
}

device_driver *bus_next_driver(klist_iter *i)
{
    klist_node *n = klist_next(i);
    return n ? container_of(n, driver_state, knode_bus)->driver : nullptr;
}

void bus_klist_get(klist_node *n) { get_device(container_of(n, device_core_state, knode_bus)->dev); }
void bus_klist_put(klist_node *n) { put_device(container_of(n, device_core_state, knode_bus)->dev); }

ssize_t bus_uevent_store(bus_type *bus, const char *buf, size_t count)
{
    int ret = kobject_synthetic_uevent(&bus->p->subsys.kobj, buf, count);
    return ret ? ret : (ssize_t)count;
}

ssize_t drivers_probe_store(bus_type *bus, const char *buf, size_t count)
{
    device *dev = bus_find_device_by_name(bus, nullptr, buf);
    if (!dev)
        return -ENODEV;
    ssize_t err = bus_rescan_one(dev) == 0 ? (ssize_t)count : -EINVAL;
    put_device(dev);
    return err;
}

ssize_t drivers_autoprobe_show(bus_type *bus, char *buf) { return sysfs_emit(buf, "%d\n", bus->p->drivers_autoprobe); }

ssize_t drivers_autoprobe_store(bus_type *bus, const char *buf, size_t count)
{
    bus->p->drivers_autoprobe = buf[0] != '0';
    return (ssize_t)count;
}

constinit const bus_attribute bus_attr_uevent = {{"uevent", 0200}, nullptr, bus_uevent_store};
constinit const bus_attribute bus_attr_drivers_probe = {{"drivers_probe", 0200}, nullptr, drivers_probe_store};
constinit const bus_attribute bus_attr_drivers_autoprobe = {{"drivers_autoprobe", 0644}, drivers_autoprobe_show,
                                                            drivers_autoprobe_store};

// Driver directories: /sys/bus/<bus>/drivers/<drv>.
ssize_t driver_bind_store(device_driver *drv, const char *buf, size_t count)
{
    const bus_type *bus = bus_get(drv->bus);
    ssize_t err = -ENODEV;
    device *dev = bus_find_device_by_name(bus, nullptr, buf);
    if (dev && !dev->driver && (!bus->match || bus->match(dev, drv) > 0)) {
        int r = device_bind_locked(drv, dev);
        err = r > 0 ? (ssize_t)count : r == 0 ? -ENODEV : r;
    }
    put_device(dev);
    bus_put(bus);
    return err;
}

ssize_t driver_unbind_store(device_driver *drv, const char *buf, size_t count)
{
    const bus_type *bus = bus_get(drv->bus);
    ssize_t err = -ENODEV;
    device *dev = bus_find_device_by_name(bus, nullptr, buf);
    if (dev && dev->driver == drv) {
        device_detach_driver(dev);
        err = (ssize_t)count;
    }
    put_device(dev);
    bus_put(bus);
    return err;
}

ssize_t driver_uevent_store(device_driver *drv, const char *buf, size_t count)
{
    int ret = kobject_synthetic_uevent(&drv->p->kobj, buf, count);
    return ret ? ret : (ssize_t)count;
}

constinit const driver_attribute driver_attr_uevent = {{"uevent", 0200}, nullptr, driver_uevent_store};
constinit const driver_attribute driver_attr_bind = {{"bind", 0200}, nullptr, driver_bind_store};
constinit const driver_attribute driver_attr_unbind = {{"unbind", 0200}, nullptr, driver_unbind_store};

ssize_t driver_sysfs_show(kobject *kobj, attribute *attr, char *buf)
{
    auto *da = container_of(attr, driver_attribute, attr);
    return da->show ? da->show(container_of(kobj, driver_state, kobj)->driver, buf) : -EIO;
}

ssize_t driver_sysfs_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    auto *da = container_of(attr, driver_attribute, attr);
    return da->store ? da->store(container_of(kobj, driver_state, kobj)->driver, buf, count) : -EIO;
}

constinit const sysfs_ops driver_sysfs_ops = {driver_sysfs_show, driver_sysfs_store};

// The driver counts as unregistered again once its state is gone.
void driver_state_release(kobject *kobj)
{
    driver_state *priv = container_of(kobj, driver_state, kobj);
    if (priv->driver && priv->driver->p == priv)
        priv->driver->p = nullptr;
    kfree(priv);
}

int add_bind_files(device_driver *drv)
{
    int ret = driver_create_file(drv, &driver_attr_unbind);
    if (ret)
        return ret;
    ret = driver_create_file(drv, &driver_attr_bind);
    if (ret)
        driver_remove_file(drv, &driver_attr_unbind);
    return ret;
}

void remove_bind_files(device_driver *drv)
{
    driver_remove_file(drv, &driver_attr_bind);
    driver_remove_file(drv, &driver_attr_unbind);
}

void subsys_root_release(device *dev) { kfree(dev); }

int subsys_register_root(bus_type *subsys, const attribute_group **groups, kobject *parent)
{
    auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    int err = -ENOMEM;
    if (!dev)
        goto err_dev;
    err = dev_set_name(dev, "%s", subsys->name);
    if (err) {
        kfree(dev);
        goto err_dev;
    }
    dev->kobj.parent = parent;
    dev->groups = groups;
    dev->release = subsys_root_release;
    err = device_register(dev);
    if (err) {
        put_device(dev);
        goto err_dev;
    }
    subsys->dev_root = dev;
    return 0;
err_dev:
    bus_unregister(subsys);
    return err;
}

} // namespace

constinit const kobject_type_ops driver_ktype = {
    .release = driver_state_release,
    .sysfs_ops = &driver_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_tag = nullptr,
    .get_ownership = nullptr,
};

int bus_register(bus_type *bus)
{
    auto *sp = static_cast<subsys_state *>(kzalloc(sizeof(subsys_state), GFP_KERNEL));
    if (!sp)
        return -ENOMEM;
    sp->bus = bus;
    bus->p = sp;
    init_rwsem(&sp->bus_notifier.rwsem);
    sp->bus_notifier.head = nullptr;
    int ret = kobject_set_name(&sp->subsys.kobj, "%s", bus->name);
    if (ret)
        goto out;
    sp->subsys.kobj.kset = bus_set;
    sp->subsys.kobj.ktype = &bus_ktype;
    sp->drivers_autoprobe = 1;
    ret = kset_register(&sp->subsys);
    if (ret) {
        kfree(sp->subsys.kobj.name);
        goto out;
    }
    ret = sysfs_create_file(&sp->subsys.kobj, &bus_attr_uevent.attr);
    if (ret)
        goto bus_uevent_fail;
    sp->devices_kset = kset_create_and_add("devices", nullptr, &sp->subsys.kobj);
    if (!sp->devices_kset) {
        ret = -ENOMEM;
        goto bus_devices_fail;
    }
    sp->drivers_kset = kset_create_and_add("drivers", nullptr, &sp->subsys.kobj);
    if (!sp->drivers_kset) {
        ret = -ENOMEM;
        goto bus_drivers_fail;
    }
    INIT_LIST_HEAD(&sp->interfaces);
    __mutex_init(&sp->mutex, "subsys mutex", &bus->lock_key);
    klist_init(&sp->klist_devices, bus_klist_get, bus_klist_put);
    klist_init(&sp->klist_drivers, nullptr, nullptr);
    ret = sysfs_create_file(&sp->subsys.kobj, &bus_attr_drivers_probe.attr);
    if (ret)
        goto bus_probe_files_fail;
    ret = sysfs_create_file(&sp->subsys.kobj, &bus_attr_drivers_autoprobe.attr);
    if (ret) {
        sysfs_remove_file(&sp->subsys.kobj, &bus_attr_drivers_probe.attr);
        goto bus_probe_files_fail;
    }
    ret = sysfs_create_groups(&sp->subsys.kobj, bus->bus_groups);
    if (ret) {
        sysfs_remove_file(&sp->subsys.kobj, &bus_attr_drivers_autoprobe.attr);
        sysfs_remove_file(&sp->subsys.kobj, &bus_attr_drivers_probe.attr);
        goto bus_probe_files_fail;
    }
    return 0;
bus_probe_files_fail:
    kset_unregister(sp->drivers_kset);
bus_drivers_fail:
    kset_unregister(sp->devices_kset);
bus_devices_fail:
    sysfs_remove_file(&sp->subsys.kobj, &bus_attr_uevent.attr);
bus_uevent_fail:
    // The release frees the state.
    kset_unregister(&sp->subsys);
    return ret;
out:
    kfree(sp);
    bus->p = nullptr;
    return ret;
}

void bus_unregister(bus_type *bus)
{
    subsys_state *sp = bus->p;
    if (!sp)
        return;
    if (bus->dev_root) {
        device_unregister(bus->dev_root);
        bus->dev_root = nullptr;
    }
    sysfs_remove_groups(&sp->subsys.kobj, bus->bus_groups);
    sysfs_remove_file(&sp->subsys.kobj, &bus_attr_drivers_autoprobe.attr);
    sysfs_remove_file(&sp->subsys.kobj, &bus_attr_drivers_probe.attr);
    kset_unregister(sp->drivers_kset);
    kset_unregister(sp->devices_kset);
    sysfs_remove_file(&sp->subsys.kobj, &bus_attr_uevent.attr);
    kset_unregister(&sp->subsys);
}

int subsys_system_register(bus_type *subsys, const attribute_group **groups)
{
    int err = bus_register(subsys);
    if (err)
        return err;
    return subsys_register_root(subsys, groups, &system_set->kobj);
}

int subsys_virtual_register(bus_type *subsys, const attribute_group **groups)
{
    kobject *virtual_dir = virtual_devices_dir();
    if (!virtual_dir)
        return -ENOMEM;
    int err = bus_register(subsys);
    if (err)
        return err;
    return subsys_register_root(subsys, groups, virtual_dir);
}

int bus_register_notifier(bus_type *bus, notifier_entry *nb)
{
    return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}

int bus_unregister_notifier(bus_type *bus, notifier_entry *nb)
{
    return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}

int bus_create_file(bus_type *bus, const bus_attribute *attr)
{
    if (!bus_get(bus))
        return -EINVAL;
    int err = sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
    bus_put(bus);
    return err;
}

void bus_remove_file(bus_type *bus, const bus_attribute *attr)
{
    if (!bus_get(bus))
        return;
    sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
    bus_put(bus);
}

kset *bus_get_kset(const bus_type *bus) { return &bus->p->subsys; }
klist *bus_get_device_klist(bus_type *bus) { return &bus->p->klist_devices; }

int bus_device_add(device *dev)
{
    const bus_type *bus = bus_get(dev->bus);
    if (!bus)
        return 0;
    int err = device_add_groups(dev, bus->dev_groups);
    if (err)
        goto out_put;
    err = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
    if (err)
        goto out_groups;
    err = sysfs_create_link(&dev->kobj, &bus->p->subsys.kobj, "subsystem");
    if (err)
        goto out_subsys;
    klist_add_tail(&dev->p->knode_bus, &bus->p->klist_devices);
    return 0;
out_subsys:
    sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
out_groups:
    device_remove_groups(dev, bus->dev_groups);
out_put:
    bus_put(dev->bus);
    return err;
}

void bus_device_probe(device *dev)
{
    const bus_type *bus = dev->bus;
    if (!bus)
        return;
    if (bus->p->drivers_autoprobe)
        device_first_probe(dev);
    mutex_lock(&bus->p->mutex);
    subsys_interface *sif;
    list_for_each_entry(sif, &bus->p->interfaces, node)
        if (sif->add_dev)
            sif->add_dev(dev, sif);
    mutex_unlock(&bus->p->mutex);
}

void bus_device_remove(device *dev)
{
    const bus_type *bus = dev->bus;
    if (!bus)
        return;
    mutex_lock(&bus->p->mutex);
    subsys_interface *sif;
    list_for_each_entry(sif, &bus->p->interfaces, node)
        if (sif->remove_dev)
            sif->remove_dev(dev, sif);
    mutex_unlock(&bus->p->mutex);
    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
    device_remove_groups(dev, bus->dev_groups);
    if (klist_node_attached(&dev->p->knode_bus))
        klist_del(&dev->p->knode_bus);
    device_release_driver(dev);
    bus_put(bus);
}

int bus_add_driver(device_driver *drv)
{
    bus_type *bus = bus_get(drv->bus);
    if (!bus)
        return -EINVAL;
    auto *priv = static_cast<driver_state *>(kzalloc(sizeof(driver_state), GFP_KERNEL));
    if (!priv) {
        bus_put(bus);
        return -ENOMEM;
    }
    klist_init(&priv->klist_devices, nullptr, nullptr);
    priv->driver = drv;
    drv->p = priv;
    priv->kobj.kset = bus->p->drivers_kset;
    int err = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
    if (err)
        goto out_unregister;
    klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
    if (bus->p->drivers_autoprobe) {
        err = driver_attach(drv);
        if (err)
            goto out_del_list;
    }
    driver_module_link(drv->owner, drv);
    if (driver_create_file(drv, &driver_attr_uevent))
        pr_err("%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
    if (driver_create_groups(drv, bus->drv_groups))
        pr_err("%s: driver_create_groups(%s) failed\n", "bus_add_driver", drv->name);
    if (!drv->suppress_bind_attrs && add_bind_files(drv))
        pr_err("%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
    return 0;
out_del_list:
    klist_del(&priv->knode_bus);
out_unregister:
    kobject_put(&priv->kobj);
    drv->p = nullptr;
    bus_put(bus);
    return err;
}

void bus_drop_driver(device_driver *drv)
{
    if (!drv->bus)
        return;
    if (!drv->suppress_bind_attrs)
        remove_bind_files(drv);
    driver_remove_groups(drv, drv->bus->drv_groups);
    driver_remove_file(drv, &driver_attr_uevent);
    klist_remove(&drv->p->knode_bus);
    driver_detach_all(drv);
    driver_module_unlink(drv);
    kobject_put(&drv->p->kobj);
    bus_put(drv->bus);
}

int bus_for_each_dev(const bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data))
{
    if (!bus || !bus->p)
        return -EINVAL;
    klist_iter i;
    klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
    int error = 0;
    for (device *dev; !error && (dev = bus_next_device(&i));)
        error = fn(dev, data);
    klist_iter_exit(&i);
    return error;
}

int bus_for_each_drv(const bus_type *bus, device_driver *start, void *data,
                     int (*fn)(device_driver *drv, void *data))
{
    if (!bus || !bus->p)
        return -EINVAL;
    klist_iter i;
    klist_iter_init_node(&bus->p->klist_drivers, &i, start && start->p ? &start->p->knode_bus : nullptr);
    int error = 0;
    for (device_driver *drv; !error && (drv = bus_next_driver(&i));)
        error = fn(drv, data);
    klist_iter_exit(&i);
    return error;
}

device *bus_find_device(const bus_type *bus, device *start, const void *data,
                        int (*match)(device *dev, const void *data))
{
    if (!bus || !bus->p)
        return nullptr;
    klist_iter i;
    klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
    device *dev;
    while ((dev = bus_next_device(&i)))
        if (match(dev, data) && get_device(dev))
            break;
    klist_iter_exit(&i);
    return dev;
}

device *subsys_find_device_by_id(bus_type *subsys, unsigned int id, device *hint)
{
    if (!subsys || !subsys->p)
        return nullptr;
    klist_iter i;
    device *dev;
    if (hint) {
        klist_iter_init_node(&subsys->p->klist_devices, &i, &hint->p->knode_bus);
        dev = bus_next_device(&i);
        if (dev && dev->id == id && get_device(dev)) {
            klist_iter_exit(&i);
            return dev;
        }
        klist_iter_exit(&i);
    }
    klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
    while ((dev = bus_next_device(&i))) {
        if (dev->id == id && get_device(dev))
            break;
    }
    klist_iter_exit(&i);
    return dev;
}

void subsys_dev_iter_init(subsys_dev_iter *iter, const bus_type *subsys, device *start, const device_kind *type)
{
    klist_iter_init_node(&subsys->p->klist_devices, &iter->ki, start ? &start->p->knode_bus : nullptr);
    iter->type = type;
}

device *subsys_dev_iter_next(subsys_dev_iter *iter)
{
    for (;;) {
        device *dev = bus_next_device(&iter->ki);
        if (!dev)
            return nullptr;
        if (!iter->type || iter->type == dev->kind)
            return dev;
    }
}

void subsys_dev_iter_exit(subsys_dev_iter *iter) { klist_iter_exit(&iter->ki); }

void bus_sort_breadthfirst(bus_type *bus, int (*compare)(const device *a, const device *b))
{
    LIST_HEAD(sorted);
    klist *k = &bus->p->klist_devices;
    while (!list_empty(&k->k_list)) {
        klist_node *n = list_first_entry(&k->k_list, klist_node, n_node);
        device *a = container_of(n, device_core_state, knode_bus)->dev;
        list_del(&n->n_node);
        list_head *pos = &sorted;
        klist_node *m;
        list_for_each_entry(m, &sorted, n_node) {
            device *b = container_of(m, device_core_state, knode_bus)->dev;
            // Equal devices keep their order: only a strictly smaller one
            // goes ahead.
            if (compare(a, b) < 0) {
                pos = &m->n_node;
                break;
            }
        }
        list_add_tail(&n->n_node, pos);
    }
    list_splice(&sorted, &k->k_list);
}

int bus_rescan_one(device *dev)
{
    if (dev->driver)
        return 0;
    bool lock_parent = dev->parent && dev->bus->need_parent_lock;
    if (lock_parent)
        device_lock(dev->parent);
    int ret = device_attach(dev);
    if (lock_parent)
        device_unlock(dev->parent);
    return ret < 0 ? ret : 0;
}

int bus_rescan_devices(bus_type *bus)
{
    if (!bus)
        return -EINVAL;
    int first = 0;
    bus_for_each_dev(bus, nullptr, &first, [](device *dev, void *data) {
        int r = bus_rescan_one(dev);
        int *firstp = static_cast<int *>(data);
        if (r < 0 && !*firstp)
            *firstp = r;
        return 0;
    });
    return first;
}

int device_reprobe(device *dev)
{
    if (dev->driver)
        device_detach_driver(dev);
    return bus_rescan_one(dev);
}

int subsys_interface_register(subsys_interface *sif)
{
    if (!sif || !sif->subsys)
        return -ENODEV;
    const bus_type *subsys = bus_get(sif->subsys);
    if (!subsys)
        return -EINVAL;
    mutex_lock(&subsys->p->mutex);
    list_add_tail(&sif->node, &subsys->p->interfaces);
    if (sif->add_dev) {
        subsys_dev_iter iter;
        subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
        while (device *dev = subsys_dev_iter_next(&iter))
            sif->add_dev(dev, sif);
        subsys_dev_iter_exit(&iter);
    }
    mutex_unlock(&subsys->p->mutex);
    bus_put(subsys);
    return 0;
}

void subsys_interface_unregister(subsys_interface *sif)
{
    if (!sif || !sif->subsys)
        return;
    const bus_type *subsys = bus_get(sif->subsys);
    if (!subsys)
        return;
    mutex_lock(&subsys->p->mutex);
    list_del_init(&sif->node);
    if (sif->remove_dev) {
        subsys_dev_iter iter;
        subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
        while (device *dev = subsys_dev_iter_next(&iter))
            sif->remove_dev(dev, sif);
        subsys_dev_iter_exit(&iter);
    }
    mutex_unlock(&subsys->p->mutex);
    bus_put(subsys);
}

int driver_create_file(device_driver *drv, const driver_attribute *attr)
{
    if (!drv)
        return -EINVAL;
    return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_file(device_driver *drv, const driver_attribute *attr)
{
    if (drv)
        sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

int buses_start()
{
    bus_set = kset_create_and_add("bus", &bus_event_ops, nullptr);
    if (!bus_set)
        return -ENOMEM;
    system_set = kset_create_and_add("system", nullptr, &devices_set->kobj);
    if (!system_set)
        return -ENOMEM;
    return 0;
}

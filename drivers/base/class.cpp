// Device classes: /sys/class/<name> with a link per device, class
// interfaces told of every device, lookups and compatibility directories.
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

kset *class_set;

namespace {

ssize_t class_sysfs_show(kobject *kobj, attribute *attr, char *buf)
{
    auto *ca = container_of(attr, class_attribute, attr);
    subsys_state *sp = container_of(to_kset(kobj), subsys_state, subsys);
    return ca->show ? ca->show(sp->class_, ca, buf) : -EIO;
}

ssize_t class_sysfs_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    auto *ca = container_of(attr, class_attribute, attr);
    subsys_state *sp = container_of(to_kset(kobj), subsys_state, subsys);
    return ca->store ? ca->store(sp->class_, ca, buf, count) : -EIO;
}

constinit const sysfs_ops class_sysfs_ops = {class_sysfs_show, class_sysfs_store};

void class_state_release(kobject *kobj)
{
    subsys_state *sp = container_of(to_kset(kobj), subsys_state, subsys);
    device_class *cls = sp->class_;
    if (cls->class_release)
        cls->class_release(cls);
    kfree(sp);
}

const kobj_ns_type_ops *class_child_ns_type(kobject *kobj)
{
    return container_of(to_kset(kobj), subsys_state, subsys)->class_->ns_type;
}

constinit const kobject_type_ops class_ktype = {
    .release = class_state_release,
    .sysfs_ops = &class_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = class_child_ns_type,
    .namespace_tag = nullptr,
    .get_ownership = nullptr,
};

void class_klist_get(klist_node *n) { get_device(container_of(n, device_core_state, knode_class)->dev); }
void class_klist_put(klist_node *n) { put_device(container_of(n, device_core_state, knode_class)->dev); }

device_class *class_get(const device_class *cls)
{
    if (cls)
        kset_get(&cls->p->subsys);
    return const_cast<device_class *>(cls);
}

void class_put(const device_class *cls)
{
    if (cls)
        kset_put(&cls->p->subsys);
}

void class_create_free(device_class *cls) { kfree(cls); }

} // namespace

int __class_register(device_class *cls, void *key)
{
    auto *cp = static_cast<subsys_state *>(kzalloc(sizeof(subsys_state), GFP_KERNEL));
    if (!cp)
        return -ENOMEM;
    klist_init(&cp->klist_devices, class_klist_get, class_klist_put);
    INIT_LIST_HEAD(&cp->interfaces);
    kset_prepare(&cp->glue_dirs);
    __mutex_init(&cp->mutex, "subsys mutex", key);
    int error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
    if (error) {
        kfree(cp);
        return error;
    }
    if (!cls->dev_kobj)
        cls->dev_kobj = dev_char_kobj;
    cp->subsys.kobj.kset = class_set;
    cp->subsys.kobj.ktype = &class_ktype;
    cp->class_ = cls;
    cls->p = cp;
    error = kset_register(&cp->subsys);
    if (error) {
        kfree_const(cp->subsys.kobj.name);
        kfree(cp);
        cls->p = nullptr;
        return error;
    }
    class_get(cls);
    error = sysfs_create_groups(&cp->subsys.kobj, cls->class_groups);
    class_put(cls);
    if (error) {
        kobject_del(&cp->subsys.kobj);
        kfree_const(cp->subsys.kobj.name);
        kfree(cp);
        cls->p = nullptr;
        return error;
    }
    return 0;
}

void class_unregister(device_class *cls)
{
    sysfs_remove_groups(&cls->p->subsys.kobj, cls->class_groups);
    kset_unregister(&cls->p->subsys);
}

device_class *__class_create(module *owner, const char *name, void *key)
{
    auto *cls = static_cast<device_class *>(kzalloc(sizeof(device_class), GFP_KERNEL));
    if (!cls)
        return ERR_PTR<device_class>(-ENOMEM);
    cls->name = name;
    cls->owner = owner;
    cls->class_release = class_create_free;
    int retval = __class_register(cls, key);
    if (retval) {
        kfree(cls);
        return ERR_PTR<device_class>(retval);
    }
    return cls;
}

void class_destroy(device_class *cls)
{
    if (IS_ERR_OR_NULL(cls))
        return;
    class_unregister(cls);
}

int class_create_file_ns(device_class *cls, const class_attribute *attr, const void *ns)
{
    if (!cls)
        return -EINVAL;
    return sysfs_create_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

void class_remove_file_ns(device_class *cls, const class_attribute *attr, const void *ns)
{
    if (cls)
        sysfs_remove_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

void class_dev_iter_init(class_dev_iter *iter, const device_class *cls, device *start, const device_kind *type)
{
    klist_iter_init_node(&cls->p->klist_devices, &iter->ki, start ? &start->p->knode_class : nullptr);
    iter->type = type;
}

device *class_dev_iter_next(class_dev_iter *iter)
{
    for (;;) {
        klist_node *n = klist_next(&iter->ki);
        if (!n)
            return nullptr;
        device *dev = container_of(n, device_core_state, knode_class)->dev;
        if (!iter->type || iter->type == dev->kind)
            return dev;
    }
}

void class_dev_iter_exit(class_dev_iter *iter) { klist_iter_exit(&iter->ki); }

int class_for_each_device(const device_class *cls, device *start, void *data, int (*fn)(device *dev, void *data))
{
    if (!cls)
        return -EINVAL;
    if (!cls->p) {
        WARN(1, "%s called for class '%s' before it was initialized", "class_for_each_device", cls->name);
        return -EINVAL;
    }
    class_dev_iter iter;
    class_dev_iter_init(&iter, cls, start, nullptr);
    int error = 0;
    for (device *dev; !error && (dev = class_dev_iter_next(&iter));)
        error = fn(dev, data);
    class_dev_iter_exit(&iter);
    return error;
}

device *class_find_device(const device_class *cls, device *start, const void *data,
                          int (*match)(device *dev, const void *data))
{
    if (!cls)
        return nullptr;
    if (!cls->p) {
        WARN(1, "%s called for class '%s' before it was initialized", "class_find_device", cls->name);
        return nullptr;
    }
    class_dev_iter iter;
    class_dev_iter_init(&iter, cls, start, nullptr);
    device *dev;
    while ((dev = class_dev_iter_next(&iter))) {
        if (match(dev, data)) {
            get_device(dev);
            break;
        }
    }
    class_dev_iter_exit(&iter);
    return dev;
}

int class_interface_register(class_interface *intf)
{
    if (!intf || !intf->class_)
        return -ENODEV;
    device_class *parent = class_get(intf->class_);
    mutex_lock(&parent->p->mutex);
    list_add_tail(&intf->node, &parent->p->interfaces);
    if (intf->add_dev) {
        class_dev_iter iter;
        class_dev_iter_init(&iter, parent, nullptr, nullptr);
        while (device *dev = class_dev_iter_next(&iter))
            intf->add_dev(dev, intf);
        class_dev_iter_exit(&iter);
    }
    mutex_unlock(&parent->p->mutex);
    return 0;
}

void class_interface_unregister(class_interface *intf)
{
    device_class *parent = intf->class_;
    if (!parent)
        return;
    mutex_lock(&parent->p->mutex);
    list_del_init(&intf->node);
    if (intf->remove_dev) {
        class_dev_iter iter;
        class_dev_iter_init(&iter, parent, nullptr, nullptr);
        while (device *dev = class_dev_iter_next(&iter))
            intf->remove_dev(dev, intf);
        class_dev_iter_exit(&iter);
    }
    mutex_unlock(&parent->p->mutex);
    class_put(parent);
}

ssize_t show_class_attr_string(device_class *, class_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%s\n", container_of(attr, class_attribute_string, attr)->str);
}

class_compat *class_compat_register(const char *name)
{
    auto *cls = static_cast<class_compat *>(kmalloc(sizeof(class_compat), GFP_KERNEL));
    if (!cls)
        return nullptr;
    cls->kobj = kobject_create_and_add(name, &class_set->kobj);
    if (!cls->kobj) {
        kfree(cls);
        return nullptr;
    }
    return cls;
}

void class_compat_unregister(class_compat *cls)
{
    kobject_put(cls->kobj);
    kfree(cls);
}

int class_compat_create_link(class_compat *cls, device *dev, device *device_link)
{
    int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
    if (error)
        return error;
    if (device_link) {
        error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
        if (error)
            sysfs_remove_link(cls->kobj, dev_name(dev));
    }
    return error;
}

void class_compat_remove_link(class_compat *cls, device *dev, device *device_link)
{
    if (device_link)
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(cls->kobj, dev_name(dev));
}

int classes_start()
{
    class_set = kset_create_and_add("class", nullptr, nullptr);
    return class_set ? 0 : -ENOMEM;
}

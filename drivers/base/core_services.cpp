// Services around the device records: messages with a log identity, the
// probe-error helper, attribute helpers, the online state, renaming,
// owners, class and root device creation, and system-wide shutdown.
#include <morvu/device.h>
#include "base.h"
#include <morvu/sprintf.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/log_ring.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/kstrtox.h>
#include <morvu/init.h>
#include <morvu/jiffies.h>
#include <morvu/wait.h>
#include <morvu/sched.h>

// Layers services on the device core, which builds the records themselves. The logging functions
// pass through device_message to dev_vprintk_emit, which attaches the subsystem and device
// identity. The creation helpers initialise, name and add a device, and hand failures back as
// error pointers. device_hotplug_mutex serialises writes to the online file, and
// shutdown_all_devices empties devices_set from its end, dropping the list lock around the
// callbacks.
DEFINE_MUTEX(device_hotplug_mutex);

namespace {

// Class wins over bus as the subsystem here. A block device 8:1 is identified as b8:1, a numbered
// device of another subsystem as c8:1, and one without a number as + followed by subsystem, colon
// and name. With neither class nor bus the structure stays empty, and dev_vprintk_emit then passes
// no identity.
void fill_identity(const device *dev, log_dev_info *info)
{
    memset(info, 0, sizeof(*info));
    const char *subsys;
    if (dev->class_)
        subsys = dev->class_->name;
    else if (dev->bus)
        subsys = dev->bus->name;
    else
        return;
    (void)strscpy(info->subsystem, subsys, sizeof(info->subsystem));
    if (MAJOR(dev->devt))
        snprintf(info->device, sizeof(info->device), "%c%u:%u", strcmp(subsys, "block") ? 'c' : 'b',
                 MAJOR(dev->devt), MINOR(dev->devt));
    else
        snprintf(info->device, sizeof(info->device), "+%s:%s", subsys, dev_name(dev));
}

void device_message(const char *level, const device *dev, const char *fmt, va_list args)
{
    va_list aq;
    // The copy gives a true va_list to point at, since an array-typed va_list parameter decays to
    // a pointer, and it leaves the caller's list unconsumed.
    va_copy(aq, args);
    va_format vaf = {fmt, &aq};
    // A level string is a marker byte followed by a digit, so level[1] - '0' turns KERN_ERR into
    // 3.
    if (dev)
        dev_printk_emit(level[1] - '0', dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), &vaf);
    else
        printk("%s(NULL device *): %pV", level, &vaf);
    va_end(aq);
}

} // namespace

// dev must not be null, because fill_identity reads it at once; device_message filters null out
// beforehand.
int dev_vprintk_emit(int level, const device *dev, const char *fmt, va_list args)
{
    log_dev_info info;
    fill_identity(dev, &info);
    return vprintk_emit(0, level, info.subsystem[0] ? &info : nullptr, fmt, args);
}

int dev_printk_emit(int level, const device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = dev_vprintk_emit(level, dev, fmt, ap);
    va_end(ap);
    return r;
}

void dev_printk(const char *level, const device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    device_message(level, dev, fmt, ap);
    va_end(ap);
}

#define DEFINE_DEV_LEVEL(func, kern_level)                     \
    void func(const device *dev, const char *fmt, ...)         \
    {                                                          \
        va_list ap;                                            \
        va_start(ap, fmt);                                     \
        device_message(kern_level, dev, fmt, ap);              \
        va_end(ap);                                            \
    }
DEFINE_DEV_LEVEL(_dev_emerg, KERN_EMERG)
DEFINE_DEV_LEVEL(_dev_alert, KERN_ALERT)
DEFINE_DEV_LEVEL(_dev_crit, KERN_CRIT)
DEFINE_DEV_LEVEL(_dev_err, KERN_ERR)
DEFINE_DEV_LEVEL(_dev_warn, KERN_WARNING)
DEFINE_DEV_LEVEL(_dev_notice, KERN_NOTICE)
DEFINE_DEV_LEVEL(_dev_info, KERN_INFO)

int dev_err_probe(const device *dev, int err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // A deferred probe will be tried again, so its message is stored as the reason instead of
    // being logged as an error. err comes back unchanged, which lets a probe function return the
    // call directly.
    if (err != -EPROBE_DEFER) {
        va_format vaf = {fmt, &ap};
        dev_err(dev, "error %pe: %pV", ERR_PTR<void>(err), &vaf);
    } else {
        deferred_probe_set_reason_va(dev, fmt, ap);
    }
    va_end(ap);
    return err;
}

// Attribute helpers.
int device_create_file(device *dev, const dev_attribute *attr)
{
    if (!dev)
        return 0;
    // A mismatch is reported but the file is still created; access without a handler then ends in
    // -EIO from the device sysfs operations.
    WARN((attr->attr.mode & S_IWUGO) && !attr->store, "Attribute %s: write permission without 'store'\n",
         attr->attr.name);
    WARN((attr->attr.mode & S_IRUGO) && !attr->show, "Attribute %s: read permission without 'show'\n",
         attr->attr.name);
    return sysfs_create_file_ns(&dev->kobj, &attr->attr, nullptr);
}

void device_remove_file(device *dev, const dev_attribute *attr)
{
    if (dev)
        sysfs_remove_file(&dev->kobj, &attr->attr);
}

// For an attribute that deletes itself from its own handler. Ordinary removal waits for running
// handlers to finish and would wait for its own caller.
bool device_remove_file_self(device *dev, const dev_attribute *attr)
{
    return dev ? sysfs_remove_file_self(&dev->kobj, &attr->attr) : false;
}

int device_create_bin_file(device *dev, const bin_attribute *attr)
{
    return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(device *dev, const bin_attribute *attr)
{
    if (dev)
        sysfs_remove_bin_file(&dev->kobj, attr);
}

int device_add_groups(device *dev, const attribute_group **groups) { return sysfs_create_groups(&dev->kobj, groups); }

void device_remove_groups(device *dev, const attribute_group **groups) { sysfs_remove_groups(&dev->kobj, groups); }

namespace {
// The pointer has to stay the first member, because devm_group_match reads the start of the record
// for single groups and group lists alike.
struct groups_devres {
    const attribute_group **groups;
};

void devm_group_release(device *dev, void *res)
{
    auto *g = static_cast<const attribute_group **>(res);
    sysfs_remove_group(&dev->kobj, *g);
}

void devm_groups_release(device *dev, void *res)
{
    device_remove_groups(dev, static_cast<groups_devres *>(res)->groups);
}

int devm_group_match(device *, void *res, void *data) { return *static_cast<void **>(res) == data; }
} // namespace

// The record is allocated before the group is created, so nothing can fail once the group exists,
// and devres_add hands its removal to the device's lifetime.
int devm_device_add_group(device *dev, const attribute_group *grp)
{
    auto *slot = static_cast<const attribute_group **>(
        devres_alloc(devm_group_release, sizeof(const attribute_group *), GFP_KERNEL));
    if (!slot)
        return -ENOMEM;
    int error = sysfs_create_group(&dev->kobj, grp);
    if (error) {
        devres_free(slot);
        return error;
    }
    *slot = grp;
    devres_add(dev, slot);
    return 0;
}

int devm_device_add_groups(device *dev, const attribute_group **groups)
{
    auto *devres = static_cast<groups_devres *>(devres_alloc(devm_groups_release, sizeof(groups_devres), GFP_KERNEL));
    if (!devres)
        return -ENOMEM;
    int error = device_add_groups(dev, groups);
    if (error) {
        devres_free(devres);
        return error;
    }
    devres->groups = groups;
    devres_add(dev, devres);
    return 0;
}

void devm_device_remove_group(device *dev, const attribute_group *grp)
{
    // devres_release finds the record by its pointer and runs the release function, which removes
    // the group; the warning fires when no such record exists.
    WARN_ON(devres_release(dev, devm_group_release, devm_group_match, const_cast<attribute_group *>(grp)));
}

void devm_device_remove_groups(device *dev, const attribute_group **groups)
{
    WARN_ON(devres_release(dev, devm_groups_release, devm_group_match, groups));
}

namespace {
device_var_attribute *to_var(dev_attribute *attr) { return container_of(attr, device_var_attribute, attr); }
} // namespace

ssize_t device_show_ulong(device *, dev_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%lx\n", *static_cast<unsigned long *>(to_var(attr)->var));
}

ssize_t device_store_ulong(device *, dev_attribute *attr, const char *buf, size_t size)
{
    unsigned long new_val;
    // Base 0 takes the base from the prefix: 10 is ten, 010 is eight and 0x10 is sixteen. A parse
    // error leaves the variable untouched.
    int ret = kstrtoul(buf, 0, &new_val);
    if (ret)
        return ret;
    *static_cast<unsigned long *>(to_var(attr)->var) = new_val;
    return (ssize_t)size;
}

ssize_t device_show_int(device *, dev_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%d\n", *static_cast<int *>(to_var(attr)->var));
}

ssize_t device_store_int(device *, dev_attribute *attr, const char *buf, size_t size)
{
    long new_val;
    int ret = kstrtol(buf, 0, &new_val);
    if (ret)
        return ret;
    // The text is parsed as long, so where long is wider, 2147483648 parses but must be refused
    // here rather than wrap to a negative int.
    if (new_val > INT_MAX || new_val < INT_MIN)
        return -EINVAL;
    *static_cast<int *>(to_var(attr)->var) = (int)new_val;
    return (ssize_t)size;
}

ssize_t device_show_bool(device *, dev_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%d\n", *static_cast<bool *>(to_var(attr)->var));
}

ssize_t device_store_bool(device *, dev_attribute *attr, const char *buf, size_t size)
{
    if (kstrtobool(buf, static_cast<bool *>(to_var(attr)->var)) < 0)
        return -EINVAL;
    return (ssize_t)size;
}

// Online state.
namespace {
// Goes depth first through the descendants and gives -EBUSY at the first one that could be taken
// offline but is still online. Devices whose bus has no offline callback do not block.
int device_offline_check(device *dev, void *)
{
    int ret = device_for_each_child(dev, nullptr, device_offline_check);
    if (ret)
        return ret;
    return dev->bus && dev->bus->offline && !dev->offline ? -EBUSY : 0;
}
} // namespace

// Returns 0 after a change, 1 if the device was already offline or a negative error.
// online_attr_store holds device_hotplug_mutex around the call, so no other write to an online
// file can bring a child back between the check and the callback.
int device_go_offline(device *dev)
{
    if (dev->offline_disabled)
        return -EPERM;
    int ret = device_for_each_child(dev, nullptr, device_offline_check);
    if (ret)
        return ret;
    device_lock(dev);
    if (dev->bus && dev->bus->online && dev->bus->offline) {
        if (dev->offline) {
            ret = 1;
        } else {
            ret = dev->bus->offline(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
                dev->offline = 1;
            }
        }
    }
    device_unlock(dev);
    return ret;
}

int device_go_online(device *dev)
{
    int ret = 0;
    device_lock(dev);
    if (dev->bus && dev->bus->online && dev->bus->offline) {
        if (dev->offline) {
            ret = dev->bus->online(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, KOBJ_ONLINE);
                dev->offline = 0;
            }
        } else {
            ret = 1;
        }
    }
    device_unlock(dev);
    return ret;
}

ssize_t online_attr_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    bool val;
    int ret = kstrtobool(buf, &val);
    if (ret < 0)
        return ret;
    // Sleeping here could deadlock: a holder of the mutex that removes this device waits for
    // running handlers of its files, including this one. Backing off lets the handler finish.
    if (!mutex_trylock(&device_hotplug_mutex)) {
        // Let the write restart rather than sleep on the mutex here.
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule_timeout((long)msecs_to_jiffies(5));
        // The pending-signal flag sends the task through signal handling on its way out, where
        // -ERESTARTNOINTR restarts the system call.
        task_flag_set(get_current(), TIF_SIGPENDING_MASK);
        return -ERESTARTNOINTR;
    }
    ret = val ? device_go_online(dev) : device_go_offline(dev);
    mutex_unlock(&device_hotplug_mutex);
    return ret < 0 ? ret : (ssize_t)count;
}

int device_rename(device *dev, const char *new_name)
{
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    int error;
    // The copy is needed because the class link is still found by the old name while the new one
    // is put in place.
    char *old_name = kstrdup(dev_name(dev), GFP_KERNEL);
    if (!old_name) {
        error = -ENOMEM;
        goto out;
    }
    if (dev->class_) {
        error = sysfs_rename_link_ns(&dev->class_->p->subsys.kobj, &dev->kobj, old_name, new_name,
                                     kobject_ns_tag(&dev->kobj));
        if (error)
            goto out;
    }
    error = kobject_rename(&dev->kobj, new_name);
out:
    put_device(dev);
    kfree(old_name);
    return error;
}

int device_change_owner(device *dev, kuid_t uid, kgid_t gid)
{
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    int error = sysfs_change_owner(&dev->kobj, uid, gid);
    if (error)
        goto out;
    error = sysfs_file_change_owner(&dev->kobj, device_uevent_attr()->attr.name, uid, gid);
    if (error)
        goto out;
    if (dev->class_) {
        error = sysfs_groups_change_owner(&dev->kobj, dev->class_->dev_groups, uid, gid);
        if (error)
            goto out;
    }
    if (dev->kind) {
        error = sysfs_groups_change_owner(&dev->kobj, dev->kind->groups, uid, gid);
        if (error)
            goto out;
    }
    error = sysfs_groups_change_owner(&dev->kobj, dev->groups, uid, gid);
    if (error)
        goto out;
    // Must match has_online_attr in core.cpp, or the change would be tried on a file that was not
    // created.
    if (dev->bus && dev->bus->online && dev->bus->offline && !dev->offline_disabled) {
        error = sysfs_file_change_owner(&dev->kobj, device_online_attr()->attr.name, uid, gid);
        if (error)
            goto out;
    }
    if (dev->class_)
        error = sysfs_link_change_owner(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev), uid, gid);
out:
    put_device(dev);
    return error;
}

namespace {
void device_create_release(device *dev) { kfree(dev); }

__printf(6, 0) device *device_create_vargs_body(device_class *cls, device *parent, u32 devt, void *drvdata,
                                                const attribute_group **groups, const char *fmt, va_list args)
{
    // cls may be the error pointer of a failed class creation, so both that and null are refused.
    if (IS_ERR_OR_NULL(cls))
        return ERR_PTR<device>(-ENODEV);
    auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!dev)
        return ERR_PTR<device>(-ENOMEM);
    device_initialize(dev);
    dev->devt = devt;
    dev->class_ = cls;
    dev->parent = parent;
    dev->groups = groups;
    dev->release = device_create_release;
    dev_set_drvdata(dev, drvdata);
    int retval = kobject_name_vformat(&dev->kobj, fmt, args);
    if (!retval)
        retval = device_add(dev);
    if (retval) {
        // device_initialize has run, so the put frees the record through device_create_release,
        // along with its name; a plain kfree would skip that.
        put_device(dev);
        return ERR_PTR<device>(retval);
    }
    return dev;
}

void root_device_release(device *dev) { kfree(container_of(dev, root_device, dev)); }
} // namespace

device *device_create(device_class *cls, device *parent, u32 devt, void *drvdata, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    device *dev = device_create_vargs_body(cls, parent, devt, drvdata, nullptr, fmt, ap);
    va_end(ap);
    return dev;
}

device *device_create_with_groups(device_class *cls, device *parent, u32 devt, void *drvdata,
                                  const attribute_group **groups, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    device *dev = device_create_vargs_body(cls, parent, devt, drvdata, groups, fmt, ap);
    va_end(ap);
    return dev;
}

void device_destroy(device_class *cls, u32 devt)
{
    device *dev = class_find_device(cls, nullptr, &devt, device_match_devt);
    if (dev) {
        // The lookup took a reference. With no other holders the count goes from 2 to 1 here, and
        // the creator's reference, dropped by device_unregister, takes it to 0.
        put_device(dev);
        device_unregister(dev);
    }
}

device *__root_device_register(const char *name, module *owner)
{
    auto *root = static_cast<root_device *>(kzalloc(sizeof(root_device), GFP_KERNEL));
    if (!root)
        return ERR_PTR<device>(-ENOMEM);
    int err = dev_set_name(&root->dev, "%s", name);
    if (err) {
        // The device is not initialised yet, so a direct kfree is right here, while a failure of
        // device_register below needs put_device.
        kfree(root);
        return ERR_PTR<device>(err);
    }
    root->dev.release = root_device_release;
    err = device_register(&root->dev);
    if (err) {
        put_device(&root->dev);
        return ERR_PTR<device>(err);
    }
    // Built-in code has no module directory to link to.
    root->owner = owner;
    return &root->dev;
}

void root_device_unregister(device *dev)
{
    device_unregister(dev);
}

void shutdown_all_devices()
{
    // Waits for running probes and blocks new ones, so no driver binds to a device already shut
    // down.
    wait_for_device_probe();
    probe_block_all();
    if (!devices_set)
        return;
    spin_lock(&devices_set->list_lock);
    // Takes the last entry on each pass, so children listed behind their parents go first. The
    // list is examined afresh every time, because it may change while the lock is dropped.
    while (!list_empty(&devices_set->list)) {
        device *dev = kobj_to_dev(list_last_entry(&devices_set->list, kobject, entry));
        // Both references are taken before the list lock is released, as the device could
        // otherwise be freed once it is off the list.
        device *parent = get_device(dev->parent);
        get_device(dev);
        list_del_init(&dev->kobj.entry);
        spin_unlock(&devices_set->list_lock);
        // The parent is locked before the child and unlocked after it.
        if (parent)
            device_lock(parent);
        device_lock(dev);
        if (dev->class_ && dev->class_->shutdown_pre) {
            if (initcall_debug)
                dev_info(dev, "shutdown_pre\n");
            dev->class_->shutdown_pre(dev);
        }
        // A bus callback takes precedence, and the driver's own is then not called from here.
        if (dev->bus && dev->bus->shutdown) {
            if (initcall_debug)
                dev_info(dev, "shutdown\n");
            dev->bus->shutdown(dev);
        } else if (dev->driver && dev->driver->shutdown) {
            if (initcall_debug)
                dev_info(dev, "shutdown\n");
            dev->driver->shutdown(dev);
        }
        device_unlock(dev);
        if (parent)
            device_unlock(parent);
        put_device(dev);
        put_device(parent);
        spin_lock(&devices_set->list_lock);
    }
    spin_unlock(&devices_set->list_lock);
}

// Device records: initialisation, naming, the directory a device lives in,
// adding and deleting in a fixed order, uevent keys and release.
#include <morvu/device.h>
#include <morvu/kernfs.h>
#include <morvu/sched.h>
#include "base.h"
#include <morvu/sprintf.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>

// Carries a device from raw memory to a visible sysfs object and back. device_initialize gives the
// record its reference count, device_add builds directory, links, attributes and bus membership in
// a fixed order before announcing it, and device_del takes them down while references may still
// keep the memory. devices_set lists the registered devices, in an order that device_move and
// device_reorder_last adjust. Glue directories are shared between devices of a class, counted by
// references and guarded by class_glue_lock. devices_start must run first, because
// device_initialize stores devices_set in the record.
kset *devices_set;
kobject *dev_dir_kobj;
kobject *dev_char_kobj;
kobject *dev_block_kobj;
void (*device_add_hook)(device *dev);
void (*device_remove_hook)(device *dev);
workqueue *device_link_wq;

ssize_t online_attr_store(device *dev, dev_attribute *attr, const char *buf, size_t count);

namespace {

DEFINE_MUTEX(class_glue_lock);
kobject *virtual_dir;

// Runs when the last reference goes. The release callback is looked for on the device, then its
// kind, then its class, and the first one found has to free the memory that holds dev.
void device_kobj_release(kobject *kobj)
{
    device *dev = kobj_to_dev(kobj);
    // Read before the callback, which normally frees dev. It is null if device_add failed and
    // freed it already, and kfree accepts null.
    device_core_state *p = dev->p;
    devres_release_every(dev);
    kfree(dev->dma_range_map);
    dev->dma_range_map = nullptr;
    if (dev->release)
        dev->release(dev);
    else if (dev->kind && dev->kind->release)
        dev->kind->release(dev);
    else if (dev->class_ && dev->class_->dev_release)
        dev->class_->dev_release(dev);
    else
        WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed. "
                         "See Documentation/core-api/kobject.rst.\n",
             dev_name(dev));
    kfree(p);
}

// Sysfs hands over the embedded attribute, so container_of steps back to the dev_attribute around
// it to find the typed handler.
ssize_t device_attr_show(kobject *kobj, attribute *attr, char *buf)
{
    auto *da = container_of(attr, dev_attribute, attr);
    if (!da->show)
        return -EIO;
    ssize_t ret = da->show(kobj_to_dev(kobj), da, buf);
    if (ret >= 4096)
        printk("dev_attr_show: %pS returned bad count\n", reinterpret_cast<void *>(da->show));
    return ret;
}

ssize_t device_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    auto *da = container_of(attr, dev_attribute, attr);
    if (!da->store)
        return -EIO;
    return da->store(kobj_to_dev(kobj), da, buf, count);
}

constinit const sysfs_ops dev_sysfs_ops = {device_attr_show, device_attr_store};

const void *device_ns_tag(kobject *kobj)
{
    device *dev = kobj_to_dev(kobj);
    if (dev->class_ && dev->class_->ns_type && dev->class_->namespace_tag)
        return dev->class_->namespace_tag(dev);
    return nullptr;
}

// uid and gid stay as the caller set them when the class has no callback, so defaults must be
// filled in beforehand.
void device_owner_ids(kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    device *dev = kobj_to_dev(kobj);
    if (dev->class_ && dev->class_->get_ownership)
        dev->class_->get_ownership(dev, uid, gid);
}

// Glue directories.
struct class_glue_dir {
    kobject kobj;
    const device_class *cls;
};

void class_glue_release(kobject *kobj) { kfree(container_of(kobj, class_glue_dir, kobj)); }

const kobj_ns_type_ops *class_glue_child_ns(kobject *kobj)
{
    return container_of(kobj, class_glue_dir, kobj)->cls->ns_type;
}

constinit const kobject_type_ops class_glue_dir_type = {
    .release = class_glue_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = class_glue_child_ns,
    .namespace_tag = nullptr,
    .get_ownership = nullptr,
};

// Returns an error pointer, null, a plain parent kobject without an extra reference, or a glue
// directory with a reference taken for the caller. glue_dir_cleanup gives that last reference back
// and ignores null and plain parents, so callers need not tell them apart.
kobject *device_parent_dir(device *dev, device *parent)
{
    if (dev->class_) {
        kobject *parent_kobj;
        // A class device without a parent goes below the virtual directory. One whose parent also
        // has a class sits directly in the parent, unless its own class uses namespaces. Otherwise
        // a directory named after the class goes in between, which keeps device names from
        // clashing with the parent's other entries.
        if (!parent)
            parent_kobj = virtual_devices_dir();
        else if (parent->class_ && !dev->class_->ns_type)
            return &parent->kobj;
        else
            parent_kobj = &parent->kobj;
        if (!parent_kobj)
            return ERR_PTR<kobject>(-ENOMEM);
        kset *glue = &dev->class_->p->glue_dirs;
        // Held from the search to the end of the creation, so two devices arriving together cannot
        // both miss and create the same directory.
        mutex_lock(&class_glue_lock);
        kobject *found = nullptr;
        kobject *k;
        spin_lock(&glue->list_lock);
        list_for_each_entry(k, &glue->list, entry) {
            if (k->parent == parent_kobj) {
                found = kobject_get(k);
                break;
            }
        }
        spin_unlock(&glue->list_lock);
        if (found) {
            mutex_unlock(&class_glue_lock);
            return found;
        }
        auto *dir = static_cast<class_glue_dir *>(kzalloc(sizeof(class_glue_dir), GFP_KERNEL));
        if (!dir) {
            mutex_unlock(&class_glue_lock);
            return ERR_PTR<kobject>(-ENOMEM);
        }
        dir->cls = dev->class_;
        kobject_init(&dir->kobj, &class_glue_dir_type);
        // Must be set before kobject_add, which links the object into its kset; the search above
        // and is_glue_dir both recognise the directory by it.
        dir->kobj.kset = glue;
        int err = kobject_add(&dir->kobj, parent_kobj, "%s", dev->class_->name);
        if (err) {
            // After kobject_init the memory belongs to the reference count, so class_glue_release
            // frees it through this put.
            kobject_put(&dir->kobj);
            mutex_unlock(&class_glue_lock);
            return ERR_PTR<kobject>(err);
        }
        mutex_unlock(&class_glue_lock);
        return &dir->kobj;
    }
    if (!parent && dev->bus && dev->bus->dev_root)
        return &dev->bus->dev_root->kobj;
    if (parent)
        return &parent->kobj;
    // With null, kobject_add falls back to the directory of the device's kset.
    return nullptr;
}

bool is_glue_dir(device *dev, kobject *kobj)
{
    return kobj && dev->class_ && dev->class_->p && kobj->kset == &dev->class_->p->glue_dirs;
}

// Drops the reference from device_parent_dir and removes the directory with its last device. Two
// devices in a new directory make the count 4, one lookup and one parent reference each. Deleting
// the first leaves 3 on entry here, so the directory stays and the put makes it 2; deleting the
// second leaves 1, so it is unlinked and the put frees it.
void glue_dir_cleanup(device *dev, kobject *glue)
{
    if (!is_glue_dir(dev, glue))
        return;
    mutex_lock(&class_glue_lock);
    unsigned int ref = refcount_read(&glue->kref);
    WARN_ON_ONCE(!ref);
    if (glue->sd && !glue->sd->dir.subdirs && ref == 1)
        kobject_del(glue);
    kobject_put(glue);
    mutex_unlock(&class_glue_lock);
}

// The built-in attributes.
ssize_t uevent_attr_show(device *dev, dev_attribute *, char *buf)
{
    // Climbs to the nearest ancestor that belongs to a kset, since that kset's callbacks decide
    // which keys the device has.
    kobject *top = &dev->kobj;
    while (!top->kset && top->parent)
        top = top->parent;
    kset *k = top->kset;
    if (!k || !k->uevent_ops || !k->uevent_ops->uevent)
        return 0;
    if (k->uevent_ops->filter && !k->uevent_ops->filter(k, &dev->kobj))
        return 0;
    auto *env = static_cast<uevent_env *>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    // device_event_keys reads dev->driver, so the lock keeps a driver from binding or unbinding
    // meanwhile.
    device_lock(dev);
    int err = k->uevent_ops->uevent(k, &dev->kobj, env);
    device_unlock(dev);
    ssize_t len = 0;
    if (!err)
        for (int i = 0; i < env->envp_idx; i++)
            len += sysfs_emit_at(buf, (int)len, "%s\n", env->envp[i]);
    kfree(env);
    return len;
}

ssize_t uevent_attr_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    int err = kobject_synthetic_uevent(&dev->kobj, buf, count);
    if (err) {
        dev_err(dev, "uevent: failed to send synthetic uevent\n");
        return err;
    }
    return (ssize_t)count;
}

ssize_t devt_attr_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

// DEVICE_REMOVABLE_NOT_SUPPORTED would also print unknown, but device_attrs_add creates no file
// for it.
ssize_t removable_show(device *dev, dev_attribute *, char *buf)
{
    const char *loc = dev->removable == DEVICE_FIXED       ? "fixed"
                      : dev->removable == DEVICE_REMOVABLE ? "removable"
                                                           : "unknown";
    return sysfs_emit(buf, "%s\n", loc);
}

ssize_t online_attr_show(device *dev, dev_attribute *, char *buf)
{
    // device_go_online and device_go_offline change the flag under this lock, so a read waits out
    // a change in progress. The file shows the inverse: offline 0 reads as 1.
    device_lock(dev);
    bool val = !dev->offline;
    device_unlock(dev);
    return sysfs_emit(buf, "%u\n", val);
}

constinit const dev_attribute dev_attr_uevent = {{"uevent", 0644}, uevent_attr_show, uevent_attr_store};
constinit const dev_attribute dev_attr_dev = {{"dev", 0444}, devt_attr_show, nullptr};
constinit const dev_attribute dev_attr_online = {{"online", 0644}, online_attr_show, online_attr_store};
constinit const dev_attribute dev_attr_removable = {{"removable", 0444}, removable_show, nullptr};

// Device uevents.
int device_event_filter(kset *, kobject *kobj)
{
    // Guards the conversion below, since another type of kobject is not embedded in a device.
    if (kobj->ktype != &device_kobj_type)
        return 0;
    device *dev = kobj_to_dev(kobj);
    return dev->bus || dev->class_;
}

const char *device_event_name(kset *, kobject *kobj)
{
    device *dev = kobj_to_dev(kobj);
    if (dev->bus)
        return dev->bus->name;
    if (dev->class_)
        return dev->class_->name;
    return nullptr;
}

// Asks the kind first, then the class, and falls back to the device name. *tmp receives the
// pointer the caller must kfree, or null when the name belongs to the device or nothing was
// allocated.
const char *device_node_name(device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, const char **tmp)
{
    *tmp = nullptr;
    char *s = nullptr;
    if (dev->kind && dev->kind->devnode)
        s = dev->kind->devnode(dev, mode, uid, gid);
    if (!s && dev->class_ && dev->class_->devnode)
        s = dev->class_->devnode(dev, mode);
    if (s) {
        *tmp = s;
        return s;
    }
    const char *name = dev_name(dev);
    if (!strchr(name, '!'))
        return name;
    // An exclamation mark stands in for the slash a kobject name cannot hold, so disk!part0
    // becomes disk/part0. The change is made in a copy because the device keeps its own name.
    s = kstrdup(name, GFP_KERNEL);
    if (!s)
        return nullptr;
    for (char *c = s; *c; c++)
        if (*c == '!')
            *c = '/';
    *tmp = s;
    return s;
}

int device_event_keys(kset *, kobject *kobj, uevent_env *env)
{
    device *dev = kobj_to_dev(kobj);
    int ret = 0;
    if (MAJOR(dev->devt)) {
        (void)add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
        (void)add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
        // Zero means no callback stated a preference, and that variable is then left out. A mode
        // of 0660 goes out as DEVMODE=0660.
        umode_t mode = 0;
        kuid_t uid = 0;
        kgid_t gid = 0;
        const char *tmp;
        const char *name = device_node_name(dev, &mode, &uid, &gid, &tmp);
        if (name) {
            (void)add_uevent_var(env, "DEVNAME=%s", name);
            if (mode)
                (void)add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
            if (uid)
                (void)add_uevent_var(env, "DEVUID=%u", uid);
            if (gid)
                (void)add_uevent_var(env, "DEVGID=%u", gid);
            kfree(tmp);
        }
    }
    if (dev->kind && dev->kind->name)
        (void)add_uevent_var(env, "DEVTYPE=%s", dev->kind->name);
    if (dev->driver)
        (void)add_uevent_var(env, "DRIVER=%s", dev->driver->name);
    of_device_uevent_keys(dev, env);
    if (dev->bus && dev->bus->uevent)
        ret = dev->bus->uevent(dev, env);
    if (dev->class_ && dev->class_->dev_uevent)
        ret = dev->class_->dev_uevent(dev, env);
    if (dev->kind && dev->kind->uevent)
        ret = dev->kind->uevent(dev, env);
    return ret;
}

constinit const kset_event_ops device_event_ops = {device_event_filter, device_event_name, device_event_keys};

// The list node lives inside device_core_state, so the list and its iterators hold a reference on
// the child to keep that memory from vanishing under them.
void device_children_get(klist_node *n)
{
    get_device(container_of(n, device_core_state, knode_parent)->dev);
}

void device_children_put(klist_node *n)
{
    put_device(container_of(n, device_core_state, knode_parent)->dev);
}

// Partitions sit below their disk: no "device" link of their own.
bool is_partition(const device *dev) { return dev->kind && dev->kind->name && !strcmp(dev->kind->name, "partition"); }

// Makes the of_node, subsystem and device links, then the entry in the class directory that points
// back. The labels at the end undo them in reverse by falling through. A failed of_node link is
// merely reported.
int device_class_links_add(device *dev)
{
    // Tree nodes have directories once /sys/firmware/devicetree is built.
    if (dev->of_node && of_node_kobj(dev->of_node)) {
        int err = sysfs_create_link(&dev->kobj, of_node_kobj(dev->of_node), "of_node");
        if (err)
            dev_warn(dev, "Error %d creating of_node link\n", err);
    }
    if (!dev->class_)
        return 0;
    int err = sysfs_create_link(&dev->kobj, &dev->class_->p->subsys.kobj, "subsystem");
    if (err)
        goto out_devnode;
    if (dev->parent && !is_partition(dev)) {
        err = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
        if (err)
            goto out_subsys;
    }
    err = sysfs_create_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
    if (err)
        goto out_device;
    return 0;
out_device:
    if (dev->parent && !is_partition(dev))
        sysfs_remove_link(&dev->kobj, "device");
out_subsys:
    sysfs_remove_link(&dev->kobj, "subsystem");
out_devnode:
    if (dev->of_node)
        sysfs_remove_link(&dev->kobj, "of_node");
    return err;
}

void device_class_links_remove(device *dev)
{
    if (dev->of_node)
        sysfs_remove_link(&dev->kobj, "of_node");
    if (!dev->class_)
        return;
    if (dev->parent && !is_partition(dev))
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(&dev->kobj, "subsystem");
    // A class directory may hold equal names in several namespaces, so the device is passed too
    // and lets sysfs find the right link.
    sysfs_link_delete(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
}

// Both callbacks are required, so the switch appears where a device can go down and come back.
// device_change_owner repeats this test and has to agree with it.
bool has_online_attr(const device *dev)
{
    return dev->bus && dev->bus->online && dev->bus->offline && !dev->offline_disabled;
}

int device_attrs_add(device *dev)
{
    const device_class *cls = dev->class_;
    const device_kind *kind = dev->kind;
    int err;
    if (cls) {
        err = device_add_groups(dev, cls->dev_groups);
        if (err)
            return err;
    }
    if (kind) {
        err = device_add_groups(dev, kind->groups);
        if (err)
            goto err_class;
    }
    err = device_add_groups(dev, dev->groups);
    if (err)
        goto err_kind;
    if (has_online_attr(dev)) {
        err = device_create_file(dev, &dev_attr_online);
        if (err)
            goto err_groups;
    }
    if (fw_devlink_waiting_attr_wanted()) {
        err = device_create_file(dev, &dev_attr_waiting_for_supplier);
        if (err)
            goto err_online;
    }
    if (dev->removable != DEVICE_REMOVABLE_NOT_SUPPORTED) {
        err = device_create_file(dev, &dev_attr_removable);
        if (err)
            goto err_waiting;
    }
    return 0;
err_waiting:
    // Reached even if the condition for this file was false, so the unwinding relies on removal of
    // an absent file being tolerated, as device_attrs_remove does.
    device_remove_file(dev, &dev_attr_waiting_for_supplier);
err_online:
    device_remove_file(dev, &dev_attr_online);
err_groups:
    device_remove_groups(dev, dev->groups);
err_kind:
    if (kind)
        device_remove_groups(dev, kind->groups);
err_class:
    if (cls)
        device_remove_groups(dev, cls->dev_groups);
    return err;
}

void device_attrs_remove(device *dev)
{
    device_remove_file(dev, &dev_attr_removable);
    device_remove_file(dev, &dev_attr_waiting_for_supplier);
    device_remove_file(dev, &dev_attr_online);
    device_remove_groups(dev, dev->groups);
    if (dev->kind)
        device_remove_groups(dev, dev->kind->groups);
    if (dev->class_)
        device_remove_groups(dev, dev->class_->dev_groups);
}

// A class decides where its number links go, and a null dev_kobj there means that none is made.
// Devices without a class use the char directory.
kobject *devt_dir(device *dev)
{
    if (dev->class_)
        return dev->class_->dev_kobj;
    return dev_char_kobj;
}

int devt_link_add(device *dev)
{
    kobject *dir = devt_dir(dev);
    if (!dir)
        return 0;
    // A 32-bit number needs at most 10 digits, so 10 + 1 + 10 and the terminator make 22 bytes,
    // which fit.
    char name[24];
    snprintf(name, sizeof(name), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
    return sysfs_create_link(dir, &dev->kobj, name);
}

void devt_link_remove(device *dev)
{
    // Has to arrive at the same directory and name as devt_link_add, so class and devt must not
    // change while the device is registered.
    kobject *dir = devt_dir(dev);
    if (!dir)
        return;
    char name[24];
    snprintf(name, sizeof(name), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
    sysfs_remove_link(dir, name);
}

// Listing the device and telling the interfaces happen under one mutex, so the set of interfaces
// cannot change halfway. The callbacks run with it held and must not take it again.
void class_add_member(device *dev)
{
    subsys_state *sp = dev->class_->p;
    mutex_lock(&sp->mutex);
    klist_add_tail(&dev->p->knode_class, &sp->klist_devices);
    class_interface *intf;
    list_for_each_entry(intf, &sp->interfaces, node)
        if (intf->add_dev)
            intf->add_dev(dev, intf);
    mutex_unlock(&sp->mutex);
}

// Mirrors class_add_member: the interfaces are told while the device is still on the class list.
void class_drop_member(device *dev)
{
    subsys_state *sp = dev->class_->p;
    mutex_lock(&sp->mutex);
    class_interface *intf;
    list_for_each_entry(intf, &sp->interfaces, node)
        if (intf->remove_dev)
            intf->remove_dev(dev, intf);
    klist_del(&dev->p->knode_class);
    mutex_unlock(&sp->mutex);
}

} // namespace

void notify_bus(device *dev, unsigned long event)
{
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, event, dev);
}

// Its address also marks a kobject as a device, which device_event_filter tests. The default
// attributes are null, as device_attrs_add creates the files and can unwind a failure.
constinit const kobject_type_ops device_kobj_type = {
    .release = device_kobj_release,
    .sysfs_ops = &dev_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_tag = device_ns_tag,
    .get_ownership = device_owner_ids,
};

const dev_attribute *device_uevent_attr() { return &dev_attr_uevent; }
const dev_attribute *device_online_attr() { return &dev_attr_online; }

// Called on the first device_add. The back pointer lets the child list callbacks get from a list
// node to the device.
int device_private_init(device *dev)
{
    dev->p = static_cast<device_core_state *>(kzalloc(sizeof(device_core_state), GFP_KERNEL));
    if (!dev->p)
        return -ENOMEM;
    dev->p->dev = dev;
    klist_init(&dev->p->klist_children, device_children_get, device_children_put);
    INIT_LIST_HEAD(&dev->p->deferred_probe);
    return 0;
}

// Expects zeroed memory, since fields not set here are taken as they are. From here on the record
// is reference counted and must be dropped with put_device, not freed directly.
void device_initialize(device *dev)
{
    dev->kobj.kset = devices_set;
    kobject_init(&dev->kobj, &device_kobj_type);
    INIT_LIST_HEAD(&dev->dma_pools);
    __mutex_init(&dev->mutex, "&dev->mutex");
    spin_lock_init(&dev->devres_lock);
    INIT_LIST_HEAD(&dev->devres_head);
    // Power state set up earlier is left alone; the flag keeps a second pass from resetting it.
    if (!dev->power.early_init) {
        dev->power.qos = nullptr;
        dev->power.early_init = 1;
    }
    INIT_LIST_HEAD(&dev->links.consumers);
    INIT_LIST_HEAD(&dev->links.suppliers);
    INIT_LIST_HEAD(&dev->links.needs_suppliers);
    INIT_LIST_HEAD(&dev->links.defer_sync);
    dev->links.status = DL_DEV_NO_DRIVER;
}

int dev_set_name(device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int err = kobject_name_vformat(&dev->kobj, fmt, ap);
    va_end(ap);
    return err;
}

device *get_device(device *dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }

void put_device(device *dev)
{
    if (dev)
        kobject_put(&dev->kobj);
}

// Returns true for the first caller and false afterwards. Test and set are separate steps, so
// device_del holds the device lock around the call.
bool kill_device(device *dev)
{
    if (dev->p->dead)
        return false;
    dev->p->dead = 1;
    return true;
}

// On failure the steps taken are undone but the caller's own reference remains, so the caller
// still owes a put_device.
int device_add(device *dev)
{
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    int err;
    device *parent = nullptr;
    kobject *kobj;
    kobject *glue_dir = nullptr;
    bool devt_attr_made = false;
    if (!dev->p) {
        err = device_private_init(dev);
        if (err) {
            put_device(dev);
            return err;
        }
    }
    if (dev->init_name) {
        err = dev_set_name(dev, "%s", dev->init_name);
        dev->init_name = nullptr;
        if (err)
            goto name_error;
    }
    // Joins the bus prefix and the id: prefix cpu with id 3 gives cpu3.
    if (!dev_name(dev) && dev->bus && dev->bus->dev_name) {
        err = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
        if (err)
            goto name_error;
    }
    if (!dev_name(dev)) {
        err = -EINVAL;
        goto name_error;
    }
    // On success this reference outlives the call, and device_del drops it at its very end.
    parent = get_device(dev->parent);
    kobj = device_parent_dir(dev, parent);
    if (IS_ERR(kobj)) {
        err = (int)PTR_ERR(kobj);
        goto parent_error;
    }
    if (kobj)
        dev->kobj.parent = kobj;
    err = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
    if (err) {
        // The lookup's reference still has to go back, and kobj names the directory whatever the
        // failed add did to dev->kobj.parent.
        glue_dir = kobj;
        goto add_error;
    }
    err = software_node_notify(dev, 0);
    if (err)
        goto swnode_error;
    if (device_add_hook)
        device_add_hook(dev);
    err = device_create_file(dev, &dev_attr_uevent);
    if (err)
        goto uevent_error;
    err = device_class_links_add(dev);
    if (err)
        goto links_error;
    err = device_attrs_add(dev);
    if (err)
        goto attrs_error;
    err = bus_device_add(dev);
    if (err)
        goto bus_error;
    if (MAJOR(dev->devt)) {
        err = device_create_file(dev, &dev_attr_dev);
        if (err)
            goto devt_error;
        devt_attr_made = true;
        err = devt_link_add(dev);
        if (err)
            goto devt_error;
    }
    // Links and attributes are complete by now, because listeners and user space may read them as
    // soon as they hear of the device.
    notify_bus(dev, BUS_NOTIFY_ADD_DEVICE);
    kobject_uevent(&dev->kobj, KOBJ_ADD);
    // The first device to claim a firmware node keeps it; device_del clears the pointer if it
    // still names that device.
    if (dev->fwnode && !dev->fwnode->dev) {
        dev->fwnode->dev = dev;
        fw_devlink_device_added(dev);
    }
    // Probing waits until after the add event, so events caused by the driver cannot precede it.
    bus_device_probe(dev);
    if (parent)
        klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);
    if (dev->class_)
        class_add_member(dev);
    put_device(dev);
    return 0;

// A label undoes the steps completed before its failure and falls into the next, so a new step
// above needs its undo at the matching place here.
devt_error:
    if (devt_attr_made)
        device_remove_file(dev, &dev_attr_dev);
    bus_device_remove(dev);
bus_error:
    device_attrs_remove(dev);
attrs_error:
    device_class_links_remove(dev);
links_error:
    device_remove_file(dev, &dev_attr_uevent);
uevent_error:
    software_node_notify(dev, 1);
    if (device_remove_hook)
        device_remove_hook(dev);
swnode_error:
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    // Read before kobject_del, which clears the parent pointer.
    glue_dir = dev->kobj.parent;
    kobject_del(&dev->kobj);
add_error:
    glue_dir_cleanup(dev, glue_dir);
parent_error:
    put_device(parent);
name_error:
    // Cleared as well as freed, since the final put_device runs device_kobj_release, which frees
    // dev->p too and must find null.
    kfree(dev->p);
    dev->p = nullptr;
    put_device(dev);
    return err;
}

// Even when this fails the record has been initialised, so the caller must use put_device and not
// kfree, as __root_device_register does.
int device_register(device *dev)
{
    device_initialize(dev);
    return device_add(dev);
}

void device_del(device *dev)
{
    device *parent = dev->parent;
    device_lock(dev);
    kill_device(dev);
    device_unlock(dev);
    if (dev->fwnode && dev->fwnode->dev == dev)
        dev->fwnode->dev = nullptr;
    // Nothing allocated while the device comes apart may wait on I/O that
    // could need this very device.
    task_struct *tsk = get_current();
    // The earlier state is saved so that a caller already running with the flag keeps it; clearing
    // it outright at the end would cut the caller's own section short.
    const unsigned int noio = tsk->flags & PF_MEMALLOC_NOIO;
    tsk->flags |= PF_MEMALLOC_NOIO;
    // Listeners hear this while links and attributes are still there; BUS_NOTIFY_REMOVED_DEVICE
    // follows once they are gone.
    notify_bus(dev, BUS_NOTIFY_DEL_DEVICE);
    if (parent)
        klist_del(&dev->p->knode_parent);
    if (MAJOR(dev->devt)) {
        devt_link_remove(dev);
        device_remove_file(dev, &dev_attr_dev);
    }
    if (dev->class_) {
        device_class_links_remove(dev);
        class_drop_member(dev);
    }
    device_remove_file(dev, &dev_attr_uevent);
    device_attrs_remove(dev);
    bus_device_remove(dev);
    deferred_probe_delist(dev);
    if (!software_node_notify(dev, 1) && device_remove_hook)
        device_remove_hook(dev);
    device_remove_properties(dev);
    if (!device_is_link_device(dev))
        links_purge(dev);
    notify_bus(dev, BUS_NOTIFY_REMOVED_DEVICE);
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    kobject *glue_dir = dev->kobj.parent;
    kobject_del(&dev->kobj);
    glue_dir_cleanup(dev, glue_dir);
    tsk->flags = (tsk->flags & ~PF_MEMALLOC_NOIO) | noio;
    put_device(parent);
}

// The put drops the reference from device_initialize. Other holders may keep the memory longer,
// but the caller must not touch dev afterwards.
void device_unregister(device *dev)
{
    device_del(dev);
    put_device(dev);
}

// Visits children in the order they were added and stops at the first non-zero result, which is
// returned. A null parent, or one without its private part, counts as having no children and gives
// 0. The iterator holds a reference on the current child, so fn may delete it.
int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data))
{
    if (!parent || !parent->p)
        return 0;
    klist_iter i;
    klist_iter_init(&parent->p->klist_children, &i);
    int error = 0;
    for (klist_node *n; !error && (n = klist_next(&i));)
        error = fn(container_of(n, device_core_state, knode_parent)->dev, data);
    klist_iter_exit(&i);
    return error;
}

int device_for_each_child_reverse(device *parent, void *data, int (*fn)(device *dev, void *data))
{
    if (!parent || !parent->p)
        return 0;
    klist_iter i;
    klist_iter_init(&parent->p->klist_children, &i);
    int error = 0;
    for (klist_node *n; !error && (n = klist_prev(&i));)
        error = fn(container_of(n, device_core_state, knode_parent)->dev, data);
    klist_iter_exit(&i);
    return error;
}

// The child found comes back with a reference that the caller must drop. It is taken before
// klist_iter_exit, which gives up the iterator's own hold.
device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data))
{
    if (!parent || !parent->p)
        return nullptr;
    klist_iter i;
    klist_iter_init(&parent->p->klist_children, &i);
    device *found = nullptr;
    for (klist_node *n; (n = klist_next(&i));) {
        device *child = container_of(n, device_core_state, knode_parent)->dev;
        if (match(child, data) && get_device(child)) {
            found = child;
            break;
        }
    }
    klist_iter_exit(&i);
    return found;
}

device *device_find_child_by_name(device *parent, const char *name)
{
    return device_find_child(parent, const_cast<char *>(name),
                             [](device *dev, void *n) { return device_match_name(dev, n); });
}

// sysfs_streq ignores a trailing newline, so a name written through sysfs matches as well.
int device_match_name(device *dev, const void *name) { return sysfs_streq(dev_name(dev), static_cast<const char *>(name)); }
int device_match_of_node(device *dev, const void *np) { return dev->of_node == np; }
int device_match_fwnode(device *dev, const void *fwnode) { return dev_fwnode(dev) == fwnode; }
int device_match_devt(device *dev, const void *pdevt) { return dev->devt == *static_cast<const u32 *>(pdevt); }
// The device is not consulted: a null handle gives 1, any other gives 0.
int device_match_acpi_dev(device *, const void *adev) { return !adev; }
int device_match_any(device *, const void *) { return 1; }

// Prefers driver, then bus, then class, and ends with an empty string rather than null, so the
// result can go straight into a format.
const char *dev_driver_string(const device *dev)
{
    // The driver may be cleared under us while it unbinds: read it once.
    const device_driver *drv = __atomic_load_n(&dev->driver, __ATOMIC_RELAXED);
    if (drv)
        return drv->name;
    if (dev->bus)
        return dev->bus->name;
    if (dev->class_)
        return dev->class_->name;
    return "";
}

// Created on first use. Null comes back while devices_set does not exist or when creation fails,
// and the next call tries again; device_parent_dir turns null into -ENOMEM.
kobject *virtual_devices_dir()
{
    if (!virtual_dir && devices_set)
        virtual_dir = kobject_create_and_add("virtual", &devices_set->kobj);
    return virtual_dir;
}

// The labels release what was created in reverse order and reset the pointers, so after -ENOMEM no
// global points at a dropped object.
int devices_start()
{
    devices_set = kset_create_and_add("devices", &device_event_ops, nullptr);
    if (!devices_set)
        return -ENOMEM;
    dev_dir_kobj = kobject_create_and_add("dev", nullptr);
    if (!dev_dir_kobj)
        goto dev_error;
    dev_block_kobj = kobject_create_and_add("block", dev_dir_kobj);
    if (!dev_block_kobj)
        goto block_error;
    dev_char_kobj = kobject_create_and_add("char", dev_dir_kobj);
    if (!dev_char_kobj)
        goto char_error;
    device_link_wq = alloc_workqueue("device_link_wq", 0, 0);
    if (!device_link_wq)
        goto wq_error;
    return 0;
wq_error:
    kobject_put(dev_char_kobj);
    dev_char_kobj = nullptr;
char_error:
    kobject_put(dev_block_kobj);
    dev_block_kobj = nullptr;
block_error:
    kobject_put(dev_dir_kobj);
    dev_dir_kobj = nullptr;
dev_error:
    kset_unregister(devices_set);
    devices_set = nullptr;
    return -ENOMEM;
}

// Moves dev to the end of the list before its children and consumers, so these land behind it.
// With the list A, B, C and B a child of A, moving A gives B, C, A, and then moving B gives C, A,
// B.
void device_reorder_last(device *dev)
{
    if (device_is_registered(dev)) {
        spin_lock(&devices_set->list_lock);
        list_move_tail(&dev->kobj.entry, &devices_set->list);
        spin_unlock(&devices_set->list_lock);
    }
    device_for_each_child(dev, nullptr, [](device *child, void *) {
        device_reorder_last(child);
        return 0;
    });
    device_link *link;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (link->flags & DL_FLAG_MANAGED)
            device_reorder_last(link->consumer);
    }
}

// Device moves.
int device_move(device *dev, device *new_parent, int order)
{
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    // On success this becomes the reference dev holds on its parent, replacing the one on
    // old_parent that is dropped at the end.
    new_parent = get_device(new_parent);
    kobject *new_parent_kobj = device_parent_dir(dev, new_parent);
    if (IS_ERR(new_parent_kobj)) {
        put_device(new_parent);
        put_device(dev);
        return (int)PTR_ERR(new_parent_kobj);
    }
    kobject *old_parent_kobj = dev->kobj.parent;
    int err = kobject_move(&dev->kobj, new_parent_kobj);
    if (err) {
        // The lookup may have created a glue directory, which has to go again if the device does
        // not move in.
        glue_dir_cleanup(dev, new_parent_kobj);
        put_device(new_parent);
        put_device(dev);
        return err;
    }
    device *old_parent = dev->parent;
    dev->parent = new_parent;
    // klist_remove waits until the node has really left the old list, because the same node is
    // linked into the new parent's list next.
    if (old_parent)
        klist_remove(&dev->p->knode_parent);
    if (new_parent)
        klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);
    if (dev->class_) {
        if (old_parent)
            sysfs_remove_link(&dev->kobj, "device");
        if (new_parent)
            err = sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
        if (err) {
            // Put everything back the way it was.
            if (old_parent)
                (void)sysfs_create_link(&dev->kobj, &old_parent->kobj, "device");
            if (!kobject_move(&dev->kobj, old_parent ? &old_parent->kobj : nullptr)) {
                if (new_parent)
                    klist_remove(&dev->p->knode_parent);
                dev->parent = old_parent;
                if (old_parent)
                    klist_add_tail(&dev->p->knode_parent, &old_parent->p->klist_children);
            }
            glue_dir_cleanup(dev, new_parent_kobj);
            put_device(new_parent);
            put_device(dev);
            return err;
        }
    }
    // Shutdown walks this list from its end, so a child belongs behind its parent. With the list
    // D, X, P and D moved under P, DPM_ORDER_DEV_AFTER_PARENT gives X, P, D, while
    // DPM_ORDER_PARENT_BEFORE_DEV gives P, D, X.
    switch (order) {
    case DPM_ORDER_DEV_AFTER_PARENT:
        if (new_parent) {
            spin_lock(&devices_set->list_lock);
            list_move(&dev->kobj.entry, &new_parent->kobj.entry);
            spin_unlock(&devices_set->list_lock);
        }
        break;
    case DPM_ORDER_PARENT_BEFORE_DEV:
        if (new_parent) {
            spin_lock(&devices_set->list_lock);
            list_move_tail(&new_parent->kobj.entry, &dev->kobj.entry);
            spin_unlock(&devices_set->list_lock);
        }
        break;
    case DPM_ORDER_DEV_LAST:
        spin_lock(&devices_set->list_lock);
        list_move_tail(&dev->kobj.entry, &devices_set->list);
        spin_unlock(&devices_set->list_lock);
        break;
    default:
        break;
    }
    // The glue directory left behind goes when the device was its last.
    glue_dir_cleanup(dev, old_parent_kobj);
    put_device(old_parent);
    put_device(dev);
    return 0;
}

// Device links: a consumer probes only once its suppliers are bound, a
// supplier unbinds only after its consumers, and sync_state reaches a
// supplier once every consumer is active and boot-time population is done.
#include <morvu/device.h>
#include "base.h"
#include <morvu/sprintf.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/init.h>

// The default creates links that hold back only sync_state, never a probe. The fw_devlink boot
// option replaces it.
u32 fw_devlink_policy = DL_FLAG_SYNC_STATE_ONLY;

namespace {

// Guards the supplier and consumer lists, link flags and status, link reference changes and the
// sync_state deferral count. Functions below that change links without locking expect the caller
// to hold it.
DEFINE_MUTEX(links_write_lock);
// Guards the list of devices still missing suppliers, together with each device's need_for_probe.
DEFINE_MUTEX(waiting_suppliers_lock);
// Serialises fw_devlink_device_added as a whole. It is taken before waiting_suppliers_lock, so the
// reverse nesting would risk deadlock.
DEFINE_MUTEX(fw_devlink_defer_lock);
LIST_HEAD(waiting_for_suppliers_list);
LIST_HEAD(sync_state_deferred_list);
// Starts at one so that no supplier is synced during boot. sync_state_resume_late drops that first
// count: with no other pause open, 1 becomes 0 and the deferred list is processed.
unsigned int sync_state_defer_count = 1;

device_class link_device_class_rec;

const char *bus_or_class_name(const device *dev)
{
    if (dev->bus)
        return dev->bus->name;
    if (dev->class_)
        return dev->class_->name;
    return "";
}

// Unlike bus_or_class_name, this does not fall back to the class. The sysfs link names and
// link_name_len must both use it, or the computed length would not fit the text.
const char *bus_name_of(const device *dev) { return dev->bus ? dev->bus->name : ""; }

// An unrecognised word leaves the policy as it was and still returns 0; only a missing argument is
// an error.
int fw_devlink_option(char *arg)
{
    if (!arg)
        return -EINVAL;
    if (!strcmp(arg, "off"))
        fw_devlink_policy = 0;
    else if (!strcmp(arg, "permissive"))
        fw_devlink_policy = DL_FLAG_SYNC_STATE_ONLY;
    else if (!strcmp(arg, "on"))
        fw_devlink_policy = DL_FLAG_AUTOPROBE_CONSUMER;
    else if (!strcmp(arg, "rpm"))
        fw_devlink_policy = DL_FLAG_AUTOPROBE_CONSUMER | DL_FLAG_PM_RUNTIME;
    return 0;
}
early_boot_option("fw_devlink", fw_devlink_option);

// Tests for equality, not for a bit, so "off" (zero) is not permissive.
bool fw_devlink_permissive() { return fw_devlink_policy == DL_FLAG_SYNC_STATE_ONLY; }

} // namespace

namespace {
int depends_child(device *child, void *target) { return device_depends_on(child, target); }
} // namespace

// Returns 1 if target is dev itself, sits below it in the device tree, or is reached through its
// children and their consumers, recursively. device_link_add asks this with consumer as dev and
// supplier as target: a yes means the new link would close a loop.
int device_depends_on(device *dev, void *target)
{
    if (dev == target)
        return 1;
    // Answers from target's own parent pointers, so the result does not rely on target already
    // being in its parent's list of children.
    for (device *p = static_cast<device *>(target)->parent; p; p = p->parent)
        if (p == dev)
            return 1;
    if (device_for_each_child(dev, target, depends_child))
        return 1;
    device_link *link;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        // A link that only delays sync_state imposes no probe order and may be part of a cycle, so
        // following it could recurse without end. The exact comparison matters: once
        // DL_FLAG_STATELESS is added, the link counts as a real dependency.
        if (link->flags == (DL_FLAG_SYNC_STATE_ONLY | DL_FLAG_MANAGED))
            continue;
        if (link->consumer == target || device_depends_on(link->consumer, target))
            return 1;
    }
    return 0;
}

namespace {

// Picks the state a managed link would have reached had it existed all along. With the supplier
// bound, a consumer in probe gives CONSUMER_PROBE, a bound one ACTIVE, any other AVAILABLE. An
// unbinding supplier gives SUPPLIER_UNBIND, which keeps the consumer from probing against it.
int link_initial_status(device *consumer, device *supplier)
{
    switch (supplier->links.status) {
    case DL_DEV_PROBING:
        return consumer->links.status == DL_DEV_PROBING ? DL_STATE_CONSUMER_PROBE : DL_STATE_DORMANT;
    case DL_DEV_DRIVER_BOUND:
        switch (consumer->links.status) {
        case DL_DEV_PROBING:
            return DL_STATE_CONSUMER_PROBE;
        case DL_DEV_DRIVER_BOUND:
            return DL_STATE_ACTIVE;
        default:
            return DL_STATE_AVAILABLE;
        }
    case DL_DEV_UNBINDING:
        return DL_STATE_SUPPLIER_UNBIND;
    default:
        return DL_STATE_DORMANT;
    }
}

// Final step of a link's life: drops the two device references taken in device_link_add, then
// frees the link that embeds this work item.
void link_release_work(work_item *work)
{
    device_link *link = container_of(work, device_link, rm_work);
    put_device(link->consumer);
    put_device(link->supplier);
    kfree(link);
}

// Release is handed to a workqueue because link_delete runs under links_write_lock, and dropping
// the last reference to a consumer or supplier can run that device's own release code.
void link_device_release(device *dev)
{
    device_link *link = container_of(dev, device_link, link_dev);
    INIT_WORK(&link->rm_work, link_release_work);
    queue_work(device_link_wq, &link->rm_work);
}

// Takes the link off both lists first, so a later walk under links_write_lock cannot find it. The
// memory goes only when the last reference to link_dev does. Ignores kref; callers that must
// respect it use link_put.
void link_delete(device_link *link)
{
    list_del_init(&link->s_node);
    list_del_init(&link->c_node);
    device_unregister(&link->link_dev);
}

void link_put(device_link *link)
{
    if (refcount_dec_and_test(&link->kref))
        link_delete(link);
}

// The managed role holds exactly one kref. If stateless users hold others, the link survives with
// status DL_STATE_NONE and the managed walks skip it; otherwise it is deleted here, so callers
// must not rely on the link afterwards.
void link_drop_managed(device_link *link)
{
    link->flags &= ~DL_FLAG_MANAGED;
    link->status = DL_STATE_NONE;
    link_put(link);
}

// Gives back one explicit reference. A purely managed link belongs to the driver core and may be
// dropped this way only after its consumer has been unregistered; before that the call warns and
// changes nothing.
void link_put_ref(device_link *link)
{
    if (link->flags & DL_FLAG_STATELESS)
        link_put(link);
    else if (!device_is_registered(link->consumer))
        link_drop_managed(link);
    else
        WARN(1, "Unable to drop a managed device link reference\n");
}

// Link attributes.
device_link *to_link(device *dev) { return container_of(dev, device_link, link_dev); }

ssize_t status_show(device *dev, dev_attribute *, char *buf)
{
    static const char *const words[] = {"not tracked", "dormant", "available", "consumer probing", "active",
                                        "supplier unbinding"};
    int st = to_link(dev)->status;
    // Shifting by one lets DL_STATE_NONE, which lies just below the first real state, select "not
    // tracked". The words must stay in the order of the state values.
    const char *w = st >= DL_STATE_NONE && st <= DL_STATE_SUPPLIER_UNBIND ? words[st + 1] : "unknown";
    return sysfs_emit(buf, "%s\n", w);
}

ssize_t auto_remove_on_show(device *dev, dev_attribute *, char *buf)
{
    u32 f = to_link(dev)->flags;
    const char *w = f & DL_FLAG_AUTOREMOVE_SUPPLIER   ? "supplier unbind"
                    : f & DL_FLAG_AUTOREMOVE_CONSUMER ? "consumer unbind"
                                                      : "never";
    return sysfs_emit(buf, "%s\n", w);
}

ssize_t runtime_pm_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", !!(to_link(dev)->flags & DL_FLAG_PM_RUNTIME));
}

ssize_t sync_state_only_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", !!(to_link(dev)->flags & DL_FLAG_SYNC_STATE_ONLY));
}

dev_attribute dev_attr_status = {{"status", 0444}, status_show, nullptr};
dev_attribute dev_attr_auto_remove_on = {{"auto_remove_on", 0444}, auto_remove_on_show, nullptr};
dev_attribute dev_attr_runtime_pm = {{"runtime_pm", 0444}, runtime_pm_show, nullptr};
dev_attribute dev_attr_sync_state_only = {{"sync_state_only", 0444}, sync_state_only_show, nullptr};
attribute *link_attrs[] = {&dev_attr_status.attr, &dev_attr_auto_remove_on.attr, &dev_attr_runtime_pm.attr,
                           &dev_attr_sync_state_only.attr, nullptr};
const attribute_group link_group = {nullptr, nullptr, nullptr, link_attrs, nullptr};
const attribute_group *link_groups[] = {&link_group, nullptr};

// Buffer size for the longer of the two symlink names. The 11 covers "supplier:" (9, the same as
// "consumer:"), the second colon and the terminating zero. For bus "platform" and device "uart0":
// 8 + 5 + 11 = 24, and "supplier:platform:uart0" is 23 characters plus the zero.
size_t link_name_len(device_link *link)
{
    size_t s = strlen(bus_name_of(link->supplier)) + strlen(dev_name(link->supplier));
    size_t c = strlen(bus_name_of(link->consumer)) + strlen(dev_name(link->consumer));
    return (s > c ? s : c) + 11;
}

// Runs through the class interface when a link device is added. Makes four symlinks: two from the
// link device to its ends, and one from each end back to the link device, named after the opposite
// end. A failure removes those already made, in reverse order.
int link_symlinks_add(device *dev, class_interface *)
{
    device_link *link = to_link(dev);
    device *sup = link->supplier, *con = link->consumer;
    size_t len = link_name_len(link);
    char *buf = static_cast<char *>(kzalloc(len, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int ret = sysfs_create_link(&link->link_dev.kobj, &sup->kobj, "supplier");
    if (ret)
        goto out;
    ret = sysfs_create_link(&link->link_dev.kobj, &con->kobj, "consumer");
    if (ret)
        goto err_con;
    snprintf(buf, len, "consumer:%s:%s", bus_name_of(con), dev_name(con));
    ret = sysfs_create_link(&sup->kobj, &link->link_dev.kobj, buf);
    if (ret)
        goto err_con_dev;
    snprintf(buf, len, "supplier:%s:%s", bus_name_of(sup), dev_name(sup));
    ret = sysfs_create_link(&con->kobj, &link->link_dev.kobj, buf);
    if (ret)
        goto err_sup_dev;
    goto out;
err_sup_dev:
    // buf now holds the "supplier:" name, so the "consumer:" name has to be formatted again before
    // that symlink can be removed.
    snprintf(buf, len, "consumer:%s:%s", bus_name_of(con), dev_name(con));
    sysfs_remove_link(&sup->kobj, buf);
err_con_dev:
    sysfs_remove_link(&link->link_dev.kobj, "consumer");
err_con:
    sysfs_remove_link(&link->link_dev.kobj, "supplier");
out:
    kfree(buf);
    return ret;
}

void link_symlinks_remove(device *dev, class_interface *)
{
    device_link *link = to_link(dev);
    device *sup = link->supplier, *con = link->consumer;
    sysfs_remove_link(&link->link_dev.kobj, "consumer");
    sysfs_remove_link(&link->link_dev.kobj, "supplier");
    size_t len = link_name_len(link);
    char *buf = static_cast<char *>(kzalloc(len, GFP_KERNEL));
    if (!buf) {
        WARN(1, "Unable to properly free device link symlinks!\n");
        return;
    }
    // An unregistered consumer no longer has a sysfs directory to remove the symlink from.
    if (device_is_registered(con)) {
        snprintf(buf, len, "supplier:%s:%s", bus_name_of(sup), dev_name(sup));
        sysfs_remove_link(&con->kobj, buf);
    }
    snprintf(buf, len, "consumer:%s:%s", bus_name_of(con), dev_name(con));
    sysfs_remove_link(&sup->kobj, buf);
    kfree(buf);
}

class_interface link_device_interface = {{nullptr, nullptr}, &link_device_class_rec,
                                         link_symlinks_add, link_symlinks_remove};


// Sync state.
bool on_deferred_sync_list(device *dev) { return !list_empty(&dev->links.defer_sync); }

// Moves a supplier onto list if its sync_state is due. Every managed consumer link must be ACTIVE;
// a supplier with no managed consumers passes at once. Needs links_write_lock, and the callback
// itself is left to sync_state_list_flush.
void sync_state_queue(device *dev, list_head *list)
{
    if (!dev_has_sync_state(dev) || dev->state_synced || on_deferred_sync_list(dev))
        return;
    device_link *link;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (!(link->flags & DL_FLAG_MANAGED))
            continue;
        if (link->status != DL_STATE_ACTIVE)
            return;
    }
    // Set when queued rather than when called, so another pass over the same supplier before the
    // flush does not queue it twice.
    dev->state_synced = 1;
    if (WARN_ON(!list_empty(&dev->links.defer_sync)))
        return;
    // Keeps the device alive between dropping links_write_lock and the callback;
    // sync_state_list_flush puts it back.
    get_device(dev);
    list_add_tail(&dev->links.defer_sync, list);
}

// Parks the device without judging its consumers, since their links may still change.
// sync_state_resume makes that check later.
void sync_state_defer(device *dev)
{
    if (!on_deferred_sync_list(dev) && dev_has_sync_state(dev))
        list_add_tail(&dev->links.defer_sync, &sync_state_deferred_list);
}

void sync_state_defer_or_queue(device *dev, list_head *list)
{
    if (sync_state_defer_count)
        sync_state_defer(dev);
    else
        sync_state_queue(dev, list);
}

// Must run without links_write_lock, since it takes device locks and calls into bus or driver
// code. locked names a device whose lock the caller already holds, which must not be taken again;
// null means there is none.
void sync_state_list_flush(list_head *list, device *locked)
{
    while (!list_empty(list)) {
        device *dev = list_first_entry(list, device, links.defer_sync);
        list_del_init(&dev->links.defer_sync);
        if (dev != locked)
            device_lock(dev);
        // The bus callback takes precedence; the driver's runs only when the bus has none.
        if (dev->bus && dev->bus->sync_state)
            dev->bus->sync_state(dev);
        else if (dev->driver && dev->driver->sync_state)
            dev->driver->sync_state(dev);
        if (dev != locked)
            device_unlock(dev);
        put_device(dev);
    }
}

int sync_state_resume_late()
{
    sync_state_resume();
    return 0;
}
late_startup_call(sync_state_resume_late);

// Firmware-described links.
void fw_devlink_retry_waiting()
{
    mutex_lock(&waiting_suppliers_lock);
    device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, &waiting_for_suppliers_list, links.needs_suppliers) {
        fwnode_handle *fn = dev->fwnode;
        int ret = fn && fn->ops && fn->ops->add_links ? fn->ops->add_links(fn, dev) : 0;
        if (!ret)
            list_del_init(&dev->links.needs_suppliers);
        else if (ret != -ENODEV || fw_devlink_permissive())
            dev->links.need_for_probe = false;
    }
    mutex_unlock(&waiting_suppliers_lock);
}

ssize_t waiting_for_supplier_show(device *dev, dev_attribute *, char *buf)
{
    device_lock(dev);
    mutex_lock(&waiting_suppliers_lock);
    bool val = !list_empty(&dev->links.needs_suppliers) && dev->links.need_for_probe;
    mutex_unlock(&waiting_suppliers_lock);
    device_unlock(dev);
    return sysfs_emit(buf, "%u\n", val);
}

// Settles dev's supplier links once dev no longer has a driver. Needs links_write_lock. Links
// already marked SUPPLIER_UNBIND are left alone, because the supplier's own unbinding will finish
// them.
void links_consumer_unbound(device *dev)
{
    device_link *link, *tmp;
    // Dropping a link can unlink it from this list, hence the walk that fetches the next entry
    // beforehand.
    list_for_each_entry_safe_reverse(link, tmp, &dev->links.suppliers, c_node) {
        if (!(link->flags & DL_FLAG_MANAGED))
            continue;
        if (link->flags & DL_FLAG_AUTOREMOVE_CONSUMER) {
            link_drop_managed(link);
        } else if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE) {
            if (link->supplier->links.status == DL_DEV_DRIVER_BOUND) {
                link->status = DL_STATE_AVAILABLE;
            } else {
                // Only a sync-state-only link lets a consumer probe while its supplier is unbound,
                // so any other link here means the states went wrong.
                WARN_ON(!(link->flags & DL_FLAG_SYNC_STATE_ONLY));
                link->status = DL_STATE_DORMANT;
            }
        }
    }
    dev->links.status = DL_DEV_NO_DRIVER;
}

} // namespace

int devlink_class_start()
{
    link_device_class_rec.name = "devlink";
    link_device_class_rec.dev_groups = link_groups;
    link_device_class_rec.dev_release = link_device_release;
    int ret = class_register(&link_device_class_rec);
    if (ret)
        return ret;
    // Registered after the class it refers to; if this fails, the class is taken down again so
    // that nothing stays half set up.
    ret = class_interface_register(&link_device_interface);
    if (ret)
        class_unregister(&link_device_class_rec);
    return ret;
}
postcore_startup_call(devlink_class_start);

const dev_attribute dev_attr_waiting_for_supplier = {{"waiting_for_supplier", 0444}, waiting_for_supplier_show,
                                                     nullptr};

bool device_is_link_device(const device *dev) { return dev->class_ == &link_device_class_rec; }

// True for "on" and "rpm", false for "off" and "permissive", where a missing supplier never blocks
// a probe.
bool fw_devlink_waiting_attr_wanted() { return fw_devlink_policy && !fw_devlink_permissive(); }

u32 fw_devlink_policy_get() { return fw_devlink_policy; }

bool dev_has_sync_state(device *dev)
{
    return (dev->driver && dev->driver->sync_state) || (dev->bus && dev->bus->sync_state);
}

// Returns the link between the pair, creating it or merging the request into an existing one; null
// means refusal or failure. Each stateless request takes a reference needing its own
// device_link_del: two such calls on a new link leave kref at 2. Repeated managed requests share
// one reference.
device_link *device_link_add(device *consumer, device *supplier, u32 flags)
{
    // Refused before any lock is taken. A sync-state-only request may carry no other flag, and
    // autoprobing the consumer cannot be combined with either autoremove flag.
    if (!consumer || !supplier || consumer == supplier || flags & ~0xBFu ||
        ((flags & DL_FLAG_STATELESS) && (flags & 0xB2u)) ||
        ((flags & DL_FLAG_SYNC_STATE_ONLY) && flags != DL_FLAG_SYNC_STATE_ONLY) ||
        ((flags & DL_FLAG_AUTOPROBE_CONSUMER) &&
         (flags & (DL_FLAG_AUTOREMOVE_CONSUMER | DL_FLAG_AUTOREMOVE_SUPPLIER))))
        return nullptr;
    if (!(flags & DL_FLAG_STATELESS))
        flags |= DL_FLAG_MANAGED;
    mutex_lock(&links_write_lock);
    device_link *link = nullptr;
    // The supplier must be registered, and it must not already depend on the consumer.
    // Sync-state-only requests skip the second test, so cycles are allowed among them.
    if (!device_is_registered(supplier) ||
        (!(flags & DL_FLAG_SYNC_STATE_ONLY) && device_depends_on(consumer, supplier)))
        goto out;
    // When both are asked for, removal on supplier unbind wins, as it is the longer-lived of the
    // two.
    if (flags & DL_FLAG_AUTOREMOVE_SUPPLIER)
        flags &= ~DL_FLAG_AUTOREMOVE_CONSUMER;
    list_for_each_entry(link, &supplier->links.consumers, s_node) {
        if (link->consumer != consumer)
            continue;
        if (flags & DL_FLAG_PM_RUNTIME) {
            link->flags |= DL_FLAG_PM_RUNTIME;
            if (flags & DL_FLAG_RPM_ACTIVE)
                refcount_inc(&link->rpm_active);
        }
        if (flags & DL_FLAG_STATELESS) {
            refcount_inc(&link->kref);
            // The link counted for nothing in device_depends_on until now. As a real dependency it
            // also requires the consumer to come after the supplier in the device order.
            if ((link->flags & DL_FLAG_SYNC_STATE_ONLY) && !(link->flags & DL_FLAG_STATELESS)) {
                link->flags |= DL_FLAG_STATELESS;
                goto reorder;
            }
            link->flags |= DL_FLAG_STATELESS;
            goto out;
        }
        // Merging can only lengthen a managed link's life: removal on consumer unbind may become
        // removal on supplier unbind, and a request with neither flag clears both.
        if (flags & DL_FLAG_AUTOREMOVE_SUPPLIER) {
            if (link->flags & DL_FLAG_AUTOREMOVE_CONSUMER) {
                link->flags &= ~DL_FLAG_AUTOREMOVE_CONSUMER;
                link->flags |= DL_FLAG_AUTOREMOVE_SUPPLIER;
            }
        } else if (!(flags & DL_FLAG_AUTOREMOVE_CONSUMER)) {
            link->flags &= ~(DL_FLAG_AUTOREMOVE_CONSUMER | DL_FLAG_AUTOREMOVE_SUPPLIER);
        }
        // A so far stateless link gains the managed role, with its own reference and a state
        // computed from both devices as they are now. A kref of 1 becomes 2.
        if (!(link->flags & DL_FLAG_MANAGED)) {
            refcount_inc(&link->kref);
            link->flags |= DL_FLAG_MANAGED;
            link->status = link_initial_status(consumer, supplier);
        }
        // A full request upgrades a sync-state-only link for good; from here on it can hold back
        // the consumer's probe.
        if ((link->flags & DL_FLAG_SYNC_STATE_ONLY) && !(flags & DL_FLAG_SYNC_STATE_ONLY)) {
            link->flags &= ~DL_FLAG_SYNC_STATE_ONLY;
            goto reorder;
        }
        goto out;
    }
    // Also replaces the loop cursor, which after a walk without a match points at no real link.
    link = static_cast<device_link *>(kzalloc(sizeof(device_link), GFP_KERNEL));
    if (!link)
        goto out;
    // One is the resting value; a request with both runtime PM flags raises it to 2 below.
    refcount_set(&link->rpm_active, 1);
    link->supplier = get_device(supplier);
    INIT_LIST_HEAD(&link->s_node);
    link->consumer = get_device(consumer);
    INIT_LIST_HEAD(&link->c_node);
    link->flags = flags;
    refcount_set(&link->kref, 1);
    // Must be set before the first possible put_device, because link_device_release is reached
    // through the class.
    link->link_dev.class_ = &link_device_class_rec;
    link->link_dev.power.no_pm = 1;
    device_initialize(&link->link_dev);
    if (dev_set_name(&link->link_dev, "%s:%s--%s:%s", bus_or_class_name(supplier), dev_name(supplier),
                     bus_name_of(consumer), dev_name(consumer)) ||
        device_add(&link->link_dev)) {
        // No kfree here: the put leads to link_device_release, whose work drops both device
        // references and frees the link.
        put_device(&link->link_dev);
        link = nullptr;
        goto out;
    }
    if ((flags & DL_FLAG_PM_RUNTIME) && (flags & DL_FLAG_RPM_ACTIVE))
        refcount_inc(&link->rpm_active);
    link->status = (flags & DL_FLAG_STATELESS) ? DL_STATE_NONE : link_initial_status(consumer, supplier);
    list_add_tail(&link->s_node, &supplier->links.consumers);
    list_add_tail(&link->c_node, &consumer->links.suppliers);
    // A sync-state-only link imposes no order, so the consumer keeps its place.
    if (flags & DL_FLAG_SYNC_STATE_ONLY)
        goto out;
reorder:
    device_reorder_last(consumer);
out:
    mutex_unlock(&links_write_lock);
    return link;
}

void device_link_del(device_link *link)
{
    mutex_lock(&links_write_lock);
    link_put_ref(link);
    mutex_unlock(&links_write_lock);
}

// Gives back one reference on the pair's link, if there is one, as device_link_del does for a
// known link. The loop must end after the put, since the link may have been deleted.
void device_link_remove(device *consumer, device *supplier)
{
    if (WARN_ON(consumer == supplier))
        return;
    mutex_lock(&links_write_lock);
    device_link *link;
    list_for_each_entry(link, &supplier->links.consumers, s_node) {
        if (link->consumer == consumer) {
            link_put_ref(link);
            break;
        }
    }
    mutex_unlock(&links_write_lock);
}

// Waits until the link releases queued so far have dropped their device references.
void device_link_wait_removal() { flush_workqueue(device_link_wq); }

void device_order_last_locked(device *dev)
{
    mutex_lock(&links_write_lock);
    device_reorder_last(dev);
    mutex_unlock(&links_write_lock);
}

// Gate before a probe. Returns -EPROBE_DEFER while a mandatory supplier is missing or a managed
// link is not AVAILABLE; otherwise claims each managed link as CONSUMER_PROBE. That claim makes
// links_consumers_busy report the supplier as busy.
int links_check_suppliers(device *dev)
{
    mutex_lock(&waiting_suppliers_lock);
    bool waiting = !list_empty(&dev->links.needs_suppliers) && dev->links.need_for_probe;
    mutex_unlock(&waiting_suppliers_lock);
    if (waiting)
        return -EPROBE_DEFER;
    int ret = 0;
    mutex_lock(&links_write_lock);
    device_link *link;
    list_for_each_entry(link, &dev->links.suppliers, c_node) {
        if (!(link->flags & DL_FLAG_MANAGED))
            continue;
        // Sync-state-only links are claimed whatever their state, because they never hold back a
        // probe.
        if (link->status != DL_STATE_AVAILABLE && !(link->flags & DL_FLAG_SYNC_STATE_ONLY)) {
            ret = -EPROBE_DEFER;
            break;
        }
        link->status = DL_STATE_CONSUMER_PROBE;
    }
    // Undoes the claims made before the failing link. With supplier A available and B dormant, A
    // was moved to CONSUMER_PROBE and now returns to AVAILABLE, while B was never touched.
    if (ret) {
        list_for_each_entry(link, &dev->links.suppliers, c_node) {
            if (!(link->flags & DL_FLAG_MANAGED) || link->status != DL_STATE_CONSUMER_PROBE)
                continue;
            if (link->supplier->links.status == DL_DEV_DRIVER_BOUND) {
                link->status = DL_STATE_AVAILABLE;
            } else {
                WARN_ON(!(link->flags & DL_FLAG_SYNC_STATE_ONLY));
                link->status = DL_STATE_DORMANT;
            }
        }
    }
    // Set even when deferring; links_consumer_unbound returns it to DL_DEV_NO_DRIVER.
    dev->links.status = DL_DEV_PROBING;
    mutex_unlock(&links_write_lock);
    return ret;
}

// Records a successful probe on both sides: links to consumers become AVAILABLE, links to
// suppliers ACTIVE. Either change may make a sync_state due, so candidates are collected under the
// lock and called after it is released.
void links_driver_bound(device *dev)
{
    LIST_HEAD(sync_list);
    mutex_lock(&waiting_suppliers_lock);
    list_del_init(&dev->links.needs_suppliers);
    mutex_unlock(&waiting_suppliers_lock);
    device_remove_file(dev, &dev_attr_waiting_for_supplier);
    mutex_lock(&links_write_lock);
    device_link *link, *tmp;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (!(link->flags & DL_FLAG_MANAGED))
            continue;
        // The consumer got ahead: a link added while both devices were probing starts in
        // CONSUMER_PROBE and must not be set back.
        if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
            continue;
        WARN_ON(link->status != DL_STATE_DORMANT);
        link->status = DL_STATE_AVAILABLE;
        // These consumers may have deferred for want of this supplier, so they are queued for
        // another try.
        if (link->flags & DL_FLAG_AUTOPROBE_CONSUMER)
            deferred_probe_enlist(link->consumer);
    }
    sync_state_defer_or_queue(dev, &sync_list);
    list_for_each_entry_safe(link, tmp, &dev->links.suppliers, c_node) {
        if (!(link->flags & DL_FLAG_MANAGED))
            continue;
        // Read before the drop below, which may delete the link.
        device *supplier = link->supplier;
        if (link->flags & DL_FLAG_SYNC_STATE_ONLY) {
            // Its purpose ends once the consumer is bound. With the managed role gone, it no
            // longer holds up the supplier's sync_state.
            link_drop_managed(link);
        } else {
            WARN_ON(link->status != DL_STATE_CONSUMER_PROBE);
            link->status = DL_STATE_ACTIVE;
        }
        // Has to follow the status change, or this very link would still count as not active.
        sync_state_defer_or_queue(supplier, &sync_list);
    }
    dev->links.status = DL_DEV_DRIVER_BOUND;
    mutex_unlock(&links_write_lock);
    sync_state_list_flush(&sync_list, dev);
}

// Cleans up after a probe that did not succeed. Consumers that had started against dev fall back
// to DORMANT, since dev offers nothing to them, and dev's own claims on its suppliers are
// released.
void links_no_driver(device *dev)
{
    mutex_lock(&links_write_lock);
    device_link *link;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (!(link->flags & DL_FLAG_MANAGED))
            continue;
        if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
            link->status = DL_STATE_DORMANT;
    }
    links_consumer_unbound(dev);
    mutex_unlock(&links_write_lock);
}

// First step of unbinding a supplier. Marks links SUPPLIER_UNBIND so their consumers can no longer
// start probing, and stops at the first consumer that is probing or active. Links marked before
// that point stay marked, and links_unbind_consumers can deal with the rest.
bool links_consumers_busy(device *dev)
{
    bool busy = false;
    mutex_lock(&links_write_lock);
    device_link *link;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (!(link->flags & DL_FLAG_MANAGED))
            continue;
        if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE) {
            busy = true;
            break;
        }
        link->status = DL_STATE_SUPPLIER_UNBIND;
    }
    // From here on, link_initial_status starts new links to dev in SUPPLIER_UNBIND too.
    dev->links.status = DL_DEV_UNBINDING;
    mutex_unlock(&links_write_lock);
    return busy;
}

// Releases the drivers of all consumers bound through ordinary managed links. Waiting or releasing
// needs links_write_lock dropped, after which the list may have changed, so the walk starts over
// each time.
void links_unbind_consumers(device *dev)
{
start:
    mutex_lock(&links_write_lock);
    device_link *link;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (!(link->flags & DL_FLAG_MANAGED) || (link->flags & DL_FLAG_SYNC_STATE_ONLY))
            continue;
        int status = link->status;
        // The outcome of a running probe is unknown; once it ends, the link is seen as active or
        // idle on the next pass.
        if (status == DL_STATE_CONSUMER_PROBE) {
            mutex_unlock(&links_write_lock);
            wait_for_device_probe();
            goto start;
        }
        // Marked before the lock is dropped: the next pass then does not release the same consumer
        // again, and links_check_suppliers refuses a new probe.
        link->status = DL_STATE_SUPPLIER_UNBIND;
        if (status == DL_STATE_ACTIVE) {
            // The link may vanish while unlocked, so the consumer needs a reference of its own
            // until its release is done.
            device *consumer = get_device(link->consumer);
            mutex_unlock(&links_write_lock);
            device_release_driver_matching(consumer, nullptr, consumer->parent);
            put_device(consumer);
            goto start;
        }
    }
    mutex_unlock(&links_write_lock);
}

// Runs after dev's driver is gone and expects each managed consumer link to be in SUPPLIER_UNBIND
// already. Surviving links become DORMANT, ready for the next bind.
void links_driver_cleanup(device *dev)
{
    mutex_lock(&links_write_lock);
    device_link *link, *tmp;
    list_for_each_entry_safe_reverse(link, tmp, &dev->links.consumers, s_node) {
        if (!(link->flags & DL_FLAG_MANAGED))
            continue;
        // Such a link should have disappeared when its consumer unbound.
        WARN_ON(link->flags & DL_FLAG_AUTOREMOVE_CONSUMER);
        WARN_ON(link->status != DL_STATE_SUPPLIER_UNBIND);
        if (link->status == DL_STATE_SUPPLIER_UNBIND && (link->flags & DL_FLAG_AUTOREMOVE_SUPPLIER))
            link_drop_managed(link);
        link->status = DL_STATE_DORMANT;
    }
    // Without a driver there is no pending sync_state left to deliver.
    list_del_init(&dev->links.defer_sync);
    links_consumer_unbound(dev);
    mutex_unlock(&links_write_lock);
}

// Last step for a device that is going away: deletes links on both sides whatever their reference
// counts. By now no supplier link may be ACTIVE and each consumer link must be DORMANT or
// unmanaged.
void links_purge(device *dev)
{
    mutex_lock(&waiting_suppliers_lock);
    list_del_init(&dev->links.needs_suppliers);
    mutex_unlock(&waiting_suppliers_lock);
    mutex_lock(&links_write_lock);
    device_link *link, *tmp;
    list_for_each_entry_safe_reverse(link, tmp, &dev->links.suppliers, c_node) {
        WARN_ON(link->status == DL_STATE_ACTIVE);
        link_delete(link);
    }
    list_for_each_entry_safe_reverse(link, tmp, &dev->links.consumers, s_node) {
        WARN_ON(link->status != DL_STATE_DORMANT && link->status != DL_STATE_NONE);
        link_delete(link);
    }
    mutex_unlock(&links_write_lock);
}

void fw_devlink_device_added(device *dev)
{
    if (!fw_devlink_policy)
        return;
    mutex_lock(&fw_devlink_defer_lock);
    // The new device may be the supplier that earlier ones were waiting for, so they are tried
    // first.
    fw_devlink_retry_waiting();
    fwnode_handle *fn = dev->fwnode;
    if (fn && fn->ops && fn->ops->add_links) {
        int ret = fn->ops->add_links(fn, dev);
        if (ret) {
            // Only -ENODEV under a strict policy blocks the probe through links_check_suppliers.
            // After any other error the device stays listed for retries but may probe.
            bool mandatory = ret == -ENODEV && !fw_devlink_permissive();
            mutex_lock(&waiting_suppliers_lock);
            list_add_tail(&dev->links.needs_suppliers, &waiting_for_suppliers_list);
            dev->links.need_for_probe = mandatory;
            mutex_unlock(&waiting_suppliers_lock);
        }
    }
    mutex_unlock(&fw_devlink_defer_lock);
}

// Pauses nest, and each needs its own sync_state_resume. From a boot count of 1, a pause gives 2,
// its resume 1, and the late start-up call 0.
void sync_state_pause()
{
    mutex_lock(&links_write_lock);
    sync_state_defer_count++;
    mutex_unlock(&links_write_lock);
}

void sync_state_resume()
{
    LIST_HEAD(local);
    mutex_lock(&links_write_lock);
    if (!sync_state_defer_count) {
        WARN(1, "Unmatched sync_state pause/resume!");
        mutex_unlock(&links_write_lock);
        return;
    }
    // Only the resume that reaches zero examines the parked devices; those whose consumers are not
    // all active are dropped from the list and considered again when a consumer binds.
    if (!--sync_state_defer_count) {
        while (!list_empty(&sync_state_deferred_list)) {
            device *dev = list_first_entry(&sync_state_deferred_list, device, links.defer_sync);
            // Must come first: sync_state_queue ignores a device still on a deferral list, and the
            // same list node is reused for local.
            list_del_init(&dev->links.defer_sync);
            sync_state_queue(dev, &local);
        }
    }
    mutex_unlock(&links_write_lock);
    sync_state_list_flush(&local, nullptr);
}

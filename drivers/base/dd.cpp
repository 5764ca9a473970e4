// Driver binding: matching, one probe attempt with its undo steps, the
// deferred list retried after every successful bind, asynchronous probes,
// unbinding, and waiting until probing has settled.
#include <morvu/device.h>
#include "base.h"
#include <morvu/async.h>
#include <morvu/sprintf.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/init.h>
#include <morvu/kstrtox.h>
#include <morvu/wait.h>
#include <morvu/sched.h>
#include <morvu/atomic.h>
#include <morvu/timekeeping.h>
#include <morvu/module.h>

// Ties devices to drivers from either side: driver_attach walks a bus's devices for one driver,
// while device_attach and device_first_probe walk a bus's drivers for one device. Both lead to
// really_probe, which runs with the device lock held. A probe that must wait puts its device on a
// pending list; a later bind moves that list to an active one, which a work item drains.
// deferred_probe_lock guards both lists and the stored reasons. Where a bus needs the parent's
// lock as well, it is taken before the device's.
int driver_deferred_probe_timeout;
char async_probe_driver_names[256];

namespace {

DEFINE_MUTEX(deferred_probe_lock);
// Pending devices wait for a kick; active ones are about to be retried by deferred_probe_run. A
// device has a single list node, so it is on at most one of the two.
LIST_HEAD(deferred_pending_list);
LIST_HEAD(deferred_active_list);
// Counts kicks so that a probe can tell whether one happened while it was running; see
// kick_if_missed.
atomic_t deferred_kick_count = ATOMIC_INIT(0);
bool deferred_probe_enabled;
atomic_t probes_in_flight = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(probe_wait_queue);
// Once set by probe_block_all, really_probe turns each new attempt into a deferral.
bool probing_blocked;

void deferred_probe_run(work_item *work);
work_item deferred_probe_work = WORK_ITEM_INIT(deferred_probe_work, deferred_probe_run);

// Queued by deferred_probe_start when the timeout is positive; a timeout of 10 gives a delay of
// 1000 ticks.
delayed_work_item deferred_probe_timeout_work =
    DELAYED_WORK_ITEM_INIT(deferred_probe_timeout_work, deferred_probe_timeout_expired);

// Carries one walk over a bus's drivers. With check_async set, drivers whose asynchronous
// preference differs from want_async are skipped; have_async reports back that a matching
// asynchronous driver was seen.
struct attach_scan_state {
    device *dev;
    bool check_async;
    bool want_async;
    bool have_async;
};

int deferred_probe_timeout_option(char *str)
{
    int timeout;
    // Text that is not a decimal integer leaves the timeout as it was.
    if (!kstrtoint(str, 10, &timeout))
        driver_deferred_probe_timeout = timeout;
    return 1;
}
boot_option("deferred_probe_timeout=", deferred_probe_timeout_option);

int driver_async_probe_option(char *str)
{
    // The buffer holds 255 characters and the terminator; a longer list is warned about and then
    // cut.
    if (strlen(str) >= sizeof(async_probe_driver_names))
        pr_warn("Too long list of driver names for 'driver_async_probe'!\n");
    (void)strscpy(async_probe_driver_names, str, sizeof(async_probe_driver_names));
    return 1;
}
boot_option("driver_async_probe=", driver_async_probe_option);

// A whole item of the comma-separated list.
bool name_listed(const char *list, const char *name)
{
    size_t len = strlen(name);
    for (const char *p = list; *p;) {
        const char *end = strchr(p, ',');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        // Comparing lengths first rules out prefixes: in "foo,foobar" the name "foob" has length
        // 4, matches neither 3 nor 6, and is not found.
        if (n == len && !strncmp(p, name, len))
            return true;
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

// A bus without a match callback accepts every pairing. Otherwise 0 means no match, a positive
// value a match, and a negative value an error or -EPROBE_DEFER.
int bus_match_driver(device_driver *drv, device *dev) { return drv->bus->match ? drv->bus->match(dev, drv) : 1; }

bool lock_parent_needed(device *dev) { return dev->parent && dev->bus && dev->bus->need_parent_lock; }

// Retries the active devices one by one. A device that defers again goes to the pending list, not
// back to this one, so the loop cannot spin on it.
void deferred_probe_run(work_item *)
{
    mutex_lock(&deferred_probe_lock);
    while (!list_empty(&deferred_active_list)) {
        device_core_state *p = list_first_entry(&deferred_active_list, device_core_state, deferred_probe);
        device *dev = p->dev;
        // The node is reinitialised, not just unlinked, because deferred_probe_enlist uses
        // list_empty on it to decide whether the device may be queued.
        list_del_init(&p->deferred_probe);
        // Keeps the device alive while the mutex is released. It has to be released because the
        // probe may enlist or delist the device, and both take this mutex.
        get_device(dev);
        kfree(p->deferred_probe_reason);
        p->deferred_probe_reason = nullptr;
        mutex_unlock(&deferred_probe_lock);
        device_order_last_locked(dev);
        bus_device_probe(dev);
        mutex_lock(&deferred_probe_lock);
        put_device(dev);
    }
    mutex_unlock(&deferred_probe_lock);
}


ssize_t coredump_store(device *dev, dev_attribute *, const char *, size_t count)
{
    // Unbinding also holds the device lock, so the driver cannot go away between the test and the
    // callback. The written text is ignored and reported as fully consumed.
    device_lock(dev);
    if (dev->driver && dev->driver->coredump)
        dev->driver->coredump(dev);
    device_unlock(dev);
    return (ssize_t)count;
}

ssize_t state_synced_show(device *dev, dev_attribute *, char *buf)
{
    device_lock(dev);
    bool val = dev->state_synced;
    device_unlock(dev);
    return sysfs_emit(buf, "%u\n", val);
}

constinit const dev_attribute dev_attr_coredump = {{"coredump", 0200}, nullptr, coredump_store};
constinit const dev_attribute dev_attr_state_synced = {{"state_synced", 0444}, state_synced_show, nullptr};

// Links driver and device to each other in sysfs and adds the coredump file if the driver supports
// it. dev->driver must already be set. On failure the links made so far are removed again.
int driver_sysfs_add(device *dev)
{
    notify_bus(dev, BUS_NOTIFY_BIND_DRIVER);
    int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
    if (ret)
        return ret;
    ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
    if (ret)
        goto rm_dev;
    if (dev->driver->coredump) {
        ret = device_create_file(dev, &dev_attr_coredump);
        if (ret) {
            sysfs_remove_link(&dev->kobj, "driver");
            goto rm_dev;
        }
    }
    return 0;
rm_dev:
    sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
    return ret;
}

void driver_sysfs_drop(device *dev)
{
    // The driver pointer supplies both the link's directory and the coredump test, so callers
    // clear dev->driver only after this has run.
    device_driver *drv = dev->driver;
    if (!drv)
        return;
    if (drv->coredump)
        device_remove_file(dev, &dev_attr_coredump);
    sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
    sysfs_remove_link(&dev->kobj, "driver");
}

// Completes a bind. The device joins the tail of the driver's list and leaves the deferred lists,
// and then the pending devices are kicked, since one of them may have been waiting for this
// device. Before deferred_probe_start enables it, no kick is made here.
void driver_bound(device *dev)
{
    if (klist_node_attached(&dev->p->knode_driver)) {
        pr_warn("%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
        return;
    }
    klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
    links_driver_bound(dev);
    deferred_probe_delist(dev);
    if (deferred_probe_enabled)
        deferred_probe_kick();
    notify_bus(dev, BUS_NOTIFY_BOUND_DRIVER);
    kobject_uevent(&dev->kobj, KOBJ_BIND);
}

// Closes a race: a kick that falls between the snapshot and the enlisting moves the pending list
// before this device is on it. With a snapshot of 4 and a count now at 5, another kick is sent so
// the device is not left waiting.
void kick_if_missed(int snapshot)
{
    if (deferred_probe_enabled && atomic_read(&deferred_kick_count) != snapshot)
        deferred_probe_kick();
}

// Makes one bind attempt. It returns 1 when bound and 0 when the attempt failed and was undone,
// which lets a walk go on to the next driver. Negative values come from the early exits: probing
// blocked, suppliers not ready, or resources already present.
int really_probe(device *dev, device_driver *drv)
{
    // Taken before the supplier check, so that a kick arriving at any later point of the attempt
    // is noticed.
    int kick_snapshot = atomic_read(&deferred_kick_count);
    if (probing_blocked) {
        deferred_probe_enlist(dev);
        return -EPROBE_DEFER;
    }
    int ret = links_check_suppliers(dev);
    if (ret == -EPROBE_DEFER) {
        deferred_probe_enlist(dev);
        kick_if_missed(kick_snapshot);
        return ret;
    }
    if (ret)
        return ret;
    // From here on, each exit passes through the done label, which takes the count back and wakes
    // the waiters.
    atomic_inc(&probes_in_flight);
    // The failure path releases all managed resources of the device, so the list has to start out
    // empty for them to belong to this attempt.
    if (!list_empty(&dev->devres_head)) {
        dev_crit(dev, "Resources present before probing\n");
        ret = -EBUSY;
        goto done;
    }
    // Set before the probe itself because driver_sysfs_add reads the driver from the device.
    dev->driver = drv;
    if (dev->bus->dma_configure) {
        ret = dev->bus->dma_configure(dev);
        if (ret)
            goto probe_failed;
    }
    ret = driver_sysfs_add(dev);
    if (ret) {
        pr_err("%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(dev));
        goto probe_failed;
    }
    if (dev->pm_domain && dev->pm_domain->activate) {
        ret = dev->pm_domain->activate(dev);
        if (ret)
            goto probe_failed;
    }
    // The bus's probe takes precedence over the driver's. If neither exists, ret is still 0 and
    // the device is bound without a probe call.
    if (dev->bus->probe)
        ret = dev->bus->probe(dev);
    else if (drv->probe)
        ret = drv->probe(dev);
    if (ret)
        goto probe_failed;
    ret = device_add_groups(dev, drv->dev_groups);
    if (ret) {
        dev_err(dev, "device_add_groups() failed\n");
        goto dev_groups_failed;
    }
    if (dev_has_sync_state(dev)) {
        ret = device_create_file(dev, &dev_attr_state_synced);
        if (ret) {
            dev_err(dev, "state_synced sysfs add failed\n");
            device_remove_groups(dev, drv->dev_groups);
            goto dev_groups_failed;
        }
    }
    if (dev->pm_domain && dev->pm_domain->sync)
        dev->pm_domain->sync(dev);
    driver_bound(dev);
    ret = 1;
    goto done;

// Reached when the probe itself succeeded but a later step did not, so the driver's work is undone
// through remove before the common cleanup.
dev_groups_failed:
    if (dev->bus->remove)
        dev->bus->remove(dev);
    else if (drv->remove)
        drv->remove(dev);
probe_failed:
    notify_bus(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
    links_no_driver(dev);
    devres_release_every(dev);
    kfree(dev->dma_range_map);
    // Cleared so that a later attempt or unbind does not free the same map twice.
    dev->dma_range_map = nullptr;
    driver_sysfs_drop(dev);
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);
    if (dev->pm_domain && dev->pm_domain->dismiss)
        dev->pm_domain->dismiss(dev);
    dev->power.driver_flags = 0;
    switch (ret) {
    case -EPROBE_DEFER:
        deferred_probe_enlist(dev);
        kick_if_missed(kick_snapshot);
        break;
    // These two codes mean that the driver does not handle this device, which is not worth a
    // warning.
    case -ENODEV:
    case -ENXIO:
        break;
    default:
        pr_warn("%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
        break;
    }
    ret = 0;
done:
    // The count drops before the wake-up, so a woken waiter sees the new value.
    atomic_dec(&probes_in_flight);
    wake_up_all(&probe_wait_queue);
    return ret;
}

int driver_probe_one(device_driver *drv, device *dev)
{
    if (!device_is_registered(dev))
        return -ENODEV;
    if (!initcall_debug)
        return really_probe(dev, drv);
    // The duration is measured in nanoseconds and printed in microseconds: 2500000 becomes 2500.
    s64 start = ktime_get_ns();
    int ret = really_probe(dev, drv);
    s64 duration = ktime_get_ns() - start;
    printk(KERN_DEBUG "probe of %s returned %d after %lld usecs\n", dev_name(dev), ret,
           (long long)(duration / 1000));
    return ret;
}

// Tries one driver during a walk over the bus. Returning 0 moves on to the next driver; a bind, a
// deferral or a match error is nonzero and ends the walk.
int device_try_driver(device_driver *drv, void *data)
{
    auto *st = static_cast<attach_scan_state *>(data);
    device *dev = st->dev;
    int m = bus_match_driver(drv, dev);
    if (m == 0)
        return 0;
    if (m == -EPROBE_DEFER) {
        deferred_probe_enlist(dev);
        return m;
    }
    if (m < 0)
        return m;
    bool a = driver_wants_async(drv);
    // Recorded before the filter below, so a skipped asynchronous driver still leads
    // device_attach_internal to schedule a second pass.
    if (a)
        st->have_async = true;
    if (st->check_async && a != st->want_async)
        return 0;
    return driver_probe_one(drv, dev);
}

void device_attach_async_run(void *data, async_cookie_t)
{
    auto *dev = static_cast<device *>(data);
    device_lock(dev);
    // Tested again under the lock, since the device may have been removed or bound between
    // scheduling and running.
    if (!dev->p->dead && !dev->driver) {
        attach_scan_state st = {dev, true, true, false};
        bus_for_each_drv(dev->bus, nullptr, &st, device_try_driver);
    }
    device_unlock(dev);
    put_device(dev);
}

// Returns 1 if the device ends up bound and 0 if no driver took it. With allow_async, synchronous
// drivers are tried at once, and asynchronous ones are left to a scheduled pass that runs only if
// none of the first bound.
int device_attach_internal(device *dev, bool allow_async)
{
    int ret = 0;
    device_lock(dev);
    if (dev->p->dead)
        goto out;
    if (dev->driver) {
        if (klist_node_attached(&dev->p->knode_driver)) {
            ret = 1;
            goto out;
        }
        // The driver was chosen beforehand but the device is not on its list yet, so it is bound
        // without matching or probing.
        ret = device_bind_driver(dev);
        if (ret == 0) {
            ret = 1;
        } else {
            dev->driver = nullptr;
            ret = 0;
        }
    } else {
        attach_scan_state st = {dev, allow_async, false, false};
        ret = bus_for_each_drv(dev->bus, nullptr, &st, device_try_driver);
        if (!ret && allow_async && st.have_async) {
            // This reference is dropped at the end of device_attach_async_run.
            get_device(dev);
            async_schedule_node(device_attach_async_run, dev, -1);
        }
    }
out:
    device_unlock(dev);
    return ret;
}

void driver_attach_async_run(void *data, async_cookie_t)
{
    auto *dev = static_cast<device *>(data);
    bool lp = lock_parent_needed(dev);
    if (lp)
        device_lock(dev->parent);
    device_lock(dev);
    device_driver *drv = dev->p->async_driver;
    if (!dev->p->dead && !dev->driver)
        driver_probe_one(drv, dev);
    device_unlock(dev);
    if (lp)
        device_unlock(dev->parent);
    put_device(dev);
}

// Tries one driver on one device. It returns 0 whatever happens, so trouble with one device does
// not keep the driver from the others.
int driver_try_device(device *dev, void *data)
{
    auto *drv = static_cast<device_driver *>(data);
    int m = bus_match_driver(drv, dev);
    if (m == 0)
        return 0;
    if (m == -EPROBE_DEFER) {
        deferred_probe_enlist(dev);
        return 0;
    }
    if (m < 0)
        return 0;
    if (driver_wants_async(drv)) {
        device_lock(dev);
        if (!dev->driver) {
            get_device(dev);
            dev->p->async_driver = drv;
            async_schedule_node(driver_attach_async_run, dev, -1);
        }
        device_unlock(dev);
        return 0;
    }
    device_bind_locked(drv, dev);
    return 0;
}

// Unbinds with the device lock held, and the parent's too if parent is not null. Both are held
// again on return, including the early one.
void device_unbind_locked(device *dev, device *parent)
{
    device_driver *drv = dev->driver;
    if (!drv)
        return;
    while (links_consumers_busy(dev)) {
        // Unbinding the consumers needs these locks free, so they are dropped and retaken, parent
        // first. The driver may have changed meanwhile, in which case there is nothing left to do
        // here.
        device_unlock(dev);
        if (parent)
            device_unlock(parent);
        links_unbind_consumers(dev);
        if (parent)
            device_lock(parent);
        device_lock(dev);
        if (dev->driver != drv)
            return;
    }
    driver_sysfs_drop(dev);
    notify_bus(dev, BUS_NOTIFY_UNBIND_DRIVER);
    device_remove_file(dev, &dev_attr_state_synced);
    device_remove_groups(dev, drv->dev_groups);
    if (dev->bus && dev->bus->remove)
        dev->bus->remove(dev);
    else if (drv->remove)
        drv->remove(dev);
    // Comes after the remove callback, which may still be using the managed resources.
    devres_release_every(dev);
    kfree(dev->dma_range_map);
    dev->dma_range_map = nullptr;
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);
    if (dev->pm_domain && dev->pm_domain->dismiss)
        dev->pm_domain->dismiss(dev);
    dev->power.driver_flags = 0;
    links_driver_cleanup(dev);
    klist_remove(&dev->p->knode_driver);
    notify_bus(dev, BUS_NOTIFY_UNBOUND_DRIVER);
    kobject_uevent(&dev->kobj, KOBJ_UNBIND);
}

} // namespace

void deferred_probe_timeout_expired(work_item *)
{
    // Zeroed before the kick, so the last round of retries already sees the timeout as over.
    driver_deferred_probe_timeout = 0;
    if (deferred_probe_enabled)
        deferred_probe_kick();
    // Lets that round finish first, so the devices logged below are those it did not bind.
    flush_work(&deferred_probe_work);
    mutex_lock(&deferred_probe_lock);
    device_core_state *p;
    list_for_each_entry(p, &deferred_pending_list, deferred_probe)
        dev_info(p->dev, "deferred probe pending\n");
    mutex_unlock(&deferred_probe_lock);
}

bool driver_wants_async(const device_driver *drv)
{
    switch (drv->probe_type_) {
    case probe_type_async:
        return true;
    case probe_type_sync:
        return false;
    default:
        // Modules are all built in here, so none asks at load time.
        return name_listed(async_probe_driver_names, drv->name);
    }
}

int driver_attach(device_driver *drv) { return bus_for_each_dev(drv->bus, nullptr, drv, driver_try_device); }

int device_attach(device *dev) { return device_attach_internal(dev, false); }

void device_first_probe(device *dev) { (void)device_attach_internal(dev, true); }

int device_bind_driver(device *dev)
{
    int ret = driver_sysfs_add(dev);
    if (!ret)
        driver_bound(dev);
    else
        notify_bus(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
    return ret;
}

// Takes the locks and probes. A dead or already bound device also gives 0, so 0 does not tell
// whether the device has a driver.
int device_bind_locked(device_driver *drv, device *dev)
{
    bool lp = lock_parent_needed(dev);
    if (lp)
        device_lock(dev->parent);
    device_lock(dev);
    int ret = 0;
    if (!dev->p->dead && !dev->driver)
        ret = driver_probe_one(drv, dev);
    device_unlock(dev);
    if (lp)
        device_unlock(dev->parent);
    return ret;
}

// A null drv matches any driver. parent is set to null when its lock is not needed, so the unbind
// and the unlock at the end touch only locks taken here.
void device_release_driver_matching(device *dev, const device_driver *drv, device *parent)
{
    if (parent && dev->bus && dev->bus->need_parent_lock)
        device_lock(parent);
    else
        parent = nullptr;
    device_lock(dev);
    if (!drv || drv == dev->driver)
        device_unbind_locked(dev, parent);
    device_unlock(dev);
    if (parent)
        device_unlock(parent);
}

void device_release_driver(device *dev) { device_release_driver_matching(dev, nullptr, nullptr); }

void device_detach_driver(device *dev) { device_release_driver_matching(dev, nullptr, dev->parent); }

void driver_detach_all(device_driver *drv)
{
    // Waits for scheduled probes, which could otherwise still bind a device to this driver.
    if (driver_wants_async(drv))
        async_synchronize_full();
    for (;;) {
        klist *k = &drv->p->klist_devices;
        spin_lock(&k->k_lock);
        if (list_empty(&k->k_list)) {
            spin_unlock(&k->k_lock);
            break;
        }
        // Taking the last entry unbinds devices in the reverse order of binding. The loop ends
        // because each unbind takes the device off this list.
        klist_node *n = list_last_entry(&k->k_list, klist_node, n_node);
        device *dev = container_of(n, device_core_state, knode_driver)->dev;
        // The reference keeps the device valid once the spinlock is released, which must happen
        // before the unbind because that takes sleeping locks.
        get_device(dev);
        spin_unlock(&k->k_lock);
        device_release_driver_matching(dev, drv, dev->parent);
        put_device(dev);
    }
}

// The number of probes running: 0 when probing is idle.
int driver_probe_idle() { return atomic_read(&probes_in_flight); }

void wait_for_device_probe()
{
    flush_work(&deferred_probe_work);
    wait_entry w;
    init_wait_entry(&w, 0);
    for (;;) {
        // The waiter is queued before the counter is read, so a wake-up arriving between the test
        // and schedule is not lost.
        prepare_to_wait(&probe_wait_queue, &w, TASK_UNINTERRUPTIBLE);
        if (!atomic_read(&probes_in_flight))
            break;
        schedule();
    }
    finish_wait(&probe_wait_queue, &w);
    async_synchronize_full();
}

void probe_block_all()
{
    // Set before the wait, so attempts that start during it are deferred and do not prolong it.
    probing_blocked = true;
    wait_for_device_probe();
}

// Returns 0 or -EBUSY, unlike driver_probe_idle, which returns the count itself.
int driver_probes_idle() { return atomic_read(&probes_in_flight) ? -EBUSY : 0; }

void deferred_probe_enlist(device *dev)
{
    mutex_lock(&deferred_probe_lock);
    // A device already on either list stays where it is, so enlisting twice does no harm.
    if (list_empty(&dev->p->deferred_probe))
        list_add_tail(&dev->p->deferred_probe, &deferred_pending_list);
    mutex_unlock(&deferred_probe_lock);
}

void deferred_probe_delist(device *dev)
{
    mutex_lock(&deferred_probe_lock);
    list_del_init(&dev->p->deferred_probe);
    kfree(dev->p->deferred_probe_reason);
    dev->p->deferred_probe_reason = nullptr;
    mutex_unlock(&deferred_probe_lock);
}

// Moves all pending devices to the active list and queues the work. If the work is already queued,
// that run picks them up too.
void deferred_probe_kick()
{
    mutex_lock(&deferred_probe_lock);
    atomic_inc(&deferred_kick_count);
    list_splice_tail_init(&deferred_pending_list, &deferred_active_list);
    mutex_unlock(&deferred_probe_lock);
    queue_work(system_wq, &deferred_probe_work);
}

void deferred_probe_set_reason_va(const device *dev, const char *fmt, va_list args)
{
    const char *drv = dev_driver_string(dev);
    // Formatting through %pV consumes the argument list, so a copy is used and the caller's stays
    // intact.
    va_list aq;
    va_copy(aq, args);
    va_format vaf = {fmt, &aq};
    mutex_lock(&deferred_probe_lock);
    kfree(dev->p->deferred_probe_reason);
    dev->p->deferred_probe_reason = kasprintf(GFP_KERNEL, "%s: %pV", drv, &vaf);
    mutex_unlock(&deferred_probe_lock);
    va_end(aq);
}

void deferred_probe_set_reason(const device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    deferred_probe_set_reason_va(dev, fmt, ap);
    va_end(ap);
}

// Writes one entry per pending device, cut to fit size; a size of 0 writes nothing. A newline is
// added only where no reason is stored, so reasons are expected to bring their own.
int devices_deferred_show(char *buf, size_t size)
{
    size_t len = 0;
    if (size)
        buf[0] = 0;
    mutex_lock(&deferred_probe_lock);
    device_core_state *p;
    list_for_each_entry(p, &deferred_pending_list, deferred_probe) {
        if (len >= size)
            break;
        len += (size_t)scnprintf(buf + len, size - len, "%s\t%s", dev_name(p->dev),
                                 p->deferred_probe_reason ? p->deferred_probe_reason : "\n");
    }
    mutex_unlock(&deferred_probe_lock);
    return (int)len;
}

int deferred_probe_start()
{
    // "devices_deferred" is made beside this (drivers/base/dd_debugfs.cpp).
    deferred_probe_enabled = true;
    // Two rounds, each flushed: the second retries devices that deferred again in the first
    // because what they needed was bound later in that round.
    deferred_probe_kick();
    flush_work(&deferred_probe_work);
    deferred_probe_kick();
    flush_work(&deferred_probe_work);
    // Seconds at 100 ticks each.
    if (driver_deferred_probe_timeout > 0)
        queue_delayed_work(system_wq, &deferred_probe_timeout_work, (u32)driver_deferred_probe_timeout * 100);
    return 0;
}
late_startup_call(deferred_probe_start);

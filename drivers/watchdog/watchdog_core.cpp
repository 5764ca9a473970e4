// Registration of hardware watchdogs: numbers 0-31 (the tree's alias
// first), limits, the reboot and restart notifiers, and the deferred list of
// registrations made before the core's start-up.
#include "watchdog_core.h"
#include <morvu/idr.h>
#include <morvu/of.h>
#include <morvu/reboot.h>
#include <morvu/moduleparam.h>
#include <morvu/timekeeping.h>
#include <morvu/printk.h>
#include <morvu/init.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

namespace {

// Takes a driver's watchdog record through validation, numbering, creation of its character device
// and notifier hook-up, and undoes these on unregistration. Until the subsystem start-up call has
// run, registration just queues the record; that call sets the done flag and works through the
// queue, and later calls register directly. One mutex covers the flag, the queue and the whole of
// each registration or unregistration. Other helpers choose a starting timeout and, once the
// character state exists, backdate the last hardware ping.
constinit DEFINE_IDA(watchdog_ida);
// -1 keeps the driver's own choice in the status word; 0 clears the stop-on-reboot flag and other
// values set it.
constinit int stop_on_reboot = -1;
module_param_named("watchdog", stop_on_reboot, stop_on_reboot, int, 0444);

constinit DEFINE_MUTEX(wtd_deferred_reg_mutex);
constinit bool wtd_deferred_reg_done;
constinit list_head wtd_deferred_reg_list = LIST_HEAD_INIT(wtd_deferred_reg_list);

// A floor above the ceiling is dropped together with it: floor 1 and ceiling 0 become 0 and 0.
// Drivers that state a maximum hardware ping gap are skipped.
void watchdog_check_min_max_timeout(wdog_device *wdd)
{
    if (!wdd->hw_ping_gap_max_ms && wdd->timeout_floor > wdd->timeout_ceiling) {
        pr_info("watchdog: Invalid min and max timeout values, resetting to 0!\n");
        wdd->timeout_floor = 0;
        wdd->timeout_ceiling = 0;
    }
}

int watchdog_reboot_notifier(notifier_entry *nb, unsigned long code, void *)
{
    wdog_device *wdd = container_of(nb, wdog_device, reboot_notifier);
    if ((code == SYS_RESTART || code == SYS_HALT) && watchdog_active(wdd)) {
        if (wdd->operations->stop(wdd))
            return NOTIFY_BAD;
    }
    return NOTIFY_DONE;
}

int watchdog_restart_notifier(notifier_entry *nb, unsigned long action, void *data)
{
    wdog_device *wdd = container_of(nb, wdog_device, restart_notifier);
    return wdd->operations->restart(wdd, action, data) ? NOTIFY_BAD : NOTIFY_DONE;
}

int wdog_register_now(wdog_device *wdd)
{
    if (!wdd || !wdd->info || !wdd->operations || !wdd->operations->start)
        return -EINVAL;
    // Hardware without a stop operation runs on after a close and is then fed by the worker, so
    // such a driver must state its maximum ping gap.
    if (!wdd->operations->stop && !wdd->hw_ping_gap_max_ms)
        return -EINVAL;
    watchdog_check_min_max_timeout(wdd);

    int id = -1;
    if (wdd->parent && wdd->parent->of_node) {
        int ret = of_alias_get_id(wdd->parent->of_node, "watchdog");
        // Asks for exactly the alias number. If that is taken, id turns negative and the next step
        // picks a free number from 0 to 31.
        if (ret >= 0)
            id = ida_alloc_range(&watchdog_ida, (unsigned int)ret, (unsigned int)ret, GFP_KERNEL);
    }
    if (id < 0)
        id = ida_alloc_max(&watchdog_ida, WDOG_MAX_DEVS - 1, GFP_KERNEL);
    if (id < 0)
        return id;
    wdd->id = id;

    int err = watchdog_dev_register(wdd);
    if (err) {
        ida_free(&watchdog_ida, (unsigned int)id);
        // Number 0 alone also claims the misc node, so -EBUSY there need not end the registration;
        // the retry starts at 1.
        if (!(id == 0 && err == -EBUSY))
            return err;
        // The misc minor belongs to another driver: take a number above 0.
        id = ida_alloc_range(&watchdog_ida, 1, WDOG_MAX_DEVS - 1, GFP_KERNEL);
        if (id < 0)
            return id;
        wdd->id = id;
        err = watchdog_dev_register(wdd);
        if (err) {
            ida_free(&watchdog_ida, (unsigned int)id);
            return err;
        }
    }

    if (stop_on_reboot != -1) {
        if (stop_on_reboot)
            __atomic_fetch_or(&wdd->status, 1ul << WDOG_STOP_ON_REBOOT, __ATOMIC_RELAXED);
        else
            __atomic_fetch_and(&wdd->status, ~(1ul << WDOG_STOP_ON_REBOOT), __ATOMIC_RELAXED);
    }
    if (wdd->status & (1ul << WDOG_STOP_ON_REBOOT)) {
        if (!wdd->operations->stop) {
            pr_warn("watchdog: watchdog%d: stop_on_reboot not supported\n", wdd->id);
        } else {
            wdd->reboot_notifier.notifier_call = watchdog_reboot_notifier;
            err = register_reboot_notifier(&wdd->reboot_notifier);
            if (err) {
                pr_err("watchdog: watchdog%d: Cannot register reboot notifier (%d)\n", wdd->id, err);
                watchdog_dev_unregister(wdd);
                ida_free(&watchdog_ida, (unsigned int)wdd->id);
                return err;
            }
        }
    }
    if (wdd->operations->restart) {
        wdd->restart_notifier.notifier_call = watchdog_restart_notifier;
        err = register_restart_handler(&wdd->restart_notifier);
        if (err)
            pr_warn("watchdog: watchdog%d: Cannot register restart handler (%d)\n", wdd->id, err);
    }
    return 0;
}

// Tests the same conditions as registration to decide which notifiers to remove. The number is
// released last, so no new watchdog can take it while the old device still exists.
void wdog_unregister_now(wdog_device *wdd)
{
    if (wdd->operations->restart)
        (void)unregister_restart_handler(&wdd->restart_notifier);
    if ((wdd->status & (1ul << WDOG_STOP_ON_REBOOT)) && wdd->operations->stop)
        (void)unregister_reboot_notifier(&wdd->reboot_notifier);
    watchdog_dev_unregister(wdd);
    ida_free(&watchdog_ida, (unsigned int)wdd->id);
}

void devm_watchdog_unregister(device *, void *res) { watchdog_unregister_device(*static_cast<wdog_device **>(res)); }

} // namespace

// Before start-up has run, 0 means queued, not registered, and a later failure shows up just in
// the log. The record must stay valid while it is linked in the list.
int watchdog_register_device(wdog_device *wdd)
{
    int err = 0;
    mutex_lock(&wtd_deferred_reg_mutex);
    if (wtd_deferred_reg_done) {
        err = wdog_register_now(wdd);
    } else {
        INIT_LIST_HEAD(&wdd->deferred_link);
        list_add_tail(&wdd->deferred_link, &wtd_deferred_reg_list);
    }
    mutex_unlock(&wtd_deferred_reg_mutex);
    if (err)
        pr_err("watchdog: %s: failed to register watchdog device (err = %d)\n",
               wdd && wdd->info ? watchdog_device_name(wdd) : "(null)", err);
    return err;
}

int devm_watchdog_register_device(device *dev, wdog_device *wdd)
{
    // Allocated before registering, so nothing after a successful registration can fail and need
    // undoing.
    auto **rcwdd = static_cast<wdog_device **>(devres_alloc(devm_watchdog_unregister, sizeof(wdog_device *), GFP_KERNEL));
    if (!rcwdd)
        return -ENOMEM;
    int err = watchdog_register_device(wdd);
    if (err) {
        devres_free(rcwdd);
        return err;
    }
    *rcwdd = wdd;
    devres_add(dev, rcwdd);
    return 0;
}

void watchdog_unregister_device(wdog_device *wdd)
{
    if (!wdd)
        return;
    mutex_lock(&wtd_deferred_reg_mutex);
    if (wtd_deferred_reg_done)
        wdog_unregister_now(wdd);
    else
        list_del_init(&wdd->deferred_link);
    mutex_unlock(&wtd_deferred_reg_mutex);
}

// The parameter is tried first, then the tree's timeout-sec, and the first valid one is stored. A
// rejected parameter does not end the search: if 100 is out of range and the tree gives a valid
// 30, the 100 is logged, 30 is stored and 0 returned. With neither valid, wdd->timeout keeps its
// earlier value.
int watchdog_init_timeout(wdog_device *wdd, unsigned int timeout_parm, device *dev)
{
    const char *name = watchdog_device_name(wdd);
    bool logged = false;
    watchdog_check_min_max_timeout(wdd);
    if (timeout_parm) {
        if (!watchdog_timeout_invalid(wdd, timeout_parm)) {
            wdd->timeout = timeout_parm;
            return 0;
        }
        pr_err("watchdog: %s: driver supplied timeout (%u) out of range\n", name, timeout_parm);
        logged = true;
    }
    u32 t = 0;
    if (dev && dev->of_node && !of_property_read_u32(dev->of_node, "timeout-sec", &t)) {
        if (t && !watchdog_timeout_invalid(wdd, t)) {
            wdd->timeout = t;
            return 0;
        }
        pr_err("watchdog: %s: DT supplied timeout (%u) out of range\n", name, t);
        logged = true;
    }
    if (logged && wdd->timeout) {
        pr_warn("watchdog: %s: falling back to default timeout (%u)\n", name, wdd->timeout);
        return -EINVAL;
    }
    return 0;
}

void watchdog_set_restart_priority(wdog_device *wdd, int priority) { wdd->restart_notifier.priority = priority; }

int watchdog_set_last_hw_keepalive(wdog_device *wdd, unsigned int last_ping_ms)
{
    if (!wdd || !wdd->char_state)
        return -EINVAL;
    wdog_char_state *wd_data = wdd->char_state;
    // Backdated so that the minimum ping gap counts from the real last ping: with 300 ms reported
    // and a 1000 ms gap, the next ping waits 700 ms.
    wd_data->last_hw_ping = ktime_get() - (ktime_t)last_ping_ms * NSEC_PER_MSEC;
    if (watchdog_hw_running(wdd) && handle_boot_enabled)
        return __watchdog_ping(wdd);
    return 0;
}

namespace {

int watchdog_deferred_registration()
{
    mutex_lock(&wtd_deferred_reg_mutex);
    // The mutex is held for the whole loop, so a caller waiting on it finds the flag set and
    // registers directly instead of joining a queue that is no longer read.
    wtd_deferred_reg_done = true;
    while (!list_empty(&wtd_deferred_reg_list)) {
        wdog_device *wdd = list_first_entry(&wtd_deferred_reg_list, wdog_device, deferred_link);
        // Unlinked before registering, so the loop moves on even when this registration fails.
        list_del_init(&wdd->deferred_link);
        int err = wdog_register_now(wdd);
        if (err)
            pr_err("watchdog: %s: failed to register watchdog device (err = %d)\n", watchdog_device_name(wdd),
                   err);
    }
    mutex_unlock(&wtd_deferred_reg_mutex);
    return 0;
}

int watchdog_init()
{
    // Must come first: registration needs the worker and the device number region made here. On
    // failure the done flag stays false and the records stay queued.
    int err = watchdog_dev_init();
    if (err < 0)
        return err;
    return watchdog_deferred_registration();
}
subsys_startup_call(watchdog_init);

} // namespace

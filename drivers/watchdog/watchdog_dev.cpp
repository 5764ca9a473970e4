// The character side of the watchdogs: /dev/watchdogN and, for number 0,
// the misc node; the open/write/ioctl/release protocol with magic close and
// no way out; and the "watchdogd" worker fed by each watchdog's timer. Every
// file operation except open, and the ping work, run under the char-state
// lock, so a file held open after unregistration finds no device.
#include "watchdog_core.h"
#include <morvu/miscdevice.h>
#include <morvu/fs.h>
#include <morvu/file_rw.h>
#include <morvu/file_open.h>
#include <morvu/uaccess.h>
#include <morvu/moduleparam.h>
#include <morvu/module.h>
#include <morvu/bitops.h>
#include <morvu/slab.h>
#include <morvu/sched.h>
#include <morvu/printk.h>
#include <morvu/timekeeping.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

// Turns file operations and timer expiries into hardware pings. A write or keepalive ioctl records
// the user's ping and pings the hardware; where the hardware needs feeding more often, or runs
// with no user yet, a one-shot timer queues work that pings and re-arms the timer. Scheduling
// stops about one hardware interval before the user's or the open deadline, so a silent user space
// still leads to expiry. The allocated char state ties node, timer and work together, is reference
// counted through its device, and can outlive the watchdog record it points to.
constinit bool handle_boot_enabled = true;
module_param_named("watchdog", handle_boot_enabled, handle_boot_enabled, bool, 0444);

namespace {

constinit unsigned int open_timeout;
module_param_named("watchdog", open_timeout, open_timeout, uint, 0644);

constinit dev_t watchdog_devt;
constinit wdog_char_state *old_wd_data; // owner of the misc node
constinit kthread_worker_rec *watchdog_kworker;
constinit device_class watchdog_class = {.name = "watchdog"};

bool test_flag(unsigned long bit, const unsigned long *w) { return __atomic_load_n(w, __ATOMIC_RELAXED) & (1ul << bit); }
void set_flag(unsigned long bit, unsigned long *w) { __atomic_fetch_or(w, 1ul << bit, __ATOMIC_RELAXED); }
void clear_flag(unsigned long bit, unsigned long *w) { __atomic_fetch_and(w, ~(1ul << bit), __ATOMIC_RELAXED); }
bool test_and_clear_flag(unsigned long bit, unsigned long *w)
{
    return __atomic_fetch_and(w, ~(1ul << bit), __ATOMIC_RELAXED) & (1ul << bit);
}

void watchdog_update_worker(wdog_device *wdd)
{
    wdog_char_state *wd_data = wdd->char_state;
    if (watchdog_need_worker(wdd)) {
        // With a 60 s timeout and a 10 s maximum gap, half the gap gives a ping every 5 s. At 50 s
        // after the last user ping the result is 60 - 10 - 50 = 0, so no timer is started and the
        // hardware, last fed at 50 s, expires at 60 s.
        ktime_t t = watchdog_next_keepalive(wdd, wd_data, ktime_get());
        if (t > 0)
            hrtimer_start(&wd_data->timer, t, HRM_REL | HRM_HARD);
    } else {
        (void)hrtimer_cancel(&wd_data->timer);
    }
}

} // namespace

int __watchdog_ping(wdog_device *wdd)
{
    wdog_char_state *wd_data = wdd->char_state;
    ktime_t now = ktime_get();
    ktime_t earliest = wd_data->last_hw_ping + (ktime_t)wdd->hw_ping_gap_min_ms * NSEC_PER_MSEC;
    // Too soon for the hardware: the timer will bring the ping later, and 0 is returned although
    // nothing has reached the device yet.
    if (earliest > now) {
        hrtimer_start(&wd_data->timer, earliest - now, HRM_REL | HRM_HARD);
        return 0;
    }
    wd_data->last_hw_ping = now;
    int err = wdd->operations->ping ? wdd->operations->ping(wdd) : wdd->operations->start(wdd);
    watchdog_update_worker(wdd);
    return err;
}

namespace {

int watchdog_ping(wdog_device *wdd)
{
    if (!watchdog_active(wdd) && !watchdog_hw_running(wdd))
        return 0;
    set_flag(WDOG_KEEPALIVE, &wdd->char_state->flags);
    // Moves the deadline up to which the worker feeds an active watchdog; the worker's own pings
    // leave it alone.
    wdd->char_state->last_user_ping = ktime_get();
    return __watchdog_ping(wdd);
}

bool watchdog_worker_should_ping(wdog_char_state *wd_data)
{
    wdog_device *wdd = wd_data->wdd;
    if (!wdd)
        return false;
    if (watchdog_active(wdd))
        return true;
    return watchdog_hw_running(wdd) && ktime_get() <= wd_data->open_by;
}

void watchdog_ping_work(kthread_work_item *work)
{
    auto *wd_data = container_of(work, wdog_char_state, work);
    mutex_lock(&wd_data->lock);
    if (watchdog_worker_should_ping(wd_data))
        (void)__watchdog_ping(wd_data->wdd);
    mutex_unlock(&wd_data->lock);
}

// Runs from a hard timer, where the sleeping char-state lock cannot be taken, so the ping is
// handed to the worker thread. No restart is asked for, because the ping itself re-arms the timer
// if needed.
hrtimer_restart watchdog_timer_expired(hr_timer *timer)
{
    auto *wd_data = container_of(timer, wdog_char_state, timer);
    (void)kthread_queue_work(watchdog_kworker, &wd_data->work);
    return HRTIMER_NORESTART;
}

int watchdog_start(wdog_device *wdd)
{
    if (watchdog_active(wdd))
        return 0;
    wdog_char_state *wd_data = wdd->char_state;
    set_flag(WDOG_KEEPALIVE, &wd_data->flags);
    // Read before the hardware starts, so the deadlines worked out from it fall no later than the
    // hardware's own.
    ktime_t started_at = ktime_get();
    int err;
    if (watchdog_hw_running(wdd) && wdd->operations->ping) {
        err = __watchdog_ping(wdd);
        if (!err)
            set_flag(WDOG_ACTIVE, &wdd->status);
    } else {
        err = wdd->operations->start(wdd);
        if (!err) {
            set_flag(WDOG_ACTIVE, &wdd->status);
            wd_data->last_user_ping = started_at;
            wd_data->last_hw_ping = started_at;
            watchdog_update_worker(wdd);
        }
    }
    return err;
}

int watchdog_stop(wdog_device *wdd)
{
    if (!watchdog_active(wdd))
        return 0;
    if (test_flag(WDOG_NO_WAY_OUT, &wdd->status)) {
        pr_info("watchdog: watchdog%d: nowayout prevents watchdog being stopped!\n", wdd->id);
        return -EBUSY;
    }
    int err = 0;
    if (wdd->operations->stop) {
        // Cleared before the call, so that if the stop operation sets the flag again, the new
        // value is kept.
        clear_flag(WDOG_HW_RUNNING, &wdd->status);
        err = wdd->operations->stop(wdd);
    } else {
        // Nothing can stop this hardware; marking it running makes watchdog_update_worker keep it
        // fed once the active flag is cleared.
        set_flag(WDOG_HW_RUNNING, &wdd->status);
    }
    if (!err) {
        clear_flag(WDOG_ACTIVE, &wdd->status);
        watchdog_update_worker(wdd);
    }
    return err;
}

unsigned int watchdog_get_status(wdog_device *wdd)
{
    wdog_char_state *wd_data = wdd->char_state;
    unsigned int status = wdd->operations->status ? wdd->operations->status(wdd) : wdd->boot_status & 0x7f;
    if (test_flag(WDOG_ALLOW_RELEASE, &wd_data->flags))
        status |= WDIOF_MAGICCLOSE;
    // Reading consumes the flag: after one ping the first status call reports it and the next does
    // not.
    if (test_and_clear_flag(WDOG_KEEPALIVE, &wd_data->flags))
        status |= WDIOF_KEEPALIVEPING;
    return status;
}

int watchdog_set_timeout(wdog_device *wdd, unsigned int timeout)
{
    if (!(wdd->info->options & WDIOF_SETTIMEOUT))
        return -EOPNOTSUPP;
    if (watchdog_timeout_invalid(wdd, timeout))
        return -EINVAL;
    int err = 0;
    if (wdd->operations->change_timeout) {
        // The driver's operation has to store wdd->timeout itself, as nothing here does so after
        // it.
        err = wdd->operations->change_timeout(wdd, timeout);
    } else {
        wdd->timeout = timeout;
        // A pretimeout must stay below the timeout: with 30 set, a new timeout of 20 turns it off.
        if (wdd->pre_timeout >= timeout)
            wdd->pre_timeout = 0;
    }
    watchdog_update_worker(wdd);
    return err;
}

int watchdog_set_pretimeout(wdog_device *wdd, unsigned int timeout)
{
    if (!(wdd->info->options & WDIOF_PRETIMEOUT))
        return -EOPNOTSUPP;
    if (timeout && wdd->timeout && timeout >= wdd->timeout)
        return -EINVAL;
    if (wdd->operations->change_pre_timeout)
        return wdd->operations->change_pre_timeout(wdd, timeout);
    wdd->pre_timeout = timeout;
    return 0;
}

ssize_t watchdog_write(file *f, const char *ubuf, size_t len, loff_t *)
{
    auto *wd_data = static_cast<wdog_char_state *>(f->private_data);
    if (len == 0)
        return 0;
    // Each non-empty write withdraws the permission to stop on close, and a 'V' anywhere in it
    // grants it again. The last write decides: after "V" and then "x", closing a driver that asks
    // for magic close leaves the watchdog running.
    clear_flag(WDOG_ALLOW_RELEASE, &wd_data->flags);
    for (size_t i = 0; i != len; i++) {
        char c;
        if (_copy_from_user(&c, ubuf + i, 1))
            return -EFAULT;
        if (c == 'V')
            set_flag(WDOG_ALLOW_RELEASE, &wd_data->flags);
    }
    int err = -ENODEV;
    mutex_lock(&wd_data->lock);
    if (wd_data->wdd)
        err = watchdog_ping(wd_data->wdd);
    mutex_unlock(&wd_data->lock);
    return err < 0 ? err : (ssize_t)len;
}

long put_u32(unsigned long arg, u32 v)
{
    return _copy_to_user(reinterpret_cast<void __user *>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

long watchdog_ioctl_locked(wdog_char_state *wd_data, unsigned int cmd, unsigned long arg)
{
    wdog_device *wdd = wd_data->wdd;
    if (!wdd)
        return -ENODEV;
    // The driver sees the command first; -ENOIOCTLCMD passes it on to the handling below, and any
    // other result, 0 included, is final.
    if (wdd->operations->ioctl) {
        long err = wdd->operations->ioctl(wdd, cmd, arg);
        if (err != -ENOIOCTLCMD)
            return err;
    }
    u32 val;
    long err;
    switch (cmd) {
    case WDOG_IOC_GET_INFO:
        return _copy_to_user(reinterpret_cast<void __user *>(arg), wdd->info, sizeof(wdog_info)) ? -EFAULT : 0;
    case WDOG_IOC_GET_STATUS:
        return put_u32(arg, watchdog_get_status(wdd));
    case WDOG_IOC_GET_BOOT_STATUS:
        return put_u32(arg, wdd->boot_status);
    case WDOG_IOC_SET_OPTIONS:
        if (_copy_from_user(&val, reinterpret_cast<const void __user *>(arg), sizeof(val)))
            return -EFAULT;
        // With both bits set the watchdog is stopped and started again; a refused stop, as with no
        // way out, returns before the start.
        if (val & WDIOS_DISABLECARD) {
            err = watchdog_stop(wdd);
            if (err < 0)
                return err;
        }
        if (val & WDIOS_ENABLECARD)
            return watchdog_start(wdd);
        return 0;
    case WDOG_IOC_KEEPALIVE:
        if (!(wdd->info->options & WDIOF_KEEPALIVEPING))
            return -EOPNOTSUPP;
        return watchdog_ping(wdd);
    case WDOG_IOC_SET_TIMEOUT:
        if (_copy_from_user(&val, reinterpret_cast<const void __user *>(arg), sizeof(val)))
            return -EFAULT;
        err = watchdog_set_timeout(wdd, val);
        if (err < 0)
            return err;
        // The ping begins the new timeout afresh. The case then falls through so that the caller
        // gets back the timeout in force, which a driver may have changed from the one asked for.
        err = watchdog_ping(wdd);
        if (err < 0)
            return err;
        [[fallthrough]];
    case WDOG_IOC_GET_TIMEOUT:
        if (wdd->timeout == 0)
            return -EOPNOTSUPP;
        return put_u32(arg, wdd->timeout);
    case WDOG_IOC_SET_PRETIMEOUT:
        if (_copy_from_user(&val, reinterpret_cast<const void __user *>(arg), sizeof(val)))
            return -EFAULT;
        return watchdog_set_pretimeout(wdd, val);
    case WDOG_IOC_GET_PRETIMEOUT:
        return put_u32(arg, wdd->pre_timeout);
    case WDOG_IOC_GET_TIMELEFT:
        if (!wdd->operations->time_left)
            return -EOPNOTSUPP;
        return put_u32(arg, wdd->operations->time_left(wdd));
    default:
        return -ENOTTY;
    }
}

long watchdog_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
    auto *wd_data = static_cast<wdog_char_state *>(f->private_data);
    mutex_lock(&wd_data->lock);
    long err = watchdog_ioctl_locked(wd_data, cmd, arg);
    mutex_unlock(&wd_data->lock);
    return err;
}

int watchdog_open(inode *in, file *f)
{
    wdog_char_state *wd_data;
    // The misc node is not reached through a state's own chardev member, so its state comes from
    // old_wd_data instead of container_of.
    if (MAJOR(in->i_rdev) == MISC_MAJOR)
        wd_data = old_wd_data;
    else
        wd_data = container_of(in->i_cdev, wdog_char_state, chardev);
    if (!wd_data)
        return -ENODEV;
    if (test_and_set_bit(WDOG_DEV_OPEN, &wd_data->flags))
        return -EBUSY;
    wdog_device *wdd = wd_data->wdd;
    bool hw_running = wdd && watchdog_hw_running(wdd);
    int err = -ENODEV;
    if (!wdd)
        goto out_clear;
    // Running hardware already has a module and a device reference, from registration or from an
    // earlier close that left it running, so neither is taken again here.
    if (!hw_running && !try_module_get(wdd->operations->owner)) {
        err = -EBUSY;
        goto out_clear;
    }
    err = watchdog_start(wdd);
    if (err < 0)
        goto out_mod;
    f->private_data = wd_data;
    if (!hw_running)
        get_device(&wd_data->dev);
    // The open deadline no longer limits the worker from here on, even if the file is closed later
    // with the hardware still running.
    wd_data->open_by = KTIME_MAX;
    return stream_open(in, f);

out_mod:
    if (!hw_running)
        module_put(wdd->operations->owner);
out_clear:
    clear_flag(WDOG_DEV_OPEN, &wd_data->flags);
    return err;
}

int watchdog_release(inode *, file *f)
{
    auto *wd_data = static_cast<wdog_char_state *>(f->private_data);
    mutex_lock(&wd_data->lock);
    wdog_device *wdd = wd_data->wdd;
    bool running = false;
    if (wdd) {
        int err = 0;
        // An inactive watchdog closes quietly. An active one is stopped if a 'V' allows it or the
        // driver does not ask for magic close; otherwise the close is treated as a failed stop.
        if (!watchdog_active(wdd))
            err = 0;
        else if (test_and_clear_flag(WDOG_ALLOW_RELEASE, &wd_data->flags) ||
                 !(wdd->info->options & WDIOF_MAGICCLOSE))
            err = watchdog_stop(wdd);
        else
            err = -EBUSY;
        // The extra ping gives a restarted daemon a full timeout in which to open the device
        // again.
        if (err < 0) {
            pr_crit("watchdog: watchdog%d: watchdog did not stop!\n", wdd->id);
            (void)watchdog_ping(wdd);
        }
        watchdog_update_worker(wdd);
        running = watchdog_hw_running(wdd);
    }
    clear_flag(WDOG_DEV_OPEN, &wd_data->flags);
    module *owner = wdd ? wdd->operations->owner : nullptr;
    mutex_unlock(&wd_data->lock);
    // While the hardware runs, the worker still needs the state and the driver's code, so the
    // references stay. They are dropped after the unlock because the last put frees the state,
    // lock included.
    if (!running) {
        module_put(owner);
        put_device(&wd_data->dev);
    }
    return 0;
}

constexpr file_operations watchdog_fops = {
    .llseek = no_llseek,
    .write = watchdog_write,
    .ioctl_op = watchdog_ioctl,
    .open = watchdog_open,
    .release = watchdog_release,
};

constinit misc_device watchdog_miscdev = {
    .minor = WATCHDOG_MINOR,
    .name = "watchdog",
    .fops = &watchdog_fops,
    .list = {nullptr, nullptr},
    .parent = nullptr,
    .this_device = nullptr,
    .groups = nullptr,
    .nodename = nullptr,
    .mode = 0,
};

void watchdog_char_release(device *dev) { kfree(container_of(dev, wdog_char_state, dev)); }

const char *wdd_name(const wdog_device *wdd)
{
    return wdd->parent ? dev_name(wdd->parent) : reinterpret_cast<const char *>(wdd->info->ident_text);
}

} // namespace

int watchdog_dev_register(wdog_device *wdd)
{
    auto *wd_data = static_cast<wdog_char_state *>(kzalloc(sizeof(wdog_char_state), GFP_KERNEL));
    if (!wd_data)
        return -ENOMEM;
    __mutex_init(&wd_data->lock, "&wd_data->lock");
    wd_data->wdd = wdd;
    wdd->char_state = wd_data;
    // Plain kfree fits here because the device is not initialized yet; from device_initialize on,
    // the state is given up with put_device, which frees it through watchdog_char_release.
    if (!watchdog_kworker) {
        kfree(wd_data);
        wdd->char_state = nullptr;
        return -ENODEV;
    }
    device_initialize(&wd_data->dev);
    wd_data->dev.devt = MKDEV(MAJOR(watchdog_devt), (unsigned int)wdd->id);
    wd_data->dev.class_ = &watchdog_class;
    wd_data->dev.parent = wdd->parent;
    wd_data->dev.groups = wdd->attribute_groups;
    wd_data->dev.release = watchdog_char_release;
    dev_set_drvdata(&wd_data->dev, wdd);
    int err = dev_set_name(&wd_data->dev, "watchdog%d", wdd->id);
    if (err) {
        put_device(&wd_data->dev);
        wdd->char_state = nullptr;
        return err;
    }
    kthread_init_work(&wd_data->work, watchdog_ping_work);
    hrtimer_init(&wd_data->timer, CLOCK_MONOTONIC, HRM_REL | HRM_HARD);
    wd_data->timer.function = watchdog_timer_expired;

    if (wdd->id == 0) {
        // Set before the node is registered, because an open can arrive as soon as misc_register
        // succeeds.
        old_wd_data = wd_data;
        watchdog_miscdev.parent = wdd->parent;
        err = misc_register(&watchdog_miscdev);
        if (err) {
            pr_err("watchdog: %s: cannot register miscdev on minor=%d (err=%d).\n",
                   reinterpret_cast<const char *>(wdd->info->ident_text), WATCHDOG_MINOR, err);
            if (err == -EBUSY)
                pr_err("watchdog: %s: a legacy watchdog module is probably present.\n",
                       reinterpret_cast<const char *>(wdd->info->ident_text));
            old_wd_data = nullptr;
            put_device(&wd_data->dev);
            wdd->char_state = nullptr;
            return err;
        }
    }
    cdev_init(&wd_data->chardev, &watchdog_fops);
    wd_data->chardev.owner = wdd->operations->owner;
    err = cdev_device_add(&wd_data->chardev, &wd_data->dev);
    if (err) {
        pr_err("watchdog: watchdog%d unable to add device %d:%d\n", wdd->id, MAJOR(watchdog_devt), wdd->id);
        if (wdd->id == 0) {
            misc_deregister(&watchdog_miscdev);
            old_wd_data = nullptr;
        }
        put_device(&wd_data->dev);
        wdd->char_state = nullptr;
        return err;
    }
    // Counts registration as the last ping: with a 500 ms minimum gap the first ping is put off by
    // about 500 ms, and with no gap it can go out at once.
    wd_data->last_hw_ping = ktime_get() - 1;
    // Limits how long running hardware is fed while nobody opens it; 0 means no limit. With 120 s
    // here, a 60 s timeout and no ping gaps, pings go out at about 0, 30 and 60 s and then stop,
    // so the hardware expires at about 120 s.
    wd_data->open_by = open_timeout ? ktime_get() + (ktime_t)open_timeout * NSEC_PER_SEC : KTIME_MAX;
    // Running hardware keeps the module and the state in place without an open file; a later
    // release that finds it stopped drops these references. The zero delay queues the first ping
    // at once.
    if (watchdog_hw_running(wdd)) {
        (void)try_module_get(wdd->operations->owner);
        get_device(&wd_data->dev);
        if (handle_boot_enabled)
            hrtimer_start(&wd_data->timer, 0, HRM_REL | HRM_HARD);
        else
            pr_info("watchdog: watchdog%d running and kernel based pre-userspace handler disabled\n", wdd->id);
    }
    return 0;
}

void watchdog_dev_unregister(wdog_device *wdd)
{
    wdog_char_state *wd_data = wdd->char_state;
    // The nodes go first so that no new open can begin; a file already open keeps the state alive
    // through its device reference.
    cdev_device_del(&wd_data->chardev, &wd_data->dev);
    if (wdd->id == 0) {
        misc_deregister(&watchdog_miscdev);
        old_wd_data = nullptr;
    }
    if (watchdog_active(wdd) && test_flag(WDOG_STOP_ON_UNREGISTER, &wdd->status))
        (void)watchdog_stop(wdd);
    mutex_lock(&wd_data->lock);
    // Cleared under the lock, so a file operation or ping work either finishes with the watchdog
    // or finds none. The timer and then the work are cancelled afterwards: work that finds no
    // watchdog cannot arm the timer again, and a cancelled timer queues no more work.
    wd_data->wdd = nullptr;
    wdd->char_state = nullptr;
    mutex_unlock(&wd_data->lock);
    (void)hrtimer_cancel(&wd_data->timer);
    (void)kthread_cancel_work_sync(&wd_data->work);
    put_device(&wd_data->dev);
}

int watchdog_dev_init()
{
    watchdog_kworker = kthread_create_worker(0, "watchdogd");
    if (IS_ERR(watchdog_kworker)) {
        pr_err("watchdog: Failed to create watchdog kworker\n");
        int err = (int)PTR_ERR(watchdog_kworker);
        // watchdog_dev_register tests this pointer for null, so an error pointer must not stay in
        // it.
        watchdog_kworker = nullptr;
        return err;
    }
    // Real-time priority keeps ordinary tasks from delaying the pings until the hardware expires.
    sched_set_fifo(watchdog_kworker->task);
    int err = class_register(&watchdog_class);
    if (err) {
        pr_err("watchdog: couldn't register class\n");
        goto fail_worker;
    }
    err = alloc_chrdev_region(&watchdog_devt, 0, WDOG_MAX_DEVS, "watchdog");
    if (err) {
        pr_err("watchdog: watchdog: unable to allocate char dev region\n");
        class_unregister(&watchdog_class);
        goto fail_worker;
    }
    return 0;
fail_worker:
    kthread_destroy_worker(watchdog_kworker);
    watchdog_kworker = nullptr;
    return err;
}

// Exposed for the name in the registration messages.
const char *watchdog_device_name(const wdog_device *wdd) { return wdd_name(wdd); }

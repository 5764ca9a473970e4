// Media events of removable disks: the driver is polled on a work queue,
// events stay pending until the block-device code clears them, new ones go
// to user space as change uevents, and polling is blocked while a device is
// held exclusively. pending, clearing and block change with interrupts
// masked; block_mutex orders the blockers.
#include <morvu/blkdev.h>
#include <morvu/bitops.h>
#include <morvu/device.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/kernel.h>
#include <morvu/kobject.h>
#include <morvu/list.h>
#include <morvu/moduleparam.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/sysfs.h>
#include <morvu/workqueue.h>
#include "genhd_internal.h"

// Keeps an event record for each disk whose driver can report media events, and carries those
// events from the driver to user space. The delayed work asks the driver through check_events,
// which folds new bits into pending, sends uevents and requeues the work while polling is on.
// clear_events runs the same check in its caller's context with the work stopped, then hands over
// the pending bits. The block count governs it: the work is queued only at zero, and each block
// needs one matching unblock, except the last one, which deletion keeps.
struct disk_event_state {
    list_head node;
    gendisk *disk;
    sleep_mutex block_mutex;
    int block;
    unsigned pending;
    unsigned clearing;
    long poll_msecs;
    delayed_work_item dwork;
};

static unsigned long events_dfl_poll_msecs;
static DEFINE_MUTEX(disk_events_mutex);
static LIST_HEAD(disk_events);

namespace {

// Both tables are indexed by event bit, so entry i must stay in step with bit i of disk->events.
constexpr const char *event_keys[] = {"DISK_MEDIA_CHANGE=1", "DISK_EJECT_REQUEST=1"};
constexpr const char *event_words[] = {"media_change", "eject_request"};

disk_event_state *ev_of(gendisk *disk) { return static_cast<disk_event_state *>(disk->ev); }

// A per-disk interval of 0 or more wins, -1 falls back to the module default if the disk asks for
// polling, and 0 means no polling. Rounding up keeps a short interval from becoming 0: 5 ms gives
// (5 + 9) / 10 = 1 tick, 2000 ms gives 200.
unsigned long poll_ticks(gendisk *disk)
{
    disk_event_state *ev = ev_of(disk);
    unsigned long ms = 0;
    if (ev->poll_msecs >= 0)
        ms = (unsigned long)ev->poll_msecs;
    else if (disk->event_flags & event_flag_poll)
        ms = events_dfl_poll_msecs;
    return (ms + 9) / 10;
}

// Drops one block and restarts the work when the count reaches zero: at once for check_now, even
// with polling off, else after the poll interval. With two blockers the first call goes from 2 to
// 1 and returns.
void unblock_core(gendisk *disk, bool check_now)
{
    disk_event_state *ev = ev_of(disk);
    irq_save_guard irq;
    if (WARN_ON_ONCE(ev->block <= 0))
        return;
    if (--ev->block)
        return;
    unsigned long intv = poll_ticks(disk);
    if (check_now)
        (void)queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
    else if (intv)
        (void)queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
}

void check_events(disk_event_state *ev, unsigned *clearing_ptr)
{
    gendisk *disk = ev->disk;
    const unsigned clearing = *clearing_ptr;
    unsigned events = disk->ops->check_events(disk, clearing);
    {
        irq_save_guard irq;
        // Bits already pending are dropped, so an event is announced once until it is cleared:
        // with pending 1 and a driver answer of 3, events becomes 2 and pending 3.
        events &= ~ev->pending;
        ev->pending |= events;
        *clearing_ptr &= ~clearing;
        unsigned long intv = poll_ticks(disk);
        if (!ev->block && intv)
            (void)queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
    }
    char *envp[3] = {};
    int n = 0;
    for (unsigned i = 0; i < 2; i++)
        if ((events & disk->events & (1u << i)) && (disk->event_flags & event_flag_uevent))
            envp[n++] = const_cast<char *>(event_keys[i]);
    if (n)
        (void)kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

void events_workfn(work_item *work)
{
    delayed_work_item *dwork = container_of(work, delayed_work_item, work);
    disk_event_state *ev = container_of(dwork, disk_event_state, dwork);
    check_events(ev, &ev->clearing);
}

unsigned clear_events(gendisk *disk, unsigned mask)
{
    disk_event_state *ev = ev_of(disk);
    if (!ev)
        return 0;
    disk_events_block(disk);
    unsigned clearing = mask;
    {
        irq_save_guard irq;
        // Requests left by disk_events_flush are taken along and removed from ev->clearing, so
        // this check passes them to the driver and the next one does not repeat them.
        clearing |= ev->clearing;
        ev->clearing = 0;
    }
    check_events(ev, &clearing);
    // A flush that arrived during the check has set ev->clearing again; the work is then queued at
    // once instead of after the poll interval.
    unblock_core(disk, ev->clearing != 0);
    unsigned pending;
    {
        irq_save_guard irq;
        pending = ev->pending & mask;
        ev->pending &= ~mask;
    }
    WARN_ON_ONCE(clearing & mask);
    return pending;
}

ssize_t events_show(device *dev, dev_attribute *, char *buf)
{
    gendisk *disk = dev_to_disk(dev);
    if (!(disk->event_flags & event_flag_uevent))
        return 0;
    size_t len = 0;
    for (unsigned i = 0; i < 2; i++)
        if (disk->events & (1u << i))
            len += (size_t)scnprintf(buf + len, PAGE_SIZE - len, "%s%s", len ? " " : "", event_words[i]);
    if (len)
        len += (size_t)scnprintf(buf + len, PAGE_SIZE - len, "\n");
    return (ssize_t)len;
}

ssize_t events_async_show(device *, dev_attribute *, char *) { return 0; }

ssize_t events_poll_msecs_show(device *dev, dev_attribute *, char *buf)
{
    disk_event_state *ev = ev_of(dev_to_disk(dev));
    return sysfs_emit(buf, "%ld\n", ev ? ev->poll_msecs : -1l);
}

ssize_t events_poll_msecs_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    gendisk *disk = dev_to_disk(dev);
    long intv;
    if (!count || sscanf(buf, "%ld", &intv) != 1)
        return -EINVAL;
    if (intv < -1)
        return -EINVAL;
    disk_event_state *ev = ev_of(disk);
    if (!ev)
        return -ENODEV;
    // Block and unblock bracket the change: the work is cancelled along with its old timer, then
    // queued at once, and that check requeues itself with the new interval from poll_ticks.
    disk_events_block(disk);
    ev->poll_msecs = intv;
    unblock_core(disk, true);
    return (ssize_t)count;
}

dev_attribute dev_attr_events = {{"events", 0444}, events_show, nullptr};
dev_attribute dev_attr_events_async = {{"events_async", 0444}, events_async_show, nullptr};
dev_attribute dev_attr_events_poll_msecs = {{"events_poll_msecs", 0644}, events_poll_msecs_show,
                                            events_poll_msecs_store};
const attribute *const events_attrs[] = {&dev_attr_events.attr, &dev_attr_events_async.attr,
                                         &dev_attr_events_poll_msecs.attr, nullptr};

// A new default interval reaches every unblocked disk at its next check.
int events_dfl_poll_msecs_set(const char *val, const kparam_record *kp)
{
    int ret = param_ops_ulong.set(val, kp);
    if (ret < 0)
        return ret;
    mutex_lock(&disk_events_mutex);
    disk_event_state *ev;
    list_for_each_entry(ev, &disk_events, node)
        disk_events_flush(ev->disk, 0);
    mutex_unlock(&disk_events_mutex);
    return 0;
}

int events_dfl_poll_msecs_get(char *buffer, const kparam_record *kp) { return param_ops_ulong.get(buffer, kp); }

const kparam_ops events_dfl_poll_msecs_ops = {0, events_dfl_poll_msecs_set, events_dfl_poll_msecs_get, nullptr};

} // namespace

__kparam_define("block.", events_dfl_poll_msecs, events_dfl_poll_msecs_ops, &events_dfl_poll_msecs, 0644, 0);

void disk_events_block(gendisk *disk)
{
    disk_event_state *ev = ev_of(disk);
    if (!ev)
        return;
    // The mutex is held across the cancel, so a second blocker cannot return while the first still
    // waits for the work. The cancel sleeps and so stays outside the masked section. Called from
    // the work itself, this would wait for itself.
    mutex_lock(&ev->block_mutex);
    bool cancel;
    {
        irq_save_guard irq;
        cancel = !ev->block++;
    }
    // The first blocker waits for a running check before anyone proceeds.
    if (cancel)
        (void)cancel_delayed_work_sync(&ev->dwork);
    mutex_unlock(&ev->block_mutex);
}

void disk_events_unblock(gendisk *disk)
{
    if (ev_of(disk))
        unblock_core(disk, false);
}

// The mask is remembered even while blocked, and the next check passes it to the driver. When not
// blocked, a waiting timer is moved up to now.
void disk_events_flush(gendisk *disk, unsigned mask)
{
    disk_event_state *ev = ev_of(disk);
    if (!ev)
        return;
    irq_save_guard irq;
    ev->clearing |= mask;
    if (!ev->block)
        (void)mod_delayed_work_on(WORK_CPU_UNBOUND, system_freezable_power_efficient_wq, &ev->dwork, 0);
}

bool bdev_check_media_change(block_device *bdev)
{
    gendisk *disk = bdev->bd_disk;
    // An eject request is cleared along with the media change but does not count as one in the
    // result.
    unsigned events = clear_events(disk, disk_event_media_change | disk_event_eject_request);
    if (!(events & disk_event_media_change))
        return false;
    if (__invalidate_device(bdev, true))
        pr_warn("VFS: busy inodes on changed media %s\n", disk->disk_name);
    set_bit(disk_state_need_part_scan, &disk->state);
    return true;
}

void disk_events_alloc(gendisk *disk)
{
    if (!disk->ops || !disk->ops->check_events || !disk->events)
        return;
    auto *ev = static_cast<disk_event_state *>(kzalloc(sizeof(disk_event_state), GFP_KERNEL));
    if (!ev) {
        pr_warn("%s: failed to initialize events\n", disk->disk_name);
        return;
    }
    INIT_LIST_HEAD(&ev->node);
    ev->disk = disk;
    __mutex_init(&ev->block_mutex, "&ev->block_mutex");
    // Starts blocked: disk_events_add gives this count back, so the work cannot run before the
    // disk is registered.
    ev->block = 1;
    ev->poll_msecs = -1;
    INIT_DELAYED_WORK(&ev->dwork, events_workfn);
    disk->ev = ev;
}

void disk_events_add(gendisk *disk)
{
    if (sysfs_create_files(&disk_to_dev(disk)->kobj, events_attrs) < 0)
        pr_warn("%s: failed to create sysfs files for events\n", disk->disk_name);
    disk_event_state *ev = ev_of(disk);
    if (!ev)
        return;
    mutex_lock(&disk_events_mutex);
    list_add_tail(&ev->node, &disk_events);
    mutex_unlock(&disk_events_mutex);
    unblock_core(disk, true);
}

void disk_events_del(gendisk *disk)
{
    disk_event_state *ev = ev_of(disk);
    if (ev) {
        // This block is not given back, so the work stays off and the count ends at the 1 that
        // disk_events_release expects, the same value a disk that was never added still has.
        disk_events_block(disk);
        mutex_lock(&disk_events_mutex);
        list_del_init(&ev->node);
        mutex_unlock(&disk_events_mutex);
    }
    sysfs_remove_files(&disk_to_dev(disk)->kobj, events_attrs);
}

void disk_events_release(gendisk *disk)
{
    disk_event_state *ev = ev_of(disk);
    WARN_ON_ONCE(ev && ev->block != 1);
    kfree(ev);
    disk->ev = nullptr;
}

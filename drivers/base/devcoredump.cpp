// Device core dumps under /sys/class/devcoredump. A dump holds its failing
// device and its owner module; a write to "data", the five-minute timer or
// the "disabled" switch deletes it, and the release frees the data.
#include <morvu/devcoredump.h>
#include <morvu/atomic.h>
#include <morvu/device.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/kstrtox.h>
#include <morvu/module.h>
#include <morvu/mutex.h>
#include <morvu/page_alloc.h>
#include <morvu/scatterlist.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/sysfs.h>
#include <morvu/vmalloc.h>
#include <morvu/workqueue.h>

// How long a dump is kept if nothing deletes it sooner.
constexpr unsigned long DEVCD_TIMEOUT = 30000; // 300 s at 100 ticks a second

// One dump, embedding the class device that counts its references. It owns data, a reference on
// the failing device and one on the owner module until devcd_dev_release gives them back.
struct devcd_entry {
    device devcd_dev;
    void *data;
    size_t datalen;
    // Guards delete_work, and makes early deletion wait until dev_coredumpm has set up del_wk.
    sleep_mutex mutex;
    bool delete_work;
    module *owner;
    ssize_t (*read)(char *buffer, loff_t offset, size_t count, void *data, size_t datalen);
    void (*free)(void *data);
    delayed_work_item del_wk;
    device *failing_dev;
};

static constinit bool devcd_disabled;
// Raised before use, so the first dump is named devcd1.
static constinit atomic_t devcd_count = {0};

static devcd_entry *dev_to_devcd(device *dev) { return container_of(dev, devcd_entry, devcd_dev); }

// Runs when the last reference goes, which can be later than devcd_del if someone still holds the
// device.
static void devcd_dev_release(device *dev)
{
    devcd_entry *devcd = dev_to_devcd(dev);
    // Must come before module_put, since the callback may be code of the owner module.
    devcd->free(devcd->data);
    module_put(devcd->owner);
    // The failing device may be on its way out already.
    if (devcd->failing_dev->kobj.sd)
        sysfs_remove_link(&devcd->failing_dev->kobj, "devcoredump");
    put_device(devcd->failing_dev);
    kfree(devcd);
}

static void devcd_del(work_item *wk)
{
    auto *dwork = container_of(wk, delayed_work_item, work);
    devcd_entry *devcd = container_of(dwork, devcd_entry, del_wk);
    device_del(&devcd->devcd_dev);
    // Drops the reference from device_initialize. This may free the record, so devcd must not be
    // touched afterwards.
    put_device(&devcd->devcd_dev);
}

static ssize_t devcd_data_read(file *, kobject *kobj, bin_attribute *, char *buffer, loff_t offset, size_t count)
{
    devcd_entry *devcd = dev_to_devcd(kobj_to_dev(kobj));
    return devcd->read(buffer, offset, count, devcd->data, devcd->datalen);
}

// The bytes are ignored: a write of whatever content asks for deletion. The work queue does the
// removal because device_del waits for running accesses to this file, and would wait for this very
// write.
static ssize_t devcd_data_write(file *, kobject *kobj, bin_attribute *, char *, loff_t, size_t count)
{
    devcd_entry *devcd = dev_to_devcd(kobj_to_dev(kobj));
    mutex_lock(&devcd->mutex);
    if (!devcd->delete_work) {
        devcd->delete_work = true;
        // Brings the pending timer forward to now; delete_work keeps later requests from queueing
        // the work again.
        mod_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &devcd->del_wk, 0);
    }
    mutex_unlock(&devcd->mutex);
    return (ssize_t)count;
}

static bin_attribute devcd_attr_data = {{"data", 0600}, 0, nullptr, devcd_data_read, devcd_data_write};
static bin_attribute *devcd_dev_bin_attrs[] = {&devcd_attr_data, nullptr};
static const attribute_group devcd_dev_group = {nullptr, nullptr, nullptr, nullptr, devcd_dev_bin_attrs};
static const attribute_group *devcd_dev_groups[] = {&devcd_dev_group, nullptr};

// Deletes one dump now and waits until its deletion work has run.
static int devcd_free(device *dev, void *)
{
    devcd_entry *devcd = dev_to_devcd(dev);
    mutex_lock(&devcd->mutex);
    if (!devcd->delete_work) {
        devcd->delete_work = true;
        mod_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &devcd->del_wk, 0);
    }
    mutex_unlock(&devcd->mutex);
    // Waiting is possible here, unlike in devcd_data_write, because the write being served is to
    // the class file and not to a file of the dump.
    flush_delayed_work(&devcd->del_wk);
    return 0;
}

static ssize_t disabled_show(device_class *, class_attribute *, char *buf) { return sprintf(buf, "%d\n", devcd_disabled); }

// Declared ahead because disabled_store walks the class, while the class definition needs the
// attribute group that leads to disabled_store.
extern device_class devcd_class;

static ssize_t disabled_store(device_class *, class_attribute *, const char *buf, size_t count)
{
    int v;
    // Accepts 1 alone; 0 or text that is no number gives -EINVAL.
    if (kstrtoint(buf, 10, &v) || v != 1)
        return -EINVAL;
    // Final: once off, dumps never come back.
    devcd_disabled = true;
    // The flag is set before the walk, so that later calls of dev_coredumpm are refused while the
    // present dumps are deleted.
    class_for_each_device(&devcd_class, nullptr, nullptr, devcd_free);
    return (ssize_t)count;
}

static class_attribute class_attr_disabled = {{"disabled", 0644}, disabled_show, disabled_store};
static attribute *devcd_class_attrs[] = {&class_attr_disabled.attr, nullptr};
static const attribute_group devcd_class_group = {nullptr, nullptr, nullptr, devcd_class_attrs, nullptr};
static const attribute_group *devcd_class_groups[] = {&devcd_class_group, nullptr};

constinit device_class devcd_class = {
    .name = "devcoredump",
    .class_groups = devcd_class_groups,
    .dev_groups = devcd_dev_groups,
    .dev_release = devcd_dev_release,
};

static ssize_t devcd_readv(char *buffer, loff_t offset, size_t count, void *data, size_t datalen)
{
    return memory_read_from_buffer(buffer, count, &offset, data, datalen);
}

static void devcd_freev(void *data) { vfree(data); }

static ssize_t devcd_read_from_sgtable(char *buffer, loff_t offset, size_t count, void *data, size_t datalen)
{
    if (offset > (loff_t)datalen)
        return -EINVAL;
    // With datalen 10000, offset 8192 and count 4096 the sum is 12288, so count is cut to 1808. An
    // offset equal to datalen leaves 0.
    if (offset + count > datalen)
        count = datalen - (size_t)offset;
    auto *table = static_cast<sg_entry *>(data);
    return (ssize_t)sg_pcopy_to_buffer(table, sg_nents(table), buffer, count, (size_t)offset);
}

// Frees every page of the table, then its chained parts from the head.
static void devcd_free_sgtable(void *data)
{
    auto *table = static_cast<sg_entry *>(data);
    sg_entry *iter;
    int i;
    // The pages go while the table naming them still exists. An entry may hold a single page only,
    // as __free_page frees no larger block.
    for_each_sg(table, iter, sg_nents(table), i)
        if (sg_page(iter))
            __free_page(sg_page(iter));
    sg_entry *part = table;
    for (sg_entry *e = table;; e++) {
        if (sg_is_chain(e)) {
            // The link is read before the part holding it is freed. With parts A and B, the last
            // entry of A leads to B, A is freed, and the walk ends at the last entry of B, which
            // the final kfree frees.
            sg_entry *next = sg_chain_ptr(e);
            kfree(part);
            part = e = next;
        }
        if (sg_is_last(e))
            break;
    }
    kfree(part);
}

static int devcd_match_failing(device *dev, const void *failing) { return dev_to_devcd(dev)->failing_dev == failing; }

// Takes over data: a refused dump frees it at once, an accepted one on release, so the caller must
// not use it after the call. It takes a mutex and may sleep.
void dev_coredumpm(device *dev, module *owner, void *data, size_t datalen, gfp_t gfp,
                   ssize_t (*read)(char *buffer, loff_t offset, size_t count, void *data, size_t datalen),
                   void (*free)(void *data))
{
    if (devcd_disabled)
        goto free;
    if (device *existing = class_find_device(&devcd_class, nullptr, dev, devcd_match_failing)) {
        // The search returned a reference. The older dump of the same device stays and the new
        // data is dropped.
        put_device(existing);
        goto free;
    }
    // Keeps the code behind read and free loaded while the dump lives.
    if (!try_module_get(owner))
        goto free;
    {
        auto *devcd = static_cast<devcd_entry *>(kzalloc(sizeof(devcd_entry), gfp));
        if (!devcd) {
            module_put(owner);
            goto free;
        }
        devcd->owner = owner;
        devcd->data = data;
        devcd->datalen = datalen;
        devcd->read = read;
        devcd->free = free;
        devcd->failing_dev = get_device(dev);
        devcd->delete_work = false;
        mutex_init(&devcd->mutex);
        device_initialize(&devcd->devcd_dev);
        if (dev_set_name(&devcd->devcd_dev, "devcd%d", atomic_inc_return(&devcd_count))) {
            put_device(&devcd->devcd_dev);
            return;
        }
        devcd->devcd_dev.class_ = &devcd_class;
        // device_add makes "data" writable before del_wk is set up; a write arriving in between
        // waits here until the work is queued.
        mutex_lock(&devcd->mutex);
        // Holds back the add event until the links have been made, so that a listener can follow
        // them at once.
        devcd->devcd_dev.kobj.uevent_suppress = 1;
        if (device_add(&devcd->devcd_dev)) {
            mutex_unlock(&devcd->mutex);
            // The release callback frees data too, so a jump to the free label would free it
            // twice.
            put_device(&devcd->devcd_dev);
            return;
        }
        // The dump works without its links.
        (void)sysfs_create_link(&devcd->devcd_dev.kobj, &dev->kobj, "failing_device");
        (void)sysfs_create_link(&dev->kobj, &devcd->devcd_dev.kobj, "devcoredump");
        devcd->devcd_dev.kobj.uevent_suppress = 0;
        (void)kobject_uevent(&devcd->devcd_dev.kobj, KOBJ_ADD);
        INIT_DELAYED_WORK(&devcd->del_wk, devcd_del);
        queue_delayed_work(system_wq, &devcd->del_wk, devcd->delete_work ? 0 : DEVCD_TIMEOUT);
        mutex_unlock(&devcd->mutex);
        return;
    }
free:
    free(data);
}

void dev_coredumpv(device *dev, void *data, size_t datalen, gfp_t gfp)
{
    // data must come from vmalloc, since devcd_freev hands it to vfree.
    dev_coredumpm(dev, nullptr, data, datalen, gfp, devcd_readv, devcd_freev);
}

void dev_coredumpsg(device *dev, sg_entry *table, size_t datalen, gfp_t gfp)
{
    dev_coredumpm(dev, nullptr, table, datalen, gfp, devcd_read_from_sgtable, devcd_free_sgtable);
}

static int __init devcoredump_init() { return class_register(&devcd_class); }
device_startup_call(devcoredump_init);

// The firmware loader's last resort: a device in the "firmware" class that
// a user-space agent fills through its "data" file and finishes through
// "loading", within the class's timeout.
#include "firmware_internal.h"
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/device.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/kobject.h>
#include <morvu/kstrtox.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/notifier.h>
#include <morvu/page_alloc.h>
#include <morvu/printk.h>
#include <morvu/reboot.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>
#include <morvu/timer.h>
#include <morvu/umh.h>
#include <morvu/vmalloc.h>

constinit firmware_fallback_config fw_fallback_config = {1, 0, 60, 60};

constexpr long FW_TICKS_PER_SECOND = 100;
constexpr long FW_NO_TIME_LIMIT = 0x3ffffffe;

struct fw_sysfs_device {
    bool nowait;
    device dev;
    fw_load_record *rec;
    firmware_image *fw;
};

static LIST_HEAD(fw_pending_list);

static fw_sysfs_device *to_fw_sysfs(device *dev) { return container_of(dev, fw_sysfs_device, dev); }

void fw_free_pages(fw_load_record *rec)
{
    if (rec->data)
        vunmap(rec->data);
    rec->data = nullptr;
    for (int i = 0; i < rec->nr_pages; i++)
        __free_page(rec->pages[i]);
    kvfree(rec->pages);
    rec->pages = nullptr;
    rec->nr_pages = 0;
    rec->page_array_size = 0;
}

static int fw_grow_pages(fw_load_record *rec, int needed)
{
    if (rec->page_array_size < needed) {
        int size = needed > 2 * rec->page_array_size ? needed : 2 * rec->page_array_size;
        auto **pages = static_cast<page **>(kvmalloc_node(sizeof(page *) * (size_t)size, GFP_KERNEL, -1));
        if (!pages)
            return -ENOMEM;
        if (rec->nr_pages)
            memcpy(pages, rec->pages, sizeof(page *) * (size_t)rec->nr_pages);
        memset(pages + rec->nr_pages, 0, sizeof(page *) * (size_t)(size - rec->nr_pages));
        kvfree(rec->pages);
        rec->pages = pages;
        rec->page_array_size = size;
    }
    while (rec->nr_pages < needed) {
        page *p = alloc_page(GFP_KERNEL);
        if (!p)
            return -ENOMEM;
        rec->pages[rec->nr_pages++] = p;
    }
    return 0;
}

static int fw_map_pages(fw_load_record *rec)
{
    if (!rec->is_paged)
        return 0;
    if (rec->data)
        vunmap(rec->data);
    rec->data = rec->nr_pages ? vmap(rec->pages, (unsigned)rec->nr_pages, AREA_VMAP, VMALLOC_PROT) : nullptr;
    return rec->nr_pages && !rec->data ? -ENOMEM : 0;
}

static ssize_t timeout_show(device_class *, class_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", fw_fallback_config.loading_timeout);
}

static ssize_t timeout_store(device_class *, class_attribute *, const char *buf, size_t count)
{
    int t = (int)simple_strtol(buf, nullptr, 10);
    WRITE_ONCE(fw_fallback_config.loading_timeout, t < 0 ? 0 : t);
    return (ssize_t)count;
}

static class_attribute class_attr_timeout = {{"timeout", 0644}, timeout_show, timeout_store};
static attribute *firmware_class_attrs[] = {&class_attr_timeout.attr, nullptr};
static const attribute_group firmware_class_group = {nullptr, nullptr, nullptr, firmware_class_attrs, nullptr};
static const attribute_group *firmware_class_groups[] = {&firmware_class_group, nullptr};

static int fw_sysfs_uevent(device *dev, uevent_env *env)
{
    fw_sysfs_device *fsd = to_fw_sysfs(dev);
    int err = 0;
    mutex_lock(&fw_lock);
    if (fsd->rec) {
        if (add_uevent_var(env, "FIRMWARE=%s", fsd->rec->name) ||
            add_uevent_var(env, "TIMEOUT=%i", fw_fallback_config.loading_timeout) ||
            add_uevent_var(env, "ASYNC=%d", fsd->nowait))
            err = -ENOMEM;
    }
    mutex_unlock(&fw_lock);
    return err;
}

static void fw_sysfs_release(device *dev) { kfree(to_fw_sysfs(dev)); }

static device_class firmware_class = {
    .name = "firmware",
    .class_groups = firmware_class_groups,
    .dev_uevent = fw_sysfs_uevent,
    .dev_release = fw_sysfs_release,
};

static ssize_t firmware_loading_show(device *dev, dev_attribute *, char *buf)
{
    fw_sysfs_device *fsd = to_fw_sysfs(dev);
    mutex_lock(&fw_lock);
    int loading = fsd->rec && fsd->rec->status == fw_status::loading;
    mutex_unlock(&fw_lock);
    return sprintf(buf, "%d\n", loading);
}

static ssize_t firmware_loading_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    fw_sysfs_device *fsd = to_fw_sysfs(dev);
    int value = (int)simple_strtol(buf, nullptr, 10);
    ssize_t written = (ssize_t)count;
    mutex_lock(&fw_lock);
    fw_load_record *rec = fsd->rec;
    if (!rec || rec->status == fw_status::aborted)
        goto out;
    switch (value) {
    case 1:
        // A new load starts from nothing.
        if (rec->status != fw_status::done) {
            if (rec->is_paged) {
                fw_free_pages(rec);
                rec->size = 0;
            } else if (rec->allocated_size) {
                rec->size = 0;
            }
            rec->status = fw_status::loading;
        }
        break;
    case 0:
        if (rec->status == fw_status::loading) {
            list_del_init(&rec->pending_list);
            if (fw_map_pages(rec)) {
                dev_err(dev, "%s: map pages failed\n", "firmware_loading_store");
                __fw_record_abort(rec);
                written = -ENOMEM;
                break;
            }
            rec->status = fw_status::done;
            complete_all(&rec->completion);
            break;
        }
        [[fallthrough]];
    default:
        dev_err(dev, "%s: unexpected value (%d)\n", "firmware_loading_store", value);
        [[fallthrough]];
    case -1:
        if (rec->status != fw_status::done)
            __fw_record_abort(rec);
        break;
    }
out:
    mutex_unlock(&fw_lock);
    return written;
}

static ssize_t fw_data_read(file *, kobject *kobj, bin_attribute *, char *buffer, loff_t offset, size_t count)
{
    fw_sysfs_device *fsd = to_fw_sysfs(kobj_to_dev(kobj));
    ssize_t ret;
    mutex_lock(&fw_lock);
    fw_load_record *rec = fsd->rec;
    if (!rec || rec->status == fw_status::done) {
        ret = -ENODEV;
    } else if (offset < 0 || (size_t)offset >= rec->size) {
        ret = 0;
    } else {
        if (count > rec->size - (size_t)offset)
            count = rec->size - (size_t)offset;
        if (!rec->is_paged) {
            memcpy(buffer, static_cast<u8 *>(rec->data) + offset, count);
        } else {
            size_t done = 0;
            while (done < count) {
                size_t pos = (size_t)offset + done;
                size_t in_page = pos & (PAGE_SIZE - 1);
                size_t n = PAGE_SIZE - in_page < count - done ? PAGE_SIZE - in_page : count - done;
                memcpy(buffer + done, static_cast<u8 *>(page_address(rec->pages[pos >> PAGE_SHIFT])) + in_page, n);
                done += n;
            }
        }
        ret = (ssize_t)count;
    }
    mutex_unlock(&fw_lock);
    return ret;
}

static ssize_t fw_data_write(file *, kobject *kobj, bin_attribute *, char *buffer, loff_t offset, size_t count)
{
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    fw_sysfs_device *fsd = to_fw_sysfs(kobj_to_dev(kobj));
    ssize_t ret = (ssize_t)count;
    mutex_lock(&fw_lock);
    fw_load_record *rec = fsd->rec;
    if (!rec || rec->status == fw_status::done) {
        ret = -ENODEV;
        goto out;
    }
    // Keeps the size and page count inside what an int-sized record holds.
    if (offset < 0 || (u64)offset + count > 0x7fffffffu) {
        ret = -EINVAL;
        goto out;
    }
    if (!rec->is_paged) {
        if ((size_t)offset + count > rec->allocated_size) {
            ret = -ENOMEM;
            goto out;
        }
        memcpy(static_cast<u8 *>(rec->data) + offset, buffer, count);
    } else {
        int err = fw_grow_pages(rec, (int)(((size_t)offset + count + PAGE_SIZE - 1) >> PAGE_SHIFT));
        if (err) {
            __fw_record_abort(rec);
            ret = err;
            goto out;
        }
        size_t done = 0;
        while (done < count) {
            size_t pos = (size_t)offset + done;
            size_t in_page = pos & (PAGE_SIZE - 1);
            size_t n = PAGE_SIZE - in_page < count - done ? PAGE_SIZE - in_page : count - done;
            memcpy(static_cast<u8 *>(page_address(rec->pages[pos >> PAGE_SHIFT])) + in_page, buffer + done, n);
            done += n;
        }
    }
    if ((size_t)offset + count > rec->size)
        rec->size = (size_t)offset + count;
out:
    mutex_unlock(&fw_lock);
    return ret;
}

static dev_attribute dev_attr_loading = {{"loading", 0644}, firmware_loading_show, firmware_loading_store};
static attribute *fw_dev_attrs[] = {&dev_attr_loading.attr, nullptr};
static bin_attribute firmware_attr_data = {{"data", 0644}, 0, nullptr, fw_data_read, fw_data_write};
static bin_attribute *fw_dev_bin_attrs[] = {&firmware_attr_data, nullptr};
static const attribute_group fw_dev_attr_group = {nullptr, nullptr, nullptr, fw_dev_attrs, fw_dev_bin_attrs};
static const attribute_group *fw_dev_attr_groups[] = {&fw_dev_attr_group, nullptr};

static int fw_load_sysfs_fallback(fw_sysfs_device *fsd, long timeout)
{
    fw_load_record *rec = fsd->rec;
    device *f_dev = &fsd->dev;
    if (!rec->data)
        rec->is_paged = true;
    f_dev->kobj.uevent_suppress = 1;
    int ret = device_add(f_dev);
    if (ret) {
        dev_err(f_dev, "%s: device_register failed\n", "fw_load_sysfs_fallback");
        return ret;
    }
    mutex_lock(&fw_lock);
    if (rec->status == fw_status::aborted) {
        mutex_unlock(&fw_lock);
        ret = -EINTR;
        goto out;
    }
    list_add(&rec->pending_list, &fw_pending_list);
    mutex_unlock(&fw_lock);
    if (rec->opt_flags & FW_OPT_UEVENT) {
        rec->need_uevent = true;
        f_dev->kobj.uevent_suppress = 0;
        (void)kobject_uevent(&f_dev->kobj, KOBJ_ADD);
    } else {
        timeout = FW_NO_TIME_LIMIT;
    }
    {
        long left = wait_for_completion_killable_timeout(&rec->completion, (unsigned long)timeout);
        mutex_lock(&fw_lock);
        if (left == 0)
            ret = -ETIMEDOUT;
        else if (left < 0)
            ret = (int)left;
        else if (rec->status == fw_status::aborted)
            ret = -ENOENT;
        else
            ret = 0;
        if (ret < 0 && ret != -ENOENT)
            __fw_record_abort(rec);
        if (rec->status == fw_status::aborted) {
            if (ret == -ERESTARTSYS)
                ret = -EINTR;
        } else if (rec->is_paged && !rec->data) {
            ret = -ENOMEM;
        }
        mutex_unlock(&fw_lock);
    }
out:
    device_del(f_dev);
    return ret;
}

int fw_sysfs_fallback(firmware_image *fw, const char *name, device *dev, u32 opt, int ret)
{
    if (READ_ONCE(fw_fallback_config.ignore_sysfs_fallback)) {
        pr_info_once("Ignoring firmware sysfs fallback due to sysctl knob\n");
        return ret;
    }
    if (opt & FW_OPT_NOFALLBACK_SYSFS)
        return ret;
    if (!READ_ONCE(fw_fallback_config.force_sysfs_fallback) && !(opt & FW_OPT_USERHELPER))
        return ret;
    if (!(opt & FW_OPT_NO_WARN))
        dev_warn(dev, "Falling back to sysfs fallback for: %s\n", name);

    int secs = READ_ONCE(fw_fallback_config.loading_timeout);
    long timeout = secs > 0 ? (long)secs * FW_TICKS_PER_SECOND : FW_NO_TIME_LIMIT;
    if (opt & FW_OPT_NOWAIT) {
        timeout = usermodehelper_read_lock_wait(timeout);
        if (!timeout)
            return -EBUSY;
    } else {
        int err = usermodehelper_read_trylock();
        if (err) {
            WARN_ON(err);
            dev_err(dev, "firmware: %s will not be loaded\n", name);
            return err;
        }
    }

    auto *fsd = static_cast<fw_sysfs_device *>(kzalloc(sizeof(fw_sysfs_device), GFP_KERNEL));
    if (!fsd) {
        ret = -ENOMEM;
        goto unlock;
    }
    fsd->nowait = opt & FW_OPT_NOWAIT;
    fsd->fw = fw;
    device_initialize(&fsd->dev);
    if (dev_set_name(&fsd->dev, "%s", name)) {
        put_device(&fsd->dev);
        ret = -ENOMEM;
        goto unlock;
    }
    fsd->dev.parent = dev;
    fsd->dev.class_ = &firmware_class;
    fsd->dev.groups = fw_dev_attr_groups;
    fsd->rec = fw->priv;
    ret = fw_load_sysfs_fallback(fsd, timeout);
    put_device(&fsd->dev);
    if (!ret)
        ret = fw_assign(fw);
unlock:
    usermodehelper_read_unlock();
    return ret;
}

void fw_kill_pending_requests(bool only_without_uevent)
{
    mutex_lock(&fw_lock);
    fw_load_record *rec, *next;
    list_for_each_entry_safe(rec, next, &fw_pending_list, pending_list) {
        if (only_without_uevent && rec->need_uevent)
            continue;
        if (rec->status != fw_status::done)
            __fw_record_abort(rec);
    }
    mutex_unlock(&fw_lock);
}

static int fw_shutdown_notify(notifier_entry *, unsigned long, void *)
{
    fw_kill_pending_requests(false);
    return NOTIFY_DONE;
}

static notifier_entry fw_shutdown_nb = {fw_shutdown_notify, nullptr, 0};

static int __init firmware_class_init()
{
    (void)register_reboot_notifier(&fw_shutdown_nb);
    return class_register(&firmware_class);
}
fs_startup_call(firmware_class_init);

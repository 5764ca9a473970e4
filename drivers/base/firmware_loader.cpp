// The firmware loader: built-in images, loads shared between requests of
// one name, and the direct read from the search directories. Names are
// checked before they become paths, so a driver-supplied name never leaves
// the search directory.
#include <morvu/firmware.h>
#include "firmware_internal.h"
#include <morvu/firmware_name.h>
#include <morvu/completion.h>
#include <morvu/cred.h>
#include <morvu/device.h>
#include <morvu/errno.h>
#include <morvu/list.h>
#include <morvu/module.h>
#include <morvu/moduleparam.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/remap_range.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/utsname.h>
#include <morvu/workqueue.h>
#include <morvu/mm_util.h>

constexpr size_t FW_PATH_MAX = 4096;

// Shared records, newest first.
static LIST_HEAD(fw_cache_list);
// Statuses and the hand-over of a record to images.
DEFINE_MUTEX(fw_lock);

static constinit char fw_path_para[256];
static const kparam_string_buf fw_path_para_buf = {sizeof(fw_path_para), fw_path_para};
static const char __kparam_str_fw_path[] = "firmware_class.path";
__attribute__((used, section("__param"), aligned(4))) static const kparam_record __kparam_fw_path = {
    __kparam_str_fw_path, nullptr, &param_ops_string, 0644, -1, 0, const_cast<kparam_string_buf *>(&fw_path_para_buf)};

// The table of images linked into the kernel: empty in this system.
struct builtin_fw {
    const char *name;
    const void *data;
    unsigned long size;
};
static constexpr builtin_fw builtin_firmware_table[] = {{nullptr, nullptr, 0}};

static bool fw_get_builtin(firmware_image *fw, const char *name, void *buf, size_t size)
{
    for (const builtin_fw &b : builtin_firmware_table) {
        if (!b.name || strcmp(b.name, name) != 0)
            continue;
        if (buf) {
            if (b.size > size)
                return false;
            memcpy(buf, b.data, b.size);
        }
        fw->size = (u32)b.size;
        fw->data = static_cast<const u8 *>(buf ? buf : b.data);
        return true;
    }
    return false;
}

void __fw_record_abort(fw_load_record *rec)
{
    if (rec->status == fw_status::aborted)
        return;
    rec->status = fw_status::aborted;
    list_del_init(&rec->pending_list);
    complete_all(&rec->completion);
}

static void fw_record_abort(fw_load_record *rec)
{
    mutex_lock(&fw_lock);
    __fw_record_abort(rec);
    mutex_unlock(&fw_lock);
}

static void fw_record_put(fw_load_record *rec)
{
    if (!refcount_dec_and_test(&rec->ref))
        return;
    mutex_lock(&fw_lock);
    if (!(rec->opt_flags & FW_OPT_NOCACHE))
        list_del(&rec->list);
    mutex_unlock(&fw_lock);
    if (rec->is_paged)
        fw_free_pages(rec);
    else if (!rec->allocated_size)
        kvfree(rec->data);
    kfree(rec->name);
    kfree(rec);
}

// 1: a new record to load; 0: a shared record already loaded; negative: error.
static int fw_lookup_or_create(firmware_image *fw, const char *name, void *buf, size_t size, size_t offset,
                               u32 opt)
{
    if (fw_request_may_share(opt)) {
        mutex_lock(&fw_lock);
        fw_load_record *rec;
        list_for_each_entry(rec, &fw_cache_list, list) {
            if (strcmp(rec->name, name) != 0 || !refcount_inc_not_zero(&rec->ref))
                continue;
            mutex_unlock(&fw_lock);
            fw->priv = rec;
            int err = wait_for_completion_killable(&rec->completion);
            if (err)
                return err;
            mutex_lock(&fw_lock);
            err = (rec->status == fw_status::aborted || !rec->size) ? -ENOENT : 0;
            if (!err) {
                fw->size = (u32)rec->size;
                fw->data = static_cast<const u8 *>(rec->data);
            }
            mutex_unlock(&fw_lock);
            return err;
        }
        mutex_unlock(&fw_lock);
    }
    int err = fw_request_args_check(buf, offset, opt);
    if (err)
        return err;
    auto *rec = static_cast<fw_load_record *>(kzalloc(sizeof(fw_load_record), GFP_ATOMIC));
    if (!rec)
        return -ENOMEM;
    rec->name = kstrdup(name, GFP_ATOMIC);
    if (!rec->name) {
        kfree(rec);
        return -ENOMEM;
    }
    refcount_set(&rec->ref, 1);
    init_completion(&rec->completion);
    rec->status = fw_status::unknown;
    rec->data = buf;
    rec->allocated_size = buf ? size : 0;
    rec->offset = offset;
    rec->opt_flags = opt;
    INIT_LIST_HEAD(&rec->list);
    INIT_LIST_HEAD(&rec->pending_list);
    if (!(opt & FW_OPT_NOCACHE)) {
        mutex_lock(&fw_lock);
        list_add(&rec->list, &fw_cache_list);
        mutex_unlock(&fw_lock);
    }
    fw->priv = rec;
    return 1;
}

// Reads the file along the search directories: 0, or the last error
// (-ENOENT when no directory had it).
static int fw_get_filesystem_firmware(device *dev, fw_load_record *rec)
{
    char *path = static_cast<char *>(kmalloc(FW_PATH_MAX, GFP_KERNEL));
    if (!path)
        return -ENOMEM;
    char updates_release[96], release[96];
    snprintf(updates_release, sizeof updates_release, "/lib/firmware/updates/%s", init_uts_ns.name.release);
    snprintf(release, sizeof release, "/lib/firmware/%s", init_uts_ns.name.release);
    const char *const dirs[] = {fw_path_para, updates_release, "/lib/firmware/updates", release, "/lib/firmware"};
    int rc = -ENOENT;
    for (const char *dir : dirs) {
        if (!dir[0])
            continue;
        rc = fw_path_build(path, FW_PATH_MAX, dir, rec->name, nullptr);
        if (rc)
            break;
        rec->size = 0;
        void *buf = rec->data;
        // A slice is read into the caller's buffer: the reader wants the
        // file's size then, so that a short slice is not an error.
        size_t file_size = 0;
        const bool partial = (rec->opt_flags & FW_OPT_PARTIAL) && buf;
        ssize_t n = kernel_read_file_from_path_initns(path, (loff_t)rec->offset, &buf,
                                                      rec->allocated_size ? rec->allocated_size : 0x7fffffff,
                                                      partial ? &file_size : nullptr, kernel_read_file_id::firmware);
        if (n < 0) {
            rc = (int)n;
            if (rc != -ENOENT)
                dev_warn(dev, "loading %s failed with error %d\n", path, rc);
            continue;
        }
        if (!rec->data)
            rec->data = buf;
        rec->size = (size_t)n;
        mutex_lock(&fw_lock);
        rec->status = fw_status::done;
        list_del_init(&rec->pending_list);
        complete_all(&rec->completion);
        mutex_unlock(&fw_lock);
        rc = 0;
        break;
    }
    kfree(path);
    return rc;
}

int fw_assign(firmware_image *fw)
{
    fw_load_record *rec = fw->priv;
    mutex_lock(&fw_lock);
    int err = (!rec->size || rec->status == fw_status::aborted) ? -ENOENT : 0;
    if (!err) {
        fw->size = (u32)rec->size;
        fw->data = static_cast<const u8 *>(rec->data);
    }
    mutex_unlock(&fw_lock);
    return err;
}

static void free_image(firmware_image *fw)
{
    if (fw->priv)
        fw_record_put(fw->priv);
    kfree(fw);
}

static int fw_request(const firmware_image **out, const char *name, device *dev, void *buf, size_t size,
                      size_t offset, u32 opt)
{
    if (!out)
        return -EINVAL;
    if (!name || !*name) {
        *out = nullptr;
        return -EINVAL;
    }
    // A name that would leave the search directories is refused outright.
    if (fw_name_check(name)) {
        *out = nullptr;
        return -EINVAL;
    }
    auto *fw = static_cast<firmware_image *>(kzalloc(sizeof(firmware_image), GFP_KERNEL));
    if (!fw) {
        dev_err(dev, "%s: kmalloc(struct firmware) failed\n", "_request_firmware_prepare");
        *out = nullptr;
        return -ENOMEM;
    }
    if (fw_get_builtin(fw, name, buf, size)) {
        *out = fw;
        return 0;
    }
    int ret = fw_lookup_or_create(fw, name, buf, size, offset, opt);
    if (ret <= 0) {
        if (ret < 0) {
            free_image(fw);
            fw = nullptr;
        }
        *out = fw;
        return ret;
    }
    credentials *kcred = prepare_kernel_cred(nullptr);
    if (!kcred) {
        ret = -ENOMEM;
    } else {
        const credentials *old = override_creds(kcred);
        ret = fw_get_filesystem_firmware(dev, fw->priv);
        revert_creds(old);
        put_cred(kcred);
    }
    if (ret) {
        if (!(opt & FW_OPT_NO_WARN))
            dev_warn(dev, "Direct firmware load for %s failed with error %d\n", name, ret);
        if (fw_request_may_fall_back(opt))
            ret = fw_sysfs_fallback(fw, name, dev, opt, ret);
    } else {
        ret = fw_assign(fw);
    }
    if (ret < 0) {
        fw_record_abort(fw->priv);
        free_image(fw);
        fw = nullptr;
    }
    *out = fw;
    return ret;
}

int request_firmware(const firmware_image **fw, const char *name, device *dev)
{
    return fw_request(fw, name, dev, nullptr, 0, 0, FW_OPT_UEVENT);
}

int firmware_request_nowarn(const firmware_image **fw, const char *name, device *dev)
{
    return fw_request(fw, name, dev, nullptr, 0, 0, FW_OPT_UEVENT | FW_OPT_NO_WARN);
}

int request_firmware_direct(const firmware_image **fw, const char *name, device *dev)
{
    return fw_request(fw, name, dev, nullptr, 0, 0, FW_OPT_UEVENT | FW_OPT_NO_WARN | FW_OPT_NOFALLBACK_SYSFS);
}

int request_firmware_into_buf(const firmware_image **fw, const char *name, device *dev, void *buf, size_t size)
{
    if (!buf)
        return -ENOMEM;
    return fw_request(fw, name, dev, buf, size, 0, FW_OPT_UEVENT | FW_OPT_NOCACHE);
}

int request_partial_firmware_into_buf(const firmware_image **fw, const char *name, device *dev, void *buf,
                                      size_t size, size_t offset)
{
    return fw_request(fw, name, dev, buf, size, offset, FW_OPT_UEVENT | FW_OPT_NOCACHE | FW_OPT_PARTIAL);
}

void release_firmware(const firmware_image *fw)
{
    if (fw)
        free_image(const_cast<firmware_image *>(fw));
}

int firmware_request_cache(device *, const char *)
{
    mutex_lock(&fw_lock);
    mutex_unlock(&fw_lock);
    return 0;
}

struct firmware_work {
    work_item work;
    module *owner;
    const char *name;
    device *dev;
    void *context;
    void (*cont)(const firmware_image *fw, void *context);
    u32 opt_flags;
};

static void fw_request_work(work_item *work)
{
    auto *fw_work = container_of(work, firmware_work, work);
    const firmware_image *fw = nullptr;
    (void)fw_request(&fw, fw_work->name, fw_work->dev, nullptr, 0, 0, fw_work->opt_flags);
    fw_work->cont(fw, fw_work->context);
    put_device(fw_work->dev);
    module_put(fw_work->owner);
    kfree(fw_work->name);
    kfree(fw_work);
}

int request_firmware_nowait(module *owner, bool uevent, const char *name, device *dev, gfp_t gfp, void *context,
                            void (*cont)(const firmware_image *fw, void *context))
{
    auto *fw_work = static_cast<firmware_work *>(kzalloc(sizeof(firmware_work), gfp));
    if (!fw_work)
        return -ENOMEM;
    fw_work->name = kstrdup(name, gfp);
    if (!fw_work->name) {
        kfree(fw_work);
        return -ENOMEM;
    }
    fw_work->owner = owner;
    fw_work->dev = dev;
    fw_work->context = context;
    fw_work->cont = cont;
    fw_work->opt_flags = FW_OPT_NOWAIT | (uevent ? FW_OPT_UEVENT : FW_OPT_USERHELPER);
    if (!try_module_get(owner)) {
        kfree(fw_work->name);
        kfree(fw_work);
        return -EFAULT;
    }
    get_device(fw_work->dev);
    INIT_WORK(&fw_work->work, fw_request_work);
    queue_work(system_wq, &fw_work->work);
    return 0;
}

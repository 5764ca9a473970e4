// The UBI device table with its references, volume events, the sysfs view
// of a device, attaching and detaching MTD devices, the "ubi.mtd" boot
// parameter and the start-up that attaches the devices it names (or the
// partition called "ubi" or "data" when it names none).
#include "ubi.h"
#include <uapi/mtd/ubi-user.h>
#include <morvu/err.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>
#include <morvu/kthread.h>
#include <morvu/sched.h>
#include <morvu/miscdevice.h>
#include <morvu/moduleparam.h>
#include <morvu/kstrtox.h>
#include <morvu/init.h>
#include <morvu/sysfs.h>
#include <morvu/namei.h>
#include <morvu/path.h>
#include <morvu/stat.h>
#include <morvu/file_stat.h>
#include <morvu/kernel.h>
#include <morvu/ctype.h>
#include <morvu/sprintf.h>

// Keeps the table of attached UBI devices and takes each one through its life. ubi_start registers
// the class, control node and slab cache, attaches the named or discovered MTD devices, then
// starts the block disks. ubi_attach_mtd works out the geometry, scans the flash, adds the
// character devices, starts the background thread and then publishes the device in the table.
// ubi_detach_mtd_dev clears the slot first and tears down after that. Users hold a device through
// two counts, one that makes a detach answer busy and one that keeps the memory.
constinit ubi_device *ubi_devices_table[UBI_MAX_DEVICES] = {};
DEFINE_MUTEX(ubi_devices_mutex);
constinit kmem_cache *ubi_wl_entry_slab = nullptr;
BLOCKING_NOTIFIER_HEAD(ubi_volume_notifiers);
// Filled by ubi_mtd_param_set while parameters are parsed, and read by ubi_start.
constinit ubi_attach_param ubi_attach_params[UBI_MAX_DEVICES] = {};
constinit int ubi_attach_param_count = 0;

// ---- References ----

ubi_device *ubi_get_device(int ubi_num)
{
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return nullptr;
    ubi_device *ubi = ubi_devices_table[ubi_num];
    if (ubi) {
        ubi_assert(ubi->device_refs >= 0);
        // Two counts move together: device_refs is what a detach looks at, and the device object's
        // count is what keeps the record allocated.
        ubi->device_refs++;
        get_device(&ubi->device_obj);
    }
    return ubi;
}

void ubi_device_put(ubi_device *ubi)
{
    ubi->device_refs--;
    // Comes last, because dropping the object's count may free ubi.
    put_device(&ubi->device_obj);
}

// Finds the device whose character devices have this major and takes a reference on it, which the
// caller drops with ubi_device_put.
ubi_device *ubi_get_by_major(int major)
{
    for (ubi_device *ubi : ubi_devices_table)
        if (ubi && (int)MAJOR(ubi->char_dev.dev) == major)
            return ubi_get_device(ubi->ubi_num);
    return nullptr;
}

// Same search without a reference: the number is just a hint, and the device may be gone when it
// is used.
int ubi_num_of_major(int major)
{
    for (const ubi_device *ubi : ubi_devices_table)
        if (ubi && (int)MAJOR(ubi->char_dev.dev) == major)
            return ubi->ubi_num;
    return -ENODEV;
}

// ---- Volume events ----

int ubi_volume_event_send(ubi_device *ubi, ubi_volume *vol, int ntype)
{
    // Lives on this stack while the listeners run, so a listener that needs the data later must
    // copy it.
    ubi_volume_event ev;
    ubi_do_get_device_info(ubi, &ev.dev_info);
    ubi_do_get_volume_info(ubi, vol, &ev.vol_info);
    return blocking_notifier_call_chain(&ubi_volume_notifiers, (unsigned long)ntype, &ev);
}

// Sends one event per user volume, to nb alone if given, otherwise to the whole chain, and returns
// how many were sent.
int ubi_device_announce_volumes(ubi_device *ubi, int ntype, notifier_entry *nb)
{
    ubi_volume_event ev;
    int count = 0;
    ubi_do_get_device_info(ubi, &ev.dev_info);
    // Keeps the volume slots from changing during the walk. Listeners run with it held and so must
    // not take device_mutex of this device themselves.
    mutex_lock(&ubi->device_mutex);
    for (int i = 0; i < ubi->table_slots; i++) {
        ubi_volume *vol = ubi->volume_slots[i];
        if (!vol)
            continue;
        ubi_do_get_volume_info(ubi, vol, &ev.vol_info);
        if (nb)
            nb->notifier_call(nb, (unsigned long)ntype, &ev);
        else
            blocking_notifier_call_chain(&ubi_volume_notifiers, (unsigned long)ntype, &ev);
        count++;
    }
    mutex_unlock(&ubi->device_mutex);
    return count;
}

int ubi_announce_all_volumes(notifier_entry *nb)
{
    int count = 0;
    // Each device is held just for its own round, and empty slots are skipped.
    for (int i = 0; i < UBI_MAX_DEVICES; i++) {
        ubi_device *ubi = ubi_get_device(i);
        if (!ubi)
            continue;
        count += ubi_device_announce_volumes(ubi, UBI_EVT_VOL_ADD, nb);
        ubi_device_put(ubi);
    }
    return count;
}

// ---- Sysfs ----

static ssize_t version_show(device_class *, class_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", 1); }
static constinit class_attribute ubi_version_attr = {{"version", 0444}, version_show, nullptr};
static constinit attribute *ubi_class_attrs[] = {&ubi_version_attr.attr, nullptr};
static constinit const attribute_group ubi_class_group = {nullptr, nullptr, nullptr, ubi_class_attrs, nullptr};
static constinit const attribute_group *ubi_class_groups[] = {&ubi_class_group, nullptr};

constinit device_class ubi_class = {
    .name = "ubi",
    .class_groups = ubi_class_groups,
};

// Declared ahead because the attributes below name it, while its body compares against those same
// attributes.
static ssize_t dev_attribute_show(device *dev, dev_attribute *attr, char *buf);

#define UBI_DEV_ATTR(n) static constinit dev_attribute dev_attr_##n = {{#n, 0444}, dev_attribute_show, nullptr};
UBI_DEV_ATTR(eraseblock_size)
UBI_DEV_ATTR(avail_eraseblocks)
UBI_DEV_ATTR(total_eraseblocks)
UBI_DEV_ATTR(volumes_count)
UBI_DEV_ATTR(max_ec)
UBI_DEV_ATTR(reserved_for_bad)
UBI_DEV_ATTR(bad_peb_count)
UBI_DEV_ATTR(max_vol_count)
UBI_DEV_ATTR(min_io_size)
UBI_DEV_ATTR(bgt_enabled)
UBI_DEV_ATTR(mtd_num)
UBI_DEV_ATTR(ro_mode)
#undef UBI_DEV_ATTR

static constinit attribute *ubi_dev_attrs[] = {
    &dev_attr_eraseblock_size.attr,  &dev_attr_avail_eraseblocks.attr, &dev_attr_total_eraseblocks.attr,
    &dev_attr_volumes_count.attr,    &dev_attr_max_ec.attr,            &dev_attr_reserved_for_bad.attr,
    &dev_attr_bad_peb_count.attr,    &dev_attr_max_vol_count.attr,     &dev_attr_min_io_size.attr,
    &dev_attr_bgt_enabled.attr,      &dev_attr_mtd_num.attr,           &dev_attr_ro_mode.attr,
    nullptr,
};
// Catches an attribute that was defined but not listed, or the other way round: twelve entries and
// the null that ends the list.
static_assert(ARRAY_SIZE(ubi_dev_attrs) == 12 + 1);
static constinit const attribute_group ubi_dev_group = {nullptr, nullptr, nullptr, ubi_dev_attrs, nullptr};
static constinit const attribute_group *ubi_dev_groups[] = {&ubi_dev_group, nullptr};

// One function serves every attribute and tells them apart by address. A device that is not in the
// table, as during attach or after its slot was cleared, answers -ENODEV.
static ssize_t dev_attribute_show(device *dev, dev_attribute *attr, char *buf)
{
    ubi_device *ubi = container_of(dev, ubi_device, device_obj);
    // Held so a detach cannot free the record under the read.
    if (!ubi_get_device(ubi->ubi_num))
        return -ENODEV;
    int v;
    if (attr == &dev_attr_eraseblock_size)
        v = ubi->leb_bytes;
    else if (attr == &dev_attr_avail_eraseblocks)
        v = ubi->available_pebs;
    else if (attr == &dev_attr_total_eraseblocks)
        v = ubi->good_peb_count;
    else if (attr == &dev_attr_volumes_count)
        v = ubi->volume_count - UBI_INT_VOL_COUNT;
    else if (attr == &dev_attr_max_ec)
        v = ubi->max_ec;
    else if (attr == &dev_attr_reserved_for_bad)
        v = ubi->bad_reserve_pebs;
    else if (attr == &dev_attr_bad_peb_count)
        v = ubi->bad_peb_count;
    else if (attr == &dev_attr_max_vol_count)
        v = ubi->table_slots;
    else if (attr == &dev_attr_min_io_size)
        v = ubi->min_io_size;
    else if (attr == &dev_attr_bgt_enabled)
        v = ubi->bg_thread_enabled;
    else if (attr == &dev_attr_mtd_num)
        v = ubi->mtd->index;
    else if (attr == &dev_attr_ro_mode)
        v = ubi->ro_mode;
    else {
        ubi_device_put(ubi);
        return -EINVAL;
    }
    ubi_device_put(ubi);
    return sysfs_emit(buf, "%d\n", v);
}

// Runs when the last reference to the device object goes. It frees the record alone, so buffers
// and tables must have been freed before.
void ubi_device_release(device *dev)
{
    ubi_device *ubi = container_of(dev, ubi_device, device_obj);
    kfree(ubi);
}

// ---- Geometry ----

// The bad PEBs a device may collect: the whole chip's share, as the bad
// blocks need not be spread evenly over its partitions.
static int bad_peb_limit(const ubi_device *ubi, int max_beb_per1024)
{
    // For a partition this is the size of the whole chip. Needs peb_bytes to be set already.
    const u64 master_size = mtd_get_master(ubi->mtd)->size;
    const int p = (int)(master_size / (u64)ubi->peb_bytes);
    const int l = max_beb_per1024;
    // Computes p * l / 1024 in two parts, so that the product does not overflow an int on large
    // chips.
    int limit = (p / 1024) * l + ((p % 1024) * l) / 1024;
    // Rounds up when the division lost something. With p = 1000 and l = 20 the limit is first 19;
    // converted back that is 972, less than 1000, so it becomes 20. With p = 1024 it stays 20. l
    // must not be zero, which ubi_attach_mtd sees to.
    if ((limit / l) * 1024 + ((limit % l) * 1024) / l < p)
        limit++;
    return limit;
}

// Derives the flash layout from the MTD device and an optional VID header offset, and refuses
// geometry that UBI cannot work with. Nothing is allocated here, so a failure leaves nothing to
// undo. The steps build on each other: sizes first, then header positions, then the data offset
// and the LEB size.
int ubi_io_init(ubi_device *ubi, int max_beb_per1024)
{
    mtd_device *mtd = ubi->mtd;
    if (mtd->numeraseregions) {
        ubi_log_error(ubi, "multiple regions, not implemented");
        return -EINVAL;
    }
    if (ubi->vid_hdr_offset < 0)
        return -EINVAL;

    ubi->peb_bytes = (int)mtd->erasesize;
    ubi->peb_total = (int)(mtd->size / mtd->erasesize);
    ubi->flash_bytes = (s64)mtd->size;
    // Only a chip that can report bad blocks needs a limit for them; otherwise the record's zeroes
    // stand.
    if (mtd_get_master(mtd)->block_isbad_fn) {
        ubi->may_have_bad = 1;
        ubi->bad_peb_ceiling = bad_peb_limit(ubi, max_beb_per1024);
    }
    if (mtd->type == mtd_type_nor) {
        ubi_assert(mtd->writesize == 1);
        ubi->is_nor = 1;
    }

    ubi->min_io_size = (int)mtd->writesize;
    // Headers may be written in units smaller than a page. A 2048-byte page with a shift of 2
    // gives 512-byte sub-pages.
    ubi->subpage_size = (int)(mtd->writesize >> mtd->subpage_shift);
    // A power of two has a single bit set, so x & (x - 1) is zero: 2048 passes, 2112 leaves 2048
    // and is refused.
    if (ubi->min_io_size <= 0 || (ubi->min_io_size & (ubi->min_io_size - 1))) {
        ubi_log_error(ubi, "min. I/O unit (%d) is not power of 2", ubi->min_io_size);
        return -EINVAL;
    }
    ubi_assert(ubi->subpage_size > 0 && ubi->subpage_size <= ubi->min_io_size &&
               ubi->min_io_size % ubi->subpage_size == 0);

    ubi->max_write_bytes = (int)mtd->write_buffer_size;
    // The largest write must be a power of two and hold a whole number of minimal units, so that a
    // big write can be cut without leaving a partial unit.
    if (ubi->max_write_bytes < ubi->min_io_size || ubi->max_write_bytes % ubi->min_io_size ||
        (ubi->max_write_bytes & (ubi->max_write_bytes - 1))) {
        ubi_log_error(ubi, "bad write buffer size %d for %d min. I/O unit", ubi->max_write_bytes,
                      ubi->min_io_size);
        return -EINVAL;
    }

    // Space a header takes when written, a whole number of sub-pages. With 64-byte headers,
    // 512-byte sub-pages give 512 and one-byte NOR units give 64.
    ubi->ec_hdr_unit = ubi_round_up(UBI_EC_HDR_SIZE, ubi->subpage_size);
    ubi->vid_hdr_unit = ubi_round_up(UBI_VID_HDR_SIZE, ubi->subpage_size);
    // A given offset may lie inside a sub-page, but writes start on a sub-page boundary. With
    // 512-byte sub-pages, offset 1984 becomes a write at 1536 with the header 448 bytes into it.
    if (ubi->vid_hdr_offset) {
        ubi->vid_hdr_unit_offset = ubi_round_down(ubi->vid_hdr_offset, ubi->subpage_size);
        ubi->vid_hdr_shift = ubi->vid_hdr_offset - ubi->vid_hdr_unit_offset;
    } else {
        // By default the VID header goes into the first unit after the EC header, so writing one
        // does not touch the other's unit.
        ubi->vid_hdr_offset = ubi->vid_hdr_unit_offset = ubi->ec_hdr_unit;
        ubi->vid_hdr_shift = 0;
    }
    // The shifted header must end within its write unit. In the example above 448 + 64 = 512 just
    // fits, while offset 2000 gives 464 + 64 = 528 and is refused.
    if (ubi->vid_hdr_shift + UBI_VID_HDR_SIZE > ubi->vid_hdr_unit) {
        ubi_log_error(ubi,
                      "Invalid VID header offset %d, VID header shift(%d) + VID header size(%zu) > VID header "
                      "aligned size(%d).",
                      ubi->vid_hdr_offset, ubi->vid_hdr_shift, (size_t)UBI_VID_HDR_SIZE, ubi->vid_hdr_unit);
        return -EINVAL;
    }
    // Data starts at the next full page. With 2048-byte pages, a header at 512 ends at 576 and
    // data starts at 2048; a header at 2048 puts the data at 4096.
    ubi->leb_data_offset = ubi_round_up(ubi->vid_hdr_offset + UBI_VID_HDR_SIZE, ubi->min_io_size);
    if (ubi->vid_hdr_shift % 4) {
        ubi_log_error(ubi, "unaligned VID header shift %d", ubi->vid_hdr_shift);
        return -EINVAL;
    }
    // Catches a given offset that overlaps the EC header or lies so far into the PEB that hardly
    // any data would fit.
    if (ubi->vid_hdr_offset < UBI_EC_HDR_SIZE || ubi->leb_data_offset < ubi->vid_hdr_offset + UBI_VID_HDR_SIZE ||
        ubi->leb_data_offset > ubi->peb_bytes - UBI_VID_HDR_SIZE || ubi->leb_data_offset % ubi->min_io_size) {
        ubi_log_error(ubi, "bad VID header (%d) or data offsets (%d)", ubi->vid_hdr_offset, ubi->leb_data_offset);
        return -EINVAL;
    }
    // A tenth of the PEBs but at least 16: 1024 PEBs allow 102, while 100 PEBs allow 16.
    ubi->erroneous_limit = ubi->peb_total / 10 < 16 ? 16 : ubi->peb_total / 10;
    // Both headers would share one write unit, and the VID header could not be written later
    // without programming that unit a second time. The contents can still be read.
    if (ubi->vid_hdr_offset + UBI_VID_HDR_SIZE <= ubi->subpage_size) {
        ubi_log_warn(ubi, "EC and VID headers are in the same minimal I/O unit, switch to read-only mode");
        ubi->ro_mode = 1;
    }
    // What is left for data in each PEB: 131072 bytes with data at 2048 gives LEBs of 129024
    // bytes.
    ubi->leb_bytes = ubi->peb_bytes - ubi->leb_data_offset;
    if (!(mtd->flags & mtd_flag_writable)) {
        ubi_log_info(ubi, "MTD device %d is write-protected, attach in read-only mode", mtd->index);
        ubi->ro_mode = 1;
    }
    return 0;
}

// ---- Character devices of a device ----

void ubi_uif_teardown(ubi_device *ubi)
{
    // Volume nodes go before the device node, and the number range is given back last, when
    // nothing uses it any more.
    for (int i = 0; i < ubi->table_slots; i++)
        if (ubi->volume_slots[i])
            ubi_drop_volume_devices(ubi, ubi->volume_slots[i]);
    cdev_device_del(&ubi->char_dev, &ubi->device_obj);
    unregister_chrdev_region(ubi->char_dev.dev, (unsigned)ubi->table_slots + 1);
}

int ubi_uif_init(ubi_device *ubi)
{
    snprintf(ubi->device_name, sizeof(ubi->device_name), "ubi%d", ubi->ubi_num);
    dev_t dev;
    // One minor for the device itself and one for each possible user volume. The region gets a
    // major of its own, which is how ubi_get_by_major tells devices apart.
    int err = alloc_chrdev_region(&dev, 0, (unsigned)ubi->table_slots + 1, ubi->device_name);
    if (err) {
        ubi_log_error(ubi, "cannot register UBI character devices");
        return err;
    }
    ubi_assert(MINOR(dev) == 0);
    cdev_init(&ubi->char_dev, &ubi_dev_file_ops);
    ubi->device_obj.devt = dev;
    err = dev_set_name(&ubi->device_obj, "%s", ubi->device_name);
    // Makes the device visible to user space, so the record has to be fully set up apart from its
    // volumes' nodes.
    if (!err)
        err = cdev_device_add(&ubi->char_dev, &ubi->device_obj);
    if (err) {
        ubi_log_error(ubi, "cannot initialize UBI %s, error %d", ubi->device_name, err);
        unregister_chrdev_region(dev, (unsigned)ubi->table_slots + 1);
        return err;
    }
    for (int i = 0; i < ubi->table_slots; i++) {
        ubi_volume *vol = ubi->volume_slots[i];
        if (!vol)
            continue;
        err = ubi_add_volume_devices(ubi, vol);
        if (err) {
            // Volume i is freed; those after it have no devices yet.
            ubi_log_error(ubi, "cannot add volume %d", i);
            // Emptying the slot keeps the caller's later ubi_free_volume_records from freeing the
            // volume a second time.
            ubi->volume_slots[i] = nullptr;
            ubi->volume_count--;
            for (int j = 0; j < i; j++)
                if (ubi->volume_slots[j])
                    ubi_drop_volume_devices(ubi, ubi->volume_slots[j]);
            cdev_device_del(&ubi->char_dev, &ubi->device_obj);
            unregister_chrdev_region(dev, (unsigned)ubi->table_slots + 1);
            ubi_log_error(ubi, "cannot initialize UBI %s, error %d", ubi->device_name, err);
            return err;
        }
    }
    return 0;
}

// ---- Attach and detach ----

int ubi_autoresize_volume(ubi_device *ubi, int vol_id)
{
    // The flag stays set on flash, so a later writable attach can still do the resize.
    if (ubi->ro_mode) {
        ubi_log_warn(ubi, "skip auto-resize because of R/O mode");
        return 0;
    }
    ubi_volume *vol = ubi->volume_slots[vol_id];
    const int old = vol->reserved_pebs;
    // Cleared in the in-memory table first. Both branches below then write a record to flash,
    // which makes the resize happen once.
    ubi->volume_table[vol_id].record_flags &= (u8)~UBI_VTBL_FLAG_AUTORESIZE;
    if (ubi->available_pebs == 0) {
        // There is nothing to grow by, but the cleared flag still has to reach the flash. A copy
        // is passed, since the call updates the table entry itself.
        ubi_volume_table_record rec = ubi->volume_table[vol_id];
        const int err = ubi_change_vtbl_record(ubi, vol_id, &rec);
        if (err) {
            ubi_log_error(ubi, "cannot clean auto-resize flag for volume %d", vol_id);
            return err;
        }
    } else {
        // Built by hand rather than opened: this runs during attach, before the volume has any
        // node, so no other user can hold it.
        ubi_volume_desc desc = {vol, UBI_OPEN_EXCLUSIVE};
        // The volume takes every PEB that is still free.
        const int err = ubi_change_volume_size(&desc, vol->reserved_pebs + ubi->available_pebs);
        if (err) {
            ubi_log_error(ubi, "cannot auto-resize volume %d", vol_id);
            return err;
        }
    }
    ubi_log_info(ubi, "volume %d (\"%s\") re-sized from %d to %d LEBs", vol_id, vol->name, old,
                 vol->reserved_pebs);
    return 0;
}

// A zeroed record with its locks and its device object (whose release
// frees it), not yet attached.
ubi_device *ubi_alloc_device(mtd_device *mtd, int ubi_num, int vid_hdr_offset)
{
    auto *ubi = static_cast<ubi_device *>(kzalloc(sizeof(ubi_device), GFP_KERNEL));
    if (!ubi)
        return nullptr;
    // From here on the record must be given up with put_device and not kfree, because the object's
    // release frees it.
    device_initialize(&ubi->device_obj);
    ubi->device_obj.release = ubi_device_release;
    ubi->device_obj.class_ = &ubi_class;
    ubi->device_obj.groups = ubi_dev_groups;
    ubi->mtd = mtd;
    ubi->ubi_num = ubi_num;
    ubi->vid_hdr_offset = vid_hdr_offset;
    // Means that no volume asked for a resize. ubi_attach_mtd acts when the scan has put a volume
    // number here.
    ubi->autoresize_volume = -1;
    ubi->fastmap_off = 1;
    __mutex_init(&ubi->buf_mutex, "&ubi->buf_mutex");
    __mutex_init(&ubi->ckvol_mutex, "&ubi->ckvol_mutex");
    __mutex_init(&ubi->device_mutex, "&ubi->device_mutex");
    __init_rwsem(&ubi->fm_protect, "&ubi->fm_protect", nullptr);
    __init_rwsem(&ubi->fm_eba_sem, "&ubi->fm_eba_sem", nullptr);
    __mutex_init(&ubi->alc_mutex, "&ubi->alc_mutex");
    __mutex_init(&ubi->move_mutex, "&ubi->move_mutex");
    __init_rwsem(&ubi->work_sem, "&ubi->work_sem", nullptr);
    INIT_LIST_HEAD(&ubi->work_list);
    for (auto &l : ubi->wl_protect_queue)
        INIT_LIST_HEAD(&l);
    snprintf(ubi->device_name, sizeof(ubi->device_name), "ubi%d", ubi_num);
    return ubi;
}

// Attaches mtd and returns the new device number or a negative error. The callers here hold
// ubi_devices_mutex, which keeps the chosen slot free until it is filled. On success the device
// owns the caller's MTD reference and ubi_detach_mtd_dev drops it; on failure the caller still has
// to drop it.
int ubi_attach_mtd(mtd_device *mtd, int ubi_num, int vid_hdr_offset, int max_beb_per1024)
{
    // Zero selects the default, which also keeps bad_peb_limit from dividing by zero.
    if (max_beb_per1024 < 0 || max_beb_per1024 > 768)
        return -EINVAL;
    if (!max_beb_per1024)
        max_beb_per1024 = UBI_DEFAULT_BEB_PER1024;

    // Two UBI devices on one MTD device would overwrite each other's data, so the table is
    // searched for it first.
    for (const ubi_device *u : ubi_devices_table)
        if (u && u->mtd->index == mtd->index) {
            printk(KERN_ERR "ubi: mtd%d is already attached to ubi%d\n", mtd->index, u->ubi_num);
            return -EEXIST;
        }
    // An MTD device that is itself built from a UBI volume would stack UBI on UBI.
    if (mtd->type == mtd_type_ubi) {
        printk(KERN_ERR "ubi: refuse attaching mtd%d - it is already emulated on top of UBI\n", mtd->index);
        return -EINVAL;
    }
    if (mtd->type == mtd_type_mlc_nand && !(mtd->flags & mtd_flag_slc_emulation)) {
        printk(KERN_ERR "ubi: refuse attaching mtd%d - MLC NAND is not supported\n", mtd->index);
        return -EINVAL;
    }
    // ubi_io_init divides by the erase size.
    if (mtd->erasesize == 0) {
        printk(KERN_ERR "ubi: refuse attaching mtd%d - zero erasesize flash is not supported\n", mtd->index);
        return -EINVAL;
    }

    // Takes the lowest free number. If there is none, the loop ends with ubi_num equal to
    // UBI_MAX_DEVICES.
    if (ubi_num == UBI_DEV_NUM_AUTO) {
        for (ubi_num = 0; ubi_num < UBI_MAX_DEVICES; ubi_num++)
            if (!ubi_devices_table[ubi_num])
                break;
        if (ubi_num == UBI_MAX_DEVICES) {
            printk(KERN_ERR "ubi: only %d UBI devices may be created\n", UBI_MAX_DEVICES);
            return -ENFILE;
        }
    } else {
        if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
            return -EINVAL;
        if (ubi_devices_table[ubi_num]) {
            printk(KERN_ERR "ubi: ubi%i already exists\n", ubi_num);
            return -EEXIST;
        }
    }

    ubi_device *ubi = ubi_alloc_device(mtd, ubi_num, vid_hdr_offset);
    if (!ubi)
        return -ENOMEM;
    ubi_log_info(ubi, "attaching mtd%d", mtd->index);

    int err = ubi_io_init(ubi, max_beb_per1024);
    if (err)
        goto out_free;
    // Set ahead for the allocation below, whose failure carries no code of its own.
    err = -ENOMEM;
    ubi->peb_buffer = kvmalloc((size_t)ubi->peb_bytes, GFP_KERNEL);
    if (!ubi->peb_buffer)
        goto out_free;

    // Needs the geometry and the PEB buffer from above. The volume records and the counts used
    // from here on are in place once it succeeds.
    err = ubi_attach_scan(ubi);
    if (err) {
        ubi_log_error(ubi, "failed to attach mtd%d, error %d", mtd->index, err);
        goto out_free;
    }
    // Done before the nodes exist, so nobody can open the volume while its size changes.
    if (ubi->autoresize_volume != -1) {
        err = ubi_autoresize_volume(ubi, ubi->autoresize_volume);
        if (err)
            goto out_detach;
    }
    err = ubi_uif_init(ubi);
    // A failed ubi_uif_init has already removed what it added, so the unwinding starts below
    // out_uif.
    if (err)
        goto out_detach;
    err = ubi_debugfs_init_dev(ubi);
    if (err)
        goto out_uif;

    // The thread is created stopped and does nothing until it is woken further down, so the steps
    // in between need not reckon with it.
    ubi->bg_thread = kthread_create(ubi_bg_thread, ubi, "%s", ubi->bg_thread_name);
    if (IS_ERR(ubi->bg_thread)) {
        err = (int)PTR_ERR(ubi->bg_thread);
        ubi->bg_thread = nullptr;
        ubi_log_error(ubi, "cannot spawn \"%s\", error %d", ubi->bg_thread_name, err);
        goto out_debugfs;
    }

    ubi_log_info(ubi, "attached mtd%d (name \"%s\", size %llu MiB)", mtd->index, mtd->name,
                 (unsigned long long)(ubi->flash_bytes >> 20));
    ubi_log_info(ubi, "PEB size: %d bytes (%d KiB), LEB size: %d bytes", ubi->peb_bytes, ubi->peb_bytes >> 10,
                 ubi->leb_bytes);
    ubi_log_info(ubi, "min./max. I/O unit sizes: %d/%d, sub-page size %d", ubi->min_io_size,
                 ubi->max_write_bytes, ubi->subpage_size);
    ubi_log_info(ubi, "VID header offset: %d (aligned %d), data offset: %d", ubi->vid_hdr_offset,
                 ubi->vid_hdr_unit_offset, ubi->leb_data_offset);
    ubi_log_info(ubi, "good PEBs: %d, bad PEBs: %d, corrupted PEBs: %d", ubi->good_peb_count,
                 ubi->bad_peb_count, ubi->corrupt_peb_count);
    ubi_log_info(ubi, "user volume: %d, internal volumes: %d, max. volumes count: %d",
                 ubi->volume_count - UBI_INT_VOL_COUNT, UBI_INT_VOL_COUNT, ubi->table_slots);
    ubi_log_info(ubi, "max/mean erase counter: %d/%d, WL threshold: %d, image sequence number: %u", ubi->max_ec,
                 ubi->average_ec, WL_EC_GAP_MIN, (unsigned)ubi->image_seq);
    ubi_log_info(ubi, "available PEBs: %d, total reserved PEBs: %d, PEBs reserved for bad PEB handling: %d",
                 ubi->available_pebs, ubi->reserved_peb_total, ubi->bad_reserve_pebs);

    // Enabled before the wake-up, so that the thread finds the flag set when it first looks.
    ubi->bg_thread_enabled = 1;
    wake_up_process(ubi->bg_thread);
    // From here on ubi_get_device finds the device. The announcement follows, so that listeners
    // can open the volumes they are told about.
    ubi_devices_table[ubi_num] = ubi;
    (void)ubi_device_announce_volumes(ubi, UBI_EVT_VOL_ADD, nullptr);
    return ubi_num;

// Undoes the attach in reverse order, each label falling through to the next. The thread is the
// last thing that can fail, so there is never one to stop here.
out_debugfs:
    ubi_debugfs_exit_dev(ubi);
out_uif:
    ubi_uif_teardown(ubi);
out_detach:
    ubi_wl_teardown(ubi);
    ubi_free_volume_records(ubi);
    kvfree(ubi->volume_table);
out_free:
    kvfree(ubi->peb_buffer);
    // Drops the reference from device_initialize, and the release then frees ubi.
    put_device(&ubi->device_obj);
    return err;
}

// Detaches a device. Returns -EINVAL for a number without a device and -EBUSY while others hold
// it, unless force is set. With force the teardown goes on although users remain.
int ubi_detach_mtd_dev(int ubi_num, int force)
{
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return -EINVAL;
    ubi_device *ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -EINVAL;
    // The reference just taken served the lookup alone. Giving it back first leaves device_refs
    // counting other users, and the initial reference still keeps ubi alive.
    ubi->device_refs--;
    put_device(&ubi->device_obj);
    if (ubi->device_refs > 0) {
        if (!force)
            return -EBUSY;
        ubi_log_error(ubi, "%s reference count %d, destroy anyway", ubi->device_name, ubi->device_refs);
    }
    // Cleared before the announcement, so that no new reference can be taken while listeners let
    // go of their volumes.
    ubi_devices_table[ubi_num] = nullptr;

    (void)ubi_device_announce_volumes(ubi, UBI_EVT_VOL_REMOVE, nullptr);
    ubi_log_info(ubi, "detaching mtd%d", ubi->mtd->index);
    // Held across the teardown: the device object's release frees the record.
    get_device(&ubi->device_obj);
    // The thread works on the structures freed below, so it has to stop first.
    if (ubi->bg_thread)
        (void)kthread_stop(ubi->bg_thread);
    ubi->bg_thread = nullptr;
    ubi_debugfs_exit_dev(ubi);
    ubi_uif_teardown(ubi);
    ubi_wl_teardown(ubi);
    ubi_free_volume_records(ubi);
    kvfree(ubi->volume_table);
    ubi->volume_table = nullptr;
    kvfree(ubi->peb_buffer);
    ubi->peb_buffer = nullptr;
    ubi_log_info(ubi, "mtd%d is detached", ubi->mtd->index);
    // Gives back the MTD reference handed over at attach. The message above still reads the MTD
    // index and must stay before it.
    put_mtd_device(ubi->mtd);
    put_device(&ubi->device_obj);
    // The first put matches the get_device above, the second the count from device_initialize. ubi
    // must not be used after this.
    put_device(&ubi->device_obj);
    return 0;
}

// ---- The "ubi.mtd" parameter ----

// A byte count: a number (automatic base) and an optional K, M or G.
// -EINVAL for anything else, or for a result that does not fit an int.
int ubi_bytes_parse(const char *str)
{
    // Examples: "2048", "0x800" and "2K" all give 2048; "2k" and "2KiB" are refused because text
    // is left over. The suffix letters are upper case.
    const char *p = str;
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit((unsigned char)p[2])) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        // The leading zero is kept as a digit, so "0" alone parses to 0, and "010" gives 8.
        base = 8;
    }
    u64 v = 0;
    const char *digits = p;
    for (;; p++) {
        unsigned d;
        if (*p >= '0' && *p <= '9')
            d = (unsigned)(*p - '0');
        else if (*p >= 'a' && *p <= 'f')
            d = (unsigned)(*p - 'a' + 10);
        else if (*p >= 'A' && *p <= 'F')
            d = (unsigned)(*p - 'A' + 10);
        else
            break;
        // A digit too large for the base ends the number, so "09" stops at the 9 and is then
        // refused as leftover text.
        if (d >= base)
            break;
        // Stops accumulating once the value is far out of range, so a long run of digits cannot
        // wrap around to a small number. The remaining digits are still consumed.
        if (v < 0x100000000ull)
            v = v * base + d;
    }
    // Refuses an empty number, such as the middle of "name,,20", and a value already too large
    // before scaling.
    if (p == digits || v >= 0x7fffffffull)
        goto bad;
    switch (*p) {
    // Each case multiplies by 1024 and falls into the next, so G scales three times, M twice and K
    // once. The value is below 2^31 here, so the result fits in 64 bits.
    case 'G':
        v <<= 10;
        [[fallthrough]];
    case 'M':
        v <<= 10;
        [[fallthrough]];
    case 'K':
        v <<= 10;
        p++;
        break;
    default:
        break;
    }
    // A scaled count that no longer fits is refused like any bad count.
    if (*p || v > 0x7fffffffull)
        goto bad;
    return (int)v;
bad:
    printk(KERN_ERR "UBI error: incorrect bytes count: \"%s\"\n", str);
    return -EINVAL;
}

// Parses "name[,vid_hdr_offs[,max_beb_per1024[,ubi_num]]]" and stores it; ubi_start does the
// attaching. The name may also be an MTD number or a node's path.
int ubi_mtd_param_set(const char *val, const kparam_record *)
{
    constexpr int PARAM_LEN = 64;
    if (!val)
        return -EINVAL;
    if (ubi_attach_param_count == UBI_MAX_DEVICES) {
        printk(KERN_ERR "UBI error: too many parameters, max. is %d\n", UBI_MAX_DEVICES);
        return -EINVAL;
    }
    // Looks at no more than 64 characters, so a value of 63 is the longest that fits the buffer
    // with its terminator.
    const size_t len = strnlen(val, PARAM_LEN);
    if (len == PARAM_LEN) {
        printk(KERN_ERR "UBI error: parameter \"%s\" is too long, max. is %d\n", val, PARAM_LEN);
        return -EINVAL;
    }
    if (!len) {
        printk(KERN_WARNING "UBI warning: empty 'mtd=' parameter - ignored\n");
        return 0;
    }
    char buf[PARAM_LEN];
    memcpy(buf, val, len + 1);
    // Drops the newline that a value written with echo would carry.
    if (buf[len - 1] == '\n')
        buf[len - 1] = 0;

    char *tokens[4] = {};
    char *pbuf = buf;
    // strsep sets pbuf to null after the last token and then returns null, so tokens that were not
    // given stay null.
    for (int i = 0; i < 4; i++)
        tokens[i] = strsep(&pbuf, ",");
    // Text is left after the fourth comma. "ubi,2048,20,0" is the longest form accepted.
    if (pbuf) {
        printk(KERN_ERR "UBI error: too many arguments at \"%s\"\n", val);
        return -EINVAL;
    }

    ubi_attach_param *p = &ubi_attach_params[ubi_attach_param_count];
    // Built aside and copied when every token has parsed, so a bad value leaves the table and the
    // count as they were. Fields not given stay zero, which the attach code takes as the default.
    ubi_attach_param entry = {};
    (void)strscpy(entry.mtd_name, tokens[0], sizeof(entry.mtd_name));
    if (tokens[1]) {
        entry.vid_hdr_offs = ubi_bytes_parse(tokens[1]);
        if (entry.vid_hdr_offs < 0)
            return entry.vid_hdr_offs;
    }
    if (tokens[2]) {
        if (kstrtoint(tokens[2], 10, &entry.max_beb_per1024)) {
            printk(KERN_ERR "UBI error: bad value for max_beb_per1024 parameter: %s", tokens[2]);
            return -EINVAL;
        }
    }
    // Zero is a valid device number, so the automatic choice has to be set explicitly.
    entry.ubi_num = UBI_DEV_NUM_AUTO;
    if (tokens[3]) {
        if (kstrtoint(tokens[3], 10, &entry.ubi_num)) {
            printk(KERN_ERR "UBI error: bad value for ubi_num parameter: %s", tokens[3]);
            return -EINVAL;
        }
    }
    *p = entry;
    ubi_attach_param_count++;
    return 0;
}

static constexpr kparam_ops ubi_mtd_param_ops = {.flags = 0, .set = ubi_mtd_param_set, .get = nullptr,
                                                 .free = nullptr};
// The mode has no write bit, so the list cannot be changed through sysfs afterwards.
__kparam_define("ubi.", mtd, ubi_mtd_param_ops, nullptr, 0400, 0);

// ---- Start-up ----

mtd_device *ubi_open_mtd(const char *mtd_dev)
{
    int num;
    // A number wins over a name, so an MTD device called "3" cannot be reached by that name. Base
    // 0 accepts "0x3" as well.
    if (!kstrtoint(mtd_dev, 0, &num))
        return get_mtd_device(nullptr, num);
    mtd_device *mtd = get_mtd_device_nm(mtd_dev);
    // -ENODEV means that there is no device of that name, and the string is then tried as a path.
    // Other errors go to the caller as they are.
    if (!IS_ERR(mtd) || PTR_ERR(mtd) != -ENODEV)
        return mtd;

    path p;
    int err = kern_path(mtd_dev, walk_follow, &p);
    if (err)
        return ERR_PTR<mtd_device>(err);
    stat_record st;
    err = vfs_getattr(&p, &st, statx_basic_stats, 0);
    // Dropped before err is looked at, so that both outcomes release the path.
    path_put(&p);
    if (err)
        return ERR_PTR<mtd_device>(err);
    // Only the read-write node of an MTD device names it.
    if (!S_ISCHR(st.mode) || MAJOR(st.rdev) != mtd_char_major || MINOR(st.rdev) & 1)
        return ERR_PTR<mtd_device>(-EINVAL);
    // An MTD device has two minors, the even one for read-write and the odd one for read-only, so
    // minor 6 belongs to mtd3.
    return get_mtd_device(nullptr, (int)(MINOR(st.rdev) / 2));
}

static misc_device ubi_ctrl_cdev = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "ubi_ctrl",
    .fops = &ubi_ctrl_file_ops,
    .list = {nullptr, nullptr},
    .parent = nullptr,
    .this_device = nullptr,
    .groups = nullptr,
    .nodename = nullptr,
    .mode = 0,
};

// Used when no "ubi.mtd" value was given. The partition must already carry a UBI image: attaching
// an arbitrary one could end in it being formatted. Each early exit after a successful open drops
// the MTD reference.
static void auto_attach()
{
    mtd_device *mtd = ubi_open_mtd("ubi");
    if (IS_ERR(mtd))
        mtd = ubi_open_mtd("data");
    if (IS_ERR(mtd))
        return;

    loff_t offset = 0;
    if (mtd_get_master(mtd)->block_isbad_fn) {
        // The first good block is the one that has to carry the magic. An error from
        // mtd_block_isbad also ends the loop, and the read below then decides.
        while (mtd_block_isbad(mtd, offset) > 0) {
            offset += mtd->erasesize;
            if ((u64)offset >= mtd->size) {
                printk(KERN_ERR "UBI error: Failed to find a non-bad block on mtd%d\n", mtd->index);
                put_mtd_device(mtd);
                return;
            }
        }
    }
    u8 magic[4];
    size_t len = 0;
    const int err = mtd_read(mtd, offset, sizeof(magic), &len, magic);
    // -EUCLEAN reports bit flips that were corrected, so the data is good.
    if ((err && err != -EUCLEAN) || len != sizeof(magic)) {
        printk(KERN_ERR "UBI error: unable to read from mtd%d\n", mtd->index);
        put_mtd_device(mtd);
        return;
    }
    // An EC header starts with these four characters, and each PEB that UBI has formatted starts
    // with an EC header.
    if (memcmp(magic, "UBI#", 4)) {
        printk(KERN_ERR "UBI error: no valid UBI magic found inside mtd%d\n", mtd->index);
        put_mtd_device(mtd);
        return;
    }
    if (mtd->type != mtd_type_nor && mtd->type != mtd_type_nand && mtd->type != mtd_type_dataflash &&
        mtd->type != mtd_type_mlc_nand) {
        put_mtd_device(mtd);
        return;
    }
    mutex_lock(&ubi_devices_mutex);
    printk(KERN_NOTICE "UBI: auto-attach mtd%d\n", mtd->index);
    // Automatic number, default VID header offset and default bad block share.
    const int ret = ubi_attach_mtd(mtd, UBI_DEV_NUM_AUTO, 0, 0);
    mutex_unlock(&ubi_devices_mutex);
    if (ret < 0) {
        printk(KERN_ERR "UBI error: cannot attach mtd%d\n", mtd->index);
        put_mtd_device(mtd);
    }
}

// Sets up what attaching needs, then attaches. Failures in the set-up undo it and are returned,
// while a device that cannot be attached is just logged, so the others and the control node remain
// usable.
int ubi_start()
{
    if (ubi_attach_param_count > UBI_MAX_DEVICES) {
        printk(KERN_ERR "UBI error: too many MTD devices, maximum is %d\n", UBI_MAX_DEVICES);
        return -EINVAL;
    }
    int err = class_register(&ubi_class);
    if (err < 0)
        return err;
    err = misc_register(&ubi_ctrl_cdev);
    if (err) {
        printk(KERN_ERR "UBI error: cannot register device\n");
        goto out_class;
    }
    err = -ENOMEM;
    // Created before the first attach, so that wear-levelling entries can be allocated during the
    // scan.
    ubi_wl_entry_slab = kmem_cache_create("ubi_wl_entry_slab", sizeof(ubi_wl_entry), 0, 0, nullptr);
    if (!ubi_wl_entry_slab)
        goto out_misc;
    err = ubi_debugfs_init();
    if (err)
        goto out_slab;

    for (int i = 0; i < ubi_attach_param_count; i++) {
        const ubi_attach_param *p = &ubi_attach_params[i];
        // Scanning a large flash takes long, so other tasks get a chance to run between devices.
        cond_resched();
        mtd_device *mtd = ubi_open_mtd(p->mtd_name);
        if (IS_ERR(mtd)) {
            printk(KERN_ERR "UBI error: cannot open mtd %s, error %d\n", p->mtd_name, (int)PTR_ERR(mtd));
            continue;
        }
        mutex_lock(&ubi_devices_mutex);
        const int ret = ubi_attach_mtd(mtd, p->ubi_num, p->vid_hdr_offs, p->max_beb_per1024);
        mutex_unlock(&ubi_devices_mutex);
        if (ret < 0) {
            printk(KERN_ERR "UBI error: cannot attach mtd%d\n", mtd->index);
            // A failed attach leaves the MTD reference with the caller. After a success the device
            // keeps it.
            put_mtd_device(mtd);
        }
    }
    if (!ubi_attach_param_count)
        auto_attach();

    // Comes after attaching, because it opens volumes by name and number and finds just those that
    // are attached. A failure costs the disks but not UBI itself.
    err = ubiblock_start();
    if (err)
        printk(KERN_ERR "UBI error: block: cannot initialize, error %d\n", err);
    return 0;

// Reverse order of the set-up. Nothing has been attached when these labels are reached, so the
// slab cache has no entries in use.
out_slab:
    kmem_cache_destroy(ubi_wl_entry_slab);
    ubi_wl_entry_slab = nullptr;
out_misc:
    misc_deregister(&ubi_ctrl_cdev);
out_class:
    class_unregister(&ubi_class);
    printk(KERN_ERR "UBI error: cannot initialize UBI, error %d\n", err);
    return err;
}
// Runs late in start-up, when the MTD drivers have had their turn to register the devices looked
// up here.
late_startup_call(ubi_start);

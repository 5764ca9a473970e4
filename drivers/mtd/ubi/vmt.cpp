// Creating, removing, resizing and renaming the volumes of an attached
// UBI device, the device object and character device of each volume, and
// its sysfs attributes. Callers hold the device's device_mutex around the
// changes of the set of volumes.
#include "ubi.h"
#include <uapi/mtd/ubi-user.h>
#include <morvu/err.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>
#include <morvu/kernel.h>
#include <morvu/math64.h>
#include <morvu/bug.h>

static ssize_t vol_attribute_show(device *dev, dev_attribute *attr, char *buf);

#define UBI_VOL_ATTR(n) static constinit dev_attribute attr_vol_##n = {{#n, 0444}, vol_attribute_show, nullptr};
UBI_VOL_ATTR(reserved_ebs)
UBI_VOL_ATTR(type)
UBI_VOL_ATTR(name)
UBI_VOL_ATTR(corrupted)
UBI_VOL_ATTR(alignment)
UBI_VOL_ATTR(usable_eb_size)
UBI_VOL_ATTR(data_bytes)
UBI_VOL_ATTR(upd_marker)
#undef UBI_VOL_ATTR

static constinit attribute *volume_attrs[] = {
    &attr_vol_alignment.attr,   &attr_vol_corrupted.attr,    &attr_vol_data_bytes.attr,
    &attr_vol_name.attr,        &attr_vol_reserved_ebs.attr, &attr_vol_type.attr,
    &attr_vol_upd_marker.attr,  &attr_vol_usable_eb_size.attr, nullptr,
};
static_assert(ARRAY_SIZE(volume_attrs) == 8 + 1);
static constinit const attribute_group volume_group = {nullptr, nullptr, nullptr, volume_attrs, nullptr};
static constinit const attribute_group *volume_groups[] = {&volume_group, nullptr};

static ssize_t vol_attribute_show(device *dev, dev_attribute *attr, char *buf)
{
    ubi_volume *vol = container_of(dev, ubi_volume, device_obj);
    ubi_device *ubi = vol->ubi_dev;
    if (!ubi_get_device(ubi->ubi_num))
        return -ENODEV;
    if (ubi->volume_slots[vol->vol_id] != vol) {
        ubi_device_put(ubi);
        return -ENODEV;
    }
    // Counted as a holder so that a removal fails while the read runs.
    vol->open_count++;
    ssize_t ret;
    if (attr == &attr_vol_reserved_ebs)
        ret = sysfs_emit(buf, "%d\n", vol->reserved_pebs);
    else if (attr == &attr_vol_type)
        ret = sysfs_emit(buf, "%s\n", vol->vol_type == UBI_VOL_DYNAMIC ? "dynamic" : "static");
    else if (attr == &attr_vol_name)
        ret = sysfs_emit(buf, "%s\n", vol->name);
    else if (attr == &attr_vol_corrupted)
        ret = sysfs_emit(buf, "%d\n", vol->corrupted);
    else if (attr == &attr_vol_alignment)
        ret = sysfs_emit(buf, "%d\n", vol->alignment);
    else if (attr == &attr_vol_usable_eb_size)
        ret = sysfs_emit(buf, "%d\n", vol->usable_leb_size);
    else if (attr == &attr_vol_data_bytes)
        ret = sysfs_emit(buf, "%lld\n", (long long)vol->used_bytes);
    else if (attr == &attr_vol_upd_marker)
        ret = sysfs_emit(buf, "%d\n", vol->upd_marker);
    else
        ret = -EINVAL;
    vol->open_count--;
    ubi_device_put(ubi);
    return ret;
}

void ubi_volume_release(device *dev)
{
    ubi_volume *vol = container_of(dev, ubi_volume, device_obj);
    ubi_eba_table_destroy(vol->eba_tbl);
    kfree(vol);
}

static void volume_device_setup(ubi_device *ubi, ubi_volume *vol)
{
    device_initialize(&vol->device_obj);
    vol->device_obj.release = ubi_volume_release;
    vol->device_obj.parent = &ubi->device_obj;
    vol->device_obj.class_ = &ubi_class;
    vol->device_obj.groups = volume_groups;
    vol->device_obj.devt = MKDEV(MAJOR(ubi->char_dev.dev), (unsigned)vol->vol_id + 1);
    cdev_init(&vol->char_dev, &ubi_vol_file_ops);
}

// ---- Self-checks ----

static int volume_self_check(const ubi_device *ubi, int vol_id)
{
    const ubi_volume *vol = ubi->volume_slots[vol_id];
    const ubi_volume_table_record *rec = &ubi->volume_table[vol_id];
    const int reserved_pebs = (int)rec->reserved_pebs.value();
    const char *what;

    if (!vol) {
        if (reserved_pebs) {
            ubi_log_error(ubi, "no volume info, but volume exists");
            goto fail;
        }
        return 0;
    }
    if (vol->reserved_pebs < 0 || vol->alignment < 0 || vol->data_pad < 0 || vol->name_len < 0) {
        what = "negative values";
        goto bad;
    }
    if (vol->alignment > ubi->leb_bytes || vol->alignment == 0) {
        what = "bad alignment";
        goto bad;
    }
    if (vol->alignment != 1 && vol->alignment % ubi->min_io_size) {
        what = "alignment is not multiple of min I/O unit";
        goto bad;
    }
    if (vol->data_pad != ubi->leb_bytes % vol->alignment) {
        ubi_log_error(ubi, "bad data_pad, has to be %lld", (long long)(ubi->leb_bytes % vol->alignment));
        goto fail;
    }
    if (vol->vol_type != UBI_VOL_DYNAMIC && vol->vol_type != UBI_VOL_STATIC) {
        what = "bad vol_type";
        goto bad;
    }
    if (vol->upd_marker && vol->corrupted) {
        what = "update marker and corrupted simultaneously";
        goto bad;
    }
    if (vol->reserved_pebs > ubi->good_peb_count) {
        what = "too large reserved_pebs";
        goto bad;
    }
    if (vol->usable_leb_size != ubi->leb_bytes - vol->data_pad) {
        ubi_log_error(ubi, "bad usable_leb_size, has to be %lld", (long long)(ubi->leb_bytes - vol->data_pad));
        goto fail;
    }
    if (vol->name_len > UBI_VOL_NAME_MAX) {
        ubi_log_error(ubi, "too long volume name, max is %d", UBI_VOL_NAME_MAX);
        goto fail;
    }
    if ((int)strnlen(vol->name, (size_t)vol->name_len + 1) != vol->name_len) {
        ubi_log_error(ubi, "bad name_len %lld", (long long)vol->name_len);
        goto fail;
    }
    {
        const s64 n = (s64)vol->used_ebs * vol->usable_leb_size;
        if (vol->vol_type == UBI_VOL_DYNAMIC) {
            if (vol->corrupted) {
                what = "corrupted dynamic volume";
                goto bad;
            }
            if (vol->used_ebs != reserved_pebs) {
                what = "bad used_ebs";
                goto bad;
            }
            if (vol->last_eb_bytes != vol->usable_leb_size) {
                what = "bad last_eb_bytes";
                goto bad;
            }
            if (vol->used_bytes != n) {
                what = "bad used_bytes";
                goto bad;
            }
            if (vol->skip_check) {
                what = "bad skip_check";
                goto bad;
            }
        } else {
            if (vol->used_ebs < 0 || vol->used_ebs > reserved_pebs) {
                what = "bad used_ebs";
                goto bad;
            }
            if (vol->last_eb_bytes < 0 || vol->last_eb_bytes > vol->usable_leb_size) {
                what = "bad last_eb_bytes";
                goto bad;
            }
            if (vol->used_bytes < 0 || vol->used_bytes > n || vol->used_bytes < n - vol->usable_leb_size) {
                what = "bad used_bytes";
                goto bad;
            }
        }
    }
    {
        const int rec_type = rec->vol_type == UBI_HDR_VOL_DYNAMIC ? UBI_VOL_DYNAMIC : UBI_VOL_STATIC;
        if ((int)rec->alignment.value() != vol->alignment || (int)rec->data_pad.value() != vol->data_pad ||
            rec->upd_marker != vol->upd_marker || rec_type != vol->vol_type ||
            rec->name_len.value() != vol->name_len || strncmp(rec->name, vol->name, (size_t)vol->name_len)) {
            what = "volume info is different";
            goto bad;
        }
    }
    return 0;

bad:
    ubi_log_error(ubi, "%s", what);
fail:
    ubi_log_error(ubi, "self-check failed for volume %d", vol_id);
    if (vol)
        ubi_dump_vol_info(vol);
    ubi_dump_vtbl_record(rec, vol_id);
    dump_stack();
    return -EINVAL;
}

int ubi_volumes_self_check(ubi_device *ubi)
{
    if (!ubi_dbg_chk_gen(ubi))
        return 0;
    for (int i = 0; i < ubi->table_slots; i++) {
        const int err = volume_self_check(ubi, i);
        if (err)
            return err;
    }
    return 0;
}

// ---- Creation ----

int ubi_make_volume(ubi_device *ubi, ubi_mkvol_request *req)
{
    int vol_id = req->vol_id;
    int err;
    if (ubi->ro_mode)
        return -EROFS;
    auto *vol = static_cast<ubi_volume *>(kzalloc(sizeof(ubi_volume), GFP_KERNEL));
    if (!vol)
        return -ENOMEM;
    if (req->flags & UBI_MKVOL_SKIP_CHECK)
        vol->skip_check = 1;

    if (vol_id == UBI_VOL_NUM_AUTO) {
        for (int i = 0; i < ubi->table_slots; i++)
            if (!ubi->volume_slots[i]) {
                vol_id = i;
                break;
            }
        if (vol_id == UBI_VOL_NUM_AUTO) {
            ubi_log_error(ubi, "out of volume IDs");
            err = -ENFILE;
            goto out_early;
        }
        req->vol_id = vol_id;
    }
    if (ubi->volume_slots[vol_id]) {
        ubi_log_error(ubi, "volume %d already exists", vol_id);
        err = -EEXIST;
        goto out_early;
    }
    for (int i = 0; i < ubi->table_slots; i++) {
        const ubi_volume *v = ubi->volume_slots[i];
        if (v && v->name_len == req->name_len && !strcmp(v->name, req->name)) {
            ubi_log_error(ubi, "volume \"%s\" exists (ID %d)", req->name, i);
            err = -EEXIST;
            goto out_early;
        }
    }

    vol->usable_leb_size = ubi->leb_bytes - ubi->leb_bytes % req->alignment;
    {
        const u64 pebs = div_u64((u64)req->bytes + (u64)vol->usable_leb_size - 1, (u32)vol->usable_leb_size);
        if (pebs > (u64)ubi->available_pebs) {
            ubi_log_error(ubi, "not enough PEBs, only %d available", ubi->available_pebs);
            if (ubi->corrupt_peb_count)
                ubi_log_error(ubi, "%d PEBs are corrupted and not used", ubi->corrupt_peb_count);
            err = -ENOSPC;
            goto out_early;
        }
        vol->reserved_pebs = (int)pebs;
    }
    ubi->available_pebs -= vol->reserved_pebs;
    ubi->reserved_peb_total += vol->reserved_pebs;

    vol->vol_id = vol_id;
    vol->alignment = req->alignment;
    vol->data_pad = ubi->leb_bytes % vol->alignment;
    vol->vol_type = req->vol_type;
    vol->name_len = req->name_len;
    memcpy(vol->name, req->name, (size_t)vol->name_len);
    vol->name[vol->name_len] = '\0';
    vol->ubi_dev = ubi;

    err = ubi_wl_flush(ubi, vol_id, UBI_ALL);
    if (err)
        goto out_acc;
    {
        eba_table *tbl = ubi_eba_table_create(vol, vol->reserved_pebs);
        if (IS_ERR(tbl)) {
            err = (int)PTR_ERR(tbl);
            goto out_acc;
        }
        ubi_eba_table_replace(vol, tbl);
    }
    if (vol->vol_type == UBI_VOL_DYNAMIC) {
        vol->used_ebs = vol->reserved_pebs;
        vol->last_eb_bytes = vol->usable_leb_size;
        vol->used_bytes = (s64)vol->used_ebs * vol->usable_leb_size;
    } else {
        vol->used_bytes = 0;
        vol->used_ebs = 0;
        vol->last_eb_bytes = vol->usable_leb_size;
    }

    ubi->volume_slots[vol_id] = vol;
    ubi->volume_count++;

    volume_device_setup(ubi, vol);
    err = dev_set_name(&vol->device_obj, "%s_%d", ubi->device_name, vol_id);
    if (!err)
        err = cdev_device_add(&vol->char_dev, &vol->device_obj);
    if (err) {
        ubi_log_error(ubi, "cannot add device");
        goto out_slot;
    }

    {
        ubi_volume_table_record rec = {};
        rec.reserved_pebs.set((u32)vol->reserved_pebs);
        rec.alignment.set((u32)vol->alignment);
        rec.data_pad.set((u32)vol->data_pad);
        rec.name_len.set((u16)vol->name_len);
        rec.vol_type = vol->vol_type == UBI_VOL_DYNAMIC ? UBI_HDR_VOL_DYNAMIC : UBI_HDR_VOL_STATIC;
        if (vol->skip_check)
            rec.record_flags |= UBI_VTBL_FLAG_SKIP_CHECK;
        memcpy(rec.name, vol->name, (size_t)vol->name_len);
        err = ubi_change_vtbl_record(ubi, vol_id, &rec);
        if (err)
            goto out_dev;
    }

    (void)ubi_volume_event_send(ubi, vol, UBI_EVT_VOL_ADD);
    (void)ubi_volumes_self_check(ubi);
    return 0;

out_dev:
    cdev_device_del(&vol->char_dev, &vol->device_obj);
out_slot:
    ubi->volume_slots[vol_id] = nullptr;
    ubi->volume_count--;
    ubi->available_pebs += vol->reserved_pebs;
    ubi->reserved_peb_total -= vol->reserved_pebs;
    put_device(&vol->device_obj); // frees the record and its table
    ubi_log_error(ubi, "cannot create volume %d, error %d", vol_id, err);
    return err;
out_acc:
    ubi->available_pebs += vol->reserved_pebs;
    ubi->reserved_peb_total -= vol->reserved_pebs;
    ubi_eba_table_destroy(vol->eba_tbl);
out_early:
    kfree(vol);
    ubi_log_error(ubi, "cannot create volume %d, error %d", vol_id, err);
    return err;
}

// ---- Removal ----

int ubi_remove_volume(ubi_volume_desc *desc, int no_vtbl)
{
    ubi_volume *vol = desc->volume;
    ubi_device *ubi = vol->ubi_dev;
    const int vol_id = vol->vol_id;
    if (ubi->ro_mode)
        return -EROFS;
    if (vol->open_count > 1)
        return -EBUSY;
    ubi->volume_slots[vol_id] = nullptr;

    const ubi_volume_table_record saved = ubi->volume_table[vol_id];
    int err = 0;
    if (!no_vtbl)
        err = ubi_change_vtbl_record(ubi, vol_id, nullptr);
    for (int i = 0; !err && i < vol->reserved_pebs; i++)
        err = ubi_eba_unmap(ubi, vol, i);
    if (err) {
        ubi_log_error(ubi, "cannot remove volume %d, error %d", vol_id, err);
        ubi->volume_slots[vol_id] = vol;
        // The volume is still there: its record must stay on flash too.
        if (!no_vtbl && memcmp(&ubi->volume_table[vol_id], &saved, sizeof(saved))) {
            ubi->volume_table[vol_id] = saved;
            if (ubi_change_vtbl_record(ubi, vol_id, &saved))
                ubi_enter_ro_mode(ubi);
        }
        return err;
    }

    cdev_device_del(&vol->char_dev, &vol->device_obj);
    put_device(&vol->device_obj);

    ubi->reserved_peb_total -= vol->reserved_pebs;
    ubi->available_pebs += vol->reserved_pebs;
    ubi_bad_reserve_refill(ubi);
    ubi->volume_count--;

    (void)ubi_volume_event_send(ubi, vol, UBI_EVT_VOL_REMOVE);
    if (!no_vtbl)
        (void)ubi_volumes_self_check(ubi);
    return 0;
}

// ---- Resizing ----

int ubi_change_volume_size(ubi_volume_desc *desc, int reserved_pebs)
{
    ubi_volume *vol = desc->volume;
    ubi_device *ubi = vol->ubi_dev;
    const int vol_id = vol->vol_id;
    if (ubi->ro_mode)
        return -EROFS;
    if (vol->vol_type == UBI_VOL_STATIC && reserved_pebs < vol->used_ebs) {
        ubi_log_error(ubi, "too small size %d, %d LEBs contain data", reserved_pebs, vol->used_ebs);
        return -EINVAL;
    }
    if (reserved_pebs == vol->reserved_pebs)
        return 0;
    // Refused before the table is made: the size comes from the user, and
    // a table for a size that cannot fit is a large allocation for nothing.
    const int old = vol->reserved_pebs;
    const int pebs = reserved_pebs - old;
    if (pebs > ubi->available_pebs) {
        ubi_log_error(ubi, "not enough PEBs: requested %d, available %d", pebs, ubi->available_pebs);
        if (ubi->corrupt_peb_count)
            ubi_log_error(ubi, "%d PEBs are corrupted and not used", ubi->corrupt_peb_count);
        return -ENOSPC;
    }

    eba_table *new_tbl = ubi_eba_table_create(vol, reserved_pebs);
    if (IS_ERR(new_tbl))
        return (int)PTR_ERR(new_tbl);
    if (vol->open_count > 1) {
        ubi_eba_table_destroy(new_tbl);
        return -EBUSY;
    }

    int err;
    if (pebs > 0) {
        ubi->available_pebs -= pebs;
        ubi->reserved_peb_total += pebs;
        ubi_eba_copy_table(vol, new_tbl, old);
        ubi_eba_table_replace(vol, new_tbl);
    } else {
        for (int i = reserved_pebs; i < old; i++) {
            err = ubi_eba_unmap(ubi, vol, i);
            if (err) {
                ubi_eba_table_destroy(new_tbl);
                return err;
            }
        }
        ubi->reserved_peb_total += pebs;
        ubi->available_pebs -= pebs;
        ubi_bad_reserve_refill(ubi);
        ubi_eba_copy_table(vol, new_tbl, reserved_pebs);
        ubi_eba_table_replace(vol, new_tbl);
        vol->reserved_pebs = reserved_pebs;
        err = ubi_wl_flush(ubi, vol_id, UBI_ALL);
        if (err)
            return err;
    }

    ubi_volume_table_record rec = ubi->volume_table[vol_id];
    rec.reserved_pebs.set((u32)reserved_pebs);
    err = ubi_change_vtbl_record(ubi, vol_id, &rec);
    if (err) {
        if (pebs > 0) {
            ubi->available_pebs += pebs;
            ubi->reserved_peb_total -= pebs;
        }
        return err;
    }

    vol->reserved_pebs = reserved_pebs;
    if (vol->vol_type == UBI_VOL_DYNAMIC) {
        vol->used_ebs = reserved_pebs;
        vol->last_eb_bytes = vol->usable_leb_size;
        vol->used_bytes = (s64)vol->used_ebs * vol->usable_leb_size;
    }
    (void)ubi_volume_event_send(ubi, vol, UBI_EVT_VOL_RESIZE);
    (void)ubi_volumes_self_check(ubi);
    return 0;
}

// ---- Renaming ----

int ubi_apply_renames(ubi_device *ubi, list_head *rename_list)
{
    int err = ubi_vtbl_rename(ubi, rename_list);
    if (err)
        return err;
    ubi_list_each(re, rename_list, ubi_rename_entry, link) {
        if (re->remove) {
            err = ubi_remove_volume(re->desc, 1);
            if (err)
                return err;
            continue;
        }
        ubi_volume *vol = re->desc->volume;
        vol->name_len = re->new_name_len;
        memcpy(vol->name, re->new_name, (size_t)re->new_name_len + 1);
        (void)ubi_volume_event_send(ubi, vol, UBI_EVT_VOL_RENAME);
    }
    (void)ubi_volumes_self_check(ubi);
    return 0;
}

// ---- Volumes found at attach ----

int ubi_add_volume_devices(ubi_device *ubi, ubi_volume *vol)
{
    volume_device_setup(ubi, vol);
    int err = dev_set_name(&vol->device_obj, "%s_%d", ubi->device_name, vol->vol_id);
    if (!err)
        err = cdev_device_add(&vol->char_dev, &vol->device_obj);
    if (err) {
        ubi_log_error(ubi, "cannot add character device for volume %d, error %d", vol->vol_id, err);
        put_device(&vol->device_obj); // frees the record and its table
        return err;
    }
    (void)ubi_volumes_self_check(ubi);
    return 0;
}

void ubi_drop_volume_devices(ubi_device *ubi, ubi_volume *vol)
{
    ubi->volume_slots[vol->vol_id] = nullptr;
    cdev_device_del(&vol->char_dev, &vol->device_obj);
    put_device(&vol->device_obj);
}

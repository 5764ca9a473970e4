// The UBI kernel interface: volume users open volumes under one of four
// modes and read, write, change, map and unmap LEBs; every call checks its
// arguments and the mode before the EBA layer sees it. The open counts
// would sit under the device's volume-table spin lock, which is empty on
// this uniprocessor build.
#include "ubi.h"
#include <morvu/err.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/namei.h>
#include <morvu/file_stat.h>
#include <morvu/stat.h>
#include <morvu/path.h>

// Gives volume users descriptors and passes their LEB requests down to the EBA and wear-levelling
// layers. Each of the open calls ends in open_with_ref, which on success leaves three things held:
// a device reference, a volume reference and a count or flag for the mode. ubi_close_volume
// releases those three, so a descriptor and anything reached through it must not be used
// afterwards. The LEB calls take both volume and device from the descriptor and answer with zero
// or a negative errno, while ubi_is_mapped can also return a positive result. Calls that take a
// device number instead hold a device reference only while they run.
void ubi_do_get_device_info(ubi_device *ubi, ubi_device_info *di)
{
    di->ubi_num = ubi->ubi_num;
    di->leb_bytes = ubi->leb_bytes;
    di->leb_data_offset = ubi->leb_data_offset;
    di->min_io_size = ubi->min_io_size;
    di->max_write_bytes = ubi->max_write_bytes;
    di->ro_mode = ubi->ro_mode;
    di->cdev_devt = ubi->char_dev.dev;
}

// The device reference is held just for the copy, so the caller receives a snapshot and no claim
// on the device.
int ubi_get_device_info(int ubi_num, ubi_device_info *di)
{
    // The number is checked before the lookup, so an impossible number gives -EINVAL and a valid
    // one with no device behind it gives -ENODEV.
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return -EINVAL;
    ubi_device *ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    ubi_do_get_device_info(ubi, di);
    ubi_device_put(ubi);
    return 0;
}

void ubi_do_get_volume_info(ubi_device *ubi, ubi_volume *vol, ubi_volume_info *vi)
{
    vi->vol_id = vol->vol_id;
    vi->ubi_num = ubi->ubi_num;
    // The LEB count is the number of reserved PEBs, not used_ebs, so it includes LEBs that hold no
    // data yet.
    vi->leb_count = vol->reserved_pebs;
    vi->used_bytes = vol->used_bytes;
    vi->vol_type = vol->vol_type;
    vi->corrupted = vol->corrupted;
    vi->upd_marker = vol->upd_marker;
    vi->alignment = vol->alignment;
    vi->usable_leb_size = vol->usable_leb_size;
    vi->name_len = vol->name_len;
    // This hands out a pointer into the volume record, not a copy of the name, so it is good only
    // as long as the record is.
    vi->name = vol->name;
    vi->cdev_devt = vol->char_dev.dev;
}

// The open descriptor holds the volume record in memory, which keeps vi->name usable until
// ubi_close_volume.
void ubi_get_volume_info(ubi_volume_desc *desc, ubi_volume_info *vi)
{
    ubi_do_get_volume_info(desc->volume->ubi_dev, desc->volume, vi);
}

// Opens with the device reference the caller took; drops it on failure.
static ubi_volume_desc *open_with_ref(ubi_device *ubi, int vol_id, int mode)
{
    int err;
    ubi_volume *vol;
    ubi_volume_desc *desc;

    // Slots from table_slots upwards belong to internal volumes, so this bound also keeps them
    // from being opened here.
    if (vol_id < 0 || vol_id >= ubi->table_slots) {
        err = -EINVAL;
        goto out_put;
    }
    // The descriptor is allocated before any count changes, so running out of memory leaves no
    // mode state to undo.
    desc = static_cast<ubi_volume_desc *>(kmalloc(sizeof(*desc), GFP_KERNEL));
    if (!desc) {
        err = -ENOMEM;
        goto out_put;
    }
    vol = ubi->volume_slots[vol_id];
    if (!vol) {
        err = -ENODEV;
        goto out_free;
    }
    // Set once for every refusal in the switch below, each of which jumps out without having
    // changed a count.
    err = -EBUSY;
    // Readers, one writer and one meta-only user may share a volume, while an exclusive user
    // shares with nobody. With two readers and a writer open, a second writer gets -EBUSY, a
    // meta-only open succeeds, and an exclusive open is refused.
    switch (mode) {
    case UBI_OPEN_READ:
        if (vol->exclusive_flag)
            goto out_free;
        vol->reader_count++;
        break;
    case UBI_OPEN_READ_WRITE:
        if (vol->exclusive_flag || vol->writer_count > 0)
            goto out_free;
        vol->writer_count++;
        break;
    case UBI_OPEN_EXCLUSIVE:
        if (vol->exclusive_flag || vol->writer_count || vol->reader_count || vol->metaonly_flag)
            goto out_free;
        vol->exclusive_flag = 1;
        break;
    case UBI_OPEN_META_ONLY:
        if (vol->metaonly_flag || vol->exclusive_flag)
            goto out_free;
        vol->metaonly_flag = 1;
        break;
    }
    // Paired with put_device in ubi_close_volume; it keeps the record alive for as long as the
    // descriptor points at it.
    get_device(&vol->device_obj);
    vol->open_count++;
    desc->volume = vol;
    desc->mode = mode;

    // Holding the mutex across test and check makes a second opener wait and then find verified
    // set, instead of reading the whole volume again.
    mutex_lock(&ubi->ckvol_mutex);
    if (!vol->verified && !vol->skip_check) {
        err = ubi_volume_check_data(ubi, vol_id);
        if (err < 0) {
            // The mutex lives inside the device, and closing drops a device reference, so the
            // unlock has to come first.
            mutex_unlock(&ubi->ckvol_mutex);
            // The open is complete by now, so the normal close undoes the counts and both
            // references. Going through out_free as well would free the descriptor and drop the
            // device reference twice.
            ubi_close_volume(desc);
            return ERR_PTR<ubi_volume_desc>(err);
        }
        // A result of 1 means damaged data, not a failed check: the open still succeeds and the
        // user learns of it from the corrupted flag.
        if (err == 1) {
            ubi_log_warn(ubi, "volume %d on UBI device %d is corrupted", vol_id, ubi->ubi_num);
            vol->corrupted = 1;
        }
        // Set for corrupted volumes too, so the full read is not repeated at the next open. A
        // check that failed with an errno leaves it clear and is tried again.
        vol->verified = 1;
    }
    mutex_unlock(&ubi->ckvol_mutex);
    return desc;

out_free:
    kfree(desc);
out_put:
    // The message reads ubi, so it has to be printed before the reference is dropped.
    ubi_log_error(ubi, "cannot open device %d, volume %d, error %d", ubi->ubi_num, vol_id, err);
    ubi_device_put(ubi);
    return ERR_PTR<ubi_volume_desc>(err);
}

ubi_volume_desc *ubi_open_volume(int ubi_num, int vol_id, int mode)
{
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return ERR_PTR<ubi_volume_desc>(-EINVAL);
    // The switch in open_with_ref has no default case and relies on this range check to let only
    // the four modes through.
    if (mode < UBI_OPEN_READ || mode > UBI_OPEN_META_ONLY)
        return ERR_PTR<ubi_volume_desc>(-EINVAL);
    ubi_device *ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return ERR_PTR<ubi_volume_desc>(-ENODEV);
    // The reference now belongs to open_with_ref, which drops it on failure or leaves it for
    // ubi_close_volume.
    return open_with_ref(ubi, vol_id, mode);
}

ubi_volume_desc *ubi_open_volume_nm(int ubi_num, const char *name, int mode)
{
    if (!name)
        return ERR_PTR<ubi_volume_desc>(-EINVAL);
    // Looking one byte past the limit tells a name of exactly UBI_VOL_NAME_MAX characters from a
    // longer one, without scanning an unterminated string further.
    const int len = (int)strnlen(name, UBI_VOL_NAME_MAX + 1);
    if (len > UBI_VOL_NAME_MAX)
        return ERR_PTR<ubi_volume_desc>(-EINVAL);
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return ERR_PTR<ubi_volume_desc>(-EINVAL);
    ubi_device *ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return ERR_PTR<ubi_volume_desc>(-ENODEV);

    int vol_id = -1;
    for (int i = 0; i < ubi->table_slots; i++) {
        const ubi_volume *vol = ubi->volume_slots[i];
        // Empty slots are skipped, and comparing lengths first avoids most string compares.
        if (vol && len == vol->name_len && !strcmp(name, vol->name)) {
            vol_id = i;
            break;
        }
    }
    ubi_volume_desc *ret;
    if (vol_id < 0)
        ret = ERR_PTR<ubi_volume_desc>(-ENODEV);
    else
        ret = ubi_open_volume(ubi_num, vol_id, mode);
    // ubi_open_volume takes a reference of its own, so the one used for the search is dropped
    // whether or not the open worked.
    ubi_device_put(ubi);
    return ret;
}

ubi_volume_desc *ubi_open_volume_path(const char *pathname, int mode)
{
    if (!pathname || !*pathname)
        return ERR_PTR<ubi_volume_desc>(-EINVAL);
    path p;
    int err = kern_path(pathname, walk_follow, &p);
    if (err)
        return ERR_PTR<ubi_volume_desc>(err);
    stat_record st;
    err = vfs_getattr(&p, &st, statx_basic_stats, 0);
    // The attributes have been copied into st, so the path can be released before the result is
    // looked at, which covers both outcomes.
    path_put(&p);
    if (err)
        return ERR_PTR<ubi_volume_desc>(err);
    if (!S_ISCHR(st.mode))
        return ERR_PTR<ubi_volume_desc>(-EINVAL);
    // Volume nodes use minor vol_id + 1: minor 3 is volume 2. Minor 0 gives -1 and is refused
    // below.
    const int vol_id = (int)MINOR(st.rdev) - 1;
    const int ubi_num = ubi_num_of_major((int)MAJOR(st.rdev));
    if (vol_id < 0 || ubi_num < 0)
        return ERR_PTR<ubi_volume_desc>(-ENODEV);
    return ubi_open_volume(ubi_num, vol_id, mode);
}

void ubi_close_volume(ubi_volume_desc *desc)
{
    // Both pointers are fetched up front because desc is freed, and vol may go with its last
    // reference, before the device reference is dropped.
    ubi_volume *vol = desc->volume;
    ubi_device *ubi = vol->ubi_dev;
    // Each case reverses exactly what open_with_ref did for the same mode, so desc->mode must not
    // change while the volume is open.
    switch (desc->mode) {
    case UBI_OPEN_READ:
        vol->reader_count--;
        break;
    case UBI_OPEN_READ_WRITE:
        vol->writer_count--;
        break;
    case UBI_OPEN_EXCLUSIVE:
        vol->exclusive_flag = 0;
        break;
    case UBI_OPEN_META_ONLY:
        vol->metaonly_flag = 0;
        break;
    }
    vol->open_count--;
    kfree(desc);
    put_device(&vol->device_obj);
    ubi_device_put(ubi);
}

// The common checks of the two reads, inline: the read of a dynamic
// volume is then a tail call with no frame of its own.
[[gnu::always_inline]] static inline int leb_read_sanity_check(ubi_volume_desc *desc, int lnum, int offset, int len)
{
    const ubi_volume *vol = desc->volume;
    const ubi_device *ubi = vol->ubi_dev;
    const int vol_id = vol->vol_id;
    // Reads are bounded by used_ebs, whereas the write-type calls are bounded by reserved_pebs.
    if (vol_id < 0 || vol_id >= ubi->table_slots || lnum < 0 || lnum >= vol->used_ebs || offset < 0 || len < 0 ||
        offset + len > vol->usable_leb_size)
        return -EINVAL;
    // The last LEB of a static volume may be partly filled. With used_ebs 3 and last_eb_bytes
    // 1000, reading 200 bytes at offset 900 of LEB 2 ends at 1100 and is refused, though the same
    // range in LEB 1 may be read.
    if (vol->vol_type == UBI_VOL_STATIC && lnum == vol->used_ebs - 1 && offset + len > vol->last_eb_bytes)
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    return 0;
}

// A static volume whose data fails its check is marked, for both read forms.
static int mark_corrupted_on_ecc_error(ubi_device *ubi, ubi_volume *vol, int err)
{
    // Other errors say nothing certain about the stored data, so only -EBADMSG on a static volume
    // sets the flag. The error itself is passed on unchanged.
    if (err == -EBADMSG && vol->vol_type == UBI_VOL_STATIC) {
        ubi_log_warn(ubi, "mark volume %d as corrupted", vol->vol_id);
        vol->corrupted = 1;
    }
    return err;
}

int ubi_leb_read(ubi_volume_desc *desc, int lnum, char *buf, int offset, int len, int check)
{
    ubi_volume *vol = desc->volume;
    ubi_device *ubi = vol->ubi_dev;
    int err = leb_read_sanity_check(desc, lnum, offset, len);
    if (err < 0)
        return err;
    // A zero-length read returns only after the checks, so a bad LEB number or a set update marker
    // is still reported.
    if (len == 0)
        return 0;
    // Only a static volume is marked: the read of any other is the
    // engine's alone (a tail call).
    if (vol->vol_type != UBI_VOL_STATIC)
        return ubi_eba_read_leb(ubi, vol, lnum, buf, offset, len, check);
    err = ubi_eba_read_leb(ubi, vol, lnum, buf, offset, len, check);
    return mark_corrupted_on_ecc_error(ubi, vol, err);
}

int ubi_leb_read_sg(ubi_volume_desc *desc, int lnum, ubi_scatter_list *sgl, int offset, int len, int check)
{
    ubi_volume *vol = desc->volume;
    ubi_device *ubi = vol->ubi_dev;
    int err = leb_read_sanity_check(desc, lnum, offset, len);
    if (err < 0)
        return err;
    if (len == 0)
        return 0;
    // Volumes of either type take this one path; for a non-static one the marking helper merely
    // returns err.
    err = ubi_eba_read_leb_sg(ubi, vol, sgl, lnum, offset, len, check);
    return mark_corrupted_on_ecc_error(ubi, vol, err);
}

// The mode and LEB checks the write-type calls share.
static int leb_write_checks(const ubi_volume_desc *desc, int lnum)
{
    const ubi_volume *vol = desc->volume;
    // Read mode is the only mode refused here, and a static volume is refused in whatever mode it
    // was opened.
    if (desc->mode == UBI_OPEN_READ || vol->vol_type == UBI_VOL_STATIC)
        return -EROFS;
    if (lnum < 0 || lnum >= vol->reserved_pebs)
        return -EINVAL;
    return 0;
}

int ubi_leb_write(ubi_volume_desc *desc, int lnum, const void *buf, int offset, int len)
{
    ubi_volume *vol = desc->volume;
    ubi_device *ubi = vol->ubi_dev;
    if (vol->vol_id < 0 || vol->vol_id >= ubi->table_slots)
        return -EINVAL;
    int err = leb_write_checks(desc, lnum);
    if (err)
        return err;
    // The masks test alignment and need min_io_size to be a power of two. With 2048, offset 4096
    // passes, while 4097 & 2047 leaves 1 and gives -EINVAL.
    if (offset < 0 || len < 0 || offset + len > vol->usable_leb_size || offset & (ubi->min_io_size - 1) ||
        len & (ubi->min_io_size - 1))
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    if (len == 0)
        return 0;
    return ubi_eba_write_data(ubi, vol, lnum, buf, offset, len);
}

// There is no offset because the new contents replace the LEB from its start; len may be shorter
// than the LEB but must be a multiple of min_io_size.
int ubi_leb_change(ubi_volume_desc *desc, int lnum, const void *buf, int len)
{
    ubi_volume *vol = desc->volume;
    ubi_device *ubi = vol->ubi_dev;
    if (vol->vol_id < 0 || vol->vol_id >= ubi->table_slots)
        return -EINVAL;
    int err = leb_write_checks(desc, lnum);
    if (err)
        return err;
    if (len < 0 || len > vol->usable_leb_size || len & (ubi->min_io_size - 1))
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    // A zero length leaves the old contents in place; it does not empty the LEB.
    if (len == 0)
        return 0;
    return ubi_eba_leb_change_atomic(ubi, vol, lnum, buf, len);
}

int ubi_leb_erase(ubi_volume_desc *desc, int lnum)
{
    ubi_volume *vol = desc->volume;
    ubi_device *ubi = vol->ubi_dev;
    int err = leb_write_checks(desc, lnum);
    if (err)
        return err;
    if (vol->upd_marker)
        return -EBADF;
    err = ubi_eba_unmap(ubi, vol, lnum);
    if (err)
        return err;
    // Unmapping only hands the old PEB over for erasure. The flush waits for the pending work on
    // this LEB, which is what sets this call apart from ubi_leb_unmap.
    return ubi_wl_flush(ubi, vol->vol_id, lnum);
}

int ubi_leb_unmap(ubi_volume_desc *desc, int lnum)
{
    ubi_volume *vol = desc->volume;
    const int err = leb_write_checks(desc, lnum);
    if (err)
        return err;
    if (vol->upd_marker)
        return -EBADF;
    return ubi_eba_unmap(vol->ubi_dev, vol, lnum);
}

int ubi_leb_map(ubi_volume_desc *desc, int lnum)
{
    ubi_volume *vol = desc->volume;
    const int err = leb_write_checks(desc, lnum);
    if (err)
        return err;
    if (vol->upd_marker)
        return -EBADF;
    // Here -EBADMSG tells the caller that the LEB is already mapped and has nothing to do with
    // damaged data.
    if (ubi_eba_leb_is_mapped(vol, lnum))
        return -EBADMSG;
    // A null buffer with zero length maps a PEB without writing data. The call goes straight to
    // the EBA layer because ubi_leb_write returns early when len is zero.
    return ubi_eba_write_data(vol->ubi_dev, vol, lnum, nullptr, 0, 0);
}

// This changes nothing, so read mode and static volumes are accepted. A caller must tell a
// negative errno from a positive "mapped" before using the result as a truth value.
int ubi_is_mapped(ubi_volume_desc *desc, int lnum)
{
    const ubi_volume *vol = desc->volume;
    if (lnum < 0 || lnum >= vol->reserved_pebs)
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    return ubi_eba_leb_is_mapped(vol, lnum);
}

int ubi_sync(int ubi_num)
{
    ubi_device *ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    // The sync goes to the master device because ubi->mtd may be just a partition of it.
    mtd_sync(mtd_get_master(ubi->mtd));
    ubi_device_put(ubi);
    return 0;
}

// Either vol_id or lnum may be UBI_ALL to widen the flush.
int ubi_flush(int ubi_num, int vol_id, int lnum)
{
    ubi_device *ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    const int err = ubi_wl_flush(ubi, vol_id, lnum);
    ubi_device_put(ubi);
    return err;
}

int ubi_register_volume_notifier(notifier_entry *nb, int ignore_existing)
{
    const int err = blocking_notifier_chain_register(&ubi_volume_notifiers, nb);
    if (err)
        return err;
    if (ignore_existing)
        return 0;
    // The mutex keeps the set of devices steady during the walk. The callback in nb runs with it
    // held and must not take it again.
    mutex_lock(&ubi_devices_mutex);
    (void)ubi_announce_all_volumes(nb);
    mutex_unlock(&ubi_devices_mutex);
    return 0;
}

int ubi_unregister_volume_notifier(notifier_entry *nb)
{
    return blocking_notifier_chain_unregister(&ubi_volume_notifiers, nb);
}

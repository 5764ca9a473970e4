// Whole-volume updates and atomic LEB changes fed by writes to the volume
// node. The update marker in the volume table is set before the volume is
// wiped and cleared only after the last byte is on flash, so a cut update
// is seen as damaged at the next attach. The caller holds the volume
// exclusively.
#include "ubi.h"
#include <uapi/mtd/ubi-user.h>
#include <morvu/err.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>
#include <morvu/uaccess.h>
#include <morvu/math64.h>

static int set_update_marker(ubi_device *ubi, ubi_volume *vol)
{
    if (vol->upd_marker)
        return 0;
    ubi_volume_table_record rec = ubi->volume_table[vol->vol_id];
    rec.upd_marker = 1;
    mutex_lock(&ubi->device_mutex);
    const int err = ubi_change_vtbl_record(ubi, vol->vol_id, &rec);
    vol->upd_marker = 1;
    mutex_unlock(&ubi->device_mutex);
    return err;
}

static int clear_update_marker(ubi_device *ubi, ubi_volume *vol, s64 bytes)
{
    ubi_volume_table_record rec = ubi->volume_table[vol->vol_id];
    rec.upd_marker = 0;
    if (vol->vol_type == UBI_VOL_STATIC) {
        vol->corrupted = 0;
        vol->used_bytes = bytes;
        u32 rem;
        vol->used_ebs = (int)div_u64_rem32((u64)bytes, (u32)vol->usable_leb_size, &rem);
        if (rem) {
            vol->used_ebs++;
            vol->last_eb_bytes = (int)rem;
        } else {
            vol->last_eb_bytes = vol->usable_leb_size;
        }
    }
    mutex_lock(&ubi->device_mutex);
    const int err = ubi_change_vtbl_record(ubi, vol->vol_id, &rec);
    vol->upd_marker = 0;
    mutex_unlock(&ubi->device_mutex);
    return err;
}

int ubi_start_update(ubi_device *ubi, ubi_volume *vol, s64 bytes)
{
    vol->updating = 1;
    vol->update_buffer = kvmalloc((size_t)ubi->leb_bytes, GFP_KERNEL);
    if (!vol->update_buffer)
        return -ENOMEM;
    int err = set_update_marker(ubi, vol);
    if (err)
        return err;
    for (int i = 0; i < vol->reserved_pebs; i++) {
        err = ubi_eba_unmap(ubi, vol, i);
        if (err)
            return err;
    }
    err = ubi_wl_flush(ubi, UBI_ALL, UBI_ALL);
    if (err)
        return err;
    if (bytes == 0) {
        err = clear_update_marker(ubi, vol, 0);
        if (err)
            return err;
        kvfree(vol->update_buffer);
        vol->update_buffer = nullptr;
        vol->updating = 0;
        return 0;
    }
    vol->update_lebs = (int)div_u64((u64)bytes + (u64)vol->usable_leb_size - 1, (u32)vol->usable_leb_size);
    vol->update_bytes = bytes;
    vol->update_received = 0;
    return 0;
}

int ubi_update_write_leb(ubi_device *ubi, ubi_volume *vol, int lnum, void *buf, int len, int used_ebs)
{
    if (vol->vol_type == UBI_VOL_DYNAMIC) {
        const int l = ubi_round_up(len, ubi->min_io_size);
        memset(static_cast<u8 *>(buf) + len, 0xff, (size_t)(l - len));
        const int data = ubi_calc_data_len(ubi, buf, l);
        if (!data)
            return 0; // all 0xFF: the LEB stays unmapped
        return ubi_eba_write_data(ubi, vol, lnum, buf, 0, data);
    }
    memset(static_cast<u8 *>(buf) + len, 0, (size_t)(vol->usable_leb_size - len));
    return ubi_eba_write_leb_st(ubi, vol, lnum, buf, len, used_ebs);
}

int ubi_more_update_data(ubi_device *ubi, ubi_volume *vol, const void __user *ubuf, int count)
{
    const auto *p = static_cast<const u8 __user *>(ubuf);
    if (ubi->ro_mode)
        return -EROFS;
    if (vol->update_bytes - vol->update_received < count)
        count = (int)(vol->update_bytes - vol->update_received);
    const int taken = count;
    int lnum = (int)div_u64((u64)vol->update_received, (u32)vol->usable_leb_size);
    const int offs = (int)(vol->update_received - (s64)lnum * vol->usable_leb_size);
    u8 *buf = static_cast<u8 *>(vol->update_buffer);
    int err = 0;

    if (offs) {
        int len = vol->usable_leb_size - offs;
        if (len > count)
            len = count;
        if (_copy_from_user(buf + offs, p, (unsigned long)len))
            return -EFAULT;
        const bool ends = vol->update_received + len == vol->update_bytes;
        if (offs + len == vol->usable_leb_size || ends) {
            err = ubi_update_write_leb(ubi, vol, lnum, buf, offs + len, vol->update_lebs);
            if (err)
                return err;
        }
        vol->update_received += len;
        count -= len;
        p += len;
        lnum++;
    }
    while (count) {
        const int len = count > vol->usable_leb_size ? vol->usable_leb_size : count;
        if (_copy_from_user(buf, p, (unsigned long)len))
            return -EFAULT;
        if (len == vol->usable_leb_size || vol->update_received + len == vol->update_bytes) {
            err = ubi_update_write_leb(ubi, vol, lnum, buf, len, vol->update_lebs);
            if (err)
                break;
        }
        vol->update_received += len;
        count -= len;
        p += len;
        lnum++;
    }
    if (err)
        return err;
    if (vol->update_received == vol->update_bytes) {
        err = ubi_wl_flush(ubi, UBI_ALL, UBI_ALL);
        if (err)
            return err;
        err = clear_update_marker(ubi, vol, vol->update_bytes);
        if (err)
            return err;
        vol->updating = 0;
        kvfree(vol->update_buffer);
        vol->update_buffer = nullptr;
        return taken;
    }
    return 0;
}

int ubi_start_leb_change(ubi_device *ubi, ubi_volume *vol, const ubi_leb_change_request *req)
{
    if (req->bytes == 0)
        return ubi_eba_leb_change_atomic(ubi, vol, req->lnum, nullptr, 0);
    vol->update_bytes = req->bytes;
    vol->update_received = 0;
    vol->changing_leb = 1;
    vol->change_lnum = req->lnum;
    vol->update_buffer = kvmalloc((size_t)ubi_round_up(req->bytes, ubi->min_io_size), GFP_KERNEL);
    if (!vol->update_buffer)
        return -ENOMEM;
    return 0;
}

int ubi_more_leb_change_data(ubi_device *ubi, ubi_volume *vol, const void __user *ubuf, int count)
{
    if (ubi->ro_mode)
        return -EROFS;
    if (vol->update_bytes - vol->update_received < count)
        count = (int)(vol->update_bytes - vol->update_received);
    u8 *buf = static_cast<u8 *>(vol->update_buffer);
    if (_copy_from_user(buf + vol->update_received, ubuf, (unsigned long)count))
        return -EFAULT;
    vol->update_received += count;
    if (vol->update_received == vol->update_bytes) {
        const int bytes = (int)vol->update_bytes;
        const int len = ubi_round_up(bytes, ubi->min_io_size);
        memset(buf + bytes, 0xff, (size_t)(len - bytes));
        const int data = ubi_calc_data_len(ubi, buf, len);
        const int err = ubi_eba_leb_change_atomic(ubi, vol, vol->change_lnum, buf, data);
        if (err)
            return err;
        vol->changing_leb = 0;
        kvfree(vol->update_buffer);
        vol->update_buffer = nullptr;
        return count;
    }
    return 0;
}

// The UBI character devices: "ubiN_M" reads a volume as one flat file,
// takes updates, LEB changes and direct writes and offers the LEB ioctls;
// "ubiN" creates, removes, resizes and renames volumes and checks PEBs;
// "ubi_ctrl" attaches and detaches MTD devices. Every request record is
// checked whole before anything changes.
#include "ubi.h"
#include <uapi/mtd/ubi-user.h>
#include <morvu/err.h>
#include <morvu/fs.h>
#include <morvu/file_rw.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>
#include <morvu/uaccess.h>
#include <morvu/cred.h>
#include <morvu/sched.h>
#include <morvu/math64.h>

// Turns file operations and ioctl numbers into calls on the UBI core, after copying each request
// record in from user space and checking it. A volume descriptor opened with the node sits in
// private_data and carries the access mode that later calls test. An update or LEB change starts
// with an ioctl that raises that descriptor to exclusive; later writes feed the data, and the last
// one or the close ends the operation. The flags updating and changing_leb on the shared volume
// decide where a write goes. Device ioctls instead take a device reference for one call and hold
// device_mutex while volumes change.
static void __user *uarg(unsigned long arg) { return reinterpret_cast<void __user *>(arg); }
// _copy_from_user returns the number of bytes it could not copy, so the negation makes true mean
// that the whole record arrived. copy_out follows the same convention.
static bool copy_in(void *dst, unsigned long arg, size_t n) { return !_copy_from_user(dst, uarg(arg), n); }
static bool copy_out(unsigned long arg, const void *src, size_t n) { return !_copy_to_user(uarg(arg), src, n); }

// ---- Exclusive hold for updates and LEB changes ----

static int get_exclusive(ubi_volume_desc *desc)
{
    // The four counters together count every open descriptor of the volume, the caller's own
    // included. One writer alone gives 1 and passes; a reader elsewhere makes it 2 and the call
    // fails with -EBUSY.
    ubi_volume *vol = desc->volume;
    const int users = vol->reader_count + vol->writer_count + vol->exclusive_flag + vol->metaonly_flag;
    if (users > 1) {
        ubi_log_error(vol->ubi_dev, "%d users for volume %d", users, vol->vol_id);
        return -EBUSY;
    }
    // The caller's own hold was the one counted above, so clearing these counters moves that hold
    // to exclusive_flag. The mode in the descriptor must change with them.
    vol->reader_count = vol->writer_count = vol->metaonly_flag = 0;
    vol->exclusive_flag = 1;
    const int old = desc->mode;
    desc->mode = UBI_OPEN_EXCLUSIVE;
    return old;
}

// Hands the hold back as read-write, whatever the mode was before. That fits because the ioctls
// which call get_exclusive turn away read-only descriptors first.
static void revoke_exclusive(ubi_volume_desc *desc)
{
    ubi_volume *vol = desc->volume;
    ubi_assert(vol->exclusive_flag == 1 && desc->mode == UBI_OPEN_EXCLUSIVE);
    // Flag, writer count and mode change together, since the mode is what tells which of the
    // volume's counters this descriptor stands for.
    vol->exclusive_flag = 0;
    vol->writer_count++;
    desc->mode = UBI_OPEN_READ_WRITE;
}

// ---- Volume nodes ----

static ubi_volume_desc *file_desc(const file *f) { return static_cast<ubi_volume_desc *>(f->private_data); }

static int vol_cdev_open(inode *in, file *f)
{
    const int ubi_num = ubi_num_of_major((int)MAJOR(in->i_rdev));
    if (ubi_num < 0)
        return ubi_num;
    // Minor numbers of volumes start at 1, so minor 1 is volume 0 and minor 5 is volume 4.
    const int vol_id = (int)MINOR(in->i_rdev) - 1;
    const int mode = (f->f_modebits & fm_write) ? UBI_OPEN_READ_WRITE : UBI_OPEN_READ;
    ubi_volume_desc *desc = ubi_open_volume(ubi_num, vol_id, mode);
    if (IS_ERR(desc))
        return (int)PTR_ERR(desc);
    f->private_data = desc;
    return 0;
}

// Closing is also how an unfinished update or LEB change is abandoned: the flag and the buffer
// live on the volume, which outlasts this descriptor, so both are cleared before the descriptor
// goes.
static int vol_cdev_release(inode *, file *f)
{
    ubi_volume_desc *desc = file_desc(f);
    ubi_volume *vol = desc->volume;
    if (vol->updating) {
        ubi_log_warn(vol->ubi_dev, "update of volume %d not finished, volume is damaged", vol->vol_id);
        ubi_assert(!vol->changing_leb);
        vol->updating = 0;
        kvfree(vol->update_buffer);
        // The pointer is cleared because the volume stays in use and must not keep an address that
        // has been freed.
        vol->update_buffer = nullptr;
    } else if (vol->changing_leb) {
        // An abandoned LEB change gets no warning, unlike an abandoned update, which leaves the
        // whole volume damaged.
        vol->changing_leb = 0;
        kvfree(vol->update_buffer);
        vol->update_buffer = nullptr;
    }
    ubi_close_volume(desc);
    return 0;
}

static loff_t vol_cdev_llseek(file *f, loff_t offset, int whence)
{
    ubi_volume *vol = file_desc(f)->volume;
    if (vol->updating) {
        ubi_log_error(vol->ubi_dev, "updating");
        return -EBUSY;
    }
    // The end of the file is used_bytes, the same limit that read and direct write apply.
    return fixed_size_llseek(f, offset, whence, vol->used_bytes);
}

// The byte range is ignored: the sync covers the whole UBI device, not just this volume.
static int vol_cdev_fsync(file *f, loff_t, loff_t, int)
{
    ubi_volume_desc *desc = file_desc(f);
    inode *in = file_inode(f);
    inode_lock(in);
    const int err = ubi_sync(desc->volume->ubi_dev->ubi_num);
    inode_unlock(in);
    return err;
}

// A bounce buffer of one LEB, or of the count rounded up to the I/O unit
// when that is less.
static void *bounce_buffer(const ubi_device *ubi, const ubi_volume *vol, size_t count, int *size)
{
    // The cast of count below is in range because it is reached only when count is less than a
    // LEB. With an I/O unit of 2048, a count of 100 gives a buffer of 2048 bytes, while a count of
    // several LEBs gives one LEB and the callers loop.
    int len = vol->usable_leb_size;
    if (count < (size_t)len)
        len = ubi_round_up((int)count, ubi->min_io_size);
    *size = len;
    return kvmalloc((size_t)len, GFP_KERNEL);
}

static ssize_t vol_cdev_read(file *f, char __user *ubuf, size_t count, loff_t *ppos)
{
    ubi_volume *vol = file_desc(f)->volume;
    ubi_device *ubi = vol->ubi_dev;
    if (vol->updating) {
        ubi_log_error(ubi, "updating");
        return -EBUSY;
    }
    // The marker lives on the volume and is tested apart from the updating flag, so a damaged
    // volume stays unreadable when no update is running.
    if (vol->upd_marker) {
        ubi_log_error(ubi, "damaged volume, update marker is set");
        return -EBADF;
    }
    if (count == 0 || *ppos >= vol->used_bytes)
        return 0;
    // Cutting count to what remains ensures that the loop never goes past used_bytes and that the
    // returned count is the true one.
    if ((s64)count > vol->used_bytes - *ppos)
        count = (size_t)(vol->used_bytes - *ppos);

    int bufsize;
    u8 *tbuf = static_cast<u8 *>(bounce_buffer(ubi, vol, count, &bufsize));
    if (!tbuf)
        return -ENOMEM;
    u32 rem;
    // Splits the flat position into LEB number and offset. With 126976 usable bytes per LEB,
    // position 130000 becomes LEB 1, offset 3024.
    int lnum = (int)div_u64_rem32((u64)*ppos, (u32)vol->usable_leb_size, &rem);
    int off = (int)rem;
    size_t left = count;
    int err = 0;
    char __user *p = ubuf;
    while (left) {
        cond_resched();
        int len = left > (size_t)bufsize ? bufsize : (int)left;
        // One piece never crosses a LEB, since each read call addresses a single one. Continuing
        // the example with a count of 200000, the first piece is cut to 123952 bytes, and the
        // remaining 76048 come from LEB 2 at offset 0.
        if (off + len >= vol->usable_leb_size)
            len = vol->usable_leb_size - off;
        err = ubi_eba_read_leb(ubi, vol, lnum, tbuf, off, len, 0);
        if (err)
            break;
        off += len;
        if (off == vol->usable_leb_size) {
            lnum++;
            off = 0;
        }
        left -= (size_t)len;
        *ppos += len;
        if (_copy_to_user(p, tbuf, (unsigned long)len)) {
            err = -EFAULT;
            break;
        }
        p += len;
    }
    kvfree(tbuf);
    return err ? err : (ssize_t)count;
}

static ssize_t vol_cdev_direct_write(file *f, const char __user *ubuf, size_t count, loff_t *ppos)
{
    ubi_volume_desc *desc = file_desc(f);
    ubi_volume *vol = desc->volume;
    ubi_device *ubi = vol->ubi_dev;
    // The permission belongs to the volume, not the descriptor; UBI_VOL_IOC_SET_PROPERTY sets it.
    if (!vol->direct_write_ok)
        return -EPERM;
    if (vol->vol_type == UBI_VOL_STATIC)
        return -EROFS;
    u32 rem;
    int lnum = (int)div_u64_rem32((u64)*ppos, (u32)vol->usable_leb_size, &rem);
    int off = (int)rem;
    // The mask test relies on min_io_size being a power of two. With 2048, offset 4096 passes and
    // offset 1000 is refused.
    if (off & (ubi->min_io_size - 1)) {
        ubi_log_error(ubi, "unaligned position");
        return -EINVAL;
    }
    if (count == 0 || *ppos >= vol->used_bytes)
        return 0;
    if ((s64)count > vol->used_bytes - *ppos)
        count = (size_t)(vol->used_bytes - *ppos);
    // Tested after the cut at the end of the volume, so it judges the length that will really be
    // written. A request for 5000 bytes with 2048 left is cut to 2048 and passes.
    if (count & (size_t)(ubi->min_io_size - 1)) {
        ubi_log_error(ubi, "unaligned write length");
        return -EINVAL;
    }
    int bufsize;
    u8 *tbuf = static_cast<u8 *>(bounce_buffer(ubi, vol, count, &bufsize));
    if (!tbuf)
        return -ENOMEM;
    size_t left = count;
    int err = 0;
    const char __user *p = ubuf;
    while (left) {
        cond_resched();
        int len = left > (size_t)bufsize ? bufsize : (int)left;
        if (off + len >= vol->usable_leb_size)
            len = vol->usable_leb_size - off;
        // The user's data is fetched before the flash is touched, so a bad pointer leaves this
        // piece unwritten. Earlier pieces stay written.
        if (_copy_from_user(tbuf, p, (unsigned long)len)) {
            err = -EFAULT;
            break;
        }
        err = ubi_eba_write_data(ubi, vol, lnum, tbuf, off, len);
        if (err)
            break;
        // The position advances only after the piece has reached the flash, so on an error it
        // marks the end of what was written.
        off += len;
        if (off == vol->usable_leb_size) {
            lnum++;
            off = 0;
        }
        left -= (size_t)len;
        *ppos += len;
        p += len;
    }
    kvfree(tbuf);
    return err ? err : (ssize_t)count;
}

static ssize_t vol_cdev_write(file *f, const char __user *ubuf, size_t count, loff_t *ppos)
{
    ubi_volume_desc *desc = file_desc(f);
    ubi_volume *vol = desc->volume;
    ubi_device *ubi = vol->ubi_dev;
    // With no operation started by an ioctl, the write goes straight to the flash at the file
    // position. Otherwise the data is taken in order and the position plays no part.
    if (!vol->updating && !vol->changing_leb)
        return vol_cdev_direct_write(f, ubuf, count, ppos);

    const int n = count > 0x7fffffff ? 0x7fffffff : (int)count;
    int err = vol->updating ? ubi_more_update_data(ubi, vol, ubuf, n) : ubi_more_leb_change_data(ubi, vol, ubuf, n);
    if (err < 0) {
        ubi_log_error(ubi, "cannot accept more %zd bytes of data, error %d", (ssize_t)count, err);
        return err;
    }
    // Zero means the data was accepted and more is expected, so the hold stays exclusive. A
    // positive value is the number of bytes used by the write that completed the operation.
    if (err == 0)
        return (ssize_t)count;
    // The operation finished with this write.
    const int taken = err;
    err = ubi_volume_check_data(ubi, vol->vol_id);
    if (err < 0)
        return err;
    // A positive result means the check ran and found bad data, which marks the volume but does
    // not fail the write. A negative one means the check itself could not be done.
    if (err) {
        ubi_log_warn(ubi, "volume %d on UBI device %d is corrupted", vol->vol_id, ubi->ubi_num);
        vol->corrupted = 1;
    }
    // Records that the contents have been checked, not that they were good; corrupted carries the
    // verdict.
    vol->verified = 1;
    (void)ubi_volume_event_send(ubi, vol, UBI_EVT_VOL_UPDATE);
    // Comes last, so that the volume stays exclusive while its new contents are checked.
    revoke_exclusive(desc);
    return taken;
}

static long vol_cdev_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
    ubi_volume_desc *desc = file_desc(f);
    ubi_volume *vol = desc->volume;
    ubi_device *ubi = vol->ubi_dev;
    int err;

    switch (cmd) {
    case UBI_VOL_IOC_UPDATE: {
        if (!capable(CAP_SYS_RESOURCE))
            return -EPERM;
        s64 bytes;
        if (!copy_in(&bytes, arg, sizeof(bytes)))
            return -EFAULT;
        if (desc->mode == UBI_OPEN_READ)
            return -EROFS;
        // The product needs 64 bits: 40000 reserved PEBs of 126976 bytes come to about 5 GB,
        // beyond the range of an int.
        const s64 rsvd_bytes = (s64)vol->reserved_pebs * vol->usable_leb_size;
        if (bytes < 0 || bytes > rsvd_bytes)
            return -EINVAL;
        // The hold outlives this ioctl: the writes that follow need it, and the last of them gives
        // it back.
        err = get_exclusive(desc);
        if (err < 0)
            return err;
        err = ubi_start_update(ubi, vol, bytes);
        // An update of zero bytes has no data to wait for, so no later write would end it.
        // Listeners are told and the hold is returned here.
        if (bytes == 0) {
            (void)ubi_volume_event_send(ubi, vol, UBI_EVT_VOL_UPDATE);
            revoke_exclusive(desc);
        }
        return err;
    }
    case UBI_VOL_IOC_CHANGE_LEB: {
        ubi_leb_change_request req;
        if (!copy_in(&req, arg, sizeof(req)))
            return -EFAULT;
        if (desc->mode == UBI_OPEN_READ || vol->vol_type == UBI_VOL_STATIC)
            return -EROFS;
        // Bounds both fields before the hold is taken. A length equal to the usable LEB size is
        // allowed, as is zero.
        if (req.lnum < 0 || req.lnum >= vol->reserved_pebs || req.bytes < 0 || req.bytes > vol->usable_leb_size)
            return -EINVAL;
        err = get_exclusive(desc);
        if (err < 0)
            return err;
        err = ubi_start_leb_change(ubi, vol, &req);
        // With no data to follow, no write would come to give the hold back.
        if (req.bytes == 0)
            revoke_exclusive(desc);
        return err;
    }
    case UBI_VOL_IOC_ERASE_LEB: {
        s32 lnum;
        if (!copy_in(&lnum, arg, sizeof(lnum)))
            return -EFAULT;
        if (desc->mode == UBI_OPEN_READ || vol->vol_type == UBI_VOL_STATIC)
            return -EROFS;
        if (lnum < 0 || lnum >= vol->reserved_pebs)
            return -EINVAL;
        err = ubi_eba_unmap(ubi, vol, lnum);
        if (err)
            return err;
        // Unmapping only drops the mapping and leaves the physical erase for later; the flush
        // waits for pending erases, which is what sets this command apart from
        // UBI_VOL_IOC_UNMAP_LEB.
        return ubi_wl_flush(ubi, UBI_ALL, UBI_ALL);
    }
    case UBI_VOL_IOC_MAP_LEB: {
        ubi_map_request req;
        if (!copy_in(&req, arg, sizeof(req)))
            return -EFAULT;
        return ubi_leb_map(desc, req.lnum);
    }
    case UBI_VOL_IOC_UNMAP_LEB: {
        s32 lnum;
        if (!copy_in(&lnum, arg, sizeof(lnum)))
            return -EFAULT;
        return ubi_leb_unmap(desc, lnum);
    }
    case UBI_VOL_IOC_IS_MAPPED: {
        s32 lnum;
        if (!copy_in(&lnum, arg, sizeof(lnum)))
            return -EFAULT;
        return ubi_is_mapped(desc, lnum);
    }
    case UBI_VOL_IOC_SET_PROPERTY: {
        ubi_set_prop_request req;
        if (!copy_in(&req, arg, sizeof(req)))
            return -EFAULT;
        if (req.property != UBI_VOL_PROP_DIRECT_WRITE)
            return -EINVAL;
        // Turning on direct writes for everybody takes a writer.
        if (desc->mode == UBI_OPEN_READ)
            return -EPERM;
        mutex_lock(&ubi->device_mutex);
        vol->direct_write_ok = req.value != 0;
        mutex_unlock(&ubi->device_mutex);
        return 0;
    }
    case UBI_VOL_IOC_MAKE_BLOCK:
    case UBI_VOL_IOC_REMOVE_BLOCK: {
        // System block devices are for the administrator only.
        if (!capable(CAP_SYS_RESOURCE))
            return -EPERM;
        ubi_volume_info vi;
        // The block layer calls get a filled-in description of the volume, not this descriptor, so
        // it stays with the file.
        ubi_get_volume_info(desc, &vi);
        return cmd == UBI_VOL_IOC_MAKE_BLOCK ? ubiblock_create_disk(&vi) : ubiblock_remove_disk(&vi);
    }
    default:
        return -ENOTTY;
    }
}

constinit const file_operations ubi_vol_file_ops = {
    .llseek = vol_cdev_llseek,
    .read = vol_cdev_read,
    .write = vol_cdev_write,
    .ioctl_op = vol_cdev_ioctl,
    .open = vol_cdev_open,
    .release = vol_cdev_release,
    .fsync = vol_cdev_fsync,
};

// ---- Request checks ----

int ubi_check_mkvol_request(const ubi_device *ubi, const ubi_mkvol_request *req)
{
    // Every refusal gives -EINVAL except a name that is too long. All of them pass through one
    // exit that logs and dumps the request.
    int err = -EINVAL;
    if (req->bytes < 0 || req->alignment < 0 || req->vol_type < 0 || req->name_len < 0)
        goto bad;
    // UBI_VOL_NUM_AUTO lies outside the table range, so it is let through by name to ask for any
    // free slot.
    if ((req->vol_id < 0 || req->vol_id >= ubi->table_slots) && req->vol_id != UBI_VOL_NUM_AUTO)
        goto bad;
    if (req->alignment == 0 || req->bytes == 0)
        goto bad;
    if (req->vol_type != UBI_DYNAMIC_VOLUME && req->vol_type != UBI_STATIC_VOLUME)
        goto bad;
    if (req->flags & ~UBI_MKVOL_SKIP_CHECK)
        goto bad;
    // Skipping the data check has meaning only for static volumes, whose contents carry checksums.
    if ((req->flags & UBI_MKVOL_SKIP_CHECK) && req->vol_type == UBI_DYNAMIC_VOLUME)
        goto bad;
    if (req->alignment > ubi->leb_bytes)
        goto bad;
    // An alignment of 1 means none. Any other must be a multiple of the I/O unit: with 2048, 4096
    // passes and 3000 does not.
    if (req->alignment != 1 && req->alignment % ubi->min_io_size)
        goto bad;
    if (req->name[0] == '\0' || req->name_len == 0)
        goto bad;
    // Must precede the strnlen below, which uses name_len as its bound and would otherwise scan
    // beyond the name field.
    if (req->name_len > UBI_VOL_NAME_MAX) {
        err = -ENAMETOOLONG;
        goto bad;
    }
    // The terminator must sit exactly at name_len. For "rootfs" only 6 passes: a claimed 5 scans
    // up to 6 characters and finds 6, and a claimed 8 also finds 6.
    if ((int)strnlen(req->name, (size_t)req->name_len + 1) != req->name_len)
        goto bad;
    return 0;
bad:
    ubi_log_error(ubi, "bad volume creation request");
    ubi_dump_mkvol_req(req);
    return err;
}

void ubi_free_rename_list(list_head *rename_list)
{
    // Each entry owns an open descriptor, so it is closed before the entry is freed. An empty list
    // is fine, and so is one left half built by an error.
    while (!list_empty(rename_list)) {
        ubi_rename_entry *re = list_first_entry(rename_list, ubi_rename_entry, link);
        list_del(&re->link);
        ubi_close_volume(re->desc);
        kfree(re);
    }
}

// Builds the list of volumes to rename, and of volumes that lose their
// name to another and go; the caller frees it in every case.
int ubi_build_rename_list(ubi_device *ubi, ubi_rnvol_request *req, list_head *rename_list)
{
    if (req->count < 0 || req->count > UBI_MAX_RNVOL)
        return -EINVAL;
    if (req->count == 0)
        return 0;
    // All entries are checked before any volume is opened, so a malformed request leaves nothing
    // to undo.
    for (int i = 0; i < req->count; i++) {
        ubi_rnvol_entry *e = &req->ents[i];
        if (e->vol_id < 0 || e->vol_id >= ubi->table_slots || e->name_len < 0)
            return -EINVAL;
        if (e->name_len > UBI_VOL_NAME_MAX)
            return -ENAMETOOLONG;
        // Writes the terminator into the caller's copy of the request; the length test above keeps
        // the index inside the name. A NUL earlier in the name then shows as a shorter strlen and
        // is refused.
        e->name[e->name_len] = '\0';
        if ((int)strlen(e->name) != e->name_len)
            return -EINVAL;
    }
    // Compares each pair once. Unique names matter later too: an entry dropped because its name is
    // unchanged cannot have that name claimed by another entry.
    for (int i = 0; i < req->count - 1; i++)
        for (int n = i + 1; n < req->count; n++) {
            if (req->ents[i].vol_id == req->ents[n].vol_id) {
                ubi_log_error(ubi, "duplicated volume id %d", req->ents[i].vol_id);
                return -EINVAL;
            }
            if (!strcmp(req->ents[i].name, req->ents[n].name)) {
                ubi_log_error(ubi, "duplicated volume name \"%s\"", req->ents[i].name);
                return -EINVAL;
            }
        }

    for (int i = 0; i < req->count; i++) {
        const ubi_rnvol_entry *e = &req->ents[i];
        auto *re = static_cast<ubi_rename_entry *>(kzalloc(sizeof(ubi_rename_entry), GFP_KERNEL));
        if (!re)
            return -ENOMEM;
        re->desc = ubi_open_volume(ubi->ubi_num, e->vol_id, UBI_OPEN_META_ONLY);
        if (IS_ERR(re->desc)) {
            const int err = (int)PTR_ERR(re->desc);
            ubi_log_error(ubi, "cannot open volume %d, error %d", e->vol_id, err);
            kfree(re);
            return err;
        }
        const ubi_volume *vol = re->desc->volume;
        // The volume already has this name, so there is nothing to do. The entry is not yet on the
        // list, so its descriptor and memory are released here.
        if (vol->name_len == e->name_len && !strcmp(vol->name, e->name)) {
            ubi_close_volume(re->desc);
            kfree(re);
            continue;
        }
        re->new_name_len = e->name_len;
        memcpy(re->new_name, e->name, (size_t)e->name_len + 1);
        list_add_tail(&re->link, rename_list);
    }
    if (list_empty(rename_list))
        return 0;

    // A wanted name carried by a volume outside the list: that volume goes.
    ubi_list_each(re, rename_list, ubi_rename_entry, link) {
        if (re->remove)
            continue;
        // Looks for the wanted name among the current names of the listed volumes. In a swap,
        // where "a" becomes "b" and "b" becomes "a", both are found and nothing is removed.
        bool taken_by_listed = false;
        ubi_list_each(re1, rename_list, ubi_rename_entry, link) {
            // Removal entries are put at the head of the list, so this inner walk meets them; they
            // are passed over because their volumes are going away.
            if (re1->remove)
                continue;
            const ubi_volume *v = re1->desc->volume;
            if (re->new_name_len == v->name_len && !strcmp(re->new_name, v->name)) {
                taken_by_listed = true;
                break;
            }
        }
        if (taken_by_listed)
            continue;
        // If volume 0 is to become "b" and an unlisted volume 1 is called "b", volume 1 is opened
        // here for removal. Exclusive mode makes the request fail if someone else is using it.
        ubi_volume_desc *desc = ubi_open_volume_nm(ubi->ubi_num, re->new_name, UBI_OPEN_EXCLUSIVE);
        if (IS_ERR(desc)) {
            const int err = (int)PTR_ERR(desc);
            // No volume has the wanted name, so it is free to take.
            if (err == -ENODEV)
                continue;
            ubi_log_error(ubi, "cannot open volume \"%s\", error %d", re->new_name, err);
            return err;
        }
        auto *re1 = static_cast<ubi_rename_entry *>(kzalloc(sizeof(ubi_rename_entry), GFP_KERNEL));
        if (!re1) {
            ubi_close_volume(desc);
            return -ENOMEM;
        }
        re1->remove = 1;
        re1->desc = desc;
        // Added at the head, so removals stand before the renames that need their names, and the
        // outer walk, which moves forward, is not disturbed.
        list_add(&re1->link, rename_list);
    }
    return 0;
}

// ---- Device nodes ----

static long ubi_cdev_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    // Takes a reference that the single exit below drops. From here on the cases must break, not
    // return, or the reference would leak.
    ubi_device *ubi = ubi_get_by_major((int)MAJOR(file_inode(f)->i_rdev));
    if (!ubi)
        return -ENODEV;
    long err = 0;

    switch (cmd) {
    case UBI_DEV_IOC_MAKE_VOLUME: {
        ubi_mkvol_request req;
        if (!copy_in(&req, arg, sizeof(req))) {
            err = -EFAULT;
            break;
        }
        err = ubi_check_mkvol_request(ubi, &req);
        if (err)
            break;
        mutex_lock(&ubi->device_mutex);
        err = ubi_make_volume(ubi, &req);
        mutex_unlock(&ubi->device_mutex);
        if (err)
            break;
        // Reports the number of the new volume, which matters when the request left the choice
        // open. The volume remains even if this copy fails.
        if (!copy_out(arg, &req.vol_id, sizeof(req.vol_id)))
            err = -EFAULT;
        break;
    }
    case UBI_DEV_IOC_REMOVE_VOLUME: {
        s32 vol_id;
        if (!copy_in(&vol_id, arg, sizeof(vol_id))) {
            err = -EFAULT;
            break;
        }
        // The exclusive open doubles as the test that nobody else uses the volume. The descriptor
        // is closed below whether or not the removal succeeds.
        ubi_volume_desc *desc = ubi_open_volume(ubi->ubi_num, vol_id, UBI_OPEN_EXCLUSIVE);
        if (IS_ERR(desc)) {
            err = PTR_ERR(desc);
            break;
        }
        mutex_lock(&ubi->device_mutex);
        err = ubi_remove_volume(desc, 0);
        mutex_unlock(&ubi->device_mutex);
        ubi_close_volume(desc);
        break;
    }
    case UBI_DEV_IOC_RESIZE_VOLUME: {
        ubi_rsvol_request req;
        if (!copy_in(&req, arg, sizeof(req))) {
            err = -EFAULT;
            break;
        }
        if (req.bytes <= 0 || req.vol_id < 0 || req.vol_id >= ubi->table_slots) {
            err = -EINVAL;
            break;
        }
        ubi_volume_desc *desc = ubi_open_volume(ubi->ubi_num, req.vol_id, UBI_OPEN_EXCLUSIVE);
        if (IS_ERR(desc)) {
            err = PTR_ERR(desc);
            break;
        }
        const int usable = desc->volume->usable_leb_size;
        // Rounds up to whole LEBs: 300000 bytes at 126976 per LEB need 3. The sum is done in 64
        // bits.
        const u64 pebs = div_u64((u64)req.bytes + (u64)usable - 1, (u32)usable);
        mutex_lock(&ubi->device_mutex);
        // A count above the int range is refused before the cast, which would otherwise turn it
        // into a wrong size.
        err = pebs > 0x7fffffff ? -ENOSPC : ubi_change_volume_size(desc, (int)pebs);
        mutex_unlock(&ubi->device_mutex);
        ubi_close_volume(desc);
        break;
    }
    case UBI_DEV_IOC_RENAME_VOLUMES: {
        // Holds up to UBI_MAX_RNVOL entries with their names, too large to put on the kernel
        // stack.
        auto *req = static_cast<ubi_rnvol_request *>(kmalloc(sizeof(ubi_rnvol_request), GFP_KERNEL));
        if (!req) {
            err = -ENOMEM;
            break;
        }
        if (!copy_in(req, arg, sizeof(*req))) {
            kfree(req);
            err = -EFAULT;
            break;
        }
        list_head rename_list;
        INIT_LIST_HEAD(&rename_list);
        err = ubi_build_rename_list(ubi, req, &rename_list);
        // The list is empty when each requested name is already in place; that counts as success
        // without taking the mutex.
        if (!err && !list_empty(&rename_list)) {
            mutex_lock(&ubi->device_mutex);
            err = ubi_apply_renames(ubi, &rename_list);
            mutex_unlock(&ubi->device_mutex);
        }
        // Runs after success and failure alike, since a failed build may leave entries with open
        // volumes behind.
        ubi_free_rename_list(&rename_list);
        kfree(req);
        break;
    }
    case UBI_DEV_IOC_CHECK_PEB:
    case UBI_DEV_IOC_SCRUB_PEB: {
        s32 pnum;
        if (!copy_in(&pnum, arg, sizeof(pnum))) {
            err = -EFAULT;
            break;
        }
        // Both commands share this path; the last argument is true only for the scrub command.
        err = ubi_wl_check_bitflips(ubi, pnum, cmd == UBI_DEV_IOC_SCRUB_PEB);
        break;
    }
    default:
        err = -ENOTTY;
        break;
    }
    ubi_device_put(ubi);
    return err;
}

static long ctrl_cdev_ioctl(file *, unsigned int cmd, unsigned long arg)
{
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    switch (cmd) {
    case UBI_CTRL_IOC_ATTACH: {
        ubi_attach_request req;
        if (!copy_in(&req, arg, sizeof(req)))
            return -EFAULT;
        // A negative device number is accepted only as the request to pick one automatically.
        if (req.mtd_num < 0 || (req.ubi_num < 0 && req.ubi_num != UBI_DEV_NUM_AUTO))
            return -EINVAL;
        // Takes a reference on the MTD device. A successful attach keeps it for as long as the
        // device is attached; the failure path below gives it back.
        mtd_device *mtd = get_mtd_device(nullptr, req.mtd_num);
        if (IS_ERR(mtd))
            return PTR_ERR(mtd);
        mutex_lock(&ubi_devices_mutex);
        const int ret = ubi_attach_mtd(mtd, req.ubi_num, req.vid_hdr_offset, req.max_beb_per1024);
        mutex_unlock(&ubi_devices_mutex);
        if (ret < 0) {
            put_mtd_device(mtd);
            return ret;
        }
        // A non-negative result is the number of the new UBI device, passed back through the same
        // argument. If that copy fails, the device stays attached.
        const s32 num = ret;
        if (!copy_out(arg, &num, sizeof(num)))
            return -EFAULT;
        return 0;
    }
    case UBI_CTRL_IOC_DETACH: {
        s32 ubi_num;
        if (!copy_in(&ubi_num, arg, sizeof(ubi_num)))
            return -EFAULT;
        // The same mutex as for attaching, so the two cannot run at once.
        mutex_lock(&ubi_devices_mutex);
        const int err = ubi_detach_mtd_dev(ubi_num, 0);
        mutex_unlock(&ubi_devices_mutex);
        return err;
    }
    default:
        return -ENOTTY;
    }
}

// There is no open handler, so permission is tested at each ioctl and not when the node is opened.
// The control node works the same way.
constinit const file_operations ubi_dev_file_ops = {
    .llseek = no_llseek,
    .ioctl_op = ubi_cdev_ioctl,
};

constinit const file_operations ubi_ctrl_file_ops = {
    .llseek = no_llseek,
    .ioctl_op = ctrl_cdev_ioctl,
};

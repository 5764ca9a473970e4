// The VFS inode of UBIFS: allocation from the inode slab, reading an
// inode node through the index with its validation, write-back through
// the journal, and eviction, which deletes an inode left without links.
#include "ubifs.h"
#include <morvu/cred.h>
#include <morvu/kdev_t.h>
#include <morvu/pagemap.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/writeback.h>

namespace {

// Turns inode nodes on flash into VFS inodes and takes them through to write-back or deletion. A
// cleared slab object is filled from the index, validated, given the operations of its file type
// and only then unlocked for other users. The dirty flag is set with ui_mutex held and stands for
// a budget that has to be given back: write-back clears the flag and releases the budget, and
// eviction of a linkless inode releases it if the flag is still set. An inode without links is not
// written back; eviction deletes it through the journal instead.
constexpr long long UBIFS_MAX_FILE_SIZE = 1LL << 41;

// The slab hands out memory without zeroing it, so a reused object still holds the values of its
// last inode. inline_data in particular must become null, because ubifs_inode_free frees it even
// when reading the inode failed before anything was allocated there.
void fields_clear(struct ubifs_inode *ui)
{
    ui->creat_sqnum = ui->deletion_cmt_no = 0;
    ui->xattr_size = ui->xattr_cnt = ui->xattr_names = 0;
    ui->dirty = ui->xattr = ui->bulk_read = ui->compr_type = 0;
    ui->synced_i_size = ui->ui_size = 0;
    ui->flags = 0;
    ui->last_page_read = ui->read_in_a_row = 0;
    ui->data_len = 0;
    ui->inline_data = nullptr;
    mutex_init(&ui->ui_mutex);
    init_rwsem(&ui->xattr_sem);
}

timespec64 node_time(u64 sec, u32 nsec)
{
    timespec64 t{};
    t.tv_sec = static_cast<s64>(sec);
    t.tv_nsec = static_cast<decltype(t.tv_nsec)>(nsec);
    return t;
}

} // namespace

// Packs the low 8 minor bits at the bottom, the major number from bit 8 and the remaining minor
// bits from bit 20. Major 8, minor 300 (0x12c) gives 0x2c | 0x800 | 0x100000 = 0x10082c. A major
// number of 4096 or more would run into the upper minor bits.
u32 ubifs_dev_encode(dev_t dev)
{
    u32 ma = MAJOR(dev), mi = MINOR(dev);
    return (mi & 0xff) | (ma << 8) | ((mi & ~0xffu) << 12);
}

dev_t ubifs_dev_decode(u32 v) { return dev_from_user32(v); }

// Returns 0 or a code for the first rule broken. Codes below 10 concern any inode and make
// ubifs_inode_get reject it at once; codes from 10 up depend on the file type and are acted on in
// its switch.
int ubifs_inode_validate(const ubifs_fs_info *c, const inode *in)
{
    // This cast works only while vfs_inode is the first member of ubifs_inode.
    const struct ubifs_inode *ui = reinterpret_cast<const struct ubifs_inode *>(in);
    if (in->i_size > UBIFS_MAX_FILE_SIZE) {
        ubifs_err(c, "inode is too large (%lld)", static_cast<long long>(in->i_size));
        return 1;
    }
    // The sum is formed in 64 bits, so two large 32-bit counts cannot wrap round to a small total.
    if (static_cast<unsigned long long>(ui->xattr_names) + ui->xattr_cnt > 65536)
        return 3;
    if (ui->data_len < 0 || ui->data_len > UBIFS_MAX_INO_DATA)
        return 4;
    if (ui->xattr && !S_ISREG(in->i_mode))
        return 5;
    switch (in->i_mode & S_IFMT) {
    case S_IFREG:
        return !ui->xattr && ui->data_len != 0 ? 10 : 0;
    case S_IFDIR:
        return ui->data_len != 0 ? 11 : 0;
    case S_IFLNK:
        return ui->data_len < 1 || ui->data_len > UBIFS_MAX_INO_DATA ? 12 : 0;
    case S_IFBLK:
    case S_IFCHR:
        return ui->data_len != 4 && ui->data_len != 8 ? 13 : 0;
    case S_IFIFO:
    case S_IFSOCK:
        return ui->data_len != 0 ? 14 : 0;
    default:
        return 15;
    }
}

// Returns a referenced inode or an ERR_PTR, not null. A new inode comes back from iget_locked
// locked, so each path below must end in unlock_new_inode or iget_failed, or others looking up the
// same number would wait for ever.
inode *ubifs_inode_get(super_block *sb, unsigned long inum)
{
    auto *c = static_cast<ubifs_fs_info *>(sb->s_fs_info);
    inode *in = iget_locked(sb, inum);
    if (!in)
        return ERR_PTR<inode>(-ENOMEM);
    if (!(in->i_state & ISTATE_NEW))
        return in;
    struct ubifs_inode *ui = ubifs_inode(in);
    int err = -ENOMEM;
    ubifs_key key;
    // GFP_NOFS keeps memory reclaim from calling back into the file system during the read.
    auto *ino = static_cast<ubifs_ino_node *>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS));
    if (!ino)
        goto out;
    ino_key_init(&key, static_cast<u32>(inum));
    err = ubifs_tnc_read_leaf(c, &key, ino, nullptr, nullptr);
    if (err)
        goto out_ino;

    in->i_flags |= IFL_NOCMTIME | IFL_NOATIME;
    set_nlink(in, le32_to_cpu(ino->nlink));
    in->i_uid = make_kuid(sb->s_user_ns, le32_to_cpu(ino->uid));
    in->i_gid = make_kgid(sb->s_user_ns, le32_to_cpu(ino->gid));
    in->i_atime = node_time(le64_to_cpu(ino->atime_sec), le32_to_cpu(ino->atime_nsec));
    in->i_mtime = node_time(le64_to_cpu(ino->mtime_sec), le32_to_cpu(ino->mtime_nsec));
    in->i_ctime = node_time(le64_to_cpu(ino->ctime_sec), le32_to_cpu(ino->ctime_nsec));
    in->i_mode = static_cast<umode_t>(le32_to_cpu(ino->mode));
    in->i_size = static_cast<loff_t>(le64_to_cpu(ino->size));
    ui->data_len = static_cast<int>(le32_to_cpu(ino->data_len));
    ui->flags = static_cast<int>(le32_to_cpu(ino->flags));
    ui->compr_type = le16_to_cpu(ino->compr_type) & 3;
    ui->creat_sqnum = le64_to_cpu(ino->creat_sqnum);
    ui->xattr_cnt = le32_to_cpu(ino->xattr_cnt);
    ui->xattr_size = le32_to_cpu(ino->xattr_size);
    ui->xattr_names = le32_to_cpu(ino->xattr_names);
    // Memory and flash agree on the size at this point, so both copies start out equal.
    ui->synced_i_size = ui->ui_size = in->i_size;
    ui->xattr = (ui->flags & UBIFS_XATTR_FL) ? 1 : 0;

    err = ubifs_inode_validate(c, in);
    if (err && err < 10)
        goto out_invalid;
    if (!ubifs_compr_present(c, ui->compr_type))
        ubifs_warn(c, "inode %lu uses '%s' compression, but it was not compiled in", in->i_ino,
                   ubifs_compr_name(c, ui->compr_type));
    if (!err) {
        int cerr = ubifs_check_dir(c, in);
        if (cerr) {
            err = cerr;
            goto out_ino;
        }
    }

    switch (in->i_mode & S_IFMT) {
    case S_IFREG:
        in->i_mapping->a_ops = &ubifs_page_cache_ops;
        in->i_op = &ubifs_file_inode_operations;
        in->i_fop = &ubifs_regular_file_operations;
        if (ui->xattr) {
            // The extra byte holds a terminating zero that is not counted in data_len; a value of
            // 5 bytes takes 6.
            ui->inline_data = kmalloc(ui->data_len + 1, GFP_NOFS);
            if (!ui->inline_data) {
                err = -ENOMEM;
                goto out_ino;
            }
            memcpy(ui->inline_data, ino->data, ui->data_len);
            static_cast<char *>(ui->inline_data)[ui->data_len] = '\0';
        } else if (err) {
            goto out_invalid;
        }
        break;
    case S_IFDIR:
        in->i_op = &ubifs_directory_inode_operations;
        in->i_fop = &ubifs_directory_file_operations;
        if (err)
            goto out_invalid;
        break;
    case S_IFLNK:
        in->i_op = &ubifs_symlink_inode_ops;
        if (err)
            goto out_invalid;
        ui->inline_data = kmalloc(ui->data_len + 1, GFP_NOFS);
        if (!ui->inline_data) {
            err = -ENOMEM;
            goto out_ino;
        }
        memcpy(ui->inline_data, ino->data, ui->data_len);
        static_cast<char *>(ui->inline_data)[ui->data_len] = '\0';
        // i_link shares the buffer with inline_data, so the target stays valid until
        // ubifs_inode_free and must not be freed separately.
        in->i_link = static_cast<char *>(ui->inline_data);
        break;
    case S_IFBLK:
    case S_IFCHR: {
        ui->inline_data = kmalloc(8, GFP_NOFS);
        if (!ui->inline_data) {
            err = -ENOMEM;
            goto out_ino;
        }
        // This test has to come before the copy: it leaves data_len as 4 or 8, which fits the
        // 8-byte buffer.
        if (err)
            goto out_invalid;
        memcpy(ui->inline_data, ino->data, ui->data_len);
        __le32 raw;
        memcpy(&raw, ino->data, 4);
        in->i_op = &ubifs_file_inode_operations;
        init_special_inode(in, in->i_mode, ubifs_dev_decode(le32_to_cpu(raw)));
        break;
    }
    case S_IFIFO:
    case S_IFSOCK:
        in->i_op = &ubifs_file_inode_operations;
        init_special_inode(in, in->i_mode, 0);
        if (err)
            goto out_invalid;
        break;
    default:
        goto out_invalid;
    }
    kfree(ino);
    ubifs_inode_flags_apply(in);
    // Unlocking comes last, since waiters may use the inode from here on.
    unlock_new_inode(in);
    return in;

// The labels fall through, each undoing one step more. Whatever code validation gave, the caller
// sees -EINVAL; inline_data is left to ubifs_inode_free.
out_invalid:
    ubifs_err(c, "inode %lu validation failed, error %d", in->i_ino, err);
    ubifs_node_dump(c, ino);
    err = -EINVAL;
out_ino:
    kfree(ino);
out:
    ubifs_err(c, "failed to read inode %lu, error %d", inum, err);
    iget_failed(in);
    return ERR_PTR<inode>(err);
}

inode *ubifs_inode_alloc(super_block *)
{
    auto *ui = static_cast<struct ubifs_inode *>(kmem_cache_alloc(ubifs_inode_slab, GFP_NOFS));
    if (!ui)
        return nullptr;
    fields_clear(ui);
    return &ui->vfs_inode;
}

void ubifs_inode_free(inode *in)
{
    struct ubifs_inode *ui = ubifs_inode(in);
    kfree(ui->inline_data);
    ui->inline_data = nullptr;
    kmem_cache_free(ubifs_inode_slab, ui);
}

// Only sets the flag; no I/O starts here. The caller must hold ui_mutex, under which write-back
// tests and clears it.
void ubifs_inode_mark_dirty(inode *in, int)
{
    struct ubifs_inode *ui = ubifs_inode(in);
    auto *c = static_cast<ubifs_fs_info *>(in->i_sb->s_fs_info);
    ubifs_assert(c, mutex_is_locked(&ui->ui_mutex));
    ui->dirty = 1;
}

int ubifs_inode_write(inode *in, writeback_control *)
{
    auto *c = static_cast<ubifs_fs_info *>(in->i_sb->s_fs_info);
    struct ubifs_inode *ui = ubifs_inode(in);
    ubifs_assert(c, !ui->xattr);
    if (is_bad_inode(in))
        return 0;
    mutex_lock(&ui->ui_mutex);
    if (!ui->dirty) {
        mutex_unlock(&ui->ui_mutex);
        return 0;
    }
    int err = 0;
    // With no links left there is nothing worth writing, but the dirty state and its budget are
    // still dropped below.
    if (in->i_nlink) {
        err = ubifs_journal_write_inode(c, in);
        if (err)
            ubifs_err(c, "can't write inode %lu, error %d", in->i_ino, err);
        else
            err = ubifs_tnc_check_size(c, static_cast<u32>(in->i_ino), S_ISREG(in->i_mode), ui->ui_size);
    }
    // Cleared even after a failed write, because the budget is released in either case and must
    // not be released a second time at eviction.
    ui->dirty = 0;
    mutex_unlock(&ui->ui_mutex);
    ubifs_budget_release_dirty_inode(c, ui);
    return err;
}

// Nonzero tells the VFS to evict the inode on its last reference instead of keeping it cached.
int ubifs_inode_drop_check(inode *in) { return !in->i_nlink || inode_unhashed(in); }

void ubifs_inode_evict(inode *in)
{
    auto *c = static_cast<ubifs_fs_info *>(in->i_sb->s_fs_info);
    struct ubifs_inode *ui = ubifs_inode(in);
    if (ui->xattr)
        goto budget;
    truncate_inode_pages_final(&in->i_data);
    // A linked inode stays on flash, so the deletion and the budget step are both skipped.
    if (in->i_nlink)
        goto done;
    if (!is_bad_inode(in)) {
        in->i_size = 0;
        ui->ui_size = 0;
        int err = ubifs_journal_delete_inode(c, in);
        if (err)
            ubifs_err(c, "can't delete inode %lu, error %d", in->i_ino, err);
    }
budget:
    if (ui->dirty) {
        ubifs_budget_release_dirty_inode(c, ui);
    } else {
        // Clearing these marks lets space be looked for again after a deletion.
        c->bi.nospace = 0;
        c->bi.nospace_rp = 0;
    }
done:
    // Extended attribute inodes jumped past the first truncation, and clear_inode expects a
    // mapping without pages.
    if (ui->xattr)
        truncate_inode_pages_final(&in->i_data);
    clear_inode(in);
}

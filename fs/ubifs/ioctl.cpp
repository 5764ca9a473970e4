// UBIFS inode flags: their VFS mirror, and the get-flags and set-flags
// requests of the ioctl call; the encryption requests are refused.
#include "ubifs.h"
#include <morvu/mount.h>
#include <morvu/uaccess.h>

namespace {

// Moves inode attributes between three encodings: the UBIFS flags kept in ubifs_inode, the generic
// bits that user space passes, and the VFS i_flags. ubifs_file_ioctl picks the path; a set request
// goes through flags_set, which checks and budgets the change, stores it under ui_mutex and then
// has ubifs_inode_flags_apply rebuild the VFS mirror. The UBIFS flags are the source, so a change
// to them has to be followed by that call or i_flags goes stale.
constexpr u32 IFL_ENCRYPTED_VFS = 0x4000;
constexpr unsigned int GETFLAGS = 0x40046601;
constexpr unsigned int SETFLAGS = 0x80046602;
constexpr unsigned int SET_ENCRYPTION_POLICY = 0x400c6613;
constexpr unsigned int encryption_requests[] = {SET_ENCRYPTION_POLICY, 0x800c6615, 0x4010661b, 0xc0096616,
                                                0xc0506617,            0xc0406618, 0xc0406619, 0xc080661a};
// Generic attribute bits.
constexpr u32 G_COMPR = 0x4, G_SYNC = 0x8, G_IMMUTABLE = 0x10, G_APPEND = 0x20, G_ENCRYPT = 0x800,
              G_DIRSYNC = 0x10000;
constexpr u32 G_REPORTABLE = 0x1083C;
// G_REPORTABLE without G_ENCRYPT: 0x1083C - 0x800 = 0x1003C. flags_set accepts the encrypt bit but
// masks it off, so a value read with GETFLAGS can be written back unchanged.
constexpr u32 G_SETTABLE = 0x1003C;

int flags_set(file *f, unsigned long arg)
{
    inode *in = file_inode(f);
    auto *c = static_cast<ubifs_fs_info *>(in->i_sb->s_fs_info);
    struct ubifs_inode *ui = ubifs_inode(in);
    if (sb_rdonly(in->i_sb))
        return -EROFS;
    if (!inode_owner_or_capable(in))
        return -EACCES;
    u32 flags;
    if (_copy_from_user(&flags, reinterpret_cast<const void __user *>(arg), sizeof(flags)))
        return -EFAULT;
    if (flags & ~G_REPORTABLE)
        return -EOPNOTSUPP;
    flags &= G_SETTABLE;
    if (!S_ISDIR(in->i_mode))
        flags &= ~G_DIRSYNC;
    int err = mnt_want_write_file(f);
    if (err)
        return err;
    ubifs_budget_request req{};
    req.dirtied_ino = 1;
    // The rewritten inode node carries its inline data again, so that is budgeted too, rounded up
    // to 8: a data_len of 13 counts as 16.
    req.dirtied_ino_d = static_cast<unsigned>(ALIGN(ui->data_len, 8));
    err = ubifs_budget_acquire(c, &req);
    if (err)
        goto out_drop;
    mutex_lock(&ui->ui_mutex);
    // The old flags are read under ui_mutex, so no other flags_set can change them between this
    // check and the store below.
    err = vfs_ioc_setflags_prepare(in, ubifs_flags_to_generic(ui->flags), flags);
    if (err) {
        mutex_unlock(&ui->ui_mutex);
        ubifs_budget_release(c, &req);
        goto out_drop;
    }
    // Replaces the low five bits and keeps the higher ones as they were.
    ui->flags = (ui->flags & ~0x1F) | static_cast<int>(ubifs_flags_from_generic(flags));
    ubifs_inode_flags_apply(in);
    in->i_ctime = current_time(in);
    {
        // Sampled before the inode is marked dirty. An inode that was already dirty has a budget,
        // so the new one is given back; a clean one keeps it until it is written. The inner block
        // is needed because a goto may not jump over an initialised variable.
        bool was_dirty = ui->dirty;
        mark_inode_dirty_sync(in);
        mutex_unlock(&ui->ui_mutex);
        if (was_dirty)
            ubifs_budget_release(c, &req);
    }
    // i_flags has just been rebuilt, so a request that turns the sync flag on is itself written at
    // once, and a write error becomes the result.
    if ((in->i_sb->s_flags & SB_SYNCHRONOUS) || (in->i_flags & IFL_SYNC))
        err = write_inode_now(in, 1);
out_drop:
    // Write access goes back on every path, the synchronous one too.
    mnt_drop_write_file(f);
    return err;
}

} // namespace

u32 ubifs_flags_to_generic(int flags)
{
    u32 g = 0;
    if (flags & UBIFS_COMPR_FL)
        g |= G_COMPR;
    if (flags & UBIFS_SYNC_FL)
        g |= G_SYNC;
    if (flags & UBIFS_IMMUTABLE_FL)
        g |= G_IMMUTABLE;
    if (flags & UBIFS_APPEND_FL)
        g |= G_APPEND;
    if (flags & UBIFS_DIRSYNC_FL)
        g |= G_DIRSYNC;
    if (flags & UBIFS_CRYPT_FL)
        g |= G_ENCRYPT;
    return g;
}

// The inverse of ubifs_flags_to_generic except for encryption: G_ENCRYPT yields nothing here, so
// no caller can set UBIFS_CRYPT_FL through it.
u32 ubifs_flags_from_generic(u32 g)
{
    u32 f = 0;
    if (g & G_COMPR)
        f |= UBIFS_COMPR_FL;
    if (g & G_SYNC)
        f |= UBIFS_SYNC_FL;
    if (g & G_IMMUTABLE)
        f |= UBIFS_IMMUTABLE_FL;
    if (g & G_APPEND)
        f |= UBIFS_APPEND_FL;
    if (g & G_DIRSYNC)
        f |= UBIFS_DIRSYNC_FL;
    return f;
}

void ubifs_inode_flags_apply(inode *in)
{
    int f = ubifs_inode(in)->flags;
    // The mirrored bits are cleared first, so that a flag dropped from the UBIFS set also leaves
    // i_flags; unrelated VFS bits survive.
    u32 v = in->i_flags & ~(IFL_SYNC | IFL_APPEND | IFL_IMMUTABLE | IFL_DIRSYNC | IFL_ENCRYPTED_VFS);
    if (f & UBIFS_SYNC_FL)
        v |= IFL_SYNC;
    if (f & UBIFS_APPEND_FL)
        v |= IFL_APPEND;
    if (f & UBIFS_IMMUTABLE_FL)
        v |= IFL_IMMUTABLE;
    if (f & UBIFS_DIRSYNC_FL)
        v |= IFL_DIRSYNC;
    if (f & UBIFS_CRYPT_FL)
        v |= IFL_ENCRYPTED_VFS;
    in->i_flags = v;
}

long ubifs_file_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
    inode *in = file_inode(f);
    auto *c = static_cast<ubifs_fs_info *>(in->i_sb->s_fs_info);
    if (cmd == GETFLAGS) {
        u32 g = ubifs_flags_to_generic(ubifs_inode(in)->flags);
        return _copy_to_user(reinterpret_cast<void __user *>(arg), &g, sizeof(g)) ? -EFAULT : 0;
    }
    if (cmd == SETFLAGS)
        return flags_set(f, arg);
    for (unsigned int r : encryption_requests) {
        if (cmd != r)
            continue;
        // The policy request still runs ubifs_encryption_enable, and an error from it hides the
        // -EOPNOTSUPP that the request otherwise ends with.
        if (cmd == SET_ENCRYPTION_POLICY) {
            int err = ubifs_encryption_enable(c);
            if (err)
                return err;
        }
        return -EOPNOTSUPP;
    }
    return -ENOTTY;
}

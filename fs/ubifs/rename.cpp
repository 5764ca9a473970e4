// Rename: a move within or between directories, over an existing name
// or not, leaving a whiteout or not, and the exchange of two names; the
// inodes change under their ui_mutex and one journal group writes them.
#include "ubifs.h"
#include <morvu/dcache.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/writeback.h>

namespace {

constexpr u32 IFL_ENCRYPTED_VFS = 0x4000;
constexpr unsigned int RENAME_NOREPLACE = 1;
constexpr unsigned int RENAME_EXCHANGE = 2;
constexpr unsigned int RENAME_WHITEOUT = 4;

ubifs_fs_info *info_of(const inode *in) { return static_cast<ubifs_fs_info *>(in->i_sb->s_fs_info); }
const char *dname(const dentry *d) { return reinterpret_cast<const char *>(d->d_name.name); }
int dlen(const dentry *d) { return static_cast<int>(d->d_name.len); }

// c and d may be null and are then skipped. a and b may be the same directory, which must be
// locked only once because a kernel mutex is not recursive. The order of a and b follows the
// arguments, not their addresses; rename_move asserts that the directories' inode locks are
// already held when it gets here.
void lock_4(inode *a, inode *b, inode *c, inode *d)
{
    mutex_lock(&ubifs_inode(a)->ui_mutex);
    if (b != a)
        mutex_lock(&ubifs_inode(b)->ui_mutex);
    if (c)
        mutex_lock(&ubifs_inode(c)->ui_mutex);
    if (d)
        mutex_lock(&ubifs_inode(d)->ui_mutex);
}

// Releases in the reverse order of lock_4. It repeats the same tests, so it must be given the same
// four arguments.
void unlock_4(inode *a, inode *b, inode *c, inode *d)
{
    if (d)
        mutex_unlock(&ubifs_inode(d)->ui_mutex);
    if (c)
        mutex_unlock(&ubifs_inode(c)->ui_mutex);
    if (b != a)
        mutex_unlock(&ubifs_inode(b)->ui_mutex);
    mutex_unlock(&ubifs_inode(a)->ui_mutex);
}

// Works in three stages. Checks, budgets and the whiteout inode come first, while a failure can
// still return without touching link counts or sizes of the directories. Then the inodes change in
// memory under lock_4, and ubifs_journal_rename writes them. If the journal write fails, the
// counts and sizes are put back by hand before the locks are dropped.
int rename_move(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned int flags)
{
    ubifs_fs_info *c = info_of(old_dir);
    inode *oi = old_dentry->d_inode;
    inode *ri = new_dentry->d_inode;
    struct ubifs_inode *oui = ubifs_inode(oi);
    bool move = old_dir != new_dir;
    bool is_dir = S_ISDIR(oi->i_mode);
    ubifs_assert(c, inode_is_locked(old_dir));
    ubifs_assert(c, inode_is_locked(new_dir));
    if (ri)
        ubifs_assert(c, inode_is_locked(ri));

    ubifs_budget_request req{};
    req.new_dent = 1;
    req.changed_dent = 1;
    req.dirtied_ino = 3;
    // Inline data of the replaced inode is budgeted in multiples of 8: a data_len of 5 counts as
    // 8. Without a replaced inode there is none.
    req.dirtied_ino_d = ri ? static_cast<unsigned>(ALIGN(ubifs_inode(ri)->data_len, 8)) : 0;
    // The moved inode has a request of its own because this budget may have to outlive the call,
    // while req is released on both the success and the failure path.
    ubifs_budget_request ino_req{};
    ino_req.dirtied_ino = 1;
    ino_req.dirtied_ino_d = static_cast<unsigned>(ALIGN(oui->data_len, 8));
    ubifs_budget_request wht_req{};
    wht_req.dirtied_ino = 1;
    // The whiteout carries 4 bytes of inline data, set below, and 4 aligned to 8 gives 8.
    wht_req.dirtied_ino_d = 8;

    int err;
    if (ri) {
        err = ubifs_xattr_purge_all(c, ri);
        if (err)
            return err;
        // A directory can replace only an empty directory, and this must be known before any count
        // changes.
        if (is_dir) {
            err = ubifs_dir_empty_check(ri);
            if (err)
                return err;
        }
    }
    int new_sz = ubifs_entry_size(dlen(new_dentry));
    int old_sz = ubifs_entry_size(dlen(old_dentry));
    err = ubifs_budget_acquire(c, &req);
    if (err)
        return err;
    err = ubifs_budget_acquire(c, &ino_req);
    if (err) {
        // The two budgets are acquired separately, so a failure of the second has to give back the
        // first.
        ubifs_budget_release(c, &req);
        return err;
    }
    inode *whiteout = nullptr;
    if (flags & RENAME_WHITEOUT) {
        void *dev = kzalloc(8, GFP_NOFS);
        if (!dev) {
            err = -ENOMEM;
            goto out_budg;
        }
        err = ubifs_tmpfile_make(old_dir, old_dentry, S_IFCHR, &whiteout);
        if (err) {
            kfree(dev);
            goto out_budg;
        }
        whiteout->i_state |= ISTATE_LINKABLE;
        struct ubifs_inode *wui = ubifs_inode(whiteout);
        // The zeroed buffer serves as the device number 0:0, which marks a character device as a
        // whiteout. Once it hangs on the inode, the failure path below puts the inode and no
        // longer frees the buffer itself.
        wui->inline_data = dev;
        wui->data_len = 4;
        ubifs_assert(c, !wui->dirty);
        err = ubifs_budget_acquire(c, &wht_req);
        if (err) {
            iput(whiteout);
            goto out_budg;
        }
        // The whiteout takes over the old name, so the old directory keeps that entry and must not
        // shrink. Zero makes both the subtraction and its undo below do nothing.
        old_sz = 0;
    }

    {
        lock_4(old_dir, new_dir, ri, whiteout);
        timespec64 t = current_time(old_dir);
        // Kept because clear_nlink throws the count of a replaced directory away, and a single
        // increment could not restore it.
        unsigned int saved_nlink = ri ? ri->i_nlink : 0;
        oi->i_ctime = t;
        if (is_dir) {
            // A subdirectory holds a link on its parent through its ".." entry. Moving one out
            // costs old_dir a link. new_dir gains one only if no directory is replaced there, as
            // otherwise one goes and one comes. Within a single directory only a replacement
            // changes the count, by minus one.
            if (move) {
                drop_nlink(old_dir);
                if (!ri)
                    inc_nlink(new_dir);
            } else if (ri) {
                drop_nlink(old_dir);
            }
        }
        // Without a replaced name both sizes change. In one directory, with an old entry of 64
        // bytes and a new one of 72, the size ends up 8 larger. ui_size must follow i_size at each
        // step.
        old_dir->i_size -= old_sz;
        ubifs_inode(old_dir)->ui_size = old_dir->i_size;
        old_dir->i_mtime = old_dir->i_ctime = t;
        new_dir->i_mtime = new_dir->i_ctime = t;
        if (ri) {
            if (is_dir)
                clear_nlink(ri);
            else
                drop_nlink(ri);
            ri->i_ctime = t;
        } else {
            new_dir->i_size += new_sz;
            ubifs_inode(new_dir)->ui_size = new_dir->i_size;
        }
        int sync = 0;
        // The journal write is synchronous only if the moved inode is, and in addition a directory
        // or the replaced inode asks for it.
        if (ubifs_inode_is_sync(c, oi)) {
            sync = ubifs_dir_is_sync(c, old_dir) || ubifs_dir_is_sync(c, new_dir);
            if (ri && ubifs_inode_is_sync(c, ri))
                sync = 1;
        }
        if (whiteout) {
            inc_nlink(whiteout);
            mark_inode_dirty(whiteout);
            whiteout->i_state &= ~ISTATE_LINKABLE;
            iput(whiteout);
        }
        err = ubifs_journal_rename(c, old_dir, oi, dname(old_dentry), dlen(old_dentry), new_dir, ri,
                                   dname(new_dentry), dlen(new_dentry), whiteout, sync);
        if (err) {
            // Mirrors the changes above under the same conditions, with the locks still held so
            // that nobody sees the half-undone state.
            if (ri) {
                set_nlink(ri, saved_nlink);
            } else {
                new_dir->i_size -= new_sz;
                ubifs_inode(new_dir)->ui_size = new_dir->i_size;
            }
            old_dir->i_size += old_sz;
            ubifs_inode(old_dir)->ui_size = old_dir->i_size;
            if (is_dir) {
                if (move) {
                    inc_nlink(old_dir);
                    if (!ri)
                        drop_nlink(new_dir);
                } else if (ri) {
                    inc_nlink(old_dir);
                }
            }
            if (whiteout)
                drop_nlink(whiteout);
            unlock_4(old_dir, new_dir, ri, whiteout);
            ubifs_budget_release(c, &ino_req);
            ubifs_budget_release(c, &req);
            return err;
        }
        unlock_4(old_dir, new_dir, ri, whiteout);
    }
    ubifs_budget_release(c, &req);
    mutex_lock(&oui->ui_mutex);
    {
        // Read under ui_mutex before marking, since marking changes it. If the inode was already
        // dirty, its write-back was budgeted earlier and ino_req is surplus, so it is released. If
        // it was clean, the budget stays with the newly dirty inode.
        bool was_dirty = oui->dirty;
        mark_inode_dirty_sync(oi);
        mutex_unlock(&oui->ui_mutex);
        if (was_dirty)
            ubifs_budget_release(c, &ino_req);
    }
    // The new ctime is so far only in the dirty inode, so a synchronous inode is written out at
    // once.
    if (ubifs_inode_is_sync(c, oi))
        return oi->i_sb->s_op->write_inode(oi, nullptr);
    return 0;

out_budg:
    ubifs_budget_release(c, &ino_req);
    ubifs_budget_release(c, &req);
    return err;
}

// Both names must exist. No entry is added or removed, so directory sizes stay as they are and
// only times and parent link counts change.
int rename_exchange(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
    ubifs_fs_info *c = info_of(old_dir);
    inode *i1 = old_dentry->d_inode;
    inode *i2 = new_dentry->d_inode;
    ubifs_assert(c, i1 && i2);
    int sync = ubifs_dir_is_sync(c, old_dir) || ubifs_dir_is_sync(c, new_dir);
    ubifs_budget_request req{};
    req.new_dent = 1;
    req.changed_dent = 1;
    req.dirtied_ino = 2;
    int err = ubifs_budget_acquire(c, &req);
    if (err)
        return err;
    lock_4(old_dir, new_dir, nullptr, nullptr);
    timespec64 t = current_time(old_dir);
    i1->i_ctime = t;
    i2->i_ctime = t;
    old_dir->i_mtime = old_dir->i_ctime = t;
    new_dir->i_mtime = new_dir->i_ctime = t;
    // Counts move only when exactly one of the two is a directory: the parent receiving it gains a
    // link and the other loses one. Two directories, or two other inodes, balance out.
    if (old_dir != new_dir) {
        if (S_ISDIR(i1->i_mode) && !S_ISDIR(i2->i_mode)) {
            inc_nlink(new_dir);
            drop_nlink(old_dir);
        } else if (!S_ISDIR(i1->i_mode) && S_ISDIR(i2->i_mode)) {
            drop_nlink(new_dir);
            inc_nlink(old_dir);
        }
    }
    err = ubifs_journal_exchange(c, old_dir, i1, dname(old_dentry), dlen(old_dentry), new_dir, i2,
                                 dname(new_dentry), dlen(new_dentry), sync);
    if (err && old_dir != new_dir) {
        // A failed write leaves the parent links as they were.
        if (S_ISDIR(i1->i_mode) && !S_ISDIR(i2->i_mode)) {
            drop_nlink(new_dir);
            inc_nlink(old_dir);
        } else if (!S_ISDIR(i1->i_mode) && S_ISDIR(i2->i_mode)) {
            inc_nlink(new_dir);
            drop_nlink(old_dir);
        }
    }
    unlock_4(old_dir, new_dir, nullptr, nullptr);
    ubifs_budget_release(c, &req);
    return err;
}

} // namespace

int ubifs_dir_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned int flags)
{
    // The flags are single bits, so one mask finds an unknown one: 5 passes, 8 gives -EINVAL.
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
        return -EINVAL;
    if ((old_dir->i_flags & IFL_ENCRYPTED_VFS) || (new_dir->i_flags & IFL_ENCRYPTED_VFS))
        return -EOPNOTSUPP;
    if (flags & RENAME_EXCHANGE)
        return rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
    return rename_move(old_dir, old_dentry, new_dir, new_dentry, flags);
}

// Directories: new inodes and their numbers, lookup, the creating
// operations, link, unlink and rmdir, listing by name hash, and the
// attribute query of every UBIFS inode. Each change budgets first, then
// changes the inodes under their ui_mutex and writes one journal group.
#include "ubifs.h"
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/file_rw.h>
#include <morvu/file_stat.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/writeback.h>

namespace {

// Indexed by the type stored in a directory entry, and the value found is handed to the listing's
// actor. It has seven slots, for types 0 to 6. The listing tests the index with sizeof, which
// equals the slot count only while the elements stay one byte wide.
constexpr u8 dirent_dtype_table[] = {8, 4, 10, 6, 2, 1, 12};
constexpr u32 IFL_ENCRYPTED_VFS = 0x4000;

ubifs_fs_info *info_of(const inode *in) { return static_cast<ubifs_fs_info *>(in->i_sb->s_fs_info); }

// Callers refuse such a directory with -EOPNOTSUPP, except open, which answers -EACCES. A new
// operation that works on names should make the same test.
bool encrypted(const inode *in) { return in->i_flags & IFL_ENCRYPTED_VFS; }

const char *dname(const dentry *d) { return reinterpret_cast<const char *>(d->d_name.name); }
int dlen(const dentry *d) { return static_cast<int>(d->d_name.len); }

// The key holds the directory's inode number and a hash of the name, not the name itself. Two
// names with the same hash therefore share a key, which is why lookups and journal writes pass the
// name along as well.
void dent_key(const ubifs_fs_info *c, ubifs_key *key, const inode *dir, const dentry *d)
{
    entry_key_init(key, UBIFS_DENT_KEY, static_cast<u32>(dir->i_ino), c->key_hash(dname(d), dlen(d)));
}

void inode_drop_bad(inode *in)
{
    // Marked bad before the reference is dropped, so the final iput meets an inode that can no
    // longer be used as a normal one.
    make_bad_inode(in);
    iput(in);
}

// The steps create, mknod, mkdir and symlink share, once the budget is held.
int named_create(inode *dir, dentry *d, umode_t mode, ubifs_budget_request *req, const char *what,
                 void (*setup)(inode *in, void *arg), void *arg, bool is_dir, inode **made)
{
    // The caller must already hold the budget in req. Every return path here releases it, so
    // callers must not release it again.
    ubifs_fs_info *c = info_of(dir);
    struct ubifs_inode *dir_ui = ubifs_inode(dir);
    if (encrypted(dir)) {
        ubifs_budget_release(c, req);
        return -EOPNOTSUPP;
    }
    int sz = ubifs_entry_size(dlen(d));
    inode *in = ubifs_inode_make(c, dir, mode);
    if (IS_ERR(in)) {
        int err = static_cast<int>(PTR_ERR(in));
        ubifs_budget_release(c, req);
        if (what)
            ubifs_err(c, "cannot create %s, error %d", what, err);
        return err;
    }
    // Runs before the journal write, so the size and inline data it sets are part of the inode
    // when that is written. Failures before this point leave the buffers in arg with the caller.
    if (setup)
        setup(in, arg);
    mutex_lock(&dir_ui->ui_mutex);
    // A new inode starts with one link, so a new directory ends up with two, and the parent gains
    // one for the child's "..". unlink_common relies on these counts.
    if (is_dir) {
        insert_inode_hash(in);
        inc_nlink(in);
        inc_nlink(dir);
    }
    // A directory's size is a base value plus the entry size of each name, so sz must be exactly
    // what removal later subtracts. i_size and ui_size are kept equal, and both change before the
    // journal call, which is given the directory.
    dir->i_size += sz;
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = static_cast<timespec64>(in->i_ctime);
    int err = ubifs_journal_update(c, dir, dname(d), dlen(d), in, 0, 0);
    if (err) {
        // The parent stays in use, so its size and link count are put back. The new inode is
        // discarded instead, so its own count needs no repair.
        dir->i_size -= sz;
        dir_ui->ui_size = dir->i_size;
        if (is_dir)
            drop_nlink(dir);
        mutex_unlock(&dir_ui->ui_mutex);
        inode_drop_bad(in);
        ubifs_budget_release(c, req);
        if (what)
            ubifs_err(c, "cannot create %s, error %d", what, err);
        return err;
    }
    mutex_unlock(&dir_ui->ui_mutex);
    ubifs_budget_release(c, req);
    // Other inodes enter the inode hash only once the journal has accepted them; directories were
    // hashed earlier.
    if (!is_dir)
        insert_inode_hash(in);
    // The dentry takes over the inode reference, so there is no iput on the success path.
    d_instantiate(d, in);
    if (made)
        *made = in;
    return 0;
}

dentry *dir_lookup(inode *dir, dentry *d, unsigned int)
{
    ubifs_fs_info *c = info_of(dir);
    if (encrypted(dir))
        return ERR_PTR<dentry>(-EOPNOTSUPP);
    inode *in = nullptr;
    // Errors go through d_splice_alias too, which hands an error pointer back as the lookup's
    // result.
    if (dlen(d) > UBIFS_MAX_NLEN)
        return d_splice_alias(ERR_PTR<inode>(-ENAMETOOLONG), d);
    auto *dent = static_cast<ubifs_dent_node *>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    if (!dent)
        return d_splice_alias(ERR_PTR<inode>(-ENOMEM), d);
    ubifs_key key;
    dent_key(c, &key, dir, d);
    int err = ubifs_tnc_read_entry(c, &key, dent, dname(d), dlen(d));
    // A missing name is not an error: the null inode makes a negative dentry. Other failures are
    // passed on as error pointers.
    if (err == -ENOENT) {
        in = nullptr;
    } else if (err) {
        in = ERR_PTR<inode>(err);
    } else if (ubifs_dbg_is_chk_gen(c) &&
               (le16_to_cpu(dent->nlen) != dlen(d) || memcmp(dent->name, dname(d), dlen(d)))) {
        in = ERR_PTR<inode>(-EINVAL);
    } else {
        in = ubifs_inode_get(dir->i_sb, static_cast<u32>(le64_to_cpu(dent->inum)));
        // The name exists but its inode cannot be read, so the index contradicts itself. The file
        // system turns read-only to prevent further changes on top of that state.
        if (IS_ERR(in)) {
            err = static_cast<int>(PTR_ERR(in));
            ubifs_err(c, "dead directory entry '%pd', error %d", d, err);
            ubifs_enter_ro_mode(c, err);
        }
    }
    kfree(dent);
    return d_splice_alias(in, d);
}

int dir_create(inode *dir, dentry *d, umode_t mode, bool)
{
    ubifs_fs_info *c = info_of(dir);
    ubifs_budget_request req{};
    // Reserves space for the new inode, its directory entry and the parent inode, whose size and
    // times change.
    req.new_ino = 1;
    req.new_dent = 1;
    req.dirtied_ino = 1;
    int err = ubifs_budget_acquire(c, &req);
    if (err)
        return err;
    return named_create(dir, d, mode, &req, "regular file", nullptr, nullptr, false, nullptr);
}

// Carries the device number into mknod_setup. buf is owned by this struct until the setup moves it
// into the inode; len stays 0 for types that store no device number.
struct dev_setup {
    void *buf;
    int len;
    dev_t rdev;
};

void mknod_setup(inode *in, void *arg)
{
    auto *s = static_cast<dev_setup *>(arg);
    struct ubifs_inode *ui = ubifs_inode(in);
    init_special_inode(in, in->i_mode, s->rdev);
    // i_size, ui_size and data_len all describe the inline data: 4 for a device node, 0 for a FIFO
    // or socket.
    in->i_size = ui->ui_size = s->len;
    ui->data_len = s->len;
    ui->inline_data = s->buf;
    // Clearing the pointer marks the handover, so the kfree in dir_mknod does nothing once the
    // inode owns the buffer.
    s->buf = nullptr;
}

int dir_mknod(inode *dir, dentry *d, umode_t mode, dev_t rdev)
{
    ubifs_fs_info *c = info_of(dir);
    dev_setup s{nullptr, 0, rdev};
    if (S_ISBLK(mode) || S_ISCHR(mode)) {
        s.buf = kmalloc(8, GFP_NOFS);
        if (!s.buf)
            return -ENOMEM;
        // Stored as little-endian so the medium reads the same on every CPU. Only the first 4 of
        // the 8 allocated bytes are used.
        __le32 v = cpu_to_le32(ubifs_dev_encode(rdev));
        memcpy(s.buf, &v, 4);
        s.len = 4;
    }
    ubifs_budget_request req{};
    req.new_ino = 1;
    req.new_dent = 1;
    req.dirtied_ino = 1;
    // Inline data is budgeted in multiples of 8, so the 4 bytes of a device number count as 8.
    req.new_ino_d = static_cast<unsigned>(s.len ? 8 : 0);
    int err = ubifs_budget_acquire(c, &req);
    if (!err)
        err = named_create(dir, d, mode, &req, nullptr, mknod_setup, &s, false, nullptr);
    // Frees the buffer if budgeting or inode creation failed before the setup ran; otherwise s.buf
    // is null by now.
    kfree(s.buf);
    return err;
}

int dir_mkdir(inode *dir, dentry *d, umode_t mode)
{
    ubifs_fs_info *c = info_of(dir);
    ubifs_budget_request req{};
    req.new_ino = 1;
    req.new_dent = 1;
    req.dirtied_ino = 1;
    int err = ubifs_budget_acquire(c, &req);
    if (err)
        return err;
    // Type bits in the caller's mode are dropped and the directory type is forced, so 0755 becomes
    // 040755.
    return named_create(dir, d, static_cast<umode_t>(S_IFDIR | (mode & ~S_IFMT)), &req, "directory", nullptr,
                        nullptr, true, nullptr);
}

// target belongs to this struct until symlink_setup moves it into the inode. len does not count
// the terminating zero.
struct link_setup {
    char *target;
    int len;
};

void symlink_setup(inode *in, void *arg)
{
    auto *s = static_cast<link_setup *>(arg);
    struct ubifs_inode *ui = ubifs_inode(in);
    ui->inline_data = s->target;
    s->target = nullptr;
    // i_link points into the same buffer as inline_data, so that buffer must not be freed or
    // replaced while the link can still be followed.
    in->i_link = static_cast<char *>(ui->inline_data);
    ui->data_len = s->len;
    in->i_size = ui->ui_size = s->len;
}

int dir_symlink(inode *dir, dentry *d, const char *target)
{
    ubifs_fs_info *c = info_of(dir);
    int len = static_cast<int>(strlen(target));
    if (encrypted(dir))
        return -EOPNOTSUPP;
    // The terminating zero counts towards the limit, so the longest target accepted is
    // UBIFS_MAX_INO_DATA - 1 characters.
    if (len + 1 > UBIFS_MAX_INO_DATA)
        return -ENAMETOOLONG;
    ubifs_budget_request req{};
    req.new_ino = 1;
    req.new_dent = 1;
    req.dirtied_ino = 1;
    // Rounded up to 8: a 5-character target reserves 8 bytes, a 9-character one 16.
    req.new_ino_d = static_cast<unsigned>(ALIGN(len, 8));
    int err = ubifs_budget_acquire(c, &req);
    if (err)
        return err;
    link_setup s{static_cast<char *>(kmalloc(len + 1, GFP_NOFS)), len};
    if (!s.target) {
        ubifs_budget_release(c, &req);
        return -ENOMEM;
    }
    // Copies the terminating zero as well, since i_link is read as a C string.
    memcpy(s.target, target, len + 1);
    err = named_create(dir, d, S_IFLNK | 0777, &req, nullptr, symlink_setup, &s, false, nullptr);
    // Does nothing once the setup has run, because the inode then owns the text and s.target is
    // null.
    kfree(s.target);
    return err;
}

int dir_tmpfile(inode *dir, dentry *d, umode_t mode) { return ubifs_tmpfile_make(dir, d, mode, nullptr); }

int dir_link(dentry *old_dentry, inode *dir, dentry *d)
{
    ubifs_fs_info *c = info_of(dir);
    inode *in = old_dentry->d_inode;
    struct ubifs_inode *ui = ubifs_inode(in);
    struct ubifs_inode *dir_ui = ubifs_inode(dir);
    ubifs_assert(c, inode_is_locked(dir));
    ubifs_assert(c, inode_is_locked(in));
    if (encrypted(dir))
        return -EOPNOTSUPP;
    int err = ubifs_check_synced_size(c, in);
    if (err)
        return err;
    int sz = ubifs_entry_size(dlen(d));
    ubifs_budget_request req{};
    req.new_dent = 1;
    // Both the directory and the linked inode are rewritten. The latter carries its inline data
    // with it, such as a symlink's target, hence the extra data budget below.
    req.dirtied_ino = 2;
    req.dirtied_ino_d = static_cast<unsigned>(ALIGN(ui->data_len, 8));
    err = ubifs_budget_acquire(c, &req);
    if (err)
        return err;
    // The directory's mutex comes before the inode's, as in unlink_common. Reversing the order in
    // one place could deadlock against the other.
    mutex_lock(&dir_ui->ui_mutex);
    mutex_lock(&ui->ui_mutex);
    // An inode with no links, such as one made by dir_tmpfile, is recorded as an orphan. It is
    // about to gain a name, so it must leave that list or it would still count as a file to
    // delete.
    if (in->i_nlink == 0)
        ubifs_orphan_delete(c, static_cast<u32>(in->i_ino));
    inc_nlink(in);
    // This reference is for the new dentry: d_instantiate takes it on success, and the error path
    // gives it back with iput.
    ihold(in);
    in->i_ctime = current_time(in);
    dir->i_size += sz;
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = static_cast<timespec64>(in->i_ctime);
    err = ubifs_journal_update(c, dir, dname(d), dlen(d), in, 0, 0);
    if (err) {
        dir->i_size -= sz;
        dir_ui->ui_size = dir->i_size;
        // Undoes the steps above in turn; if the count falls back to 0, the inode returns to the
        // orphan list.
        drop_nlink(in);
        if (in->i_nlink == 0)
            (void)ubifs_orphan_add(c, static_cast<u32>(in->i_ino));
        mutex_unlock(&ui->ui_mutex);
        mutex_unlock(&dir_ui->ui_mutex);
        ubifs_budget_release(c, &req);
        iput(in);
        return err;
    }
    mutex_unlock(&ui->ui_mutex);
    mutex_unlock(&dir_ui->ui_mutex);
    ubifs_budget_release(c, &req);
    d_instantiate(d, in);
    return 0;
}

int unlink_common(inode *dir, dentry *d, bool rmdir)
{
    ubifs_fs_info *c = info_of(dir);
    inode *in = d->d_inode;
    struct ubifs_inode *ui = ubifs_inode(in);
    struct ubifs_inode *dir_ui = ubifs_inode(dir);
    ubifs_assert(c, inode_is_locked(dir));
    ubifs_assert(c, inode_is_locked(in));
    int err;
    // Only an empty directory may go. -ENOTEMPTY, or a failed index read, stops the removal before
    // anything has changed.
    if (rmdir) {
        err = ubifs_dir_empty_check(in);
        if (err)
            return err;
    }
    if (encrypted(dir))
        return -EOPNOTSUPP;
    err = ubifs_xattr_purge_all(c, in);
    if (err)
        return err;
    if (!rmdir) {
        err = ubifs_check_synced_size(c, in);
        if (err)
            return err;
    }
    int sz = ubifs_entry_size(dlen(d));
    // Kept for the error path, since a file may have had more than one link.
    unsigned int saved_nlink = in->i_nlink;
    ubifs_budget_request req{};
    req.changed_dent = 1;
    req.dirtied_ino = 2;
    int budgeted = 1;
    err = ubifs_budget_acquire(c, &req);
    if (err) {
        // Running out of space must not block deletion, since deleting is how space is regained.
        // Only -ENOSPC is tolerated, and budgeted records that there is nothing to release later.
        if (err != -ENOSPC)
            return err;
        budgeted = 0;
    }
    mutex_lock(&dir_ui->ui_mutex);
    mutex_lock(&ui->ui_mutex);
    in->i_ctime = current_time(dir);
    if (rmdir) {
        // An empty directory holds two links, its name and its own ".", so the count goes straight
        // to 0. The parent loses the link that came from the child's "..".
        clear_nlink(in);
        drop_nlink(dir);
    } else {
        drop_nlink(in);
    }
    dir->i_size -= sz;
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = static_cast<timespec64>(in->i_ctime);
    // The flag 1 asks for the entry to be removed; the creating operations pass 0 here.
    err = ubifs_journal_update(c, dir, dname(d), dlen(d), in, 1, 0);
    if (err) {
        dir->i_size += sz;
        dir_ui->ui_size = dir->i_size;
        if (rmdir) {
            inc_nlink(dir);
            // An empty directory had exactly two links, so the old count is known without using
            // saved_nlink.
            set_nlink(in, 2);
        } else {
            set_nlink(in, saved_nlink);
        }
        mutex_unlock(&ui->ui_mutex);
        mutex_unlock(&dir_ui->ui_mutex);
        if (budgeted)
            ubifs_budget_release(c, &req);
        return err;
    }
    mutex_unlock(&ui->ui_mutex);
    mutex_unlock(&dir_ui->ui_mutex);
    if (budgeted) {
        ubifs_budget_release(c, &req);
    } else {
        // The deletion went through without a budget and may have freed space, so the no-space
        // marks are cleared and later budget requests try again.
        c->bi.nospace = 0;
        c->bi.nospace_rp = 0;
    }
    return 0;
}

int dir_unlink(inode *dir, dentry *d) { return unlink_common(dir, d, false); }

int dir_rmdir(inode *dir, dentry *d) { return unlink_common(dir, d, true); }

int dir_iterate(file *f, dir_context *ctx)
{
    inode *dir = file_inode(f);
    ubifs_fs_info *c = info_of(dir);
    // Position 2 means the listing has ended, so a repeated call returns nothing. Positions 0 and
    // 1 stand for "." and "..", and larger ones are name hashes. This needs real hashes never to
    // be 0, 1 or 2.
    if (ctx->pos > static_cast<loff_t>(UBIFS_S_KEY_HASH_MASK) || ctx->pos == 2)
        return 0;
    if (encrypted(dir))
        return -EOPNOTSUPP;
    auto *dent = static_cast<ubifs_dent_node *>(f->private_data);
    // private_data holds the next entry to report between calls. A zero version means it may no
    // longer match the position, so it is dropped and looked up again from ctx->pos.
    if (f->f_version == 0) {
        kfree(dent);
        dent = nullptr;
        f->private_data = nullptr;
    }
    f->f_version = 1;
    ubifs_key key;
    int err = 0;
    if (ctx->pos < 2) {
        // Any saved entry must be gone by now, since the code below overwrites the pointer without
        // freeing it.
        ubifs_assert(c, !f->private_data);
        if (ctx->pos == 0) {
            // A refusal from the actor means the caller's buffer is full. The position has not
            // moved yet, so the next call offers the same entry again.
            if (!ctx->actor(ctx, ".", 1, ctx->pos, dir->i_ino, 4))
                return 0;
            ctx->pos = 1;
        }
        if (ctx->pos == 1) {
            inode *parent = f->f_location.dentry->d_parent->d_inode;
            if (!ctx->actor(ctx, "..", 2, ctx->pos, parent->i_ino, 4))
                return 0;
            ctx->pos = 2;
        }
        lowest_dent_key(&key, static_cast<u32>(dir->i_ino));
        dent = ubifs_tnc_entry_after(c, &key, "", 0);
        // An empty directory arrives here with -ENOENT, which the exit code turns into a normal
        // end.
        if (IS_ERR(dent)) {
            err = static_cast<int>(PTR_ERR(dent));
            dent = nullptr;
            goto out;
        }
        ubifs_key found;
        key_read(dent->key, &found);
        ctx->pos = key_hash(&found);
        f->private_data = dent;
    }
    if (!dent) {
        // No entry is saved, so the search restarts from the hash in ctx->pos with an empty name.
        // If that entry has since been deleted, the position moves on to the hash of the one
        // found.
        entry_key_init(&key, UBIFS_DENT_KEY, static_cast<u32>(dir->i_ino), static_cast<u32>(ctx->pos));
        dent = ubifs_tnc_entry_after(c, &key, "", 0);
        if (IS_ERR(dent)) {
            err = static_cast<int>(PTR_ERR(dent));
            dent = nullptr;
            goto out;
        }
        ubifs_key found;
        key_read(dent->key, &found);
        ctx->pos = key_hash(&found);
        f->private_data = dent;
    }
    for (;;) {
        // An entry cannot be older than its directory, so its sequence number must exceed the one
        // taken when the directory was created.
        ubifs_assert(c, le64_to_cpu(dent->ch.sqnum) > ubifs_inode(dir)->creat_sqnum);
        int type = dent->type < sizeof(dirent_dtype_table) ? dirent_dtype_table[dent->type] : 0;
        // On refusal the entry stays in private_data, so the next call resumes with exactly this
        // one, even among names that share a hash.
        if (!ctx->actor(ctx, reinterpret_cast<const char *>(dent->name), le16_to_cpu(dent->nlen), ctx->pos,
                        le64_to_cpu(dent->inum), static_cast<unsigned>(type)))
            return 0;
        key_read(dent->key, &key);
        // The current name is passed along with its key because a key alone cannot tell apart
        // names with equal hashes.
        ubifs_dent_node *next =
            ubifs_tnc_entry_after(c, &key, reinterpret_cast<const char *>(dent->name), le16_to_cpu(dent->nlen));
        if (IS_ERR(next)) {
            err = static_cast<int>(PTR_ERR(next));
            goto out;
        }
        // The old entry is freed only after the search, which reads its name. private_data is then
        // updated so that it never keeps the freed node.
        kfree(dent);
        dent = next;
        ubifs_key found;
        key_read(dent->key, &found);
        ctx->pos = key_hash(&found);
        f->private_data = dent;
        cond_resched();
    }
out:
    // Reached at the end of the listing and on errors. The current entry is the one in
    // private_data, so this frees it; -ENOENT only means there are no more entries.
    kfree(f->private_data);
    f->private_data = nullptr;
    if (err != -ENOENT)
        ubifs_err(c, "cannot find next direntry, error %d", err);
    else
        err = 0;
    ctx->pos = 2;
    return err;
}

int dir_file_open(inode *in, file *) { return encrypted(in) ? -EACCES : 0; }

int dir_file_release(inode *, file *f)
{
    // Frees the entry left over when a listing was abandoned before its end.
    kfree(f->private_data);
    f->private_data = nullptr;
    return 0;
}

} // namespace

inode *ubifs_inode_make(ubifs_fs_info *c, inode *parent, umode_t mode)
{
    inode *in = new_inode(c->vfs_sb);
    if (!in)
        return ERR_PTR<inode>(-ENOMEM);
    struct ubifs_inode *ui = ubifs_inode(in);
    // The generic write path then leaves the modification and change times alone, so UBIFS has to
    // update them itself.
    in->i_flags |= IFL_NOCMTIME;
    inode_init_owner(in, parent, mode);
    in->i_mtime = in->i_atime = in->i_ctime = current_time(in);
    in->i_mapping->nrpages = 0;
    if (encrypted(parent)) {
        ubifs_err(c, "fscrypt_prepare_new_inode failed: %i", -EOPNOTSUPP);
        inode_drop_bad(in);
        return ERR_PTR<inode>(-EOPNOTSUPP);
    }
    switch (mode & S_IFMT) {
    case S_IFREG:
        in->i_mapping->a_ops = &ubifs_page_cache_ops;
        in->i_op = &ubifs_file_inode_operations;
        in->i_fop = &ubifs_regular_file_operations;
        break;
    case S_IFDIR:
        in->i_op = &ubifs_directory_inode_operations;
        in->i_fop = &ubifs_directory_file_operations;
        // The base size of an empty directory, to which each entry's size is added.
        in->i_size = ui->ui_size = UBIFS_INO_NODE_SZ;
        break;
    case S_IFLNK:
        in->i_op = &ubifs_symlink_inode_ops;
        break;
    default:
        // Device nodes, FIFOs and sockets land here. Their file operations come from
        // init_special_inode, called by the creating code.
        in->i_op = &ubifs_file_inode_operations;
        break;
    }
    if (S_ISDIR(parent->i_mode)) {
        // Compression and sync flags pass from a directory to its children, directory-sync only to
        // subdirectories. Append-only and immutable are not inherited, and a parent that is not a
        // directory passes on nothing.
        int mask = S_ISDIR(mode) ? (UBIFS_COMPR_FL | UBIFS_SYNC_FL | UBIFS_DIRSYNC_FL)
                                 : (UBIFS_COMPR_FL | UBIFS_SYNC_FL);
        ui->flags = ubifs_inode(parent)->flags & mask;
    } else {
        ui->flags = 0;
    }
    ubifs_inode_flags_apply(in);
    ui->compr_type = S_ISREG(mode) ? static_cast<unsigned>(c->default_compr) : 0;
    ui->synced_i_size = 0;
    if (c->highest_inum >= INODE_NUMBER_WARN_LEVEL) {
        // Tested before the increment, so no number above the limit is handed out: at one below
        // the limit the inode gets the limit itself, and the next request fails.
        if (c->highest_inum >= INODE_NUMBER_LIMIT) {
            ubifs_err(c, "out of inode numbers");
            inode_drop_bad(in);
            return ERR_PTR<inode>(-EINVAL);
        }
        ubifs_warn(c, "running out of inode numbers (current %lu, max %u)",
                   static_cast<unsigned long>(c->highest_inum), INODE_NUMBER_LIMIT);
    }
    in->i_ino = static_cast<unsigned long>(++c->highest_inum);
    // Taken at creation so that entries added later carry higher sequence numbers, which
    // dir_iterate asserts.
    ui->creat_sqnum = ++c->last_sqnum;
    return in;
}

int ubifs_tmpfile_make(inode *dir, dentry *d, umode_t mode, inode **whiteout)
{
    ubifs_fs_info *c = info_of(dir);
    struct ubifs_inode *dir_ui = ubifs_inode(dir);
    if (encrypted(dir))
        return -EOPNOTSUPP;
    ubifs_budget_request req{};
    req.new_ino = 1;
    req.new_dent = 1;
    req.dirtied_ino = 1;
    ubifs_budget_request ino_req{};
    // A separate budget for the new inode being dirty. It is released here only if no inode could
    // be made; once the inode is marked dirty, this function leaves that budget alone.
    ino_req.dirtied_ino = 1;
    int err = ubifs_budget_acquire(c, &req);
    if (err)
        return err;
    err = ubifs_budget_acquire(c, &ino_req);
    if (err) {
        ubifs_budget_release(c, &req);
        return err;
    }
    inode *in = ubifs_inode_make(c, dir, mode);
    if (IS_ERR(in)) {
        err = static_cast<int>(PTR_ERR(in));
        ubifs_budget_release(c, &ino_req);
        ubifs_budget_release(c, &req);
        ubifs_err(c, "cannot create temporary file, error %d", err);
        return err;
    }
    struct ubifs_inode *ui = ubifs_inode(in);
    if (whiteout) {
        // A whiteout is a special inode with device number 0.
        init_special_inode(in, in->i_mode, 0);
        ubifs_assert(c, in->i_op == &ubifs_file_inode_operations);
    }
    mutex_lock(&ui->ui_mutex);
    insert_inode_hash(in);
    // Either branch leaves the inode dirty and with no links. d_tmpfile does both itself and ties
    // the inode to the dentry, while a whiteout is handed to the caller with its reference.
    if (whiteout) {
        mark_inode_dirty(in);
        drop_nlink(in);
        *whiteout = in;
    } else {
        d_tmpfile(d, in);
    }
    ubifs_assert(c, ui->dirty);
    mutex_unlock(&ui->ui_mutex);

    mutex_lock(&dir_ui->ui_mutex);
    // Written as a removal, so the inode reaches the medium without a name appearing in the
    // directory. The directory's size is left unchanged for the same reason.
    err = ubifs_journal_update(c, dir, dname(d), dlen(d), in, 1, 0);
    mutex_unlock(&dir_ui->ui_mutex);
    if (err) {
        make_bad_inode(in);
        // Only the whiteout's reference is still held here; in the other case d_tmpfile gave it to
        // the dentry, and an iput would drop it twice.
        if (whiteout) {
            iput(in);
            *whiteout = nullptr;
        }
        ubifs_budget_release(c, &req);
        ubifs_err(c, "cannot create temporary file, error %d", err);
        return err;
    }
    ubifs_budget_release(c, &req);
    return 0;
}

int ubifs_dir_empty_check(inode *dir)
{
    ubifs_fs_info *c = info_of(dir);
    ubifs_key key;
    lowest_dent_key(&key, static_cast<u32>(dir->i_ino));
    ubifs_dent_node *dent = ubifs_tnc_entry_after(c, &key, "", 0);
    if (IS_ERR(dent)) {
        int err = static_cast<int>(PTR_ERR(dent));
        // -ENOENT from the first search means there is no entry, hence empty. Other errors are
        // returned, so an unreadable directory is not mistaken for an empty one.
        return err == -ENOENT ? 0 : err;
    }
    // The search returns an allocated node that the caller must free, even when only its existence
    // matters.
    kfree(dent);
    return -ENOTEMPTY;
}

int ubifs_inode_getattr(const path *p, stat_record *stat, u32, unsigned int)
{
    inode *in = p->dentry->d_inode;
    struct ubifs_inode *ui = ubifs_inode(in);
    mutex_lock(&ui->ui_mutex);
    if (ui->flags & UBIFS_APPEND_FL)
        stat->attributes |= 0x20;
    if (ui->flags & UBIFS_COMPR_FL)
        stat->attributes |= 0x4;
    if (ui->flags & UBIFS_CRYPT_FL)
        stat->attributes |= 0x800;
    if (ui->flags & UBIFS_IMMUTABLE_FL)
        stat->attributes |= 0x10;
    // Says which attributes are reported at all, set or not: 0x800 + 0x20 + 0x10 + 0x4 = 0x834. A
    // new attribute above must be added here too.
    stat->attributes_mask |= 0x834;
    generic_fillattr(in, stat);
    stat->blksize = UBIFS_BLOCK_SIZE;
    // Must follow generic_fillattr, which fills in the size from i_size; ui_size is the value
    // guarded by ui_mutex.
    stat->size = ui->ui_size;
    if (S_ISREG(in->i_mode)) {
        u64 size = static_cast<u64>(ui->ui_size) + ui->xattr_size;
        // Counted in 512-byte units from the size rather than from space really used, so holes and
        // compression do not show. With 4096-byte blocks, 5000 bytes plus 100 of attributes round
        // up to 8192, giving 16.
        stat->blocks = ALIGN(size, static_cast<u64>(UBIFS_BLOCK_SIZE)) >> 9;
    } else {
        stat->blocks = 0;
    }
    mutex_unlock(&ui->ui_mutex);
    return 0;
}

const inode_operations ubifs_directory_inode_operations = {
    .lookup = dir_lookup,
    .create = dir_create,
    .link = dir_link,
    .unlink = dir_unlink,
    .symlink = dir_symlink,
    .mkdir = dir_mkdir,
    .rmdir = dir_rmdir,
    .mknod = dir_mknod,
    .rename = ubifs_dir_rename,
    .setattr = ubifs_inode_setattr,
    .getattr = ubifs_inode_getattr,
    .listxattr = ubifs_xattr_list,
    .update_time = ubifs_time_update,
    .tmpfile = dir_tmpfile,
};

// Serves regular files as well as device nodes, FIFOs and sockets, so an operation added here
// reaches all of them.
const inode_operations ubifs_file_inode_operations = {
    .setattr = ubifs_inode_setattr,
    .getattr = ubifs_inode_getattr,
    .listxattr = ubifs_xattr_list,
    .update_time = ubifs_time_update,
};

const inode_operations ubifs_symlink_inode_ops = {
    .get_link = ubifs_symlink_target,
    .setattr = ubifs_inode_setattr,
    .getattr = ubifs_symlink_stat,
    .listxattr = ubifs_xattr_list,
    .update_time = ubifs_time_update,
};

// The listing and release entries belong together: dir_iterate leaves an entry in private_data,
// and release frees it.
const file_operations ubifs_directory_file_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .readdir_shared = dir_iterate,
    .ioctl_op = ubifs_file_ioctl,
    .open = dir_file_open,
    .release = dir_file_release,
    .fsync = ubifs_file_sync,
};

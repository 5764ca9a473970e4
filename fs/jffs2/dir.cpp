// Directories: names looked up in the entry list sorted by name hash,
// listed in list order with deletion entries holding their positions, and
// changed by new nodes: an inode node for a new inode, then its entry.
#include "vfs.h"
#include "xattr.h"
#include "summary.h"
#include <morvu/cred.h>
#include <morvu/kdev_t.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file_rw.h>
#include <morvu/fs_internal.h>
#include <morvu/namei.h>
#include <morvu/string.h>

namespace {

// Carries out the VFS's directory operations on a directory's entry list in memory and on the
// nodes behind it. Whatever creates a name writes the inode's node first and its entry second;
// mkdir, symlink, mknod and the whiteout of a rename share one helper for this. The sem of a
// directory guards its entry list, and a directory's times change only after a write to it has
// succeeded. Link counts are kept twice, in the VFS inode and, for non-directories, in the inode
// cache, and both have to move together.
dentry *jffs2_lookup(inode *dir, dentry *target, unsigned int)
{
    if (target->d_name.len > JFFS2_MAX_NAME_LEN)
        return static_cast<dentry *>(ERR_PTR(-ENAMETOOLONG));
    const char *name = reinterpret_cast<const char *>(target->d_name.name);
    u32 len = target->d_name.len;
    u32 hash = full_name_hash(nullptr, name, len);

    jffs2_core_inode *dir_f = JFFS2_INODE_INFO(dir);
    mutex_lock(&dir_f->sem);
    jffs2_name_entry *found = nullptr;
    // The list is sorted by hash, so the walk stops at the first larger one. Different names can
    // share a hash, so the name is compared as well. Among entries of the same name the highest
    // version is the current one, even if it is a deletion entry.
    for (jffs2_name_entry *fd = dir_f->dents; fd && fd->nhash <= hash; fd = fd->next) {
        if (fd->nhash == hash && !memcmp(fd->name, name, len) && !fd->name[len]
            && (!found || fd->version > found->version))
            found = fd;
    }
    // A deletion entry has ino 0 and so reads the same as no entry. The number is copied out so
    // that jffs2_iget runs without dir_f->sem.
    u32 ino = found ? found->ino : 0;
    mutex_unlock(&dir_f->sem);

    inode *in = nullptr;
    if (ino) {
        in = jffs2_iget(dir->i_sb, ino);
        if (IS_ERR(in))
            printk(KERN_WARNING "jffs2: iget() failed for ino #%u\n", ino);
    }
    // Takes all three outcomes: an inode, null for a name that does not exist, or the error
    // pointer of a failed jffs2_iget.
    return d_splice_alias(in, target);
}

int jffs2_readdir(file *filp, dir_context *ctx)
{
    inode *in = file_inode(filp);
    jffs2_core_inode *f = JFFS2_INODE_INFO(in);
    if (!dir_emit_dots(filp, ctx))
        return 0;
    mutex_lock(&f->sem);
    // Positions 0 and 1 are the dots, and the counter is raised before its first use, so the first
    // entry is 2. With ctx->pos at 4, entries 2 and 3 are passed over and the listing resumes at
    // the third.
    loff_t curofs = 1;
    for (jffs2_name_entry *fd = f->dents; fd; fd = fd->next) {
        curofs++;
        if (curofs < ctx->pos)
            continue;
        // The position has to move here too, or it would fall behind curofs and a later call would
        // list an entry twice.
        if (!fd->ino) {
            ctx->pos++;
            continue;
        }
        const char *name = reinterpret_cast<const char *>(fd->name);
        // The caller takes no more: ctx->pos still names this entry, so the next call begins with
        // it.
        if (!ctx->actor(ctx, name, (int)strlen(name), ctx->pos, fd->ino, fd->type))
            break;
        ctx->pos++;
    }
    mutex_unlock(&f->sem);
    return 0;
}

// The entry type is the mode's file type bits moved down: S_IFDIR (0040000) gives 4, S_IFREG
// (0100000) gives 8. A mode without type bits counts as a regular file.
u8 dirent_type(umode_t mode)
{
    u8 type = (u8)((mode & S_IFMT) >> 12);
    return type ? type : (u8)(S_IFREG >> 12);
}

// Creates a regular file. Unlike the other kinds, it leaves the writing and the reservation to
// jffs2_write_create. ri is owned here and freed on every path.
int jffs2_create(inode *dir_i, dentry *d, umode_t mode, bool)
{
    jffs2_mount_info *c = JFFS2_SB_INFO(dir_i->i_sb);
    jffs2_core_inode *dir_f = JFFS2_INODE_INFO(dir_i);
    jffs2_raw_inode *ri = jffs2_alloc_raw_inode();
    if (!ri)
        return -ENOMEM;
    inode *in = jffs2_vfs_new_inode(dir_i, mode, ri);
    if (IS_ERR(in)) {
        jffs2_free_raw_inode(ri);
        return (int)PTR_ERR(in);
    }
    in->i_op = &jffs2_file_inode_operations;
    in->i_fop = &jffs2_file_operations;
    in->i_mapping->a_ops = &jffs2_file_address_operations;
    jffs2_core_inode *f = JFFS2_INODE_INFO(in);
    // Taken again by the create once space is reserved.
    mutex_unlock(&f->sem);
    int ret = jffs2_write_create(c, dir_f, f, ri, d->d_name.name, d->d_name.len);
    if (ret) {
        jffs2_free_raw_inode(ri);
        iget_failed(in);
        return ret;
    }
    // The directory takes over the new inode's ctime, so ri has to live until after this line.
    dir_i->i_mtime = dir_i->i_ctime = node_time(ri->ctime);
    jffs2_free_raw_inode(ri);
    d_instantiate_new(d, in);
    return 0;
}

// An inode whose only node holds its data (none for a directory), then
// its name in dir_i. With attach false the inode is released unattached.
int jffs2_new_node_inode(inode *dir_i, dentry *d, umode_t mode, const u8 *data, u32 datalen, dev_t rdev,
                         bool attach)
{
    jffs2_mount_info *c = JFFS2_SB_INFO(dir_i->i_sb);
    jffs2_core_inode *dir_f = JFFS2_INODE_INFO(dir_i);
    jffs2_raw_inode *ri = jffs2_alloc_raw_inode();
    if (!ri)
        return -ENOMEM;
    u32 alloclen;
    // Covers the inode's node only; the entry gets a reservation of its own further down. Until
    // this one is closed, each way out has to call jffs2_reservation_done.
    int ret = jffs2_reserve_space(c, sizeof(*ri) + datalen, &alloclen, RESERVE_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
    if (ret) {
        jffs2_free_raw_inode(ri);
        return ret;
    }
    // On success the inode comes back with f->sem held, hence the unlocks on the paths below.
    inode *in = jffs2_vfs_new_inode(dir_i, mode, ri);
    if (IS_ERR(in)) {
        jffs2_free_raw_inode(ri);
        jffs2_reservation_done(c);
        return (int)PTR_ERR(in);
    }
    jffs2_core_inode *f = JFFS2_INODE_INFO(in);
    if (S_ISDIR(mode)) {
        in->i_op = &jffs2_dir_inode_operations;
        in->i_fop = &jffs2_dir_operations;
        // One link for its name and one for its own "."; the parent's link from ".." is added once
        // the entry is written.
        set_nlink(in, 2);
        // A directory's cache holds its parent's number.
        f->inocache->parent_or_nlink = (u32)dir_i->i_ino;
    } else if (S_ISLNK(mode)) {
        in->i_op = &jffs2_symlink_inode_operations;
        in->i_size = datalen;
    } else {
        in->i_op = &jffs2_file_inode_operations;
        init_special_inode(in, in->i_mode, rdev);
    }

    ri->totlen = sizeof(*ri) + datalen;
    jffs2_fill_hdr_crc(reinterpret_cast<jffs2_node_header *>(ri));
    ri->isize = ri->dsize = ri->csize = datalen;
    ri->compr = JFFS2_COMPR_NONE;
    ri->data_crc = datalen ? jffs2_crc(data, datalen) : 0;
    // Covers all fields in front of data_crc, so each of them must be final by now. The data is
    // checked by data_crc alone.
    ri->node_crc = jffs2_crc(ri, offsetof(jffs2_raw_inode, data_crc));
    jffs2_full_dnode *fn = jffs2_write_dnode(c, f, ri, data, datalen, RESERVE_NORMAL);
    jffs2_free_raw_inode(ri);
    if (IS_ERR(fn)) {
        mutex_unlock(&f->sem);
        jffs2_reservation_done(c);
        ret = (int)PTR_ERR(fn);
        goto fail;
    }
    f->metadata = fn;
    if (S_ISLNK(mode)) {
        // The data on flash has no closing zero, but i_link hands the target out as a C string, so
        // the copy in memory gets one.
        f->target = static_cast<u8 *>(kmalloc(datalen + 1, GFP_KERNEL));
        if (!f->target) {
            printk(KERN_WARNING "jffs2: Can't allocate %d bytes of memory\n", (int)datalen + 1);
            mutex_unlock(&f->sem);
            jffs2_reservation_done(c);
            ret = -ENOMEM;
            goto fail;
        }
        memcpy(f->target, data, datalen);
        f->target[datalen] = 0;
        in->i_link = reinterpret_cast<char *>(f->target);
    }
    // The sem is let go and the first reservation closed before the second is asked for. In both
    // halves space is reserved first and the sem taken after; keep that order when changing this.
    mutex_unlock(&f->sem);
    jffs2_reservation_done(c);

    {
        u32 namelen = d->d_name.len;
        jffs2_raw_dirent *rd = jffs2_alloc_raw_dirent();
        if (!rd) {
            ret = -ENOMEM;
            goto fail;
        }
        ret = jffs2_reserve_space(c, sizeof(*rd) + namelen, &alloclen, RESERVE_NORMAL,
                                  JFFS2_SUMMARY_DIRENT_SIZE + namelen);
        if (ret) {
            jffs2_free_raw_dirent(rd);
            goto fail;
        }
        mutex_lock(&dir_f->sem);
        memset(rd, 0, sizeof(*rd));
        rd->magic = JFFS2_NODE_MAGIC;
        rd->nodetype = JFFS2_NODETYPE_DIRENT;
        rd->totlen = sizeof(*rd) + namelen;
        jffs2_fill_hdr_crc(reinterpret_cast<jffs2_node_header *>(rd));
        rd->pino = (u32)dir_i->i_ino;
        // Raised under dir_f->sem. The higher version is what lets this entry win over older ones
        // of the same name in jffs2_lookup.
        rd->version = ++dir_f->highest_version;
        rd->ino = (u32)in->i_ino;
        rd->mctime = jffs2_now(dir_i);
        rd->nsize = (u8)namelen;
        rd->type = dirent_type(mode);
        rd->node_crc = jffs2_crc(rd, offsetof(jffs2_raw_dirent, node_crc));
        rd->name_crc = jffs2_crc(d->d_name.name, namelen);
        jffs2_name_entry *fd = jffs2_write_dirent(c, dir_f, rd, d->d_name.name, namelen, RESERVE_NORMAL);
        // Kept for the directory's times, as rd is freed before the outcome is looked at.
        u32 mctime = rd->mctime;
        jffs2_free_raw_dirent(rd);
        if (IS_ERR(fd)) {
            mutex_unlock(&dir_f->sem);
            jffs2_reservation_done(c);
            ret = (int)PTR_ERR(fd);
            goto fail;
        }
        dir_i->i_mtime = dir_i->i_ctime = node_time(mctime);
        if (S_ISDIR(mode))
            inc_nlink(dir_i);
        // An entry joins the list only after it has been written, and under the sem, so a failed
        // write leaves lookups and listings as they were.
        jffs2_dirent_list_add(c, fd, &dir_f->dents);
        mutex_unlock(&dir_f->sem);
        jffs2_reservation_done(c);
    }
    // For a whiteout, d still belongs to the inode being renamed, so the new inode is not bound to
    // it; it is found later through its entry.
    if (attach) {
        d_instantiate_new(d, in);
    } else {
        unlock_new_inode(in);
        iput(in);
    }
    return 0;

// Whoever jumps here must already have released the sems and the reservation; only the new inode
// is left to discard.
fail:
    iget_failed(in);
    return ret;
}

// A directory has no data: its node is written with length 0 and data_crc 0.
int jffs2_mkdir(inode *dir_i, dentry *d, umode_t mode)
{
    return jffs2_new_node_inode(dir_i, d, mode | S_IFDIR, nullptr, 0, 0, true);
}

int jffs2_symlink(inode *dir_i, dentry *d, const char *target)
{
    // The target is held to the same limit as a name. Its length excludes the closing zero, which
    // is not stored.
    size_t len = strlen(target);
    if (len > JFFS2_MAX_NAME_LEN)
        return -ENAMETOOLONG;
    return jffs2_new_node_inode(dir_i, d, S_IFLNK | 0777, reinterpret_cast<const u8 *>(target), (u32)len, 0,
                                true);
}

int jffs2_mknod(inode *dir_i, dentry *d, umode_t mode, dev_t rdev)
{
    u8 dev[4];
    u32 devlen = 0;
    // Only device nodes carry data, their encoded number. For a FIFO or socket devlen stays 0, and
    // dev does not enter the CRC.
    if (S_ISBLK(mode) || S_ISCHR(mode))
        devlen = jffs2_encode_dev(dev, MAJOR(rdev), MINOR(rdev));
    return jffs2_new_node_inode(dir_i, d, mode, dev, devlen, rdev, true);
}

int jffs2_link(dentry *old_d, inode *dir_i, dentry *d)
{
    jffs2_mount_info *c = JFFS2_SB_INFO(old_d->d_sb);
    inode *in = d_inode(old_d);
    jffs2_core_inode *f = JFFS2_INODE_INFO(in);
    // Without an inode cache there is neither a number to link to nor a count to raise.
    if (!f->inocache)
        return -EIO;
    if (S_ISDIR(in->i_mode))
        return -EPERM;
    u32 now = jffs2_now(dir_i);
    int ret = jffs2_write_link(c, JFFS2_INODE_INFO(dir_i), f->inocache->ino, dirent_type(in->i_mode),
                               d->d_name.name, d->d_name.len, now);
    if (ret)
        return ret;
    // For a non-directory the cache's count leads and i_nlink is set from it. Directories, whose
    // field holds the parent's number instead, were turned away above.
    mutex_lock(&f->sem);
    set_nlink(in, ++f->inocache->parent_or_nlink);
    mutex_unlock(&f->sem);
    // The new dentry takes over a reference to the inode, so one is added first.
    ihold(in);
    d_instantiate(d, in);
    dir_i->i_mtime = dir_i->i_ctime = node_time(now);
    return 0;
}

int jffs2_unlink(inode *dir_i, dentry *d)
{
    jffs2_mount_info *c = JFFS2_SB_INFO(dir_i->i_sb);
    jffs2_core_inode *dead_f = JFFS2_INODE_INFO(d_inode(d));
    u32 now = jffs2_now(dir_i);
    int ret = jffs2_write_unlink(c, JFFS2_INODE_INFO(dir_i), d->d_name.name, d->d_name.len, dead_f, now);
    // Done even if the write failed: i_nlink then shows whatever count the cache holds.
    if (dead_f->inocache)
        set_nlink(d_inode(d), dead_f->inocache->parent_or_nlink);
    if (!ret)
        dir_i->i_mtime = dir_i->i_ctime = node_time(now);
    return ret;
}

// Deletion entries (ino 0) do not keep a directory from being empty. The answer describes the
// moment of the walk, as the sem is dropped before it is returned.
bool has_live_entries(jffs2_core_inode *f)
{
    mutex_lock(&f->sem);
    bool live = false;
    for (jffs2_name_entry *fd = f->dents; fd && !live; fd = fd->next)
        live = fd->ino != 0;
    mutex_unlock(&f->sem);
    return live;
}

int jffs2_rmdir(inode *dir_i, dentry *d)
{
    jffs2_mount_info *c = JFFS2_SB_INFO(dir_i->i_sb);
    inode *victim = d_inode(d);
    jffs2_core_inode *f = JFFS2_INODE_INFO(victim);
    if (has_live_entries(f))
        return -ENOTEMPTY;
    u32 now = jffs2_now(dir_i);
    int ret = jffs2_write_unlink(c, JFFS2_INODE_INFO(dir_i), d->d_name.name, d->d_name.len, f, now);
    if (ret)
        return ret;
    dir_i->i_mtime = dir_i->i_ctime = node_time(now);
    // The victim loses both its links, the one from its name and its own "."; the parent loses the
    // one from the victim's "..".
    clear_nlink(victim);
    drop_nlink(dir_i);
    return 0;
}

// Works in two steps: the new name is written first, then the old one is removed, given to the
// target (exchange) or covered by a whiteout. If the first step fails the method returns at once;
// if the second fails, the inode is left with two names and its count is raised to match.
int jffs2_rename(inode *old_dir_i, dentry *old_d, inode *new_dir_i, dentry *new_d, unsigned int flags)
{
    if (flags & ~(rename_noreplace | rename_exchange | rename_whiteout))
        return -EINVAL;
    jffs2_mount_info *c = JFFS2_SB_INFO(old_dir_i->i_sb);
    inode *moved = d_inode(old_d);
    inode *target = d_inode(new_d);
    bool exchange = flags & rename_exchange;
    // In an exchange the target lives on under the old name, so it may have entries.
    if (!exchange && target && S_ISDIR(target->i_mode) && has_live_entries(JFFS2_INODE_INFO(target)))
        return -ENOTEMPTY;
    // Swapping two directories, or two non-directories, leaves the ".." links of both parents
    // even; only a mixed pair shifts one.
    if (exchange && old_dir_i != new_dir_i && target && S_ISDIR(moved->i_mode) != S_ISDIR(target->i_mode)) {
        if (S_ISDIR(moved->i_mode)) {
            inc_nlink(new_dir_i);
            drop_nlink(old_dir_i);
        } else {
            drop_nlink(new_dir_i);
            inc_nlink(old_dir_i);
        }
    }
    u32 now = jffs2_now(old_dir_i);
    // The entry the new name replaces stays on flash until the old name
    // is written too: a cut between the two lets the next mount undo the
    // first.
    jffs2_name_entry *held;
    int ret = jffs2_write_link_hold(c, JFFS2_INODE_INFO(new_dir_i), (u32)moved->i_ino, dirent_type(moved->i_mode),
                                    new_d->d_name.name, new_d->d_name.len, now, &held);
    if (ret)
        return ret;

    // A replaced directory drops to 0 links at once, a replaced file loses one: with two names it
    // keeps 1. Where a directory replaces a directory, the new parent's count stays, since one
    // ".." takes the place of another; without a target it grows by one.
    if (!exchange) {
        if (target) {
            jffs2_core_inode *vf = JFFS2_INODE_INFO(target);
            bool dir = S_ISDIR(target->i_mode);
            if (dir)
                clear_nlink(target);
            else
                drop_nlink(target);
            mutex_lock(&vf->sem);
            // With the field at 0, the erase code can drop the inode cache once its last node is
            // gone.
            if (vf->inocache) {
                if (dir)
                    vf->inocache->parent_or_nlink = 0;
                else
                    vf->inocache->parent_or_nlink--;
            }
            mutex_unlock(&vf->sem);
        } else if (S_ISDIR(moved->i_mode)) {
            inc_nlink(new_dir_i);
        }
    }

    if (flags & rename_whiteout) {
        // A character device 0:0 under the old name.
        u8 dev[4];
        u32 devlen = jffs2_encode_dev(dev, 0, 0);
        // attach is false because old_d still stands for the moved inode. The whiteout's entry
        // takes over the old name by its higher version.
        ret = jffs2_new_node_inode(old_dir_i, old_d, S_IFCHR, dev, devlen, 0, false);
    } else if (exchange) {
        ret = jffs2_write_link(c, JFFS2_INODE_INFO(old_dir_i), (u32)target->i_ino, dirent_type(target->i_mode),
                               old_d->d_name.name, old_d->d_name.len, now);
    } else {
        ret = jffs2_write_unlink(c, JFFS2_INODE_INFO(old_dir_i), old_d->d_name.name, old_d->d_name.len, nullptr,
                                 now);
    }
    // Released whether or not the second step worked, since the new name stays in either case.
    jffs2_held_release(c, JFFS2_INODE_INFO(new_dir_i), held);
    if (ret) {
        // Both names lead to the inode now.
        jffs2_core_inode *f = JFFS2_INODE_INFO(moved);
        mutex_lock(&f->sem);
        inc_nlink(moved);
        // A directory's field is its parent's number and must not be counted up.
        if (f->inocache && !S_ISDIR(moved->i_mode))
            f->inocache->parent_or_nlink++;
        mutex_unlock(&f->sem);
        printk(KERN_NOTICE "jffs2: %s(): Link succeeded, unlink failed (err %d). You now have a hard link\n",
               "jffs2_rename", ret);
        d_invalidate(new_d);
        new_dir_i->i_mtime = new_dir_i->i_ctime = node_time(now);
        return ret;
    }
    // The counterpart to the link added to new_dir_i above. Moving a directory from a parent with
    // 3 links to one with 2 leaves them at 2 and 3; within one parent the two changes cancel out,
    // unless a directory was replaced, when the parent ends one lower.
    if (S_ISDIR(moved->i_mode) && !exchange)
        drop_nlink(old_dir_i);
    old_dir_i->i_mtime = old_dir_i->i_ctime = node_time(now);
    new_dir_i->i_mtime = new_dir_i->i_ctime = node_time(now);
    return 0;
}

} // namespace

const inode_operations jffs2_dir_inode_operations = {
    .lookup = jffs2_lookup,
    .create = jffs2_create,
    .link = jffs2_link,
    .unlink = jffs2_unlink,
    .symlink = jffs2_symlink,
    .mkdir = jffs2_mkdir,
    .rmdir = jffs2_rmdir,
    .mknod = jffs2_mknod,
    .rename = jffs2_rename,
    .setattr = jffs2_setattr,
    .listxattr = jffs2_listxattr,
};

// jffs2_readdir takes the directory's sem itself, so it does not lean on its caller for a stable
// entry list.
const file_operations jffs2_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .readdir_shared = jffs2_readdir,
    .ioctl_op = jffs2_ioctl,
    .fsync = jffs2_fsync,
};

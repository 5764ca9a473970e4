// Inodes for the VFS: reading one from its nodes into a VFS inode, the
// page filler, and the export hooks that turn handles back into dentries.
#include "vfs.h"
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/exportfs.h>
#include <morvu/kdev_t.h>
#include <morvu/mm.h>
#include <morvu/page-flags.h>
#include <morvu/pagemap.h>
#include <morvu/stat.h>
#include <morvu/string.h>

void jffs2_core_inode_init(jffs2_core_inode *f)
{
    // The sem is the slab constructor's and stays as it is.
    f->highest_version = 0;
    f->fragtree = RB_ROOT;
    f->metadata = nullptr;
    f->dents = nullptr;
    f->target = nullptr;
    f->inocache = nullptr;
}

namespace {

inode_time node_time(u32 t)
{
    inode_time it;
    it.tv_sec = t;
    it.tv_nsec = 0;
    return it;
}

// A device inode's number from its metadata node; 0 or an error.
int read_device(jffs2_mount_info *c, jffs2_core_inode *f, unsigned long ino, dev_t *rdev)
{
    u32 len = f->metadata ? f->metadata->size : 0;
    if (len != 2 && len != 4) {
        printk(KERN_NOTICE "jffs2: Device node has strange size %d\n", (int)len);
        return -EIO;
    }
    u8 data[4];
    int ret = jffs2_dnode_read(c, f, f->metadata, data, 0, (int)len);
    if (ret) {
        printk(KERN_NOTICE "jffs2: Read device numbers for inode %lu failed\n", ino);
        return ret;
    }
    u32 major, minor;
    if (!jffs2_decode_dev(data, len, &major, &minor))
        return -EIO;
    *rdev = MKDEV(major, minor);
    return 0;
}

} // namespace

inode *jffs2_iget(super_block *sb, unsigned long ino)
{
    inode *in = iget_locked(sb, ino);
    if (!in)
        return static_cast<inode *>(ERR_PTR(-ENOMEM));
    if (!(in->i_state & ISTATE_NEW))
        return in;

    jffs2_core_inode *f = JFFS2_INODE_INFO(in);
    jffs2_mount_info *c = JFFS2_SB_INFO(sb);
    jffs2_core_inode_init(f);
    mutex_lock(&f->sem);

    jffs2_raw_inode latest;
    int ret = jffs2_do_read_inode(c, f, (u32)ino, &latest);
    if (ret)
        goto error;

    in->i_mode = (umode_t)latest.mode;
    in->i_uid = make_kuid(sb->s_user_ns, latest.uid);
    in->i_gid = make_kgid(sb->s_user_ns, latest.gid);
    in->i_size = latest.isize;
    in->i_atime = node_time(latest.atime);
    in->i_mtime = node_time(latest.mtime);
    in->i_ctime = node_time(latest.ctime);
    set_nlink(in, f->inocache->parent_or_nlink);
    in->i_blocks = ((u64)in->i_size + 511) >> 9;

    switch (in->i_mode & S_IFMT) {
    case S_IFLNK:
        in->i_op = &jffs2_symlink_inode_operations;
        in->i_link = reinterpret_cast<char *>(f->target);
        break;
    case S_IFDIR: {
        unsigned nlink = 2;
        for (jffs2_name_entry *fd = f->dents; fd; fd = fd->next)
            if (fd->type == 4 && fd->ino)
                nlink++;
        // The root has no entry naming it in a parent.
        if (ino == 1)
            nlink++;
        set_nlink(in, nlink);
        in->i_op = &jffs2_dir_inode_operations;
        in->i_fop = &jffs2_dir_operations;
        break;
    }
    case S_IFREG:
        in->i_op = &jffs2_file_inode_operations;
        in->i_fop = &jffs2_file_operations;
        in->i_mapping->a_ops = &jffs2_file_address_operations;
        break;
    case S_IFBLK:
    case S_IFCHR: {
        dev_t rdev = 0;
        ret = read_device(c, f, ino, &rdev);
        if (ret)
            goto error;
        in->i_op = &jffs2_file_inode_operations;
        init_special_inode(in, in->i_mode, rdev);
        break;
    }
    case S_IFSOCK:
    case S_IFIFO:
        in->i_op = &jffs2_file_inode_operations;
        init_special_inode(in, in->i_mode, 0);
        break;
    default:
        printk(KERN_WARNING "jffs2: %s(): Bogus i_mode %o for ino %lu\n", "jffs2_iget", in->i_mode, ino);
    }
    mutex_unlock(&f->sem);
    unlock_new_inode(in);
    return in;

error:
    mutex_unlock(&f->sem);
    iget_failed(in);
    return static_cast<inode *>(ERR_PTR(ret));
}

int jffs2_do_readpage_nolock(inode *in, page *pg)
{
    jffs2_core_inode *f = JFFS2_INODE_INFO(in);
    jffs2_mount_info *c = JFFS2_SB_INFO(in->i_sb);
    auto *buf = static_cast<u8 *>(page_address(pg));
    int ret = jffs2_inode_range_read(c, f, buf, (u32)(pg->index << PAGE_SHIFT), PAGE_SIZE);
    if (ret) {
        ClearPageFlag(pg, PG_uptodate);
        SetPageFlag(pg, PG_error);
    } else {
        SetPageFlag(pg, PG_uptodate);
        ClearPageFlag(pg, PG_error);
    }
    flush_dcache_page(pg);
    return ret;
}

namespace {

// A handle names an inode by number only; the number of an unlinked
// inode can be given out again, so such a handle is stale.
inode *jffs2_nfs_get_inode(super_block *sb, u64 ino, u32)
{
    jffs2_mount_info *c = JFFS2_SB_INFO(sb);
    if (ino > 0xffffffffull)
        return static_cast<inode *>(ERR_PTR(-ESTALE));
    jffs2_inode_cache *ic = jffs2_inocache_find(c, (u32)ino);
    if (!ic || !ic->parent_or_nlink)
        return static_cast<inode *>(ERR_PTR(-ESTALE));
    return jffs2_iget(sb, (unsigned long)ino);
}

dentry *jffs2_fh_to_dentry(super_block *sb, const u32 *fh, int fh_len, int fh_type)
{
    return generic_fh_to_dentry(sb, fh, fh_len, fh_type, jffs2_nfs_get_inode);
}

dentry *jffs2_fh_to_parent(super_block *sb, const u32 *fh, int fh_len, int fh_type)
{
    return generic_fh_to_parent(sb, fh, fh_len, fh_type, jffs2_nfs_get_inode);
}

dentry *jffs2_get_parent(dentry *child)
{
    inode *in = d_inode(child);
    BUG_ON(!S_ISDIR(in->i_mode));
    jffs2_core_inode *f = JFFS2_INODE_INFO(in);
    u32 pino = f->inocache->parent_or_nlink;
    printk(KERN_DEBUG "[JFFS2 DBG] (%d) %s: Parent of directory ino #%u is #%u\n", jffs2_current_pid(),
           "jffs2_get_parent", f->inocache->ino, pino);
    return d_obtain_alias(jffs2_iget(in->i_sb, pino));
}

} // namespace

const export_operations jffs2_export_ops = {
    .fh_to_dentry = jffs2_fh_to_dentry,
    .fh_to_parent = jffs2_fh_to_parent,
    .get_parent = jffs2_get_parent,
};

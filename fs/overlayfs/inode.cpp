// Overlay link counts: the union count of an indexed object, stored on the
// upper inode relative to a real one.
#include "ovl_entry.h"
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/mutex.h>
#include <morvu/stat.h>
#include <morvu/xattr.h>
#include <morvu/fs.h>

unsigned ovl_get_nlink(ovl_super_info *, dentry *lower, dentry *upper, unsigned fallback)
{
    if (!lower || !upper || d_inode(lower)->i_nlink == 1)
        return fallback;
    char buf[OVL_NLINK_TEXT_MAX];
    ssize_t res = vfs_getxattr(upper, ovl_attr_names[OVL_ATTR_NLINK], buf, sizeof(buf));
    int status = (int)res;
    u32 nlink = 0;
    if (res >= 0 &&
        ovl_nlink_decode(buf, (int)res, d_inode(lower)->i_nlink, d_inode(upper)->i_nlink, &nlink, &status))
        return nlink;
    ovl_warn_ratelimited("failed to get index nlink (%pd2, err=%i)\n", upper, status);
    return fallback;
}

kmem_cache *ovl_inode_cachep;

inode *ovl_alloc_inode(super_block *)
{
    auto *oi = static_cast<ovl_inode *>(kmem_cache_alloc(ovl_inode_cachep, GFP_KERNEL));
    if (!oi)
        return nullptr;
    oi->dir_cache = nullptr;
    oi->redirect_path = nullptr;
    oi->dir_version = 0;
    oi->state_bits = 0;
    oi->upper_dentry = nullptr;
    oi->lower_inode = nullptr;
    mutex_init(&oi->copy_lock);
    return &oi->base_inode;
}

void ovl_destroy_inode(inode *in)
{
    ovl_inode *oi = OVL_I(in);
    if (oi->upper_dentry)
        dput(oi->upper_dentry);
    if (oi->lower_inode)
        iput(oi->lower_inode);
    if (S_ISDIR(in->i_mode)) {
        if (ovl_dir_listing *l = oi->dir_cache) {
            ovl_free_entries(&l->entries);
            kfree(l);
        }
    } else if (oi->lowerdata_inode) {
        iput(oi->lowerdata_inode);
    }
    oi->dir_cache = nullptr;
}

void ovl_free_inode(inode *in)
{
    ovl_inode *oi = OVL_I(in);
    kfree(oi->redirect_path);
    kmem_cache_free(ovl_inode_cachep, oi);
}

int ovl_inode_key_match(inode *in, void *key) { return in->i_private == key; }

int ovl_inode_key_set(inode *in, void *key)
{
    in->i_private = key;
    return 0;
}

inode *ovl_layer_trap_get(super_block *sb, dentry *dir)
{
    if (!d_is_dir(dir))
        return ERR_PTR<inode>(-ENOTDIR);
    inode *key = d_inode(dir);
    inode *trap = iget5_locked(sb, (unsigned long)key, ovl_inode_key_match, ovl_inode_key_set, key);
    if (!trap)
        return ERR_PTR<inode>(-ENOMEM);
    if (!(trap->i_state & ISTATE_NEW)) {
        // Two layer directories of one mount are the same directory.
        iput(trap);
        return ERR_PTR<inode>(-ELOOP);
    }
    trap->i_mode = S_IFDIR;
    trap->i_flags = IFL_DEAD;
    unlock_new_inode(trap);
    return trap;
}

bool ovl_is_layer_trap(super_block *sb, dentry *real)
{
    inode *key = d_inode(real);
    inode *trap = ilookup5_nowait(sb, (unsigned long)key, ovl_inode_key_match, key);
    if (!trap)
        return false;
    bool is_trap = (trap->i_flags & IFL_DEAD) && !OVL_I(trap)->upper_dentry && !OVL_I(trap)->lower_inode;
    iput(trap);
    return is_trap;
}

int ovl_store_link_count(dentry *d, inode *real, char base)
{
    char buf[OVL_NLINK_TEXT_MAX + 1];
    int len = ovl_nlink_format(buf, base, (int)d_inode(d)->i_nlink - (int)real->i_nlink);
    if (WARN_ON(len < 0))
        return -EIO;
    return vfs_setxattr(ovl_upper_dentry(d), ovl_attr_names[OVL_ATTR_NLINK], buf, len, 0);
}

int ovl_store_link_count_upper(dentry *d) { return ovl_store_link_count(d, d_inode(ovl_upper_dentry(d)), 'U'); }

int ovl_store_link_count_lower(dentry *d)
{
    return ovl_store_link_count(d, OVL_I(d_inode(d))->lower_inode, 'L');
}

// Overlay inodes over the real ones: attributes copied from the topmost
// real inode, reads passed to it. Nothing here writes yet.
#include <morvu/cred.h>
#include <morvu/file_stat.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/namei.h>
#include <morvu/path.h>
#include <morvu/uio.h>
#include <morvu/bitops.h>


static void ovl_copyattr(const inode *from, inode *to)
{
    to->i_uid = from->i_uid;
    to->i_gid = from->i_gid;
    to->i_mode = from->i_mode;
    to->i_atime = from->i_atime;
    to->i_mtime = from->i_mtime;
    to->i_ctime = from->i_ctime;
    to->i_size = from->i_size;
}

static int ovl_getattr(const path *p, stat_record *st, u32 request_mask, unsigned flags)
{
    dentry *d = p->dentry;
    path real;
    ovl_real_path(d, &real);
    const credentials *old = ovl_creds_override(d->d_sb);
    int err = vfs_getattr(&real, st, request_mask, flags);
    revert_creds(old);
    if (err)
        return err;
    // Directories are the overlay's own: a merged one has no single real
    // device. Other objects keep the real device and number.
    if (d_is_dir(d))
        st->dev = d->d_sb->s_dev;
    return 0;
}

static int ovl_permission(inode *in, int mask)
{
    // The caller's rights on the overlay inode, then the mounter's on the
    // real one.
    int err = generic_permission(in, mask);
    if (err)
        return err;
    inode *real = ovl_real_inode(in);
    if (!real)
        return -ENOENT;
    const credentials *old = ovl_creds_override(in->i_sb);
    err = inode_permission(real, mask);
    revert_creds(old);
    return err;
}

static const char *ovl_get_link(dentry *d, inode *, delayed_call *done)
{
    if (!d)
        return ERR_PTR<const char>(-ECHILD);
    const credentials *old = ovl_creds_override(d->d_sb);
    const char *p = vfs_get_link(ovl_real_dentry(d), done);
    revert_creds(old);
    return p;
}

constinit const inode_operations ovl_dir_inode_operations = {
    .lookup = ovl_lookup,
    .permission = ovl_permission,
    .getattr = ovl_getattr,
};

static constinit const inode_operations ovl_file_inode_operations = {
    .permission = ovl_permission,
    .getattr = ovl_getattr,
};

static constinit const inode_operations ovl_symlink_inode_operations = {
    .get_link = ovl_get_link,
    .getattr = ovl_getattr,
};

static constinit const inode_operations ovl_special_inode_operations = {
    .permission = ovl_permission,
    .getattr = ovl_getattr,
};

// Regular files: the real file of the topmost layer, opened with the
// mounter's rights.
static int ovl_file_open(inode *, file *f)
{
    path real;
    ovl_real_path(f->f_location.dentry, &real);
    const credentials *old = ovl_creds_override(f->f_location.dentry->d_sb);
    file *rf = ovl_open_real_path(&real, f->f_oflags & (open_access_mask | open_large_file));
    revert_creds(old);
    if (IS_ERR(rf))
        return (int)PTR_ERR(rf);
    f->private_data = rf;
    return 0;
}

static int ovl_file_release(inode *, file *f)
{
    if (f->private_data)
        fput(static_cast<file *>(f->private_data));
    return 0;
}

static ssize_t ovl_read_iter(kiocb *iocb, iov_iter *to)
{
    file *rf = static_cast<file *>(iocb->ki_filp->private_data);
    const credentials *old = ovl_creds_override(iocb->ki_filp->f_location.dentry->d_sb);
    ssize_t ret = vfs_iter_read(rf, to, &iocb->ki_pos, 0);
    revert_creds(old);
    return ret;
}

static loff_t ovl_llseek(file *f, loff_t offset, int whence)
{
    file *rf = static_cast<file *>(f->private_data);
    // The real file's notion of the end (and of holes) is the one to use.
    rf->f_offset = f->f_offset;
    loff_t ret = vfs_llseek(rf, offset, whence);
    if (ret >= 0)
        f->f_offset = rf->f_offset;
    return ret;
}

static constinit const file_operations ovl_file_operations = {
    .llseek = ovl_llseek,
    .read_iter = ovl_read_iter,
    .open = ovl_file_open,
    .release = ovl_file_release,
};

// A fresh overlay inode for the topmost real object: upper when there is
// one, else the first lower.
inode *ovl_get_inode(super_block *sb, dentry *upper, ovl_lower_ref *lowers, u32 n)
{
    inode *real = upper ? d_inode(upper) : n ? d_inode(lowers[0].real_dentry) : nullptr;
    if (!real)
        return ERR_PTR<inode>(-EIO);
    inode *in = new_inode(sb);
    if (!in)
        return ERR_PTR<inode>(-ENOMEM);
    ovl_inode *oi = OVL_I(in);
    in->i_ino = real->i_ino;
    ovl_copyattr(real, in);
    set_nlink(in, real->i_nlink);
    if (upper)
        oi->upper_dentry = dentry_get(upper);
    if (n)
        oi->lower_inode = igrab(d_inode(lowers[0].real_dentry));
    if (upper)
        set_bit(OVL_STATE_UPPERDATA, &oi->state_bits);
    switch (real->i_mode & S_IFMT) {
    case S_IFDIR:
        in->i_op = &ovl_dir_inode_operations;
        in->i_fop = &ovl_dir_operations;
        break;
    case S_IFREG:
        in->i_op = &ovl_file_inode_operations;
        in->i_fop = &ovl_file_operations;
        break;
    case S_IFLNK:
        in->i_op = &ovl_symlink_inode_operations;
        break;
    default:
        in->i_op = &ovl_special_inode_operations;
        init_special_inode(in, real->i_mode, real->i_rdev);
        break;
    }
    return in;
}

// Overlay file operations: an open overlay file is a shell around one open
// real file, reopened on the upper object when another opener copied it up.
#include "ovl_entry.h"
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/file_attr.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/namei.h>
#include <morvu/pagemap.h>
#include <morvu/path.h>
#include <morvu/uio.h>


namespace {

constexpr u32 ovl_real_added = open_no_atime;
constexpr u32 ovl_changeable = open_append | open_nonblock | open_direct;
constexpr u32 ovl_open_dropped = open_creat | open_excl | open_noctty | open_trunc;

struct ovl_real_ref {
    file *f;
    bool put;
};

void ovl_real_ref_put(ovl_real_ref *r)
{
    if (r->put)
        fput(r->f);
}

// The real path behind the inode the overlay file wants: the upper object
// when it is there, else the lower one holding the data.
bool ovl_real_path_for(file *f, inode *real, path *p)
{
    dentry *d = f->f_location.dentry;
    dentry *upper = ovl_upper_dentry(d);
    if (upper && d_inode(upper) == real) {
        ovl_upper_path(d, p);
        return true;
    }
    ovl_dentry_info *oe = OVL_E(d);
    for (u32 i = 0; i < oe->lower_count; i++) {
        if (d_inode(oe->lowers[i].real_dentry) == real) {
            *p = {oe->lowers[i].layer_ref->private_mnt, oe->lowers[i].real_dentry};
            return true;
        }
    }
    return false;
}

} // namespace

static file *ovl_open_real_file(file *f, inode *real)
{
    path p;
    if (!ovl_real_path_for(f, real, &p))
        return ERR_PTR<file>(-EIO);
    u32 flags = f->f_oflags | ovl_real_added;
    u32 acc = flags & open_access_mask;
    int mask = (acc == 0u ? perm_read : acc == open_write_only ? perm_write : perm_read | perm_write);
    if (flags & open_append)
        mask |= perm_append;
    mask |= perm_open;
    const credentials *old = ovl_creds_override(f->f_location.dentry->d_sb);
    file *rf;
    int err = inode_permission(real, mask);
    if (err) {
        rf = ERR_PTR<file>(err);
    } else {
        // Not owning the real inode only costs the no-access-time flag.
        if (!inode_owner_or_capable(real))
            flags &= ~open_no_atime;
        rf = dentry_open(&p, flags & ~ovl_open_dropped, current_cred());
    }
    revert_creds(old);
    return rf;
}

static int ovl_change_flags(file *rf, u32 flags)
{
    inode *in = file_inode(rf);
    if (((flags ^ rf->f_oflags) & open_append) && IS_APPEND(in))
        return -EPERM;
    rf->f_oflags = (rf->f_oflags & ~ovl_changeable) | (flags & ovl_changeable);
    return 0;
}

static int ovl_real_file_meta(file *f, ovl_real_ref *r, bool allow_meta)
{
    inode *in = file_inode(f);
    inode *real = allow_meta ? ovl_real_inode(in) : ovl_realdata_inode(in);
    r->f = static_cast<file *>(f->private_data);
    r->put = false;
    if (file_inode(r->f) != real) {
        file *rf = ovl_open_real_file(f, real);
        if (IS_ERR(rf))
            return (int)PTR_ERR(rf);
        r->f = rf;
        r->put = true;
        return 0;
    }
    if ((f->f_oflags ^ r->f->f_oflags) & ~(ovl_real_added | ovl_open_dropped)) {
        if (WARN_ON((f->f_oflags ^ r->f->f_oflags) & ~(ovl_real_added | ovl_open_dropped | ovl_changeable)))
            return -EIO;
        return ovl_change_flags(r->f, f->f_oflags);
    }
    return 0;
}

static int ovl_real_file(file *f, ovl_real_ref *r) { return ovl_real_file_meta(f, r, false); }

static int ovl_file_open(inode *in, file *f)
{
    int err = ovl_copy_up_for_open(f->f_location.dentry, f->f_oflags);
    if (err)
        return err;
    f->f_oflags &= ~ovl_open_dropped;
    file *rf = ovl_open_real_file(f, ovl_realdata_inode(in));
    if (IS_ERR(rf))
        return (int)PTR_ERR(rf);
    f->private_data = rf;
    return 0;
}

static int ovl_file_release(inode *, file *f)
{
    fput(static_cast<file *>(f->private_data));
    return 0;
}

static loff_t ovl_file_llseek(file *f, loff_t offset, int whence)
{
    // The overlay position is the authoritative one.
    if (!offset && whence == seek_cur)
        return f->f_offset;
    if (!offset && whence == seek_set)
        return vfs_setpos(f, 0, 0);
    ovl_real_ref r;
    int err = ovl_real_file(f, &r);
    if (err)
        return err;
    inode *in = file_inode(f);
    mutex_lock(&OVL_I(in)->copy_lock);
    r.f->f_offset = f->f_offset;
    const credentials *old = ovl_creds_override(in->i_sb);
    loff_t ret = vfs_llseek(r.f, offset, whence);
    revert_creds(old);
    f->f_offset = r.f->f_offset;
    mutex_unlock(&OVL_I(in)->copy_lock);
    ovl_real_ref_put(&r);
    return ret;
}

static void ovl_note_access(file *f)
{
    inode *in = file_inode(f);
    inode *upper = ovl_upper_inode(in);
    if (!upper)
        return;
    in->i_mtime = upper->i_mtime;
    in->i_ctime = upper->i_ctime;
    touch_atime(&f->f_location);
}

static ssize_t ovl_file_read_iter(kiocb *iocb, iov_iter *to)
{
    file *f = iocb->ki_filp;
    if (!iov_iter_count(to))
        return 0;
    ovl_real_ref r;
    int err = ovl_real_file(f, &r);
    if (err)
        return err;
    const credentials *old = ovl_creds_override(file_inode(f)->i_sb);
    ssize_t ret = vfs_iter_read(r.f, to, &iocb->ki_pos, 0);
    revert_creds(old);
    if (!(f->f_oflags & open_no_atime))
        ovl_note_access(f);
    ovl_real_ref_put(&r);
    return ret;
}

static ssize_t ovl_file_write_iter(kiocb *iocb, iov_iter *from)
{
    file *f = iocb->ki_filp;
    inode *in = file_inode(f);
    if (!iov_iter_count(from))
        return 0;
    inode_lock(in);
    ovl_copyattr(ovl_real_inode(in), in);
    ssize_t ret = file_remove_privs(f);
    if (!ret) {
        ovl_real_ref r;
        ret = ovl_real_file(f, &r);
        if (!ret) {
            const credentials *old = ovl_creds_override(in->i_sb);
            file_start_write(r.f);
            ret = vfs_iter_write(r.f, from, &iocb->ki_pos, 0);
            file_end_write(r.f);
            ovl_copyattr(ovl_real_inode(in), in);
            revert_creds(old);
            ovl_real_ref_put(&r);
        }
    }
    inode_unlock(in);
    return ret;
}

static int ovl_file_fsync(file *f, loff_t start, loff_t end, int datasync)
{
    int ret = ovl_volatile_sync_state(OVL_FS(file_inode(f)->i_sb));
    if (ret <= 0)
        return ret;
    ovl_real_ref r;
    ret = ovl_real_file_meta(f, &r, !datasync);
    if (ret)
        return ret;
    // A lower file is never synced: nothing of it changes.
    if (file_inode(r.f) == ovl_upper_inode(file_inode(f))) {
        const credentials *old = ovl_creds_override(file_inode(f)->i_sb);
        ret = vfs_fsync_range(r.f, start, end, datasync);
        revert_creds(old);
    }
    ovl_real_ref_put(&r);
    return ret;
}

static long ovl_file_fallocate(file *f, int mode, loff_t offset, loff_t len)
{
    inode *in = file_inode(f);
    inode_lock(in);
    ovl_copyattr(ovl_real_inode(in), in);
    long ret = file_remove_privs(f);
    if (!ret) {
        ovl_real_ref r;
        ret = ovl_real_file(f, &r);
        if (!ret) {
            const credentials *old = ovl_creds_override(in->i_sb);
            ret = vfs_fallocate(r.f, mode, offset, len);
            revert_creds(old);
            ovl_copyattr(ovl_real_inode(in), in);
            ovl_real_ref_put(&r);
        }
    }
    inode_unlock(in);
    return ret;
}

static int ovl_file_fadvise(file *f, loff_t offset, loff_t len, int advice)
{
    ovl_real_ref r;
    int ret = ovl_real_file(f, &r);
    if (ret)
        return ret;
    const credentials *old = ovl_creds_override(file_inode(f)->i_sb);
    ret = vfs_fadvise(r.f, offset, len, advice);
    revert_creds(old);
    ovl_real_ref_put(&r);
    return ret;
}

constinit const file_operations ovl_file_operations = {
    .llseek = ovl_file_llseek,
    .read_iter = ovl_file_read_iter,
    .write_iter = ovl_file_write_iter,
    .open = ovl_file_open,
    .release = ovl_file_release,
    .fsync = ovl_file_fsync,
    .fallocate = ovl_file_fallocate,
    .fadvise = ovl_file_fadvise,
};

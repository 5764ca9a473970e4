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
#include <morvu/ioctl.h>
#include <morvu/mm_types.h>
#include <morvu/mount.h>
#include <morvu/remap_range.h>
#include <morvu/splice.h>


namespace {

// Forwards operations on an open overlay file to a real file kept in private_data, mostly under
// credentials taken from the overlay superblock. Open picks and opens that real file; later calls
// ask ovl_real_file for it and get either the stored one or a temporary one, to be given back with
// ovl_real_ref_put. Content writers lock the overlay inode, refresh its attributes, strip
// privileges, act on the real file and copy the attributes back. Asynchronous requests are cloned
// into a counted ovl_aio_req whose completion updates the caller's request.
constexpr u32 ovl_real_added = open_no_atime;
// Flags that may differ between the overlay file and its real file after open. ovl_real_file_meta
// carries such a difference over, while one outside the masks yields -EIO.
constexpr u32 ovl_changeable = open_append | open_nonblock | open_direct;
// These act once, at the overlay open. ovl_file_open also clears them from f_oflags, so a later
// reopen of the real file cannot create or truncate again.
constexpr u32 ovl_open_dropped = open_creat | open_excl | open_noctty | open_trunc;

// put is true when f was opened for one call and must be dropped after it, false when f is the
// file in private_data, which lives until release.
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
    // The inodes are compared because an upper dentry may exist while the wanted data still sits
    // in a lower object, as after a metadata-only copy-up. The loop below then picks the lower
    // path.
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

// Checks the real inode's permissions and then opens it, both under the overlay's credentials.
// Returns an error pointer, or a file whose reference the caller owns.
static file *ovl_open_real_file(file *f, inode *real)
{
    path p;
    if (!ovl_real_path_for(f, real, &p))
        return ERR_PTR<file>(-EIO);
    // The real file leaves access times alone because ovl_note_access handles them on the overlay
    // side.
    u32 flags = f->f_oflags | ovl_real_added;
    u32 acc = flags & open_access_mask;
    // A write-only open with append ends up asking for perm_write, perm_append and perm_open; a
    // plain read asks for perm_read and perm_open.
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

// Applies changed flags to a real file that is already open. The flags are stored after the last
// test, so a refusal leaves the old ones in force.
static int ovl_change_flags(file *rf, u32 flags)
{
    inode *in = file_inode(rf);
    // The XOR catches a change in either direction: on an append-only inode the flag can be
    // neither gained nor lost.
    if (((flags ^ rf->f_oflags) & open_append) && IS_APPEND(in))
        return -EPERM;
    if ((flags & open_direct) && (!rf->f_pagecache || !rf->f_pagecache->a_ops || !rf->f_pagecache->a_ops->direct_IO))
        return -EINVAL;
    if (rf->f_ops->flags_check) {
        int err = rf->f_ops->flags_check((int)flags);
        if (err)
            return err;
    }
    // Just the changeable bits are replaced, so the access mode and the added open_no_atime
    // survive.
    rf->f_oflags = (rf->f_oflags & ~ovl_changeable) | (flags & ovl_changeable);
    return 0;
}

// Finds the real file for one operation. With allow_meta the topmost real inode will do, even one
// without the data. After a return of 0 the caller must call ovl_real_ref_put.
static int ovl_real_file_meta(file *f, ovl_real_ref *r, bool allow_meta)
{
    inode *in = file_inode(f);
    inode *real = allow_meta ? ovl_real_inode(in) : ovl_realdata_inode(in);
    r->f = static_cast<file *>(f->private_data);
    r->put = false;
    // The stored file was chosen at open time. If a copy-up has since made another inode the real
    // one, a temporary file serves this call and private_data stays as it is, so later calls come
    // through here again.
    if (file_inode(r->f) != real) {
        file *rf = ovl_open_real_file(f, real);
        if (IS_ERR(rf))
            return (int)PTR_ERR(rf);
        r->f = rf;
        r->put = true;
        return 0;
    }
    // Differences that opening itself causes are masked out. If append is switched on later, the
    // XOR leaves open_append, which lies in ovl_changeable, so ovl_change_flags carries it over.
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
    // Copy-up comes first because it can change what ovl_realdata_inode returns; opened earlier, a
    // writer would hold the lower file.
    int err = ovl_copy_up_for_open(f->f_location.dentry, f->f_oflags);
    if (err)
        return err;
    f->f_oflags &= ~ovl_open_dropped;
    file *rf = ovl_open_real_file(f, ovl_realdata_inode(in));
    if (IS_ERR(rf))
        return (int)PTR_ERR(rf);
    // The overlay file owns this reference until ovl_file_release drops it.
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
    // The position is lent to the real file, moved there and taken back. copy_lock covers the
    // whole exchange, since r.f may be the stored file that other seeks use too.
    r.f->f_offset = f->f_offset;
    const credentials *old = ovl_creds_override(in->i_sb);
    loff_t ret = vfs_llseek(r.f, offset, whence);
    revert_creds(old);
    f->f_offset = r.f->f_offset;
    mutex_unlock(&OVL_I(in)->copy_lock);
    ovl_real_ref_put(&r);
    return ret;
}

// Refreshes mtime and ctime first, because relative access-time rules compare them with atime.
// touch_atime can then reach ovl_update_time, which works on the upper inode; without one there is
// nowhere to record the access.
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

// The request flags that are also read/write flags: high priority, data
// sync, sync and no wait.
constexpr u32 ovl_iocb_rw_flags = iocb_high_priority | iocb_data_sync | iocb_sync | iocb_nowait;

// The overlay's own mapping accepts direct opens of regular files, so the real file's ability has
// to be tested for each request.
static bool ovl_direct_refused(const kiocb *iocb, const file *real)
{
    return (iocb->ki_flags & iocb_direct) &&
           (!real->f_pagecache || !real->f_pagecache->a_ops || !real->f_pagecache->a_ops->direct_IO);
}

// The last holder frees the request and drops the real file reference taken in ovl_aio_prepare.
static void ovl_aio_put(ovl_aio_req *req)
{
    if (refcount_dec_and_test(&req->ref)) {
        fput(req->iocb.ki_filp);
        kmem_cache_free(ovl_aio_request_cachep, req);
    }
}

// Runs from the completion callback, or from ovl_aio_submitted if the request was not queued.
// ovl_aio_put comes last because it may free req.
static void ovl_aio_finish(ovl_aio_req *req)
{
    kiocb *orig = req->orig_iocb;
    if (req->iocb.ki_flags & iocb_write) {
        inode *in = file_inode(orig->ki_filp);
        // Balances file_start_write in ovl_real_write, which sets iocb_write on the clone so that
        // this branch is taken.
        file_end_write(req->iocb.ki_filp);
        ovl_copyattr(ovl_real_inode(in), in);
    }
    orig->ki_pos = req->iocb.ki_pos;
    ovl_aio_put(req);
}

// orig is read before ovl_aio_finish, after which req may be gone. The caller's completion runs
// last, once its position is up to date.
static void ovl_aio_complete(kiocb *real, long res, long res2)
{
    ovl_aio_req *req = container_of(real, ovl_aio_req, iocb);
    kiocb *orig = req->orig_iocb;
    ovl_aio_finish(req);
    orig->ki_complete(orig, res, res2);
}

// The real request holds its own reference on the real file; the caller's
// position and completion follow it when it ends.
static ovl_aio_req *ovl_aio_prepare(kiocb *iocb, file *real, u32 flags)
{
    auto *req = static_cast<ovl_aio_req *>(kmem_cache_zalloc(ovl_aio_request_cachep, GFP_KERNEL));
    if (!req)
        return nullptr;
    file_get(real);
    req->iocb.ki_filp = real;
    req->iocb.ki_pos = iocb->ki_pos;
    req->iocb.ki_complete = ovl_aio_complete;
    req->iocb.ki_flags = flags;
    req->iocb.ki_hint = iocb->ki_hint;
    req->iocb.ki_ioprio = iocb->ki_ioprio;
    req->orig_iocb = iocb;
    // One reference belongs to the submitter and one to the completion. The request may complete
    // before the submit call returns, and the submitter's reference keeps req valid until then.
    refcount_set(&req->ref, 2);
    return req;
}

// A result other than -EIOCBQUEUED means the callback will not run, so its work is done here. A
// read that returns 4096 at once drops the count from 2 to 1, then ovl_aio_finish copies the
// position and drops it to 0.
static ssize_t ovl_aio_submitted(ovl_aio_req *req, ssize_t ret)
{
    ovl_aio_put(req);
    if (ret != -EIOCBQUEUED)
        ovl_aio_finish(req);
    return ret;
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
    ssize_t ret = -EINVAL;
    if (!ovl_direct_refused(iocb, r.f)) {
        const credentials *old = ovl_creds_override(file_inode(f)->i_sb);
        // Without a completion callback the request is synchronous and advances the caller's
        // ki_pos directly; otherwise a clone with its own position is submitted.
        if (!iocb->ki_complete) {
            ret = vfs_iter_read(r.f, to, &iocb->ki_pos, iocb->ki_flags & ovl_iocb_rw_flags);
        } else {
            ovl_aio_req *req = ovl_aio_prepare(iocb, r.f, iocb->ki_flags);
            ret = req ? ovl_aio_submitted(req, vfs_iocb_iter_read(r.f, &req->iocb, to)) : -ENOMEM;
        }
        revert_creds(old);
        if (!(f->f_oflags & open_no_atime))
            ovl_note_access(f);
    }
    // A queued request has its own file reference, so even a temporary real file can be given back
    // while the read is running.
    ovl_real_ref_put(&r);
    return ret;
}

static ssize_t ovl_real_write(kiocb *iocb, iov_iter *from, file *real)
{
    inode *in = file_inode(iocb->ki_filp);
    if (ovl_direct_refused(iocb, real))
        return -EINVAL;
    u32 flags = iocb->ki_flags;
    // A volatile mount never waits for the upper's storage.
    if (OVL_FS(in->i_sb)->opts.is_volatile)
        flags &= ~(iocb_data_sync | iocb_sync);
    ssize_t ret;
    const credentials *old = ovl_creds_override(in->i_sb);
    if (!iocb->ki_complete) {
        file_start_write(real);
        ret = vfs_iter_write(real, from, &iocb->ki_pos, flags & ovl_iocb_rw_flags);
        file_end_write(real);
        ovl_copyattr(ovl_real_inode(in), in);
    } else {
        ovl_aio_req *req = ovl_aio_prepare(iocb, real, flags | iocb_write);
        // This failure comes before file_start_write, so there is no freeze protection to undo.
        if (!req) {
            ret = -ENOMEM;
        } else {
            // Freeze protection until the real request ends.
            file_start_write(real);
            ret = ovl_aio_submitted(req, vfs_iocb_iter_write(real, &req->iocb, from));
        }
    }
    revert_creds(old);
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
    // Runs after the attributes are refreshed, so the decision rests on the current mode, and
    // before the credentials are switched, so the caller's rights count.
    ssize_t ret = file_remove_privs(f);
    if (!ret) {
        ovl_real_ref r;
        ret = ovl_real_file(f, &r);
        if (!ret) {
            ret = ovl_real_write(iocb, from, r.f);
            ovl_real_ref_put(&r);
        }
    }
    // An asynchronous write may still be running when the lock is dropped; ovl_aio_finish copies
    // its attributes later.
    inode_unlock(in);
    return ret;
}

static int ovl_file_fsync(file *f, loff_t start, loff_t end, int datasync)
{
    int ret = ovl_volatile_sync_state(OVL_FS(file_inode(f)->i_sb));
    // Zero or a negative state is returned as the result, and no real file is synced.
    if (ret <= 0)
        return ret;
    ovl_real_ref r;
    // A full sync must reach the metadata, a data sync just the data. For a metadata-only upper
    // file, the first picks the upper inode and the second the lower one, which the test below
    // then skips.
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
            // Allocation can change size and times, so the overlay inode is refreshed before it is
            // unlocked.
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

// The mapping maps the real file open at open time: a copy-up after the
// open does not move it.
static int ovl_file_mmap(file *f, vm_area_struct *vma)
{
    file *rf = static_cast<file *>(f->private_data);
    if (!rf->f_ops->mmap)
        return -ENODEV;
    if (WARN_ON(vma->vm_file != f))
        return -EIO;
    // The mapping needs its own reference on rf. On success the one it held on f is dropped in
    // exchange; on failure vm_file points to f again and the new reference goes, leaving the count
    // as it was.
    file_get(rf);
    vma->vm_file = rf;
    const credentials *old = ovl_creds_override(file_inode(f)->i_sb);
    int err = rf->f_ops->mmap(rf, vma);
    revert_creds(old);
    if (err) {
        vma->vm_file = f;
        fput(rf);
    } else {
        fput(f);
    }
    if (!(f->f_oflags & open_no_atime))
        ovl_note_access(f);
    return err;
}

// The pipe feeds the real file directly and bypasses ovl_file_write_iter, so the same locking,
// refresh and privilege steps are repeated here.
static ssize_t ovl_file_splice_write(pipe_info *pipe, file *out, loff_t *pos, size_t len, unsigned flags)
{
    inode *in = file_inode(out);
    inode_lock(in);
    ovl_copyattr(ovl_real_inode(in), in);
    ssize_t ret = file_remove_privs(out);
    if (!ret) {
        ovl_real_ref r;
        ret = ovl_real_file(out, &r);
        if (!ret) {
            const credentials *old = ovl_creds_override(in->i_sb);
            file_start_write(r.f);
            ret = iter_file_splice_write(pipe, r.f, pos, len, flags);
            file_end_write(r.f);
            ovl_copyattr(ovl_real_inode(in), in);
            revert_creds(old);
            ovl_real_ref_put(&r);
        }
    }
    inode_unlock(in);
    return ret;
}

enum class ovl_copy_kind { copy, clone, dedupe };

static loff_t ovl_file_copy(file *src, loff_t spos, file *dst, loff_t dpos, loff_t len, unsigned flags,
                            ovl_copy_kind kind)
{
    inode *in = file_inode(dst);
    inode_lock(in);
    loff_t ret = 0;
    // Deduplication leaves the destination's contents unchanged, so it strips no privileges.
    if (kind != ovl_copy_kind::dedupe) {
        ovl_copyattr(ovl_real_inode(in), in);
        ret = file_remove_privs(dst);
    }
    ovl_real_ref rd, rs;
    if (!ret)
        ret = ovl_real_file(dst, &rd);
    if (!ret) {
        ret = ovl_real_file(src, &rs);
        if (ret) {
            // A failed lookup leaves nothing in rs to release, but rd was already obtained.
            ovl_real_ref_put(&rd);
        } else {
            const credentials *old = ovl_creds_override(in->i_sb);
            if (kind == ovl_copy_kind::copy)
                ret = vfs_copy_file_range(rs.f, spos, rd.f, dpos, (size_t)len, flags);
            else if (kind == ovl_copy_kind::clone)
                ret = vfs_clone_file_range(rs.f, spos, rd.f, dpos, len, flags);
            else
                ret = vfs_dedupe_file_range_one(rs.f, spos, rd.f, dpos, len, flags);
            revert_creds(old);
            ovl_copyattr(ovl_real_inode(in), in);
            ovl_real_ref_put(&rs);
            ovl_real_ref_put(&rd);
        }
    }
    inode_unlock(in);
    return ret;
}

static ssize_t ovl_file_copy_range(file *in, loff_t pos_in, file *out, loff_t pos_out, size_t len, unsigned flags)
{
    return (ssize_t)ovl_file_copy(in, pos_in, out, pos_out, (loff_t)len, flags, ovl_copy_kind::copy);
}

static loff_t ovl_file_remap_range(file *in, loff_t pos_in, file *out, loff_t pos_out, loff_t len,
                                   unsigned remap_flags)
{
    if (remap_flags & ~(remap_dedup | remap_can_shorten))
        return -EINVAL;
    if (remap_flags & remap_dedup) {
        // Nothing is copied up for a dedupe.
        if (!ovl_upper_inode(file_inode(in)) || !ovl_upper_inode(file_inode(out)))
            return -EPERM;
        return ovl_file_copy(in, pos_in, out, pos_out, len, remap_flags, ovl_copy_kind::dedupe);
    }
    return ovl_file_copy(in, pos_in, out, pos_out, len, remap_flags, ovl_copy_kind::clone);
}

constexpr unsigned ovl_ioc_getflags = 0x40046601, ovl_ioc_setflags = 0x80046602;
constexpr unsigned ovl_ioc_fsgetxattr = 0x401c581f, ovl_ioc_fssetxattr = 0x801c5820;

// A directory's real file comes from ovl_dir_file_real and is not put here; a null one becomes
// -ENOTTY. The command runs under the caller's own credentials, unlike reads and writes.
static long ovl_real_ioctl(file *f, unsigned cmd, unsigned long arg)
{
    if (S_ISDIR(file_inode(f)->i_mode)) {
        file *rf = ovl_dir_file_real(f, false);
        if (IS_ERR_OR_NULL(rf))
            return rf ? PTR_ERR(rf) : -ENOTTY;
        return vfs_ioctl(rf, cmd, arg);
    }
    ovl_real_ref r;
    long ret = ovl_real_file(f, &r);
    if (ret)
        return ret;
    ret = vfs_ioctl(r.f, cmd, arg);
    ovl_real_ref_put(&r);
    return ret;
}

// Getters go straight to the real file. Setters need ownership, write access to the mount and the
// inode lock, then a copy-up, so that the change lands on the upper object.
long ovl_file_ioctl(file *f, unsigned cmd, unsigned long arg)
{
    if (cmd == ovl_ioc_getflags || cmd == ovl_ioc_fsgetxattr)
        return ovl_real_ioctl(f, cmd, arg);
    if (cmd != ovl_ioc_setflags && cmd != ovl_ioc_fssetxattr)
        return -ENOTTY;
    inode *in = file_inode(f);
    if (!inode_owner_or_capable(in))
        return -EACCES;
    long ret = mnt_want_write_file(f);
    if (ret)
        return ret;
    inode_lock(in);
    // Nothing is copied up for a change the caller may not make.
    if (!ovl_inode_has_upper_data(in) && IS_IMMUTABLE(in) && !capable(CAP_IMMUTABLE))
        ret = -EPERM;
    if (!ret)
        ret = ovl_copy_up_for_open(f->f_location.dentry, open_write_only);
    if (!ret) {
        ret = ovl_real_ioctl(f, cmd, arg);
        inode *real = ovl_real_inode(in);
        constexpr u32 copied = IFL_SYNC | IFL_IMMUTABLE | IFL_APPEND | IFL_NOATIME;
        // The real inode is looked up after the copy-up, so these are the upper object's flags.
        // They are copied even if the command failed, and bits outside the mask stay as they are.
        inode_set_flags(in, real->i_flags & copied, copied);
    }
    inode_unlock(in);
    mnt_drop_write_file(f);
    return ret;
}

// generic_file_splice_read goes through read_iter, so spliced reads also end up in
// ovl_file_read_iter.
constinit const file_operations ovl_file_operations = {
    .llseek = ovl_file_llseek,
    .read_iter = ovl_file_read_iter,
    .write_iter = ovl_file_write_iter,
    .ioctl_op = ovl_file_ioctl,
    .mmap = ovl_file_mmap,
    .open = ovl_file_open,
    .release = ovl_file_release,
    .fsync = ovl_file_fsync,
    .splice_write = ovl_file_splice_write,
    .splice_read = generic_file_splice_read,
    .fallocate = ovl_file_fallocate,
    .copy_file_range = ovl_file_copy_range,
    .remap_file_range = ovl_file_remap_range,
    .fadvise = ovl_file_fadvise,
};

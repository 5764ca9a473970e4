// Overlay copy-up: the stored handle of a real object.
#include "ovl_entry.h"
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/exportfs.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Copies objects from a lower layer into the upper one, on demand before a change or a writing
// open. ovl_copy_up_path takes missing ancestors one at a time from the top and hands each to
// ovl_copy_up_single, which fills one ovl_copy_up_state and, under ovl_copy_up_lock, runs up to
// three steps: creation, a further link, and late data. Creation goes through ovl_do_copy_up,
// which picks the target directory and either the unnamed-file or the work-directory route; both
// fill the object with ovl_fill_new_upper. The helpers share the state struct, so a step that
// redirects its target must put the fields back.
ovl_file_handle *ovl_make_real_fh(dentry *real, bool is_upper)
{
    auto *fh = static_cast<ovl_file_handle *>(kzalloc(OVL_FH_PAD + OVL_ORIGIN_MAX, GFP_KERNEL));
    if (!fh)
        return static_cast<ovl_file_handle *>(ERR_PTR(-ENOMEM));
    // The length is counted in 4-byte words both ways: the capacity goes in and the words used
    // come out, so a result of 7 means 28 bytes.
    int words = OVL_FID_MAX_BYTES / 4;
    int type = exportfs_encode_fh(real, ovl_fh_fid(fh), &words, 0);
    int bytes = words * 4;
    // The encoder reports 255 when it can make no handle or the buffer is too small. An oversized
    // length must stop here too, before it is narrowed into rec_len.
    if (WARN_ON(type < 0 || bytes > (int)OVL_FID_MAX_BYTES || type == 255)) {
        kfree(fh);
        return static_cast<ovl_file_handle *>(ERR_PTR(-EIO));
    }
    fh->rec.format_version = OVL_ORIGIN_VERSION;
    fh->rec.magic_byte = OVL_ORIGIN_MAGIC;
    // Header plus used bytes, not the allocated size. Both users of the record pass this length on
    // as the size of the attribute value.
    fh->rec.rec_len = (u8)(OVL_ORIGIN_HEAD + bytes);
    fh->rec.flag_bits = OVL_ORIGIN_BIG_ENDIAN | (is_upper ? OVL_ORIGIN_UPPER : 0);
    fh->rec.fid_type = (u8)type;
    memcpy(fh->rec.fs_uuid, real->d_sb->s_uuid, sizeof(fh->rec.fs_uuid));
    return fh;
}

int ovl_store_origin(dentry *d, dentry *lower, dentry *upper)
{
    ovl_file_handle *fh = nullptr;
    if (ovl_handle_support(lower->d_sb)) {
        fh = ovl_make_real_fh(lower, false);
        if (IS_ERR(fh))
            return (int)PTR_ERR(fh);
    }
    // Without handles an empty value still marks the object as copied up.
    int err = ovl_set_attr_checked(d, upper, OVL_ATTR_ORIGIN, fh ? static_cast<const void *>(&fh->rec) : "",
                                   fh ? fh->rec.rec_len : 0, 0);
    kfree(fh);
    return err;
}

// Copying a lower object up: built where nobody can see it (an unnamed
// temporary file or a temporary work entry), filled completely, and only
// then linked or renamed under its final name.
#include <morvu/cred.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/file_stat.h>
#include <morvu/file_table.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/path.h>
#include <morvu/remap_range.h>
#include <morvu/sched.h>
#include <morvu/splice.h>
#include <morvu/stat.h>
#include <morvu/xattr.h>
#include <morvu/delayed_call.h>
#include <morvu/bitops.h>
#include <morvu/pagemap.h>

namespace {

// Working state of one copy-up, living on the stack of ovl_copy_up_single. parent, destdir and
// destname stay null for a disconnected object, which has no known place in the tree.
struct ovl_copy_up_state {
    dentry *parent;
    dentry *d;
    path lowerpath;
    // Attributes of the lower object. The size is forced to 0 for a truncating open, so it is the
    // size the copy shall get.
    stat_record stat;
    // Parent times taken before anything is created in the parent, to be put back afterwards.
    stat_record pstat;
    const char *link;
    dentry *destdir;
    const char *destname;
    u32 destlen;
    dentry *workdir;
    // Whether the copy records a handle of its lower object; ovl_do_copy_up decides.
    bool origin;
    bool indexed;
    // Only attributes are copied now; the data stays below until ovl_copy_up_meta_data fetches it.
    bool metacopy;
};

// One MiB per round, which bounds the work done between two checks for a fatal signal.
constexpr loff_t ovl_copy_chunk = 1 << 20;

// Adding 1 to the access mode sets bit 1 for both writing modes: read-only 0 gives 1, write-only 1
// gives 2, read-write 2 gives 3. Truncation counts as a write whatever the mode.
bool ovl_open_writes(u32 flags) { return (((flags & open_access_mask) + 1) & 2) || (flags & open_trunc); }

} // namespace

// A source without a splice slot (squashfs) is copied through a buffer.
static ssize_t ovl_copy_through_buffer(file *in, loff_t *ipos, file *out, loff_t *opos, size_t len, void **buf)
{
    constexpr size_t chunk = 16384;
    // The buffer is allocated at the first call and kept in the caller's variable for later
    // chunks; the caller frees it.
    if (!*buf) {
        *buf = kmalloc(chunk, GFP_KERNEL);
        if (!*buf)
            return -ENOMEM;
    }
    size_t done = 0;
    while (done < len) {
        // A request for 40000 bytes runs as 16384, 16384 and 7232.
        size_t n = len - done < chunk ? len - done : chunk;
        ssize_t r = kernel_read(in, *buf, n, ipos);
        // A read failure after some progress reports the progress; the caller then asks again from
        // the advanced position and meets the error with nothing done.
        if (r <= 0)
            return done ? (ssize_t)done : r;
        ssize_t w = kernel_write(out, *buf, (size_t)r, opos);
        // The input position has already moved past what was read, so a short write cannot be
        // resumed and becomes an error.
        if (w != r)
            return w < 0 ? w : -EIO;
        done += (size_t)r;
    }
    return (ssize_t)done;
}

int ovl_copy_file_data(ovl_super_info *ofs, const path *oldp, const path *newp, loff_t len)
{
    if (len == 0)
        return 0;
    file *in = ovl_open_real_path(oldp, 0 | open_large_file);
    if (IS_ERR(in))
        return (int)PTR_ERR(in);
    file *out = ovl_open_real_path(newp, open_write_only | open_large_file);
    if (IS_ERR(out)) {
        fput(in);
        return (int)PTR_ERR(out);
    }
    int err = 0;
    // Sharing the blocks is tried first. Anything but the full length falls back to copying from
    // offset 0.
    if (do_clone_file_range(in, 0, out, 0, len, 0) != len) {
        bool skip_holes = (in->f_modebits & fm_seek) && in->f_ops->llseek;
        loff_t data_pos = -1, old_pos = 0, new_pos = 0;
        void *bounce = nullptr;
        while (len > 0) {
            size_t this_len = (size_t)(len < ovl_copy_chunk ? len : ovl_copy_chunk);
            if (fatal_signal_pending(get_current())) {
                err = -EINTR;
                break;
            }
            // The source is asked for its next data only once the copy has passed the last known
            // data offset. With a hole up to 3 MiB, the first round moves both positions to 3 MiB
            // and takes 3 MiB off len; the next round copies. If the data starts beyond the wanted
            // range, len turns negative and the loop ends.
            if (skip_holes && data_pos < old_pos) {
                data_pos = vfs_llseek(in, old_pos, seek_data);
                if (data_pos > old_pos) {
                    len -= data_pos - old_pos;
                    old_pos = new_pos = data_pos;
                    continue;
                }
                // No data follows, so the rest is a hole. Nothing is written for it; the file size
                // is set separately by ovl_fill_new_upper.
                if (data_pos == -ENXIO)
                    break;
                // The source cannot report holes after all: go on with a plain copy from the same
                // position.
                if (data_pos < 0)
                    skip_holes = false;
            }
            ssize_t bytes = in->f_ops->splice_read
                                ? do_splice_direct(in, &old_pos, out, &new_pos, this_len, SPLICE_F_MOVE)
                                : ovl_copy_through_buffer(in, &old_pos, out, &new_pos, this_len, &bounce);
            if (bytes <= 0) {
                err = (int)bytes;
                break;
            }
            WARN_ON(old_pos != new_pos);
            len -= bytes;
        }
        kfree(bounce);
    }
    // The data must be on disk before the caller gives the file its name or drops its
    // metadata-only mark. Volatile mounts give up that guarantee.
    if (!err && !ofs->opts.is_volatile)
        err = vfs_fsync(out, 0);
    fput(in);
    fput(out);
    return err;
}

int ovl_copy_xattrs(super_block *sb, dentry *old, dentry *newd)
{
    if (!(d_inode(old)->i_opflags & IOP_XATTR) || !(d_inode(newd)->i_opflags & IOP_XATTR))
        return 0;
    ssize_t list_size = vfs_listxattr(old, nullptr, 0);
    if (list_size <= 0)
        return list_size == -EOPNOTSUPP ? 0 : (int)list_size;
    char *buf = static_cast<char *>(kzalloc((size_t)list_size, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    // The list may have changed since its size was asked, so the second result is the one that
    // counts.
    list_size = vfs_listxattr(old, buf, (size_t)list_size);
    if (list_size <= 0) {
        kfree(buf);
        return (int)list_size;
    }
    void *value = nullptr;
    size_t value_size = 0;
    int err = 0;
    for (char *name = buf; list_size > 0; name += strlen(name) + 1) {
        // A name without a terminator in the remaining bytes yields list_size + 1 and is refused.
        // For "user.a" and "user.bc" the list is 15 bytes: 7 are taken off, then 8, and the loop
        // ends at 0.
        ssize_t slen = (ssize_t)strnlen(name, (size_t)list_size) + 1;
        if (WARN_ON(slen > list_size)) {
            err = -EIO;
            break;
        }
        list_size -= slen;
        // The overlay's own attributes describe the old object's place in the layers; the callers
        // set those the new object needs.
        if (!strncmp(name, OVL_ATTR_PREFIX, OVL_ATTR_PREFIX_LEN))
            continue;
        ssize_t size;
        // The value buffer is reused and only grows. It starts with size 0, so the first call
        // merely returns the needed size, say 28; 28 bytes are allocated and the second call
        // fetches them. A value that grew in between gives -ERANGE and another round.
        for (;;) {
            size = vfs_getxattr(old, name, value, value_size);
            if (size == -ERANGE)
                size = vfs_getxattr(old, name, nullptr, 0);
            if (size < 0 || (size_t)size <= value_size)
                break;
            void *grown = kmalloc((size_t)size, GFP_KERNEL);
            if (!grown) {
                size = -ENOMEM;
                break;
            }
            kfree(value);
            value = grown;
            value_size = (size_t)size;
        }
        if (size < 0) {
            err = (int)size;
            break;
        }
        err = vfs_setxattr(newd, name, value, (size_t)size, 0);
        // An upper file system may lack support for ordinary attributes, but losing an ACL or a
        // "security." attribute would change who may do what, so those still fail the copy.
        if (err == -EOPNOTSUPP && strcmp(name, "system.posix_acl_access") &&
            strcmp(name, "system.posix_acl_default") && strncmp(name, XATTR_SECURITY_PREFIX, 9))
            err = 0;
        if (err)
            break;
    }
    (void)sb;
    kfree(value);
    kfree(buf);
    return err;
}

int ovl_apply_times(dentry *upper, const stat_record *st)
{
    // The caller must hold the inode lock of upper, as notify_change requires.
    iattr attr = {};
    attr.ia_valid = CHG_ATIME | CHG_MTIME | CHG_ATIME_SET | CHG_MTIME_SET | CHG_CTIME;
    attr.ia_atime = {st->atime.sec, (s32)st->atime.nsec};
    attr.ia_mtime = {st->mtime.sec, (s32)st->mtime.nsec};
    return notify_change(upper, &attr, nullptr);
}

int ovl_apply_attrs(dentry *upper, const stat_record *st)
{
    int err = 0;
    // Symbolic links have no mode of their own to change, so only owner and times are applied to
    // them.
    if (!S_ISLNK(st->mode)) {
        iattr attr = {};
        attr.ia_valid = CHG_MODE;
        attr.ia_mode = st->mode;
        err = notify_change(upper, &attr, nullptr);
    }
    if (!err) {
        iattr attr = {};
        attr.ia_valid = CHG_UID | CHG_GID;
        attr.ia_uid = st->uid;
        attr.ia_gid = st->gid;
        err = notify_change(upper, &attr, nullptr);
    }
    // Times are best effort: a failure here does not fail the copy.
    if (!err)
        (void)ovl_apply_times(upper, st);
    return err;
}

static int ovl_fill_new_upper(ovl_copy_up_state *c, dentry *newd)
{
    ovl_super_info *ofs = OVL_FS(c->d->d_sb);
    int err;
    // Data goes in before the extended attributes, because a write would clear a file capability
    // that had already been copied.
    if (S_ISREG(c->stat.mode) && !c->metacopy) {
        path up;
        ovl_upper_path(c->d, &up);
        if (WARN_ON(up.dentry))
            return -EIO;
        // The upper path supplies the mount, and its dentry must still be empty; the nameless or
        // temporary object takes that place.
        up.dentry = newd;
        path data;
        // The data may lie in a deeper layer than lowerpath, which can itself be a metadata-only
        // copy.
        ovl_lowerdata_path(c->d, &data);
        err = ovl_copy_file_data(ofs, &data, &up, c->stat.size);
        if (err)
            return err;
    }
    err = ovl_copy_xattrs(c->d->d_sb, c->lowerpath.dentry, newd);
    if (err)
        return err;
    if (c->origin) {
        err = ovl_store_origin(c->d, c->lowerpath.dentry, newd);
        if (err)
            return err;
    }
    if (c->metacopy) {
        err = ovl_set_attr_checked(c->d, newd, OVL_ATTR_METACOPY, nullptr, 0, -EOPNOTSUPP);
        if (err)
            return err;
    }
    inode_lock(d_inode(newd));
    if (S_ISREG(c->stat.mode)) {
        iattr attr = {};
        // Setting the size restores a trailing hole that the copy skipped, and gives a
        // metadata-only file its full apparent size.
        attr.ia_valid = CHG_SIZE;
        attr.ia_size = c->stat.size;
        err = notify_change(newd, &attr, nullptr);
    }
    if (!err)
        err = ovl_apply_attrs(newd, &c->stat);
    inode_unlock(d_inode(newd));
    return err;
}

// Parent times are put back after the new name appears: the overlay shows
// no change to the directory it did not make.
static void ovl_restore_parent_times(ovl_copy_up_state *c)
{
    inode *pdir = d_inode(c->destdir);
    inode_lock(pdir);
    (void)ovl_apply_times(c->destdir, &c->pstat);
    inode_unlock(pdir);
}

static int ovl_copy_up_tmpfile(ovl_copy_up_state *c)
{
    dentry *temp = vfs_tmpfile(c->workdir, c->stat.mode, 0);
    if (IS_ERR(temp))
        return (int)PTR_ERR(temp);
    int err = ovl_fill_new_upper(c, temp);
    if (!err) {
        // The lookup and the link must happen under one hold of the directory lock, or the name
        // could be taken in between.
        inode *udir = d_inode(c->destdir);
        inode_lock(udir);
        dentry *upper = lookup_one_len(c->destname, c->destdir, (int)c->destlen);
        err = IS_ERR(upper) ? (int)PTR_ERR(upper) : 0;
        if (!err) {
            err = vfs_link(temp, udir, upper, nullptr);
            dput(upper);
        }
        inode_unlock(udir);
    }
    if (err) {
        dput(temp);
        return err;
    }
    if (!c->metacopy)
        ovl_inode_mark_upper_data(d_inode(c->d));
    // The reference to temp passes to the overlay inode here, so only the failure path drops it.
    ovl_inode_attach_upper(d_inode(c->d), temp);
    return 0;
}

// The index entry of a directory: a directory naming its upper, made under
// a temporary name in the index directory and renamed into place.
static int ovl_create_dir_index(ovl_copy_up_state *c, dentry *upper)
{
    dentry *indexdir = OVL_FS(c->d->d_sb)->index_dir;
    inode *dir = d_inode(indexdir);
    // The caller already holds the lock on the index directory: for an indexed directory
    // ovl_do_copy_up makes it the work directory, which ovl_copy_up_workdir locks.
    if (WARN_ON(!d_is_dir(c->d) || test_bit(OVL_STATE_INDEXED, &OVL_I(d_inode(c->d))->state_bits)))
        return -EIO;
    char *name = nullptr;
    int err = ovl_index_name(c->lowerpath.dentry, &name);
    if (err)
        return err;
    ovl_create_attrs attr = {0, S_IFDIR, nullptr, nullptr};
    dentry *temp = ovl_create_work_temp(indexdir, &attr);
    if (IS_ERR(temp)) {
        kfree(name);
        return (int)PTR_ERR(temp);
    }
    // The handle is taken while the upper still has its temporary name; it identifies the inode,
    // so the later rename does not disturb it.
    ovl_file_handle *fh = ovl_make_real_fh(upper, true);
    err = IS_ERR(fh) ? (int)PTR_ERR(fh) : vfs_setxattr(temp, ovl_attr_names[OVL_ATTR_UPPER], &fh->rec, fh->rec.rec_len, 0);
    if (!IS_ERR(fh))
        kfree(fh);
    if (!err) {
        dentry *index = lookup_one_len(name, indexdir, (int)strlen(name));
        err = IS_ERR(index) ? (int)PTR_ERR(index) : 0;
        if (!err) {
            rename_request rd = {dir, temp, dir, index, nullptr, 0};
            err = vfs_rename(&rd);
            dput(index);
        }
    }
    if (err)
        (void)ovl_remove_real(dir, temp);
    dput(temp);
    kfree(name);
    return err;
}

static int ovl_copy_up_workdir(ovl_copy_up_state *c)
{
    // Only the type bits are passed, so the temporary object has no permissions until
    // ovl_apply_attrs sets the real mode.
    ovl_create_attrs attr = {c->stat.rdev, (u16)(c->stat.mode & S_IFMT), c->link, nullptr};
    inode *wdir = d_inode(c->workdir);
    inode *udir = d_inode(c->destdir);
    dentry *trap = lock_rename(c->workdir, c->destdir);
    // A trap equal to either directory means one lies inside the other, and a rename between them
    // is impossible.
    if (trap == c->workdir || trap == c->destdir) {
        unlock_rename(c->workdir, c->destdir);
        return -EIO;
    }
    dentry *temp = ovl_create_work_temp(c->workdir, &attr);
    int err = IS_ERR(temp) ? (int)PTR_ERR(temp) : 0;
    if (err)
        goto unlock;
    err = ovl_fill_new_upper(c, temp);
    if (!err && c->indexed && S_ISDIR(c->stat.mode))
        err = ovl_create_dir_index(c, temp);
    if (!err) {
        dentry *upper = lookup_one_len(c->destname, c->destdir, (int)c->destlen);
        err = IS_ERR(upper) ? (int)PTR_ERR(upper) : 0;
        if (!err) {
            rename_request rd = {wdir, temp, udir, upper, nullptr, 0};
            err = vfs_rename(&rd);
            dput(upper);
        }
    }
    if (err) {
        (void)ovl_remove_real(wdir, temp);
        dput(temp);
        goto unlock;
    }
    if (!c->metacopy)
        ovl_inode_mark_upper_data(d_inode(c->d));
    ovl_inode_attach_upper(d_inode(c->d), temp);
    // Entries removed from this directory later may leave whiteouts in it, so ovl_remove_entry and
    // ovl_dir_rename must check its contents before they treat it as empty.
    if (S_ISDIR(c->stat.mode))
        set_bit(OVL_STATE_WHITEOUTS, &OVL_I(d_inode(c->d))->state_bits);
unlock:
    unlock_rename(c->workdir, c->destdir);
    return err;
}

static int ovl_do_copy_up(ovl_copy_up_state *c)
{
    ovl_super_info *ofs = OVL_FS(c->d->d_sb);
    bool to_index = false;
    char *index_name = nullptr;
    // An indexed non-directory is built under its index name and gets its visible name later from
    // ovl_link_up. An indexed directory goes straight to its final place, but is built in the
    // index directory, where its index entry is made too.
    if (ovl_wants_index(c->d)) {
        c->indexed = true;
        if (!S_ISDIR(c->stat.mode))
            to_index = true;
        else
            c->workdir = ofs->index_dir;
    }
    // With several lower links and no index, each name would get its own copy, and all of them
    // would claim the same origin. Such a copy is left without one.
    if (S_ISDIR(c->stat.mode) || c->stat.nlink == 1 || to_index)
        c->origin = true;
    int err;
    // Link-up later needs the parent's directory and name.
    dentry *parent_dir = c->destdir;
    const char *parent_name = c->destname;
    u32 parent_len = c->destlen;
    if (to_index) {
        err = ovl_index_name(c->lowerpath.dentry, &index_name);
        if (err)
            return err;
        c->destdir = ofs->index_dir;
        c->destname = index_name;
        c->destlen = (u32)strlen(index_name);
    } else {
        // A disconnected object has no parent to be placed in, so it can only be copied into the
        // index.
        if (WARN_ON(!c->parent))
            return -EIO;
        err = ovl_mark_impure(c->parent, c->destdir);
        if (err)
            return err;
    }
    if (S_ISREG(c->stat.mode) && ofs->has_tmpfile)
        err = ovl_copy_up_tmpfile(c);
    else
        err = ovl_copy_up_workdir(c);
    if (!err) {
        if (c->indexed)
            set_bit(OVL_STATE_INDEXED, &OVL_I(d_inode(c->d))->state_bits);
        if (to_index) {
            err = ovl_store_link_count_upper(c->d);
        } else {
            ovl_restore_parent_times(c);
            ovl_entry_set_upper_alias(c->d);
            ovl_dentry_copy_reval(c->d, ovl_upper_dentry(c->d));
        }
    }
    // destname may point into index_name. The parent's values are put back because ovl_link_up
    // uses the same state next.
    kfree(index_name);
    c->destdir = parent_dir;
    c->destname = parent_name;
    c->destlen = parent_len;
    return err;
}

// A further name of an object already copied up through another one.
static int ovl_link_up(ovl_copy_up_state *c)
{
    int err = ovl_mark_impure(c->parent, c->destdir);
    if (!err)
        err = ovl_store_link_count_lower(c->d);
    if (err)
        return err;
    inode *udir = d_inode(c->destdir);
    inode_lock(udir);
    dentry *upper = lookup_one_len(c->destname, c->destdir, (int)c->destlen);
    err = IS_ERR(upper) ? (int)PTR_ERR(upper) : 0;
    if (!err) {
        err = vfs_link(ovl_upper_dentry(c->d), udir, upper, nullptr);
        // The parent's inode lock is already held, so the times are applied directly;
        // ovl_restore_parent_times would take the lock again and deadlock.
        if (!err) {
            (void)ovl_apply_times(c->destdir, &c->pstat);
            ovl_entry_set_upper_alias(c->d);
            ovl_dentry_copy_reval(c->d, upper);
        }
        dput(upper);
    }
    inode_unlock(udir);
    if (err)
        return err;
    return ovl_store_link_count_upper(c->d);
}

// The data of a metadata-only copy, with the capability put back after
// the write that would have cleared it.
static int ovl_copy_up_meta_data(ovl_copy_up_state *c)
{
    ovl_super_info *ofs = OVL_FS(c->d->d_sb);
    path up, data;
    ovl_upper_path(c->d, &up);
    ovl_lowerdata_path(c->d, &data);
    if (WARN_ON(!up.dentry || !data.dentry))
        return -EIO;
    const char *cap_name = "security.capability";
    void *cap = nullptr;
    ssize_t cap_size = 0;
    // With size 0 nothing is written below, so there is no capability to save.
    if (c->stat.size) {
        cap_size = vfs_getxattr(up.dentry, cap_name, nullptr, 0);
        if (cap_size == -ENODATA || cap_size == -EOPNOTSUPP)
            cap_size = 0;
        else if (cap_size < 0)
            return (int)cap_size;
        if (cap_size > 0) {
            cap = kzalloc((size_t)cap_size, GFP_KERNEL);
            if (!cap)
                return -ENOMEM;
            cap_size = vfs_getxattr(up.dentry, cap_name, cap, (size_t)cap_size);
            if (cap_size < 0) {
                kfree(cap);
                return (int)cap_size;
            }
        }
    }
    int err = ovl_copy_file_data(ofs, &data, &up, c->stat.size);
    if (!err && cap)
        err = vfs_setxattr(up.dentry, cap_name, cap, (size_t)cap_size, 0);
    // The metadata-only mark goes last. If the copy stops earlier, the object still counts as
    // having its data below.
    if (!err) {
        err = vfs_removexattr(up.dentry, ovl_attr_names[OVL_ATTR_METACOPY]);
        if (!err)
            ovl_inode_mark_upper_data(d_inode(c->d));
    }
    kfree(cap);
    return err;
}

int ovl_copy_up_single(dentry *parent, dentry *d, u32 flags)
{
    ovl_super_info *ofs = OVL_FS(d->d_sb);
    ovl_copy_up_state c = {};
    c.parent = parent;
    c.d = d;
    c.workdir = ofs->work_dir;
    if (WARN_ON(!c.workdir))
        return -EROFS;
    ovl_lower_path(d, &c.lowerpath);
    if (!c.lowerpath.dentry)
        return -EIO;
    int err = vfs_getattr(&c.lowerpath, &c.stat, statx_basic_stats, 0);
    if (err)
        return err;
    // Data can stay below only if the open does not write. ovl_copy_up_entry passes 0 and allows
    // it; ovl_copy_up_full passes the write-only mode and forces the data up.
    c.metacopy = ofs->opts.metacopy_on && S_ISREG(c.stat.mode) && (!flags || !ovl_open_writes(flags));
    if (parent) {
        path pp;
        ovl_upper_path(parent, &pp);
        c.destdir = pp.dentry;
        c.destname = reinterpret_cast<const char *>(d->d_name.name);
        c.destlen = d->d_name.len;
        err = vfs_getattr(&pp, &c.pstat, statx_atime | statx_mtime, 0);
        if (err)
            return err;
    }
    if (flags & open_trunc)
        c.stat.size = 0;
    delayed_call done = {};
    if (S_ISLNK(c.stat.mode)) {
        c.link = vfs_get_link(c.lowerpath.dentry, &done);
        if (IS_ERR(c.link))
            return (int)PTR_ERR(c.link);
    }
    err = ovl_copy_up_lock(d, flags);
    if (err < 0)
        goto out;
    // A positive result means there is nothing left to do and no lock is held, so the unlock is
    // skipped.
    if (err > 0) {
        err = 0;
        goto out;
    }
    // Each step tests its own condition under the lock, since an earlier copy-up may have done
    // some of them: the object may exist through another name, or lack only its data.
    if (!ovl_upper_dentry(d))
        err = ovl_do_copy_up(&c);
    if (!err && parent && !ovl_entry_has_upper_alias(d))
        err = ovl_link_up(&c);
    if (!err && ovl_needs_data_copy_up_locked(d, flags))
        err = ovl_copy_up_meta_data(&c);
    ovl_copy_up_unlock(d);
out:
    do_delayed_call(&done);
    return err;
}

int ovl_copy_up_path(dentry *d, u32 flags)
{
    bool disconnected = d->d_flags & DF_DISCONNECTED;
    if (WARN_ON(disconnected && d_is_dir(d)))
        return -EIO;
    const credentials *old = ovl_creds_override(d->d_sb);
    int err = 0;
    while (!err) {
        // Tested anew after each pass. For /a/b/f with only the root in the upper layer, the
        // passes copy a, then b, then f, and the next test ends the loop.
        if (ovl_copied_up_already(d, flags))
            break;
        dentry *next = dentry_get(d);
        dentry *parent = nullptr;
        if (!disconnected) {
            // Climbs to the highest ancestor that has no upper yet, so that a copy finds its
            // parent already there. The reference to parent becomes the one to next on the way up.
            for (;;) {
                parent = dget_parent(next);
                if (ovl_upper_dentry(parent))
                    break;
                dput(next);
                next = parent;
            }
        }
        err = ovl_copy_up_single(parent, next, flags);
        dput(parent);
        dput(next);
    }
    revert_creds(old);
    return err;
}

int ovl_copy_up_entry(dentry *d) { return ovl_copy_up_path(d, 0); }

int ovl_copy_up_full(dentry *d) { return ovl_copy_up_path(d, open_write_only); }

int ovl_copy_up_for_open(dentry *d, u32 flags)
{
    if (ovl_copied_up_already(d, flags))
        return 0;
    // Writing to a device, pipe or socket does not change the file system's data, so such an open
    // needs no copy.
    umode_t type = d_inode(d)->i_mode & S_IFMT;
    if (type == S_IFCHR || type == S_IFBLK || type == S_IFIFO || type == S_IFSOCK || !ovl_open_writes(flags))
        return 0;
    int err = ovl_upper_write_begin(d);
    if (err)
        return err;
    err = ovl_copy_up_path(d, flags);
    ovl_upper_write_end(d);
    return err;
}

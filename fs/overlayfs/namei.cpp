// Overlay lookup helpers: the origin handle stored on an upper object.
#include "ovl_entry.h"
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/exportfs.h>
#include <morvu/mount.h>
#include <morvu/xattr.h>

ovl_file_handle *ovl_get_fh(dentry *real, ovl_attr_kind kind)
{
    const char *name = ovl_attr_names[kind];
    ssize_t res = vfs_getxattr(real, name, nullptr, 0);
    if (res == -ENODATA || res == -EOPNOTSUPP)
        return nullptr;
    if (res < 0) {
        ovl_warn_ratelimited("failed to get origin (%i)\n", (int)res);
        return nullptr;
    }
    // Zero length: copied up, origin unknown.
    if (res == 0)
        return nullptr;
    // No valid record is longer than the length byte can say.
    size_t size = (size_t)res;
    auto *fh = static_cast<ovl_file_handle *>(kzalloc(size + OVL_FH_PAD, GFP_KERNEL));
    if (!fh)
        return static_cast<ovl_file_handle *>(ERR_PTR(-ENOMEM));
    res = vfs_getxattr(real, name, &fh->rec, size);
    if (res < 0) {
        ovl_warn_ratelimited("failed to get origin (%i)\n", (int)res);
        kfree(fh);
        return nullptr;
    }
    int err = ovl_origin_record_check(&fh->rec, (size_t)res);
    if (err) {
        if (err == -EINVAL)
            ovl_warn_ratelimited("invalid origin (%*phN)\n", (int)res, &fh->rec);
        kfree(fh);
        return nullptr;
    }
    return fh;
}

int ovl_compare_fh_attr(dentry *real, ovl_attr_kind kind, const ovl_file_handle *fh)
{
    ovl_file_handle *stored = ovl_get_fh(real, kind);
    if (IS_ERR(stored))
        return (int)PTR_ERR(stored);
    if (!stored)
        return -ENODATA;
    int err = stored->rec.rec_len == fh->rec.rec_len && !memcmp(&stored->rec, &fh->rec, fh->rec.rec_len) ? 0
                                                                                                          : -ESTALE;
    kfree(stored);
    return err;
}

// The record of real must be the one stored on d; with set, a missing one
// is stored.
int ovl_verify_set_fh(ovl_super_info *, dentry *d, ovl_attr_kind kind, dentry *real, bool is_upper, bool set)
{
    ovl_file_handle *fh = ovl_make_real_fh(real, is_upper);
    int err = IS_ERR(fh) ? (int)PTR_ERR(fh) : 0;
    if (!err) {
        err = ovl_compare_fh_attr(d, kind, fh);
        if (err == -ENODATA && set)
            err = vfs_setxattr(d, ovl_attr_names[kind], &fh->rec, fh->rec.rec_len, 0);
        kfree(fh);
    }
    if (err)
        ovl_warn_ratelimited("failed to verify %s (%pd2, ino=%lu, err=%i)\n", is_upper ? "upper" : "origin", real,
                             real->d_inode ? real->d_inode->i_ino : 0, err);
    return err;
}

int ovl_index_name(dentry *lower, char **name)
{
    ovl_file_handle *fh = ovl_make_real_fh(lower, false);
    if (IS_ERR(fh))
        return (int)PTR_ERR(fh);
    int err = ovl_index_name_from_handle(fh, name);
    kfree(fh);
    return err;
}

// Directories decoded for a connected lookup must lie below the layer root.
static int ovl_origin_acceptable(void *ctx, dentry *d)
{
    if (!d_is_dir(d))
        return 1;
    if (d_unhashed(d))
        return 0;
    return is_subdir(d, static_cast<mount *>(ctx)->mnt_root);
}

dentry *ovl_decode_origin(const ovl_file_handle *fh, mount *mnt, bool connected)
{
    if (memcmp(fh->rec.fs_uuid, mnt->mnt_sb->s_uuid, sizeof(fh->rec.fs_uuid)))
        return nullptr;
    int words = (fh->rec.rec_len - OVL_ORIGIN_HEAD) / 4;
    dentry *real = exportfs_decode_fh(mnt, ovl_fh_fid(fh), words,
                                      fh->rec.fid_type, connected ? ovl_origin_acceptable : nullptr, mnt);
    if (IS_ERR(real)) {
        // A lower object that is gone is no origin.
        if (PTR_ERR(real) == -ESTALE && !(fh->rec.flag_bits & OVL_ORIGIN_UPPER))
            return nullptr;
        return real;
    }
    if (real && ovl_dentry_unsupported(real)) {
        dput(real);
        return nullptr;
    }
    return real;
}

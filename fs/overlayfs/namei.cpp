// Overlay lookup helpers: the origin handle stored on an upper object.
#include "ovl_entry.h"
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>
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

// Overlay copy-up: the stored handle of a real object.
#include "ovl_entry.h"
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/exportfs.h>
#include <morvu/slab.h>
#include <morvu/string.h>

ovl_file_handle *ovl_make_real_fh(dentry *real, bool is_upper)
{
    auto *fh = static_cast<ovl_file_handle *>(kzalloc(OVL_FH_PAD + OVL_ORIGIN_MAX, GFP_KERNEL));
    if (!fh)
        return static_cast<ovl_file_handle *>(ERR_PTR(-ENOMEM));
    int words = OVL_FID_MAX_BYTES / 4;
    int type = exportfs_encode_fh(real, ovl_fh_fid(fh), &words, 0);
    int bytes = words * 4;
    if (WARN_ON(type < 0 || bytes > (int)OVL_FID_MAX_BYTES || type == 255)) {
        kfree(fh);
        return static_cast<ovl_file_handle *>(ERR_PTR(-EIO));
    }
    fh->rec.format_version = OVL_ORIGIN_VERSION;
    fh->rec.magic_byte = OVL_ORIGIN_MAGIC;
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

// What the overlay keeps in the upper file system and reads back: attribute
// names, the origin record, index names, redirect and link-count texts.
// Everything read back here comes from a layer the mounter may not control.
#include "overlayfs.h"
#include <morvu/errno.h>
#include <morvu/hex.h>
#include <morvu/kstrtox.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

// Defines the stored forms of the overlay's metadata: handles are packed into records and turned
// to and from hexadecimal index names, redirects are checked, and link-count differences are
// written and read as text. Building and decoding a handle both give the caller a fresh allocation
// to free. A decoded name must pass ovl_origin_record_check before its handle is returned, and
// malformed input is refused without touching the output pointers for names, handles or link
// counts.
const char *const ovl_attr_names[OVL_ATTR_COUNT] = {
    OVL_ATTR_PREFIX "opaque", OVL_ATTR_PREFIX "redirect", OVL_ATTR_PREFIX "origin",
    OVL_ATTR_PREFIX "impure", OVL_ATTR_PREFIX "nlink",    OVL_ATTR_PREFIX "upper",
    OVL_ATTR_PREFIX "metacopy",
};

int ovl_origin_record_check(const ovl_origin_record *rec, size_t len)
{
    // A length below the head would make the fid length negative.
    if (len < OVL_ORIGIN_HEAD || len < rec->rec_len || rec->rec_len < OVL_ORIGIN_HEAD)
        return -EINVAL;
    if (rec->magic_byte != OVL_ORIGIN_MAGIC)
        return -EINVAL;
    // A newer version or an unknown flag is kept apart from damage: -ENODATA marks a record that
    // cannot be used here, -EINVAL a malformed one.
    if (rec->format_version > OVL_ORIGIN_VERSION || (rec->flag_bits & ~OVL_ORIGIN_FLAG_MASK))
        return -ENODATA;
    // This processor is big-endian.
    if (!(rec->flag_bits & (OVL_ORIGIN_BIG_ENDIAN | OVL_ORIGIN_ANY_ENDIAN)))
        return -ENODATA;
    return 0;
}

ovl_file_handle *ovl_fh_build(u8 fid_type, const u8 uuid[16], const void *fid, unsigned fid_bytes, bool upper)
{
    // The allocation below has a fixed size, so the fid must be bounded before it is copied. A
    // null result stands for both a fid that is too long and a failed allocation.
    if (fid_bytes > OVL_FID_MAX_BYTES)
        return nullptr;
    auto *fh = static_cast<ovl_file_handle *>(kzalloc(OVL_FH_PAD + OVL_ORIGIN_MAX, GFP_KERNEL));
    if (!fh)
        return nullptr;
    fh->rec.format_version = OVL_ORIGIN_VERSION;
    fh->rec.magic_byte = OVL_ORIGIN_MAGIC;
    fh->rec.rec_len = (u8)(OVL_ORIGIN_HEAD + fid_bytes);
    fh->rec.flag_bits = OVL_ORIGIN_BIG_ENDIAN | (upper ? OVL_ORIGIN_UPPER : 0);
    fh->rec.fid_type = fid_type;
    memcpy(fh->rec.fs_uuid, uuid, 16);
    memcpy(fh->rec.fid_bytes, fid, fid_bytes);
    return fh;
}

int ovl_index_name_from_handle(const ovl_file_handle *fh, char **name)
{
    size_t len = fh->rec.rec_len;
    // Two hex digits per byte and a closing zero: a 30-byte record needs 61 bytes. The caller
    // frees the name.
    char *n = static_cast<char *>(kmalloc(2 * len + 1, GFP_KERNEL));
    if (!n)
        return -ENOMEM;
    *bin2hex(n, &fh->rec, len) = 0;
    *name = n;
    return 0;
}

int ovl_index_name_decode(const char *name, size_t len, ovl_file_handle **out)
{
    if (len < OVL_INDEX_NAME_MIN)
        return -EINVAL;
    size_t bytes = len / 2;
    // The length field of a record is one byte, so no valid record exceeds 255.
    if (bytes > 255)
        return -EINVAL;
    auto *fh = static_cast<ovl_file_handle *>(kzalloc(OVL_FH_PAD + bytes, GFP_KERNEL));
    if (!fh)
        return -ENOMEM;
    int err = hex2bin(reinterpret_cast<u8 *>(&fh->rec), name, bytes) ? -EINVAL : 0;
    if (!err)
        err = ovl_origin_record_check(&fh->rec, bytes);
    if (err) {
        kfree(fh);
        return err;
    }
    *out = fh;
    return 0;
}

bool ovl_redirect_valid(const char *value, size_t len)
{
    // The text is used as a string from here on: a zero byte ends it.
    len = strnlen(value, len);
    if (!len)
        return false;
    if (value[0] != '/')
        return !memchr(value, '/', len);
    // "/a/b" passes; "/a//b" fails at index 2, where another slash follows, and "/a/" fails there
    // because the text ends.
    for (size_t i = 0; i < len; i++) {
        // Every "/" must be followed by a non-empty component.
        if (value[i] == '/' && (i + 1 == len || value[i + 1] == '/'))
            return false;
    }
    return true;
}

int ovl_nlink_format(char buf[OVL_NLINK_TEXT_MAX + 1], char base, int diff)
{
    int len = snprintf(buf, OVL_NLINK_TEXT_MAX + 1, base == 'U' ? "U%+i" : "L%+i", diff);
    if (len < 0 || len > (int)OVL_NLINK_TEXT_MAX)
        return -EIO;
    return len;
}

bool ovl_nlink_decode(const char *buf, int len, u32 lower_nlink, u32 upper_nlink, u32 *nlink, int *status)
{
    *status = len;
    // A negative len also ends here, and *status already carries it to the caller.
    if (len < 2 || len > (int)OVL_NLINK_TEXT_MAX)
        return false;
    if ((buf[0] != 'L' && buf[0] != 'U') || (buf[1] != '+' && buf[1] != '-'))
        return false;
    char text[OVL_NLINK_TEXT_MAX + 1];
    memcpy(text, buf + 1, len - 1);
    text[len - 1] = 0;
    int diff;
    if (kstrtoint(text, 10, &diff))
        return false;
    // Added in 64 bits so that nothing wraps: "L+1" with two lower links gives 3, "U-1" with one
    // upper link gives 0 and is refused.
    long long sum = (long long)(buf[0] == 'L' ? lower_nlink : upper_nlink) + diff;
    if (sum <= 0 || sum > 0xffffffffLL) {
        *status = 0;
        return false;
    }
    *nlink = (u32)sum;
    return true;
}

// Range remapping: the checks and the byte comparison every file system's
// remap operation shares, and the clone and dedupe entry points. No file
// system here shares extents, so every remap ends at -EOPNOTSUPP.
#include <morvu/remap_range.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_rw.h>
#include <morvu/fs.h>
#include <morvu/fsnotify.h>
#include <morvu/mm.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/page-flags.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/sched.h>
#include <morvu/string.h>

namespace {

// Validates two file ranges, compares their bytes when deduplicating, and hands the request to a
// file's remap_file_range operation. A clone goes through vfs_clone_file_range and
// do_clone_file_range; a dedupe starts in vfs_dedupe_file_range, which clips the length and tries
// the destinations in turn, leaving a status in the request for each.
// generic_remap_file_range_prep is meant for the operation itself: it settles the length, writes
// dirty pages back and only then compares. Both paths take write access on the destination before
// the operation and give it back afterwards.
constexpr loff_t DEDUPE_MAX = 1ll << 30;

// One destination. The requester supplies dest_fd, dest_offset and a zero reserved; bytes_deduped
// and status are results.
struct dedupe_info {
    s64 dest_fd;
    u64 dest_offset;
    u64 bytes_deduped;
    s32 status;
    u32 reserved;
};
// The request header, followed by dest_count destinations. A nonzero reserved1 or reserved2 fails
// the whole request.
struct dedupe_range {
    u64 src_offset;
    u64 src_length;
    u16 dest_count;
    u16 reserved1;
    u32 reserved2;
    dedupe_info info[];
};
// Pins the record layout: entry i starts at 24 + 32 * i, so entry 2 is at byte 88.
static_assert(sizeof(dedupe_info) == 32 && sizeof(dedupe_range) == 24);
constexpr s32 FILE_DEDUPE_RANGE_SAME = 0, FILE_DEDUPE_RANGE_DIFFERS = 1;

bool page_uptodate(const page *pg) { return pg->flags & (1ul << PG_uptodate); }

// Returns the page holding byte pos with a reference the caller must drop, or an error pointer
// with no reference held.
page *vfs_dedupe_get_page(inode *in, loff_t pos)
{
    page *pg = read_cache_page_gfp(in->i_mapping, (unsigned long)(pos >> PAGE_SHIFT), GFP_KERNEL);
    if (IS_ERR(pg))
        return pg;
    if (!page_uptodate(pg)) {
        put_page(pg);
        return static_cast<page *>(ERR_PTR(-EIO));
    }
    return pg;
}

// Compares the ranges page piece by page piece; *same says whether they matched.
int vfs_dedupe_file_range_compare(inode *src, loff_t srcoff, inode *dest, loff_t dstoff, loff_t len, bool *is_same)
{
    bool same = true;
    while (len) {
        const loff_t src_poff = srcoff & (PAGE_SIZE - 1), dst_poff = dstoff & (PAGE_SIZE - 1);
        // A step ends at the nearer page end of the two sides. With 4096-byte pages and in-page
        // offsets 1000 and 3000, the first step is at most 1096 bytes and the next starts at 2096
        // and 0.
        loff_t cmp_len = len;
        if ((loff_t)PAGE_SIZE - src_poff < cmp_len)
            cmp_len = PAGE_SIZE - src_poff;
        if ((loff_t)PAGE_SIZE - dst_poff < cmp_len)
            cmp_len = PAGE_SIZE - dst_poff;
        page *src_page = vfs_dedupe_get_page(src, srcoff);
        if (IS_ERR(src_page))
            return (int)PTR_ERR(src_page);
        page *dst_page = vfs_dedupe_get_page(dest, dstoff);
        if (IS_ERR(dst_page)) {
            put_page(src_page);
            return (int)PTR_ERR(dst_page);
        }
        // Lower page index first, so opposite dedupes cannot deadlock.
        page *first = src_page, *second = dst_page;
        if (second->index < first->index)
            first = dst_page, second = src_page;
        lock_page(first);
        // Both pieces can lie in one page of the same file, and locking that page twice would
        // hang.
        if (second != first)
            lock_page(second);
        // The pages were not locked until now, so either may have left its file or lost its data
        // meanwhile. That counts as a difference, and the dedupe is refused.
        if (!page_uptodate(src_page) || !page_uptodate(dst_page) || src_page->mapping != src->i_mapping ||
            dst_page->mapping != dest->i_mapping) {
            same = false;
        } else {
            const char *a = static_cast<const char *>(page_address(src_page)) + src_poff;
            const char *b = static_cast<const char *>(page_address(dst_page)) + dst_poff;
            if (memcmp(a, b, (size_t)cmp_len))
                same = false;
        }
        if (second != first)
            unlock_page(second);
        unlock_page(first);
        put_page(dst_page);
        put_page(src_page);
        if (!same)
            break;
        srcoff += cmp_len;
        dstoff += cmp_len;
        len -= cmp_len;
    }
    *is_same = same;
    return 0;
}

// One ground is enough: CAP_SYS_ADMIN, a file open for writing, ownership, or write permission on
// the inode. A dedupe leaves the contents as they are, so a read-only descriptor can qualify.
bool may_dedupe_file(file *f)
{
    inode *in = file_inode(f);
    if (capable(CAP_SYS_ADMIN))
        return true;
    if (f->f_modebits & fm_write)
        return true;
    if (current_fsuid() == in->i_uid)
        return true;
    return !inode_permission(in, perm_write);
}

} // namespace

int remap_range_check(file *, loff_t pos, loff_t len, bool)
{
    if (pos < 0 || len < 0)
        return -EINVAL;
    // Added as unsigned because signed overflow is undefined. A sum past the largest loff_t comes
    // out negative and so below pos.
    if ((loff_t)((u64)pos + (u64)len) < pos)
        return -EINVAL;
    return 0;
}

// Returns 0 with *len set to the length to remap, which may be shorter than asked or 0, or a
// negative error. The checks rest on file sizes read here, so those sizes must hold still until
// the remap is done.
int generic_remap_file_range_prep(file *in, loff_t pos_in, file *out, loff_t pos_out, loff_t *len,
                                  unsigned int remap_flags)
{
    inode *inode_in = file_inode(in), *inode_out = file_inode(out);
    const bool same_inode = inode_in == inode_out;
    if (IS_IMMUTABLE(inode_out))
        return -EPERM;
    if (IS_SWAPFILE(inode_in) || IS_SWAPFILE(inode_out))
        return -ETXTBSY;
    if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
        return -EINVAL;
    const loff_t isize = inode_in->i_size;
    // Length 0 means up to the end of the input.
    if (*len == 0) {
        // For a dedupe, length 0 asks for nothing and succeeds at once; only a clone expands it.
        if ((remap_flags & remap_dedup) || pos_in == isize)
            return 0;
        if (pos_in > isize)
            return -EINVAL;
        *len = isize - pos_in;
        if (*len == 0)
            return 0;
    }
    const u64 bs = inode_out->i_sb->s_blocksize;
    const loff_t wanted = *len;
    if (!IS_ALIGNED((u64)pos_in, bs) || !IS_ALIGNED((u64)pos_out, bs))
        return -EINVAL;
    if ((loff_t)((u64)pos_in + (u64)*len) < pos_in || (loff_t)((u64)pos_out + (u64)*len) < pos_out)
        return -EINVAL;
    // A dedupe must lie inside both files. A clone is cut at the input's end below and may run
    // past the output's end.
    if ((remap_flags & remap_dedup) && (pos_in + *len > isize || pos_out + *len > inode_out->i_size))
        return -EINVAL;
    if (pos_in >= isize)
        return -EINVAL;
    if (pos_in + *len > isize)
        *len = isize - pos_in;
    // Gets len by pointer, so it has to run before blen is derived and before the test against
    // wanted.
    int ret = write_limit_checks(out, pos_out, len);
    if (ret)
        return ret;
    loff_t blen = *len;
    // A range that reaches the input's end takes in the whole last block. With 4096-byte blocks,
    // isize 10000 and pos_in 4096, *len is 5904 and blen is 8192.
    if (pos_in + *len == isize)
        blen = (loff_t)ALIGN((u64)isize, bs) - pos_in;
    else
        blen = *len & ~(loff_t)(bs - 1);
    // Ranges that merely touch are allowed: with blen 8192 and input at 0, output at 8192 passes
    // and output at 4096 is refused.
    if (same_inode && pos_out + blen > pos_in && pos_out < pos_in + blen)
        return -EINVAL;
    // wanted was taken after length 0 was expanded, so a clone to the end does not count as
    // shortened by that.
    if (*len != wanted && !(remap_flags & remap_can_shorten))
        return -EINVAL;
    // Direct I/O in flight must finish and dirty pages must be written first, or the blocks would
    // not match what the page cache holds. The end offset passed below is inclusive, hence the -
    // 1.
    inode_dio_wait(inode_in);
    if (!same_inode)
        inode_dio_wait(inode_out);
    ret = filemap_write_and_wait_range(inode_in->i_mapping, pos_in, pos_in + *len - 1);
    if (ret)
        return ret;
    ret = filemap_write_and_wait_range(inode_out->i_mapping, pos_out, pos_out + *len - 1);
    if (ret)
        return ret;
    if (remap_flags & remap_dedup) {
        bool is_same = false;
        ret = vfs_dedupe_file_range_compare(inode_in, pos_in, inode_out, pos_out, *len, &is_same);
        if (ret)
            return ret;
        // -EBADE stands for differing bytes; vfs_dedupe_file_range turns it into a status of its
        // own.
        if (!is_same)
            return -EBADE;
    }
    // A tail that is not a whole block may be remapped only at the end of the output.
    if (!IS_ALIGNED((u64)*len, (u64)inode_in->i_sb->s_blocksize) && pos_out + *len < inode_out->i_size) {
        // A caller that accepts less gets whole blocks: with 4096-byte blocks, 5904 bytes become
        // 4096.
        if (!(remap_flags & remap_can_shorten))
            return (remap_flags & remap_dedup) ? -EBADE : -EINVAL;
        *len &= ~(loff_t)(inode_in->i_sb->s_blocksize - 1);
    }
    // A dedupe changes no bytes of the output, so only a clone marks it as modified.
    if (!(remap_flags & remap_dedup))
        ret = file_modified(out);
    return ret;
}

loff_t do_clone_file_range(file *in, loff_t pos_in, file *out, loff_t pos_out, loff_t len, unsigned int remap_flags)
{
    WARN_ON_ONCE(remap_flags & remap_dedup);
    if (file_inode(in)->i_sb != file_inode(out)->i_sb)
        return -EXDEV;
    int ret = file_rw_type_checks(in, out);
    if (ret)
        return ret;
    if (!in->f_ops->remap_file_range)
        return -EOPNOTSUPP;
    ret = remap_range_check(in, pos_in, len, false);
    if (!ret)
        ret = remap_range_check(out, pos_out, len, true);
    if (ret)
        return ret;
    loff_t remapped = in->f_ops->remap_file_range(in, pos_in, out, pos_out, len, remap_flags);
    // Access and modify events are raised only for a remap that did not fail.
    if (remapped >= 0) {
        (void)fsnotify_file(in, FS_ACCESS);
        (void)fsnotify_file(out, FS_MODIFY);
    }
    return remapped;
}

loff_t vfs_clone_file_range(file *in, loff_t pos_in, file *out, loff_t pos_out, loff_t len, unsigned remap_flags)
{
    file_start_write(out);
    loff_t ret = do_clone_file_range(in, pos_in, out, pos_out, len, remap_flags);
    file_end_write(out);
    return ret;
}

// ret is loaded with the error before each test, so a jump to out_drop_write returns the right
// reason and still gives back the write access taken first.
loff_t vfs_dedupe_file_range_one(file *src, loff_t src_pos, file *dst, loff_t dst_pos, loff_t len,
                                 unsigned int remap_flags)
{
    WARN_ON_ONCE(remap_flags & ~(remap_dedup | remap_can_shorten));
    loff_t ret = mnt_want_write_file(dst);
    if (ret)
        return ret;
    ret = remap_range_check(dst, dst_pos, len, true);
    if (ret < 0)
        goto out_drop_write;
    ret = -EPERM;
    if (!may_dedupe_file(dst))
        goto out_drop_write;
    ret = -EXDEV;
    // Stricter than the superblock test for clones: two mounts of one file system fail here.
    if (src->f_location.mnt != dst->f_location.mnt)
        goto out_drop_write;
    ret = -EISDIR;
    if (S_ISDIR(file_inode(dst)->i_mode))
        goto out_drop_write;
    ret = -EINVAL;
    if (!dst->f_ops->remap_file_range)
        goto out_drop_write;
    // Placed after the checks, so an empty request still reports an unsuitable destination.
    if (len == 0) {
        ret = 0;
        goto out_drop_write;
    }
    ret = dst->f_ops->remap_file_range(src, src_pos, dst, dst_pos, len, remap_flags | remap_dedup);
out_drop_write:
    mnt_drop_write_file(dst);
    return ret;
}

// The return value speaks for the source and the header. A destination's failure goes into its
// status and does not stop the others.
int vfs_dedupe_file_range(file *f, void *request)
{
    auto *same = static_cast<dedupe_range *>(request);
    inode *src = file_inode(f);
    const u16 count = same->dest_count;
    loff_t off = (loff_t)same->src_offset;
    u64 len = same->src_length;
    if (!(f->f_modebits & fm_read) || same->reserved1 || same->reserved2)
        return -EINVAL;
    if (S_ISDIR(src->i_mode))
        return -EISDIR;
    if (!S_ISREG(src->i_mode))
        return -EINVAL;
    if (!f->f_ops->remap_file_range)
        return -EOPNOTSUPP;
    int ret = remap_range_check(f, off, (loff_t)len, false);
    if (ret)
        return ret;
    // The sum cannot overflow here, since remap_range_check has refused ranges that wrap.
    if (off + (loff_t)len > src->i_size)
        return -EINVAL;
    // A longer request is cut to 1 GiB, not refused.
    if ((loff_t)len > DEDUPE_MAX)
        len = DEDUPE_MAX;
    // Preset for the whole array, because a fatal signal can end the next loop early; entries not
    // reached then show 0 bytes.
    for (u16 i = 0; i < count; i++) {
        same->info[i].bytes_deduped = 0;
        same->info[i].status = FILE_DEDUPE_RANGE_SAME;
    }
    for (u16 i = 0; i < count; i++) {
        dedupe_info *info = &same->info[i];
        unsigned long w = __fdget((unsigned)info->dest_fd);
        file *dst = fdword_file(w);
        if (!dst) {
            info->status = -EBADF;
            goto next_loop;
        }
        if (info->reserved) {
            info->status = -EINVAL;
        } else {
            loff_t deduped = vfs_dedupe_file_range_one(f, off, dst, (loff_t)info->dest_offset, (loff_t)len,
                                                       remap_can_shorten);
            if (deduped == -EBADE)
                info->status = FILE_DEDUPE_RANGE_DIFFERS;
            else if (deduped < 0)
                info->status = (s32)deduped;
            else
                info->bytes_deduped = len;
        }
        fdput(w);
    next_loop:
        // Reached after failed destinations too, so a killed task does not work through up to
        // 65535 entries.
        if (fatal_signal_pending(get_current()))
            break;
    }
    return 0;
}

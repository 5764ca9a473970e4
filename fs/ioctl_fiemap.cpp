// Extent maps: the checks and the record writer every file system's
// fiemap operation uses, and the generic walk for file systems that map
// blocks through a get-block callback.
#include <morvu/ioctl.h>
#include <morvu/buffer_head.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/pagemap.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <asm/current.h>

namespace {

// The static_assert in fiemap_fill_next_extent holds the record to this size: three u64 values and
// two reserved ones are 40 bytes, four u32 values 16 more.
constexpr size_t fiemap_extent_size = 56;
constexpr u32 fiemap_flag_sync = 0x1;
constexpr u32 extent_last = 0x1, extent_merged = 0x1000;

} // namespace

// Returns 0 when the walk may start. len is in and out: a range running past s_maxbytes is
// shortened, not refused, so callers must go on with the value left in *len.
int fiemap_prep(inode *in, fiemap_extent_info *info, u64 start, u64 *len, u32 supported)
{
    constexpr u32 fiemap_known = 0x3;
    const u64 maxbytes = (u64)in->i_sb->s_maxbytes;
    if (*len == 0)
        return -EINVAL;
    if (start >= maxbytes)
        return -EFBIG;
    // The first test keeps the subtraction in the second from wrapping. With maxbytes 1000, start
    // 900 and len 200, 800 < 900 holds and len becomes 100.
    if (*len > maxbytes || maxbytes - *len < start)
        *len = maxbytes - start;
    const u32 allowed = (supported | fiemap_flag_sync) & fiemap_known;
    const u32 bad = info->fi_flags & ~allowed;
    // The refused bits go back through fi_flags, so the caller can see which ones were not
    // supported.
    if (bad) {
        info->fi_flags = bad;
        return -EBADR;
    }
    if (info->fi_flags & fiemap_flag_sync) {
        int err = filemap_fdatawrite(in->i_mapping);
        int wait = filemap_fdatawait_range(in->i_mapping, 0, 0x7fffffffffffffffll);
        return err ? err : wait;
    }
    return 0;
}

// Returns 1 to stop the walk, 0 to go on and a negative value on failure. Walks must turn the 1
// into success, as block_fiemap_locked does at its end.
int fiemap_fill_next_extent(fiemap_extent_info *info, u64 logical, u64 phys, u64 len, u32 flags)
{
    constexpr u32 unknown = 0x2, delalloc = 0x4, encoded = 0x8, encrypted = 0x80;
    constexpr u32 not_aligned = 0x100, data_inline = 0x200, data_tail = 0x400;
    // With no room given the caller wants a count, so nothing is copied and the walk runs on to
    // the last extent.
    if (info->fi_extents_max == 0) {
        info->fi_extents_mapped++;
        return (flags & extent_last) ? 1 : 0;
    }
    if (info->fi_extents_mapped >= info->fi_extents_max)
        return 1;
    if (flags & delalloc)
        flags |= unknown;
    if (flags & encrypted)
        flags |= encoded;
    if (flags & (data_inline | data_tail))
        flags |= not_aligned;
    struct {
        u64 logical, physical, length, reserved64[2];
        u32 flags, reserved[3];
    } rec = {logical, phys, len, {0, 0}, flags, {0, 0, 0}};
    static_assert(sizeof(rec) == fiemap_extent_size);
    if (_copy_to_user(info->fi_extents_start + fiemap_extent_size * info->fi_extents_mapped, &rec, sizeof(rec)))
        return -EFAULT;
    info->fi_extents_mapped++;
    // Stopping as soon as the array is full spares the walk another lookup.
    if (info->fi_extents_mapped == info->fi_extents_max)
        return 1;
    return (flags & extent_last) ? 1 : 0;
}

namespace {

// The walk proper; the caller holds the inode lock. One extent is kept
// pending so that adjacent runs reach the user as they were mapped and the
// last one can carry the last flag.
int block_fiemap_locked(inode *in, fiemap_extent_info *info, u64 start, u64 len, get_block_fn get_block)
{
    int ret = fiemap_prep(in, info, start, &len, fiemap_flag_sync);
    if (ret)
        return ret;
    const unsigned bits = in->i_blkbits;
    const u64 isize = (u64)in->i_size; // stable under the inode lock
    // Only a request for the whole file may look beyond last_blk, which it needs to find out
    // whether the pending extent is the last.
    const bool whole_file = len >= isize;
    if (whole_file)
        len = isize;
    // A length below one block, zero for an empty file included, becomes one block; otherwise
    // start + len - 1 could wrap.
    if ((len >> bits) == 0)
        len = 1ull << bits;
    u64 blk = start >> bits;
    // With 4096-byte blocks, start 5000 and len 4096 give blocks 1 to 2, since 9095 >> 12 is 2.
    const u64 last_blk = (start + len - 1) >> bits;
    // The callback's size field is 32 bits: ask for whole blocks that fit.
    const u64 max_ask = (0xffffffffull >> bits) << bits;

    u64 logical = 0, phys = 0, size = 0;
    bool past_eof = false;
    for (;;) {
        buffer_head bh{};
        const u64 end = start + len, cur = blk << bits;
        const u64 left = end > cur ? end - cur : 1ull << bits;
        bh.b_size = (u32)(left < max_ask ? left : max_ask);
        ret = get_block(in, blk, &bh, 0);
        if (ret < 0)
            break;
        if (!buffer_mapped(&bh)) {
            // Holes are crossed one block at a time, so this is the slow part of a walk over a
            // sparse file.
            blk++;
            if (!past_eof && (blk << bits) >= isize)
                past_eof = true;
            if (past_eof && size) {
                ret = fiemap_fill_next_extent(info, logical, phys, size, extent_merged | extent_last);
            } else if (size) {
                ret = fiemap_fill_next_extent(info, logical, phys, size, extent_merged);
                // The run has been reported; clearing size keeps the next mapped run from
                // reporting it again.
                size = 0;
            }
            if (blk > last_blk || past_eof || ret)
                break;
        } else {
            // The request ends here but mapped blocks follow, so the pending extent goes out
            // without the last flag.
            if (blk > last_blk && !whole_file) {
                ret = size ? fiemap_fill_next_extent(info, logical, phys, size, extent_merged) : 0;
                break;
            }
            if (size) {
                ret = fiemap_fill_next_extent(info, logical, phys, size, extent_merged);
                if (ret)
                    break;
            }
            logical = blk << bits;
            phys = bh.b_blocknr << bits;
            size = bh.b_size;
            blk += size >> bits;
            if (!past_eof && logical + size >= isize)
                past_eof = true;
        }
        cond_resched();
        if (fatal_signal_pending(get_current())) {
            ret = -EINTR;
            break;
        }
    }
    return ret == 1 ? 0 : ret;
}

} // namespace

int generic_block_fiemap(inode *in, fiemap_extent_info *info, u64 start, u64 len, get_block_fn get_block)
{
    inode_lock(in);
    int ret = block_fiemap_locked(in, info, start, len, get_block);
    inode_unlock(in);
    return ret;
}

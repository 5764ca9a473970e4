// Extent reports and the legacy block lookup of extent-mapped files.
#include <morvu/iomap.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/ioctl.h>
#include <morvu/pagemap.h>

namespace {

// Walks a file's extents with iomap_apply, either to fill a fiemap buffer or to turn one file
// block number into a device block number. The fiemap walk holds one extent back in fiemap_walk,
// and iomap_fiemap emits it after the loop with the last flag set.
constexpr u32 fe_last = 0x1, fe_unknown = 0x2, fe_delalloc = 0x4, fe_inline = 0x200, fe_unwritten = 0x800,
              fe_merged = 0x1000, fe_shared = 0x2000;

struct fiemap_walk {
    fiemap_extent_info *fi;
    iomap_mapping prev;
};

// 1 when the buffer is full, 0 to go on, or an error.
int iomap_to_fiemap(fiemap_extent_info *fi, const iomap_mapping *m, u32 flags)
{
    switch (m->type) {
    case IOMAP_HOLE:
        return 0;
    case IOMAP_DELALLOC:
        flags |= fe_delalloc | fe_unknown;
        break;
    case IOMAP_UNWRITTEN:
        flags |= fe_unwritten;
        break;
    case IOMAP_INLINE:
        flags |= fe_inline;
        break;
    default:
        break;
    }
    if (m->flags & IOMAP_F_MERGED)
        flags |= fe_merged;
    if (m->flags & IOMAP_F_SHARED)
        flags |= fe_shared;
    return fiemap_fill_next_extent(fi, (u64)m->offset, m->addr != IOMAP_NULL_ADDR ? m->addr : 0, m->length, flags);
}

// Reports the extent before this one: the last is only known at the end.
loff_t fiemap_actor(inode *, loff_t, loff_t length, void *data, iomap_mapping *map, iomap_mapping *)
{
    auto *w = static_cast<fiemap_walk *>(data);
    if (map->type == IOMAP_HOLE)
        return length;
    // For the first extent prev is still the hole set by iomap_fiemap, so nothing is written and
    // the walk goes on.
    const int ret = iomap_to_fiemap(w->fi, &w->prev, 0);
    w->prev = *map;
    if (ret < 0)
        return ret;
    if (ret == 1)
        return 0; // the buffer is full
    return length;
}

loff_t bmap_actor(inode *in, loff_t pos, loff_t, void *data, iomap_mapping *map, iomap_mapping *)
{
    // With 4096-byte blocks, pos 8192 in an extent at offset 4096 and address 1048576 gives (4096
    // + 1048576) >> 12 = 257. Other extent types leave the caller's 0 in place.
    if (map->type == IOMAP_MAPPED)
        *static_cast<u64 *>(data) = (u64)(pos - map->offset + (loff_t)map->addr) >> in->i_blkbits;
    return 0;
}

} // namespace

int iomap_fiemap(inode *in, fiemap_extent_info *fi, u64 start, u64 len, const iomap_fs_ops *ops)
{
    fiemap_walk w = {fi, {}};
    w.prev.type = IOMAP_HOLE;
    int ret = fiemap_prep(in, fi, start, &len, 0);
    if (ret)
        return ret;
    loff_t pos = (loff_t)start, left = (loff_t)len;
    while (left > 0) {
        const loff_t done = iomap_apply(in, pos, left, IOMAP_REPORT, ops, &w, fiemap_actor);
        if (done < 0) {
            if (done == -ENOENT)
                break; // nothing mapped at all
            return (int)done;
        }
        if (done == 0)
            break;
        pos += done;
        left -= done;
    }
    if (w.prev.type != IOMAP_HOLE) {
        // Also reached after the buffer has filled up; a 1 from this call still counts as success.
        ret = iomap_to_fiemap(fi, &w.prev, fe_last);
        if (ret < 0)
            return ret;
    }
    return 0;
}

u64 iomap_bmap(address_space *mapping, u64 bno, const iomap_fs_ops *ops)
{
    inode *in = mapping->host;
    // Writeback gives delayed extents their device address, so it must come before the lookup. A
    // failure returns 0, just as a hole does.
    if (filemap_write_and_wait_range(mapping, 0, LLONG_MAX))
        return 0;
    u64 block = 0;
    const loff_t pos = (loff_t)(bno << in->i_blkbits);
    const loff_t ret = iomap_apply(in, pos, (loff_t)1 << in->i_blkbits, 0, ops, &block, bmap_actor);
    return ret < 0 ? 0 : block;
}

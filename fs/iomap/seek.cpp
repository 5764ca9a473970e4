// SEEK_HOLE and SEEK_DATA over extents; unwritten extents hold data only
// where the page cache has it.
#include <morvu/iomap.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/page_alloc.h>

namespace {

// The first offset in [start, end) where the page cache holds data (want
// data) or does not (want hole); end when there is none.
loff_t iomap_page_seek(inode *in, loff_t start, loff_t end, bool want_data)
{
    address_space *mapping = in->i_mapping;
    loff_t pos = start;
    while (pos < end) {
        page *pg = find_get_page(mapping, (unsigned long)(pos >> PAGE_SHIFT));
        bool data = false;
        if (pg) {
            data = PageFlag(pg, PG_uptodate) || PageFlag(pg, PG_dirty);
            put_page(pg);
        }
        if (data == want_data)
            return pos;
        pos = (pos & ~(loff_t)(PAGE_SIZE - 1)) + (loff_t)PAGE_SIZE;
    }
    return end;
}

loff_t seek_hole_actor(inode *in, loff_t start, loff_t length, void *data, iomap_mapping *map, iomap_mapping *)
{
    auto *result = static_cast<loff_t *>(data);
    switch (map->type) {
    case IOMAP_UNWRITTEN: {
        const loff_t at = iomap_page_seek(in, start, start + length, false);
        if (at == start + length)
            return length;
        *result = at;
        return 0;
    }
    case IOMAP_HOLE:
        *result = start;
        return 0;
    default:
        return length;
    }
}

loff_t seek_data_actor(inode *in, loff_t start, loff_t length, void *data, iomap_mapping *map, iomap_mapping *)
{
    auto *result = static_cast<loff_t *>(data);
    switch (map->type) {
    case IOMAP_HOLE:
        return length;
    case IOMAP_UNWRITTEN: {
        const loff_t at = iomap_page_seek(in, start, start + length, true);
        if (at == start + length)
            return length;
        *result = at;
        return 0;
    }
    default:
        *result = start;
        return 0;
    }
}

// Applies the actor from offset to the end of file; the walk stops where the
// actor found its answer.
loff_t seek_walk(inode *in, loff_t offset, const iomap_fs_ops *ops, iomap_actor_t actor, loff_t *result)
{
    const loff_t size = in->i_size;
    loff_t length = size - offset;
    while (length > 0) {
        const loff_t done = iomap_apply(in, offset, length, IOMAP_REPORT, ops, result, actor);
        if (done < 0)
            return done;
        if (done == 0)
            break;
        offset += done;
        length -= done;
    }
    return 0;
}

} // namespace

loff_t iomap_seek_hole(inode *in, loff_t offset, const iomap_fs_ops *ops)
{
    if (offset < 0 || offset >= in->i_size)
        return -ENXIO;
    loff_t result = in->i_size; // the end of file is a hole
    const loff_t err = seek_walk(in, offset, ops, seek_hole_actor, &result);
    return err < 0 ? err : result;
}

loff_t iomap_seek_data(inode *in, loff_t offset, const iomap_fs_ops *ops)
{
    if (offset < 0 || offset >= in->i_size)
        return -ENXIO;
    loff_t result = -ENXIO;
    const loff_t err = seek_walk(in, offset, ops, seek_data_actor, &result);
    return err < 0 ? err : result;
}

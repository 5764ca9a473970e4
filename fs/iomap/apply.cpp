// Walking a file range one extent at a time: the file system maps the
// range from the position to one extent, the actor works on the part of
// the range inside it.
#include <morvu/iomap.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

loff_t iomap_apply(inode *in, loff_t pos, loff_t length, unsigned flags, const iomap_fs_ops *ops, void *data,
                   iomap_actor_t actor)
{
    iomap_mapping map = {};
    iomap_mapping srcmap = {};
    map.type = srcmap.type = IOMAP_HOLE;
    int ret = ops->iomap_begin(in, pos, length, flags, &map, &srcmap);
    if (ret)
        return ret;
    loff_t written;
    if (WARN_ON(map.offset > pos) || WARN_ON(map.length == 0)) {
        written = -EIO;
    } else {
        // Narrow the range to the extent, and to the source extent too.
        const loff_t map_end = map.offset + (loff_t)map.length;
        if (map_end - pos < length)
            length = map_end - pos;
        if (srcmap.type != IOMAP_HOLE) {
            const loff_t src_end = srcmap.offset + (loff_t)srcmap.length;
            if (src_end - pos < length)
                length = src_end - pos;
        }
        written = actor(in, pos, length, data, &map, srcmap.type != IOMAP_HOLE ? &srcmap : &map);
    }
    if (ops->iomap_end) {
        ret = ops->iomap_end(in, pos, length, written > 0 ? (ssize_t)written : 0, flags, &map);
        if (!written)
            return ret;
    }
    return written;
}

// mtdblockN: 512-byte sectors over MTD device N. Reads go to the flash;
// writes smaller than an erase block gather in a one-block cache that is
// erased and rewritten when another block is written, on a flush and at
// the last close.
#include <morvu/mtd/blktrans.h>
#include <morvu/blkdev.h>
#include <morvu/init.h>
#include <morvu/kernel.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/vmalloc.h>

namespace {

// State of the one-block cache. A partial write moves it from empty to clean once the old block is
// read in, and to dirty once the new bytes are copied over it; a successful write-back returns it
// to empty. While it is empty the buffer's contents must not be used.
enum class cache_state { empty, clean, dirty };

struct mtdblock_dev {
    mtd_translation_dev tdev; // first: both share one address
    int users;
    sleep_mutex cache_mutex;
    u8 *cache_buf;
    // Byte address of the cached block, a multiple of cache_unit; it describes the buffer only
    // while cache_status is not empty.
    unsigned long cache_start;
    unsigned int cache_unit; // the erase size; 0: writes go straight to the flash
    cache_state cache_status;
};
static_assert(offsetof(mtdblock_dev, tdev) == 0);

// The callbacks receive just the embedded translation record; the cast back to the whole object
// holds only while tdev stays at offset 0.
mtdblock_dev *to_mtdblk(mtd_translation_dev *dev) { return reinterpret_cast<mtdblock_dev *>(dev); }

// Replaces one block. The erase comes first because programming flash cannot set cleared bits
// again; once it succeeds the old contents are gone, whatever the write then returns. A short
// write counts as -EIO.
int mtdblock_erase_write(mtd_device *mtd, unsigned long pos, unsigned int len, const u8 *buf)
{
    mtd_erase_request erase = {};
    erase.start = pos;
    erase.length = len;
    int ret = mtd_erase(mtd, &erase);
    if (ret) {
        pr_warn("mtdblock: erase of region [0x%lx, 0x%x] on \"%s\" failed\n", pos, len, mtd->name);
        return ret;
    }
    size_t retlen = 0;
    ret = mtd_write(mtd, (loff_t)pos, len, &retlen, buf);
    if (ret)
        return ret;
    return retlen == len ? 0 : -EIO;
}

// A failed write-back keeps the block dirty: the flash block may be
// erased already, and the cache holds the only copy of its data.
int mtdblock_write_back(mtdblock_dev *mtdblk)
{
    if (mtdblk->cache_status != cache_state::dirty)
        return 0;
    const int ret = mtdblock_erase_write(mtdblk->tdev.mtd, mtdblk->cache_start, mtdblk->cache_unit, mtdblk->cache_buf);
    // The state becomes empty, not clean, so the next partial write reads the block from the flash
    // again.
    if (!ret)
        mtdblk->cache_status = cache_state::empty;
    return ret;
}

int mtdblock_read_sector(mtd_translation_dev *dev, unsigned long block, u8 *buf)
{
    mtdblock_dev *mtdblk = to_mtdblk(dev);
    mtd_device *mtd = dev->mtd;
    unsigned long pos = block << 9;
    size_t retlen = 0;
    if (!mtdblk->cache_unit) {
        const int ret = mtd_read(mtd, (loff_t)pos, 512, &retlen, buf);
        if (ret && !mtd_is_bitflip(ret))
            return ret;
        return retlen == 512 ? 0 : -EIO;
    }
    const unsigned int unit = mtdblk->cache_unit;
    unsigned int left = 512;
    while (left) {
        // Splits the sector at erase block borders. With a unit of 4096, sector 9 is at byte 4608:
        // start is 4096, offset 512, and the piece is the whole 512 bytes.
        const unsigned long start = pos - pos % unit;
        const unsigned int offset = (unsigned int)(pos - start);
        const unsigned int piece = min(left, unit - offset);
        // A cached block may be newer than the flash, so it must be served from the buffer.
        if (mtdblk->cache_status != cache_state::empty && mtdblk->cache_start == start) {
            memcpy(buf, mtdblk->cache_buf + offset, piece);
        } else {
            const int ret = mtd_read(mtd, (loff_t)pos, piece, &retlen, buf);
            // A bitflip result means the data was corrected, so it is not a failure.
            if (ret && !mtd_is_bitflip(ret))
                return ret;
            if (retlen != piece)
                return -EIO;
        }
        buf += piece;
        pos += piece;
        left -= piece;
    }
    return 0;
}

int mtdblock_write_sector(mtd_translation_dev *dev, unsigned long block, const u8 *buf)
{
    mtdblock_dev *mtdblk = to_mtdblk(dev);
    mtd_device *mtd = dev->mtd;
    unsigned long pos = block << 9;
    size_t retlen = 0;
    if (!mtdblk->cache_unit) {
        const int ret = mtd_write(mtd, (loff_t)pos, 512, &retlen, buf);
        if (ret)
            return ret;
        return retlen == 512 ? 0 : -EIO;
    }
    // The buffer is allocated at the first write, so a device that is only read never needs one.
    if (!mtdblk->cache_buf) {
        mtdblk->cache_buf = static_cast<u8 *>(vmalloc(mtd->erasesize));
        if (!mtdblk->cache_buf)
            return -EINTR;
    }
    const unsigned int unit = mtdblk->cache_unit;
    unsigned int left = 512;
    while (left) {
        const unsigned long start = pos - pos % unit;
        const unsigned int offset = (unsigned int)(pos - start);
        const unsigned int piece = min(left, unit - offset);
        // A piece that covers a whole block replaces all of it, so no old bytes need to be read
        // first. With a unit of 512 each sector takes this path.
        if (piece == unit) {
            const int ret = mtdblock_erase_write(mtd, pos, piece, buf);
            if (ret)
                return ret;
        } else {
            const bool other = mtdblk->cache_start != start;
            // The buffer holds one block, so a dirty one has to reach the flash before another is
            // loaded. If that fails, the write stops here with the old block still cached and
            // dirty.
            if (mtdblk->cache_status == cache_state::dirty && other) {
                const int ret = mtdblock_write_back(mtdblk);
                if (ret)
                    return ret;
            }
            if (mtdblk->cache_status == cache_state::empty || other) {
                // Marked empty before the read overwrites the buffer: a failed or short read must
                // not leave a half-filled block that looks valid. The address and the clean state
                // are set only after a full read.
                mtdblk->cache_status = cache_state::empty;
                const int ret = mtd_read(mtd, (loff_t)start, unit, &retlen, mtdblk->cache_buf);
                if (ret && !mtd_is_bitflip(ret))
                    return ret;
                if (retlen != unit)
                    return -EIO;
                mtdblk->cache_start = start;
                mtdblk->cache_status = cache_state::clean;
            }
            memcpy(mtdblk->cache_buf + offset, buf, piece);
            mtdblk->cache_status = cache_state::dirty;
        }
        buf += piece;
        pos += piece;
        left -= piece;
    }
    return 0;
}

int mtdblock_open_dev(mtd_translation_dev *dev)
{
    mtdblock_dev *mtdblk = to_mtdblk(dev);
    // Only the first open sets up the mutex and the cache; doing it again would drop a dirty block
    // of another user.
    if (mtdblk->users) {
        mtdblk->users++;
        return 0;
    }
    mtdblk->users = 1;
    __mutex_init(&mtdblk->cache_mutex, "&mtdblk->cache_mutex");
    mtdblk->cache_status = cache_state::empty;
    mtd_device *mtd = dev->mtd;
    // On a device without erase, cache_unit keeps the zero from kzalloc, which sends reads and
    // writes straight to the device.
    if (!(mtd->flags & mtd_flag_no_erase) && mtd->erasesize) {
        mtdblk->cache_unit = mtd->erasesize;
        mtdblk->cache_buf = nullptr;
    }
    return 0;
}

int mtdblock_flush_dev(mtd_translation_dev *dev)
{
    mtdblock_dev *mtdblk = to_mtdblk(dev);
    mutex_lock(&mtdblk->cache_mutex);
    const int ret = mtdblock_write_back(mtdblk);
    mutex_unlock(&mtdblk->cache_mutex);
    // The sync follows the write-back so that it covers the block just written; it also runs when
    // the write-back failed.
    mtd_sync(dev->mtd);
    return ret;
}

void mtdblock_release_dev(mtd_translation_dev *dev)
{
    mtdblock_dev *mtdblk = to_mtdblk(dev);
    mutex_lock(&mtdblk->cache_mutex);
    // Each close writes the block back, not just the last. While users remain, a failure is not
    // reported here, because the block stays dirty and a later flush or close tries again.
    const int ret = mtdblock_write_back(mtdblk);
    mutex_unlock(&mtdblk->cache_mutex);
    if (--mtdblk->users)
        return;
    // The last chance for the block: say that its data is lost.
    if (ret)
        pr_err("mtdblock: write-back of block 0x%lx on \"%s\" failed: %d\n", mtdblk->cache_start, dev->mtd->name,
               ret);
    if (dev->open_mode & FMODE_WRITE)
        mtd_sync(dev->mtd);
    vfree(mtdblk->cache_buf);
    mtdblk->cache_buf = nullptr;
    mtdblk->cache_status = cache_state::empty;
}

void mtdblock_add(mtd_translation_ops *tr, mtd_device *mtd)
{
    // The zeroed memory gives the starting state that open relies on: no users and a cache_unit of
    // 0.
    auto *mtdblk = static_cast<mtdblock_dev *>(kzalloc(sizeof(mtdblock_dev), GFP_KERNEL));
    if (!mtdblk)
        return;
    mtd_translation_dev *dev = &mtdblk->tdev;
    dev->mtd = mtd;
    dev->dev_number = mtd->index;
    // Size in 512-byte sectors: 8 MiB gives 16384. A tail shorter than a sector is cut off.
    dev->size = (unsigned long)(mtd->size >> 9);
    dev->ops = tr;
    if (!(mtd->flags & mtd_flag_writable))
        dev->read_only = 1;
    if (add_mtd_blktrans_dev(dev))
        kfree(mtdblk);
}

void mtdblock_remove(mtd_translation_dev *dev) { (void)del_mtd_blktrans_dev(dev); }

// A write may return with its data only in the cache, so flush_cache and release_dev are needed to
// push out a dirty block that no later write displaces.
constinit mtd_translation_ops mtdblock_tr = {
    .name = "mtdblock",
    .major = (int)mtd_block_major,
    .minor_bits = 0,
    .sector_size = 512,
    .sector_shift = 0,
    .read_sector = mtdblock_read_sector,
    .write_sector = mtdblock_write_sector,
    .discard_sectors = nullptr,
    .background_work = nullptr,
    .get_geometry = nullptr,
    .flush_cache = mtdblock_flush_dev,
    .open_dev = mtdblock_open_dev,
    .release_dev = mtdblock_release_dev,
    .add_device = mtdblock_add,
    .remove_device = mtdblock_remove,
    .devices = {},
    .link = {},
    .owner = nullptr,
};

int __init mtdblock_init() { return register_mtd_blktrans(&mtdblock_tr); }
device_startup_call(mtdblock_init);

} // namespace

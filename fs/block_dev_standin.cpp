// Stand-in for the block layer's device calls: RAM test devices that a test
// registers, opened by path with exclusive holders, a freeze count and
// mutex, a read-only bit and the super block they carry.
#include <morvu/block_dev_standin.h>
#include <morvu/fs.h>
#include <morvu/fs_internal.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/slab.h>
#include <morvu/err.h>
#include <morvu/printk.h>


// Keeps a small fixed table of device pointers owned by the callers and answers the block layer's
// calls from it. A device must be registered before an open can find its path; the open counts
// openers and notes an exclusive holder on the device itself, and the last put frees that claim.
constexpr int max_test_devices = 4;
static constinit block_device *test_devices[max_test_devices];

void bdev_standin_register(block_device *bdev)
{
    for (auto &slot : test_devices) {
        if (!slot) {
            slot = bdev;
            return;
        }
    }
}

void bdev_standin_unregister(block_device *bdev)
{
    for (auto &slot : test_devices)
        if (slot == bdev)
            slot = nullptr;
}

block_device *blkdev_get_by_path(const char *path, u32 mode, void *holder)
{
    for (block_device *b : test_devices) {
        if (!b || strcmp(b->bd_path, path))
            continue;
        if ((mode & FMODE_WRITE) && b->bd_read_only)
            return static_cast<block_device *>(ERR_PTR(-EACCES));
        // An exclusive open of a claimed device passes only for the same holder pointer. An open
        // without FMODE_EXCL is not checked against the holder.
        if ((mode & FMODE_EXCL) && b->bd_holder && b->bd_holder != holder)
            return static_cast<block_device *>(ERR_PTR(-EBUSY));
        if (mode & FMODE_EXCL)
            b->bd_holder = holder;
        b->bd_openers++;
        return b;
    }
    return static_cast<block_device *>(ERR_PTR(-ENOENT));
}

void blkdev_put(block_device *bdev, u32)
{
    if (--bdev->bd_openers == 0)
        bdev->bd_holder = nullptr;
}

bool bdev_read_only(block_device *bdev) { return bdev->bd_read_only; }
int sync_blockdev(block_device *) { return 0; }
int blkdev_issue_flush(block_device *) { return 0; }
void invalidate_bdev(block_device *) {}
void bdev_emergency_thaw(block_device *bdev)
{
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    while (bdev->bd_fsfreeze_count > 0) {
        bdev->bd_fsfreeze_count--;
        printk(KERN_WARNING "Emergency Thaw on %s\n", bdev->bd_name);
    }
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
}

int sb_set_blocksize(super_block *sb, int size)
{
    // 1024 & 1023 is 0, so 1024 passes; 1536 & 1535 is 1024, so 1536 returns 0 and leaves the
    // super block as it was.
    if (size < 512 || size > 4096 || (size & (size - 1)))
        return 0;
    sb->s_blocksize = (unsigned long)size;
    sb->s_blocksize_bits = (u8)__builtin_ctz((unsigned)size);
    return size;
}

void block_device_cache_init() {}

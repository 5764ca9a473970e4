// Stand-in for the block-device calls of the super-block code until the
// block layer lands: RAM test devices registered by number and path.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/mutex.h>
#include <morvu/kdev_t.h>
#include <morvu/sprintf.h>
#include <morvu/backing-dev.h>

struct super_block;


constexpr u32 FMODE_READ = 0x1;
constexpr u32 FMODE_WRITE = 0x2;
constexpr u32 FMODE_EXCL = 0x80;

struct block_device {
    dev_t bd_dev;
    const char *bd_path;
    char bd_name[32];
    int bd_fsfreeze_count;
    sleep_mutex bd_fsfreeze_mutex;
    bool bd_read_only;
    super_block *bd_super;
    backing_dev_info *bd_bdi;
    unsigned bd_block_size;
    int bd_openers;
    void *bd_holder;
    bool bd_stable_writes;
};

// The test device list: a registered device opens by its path.
void bdev_standin_register(block_device *bdev);
void bdev_standin_unregister(block_device *bdev);

block_device *blkdev_get_by_path(const char *path, u32 mode, void *holder);
void blkdev_put(block_device *bdev, u32 mode);
bool bdev_read_only(block_device *bdev);
int sync_blockdev(block_device *bdev);
// Empties the device's write cache: the test device has none.
int blkdev_issue_flush(block_device *bdev);
void invalidate_bdev(block_device *bdev);
int sb_set_blocksize(super_block *sb, int size);
void bdev_emergency_thaw(block_device *bdev);

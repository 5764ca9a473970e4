// A fake block layer for root-name tests: disks and partitions from a table.
#pragma once
#include <morvu/kdev_t.h>
#include <morvu/types.h>

struct seam_block_part {
    const char *disk; // block name, "!" for "/"
    int partno;       // 0: the whole disk
    dev_t devt;
    const char *uuid; // null with volname null: no metadata
    const char *volname;
};
struct block_device;
// blkdev_get_by_path of this path answers bdev (the caller's record); null
// forgets it. Every other path is -ENODEV.
void seam_block_open_set(const char *path, block_device *bdev);
// The table stays the caller's; null and 0 empties it.
void seam_block_set(const seam_block_part *parts, unsigned n);
// References taken by the class search and the partition lookup, not yet
// dropped.
extern int seam_block_refs;
// The image partition scans read (sectors past its end are read errors),
// the capacity in 512-byte sectors and the logical block size.
void seam_scan_image_set(const u8 *image, size_t len, u64 capacity_sectors, unsigned logical_block_size);

// The disk under the ioctl tests: the partition records BLKPG adds take
// slot N of the pool, open_parts has bit N set for each open partition N,
// claimed makes opens by number -EBUSY; the seam counts opens (rescans)
// and cache truncations (discard, zeroout).
struct block_device;
struct disk_part;
constexpr int seam_blk_ioctl_slots = 16;
struct seam_blk_ioctl_disk {
    block_device *bdev;
    disk_part *pool;
    unsigned open_parts;
    bool claimed;
    int opens;
    int truncates;
};
// Null ends it.
void seam_blk_ioctl_set(seam_blk_ioctl_disk *disk);

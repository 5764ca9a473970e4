// The block layer's disks, partitions and class search over a test table,
// and the block-device and buffer calls of the VFS objects built on the host:
// no disk is ever opened and no page carries buffers.
#include <morvu/blkdev.h>
#include <morvu/blk-cgroup.h>
#include <morvu/buffer_head.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/string.h>
#include <morvu/writeback.h>
#include "seam_block.h"
#include "../../../block/partitions/check.h"
#include <morvu/sprintf.h>

namespace {
const seam_block_part *table;
unsigned table_len;
disk_part parts[64];
part_info_record infos[64];
gendisk disks[64];

disk_part *record_of(unsigned i)
{
    return table[i].partno ? &parts[i] : &disks[i].whole_part;
}

// The disk record of the table's first whole-disk row with that name.
gendisk *disk_named(const char *name)
{
    for (unsigned i = 0; i < table_len; i++)
        if (!strcmp(table[i].disk, name) && !table[i].partno)
            return &disks[i];
    return nullptr;
}
} // namespace

int seam_block_refs;

void seam_block_set(const seam_block_part *rows, unsigned n)
{
    table = rows;
    table_len = n < 64 ? n : 64;
    for (unsigned i = 0; i < table_len; i++) {
        disks[i] = {};
        parts[i] = {};
        strlcpy(disks[i].disk_name, rows[i].disk, sizeof(disks[i].disk_name));
    }
    for (unsigned i = 0; i < table_len; i++) {
        disk_part *p = record_of(i);
        p->partno = rows[i].partno;
        p->dev.devt = rows[i].devt;
        if (rows[i].partno) {
            gendisk *d = disk_named(rows[i].disk);
            p->dev.parent = d ? &d->whole_part.dev : nullptr;
        }
        if (rows[i].uuid || rows[i].volname) {
            infos[i] = {};
            strlcpy(infos[i].uuid, rows[i].uuid ? rows[i].uuid : "", sizeof(infos[i].uuid));
            strlcpy(infos[i].volname, rows[i].volname ? rows[i].volname : "", sizeof(infos[i].volname));
            p->info = &infos[i];
        }
    }
}

dev_t disk_devt_by_name(const char *name, int partno)
{
    for (unsigned i = 0; i < table_len; i++)
        if (!strcmp(table[i].disk, name) && table[i].partno == partno)
            return table[i].devt;
    return 0;
}

device *block_class_find(const void *data, int (*match)(device *, const void *))
{
    for (unsigned i = 0; i < table_len; i++)
        if (match(&record_of(i)->dev, data)) {
            seam_block_refs++;
            return &record_of(i)->dev;
        }
    return nullptr;
}

disk_part *disk_part_get(gendisk *disk, int partno)
{
    for (unsigned i = 0; i < table_len; i++)
        if (!strcmp(table[i].disk, disk->disk_name) && table[i].partno == partno) {
            seam_block_refs++;
            return record_of(i);
        }
    return nullptr;
}

void disk_part_put(disk_part *) { seam_block_refs--; }
void partitions_boot_list() {}

// Partition tables of disks the block tests build by hand: lookups by
// number and by sector, without references (the tests own every record).
disk_part *disk_part_peek(gendisk *disk, int partno)
{
    part_ptr_table *t = disk->part_table;
    if (!t || partno < 0 || partno >= t->len)
        return nullptr;
    return t->part[partno];
}
disk_part *disk_part_by_sector(gendisk *disk, u64 sector)
{
    part_ptr_table *t = disk->part_table;
    for (int i = 1; t && i < t->len; i++) {
        disk_part *p = t->part[i];
        if (p && p->start_sect <= sector && sector < p->start_sect + p->nr_sects)
            return p;
    }
    return &disk->whole_part;
}
int disk_part_ref_init(disk_part *) { return 0; }
bool disk_part_ref_get(disk_part *) { return true; }
void disk_part_ref_put(disk_part *) {}
char *disk_part_name(gendisk *disk, int partno, char *buf)
{
    size_t n = strlen(disk->disk_name);
    if (!partno)
        snprintf(buf, disk_name_len, "%s", disk->disk_name);
    else
        snprintf(buf, disk_name_len, n && disk->disk_name[n - 1] >= '0' && disk->disk_name[n - 1] <= '9' ? "%sp%d" : "%s%d",
                 disk->disk_name, partno);
    return buf;
}
const char *bdevname(block_device *bdev, char *buf) { return disk_part_name(bdev->bd_disk, bdev->bd_partno, buf); }
bool bdev_read_only(block_device *bdev) { return bdev && bdev->bd_part && bdev->bd_part->policy; }

// The device calls of the super-block code: only the one device a test
// names opens on the host.
namespace {
const char *open_path;
block_device *open_bdev;
} // namespace

void seam_block_open_set(const char *path, block_device *bdev)
{
    open_path = path;
    open_bdev = bdev;
}

block_device *blkdev_get_by_path(const char *path, u32, void *)
{
    if (open_path && path && !strcmp(path, open_path))
        return open_bdev;
    return static_cast<block_device *>(ERR_PTR(-ENODEV));
}
void blkdev_put(block_device *, u32) {}
int sync_blockdev(block_device *) { return 0; }
// No block-device file system and no open device: nothing to write or thaw.
bool sb_is_blkdev_sb(super_block *) { return false; }
int bdev_sync_common(block_device *, bool) { return 0; }
void bdev_iterate_open(void (*)(block_device *, void *), void *) {}
int thaw_bdev(block_device *, super_block *) { return -EINVAL; }
void invalidate_bdev(block_device *) {}
int sb_set_blocksize(super_block *sb, int size)
{
    sb->s_blocksize = (unsigned long)size;
    sb->s_blocksize_bits = (u8)__builtin_ctz((unsigned)size);
    return size;
}
unsigned block_size(block_device *bdev)
{
    return bdev && bdev->bd_inode && bdev->bd_inode->i_blkbits ? 1u << bdev->bd_inode->i_blkbits : 512;
}
void bdev_forget(inode *in) { in->i_bdev = nullptr; }
static int bdev_open_unavailable(inode *, file *) { return -ENXIO; }
constinit const file_operations bdev_file_ops = {.open = bdev_open_unavailable};

// Pages carry no buffers here.
bool inode_buffers_listed(inode *) { return false; }
int inode_buffers_release(inode *) { return 1; }
int sync_mapping_buffers(address_space *) { return 0; }
int try_to_free_buffers(page *pg) { return !PageFlag(pg, PG_private); }
int __set_page_dirty_buffers(page *pg) { return __set_page_dirty_nobuffers(pg); }
void block_invalidatepage(page *, unsigned, unsigned) {}

// Partition-table scans read a test image in place of the disk's cache.
namespace {
const u8 *scan_image;
size_t scan_image_len;
u64 scan_capacity;
unsigned scan_lbs = 512;
} // namespace

void seam_scan_image_set(const u8 *image, size_t len, u64 capacity_sectors, unsigned logical_block_size)
{
    scan_image = image;
    scan_image_len = len;
    scan_capacity = capacity_sectors;
    scan_lbs = logical_block_size;
}

u64 part_scan_capacity(const part_scan_state *) { return scan_capacity; }
unsigned part_scan_block_size(const part_scan_state *) { return scan_lbs; }

// A sector the image does not hold reads as an I/O error.
const u8 *part_sector_read(part_scan_state *state, u64 sector, part_sector *handle)
{
    handle->pg = nullptr;
    if (sector >= scan_capacity) {
        state->beyond_end = true;
        return nullptr;
    }
    if (!scan_image || sector >= scan_image_len / 512)
        return nullptr;
    return scan_image + sector * 512;
}

void part_sector_put(part_sector *handle) { handle->pg = nullptr; }
void bdev_pseudo_fs_init() {}

// The disk calls of the ioctl code over a hand-built disk: partitions live
// in its table, taken from the test's pool of records, with the disk
// code's rules (overlaps and taken numbers -EBUSY, unknown numbers -ENXIO,
// an open partition stays, a resize keeps its start).
namespace {
seam_blk_ioctl_disk *ioctl_disk;

bool overlaps(gendisk *disk, u64 start, u64 length, int skip)
{
    part_ptr_table *t = disk->part_table;
    for (int i = 1; t && i < t->len; i++) {
        disk_part *p = t->part[i];
        if (p && i != skip && start < p->start_sect + p->nr_sects && p->start_sect < start + length)
            return true;
    }
    return false;
}
} // namespace

void seam_blk_ioctl_set(seam_blk_ioctl_disk *d) { ioctl_disk = d; }

int blkpg_part_add(block_device *bdev, int partno, u64 start, u64 length)
{
    gendisk *disk = bdev->bd_disk;
    part_ptr_table *t = disk->part_table;
    if (!ioctl_disk || !t || partno >= t->len || partno >= seam_blk_ioctl_slots)
        return -EINVAL;
    if (overlaps(disk, start, length, -1) || t->part[partno])
        return -EBUSY;
    disk_part *p = &ioctl_disk->pool[partno];
    *p = {};
    p->partno = partno;
    p->start_sect = start;
    p->nr_sects = length;
    t->part[partno] = p;
    return 0;
}

int blkpg_part_del(block_device *bdev, int partno)
{
    disk_part *p = disk_part_peek(bdev->bd_disk, partno);
    if (!p)
        return -ENXIO;
    if (ioctl_disk && (ioctl_disk->open_parts >> partno & 1))
        return -EBUSY;
    bdev->bd_disk->part_table->part[partno] = nullptr;
    return 0;
}

int blkpg_part_resize(block_device *bdev, int partno, u64 start, u64 length)
{
    disk_part *p = disk_part_peek(bdev->bd_disk, partno);
    if (!p)
        return -ENXIO;
    if (start != p->start_sect)
        return -EINVAL;
    if (overlaps(bdev->bd_disk, start, length, partno))
        return -EBUSY;
    p->nr_sects = length;
    return 0;
}

// Opens by number find the test's disk only; a rescan counts one.
block_device *blkdev_get_by_dev(dev_t dev, u32, void *)
{
    if (!ioctl_disk || ioctl_disk->bdev->bd_dev != dev)
        return static_cast<block_device *>(ERR_PTR(-ENXIO));
    if (ioctl_disk->claimed)
        return static_cast<block_device *>(ERR_PTR(-EBUSY));
    ioctl_disk->opens++;
    return ioctl_disk->bdev;
}

int truncate_bdev_range(block_device *, u32, loff_t, loff_t)
{
    if (ioctl_disk)
        ioctl_disk->truncates++;
    return 0;
}

void set_device_ro(block_device *bdev, int flag) { bdev->bd_part->policy = flag; }
int fsync_bdev(block_device *) { return 0; }

int set_blocksize(block_device *bdev, int size)
{
    if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1)) || size < (int)bdev_logical_block_size(bdev))
        return -EINVAL;
    bdev->bd_inode->i_blkbits = (u8)__builtin_ctz((unsigned)size);
    return 0;
}

// No disk statistics on the host: the root group's counts stay as they are.
void blkcg_root_stats_from_disks() {}
// The majors tests count disk references with their own pair; other
// programs only link the configuration prefix's disk lookup.
__attribute__((weak)) kobject *get_disk_and_module(gendisk *disk) { return &disk_to_dev(disk)->kobj; }
__attribute__((weak)) void put_disk_and_module(gendisk *) {}

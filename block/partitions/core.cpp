// Partition devices (adding, deleting, their attribute files and the
// partition ioctl's operations) and the scan that reads a disk's table.
#include "check.h"
#include <morvu/ctype.h>
#include <morvu/device.h>
#include <morvu/err.h>
#include <morvu/fs.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>
#include <morvu/vmalloc.h>
#include <morvu/workqueue.h>
#include "../genhd_internal.h"

// Partition attribute files.

namespace {

// Creates, removes and resizes partition devices and builds them from a disk's table.
// disk_parts_scan runs the parsers over a temporary state and passes the slots in use to
// disk_part_add, which the partition ioctl also reaches through blkpg_part_add. A partition
// becomes visible when its pointer enters the disk's table, the last step before it is announced.
// Removal runs in stages: disk_part_delete hides it and kills its I/O count, the last reference
// queues work for after a grace period, and that work drops the device so that disk_part_release
// frees the memory.
ssize_t part_partition_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", dev_to_part(dev)->partno);
}

ssize_t part_start_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->start_sect);
}

// Bytes from the partition's start to the next aligned boundary. With g 4096 and no queue offset,
// start 2048 gives 4096 % 4096, which is 0, and start 2049 gives 3584.
unsigned part_alignment_offset(request_queue *q, u64 start)
{
    const u32 g = max(q->limits.physical_block_size, q->limits.io_min);
    if (g < 512)
        return 0;
    const u32 granule = g / 512;
    return (u32)((g + q->limits.alignment_offset - 512 * (u32)(start % granule)) % g);
}

// The same distance for discards, worked out in sectors and returned in bytes. A granularity of 1
// MiB is 2048 sectors, so start 63 without an offset gives 1985 sectors, or 1016320 bytes. Queues
// without discard, or with a granularity below one sector, report 0, which also avoids dividing by
// zero.
unsigned part_discard_alignment(request_queue *q, u64 start)
{
    if (!q->limits.max_discard_sectors || q->limits.discard_granularity < 512)
        return 0;
    const u32 g = q->limits.discard_granularity / 512;
    const u32 a = q->limits.discard_alignment / 512;
    return 512 * (u32)((g + a - (u32)(start % g)) % g);
}

ssize_t part_alignment_offset_show(device *dev, dev_attribute *, char *buf)
{
    disk_part *p = dev_to_part(dev);
    request_queue *q = part_to_disk(p)->queue;
    return sysfs_emit(buf, "%u\n", q ? part_alignment_offset(q, p->start_sect) : 0);
}

ssize_t part_discard_alignment_show(device *dev, dev_attribute *, char *buf)
{
    disk_part *p = dev_to_part(dev);
    request_queue *q = part_to_disk(p)->queue;
    return sysfs_emit(buf, "%u\n", q ? part_discard_alignment(q, p->start_sect) : 0);
}

// The file reads as empty; its presence is the message. It is therefore left out of part_attrs and
// created by disk_part_add only when the whole-disk flag is set.
ssize_t whole_disk_show(device *, dev_attribute *, char *) { return 0; }

dev_attribute dev_attr_partition = {{"partition", 0444}, part_partition_show, nullptr};
dev_attribute dev_attr_start = {{"start", 0444}, part_start_show, nullptr};
dev_attribute dev_attr_size = {{"size", 0444}, part_size_show, nullptr};
dev_attribute dev_attr_ro = {{"ro", 0444}, part_ro_show, nullptr};
dev_attribute dev_attr_alignment_offset = {{"alignment_offset", 0444}, part_alignment_offset_show, nullptr};
dev_attribute dev_attr_discard_alignment = {{"discard_alignment", 0444}, part_discard_alignment_show, nullptr};
dev_attribute dev_attr_stat = {{"stat", 0444}, part_stat_show, nullptr};
dev_attribute dev_attr_inflight = {{"inflight", 0444}, part_inflight_show, nullptr};
dev_attribute dev_attr_whole_disk = {{"whole_disk", 0444}, whole_disk_show, nullptr};

attribute *part_attrs[] = {
    &dev_attr_partition.attr,        &dev_attr_start.attr,
    &dev_attr_size.attr,             &dev_attr_ro.attr,
    &dev_attr_alignment_offset.attr, &dev_attr_discard_alignment.attr,
    &dev_attr_stat.attr,             &dev_attr_inflight.attr,
    nullptr,
};
attribute_group part_attr_group = {nullptr, nullptr, nullptr, part_attrs, nullptr};
const attribute_group *part_attr_groups[] = {&part_attr_group, nullptr};

int disk_part_uevent(device *dev, uevent_env *env)
{
    disk_part *part = dev_to_part(dev);
    int err = add_uevent_var(env, "PARTN=%u", (unsigned)part->partno);
    // The name is added only when the table supplied one that is not empty.
    if (!err && part->info && part->info->volname[0])
        err = add_uevent_var(env, "PARTNAME=%s", part->info->volname);
    return err;
}

// Runs when the last device reference goes. The number is given back only here, so it cannot be
// reused while the device still exists.
void disk_part_release(device *dev)
{
    disk_part *part = dev_to_part(dev);
    disk_devt_free(dev->devt);
    kfree(part->io_stats);
    kfree(part->info);
    percpu_ref_exit(&part->ref);
    kfree(part);
}

void disk_part_free_work(work_item *work)
{
    disk_part *part = container_of(to_rcu_work(work), disk_part, free_work);
    // The disk is looked up first, because the partition may be gone after its own put. The disk's
    // put balances the reference taken in disk_part_delete.
    gendisk *disk = part_to_disk(part);
    part->start_sect = 0;
    part->nr_sects = 0;
    if (part->io_stats)
        memset(part->io_stats, 0, sizeof(part_io_stats));
    put_device(&part->dev);
    put_device(disk_to_dev(disk));
}

// The last I/O reference: nothing reads the record once a grace period has
// passed, so it may go then.
void disk_part_last_ref(percpu_ref *ref)
{
    disk_part *part = container_of(ref, disk_part, ref);
    gendisk *disk = part_to_disk(part);
    part_ptr_table *t = disk->part_table;
    // The lookup cache may still point at this partition. It is cleared before the grace period
    // starts, so that no new reader finds the record through it.
    if (t && t->last_lookup == part)
        rcu_assign_pointer(t->last_lookup, nullptr);
    INIT_RCU_WORK(&part->free_work, disk_part_free_work);
    (void)queue_rcu_work(system_wq, &part->free_work);
}

} // namespace

constinit const device_kind part_type = {
    .name = "partition",
    .groups = part_attr_groups,
    .uevent = disk_part_uevent,
    .devnode = nullptr,
    .release = disk_part_release,
    .pm = nullptr,
};

int disk_part_ref_init(disk_part *part) { return percpu_ref_init(&part->ref, disk_part_last_ref, 0, GFP_KERNEL); }

disk_part *disk_part_add(gendisk *disk, int partno, u64 start, u64 len, int flags, const part_info_record *info)
{
    request_queue *q = disk->queue;
    // Host-managed zoned disks cannot have partitions. Host-aware ones can, but give up their
    // zoned mode for them.
    if (q && q->limits.zoned == blk_zoned_host_managed) {
        pr_warn("%s: partitions not supported on host managed zoned block device\n", disk->disk_name);
        return static_cast<disk_part *>(ERR_PTR(-ENXIO));
    }
    if (q && q->limits.zoned == blk_zoned_host_aware) {
        pr_info("%s: disabling host aware zoned block device support due to partitions\n", disk->disk_name);
        q->limits.zoned = blk_zoned_none;
    }
    int err = disk_part_table_grow(disk, partno);
    if (err)
        return static_cast<disk_part *>(ERR_PTR(err));
    // The table pointer is read after the grow call, so that it is the one in use from then on and
    // has room for partno.
    part_ptr_table *t = disk->part_table;
    if (t->part[partno])
        return static_cast<disk_part *>(ERR_PTR(-EBUSY));
    auto *p = static_cast<disk_part *>(kzalloc(sizeof(disk_part), GFP_KERNEL));
    if (!p)
        return static_cast<disk_part *>(ERR_PTR(-EBUSY));
    p->io_stats = static_cast<part_io_stats *>(kzalloc(sizeof(part_io_stats), GFP_KERNEL));
    if (info)
        p->info = static_cast<part_info_record *>(kmalloc(sizeof(part_info_record), GFP_KERNEL));
    // The count exists from here on, so the device's release can always end it.
    if (!p->io_stats || (info && !p->info) || disk_part_ref_init(p)) {
        // The device is not initialised yet, so plain frees are right, and kfree accepts the null
        // ones. After device_initialize, error paths must use put_device instead, which leads to
        // disk_part_release.
        kfree(p->io_stats);
        kfree(p->info);
        kfree(p);
        return static_cast<disk_part *>(ERR_PTR(-ENOMEM));
    }
    p->start_sect = start;
    p->nr_sects = len;
    p->partno = partno;
    // The partition starts with the read-only policy of the whole disk.
    p->policy = disk->whole_part.policy;
    if (info)
        *p->info = *info;
    device *ddev = disk_to_dev(disk);
    device *pdev = &p->dev;
    device_initialize(pdev);
    pdev->class_ = &block_class;
    pdev->kind = &part_type;
    pdev->parent = ddev;
    const char *dname = dev_name(ddev);
    const size_t n = strlen(dname);
    // A disk name ending in a digit gets a p before the number, so that the two do not run
    // together: disk0 gives disk0p2, while sda gives sda2.
    err = (n && isdigit((unsigned char)dname[n - 1])) ? dev_set_name(pdev, "%sp%d", dname, partno)
                                                      : dev_set_name(pdev, "%s%d", dname, partno);
    dev_t devt = 0;
    if (!err)
        err = disk_devt_alloc(p, &devt);
    if (err) {
        put_device(pdev);
        return static_cast<disk_part *>(ERR_PTR(err));
    }
    pdev->devt = devt;
    // Events are held back until the holders directory and the extra attribute exist, so that a
    // listener never sees a half-built device.
    pdev->kobj.uevent_suppress = 1;
    err = device_add(pdev);
    if (err) {
        put_device(pdev);
        return static_cast<disk_part *>(ERR_PTR(err));
    }
    p->holder_dir = kobject_create_and_add("holders", &pdev->kobj);
    pdev->kobj.uevent_suppress = 0;
    if (!p->holder_dir)
        err = -ENOMEM;
    if (!err && (flags & add_part_flag_whole_disk))
        err = device_create_file(pdev, &dev_attr_whole_disk);
    if (err) {
        // device_add has succeeded by now, so device_del must undo it before the reference is
        // dropped. The device number goes back in the release.
        kobject_put(p->holder_dir);
        device_del(pdev);
        put_device(pdev);
        return static_cast<disk_part *>(ERR_PTR(err));
    }
    // Published last: whoever finds the pointer sees a complete partition. The ADD event follows,
    // unless the disk's own events are still held back.
    rcu_assign_pointer(t->part[partno], p);
    if (!ddev->kobj.uevent_suppress)
        (void)kobject_uevent(&pdev->kobj, KOBJ_ADD);
    return p;
}

void disk_part_delete(disk_part *part)
{
    gendisk *disk = part_to_disk(part);
    part_ptr_table *t = disk->part_table;
    // Dropped by the deferred free.
    get_device(disk_to_dev(disk));
    // The table entry goes first, so new lookups through it fail while the rest is taken down.
    rcu_assign_pointer(t->part[part->partno], nullptr);
    kobject_put(part->holder_dir);
    part->holder_dir = nullptr;
    device_del(&part->dev);
    disk_devt_invalidate(part_devt(part));
    block_device *bdev = bdev_get_of_part(part);
    if (bdev) {
        // Unhashing the inode keeps a later open of the same number from finding this old device.
        remove_inode_hash(bdev->bd_inode);
        bdput(bdev);
    }
    // Ends the initial I/O reference. Once requests still running have dropped theirs,
    // disk_part_last_ref starts the deferred free.
    percpu_ref_kill(&part->ref);
}

bool disk_part_overlaps(gendisk *disk, u64 start, u64 length, int skip_partno)
{
    bool overlap = false;
    disk_part_iter piter;
    disk_part_iter_init(&piter, disk, part_iter_incl_empty);
    while (disk_part *part = disk_part_iter_next(&piter)) {
        // Ranges are half open, so neighbours may touch: with a partition at 2048 of length 2048,
        // a start of 4096 is free, while 1024 with length 1025 overlaps by one sector. Empty
        // partitions are visited too and count when they lie strictly inside the range.
        if (part->partno == skip_partno || start >= part->start_sect + part->nr_sects ||
            start + length <= part->start_sect)
            continue;
        overlap = true;
        break;
    }
    disk_part_iter_exit(&piter);
    return overlap;
}

int blkpg_part_add(block_device *bdev, int partno, u64 start, u64 length)
{
    gendisk *disk = bdev->bd_disk;
    mutex_lock(&bdev->bd_mutex);
    int ret;
    // A skip number of -1 matches no partition, so all are compared. The disk's mutex covers both
    // the check and the add, or two callers could claim the same range.
    if (disk_part_overlaps(disk, start, length, -1)) {
        ret = -EBUSY;
    } else {
        disk_part *part = disk_part_add(disk, partno, start, length, 0, nullptr);
        ret = IS_ERR(part) ? (int)PTR_ERR(part) : 0;
    }
    mutex_unlock(&bdev->bd_mutex);
    return ret;
}

int blkpg_part_del(block_device *bdev, int partno)
{
    block_device *bdevp = bdget_disk(bdev->bd_disk, partno);
    if (!bdevp)
        return -ENXIO;
    // The partition's mutex is taken before the disk's, here and in blkpg_part_resize; opposite
    // orders could deadlock.
    mutex_lock(&bdevp->bd_mutex);
    mutex_lock(&bdev->bd_mutex);
    int ret = 0;
    disk_part *part = disk_part_peek(bdev->bd_disk, partno);
    if (!part)
        ret = -ENXIO;
    else if (bdevp->bd_openers)
        ret = -EBUSY;
    if (!ret) {
        (void)sync_blockdev(bdevp);
        // Dirty data was written out just above; only then may the cache be dropped and the
        // partition removed.
        invalidate_bdev(bdevp);
        disk_part_delete(part);
    }
    mutex_unlock(&bdev->bd_mutex);
    mutex_unlock(&bdevp->bd_mutex);
    bdput(bdevp);
    return ret;
}

int blkpg_part_resize(block_device *bdev, int partno, u64 start, u64 length)
{
    disk_part *part = disk_part_get(bdev->bd_disk, partno);
    if (!part)
        return -ENXIO;
    block_device *bdevp = bdev_get_of_part(part);
    if (!bdevp) {
        disk_part_put(part);
        return -ENOMEM;
    }
    mutex_lock(&bdevp->bd_mutex);
    mutex_lock(&bdev->bd_mutex);
    int ret = 0;
    // Only the length may change. The partition's own number is skipped in the overlap test, since
    // it would always collide with itself.
    if (start != part->start_sect)
        ret = -EINVAL;
    else if (disk_part_overlaps(bdev->bd_disk, start, length, partno))
        ret = -EBUSY;
    if (!ret) {
        // The partition record and its block device each keep a size, and both must change under
        // the two locks.
        part->nr_sects = length;
        bd_set_nr_sectors(bdevp, length);
    }
    mutex_unlock(&bdev->bd_mutex);
    mutex_unlock(&bdevp->bd_mutex);
    bdput(bdevp);
    disk_part_put(part);
    return ret;
}

int disk_parts_drop(block_device *bdev)
{
    // Nothing is dropped while a partition is in use.
    if (bdev->bd_part_count)
        return -EBUSY;
    (void)sync_blockdev(bdev);
    invalidate_bdev(bdev);
    disk_part_iter piter;
    disk_part_iter_init(&piter, bdev->bd_disk, part_iter_incl_empty);
    while (disk_part *part = disk_part_iter_next(&piter))
        disk_part_delete(part);
    disk_part_iter_exit(&piter);
    return 0;
}

// Scanning.

u64 part_scan_capacity(const part_scan_state *state) { return get_capacity(state->bdev->bd_disk); }

unsigned part_scan_block_size(const part_scan_state *state) { return bdev_logical_block_size(state->bdev); }

const u8 *part_sector_read(part_scan_state *state, u64 sector, part_sector *handle)
{
    handle->pg = nullptr;
    if (sector >= part_scan_capacity(state)) {
        // Remembered in the state, so that a failed scan can be told apart from a plain read error
        // and retried with a larger capacity.
        state->beyond_end = true;
        return nullptr;
    }
    address_space *mapping = state->bdev->bd_inode->i_mapping;
    // Eight sectors share a 4096-byte page: sector 9 lies in page 1 at offset 512. On success the
    // handle keeps the page reference, and the returned pointer is valid until part_sector_put.
    page *pg = read_cache_page(mapping, (unsigned long)(sector >> 3), nullptr, nullptr);
    if (IS_ERR(pg))
        return nullptr;
    if (PageFlag(pg, PG_error)) {
        put_page(pg);
        return nullptr;
    }
    handle->pg = pg;
    return static_cast<const u8 *>(page_address(pg)) + (sector & 7) * 512;
}

// Clearing the handle makes a second put harmless, as does the null that a failed read leaves.
void part_sector_put(part_sector *handle)
{
    if (handle->pg)
        put_page(handle->pg);
    handle->pg = nullptr;
}

namespace {

// Finishes the log line its caller began without a newline. It returns true at most once while the
// disk keeps the flag set here, so a caller answering with -EAGAIN cannot be sent round for ever.
bool disk_unlock_native(gendisk *disk)
{
    if (!disk->ops || !disk->ops->unlock_native_capacity || (disk->flags & disk_flag_native_capacity)) {
        printk(KERN_CONT "truncated\n");
        return false;
    }
    printk(KERN_CONT "enabling native capacity\n");
    disk->ops->unlock_native_capacity(disk);
    disk->flags |= disk_flag_native_capacity;
    return true;
}

// Frees the scan's buffers on each way out of disk_parts_scan. The state goes last, because the
// other two pointers are read from it; either may be null after a failed allocation.
struct scan_buffers {
    part_scan_state *state = nullptr;
    ~scan_buffers()
    {
        if (!state)
            return;
        vfree(state->slots);
        free_page((unsigned long)state->log_line);
        kfree(state);
    }
};

} // namespace

int disk_parts_scan(gendisk *disk, block_device *bdev)
{
    if (!disk_part_scan_enabled(disk))
        return 0;
    scan_buffers bufs;
    auto *state = static_cast<part_scan_state *>(kzalloc(sizeof(part_scan_state), GFP_KERNEL));
    if (!state)
        return 0;
    bufs.state = state;
    state->bdev = bdev;
    state->limit = disk_max_parts(disk);
    state->slots = static_cast<part_slot *>(vzalloc(sizeof(part_slot) * (size_t)state->limit));
    state->log_line = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
    if (!state->slots || !state->log_line)
        return 0;
    (void)strscpy(state->name, disk->disk_name, sizeof(state->name));
    snprintf(state->log_line, PAGE_SIZE, " %s:", state->name);
    // The log line starts with the full disk name. If that ends in a digit, slots are logged with
    // a bare p, as in disk0: p1 p2, otherwise with the name, as in sda: sda1 sda2.
    const size_t n = strlen(disk->disk_name);
    if (n && isdigit((unsigned char)disk->disk_name[n - 1]))
        (void)strscpy(state->name, "p", sizeof(state->name));

    const int res = part_table_recognise(state);
    if (res <= 0) {
        // No known table is a normal result and nothing is logged.
        if (!res)
            return 0;
        part_log(state, " unable to read partition table\n");
        printk(KERN_INFO "%s", state->log_line);
        if (res != -ENOSPC)
            return -EIO;
        printk(KERN_WARNING "%s: partition table beyond EOD, ", disk->disk_name);
        // -EAGAIN asks the caller to scan again now that the capacity may have grown.
        return disk_unlock_native(disk) ? -EAGAIN : -EIO;
    }
    printk(KERN_INFO "%s", state->log_line);
    if (disk->queue && disk->queue->limits.zoned == blk_zoned_host_managed) {
        pr_warn("%s: ignoring partition table on host managed zoned block device\n", disk->disk_name);
        return 0;
    }
    if (state->beyond_end) {
        printk(KERN_WARNING "%s: partition table partially beyond EOD, ", disk->disk_name);
        if (disk_unlock_native(disk))
            return -EAGAIN;
    }
    (void)kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
    // Finds the highest slot in use, so the table can grow once instead of at each add. Slot 0 is
    // passed over because partitions count from 1.
    int highest = 0;
    for (int p = 1; p < state->limit; p++)
        if (state->slots[p].size)
            highest = p;
    if (highest)
        (void)disk_part_table_grow(disk, highest);
    const u64 capacity = get_capacity(disk);
    for (int p = 1; p < state->limit; p++) {
        part_slot &slot = state->slots[p];
        u64 from = slot.from, size = slot.size;
        if (!size)
            continue;
        if (from >= capacity) {
            printk(KERN_WARNING "%s: p%d start %llu is beyond EOD, ", disk->disk_name, p, (unsigned long long)from);
            if (disk_unlock_native(disk))
                return -EAGAIN;
            continue;
        }
        // With the capacity not enlarged, the partition is cut to fit: capacity 1000, start 900
        // and size 200 leave 100 sectors.
        if (from + size > capacity) {
            printk(KERN_WARNING "%s: p%d size %llu extends beyond EOD, ", disk->disk_name, p,
                   (unsigned long long)size);
            if (disk_unlock_native(disk))
                return -EAGAIN;
            size = capacity - from;
        }
        disk_part *part = disk_part_add(disk, p, from, size, slot.flags, slot.has_info ? &slot.info : nullptr);
        // One failed partition does not stop the others. -ENXIO stays quiet here, as disk_part_add
        // logs its own warning for zoned disks.
        if (IS_ERR(part) && PTR_ERR(part) != -ENXIO)
            printk(KERN_ERR " %s: p%d could not be added: %ld\n", disk->disk_name, p, -PTR_ERR(part));
    }
    return 0;
}

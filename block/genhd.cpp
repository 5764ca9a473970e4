// Disks: the record, registration and deletion, the partition table and its
// lookups, read-only and capacity changes, the partition iterator, the disk
// attribute files, /proc/partitions, /proc/diskstats and the boot list.
#include <morvu/blkdev.h>
#include <morvu/blk-cgroup.h>
#include <morvu/badblocks.h>
#include <morvu/backing-dev.h>
#include <morvu/bitops.h>
#include <morvu/random.h>
#include <morvu/ctype.h>
#include <morvu/device.h>
#include <morvu/err.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/kernel.h>
#include <morvu/printk.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>
#include <morvu/module.h>
#include "blk.h"
#include "genhd_internal.h"

// Carries a disk from allocation to its final release and lets others find it, its partitions and
// their numbers. __alloc_disk_node builds the record with a one-slot partition table,
// __device_add_disk gives it a number and announces it, del_gendisk takes it out of sight, and
// disk_final_release frees it with the last reference. Readers use the partition table under RCU,
// and growing it publishes a new copy. The /proc listings and the boot list walk partitions
// through one iterator. block_depr, the directory of disk links, must exist before a disk is
// registered.
constinit kobject *block_depr;

// Partition table.

disk_part *disk_part_peek(gendisk *disk, int partno)
{
    // Takes no reference, so the result is good only inside the caller's RCU read section. A
    // number outside the table and an empty slot both give null.
    part_ptr_table *t = rcu_dereference(disk->part_table);
    if (!t || partno < 0 || partno >= t->len)
        return nullptr;
    return rcu_dereference(t->part[partno]);
}

// The device reference is taken before the read section ends, as the partition could be freed
// right after it. A non-null result needs one disk_part_put.
disk_part *disk_part_get(gendisk *disk, int partno)
{
    rcu_read_lock();
    disk_part *part = disk_part_peek(disk, partno);
    if (part)
        get_device(&part->dev);
    rcu_read_unlock();
    return part;
}

void disk_part_put(disk_part *part) { put_device(&part->dev); }

// A disk's or partition's number by the disk's name.
dev_t disk_devt_by_name(const char *name, int partno)
{
    dev_t devt = 0;
    class_dev_iter iter;
    class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
    while (device *dev = class_dev_iter_next(&iter)) {
        if (strcmp(dev_name(dev), name))
            continue;
        gendisk *disk = dev_to_disk(dev);
        // Numbers inside the disk's own minor range are computed, so the partition need not exist
        // yet: a disk at minor 16 with 16 minors and partno 3 gives minor 19. Beyond that range
        // the partition must be in the table. A result of 0 means nothing was found.
        if (partno < disk->minors) {
            devt = MKDEV(MAJOR(dev->devt), MINOR(dev->devt) + (unsigned)partno);
            break;
        }
        disk_part *part = disk_part_get(disk, partno);
        if (part) {
            devt = part_devt(part);
            disk_part_put(part);
            break;
        }
    }
    class_dev_iter_exit(&iter);
    return devt;
}

// Slot 0 succeeds without being counted; a partition whose ref has been killed gives false.
static inline bool part_ref_get_inline(disk_part *part) { return !part->partno || percpu_ref_tryget_live(&part->ref); }

// The hint's live reference: a per-CPU count is taken in line, by the mode
// bits alone (its pointer is never null); any other mode takes the general
// tryget.
static inline bool part_hint_tryget(disk_part *part)
{
    // One read serves both the mode test and the address. The inline add relies on the caller's
    // RCU read section: a switch out of per-CPU mode waits for a grace period before the counters
    // are summed, so this count is not lost.
    const unsigned long p = READ_ONCE(part->ref.percpu_count_ptr);
    if (unlikely(p & __PERCPU_REF_ATOMIC_DEAD))
        return percpu_ref_tryget_live(&part->ref);
    __percpu_ref_counter_add(reinterpret_cast<unsigned long *>(p), 1);
    return true;
}

// The scan behind a hint that does not answer, in the caller's read
// section: the first partition from slot 1 up that covers the sector
// becomes the hint. Slot 0, the whole disk, answers a miss.
static noinline disk_part *disk_part_scan(part_ptr_table *t, u64 sector)
{
    disk_part *whole = rcu_dereference(t->part[0]);
    for (int i = 1; i < t->len; i++) {
        disk_part *p = rcu_dereference(t->part[i]);
        if (p && part_covers(p, sector)) {
            rcu_assign_pointer(t->last_lookup, p);
            return disk_part_ref_get(p) ? p : whole;
        }
    }
    return whole;
}

// A disk has its table from its allocation on, slot 0 the whole disk, so
// the hint is read without a test of the table, and a miss finds the whole
// disk through the table: the disk need not be kept for it.
__unguarded disk_part *disk_part_by_sector(gendisk *disk, u64 sector)
{
    rcu_read_lock();
    part_ptr_table *t = rcu_dereference(disk->part_table);
    // The hint is only ever a table entry from 1 up, never the whole disk.
    disk_part *hint = rcu_dereference(t->last_lookup);
    disk_part *found;
    if (hint && part_covers(hint, sector) && part_hint_tryget(hint))
        found = hint;
    else if (t->len > 1)
        found = disk_part_scan(t, sector);
    else
        // Slot 0 alone: nothing to scan.
        found = rcu_dereference(t->part[0]);
    rcu_read_unlock();
    // The result carries a reference unless it is slot 0. Callers can give either back through
    // disk_part_ref_put, which tells the two apart by partno.
    return found;
}

bool disk_has_partitions(gendisk *disk)
{
    bool ret = false;
    rcu_read_lock();
    part_ptr_table *t = rcu_dereference(disk->part_table);
    for (int i = 1; t && i < t->len; i++)
        if (rcu_dereference(t->part[i])) {
            ret = true;
            break;
        }
    rcu_read_unlock();
    return ret;
}

static void part_table_free_rcu(rcu_callback_node *head)
{
    kfree(container_of(head, part_ptr_table, rcu_head));
}

// The old table goes after a grace period, its hint cleared first.
static void part_table_replace(gendisk *disk, part_ptr_table *next)
{
    part_ptr_table *old = disk->part_table;
    // New readers see the new table from here on, while earlier ones may walk the old one until
    // their read section ends, hence call_rcu. The partitions themselves are not touched, and next
    // is null when the disk is being freed.
    rcu_assign_pointer(disk->part_table, next);
    if (old) {
        rcu_assign_pointer(old->last_lookup, nullptr);
        call_rcu(&old->rcu_head, part_table_free_rcu);
    }
}

// The new table has exactly partno + 1 slots, and a table that is long enough stays: len 1 and
// partno 4 give len 5 with slots 1 to 4 null. The old table is copied without a lock, so callers
// must keep others from changing it meanwhile.
int disk_part_table_grow(gendisk *disk, int partno)
{
    part_ptr_table *old = disk->part_table;
    const int len = old ? old->len : 0;
    const int target = partno + 1;
    if (partno < 0 || target > disk_max_parts(disk))
        return -EINVAL;
    if (target <= len)
        return 0;
    auto *t = static_cast<part_ptr_table *>(
        kzalloc(sizeof(part_ptr_table) + (size_t)target * sizeof(disk_part *), GFP_KERNEL));
    if (!t)
        return -ENOMEM;
    t->len = target;
    for (int i = 0; i < len; i++)
        t->part[i] = old->part[i];
    part_table_replace(disk, t);
    return 0;
}

// Names.

char *disk_part_name(gendisk *disk, int partno, char *buf)
{
    if (!partno) {
        snprintf(buf, disk_name_len, "%s", disk->disk_name);
    } else {
        const size_t n = strlen(disk->disk_name);
        // A name ending in a digit gets a p so that the two numbers stay apart: sda and 1 give
        // sda1, nvme0n1 and 2 give nvme0n1p2. The buffer must hold disk_name_len bytes.
        const bool digit = n && isdigit((unsigned char)disk->disk_name[n - 1]);
        snprintf(buf, disk_name_len, digit ? "%sp%d" : "%s%d", disk->disk_name, partno);
    }
    return buf;
}

const char *bdevname(block_device *bdev, char *buf) { return disk_part_name(bdev->bd_disk, bdev->bd_partno, buf); }

// Partition references: the whole disk's record lives as long as the disk.

bool disk_part_ref_get(disk_part *part) { return part_ref_get_inline(part); }

void disk_part_ref_put(disk_part *part)
{
    if (part->partno)
        percpu_ref_put(&part->ref);
}

// Iteration.

void disk_part_iter_init(disk_part_iter *piter, gendisk *disk, unsigned flags)
{
    piter->disk = disk;
    piter->part = nullptr;
    piter->flags = flags;
    rcu_read_lock();
    part_ptr_table *t = rcu_dereference(disk->part_table);
    // Reverse starts at the last slot, forward at 0 or 1. Without a table reverse gets -1, and
    // disk_part_iter_next then returns null.
    if (flags & part_iter_reverse)
        piter->idx = t ? t->len - 1 : -1;
    else if (flags & (part_iter_incl_part0 | part_iter_incl_empty_part0))
        piter->idx = 0;
    else
        piter->idx = 1;
    rcu_read_unlock();
}

disk_part *disk_part_iter_next(disk_part_iter *piter)
{
    // The partition handed out last stays referenced until this call or disk_part_iter_exit, so a
    // loop body may sleep while using it but needs its own reference to keep it longer.
    if (piter->part) {
        put_device(&piter->part->dev);
        piter->part = nullptr;
    }
    rcu_read_lock();
    part_ptr_table *t = rcu_dereference(piter->disk->part_table);
    if (!t) {
        rcu_read_unlock();
        return nullptr;
    }
    int inc, end;
    if (piter->flags & part_iter_reverse) {
        inc = -1;
        // The end is one step past the last slot wanted. In a table of 4 with non-empty partitions
        // in slots 1 and 3, a reverse walk without the part0 flags yields 3 and 1 and stops at 0.
        end = (piter->flags & (part_iter_incl_part0 | part_iter_incl_empty_part0)) ? -1 : 0;
    } else {
        inc = 1;
        end = t->len;
    }
    for (; piter->idx != end; piter->idx += inc) {
        if (piter->idx < 0 || piter->idx >= t->len)
            break;
        disk_part *part = rcu_dereference(t->part[piter->idx]);
        if (!part)
            continue;
        // Zero-sized entries are skipped unless asked for; part_iter_incl_empty_part0 makes the
        // exception for slot 0 alone.
        if (!part->nr_sects && !(piter->flags & part_iter_incl_empty) &&
            !((piter->flags & part_iter_incl_empty_part0) && piter->idx == 0))
            continue;
        get_device(&part->dev);
        piter->part = part;
        // The break skips the loop's own step, so the index moves here; otherwise the next call
        // would return the same partition again.
        piter->idx += inc;
        break;
    }
    rcu_read_unlock();
    return piter->part;
}

void disk_part_iter_exit(disk_part_iter *piter)
{
    if (piter->part)
        put_device(&piter->part->dev);
    piter->part = nullptr;
}

// Statistics.

void disk_stats_sum(disk_part *part, part_io_stats *out)
{
    // Zeroed first, so that a partition without counters reads as all zero.
    memset(out, 0, sizeof(*out));
    if (part->io_stats)
        *out = *part->io_stats;
}

void blkcg_root_stats_from_disks()
{
    class_dev_iter iter;
    class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
    while (device *dev = class_dev_iter_next(&iter)) {
        gendisk *disk = dev_to_disk(dev);
        blkg *g = disk->queue ? static_cast<blkg *>(disk->queue->root_group) : nullptr;
        if (!g)
            continue;
        part_io_stats s;
        disk_stats_sum(&disk->whole_part, &s);
        irq_save_guard irq;
        for (int i = 0; i < BLKG_IOSTAT_NR; i++) {
            // The root group's figures are overwritten with the disk's totals, not added to.
            // Sectors are 512 bytes, so 8 of them give 8 << 9 = 4096 bytes.
            g->stat.cur.ios[i] = s.ios[i];
            g->stat.cur.bytes[i] = (u64)s.sectors[i] << 9;
        }
    }
    class_dev_iter_exit(&iter);
}

// The 32-bit result wraps after 2^32 ms, about 49 days of summed time.
static u32 ns_to_ms(u64 ns) { return (u32)(ns / 1000000); }

// A multiqueue disk gets its numbers from the queue. For others the partition's counters are read,
// a negative one shown as 0 and missing counters as 0 too.
void part_in_flight_rw(disk_part *part, unsigned inflight[2])
{
    gendisk *disk = part_to_disk(part);
    if (disk->queue && queue_is_mq(disk->queue)) {
        mq_in_flight_rw(disk->queue, part, inflight);
        return;
    }
    const long r = part->io_stats ? part->io_stats->in_flight[0] : 0;
    const long w = part->io_stats ? part->io_stats->in_flight[1] : 0;
    inflight[0] = r > 0 ? (unsigned)r : 0;
    inflight[1] = w > 0 ? (unsigned)w : 0;
}

unsigned part_in_flight(disk_part *part)
{
    gendisk *disk = part_to_disk(part);
    if (disk->queue && queue_is_mq(disk->queue))
        return mq_in_flight(disk->queue, part);
    long n = part->io_stats ? part->io_stats->in_flight[0] + part->io_stats->in_flight[1] : 0;
    return n > 0 ? (unsigned)n : 0;
}

// User space parses these columns by position: reads, writes, requests in flight, busy time, total
// time, discards, flushes. Times are in milliseconds; a tick is 10 ms, so 150 ticks in io_ticks
// print as 1500.
int part_stat_format(disk_part *part, char *buf, size_t size)
{
    part_io_stats s;
    disk_stats_sum(part, &s);
    const unsigned inflight = part_in_flight(part);
    return snprintf(buf, size,
                    "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u %8lu %8lu %8llu %8u %8lu %8u\n", s.ios[0],
                    s.merges[0], (unsigned long long)s.sectors[0], ns_to_ms(s.nsecs[0]), s.ios[1], s.merges[1],
                    (unsigned long long)s.sectors[1], ns_to_ms(s.nsecs[1]), inflight,
                    (unsigned)(s.io_ticks * 10), ns_to_ms(s.nsecs[0] + s.nsecs[1] + s.nsecs[2] + s.nsecs[3]),
                    s.ios[2], s.merges[2], (unsigned long long)s.sectors[2], ns_to_ms(s.nsecs[2]), s.ios[3],
                    ns_to_ms(s.nsecs[3]));
}

ssize_t part_stat_show(device *dev, dev_attribute *, char *buf)
{
    return part_stat_format(dev_to_part(dev), buf, PAGE_SIZE);
}

ssize_t part_inflight_show(device *dev, dev_attribute *, char *buf)
{
    unsigned inflight[2];
    part_in_flight_rw(dev_to_part(dev), inflight);
    return sysfs_emit(buf, "%8u %8u\n", inflight[0], inflight[1]);
}

ssize_t part_size_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->nr_sects);
}

ssize_t part_ro_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", dev_to_part(dev)->policy ? 1 : 0);
}

// Disk attribute files.

namespace {

ssize_t disk_range_show(device *dev, dev_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", dev_to_disk(dev)->minors); }

ssize_t disk_ext_range_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", disk_max_parts(dev_to_disk(dev)));
}

ssize_t disk_removable_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", (dev_to_disk(dev)->flags & disk_flag_removable) ? 1 : 0);
}

ssize_t disk_hidden_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", (dev_to_disk(dev)->flags & disk_flag_hidden) ? 1 : 0);
}

ssize_t disk_alignment_offset_show(device *dev, dev_attribute *, char *buf)
{
    request_queue *q = dev_to_disk(dev)->queue;
    if (!q)
        return sysfs_emit(buf, "0\n");
    // Misaligned limits show as -1, so readers must take the value as signed.
    return sysfs_emit(buf, "%d\n", q->limits.misaligned ? -1 : (int)q->limits.alignment_offset);
}

ssize_t disk_discard_alignment_show(device *dev, dev_attribute *, char *buf)
{
    request_queue *q = dev_to_disk(dev)->queue;
    if (!q)
        return sysfs_emit(buf, "0\n");
    return sysfs_emit(buf, "%d\n", q->limits.discard_misaligned ? -1 : (int)q->limits.discard_alignment);
}

ssize_t disk_capability_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%x\n", (unsigned)dev_to_disk(dev)->flags);
}

ssize_t disk_badblocks_show(device *dev, dev_attribute *, char *buf)
{
    gendisk *disk = dev_to_disk(dev);
    if (!disk->bad_blocks)
        return sysfs_emit(buf, "\n");
    return badblocks_show(disk->bad_blocks, buf, 0);
}

ssize_t disk_badblocks_store(device *dev, dev_attribute *, const char *buf, size_t len)
{
    gendisk *disk = dev_to_disk(dev);
    if (!disk->bad_blocks)
        return -ENXIO;
    return badblocks_store(disk->bad_blocks, buf, len, 0);
}

dev_attribute dev_attr_range = {{"range", 0444}, disk_range_show, nullptr};
dev_attribute dev_attr_ext_range = {{"ext_range", 0444}, disk_ext_range_show, nullptr};
dev_attribute dev_attr_removable = {{"removable", 0444}, disk_removable_show, nullptr};
dev_attribute dev_attr_hidden = {{"hidden", 0444}, disk_hidden_show, nullptr};
dev_attribute dev_attr_ro = {{"ro", 0444}, part_ro_show, nullptr};
dev_attribute dev_attr_size = {{"size", 0444}, part_size_show, nullptr};
dev_attribute dev_attr_alignment_offset = {{"alignment_offset", 0444}, disk_alignment_offset_show, nullptr};
dev_attribute dev_attr_discard_alignment = {{"discard_alignment", 0444}, disk_discard_alignment_show, nullptr};
dev_attribute dev_attr_capability = {{"capability", 0444}, disk_capability_show, nullptr};
dev_attribute dev_attr_stat = {{"stat", 0444}, part_stat_show, nullptr};
dev_attribute dev_attr_inflight = {{"inflight", 0444}, part_inflight_show, nullptr};
dev_attribute dev_attr_badblocks = {{"badblocks", 0644}, disk_badblocks_show, disk_badblocks_store};

attribute *disk_attrs[] = {
    &dev_attr_range.attr,     &dev_attr_ext_range.attr,        &dev_attr_removable.attr,
    &dev_attr_hidden.attr,    &dev_attr_ro.attr,               &dev_attr_size.attr,
    &dev_attr_alignment_offset.attr, &dev_attr_discard_alignment.attr, &dev_attr_capability.attr,
    &dev_attr_stat.attr,      &dev_attr_inflight.attr,         &dev_attr_badblocks.attr,
    nullptr,
};

umode_t disk_visible(kobject *kobj, attribute *a, int)
{
    gendisk *disk = dev_to_disk(kobj_to_dev(kobj));
    // The file is left out if the disk has no bad-block list when the attributes are created, so a
    // driver that wants it must set bad_blocks before adding the disk.
    if (a == &dev_attr_badblocks.attr && !disk->bad_blocks)
        return 0;
    return a->mode;
}

attribute_group disk_attr_group = {nullptr, disk_visible, nullptr, disk_attrs, nullptr};
const attribute_group *disk_attr_groups[] = {&disk_attr_group, nullptr};

char *disk_devnode(device *dev, umode_t *mode, kuid_t *, kgid_t *)
{
    gendisk *disk = dev_to_disk(dev);
    if (disk->ops && disk->ops->devnode)
        return disk->ops->devnode(disk, mode);
    return nullptr;
}

// Runs when the last device reference goes, even for a disk that was never added, so some pieces
// may be missing: kfree accepts null and the queue is tested. The disk is freed last because the
// whole-disk record and its device are embedded in it.
void disk_final_release(device *dev)
{
    gendisk *disk = dev_to_disk(dev);
    disk_devt_free(dev->devt);
    disk_events_release(disk);
    kfree(disk->random_state);
    part_table_replace(disk, nullptr);
    kfree(disk->whole_part.io_stats);
    kfree(disk->whole_part.info);
    percpu_ref_exit(&disk->whole_part.ref);
    if (disk->queue)
        blk_put_queue(disk->queue);
    kfree(disk);
}

} // namespace

constinit const device_kind disk_type = {
    .name = "disk",
    .groups = disk_attr_groups,
    .uevent = nullptr,
    .devnode = disk_devnode,
    .release = disk_final_release,
    .pm = nullptr,
};

device_class block_class = {.name = "block"};

// Allocation and references.

static void whole_part_ref_release(percpu_ref *) {}

gendisk *__alloc_disk_node(int minors, int node)
{
    // A request for more than 256 minors is cut down with a message, not refused: 300 becomes 256.
    if (minors > 256) {
        printk(KERN_ERR "block: can't allocate more than %d partitions\n", 256);
        minors = 256;
    }
    auto *disk = static_cast<gendisk *>(kzalloc(sizeof(gendisk), GFP_KERNEL));
    if (!disk)
        return nullptr;
    disk->whole_part.io_stats = static_cast<part_io_stats *>(kzalloc(sizeof(part_io_stats), GFP_KERNEL));
    auto *t = static_cast<part_ptr_table *>(kzalloc(sizeof(part_ptr_table) + sizeof(disk_part *), GFP_KERNEL));
    // percpu_ref_init comes last in the test, so on any of the three failures there is no ref to
    // undo, and kfree copes with whichever pointer is null.
    if (!disk->whole_part.io_stats || !t ||
        percpu_ref_init(&disk->whole_part.ref, whole_part_ref_release, 0, GFP_KERNEL)) {
        kfree(t);
        kfree(disk->whole_part.io_stats);
        kfree(disk);
        return nullptr;
    }
    init_rwsem(&disk->lookup_sem);
    disk->node_id = node;
    t->len = 1;
    t->part[0] = &disk->whole_part;
    disk->part_table = t;
    disk->minors = minors;
    random_disk_state_alloc(disk);
    device *dev = disk_to_dev(disk);
    dev->class_ = &block_class;
    dev->kind = &disk_type;
    // From here on the disk is reference counted and must go through put_disk and
    // disk_final_release, no longer through a plain kfree.
    device_initialize(dev);
    return disk;
}

void put_disk(gendisk *disk)
{
    if (disk)
        put_device(disk_to_dev(disk));
}

// The module is pinned first, so the driver's code cannot go while the disk is being pinned. A
// disk whose last reference has gone is refused, and the module reference is then given back.
kobject *get_disk_and_module(gendisk *disk)
{
    if (!disk)
        return nullptr;
    module *owner = disk->ops ? disk->ops->owner : nullptr;
    if (owner && !try_module_get(owner))
        return nullptr;
    kobject *kobj = kobject_get_unless_zero(&disk_to_dev(disk)->kobj);
    if (!kobj) {
        if (owner)
            module_put(owner);
        return nullptr;
    }
    return kobj;
}

void put_disk_and_module(gendisk *disk)
{
    if (!disk)
        return;
    // The owner is read before put_disk, which may free the disk and with it the way to ops.
    module *owner = disk->ops ? disk->ops->owner : nullptr;
    put_disk(disk);
    if (owner)
        module_put(owner);
}

// Registration.

static kobject *exact_match(dev_t, int *, void *data) { return &disk_to_dev(static_cast<gendisk *>(data))->kobj; }

// The lock step for the region map: 0 means the disk and its module are now pinned, -1 that one of
// them is already going away.
static int exact_lock(dev_t, void *data) { return get_disk_and_module(static_cast<gendisk *>(data)) ? 0 : -1; }

static void register_disk(device *parent, gendisk *disk, const attribute_group **groups)
{
    device *ddev = disk_to_dev(disk);
    ddev->parent = parent;
    if (dev_set_name(ddev, "%s", disk->disk_name))
        return;
    // The add event is held back until partitions have been scanned, so that user space hears of
    // the disk when its partitions are already there.
    ddev->kobj.uevent_suppress = 1;
    if (groups)
        ddev->groups = groups;
    if (device_add(ddev))
        return;
    if (sysfs_create_link(block_depr, &ddev->kobj, kobject_name(&ddev->kobj))) {
        device_del(ddev);
        return;
    }
    disk->whole_part.holder_dir = kobject_create_and_add("holders", &ddev->kobj);
    disk->slaves_dir = kobject_create_and_add("slaves", &ddev->kobj);
    // A hidden disk stops here with its uevents still suppressed: no partition scan and no add
    // event.
    if (disk->flags & disk_flag_hidden)
        return;
    if (disk_part_scan_enabled(disk) && get_capacity(disk)) {
        set_bit(disk_state_need_part_scan, &disk->state);
        // Opening the device makes the block layer act on the scan bit set above. The open is not
        // kept, and the disk is announced even if it fails.
        block_device *bdev = blkdev_get_by_dev(ddev->devt, FMODE_READ, nullptr);
        if (!IS_ERR(bdev))
            blkdev_put(bdev, FMODE_READ);
    }
    ddev->kobj.uevent_suppress = 0;
    (void)kobject_uevent(&ddev->kobj, KOBJ_ADD);
    disk_part_iter piter;
    disk_part_iter_init(&piter, disk, 0);
    while (disk_part *part = disk_part_iter_next(&piter))
        (void)kobject_uevent(&part->dev.kobj, KOBJ_ADD);
    disk_part_iter_exit(&piter);
    backing_dev_info *bdi = disk->queue ? disk->queue->backing_dev : nullptr;
    if (bdi && bdi->class_dev && sysfs_create_link(&ddev->kobj, &bdi->class_dev->kobj, "bdi"))
        WARN_ON(1);
}

static void __device_add_disk(device *parent, gendisk *disk, const attribute_group **groups, bool register_queue)
{
    if (register_queue && disk->queue)
        elevator_init_default(disk->queue);
    // A disk with minors needs a number set by its driver; one without must use extended numbers
    // or be hidden.
    WARN_ON(disk->minors && !(disk->major || disk->first_minor));
    WARN_ON(!disk->minors && !(disk->flags & (disk_flag_ext_devt | disk_flag_hidden)));
    disk->flags |= disk_flag_up;
    dev_t devt;
    int ret = disk_devt_alloc(&disk->whole_part, &devt);
    if (ret) {
        WARN_ON(1);
        return;
    }
    disk->major = (int)MAJOR(devt);
    disk->first_minor = (int)MINOR(devt);
    // The event state exists before register_disk opens the device, but it starts blocked, so
    // polling waits for disk_events_add at the end.
    disk_events_alloc(disk);
    if (disk->flags & disk_flag_hidden) {
        // A hidden disk gets no bdi and no region, and its device keeps no number. These flags
        // also keep it out of partition scans and /proc/partitions.
        disk->flags |= disk_flag_suppress_partinfo | disk_flag_no_part_scan;
    } else {
        device *dev = disk_to_dev(disk);
        dev->devt = devt;
        backing_dev_info *bdi = disk->queue ? disk->queue->backing_dev : nullptr;
        if (bdi) {
            ret = bdi_register(bdi, "%u:%u", MAJOR(devt), MINOR(devt));
            WARN_ON(ret);
            bdi_attach_owner(bdi, dev);
        }
        blk_register_region(devt, (unsigned long)disk->minors, nullptr, exact_match, exact_lock, disk);
    }
    register_disk(parent, disk, groups);
    if (register_queue && disk->queue)
        WARN_ON(blk_register_queue(disk));
    // This queue reference belongs to the disk and is dropped in disk_final_release.
    WARN_ON(disk->queue && !blk_get_queue(disk->queue));
    disk_events_add(disk);
}

void device_add_disk(device *parent, gendisk *disk, const attribute_group **groups)
{
    __device_add_disk(parent, disk, groups, true);
}

void device_add_disk_no_queue_reg(device *parent, gendisk *disk) { __device_add_disk(parent, disk, nullptr, false); }

// Writes back and forgets what the device of a partition holds, and takes
// its inode off the hash so that it goes with its last reference.
static void disk_part_invalidate(disk_part *part)
{
    block_device *bdev = bdev_get_of_part(part);
    if (!bdev)
        return;
    (void)fsync_bdev(bdev);
    (void)__invalidate_device(bdev, true);
    remove_inode_hash(bdev->bd_inode);
    bdput(bdev);
}

void del_gendisk(gendisk *disk)
{
    // Polling stops first, so that the event work does not run on a disk being dismantled.
    disk_events_del(disk);
    // Held for writing until the block devices are unhashed and disk_flag_up is cleared, so that a
    // holder of the read side does not meet a half-removed disk.
    down_write(&disk->lookup_sem);
    disk_part_iter piter;
    // Highest slot first, empty partitions included. These flags leave out slot 0, so the whole
    // disk is invalidated separately, after its partitions have been written back.
    disk_part_iter_init(&piter, disk, part_iter_incl_empty | part_iter_reverse);
    while (disk_part *part = disk_part_iter_next(&piter)) {
        disk_part_invalidate(part);
        disk_part_delete(part);
    }
    disk_part_iter_exit(&piter);
    disk_part_invalidate(&disk->whole_part);
    set_capacity(disk, 0);
    disk->flags &= ~disk_flag_up;
    up_write(&disk->lookup_sem);
    device *dev = disk_to_dev(disk);
    if (!(disk->flags & disk_flag_hidden)) {
        sysfs_remove_link(&dev->kobj, "bdi");
        // Done while the number is still taken: the bdi is named major:minor, and a new disk given
        // the same number would clash with it.
        if (disk->queue && disk->queue->backing_dev)
            bdi_deregister(disk->queue->backing_dev);
    }
    if (disk->queue)
        queue_sysfs_remove(disk);
    if (!(disk->flags & disk_flag_hidden))
        blk_unregister_region(dev->devt, (unsigned long)disk->minors);
    // The number is invalidated now, although disk_devt_free waits for the final release, because
    // the disk's memory can outlive this call for as long as references last.
    disk_devt_invalidate(dev->devt);
    kobject_put(disk->whole_part.holder_dir);
    kobject_put(disk->slaves_dir);
    disk->whole_part.holder_dir = nullptr;
    disk->slaves_dir = nullptr;
    if (disk->whole_part.io_stats)
        memset(disk->whole_part.io_stats, 0, sizeof(part_io_stats));
    disk->whole_part.stamp = 0;
    // register_disk may have given up early, and then there is neither a link nor a device to
    // remove.
    if (device_is_registered(dev)) {
        sysfs_remove_link(block_depr, dev_name(dev));
        device_del(dev);
    }
}

// Read-only policy and capacity.

void set_disk_ro(gendisk *disk, int flag)
{
    // The uevent goes out only when the whole disk's policy changes. The partitions are set in any
    // case, which also overrides a value given to one of them by set_device_ro.
    if (disk->whole_part.policy != flag) {
        char event[] = "DISK_RO=1";
        char *envp[] = {event, nullptr};
        // Index 8 is the digit after "DISK_RO=", so clearing the flag sends DISK_RO=0.
        if (!flag)
            event[8] = '0';
        (void)kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
        disk->whole_part.policy = flag;
    }
    disk_part_iter piter;
    disk_part_iter_init(&piter, disk, part_iter_incl_empty);
    while (disk_part *part = disk_part_iter_next(&piter))
        part->policy = flag;
    disk_part_iter_exit(&piter);
}

// Reads bd_part without a test, so the device must have its partition set; bdev_read_only instead
// answers false for a null device or partition.
void set_device_ro(block_device *bdev, int flag) { bdev->bd_part->policy = flag; }

bool bdev_read_only(block_device *bdev) { return bdev && bdev->bd_part && bdev->bd_part->policy; }

bool set_capacity_revalidate_and_notify(gendisk *disk, u64 size, bool update_bdev)
{
    const u64 old = get_capacity(disk);
    set_capacity(disk, size);
    if (update_bdev)
        revalidate_disk_size(disk, true);
    // Sent only between two different non-zero sizes: 2048 to 4096 sends RESIZE=1, while 0 to 2048
    // and 2048 to 0 change the capacity without it.
    if (old != size && old && size) {
        char event[] = "RESIZE=1";
        char *envp[] = {event, nullptr};
        (void)kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
        return true;
    }
    return false;
}

// The partition reference covers the lookup alone and is dropped here. A device returned must be
// given back with bdput, as disk_part_invalidate does.
block_device *bdget_disk(gendisk *disk, int partno)
{
    disk_part *part = disk_part_get(disk, partno);
    if (!part)
        return nullptr;
    block_device *bdev = bdev_get_of_part(part);
    disk_part_put(part);
    return bdev;
}

// /proc/partitions and /proc/diskstats walk the disks in registration order.

namespace {

void *disk_seq_start(seq_file *m, loff_t *pos)
{
    auto *iter = static_cast<class_dev_iter *>(kmalloc(sizeof(class_dev_iter), GFP_KERNEL));
    if (!iter)
        return ERR_PTR(-ENOMEM);
    // Stored before the walk, so that disk_seq_stop can free the iterator even when the position
    // lies past the last disk.
    m->private_data = iter;
    class_dev_iter_init(iter, &block_class, nullptr, &disk_type);
    device *dev;
    loff_t skip = *pos;
    // The class iterator is walked from the first disk on every start, so a resumed read steps
    // forward again: *pos 2 takes three steps and lands on the third disk.
    do {
        dev = class_dev_iter_next(iter);
        if (!dev)
            return nullptr;
    } while (skip--);
    return dev_to_disk(dev);
}

void *disk_seq_next(seq_file *m, void *, loff_t *pos)
{
    ++*pos;
    device *dev = class_dev_iter_next(static_cast<class_dev_iter *>(m->private_data));
    return dev ? dev_to_disk(dev) : nullptr;
}

void disk_seq_stop(seq_file *m, void *)
{
    auto *iter = static_cast<class_dev_iter *>(m->private_data);
    // Null when disk_seq_start could not allocate. Clearing the pointer below keeps a later failed
    // start from leading to a second free.
    if (iter) {
        class_dev_iter_exit(iter);
        kfree(iter);
        m->private_data = nullptr;
    }
}

void *partitions_start(seq_file *m, loff_t *pos)
{
    void *p = disk_seq_start(m, pos);
    // The heading belongs to position 0 alone, as a long listing is started again at later
    // positions. With no disks it is not printed either.
    if (!IS_ERR_OR_NULL(p) && !*pos)
        seq_puts(m, "major minor  #blocks  name\n\n");
    return p;
}

int partitions_show(seq_file *m, void *v)
{
    auto *disk = static_cast<gendisk *>(v);
    // Left out are disks without capacity, those flagged to be hidden from the list, and removable
    // ones with neither minors nor extended numbers for partitions.
    if (!get_capacity(disk) || (disk->flags & disk_flag_suppress_partinfo) ||
        ((disk->flags & disk_flag_removable) && !disk->minors && !(disk->flags & disk_flag_ext_devt)))
        return 0;
    disk_part_iter piter;
    // Sizes print in 1 KiB blocks, hence nr_sects >> 1: 2097152 sectors show as 1048576.
    // Zero-sized partitions are skipped.
    disk_part_iter_init(&piter, disk, part_iter_incl_part0);
    char buf[disk_name_len];
    while (disk_part *part = disk_part_iter_next(&piter))
        seq_printf(m, "%4d  %7d %10llu %s\n", (int)MAJOR(part_devt(part)), (int)MINOR(part_devt(part)),
                   (unsigned long long)(part->nr_sects >> 1), disk_part_name(disk, part->partno, buf));
    disk_part_iter_exit(&piter);
    return 0;
}

constinit const seq_operations partitions_op = {
    .start = partitions_start,
    .stop = disk_seq_stop,
    .next = disk_seq_next,
    .show = partitions_show,
};

int diskstats_show(seq_file *m, void *v)
{
    auto *disk = static_cast<gendisk *>(v);
    disk_part_iter piter;
    // The disk's own line appears even at zero capacity, while empty partitions are skipped.
    disk_part_iter_init(&piter, disk, part_iter_incl_empty_part0);
    char buf[disk_name_len];
    while (disk_part *part = disk_part_iter_next(&piter)) {
        part_io_stats s;
        disk_stats_sum(part, &s);
        const unsigned inflight = part_in_flight(part);
        seq_printf(m,
                   "%4d %7d %s %lu %lu %lu %u %lu %lu %lu %u %u %u %u %lu %lu %lu %u %lu %u\n",
                   (int)MAJOR(part_devt(part)), (int)MINOR(part_devt(part)), disk_part_name(disk, part->partno, buf),
                   s.ios[0], s.merges[0], s.sectors[0], ns_to_ms(s.nsecs[0]), s.ios[1], s.merges[1], s.sectors[1],
                   ns_to_ms(s.nsecs[1]), inflight, (unsigned)(s.io_ticks * 10),
                   ns_to_ms(s.nsecs[0] + s.nsecs[1] + s.nsecs[2] + s.nsecs[3]), s.ios[2], s.merges[2], s.sectors[2],
                   ns_to_ms(s.nsecs[2]), s.ios[3], ns_to_ms(s.nsecs[3]));
    }
    disk_part_iter_exit(&piter);
    return 0;
}

constinit const seq_operations diskstats_op = {
    .start = disk_seq_start,
    .stop = disk_seq_stop,
    .next = disk_seq_next,
    .show = diskstats_show,
};

} // namespace

// "%02x%02x" for numbers that fit the old 16-bit form, else "%03x:%05x".
char *boot_list_devt(dev_t devt, char *buf, size_t size)
{
    // Device 8:1 gives 0801, and 259:300 gives 103:0012c.
    if (MAJOR(devt) <= 0xff && MINOR(devt) <= 0xff)
        snprintf(buf, size, "%02x%02x", MAJOR(devt), MINOR(devt));
    else
        snprintf(buf, size, "%03x:%05x", MAJOR(devt), MINOR(devt));
    return buf;
}

void partitions_boot_list()
{
    class_dev_iter iter;
    class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
    while (device *dev = class_dev_iter_next(&iter)) {
        gendisk *disk = dev_to_disk(dev);
        if (!get_capacity(disk) || (disk->flags & disk_flag_suppress_partinfo))
            continue;
        disk_part_iter piter;
        disk_part_iter_init(&piter, disk, part_iter_incl_part0);
        while (disk_part *part = disk_part_iter_next(&piter)) {
            char devt_buf[16], name_buf[disk_name_len];
            const bool is_part0 = part == &disk->whole_part;
            // The line is left open here and finished with KERN_CONT below, because the whole disk
            // adds its driver's name and a partition does not.
            printk("%s%-9s %10llu %s %s", is_part0 ? "" : "  ", boot_list_devt(part_devt(part), devt_buf, 16),
                   (unsigned long long)(part->nr_sects >> 1), disk_part_name(disk, part->partno, name_buf),
                   part->info ? part->info->uuid : "");
            if (is_part0) {
                if (dev->parent && dev->parent->driver)
                    printk(KERN_CONT " driver: %s\n", dev->parent->driver->name);
                else
                    printk(KERN_CONT " (driver?)\n");
            } else {
                printk(KERN_CONT "\n");
            }
        }
        disk_part_iter_exit(&piter);
    }
    class_dev_iter_exit(&iter);
}

device *block_class_find(const void *data, int (*match)(device *dev, const void *data))
{
    return class_find_device(&block_class, nullptr, data, match);
}

// Start-up: the class, the region map, the block core, the extended major
// and the top-level directory of disk links.
static int __init disk_subsys_start()
{
    block_class.dev_kobj = dev_block_kobj;
    // A failure here ends start-up before the remaining steps. Registered disks belong to this
    // class, and register_disk links into block_depr, so both must be set up before the first disk
    // is added.
    int err = class_register(&block_class);
    if (err)
        return err;
    blk_region_map_init();
    block_core_start();
    (void)register_blkdev(blockext_major, "blkext");
    block_depr = kobject_create_and_add("block", nullptr);
    return 0;
}
subsys_startup_call(disk_subsys_start);

static int __init disk_proc_files_init()
{
    (void)proc_create_seq("diskstats", 0, nullptr, &diskstats_op);
    (void)proc_create_seq("partitions", 0, nullptr, &partitions_op);
    return 0;
}
device_startup_call(disk_proc_files_init);

static int __init elevator_option(char *)
{
    pr_warn("Kernel parameter elevator= does not have any effect anymore.\n"
            "Please use sysfs to set IO scheduler for individual devices.\n");
    // Returning 1 marks the option as handled, so it is not passed on as an unknown one.
    return 1;
}
boot_option("elevator=", elevator_option);

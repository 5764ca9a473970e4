// Block device numbers: the majors drivers reserve by name, the region map
// from numbers to disks, the extended numbers of major 259 and the lookups
// by number.
#include <morvu/blkdev.h>
#include <morvu/devt_map.h>
#include <morvu/device.h>
#include <morvu/hardirq.h>
#include <morvu/idr.h>
#include <morvu/kernel.h>
#include <morvu/module.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include "genhd_internal.h"

namespace {

// Keeps the numbers of block devices. Drivers reserve a major in a hashed table guarded by
// blk_majors_lock, while regions of numbers lead to disks through bdev_map, which exists only
// after blk_region_map_init. disk_devt_alloc gives a partition a number from its disk's own minors
// or, when those run out, from the extended map under ext_devt_lock. disk_get_by_devt goes the
// other way, from a number to a referenced disk, through whichever map fits the major.
constexpr unsigned major_chains = 255;
constexpr unsigned ext_minors = 1u << MINORBITS;

// One reserved major, chained by its remainder modulo 255, so majors 4 and 259 share a chain. The
// name holds 15 characters and a terminator.
struct blk_major_entry {
    blk_major_entry *next;
    int major;
    char name[16];
};

constinit blk_major_entry *blk_major_table[major_chains];
DEFINE_MUTEX(blk_majors_lock);
constinit devt_map *bdev_map;

DEFINE_SPINLOCK(ext_devt_lock);
DEFINE_IDR(ext_devt_map);

// The extended-number map is read from softirq-free contexts only, but its
// lock keeps softirqs out as the completion path may look numbers up.
void ext_lock()
{
    local_bh_disable();
    spin_lock(&ext_devt_lock);
}
void ext_unlock()
{
    spin_unlock(&ext_devt_lock);
    local_bh_enable();
}

// Loads a module for a number that has no region, trying the exact pair first, as in
// block-major-8-0, and the major alone if that reports a positive status. It supplies no object
// itself, hence the null.
kobject *blk_major_probe(dev_t devt, int *, void *)
{
    if (request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt)) > 0)
        (void)request_module("block-major-%d", MAJOR(devt));
    return nullptr;
}

} // namespace

void blk_region_map_init() { bdev_map = devt_map_create(blk_major_probe, &blk_majors_lock); }

int register_blkdev(unsigned major, const char *name)
{
    mutex_lock(&blk_majors_lock);
    int ret = 0;
    if (major == 0) {
        // Searches downward from 254 for an empty chain, whose index then serves as the major.
        // Zero is left out because it means that none was found.
        for (unsigned index = major_chains - 1; index > 0; index--) {
            if (!blk_major_table[index]) {
                major = index;
                break;
            }
        }
        if (major == 0) {
            printk("%s: failed to get major for %s\n", "register_blkdev", name);
            mutex_unlock(&blk_majors_lock);
            return -EBUSY;
        }
        // A chosen major is the return value; a caller that asked for a fixed one gets 0 on
        // success.
        ret = (int)major;
    }
    if (major >= blkdev_major_max) {
        printk(KERN_ERR "%s: major requested (%u) is greater than the maximum (%u) for %s\n", "register_blkdev",
               major, blkdev_major_max - 1, name);
        mutex_unlock(&blk_majors_lock);
        return -EINVAL;
    }
    auto *p = static_cast<blk_major_entry *>(kmalloc(sizeof(blk_major_entry), GFP_KERNEL));
    if (!p) {
        mutex_unlock(&blk_majors_lock);
        return -ENOMEM;
    }
    p->major = (int)major;
    (void)strscpy(p->name, name, sizeof(p->name));
    p->next = nullptr;
    // The walk ends at the entry with this major or at the chain's tail link, where the new entry
    // is attached. Working with the link's address makes an empty chain no special case.
    blk_major_entry **n = &blk_major_table[major % major_chains];
    for (; *n; n = &(*n)->next)
        if ((*n)->major == (int)major)
            break;
    if (!*n) {
        *n = p;
    } else {
        ret = -EBUSY;
        printk("register_blkdev: cannot get major %u for %s\n", major, name);
        kfree(p);
    }
    mutex_unlock(&blk_majors_lock);
    return ret;
}

void unregister_blkdev(unsigned major, const char *name)
{
    mutex_lock(&blk_majors_lock);
    blk_major_entry **n = &blk_major_table[major % major_chains];
    for (; *n; n = &(*n)->next)
        if ((*n)->major == (int)major)
            break;
    blk_major_entry *p = nullptr;
    // Number and name must both match, so one driver cannot remove another's entry. On a mismatch
    // p stays null and the kfree below does nothing.
    if (!*n || strcmp((*n)->name, name)) {
        WARN_ON(1);
    } else {
        p = *n;
        *n = p->next;
    }
    mutex_unlock(&blk_majors_lock);
    kfree(p);
}

void blk_major_show(seq_file *m, int major)
{
    mutex_lock(&blk_majors_lock);
    if (major >= 0)
        for (blk_major_entry *p = blk_major_table[(unsigned)major % major_chains]; p; p = p->next)
            if (p->major == major)
                seq_printf(m, "%3d %s\n", p->major, p->name);
    mutex_unlock(&blk_majors_lock);
}

void blk_register_region(dev_t devt, unsigned long range, module *owner, kobject *(*probe)(dev_t, int *, void *),
                         int (*lock)(dev_t, void *), void *data)
{
    // Before the map is created this call does nothing.
    if (bdev_map)
        (void)devt_map_add(bdev_map, devt, (u32)range, owner, probe, lock, data);
}

void blk_unregister_region(dev_t devt, unsigned long range)
{
    if (bdev_map)
        devt_map_remove(bdev_map, devt, (u32)range);
}

int disk_devt_alloc(disk_part *part, dev_t *devt)
{
    gendisk *disk = part_to_disk(part);
    // Numbers within the disk's own minors are computed: major 8, first minor 16 and partition 3
    // give 8:19.
    if (part->partno < disk->minors) {
        *devt = MKDEV((unsigned)disk->major, (unsigned)(disk->first_minor + part->partno));
        return 0;
    }
    ext_lock();
    // A spinlock is held, so the allocation may not sleep.
    int idx = idr_alloc(&ext_devt_map, part, 0, (int)ext_minors, GFP_ATOMIC);
    ext_unlock();
    if (idx < 0)
        return idx == -ENOSPC ? -EBUSY : idx;
    *devt = MKDEV(blockext_major, (unsigned)idx);
    return 0;
}

void disk_devt_free(dev_t devt)
{
    if (MAJOR(devt) == blockext_major) {
        ext_lock();
        (void)idr_remove(&ext_devt_map, MINOR(devt));
        ext_unlock();
    }
}

// Clears the pointer but keeps the number taken, so lookups fail while no new partition can
// receive it. disk_devt_free gives the number back later, when the device is released.
void disk_devt_invalidate(dev_t devt)
{
    if (MAJOR(devt) == blockext_major) {
        ext_lock();
        (void)idr_replace(&ext_devt_map, nullptr, MINOR(devt));
        ext_unlock();
    }
}

gendisk *disk_get_by_devt(dev_t devt, int *partno)
{
    gendisk *disk = nullptr;
    if (MAJOR(devt) != blockext_major) {
        int idx = 0;
        kobject *kobj = bdev_map ? devt_map_lookup(bdev_map, devt, &idx) : nullptr;
        if (kobj) {
            disk = dev_to_disk(kobj_to_dev(kobj));
            *partno = idx;
        }
    } else {
        ext_lock();
        auto *part = static_cast<disk_part *>(idr_find(&ext_devt_map, MINOR(devt)));
        // The disk reference is taken while the lock is held; disk_devt_invalidate needs the same
        // lock and cannot clear the entry in between.
        if (part && get_disk_and_module(part_to_disk(part))) {
            *partno = part->partno;
            disk = part_to_disk(part);
        }
        ext_unlock();
    }
    if (!disk)
        return nullptr;
    // A disk being deleted holds the semaphore for writing.
    down_read(&disk->lookup_sem);
    // Hidden disks and disks that are not up count as not found, so the reference from the lookup
    // is given back. On success the caller owns it and must drop it.
    if ((disk->flags & disk_flag_hidden) || !(disk->flags & disk_flag_up)) {
        up_read(&disk->lookup_sem);
        put_disk_and_module(disk);
        return nullptr;
    }
    up_read(&disk->lookup_sem);
    return disk;
}

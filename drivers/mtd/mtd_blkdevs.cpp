// Block devices over MTD devices: every translation gets a hidden disk
// with a single-queue, blocking multi-queue queue per suitable MTD device;
// requests run in the submitting context, one segment at a time, through
// the translation's sector calls under the device's lock.
#include <morvu/mtd/blktrans.h>
#include <morvu/blk-mq.h>
#include <morvu/bio.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/irqflags.h>
#include <morvu/mm.h>
#include <morvu/module.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/sysfs.h>

namespace {

// Joins translations to MTD devices as these come and go, and runs the I/O of their disks. The
// notifier and register_mtd_blktrans offer suitable devices to a translation's add_device;
// add_mtd_blktrans_dev builds a disk and queue, and blktrans_add_pending_disks makes such disks
// visible later. Requests enter at blktrans_queue_rq, wait on the device's pending list and are
// worked off by blktrans_work. References keep a device's record alive while it is registered or
// open, with blktrans_ref_mutex guarding look-ups. Where locks nest, mtd_table_mutex is taken
// before the device's lock or blktrans_ref_mutex.
LIST_HEAD(blktrans_majors); // newest first
DEFINE_MUTEX(blktrans_ref_mutex);
constinit bool blktrans_notifier_registered;

// Runs when the last reference goes, under the mutex blktrans_dev_put holds. Clearing private_data
// under it makes a later blktrans_dev_get find nothing instead of a freed record. A fully added
// device leaves its translation's list only here, so its number stays taken until the last opener
// has closed.
void blktrans_dev_release(kref *k)
{
    mtd_translation_dev *dev = container_of(k, mtd_translation_dev, refs);
    dev->disk->private_data = nullptr;
    // The queue goes before the tag set it draws its requests from.
    blk_cleanup_queue(dev->queue);
    blk_mq_free_tag_set(dev->own_tags);
    kfree(dev->own_tags);
    put_disk(dev->disk);
    list_del(&dev->link);
    kfree(dev);
}

// The device behind a disk with a reference, or absent once it went.
mtd_translation_dev *blktrans_dev_get(gendisk *disk)
{
    mutex_lock(&blktrans_ref_mutex);
    auto *dev = static_cast<mtd_translation_dev *>(disk->private_data);
    if (dev)
        kref_get(&dev->refs);
    mutex_unlock(&blktrans_ref_mutex);
    return dev;
}

void blktrans_dev_put(mtd_translation_dev *dev)
{
    mutex_lock(&blktrans_ref_mutex);
    kref_put(&dev->refs, blktrans_dev_release);
    mutex_unlock(&blktrans_ref_mutex);
}

blk_status_code do_blktrans_request(mtd_translation_ops *tr, mtd_translation_dev *dev, request *rq)
{
    const u32 op = req_op(rq);
    const u64 sector = blk_rq_pos(rq);
    // A discard has no data pages and is taken at its full length; a read or write covers the
    // current segment only, and blktrans_work calls again for the next one.
    const u32 len = op == req_op_discard ? blk_rq_bytes(rq) : blk_rq_cur_bytes(rq);
    // Block-layer sectors are 512 bytes whatever the translation uses: with a sector_shift of 11,
    // sector 8 is byte 4096 and so block 2, and a len of 4096 gives a count of 2.
    unsigned long block = (unsigned long)((sector << 9) >> tr->sector_shift);
    const unsigned long count = len >> tr->sector_shift;

    // A flush has no range, so it is answered before the capacity check; a translation without
    // flush_cache has nothing to write back and succeeds.
    if (op == req_op_flush)
        return tr->flush_cache && tr->flush_cache(dev) ? blk_sts_ioerr : blk_sts_ok;
    if (sector + len / 512 > get_capacity(dev->disk))
        return blk_sts_ioerr;

    switch (op) {
    case req_op_discard:
        if (!tr->discard_sectors || tr->discard_sectors(dev, block, count))
            return blk_sts_ioerr;
        return blk_sts_ok;
    case req_op_read: {
        const bio_vector bv = bio_iter_page_vec(rq->bio->vecs, rq->bio->iter);
        u8 *buf = static_cast<u8 *>(page_address(bv.page)) + bv.offset;
        for (unsigned long i = 0; i < count; i++, block++, buf += tr->sector_size)
            if (tr->read_sector(dev, block, buf))
                return blk_sts_ioerr;
        // The processor filled the pages through the kernel's mapping; where data caches alias,
        // user mappings would otherwise show old data. A write flushes before it reads, for the
        // opposite direction.
        rq_flush_dcache_pages(rq);
        return blk_sts_ok;
    }
    case req_op_write: {
        if (!tr->write_sector)
            return blk_sts_ioerr;
        rq_flush_dcache_pages(rq);
        const bio_vector bv = bio_iter_page_vec(rq->bio->vecs, rq->bio->iter);
        const u8 *buf = static_cast<const u8 *>(page_address(bv.page)) + bv.offset;
        for (unsigned long i = 0; i < count; i++, block++, buf += tr->sector_size)
            if (tr->write_sector(dev, block, buf))
                return blk_sts_ioerr;
        return blk_sts_ok;
    }
    default:
        return blk_sts_ioerr;
    }
}

// Runs with interrupts off and returns so; each segment is done with them
// on, under the device's lock.
void blktrans_work(mtd_translation_dev *dev)
{
    mtd_translation_ops *tr = dev->ops;
    request *rq = nullptr;
    bool background_done = false;
    for (;;) {
        dev->stop_background = false;
        if (!rq) {
            if (list_empty(&dev->pending)) {
                // Background work runs only with nothing pending, and once per idle spell:
                // background_done ends the loop on the next pass unless stop_background was set
                // meanwhile. Each finished segment clears background_done, so the work gets
                // another turn after requests.
                if (tr->background_work && !background_done) {
                    local_irq_enable();
                    mutex_lock(&dev->lock);
                    tr->background_work(dev);
                    mutex_unlock(&dev->lock);
                    local_irq_disable();
                    background_done = !dev->stop_background;
                    continue;
                }
                return;
            }
            rq = list_first_entry(&dev->pending, request, queue_link);
            list_del_init(&rq->queue_link);
            blk_mq_start_request(rq);
        }
        // The mutex and the translation's calls may sleep, so interrupts must be on here. The
        // request is already off the list, which may grow meanwhile.
        local_irq_enable();
        mutex_lock(&dev->lock);
        const blk_status_code status = do_blktrans_request(tr, dev, rq);
        mutex_unlock(&dev->lock);
        // Ends the current segment with its status. True means that bytes remain, so rq is kept
        // and the next pass takes its next segment, even after an error; false means that the
        // whole request can be ended.
        if (!blk_update_request(rq, status, blk_rq_cur_bytes(rq))) {
            __blk_mq_end_request(rq, status);
            rq = nullptr;
        }
        background_done = false;
        local_irq_disable();
    }
}

// Queues the request and works the list off before returning. The answer is blk_sts_ok even when a
// transfer failed, because blktrans_work has already ended the request with its own status.
blk_status_code blktrans_queue_rq(blk_mq_hw_queue *h, const queue_request_args *args)
{
    request *rq = args->rq;
    auto *dev = static_cast<mtd_translation_dev *>(h->queue->queue_data);
    // del_mtd_blktrans_dev has cleared queue_data. The request is still started first, as the
    // block layer expects before a request is ended.
    if (!dev) {
        blk_mq_start_request(rq);
        return blk_sts_ioerr;
    }
    unsigned long flags;
    local_irq_save(flags);
    list_add_tail(&rq->queue_link, &dev->pending);
    blktrans_work(dev);
    local_irq_restore(flags);
    return blk_sts_ok;
}

// Only the first open does real work: it takes a reference and the translation's module for as
// long as the disk is open, then opens the translation and the MTD device. Later opens just raise
// open_count, and open_mode keeps the first opener's mode. The error labels undo the steps in
// reverse.
int blktrans_disk_open(block_device *bdev, u32 mode)
{
    mtd_translation_dev *dev = blktrans_dev_get(bdev->bd_disk);
    if (!dev)
        return -ERESTARTSYS; // the device went: the opener looks again
    mtd_translation_ops *tr = dev->ops;
    int ret = 0;
    mutex_lock(&mtd_table_mutex);
    mutex_lock(&dev->lock);
    if (dev->open_count)
        goto opened;
    kref_get(&dev->refs);
    (void)try_module_get(tr->owner);
    if (!dev->mtd)
        goto opened;
    if (tr->open_dev) {
        ret = tr->open_dev(dev);
        if (ret)
            goto error_put;
    }
    ret = __get_mtd_device(dev->mtd);
    if (ret)
        goto error_release;
    dev->open_mode = mode;
opened:
    dev->open_count++;
    mutex_unlock(&dev->lock);
    mutex_unlock(&mtd_table_mutex);
    // Dropped only after dev->lock is released: this may be the last reference, and the lock lies
    // in the record it frees.
    blktrans_dev_put(dev);
    return 0;

error_release:
    if (tr->release_dev)
        tr->release_dev(dev);
error_put:
    module_put(tr->owner);
    kref_put(&dev->refs, blktrans_dev_release); // the look-up's reference remains
    mutex_unlock(&dev->lock);
    mutex_unlock(&mtd_table_mutex);
    blktrans_dev_put(dev);
    return ret;
}

void blktrans_disk_release(gendisk *disk, u32)
{
    mtd_translation_dev *dev = blktrans_dev_get(disk);
    if (!dev)
        return;
    mtd_translation_ops *tr = dev->ops;
    mutex_lock(&mtd_table_mutex);
    mutex_lock(&dev->lock);
    if (--dev->open_count == 0) {
        kref_put(&dev->refs, blktrans_dev_release);
        module_put(tr->owner);
        // With mtd cleared, del_mtd_blktrans_dev has already released the translation and the MTD
        // device for the openers; doing it again would unbalance both.
        if (dev->mtd) {
            if (tr->release_dev)
                tr->release_dev(dev);
            __put_mtd_device(dev->mtd);
        }
    }
    mutex_unlock(&dev->lock);
    mutex_unlock(&mtd_table_mutex);
    blktrans_dev_put(dev);
}

// Answers -ENXIO once the device is gone and -ENOTTY when the translation has no geometry to give.
int blktrans_disk_getgeo(block_device *bdev, void *geo)
{
    mtd_translation_dev *dev = blktrans_dev_get(bdev->bd_disk);
    if (!dev)
        return -ENXIO;
    int ret = -ENXIO;
    mutex_lock(&dev->lock);
    if (dev->mtd)
        ret = dev->ops->get_geometry ? dev->ops->get_geometry(dev, static_cast<hd_geometry *>(geo)) : -ENOTTY;
    mutex_unlock(&dev->lock);
    blktrans_dev_put(dev);
    return ret;
}

int blktrans_disk_ioctl(block_device *bdev, u32, unsigned cmd, unsigned long)
{
    mtd_translation_dev *dev = blktrans_dev_get(bdev->bd_disk);
    if (!dev)
        return -ENXIO;
    int ret = -ENXIO;
    mutex_lock(&dev->lock);
    if (dev->mtd) {
        if (cmd == blkcmd_flush_buffers)
            ret = dev->ops->flush_cache ? dev->ops->flush_cache(dev) : 0;
        else
            ret = -ENOTTY;
    }
    mutex_unlock(&dev->lock);
    blktrans_dev_put(dev);
    return ret;
}

constexpr blk_disk_ops blktrans_disk_ops = {
    .submit_bio = nullptr,
    .open = blktrans_disk_open,
    .release = blktrans_disk_release,
    .rw_page = nullptr,
    .ioctl = blktrans_disk_ioctl,
    .compat_ioctl = nullptr,
    .check_events = nullptr,
    .unlock_native_capacity = nullptr,
    .revalidate = nullptr,
    .getgeo = blktrans_disk_getgeo,
    .read_only_set = nullptr,
    .swap_slot_free_notify = nullptr,
    .report_zones = nullptr,
    .devnode = nullptr,
    .owner = nullptr,
    .pr_ops = nullptr,
};

constexpr blk_mq_ops blktrans_mq_ops = {
    .queue_request = blktrans_queue_rq,
    .commit_requests = nullptr,
    .take_budget = nullptr,
    .return_budget = nullptr,
    .on_timeout = nullptr,
    .poll_completions = nullptr,
    .complete_request = nullptr,
    .init_hw_queue = nullptr,
    .exit_hw_queue = nullptr,
    .init_request = nullptr,
    .exit_request = nullptr,
    .init_passthrough_request = nullptr,
    .cleanup_request = nullptr,
    .is_busy = nullptr,
    .map_queues = nullptr,
};

bool mtd_type_translated(const mtd_device *mtd) { return mtd->type != mtd_type_absent && mtd->type != mtd_type_ubi; }

// add_mtd_blktrans_dev insists on mtd_table_mutex, so a translation calling it from add_device
// depends on this notifier being run under that mutex.
void blktrans_mtd_added(mtd_device *mtd)
{
    if (!mtd_type_translated(mtd))
        return;
    mtd_translation_ops *tr;
    list_for_each_entry(tr, &blktrans_majors, link)
        tr->add_device(tr, mtd);
}

void blktrans_mtd_removed(mtd_device *mtd)
{
    mtd_translation_ops *tr;
    list_for_each_entry(tr, &blktrans_majors, link) {
        mtd_translation_dev *dev, *next;
        // The safe walk is needed because remove_device may drop the last reference, which unlinks
        // and frees dev.
        list_for_each_entry_safe(dev, next, &tr->devices, link)
            if (dev->mtd == mtd)
                tr->remove_device(dev);
    }
}

constinit mtd_user_notifier blktrans_notifier = {
    .add = blktrans_mtd_added,
    .remove = blktrans_mtd_removed,
    .list = {},
};

// Numbers the device into the sorted list: -1 takes the first free
// number. Under blktrans_ref_mutex.
int blktrans_number_device(mtd_translation_ops *tr, mtd_translation_dev *new_dev)
{
    // The list is sorted by number, so the first gap shows as a number other than last + 1. With
    // 0, 1 and 3 present, -1 stops at 3 with last at 1, takes 2 and is linked before 3; an empty
    // list gives 0.
    int last = -1;
    mtd_translation_dev *d;
    list_for_each_entry(d, &tr->devices, link) {
        if (new_dev->dev_number == -1) {
            if (d->dev_number != last + 1) {
                new_dev->dev_number = last + 1;
                list_add_tail(&new_dev->link, &d->link);
                return 0;
            }
        } else if (d->dev_number == new_dev->dev_number) {
            return -EBUSY;
        } else if (d->dev_number > new_dev->dev_number) {
            list_add_tail(&new_dev->link, &d->link);
            return 0;
        }
        last = d->dev_number;
    }
    if (new_dev->dev_number == -1)
        new_dev->dev_number = last + 1;
    // Checked only when appending, since a number put before an existing one is below a number
    // already accepted. With minor_bits at 4 the shift allows 65535, so 701 decides; with 0 only
    // the shift's 1048575 applies.
    if (new_dev->dev_number > (0xfffff >> tr->minor_bits) || (tr->minor_bits && new_dev->dev_number > 701))
        return -EBUSY;
    list_add_tail(&new_dev->link, &tr->devices);
    return 0;
}

void blktrans_unlink(mtd_translation_dev *dev)
{
    mutex_lock(&blktrans_ref_mutex);
    list_del(&dev->link);
    mutex_unlock(&blktrans_ref_mutex);
}

} // namespace

// Builds the disk and queue around a record whose ops, size and wanted number the caller has
// filled in. Numbering links the device into the list first, so each later failure must unlink it
// again.
int add_mtd_blktrans_dev(mtd_translation_dev *new_dev)
{
    mtd_translation_ops *tr = new_dev->ops;
    BUG_ON(!mutex_is_locked(&mtd_table_mutex));

    mutex_lock(&blktrans_ref_mutex);
    int ret = blktrans_number_device(tr, new_dev);
    mutex_unlock(&blktrans_ref_mutex);
    if (ret)
        return ret;

    __mutex_init(&new_dev->lock, "&new->lock");
    // This first reference belongs to the registration and is dropped by del_mtd_blktrans_dev.
    kref_init(&new_dev->refs);
    if (!tr->write_sector)
        new_dev->read_only = 1;

    gendisk *gd = alloc_disk(1 << tr->minor_bits);
    if (!gd) {
        blktrans_unlink(new_dev);
        return -ENOMEM;
    }
    new_dev->disk = gd;
    gd->private_data = new_dev;
    gd->major = tr->major;
    gd->first_minor = new_dev->dev_number << tr->minor_bits;
    gd->ops = &blktrans_disk_ops;
    snprintf(gd->disk_name, sizeof(gd->disk_name), "%s%d", tr->name, new_dev->dev_number);
    // Capacity counts 512-byte units: 1000 sectors of 2048 bytes give 4000. The casts keep the
    // product from overflowing 32 bits.
    set_capacity(gd, ((u64)new_dev->size * (u64)tr->sector_size) >> 9);

    INIT_LIST_HEAD(&new_dev->pending);
    new_dev->own_tags = static_cast<blk_mq_tag_set *>(kzalloc(sizeof(blk_mq_tag_set), GFP_KERNEL));
    if (!new_dev->own_tags) {
        put_disk(gd);
        blktrans_unlink(new_dev);
        return -ENOMEM;
    }
    // tagset_blocking is what permits blktrans_queue_rq to sleep on the device's mutex.
    request_queue *q =
        blk_mq_init_sq_queue(new_dev->own_tags, &blktrans_mq_ops, 2, tagset_should_merge | tagset_blocking);
    if (IS_ERR(q)) {
        kfree(new_dev->own_tags);
        put_disk(gd);
        blktrans_unlink(new_dev);
        return (int)PTR_ERR(q);
    }
    new_dev->queue = q;
    // Announcing a write cache makes the block layer send flush requests down to flush_cache;
    // without it they would be completed higher up.
    if (tr->flush_cache)
        blk_queue_write_cache(q, true, false);
    q->queue_data = new_dev;
    blk_queue_logical_block_size(q, (unsigned)tr->sector_size);
    blk_queue_flag_set(qflag_nonrotational, q);
    blk_queue_flag_clear(qflag_add_random, q);
    if (tr->discard_sectors) {
        blk_queue_flag_set(qflag_discard, q);
        blk_queue_max_discard_sectors(q, ~0u);
    }
    gd->queue = q;
    // The disk is not added yet: its policy is set without the change
    // event set_disk_ro would send.
    if (new_dev->read_only)
        gd->whole_part.policy = 1;
    return 0;
}

int del_mtd_blktrans_dev(mtd_translation_dev *old)
{
    BUG_ON(!mutex_is_locked(&mtd_table_mutex));
    gendisk *gd = old->disk;
    if (gd->flags & disk_flag_up) {
        if (old->disk_attr_group)
            sysfs_remove_group(&disk_to_dev(gd)->kobj, old->disk_attr_group);
        del_gendisk(gd);
    }
    unsigned long flags;
    // From here on blktrans_queue_rq finds no device and fails what it is given.
    local_irq_save(flags);
    old->queue->queue_data = nullptr;
    local_irq_restore(flags);
    // Every request started before is done; later ones fail.
    blk_mq_freeze_queue(old->queue);
    blk_mq_quiesce_queue(old->queue);
    // The queue is opened again so that late requests from remaining openers reach that failure
    // instead of waiting forever.
    blk_mq_unquiesce_queue(old->queue);
    blk_mq_unfreeze_queue(old->queue);

    mutex_lock(&old->lock);
    // Releases on behalf of all openers at once; clearing mtd below tells their last close to
    // leave this out.
    if (old->open_count) {
        if (old->ops->release_dev)
            old->ops->release_dev(old);
        __put_mtd_device(old->mtd);
    }
    old->mtd = nullptr;
    mutex_unlock(&old->lock);
    // Frees the record now if nobody has the disk open, otherwise at the last close.
    blktrans_dev_put(old);
    return 0;
}

// READ_ONCE makes each call load the flag afresh, so background work can poll it in a loop.
bool mtd_blktrans_cease_background(mtd_translation_dev *dev) { return READ_ONCE(dev->stop_background); }

void blktrans_add_pending_disks()
{
    mutex_lock(&mtd_table_mutex);
    mutex_lock(&blktrans_ref_mutex);
    mtd_translation_ops *tr;
    list_for_each_entry(tr, &blktrans_majors, link) {
        mtd_translation_dev *dev;
        list_for_each_entry(dev, &tr->devices, link) {
            // Disks already visible are skipped, so repeated calls do no harm. A removed device
            // that is still open stays listed with no mtd and must not be added.
            if ((dev->disk->flags & disk_flag_up) || !dev->mtd)
                continue;
            device_add_disk(&dev->mtd->dev, dev->disk, nullptr);
            if (dev->disk_attr_group && sysfs_create_group(&disk_to_dev(dev->disk)->kobj, dev->disk_attr_group))
                pr_warn("%s: cannot create the disk's attributes\n", dev->disk->disk_name);
        }
    }
    mutex_unlock(&blktrans_ref_mutex);
    mutex_unlock(&mtd_table_mutex);
}

int register_mtd_blktrans(mtd_translation_ops *tr)
{
    // Done once, with the first translation. blktrans_majors is still empty then, so existing
    // devices reach the translation through the loop below.
    if (!blktrans_notifier_registered) {
        register_mtd_user(&blktrans_notifier);
        blktrans_notifier_registered = true;
    }
    mutex_lock(&mtd_table_mutex);
    const int ret = register_blkdev((unsigned)tr->major, tr->name);
    if (ret < 0) {
        pr_warn("Unable to register %s block device on major %d: %d\n", tr->name, tr->major, ret);
        mutex_unlock(&mtd_table_mutex);
        return ret;
    }
    // Asked for major 0, register_blkdev picks a free one and returns it; for a fixed major it
    // returns 0 and tr->major stands.
    if (ret)
        tr->major = ret;
    // The lowest set bit is the shift only for a power of two: 512 gives 9 and 2048 gives 11. It
    // must be set before add_device can lead to any I/O.
    tr->sector_shift = (int)__ffs((unsigned long)tr->sector_size);
    INIT_LIST_HEAD(&tr->devices);
    list_add(&tr->link, &blktrans_majors);
    for (mtd_device *mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1))
        if (mtd_type_translated(mtd))
            tr->add_device(tr, mtd);
    mutex_unlock(&mtd_table_mutex);
    // Devices registered before the translation have finished their
    // partitions already: nothing else would make their disks visible.
    blktrans_add_pending_disks();
    return 0;
}

int deregister_mtd_blktrans(mtd_translation_ops *tr)
{
    mutex_lock(&mtd_table_mutex);
    // Unlinked first, so that the notifier no longer offers devices to a translation on its way
    // out.
    list_del(&tr->link);
    mtd_translation_dev *dev, *next;
    list_for_each_entry_safe(dev, next, &tr->devices, link)
        tr->remove_device(dev);
    unregister_blkdev((unsigned)tr->major, tr->name);
    mutex_unlock(&mtd_table_mutex);
    return 0;
}

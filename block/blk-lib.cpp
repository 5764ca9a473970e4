// Discard, write-zeroes, zero-page writes and write-same over a range of
// sectors: chains of bios cut to the device's limits, the last one waited
// for by the callers that wait.
#include <morvu/bio.h>
#include <morvu/blk-mq.h>
#include <morvu/mm.h>
#include <morvu/mm_fault.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include "blk.h"

namespace {

constinit ratelimit_record discard_gran_rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// Chains the bio in hand to a new one and submits it, so that the last
// bio completes only after every earlier one.
bio *next_bio(bio *b, unsigned nr_pages, gfp_t gfp)
{
    bio *n = bio_alloc(gfp, nr_pages);
    if (b) {
        bio_chain(b, n);
        submit_bio(b);
    }
    return n;
}

int range_checks(block_device *bdev)
{
    if (!bdev->bd_disk || !bdev->bd_disk->queue)
        return -ENXIO;
    if (bdev_read_only(bdev))
        return -EPERM;
    return 0;
}

bool misaligned(block_device *bdev, u64 sector, u64 nr_sects)
{
    u64 mask = (bdev_logical_block_size(bdev) >> 9) - 1;
    return (sector | nr_sects) & mask;
}

u64 part_start(block_device *bdev) { return bdev->bd_partno && bdev->bd_part ? bdev->bd_part->start_sect : 0; }

int blk_issue_write_same(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, page *pg, bio **biop)
{
    int err = range_checks(bdev);
    if (err)
        return err;
    request_queue *q = bdev_get_queue(bdev);
    if (misaligned(bdev, sector, nr_sects))
        return -EINVAL;
    if (!q->limits.max_write_same_sectors)
        return -EOPNOTSUPP;
    const unsigned lbs = queue_logical_block_size(q);
    const u64 max = (0x100000000ull - lbs) >> 9;
    bio *b = *biop;
    while (nr_sects) {
        b = next_bio(b, 1, gfp);
        b->iter.sector = sector;
        bio_set_device(b, bdev);
        b->vcnt = 1;
        b->vecs[0] = {pg, lbs, 0};
        b->opf = req_op_write_same;
        u64 n = min(nr_sects, max);
        b->iter.size = (u32)(n << 9);
        nr_sects -= n;
        sector += n;
        cond_resched();
    }
    *biop = b;
    return 0;
}

} // namespace

int __blkdev_issue_discard(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned flags, bio **biop)
{
    int err = range_checks(bdev);
    if (err)
        return err;
    request_queue *q = bdev_get_queue(bdev);
    u32 op;
    if (flags & discard_flag_secure) {
        if (!blk_queue_flag_test(qflag_secure_erase, q))
            return -EOPNOTSUPP;
        op = req_op_secure_erase;
    } else {
        if (!blk_queue_flag_test(qflag_discard, q))
            return -EOPNOTSUPP;
        op = req_op_discard;
    }
    if (WARN_ON_ONCE(!q->limits.discard_granularity)) {
        char name[disk_name_len];
        if (__ratelimit(&discard_gran_rs))
            printk(KERN_ERR "%s: Error: discard_granularity is 0.\n", bdevname(bdev, name));
        return -EOPNOTSUPP;
    }
    if (misaligned(bdev, sector, nr_sects) || !nr_sects)
        return -EINVAL;
    const u64 part = part_start(bdev);
    bio *b = *biop;
    while (nr_sects) {
        const u64 g = q->limits.discard_granularity >> 9;
        const u64 lba = sector + part;
        const u64 aligned = (lba + g - 1) / g * g;
        u64 n;
        if (aligned == lba)
            n = min(nr_sects, (0x100000000ull - q->limits.discard_granularity) >> 9);
        else
            n = min(nr_sects, aligned - lba);
        WARN_ON_ONCE((n << 9) > 0xffffffffull);
        b = next_bio(b, 0, gfp);
        b->iter.sector = sector;
        bio_set_device(b, bdev);
        b->opf = op;
        b->iter.size = (u32)(n << 9);
        sector += n;
        nr_sects -= n;
        cond_resched();
    }
    *biop = b;
    return 0;
}

int blkdev_issue_discard(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned flags)
{
    task_plug plug;
    bio *b = nullptr;
    blk_start_plug(&plug);
    int ret = __blkdev_issue_discard(bdev, sector, nr_sects, gfp, flags, &b);
    if (!ret && b) {
        ret = submit_bio_wait(b);
        if (ret == -EOPNOTSUPP)
            ret = 0;
        bio_put(b);
    }
    blk_finish_plug(&plug);
    return ret;
}

int blk_issue_write_zeroes(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio **biop, unsigned flags)
{
    int err = range_checks(bdev);
    if (err)
        return err;
    const u32 max = bdev_get_queue(bdev)->limits.max_write_zeroes_sectors;
    if (!max)
        return -EOPNOTSUPP;
    bio *b = *biop;
    while (nr_sects) {
        b = next_bio(b, 0, gfp);
        b->iter.sector = sector;
        bio_set_device(b, bdev);
        b->opf = req_op_write_zeroes | ((flags & zero_flag_keep_allocated) ? op_nounmap : 0);
        u64 n = min<u64>(nr_sects, max);
        b->iter.size = (u32)(n << 9);
        nr_sects -= n;
        sector += n;
        cond_resched();
    }
    *biop = b;
    return 0;
}

int blk_issue_zero_pages(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio **biop)
{
    int err = range_checks(bdev);
    if (err)
        return err;
    page *zero = pfn_to_page(zero_pfn);
    bio *b = *biop;
    while (nr_sects) {
        b = next_bio(b, (unsigned)min<u64>(256, (nr_sects + 7) / 8), gfp);
        b->iter.sector = sector;
        bio_set_device(b, bdev);
        b->opf = req_op_write;
        while (nr_sects) {
            unsigned sz = (unsigned)min<u64>(PAGE_SIZE, nr_sects << 9);
            unsigned added = (unsigned)bio_add_page(b, zero, sz, 0);
            nr_sects -= added >> 9;
            sector += added >> 9;
            if (added < sz)
                break;
        }
        cond_resched();
    }
    *biop = b;
    return 0;
}

int __blkdev_issue_zeroout(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio **biop, unsigned flags)
{
    if (misaligned(bdev, sector, nr_sects))
        return -EINVAL;
    int ret = blk_issue_write_zeroes(bdev, sector, nr_sects, gfp, biop, flags);
    if (ret != -EOPNOTSUPP || (flags & zero_flag_no_fallback))
        return ret;
    return blk_issue_zero_pages(bdev, sector, nr_sects, gfp, biop);
}

int blkdev_issue_zeroout(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned flags)
{
    if (misaligned(bdev, sector, nr_sects))
        return -EINVAL;
    bool try_write_zeroes = bdev->bd_disk && bdev->bd_disk->queue &&
                            bdev->bd_disk->queue->limits.max_write_zeroes_sectors;
    int ret;
    for (;;) {
        bio *b = nullptr;
        task_plug plug;
        blk_start_plug(&plug);
        if (try_write_zeroes)
            ret = blk_issue_write_zeroes(bdev, sector, nr_sects, gfp, &b, flags);
        else if (!(flags & zero_flag_no_fallback))
            ret = blk_issue_zero_pages(bdev, sector, nr_sects, gfp, &b);
        else
            ret = -EOPNOTSUPP;
        if (!ret && b) {
            ret = submit_bio_wait(b);
            bio_put(b);
        }
        blk_finish_plug(&plug);
        if (!ret || !try_write_zeroes)
            return ret;
        if (flags & zero_flag_no_fallback) {
            if (!bdev_get_queue(bdev)->limits.max_write_zeroes_sectors)
                ret = -EOPNOTSUPP;
            return ret;
        }
        try_write_zeroes = false;
    }
}

int blkdev_issue_write_same(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, page *pg)
{
    task_plug plug;
    bio *b = nullptr;
    blk_start_plug(&plug);
    int ret = blk_issue_write_same(bdev, sector, nr_sects, gfp, pg, &b);
    if (!ret && b) {
        ret = submit_bio_wait(b);
        bio_put(b);
    }
    blk_finish_plug(&plug);
    return ret;
}

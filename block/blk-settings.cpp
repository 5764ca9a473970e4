// Queue limits: defaults, the setters drivers call right after making a
// queue, and the folding of a bottom device's limits into a stacked one's.
#include <morvu/backing-dev.h>
#include <morvu/blk-mq.h>
#include <morvu/dma-mapping.h>
#include <morvu/init.h>
#include <morvu/math.h>
#include <morvu/mm.h>
#include <morvu/printk.h>
#include "blk.h"

// Maintains the limits that bound the size, shape and alignment of a queue's requests. Several
// setters clamp the value they get and then adjust limits that depend on it, so call order
// matters: block sizes come before the alignment offset, which is masked by the physical block
// size. A stacked device starts from blk_set_stacking_limits and is narrowed once per bottom
// device by disk_stack_limits through blk_stack_limits. The backing device holds page counts
// derived from max_sectors and io_opt, which must be refreshed when those change.
constinit unsigned long blk_max_low_pfn;
constinit unsigned long blk_max_pfn;

namespace {

// Zero means "no limit" here, so it never beats a real one: 0 and 255 give 255, 128 and 255 give
// 128, and two zeros stay zero.
template <typename T> T min_not_zero(T a, T b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return min(a, b);
}

constexpr unsigned page_sectors = PAGE_SIZE >> 9;
constexpr unsigned soft_max_sectors = 2560;

} // namespace

void blk_set_default_limits(blk_limits *lim)
{
    lim->bounce_limit_pfn = 0xffffffffu;
    lim->segment_boundary_mask = 0xffffffffu;
    lim->virt_boundary_mask = 0;
    lim->max_hw_sectors = 255;
    lim->max_device_sectors = 0;
    lim->chunk_sectors = 0;
    lim->max_sectors = 255;
    lim->max_segment_size = 65536;
    lim->physical_block_size = 512;
    lim->logical_block_size = 512;
    lim->alignment_offset = 0;
    lim->io_min = 512;
    lim->io_opt = 0;
    lim->max_discard_sectors = 0;
    lim->max_hw_discard_sectors = 0;
    lim->max_write_same_sectors = 0;
    lim->max_write_zeroes_sectors = 0;
    lim->max_zone_append_sectors = 0;
    lim->discard_granularity = 0;
    lim->discard_alignment = 0;
    lim->zone_write_granularity = 0;
    lim->max_segments = 128;
    lim->max_integrity_segments = 0;
    lim->max_discard_segments = 1;
    lim->misaligned = 0;
    lim->discard_misaligned = 0;
    lim->zoned = blk_zoned_none;
}

// Starts a top device wide open so that folding in bottom devices can narrow it. Write-same,
// write-zeroes and zone-append have to start at the maximum because blk_stack_limits merges them
// with plain min, where a starting 0 would win for good. Discard sectors can stay 0, as they are
// merged with min_not_zero.
void blk_set_stacking_limits(blk_limits *lim)
{
    blk_set_default_limits(lim);
    lim->max_hw_sectors = 0xffffffffu;
    lim->max_device_sectors = 0xffffffffu;
    lim->max_sectors = 0xffffffffu;
    lim->max_segment_size = 0xffffffffu;
    lim->max_write_same_sectors = 0xffffffffu;
    lim->max_write_zeroes_sectors = 0xffffffffu;
    lim->max_zone_append_sectors = 0xffffffffu;
    lim->max_segments = 65535;
    lim->max_discard_segments = 65535;
}

void blk_queue_rq_timeout(request_queue *q, unsigned timeout) { q->request_timeout = timeout; }

// Turns the highest address the device reaches into a page frame number: with 4 KiB pages,
// 0xffffff becomes frame 0xfff. A frame below blk_max_low_pfn means part of low memory is out of
// reach, so copy pages are then asked for with GFP_DMA.
void blk_queue_bounce_limit(request_queue *q, u64 max_addr)
{
    unsigned long pfn = (unsigned long)(max_addr >> PAGE_SHIFT);
    q->copy_page_gfp = GFP_NOIO;
    if (pfn < blk_max_low_pfn)
        q->copy_page_gfp |= GFP_DMA;
    q->limits.bounce_limit_pfn = (u32)pfn;
}

// With 4 KiB pages, 8192 sectors and no device limit give max_hw_sectors 8192, max_sectors 2560
// and io_limit_pages 320.
void blk_queue_max_hw_sectors(request_queue *q, unsigned max_hw_sectors)
{
    blk_limits *l = &q->limits;
    if ((u64)max_hw_sectors << 9 < PAGE_SIZE) {
        max_hw_sectors = page_sectors;
        printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_hw_sectors", (int)max_hw_sectors);
    }
    l->max_hw_sectors = max_hw_sectors;
    // The device's own limit counts here only if it was set before this call; 0 leaves the
    // hardware limit to decide.
    unsigned max_sectors = min_not_zero(max_hw_sectors, l->max_device_sectors);
    l->max_sectors = min(max_sectors, soft_max_sectors);
    if (q->backing_dev)
        q->backing_dev->io_limit_pages = l->max_sectors >> (PAGE_SHIFT - 9);
}

void blk_queue_chunk_sectors(request_queue *q, unsigned chunk_sectors) { q->limits.chunk_sectors = chunk_sectors; }

void blk_queue_max_discard_sectors(request_queue *q, unsigned max_discard_sectors)
{
    q->limits.max_hw_discard_sectors = max_discard_sectors;
    q->limits.max_discard_sectors = max_discard_sectors;
}

void blk_queue_max_write_same_sectors(request_queue *q, unsigned max_sectors)
{
    q->limits.max_write_same_sectors = max_sectors;
}

void blk_queue_max_write_zeroes_sectors(request_queue *q, unsigned max_sectors)
{
    q->limits.max_write_zeroes_sectors = max_sectors;
}

void blk_queue_max_zone_append_sectors(request_queue *, unsigned) { WARN_ON_ONCE(true); }

void blk_queue_max_segments(request_queue *q, unsigned short max_segments)
{
    if (!max_segments) {
        max_segments = 1;
        printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_segments", (int)max_segments);
    }
    q->limits.max_segments = max_segments;
}

void blk_queue_max_discard_segments(request_queue *q, unsigned short max_segments)
{
    q->limits.max_discard_segments = max_segments;
}

void blk_queue_max_segment_size(request_queue *q, unsigned max_size)
{
    if (max_size < PAGE_SIZE) {
        max_size = PAGE_SIZE;
        printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_segment_size", (int)max_size);
    }
    // A virtual boundary goes with an unlimited segment size, which blk_queue_virt_boundary sets.
    // Setting a size afterwards is warned about but still takes effect.
    WARN_ON_ONCE(q->limits.virt_boundary_mask);
    q->limits.max_segment_size = max_size;
}

// The mask is the boundary size minus one: 0xffff keeps a segment from crossing a 64 KiB line.
// Anything tighter than a page is widened to one.
void blk_queue_segment_boundary(request_queue *q, unsigned long mask)
{
    if (mask < PAGE_SIZE - 1) {
        mask = PAGE_SIZE - 1;
        printk(KERN_INFO "%s: set to minimum %lx\n", "blk_queue_segment_boundary", mask);
    }
    q->limits.segment_boundary_mask = (u32)mask;
}

void blk_queue_virt_boundary(request_queue *q, unsigned long mask)
{
    q->limits.virt_boundary_mask = (u32)mask;
    if (mask)
        q->limits.max_segment_size = 0xffffffffu;
}

// More than a query: on true the queue has taken on the device's merge boundary, which also lifts
// max_segment_size. On false the limits are untouched.
bool blk_queue_can_use_dma_map_merging(request_queue *q, device *dev)
{
    unsigned long boundary = dma_get_merge_boundary(dev);
    if (!boundary)
        return false;
    blk_queue_virt_boundary(q, boundary);
    return true;
}

// Dependent limits are only raised. From the 512 defaults, 4096 makes all three 4096; going back
// to 512 leaves physical_block_size and io_min at 4096.
void blk_queue_logical_block_size(request_queue *q, unsigned size)
{
    blk_limits *l = &q->limits;
    l->logical_block_size = size;
    if (l->physical_block_size < size)
        l->physical_block_size = size;
    if (l->io_min < l->physical_block_size)
        l->io_min = l->physical_block_size;
}

void blk_queue_physical_block_size(request_queue *q, unsigned size)
{
    blk_limits *l = &q->limits;
    l->physical_block_size = max(size, l->logical_block_size);
    if (l->io_min < l->physical_block_size)
        l->io_min = l->physical_block_size;
}

void blk_queue_zone_write_granularity(request_queue *, unsigned) { WARN_ON_ONCE(true); }

void blk_queue_alignment_offset(request_queue *q, unsigned offset)
{
    // Keeps the offset inside one physical block, whose size must be a power of two: 7168 with
    // 4096-byte blocks becomes 3072.
    q->limits.alignment_offset = offset & (q->limits.physical_block_size - 1);
    q->limits.misaligned = 0;
}

void blk_limits_io_min(blk_limits *lim, unsigned min_size)
{
    lim->io_min = max(min_size, max(lim->logical_block_size, lim->physical_block_size));
}

void blk_queue_io_min(request_queue *q, unsigned min_size) { blk_limits_io_min(&q->limits, min_size); }

void blk_limits_io_opt(blk_limits *lim, unsigned opt) { lim->io_opt = opt; }

void blk_queue_io_opt(request_queue *q, unsigned opt)
{
    q->limits.io_opt = opt;
    // Readahead spans two optimal requests but never less than the default: with 4 KiB pages, an
    // opt of 1 MiB asks for 512 pages.
    if (q->backing_dev)
        q->backing_dev->readahead_pages = max(2ul * opt / PAGE_SIZE, (unsigned long)BDI_DEFAULT_READAHEAD_PAGES);
}

void blk_queue_update_readahead(request_queue *q)
{
    if (!q->backing_dev)
        return;
    q->backing_dev->readahead_pages = max(2ul * q->limits.io_opt / PAGE_SIZE, (unsigned long)BDI_DEFAULT_READAHEAD_PAGES);
    q->backing_dev->io_limit_pages = q->limits.max_sectors >> (PAGE_SHIFT - 9);
}

void blk_queue_dma_alignment(request_queue *q, int mask) { q->dma_align_mask = (unsigned)mask; }

void blk_queue_update_dma_alignment(request_queue *q, int mask)
{
    BUG_ON(mask > (int)PAGE_SIZE);
    // The mask only grows, so several callers can state their needs and the strictest holds: 511
    // followed by 3 stays 511.
    if ((unsigned)mask > q->dma_align_mask)
        q->dma_align_mask = (unsigned)mask;
}

void blk_queue_update_dma_pad(request_queue *q, unsigned mask)
{
    if (mask > q->dma_padding_mask)
        q->dma_padding_mask = mask;
}

void blk_queue_required_elevator_features(request_queue *q, unsigned features)
{
    q->required_elevator_features = features;
}

void blk_queue_write_cache(request_queue *q, bool wc, bool fua)
{
    if (wc)
        blk_queue_flag_set(qflag_write_cache, q);
    else
        blk_queue_flag_clear(qflag_write_cache, q);
    if (fua)
        blk_queue_flag_set(qflag_fua, q);
    else
        blk_queue_flag_clear(qflag_fua, q);
}

void blk_set_queue_depth(request_queue *q, unsigned depth)
{
    // Stored before the hooks run, so a policy that reads it sees the new depth.
    q->device_depth = depth;
    if (q->qos_chain)
        rq_qos_queue_depth_changed(q);
}

void blk_queue_set_zoned(gendisk *disk, blk_zoned_model model)
{
    request_queue *q = disk->queue;
    switch (model) {
    case blk_zoned_host_managed:
        WARN_ON_ONCE(true);
        q->limits.zoned = blk_zoned_host_managed;
        blk_queue_zone_write_granularity(q, q->limits.logical_block_size);
        break;
    default:
        q->limits.zoned = blk_zoned_none;
        break;
    }
}

// Narrows t by b, whose data begins at sector start. A result of -1 reports misalignment, but the
// merge is still carried out in full. A misaligned mark inherited from b does not by itself give
// -1.
int blk_stack_limits(blk_limits *t, blk_limits *b, u64 start)
{
    int ret = 0;
    t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
    t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
    t->max_device_sectors = min_not_zero(t->max_device_sectors, b->max_device_sectors);
    t->max_write_same_sectors = min(t->max_write_same_sectors, b->max_write_same_sectors);
    t->max_write_zeroes_sectors = min(t->max_write_zeroes_sectors, b->max_write_zeroes_sectors);
    t->max_zone_append_sectors = min(t->max_zone_append_sectors, b->max_zone_append_sectors);
    t->bounce_limit_pfn = min_not_zero(t->bounce_limit_pfn, b->bounce_limit_pfn);
    t->segment_boundary_mask = min_not_zero(t->segment_boundary_mask, b->segment_boundary_mask);
    t->virt_boundary_mask = min_not_zero(t->virt_boundary_mask, b->virt_boundary_mask);
    t->max_segments = min_not_zero(t->max_segments, b->max_segments);
    t->max_discard_segments = min_not_zero(t->max_discard_segments, b->max_discard_segments);
    t->max_integrity_segments = min_not_zero(t->max_integrity_segments, b->max_integrity_segments);
    t->max_segment_size = min_not_zero(t->max_segment_size, b->max_segment_size);
    t->misaligned |= b->misaligned;

    // Finds how far past start b's next aligned byte lies, in units of bg. For start 63, bg 4096
    // and no offset in b, r is 63 % 8 = 7 and alignment is (4096 - 3584) % 4096 = 512. This must
    // come before the block sizes are merged, because the check below compares t's old ones.
    const u32 bg = max(b->physical_block_size, b->io_min);
    const u32 r = (u32)(start % (bg >> 9));
    const u32 alignment = (bg + b->alignment_offset - r * 512) % bg;
    if (t->alignment_offset != alignment) {
        u32 top = max(t->physical_block_size, t->io_min) + t->alignment_offset;
        u32 bottom = bg + alignment;
        // The larger has to be a multiple of the smaller. A top of 4096 against a bottom of 4608
        // leaves 512 and is misaligned; a top of 512 divides 4608 evenly and passes.
        if (max(top, bottom) % min(top, bottom)) {
            t->misaligned = 1;
            ret = -1;
        }
    }
    t->logical_block_size = max(t->logical_block_size, b->logical_block_size);
    t->physical_block_size = max(t->physical_block_size, b->physical_block_size);
    t->io_min = max(t->io_min, b->io_min);
    // A common multiple suits both devices: 64 KiB and 96 KiB give 192 KiB, and a 0 gives way to
    // the other side.
    t->io_opt = (u32)lcm_not_zero(t->io_opt, b->io_opt);
    // A common divisor respects the chunk borders of both: 256 and 384 sectors give 128, and a top
    // of 0 takes the bottom's value.
    if (b->chunk_sectors)
        t->chunk_sectors = (u32)gcd(t->chunk_sectors, b->chunk_sectors);
    // The masks in these four checks rely on power-of-two block sizes. A physical block or io_min
    // that does not fit falls back to the smaller block size; io_opt and chunk_sectors are dropped
    // to 0.
    if (t->physical_block_size & (t->logical_block_size - 1)) {
        t->physical_block_size = t->logical_block_size;
        t->misaligned = 1;
        ret = -1;
    }
    if (t->io_min & (t->physical_block_size - 1)) {
        t->io_min = t->physical_block_size;
        t->misaligned = 1;
        ret = -1;
    }
    if (t->io_opt & (t->physical_block_size - 1)) {
        t->io_opt = 0;
        t->misaligned = 1;
        ret = -1;
    }
    if ((t->chunk_sectors << 9) & (t->physical_block_size - 1)) {
        t->chunk_sectors = 0;
        t->misaligned = 1;
        ret = -1;
    }
    t->partial_stripes_expensive = max(t->partial_stripes_expensive, b->partial_stripes_expensive);
    t->alignment_offset = (u32)(lcm_not_zero(t->alignment_offset, alignment) % max(t->physical_block_size, t->io_min));
    if (t->alignment_offset & (t->logical_block_size - 1)) {
        t->misaligned = 1;
        ret = -1;
    }
    // Cuts the sector limits to whole logical blocks, but not below a page: with 4096-byte blocks,
    // 255 becomes 255 / 8 * 8 = 248.
    const u32 lbs_sectors = t->logical_block_size >> 9;
    auto round = [lbs_sectors](u32 v) { return max(v / lbs_sectors * lbs_sectors, page_sectors); };
    t->max_sectors = round(t->max_sectors);
    t->max_hw_sectors = round(t->max_hw_sectors);
    t->max_device_sectors = round(t->max_device_sectors);

    if (b->discard_granularity) {
        u32 dalign = 0;
        const u32 g = b->discard_granularity >> 9;
        // The same sum for discards, skipped when g is 0 since it is the divisor. A granularity of
        // 2048 sectors, start 63 and no offset give 1985 sectors, or 1016320 bytes. A mismatch
        // sets discard_misaligned and leaves the result alone.
        if (b->max_discard_sectors && g) {
            u32 rem = (u32)(start % g);
            dalign = ((g + (b->discard_alignment >> 9) - rem) % g) << 9;
        }
        if (t->discard_granularity && t->discard_alignment != dalign) {
            u32 top = t->discard_granularity + t->discard_alignment;
            u32 bottom = b->discard_granularity + dalign;
            if (max(top, bottom) % min(top, bottom))
                t->discard_misaligned = 1;
        }
        t->max_discard_sectors = min_not_zero(t->max_discard_sectors, b->max_discard_sectors);
        t->max_hw_discard_sectors = min_not_zero(t->max_hw_discard_sectors, b->max_hw_discard_sectors);
        t->discard_granularity = max(t->discard_granularity, b->discard_granularity);
        t->discard_alignment = (u32)(lcm_not_zero(t->discard_alignment, dalign) % t->discard_granularity);
    }
    t->zone_write_granularity = max(t->zone_write_granularity, b->zone_write_granularity);
    t->zoned = max(t->zoned, b->zoned);
    // Without a zoned device in the stack, the all-ones zone-append limit from
    // blk_set_stacking_limits ends here as 0.
    if (t->zoned == blk_zoned_none) {
        t->zone_write_granularity = 0;
        t->max_zone_append_sectors = 0;
    }
    return ret;
}

void disk_stack_limits(gendisk *disk, block_device *bdev, u64 offset)
{
    request_queue *t = disk->queue;
    u64 start = (bdev->bd_part ? bdev->bd_part->start_sect : 0) + (offset >> 9);
    // Misalignment is only logged: the caller is not told, and the merged limits stay in place.
    if (blk_stack_limits(&t->limits, &bdev_get_queue(bdev)->limits, start) < 0) {
        char top[disk_name_len], bottom[disk_name_len];
        printk(KERN_NOTICE "%s: Warning: Device %s is misaligned\n", disk_part_name(disk, 0, top),
               bdevname(bdev, bottom));
    }
    blk_queue_update_readahead(t);
}

int blk_pfn_limits_init()
{
    // The number of the last low page, not a count, hence the minus one. blk_queue_bounce_limit
    // compares against it.
    blk_max_low_pfn = PFN_DOWN(__pa(high_memory)) - 1;
    blk_max_pfn = max_mapnr - 1;
    return 0;
}
subsys_startup_call(blk_pfn_limits_init);

// The generic NAND device: positions, the block-status queries and the MTD
// erase and bad-block helpers any NAND technology can use.
#include <morvu/mtd/nand.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/bitops.h>

namespace {

// Describes a NAND device by its memory layout and offers the MTD-level operations on top of it.
// An offset is split into a position, the position is checked against the block-status table or
// the driver's isbad hook, and the driver's erase or markbad hook does the work. The table acts as
// a cache that nanddev_isbad fills on first use. nanddev_init must run first, since it checks the
// hooks and layout that the other functions use unchecked.
u32 bits_of(u32 v) { return v ? (u32)fls(v) : 0; }

// Next block in position order; false when the device ends.
void next_block(const nand_generic_device *dev, nand_position *pos)
{
    // A range walk may start inside a block; from the second block on it is aligned to page 0.
    pos->page = 0;
    if (pos->block + 1 < dev->memorg.blocks_per_lun) {
        pos->block++;
        pos->plane = pos->block % dev->memorg.planes_per_lun;
        return;
    }
    pos->block = pos->plane = 0;
    if (pos->lun + 1 < dev->memorg.luns_per_target) {
        pos->lun++;
        return;
    }
    pos->lun = 0;
    // May step past the last target, which ends a walk because pos_cmp then puts the position
    // after any position in the device.
    pos->target++;
}

void next_lun(const nand_generic_device *dev, nand_position *pos)
{
    pos->block = pos->plane = pos->page = 0;
    if (pos->lun + 1 < dev->memorg.luns_per_target) {
        pos->lun++;
        return;
    }
    pos->lun = 0;
    pos->target++;
}

// Compares from the most significant part down, which gives the same order as the byte offsets.
// The plane is left out because it follows from the block number.
int pos_cmp(const nand_position *a, const nand_position *b)
{
    if (a->target != b->target)
        return a->target < b->target ? -1 : 1;
    if (a->lun != b->lun)
        return a->lun < b->lun ? -1 : 1;
    if (a->block != b->block)
        return a->block < b->block ? -1 : 1;
    if (a->page != b->page)
        return a->page < b->page ? -1 : 1;
    return 0;
}

} // namespace

int nanddev_init(nand_generic_device *dev, const nand_generic_ops *ops, module *owner)
{
    // All three hooks are required here so that later calls can use them without a check.
    if (!dev || !ops || !ops->erase || !ops->markbad || !ops->isbad)
        return -EINVAL;
    const nand_mem_layout &m = dev->memorg;
    if (!m.bits_per_cell || !m.page_size || !m.pages_per_block || !m.blocks_per_lun || !m.planes_per_lun ||
        !m.luns_per_target || !m.target_count)
        return -EINVAL;
    // Counts the bits needed for the highest index: 64 pages give 63, so 6 bits, and a single page
    // gives 0.
    dev->block_shift = bits_of(m.pages_per_block - 1);
    dev->lun_shift = dev->block_shift + bits_of(m.blocks_per_lun - 1);
    dev->ops = ops;
    mtd_device *mtd = &dev->mtd;
    mtd->type = m.bits_per_cell == 1 ? mtd_type_nand : mtd_type_mlc_nand;
    mtd->flags = mtd_flag_writable;
    mtd->erasesize = m.page_size * m.pages_per_block;
    mtd->writesize = m.page_size;
    mtd->write_buffer_size = m.page_size;
    mtd->oobsize = m.oob_size;
    mtd->size = nanddev_target_size(dev) * m.target_count;
    mtd->owner_module = owner;
    // The table is allocated last, so its failure leaves nothing else to undo.
    return nanddev_bbt_init(dev);
}

void nanddev_cleanup(nand_generic_device *dev)
{
    if (dev->status_table)
        nanddev_bbt_cleanup(dev);
}

bool nanddev_isbad(nand_generic_device *dev, const nand_position *pos)
{
    if (!dev->status_table)
        return dev->ops->isbad(dev, pos);
    const u32 entry = nanddev_bbt_pos_to_entry(dev, pos);
    int status = nanddev_bbt_get_block_status(dev, entry);
    if (status < 0)
        return false;
    // The first query asks the driver and stores the answer, so later queries for the block cost
    // no flash access.
    if (status == NAND_BBT_BLOCK_STATUS_UNKNOWN) {
        status = dev->ops->isbad(dev, pos) ? NAND_BBT_BLOCK_FACTORY_BAD : NAND_BBT_BLOCK_GOOD;
        (void)nanddev_bbt_set_block_status(dev, entry, status);
    }
    return status == NAND_BBT_BLOCK_WORN || status == NAND_BBT_BLOCK_FACTORY_BAD;
}

bool nanddev_isreserved(nand_generic_device *dev, const nand_position *pos)
{
    // Reserved blocks are known from the table alone; without one, no block counts as reserved.
    if (!dev->status_table)
        return false;
    return nanddev_bbt_get_block_status(dev, nanddev_bbt_pos_to_entry(dev, pos)) == NAND_BBT_BLOCK_RESERVED;
}

u64 nanddev_position_to_offset(const nand_generic_device *dev, const nand_position *pos)
{
    const nand_mem_layout &m = dev->memorg;
    // The u64 casts keep large devices from wrapping at 32 bits. With 2048-byte pages and 64 pages
    // per block, block 1 page 2 is page 66, at offset 135168.
    const u64 page = pos->page + (u64)m.pages_per_block *
                                     (pos->block + (u64)m.blocks_per_lun *
                                                       (pos->lun + (u64)m.luns_per_target * pos->target));
    return page * m.page_size;
}

// Peels off the parts from the smallest up, the reverse of nanddev_position_to_offset, and returns
// the byte within the page. In that geometry 135178 gives page 2 of block 1 and returns 10.
u32 nanddev_offset_to_position(const nand_generic_device *dev, u64 offset, nand_position *pos)
{
    const nand_mem_layout &m = dev->memorg;
    u32 rem;
    offset = div_u64_rem32(offset, m.page_size, &rem);
    const u32 in_page = rem;
    offset = div_u64_rem32(offset, m.pages_per_block, &rem);
    pos->page = rem;
    offset = div_u64_rem32(offset, m.blocks_per_lun, &rem);
    pos->block = rem;
    pos->plane = rem % m.planes_per_lun;
    offset = div_u64_rem32(offset, m.luns_per_target, &rem);
    pos->lun = rem;
    pos->target = (u32)offset;
    return in_page;
}

int nanddev_erase(nand_generic_device *dev, const nand_position *pos)
{
    if (nanddev_isbad(dev, pos) || nanddev_isreserved(dev, pos)) {
        pr_warn("attempt to erase a bad/reserved block @%llx\n",
                (unsigned long long)nanddev_position_to_offset(dev, pos));
        return -EIO;
    }
    return dev->ops->erase(dev, pos);
}

int nanddev_markbad(nand_generic_device *dev, const nand_position *pos)
{
    // A block already known as bad is neither marked nor counted again.
    if (nanddev_isbad(dev, pos))
        return 0;
    int ret = dev->ops->markbad(dev, pos);
    if (ret)
        pr_warn("failed to write BBM to block @%llx (err = %d)\n",
                (unsigned long long)nanddev_position_to_offset(dev, pos), ret);
    // Runs even when the marker could not be written, so the block is still avoided while the
    // table lives; ret then carries the table's result instead.
    if (dev->status_table) {
        ret = nanddev_bbt_set_block_status(dev, nanddev_bbt_pos_to_entry(dev, pos), NAND_BBT_BLOCK_WORN);
        if (ret)
            return ret;
        ret = nanddev_bbt_update(dev);
    }
    if (!ret)
        dev->mtd.ecc_counters.bad_blocks++;
    return ret;
}

int nanddev_mtd_erase(mtd_device *mtd, mtd_erase_request *req)
{
    nand_generic_device *dev = mtd_to_nanddev(mtd);
    nand_position pos, last;
    nanddev_offset_to_position(dev, req->start, &pos);
    // The last byte is inclusive: with 128 KiB blocks, erasing 256 KiB from 0 ends in block 1, so
    // block 2 is not touched.
    nanddev_offset_to_position(dev, req->start + req->length - 1, &last);
    while (pos_cmp(&pos, &last) <= 0) {
        const int ret = nanddev_erase(dev, &pos);
        if (ret) {
            // Tells the caller where the erase stopped; the blocks before it are already erased.
            req->failed_at = nanddev_position_to_offset(dev, &pos);
            return ret;
        }
        next_block(dev, &pos);
    }
    return 0;
}

int nanddev_mtd_max_bad_blocks(mtd_device *mtd, loff_t offs, size_t len)
{
    nand_generic_device *dev = mtd_to_nanddev(mtd);
    if (!dev->memorg.max_bad_per_lun)
        return -ENOTSUPP;
    nand_position pos, end;
    nanddev_offset_to_position(dev, (u64)offs, &pos);
    // The end is exclusive, so a range that stops on a LUN boundary does not count the next LUN. A
    // LUN covered in part adds its full allowance.
    nanddev_offset_to_position(dev, (u64)offs + len, &end);
    int n = 0;
    for (; pos_cmp(&pos, &end) < 0; next_lun(dev, &pos))
        n += (int)dev->memorg.max_bad_per_lun;
    return n;
}

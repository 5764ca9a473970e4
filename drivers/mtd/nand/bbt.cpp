// The generic NAND device's in-memory block-status table: three bits per
// block, packed from the low bit of word 0, entries free to straddle words.
#include <morvu/mtd/nand.h>
#include <morvu/slab.h>

namespace {

// Keeps a status for each block in a zeroed array of 32-bit words that lives in memory only.
// Callers turn a position into an entry number, then get or set its three bits; both calls refuse
// an entry past the last block with -ERANGE. nanddev_bbt_init must have succeeded before either is
// used.
constexpr u32 bits_per_entry = 3;

u32 entry_count(const nand_generic_device *dev) { return nanddev_blocks_total(dev); }

} // namespace

int nanddev_bbt_init(nand_generic_device *dev)
{
    // Rounds up to whole words: 100 blocks need 300 bits, so 10 words.
    const u32 words = (entry_count(dev) * bits_per_entry + 31) / 32;
    dev->status_table = static_cast<u32 *>(kzalloc(words * sizeof(u32), GFP_KERNEL));
    return dev->status_table ? 0 : -ENOMEM;
}

void nanddev_bbt_cleanup(nand_generic_device *dev)
{
    kfree(dev->status_table);
    dev->status_table = nullptr;
}

u32 nanddev_bbt_pos_to_entry(const nand_generic_device *dev, const nand_position *pos)
{
    return pos->block + dev->memorg.blocks_per_lun * (pos->lun + pos->target * dev->memorg.luns_per_target);
}

int nanddev_bbt_get_block_status(const nand_generic_device *dev, u32 entry)
{
    if (entry >= entry_count(dev))
        return -ERANGE;
    const u32 bit = entry * bits_per_entry;
    const u32 *w = dev->status_table + bit / 32;
    u32 v = w[0] >> (bit % 32);
    // Entry 10 starts at bit 30: two bits come from this word and the third from bit 0 of the
    // next.
    if (bit % 32 + bits_per_entry > 32)
        v |= w[1] << (32 - bit % 32);
    return (int)(v & 7);
}

int nanddev_bbt_set_block_status(nand_generic_device *dev, u32 entry, int status)
{
    if (entry >= entry_count(dev))
        return -ERANGE;
    const u32 bit = entry * bits_per_entry;
    u32 *w = dev->status_table + bit / 32;
    const u32 s = (u32)status & 7, sh = bit % 32;
    w[0] = (w[0] & ~(7u << sh)) | (s << sh);
    if (sh + bits_per_entry > 32) {
        const u32 hi = 32 - sh;
        // For entry 10 hi is 2, so the mask 7 >> 2 touches bit 0 alone and the neighbours keep
        // their status.
        w[1] = (w[1] & ~(7u >> hi)) | (s >> hi);
    }
    return 0;
}

int nanddev_bbt_update(nand_generic_device *) { return 0; }

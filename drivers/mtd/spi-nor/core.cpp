// SPI-NOR core: block-protection arithmetic of status register 1 and the
// splitting of erases over a non-uniform layout. The commands that carry
// them out need the SPI bus and live with it.
#include <morvu/mtd/spi-nor.h>
#include <morvu/bitops.h>
#include <morvu/errno.h>
#include <morvu/slab.h>

u8 spi_nor_sr_bp_bits(const spi_nor_device *nor)
{
    if (nor->flags & spi_nor_opt_has_sr_bp3_bit6)
        return spi_nor_sr_bp_mask_bp3_bit6;
    if (nor->flags & spi_nor_opt_has_4bit_bp)
        return spi_nor_sr_bp_mask_4bit;
    return spi_nor_sr_bp_mask;
}

u8 spi_nor_sr_tb_bit(const spi_nor_device *nor)
{
    return (nor->flags & spi_nor_opt_has_sr_tb_bit6) ? spi_nor_sr_tb_bit6 : spi_nor_sr_tb_bit5;
}

static int floor_log2(u64 v) { return 63 - __builtin_clzll(v); }

u64 spi_nor_sr_min_protect_len(const spi_nor_device *nor)
{
    const int slots = (1 << hweight32(spi_nor_sr_bp_bits(nor))) - 2;
    const int needed = nor->part->n_sectors ? floor_log2(nor->part->n_sectors) : 0;
    const u64 sector = nor->part->sector_size;
    return needed > slots ? sector << (needed - slots) : sector;
}

void spi_nor_sr_protected_range(const spi_nor_device *nor, u8 sr, loff_t *ofs, u64 *len)
{
    u32 bp;
    if ((nor->flags & spi_nor_opt_has_sr_bp3_bit6) && (sr & 0x40))
        bp = ((sr >> 2) & 7) | 8;
    else
        bp = (sr & spi_nor_sr_bp_bits(nor)) >> 2;
    if (!bp) {
        *ofs = 0;
        *len = 0;
        return;
    }
    const u64 size = nor->params->size;
    const u64 want = spi_nor_sr_min_protect_len(nor) << (bp - 1);
    *len = want < size ? want : size;
    if ((nor->flags & spi_nor_opt_has_sr_tb) && (sr & spi_nor_sr_tb_bit(nor)))
        *ofs = 0;
    else
        *ofs = loff_t(size - *len);
}

bool spi_nor_sr_range_locked(const spi_nor_device *nor, u8 sr, loff_t ofs, u64 len)
{
    if (!len)
        return true;
    loff_t lock_ofs;
    u64 lock_len;
    spi_nor_sr_protected_range(nor, sr, &lock_ofs, &lock_len);
    return ofs >= lock_ofs && u64(ofs) + len <= u64(lock_ofs) + lock_len;
}

bool spi_nor_sr_range_unlocked(const spi_nor_device *nor, u8 sr, loff_t ofs, u64 len)
{
    loff_t lock_ofs;
    u64 lock_len;
    spi_nor_sr_protected_range(nor, sr, &lock_ofs, &lock_len);
    return u64(ofs) >= u64(lock_ofs) + lock_len || u64(ofs) + len <= u64(lock_ofs);
}

// The BP field value protecting lock_len bytes (0 < lock_len < size).
static int bp_value(const spi_nor_device *nor, u64 lock_len, u8 *val)
{
    const int pow = floor_log2(lock_len) - floor_log2(spi_nor_sr_min_protect_len(nor)) + 1;
    if (pow < 0 || pow > 15)
        return -EINVAL;
    u32 v = u32(pow) << 2;
    if ((nor->flags & spi_nor_opt_has_sr_bp3_bit6) && (v & 0x20))
        v = (v & ~0x20u) | 0x40;
    if (v & ~u32(spi_nor_sr_bp_bits(nor)))
        return -EINVAL;
    *val = u8(v);
    return 0;
}

int spi_nor_sr_lock_value(const spi_nor_device *nor, u8 old, loff_t ofs, u64 len, u8 *sr_new)
{
    const u64 size = nor->params->size;
    const u8 mask = spi_nor_sr_bp_bits(nor), tb = spi_nor_sr_tb_bit(nor);
    *sr_new = old;
    if (spi_nor_sr_range_locked(nor, old, ofs, len))
        return 0;
    const bool can_be_bottom = (nor->flags & spi_nor_opt_has_sr_tb) && spi_nor_sr_range_locked(nor, old, 0, u64(ofs));
    const bool can_be_top = spi_nor_sr_range_locked(nor, old, loff_t(u64(ofs) + len), size - (u64(ofs) + len));
    if (!can_be_bottom && !can_be_top)
        return -EINVAL;
    const bool top = can_be_top;
    const u64 lock_len = top ? size - u64(ofs) : u64(ofs) + len;
    u8 val = mask;
    if (lock_len != size) {
        const int err = bp_value(nor, lock_len, &val);
        if (err)
            return err;
        if (!(val & mask))
            return -EINVAL;
    }
    u8 v = u8((old & ~(mask | tb)) | val | spi_nor_sr_srwd);
    if (!top)
        v |= tb;
    // A length the bits round down to would leave part of the range
    // open: refuse rather than report it locked.
    if (!spi_nor_sr_range_locked(nor, v, ofs, len))
        return -EINVAL;
    if (v == old)
        return 0;
    // Only ever widen the protected range.
    if ((v & mask) < (old & mask))
        return -EINVAL;
    *sr_new = v;
    return 0;
}

int spi_nor_sr_unlock_value(const spi_nor_device *nor, u8 old, loff_t ofs, u64 len, u8 *sr_new)
{
    const u64 size = nor->params->size;
    const u8 mask = spi_nor_sr_bp_bits(nor), tb = spi_nor_sr_tb_bit(nor);
    *sr_new = old;
    if (spi_nor_sr_range_unlocked(nor, old, ofs, len))
        return 0;
    const bool can_be_top = spi_nor_sr_range_unlocked(nor, old, 0, u64(ofs));
    const bool can_be_bottom = (nor->flags & spi_nor_opt_has_sr_tb) &&
                               spi_nor_sr_range_unlocked(nor, old, loff_t(u64(ofs) + len), size - (u64(ofs) + len));
    if (!can_be_bottom && !can_be_top)
        return -EINVAL;
    const bool top = can_be_top;
    const u64 lock_len = top ? size - (u64(ofs) + len) : u64(ofs);
    u8 val = 0;
    if (lock_len) {
        const int err = bp_value(nor, lock_len, &val);
        if (err)
            return err;
    }
    u8 v = u8((old & ~(mask | tb)) | val);
    if (!lock_len)
        v &= u8(~spi_nor_sr_srwd);
    if (!top)
        v |= tb;
    if (v == old)
        return 0;
    // Only ever narrow the protected range.
    if ((v & mask) > (old & mask))
        return -EINVAL;
    *sr_new = v;
    return 0;
}

void spi_nor_free_erase_cmds(list_head *cmds)
{
    while (!list_empty(cmds)) {
        auto *cmd = list_first_entry(cmds, spi_nor_erase_cmd, list);
        list_del(&cmd->list);
        kfree(cmd);
    }
}

static u64 zone_start(const spi_nor_erase_zone *z) { return z->offset & ~spi_nor_zone_flags_mask; }

static const spi_nor_erase_kind *best_kind(const spi_nor_erase_layout *layout, const spi_nor_erase_zone *z,
                                           u64 addr, u64 len)
{
    const u64 mask = z->offset & spi_nor_zone_kind_mask;
    for (int i = int(spi_nor_erase_kinds) - 1; i >= 0; i--) {
        const spi_nor_erase_kind *k = &layout->kinds[i];
        if (!(mask & (1u << i)) || !k->size)
            continue;
        if ((z->offset & spi_nor_zone_overlaid) && z->size <= len)
            return k;
        if (k->size <= len && !(addr & k->size_mask))
            return k;
    }
    return nullptr;
}

int spi_nor_plan_erase(const spi_nor_erase_layout *layout, u64 addr, u64 len, list_head *cmds)
{
    INIT_LIST_HEAD(cmds);
    const spi_nor_erase_zone *z = layout->zones;
    while (!(addr >= zone_start(z) && addr < zone_start(z) + z->size)) {
        if (z->offset & spi_nor_zone_last)
            return -EINVAL;
        z++;
    }
    const spi_nor_erase_kind *prev = nullptr;
    spi_nor_erase_cmd *cmd = nullptr;
    int err = 0;
    while (len) {
        const spi_nor_erase_kind *k = best_kind(layout, z, addr, len);
        if (!k) {
            err = -EINVAL;
            break;
        }
        const bool overlaid = z->offset & spi_nor_zone_overlaid;
        const u64 size = overlaid ? z->size : k->size;
        if (size > 0xFFFFFFFFu) {
            err = -EINVAL;
            break;
        }
        if (!cmd || k != prev || size != cmd->size || overlaid) {
            cmd = static_cast<spi_nor_erase_cmd *>(kzalloc(sizeof(*cmd), GFP_KERNEL));
            if (!cmd) {
                err = -ENOMEM;
                break;
            }
            cmd->count = 1;
            cmd->opcode = k->opcode;
            cmd->size = u32(size);
            list_add_tail(&cmd->list, cmds);
        } else {
            cmd->count++;
        }
        prev = k;
        // An overlaid zone is erased whole; never past what was asked.
        if (size > len) {
            err = -EINVAL;
            break;
        }
        addr += size;
        len -= size;
        if (len && addr >= zone_start(z) + z->size) {
            if (z->offset & spi_nor_zone_last) {
                err = -EINVAL;
                break;
            }
            z++;
        }
    }
    if (err)
        spi_nor_free_erase_cmds(cmds);
    return err;
}

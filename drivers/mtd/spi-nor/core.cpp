// SPI-NOR core: the chip's register commands and data transfers over
// spi-mem, block-protection arithmetic of status register 1, the
// splitting of erases over a non-uniform layout, identification and the
// scan, and the "spi-nor" spi-mem driver.
#include <morvu/mtd/spi-nor.h>
#include <morvu/bitops.h>
#include <morvu/device.h>
#include <morvu/devres.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/jiffies.h>
#include <morvu/math64.h>
#include <morvu/module.h>
#include <morvu/mtd/partitions.h>
#include <morvu/of.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/spi-mem.h>
#include <morvu/string.h>
#include <morvu/vmalloc.h>

// The bit-6 variant is tested first because the scan sets its flag just for parts that also have
// the 4-bit flag; in the other order it would not be reached.
u8 spi_nor_sr_bp_bits(const spi_nor_device *nor)
{
    if (nor->flags & spi_nor_opt_has_sr_bp3_bit6)
        return spi_nor_sr_bp_mask_bp3_bit6;
    if (nor->flags & spi_nor_opt_has_4bit_bp)
        return spi_nor_sr_bp_mask_4bit;
    return spi_nor_sr_bp_mask;
}

// Gives the position of the top/bottom bit even for chips without one, so callers check
// spi_nor_opt_has_sr_tb before they act on it.
u8 spi_nor_sr_tb_bit(const spi_nor_device *nor)
{
    return (nor->flags & spi_nor_opt_has_sr_tb_bit6) ? spi_nor_sr_tb_bit6 : spi_nor_sr_tb_bit5;
}

// v must not be zero, since the builtin has no defined result for it. 64 KiB gives 16, and 192 KiB
// rounds down to 17.
static int floor_log2(u64 v) { return 63 - __builtin_clzll(v); }

// The smallest block the BP field can protect. Value 0 means none and the highest means the whole
// chip, which leaves 2^bits - 2 steps. With three BP bits that is 6: 64 sectors (log2 = 6) give
// one sector, 128 sectors (log2 = 7) give two.
u64 spi_nor_sr_min_protect_len(const spi_nor_device *nor)
{
    const int slots = (1 << hweight32(spi_nor_sr_bp_bits(nor))) - 2;
    const int needed = nor->part->n_sectors ? floor_log2(nor->part->n_sectors) : 0;
    const u64 sector = nor->part->sector_size;
    return needed > slots ? sector << (needed - slots) : sector;
}

// Decodes the status register into the one protected region it can describe. On a chip of 128
// sectors of 64 KiB with three BP bits the unit is 128 KiB: BP = 1 protects the top 128 KiB from
// 0x7E0000, and BP = 7 gives 128 KiB << 6, the full 8 MiB.
void spi_nor_sr_protected_range(const spi_nor_device *nor, u8 sr, loff_t *ofs, u64 *len)
{
    u32 bp;
    // Here the fourth BP bit sits at bit 6, apart from the other three, and is moved down to
    // weight 8.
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
    // Each step of BP doubles the length. Small chips reach their full size before the highest
    // value, hence the cap that follows.
    const u64 want = spi_nor_sr_min_protect_len(nor) << (bp - 1);
    *len = want < size ? want : size;
    if ((nor->flags & spi_nor_opt_has_sr_tb) && (sr & spi_nor_sr_tb_bit(nor)))
        *ofs = 0;
    else
        *ofs = loff_t(size - *len);
}

// True when the whole range lies inside the protected region. An empty range counts as locked,
// which lets spi_nor_sr_lock_value treat "nothing beyond the chip's edge" as already protected.
bool spi_nor_sr_range_locked(const spi_nor_device *nor, u8 sr, loff_t ofs, u64 len)
{
    if (!len)
        return true;
    loff_t lock_ofs;
    u64 lock_len;
    spi_nor_sr_protected_range(nor, sr, &lock_ofs, &lock_len);
    return ofs >= lock_ofs && u64(ofs) + len <= u64(lock_ofs) + lock_len;
}

// True when the range and the protected region do not overlap. This is not the inverse of
// spi_nor_sr_range_locked: a partly protected range fails both tests.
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
    // Inverse of the decoding above. For 256 KiB with a 64 KiB unit, 18 - 16 + 1 = 3. Lengths
    // between two steps round down, and one below the unit can give 0, which protects nothing.
    const int pow = floor_log2(lock_len) - floor_log2(spi_nor_sr_min_protect_len(nor)) + 1;
    if (pow < 0 || pow > 15)
        return -EINVAL;
    u32 v = u32(pow) << 2;
    // The shifted value has its fourth bit at bit 5, but these chips keep it at bit 6: step 9
    // gives 0x24 and becomes 0x44.
    if ((nor->flags & spi_nor_opt_has_sr_bp3_bit6) && (v & 0x20))
        v = (v & ~0x20u) | 0x40;
    if (v & ~u32(spi_nor_sr_bp_bits(nor)))
        return -EINVAL;
    *val = u8(v);
    return 0;
}

// Works out the register value that adds a range to the protected region, without touching the
// chip. The register describes a single region at one end of the chip, so the rest between the
// range and that end must be protected already. *sr_new equals old when nothing has to change.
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
    // When both ends are possible the top is taken, which leaves the top/bottom bit clear. On an
    // unlocked 8 MiB chip with a 128 KiB unit, locking 1 MiB at 0x700000 gives 20 - 17 + 1 = 4, so
    // BP = 4.
    const bool top = can_be_top;
    const u64 lock_len = top ? size - u64(ofs) : u64(ofs) + len;
    u8 val = mask;
    // The full chip is expressed by setting every BP bit, as val was preset, so the length needs
    // no conversion.
    if (lock_len != size) {
        const int err = bp_value(nor, lock_len, &val);
        if (err)
            return err;
        // A BP field of zero would mean "nothing protected", so a length below the smallest unit
        // is refused.
        if (!(val & mask))
            return -EINVAL;
    }
    // Bits outside the protection fields are carried over from old, since they may hold other
    // settings such as quad enable. SRWD is added so that the chip's write-protect pin can guard
    // the register too.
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

// Counterpart of spi_nor_sr_lock_value: finds the value that still protects what remains once the
// range is opened. The remainder must again be one region at an end of the chip, so opening a hole
// in the middle gives -EINVAL.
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
    // What stays protected is the part above the range, or the part below it in the bottom case.
    // With an 8 MiB chip fully locked and the lower 4 MiB opened, 4 MiB remain: with a 128 KiB
    // unit, 22 - 17 + 1 = 6.
    const u64 lock_len = top ? size - (u64(ofs) + len) : u64(ofs);
    u8 val = 0;
    if (lock_len) {
        const int err = bp_value(nor, lock_len, &val);
        if (err)
            return err;
    }
    u8 v = u8((old & ~(mask | tb)) | val);
    // With nothing left to protect, SRWD goes too, so that the write-protect pin no longer blocks
    // status register writes.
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

// Empties the list and leaves the head usable. An empty list is fine, but the head must have been
// initialised.
void spi_nor_free_erase_cmds(list_head *cmds)
{
    while (!list_empty(cmds)) {
        auto *cmd = list_first_entry(cmds, spi_nor_erase_cmd, list);
        list_del(&cmd->list);
        kfree(cmd);
    }
}

// The low bits of a zone's offset field hold the erase-kind mask and the zone flags, so they have
// to be stripped before the value is used as an address.
static u64 zone_start(const spi_nor_erase_zone *z) { return z->offset & ~spi_nor_zone_flags_mask; }

// Picks the erase command for the next step. It walks the kinds from the highest index down, so
// they must be stored in rising size for the largest fit to win. Returns null when nothing fits.
static const spi_nor_erase_kind *best_kind(const spi_nor_erase_layout *layout, const spi_nor_erase_zone *z,
                                           u64 addr, u64 len)
{
    const u64 mask = z->offset & spi_nor_zone_kind_mask;
    for (int i = int(spi_nor_erase_kinds) - 1; i >= 0; i--) {
        const spi_nor_erase_kind *k = &layout->kinds[i];
        if (!(mask & (1u << i)) || !k->size)
            continue;
        // An overlaid zone is erased as a unit, so when the request covers it the kind is taken
        // without looking at size or alignment.
        if ((z->offset & spi_nor_zone_overlaid) && z->size <= len)
            return k;
        // An ordinary kind must fit in what is left and start on its own boundary: at 0x1000 a 64
        // KiB erase is out even for a long request, and 4 KiB is used.
        if (k->size <= len && !(addr & k->size_mask))
            return k;
    }
    return nullptr;
}

// Turns a range into a list of erase commands, merging equal neighbours into a count. With 4 KiB
// and 64 KiB kinds in one zone, 0xF000 with length 0x12000 becomes one 4 KiB, one 64 KiB and one 4
// KiB erase. On error the list is already freed.
int spi_nor_plan_erase(const spi_nor_erase_layout *layout, u64 addr, u64 len, list_head *cmds)
{
    INIT_LIST_HEAD(cmds);
    const spi_nor_erase_zone *z = layout->zones;
    // Zones have no count; the end of the array is known by the last-zone flag, so a layout
    // without it would be overrun.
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
        // The command stores its size in 32 bits, so a larger overlaid zone cannot be described.
        if (size > 0xFFFFFFFFu) {
            err = -EINVAL;
            break;
        }
        // An overlaid zone gets a command of its own even when it looks like the previous one;
        // otherwise just a change of kind or size starts a new one.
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
        // Moving on happens just while bytes remain, so a range that ends exactly at the end of
        // the last zone is valid.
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

// ---- Commands ----

namespace {

constexpr u8 op_rdsr = 0x05;
constexpr u8 op_rdcr = 0x35;
constexpr u8 op_rdsr2 = 0x3F;
constexpr u8 op_xrdsr = 0xD7;
constexpr u8 op_rdfsr = 0x70;
constexpr u8 op_wren = 0x06;
constexpr u8 op_wrdi = 0x04;
constexpr u8 op_clsr = 0x30;
constexpr u8 op_clfsr = 0x50;
constexpr u8 op_wrsr = 0x01;
constexpr u8 op_wrsr2 = 0x3E;
constexpr u8 op_wrear = 0xC5;
constexpr u8 op_en4b = 0xB7;
constexpr u8 op_ex4b = 0xE9;
constexpr u8 op_brwr = 0x17;

// Set while the chip is busy, the opposite sense of fsr_ready_bit and xsr_ready_bit, which are set
// when it is ready.
constexpr u8 sr_wip = 0x01;
constexpr u8 sr_e_err = 0x20;
// Same bit as sr1_qe_bit6: its meaning depends on the chip. poll_sr therefore reads it as an error
// just under spi_nor_opt_use_clsr.
constexpr u8 sr_p_err = 0x40;
constexpr u8 sr2_qe_bit7 = 0x80;
constexpr u8 sr1_qe_bit6 = 0x40;
constexpr u8 cr_qe_bit1 = 0x02;
constexpr u8 fsr_ready_bit = 0x80;
constexpr u8 fsr_e_err = 0x20;
constexpr u8 fsr_p_err = 0x10;
constexpr u8 fsr_pt_err = 0x02;
constexpr u8 xsr_ready_bit = 0x80;

constexpr unsigned long default_ready_wait = 4000; // ticks: 40 s at 100 Hz

// Builds a register command with one opcode byte, everything on a single data line. A length of 0
// drops the data phase altogether, as for write enable.
spi_mem_op reg_op(u8 opcode, spi_mem_data_dir dir, u32 len, void *buf)
{
    spi_mem_op op{};
    op.cmd_bytes = 1;
    op.cmd_width = 1;
    op.cmd_code = opcode;
    op.data_width = len ? 1 : 0;
    op.data_dir = len ? dir : SPI_MEM_NO_DATA;
    op.data_len = len;
    op.data_buf = buf;
    return op;
}

// Register data lives in the bounce buffer.
int read_reg(spi_nor_device *nor, u8 opcode, u32 len)
{
    // spi-mem and host_ops are two ways to reach the chip, and the scan refuses a device that has
    // both set. The result stays in bounce_buf until the next command overwrites it.
    if (nor->spimem) {
        const spi_mem_op op = reg_op(opcode, SPI_MEM_DATA_IN, len, nor->bounce_buf);
        return spi_mem_exec_op(nor->spimem, &op);
    }
    if (!nor->host_ops || !nor->host_ops->read_reg)
        return -EOPNOTSUPP;
    return nor->host_ops->read_reg(nor, opcode, nor->bounce_buf, len);
}

// The caller puts the payload in bounce_buf beforehand. With len 0 the buffer content does not
// matter, as for bare commands.
int write_reg(spi_nor_device *nor, u8 opcode, u32 len)
{
    if (nor->spimem) {
        const spi_mem_op op = reg_op(opcode, SPI_MEM_DATA_OUT, len, nor->bounce_buf);
        return spi_mem_exec_op(nor->spimem, &op);
    }
    if (!nor->host_ops || !nor->host_ops->write_reg)
        return -EOPNOTSUPP;
    return nor->host_ops->write_reg(nor, opcode, nor->bounce_buf, len);
}

// *val is written on success alone; after an error it keeps what it had, which may be nothing.
int read_byte(spi_nor_device *nor, u8 opcode, u8 *val)
{
    const int err = read_reg(nor, opcode, 1);
    if (!err)
        *val = nor->bounce_buf[0];
    return err;
}

int write_byte(spi_nor_device *nor, u8 opcode, u8 val)
{
    nor->bounce_buf[0] = val;
    return write_reg(nor, opcode, 1);
}

int read_fsr(spi_nor_device *nor, u8 *fsr) { return read_byte(nor, op_rdfsr, fsr); }

// Result ignored: the poll reports the error that made it clear.
void clear_sr(spi_nor_device *nor) { (void)write_reg(nor, op_clsr, 0); }
void clear_fsr(spi_nor_device *nor) { (void)write_reg(nor, op_clfsr, 0); }

// 1 when ready, 0 when busy, or a negative error.
int poll_sr(spi_nor_device *nor)
{
    u8 sr;
    const int err = spi_nor_read_status(nor, &sr);
    if (err)
        return err;
    // On other chips these two bits can be protection or quad-enable bits, so they are looked at
    // under the flag alone. After a failure the error bits are cleared and the write latch
    // dropped, so the next operation does not see the old error.
    if ((nor->flags & spi_nor_opt_use_clsr) && (sr & (sr_e_err | sr_p_err))) {
        dev_err(nor->dev, "%s\n", (sr & sr_e_err) ? "Erase Error occurred" : "Programming Error occurred");
        clear_sr(nor);
        (void)spi_nor_write_disable(nor);
        return -EIO;
    }
    return !(sr & sr_wip);
}

int poll_xsr(spi_nor_device *nor)
{
    u8 sr;
    const int err = spi_nor_read_xsr(nor, &sr);
    if (err)
        return err;
    return !!(sr & xsr_ready_bit);
}

// Same contract as poll_sr, for chips with a flag status register. A protection error is reported
// as an extra line next to the erase or program failure.
int poll_fsr(spi_nor_device *nor)
{
    u8 fsr;
    const int err = read_fsr(nor, &fsr);
    if (err)
        return err;
    if (fsr & (fsr_e_err | fsr_p_err)) {
        dev_err(nor->dev, "%s\n", (fsr & fsr_e_err) ? "Erase operation failed." : "Program operation failed.");
        if (fsr & fsr_pt_err)
            dev_err(nor->dev, "Attempted to modify a protected sector.\n");
        clear_fsr(nor);
        (void)spi_nor_write_disable(nor);
        return -EIO;
    }
    return !!(fsr & fsr_ready_bit);
}

// Ready means that both registers say so. A chip without the flag status register counts as ready
// on that side, and an error from either poll ends the wait.
int ready(spi_nor_device *nor)
{
    const int sr = (nor->flags & spi_nor_opt_xsr_ready) ? poll_xsr(nor) : poll_sr(nor);
    if (sr < 0)
        return sr;
    const int fsr = (nor->flags & spi_nor_opt_use_fsr) ? poll_fsr(nor) : 1;
    if (fsr < 0)
        return fsr;
    return sr && fsr;
}

// Both directions must use four data lines. spi_nor_write_sr_verify uses this to decide whether
// the quad-enable bit has to be kept.
bool quad_io(const spi_nor_device *nor)
{
    return spi_nor_proto_data_width(nor->read_proto) == 4 && spi_nor_proto_data_width(nor->write_proto) == 4;
}

// Data op of a read or program on the chip's current protocol.
spi_mem_op data_op(u8 opcode, spi_nor_proto proto, u8 addr_bytes, u8 dummy_cycles,
                   u64 addr, spi_mem_data_dir dir, size_t len, void *buf)
{
    spi_mem_op op{};
    const u8 addr_lines = u8(spi_nor_proto_addr_width(proto));
    op.cmd_bytes = 1;
    op.cmd_width = u8(spi_nor_proto_inst_width(proto));
    op.cmd_code = opcode;
    op.addr_bytes = addr_bytes;
    op.addr_width = addr_bytes ? addr_lines : 0;
    op.addr_val = addr;
    // Dummy time is given to the controller in bytes, sent over the address lines: 8 cycles on one
    // line make 1 byte, 6 cycles on four lines make 3.
    op.dummy_bytes = u8(dummy_cycles * addr_lines / 8);
    op.dummy_width = op.dummy_bytes ? addr_lines : 0;
    op.data_width = u8(spi_nor_proto_data_width(proto));
    op.data_dir = dir;
    // The op's length field has 32 bits, so longer requests are cut. The callers work with the
    // count that was really moved and loop for the rest.
    op.data_len = len > 0xFFFFFFFFu ? 0xFFFFFFFFu : u32(len);
    op.data_buf = buf;
    return op;
}

// Runs a read or program op: through the direct mapping when there is one,
// else as one op cut to what the controller moves at once.
ssize_t run_data_op(spi_nor_device *nor, spi_mem_map_desc *map, spi_mem_op *op, u64 addr)
{
    // A map built for other commands (SFDP reads, the SST word program)
    // would send its own opcode, and one over the linear range cannot take
    // paged addresses: such ops go as plain ones.
    if (map && map->info.op_tmpl.cmd_code == op->cmd_code && map->info.op_tmpl.addr_bytes == op->addr_bytes &&
        !(nor->params && nor->params->convert_addr)) {
        if (op->data_dir == SPI_MEM_DATA_IN)
            return spi_mem_dirmap_read(map, addr, op->data_len, op->data_buf);
        return spi_mem_dirmap_write(map, addr, op->data_len, op->data_buf);
    }
    // This may shorten op->data_len to what the controller can take, which is why the count
    // returned below is read from op and not from the request.
    int err = spi_mem_adjust_op_size(nor->spimem, op);
    if (err)
        return err;
    err = spi_mem_exec_op(nor->spimem, op);
    if (err)
        return err;
    return ssize_t(op->data_len);
}

} // namespace

int spi_nor_read_status(spi_nor_device *nor, u8 *sr) { return read_byte(nor, op_rdsr, sr); }

int spi_nor_read_config(spi_nor_device *nor, u8 *cr) { return read_byte(nor, op_rdcr, cr); }

int spi_nor_read_status2(spi_nor_device *nor, u8 *sr2) { return read_byte(nor, op_rdsr2, sr2); }

int spi_nor_read_xsr(spi_nor_device *nor, u8 *sr) { return read_byte(nor, op_xrdsr, sr); }

int spi_nor_write_enable(spi_nor_device *nor) { return write_reg(nor, op_wren, 0); }

int spi_nor_write_disable(spi_nor_device *nor) { return write_reg(nor, op_wrdi, 0); }

// Writes one or two bytes with a single command; the second byte goes to the configuration
// register. The caller must have sent write enable. Returns once the chip is ready again.
int spi_nor_write_status(spi_nor_device *nor, const u8 *sr, size_t n)
{
    if (n < 1 || n > 2)
        return -EINVAL;
    memcpy(nor->bounce_buf, sr, n);
    const int err = write_reg(nor, op_wrsr, u32(n));
    if (err)
        return err;
    return spi_nor_wait_ready(nor);
}

namespace {

// n status bytes written under write enable, then status register 1 read
// back against `sr`.
int write_status_check_sr1(spi_nor_device *nor, const u8 *bytes, size_t n, u8 sr)
{
    // The chip ignores a status write without the write latch, and the latch drops after each one,
    // so it is set here every time.
    int err = spi_nor_write_enable(nor);
    if (err)
        return err;
    err = spi_nor_write_status(nor, bytes, n);
    if (err)
        return err;
    u8 back;
    err = spi_nor_read_status(nor, &back);
    if (err)
        return err;
    // A chip whose register is held by its write-protect pin ignores the write silently; the
    // comparison turns that into -EIO.
    return back == sr ? 0 : -EIO;
}

} // namespace

int spi_nor_write_sr1_verify(spi_nor_device *nor, u8 sr) { return write_status_check_sr1(nor, &sr, 1, sr); }

// Changes status register 1 while keeping the configuration register. Under
// spi_nor_opt_has_16bit_sr a one-byte write might clear the second register, so its present value
// is read first and sent along.
int spi_nor_write_sr_verify(spi_nor_device *nor, u8 sr)
{
    if (!(nor->flags & spi_nor_opt_has_16bit_sr))
        return spi_nor_write_sr1_verify(nor, sr);
    const bool no_cr = nor->flags & spi_nor_opt_no_read_cr;
    u8 bytes[2] = {sr, 0};
    int err;
    if (!no_cr) {
        err = spi_nor_read_config(nor, &bytes[1]);
        if (err)
            return err;
    } else if (quad_io(nor) && nor->params && nor->params->quad_enable) {
        // The quad-enable bit cannot be read back: keep it set while quad I/O is in use.
        bytes[1] = cr_qe_bit1;
    }
    err = write_status_check_sr1(nor, bytes, 2, sr);
    if (err)
        return err;
    // Without a readable configuration register, the check of status register 1 is the only one
    // possible.
    if (no_cr)
        return 0;
    u8 back;
    err = spi_nor_read_config(nor, &back);
    if (err)
        return err;
    return back == bytes[1] ? 0 : -EIO;
}

// The configuration register is the second byte of the write, so the current status register 1 is
// read and sent unchanged as the first.
int spi_nor_write_cr_verify(spi_nor_device *nor, u8 cr)
{
    u8 bytes[2];
    int err = spi_nor_read_status(nor, &bytes[0]);
    if (err)
        return err;
    bytes[1] = cr;
    err = write_status_check_sr1(nor, bytes, 2, bytes[0]);
    if (err)
        return err;
    if (nor->flags & spi_nor_opt_no_read_cr)
        return 0;
    u8 back;
    err = spi_nor_read_config(nor, &back);
    if (err)
        return err;
    return back == cr ? 0 : -EIO;
}

int spi_nor_write_ext_addr(spi_nor_device *nor, u8 ear) { return write_byte(nor, op_wrear, ear); }

// Polls until the chip is ready, an error shows up or the time is over. Jiffies are handled as 32
// bits, so the deadline may wrap; time_after_eq is made for that comparison.
int spi_nor_wait_ready_timeout(spi_nor_device *nor, unsigned long ticks)
{
    const u32 deadline = jiffies + u32(ticks);
    for (;;) {
        // Tested before the read: a status that turns ready just after
        // the deadline still counts.
        const bool expired = time_after_eq(jiffies, deadline);
        const int ret = ready(nor);
        if (ret < 0)
            return ret;
        if (ret)
            return 0;
        cond_resched();
        if (expired)
            return -ETIMEDOUT;
    }
}

int spi_nor_wait_ready(spi_nor_device *nor) { return spi_nor_wait_ready_timeout(nor, default_ready_wait); }

// Sends a single erase at addr with the current erase_opcode. Write enable before it and the wait
// after it are left to the caller, as in erase_uniform and erase_layout.
int spi_nor_erase_one(spi_nor_device *nor, u32 addr)
{
    if (nor->params && nor->params->convert_addr)
        addr = nor->params->convert_addr(nor, addr);
    if (nor->spimem) {
        spi_mem_op op = reg_op(nor->erase_opcode, SPI_MEM_NO_DATA, 0, nullptr);
        op.addr_bytes = nor->addr_width;
        op.addr_width = 1;
        op.addr_val = addr;
        return spi_mem_exec_op(nor->spimem, &op);
    }
    if (nor->host_ops && nor->host_ops->erase)
        return nor->host_ops->erase(nor, addr);
    // Without an erase method from the host, the address is sent as register data, high byte
    // first: 0x012345 with a width of 3 becomes 01 23 45.
    for (int i = nor->addr_width - 1; i >= 0; i--) {
        nor->bounce_buf[i] = u8(addr);
        addr >>= 8;
    }
    return write_reg(nor, nor->erase_opcode, nor->addr_width);
}

int spi_nor_4byte_mode_en4b(spi_nor_device *nor, bool enable)
{
    return write_reg(nor, enable ? op_en4b : op_ex4b, 0);
}

// Switches the address size through bit 7 of the bank register, where spi_nor_4byte_mode_en4b uses
// a command for each direction.
int spi_nor_4byte_mode_bank_reg(spi_nor_device *nor, bool enable)
{
    return write_byte(nor, op_brwr, u8(enable ? 0x80 : 0));
}

// Sets the bit in the configuration register unless it is set already. When that register cannot
// be read, the value is taken to be just this bit and is written every time.
int spi_nor_quad_enable_sr2_bit1(spi_nor_device *nor)
{
    u8 cr = cr_qe_bit1;
    if (!(nor->flags & spi_nor_opt_no_read_cr)) {
        const int err = spi_nor_read_config(nor, &cr);
        if (err)
            return err;
        if (cr & cr_qe_bit1)
            return 0;
        cr |= cr_qe_bit1;
    }
    return spi_nor_write_cr_verify(nor, cr);
}

// Uses the one-byte status write, so the configuration register is not part of the command,
// whatever spi_nor_opt_has_16bit_sr says.
int spi_nor_quad_enable_sr1_bit6(spi_nor_device *nor)
{
    u8 sr;
    const int err = spi_nor_read_status(nor, &sr);
    if (err)
        return err;
    if (sr & sr1_qe_bit6)
        return 0;
    return spi_nor_write_sr1_verify(nor, u8(sr | sr1_qe_bit6));
}

// For chips with separate commands to read and write status register 2. The write needs the same
// steps as for register 1: write enable, write, wait, read back. A failed step skips the rest.
int spi_nor_quad_enable_sr2_bit7(spi_nor_device *nor)
{
    u8 sr2;
    int err = spi_nor_read_status2(nor, &sr2);
    if (err)
        return err;
    if (sr2 & sr2_qe_bit7)
        return 0;
    sr2 |= sr2_qe_bit7;
    err = spi_nor_write_enable(nor);
    if (!err)
        err = write_byte(nor, op_wrsr2, sr2);
    if (!err)
        err = spi_nor_wait_ready(nor);
    u8 back = 0;
    if (!err)
        err = spi_nor_read_status2(nor, &back);
    if (err)
        return err;
    return back == sr2 ? 0 : -EIO;
}

// Memory on the stack or from vmalloc is not fit for DMA, so such an op is pointed at the bounce
// buffer. True tells the caller to copy the data itself, before a write or after a read.
bool spi_nor_bounce_check(spi_nor_device *nor, spi_mem_op *op)
{
    const auto p = reinterpret_cast<uintptr_t>(op->data_buf);
    const auto stack = reinterpret_cast<uintptr_t>(get_current()->stack);
    const bool on_stack = stack && p >= stack && p < stack + THREAD_SIZE_BYTES;
    if (!on_stack && !is_vmalloc_addr(op->data_buf))
        return false;
    // The op is cut to the bounce buffer's size, so callers must copy op->data_len bytes and not
    // the length they asked for.
    if (op->data_len > nor->bounce_size)
        op->data_len = nor->bounce_size;
    op->data_buf = nor->bounce_buf;
    return true;
}

// Moves at most len bytes and returns how many, which may be fewer when the bounce buffer or the
// controller sets a limit. spi_nor_mtd_read loops over it.
ssize_t spi_nor_read_chunk(spi_nor_device *nor, loff_t from, size_t len, u8 *buf)
{
    if (!nor->spimem) {
        if (!nor->host_ops || !nor->host_ops->read)
            return -EOPNOTSUPP;
        return nor->host_ops->read(nor, from, len, buf);
    }
    spi_mem_op op = data_op(nor->read_opcode, nor->read_proto, nor->addr_width, nor->read_dummy, u64(from),
                            SPI_MEM_DATA_IN, len, buf);
    const bool bounced = spi_nor_bounce_check(nor, &op);
    const ssize_t got = run_data_op(nor, nor->read_map, &op, u64(from));
    // Copies no more than the op was cut to, even if a larger count is reported, so the bounce
    // buffer is not read past that length.
    if (got > 0 && bounced)
        memcpy(buf, nor->bounce_buf, size_t(got) < op.data_len ? size_t(got) : op.data_len);
    return got;
}

ssize_t spi_nor_write_chunk(spi_nor_device *nor, loff_t to, size_t len, const u8 *buf)
{
    if (!nor->spimem) {
        if (!nor->host_ops || !nor->host_ops->write)
            return -EOPNOTSUPP;
        return nor->host_ops->write(nor, to, len, buf);
    }
    // The later words of an auto-increment sequence carry no address.
    const u8 addr_bytes = (nor->program_opcode == 0xAD && nor->sst_write_second) ? 0 : nor->addr_width;
    spi_mem_op op = data_op(nor->program_opcode, nor->write_proto, addr_bytes, 0, u64(to), SPI_MEM_DATA_OUT,
                            len, const_cast<u8 *>(buf));
    // The copy follows the check because the check may have lowered data_len, and it must come
    // before the op runs.
    if (spi_nor_bounce_check(nor, &op))
        memcpy(nor->bounce_buf, buf, op.data_len);
    return run_data_op(nor, nor->write_map, &op, u64(to));
}

// Takes the chip for one operation. When the host's prepare fails the mutex is already released,
// so spi_nor_unlock_unprep belongs after a success and nowhere else.
int spi_nor_lock_prep(spi_nor_device *nor)
{
    mutex_lock(&nor->lock);
    if (nor->host_ops && nor->host_ops->prepare) {
        const int err = nor->host_ops->prepare(nor);
        if (err) {
            mutex_unlock(&nor->lock);
            return err;
        }
    }
    return 0;
}

// Undoes the two steps in reverse order, so the host is released while the mutex still keeps
// others out.
void spi_nor_unlock_unprep(spi_nor_device *nor)
{
    if (nor->host_ops && nor->host_ops->unprepare)
        nor->host_ops->unprepare(nor);
    mutex_unlock(&nor->lock);
}

// ---- Status register 1 protection ----

namespace {

// Status register 1 with the range's protection changed by `change`;
// written (and read back) only when it differs.
template <typename Change> int spi_nor_sr_change(spi_nor_device *nor, loff_t ofs, u64 len, Change change)
{
    u8 old, sr;
    int err = spi_nor_read_status(nor, &old);
    if (err)
        return err;
    err = change(nor, old, ofs, len, &sr);
    // An unchanged value skips the write, so locking a range that is already locked costs one
    // register read.
    if (err || sr == old)
        return err;
    return spi_nor_write_sr_verify(nor, sr);
}

} // namespace

int spi_nor_sr_lock(spi_nor_device *nor, loff_t ofs, u64 len)
{
    return spi_nor_sr_change(nor, ofs, len, spi_nor_sr_lock_value);
}

int spi_nor_sr_unlock(spi_nor_device *nor, loff_t ofs, u64 len)
{
    return spi_nor_sr_change(nor, ofs, len, spi_nor_sr_unlock_value);
}

// Returns 1 when the whole range is protected, 0 when at least part of it is not, or a negative
// error.
int spi_nor_sr_is_locked(spi_nor_device *nor, loff_t ofs, u64 len)
{
    u8 sr;
    const int err = spi_nor_read_status(nor, &sr);
    if (err)
        return err;
    return spi_nor_sr_range_locked(nor, sr, ofs, len) ? 1 : 0;
}

// ---- MTD methods ----

namespace {

constexpr u8 op_chip_erase = 0xC7;
constexpr u64 chip_erase_unit = 2u << 20; // the chip-erase wait grows per 2 MiB

// Valid for the chip's own device, where the scan stores the pointer; for one that may be a
// partition, master_nor is used.
spi_nor_device *mtd_to_nor(mtd_device *mtd) { return static_cast<spi_nor_device *>(mtd->driver_data); }

loff_t chip_addr(spi_nor_device *nor, loff_t addr)
{
    if (nor->params->convert_addr)
        return nor->params->convert_addr(nor, u32(addr));
    return addr;
}

int erase_chip(spi_nor_device *nor)
{
    int err = spi_nor_write_enable(nor);
    if (err)
        return err;
    err = write_reg(nor, op_chip_erase, 0);
    if (err)
        return err;
    // The limit grows with the chip: 8 MiB is four units and gives 16000 ticks. Below 2 MiB the
    // division gives 0, so the limit is raised to one default wait.
    u64 ticks = default_ready_wait * div_u64(nor->params->size, u32(chip_erase_unit));
    if (ticks < default_ready_wait)
        ticks = default_ready_wait;
    err = spi_nor_wait_ready_timeout(nor, (unsigned long)ticks);
    if (err)
        return err;
    return spi_nor_write_disable(nor);
}

// len must be a multiple of erasesize; otherwise the subtraction would pass zero and the loop
// would go on. spi_nor_mtd_erase checks this before the call.
int erase_uniform(spi_nor_device *nor, u64 addr, u64 len, u32 erasesize)
{
    while (len) {
        int err = spi_nor_write_enable(nor);
        if (!err)
            err = spi_nor_erase_one(nor, u32(addr));
        if (!err)
            err = spi_nor_wait_ready(nor);
        if (err)
            return err;
        addr += erasesize;
        len -= erasesize;
    }
    return spi_nor_write_disable(nor);
}

// Erases a range on a chip with mixed erase sizes. The whole plan is made first, so a range that
// cannot be split fails before anything is erased.
int erase_layout(spi_nor_device *nor, u64 addr, u64 len)
{
    list_head cmds;
    int err = spi_nor_plan_erase(&nor->params->erase_layout, addr, len, &cmds);
    if (err)
        return err;
    while (!list_empty(&cmds)) {
        auto *cmd = list_first_entry(&cmds, spi_nor_erase_cmd, list);
        // spi_nor_erase_one takes its opcode from the device, so it has to be switched for each
        // planned command.
        nor->erase_opcode = cmd->opcode;
        for (; cmd->count; cmd->count--) {
            err = spi_nor_write_enable(nor);
            if (!err)
                err = spi_nor_erase_one(nor, u32(addr));
            if (!err)
                err = spi_nor_wait_ready(nor);
            if (err) {
                // The current command is still on the list here, so this frees it along with the
                // ones not yet started.
                spi_nor_free_erase_cmds(&cmds);
                return err;
            }
            addr += cmd->size;
        }
        list_del(&cmd->list);
        kfree(cmd);
    }
    return spi_nor_write_disable(nor);
}

} // namespace

// Reads in as many chunks as needed. *retlen is added to, so the caller starts it at zero; after
// an error it tells how many bytes did arrive.
int spi_nor_mtd_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    spi_nor_device *nor = mtd_to_nor(mtd);
    int err = spi_nor_lock_prep(nor);
    if (err)
        return err;
    while (len) {
        ssize_t got = spi_nor_read_chunk(nor, chip_addr(nor, from), len, buf);
        // A chunk of zero bytes would repeat for ever, so it becomes an I/O error.
        if (got == 0)
            err = -EIO;
        else if (got < 0)
            err = int(got);
        if (err)
            break;
        // More than asked would run the count below zero: keep what was asked.
        if (WARN(size_t(got) > len, "spi-nor: read of %zu bytes returned %zd\n", len, got))
            got = ssize_t(len);
        *retlen += size_t(got);
        buf += got;
        from += got;
        len -= size_t(got);
    }
    spi_nor_unlock_unprep(nor);
    return err;
}

// Splits the data at page boundaries and runs write enable, program and wait for each piece.
// *retlen grows after the wait succeeded, so it covers just finished pieces.
int spi_nor_mtd_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    spi_nor_device *nor = mtd_to_nor(mtd);
    const u32 page_size = nor->page_size;
    int err = spi_nor_lock_prep(nor);
    if (err)
        return err;
    for (size_t i = 0; i < len;) {
        const u64 addr = u64(to) + i;
        u32 page_offset;
        // The mask works for powers of two; other page sizes need the division to find the offset
        // in the page.
        if (!(page_size & (page_size - 1)))
            page_offset = u32(addr) & (page_size - 1);
        else
            div_u64_rem32(addr, page_size, &page_offset);
        // A page program that runs over the page end wraps to the page's start. With 256-byte
        // pages, 0x30 bytes at 0x1F0 go as 0x10 bytes and then 0x20 bytes at 0x200.
        size_t chunk = page_size - page_offset;
        if (chunk > len - i)
            chunk = len - i;
        err = spi_nor_write_enable(nor);
        if (err)
            break;
        const ssize_t written = spi_nor_write_chunk(nor, chip_addr(nor, loff_t(addr)), chunk, buf + i);
        if (written < 0) {
            err = int(written);
            break;
        }
        err = spi_nor_wait_ready(nor);
        if (err)
            break;
        // Nothing moved would loop for ever.
        if (!written) {
            err = -EIO;
            break;
        }
        *retlen += size_t(written);
        i += size_t(written);
    }
    spi_nor_unlock_unprep(nor);
    return err;
}

int spi_nor_mtd_erase(mtd_device *mtd, mtd_erase_request *req)
{
    spi_nor_device *nor = mtd_to_nor(mtd);
    const spi_nor_params *params = nor->params;
    const u64 addr = req->start, len = req->length;
    // A non-zero mask means that one erase size covers the chip, the one choose_erase left in it.
    // Zero sends the request through the planner.
    const bool uniform = params->erase_layout.uniform_mask != 0;
    if (uniform) {
        u32 rem;
        div_u64_rem32(len, mtd->erasesize, &rem);
        if (rem)
            return -EINVAL;
    }
    int err = spi_nor_lock_prep(nor);
    if (err)
        return err;
    // A request for the full size is done with one chip-erase command, unless the part forbids it
    // or holds 4 GiB or more. This applies to mixed layouts as well.
    if (params->size < (u64(1) << 32) && len == params->size && !(nor->flags & spi_nor_opt_no_chip_erase))
        err = erase_chip(nor);
    else if (uniform)
        err = erase_uniform(nor, addr, len, mtd->erasesize);
    else
        err = erase_layout(nor, addr, len);
    spi_nor_unlock_unprep(nor);
    return err;
}

namespace {

using protect_fn = int (*)(spi_nor_device *, loff_t, u64);

// Shared body of the three protection methods; slot says which function pointer to use. A missing
// table or function gives -EOPNOTSUPP before the lock is taken. The lock stays held for the call,
// so its register read and write are not mixed with other operations.
int protect_call(mtd_device *mtd, loff_t ofs, u64 len, protect_fn spi_nor_protect_ops::*slot)
{
    spi_nor_device *nor = mtd_to_nor(mtd);
    const spi_nor_protect_ops *ops = nor->params->protect_ops;
    if (!ops || !(ops->*slot))
        return -EOPNOTSUPP;
    int err = spi_nor_lock_prep(nor);
    if (err)
        return err;
    err = (ops->*slot)(nor, ofs, len);
    spi_nor_unlock_unprep(nor);
    return err;
}

} // namespace

int spi_nor_mtd_lock(mtd_device *mtd, loff_t ofs, u64 len)
{
    return protect_call(mtd, ofs, len, &spi_nor_protect_ops::lock);
}

int spi_nor_mtd_unlock(mtd_device *mtd, loff_t ofs, u64 len)
{
    return protect_call(mtd, ofs, len, &spi_nor_protect_ops::unlock);
}

int spi_nor_mtd_is_locked(mtd_device *mtd, loff_t ofs, u64 len)
{
    return protect_call(mtd, ofs, len, &spi_nor_protect_ops::is_locked);
}

// Brings the chip into the state the chosen opcodes expect. It runs at the end of the scan and
// again on resume, when the chip may have lost its volatile settings, so it must be repeatable.
int spi_nor_chip_init(spi_nor_device *nor)
{
    spi_nor_params *params = nor->params;
    // Four-line transfers in either direction need the quad-enable bit, so a failure here ends the
    // set-up.
    if (params->quad_enable && (spi_nor_proto_data_width(nor->read_proto) == 4 ||
                                spi_nor_proto_data_width(nor->write_proto) == 4)) {
        const int err = params->quad_enable(nor);
        if (err)
            return err;
    }
    // Opens the whole chip, so protection set earlier does not outlast a probe or resume. The
    // result is ignored, and a failed lock_prep skips the step.
    if ((nor->flags & spi_nor_opt_has_lock) && params->protect_ops && params->protect_ops->unlock &&
        !spi_nor_lock_prep(nor)) {
        (void)params->protect_ops->unlock(nor, 0, params->size);
        spi_nor_unlock_unprep(nor);
    }
    // The mode switch is needed just when 4-byte addresses are sent with the ordinary opcodes;
    // dedicated 4-byte opcodes work in either mode.
    if (nor->addr_width == 4 && !(nor->flags & spi_nor_opt_4b_opcodes)) {
        if (nor->flags & spi_nor_opt_broken_reset) {
            static constinit bool warned = false;
            if (!warned) {
                warned = true;
                dev_warn(nor->dev, "enabling reset hack; may not recover from unexpected reboots\n");
            }
        }
        if (params->set_4byte_mode)
            (void)params->set_4byte_mode(nor, true);
    }
    return 0;
}

void spi_nor_mtd_resume(mtd_device *mtd)
{
    spi_nor_device *nor = mtd_to_nor(mtd);
    if (spi_nor_chip_init(nor))
        dev_err(nor->dev, "resume() failed\n");
}

// Puts the chip back to 3-byte addresses on removal and shutdown. Where a reboot does not reset
// the flash, boot code that sends 3-byte addresses could not read it otherwise.
void spi_nor_restore(spi_nor_device *nor)
{
    if (nor->addr_width == 4 && !(nor->flags & spi_nor_opt_4b_opcodes) && (nor->flags & spi_nor_opt_broken_reset) &&
        nor->params->set_4byte_mode)
        (void)nor->params->set_4byte_mode(nor, false);
}

// ---- Identification and scan ----

constinit const spi_nor_vendor *const spi_nor_vendors[spi_nor_vendor_count] = {
    &spi_nor_atmel,  &spi_nor_catalyst, &spi_nor_eon,      &spi_nor_esmt,   &spi_nor_everspin, &spi_nor_fujitsu,
    &spi_nor_gigadevice, &spi_nor_intel, &spi_nor_issi,    &spi_nor_macronix, &spi_nor_micron, &spi_nor_st,
    &spi_nor_spansion, &spi_nor_sst,    &spi_nor_winbond,  &spi_nor_xilinx, &spi_nor_xmc,      &spi_nor_xtx,
};

namespace {

constexpr u8 op_rdid = 0x9F;
constexpr u32 id_bytes = 6;
// The reach of a 3-byte address: 2^24 bytes.
constexpr u64 size_16m = u64(16) << 20;
constexpr u32 default_bounce = 4096;

// The first row with that name wins. *vendor is set on a match and left alone when null is
// returned.
const spi_nor_part_info *part_by_name(const char *name, const spi_nor_vendor **vendor)
{
    for (const spi_nor_vendor *v : spi_nor_vendors)
        for (u32 i = 0; i < v->nparts; i++)
            if (!strcmp(v->parts[i].name, name)) {
                *vendor = v;
                return &v->parts[i];
            }
    return nullptr;
}

// Partitions are devices of their own, so the chip is looked up through the master device.
spi_nor_device *master_nor(mtd_device *mtd) { return static_cast<spi_nor_device *>(mtd_get_master(mtd)->driver_data); }

// The module behind the chip: the SPI controller's parent's driver.
module *host_module(spi_nor_device *nor)
{
    device *dev = nor->spimem ? nor->spimem->spi->ctlr->dev.parent : nor->dev;
    return dev && dev->driver ? dev->driver->owner : nullptr;
}

// The read or program setting of one mode bit, as the op that would run it.
spi_mem_op mode_op(spi_nor_device *nor, u32 bit, u8 addr_bytes)
{
    const spi_nor_params *params = nor->params;
    if (bit & spi_nor_cap_read_mask) {
        // Settings are stored under the bit number of their capability, so bit must have exactly
        // one bit set.
        const spi_nor_read_setting &r = params->reads[__builtin_ctz(bit)];
        return data_op(r.opcode, r.proto, addr_bytes, u8(r.num_mode_clocks + r.num_wait_states), 0, SPI_MEM_DATA_IN,
                       1, nor->bounce_buf);
    }
    const spi_nor_program_setting &p = params->programs[spi_nor_program_index(bit)];
    return data_op(p.opcode, p.proto, addr_bytes, 0, 0, SPI_MEM_DATA_OUT, 1, nor->bounce_buf);
}

// Asks the controller whether it can run the mode, with a 4-byte address first. The 3-byte form
// counts just for chips up to 16 MiB, since larger ones cannot be reached with it.
bool mode_supported(spi_nor_device *nor, u32 bit)
{
    spi_mem_op op = mode_op(nor, bit, 4);
    if (spi_mem_supports_op(nor->spimem, &op))
        return true;
    if (nor->params->size > size_16m)
        return false;
    op = mode_op(nor, bit, 3);
    return spi_mem_supports_op(nor->spimem, &op);
}

// Fixes the erase size that the MTD device reports. A mixed layout reports its largest size and
// sets no opcode, because erase_layout sets one per command.
int choose_erase(spi_nor_device *nor)
{
    spi_nor_erase_layout &l = nor->params->erase_layout;
    if (!l.uniform_mask) {
        u32 largest = 0;
        for (const auto &k : l.kinds)
            if (k.size > largest)
                largest = k.size;
        if (!largest)
            return -EINVAL;
        nor->mtd.erasesize = largest;
        return 0;
    }
    const spi_nor_erase_kind *pick = nullptr, *first = nullptr;
    for (int i = int(spi_nor_erase_kinds) - 1; i >= 0; i--) {
        const spi_nor_erase_kind *k = &l.kinds[i];
        if (!(l.uniform_mask & (1u << i)) || !k->size)
            continue;
        // The kind that matches the part's sector size is preferred. Without one, the highest
        // usable index is taken, remembered in first.
        if (k->size == nor->part->sector_size) {
            pick = k;
            break;
        }
        if (!first)
            first = k;
    }
    if (!pick)
        pick = first;
    if (!pick)
        return -EINVAL;
    // The mask is reduced to the chosen kind. With 4 KiB and 64 KiB kinds (mask 3) and 64 KiB
    // sectors, index 1 is picked and the mask becomes 2.
    l.uniform_mask = u8((l.uniform_mask & 0xF0) | (1u << (pick - l.kinds)));
    nor->erase_opcode = pick->opcode;
    nor->mtd.erasesize = pick->size;
    return 0;
}

constexpr spi_nor_protect_ops sr_protect_ops = {
    .lock = spi_nor_sr_lock,
    .unlock = spi_nor_sr_unlock,
    .is_locked = spi_nor_sr_is_locked,
};

// cap must be a single bit, since its bit number is the index that default_setup and mode_op use
// later.
void set_read(spi_nor_params *p, u32 cap, u8 mode_clocks, u8 wait_states, u8 opcode, spi_nor_proto proto)
{
    p->caps |= cap;
    p->reads[__builtin_ctz(cap)] = {mode_clocks, wait_states, opcode, proto};
}

// The parameters of the parts-table row, before any hook or SFDP.
void default_params(spi_nor_device *nor)
{
    const spi_nor_part_info *part = nor->part;
    spi_nor_params *p = nor->params;
    p->size = u64(part->sector_size) * part->n_sectors;
    p->page_size = part->page_size;
    // Assumed at first for each part; it makes spi_nor_write_sr_verify send both registers. The
    // hooks run after this and may change it.
    nor->flags |= spi_nor_opt_has_16bit_sr;
    p->quad_enable = spi_nor_quad_enable_sr2_bit1;
    p->set_4byte_mode = spi_nor_4byte_mode_bank_reg;
    p->setup = spi_nor_default_setup;

    set_read(p, spi_nor_cap_read, 0, 0, 0x03, spi_nor_proto_1_1_1);
    if (!(part->flags & spi_nor_part_no_fr)) {
        p->caps |= spi_nor_cap_read_fast;
        const of_node *np = nor->dev->of_node;
        // On a device-tree system fast read must be allowed by the "m25p,fast-read" property;
        // without a node it stays on.
        if (np && !of_property_present(np, "m25p,fast-read"))
            p->caps &= ~spi_nor_cap_read_fast;
        if (p->caps & spi_nor_cap_read_fast)
            set_read(p, spi_nor_cap_read_fast, 0, 8, 0x0B, spi_nor_proto_1_1_1);
    }
    if (part->flags & spi_nor_part_dual_read)
        set_read(p, spi_nor_cap_read_1_1_2, 0, 8, 0x3B, spi_nor_proto_1_1_2);
    if (part->flags & spi_nor_part_quad_read)
        set_read(p, spi_nor_cap_read_1_1_4, 0, 8, 0x6B, spi_nor_proto_1_1_4);
    if (part->flags & spi_nor_part_octal_read)
        set_read(p, spi_nor_cap_read_1_1_8, 0, 8, 0x8B, spi_nor_proto_1_1_8);
    p->caps |= spi_nor_cap_pp;
    p->programs[spi_nor_program_index(spi_nor_cap_pp)] = {0x02, spi_nor_proto_1_1_1};

    spi_nor_erase_layout &l = p->erase_layout;
    u32 i = 0;
    if (part->flags & (spi_nor_part_sect_4k_pmc | spi_nor_part_sect_4k)) {
        // The two flags select different 4 KiB opcodes; when both are set, the pmc one wins.
        const u8 op = (part->flags & spi_nor_part_sect_4k_pmc) ? 0xD7 : 0x20;
        l.kinds[0] = {4096, 12, 0xFFF, op, 0};
        i = 1;
    }
    // This needs a sector size that is a power of two: 64 KiB gives a shift of 16 and a mask of
    // 0xFFFF.
    const u32 shift = __builtin_ctz(part->sector_size);
    l.kinds[i] = {part->sector_size, shift, (1u << shift) - 1, 0xD8, u8(i)};
    // One bit per kind that covers the whole chip: 3 stands for kinds 0 and 1, and 1 for the
    // sector size alone.
    l.uniform_mask = i ? 3 : 1;
    // The whole chip becomes a single zone that is also marked as the last, so the planner works
    // on a uniform chip too.
    l.uniform_zone = {.offset = l.uniform_mask | spi_nor_zone_last, .size = p->size};
    l.zones = &l.uniform_zone;
}

// The SFDP tables refine the row; when they cannot be parsed the row's
// parameters stand.
void try_sfdp(spi_nor_device *nor)
{
    // A copy is kept because sfdp_parse works on the live parameters and may stop halfway. Without
    // memory for it, the tables are not read and the row's values are used.
    auto *copy = static_cast<spi_nor_params *>(kmalloc(sizeof(spi_nor_params), GFP_KERNEL));
    if (!copy)
        return;
    memcpy(copy, nor->params, sizeof(*copy));
    if (sfdp_parse(nor, nor->params)) {
        // Copying back into the same struct keeps l.zones valid, since that pointer leads into the
        // struct itself. The address width and the 4-byte flag lie outside it and are reset by
        // hand.
        memcpy(nor->params, copy, sizeof(*copy));
        nor->addr_width = 0;
        nor->flags &= ~spi_nor_opt_4b_opcodes;
    }
    kfree(copy);
}

void call_default_params(const spi_nor_part_hooks *h, spi_nor_device *nor)
{
    if (h && h->default_params)
        h->default_params(nor);
}

void call_post_sfdp(const spi_nor_part_hooks *h, spi_nor_device *nor)
{
    if (h && h->post_sfdp)
        h->post_sfdp(nor);
}

struct flag_map {
    u32 part, opt;
};

// Part flags that turn into one option each. The two bit-6 variants are not listed because they
// also require a second part flag.
constexpr flag_map part_options[] = {
    {spi_nor_part_use_fsr, spi_nor_opt_use_fsr},
    {spi_nor_part_has_sr_tb, spi_nor_opt_has_sr_tb},
    {spi_nor_part_no_chip_erase, spi_nor_opt_no_chip_erase},
    {spi_nor_part_use_clsr, spi_nor_opt_use_clsr},
    {spi_nor_part_4bit_bp, spi_nor_opt_has_4bit_bp},
};

// Replaces the chosen opcodes with their 4-byte versions, so it must run after setup has chosen
// them. In a mixed layout the kinds are converted as well, because erase_layout takes its opcodes
// from there.
void set_4byte_opcodes(spi_nor_device *nor)
{
    nor->read_opcode = spi_nor_convert_3to4_read(nor->read_opcode);
    nor->program_opcode = spi_nor_convert_3to4_program(nor->program_opcode);
    nor->erase_opcode = spi_nor_convert_3to4_erase(nor->erase_opcode);
    spi_nor_erase_layout &l = nor->params->erase_layout;
    if (!l.uniform_mask)
        for (auto &k : l.kinds)
            k.opcode = spi_nor_convert_3to4_erase(k.opcode);
}

} // namespace

// Reads the ID and returns the first row whose bytes match, with nor->vendor set to go with it.
// Rows without an ID are skipped, so such chips are found by name alone. Failures come back as an
// error pointer, not null.
const spi_nor_part_info *spi_nor_identify(spi_nor_device *nor)
{
    const int err = read_reg(nor, op_rdid, id_bytes);
    if (err)
        return ERR_PTR<const spi_nor_part_info>(err);
    const u8 *id = nor->bounce_buf;
    for (const spi_nor_vendor *v : spi_nor_vendors)
        for (u32 i = 0; i < v->nparts; i++) {
            const spi_nor_part_info *p = &v->parts[i];
            if (p->id_len && !memcmp(p->id, id, p->id_len)) {
                nor->vendor = v;
                return p;
            }
        }
    dev_err(nor->dev, "unrecognized JEDEC id bytes: %*ph\n", int(id_bytes), id);
    return ERR_PTR<const spi_nor_part_info>(-ENODEV);
}

// Holds the controller driver's module while the MTD device is in use; spi_nor_put_host gives the
// reference back.
int spi_nor_get_host(mtd_device *mtd)
{
    return try_module_get(host_module(master_nor(mtd))) ? 0 : -ENODEV;
}

void spi_nor_put_host(mtd_device *mtd) { module_put(host_module(master_nor(mtd))); }

// Chooses the read, program and erase commands from what the chip, the caller's caps and, over
// spi-mem, the controller all support. Fails when no read or no program mode is left.
int spi_nor_default_setup(spi_nor_device *nor, u32 caps)
{
    spi_nor_params *params = nor->params;
    u32 mask = caps & params->caps;
    if (!nor->spimem) {
        if (mask & spi_nor_cap_x_x_x)
            mask &= ~spi_nor_cap_x_x_x;
    } else {
        mask &= ~(spi_nor_cap_x_x_x | spi_nor_cap_dtr);
        // Visits the set bits from the lowest up: rest = 0b1100 gives bit 0b0100, then 0b1000.
        // mask can be changed on the way because rest is a copy.
        for (u32 rest = mask; rest; rest &= rest - 1) {
            const u32 bit = rest & -rest;
            if (!mode_supported(nor, bit))
                mask &= ~bit;
        }
    }
    const u32 reads = mask & spi_nor_cap_read_mask;
    if (!reads)
        return -EINVAL;
    // The highest set bit wins, so the capability bits have to be ordered from slow to fast.
    const spi_nor_read_setting &r = params->reads[fls(reads) - 1];
    nor->read_opcode = r.opcode;
    nor->read_proto = r.proto;
    nor->read_dummy = u8(r.num_mode_clocks + r.num_wait_states);
    const u32 programs = mask & spi_nor_cap_pp_mask;
    if (!programs)
        return -EINVAL;
    const spi_nor_program_setting &p = params->programs[spi_nor_program_index(1u << (fls(programs) - 1))];
    nor->program_opcode = p.opcode;
    nor->write_proto = p.proto;
    return choose_erase(nor);
}

// Identifies the chip, collects its parameters, fills in the MTD device and sets the chip up. The
// order matters, as later steps use what the earlier ones stored in nor->params and nor->flags. It
// does not register the MTD device.
int spi_nor_scan(spi_nor_device *nor, const char *name, u32 caps)
{
    device *dev = nor->dev;
    if (!dev) {
        pr_err("spi-nor: please fill all the necessary fields!\n");
        return -EINVAL;
    }
    if (nor->spimem && nor->host_ops) {
        dev_err(dev, "nor->spimem and nor->controller_ops are mutually exclusive, please set just one of them.\n");
        return -EINVAL;
    }
    const spi_nor_host_ops *h = nor->host_ops;
    // erase is not on the list because spi_nor_erase_one has a way to do without it.
    if (!nor->spimem && (!h || !h->read || !h->write || !h->read_reg || !h->write_reg)) {
        dev_err(dev, "spi-nor: please fill all the necessary fields!\n");
        return -EINVAL;
    }

    // Identification runs before any faster mode is known, so everything starts on one line.
    nor->read_proto = nor->write_proto = nor->reg_proto = spi_nor_proto_1_1_1;
    nor->bounce_size = default_bounce;
    // Register commands pass their data through this buffer, so it must exist before the ID is
    // read.
    nor->bounce_buf = static_cast<u8 *>(devm_kmalloc(dev, nor->bounce_size, GFP_KERNEL));
    if (!nor->bounce_buf)
        return -ENOMEM;

    // A missing or unknown name leads to detection by ID. A known name with an ID is checked
    // against the chip, and one without an ID is used as given.
    const spi_nor_part_info *part = name ? part_by_name(name, &nor->vendor) : nullptr;
    if (!part) {
        part = spi_nor_identify(nor);
        if (IS_ERR(part))
            return -ENOENT;
    } else if (part->id_len) {
        const spi_nor_vendor *named_vendor = nor->vendor;
        const spi_nor_part_info *found = spi_nor_identify(nor);
        if (IS_ERR(found))
            return int(PTR_ERR(found));
        // When name and chip disagree, the chip's own ID decides and the mismatch is just logged.
        if (found != part) {
            dev_warn(dev, "found %s, expected %s\n", found->name, part->name);
            part = found;
        } else {
            nor->vendor = named_vendor;
        }
    }
    nor->part = part;
    const u32 pflags = part->flags;

    mtd_device *mtd = &nor->mtd;
    mtd->debug_partname = part->name;
    mtd->debug_partid = devm_kasprintf(dev, GFP_KERNEL, "spi-nor:%*phN", int(part->id_len), part->id);
    __mutex_init(&nor->lock, "&nor->lock");

    if (pflags & spi_nor_part_xsr_ready)
        nor->flags |= spi_nor_opt_xsr_ready;
    if (pflags & spi_nor_part_has_lock)
        nor->flags |= spi_nor_opt_has_lock;
    // Set before the hooks run, so a hook can put its own write method in place; the other methods
    // are filled in after them.
    mtd->write_fn = spi_nor_mtd_write;

    nor->params = static_cast<spi_nor_params *>(devm_kzalloc(dev, sizeof(spi_nor_params), GFP_KERNEL));
    if (!nor->params)
        return -ENOMEM;
    spi_nor_params *params = nor->params;
    // Parameters are refined in steps: table row, vendor hook, part hook, SFDP, then the post-SFDP
    // hooks in the same order. A later step overrides an earlier one.
    default_params(nor);
    call_default_params(nor->vendor->hooks, nor);
    call_default_params(part->hooks, nor);
    if ((pflags & (spi_nor_part_dual_read | spi_nor_part_quad_read)) && !(pflags & spi_nor_part_skip_sfdp))
        try_sfdp(nor);
    call_post_sfdp(nor->vendor->hooks, nor);
    call_post_sfdp(part->hooks, nor);
    // The status register methods are the fallback for parts with the lock flag whose hooks did
    // not supply their own.
    if ((nor->flags & spi_nor_opt_has_lock) && !params->protect_ops)
        params->protect_ops = &sr_protect_ops;

    if (!mtd->name)
        mtd->name = dev_name(dev);
    mtd->driver_data = nor;
    mtd->type = mtd_type_nor;
    mtd->writesize = 1;
    mtd->flags = mtd_flag_writable | mtd_flag_bit_writable;
    mtd->size = params->size;
    mtd->erase_fn = spi_nor_mtd_erase;
    mtd->read_fn = spi_nor_mtd_read;
    mtd->resume_fn = spi_nor_mtd_resume;
    mtd->get_device_fn = spi_nor_get_host;
    mtd->put_device_fn = spi_nor_put_host;
    if (params->protect_ops) {
        mtd->lock_fn = spi_nor_mtd_lock;
        mtd->unlock_fn = spi_nor_mtd_unlock;
        mtd->is_locked_fn = spi_nor_mtd_is_locked;
    }

    for (const auto &m : part_options)
        if (pflags & m.part)
            nor->flags |= m.opt;
    // The bit position makes sense just for a chip that has the bit, so both flags are needed; the
    // next test does the same for BP3.
    if ((pflags & spi_nor_part_has_sr_tb) && (pflags & spi_nor_part_sr_tb_bit6))
        nor->flags |= spi_nor_opt_has_sr_tb_bit6;
    if ((pflags & spi_nor_part_4bit_bp) && (pflags & spi_nor_part_sr_bp3_bit6))
        nor->flags |= spi_nor_opt_has_sr_bp3_bit6;
    mtd->dev.parent = dev;
    if (pflags & spi_nor_part_no_erase)
        mtd->flags |= mtd_flag_no_erase;
    nor->page_size = params->page_size;
    mtd->write_buffer_size = params->page_size;

    if (dev->of_node && of_property_present(dev->of_node, "broken-flash-reset"))
        nor->flags |= spi_nor_opt_broken_reset;

    // Picks opcodes and protocols. It must come after the hooks and SFDP, which shape the choices,
    // and before the 4-byte conversion, which rewrites the result.
    int err = params->setup(nor, caps);
    if (err)
        return err;

    if (pflags & spi_nor_part_4b_opcodes)
        nor->flags |= spi_nor_opt_4b_opcodes;
    // A width that is already set, for example by SFDP, is kept; next comes the part's own, and
    // then 3.
    if (!nor->addr_width)
        nor->addr_width = u8(part->addr_width ? part->addr_width : 3);
    // Three bytes reach 16 MiB, so a 32 MiB chip is moved to 4.
    if (nor->addr_width == 3 && params->size > size_16m)
        nor->addr_width = 4;
    if (nor->addr_width > 4)
        return -EINVAL;
    // spi_nor_opt_has_4bait excludes chips whose opcodes are already the 4-byte ones, which must
    // not be converted again.
    if (nor->addr_width == 4 && (nor->flags & spi_nor_opt_4b_opcodes) && !(nor->flags & spi_nor_opt_has_4bait))
        set_4byte_opcodes(nor);

    // Comes last because it depends on the chosen protocols, the address width and the option
    // flags.
    err = spi_nor_chip_init(nor);
    if (err)
        return err;
    dev_info(dev, "%s (%lld Kbytes)\n", part->name, (long long)(mtd->size >> 10));
    return 0;
}

// ---- The spi-mem driver ----

namespace {

int spi_nor_mem_probe(spi_mem_dev *spimem)
{
    spi_device *spi = spimem->spi;
    device *dev = &spi->dev;
    auto *nor = static_cast<spi_nor_device *>(devm_kzalloc(dev, sizeof(spi_nor_device), GFP_KERNEL));
    if (!nor)
        return -ENOMEM;
    nor->spimem = spimem;
    nor->dev = dev;
    spimem->drvpriv = nor;
    mtd_device *mtd = &nor->mtd;
    mtd->dev.of_node = dev->of_node;
    // The name is settled by precedence: platform data, then the "label" property, then the name
    // spi-mem gives.
    if (!mtd->name && dev->of_node)
        (void)of_property_read_string(dev->of_node, "label", &mtd->name);

    const char *name = nullptr;
    const auto *data = static_cast<const flash_platform_data *>(dev->platform_data);
    if (data) {
        if (data->name)
            mtd->name = data->name;
        name = data->type;
    }
    if (!mtd->name)
        mtd->name = spi_mem_get_name(spimem);
    // The SPI alias may name the exact part and then serves as the name to look up. The generic
    // "spi-nor" says nothing about the chip and leaves it to detection.
    if (!name && strcmp(spi->modalias, "spi-nor"))
        name = spi->modalias;

    int err = spi_nor_scan(nor, name, spi_nor_cap_all);
    if (err)
        return err;

    // A write from the stack or vmalloc passes through this buffer, so it is enlarged to hold a
    // full page. The earlier one is managed by the device and is freed with it.
    if (nor->page_size > default_bounce) {
        nor->bounce_size = nor->page_size;
        nor->bounce_buf = static_cast<u8 *>(devm_kmalloc(dev, nor->bounce_size, GFP_KERNEL));
        if (!nor->bounce_buf)
            return -ENOMEM;
    }

    spi_mem_map_info info{};
    // The template fixes opcode, widths and dummy time; address and length are given per transfer.
    // It can be built just after the scan, which chooses these values.
    info.op_tmpl = data_op(nor->read_opcode, nor->read_proto, nor->addr_width, nor->read_dummy, 0,
                           SPI_MEM_DATA_IN, 0, nullptr);
    info.offset = 0;
    info.length = mtd->size;
    nor->read_map = devm_spi_mem_dirmap_create(dev, spimem, &info);
    if (IS_ERR(nor->read_map)) {
        err = int(PTR_ERR(nor->read_map));
        // The error pointer is replaced by null because run_data_op takes any non-null map as
        // usable.
        nor->read_map = nullptr;
        return err;
    }
    // Same rule as in spi_nor_write_chunk, so that the template and later ops agree on the address
    // bytes.
    const u8 waddr = (nor->program_opcode == 0xAD && nor->sst_write_second) ? 0 : nor->addr_width;
    info.op_tmpl = data_op(nor->program_opcode, nor->write_proto, waddr, 0, 0, SPI_MEM_DATA_OUT, 0, nullptr);
    nor->write_map = devm_spi_mem_dirmap_create(dev, spimem, &info);
    if (IS_ERR(nor->write_map)) {
        err = int(PTR_ERR(nor->write_map));
        nor->write_map = nullptr;
        return err;
    }

    return mtd_device_parse_register(mtd, nullptr, nullptr, data ? data->parts : nullptr,
                                     data ? int(data->nr_parts) : 0);
}

// The address mode is put back first, while the device structure is still in use, and then the MTD
// device goes away.
int spi_nor_mem_remove(spi_mem_dev *spimem)
{
    auto *nor = static_cast<spi_nor_device *>(spimem->drvpriv);
    spi_nor_restore(nor);
    return mtd_device_unregister(&nor->mtd);
}

void spi_nor_mem_shutdown(spi_mem_dev *spimem) { spi_nor_restore(static_cast<spi_nor_device *>(spimem->drvpriv)); }

// Names by which a board can bind this driver. The one that matched can reach the scan as the part
// name through spi->modalias.
constexpr spi_device_id spi_nor_dev_ids[] = {
    {"spi-nor", 0},          {"s25sl064a", 0},        {"w25x16", 0},           {"m25p10", 0},
    {"m25px64", 0},          {"at25df321a", 0},       {"at25df641", 0},        {"at26df081a", 0},
    {"mx25l4005a", 0},       {"mx25l1606e", 0},       {"mx25l6405d", 0},       {"mx25l12805d", 0},
    {"mx25l25635e", 0},      {"mx66l51235l", 0},      {"n25q064", 0},          {"n25q128a11", 0},
    {"n25q128a13", 0},       {"n25q512a", 0},         {"s25fl256s1", 0},       {"s25fl512s", 0},
    {"s25sl12801", 0},       {"s25fl008k", 0},        {"s25fl064k", 0},        {"sst25vf040b", 0},
    {"sst25vf016b", 0},      {"sst25vf032b", 0},      {"sst25wf040", 0},       {"m25p40", 0},
    {"m25p80", 0},           {"m25p16", 0},           {"m25p32", 0},           {"m25p64", 0},
    {"m25p128", 0},          {"w25x80", 0},           {"w25x32", 0},           {"w25q32", 0},
    {"w25q32dw", 0},         {"w25q80bl", 0},         {"w25q128", 0},          {"w25q256", 0},
    {"m25p05-nonjedec", 0},  {"m25p10-nonjedec", 0},  {"m25p20-nonjedec", 0},  {"m25p40-nonjedec", 0},
    {"m25p80-nonjedec", 0},  {"m25p16-nonjedec", 0},  {"m25p32-nonjedec", 0},  {"m25p64-nonjedec", 0},
    {"m25p128-nonjedec", 0}, {"mr25h128", 0},         {"mr25h256", 0},         {"mr25h10", 0},
    {"mr25h40", 0},          {"", 0},
};
// 53 names and the end of the table.
static_assert(sizeof(spi_nor_dev_ids) / sizeof(spi_nor_dev_ids[0]) == 54);

constexpr of_match_entry spi_nor_of_match[] = {
    {"", "", "jedec,spi-nor", nullptr},
    {"", "", "", nullptr},
};

constinit spi_mem_client_driver spi_nor_driver = {
    .spidrv = {.id_table = spi_nor_dev_ids,
               .probe = nullptr,
               .remove = nullptr,
               .shutdown = nullptr,
               .driver = {.name = "spi-nor", .of_match_table = spi_nor_of_match}},
    .probe = spi_nor_mem_probe,
    .remove = spi_nor_mem_remove,
    .shutdown = spi_nor_mem_shutdown,
};

int spi_nor_driver_start() { return spi_mem_driver_register_with_owner(&spi_nor_driver, nullptr); }
device_startup_call(spi_nor_driver_start);

} // namespace

// SPI-NOR core: the chip's register commands and data transfers over
// spi-mem, block-protection arithmetic of status register 1 and the
// splitting of erases over a non-uniform layout.
#include <morvu/mtd/spi-nor.h>
#include <morvu/bitops.h>
#include <morvu/device.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/math64.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/spi-mem.h>
#include <morvu/string.h>
#include <morvu/vmalloc.h>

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

constexpr u8 sr_wip = 0x01;
constexpr u8 sr_e_err = 0x20;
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
    if (nor->spimem) {
        const spi_mem_op op = reg_op(opcode, SPI_MEM_DATA_IN, len, nor->bounce_buf);
        return spi_mem_exec_op(nor->spimem, &op);
    }
    if (!nor->host_ops || !nor->host_ops->read_reg)
        return -EOPNOTSUPP;
    return nor->host_ops->read_reg(nor, opcode, nor->bounce_buf, len);
}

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
    op.dummy_bytes = u8(dummy_cycles * addr_lines / 8);
    op.dummy_width = op.dummy_bytes ? addr_lines : 0;
    op.data_width = u8(spi_nor_proto_data_width(proto));
    op.data_dir = dir;
    op.data_len = len > 0xFFFFFFFFu ? 0xFFFFFFFFu : u32(len);
    op.data_buf = buf;
    return op;
}

// Runs a read or program op: through the direct mapping when there is one,
// else as one op cut to what the controller moves at once.
ssize_t run_data_op(spi_nor_device *nor, spi_mem_map_desc *map, spi_mem_op *op, u64 addr)
{
    if (map) {
        if (op->data_dir == SPI_MEM_DATA_IN)
            return spi_mem_dirmap_read(map, addr, op->data_len, op->data_buf);
        return spi_mem_dirmap_write(map, addr, op->data_len, op->data_buf);
    }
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
    return back == sr ? 0 : -EIO;
}

} // namespace

int spi_nor_write_sr1_verify(spi_nor_device *nor, u8 sr) { return write_status_check_sr1(nor, &sr, 1, sr); }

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
    if (no_cr)
        return 0;
    u8 back;
    err = spi_nor_read_config(nor, &back);
    if (err)
        return err;
    return back == bytes[1] ? 0 : -EIO;
}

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

int spi_nor_4byte_mode_bank_reg(spi_nor_device *nor, bool enable)
{
    return write_byte(nor, op_brwr, u8(enable ? 0x80 : 0));
}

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

bool spi_nor_bounce_check(spi_nor_device *nor, spi_mem_op *op)
{
    const auto p = reinterpret_cast<uintptr_t>(op->data_buf);
    const auto stack = reinterpret_cast<uintptr_t>(get_current()->stack);
    const bool on_stack = stack && p >= stack && p < stack + THREAD_SIZE_BYTES;
    if (!on_stack && !is_vmalloc_addr(op->data_buf))
        return false;
    if (op->data_len > nor->bounce_size)
        op->data_len = nor->bounce_size;
    op->data_buf = nor->bounce_buf;
    return true;
}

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
    if (spi_nor_bounce_check(nor, &op))
        memcpy(nor->bounce_buf, buf, op.data_len);
    return run_data_op(nor, nor->write_map, &op, u64(to));
}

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
    u64 ticks = default_ready_wait * div_u64(nor->params->size, u32(chip_erase_unit));
    if (ticks < default_ready_wait)
        ticks = default_ready_wait;
    err = spi_nor_wait_ready_timeout(nor, (unsigned long)ticks);
    if (err)
        return err;
    return spi_nor_write_disable(nor);
}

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

int erase_layout(spi_nor_device *nor, u64 addr, u64 len)
{
    list_head cmds;
    int err = spi_nor_plan_erase(&nor->params->erase_layout, addr, len, &cmds);
    if (err)
        return err;
    while (!list_empty(&cmds)) {
        auto *cmd = list_first_entry(&cmds, spi_nor_erase_cmd, list);
        nor->erase_opcode = cmd->opcode;
        for (; cmd->count; cmd->count--) {
            err = spi_nor_write_enable(nor);
            if (!err)
                err = spi_nor_erase_one(nor, u32(addr));
            if (!err)
                err = spi_nor_wait_ready(nor);
            if (err) {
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

int spi_nor_mtd_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    spi_nor_device *nor = mtd_to_nor(mtd);
    int err = spi_nor_lock_prep(nor);
    if (err)
        return err;
    while (len) {
        ssize_t got = spi_nor_read_chunk(nor, chip_addr(nor, from), len, buf);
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
        if (!(page_size & (page_size - 1)))
            page_offset = u32(addr) & (page_size - 1);
        else
            div_u64_rem32(addr, page_size, &page_offset);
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

int spi_nor_chip_init(spi_nor_device *nor)
{
    spi_nor_params *params = nor->params;
    if (params->quad_enable && (spi_nor_proto_data_width(nor->read_proto) == 4 ||
                                spi_nor_proto_data_width(nor->write_proto) == 4)) {
        const int err = params->quad_enable(nor);
        if (err)
            return err;
    }
    if ((nor->flags & spi_nor_opt_has_lock) && params->protect_ops && params->protect_ops->unlock &&
        !spi_nor_lock_prep(nor)) {
        (void)params->protect_ops->unlock(nor, 0, params->size);
        spi_nor_unlock_unprep(nor);
    }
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

void spi_nor_restore(spi_nor_device *nor)
{
    if (nor->addr_width == 4 && !(nor->flags & spi_nor_opt_4b_opcodes) && (nor->flags & spi_nor_opt_broken_reset) &&
        nor->params->set_4byte_mode)
        (void)nor->params->set_4byte_mode(nor, false);
}

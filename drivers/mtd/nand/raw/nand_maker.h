// Shared by the maker hooks: the maker tables' entries, the SLC test with
// its warning, and the bare command and register-write cycles some makers'
// private commands are made of.
#pragma once
#include <morvu/mtd/rawnand.h>
#include <morvu/printk.h>

extern const nand_maker_ops amd_nand_maker_ops;
extern const nand_maker_ops esmt_nand_maker_ops;
extern const nand_maker_ops hynix_nand_maker_ops;
extern const nand_maker_ops macronix_nand_maker_ops;
extern const nand_maker_ops micron_nand_maker_ops;
extern const nand_maker_ops samsung_nand_maker_ops;
extern const nand_maker_ops toshiba_nand_maker_ops;

inline bool nand_maker_is_slc(const raw_nand_chip *chip)
{
    if (!chip->gen.memorg.bits_per_cell)
        pr_warn("nand: chip->bits_per_cell is used uninitialized\n");
    return chip->gen.memorg.bits_per_cell == 1;
}

inline u32 nand_maker_target(const raw_nand_chip *chip)
{
    return chip->selected_target < 0 ? 0 : (u32)chip->selected_target;
}

inline void nand_maker_clear_feature(unsigned long *map, int addr)
{
    map[addr / (8 * sizeof(unsigned long))] &= ~(1ul << (addr % (8 * sizeof(unsigned long))));
}

// One command cycle, on whichever road the controller takes.
[[nodiscard]] inline int nand_maker_command(raw_nand_chip *chip, u8 opcode, u32 delay_ns = 0)
{
    if (nand_has_exec_op(chip)) {
        nand_instruction in{};
        in.kind = NAND_OP_CMD_INSTR;
        in.ctx.cmd.opcode = opcode;
        in.delay_ns = delay_ns;
        const nand_op_request op = {nand_maker_target(chip), &in, 1};
        return nand_exec_request(chip, &op);
    }
    if (!chip->legacy.command_fn)
        return -EOPNOTSUPP;
    chip->legacy.command_fn(chip, opcode, -1, -1);
    return 0;
}

// One address cycle naming a register, then its value.
[[nodiscard]] inline int nand_maker_write_reg(raw_nand_chip *chip, u8 reg, u8 val)
{
    if (nand_has_exec_op(chip)) {
        nand_instruction in[2] = {};
        in[0].kind = NAND_OP_ADDR_INSTR;
        in[0].ctx.addr.naddrs = 1;
        in[0].ctx.addr.addrs = &reg;
        in[1].kind = NAND_OP_DATA_OUT_INSTR;
        in[1].ctx.data.len = 1;
        in[1].ctx.data.buf.out = &val;
        const nand_op_request op = {nand_maker_target(chip), in, 2};
        return nand_exec_request(chip, &op);
    }
    if (!chip->legacy.command_fn || !chip->legacy.byte_out)
        return -EOPNOTSUPP;
    // Both column cycles carry the register.
    chip->legacy.command_fn(chip, (unsigned)NAND_CMD_NONE, reg << 8 | reg, -1);
    chip->legacy.byte_out(chip, val);
    return 0;
}

// Hynix read retry: the registers to write and their values per mode
// (mode x nregs + register), parsed from the chip's OTP image.
struct hynix_read_retry {
    u32 nregs;
    const u8 *regs;
    u8 values[];
};
[[nodiscard]] int hynix_parse_read_retry_otp(const u8 *buf, u32 len, hynix_read_retry **out, u32 *modes);

// JEDEC parameter pages: signature, copies checked by CRC, geometry and
// the ECC requirement.
#include <morvu/mtd/rawnand.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bitops.h>
#include <morvu/mm_util.h>

namespace {

constexpr u32 jedec_page_len = 512;

u16 le16_at(const u8 *p) { return (u16)(p[0] | (p[1] << 8)); }
u32 le32_at(const u8 *p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }

bool use_datain(raw_nand_chip *chip)
{
    if (!nand_has_exec_op(chip))
        return true;
    u8 dummy;
    nand_instruction instr{};
    instr.kind = NAND_OP_DATA_IN_INSTR;
    instr.ctx.data.len = jedec_page_len;
    instr.ctx.data.buf.in = &dummy;
    instr.ctx.data.force_8bit = true;
    nand_op_request op = {(u32)(chip->selected_target < 0 ? 0 : chip->selected_target), &instr, 1};
    return nand_check_request(chip, &op) == 0;
}

} // namespace

int nand_jedec_probe(raw_nand_chip *chip)
{
    u8 id[5];
    if (nand_readid_op(chip, 0x40, id, 5) || memcmp(id, "JEDEC", 5))
        return 0;
    u8 *p = static_cast<u8 *>(kzalloc(jedec_page_len, GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    const bool datain = use_datain(chip);
    int ret = 0;
    bool found = false;
    for (u32 i = 0; i < 3 && !found; i++) {
        int r;
        if (i == 0)
            r = nand_read_param_page_op(chip, 0x40, p, jedec_page_len);
        else if (datain)
            r = nand_read_data_op(chip, p, jedec_page_len, true, false);
        else
            r = nand_change_read_column_op(chip, jedec_page_len * i, p, jedec_page_len, true);
        if (r)
            goto out;
        found = nand_param_crc16(0x4F4E, p, 510) == le16_at(p + 510);
    }
    if (!found) {
        pr_err("nand: Could not find valid JEDEC parameter page; aborting\n");
        goto out;
    }
    {
        const u16 rev = le16_at(p + 4);
        if (!(rev & ((1 << 1) | (1 << 2)))) {
            pr_info("nand: unsupported JEDEC version: %d\n", rev);
            goto out;
        }
        const u32 page_size = le32_at(p + 80), ppb = le32_at(p + 92), bpl = le32_at(p + 96);
        const u16 oob = le16_at(p + 84);
        if (!page_size || page_size > 65536 || !ppb || ppb > 65536 || !bpl || bpl > (1u << 24) || !p[100] || !p[102] || p[102] > 8 ||
            p[104] > 8 || (page_size & (page_size - 1)) || oob > page_size) {
            pr_info("nand: JEDEC page with unusable geometry\n");
            goto out;
        }
        nand_sanitize_string(p + 32, 12);
        nand_sanitize_string(p + 44, 20);
        char *model = kstrdup(reinterpret_cast<const char *>(p + 44), GFP_KERNEL);
        if (!model) {
            ret = -ENOMEM;
            goto out;
        }
        nand_mem_layout &m = chip->gen.memorg;
        mtd_device *mtd = nand_to_mtd(chip);
        m.page_size = mtd->writesize = page_size;
        m.pages_per_block = (u32)rounddown_pow_of_two(ppb);
        mtd->erasesize = m.pages_per_block * m.page_size;
        m.oob_size = mtd->oobsize = oob;
        m.luns_per_target = p[100];
        m.planes_per_lun = 1u << p[104];
        m.blocks_per_lun = (u32)rounddown_pow_of_two(bpl);
        m.bits_per_cell = p[102];
        if (le16_at(p + 6) & 1)
            chip->chip_options |= NAND_OPT_BUS16;
        if (p[212] >= 9 && p[212] < 32) {
            chip->gen.ecc.requirements.strength = p[211];
            chip->gen.ecc.requirements.step_size = 1u << p[212];
        } else {
            pr_warn("nand: Invalid codeword size\n");
        }
        kfree(chip->model_name);
        chip->model_name = model;
        ret = 1;
    }
out:
    kfree(p);
    return ret;
}

// Samsung NAND: the six-byte extended ID of MLC chips (page, OOB and block
// sizes, ECC level), the ECC needs of two SLC parts, and the marker pages.
#include "nand_maker.h"

namespace {

void set_req(raw_nand_chip *chip, u32 strength, u32 step)
{
    chip->gen.ecc.requirements.strength = strength;
    chip->gen.ecc.requirements.step_size = step;
}

void samsung_nand_detect(raw_nand_chip *chip)
{
    const u8 *id = chip->chip_id;
    nand_mem_layout &m = chip->gen.memorg;
    mtd_device *mtd = nand_to_mtd(chip);
    if (chip->id_length == 6 && !nand_maker_is_slc(chip) && id[5]) {
        const u8 b = id[3];
        m.page_size = mtd->writesize = 2048u << (b & 3);
        static constexpr u16 oob_sizes[8] = {0, 128, 218, 400, 436, 512, 640, 0};
        const u16 oob = oob_sizes[((b >> 4) & 4) | ((b >> 2) & 3)];
        if (oob)
            m.oob_size = mtd->oobsize = oob;
        else
            pr_warn("nand: Invalid OOB size value\n");
        mtd->erasesize = (128u * 1024) << (((b >> 5) & 4) | ((b >> 4) & 3));
        m.pages_per_block = mtd->erasesize / m.page_size;
        const u32 e = (id[4] >> 4) & 7;
        if (e < 5)
            set_req(chip, 1u << e, 512);
        else
            set_req(chip, e == 5 ? 24 : e == 6 ? 40 : 60, 1024);
        return;
    }
    nand_decode_ext_id(chip);
    if (nand_maker_is_slc(chip)) {
        if (id[1] == 0xDC)
            set_req(chip, 1, 512);
        else if (id[1] == 0xF1 && chip->id_length > 4 && (id[4] & 3) == 1)
            chip->chip_options |= NAND_OPT_NO_SUBPAGE_WRITE;
    }
}

int samsung_nand_init(raw_nand_chip *chip)
{
    if (nand_page_size(chip) > 512)
        chip->chip_options |= NAND_OPT_CACHE_PROGRAM;
    if (!nand_maker_is_slc(chip))
        chip->chip_options |= NAND_OPT_MARK_LAST;
    else
        chip->chip_options |= NAND_OPT_MARK_FIRST | NAND_OPT_MARK_SECOND;
    return 0;
}

} // namespace

constinit const nand_maker_ops samsung_nand_maker_ops = {
    .detect = samsung_nand_detect,
    .init = samsung_nand_init,
    .cleanup = nullptr,
    .fixup_onfi_param_page = nullptr,
};

// ESMT NAND: the ECC requirement of SLC chips from the fifth ID byte.
#include "nand_maker.h"

namespace {

// The general decoding runs first, and the requirement it leaves stands for MLC chips, short IDs
// and the reserved code 3.
void esmt_nand_detect(raw_nand_chip *chip)
{
    nand_decode_ext_id(chip);
    nand_ecc_props_rec &req = chip->gen.ecc.requirements;
    if (chip->id_length < 5 || !nand_maker_is_slc(chip))
        return;
    // The low two bits select the strength per 512 bytes: an ID byte ending in binary 01 asks for
    // 2 correctable bits.
    switch (chip->chip_id[4] & 3) {
    case 0:
        req.strength = 4;
        req.step_size = 512;
        break;
    case 1:
        req.strength = 2;
        req.step_size = 512;
        break;
    case 2:
        req.strength = 1;
        req.step_size = 512;
        break;
    default:
        pr_warn("nand: Could not get ECC info\n");
        break;
    }
}

int esmt_nand_init(raw_nand_chip *chip)
{
    // SLC chips have their bad-block marker looked for in three pages of a block.
    if (nand_maker_is_slc(chip))
        chip->chip_options |= NAND_OPT_MARK_FIRST | NAND_OPT_MARK_SECOND | NAND_OPT_MARK_LAST;
    return 0;
}

} // namespace

constinit const nand_maker_ops esmt_nand_maker_ops = {
    .detect = esmt_nand_detect,
    .init = esmt_nand_init,
    .cleanup = nullptr,
    .fixup_onfi_param_page = nullptr,
};

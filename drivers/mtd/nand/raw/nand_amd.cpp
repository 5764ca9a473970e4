// AMD/Spansion NAND: small-page chips that give their block size in the
// fourth ID byte, and where the bad-block markers sit.
#include "nand_maker.h"

namespace {

void amd_nand_detect(raw_nand_chip *chip)
{
    nand_decode_ext_id(chip);
    const u8 *id = chip->chip_id;
    nand_mem_layout &m = chip->gen.memorg;
    if (id[4] && !id[5] && !id[6] && !id[7] && m.page_size == 512) {
        m.pages_per_block = 256u << ((id[3] & 3) * 2);
        nand_to_mtd(chip)->erasesize = m.pages_per_block * 512;
    }
}

int amd_nand_init(raw_nand_chip *chip)
{
    if (nand_maker_is_slc(chip))
        chip->chip_options |= NAND_OPT_MARK_FIRST | NAND_OPT_MARK_SECOND | NAND_OPT_MARK_LAST;
    return 0;
}

} // namespace

constinit const nand_maker_ops amd_nand_maker_ops = {
    .detect = amd_nand_detect,
    .init = amd_nand_init,
    .cleanup = nullptr,
    .fixup_onfi_param_page = nullptr,
};

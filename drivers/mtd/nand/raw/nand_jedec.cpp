// JEDEC parameter pages: signature, copies checked by CRC, geometry and
// the ECC requirement.
#include <morvu/mtd/rawnand.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bitops.h>
#include <morvu/mm_util.h>

namespace {

// Reads a JEDEC parameter page into a temporary buffer, accepts the first copy whose CRC fits, and
// moves its contents into the chip. The probe returns 1 when the chip was described, 0 when no
// usable page was found, and a negative error such as -ENOMEM.
constexpr u32 jedec_page_len = 512;

u16 le16_at(const u8 *p) { return (u16)(p[0] | (p[1] << 8)); }


} // namespace

int nand_jedec_probe(raw_nand_chip *chip)
{
    u8 id[5];
    if (nand_readid_op(chip, 0x40, id, 5) || memcmp(id, "JEDEC", 5))
        return 0;
    u8 *p = static_cast<u8 *>(kzalloc(jedec_page_len, GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    const bool datain = nand_param_page_datain(chip, jedec_page_len);
    int ret = 0;
    bool found = false;
    // Copies follow each other, so copy 2 starts at column 1024 when the column has to be set;
    // otherwise reading simply continues.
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
        char *model = nand_param_page_geometry(chip, p, 104, "JEDEC", &ret);
        if (!model)
            goto out;
        if (le16_at(p + 6) & 1)
            chip->chip_options |= NAND_OPT_BUS16;
        // The byte is a power of two: 9 gives 512 and 10 gives 1024. The limit of 31 keeps the
        // shift within 32 bits.
        if (p[212] >= 9 && p[212] < 32) {
            chip->gen.ecc.requirements.strength = p[211];
            chip->gen.ecc.requirements.step_size = 1u << p[212];
        } else {
            pr_warn("nand: Invalid codeword size\n");
        }
        // The chip takes over the new string, so the old one is released first.
        kfree(chip->model_name);
        chip->model_name = model;
        ret = 1;
    }
out:
    kfree(p);
    return ret;
}

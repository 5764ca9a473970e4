// Winbond serial flash.
#include "parts.h"

namespace {

using namespace spi_nor_rows;

// Revision 1.5 of the basic table marks the dies with 4-byte opcodes.
int w25q256_post_bfpt(spi_nor_device *nor, const sfdp_parameter_header *header, const u32 *, spi_nor_params *)
{
    // Both numbers must match: a header with major 1 and minor 6 leaves the flag alone.
    if (header->major == 1 && header->minor == 5)
        nor->flags |= spi_nor_opt_4b_opcodes;
    return 0;
}

// Only the w25q256 row points here. The w25q256jvm and w25q256jw rows have the same size but do
// without the revision test.
constexpr spi_nor_part_hooks w25q256_hooks = {.post_bfpt = w25q256_post_bfpt};

// Leaving 4-byte mode keeps the extended address register's last value:
// clear it so 3-byte addresses reach the first 16 MiB again.
int winbond_set_4byte_mode(spi_nor_device *nor, bool enable)
{
    int err = spi_nor_4byte_mode_en4b(nor, enable);
    // Entering the mode needs nothing more, and a failed switch returns before the register is
    // touched.
    if (err || enable)
        return err;
    // The chip accepts the register write only while its write-enable latch is set.
    err = spi_nor_write_enable(nor);
    if (err)
        return err;
    // With 1 left in the register, a 3-byte access to address 0 would land at 16 MiB.
    err = spi_nor_write_ext_addr(nor, 0);
    if (err)
        return err;
    // Drops the latch again; the status of this step is the result of the whole switch.
    return spi_nor_write_disable(nor);
}

// Set through the vendor hooks, without looking at the size of the part.
void winbond_default_params(spi_nor_device *nor) { nor->params->set_4byte_mode = winbond_set_4byte_mode; }

constexpr spi_nor_part_hooks winbond_hooks = {.default_params = winbond_default_params};

// The w25q128 row spells out its flags because it has LOCK and TB but neither DUAL nor QUAD.
constexpr u32 W_LOCK = S4K | DUAL | QUAD | LOCK | TB;

// Sector size times sector count gives the capacity: w25q256 with 512 sectors of 64 KiB holds 32
// MiB, twice what 3-byte addresses reach.
constexpr spi_nor_part_info winbond_parts[] = {
    jedec("w25x05", 0xEF3010, 64 * K, 1, S4K),
    jedec("w25x10", 0xEF3011, 64 * K, 2, S4K),
    jedec("w25x20", 0xEF3012, 64 * K, 4, S4K),
    jedec("w25x40", 0xEF3013, 64 * K, 8, S4K),
    jedec("w25x80", 0xEF3014, 64 * K, 16, S4K),
    jedec("w25x16", 0xEF3015, 64 * K, 32, S4K),
    jedec("w25q16dw", 0xEF6015, 64 * K, 32, W_LOCK),
    jedec("w25x32", 0xEF3016, 64 * K, 64, S4K),
    jedec("w25q16jv-im/jm", 0xEF7015, 64 * K, 32, W_LOCK),
    jedec("w25q20cl", 0xEF4012, 64 * K, 4, S4K),
    jedec("w25q20bw", 0xEF5012, 64 * K, 4, S4K | DUAL | QUAD),
    jedec("w25q20ew", 0xEF6012, 64 * K, 4, S4K | DUAL | QUAD),
    jedec("w25q32", 0xEF4016, 64 * K, 64, S4K),
    jedec("w25q32dw", 0xEF6016, 64 * K, 64, W_LOCK),
    jedec("w25q32jv", 0xEF7016, 64 * K, 64, W_LOCK),
    jedec("w25q32jwm", 0xEF8016, 64 * K, 64, W_LOCK),
    jedec("w25q64jwm", 0xEF8017, 64 * K, 128, W_LOCK),
    jedec("w25q128jwm", 0xEF8018, 64 * K, 256, W_LOCK),
    jedec("w25q256jwm", 0xEF8019, 64 * K, 512, W_LOCK),
    jedec("w25x64", 0xEF3017, 64 * K, 128, S4K),
    jedec("w25q64", 0xEF4017, 64 * K, 128, S4K | DUAL | QUAD),
    jedec("w25q64dw", 0xEF6017, 64 * K, 128, W_LOCK),
    jedec("w25q64jvm", 0xEF7017, 64 * K, 128, S4K),
    jedec("w25q128fw", 0xEF6018, 64 * K, 256, W_LOCK),
    jedec("w25q128jv", 0xEF7018, 64 * K, 256, W_LOCK),
    jedec("w25q80", 0xEF5014, 64 * K, 16, S4K),
    jedec("w25q80bl", 0xEF4014, 64 * K, 16, S4K),
    jedec("w25q128", 0xEF4018, 64 * K, 256, S4K | LOCK | TB),
    jedec("w25q256", 0xEF4019, 64 * K, 512, S4K | DUAL | QUAD, &w25q256_hooks),
    jedec("w25q256jvm", 0xEF7019, 64 * K, 512, S4K | DUAL | QUAD),
    jedec("w25q256jw", 0xEF6019, 64 * K, 512, S4K | DUAL | QUAD),
    jedec("w25m512jv", 0xEF7119, 64 * K, 1024, S4K | DUAL | QUAD),
};
static_assert(count_of(winbond_parts) == 32);

} // namespace

constinit const spi_nor_vendor spi_nor_winbond = {"winbond", winbond_parts, count_of(winbond_parts), &winbond_hooks};

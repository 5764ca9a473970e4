// ISSI (and the PMC parts it took over) serial flash.
#include "parts.h"

namespace {

using namespace spi_nor_rows;

// These parts' basic table says "3-byte addresses only" but they are
// addressed with 4 bytes.
int is25lp256_post_bfpt(spi_nor_device *nor, const sfdp_parameter_header *, const u32 *bfpt, spi_nor_params *)
{
    // The hook gets the table counted from 0, so bfpt[0] is what parse_bfpt calls word 1. Bits 17
    // and 18 equal to 0 made the parser choose 3 bytes, and this overrides it; other values keep
    // the parser's choice.
    if (((bfpt[0] >> 17) & 3) == 0)
        nor->addr_width = 4;
    return 0;
}

// Shared by the is25lp256 and is25wp256 rows. Both hold 512 sectors of 64 KiB, 32 MiB in all,
// twice what a 3-byte address can reach.
constexpr spi_nor_part_hooks is25lp256_hooks = {.post_bfpt = is25lp256_post_bfpt};

void issi_default_params(spi_nor_device *nor) { nor->params->quad_enable = spi_nor_quad_enable_sr1_bit6; }

// Vendor-wide, so the two 256 Mbit rows have both this and their own hooks. The two sets fill
// different members and do not compete.
constexpr spi_nor_part_hooks issi_hooks = {.default_params = issi_default_params};

constexpr spi_nor_part_info issi_parts[] = {
    jedec("is25cd512", 0x7F9D20, 32 * K, 2, S4K),
    jedec("is25lq040b", 0x9D4013, 64 * K, 8, S4K | DUAL | QUAD),
    jedec("is25lp016d", 0x9D6015, 64 * K, 32, S4K | DUAL | QUAD),
    jedec("is25lp080d", 0x9D6014, 64 * K, 16, S4K | DUAL | QUAD),
    jedec("is25lp032", 0x9D6016, 64 * K, 64, S4K | DUAL),
    jedec("is25lp064", 0x9D6017, 64 * K, 128, S4K | DUAL),
    jedec("is25lp128", 0x9D6018, 64 * K, 256, S4K | DUAL),
    jedec("is25lp256", 0x9D6019, 64 * K, 512, S4K | DUAL | QUAD | OP4B, &is25lp256_hooks),
    jedec("is25wp032", 0x9D7016, 64 * K, 64, S4K | DUAL | QUAD),
    jedec("is25wp064", 0x9D7017, 64 * K, 128, S4K | DUAL | QUAD),
    jedec("is25wp128", 0x9D7018, 64 * K, 256, S4K | DUAL | QUAD),
    jedec("is25wp256", 0x9D7019, 64 * K, 512, S4K | DUAL | QUAD | OP4B, &is25lp256_hooks),
    no_id("pm25lv512", 32 * K, 2, 256, 0, S4K_PMC),
    no_id("pm25lv010", 32 * K, 4, 256, 0, S4K_PMC),
    jedec("pm25lq032", 0x7F9D46, 64 * K, 64, S4K),
};
static_assert(count_of(issi_parts) == 15);

} // namespace

constinit const spi_nor_vendor spi_nor_issi = {"issi", issi_parts, count_of(issi_parts), &issi_hooks};

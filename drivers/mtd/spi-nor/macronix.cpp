// Macronix serial flash.
#include "parts.h"

namespace {

using namespace spi_nor_rows;

// 4-4-4 fast read in the basic table marks the revision that has the
// dedicated 4-byte opcodes.
int mx25l25635e_post_bfpt(spi_nor_device *nor, const sfdp_parameter_header *, const u32 *bfpt, spi_nor_params *)
{
    // bfpt[4] is word 5 in the standard's count, and bit 4 is the same bit that the 4-4-4 entry of
    // bfpt_reads tests.
    if (bfpt[4] & (1u << 4))
        nor->flags |= spi_nor_opt_4b_opcodes;
    return 0;
}

// The mx25l25635e row leaves OP4B out because the flag depends on the chip's revision. This hook
// adds it at run time, once the basic table has been read.
constexpr spi_nor_part_hooks mx25l25635e_hooks = {.post_bfpt = mx25l25635e_post_bfpt};

void macronix_default_params(spi_nor_device *nor)
{
    // These are defaults for the whole vendor; no row in the table overrides them with
    // default_params hooks of its own.
    nor->params->quad_enable = spi_nor_quad_enable_sr1_bit6;
    nor->params->set_4byte_mode = spi_nor_4byte_mode_en4b;
    // Only this one bit is cleared, and the next line only sets one, so options already held in
    // nor->flags survive.
    nor->flags &= ~spi_nor_opt_has_16bit_sr;
    nor->flags |= spi_nor_opt_has_lock;
}

constexpr spi_nor_part_hooks macronix_hooks = {.default_params = macronix_default_params};

// mx25u51245g and mx66u51235f carry the same id, 0xC2253A, with equal geometry and flags. An id
// match cannot tell them apart, and only the name differs. Keep the two rows in step when changing
// either one.
constexpr spi_nor_part_info macronix_parts[] = {
    jedec("mx25l512e", 0xC22010, 64 * K, 1, S4K),
    jedec("mx25l2005a", 0xC22012, 64 * K, 4, S4K),
    jedec("mx25l4005a", 0xC22013, 64 * K, 8, S4K),
    jedec("mx25l8005", 0xC22014, 64 * K, 16, 0),
    jedec("mx25l1606e", 0xC22015, 64 * K, 32, S4K),
    jedec("mx25l3205d", 0xC22016, 64 * K, 64, S4K),
    jedec("mx25l3255e", 0xC29E16, 64 * K, 64, S4K),
    jedec("mx25l6405d", 0xC22017, 64 * K, 128, S4K),
    jedec("mx25u2033e", 0xC22532, 64 * K, 4, S4K),
    jedec("mx25u3235f", 0xC22536, 64 * K, 64, S4K | DUAL | QUAD),
    jedec("mx25u4035", 0xC22533, 64 * K, 8, S4K),
    jedec("mx25u8035", 0xC22534, 64 * K, 16, S4K),
    jedec("mx25u6435f", 0xC22537, 64 * K, 128, S4K),
    jedec("mx25l12805d", 0xC22018, 64 * K, 256, S4K | LOCK | BP4),
    jedec("mx25l12855e", 0xC22618, 64 * K, 256, 0),
    jedec("mx25r1635f", 0xC22815, 64 * K, 32, S4K | DUAL | QUAD),
    jedec("mx25r3235f", 0xC22816, 64 * K, 64, S4K | DUAL | QUAD),
    jedec("mx25u12835f", 0xC22538, 64 * K, 256, S4K | DUAL | QUAD),
    jedec("mx25l25635e", 0xC22019, 64 * K, 512, DUAL | QUAD, &mx25l25635e_hooks),
    jedec("mx25u25635f", 0xC22539, 64 * K, 512, S4K | OP4B),
    jedec("mx25u51245g", 0xC2253A, 64 * K, 1024, S4K | DUAL | QUAD | OP4B),
    jedec("mx25v8035f", 0xC22314, 64 * K, 16, S4K | DUAL | QUAD),
    jedec("mx25l25655e", 0xC22619, 64 * K, 512, 0),
    jedec("mx66l51235l", 0xC2201A, 64 * K, 1024, DUAL | QUAD | OP4B),
    jedec("mx66u51235f", 0xC2253A, 64 * K, 1024, S4K | DUAL | QUAD | OP4B),
    jedec("mx66l1g45g", 0xC2201B, 64 * K, 2048, S4K | DUAL | QUAD),
    jedec("mx66l1g55g", 0xC2261B, 64 * K, 2048, 0),
    jedec("mx66u2g45g", 0xC2253C, 64 * K, 4096, DUAL | QUAD | OP4B),
};
static_assert(count_of(macronix_parts) == 28);

} // namespace

constinit const spi_nor_vendor spi_nor_macronix = {"macronix", macronix_parts, count_of(macronix_parts),
                                                   &macronix_hooks};

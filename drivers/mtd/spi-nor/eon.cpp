// Eon Silicon serial flash.
#include "parts.h"

namespace {

using namespace spi_nor_rows;

constexpr spi_nor_part_info eon_parts[] = {
    jedec("en25f32", 0x1C3116, 64 * K, 64, S4K),
    jedec("en25p32", 0x1C2016, 64 * K, 64, 0),
    jedec("en25q32b", 0x1C3016, 64 * K, 64, 0),
    jedec("en25p64", 0x1C2017, 64 * K, 128, 0),
    jedec("en25q64", 0x1C3017, 64 * K, 128, S4K),
    jedec("en25q128", 0x1C3018, 64 * K, 256, S4K),
    jedec("en25qx128a", 0x1C7118, 64 * K, 256, S4K),
    jedec("en25q80a", 0x1C3014, 64 * K, 16, S4K),
    jedec("en25qh16", 0x1C7015, 64 * K, 32, S4K),
    jedec("en25qh32", 0x1C7016, 64 * K, 64, 0),
    jedec("en25qh64", 0x1C7017, 64 * K, 128, S4K | DUAL),
    jedec("en25qh128", 0x1C7018, 64 * K, 256, 0),
    jedec("en25qh256", 0x1C7019, 64 * K, 512, 0),
    jedec("en25s64", 0x1C3817, 64 * K, 128, S4K),
};
static_assert(count_of(eon_parts) == 14);

} // namespace

constinit const spi_nor_vendor spi_nor_eon = {"eon", eon_parts, count_of(eon_parts), nullptr};

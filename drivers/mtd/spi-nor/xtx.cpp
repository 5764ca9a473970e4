// XTX Technology serial flash.
#include "parts.h"

namespace {

using namespace spi_nor_rows;

// Describes a single part of 256 sectors of 64 KiB, 16 MiB, without vendor hooks.
constexpr spi_nor_part_info xtx_parts[] = {
    jedec("xt25f128b", 0x0B4018, 64 * K, 256, S4K | DUAL | QUAD),
};
static_assert(count_of(xtx_parts) == 1);

} // namespace

constinit const spi_nor_vendor spi_nor_xtx = {"xtx", xtx_parts, count_of(xtx_parts), nullptr};

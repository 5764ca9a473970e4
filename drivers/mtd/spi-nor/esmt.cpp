// Elite Semiconductor Memory Technology serial flash.
#include "parts.h"

namespace {

using namespace spi_nor_rows;

// No row names its own hooks and the vendor entry's hooks are null, so these parts run without
// vendor code. Capacity is sector size times count: f25l64qa gives 8 MiB.
constexpr spi_nor_part_info esmt_parts[] = {
    jedec("f25l16pa-2s", 0x8C2115, 64 * K, 32, S4K | LOCK),
    jedec("f25l32pa", 0x8C2016, 64 * K, 64, S4K | LOCK),
    jedec("f25l32qa", 0x8C4116, 64 * K, 64, S4K | LOCK),
    jedec("f25l64qa", 0x8C4117, 64 * K, 128, S4K | LOCK),
};
static_assert(count_of(esmt_parts) == 4);

} // namespace

constinit const spi_nor_vendor spi_nor_esmt = {"esmt", esmt_parts, count_of(esmt_parts), nullptr};

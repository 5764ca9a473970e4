// Fujitsu FRAM on the SPI bus.
#include "parts.h"

namespace {

using namespace spi_nor_rows;

constexpr spi_nor_part_info fujitsu_parts[] = {
    jedec("mb85rs1mt", 0x047F27, 128 * K, 1, NOE),
};
static_assert(count_of(fujitsu_parts) == 1);

} // namespace

constinit const spi_nor_vendor spi_nor_fujitsu = {"fujitsu", fujitsu_parts, count_of(fujitsu_parts), nullptr};

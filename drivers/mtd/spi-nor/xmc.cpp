// XMC serial flash.
#include "parts.h"

namespace {

using namespace spi_nor_rows;

// Lists four flash parts by id for the shared SPI NOR code; there are no vendor hooks, so the rows
// alone describe them.
constexpr spi_nor_part_info xmc_parts[] = {
    jedec("XM25QH64A", 0x207017, 64 * K, 128, S4K | DUAL | QUAD),
    jedec("XM25QH64C", 0x204017, 64 * K, 128, S4K | DUAL | QUAD),
    jedec("XM25QH128A", 0x207018, 64 * K, 256, S4K | DUAL | QUAD),
    jedec("XM25QH128C", 0x204018, 64 * K, 256, S4K | DUAL | QUAD),
};
static_assert(count_of(xmc_parts) == 4);

} // namespace

constinit const spi_nor_vendor spi_nor_xmc = {"xmc", xmc_parts, count_of(xmc_parts), nullptr};

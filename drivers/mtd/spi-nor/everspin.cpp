// Everspin MRAM on the SPI bus: no identification, nothing to erase.
#include "parts.h"

namespace {

using namespace spi_nor_rows;

constexpr spi_nor_part_info everspin_parts[] = {
    no_id("mr25h128", 16 * K, 1, 256, 2, NOE | NOFR),
    no_id("mr25h256", 32 * K, 1, 256, 2, NOE | NOFR),
    no_id("mr25h10", 128 * K, 1, 256, 3, NOE | NOFR),
    no_id("mr25h40", 512 * K, 1, 256, 3, NOE | NOFR),
};
static_assert(count_of(everspin_parts) == 4);

} // namespace

constinit const spi_nor_vendor spi_nor_everspin = {"everspin", everspin_parts, count_of(everspin_parts), nullptr};

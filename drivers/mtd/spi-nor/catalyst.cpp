// Catalyst (now ON Semiconductor) SPI EEPROMs: no identification, no erase.
#include "parts.h"

namespace {

using namespace spi_nor_rows;

constexpr spi_nor_part_info catalyst_parts[] = {
    no_id("cat25c11", 16, 8, 16, 1, NOE | NOFR),
    no_id("cat25c03", 32, 8, 16, 2, NOE | NOFR),
    no_id("cat25c09", 128, 8, 32, 2, NOE | NOFR),
    no_id("cat25c17", 256, 8, 32, 2, NOE | NOFR),
    no_id("cat25128", 2048, 8, 64, 2, NOE | NOFR),
};
static_assert(count_of(catalyst_parts) == 5);

} // namespace

constinit const spi_nor_vendor spi_nor_catalyst = {"catalyst", catalyst_parts, count_of(catalyst_parts), nullptr};

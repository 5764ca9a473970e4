// Intel S33 serial flash.
#include "parts.h"

namespace {

using namespace spi_nor_rows;

// Locking is turned on here for the whole vendor, which is why the rows below carry no LOCK and
// pass 0 as their flags.
void intel_default_params(spi_nor_device *nor) { nor->flags |= spi_nor_opt_has_lock; }

constexpr spi_nor_part_hooks intel_hooks = {.default_params = intel_default_params};

constexpr spi_nor_part_info intel_parts[] = {
    jedec("160s33b", 0x898911, 64 * K, 32, 0),
    jedec("320s33b", 0x898912, 64 * K, 64, 0),
    jedec("640s33b", 0x898913, 64 * K, 128, 0),
};
static_assert(count_of(intel_parts) == 3);

} // namespace

constinit const spi_nor_vendor spi_nor_intel = {"intel", intel_parts, count_of(intel_parts), &intel_hooks};

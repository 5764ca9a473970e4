// GigaDevice serial flash.
#include "parts.h"

namespace {

using namespace spi_nor_rows;

// Quad enable is bit 6 of status register 1 on this part.
void gd25q256_default_params(spi_nor_device *nor) { nor->params->quad_enable = spi_nor_quad_enable_sr1_bit6; }

// Attached to the gd25q256 row alone. The vendor entry passes null hooks, so the other parts in
// the table do not get this quad-enable choice.
constexpr spi_nor_part_hooks gd25q256_hooks = {.default_params = gd25q256_default_params};

// Block-protection flags shared by the rows from gd25q16 to gd25q256. The gd25q256 row adds TB6 on
// top, while gd25q05 and gd25q512 spell out their flags and leave locking out.
constexpr u32 GD_LOCK = S4K | DUAL | QUAD | LOCK | TB;

constexpr spi_nor_part_info gigadevice_parts[] = {
    jedec("gd25q05", 0xC84010, 64 * K, 1, S4K | DUAL),
    jedec("gd25q16", 0xC84015, 64 * K, 32, GD_LOCK),
    jedec("gd25q32", 0xC84016, 64 * K, 64, GD_LOCK),
    jedec("gd25lq32", 0xC86016, 64 * K, 64, GD_LOCK),
    jedec("gd25q64", 0xC84017, 64 * K, 128, GD_LOCK),
    jedec("gd25lq64c", 0xC86017, 64 * K, 128, GD_LOCK),
    jedec("gd25lq128d", 0xC86018, 64 * K, 256, GD_LOCK),
    jedec("gd25q128", 0xC84018, 64 * K, 256, GD_LOCK),
    jedec("gd25q256", 0xC84019, 64 * K, 512, GD_LOCK | OP4B | TB6, &gd25q256_hooks),
    jedec("gd25q512", 0xC84020, 64 * K, 1024, S4K | DUAL | QUAD | OP4B),
};
static_assert(count_of(gigadevice_parts) == 10);

} // namespace

// Null here means there are no vendor-wide hooks; a row's own hooks stand apart from it.
constinit const spi_nor_vendor spi_nor_gigadevice = {"gigadevice", gigadevice_parts, count_of(gigadevice_parts),
                                                     nullptr};

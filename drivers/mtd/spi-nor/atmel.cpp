// Atmel (now Adesto/Microchip) serial flash.
#include "parts.h"
#include <morvu/errno.h>

namespace {

using namespace spi_nor_rows;

// The AT25FS parts protect with their own status bits: only a whole-chip
// unlock is possible.
int at25fs_lock(spi_nor_device *, loff_t, u64) { return -EOPNOTSUPP; }

// Accepts the whole chip and nothing smaller, then writes zero to the status register and checks
// it by reading back. Any other range gives -EINVAL before the chip is touched.
int at25fs_unlock(spi_nor_device *nor, loff_t ofs, u64 len)
{
    if (ofs != 0 || len != nor->params->size)
        return -EINVAL;
    return spi_nor_write_sr_verify(nor, 0);
}

int at25fs_is_locked(spi_nor_device *, loff_t, u64) { return -EOPNOTSUPP; }

constexpr spi_nor_protect_ops at25fs_protect = {
    .lock = at25fs_lock,
    .unlock = at25fs_unlock,
    .is_locked = at25fs_is_locked,
};

// Runs before the scan picks its default protection methods. The scan fills protect_ops just when
// it is still null, so the table set here stays in force.
void at25fs_default_params(spi_nor_device *nor) { nor->params->protect_ops = &at25fs_protect; }

constexpr spi_nor_part_hooks at25fs_hooks = {.default_params = at25fs_default_params};

// Identification takes the first row whose ID bytes match. at25df321 and at26df321 share 0x1F4700,
// so a chip with that ID is reported as at25df321, even when the other name was asked for.
constexpr spi_nor_part_info atmel_parts[] = {
    jedec("at25fs010", 0x1F6601, 32 * K, 4, S4K | LOCK, &at25fs_hooks),
    jedec("at25fs040", 0x1F6604, 64 * K, 8, S4K | LOCK, &at25fs_hooks),
    jedec("at25df041a", 0x1F4401, 64 * K, 8, S4K | LOCK),
    jedec("at25df321", 0x1F4700, 64 * K, 64, S4K | LOCK),
    jedec("at25df321a", 0x1F4701, 64 * K, 64, S4K | LOCK),
    jedec("at25df641", 0x1F4800, 64 * K, 128, S4K | LOCK),
    jedec("at25sl321", 0x1F4216, 64 * K, 64, S4K | DUAL | QUAD),
    jedec("at26f004", 0x1F0400, 64 * K, 8, S4K),
    jedec("at26df081a", 0x1F4501, 64 * K, 16, S4K | LOCK),
    jedec("at26df161a", 0x1F4601, 64 * K, 32, S4K | LOCK),
    jedec("at26df321", 0x1F4700, 64 * K, 64, S4K | LOCK),
    jedec("at45db081d", 0x1F2500, 64 * K, 16, S4K),
};
static_assert(count_of(atmel_parts) == 12);

} // namespace

constinit const spi_nor_vendor spi_nor_atmel = {"atmel", atmel_parts, count_of(atmel_parts), nullptr};

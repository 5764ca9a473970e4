// Micron and the ST/Numonyx parts it took over: one set of vendor hooks.
#include "parts.h"

namespace {

using namespace spi_nor_rows;

// The 4-byte mode commands need the write-enable latch on these parts.
int micron_st_set_4byte_mode(spi_nor_device *nor, bool enable)
{
    // If the latch cannot be set, return before sending the mode command, so the address mode
    // stays as it was.
    int err = spi_nor_write_enable(nor);
    if (err)
        return err;
    // The shared routine handles both directions: enable is passed straight through, so entering
    // and leaving 4-byte mode both run inside the write-enable pair.
    err = spi_nor_4byte_mode_en4b(nor, enable);
    if (err)
        return err;
    // An error here is returned although the mode command has already gone through, so a failure
    // from this function does not prove that the mode is unchanged.
    return spi_nor_write_disable(nor);
}

void micron_st_default_params(spi_nor_device *nor)
{
    // Locking is switched on for each part of both vendors, whether or not its row has LOCK. The
    // row flags N25Q_BP adds describe the layout of the protection bits.
    nor->flags |= spi_nor_opt_has_lock;
    nor->flags &= ~spi_nor_opt_has_16bit_sr;
    // A null pointer stands for no quad-enable step, the same value parse_bfpt stores when the
    // basic table's quad field is 0.
    nor->params->quad_enable = nullptr;
    nor->params->set_4byte_mode = micron_st_set_4byte_mode;
}

constexpr spi_nor_part_hooks micron_st_hooks = {.default_params = micron_st_default_params};

// These rows use 128 KiB sectors, so mt35xu512aba is 512 sectors, or 64 MiB.
constexpr spi_nor_part_info micron_parts[] = {
    jedec("mt35xu512aba", 0x2C5B1A, 128 * K, 512, S4K | FSR | OP4B | OCTAL),
    jedec("mt35xu02g", 0x2C5B1C, 128 * K, 2048, S4K | FSR | OP4B | OCTAL),
};
static_assert(count_of(micron_parts) == 2);

// A fourth protection bit, with BP3 at bit 6 of the status register, plus the top/bottom bit. The
// n25q512ax3 row spells its flags out because it takes the same set without BP3B6.
constexpr u32 N25Q_BP = LOCK | TB | BP4 | BP3B6;

// The six-byte rows share their first three bytes with a plain JEDEC row: mt25ql256a starts with
// 20 BA 19, which is all of n25q256a's id. The longer row stands first in each such pair; keep
// that order, since a first-match search comparing id_len bytes would otherwise stop at the
// shorter one. The nonjedec rows repeat the geometry of the m25p rows but have no id to match.
constexpr spi_nor_part_info st_parts[] = {
    jedec("n25q016a", 0x20BB15, 64 * K, 32, S4K | QUAD),
    jedec("n25q032", 0x20BA16, 64 * K, 64, QUAD),
    jedec("n25q032a", 0x20BB16, 64 * K, 64, QUAD),
    jedec("n25q064", 0x20BA17, 64 * K, 128, S4K | QUAD),
    jedec("n25q064a", 0x20BB17, 64 * K, 128, S4K | QUAD),
    jedec("n25q128a11", 0x20BB18, 64 * K, 256, S4K | FSR | QUAD | N25Q_BP),
    jedec("n25q128a13", 0x20BA18, 64 * K, 256, S4K | FSR | QUAD | N25Q_BP),
    ext_id("mt25ql256a", 0x20BA19104400, 6, 64 * K, 512, S4K | FSR | DUAL | QUAD | OP4B),
    jedec("n25q256a", 0x20BA19, 64 * K, 512, S4K | FSR | DUAL | QUAD),
    ext_id("mt25qu256a", 0x20BB19104400, 6, 64 * K, 512, S4K | FSR | DUAL | QUAD | OP4B),
    jedec("n25q256ax1", 0x20BB19, 64 * K, 512, S4K | FSR | QUAD),
    ext_id("mt25ql512a", 0x20BA20104400, 6, 64 * K, 1024, S4K | FSR | DUAL | QUAD | OP4B),
    jedec("n25q512ax3", 0x20BA20, 64 * K, 1024, S4K | FSR | QUAD | LOCK | TB | BP4),
    ext_id("mt25qu512a", 0x20BB20104400, 6, 64 * K, 1024, S4K | FSR | DUAL | QUAD | OP4B),
    jedec("n25q512a", 0x20BB20, 64 * K, 1024, S4K | FSR | QUAD | N25Q_BP),
    jedec("n25q00", 0x20BA21, 64 * K, 2048, S4K | FSR | QUAD | NOCE | N25Q_BP),
    jedec("n25q00a", 0x20BB21, 64 * K, 2048, S4K | FSR | QUAD | NOCE),
    jedec("mt25ql02g", 0x20BA22, 64 * K, 4096, S4K | FSR | QUAD | NOCE),
    jedec("mt25qu02g", 0x20BB22, 64 * K, 4096, S4K | FSR | DUAL | QUAD | NOCE),
    jedec("m25p05", 0x202010, 32 * K, 2, 0),
    jedec("m25p10", 0x202011, 32 * K, 4, 0),
    jedec("m25p20", 0x202012, 64 * K, 4, 0),
    jedec("m25p40", 0x202013, 64 * K, 8, 0),
    jedec("m25p80", 0x202014, 64 * K, 16, 0),
    jedec("m25p16", 0x202015, 64 * K, 32, 0),
    jedec("m25p32", 0x202016, 64 * K, 64, 0),
    jedec("m25p64", 0x202017, 64 * K, 128, 0),
    jedec("m25p128", 0x202018, 256 * K, 64, 0),
    no_id("m25p05-nonjedec", 32 * K, 2, 256, 0, 0),
    no_id("m25p10-nonjedec", 32 * K, 4, 256, 0, 0),
    no_id("m25p20-nonjedec", 64 * K, 4, 256, 0, 0),
    no_id("m25p40-nonjedec", 64 * K, 8, 256, 0, 0),
    no_id("m25p80-nonjedec", 64 * K, 16, 256, 0, 0),
    no_id("m25p16-nonjedec", 64 * K, 32, 256, 0, 0),
    no_id("m25p32-nonjedec", 64 * K, 64, 256, 0, 0),
    no_id("m25p64-nonjedec", 64 * K, 128, 256, 0, 0),
    no_id("m25p128-nonjedec", 256 * K, 64, 256, 0, 0),
    jedec("m45pe10", 0x204011, 64 * K, 2, 0),
    jedec("m45pe80", 0x204014, 64 * K, 16, 0),
    jedec("m45pe16", 0x204015, 64 * K, 32, 0),
    jedec("m25pe20", 0x208012, 64 * K, 4, 0),
    jedec("m25pe80", 0x208014, 64 * K, 16, 0),
    jedec("m25pe16", 0x208015, 64 * K, 32, S4K),
    jedec("m25px16", 0x207115, 64 * K, 32, S4K),
    jedec("m25px32", 0x207116, 64 * K, 64, S4K),
    jedec("m25px32-s0", 0x207316, 64 * K, 64, S4K),
    jedec("m25px32-s1", 0x206316, 64 * K, 64, S4K),
    jedec("m25px64", 0x207117, 64 * K, 128, 0),
    jedec("m25px80", 0x207114, 64 * K, 16, 0),
};
static_assert(count_of(st_parts) == 49);

} // namespace

// Both vendor entries point at the same hooks, so a change to micron_st_default_params reaches
// both tables.
constinit const spi_nor_vendor spi_nor_micron = {"micron", micron_parts, count_of(micron_parts), &micron_st_hooks};
constinit const spi_nor_vendor spi_nor_st = {"st", st_parts, count_of(st_parts), &micron_st_hooks};

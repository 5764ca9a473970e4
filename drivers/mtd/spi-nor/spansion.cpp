// Spansion (now Infineon/Cypress) serial flash, and the Winbond-made
// S25FL-K parts sold under its name.
#include "parts.h"

namespace {

using namespace spi_nor_rows;

// The table's 512-byte page is the buffer, not what one program may cross.
int s25fs_s_post_bfpt(spi_nor_device *, const sfdp_parameter_header *, const u32 *, spi_nor_params *params)
{
    // Runs after parse_bfpt has stored the page size from word 11, so this value replaces it.
    params->page_size = 256;
    return 0;
}

// Used by the s25fs128s1 and s25fs512s rows; the two s25fs256 rows do not have it.
constexpr spi_nor_part_hooks s25fs_s_hooks = {.post_bfpt = s25fs_s_post_bfpt};

// Above 16 MiB these parts take the dedicated 4-byte opcodes and erase
// the part's own sector size.
void spansion_post_sfdp(spi_nor_device *nor)
{
    // Three address bytes reach exactly 16 MiB, so a part of that size, such as s25fl128s1,
    // returns here unchanged. s25fl256s1, with 512 sectors of 64 KiB, goes on.
    if (nor->params->size <= (16u << 20))
        return;
    nor->flags |= spi_nor_opt_4b_opcodes;
    // Opcode and erase size must change together: 0xD8 erases one full sector, 256 KiB on
    // s25fl512s but 64 KiB on s25fl256s1, so the size is taken from the row. nor->part must be set
    // by the time this runs.
    nor->erase_opcode = 0xD8;
    nor->mtd.erasesize = nor->part->sector_size;
}

constexpr spi_nor_part_hooks spansion_hooks = {.post_sfdp = spansion_post_sfdp};

// Locking is not included; s25fl512s adds LOCK itself.
constexpr u32 S_FAMILY = DUAL | QUAD | CLSR;

// Three-byte ids are not enough here: the s0 and s1 rows of a pair differ in the fifth byte, 00
// for 256 KiB sectors and 01 for 64 KiB, and the fl and fs rows in the sixth, 80 against 81. The
// five-byte id of s25fl129p1 is the start of s25fl128s1's, so keep the six-byte rows ahead of it
// for a search that takes the first match.
constexpr spi_nor_part_info spansion_parts[] = {
    // The FL-P parts erase 4 KiB only in their parameter sectors, not
    // uniformly.
    ext_id("s25sl032p", 0x0102154D00, 5, 64 * K, 64, DUAL | QUAD),
    ext_id("s25sl064p", 0x0102164D00, 5, 64 * K, 128, DUAL | QUAD),
    ext_id("s25fl128s0", 0x0120184D0080, 6, 256 * K, 64, S_FAMILY),
    ext_id("s25fl128s1", 0x0120184D0180, 6, 64 * K, 256, S_FAMILY),
    ext_id("s25fl256s0", 0x0102194D0080, 6, 256 * K, 128, S_FAMILY),
    ext_id("s25fl256s1", 0x0102194D0180, 6, 64 * K, 512, S_FAMILY),
    ext_id("s25fl512s", 0x0102204D0080, 6, 256 * K, 256, S_FAMILY | LOCK),
    ext_id("s25fs128s1", 0x0120184D0181, 6, 64 * K, 256, S_FAMILY, &s25fs_s_hooks),
    ext_id("s25fs256s0", 0x0102194D0081, 6, 256 * K, 128, S_FAMILY),
    ext_id("s25fs256s1", 0x0102194D0181, 6, 64 * K, 512, S_FAMILY),
    ext_id("s25fs512s", 0x0102204D0081, 6, 256 * K, 256, S_FAMILY, &s25fs_s_hooks),
    ext_id("s25sl12800", 0x0120180300, 5, 256 * K, 64, 0),
    ext_id("s25sl12801", 0x0120180301, 5, 64 * K, 256, 0),
    ext_id("s25fl129p0", 0x0120184D00, 5, 256 * K, 64, S_FAMILY),
    ext_id("s25fl129p1", 0x0120184D01, 5, 64 * K, 256, S_FAMILY),
    jedec("s25sl004a", 0x010212, 64 * K, 8, 0),
    jedec("s25sl008a", 0x010213, 64 * K, 16, 0),
    jedec("s25sl016a", 0x010214, 64 * K, 32, 0),
    jedec("s25sl032a", 0x010215, 64 * K, 64, 0),
    jedec("s25sl064a", 0x010216, 64 * K, 128, 0),
    jedec("s25fl004k", 0xEF4013, 64 * K, 8, S4K | DUAL | QUAD),
    jedec("s25fl008k", 0xEF4014, 64 * K, 16, S4K | DUAL | QUAD),
    jedec("s25fl016k", 0xEF4015, 64 * K, 32, S4K | DUAL | QUAD),
    jedec("s25fl064k", 0xEF4017, 64 * K, 128, S4K | DUAL | QUAD),
    jedec("s25fl116k", 0x014015, 64 * K, 32, S4K | DUAL | QUAD),
    jedec("s25fl132k", 0x014016, 64 * K, 64, S4K),
    jedec("s25fl164k", 0x014017, 64 * K, 128, S4K),
    jedec("s25fl204k", 0x014013, 64 * K, 8, S4K | DUAL),
    jedec("s25fl208k", 0x014014, 64 * K, 16, S4K | DUAL),
    jedec("s25fl064l", 0x016017, 64 * K, 128, S4K | DUAL | QUAD | OP4B),
    jedec("s25fl128l", 0x016018, 64 * K, 256, S4K | DUAL | QUAD | OP4B),
    jedec("s25fl256l", 0x016019, 64 * K, 512, S4K | DUAL | QUAD | OP4B),
    ext_id("cy15x104q", 0x042CC27F7F7F, 6, 512 * K, 1, NOE),
};
static_assert(count_of(spansion_parts) == 33);

} // namespace

// The post_sfdp hook is vendor-wide, so it also sees the S25FL-K rows; its size check leaves the
// small ones alone.
constinit const spi_nor_vendor spi_nor_spansion = {"spansion", spansion_parts, count_of(spansion_parts),
                                                   &spansion_hooks};

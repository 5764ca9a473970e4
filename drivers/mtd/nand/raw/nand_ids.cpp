// The built-in device table (full-ID rows first, then the legacy rows
// matched by device code) and the makers.
#include <morvu/mtd/rawnand.h>
#include "nand_maker.h"

namespace {

// Builds two compile-time tables, one of chips and one of makers, and finds a maker by its ID
// byte. Three constexpr builders produce the chip rows: full_row for chips told apart by several
// ID bytes, sp_row for 512-byte-page chips known by device code, and lp_row for codes that give a
// capacity and bus width but no page geometry. An empty row closes the chip table. The maker table
// has no such end mark, and nand_maker_lookup walks it by its array bounds.
constexpr nand_id_row full_row(const char *name, const u8 (&id)[8], u32 page, u32 mib, u32 block,
                               u32 opts, u16 idlen, u16 oob, u16 strength, u16 step)
{
    // Value-initialization zeroes every field first, so a shorter ID list, such as the six bytes
    // given with id_len 6, leaves its last bytes zero.
    nand_id_row r{};
    r.name = name;
    for (int i = 0; i < 8; i++)
        r.id[i] = id[i];
    r.pagesize = page;
    // This size is a count of MiB while erasesize is in bytes. In the first row 128 MiB with 128
    // KiB blocks makes 1024 blocks, each of 64 pages of 2048 bytes.
    r.chipsize = mib;
    r.erasesize = block;
    r.options = opts;
    // Tells how many leading ID bytes count. It must agree with the bytes listed: the row ending
    // in 0x91, 0x15, 0x76 gives five bytes and 5, and its three zero bytes are only filling.
    r.id_len = idlen;
    r.oobsize = oob;
    // Strength is counted per step, not per page. Strength 4 with step 512 on a 4096-byte page
    // means eight steps, each needing 4 correctable bits.
    r.ecc_strength = strength;
    r.ecc_step = step;
    return r;
}

// Only the device code in id[1] is set. The maker byte id[0] and id_len stay zero, which sets
// these rows apart from the full-ID ones.
constexpr nand_id_row sp_row(const char *name, u8 dev, u32 mib, u32 block, u32 opts)
{
    nand_id_row r{};
    r.name = name;
    r.id[1] = dev;
    // The page size is fixed here, so the block argument decides the pages per block: 0x2000 gives
    // 16 pages and 0x4000 gives 32.
    r.pagesize = 512;
    r.chipsize = mib;
    r.erasesize = block;
    r.options = opts;
    return r;
}

// Page size, erase size, OOB size and ECC needs all stay zero in these rows, so a reader must not
// divide by them or take them as geometry. Only the capacity and the options carry information.
constexpr nand_id_row lp_row(const char *name, u8 dev, u32 mib, u32 opts)
{
    nand_id_row r{};
    r.name = name;
    r.id[1] = dev;
    r.chipsize = mib;
    r.options = opts;
    return r;
}

// These units serve the erase sizes, which are bytes. Capacities stay in MiB because the largest,
// 65536 MiB, is 2^36 bytes and would not fit a u32.
constexpr u32 KiB = 1024, MiB = 1024 * 1024;

} // namespace

// Device codes of full rows come back in the legacy rows: 0xdc stands in three full rows and once
// more as 0xDC with 512 MiB. Keeping the full rows first lets a walk from the top meet the exact
// entry before the general one. No code repeats among the legacy rows, though names do, so a name
// is no key. Options hold 0x2 in just the rows named 16-bit. New rows must go before the empty
// last one, which has a null name.
constinit const nand_id_row nand_flash_ids[] = {
    full_row("TC58NVG0S3E 1G 3.3V 8-bit", {0x98, 0xd1, 0x90, 0x15, 0x76, 0x14, 0x01, 0x00}, 2048, 128, 128 * KiB, 0, 8, 64, 1, 512),
    full_row("TC58NVG2S0F 4G 3.3V 8-bit", {0x98, 0xdc, 0x90, 0x26, 0x76, 0x15, 0x01, 0x08}, 4096, 512, 256 * KiB, 0, 8, 224, 4, 512),
    full_row("TC58NVG2S0H 4G 3.3V 8-bit", {0x98, 0xdc, 0x90, 0x26, 0x76, 0x16, 0x08, 0x00}, 4096, 512, 256 * KiB, 0, 8, 256, 8, 512),
    full_row("TC58NVG3S0F 8G 3.3V 8-bit", {0x98, 0xd3, 0x90, 0x26, 0x76, 0x15, 0x02, 0x08}, 4096, 1024, 256 * KiB, 0, 8, 232, 4, 512),
    full_row("TC58NVG5D2 32G 3.3V 8-bit", {0x98, 0xd7, 0x94, 0x32, 0x76, 0x56, 0x09, 0x00}, 8192, 4096, 1 * MiB, 0, 8, 640, 40, 1024),
    full_row("TC58NVG6D2 64G 3.3V 8-bit", {0x98, 0xde, 0x94, 0x82, 0x76, 0x56, 0x04, 0x20}, 8192, 8192, 2 * MiB, 0, 8, 640, 40, 1024),
    full_row("SDTNRGAMA 64G 3.3V 8-bit", {0x45, 0xde, 0x94, 0x93, 0x76, 0x50}, 16384, 8192, 4 * MiB, 0, 6, 1280, 40, 1024),
    full_row("H27UCG8T2ATR-BC 64G 3.3V 8-bit", {0xad, 0xde, 0x94, 0xda, 0x74, 0xc4}, 8192, 8192, 2 * MiB, NAND_OPT_NEED_SCRAMBLING, 6, 640, 40, 1024),
    full_row("TH58NVG2S3HBAI4 4G 3.3V 8-bit", {0x98, 0xdc, 0x91, 0x15, 0x76}, 2048, 512, 128 * KiB, 0, 5, 128, 8, 512),
    sp_row("NAND 4MiB 5V 8-bit", 0x6B, 4, 0x2000, 0x100),
    sp_row("NAND 4MiB 3,3V 8-bit", 0xE3, 4, 0x2000, 0x100),
    sp_row("NAND 4MiB 3,3V 8-bit", 0xE5, 4, 0x2000, 0x100),
    sp_row("NAND 8MiB 3,3V 8-bit", 0xD6, 8, 0x2000, 0x100),
    sp_row("NAND 8MiB 3,3V 8-bit", 0xE6, 8, 0x2000, 0x100),
    sp_row("NAND 16MiB 1,8V 8-bit", 0x33, 16, 0x4000, 0x100),
    sp_row("NAND 16MiB 3,3V 8-bit", 0x73, 16, 0x4000, 0x100),
    sp_row("NAND 16MiB 1,8V 16-bit", 0x43, 16, 0x4000, 0x102),
    sp_row("NAND 16MiB 3,3V 16-bit", 0x53, 16, 0x4000, 0x102),
    sp_row("NAND 32MiB 1,8V 8-bit", 0x35, 32, 0x4000, 0x100),
    sp_row("NAND 32MiB 3,3V 8-bit", 0x75, 32, 0x4000, 0x100),
    sp_row("NAND 32MiB 1,8V 16-bit", 0x45, 32, 0x4000, 0x102),
    sp_row("NAND 32MiB 3,3V 16-bit", 0x55, 32, 0x4000, 0x102),
    sp_row("NAND 64MiB 1,8V 8-bit", 0x36, 64, 0x4000, 0x100),
    sp_row("NAND 64MiB 3,3V 8-bit", 0x76, 64, 0x4000, 0x100),
    sp_row("NAND 64MiB 1,8V 16-bit", 0x46, 64, 0x4000, 0x102),
    sp_row("NAND 64MiB 3,3V 16-bit", 0x56, 64, 0x4000, 0x102),
    sp_row("NAND 128MiB 1,8V 8-bit", 0x78, 128, 0x4000, 0x100),
    sp_row("NAND 128MiB 1,8V 8-bit", 0x39, 128, 0x4000, 0x100),
    sp_row("NAND 128MiB 3,3V 8-bit", 0x79, 128, 0x4000, 0x100),
    sp_row("NAND 128MiB 1,8V 16-bit", 0x72, 128, 0x4000, 0x102),
    sp_row("NAND 128MiB 1,8V 16-bit", 0x49, 128, 0x4000, 0x102),
    sp_row("NAND 128MiB 3,3V 16-bit", 0x74, 128, 0x4000, 0x102),
    sp_row("NAND 128MiB 3,3V 16-bit", 0x59, 128, 0x4000, 0x102),
    sp_row("NAND 256MiB 3,3V 8-bit", 0x71, 256, 0x4000, 0x100),
    lp_row("NAND 64MiB 1,8V 8-bit", 0xA2, 64, 0),
    lp_row("NAND 64MiB 1,8V 8-bit", 0xA0, 64, 0),
    lp_row("NAND 64MiB 3,3V 8-bit", 0xF2, 64, 0),
    lp_row("NAND 64MiB 3,3V 8-bit", 0xD0, 64, 0),
    lp_row("NAND 64MiB 3,3V 8-bit", 0xF0, 64, 0),
    lp_row("NAND 64MiB 1,8V 16-bit", 0xB2, 64, 0x2),
    lp_row("NAND 64MiB 1,8V 16-bit", 0xB0, 64, 0x2),
    lp_row("NAND 64MiB 3,3V 16-bit", 0xC2, 64, 0x2),
    lp_row("NAND 64MiB 3,3V 16-bit", 0xC0, 64, 0x2),
    lp_row("NAND 128MiB 1,8V 8-bit", 0xA1, 128, 0),
    lp_row("NAND 128MiB 3,3V 8-bit", 0xF1, 128, 0),
    lp_row("NAND 128MiB 3,3V 8-bit", 0xD1, 128, 0),
    lp_row("NAND 128MiB 1,8V 16-bit", 0xB1, 128, 0x2),
    lp_row("NAND 128MiB 3,3V 16-bit", 0xC1, 128, 0x2),
    lp_row("NAND 128MiB 1,8V 16-bit", 0xAD, 128, 0x2),
    lp_row("NAND 256MiB 1,8V 8-bit", 0xAA, 256, 0),
    lp_row("NAND 256MiB 3,3V 8-bit", 0xDA, 256, 0),
    lp_row("NAND 256MiB 1,8V 16-bit", 0xBA, 256, 0x2),
    lp_row("NAND 256MiB 3,3V 16-bit", 0xCA, 256, 0x2),
    lp_row("NAND 512MiB 1,8V 8-bit", 0xAC, 512, 0),
    lp_row("NAND 512MiB 3,3V 8-bit", 0xDC, 512, 0),
    lp_row("NAND 512MiB 1,8V 16-bit", 0xBC, 512, 0x2),
    lp_row("NAND 512MiB 3,3V 16-bit", 0xCC, 512, 0x2),
    lp_row("NAND 1GiB 1,8V 8-bit", 0xA3, 1024, 0),
    lp_row("NAND 1GiB 3,3V 8-bit", 0xD3, 1024, 0),
    lp_row("NAND 1GiB 1,8V 16-bit", 0xB3, 1024, 0x2),
    lp_row("NAND 1GiB 3,3V 16-bit", 0xC3, 1024, 0x2),
    lp_row("NAND 2GiB 1,8V 8-bit", 0xA5, 2048, 0),
    lp_row("NAND 2GiB 3,3V 8-bit", 0xD5, 2048, 0),
    lp_row("NAND 2GiB 1,8V 16-bit", 0xB5, 2048, 0x2),
    lp_row("NAND 2GiB 3,3V 16-bit", 0xC5, 2048, 0x2),
    lp_row("NAND 4GiB 1,8V 8-bit", 0xA7, 4096, 0),
    lp_row("NAND 4GiB 3,3V 8-bit", 0xD7, 4096, 0),
    lp_row("NAND 4GiB 1,8V 16-bit", 0xB7, 4096, 0x2),
    lp_row("NAND 4GiB 3,3V 16-bit", 0xC7, 4096, 0x2),
    lp_row("NAND 8GiB 1,8V 8-bit", 0xAE, 8192, 0),
    lp_row("NAND 8GiB 3,3V 8-bit", 0xDE, 8192, 0),
    lp_row("NAND 8GiB 1,8V 16-bit", 0xBE, 8192, 0x2),
    lp_row("NAND 8GiB 3,3V 16-bit", 0xCE, 8192, 0x2),
    lp_row("NAND 16GiB 1,8V 8-bit", 0x1A, 16384, 0),
    lp_row("NAND 16GiB 3,3V 8-bit", 0x3A, 16384, 0),
    lp_row("NAND 16GiB 1,8V 16-bit", 0x2A, 16384, 0x2),
    lp_row("NAND 16GiB 3,3V 16-bit", 0x4A, 16384, 0x2),
    lp_row("NAND 32GiB 1,8V 8-bit", 0x1C, 32768, 0),
    lp_row("NAND 32GiB 3,3V 8-bit", 0x3C, 32768, 0),
    lp_row("NAND 32GiB 1,8V 16-bit", 0x2C, 32768, 0x2),
    lp_row("NAND 32GiB 3,3V 16-bit", 0x4C, 32768, 0x2),
    lp_row("NAND 64GiB 1,8V 8-bit", 0x1E, 65536, 0),
    lp_row("NAND 64GiB 3,3V 8-bit", 0x3E, 65536, 0),
    lp_row("NAND 64GiB 1,8V 16-bit", 0x2E, 65536, 0x2),
    lp_row("NAND 64GiB 3,3V 16-bit", 0x4E, 65536, 0x2),
    {},
};
// The count includes the empty closing row: 9 full, 25 small-page and 51 large-page rows plus 1
// make 86. Adding or dropping a row means changing this number too.
static_assert(sizeof(nand_flash_ids) / sizeof(nand_flash_ids[0]) == 86);

// The ID here is the first ID byte of a chip, as in the full rows above that start with 0x98, 0x45
// or 0xad. A null last member marks a maker that has a name but no operations of its own, so users
// must test it before calling through it. The rows are not sorted, and their order does not matter
// because no ID repeats.
constinit const nand_maker_desc nand_maker_table[] = {
    {0x01, "AMD/Spansion", &amd_nand_maker_ops}, {0x9b, "ATO", nullptr},     {0x92, "Eon", nullptr},
    {0xc8, "ESMT", &esmt_nand_maker_ops},         {0x04, "Fujitsu", nullptr}, {0xad, "Hynix", &hynix_nand_maker_ops},
    {0x89, "Intel", nullptr},        {0xc2, "Macronix", &macronix_nand_maker_ops}, {0x2c, "Micron", &micron_nand_maker_ops},
    {0x8f, "National", nullptr},     {0x07, "Renesas", nullptr}, {0xec, "Samsung", &samsung_nand_maker_ops},
    {0x45, "SanDisk", nullptr},      {0x20, "ST Micro", nullptr}, {0x98, "Toshiba", &toshiba_nand_maker_ops},
    {0xef, "Winbond", nullptr},
};
static_assert(sizeof(nand_maker_table) / sizeof(nand_maker_table[0]) == 16);

// The whole int is compared, so a value with higher bits set, such as 0x198, matches nothing and
// gives null.
const nand_maker_desc *nand_maker_lookup(int id)
{
    // The loop variable must stay a reference, since its address is returned. It points into the
    // static table, so the result remains valid and the caller must not free it.
    for (const nand_maker_desc &m : nand_maker_table)
        if (m.id == id)
            return &m;
    return nullptr;
}

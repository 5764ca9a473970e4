// Row builders and short flag names for the vendors' parts tables.
#pragma once
#include <morvu/mtd/spi-nor.h>

namespace spi_nor_rows {

// These names live in spi_nor_rows, and each vendor file imports them inside its own unnamed
// namespace, which keeps names as short as TB or K from leaking out of it.
constexpr u32 S4K = spi_nor_part_sect_4k;
constexpr u32 NOE = spi_nor_part_no_erase;
constexpr u32 SST = spi_nor_part_sst_write;
constexpr u32 NOFR = spi_nor_part_no_fr;
constexpr u32 S4K_PMC = spi_nor_part_sect_4k_pmc;
constexpr u32 DUAL = spi_nor_part_dual_read;
constexpr u32 QUAD = spi_nor_part_quad_read;
constexpr u32 FSR = spi_nor_part_use_fsr;
constexpr u32 LOCK = spi_nor_part_has_lock;
constexpr u32 TB = spi_nor_part_has_sr_tb;
constexpr u32 XSR = spi_nor_part_xsr_ready;
constexpr u32 OP4B = spi_nor_part_4b_opcodes;
constexpr u32 NOCE = spi_nor_part_no_chip_erase;
constexpr u32 CLSR = spi_nor_part_use_clsr;
constexpr u32 OCTAL = spi_nor_part_octal_read;
constexpr u32 TB6 = spi_nor_part_sr_tb_bit6;
constexpr u32 BP4 = spi_nor_part_4bit_bp;
constexpr u32 BP3B6 = spi_nor_part_sr_bp3_bit6;

// Sector sizes are written as multiples of this and stay in u32: 256 * K is 262144.
constexpr u32 K = 1024;

// id holds id_len bytes, the first in the most significant place.
constexpr spi_nor_part_info ext_id(const char *name, u64 id, u8 id_len, u32 sector_size, u16 n_sectors, u32 flags,
                                   const spi_nor_part_hooks *hooks = nullptr, u16 page_size = 256,
                                   u16 addr_width = 0)
{
    // The id array starts zeroed, so bytes past id_len stay 0. The initialiser is positional and
    // must follow the member order of spi_nor_part_info.
    spi_nor_part_info p{name, {}, id_len, sector_size, n_sectors, page_size, addr_width, flags, hooks};
    // With id 0x8C2115 and id_len 3 the shifts are 16, 8 and 0, storing 8C, 21, 15. The length
    // must be given because leading zero bytes of id cannot be seen in the number.
    for (u8 i = 0; i < id_len; i++)
        p.id[i] = u8(id >> (8 * (id_len - 1 - i)));
    return p;
}

// A three-byte JEDEC id.
constexpr spi_nor_part_info jedec(const char *name, u32 id, u32 sector_size, u16 n_sectors, u32 flags,
                                  const spi_nor_part_hooks *hooks = nullptr)
{
    // Page size and address width are left at ext_id's defaults, 256 and 0.
    return ext_id(name, id, 3, sector_size, n_sectors, flags, hooks);
}

// Found by name only.
constexpr spi_nor_part_info no_id(const char *name, u32 sector_size, u16 n_sectors, u16 page_size, u16 addr_width,
                                  u32 flags)
{
    // With id_len 0 the copy loop in ext_id never runs, and the zero length marks a row without an
    // id. Page size and address width must therefore come from the row.
    return ext_id(name, 0, 0, sector_size, n_sectors, flags, nullptr, page_size, addr_width);
}

// Takes the array by reference, so passing a pointer fails to compile instead of giving a wrong
// count.
template <typename T, u32 N> constexpr u32 count_of(const T (&)[N]) { return N; }

} // namespace spi_nor_rows

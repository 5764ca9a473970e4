// The NAND form of a JFFS2 fuzz input: a byte of geometry (bit 0: pages of
// 2048 bytes, else 512), two bytes of factory-bad blocks (bit i: block i),
// then the chip as a raw dump reads it, page by page: the page's free
// out-of-band bytes, then its data. What the input leaves out stays erased.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include "../host/support/ram_mtd.h"

namespace fuzz_jffs2 {

constexpr size_t NAND_HEADER = 3;

inline ram_mtd_geometry nand_geometry(uint8_t geo, u32 sector, u32 blocks)
{
    ram_mtd_geometry g;
    g.type = mtd_type_nand;
    g.size = (u64)sector * blocks;
    g.erasesize = sector;
    g.writesize = geo & 1 ? 2048 : 512;
    g.oobsize = g.writesize / 32;
    g.oobavail = 8;
    g.flags = mtd_flag_writable;
    g.oob_methods = true;
    g.bad_block_methods = true;
    return g;
}

// Lays the input after the header (NAND_HEADER bytes) onto the chip.
inline void nand_fill(ram_mtd &flash, const uint8_t *header, const uint8_t *data, size_t len)
{
    const u32 page = flash.geo.writesize, oob = flash.geo.oobsize, avail = flash.geo.oobavail;
    const u32 blocks = (u32)(flash.geo.size / flash.geo.erasesize);
    for (u32 b = 0; b < blocks && b < 16; b++)
        if ((header[1] | header[2] << 8) & (1u << b))
            flash.bad.insert(b);
    for (u64 p = 0; p < flash.geo.size / page && len; p++) {
        const size_t o = std::min<size_t>(avail, len);
        memcpy(flash.oob.data() + p * oob, data, o);
        data += o;
        len -= o;
        const size_t d = std::min<size_t>(page, len);
        memcpy(flash.data.data() + p * page, data, d);
        data += d;
        len -= d;
    }
}

} // namespace fuzz_jffs2

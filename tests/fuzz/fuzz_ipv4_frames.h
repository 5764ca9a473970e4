// IPv4 headers for frames the fuzz targets build: fields chosen by control
// bits, the checksum valid unless a bit breaks it.
#pragma once
#include <cstring>
#include <vector>
#include <morvu/checksum.h>
#include <morvu/types.h>

inline void put16(std::vector<uint8_t> &f, size_t at, u16 v)
{
    f[at] = (u8)(v >> 8);
    f[at + 1] = (u8)v;
}

// Bits: 0x80 an options word, 0x40 a TOS, 0x20 a wrong total length, 0x10
// DF, 0x08 MF, 0x04 TTL 63, 0x02 a broken checksum.
inline void ip_header(std::vector<uint8_t> &f, size_t at, u8 proto, size_t total, u16 id, u8 bits)
{
    f[at] = bits & 0x80 ? 0x46 : 0x45;
    f[at + 1] = bits & 0x40 ? 4 : 0;
    put16(f, at + 2, (u16)(total + (bits & 0x20 ? 1 : 0)));
    put16(f, at + 4, id);
    put16(f, at + 6, (u16)((bits & 0x10 ? 0x4000 : 0) | (bits & 0x08 ? 0x2000 : 0)));
    f[at + 8] = bits & 0x04 ? 63 : 64;
    f[at + 9] = proto;
    const u8 src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    memcpy(&f[at + 12], src, 4);
    memcpy(&f[at + 16], dst, 4);
    put16(f, at + 10, 0);
    const u16 c = csum_fold(csum_partial(&f[at], 20, 0));
    put16(f, at + 10, bits & 0x02 ? (u16)(c ^ 1) : c);
}

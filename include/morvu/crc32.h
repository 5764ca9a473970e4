// CRC-32 in reflected (little-endian) and non-reflected (big-endian) form and
// CRC-32C. No inversion is applied: the caller seeds and finishes.
#pragma once
#include <morvu/types.h>

u32 crc32_le(u32 crc, const u8 *p, size_t len);
u32 __crc32c_le(u32 crc, const u8 *p, size_t len);
u32 crc32_be(u32 crc, const u8 *p, size_t len);

// Register after feeding len zero bytes; lets callers combine the CRCs of
// concatenated buffers.
u32 crc32_generic_shift(u32 crc, size_t len, u32 polynomial);
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);

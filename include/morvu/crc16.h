// CRC-16 (polynomial 0x8005, reflected). The caller supplies the seed.
#pragma once
#include <morvu/types.h>

extern const u16 crc16_table[256];

u16 crc16(u16 crc, const u8 *buffer, size_t len);

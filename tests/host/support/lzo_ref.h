// liblzo2 as a reference for the LZO tests, behind names of its own: its
// header's macros clash with the kernel's LZO header.
#pragma once
#include <cstddef>
#include <cstdint>

// 0 on success, else liblzo2's error code.
int lzo_ref_decompress(const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len);
// level 1 for lzo1x_1, 999 for lzo1x_999.
int lzo_ref_compress(int level, const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len);

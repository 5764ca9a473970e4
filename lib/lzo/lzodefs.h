// Instruction layout shared by the LZO1X compressor and decompressor.
#pragma once
#include <morvu/types.h>

namespace lzo_detail {
constexpr size_t M1_MAX_OFFSET = 0x0400;
constexpr size_t M2_MAX_OFFSET = 0x0800;
constexpr size_t M3_MAX_OFFSET = 0x4000;
constexpr size_t M4_MAX_OFFSET_V0 = 0xbfff;
constexpr size_t M4_MAX_OFFSET_V1 = 0xbffe;
constexpr size_t M2_MAX_LEN = 8;
constexpr size_t M3_MAX_LEN = 33;
constexpr size_t M4_MAX_LEN = 9;
constexpr u8 M3_MARKER = 32;
constexpr u8 M4_MARKER = 16;
constexpr size_t MIN_ZERO_RUN_LENGTH = 4;
constexpr size_t MAX_ZERO_RUN_LENGTH = 2047 + MIN_ZERO_RUN_LENGTH;
constexpr unsigned int D_BITS = 13;
constexpr size_t D_SIZE = size_t(1) << D_BITS;
constexpr size_t D_MASK = D_SIZE - 1;
// The most zero bytes a length extension may have: more would overflow a
// 32-bit length.
constexpr size_t MAX_255_COUNT = 0xffffffffU / 255 - 2;
static_assert(MAX_255_COUNT == 16843007);
} // namespace lzo_detail

// LZO1X-1 compression (plain streams and the versioned "lzo-rle" form with
// zero runs) and the bounds-checking decompressor.
#pragma once
#include <morvu/types.h>

constexpr size_t LZO1X_1_MEM_COMPRESS = 8192 * sizeof(u16);
constexpr size_t LZO1X_MEM_COMPRESS = LZO1X_1_MEM_COMPRESS;
// Output room a compressor may need for len input bytes, header included.
constexpr size_t lzo1x_worst_compress(size_t len) { return len + len / 16 + 64 + 3 + 2; }

constexpr int LZO_E_OK = 0;
constexpr int LZO_E_ERROR = -1;
constexpr int LZO_E_INPUT_OVERRUN = -4;
constexpr int LZO_E_OUTPUT_OVERRUN = -5;
constexpr int LZO_E_LOOKBEHIND_OVERRUN = -6;
constexpr int LZO_E_INPUT_NOT_CONSUMED = -8;

// The output buffer must hold lzo1x_worst_compress(in_len) bytes.
int lzo1x_1_compress(const u8 *in, size_t in_len, u8 *out, size_t *out_len, void *wrkmem);
int lzorle1x_1_compress(const u8 *in, size_t in_len, u8 *out, size_t *out_len, void *wrkmem);
int lzo1x_compress_stream(const u8 *in, size_t in_len, u8 *out, size_t *out_len, void *wrkmem,
                          unsigned char version);
size_t lzo1x_compress_block(const u8 *in, size_t in_len, u8 *out, size_t *out_len, size_t pending,
                            void *wrkmem, signed char *state_offset, unsigned char version);
// *out_len: the capacity on entry, the bytes produced on return (also on
// error). Never touches memory outside the two buffers.
int lzo1x_decompress_safe(const u8 *in, size_t in_len, u8 *out, size_t *out_len);

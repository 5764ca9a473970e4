// Deflate and inflate over caller-supplied work areas: the calls the crypto
// API's deflate algorithms make, answered by zlib (lib/zlib_adapter.cpp).
// A stream never allocates: everything it needs comes out of its work area,
// sized by zlib_deflate_workspacesize or zlib_inflate_workspacesize.
#pragma once
#include <morvu/types.h>

struct zlib_stream {
    const u8 *next_in;
    unsigned int avail_in;
    unsigned long total_in;
    u8 *next_out;
    unsigned int avail_out;
    unsigned long total_out;
    void *workspace; // the library's state lives here
};

constexpr int Z_OK = 0;
constexpr int Z_STREAM_END = 1;
constexpr int Z_NEED_DICT = 2;
constexpr int Z_STREAM_ERROR = -2;
constexpr int Z_DATA_ERROR = -3;
constexpr int Z_MEM_ERROR = -4;
constexpr int Z_BUF_ERROR = -5;

// Flush modes.
constexpr int Z_NO_FLUSH = 0;
constexpr int Z_SYNC_FLUSH = 3;
constexpr int Z_FINISH = 5;

constexpr int Z_DEFLATED = 8;
constexpr int Z_DEFAULT_COMPRESSION = -1;
constexpr int Z_DEFAULT_STRATEGY = 0;
constexpr int MAX_WBITS = 15;
constexpr int DEF_MEM_LEVEL = 8;

// Bytes of work area a compression stream needs at these window bits
// (8..15; the sign of a raw stream's bits does not matter) and memory
// level (1..9).
size_t zlib_deflate_workspacesize(int window_bits, int mem_level);
// Bytes of work area a decompression stream needs at any window size.
size_t zlib_inflate_workspacesize();

// Negative window bits: a raw stream, without zlib header and trailer.
[[nodiscard]] int zlib_deflateInit2(zlib_stream *strm, int level, int method, int window_bits, int mem_level,
                                    int strategy);
[[nodiscard]] int zlib_deflateReset(zlib_stream *strm);
[[nodiscard]] int zlib_deflate(zlib_stream *strm, int flush);
int zlib_deflateEnd(zlib_stream *strm);
[[nodiscard]] int zlib_inflateInit2(zlib_stream *strm, int window_bits);
[[nodiscard]] int zlib_inflateReset(zlib_stream *strm);
[[nodiscard]] int zlib_inflate(zlib_stream *strm, int flush);
int zlib_inflateEnd(zlib_stream *strm);

// The xz stream decoder the squashfs reader drives: an init, reset, run and
// end over one buffer record, with the result codes of a small embedded
// decoder. Built over liblzma (lib/xz/xz_dec.cpp).
#pragma once
#include <morvu/types.h>

enum xz_mode { XZ_SINGLE, XZ_PREALLOC, XZ_DYNALLOC };

enum xz_ret {
    XZ_OK,
    XZ_STREAM_END,
    XZ_UNSUPPORTED_CHECK,
    XZ_MEM_ERROR,
    XZ_MEMLIMIT_ERROR,
    XZ_FORMAT_ERROR,
    XZ_OPTIONS_ERROR,
    XZ_DATA_ERROR,
    XZ_BUF_ERROR,
};

struct xz_buf {
    const u8 *in;
    size_t in_pos;
    size_t in_size;
    u8 *out;
    size_t out_pos;
    size_t out_size;
};

struct xz_dec;

// A decoder whose dictionary is at most dict_max bytes, allocated here
// once; null on exhaustion.
xz_dec *xz_dec_init(xz_mode mode, u32 dict_max);
void xz_dec_reset(xz_dec *s);
xz_ret xz_dec_run(xz_dec *s, xz_buf *b);
void xz_dec_end(xz_dec *s);

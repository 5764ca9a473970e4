/*
 * Inflates in a single Z_FINISH call, so truncated input, corrupt data and an output buffer that
 * is too small all return -1.
 */
#include "zlib_ref.h"
#if MORVU_HOST_ORACLES
#include <zlib.h>

long zlib_ref_inflate(int window_bits, const uint8_t *in, size_t in_len, uint8_t *out, size_t out_len)
{
    z_stream s = {};
    if (inflateInit2(&s, window_bits) != Z_OK)
        return -1;
    s.next_in = const_cast<Bytef *>(in);
    s.avail_in = (uInt)in_len;
    s.next_out = out;
    s.avail_out = (uInt)out_len;
    int r = inflate(&s, Z_FINISH);
    long n = (long)s.total_out;
    inflateEnd(&s);
    return r == Z_STREAM_END ? n : -1;
}
#endif

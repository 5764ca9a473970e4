/*
 * Wraps liblzo2's one-shot calls, built when MORVU_HOST_ORACLES is set; the decoder reads *out_len
 * as the room in out, and both directions write the produced length back.
 */
#include "lzo_ref.h"
#if MORVU_HOST_ORACLES
#include <vector>
#include <lzo/lzo1x.h>

int lzo_ref_decompress(const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len)
{
    lzo_uint n = *out_len;
    const int r = lzo1x_decompress_safe(in, in_len, out, &n, nullptr);
    *out_len = n;
    return r;
}

int lzo_ref_compress(int level, const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len)
{
    // Runs once, at the first compression; a failed start is remembered, so later calls answer -1
    // too.
    static bool ready = lzo_init() == LZO_E_OK;
    if (!ready)
        return -1;
    std::vector<unsigned char> wrk(LZO1X_999_MEM_COMPRESS);
    lzo_uint n = *out_len;
    const int r = level == 999 ? lzo1x_999_compress(in, in_len, out, &n, wrk.data())
                               : lzo1x_1_compress(in, in_len, out, &n, wrk.data());
    *out_len = n;
    return r;
}
#endif

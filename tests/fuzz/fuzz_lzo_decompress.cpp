// Fuzzed streams through the safe LZO decompressor, both versions: only
// the stated codes, the produced length within the capacity, and liblzo2
// agreeing on success and bytes for plain streams (but for the length of
// the end marker, which only we check).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "support/lzo_ref.h"
#include "host_names.h"
#include <morvu/lzo.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks the capacity.
    const size_t cap = static_cast<size_t>(data[0]) * 64;
    const uint8_t *in = data + 1;
    const size_t in_len = size - 1;
    // Exact-size copies, so any access past either buffer is caught.
    std::vector<uint8_t> src(in, in + in_len), out(cap ? cap : 1);
    size_t n = cap;
    const int r = lzo1x_decompress_safe(src.data(), in_len, out.data(), &n);
    if (r != 0 && r != -1 && r != -4 && r != -5 && r != -6 && r != -8)
        abort();
    if (n > cap)
        abort();
    if (in_len && in[0] != 17) {
        std::vector<uint8_t> ref(cap ? cap : 1);
        size_t rn = cap;
        const int rr = lzo_ref_decompress(src.data(), in_len, ref.data(), &rn);
        // liblzo2 takes an end marker of any length; ours must be 3 (-1
        // otherwise), having produced the same bytes up to it.
        if (r == 0 && rr != 0)
            abort();
        if (rr == 0 && r != 0 && r != -1)
            abort();
        if (rr == 0 && (r == 0 || r == -1) && (rn != n || memcmp(ref.data(), out.data(), n)))
            abort();
    }
    return 0;
}

// Fuzzed data through both LZO compressors: the stream fits the worst-case
// bound and decompresses to the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include <morvu/lzo.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Static and never cleared here, so each call starts with what the last one left and a correct
    // stream must not depend on it.
    static uint8_t work[LZO1X_1_MEM_COMPRESS];
    std::vector<uint8_t> in(data, data + size);
    for (int version = 0; version < 2; version++) {
        // For 160 input bytes this gives 160 + 10 + 64 + 5 = 239.
        std::vector<uint8_t> out(size + size / 16 + 64 + 5);
        size_t n = out.size();
        const int r = version ? lzorle1x_1_compress(in.data(), size, out.data(), &n, work)
                              : lzo1x_1_compress(in.data(), size, out.data(), &n, work);
        if (r || n > out.size())
            abort();
        std::vector<uint8_t> back(size ? size : 1);
        // In: the capacity, exactly the input's size, 0 when empty though back holds one byte.
        // Out: the length produced.
        size_t bn = size;
        if (lzo1x_decompress_safe(out.data(), n, back.data(), &bn) || bn != size ||
            (size && memcmp(back.data(), in.data(), size)))
            abort();
    }
    return 0;
}

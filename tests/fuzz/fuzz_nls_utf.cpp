// The four UTF conversions on arbitrary bytes into buffers of exactly the
// given room: no write past it, and a decoded UTF-8 sequence is always the
// shortest form of a scalar value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/nls.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    int room = data[0] % 64;
    data++;
    size--;
    if (size) {
        unicode_t cp = 0;
        int n = utf8_to_utf32(data, (int)size, &cp);
        if (n > 0) {
            if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
                abort();
            u8 again[6];
            if (utf32_to_utf8(cp, again, 6) != n || memcmp(again, data, (size_t)n))
                abort();
        }
    }
    u8 *out8 = static_cast<u8 *>(malloc((size_t)room));
    if (size >= 4) {
        unicode_t cp;
        memcpy(&cp, data, 4);
        int n = utf32_to_utf8(cp, out8, room);
        if (n > room)
            abort();
    }
    wchar16_t *out16 = static_cast<wchar16_t *>(malloc((size_t)room * 2));
    // The UTF-16 input as a caller holds it: aligned units.
    wchar16_t *in16 = static_cast<wchar16_t *>(malloc(size / 2 * 2 + 2));
    memcpy(in16, data, size / 2 * 2);
    for (int e = 0; e < 3; e++) {
        int n = utf8s_to_utf16s(data, (int)size, (utf16_endian)e, out16, room);
        if (n > room)
            abort();
        int n8 = utf16s_to_utf8s(in16, (int)(size / 2), (utf16_endian)e,
                                 out8, room);
        if (n8 < 0 || n8 > room)
            abort();
    }
    free(in16);
    free(out16);
    free(out8);
    return 0;
}

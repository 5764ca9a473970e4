// Fuzzed bitmap texts: both parsers stay inside the map, and whatever they
// accept prints and parses back to the same bits.
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>
#include "host_names.h"
#include <morvu/bitmap.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

// The first byte sets the map's width and the rest is the text, given to the list parser and then
// to the mask parser. Rejected text is simply skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // Widths run from 1 to 200 bits, so maps of several words and partly used last words both
    // occur.
    const int nbits = 1 + data[0] % 200;
    std::string s(reinterpret_cast<const char *>(data + 1), size - 1);
    // Cuts the text at its first NUL, so the size given to bitmap_parse matches the C string.
    s = s.c_str();
    unsigned long *map = bitmap_zalloc(nbits, GFP_KERNEL);
    unsigned long *back = bitmap_zalloc(nbits, GFP_KERNEL);
    char text[1024];

    if (bitmap_parselist(s.c_str(), map, nbits) == 0) {
        snprintf(text, sizeof(text), "%*pbl", nbits, map);
        if (bitmap_parselist(text, back, nbits) != 0 || !bitmap_equal(map, back, nbits))
            abort();
    }
    if (bitmap_parse(s.c_str(), (unsigned)s.size(), map, nbits) == 0) {
        snprintf(text, sizeof(text), "%*pb", nbits, map);
        if (bitmap_parse(text, (unsigned)strlen(text), back, nbits) != 0 || !bitmap_equal(map, back, nbits))
            abort();
    }
    bitmap_free(map);
    bitmap_free(back);
    return 0;
}

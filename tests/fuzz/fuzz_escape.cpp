// Fuzzed bytes through the escape and unescape routines: the measured length
// must equal the written one, no write may pass the destination, and
// unescaping an all-class escape gives the input back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include <morvu/string_helpers.h>
#include <morvu/slab.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const unsigned int classes = data[0] & 0x3f;
    const size_t room = data[1];
    const char *src = reinterpret_cast<const char *>(data + 2);
    const size_t len = size - 2;

    const int full = string_escape_mem(src, len, nullptr, 0, classes, nullptr);
    std::vector<char> out(room ? room : 1);
    const int again = string_escape_mem(src, len, out.data(), room, classes, nullptr);
    if (full != again)
        abort();
    std::vector<char> whole(static_cast<size_t>(full) + 1);
    string_escape_mem(src, len, whole.data(), whole.size(), classes, nullptr);
    if (room && memcmp(out.data(), whole.data(), room < (size_t)full ? room : (size_t)full))
        abort();

    // Octal escapes of every byte unescape to the input.
    std::vector<char> oct(len * 4 + 1);
    const int olen = string_escape_mem(src, len, oct.data(), oct.size(), ESC_OCTAL, nullptr);
    oct[static_cast<size_t>(olen)] = '\0';
    std::vector<char> back(oct.size());
    const int blen = string_unescape(oct.data(), back.data(), 0, UNESC_OCTAL);
    if (static_cast<size_t>(blen) != len || memcmp(back.data(), src, len))
        abort();

    std::vector<char> ascii(len * 4 + 1);
    if (string_escape_mem_ascii(src, len, ascii.data(), ascii.size()) > static_cast<int>(len * 4))
        abort();

    // Unescaping arbitrary text, bounded and in place.
    std::vector<char> text(src, src + len);
    text.push_back('\0');
    std::vector<char> small(room + 1);
    const int n = string_unescape(text.data(), small.data(), room + 1, data[0] & 0x0f);
    if (n < 0 || static_cast<size_t>(n) > room || small[static_cast<size_t>(n)] != '\0')
        abort();
    string_unescape(text.data(), text.data(), 0, data[0] & 0x0f);

    char *q = kstrdup_quotable(text.data(), GFP_KERNEL);
    kfree(q);
    return 0;
}

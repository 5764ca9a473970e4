// Fuzzed text and format through sscanf: destinations are large enough for
// any field the input can fill, so any overrun the sanitizer sees is the
// scanner's.
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <vector>
#include "host_names.h"
#include <morvu/sprintf.h>
#include <morvu/string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t split = data[0] % size;
    std::vector<char> fmt(data + 1, data + 1 + (split ? split - 1 : 0));
    fmt.push_back(0);
    std::vector<char> text(data + 1 + fmt.size() - 1, data + size);
    text.push_back(0);
    int convs = 0;
    for (char c : fmt)
        convs += c == '%';
    if (convs > 16)
        return 0;
    // Each destination holds the whole input, a terminator and any integer.
    const size_t cap = text.size() + 16;
    std::vector<std::vector<char>> dst(16, std::vector<char>(cap));
    char *d[16];
    for (int i = 0; i < 16; i++)
        d[i] = dst[i].data();
    int n = sscanf(text.data(), fmt.data(), d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9],
                   d[10], d[11], d[12], d[13], d[14], d[15]);
    if (n < 0 || n > convs)
        abort();
    return 0;
}

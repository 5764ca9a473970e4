// Fuzzed formats through the output engine: never writes past the buffer,
// always terminates, and the result counts the whole text.
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include "host_names.h"
#include <morvu/sprintf.h>
#include <morvu/string.h>

namespace {
constexpr int MAX_ARGS = 16;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t bufsize = data[0] % 64;
    char fmtbuf[256];
    size_t n = size - 1 < sizeof(fmtbuf) - 1 ? size - 1 : sizeof(fmtbuf) - 1;
    memcpy(fmtbuf, data + 1, n);
    fmtbuf[n] = 0;
    // Every fetched argument belongs to a '%' or a '*': bound them so the
    // engine never reads past the arguments given.
    int uses = 0;
    for (size_t i = 0; i < n; i++)
        uses += fmtbuf[i] == '%' || fmtbuf[i] == '*';
    if (uses > MAX_ARGS)
        return 0;

    static const char text[] = "fuzz-arg";
    const char *a = text;
    char *buf = static_cast<char *>(malloc(bufsize ? bufsize : 1));
    memset(buf, 0x5a, bufsize ? bufsize : 1);
    int r = snprintf(buf, bufsize, fmtbuf, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a);
    if (r < 0)
        abort();
    if (bufsize) {
        size_t stored = strnlen(buf, bufsize);
        if (stored == bufsize)
            abort(); // not terminated
        if (stored != ((size_t)r < bufsize ? (size_t)r : bufsize - 1))
            abort();
    }
    free(buf);
    return 0;
}

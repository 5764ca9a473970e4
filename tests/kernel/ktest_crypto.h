// Reading /proc/crypto text in the crypto suites.
#pragma once
#include <morvu/sprintf.h>
#include <morvu/string.h>

namespace ktest {

// The block of the record with this driver name in a /proc/crypto text,
// or an empty text.
inline const char *crypto_block_of(const char *listing, const char *driver, char *out, size_t size)
{
    char key[160];
    snprintf(key, sizeof(key), "driver       : %s\n", driver);
    const char *at = strstr(listing, key);
    out[0] = 0;
    if (!at)
        return out;
    const char *start = at;
    while (start > listing && !(start[-1] == '\n' && (start - 1 == listing || start[-2] == '\n')))
        start--;
    const char *end = strstr(at, "\n\n");
    size_t len = end ? (size_t)(end + 2 - start) : strlen(start);
    if (len >= size)
        len = size - 1;
    memcpy(out, start, len);
    out[len] = 0;
    return out;
}

} // namespace ktest

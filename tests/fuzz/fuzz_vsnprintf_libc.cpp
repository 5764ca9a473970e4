// Differential fuzzing: conversions built from fuzzed bytes, where the
// kernel's rules and C's coincide, must format exactly as the C library
// does. Left out on purpose are the documented differences: precision 0 of
// a zero value, '#' on a zero value, '#' on octal with a precision (the
// kernel always adds its '0' prefix; C only when the digits lack one), zero
// pad together with a precision, and the zero flag on strings and characters.
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>
#include <cstdio>
#include "host_names.h"
#include <morvu/sprintf.h>
#include <morvu/string.h>

namespace {
struct reader {
    const uint8_t *p;
    size_t n;
    unsigned next(unsigned mod)
    {
        if (!n)
            return 0;
        n--;
        return *p++ % mod;
    }
    unsigned long long wide()
    {
        unsigned long long v = 0;
        for (int i = 0; i < 8; i++)
            v = v << 8 | next(256);
        return v;
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader r = {data, size};
    static const char convs[] = "diuxXosc";
    static const char *const lens[] = {"", "hh", "h", "l", "ll"};
    const char conv = convs[r.next(8)];
    const bool is_str = conv == 's' || conv == 'c';
    const char *len = is_str ? "" : lens[r.next(5)];
    const unsigned flags = r.next(32);
    const int width = (int)r.next(40) - 1;     // -1: none
    int prec = (int)r.next(40) - 1;            // -1: none
    const unsigned long long v = r.wide();
    const bool ll = !strcmp(len, "ll");
    const bool l = !strcmp(len, "l");
    unsigned long long shown = ll ? v : l ? (unsigned long)v : (unsigned)v;
    if (!strcmp(len, "h"))
        shown &= 0xffff;
    if (!strcmp(len, "hh"))
        shown &= 0xff;
    const bool zero_value = shown == 0;

    std::string f = "%";
    if (flags & 1)
        f += '-';
    if (flags & 2)
        f += '+';
    if (flags & 4)
        f += ' ';
    if ((flags & 8) && !zero_value && !is_str && !(conv == 'o' && prec >= 0))
        f += '#';
    if ((flags & 16) && prec < 0 && !is_str)
        f += '0';
    if (conv == 'c')
        prec = -1;
    if (prec == 0 && zero_value && !is_str)
        prec = 1;
    if (width >= 0)
        f += std::to_string(width);
    if (prec >= 0)
        f += "." + std::to_string(prec);
    f += len;
    f += conv;

    char k[128], c[128];
    static const char *const strs[] = {"", "a", "hello", "0123456789abcdef", "tab\there"};
    int kn, cn;
    if (conv == 's') {
        const char *s = strs[v % 5];
        kn = snprintf(k, sizeof(k), f.c_str(), s);
        cn = __builtin_snprintf(c, sizeof(c), f.c_str(), s);
    } else if (conv == 'c') {
        const int ch = (int)(v % 255) + 1;
        kn = snprintf(k, sizeof(k), f.c_str(), ch);
        cn = __builtin_snprintf(c, sizeof(c), f.c_str(), ch);
    } else if (ll) {
        kn = snprintf(k, sizeof(k), f.c_str(), v);
        cn = __builtin_snprintf(c, sizeof(c), f.c_str(), v);
    } else if (l) {
        kn = snprintf(k, sizeof(k), f.c_str(), (unsigned long)v);
        cn = __builtin_snprintf(c, sizeof(c), f.c_str(), (unsigned long)v);
    } else {
        kn = snprintf(k, sizeof(k), f.c_str(), (unsigned)v);
        cn = __builtin_snprintf(c, sizeof(c), f.c_str(), (unsigned)v);
    }
    if (kn != cn || strcmp(k, c) != 0) {
        fprintf(stderr, "format %s: kernel '%s' (%d), C '%s' (%d)\n", f.c_str(), k, kn, c, cn);
        abort();
    }
    return 0;
}

// Fuzzed text through the strict and lenient number parsers, checking that
// the two families agree wherever the strict one accepts.
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>
#include "host_names.h"
#include <morvu/kstrtox.h>
#include <morvu/parser.h>
#include <morvu/string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string s(reinterpret_cast<const char *>(data), size);
    s = s.c_str(); // stops at an embedded zero
    const char *t = s.c_str();
    for (unsigned base : {0u, 8u, 10u, 16u}) {
        unsigned long long v = 0;
        if (kstrtoull(t, base, &v) == 0) {
            char *end;
            const char *digits = t[0] == '+' ? t + 1 : t;
            if (simple_strtoull(digits, &end, base) != v)
                abort();
            if (*end && !(end[0] == '\n' && !end[1]))
                abort();
        }
        long long sv;
        (void)kstrtoll(t, base, &sv);
        int i;
        if (kstrtoint(t, base, &i) == 0 && kstrtoll(t, base, &sv) != 0)
            abort();
        u8 b;
        (void)kstrtou8(t, base, &b);
        s8 sb;
        (void)kstrtos8(t, base, &sb);
        char *end;
        simple_strtol(t, &end, base);
        if (end < t || end > t + s.size())
            abort();
        simple_strtoll(t, &end, base);
    }
    bool bv;
    (void)kstrtobool(t, &bv);
    char *end;
    memparse(t, &end);
    if (end < t || end > t + s.size())
        abort();
    return 0;
}

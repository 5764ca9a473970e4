// Fuzzed pattern and text through glob_match, against a plain recursive
// matcher (memoised over the two positions) that tries every split of
// every "*".
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "host_names.h"
#include <morvu/glob.h>

namespace {
// Cuts each input into a pattern and a text and aborts when glob_match and the reference matcher
// disagree on them. The matcher works on indexes into both strings, and each step moves at least
// one index forward, so the recursion ends. One static matcher serves every input, so its pointers
// and memo are set anew before match(0, 0). MAX caps both strings, which keeps the indexes inside
// the memo.
constexpr size_t MAX = 64;

struct reference {
    const char *pat, *str;
    signed char memo[MAX + 2][MAX + 2];

    // Length of the class at p (just after "["), or 0 when malformed; *hit
    // says whether c is in it.
    static size_t class_len(const char *p, unsigned char c, bool *hit)
    {
        const char *q = p;
        bool inv = *q == '!', in = false;
        q += inv;
        bool first = true;
        for (;;) {
            unsigned char a = (unsigned char)*q;
            if (a == '\0')
                return 0;
            // A "]" in first place, even after "!", is a member, so "[]a]" holds "]" and "a".
            if (a == ']' && !first)
                break;
            first = false;
            unsigned char b = a;
            if (q[1] == '-' && q[2] != ']') {
                b = (unsigned char)q[2];
                if (b == '\0')
                    return 0;
                q += 2;
            }
            q++;
            in |= a <= c && c <= b;
        }
        *hit = in != inv;
        // Counts the closing "]": for "[a-c]x" it returns 4, and the caller's i + 1 + 4 lands on
        // "x".
        return (size_t)(q + 1 - p);
    }

    bool match(size_t i, size_t j)
    {
        signed char &m = memo[i][j];
        if (m >= 0)
            return m;
        bool r;
        const char *p = pat + i, *s = str + j;
        if (*p == '\0') {
            r = *s == '\0';
        } else if (*p == '*') {
            r = match(i + 1, j) || (*s && match(i, j + 1));
        } else if (*p == '?') {
            r = *s && match(i + 1, j + 1);
        } else {
            size_t adv = 1;
            bool hit;
            unsigned char want = (unsigned char)*p;
            if (*p == '[') {
                // A malformed class gives 0 and falls through, so "[" then matches itself. The
                // test of *s keeps a negated class from matching the end of the text.
                if (size_t n = class_len(p + 1, (unsigned char)*s, &hit)) {
                    m = *s && hit && match(i + 1 + n, j + 1);
                    return m;
                }
            } else if (*p == '\\') {
                want = (unsigned char)p[1];
                if (!want) {
                    m = *s == '\0';
                    return m;
                }
                adv = 2;
            }
            r = *s && (unsigned char)*s == want && match(i + adv, j + 1);
        }
        m = r;
        return r;
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The remainder is below size, so the pattern fits behind the selector byte: size 100 and
    // first byte 200 give 8 pattern bytes and 91 for the text, later cut to 64.
    size_t split = data[0] % (size < MAX ? size : MAX);
    std::string pat(reinterpret_cast<const char *>(data + 1), split > size - 1 ? size - 1 : split);
    std::string str(reinterpret_cast<const char *>(data + 1 + pat.size()), size - 1 - pat.size());
    // Both end at their first NUL, as C strings do.
    pat = pat.substr(0, std::min(pat.find('\0'), MAX));
    str = str.substr(0, std::min(str.find('\0'), MAX));
    static reference ref;
    ref.pat = pat.c_str();
    ref.str = str.c_str();
    memset(ref.memo, -1, sizeof(ref.memo));
    if (glob_match(pat.c_str(), str.c_str()) != ref.match(0, 0))
        abort();
    return 0;
}

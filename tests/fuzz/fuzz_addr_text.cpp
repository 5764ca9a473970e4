// Fuzzed address text: the parsers read no byte past the given length,
// stop inside it, write only on success, and what they accept prints back
// to the same address.
#include <cstdio>
#include <string>
#include "fuzz_skb.h"
#include <morvu/net_utils.h>
#include <morvu/sprintf.h>
#include <uapi/socket.h>

// The first byte picks the delimiter and the address family; the rest is the text. It goes
// unterminated through the IPv4 and then the IPv6 parser, with accepted addresses printed and
// parsed again, and last as a string through the terminated parsers, whose results are ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int delims[] = {-1, '\n', '%', ':', 0};
    int delim = delims[data[0] % 5];
    std::vector<char> text(data + 1, data + size); // not terminated
    const char *src = text.empty() ? "" : text.data();
    int len = (int)text.size();

    // Known non-zero bytes, so that a write by a failing parse shows in the comparison.
    u8 v4[4] = {1, 2, 3, 4}, keep4[4];
    memcpy(keep4, v4, 4);
    const char *end = nullptr;
    int ok = in4_pton(src, len, v4, delim, &end);
    // end must be set on failure too; src + len, one past the text, is allowed.
    if (!end || end < src || end > src + len)
        abort();
    if (!ok && memcmp(v4, keep4, 4))
        abort();
    if (ok) {
        char back[16];
        snprintf(back, sizeof(back), "%u.%u.%u.%u", v4[0], v4[1], v4[2], v4[3]);
        u8 again[4];
        if (in4_pton(back, -1, again, -1, nullptr) != 1 || memcmp(again, v4, 4))
            abort();
    }

    u8 v6[16], keep6[16];
    memset(v6, 0x5a, 16);
    memcpy(keep6, v6, 16);
    end = nullptr;
    ok = in6_pton(src, len, v6, delim, &end);
    if (!end || end < src || end > src + len)
        abort();
    if (!ok && memcmp(v6, keep6, 16))
        abort();
    if (ok) {
        char back[48];
        int n = 0;
        // Eight groups without "::" take at most 39 characters and the terminator, so they fit in
        // back.
        for (int i = 0; i < 16; i += 2)
            n += snprintf(back + n, sizeof(back) - (size_t)n, "%s%x", i ? ":" : "", v6[i] << 8 | v6[i + 1]);
        u8 again[16];
        if (in6_pton(back, -1, again, -1, nullptr) != 1 || memcmp(again, v6, 16))
            abort();
    }

    // The terminated forms, with and without a port.
    std::string s(src, text.size());
    s = s.substr(0, s.find('\0'));
    std::string port = s.size() > 6 ? s.substr(s.size() - 5) : std::string();
    sockaddr_storage ss;
    (void)inet_pton_with_scope(nullptr, (unsigned short)(data[0] % 3 == 0 ? 0 : data[0] % 3 == 1 ? 2 : 10), s.c_str(),
                               port.empty() ? nullptr : port.c_str(), &ss);
    (void)in_aton(s.c_str());
    return 0;
}

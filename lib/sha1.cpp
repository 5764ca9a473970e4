// SHA-1 block compression. The message schedule is a rolling window of 16
// words: word t replaces word t - 16.
#include <morvu/sha1.h>

namespace {
inline u32 rol32(u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); }

// Message words are big-endian whatever the processor.
inline u32 load_be32(const u8 *p)
{
    return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}
} // namespace

void sha1_init(u32 *state)
{
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    state[4] = 0xc3d2e1f0;
}

// The 80 rounds in their four groups, so no round tests which group it
// is in (the program tag hashes every loaded program's instructions).
void sha1_transform(u32 *state, const u8 *block, u32 *w)
{
    u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    const auto round = [&](u32 f, u32 k, u32 wt) {
        const u32 temp = rol32(a, 5) + f + e + k + wt;
        e = d;
        d = c;
        c = rol32(b, 30);
        b = a;
        a = temp;
    };
    const auto next = [&](int t) {
        const u32 wt = rol32(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
        w[t & 15] = wt;
        return wt;
    };
    int t = 0;
    for (; t < 16; t++) {
        w[t] = load_be32(block + 4 * t);
        round((b & c) | (~b & d), 0x5a827999, w[t]);
    }
    for (; t < 20; t++)
        round((b & c) | (~b & d), 0x5a827999, next(t));
    for (; t < 40; t++)
        round(b ^ c ^ d, 0x6ed9eba1, next(t));
    for (; t < 60; t++)
        round((b & c) | (b & d) | (c & d), 0x8f1bbcdc, next(t));
    for (; t < 80; t++)
        round(b ^ c ^ d, 0xca62c1d6, next(t));
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

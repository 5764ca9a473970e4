// SHA-1 block compression. The message schedule is a rolling window of 16
// words: word t replaces word t - 16.
#include <morvu/sha1.h>
#include <morvu/compiler.h>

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

// The 80 rounds unrolled five at a time, the five working words trading
// places by name instead of by copy, and the message schedule at constant
// places of its 16-word window (the program tag hashes every loaded
// program's instructions with this).
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
#define SHA1_W(t)                                                                                                  \
    ((t) < 16 ? (w[(t) & 15] = load((t) & 15))                                                                    \
              : (w[(t) & 15] = rol32(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1)))
#define SHA1_R(a, b, c, d, e, f, k, t)                                                                            \
    do {                                                                                                           \
        e += rol32(a, 5) + f(b, c, d) + (k) + SHA1_W(t);                                                          \
        b = rol32(b, 30);                                                                                          \
    } while (0)
#define SHA1_R5(t, f, k)                                                                                           \
    do {                                                                                                           \
        SHA1_R(a, b, c, d, e, f, k, (t));                                                                          \
        SHA1_R(e, a, b, c, d, f, k, (t) + 1);                                                                      \
        SHA1_R(d, e, a, b, c, f, k, (t) + 2);                                                                      \
        SHA1_R(c, d, e, a, b, f, k, (t) + 3);                                                                      \
        SHA1_R(b, c, d, e, a, f, k, (t) + 4);                                                                      \
    } while (0)

namespace {
// load(t) gives message word t.
template <typename Load> __always_inline void sha1_rounds(u32 *state, u32 *w, Load load)
{
    u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    SHA1_R5(0, SHA1_F1, 0x5a827999);
    SHA1_R5(5, SHA1_F1, 0x5a827999);
    SHA1_R5(10, SHA1_F1, 0x5a827999);
    SHA1_R5(15, SHA1_F1, 0x5a827999);
    SHA1_R5(20, SHA1_F2, 0x6ed9eba1);
    SHA1_R5(25, SHA1_F2, 0x6ed9eba1);
    SHA1_R5(30, SHA1_F2, 0x6ed9eba1);
    SHA1_R5(35, SHA1_F2, 0x6ed9eba1);
    SHA1_R5(40, SHA1_F3, 0x8f1bbcdc);
    SHA1_R5(45, SHA1_F3, 0x8f1bbcdc);
    SHA1_R5(50, SHA1_F3, 0x8f1bbcdc);
    SHA1_R5(55, SHA1_F3, 0x8f1bbcdc);
    SHA1_R5(60, SHA1_F2, 0xca62c1d6);
    SHA1_R5(65, SHA1_F2, 0xca62c1d6);
    SHA1_R5(70, SHA1_F2, 0xca62c1d6);
    SHA1_R5(75, SHA1_F2, 0xca62c1d6);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}
} // namespace

void sha1_transform(u32 *state, const u8 *block, u32 *w)
{
    sha1_rounds(state, w, [block](int t) { return load_be32(block + 4 * t); });
}

void sha1_transform_words(u32 *state, const u32 *words, u32 *w)
{
    sha1_rounds(state, w, [words](int t) { return words[t]; });
}

// SipHash-2-4 and HalfSipHash-1-3. Callers hash a few words per packet, so
// each fixed-width form is its own straight-line routine.
#include <morvu/siphash.h>
#include <morvu/byteorder.h>

namespace {
// Computes keyed hashes in a 64-bit and a 32-bit variant. A state is seeded from the key, absorb
// mixes in one message word at a time, in message order, and finish takes the last word, whose top
// byte holds the message length, and returns the hash. The fixed-width routines give the same
// result as the byte-wise ones over the same values laid out in little-endian order.
struct sip_state {
    u64 v0, v1, v2, v3;

    explicit sip_state(const siphash_key *key)
        : v0(key->k0 ^ 0x736f6d6570736575ULL), v1(key->k1 ^ 0x646f72616e646f6dULL),
          v2(key->k0 ^ 0x6c7967656e657261ULL), v3(key->k1 ^ 0x7465646279746573ULL)
    {
    }
    __attribute__((always_inline)) void round() { siphash_round(v0, v1, v2, v3); }
    __attribute__((always_inline)) void absorb(u64 m)
    {
        // The word enters v3 before the two rounds and v0 after them. The algorithm fixes this
        // order, and changing it changes the hashes.
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    __attribute__((always_inline)) u64 finish(u64 b)
    {
        absorb(b);
        return siphash_finish(v0, v1, v2, v3);
    }
};

struct hsip_state {
    u32 v0, v1, v2, v3;

    explicit hsip_state(const hsiphash_key *key)
        : v0(key->k0), v1(key->k1), v2(key->k0 ^ HSIPHASH_CONST_2), v3(key->k1 ^ HSIPHASH_CONST_3)
    {
    }
    __attribute__((always_inline)) void absorb(u32 m)
    {
        v3 ^= m;
        // One round per word here and three in finish, where sip_state spends two per word.
        hsiphash_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    __attribute__((always_inline)) u32 finish(u32 b)
    {
        absorb(b);
        v2 ^= 0xff;
        hsiphash_round(v0, v1, v2, v3);
        hsiphash_round(v0, v1, v2, v3);
        hsiphash_round(v0, v1, v2, v3);
        return v1 ^ v3;
    }
};

// The last 0 to 7 (or 0 to 3) bytes, least significant first.
inline u64 tail_le(const u8 *p, size_t n)
{
    u64 v = 0;
    // Runs from the last byte down so that p[0] ends up lowest: the hex bytes 11, 22, 33 give
    // 0x332211. With n of 0 nothing is read and the result is 0.
    for (size_t i = n; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}
} // namespace

u64 siphash_1u64(u64 a, const siphash_key *key)
{
    sip_state s(key);
    s.absorb(a);
    return s.finish(8ULL << 56);
}

u64 siphash_2u64(u64 a, u64 b, const siphash_key *key)
{
    sip_state s(key);
    s.absorb(a);
    s.absorb(b);
    return s.finish(16ULL << 56);
}

u64 siphash_3u64(u64 a, u64 b, u64 c, const siphash_key *key)
{
    sip_state s(key);
    s.absorb(a);
    s.absorb(b);
    s.absorb(c);
    return s.finish(24ULL << 56);
}

u64 siphash_4u64(u64 a, u64 b, u64 c, u64 d, const siphash_key *key)
{
    sip_state s(key);
    s.absorb(a);
    s.absorb(b);
    s.absorb(c);
    s.absorb(d);
    return s.finish(32ULL << 56);
}

u64 siphash_1u32(u32 a, const siphash_key *key)
{
    sip_state s(key);
    // Four bytes fill no whole 64-bit word, so the value shares the final word with its length.
    return s.finish(4ULL << 56 | a);
}

// The one-word message's length byte sits in v3's high word, and the first
// round's v0 and v1 steps read neither v2 nor v3: both are done here, once
// per key, leaving the word's own work to siphash_1u32_from.
void siphash_state_init(siphash_state *st, const siphash_key *key)
{
    sip_state s(key);
    // XOR allows the final word to be applied in two parts: the length now, and later the 32-bit
    // value, which touches only the low half. The saved state therefore already contains a length
    // of 4.
    s.v3 ^= 4ULL << 56;
    s.v0 += s.v1; s.v1 = rotl64(s.v1, 13); s.v1 ^= s.v0; s.v0 = rotl64(s.v0, 32);
    *st = {s.v0, s.v1, s.v2, s.v3};
}

u64 siphash_1u32_from(u32 a, const siphash_state *st) { return siphash_1u32_from_inline(a, st); }

u64 siphash_3u32(u32 a, u32 b, u32 c, const siphash_key *key)
{
    sip_state s(key);
    s.absorb(static_cast<u64>(b) << 32 | a);
    return s.finish(12ULL << 56 | c);
}

u64 siphash_3u32_from(u32 a, u32 b, u32 c, const siphash_state *st) { return siphash_3u32_from_inline(a, b, c, st); }

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key *key)
{
    const u8 *p = static_cast<const u8 *>(data);
    sip_state s(key);
    const size_t words = len / 8;
    for (size_t i = 0; i < words; i++, p += 8)
        s.absorb(get_unaligned_le64(p));
    // Only the low 8 bits of the length are kept, so 300 gives 44. For a len of 20 the loop takes
    // 16 bytes and the tail 4; a multiple of 8 leaves an empty tail, but the length is still
    // absorbed.
    return s.finish(static_cast<u64>(len & 0xff) << 56 | tail_le(p, len & 7));
}

// Word loads: on this 32-bit core each little-endian word is two
// byte-reversed word loads, where the unaligned form goes byte by byte.
u64 __siphash_aligned(const void *data, size_t len, const siphash_key *key)
{
    using word = u32 __attribute__((may_alias));
    // data must be aligned for 32-bit loads, and may_alias lets them read memory of another type.
    // p[0] supplies the low half, so the hash equals that of the unaligned form.
    const word *p = static_cast<const word *>(data);
    sip_state s(key);
    const size_t words = len / 8;
    for (size_t i = 0; i < words; i++, p += 2)
        s.absorb(static_cast<u64>(le32_to_cpu(p[1])) << 32 | le32_to_cpu(p[0]));
    return s.finish(static_cast<u64>(len & 0xff) << 56 | tail_le(reinterpret_cast<const u8 *>(p), len & 7));
}

u32 hsiphash_1u32(u32 a, const hsiphash_key *key)
{
    hsip_state s(key);
    s.absorb(a);
    return s.finish(4U << 24);
}

u32 hsiphash_2u32(u32 a, u32 b, const hsiphash_key *key)
{
    hsip_state s(key);
    s.absorb(a);
    s.absorb(b);
    return s.finish(8U << 24);
}

u32 hsiphash_3u32(u32 a, u32 b, u32 c, const hsiphash_key *key)
{
    hsip_state s(key);
    s.absorb(a);
    s.absorb(b);
    s.absorb(c);
    return s.finish(12U << 24);
}

u32 hsiphash_4u32(u32 a, u32 b, u32 c, u32 d, const hsiphash_key *key)
{
    hsip_state s(key);
    s.absorb(a);
    s.absorb(b);
    s.absorb(c);
    s.absorb(d);
    return s.finish(16U << 24);
}

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key *key)
{
    const u8 *p = static_cast<const u8 *>(data);
    hsip_state s(key);
    const size_t words = len / 4;
    for (size_t i = 0; i < words; i++, p += 4)
        s.absorb(get_unaligned_le32(p));
    // The tail is at most 3 bytes, or 24 bits, so it stays below the length byte and the cast
    // loses nothing. For a len of 10, two words are absorbed and 2 bytes remain.
    return s.finish(static_cast<u32>(len & 0xff) << 24 | static_cast<u32>(tail_le(p, len & 3)));
}

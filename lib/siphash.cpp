// SipHash-2-4 of one 32-bit word: the word is the message's four bytes in
// little-endian order, as the algorithm defines its input.
#include <morvu/siphash.h>

namespace {
constexpr u64 rol64(u64 v, unsigned int s) { return (v << s) | (v >> (64 - s)); }

struct sip_state {
    u64 v0, v1, v2, v3;
    void round()
    {
        v0 += v1; v1 = rol64(v1, 13); v1 ^= v0; v0 = rol64(v0, 32);
        v2 += v3; v3 = rol64(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rol64(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rol64(v1, 17); v1 ^= v2; v2 = rol64(v2, 32);
    }
};
} // namespace

u64 siphash_1u32(u32 first, const siphash_key_t *key)
{
    sip_state s = {key->key[0] ^ 0x736f6d6570736575ULL, key->key[1] ^ 0x646f72616e646f6dULL,
                   key->key[0] ^ 0x6c7967656e657261ULL, key->key[1] ^ 0x7465646279746573ULL};
    const u64 b = (4ULL << 56) | first;
    s.v3 ^= b;
    s.round();
    s.round();
    s.v0 ^= b;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

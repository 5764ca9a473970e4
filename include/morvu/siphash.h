// SipHash-2-4 (128-bit key, 64-bit result) and HalfSipHash-1-3 (64-bit key,
// 32-bit result): keyed hashes for short inputs whose output an observer
// cannot predict without the key. Messages given as integers equal the
// little-endian encoding of their bytes.
#pragma once
#include <morvu/types.h>
#include <morvu/bitops.h>

// A key given as 16 bytes is read as two little-endian words.
struct siphash_key {
    u64 k0, k1;
};

struct hsiphash_key {
    u32 k0, k1;
};

u64 siphash_1u64(u64 a, const siphash_key *key);
u64 siphash_2u64(u64 a, u64 b, const siphash_key *key);
u64 siphash_3u64(u64 a, u64 b, u64 c, const siphash_key *key);
u64 siphash_4u64(u64 a, u64 b, u64 c, u64 d, const siphash_key *key);
u64 siphash_1u32(u32 a, const siphash_key *key);
u64 siphash_3u32(u32 a, u32 b, u32 c, const siphash_key *key);
// A key's state for one-word messages, set up once where one key hashes
// many words: siphash_1u32_from gives siphash_1u32's value without the
// set-up and the part of the first round that the word does not enter.
struct siphash_state {
    u64 v0, v1, v2, v3;
};
void siphash_state_init(siphash_state *st, const siphash_key *key);
u64 siphash_1u32_from(u32 a, const siphash_state *st);
// siphash_3u32's value from the same state: the first block's own xor
// takes back the one-word length byte that the state carries.
u64 siphash_3u32_from(u32 a, u32 b, u32 c, const siphash_state *st);

// A round past its first step, which a set-up state has already taken
// for a word that does not enter it.
__attribute__((always_inline)) inline void siphash_round_rest(u64 &v0, u64 &v1, u64 &v2, u64 &v3)
{
    v2 += v3; v3 = rotl64(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl64(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl64(v1, 17); v1 ^= v2; v2 = rotl64(v2, 32);
}

__attribute__((always_inline)) inline void siphash_round(u64 &v0, u64 &v1, u64 &v2, u64 &v3)
{
    v0 += v1; v1 = rotl64(v1, 13); v1 ^= v0; v0 = rotl64(v0, 32);
    siphash_round_rest(v0, v1, v2, v3);
}

// The four finishing rounds and the fold, after the last block.
__attribute__((always_inline)) inline u64 siphash_finish(u64 v0, u64 v1, u64 v2, u64 v3)
{
    v2 ^= 0xff;
    siphash_round(v0, v1, v2, v3);
    siphash_round(v0, v1, v2, v3);
    siphash_round(v0, v1, v2, v3);
    siphash_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

// siphash_1u32_from in line, for a lookup whose whole cost is the hash
// and a short walk: no call, and one frame for both.
__attribute__((always_inline)) inline u64 siphash_1u32_from_inline(u32 a, const siphash_state *st)
{
    u64 v0 = st->v0, v1 = st->v1, v2 = st->v2, v3 = st->v3 ^ a;
    // The rest of the first round, then the finish for this block.
    siphash_round_rest(v0, v1, v2, v3);
    siphash_round(v0, v1, v2, v3);
    v0 ^= 4ULL << 56 | a;
    return siphash_finish(v0, v1, v2, v3);
}
// siphash_3u32_from in line, for a caller that keeps only part of the
// value: the rest of the last round then goes unbuilt.
__attribute__((always_inline)) inline u64 siphash_3u32_from_inline(u32 a, u32 b, u32 c, const siphash_state *st)
{
    u64 v0 = st->v0, v1 = st->v1, v2 = st->v2, v3 = st->v3;
    const u64 m = static_cast<u64>(b) << 32 | a;
    v3 ^= m ^ 4ULL << 56;
    // The rest of the first round, the second, then the block's last xor.
    siphash_round_rest(v0, v1, v2, v3);
    siphash_round(v0, v1, v2, v3);
    v0 ^= m;
    const u64 t = 12ULL << 56 | c;
    v3 ^= t;
    siphash_round(v0, v1, v2, v3);
    siphash_round(v0, v1, v2, v3);
    v0 ^= t;
    return siphash_finish(v0, v1, v2, v3);
}
u64 __siphash_unaligned(const void *data, size_t len, const siphash_key *key);
// The same for data on an 8-byte boundary.
u64 __siphash_aligned(const void *data, size_t len, const siphash_key *key);

u32 hsiphash_1u32(u32 a, const hsiphash_key *key);
u32 hsiphash_2u32(u32 a, u32 b, const hsiphash_key *key);
u32 hsiphash_3u32(u32 a, u32 b, u32 c, const hsiphash_key *key);
u32 hsiphash_4u32(u32 a, u32 b, u32 c, u32 d, const hsiphash_key *key);
u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key *key);

constexpr u32 HSIPHASH_CONST_2 = 0x6c796765U;
constexpr u32 HSIPHASH_CONST_3 = 0x74656462U;

// The HalfSipHash round; the fast pseudo-random generator and the entropy
// pool's interrupt mixing use it as their permutation too.
__attribute__((always_inline)) inline void hsiphash_round(u32 &s0, u32 &s1, u32 &s2, u32 &s3)
{
    s0 += s1; s1 = rotl32(s1, 5); s1 ^= s0; s0 = rotl32(s0, 16);
    s2 += s3; s3 = rotl32(s3, 8); s3 ^= s2;
    s0 += s3; s3 = rotl32(s3, 7); s3 ^= s0;
    s2 += s1; s1 = rotl32(s1, 13); s1 ^= s2; s2 = rotl32(s2, 16);
}

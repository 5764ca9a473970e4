// SipHash-2-4 and HalfSipHash-1-3: published and openssl vectors, the
// fixed-width forms against the byte-buffer form, and HalfSipHash against a
// model generic in word size, rotations and rounds.
#include <gtest/gtest.h>
#include <cstring>
#include "seam/host_names.h"
#include <morvu/siphash.h>
#include "crypto_cases.h"

namespace {
// Checks the keyed hashes in layers. A plain model, generic in word size and rounds, is first held
// to the published SipHash table and then serves as the reference for HalfSipHash. The byte-buffer
// functions are compared with the tables and the model, the fixed-width forms with the byte-buffer
// functions, and the forms that start from a prepared state with the ones that take the key. An
// error in a lower layer therefore shows up before the layers that rest on it.
const siphash_key vector_key = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

// SipHash with word type W, the four state rotations of each half-round
// pair and the initial constants; message words little-endian.
template <typename W, int C, int D>
struct sip_model {
    static constexpr int bits = sizeof(W) * 8;
    // The shift must lie between 1 and bits - 1, since a shift by the full width is undefined; the
    // rotations in both tables below do.
    static W rol(W v, int s) { return static_cast<W>((v << s) | (v >> (bits - s))); }
    // Listed in the order round uses them; r[1] and r[5] are half the word width in both variants.
    int r[6];
    // Combined with k0, k1, k0 and k1 in that order to give the starting state.
    W init[4];
    W fin;

    // The first two lines touch separate pairs of words and so do the last two, but the second
    // half needs the results of the first.
    void round(W *v) const
    {
        v[0] += v[1]; v[1] = rol(v[1], r[0]); v[1] ^= v[0]; v[0] = rol(v[0], r[1]);
        v[2] += v[3]; v[3] = rol(v[3], r[2]); v[3] ^= v[2];
        v[0] += v[3]; v[3] = rol(v[3], r[3]); v[3] ^= v[0];
        v[2] += v[1]; v[1] = rol(v[1], r[4]); v[1] ^= v[2]; v[2] = rol(v[2], r[5]);
    }
    W hash(const uint8_t *m, size_t len, W k0, W k1, W (*out)(const W *)) const
    {
        W v[4] = {static_cast<W>(k0 ^ init[0]), static_cast<W>(k1 ^ init[1]),
                  static_cast<W>(k0 ^ init[2]), static_cast<W>(k1 ^ init[3])};
        // The word enters v[3] before the rounds and v[0] after them; both steps are part of the
        // algorithm.
        auto absorb = [&](W w, int rounds) {
            v[3] ^= w;
            for (int i = 0; i < rounds; i++)
                round(v);
            v[0] ^= w;
        };
        size_t i = 0;
        for (; i + sizeof(W) <= len; i += sizeof(W)) {
            W w = 0;
            // Building the word byte by byte gives the same little-endian value on any host and
            // needs no alignment.
            for (size_t b = 0; b < sizeof(W); b++)
                w |= static_cast<W>(m[i + b]) << (8 * b);
            absorb(w, C);
        }
        // The final word carries the length in its top byte and the leftover bytes below. It is
        // absorbed even when nothing is left over: 12 bytes in 64-bit words end with 0x0c on top
        // and four bytes at the bottom.
        W last = static_cast<W>(static_cast<W>(len & 0xff) << (bits - 8));
        for (size_t b = 0; i + b < len; b++)
            last |= static_cast<W>(m[i + b]) << (8 * b);
        absorb(last, C);
        // Changes the state between the message and the closing rounds, so that these differ from
        // absorbing one more word.
        v[2] ^= fin;
        for (int k = 0; k < D; k++)
            round(v);
        return out(v);
    }
};

// Two rounds for each message word and four at the end.
const sip_model<uint64_t, 2, 4> sip64 = {
    {13, 32, 16, 21, 17, 32},
    {0x736f6d6570736575ULL, 0x646f72616e646f6dULL, 0x6c7967656e657261ULL, 0x7465646279746573ULL},
    0xff};
// With zero for the first two constants, v[0] and v[1] start as the bare key halves.
const sip_model<uint32_t, 1, 3> hsip32 = {
    {5, 16, 8, 7, 13, 16}, {0, 0, 0x6c796765U, 0x74656462U}, 0xff};

// The 64-bit hash folds all four state words, the 32-bit one only v[1] and v[3].
uint64_t xor4(const uint64_t *v) { return v[0] ^ v[1] ^ v[2] ^ v[3]; }
uint32_t xor13(const uint32_t *v) { return v[1] ^ v[3]; }
} // namespace

TEST(siphash, buffer_forms_match_published_vectors_for_lengths_0_to_63)
{
    uint8_t msg[64];
    for (int i = 0; i < 64; i++)
        msg[i] = static_cast<uint8_t>(i);
    // The aligned form needs a buffer on an eight-byte boundary, which a plain byte array does not
    // promise.
    alignas(8) uint8_t aligned[64];
    memcpy(aligned, msg, sizeof(aligned));
    EXPECT_EQ(__siphash_unaligned(msg, 0, &vector_key), 0x726fdb47dd0e0e31ULL);
    for (size_t n = 0; n < 64; n++) {
        EXPECT_EQ(__siphash_unaligned(msg, n, &vector_key), gen::siphash_vectors[n]) << n;
        EXPECT_EQ(__siphash_aligned(aligned, n, &vector_key), gen::siphash_vectors[n]) << n;
        // The model that checks HalfSipHash below reproduces the same table.
        EXPECT_EQ(sip64.hash(msg, n, vector_key.k0, vector_key.k1, xor4), gen::siphash_vectors[n]) << n;
    }
    // Any alignment of the buffer.
    uint8_t shifted[72];
    // 63 bytes give seven whole words and a tail of seven bytes, and at offset 7 they end at byte
    // 70 of the 72.
    for (int off = 1; off < 8; off++) {
        memcpy(shifted + off, msg, 63);
        EXPECT_EQ(__siphash_unaligned(shifted + off, 63, &vector_key), gen::siphash_vectors[63]);
    }
}

TEST(siphash, random_keys_match_openssl)
{
    for (const auto &c : gen::siphash_cases) {
        siphash_key k;
        k = {0, 0};
        // Each key half is little-endian in its bytes, so the loop starts at the most significant
        // one, byte 7, and shifts the lower ones in after it.
        for (int b = 7; b >= 0; b--) {
            k.k0 = k.k0 << 8 | c.key[b];
            k.k1 = k.k1 << 8 | c.key[8 + b];
        }
        EXPECT_EQ(__siphash_unaligned(c.msg, c.len, &k), c.hash);
    }
}

TEST(siphash, fixed_width_forms_equal_their_little_endian_bytes)
{
    const uint64_t a = 0x0123456789abcdefULL, b = 0xfedcba9876543210ULL, c = 0x0f1e2d3c4b5a6978ULL,
                   d = 0x8877665544332211ULL;
    uint8_t buf[32];
    // Writes the low byte first whatever the host's byte order, matching the way the hash reads
    // its message words.
    auto put64 = [&](int at, uint64_t v) {
        for (int i = 0; i < 8; i++)
            buf[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put64(0, a);
    put64(8, b);
    put64(16, c);
    put64(24, d);
    EXPECT_EQ(siphash_1u64(a, &vector_key), __siphash_unaligned(buf, 8, &vector_key));
    EXPECT_EQ(siphash_2u64(a, b, &vector_key), __siphash_unaligned(buf, 16, &vector_key));
    EXPECT_EQ(siphash_3u64(a, b, c, &vector_key), __siphash_unaligned(buf, 24, &vector_key));
    EXPECT_EQ(siphash_4u64(a, b, c, d, &vector_key), __siphash_unaligned(buf, 32, &vector_key));
    // 32-bit words: two of them form one message word b << 32 | a.
    EXPECT_EQ(siphash_1u32(0x89abcdefU, &vector_key), __siphash_unaligned(buf, 4, &vector_key));
    // The three words are the low half of a, the high half of a and the low half of b, the first
    // 12 bytes of buf.
    EXPECT_EQ(siphash_3u32(0x89abcdefU, 0x01234567U, 0x76543210U, &vector_key),
              __siphash_unaligned(buf, 12, &vector_key));
    // A literal result, so an error shared by the fixed-width and the buffer form would still
    // show.
    EXPECT_EQ(siphash_1u32(0x03020100u, &vector_key), 0xcf2794e0277187b7ULL);
}

namespace {

// Keys at the edges, each with the state set up from it.
template <class F> void for_each_edge_key_state(F f)
{
    // The first key is the reference one; the others have no bits, all bits, and the top and
    // bottom bits of one half set.
    const siphash_key keys[] = {vector_key, {0, 0}, {~0ULL, ~0ULL}, {0x8000000000000001ULL, 0x123456789abcdef0ULL}};
    for (const siphash_key &k : keys) {
        siphash_state st;
        siphash_state_init(&st, &k);
        f(k, st);
    }
}

} // namespace

TEST(siphash, a_set_up_state_hashes_a_word_as_its_key_does)
{
    const uint32_t words[] = {0, 1, 0x03020100u, 0x80000000u, 0xffffffffu, 0x0a000001u};
    // One prepared state serves all the words, so a hash that modified it would spoil the next
    // comparison.
    for_each_edge_key_state([&](const siphash_key &k, const siphash_state &st) {
        for (const uint32_t w : words)
            EXPECT_EQ(siphash_1u32_from(w, &st), siphash_1u32(w, &k)) << std::hex << k.k0 << " " << w;
    });
    siphash_state st;
    siphash_state_init(&st, &vector_key);
    EXPECT_EQ(siphash_1u32_from(0x03020100u, &st), 0xcf2794e0277187b7ULL);
}

TEST(siphash, a_set_up_state_hashes_three_words_as_its_key_does)
{
    // Fixed keys at the edges, then pseudo-random keys and words.
    const uint32_t words[] = {0, 1, 0x04000000u, 0x80000000u, 0xffffffffu, 0x0a000001u};
    // Six values in each of three places give 216 triples for each key, which would catch words
    // taken in the wrong order.
    for_each_edge_key_state([&](const siphash_key &k, const siphash_state &st) {
        for (const uint32_t a : words)
            for (const uint32_t b : words)
                for (const uint32_t c : words)
                    EXPECT_EQ(siphash_3u32_from(a, b, c, &st), siphash_3u32(a, b, c, &k))
                        << std::hex << k.k0 << " " << a << " " << b << " " << c;
    });
    // The seed must not be zero, because the shifts and xors below would then yield zero for ever.
    // Being fixed, it makes a failing round repeatable.
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    auto next = [&x] {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return x;
    };
    for (int i = 0; i < 2000; i++) {
        // Braces evaluate from left to right, so k0 takes the first number and k1 the second on
        // every compiler.
        const siphash_key k = {next(), next()};
        siphash_state st;
        siphash_state_init(&st, &k);
        const uint64_t w = next();
        const uint32_t a = (uint32_t)w, b = (uint32_t)(w >> 32), c = (uint32_t)next();
        // Stops at the first mismatch instead of printing up to 2000 of them.
        ASSERT_EQ(siphash_3u32_from(a, b, c, &st), siphash_3u32(a, b, c, &k)) << i;
        ASSERT_EQ(siphash_3u32_from_inline(a, b, c, &st), siphash_3u32(a, b, c, &k)) << i;
    }
    siphash_state st;
    siphash_state_init(&st, &vector_key);
    // The 12-byte message 00 01 .. 0b under the reference key, hashed bytewise.
    uint8_t msg[12];
    for (int i = 0; i < 12; i++)
        msg[i] = (uint8_t)i;
    EXPECT_EQ(siphash_3u32_from(0x03020100, 0x07060504, 0x0b0a0908, &st), __siphash_unaligned(msg, 12, &vector_key));
}

TEST(hsiphash, matches_the_generic_model_and_its_fixed_width_forms)
{
    uint8_t msg[64];
    // 7 is odd, so the 64 bytes all differ and a byte read from the wrong place changes the input.
    for (int i = 0; i < 64; i++)
        msg[i] = static_cast<uint8_t>(i * 7 + 3);
    const hsiphash_key keys[] = {{0, 0}, {0x03020100U, 0x07060504U}, {0xdeadbeefU, 0x01234567U}};
    for (const auto &k : keys) {
        for (size_t n = 0; n < 64; n++)
            EXPECT_EQ(__hsiphash_unaligned(msg, n, &k), hsip32.hash(msg, n, k.k0, k.k1, xor13)) << n;
        uint32_t w[4];
        // Only the top byte needs the cast: as an int, a value of 128 or more shifted by 24 would
        // reach the sign bit.
        for (int i = 0; i < 4; i++)
            w[i] = msg[4 * i] | msg[4 * i + 1] << 8 | msg[4 * i + 2] << 16 | uint32_t(msg[4 * i + 3]) << 24;
        EXPECT_EQ(hsiphash_1u32(w[0], &k), __hsiphash_unaligned(msg, 4, &k));
        EXPECT_EQ(hsiphash_2u32(w[0], w[1], &k), __hsiphash_unaligned(msg, 8, &k));
        EXPECT_EQ(hsiphash_3u32(w[0], w[1], w[2], &k), __hsiphash_unaligned(msg, 12, &k));
        EXPECT_EQ(hsiphash_4u32(w[0], w[1], w[2], w[3], &k), __hsiphash_unaligned(msg, 16, &k));
    }
}

TEST(hsiphash, empty_input_is_the_finalised_state_of_a_zero_block)
{
    const hsiphash_key k = {0x11223344U, 0x55667788U};
    // Zero constants leave v0 and v1 as the bare key halves; only v2 and v3 are mixed.
    uint32_t v0 = k.k0, v1 = k.k1, v2 = k.k0 ^ 0x6c796765U, v3 = k.k1 ^ 0x74656462U;
    hsiphash_round(v0, v1, v2, v3); // b = 0 absorbed: the xors change nothing
    // From here on it is the finish alone: the marker, three rounds and the fold of v1 and v3.
    v2 ^= 0xff;
    for (int i = 0; i < 3; i++)
        hsiphash_round(v0, v1, v2, v3);
    // With length 0 there is no byte to read, so a null message is accepted.
    EXPECT_EQ(__hsiphash_unaligned(nullptr, 0, &k), v1 ^ v3);
}

// ChaCha block and HChaCha: the RFC 8439 block, python3-cryptography's
// keystream, the counter wrap and the round-count warning.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/chacha.h>
#include "crypto_cases.h"

namespace {
// The top byte is widened first; shifted as an int, a value of 0x80 or more would run into the
// sign bit.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Builds the sixteen words in order: 0 to 3 constants, 4 to 11 key, 12 counter, 13 to 15 nonce.
// The counter is one word, so a wrap has no spare word to carry into.
void state_from(uint32_t *st, const uint8_t *key, uint32_t counter, const uint8_t *nonce)
{
    chacha_init_consts(st);
    for (int i = 0; i < 8; i++)
        st[4 + i] = le32(key + 4 * i);
    st[12] = counter;
    for (int i = 0; i < 3; i++)
        st[13 + i] = le32(nonce + 4 * i);
}

// The quarter-round written out from the published description.
uint32_t rl(uint32_t v, int s) { return v << s | v >> (32 - s); }
void qr(uint32_t *x, int a, int b, int c, int d)
{
    x[a] += x[b]; x[d] = rl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rl(x[b] ^ x[c], 7);
}
// Works on pairs, first the four columns and then the four diagonals, so rounds must be even. It
// adds no input at the end, which makes it comparable with chacha_permute and not with a whole
// block.
void model_permute(uint32_t *x, int rounds)
{
    for (int i = 0; i < rounds; i += 2) {
        qr(x, 0, 4, 8, 12); qr(x, 1, 5, 9, 13); qr(x, 2, 6, 10, 14); qr(x, 3, 7, 11, 15);
        qr(x, 0, 5, 10, 15); qr(x, 1, 6, 11, 12); qr(x, 2, 7, 8, 13); qr(x, 3, 4, 9, 14);
    }
}
} // namespace

TEST(chacha, rfc8439_block_vector)
{
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = static_cast<uint8_t>(i);
    const uint8_t nonce[12] = {0, 0, 0, 0x09, 0, 0, 0, 0x4a, 0, 0, 0, 0};
    uint32_t st[16];
    state_from(st, key, 1, nonce);
    uint8_t out[64];
    chacha_block_generic(st, out, 20);
    const uint8_t expect[64] = {
        0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15, 0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4,
        0xc7, 0xd1, 0xf4, 0xc7, 0x33, 0xc0, 0x68, 0x03, 0x04, 0x22, 0xaa, 0x9a, 0xc3, 0xd4, 0x6c, 0x4e,
        0xd2, 0x82, 0x64, 0x46, 0x07, 0x9f, 0xaa, 0x09, 0x14, 0xc2, 0xd7, 0x05, 0xd9, 0x8b, 0x02, 0xa2,
        0xb5, 0x12, 0x9c, 0xd1, 0xde, 0x16, 0x4e, 0xb9, 0xcb, 0xd0, 0x83, 0xe8, 0xa2, 0x50, 0x3c, 0x4e};
    EXPECT_EQ(memcmp(out, expect, 64), 0);
    // Producing a block moves the counter on, here from 1 to 2, which lets repeated calls continue
    // the stream.
    EXPECT_EQ(st[12], 2u);
}

TEST(chacha, keystream_matches_python_cryptography)
{
    for (const auto &c : gen::chacha_cases) {
        uint32_t st[16];
        state_from(st, c.key, c.counter, c.nonce);
        uint8_t out[128];
        chacha_block_generic(st, out, 20);
        // Uses the state as the first call left it, so this is the block for counter + 1.
        chacha_block_generic(st, out + 64, 20);
        // The oracle carries into the nonce where the block function does
        // not; cases that wrap compare the first block only.
        const size_t n = c.counter == 0xFFFFFFFFu ? 64 : 128;
        EXPECT_EQ(memcmp(out, c.stream, n), 0) << std::hex << c.counter;
    }
}

TEST(chacha, counter_wraps_without_carry)
{
    uint32_t st[16] = {};
    chacha_init_consts(st);
    st[12] = 0xFFFFFFFFu;
    // A nonzero neighbour word shows that the wrap leaves it untouched; a carry would make it
    // 0x1235.
    st[13] = 0x1234;
    uint8_t out[64];
    chacha_block_generic(st, out, 20);
    EXPECT_EQ(st[12], 0u);
    EXPECT_EQ(st[13], 0x1234u);
}

TEST(chacha, hchacha_is_the_block_minus_its_input)
{
    const auto &c = gen::chacha_cases[3];
    uint32_t st[16];
    state_from(st, c.key, c.counter, c.nonce);
    // The block function advances the counter in its state, so it runs on a copy while st keeps
    // the input words for the subtraction.
    uint32_t copy[16];
    memcpy(copy, st, sizeof(copy));
    uint32_t h[8];
    hchacha_block_generic(st, h, 20);
    EXPECT_EQ(memcmp(copy, st, sizeof(st)), 0) << "the state is left alone";
    uint8_t out[64];
    chacha_block_generic(copy, out, 20);
    for (int i = 0; i < 4; i++) {
        // A block is the permuted state plus its input, word by word and modulo 2^32. Subtracting
        // the input leaves the permuted words, of which HChaCha returns 0 to 3 and 12 to 15.
        EXPECT_EQ(h[i], le32(out + 4 * i) - st[i]);
        EXPECT_EQ(h[4 + i], le32(out + 4 * (12 + i)) - st[12 + i]);
    }
}

TEST(chacha, odd_round_count_warns_once_and_still_permutes)
{
    uint32_t a[16], b[16];
    // Both buffers start from the same sixteen distinct words, so the function and the model can
    // be compared after each step.
    for (int i = 0; i < 16; i++)
        a[i] = b[i] = 0x01010101u * static_cast<uint32_t>(i + 1);
    seam_log_clear();
    // The warning comes once per process, so this has to be the first call with an unexpected
    // count; an earlier one elsewhere in the binary would use it up.
    chacha_permute(a, 8);
    model_permute(b, 8);
    EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
    EXPECT_NE(std::string(seam_log()).find("unexpected round count 8"), std::string::npos);
    seam_log_clear();
    // A second run of 8 rounds on a. The model catches up on b below before the two are compared
    // again.
    chacha_permute(a, 8);
    EXPECT_EQ(std::string(seam_log()).find("round count"), std::string::npos) << "once only";
    // 12 rounds are expected and silent; no rounds leave the buffer alone.
    model_permute(b, 8);
    EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
    chacha_permute(a, 12);
    model_permute(b, 12);
    EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
    // The log was cleared before the second 8-round call, so an empty log covers both that call
    // and the 12-round one.
    EXPECT_STREQ(seam_log(), "");
}

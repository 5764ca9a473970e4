// Library AES: FIPS-197 appendix C both ways and in place, python3-
// cryptography's single blocks, key-length errors and the cache-warming
// index sets.
#include <gtest/gtest.h>
#include <cstring>
#include "seam/host_names.h"
#include <morvu/aes.h>
#include <cerrno>
#include "crypto_cases.h"

TEST(aes, fips197_appendix_c_both_ways_and_in_place)
{
    const uint8_t pt[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const struct {
        unsigned klen;
        uint8_t ct[16];
    } cases[] = {
        {16, {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a}},
        {24, {0xdd, 0xa9, 0x7c, 0xa4, 0x86, 0x4c, 0xdf, 0xe0, 0x6e, 0xaf, 0x70, 0xa0, 0xec, 0x0d, 0x71, 0x91}},
        {32, {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf, 0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89}},
    };
    // One run of bytes 0 to 31 serves all three sizes; klen decides how much of it is the key.
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = static_cast<uint8_t>(i);
    for (const auto &c : cases) {
        aes_key_context ctx;
        ASSERT_EQ(aes_expandkey(&ctx, key, c.klen), 0);
        EXPECT_EQ(ctx.key_length, c.klen);
        uint8_t out[16], back[16];
        aes_encrypt(&ctx, out, pt);
        EXPECT_EQ(memcmp(out, c.ct, 16), 0) << c.klen;
        aes_decrypt(&ctx, back, out);
        EXPECT_EQ(memcmp(back, pt, 16), 0) << c.klen;
        // Source and destination are the same buffer here, so the cipher must not write output
        // before it has read the whole block.
        uint8_t buf[16];
        memcpy(buf, pt, 16);
        aes_encrypt(&ctx, buf, buf);
        EXPECT_EQ(memcmp(buf, c.ct, 16), 0);
        aes_decrypt(&ctx, buf, buf);
        EXPECT_EQ(memcmp(buf, pt, 16), 0);
    }
}

TEST(aes, matches_python_cryptography_at_any_alignment)
{
    for (const auto &c : gen::aes_cases) {
        aes_key_context ctx;
        ASSERT_EQ(aes_expandkey(&ctx, c.key, c.klen), 0);
        // The arrays are aligned to 8 so that offsets 3, 1 and 5 are certain to be misaligned. The
        // furthest write ends at 5 + 16 = 21, within 24.
        alignas(8) uint8_t in[24], out[24];
        memcpy(in + 3, c.pt, 16);
        aes_encrypt(&ctx, out + 1, in + 3);
        EXPECT_EQ(memcmp(out + 1, c.ct, 16), 0);
        // Decrypts the reference ciphertext and not out + 1, because the output at out + 5
        // overlaps it.
        aes_decrypt(&ctx, out + 5, c.ct);
        EXPECT_EQ(memcmp(out + 5, c.pt, 16), 0);
    }
}

TEST(aes, rejects_other_key_lengths_and_keeps_the_context)
{
    aes_key_context ctx;
    // A known byte everywhere, padding included, makes any write to the context visible in the
    // loop below.
    memset(&ctx, 0x5a, sizeof(ctx));
    const uint8_t key[32] = {};
    // The lengths lie below, between and above the valid 16, 24 and 32. The key array has 32
    // bytes, so 33 must be refused before the key is read.
    for (unsigned len : {0u, 15u, 20u, 33u})
        EXPECT_EQ(aes_expandkey(&ctx, key, len), -EINVAL) << len;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&ctx);
    for (size_t i = 0; i < sizeof(ctx); i++)
        ASSERT_EQ(p[i], 0x5a);
}

TEST(aes, sboxes_are_inverse_and_warming_sets_xor_to_zero)
{
    // Getting all 256 values back proves that both tables are permutations.
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(crypto_aes_inv_sbox[crypto_aes_sbox[i]], i);
    EXPECT_EQ(crypto_aes_sbox[0], 0x63);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(crypto_aes_sbox) % 32, 0u);
    // Each set XORs to zero, so mixing its four entries into a state word changes nothing while
    // still loading them. Together the sixteen indices of a table touch every 16-byte stretch of
    // it: 0, 64, 134 and 195 fall in stretches 0, 4, 8 and 12, and the next rows in the ones
    // after.
    const int enc[4][4] = {{0, 64, 134, 195}, {16, 82, 158, 221}, {32, 96, 160, 234}, {48, 112, 186, 241}};
    const int dec[4][4] = {{0, 64, 129, 200}, {16, 83, 150, 212}, {32, 96, 160, 236}, {48, 112, 187, 247}};
    for (int w = 0; w < 4; w++) {
        EXPECT_EQ(crypto_aes_sbox[enc[w][0]] ^ crypto_aes_sbox[enc[w][1]] ^ crypto_aes_sbox[enc[w][2]] ^
                      crypto_aes_sbox[enc[w][3]], 0);
        EXPECT_EQ(crypto_aes_inv_sbox[dec[w][0]] ^ crypto_aes_inv_sbox[dec[w][1]] ^
                      crypto_aes_inv_sbox[dec[w][2]] ^ crypto_aes_inv_sbox[dec[w][3]], 0);
    }
}

// ARC4: the published first bytes, python3-cryptography's keystream and
// split calls continuing the stream.
#include <gtest/gtest.h>
#include <cstring>
#include "seam/host_names.h"
#include <morvu/arc4.h>
#include "crypto_cases.h"

TEST(arc4, published_keystream_start)
{
    const uint8_t key[5] = {1, 2, 3, 4, 5};
    const uint8_t expect[16] = {0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27,
                                0xcc, 0xc3, 0x52, 0x4a, 0x0a, 0x11, 0x18, 0xa8};
    arc4_context ctx;
    EXPECT_EQ(arc4_setkey(&ctx, key, 5), 0);
    // The key setup leaves x at 1, already advanced for the first output byte.
    EXPECT_EQ(ctx.x, 1u);
    EXPECT_EQ(ctx.y, 0u);
    // Encrypting zeros gives the bare keystream, since the cipher XORs it into the input.
    uint8_t zero[16] = {}, out[16];
    arc4_crypt(&ctx, out, zero, 16);
    EXPECT_EQ(memcmp(out, expect, 16), 0);
}

TEST(arc4, matches_python_cryptography_whole_and_split)
{
    for (const auto &c : gen::arc4_cases) {
        // Two contexts with one key, because each call moves its context along the stream.
        arc4_context a, b;
        arc4_setkey(&a, c.key, c.klen);
        arc4_setkey(&b, c.key, c.klen);
        uint8_t whole[80], split[80];
        arc4_crypt(&a, whole, c.pt, 80);
        EXPECT_EQ(memcmp(whole, c.ct, 80), 0) << c.klen;
        arc4_crypt(&b, split, c.pt, 4);
        // An empty call must not advance the stream. The pieces are 4, 0, 6 and 70 bytes, 80 in
        // all.
        arc4_crypt(&b, split + 4, c.pt + 4, 0);
        arc4_crypt(&b, split + 4, c.pt + 4, 6);
        arc4_crypt(&b, split + 10, c.pt + 10, 70);
        EXPECT_EQ(memcmp(split, c.ct, 80), 0) << c.klen;
    }
}

// SHA-1 block compression against the published digests.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "seam/host_names.h"
#include <morvu/sha1.h>

namespace {
// One padded block for a message shorter than 56 bytes.
void digest_short(const std::string &msg, u32 out[5])
{
    // The zero fill also serves as the padding between the 0x80 byte and the length. A message of
    // 56 bytes or more would run into the length field.
    u8 block[64] = {};
    memcpy(block, msg.data(), msg.size());
    block[msg.size()] = 0x80;
    const u64 bits = (u64)msg.size() * 8;
    // The length in bits is stored big-endian in the last eight bytes: "abc" has 24 bits, so
    // block[63] is 0x18 and the others are zero.
    for (int i = 0; i < 8; i++)
        block[63 - i] = (u8)(bits >> (8 * i));
    u32 work[SHA1_WORKSPACE_WORDS];
    sha1_init(out);
    sha1_transform(out, block, work);
}
} // namespace

TEST(sha1, published_digests)
{
    u32 s[5];
    // With no message the block is 0x80 followed by zeros, the length included.
    digest_short("", s);
    const u32 empty[5] = {0xda39a3ee, 0x5e6b4b0d, 0x3255bfef, 0x95601890, 0xafd80709};
    EXPECT_EQ(memcmp(s, empty, sizeof(s)), 0);
    digest_short("abc", s);
    const u32 abc[5] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
    EXPECT_EQ(memcmp(s, abc, sizeof(s)), 0);
}

TEST(sha1, two_block_message)
{
    // "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq" (56 bytes)
    const std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    u8 blocks[128] = {};
    memcpy(blocks, msg.data(), msg.size());
    // After 56 bytes and this marker only seven bytes are left in the first block, too few for the
    // eight-byte length, which therefore ends the second block.
    blocks[msg.size()] = 0x80;
    // 448 bits are 0x1c0: 0xc0 goes here and 0x01 into the byte before.
    blocks[127] = (u8)(msg.size() * 8);
    blocks[126] = (u8)((msg.size() * 8) >> 8);
    u32 s[5], work[16];
    sha1_init(s);
    sha1_transform(s, blocks, work);
    // The second block continues from the state the first one left in s, so the order matters and
    // s must not be set up again between them.
    sha1_transform(s, blocks + 64, work);
    const u32 want[5] = {0x84983e44, 0x1c3bd26e, 0xbaae4aa1, 0xf95129e5, 0xe54670f1};
    EXPECT_EQ(memcmp(s, want, sizeof(s)), 0);
}

TEST(sha1, words_form_agrees_with_bytes)
{
    // The two-block message's blocks as big-endian words.
    const std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    u8 blocks[128] = {};
    memcpy(blocks, msg.data(), msg.size());
    blocks[msg.size()] = 0x80;
    blocks[127] = (u8)(msg.size() * 8);
    blocks[126] = (u8)((msg.size() * 8) >> 8);
    u32 words[32];
    // The first four bytes, "abcd", become 0x61626364 on a host of either byte order.
    for (int i = 0; i < 32; i++)
        words[i] = (u32)blocks[4 * i] << 24 | (u32)blocks[4 * i + 1] << 16 | (u32)blocks[4 * i + 2] << 8 | blocks[4 * i + 3];
    u32 s[5], work[16];
    sha1_init(s);
    sha1_transform_words(s, words, work);
    // Sixteen words are one 64-byte block, so this is the second one.
    sha1_transform_words(s, words + 16, work);
    const u32 want[5] = {0x84983e44, 0x1c3bd26e, 0xbaae4aa1, 0xf95129e5, 0xe54670f1};
    EXPECT_EQ(memcmp(s, want, sizeof(s)), 0);
}

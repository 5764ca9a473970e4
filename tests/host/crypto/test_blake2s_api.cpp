// The four BLAKE2s shashes against hashlib: every digest size over 0 to 300
// bytes, keyed and unkeyed, in random splits; keys; the pending last block.
#include "crypto_fixture.h"
#include "crypto_api_fixtures.h"
#include <morvu/blake2s.h>

namespace {

using namespace crypto_fixtures;

class CryptoBlake2s : public CryptoTest {};

// Reads two digits per byte, so "6921" gives 0x69, 0x21. The loop stops at the terminator, and a
// lone last digit is dropped.
std::vector<u8> hex(const char *s)
{
    std::vector<u8> out;
    for (; s[0] && s[1]; s += 2)
        out.push_back((u8)std::stoi(std::string(s, 2), nullptr, 16));
    return out;
}

TEST_F(CryptoBlake2s, the_published_digests)
{
    shash_transform *tfm = crypto_alloc_shash("blake2s-256", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    u8 out[32];
    ASSERT_EQ(crypto_shash_tfm_digest(tfm, nullptr, 0, out), 0);
    EXPECT_EQ(std::vector<u8>(out, out + 32), hex("69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"));
    ASSERT_EQ(crypto_shash_tfm_digest(tfm, reinterpret_cast<const u8 *>("abc"), 3, out), 0);
    EXPECT_EQ(std::vector<u8>(out, out + 32), hex("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));
    crypto_free_shash(tfm);
}

TEST_F(CryptoBlake2s, every_size_matches_hashlib_in_random_splits)
{
    const char *names[] = {"blake2s-128", "blake2s-160", "blake2s-224", "blake2s-256"};
    shash_transform *tfms[4];
    for (int i = 0; i < 4; i++) {
        tfms[i] = crypto_alloc_shash(names[i], 0, 0);
        ASSERT_FALSE(IS_ERR(tfms[i]));
    }
    // The longest case has 300 bytes. The message is the same for all cases, and a case of length
    // n hashes its first n bytes.
    u8 msg[301];
    for (unsigned int i = 0; i < 301; i++)
        msg[i] = blake2s_message_byte(i);
    std::mt19937 rng(0x62326b73);
    int checked = 0;
    for (const blake2s_case &c : blake2s_cases) {
        // Maps the digest size to its place in names: 16, 20 and 28 give 0, 1 and 2, and the
        // remaining size gives 3.
        shash_transform *tfm = tfms[c.digestsize == 16 ? 0 : c.digestsize == 20 ? 1 : c.digestsize == 28 ? 2 : 3];
        ASSERT_EQ(crypto_shash_digestsize(tfm), c.digestsize);
        auto *ctx = static_cast<u32 *>(crypto_shash_ctx(tfm));
        if (c.keylen) {
            ASSERT_EQ(crypto_shash_setkey(tfm, c.key, c.keylen), 0);
        } else {
            // A key of length 0 is refused with -EINVAL, so setkey cannot remove one. The
            // transform is reused across cases, and without this clearing an unkeyed case would
            // hash under the key of an earlier case.
            memset(ctx, 0, 36); // back to unkeyed
        }
        SHASH_DESC_ON_STACK(desc, tfm);
        desc->tfm = tfm;
        ASSERT_EQ(crypto_shash_init(desc), 0);
        unsigned int done = 0;
        while (done < c.len) {
            // The range includes 0, so empty updates occur between the others, and it ends at what
            // is left, so done never passes c.len. A case of length 0 skips the loop and goes
            // straight from init to final.
            unsigned int n = std::uniform_int_distribution<unsigned int>(0, c.len - done)(rng);
            ASSERT_EQ(crypto_shash_update(desc, msg + done, n), 0);
            done += n;
        }
        u8 out[32];
        ASSERT_EQ(crypto_shash_final(desc, out), 0);
        EXPECT_EQ(memcmp(out, c.digest, c.digestsize), 0) << c.digestsize << " " << c.len << " " << c.keylen;
        // And in one go.
        ASSERT_EQ(crypto_shash_tfm_digest(tfm, msg, c.len, out), 0);
        EXPECT_EQ(memcmp(out, c.digest, c.digestsize), 0);
        checked++;
    }
    // Four digest sizes, 301 lengths and keyed or unkeyed give 2408 cases. A table that lost
    // entries would otherwise pass unnoticed.
    EXPECT_EQ(checked, 4 * 301 * 2);
    for (auto *t : tfms)
        crypto_free_shash(t);
}

TEST_F(CryptoBlake2s, the_output_length_enters_the_parameters)
{
    shash_transform *s128 = crypto_alloc_shash("blake2s-128", 0, 0);
    shash_transform *s256 = crypto_alloc_shash("blake2s-256", 0, 0);
    u8 a[16], b[32];
    ASSERT_EQ(crypto_shash_tfm_digest(s128, reinterpret_cast<const u8 *>("abc"), 3, a), 0);
    ASSERT_EQ(crypto_shash_tfm_digest(s256, reinterpret_cast<const u8 *>("abc"), 3, b), 0);
    // If the short digest were the long one cut to 16 bytes, these prefixes would be equal.
    EXPECT_NE(memcmp(a, b, 16), 0);
    crypto_free_shash(s128);
    crypto_free_shash(s256);
}

TEST_F(CryptoBlake2s, a_refused_key_keeps_the_previous_one)
{
    shash_transform *tfm = crypto_alloc_shash("blake2s-256", 0, 0);
    // The array has 33 bytes so that the call with the too long key still points at real memory.
    // Its start also serves as the 5-byte message.
    u8 key[33] = {7}, before[32], after[32];
    ASSERT_EQ(crypto_shash_setkey(tfm, key, 32), 0);
    ASSERT_EQ(crypto_shash_tfm_digest(tfm, key, 5, before), 0);
    EXPECT_EQ(crypto_shash_setkey(tfm, key, 0), -EINVAL);
    EXPECT_EQ(crypto_shash_setkey(tfm, key, 33), -EINVAL);
    EXPECT_FALSE(crypto_shash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY); // the key stays optional
    ASSERT_EQ(crypto_shash_tfm_digest(tfm, key, 5, after), 0);
    EXPECT_EQ(memcmp(before, after, 32), 0);
    crypto_free_shash(tfm);
}

TEST_F(CryptoBlake2s, the_last_block_waits_in_the_buffer)
{
    shash_transform *tfm = crypto_alloc_shash("blake2s-256", 0, 0);
    u8 key[16] = {1, 2, 3};
    ASSERT_EQ(crypto_shash_setkey(tfm, key, 16), 0);
    SHASH_DESC_ON_STACK(desc, tfm);
    desc->tfm = tfm;
    blake2s_state st;
    ASSERT_EQ(crypto_shash_init(desc), 0);
    ASSERT_EQ(crypto_shash_export(desc, &st), 0);
    // Keyed and empty: only the key block, compressed at final.
    EXPECT_EQ(st.buflen, 64u);
    EXPECT_EQ(st.t[0], 0u);
    u8 block[64] = {};
    // The buffer is already full with the key block. These 64 bytes prove that it was not the last
    // block, so it is compressed and the new block takes its place. The empty update after it must
    // not push that block out, because final has to treat it as the last one.
    ASSERT_EQ(crypto_shash_update(desc, block, 64), 0);
    ASSERT_EQ(crypto_shash_update(desc, block, 0), 0);
    ASSERT_EQ(crypto_shash_export(desc, &st), 0);
    EXPECT_EQ(st.t[0], 64u); // the key block went, the data block waits
    EXPECT_EQ(st.buflen, 64u);
    u8 out[32];
    ASSERT_EQ(crypto_shash_final(desc, out), 0);
    crypto_free_shash(tfm);
}

} // namespace

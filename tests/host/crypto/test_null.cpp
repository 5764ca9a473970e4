// The null algorithms and the shared default null skcipher.
#include "crypto_comp.h"
#include <morvu/crypto/null.h>

namespace {

// The null algorithms are run through each interface that offers them: compression, single-block
// cipher, digest and skcipher over scattered lists. Output must equal input, and the checks
// concentrate on lengths, empty keys and untouched buffers. The last test follows the shared
// skcipher through the reference count of its algorithm, so it depends on the exact order of gets
// and puts.
class CryptoNull : public CryptoPages {};

TEST_F(CryptoNull, the_null_compressor_copies_what_fits)
{
    comp_tfm n("compress_null");
    u8 src[8] = {1, 2, 3, 4, 5, 6, 7, 8}, dst[8] = {};
    unsigned int dlen = 7;
    // Eight bytes do not fit into seven. The refusal comes before any copying, so dst keeps its
    // zero.
    EXPECT_EQ(n.compress(src, 8, dst, &dlen), -EINVAL);
    EXPECT_EQ(dst[0], 0);
    dlen = 8;
    EXPECT_EQ(n.decompress(src, 8, dst, &dlen), 0);
    EXPECT_EQ(dlen, 8u);
    EXPECT_EQ(memcmp(src, dst, 8), 0);
    dlen = 8;
    // Empty input is a success, and dlen drops from the capacity of 8 to the 0 bytes written.
    EXPECT_EQ(n.compress(src, 0, dst, &dlen), 0);
    EXPECT_EQ(dlen, 0u);
}

TEST_F(CryptoNull, the_null_cipher_and_digest_do_nothing_cryptographic)
{
    crypto_transform *c = crypto_alloc_base("cipher_null", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    ASSERT_FALSE(IS_ERR(c));
    EXPECT_EQ(crypto_cipher_setkey(c, nullptr, 0), 0);
    u8 key[1] = {};
    EXPECT_EQ(crypto_cipher_setkey(c, key, 1), -EINVAL); // only an empty key
    // One byte is a whole block for this cipher, so single variables serve as input and output.
    u8 in = 0x5a, out = 0;
    crypto_cipher_encrypt_one(c, &out, &in);
    EXPECT_EQ(out, 0x5a);
    crypto_free_tfm(c);

    shash_transform *d = crypto_alloc_shash("digest_null", 0, 0);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(crypto_shash_digestsize(d), 0u);
    EXPECT_EQ(crypto_shash_setkey(d, nullptr, 0), 0);
    u8 buf[4] = {9, 9, 9, 9};
    // buf is both data and output. A digest of zero bytes writes nothing, so the data must
    // survive.
    EXPECT_EQ(crypto_shash_tfm_digest(d, buf, 4, buf), 0);
    EXPECT_EQ(buf[0], 9);
    crypto_free_shash(d);
}

TEST_F(CryptoNull, ecb_cipher_null_copies_between_lists_and_leaves_data_in_place)
{
    skcipher_transform *tfm = crypto_alloc_skcipher("ecb(cipher_null)", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_STREQ(tfm->base.alg->driver_name, "ecb-cipher_null");
    // Source pieces of 30 and 70 bytes meet one destination piece of 100, so the copy has to split
    // where either list changes. With 4096-byte pages the first piece also crosses a page after 6
    // bytes.
    sg_buf src({{4090, 30}, {0, 70}}), dst({{1, 100}});
    std::vector<u8> data(100);
    for (int i = 0; i < 100; i++)
        data[i] = (u8)(i + 1);
    src.fill(data.data());
    auto req = zalloc<skcipher_op_request>(crypto_skcipher_reqsize(tfm));
    skcipher_request_set_tfm(req.get(), tfm);
    skcipher_request_set_crypt(req.get(), src.sg(), dst.sg(), 100, nullptr);
    EXPECT_EQ(crypto_skcipher_encrypt(req.get()), 0);
    EXPECT_EQ(dst.read(), data);
    // The same list as source and destination takes the in-place path, where the data must come
    // out unchanged.
    skcipher_request_set_crypt(req.get(), src.sg(), src.sg(), 100, nullptr);
    EXPECT_EQ(crypto_skcipher_decrypt(req.get()), 0);
    EXPECT_EQ(src.read(), data);
    crypto_free_skcipher(tfm);
}

TEST_F(CryptoNull, the_default_null_skcipher_is_shared_until_the_last_put)
{
    crypto_alg *alg = crypto_find_listed("ecb-cipher_null");
    ASSERT_NE(alg, nullptr);
    skcipher_transform *a = crypto_get_default_null_skcipher();
    ASSERT_FALSE(IS_ERR(a));
    skcipher_transform *b = crypto_get_default_null_skcipher();
    EXPECT_EQ(a, b);
    // One reference belongs to the registration and one to the shared transform. The second get
    // reuses that transform, so the count is 2 and not 3.
    EXPECT_EQ(refcount_read(&alg->refcnt), 2u);
    crypto_put_default_null_skcipher();
    // One of two users is gone, so the transform stays; the next put is the last one and releases
    // the algorithm.
    EXPECT_EQ(refcount_read(&alg->refcnt), 2u);
    crypto_put_default_null_skcipher();
    EXPECT_EQ(refcount_read(&alg->refcnt), 1u);
    // A failed allocation stores nothing and counts nobody.
    seam_fail_allocations_after(0);
    EXPECT_TRUE(IS_ERR(crypto_get_default_null_skcipher()));
    seam_fail_allocations_after(-1);
    // If the failed get had been counted as a user, the single put below would not be the last
    // one, and the count would stay at 2.
    a = crypto_get_default_null_skcipher();
    ASSERT_FALSE(IS_ERR(a));
    crypto_put_default_null_skcipher();
    EXPECT_EQ(refcount_read(&alg->refcnt), 1u);
}

} // namespace

// The rng kind and the default generator "stdrng".
#include "crypto_fixture.h"

namespace {

// Runs the rng kind against a stub generator that fills its output with 0x42 and whose seed
// callback keeps the pointer and length it was given. One test leaves "stdrng" unregistered, one
// registers the stub under that name and counts its users, and one allocates a transform directly
// to look at seeding and the seedsize limit.
class CryptoRng : public CryptoTest {};

const u8 *seed_seen;
unsigned int seed_len;
int trng_seed(rng_transform *, const u8 *seed, unsigned int slen)
{
    seed_seen = seed;
    seed_len = slen;
    return 0;
}
int trng_generate(rng_transform *, const u8 *, unsigned int, u8 *dst, unsigned int dlen)
{
    memset(dst, 0x42, dlen);
    return 0;
}

TEST_F(CryptoRng, without_stdrng_the_default_generator_is_not_found_and_not_counted)
{
    EXPECT_EQ(crypto_get_default_rng(), -ENOENT);
    EXPECT_EQ(crypto_default_rng, nullptr);
    EXPECT_EQ(crypto_del_default_rng(), 0); // nobody counted as a user
}

TEST_F(CryptoRng, users_are_counted_and_keep_the_generator)
{
    static rng_algorithm rng;
    rng = {};
    set_names(&rng.base, "stdrng", "trng");
    rng.generate = trng_generate;
    rng.seed = trng_seed;
    ASSERT_EQ(crypto_register_rng(&rng), 0);
    own(&rng.base);
    ASSERT_EQ(crypto_get_default_rng(), 0);
    ASSERT_EQ(crypto_get_default_rng(), 0);
    // Two gets and one put leave one user, so the delete is refused with -EBUSY and the generator
    // still serves bytes; the second put brings the count to zero.
    crypto_put_default_rng();
    EXPECT_EQ(crypto_del_default_rng(), -EBUSY);
    u8 out[4];
    EXPECT_EQ(crypto_rng_get_bytes(crypto_default_rng, out, 4), 0);
    EXPECT_EQ(out[3], 0x42);
    crypto_put_default_rng();
    EXPECT_EQ(crypto_del_default_rng(), 0);
    EXPECT_EQ(crypto_default_rng, nullptr);
}

TEST_F(CryptoRng, a_caller_seed_goes_through_unchanged_and_sizes_are_limited)
{
    static rng_algorithm rng;
    rng = {};
    set_names(&rng.base, "trng", "trng-generic");
    rng.generate = trng_generate;
    rng.seed = trng_seed;
    rng.seedsize = 513;
    EXPECT_EQ(crypto_register_rng(&rng), -EINVAL);
    rng.seedsize = 512;
    ASSERT_EQ(crypto_register_rng(&rng), 0);
    own(&rng.base);
    rng_transform *tfm = crypto_alloc_rng("trng", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    u8 seed[5] = {1, 2, 3, 4, 5};
    long live = seam_live_objects();
    EXPECT_EQ(crypto_rng_reset(tfm, seed, 5), 0);
    // The same pointer, not just equal bytes, shows that the caller's buffer was passed on without
    // a copy.
    EXPECT_EQ(seed_seen, seed);
    EXPECT_EQ(seed_len, 5u);
    EXPECT_EQ(seam_live_objects(), live);
    crypto_free_rng(tfm);
}

} // namespace

// The akcipher kind: what registration fills in for missing operations.
#include "crypto_fixture.h"

namespace {

class CryptoAkcipher : public CryptoTest {};

int tak_encrypt(akcipher_op_request *) { return 0; }
int tak_set_pub(akcipher_transform *, const void *, unsigned int) { return 0; }
unsigned int tak_max(akcipher_transform *) { return 64; }

TEST_F(CryptoAkcipher, missing_operations_answer_enosys)
{
    // Static storage keeps the record valid past the end of the test body, and the assignment
    // below clears what an earlier run in the same process left in it.
    static akcipher_algorithm a;
    a = {};
    set_names(&a.base, "tak", "tak-generic");
    a.encrypt = a.decrypt = tak_encrypt;
    a.set_pub_key = tak_set_pub;
    a.max_size = tak_max;
    ASSERT_EQ(crypto_register_akcipher(&a), 0);
    own(&a.base);
    akcipher_transform *tfm = crypto_alloc_akcipher("tak", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    akcipher_algorithm *alg = crypto_akcipher_alg(tfm);
    auto req = zalloc<akcipher_op_request>();
    akcipher_request_set_tfm(req.get(), tfm);
    // These calls go through the record's own pointers, so a pointer left null by registration
    // would crash here rather than return an error.
    EXPECT_EQ(alg->sign(req.get()), -ENOSYS);
    EXPECT_EQ(alg->verify(req.get()), -ENOSYS);
    EXPECT_EQ(alg->set_priv_key(tfm, nullptr, 0), -ENOSYS);
    // The supplied operations must survive registration: a stub's 0 would turn into -ENOSYS if the
    // defaults overwrote it.
    EXPECT_EQ(alg->encrypt(req.get()), 0);
    EXPECT_EQ(alg->set_pub_key(tfm, nullptr, 0), 0);
    EXPECT_EQ(alg->max_size(tfm), 64u);
    EXPECT_EQ(a.base.flags & CRYPTO_ALG_TYPE_MASK, CRYPTO_ALG_TYPE_AKCIPHER);
    crypto_free_akcipher(tfm);
}

} // namespace

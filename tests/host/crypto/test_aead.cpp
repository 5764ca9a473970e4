// The AEAD kind: tag sizes, keys, the decrypt length check, registration
// limits, the AEAD walk over associated data, and the IV-generator helpers.
#include "crypto_pages.h"
#include <morvu/crypto/skcipher.h>
#include <morvu/crypto/null.h>

namespace {

// Drives the AEAD interface with a stub algorithm whose callbacks return results chosen by the
// test and count what reaches them, so a test can tell a refusal by the interface from one by the
// algorithm. The CryptoAead fixture builds and registers the stubs and resets these shared
// variables before each test. Later tests wrap the stub in an IV-generator template, with a random
// generator that yields a known byte.
int decrypt_calls, setauthsize_result, setkey_result;
unsigned int walked;

int taead_decrypt(aead_op_request *) { return ++decrypt_calls, 0; }
int taead_setauthsize(aead_transform *, unsigned int) { return setauthsize_result; }
int taead_setkey(aead_transform *, const u8 *, unsigned int) { return setkey_result; }

// Walks the text after the associated data and counts it.
int taead_encrypt(aead_op_request *req)
{
    skcipher_walk_state walk;
    int err = skcipher_walk_aead_encrypt(&walk, req, false);
    while (walk.nbytes) {
        walked += walk.nbytes;
        for (unsigned int i = 0; i < walk.nbytes; i++)
            walk.dst.addr[i] = walk.src.addr[i] ^ 0xff;
        // Zero means that no bytes of this step are left over. The call also moves the walk on and
        // sets nbytes, which ends the loop at 0.
        err = skcipher_walk_done(&walk, 0);
    }
    return err;
}

// Only counts the bytes the decrypt walk offers, and changes none of them.
int taead_walk_decrypt(aead_op_request *req)
{
    skcipher_walk_state walk;
    int err = skcipher_walk_aead_decrypt(&walk, req, false);
    while (walk.nbytes) {
        walked += walk.nbytes;
        err = skcipher_walk_done(&walk, 0);
    }
    return err;
}

class CryptoAead : public CryptoPages {
protected:
    void SetUp() override
    {
        // The base fixture takes its snapshots of the algorithm list, live objects and pages here,
        // before the test registers anything.
        CryptoPages::SetUp();
        decrypt_calls = setauthsize_result = setkey_result = 0;
        walked = 0;
    }
    // Every stub has the algorithm name "taead" and differs by driver name. The record is owned by
    // store_, so the returned pointer stays good until the fixture is destroyed.
    aead_algorithm *taead(const char *driver, unsigned int maxauthsize = 16)
    {
        auto a = std::make_unique<aead_algorithm>();
        set_names(&a->base, "taead", driver);
        a->base.blocksize = 1;
        a->setkey = taead_setkey;
        a->setauthsize = taead_setauthsize;
        a->encrypt = taead_encrypt;
        a->decrypt = taead_decrypt;
        a->ivsize = 12;
        a->maxauthsize = maxauthsize;
        store_.push_back(std::move(a));
        return store_.back().get();
    }
    int reg_aead(aead_algorithm *a)
    {
        // Owned before registration, so teardown covers both outcomes: a record that never got
        // onto the list, or has already left it, is skipped there.
        own(&a->base);
        return crypto_register_aead(a);
    }
    // Holds pointers rather than records, so growth of the vector does not move an algorithm that
    // is already on the global list.
    std::vector<std::unique_ptr<aead_algorithm>> store_;
};

TEST_F(CryptoAead, tag_sizes_start_at_the_maximum_and_stay_within_it)
{
    ASSERT_EQ(reg_aead(taead("taead-a")), 0);
    aead_transform *tfm = crypto_alloc_aead("taead", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_EQ(crypto_aead_authsize(tfm), 16u);
    // With a maximum of 16, both 0 and 17 are out of range.
    EXPECT_EQ(crypto_aead_setauthsize(tfm, 0), -EINVAL);
    EXPECT_EQ(crypto_aead_setauthsize(tfm, 17), -EINVAL);
    // A size within range can still be refused by the algorithm, and the transform must then keep
    // its earlier size of 16.
    setauthsize_result = -EOPNOTSUPP;
    EXPECT_EQ(crypto_aead_setauthsize(tfm, 8), -EOPNOTSUPP);
    EXPECT_EQ(crypto_aead_authsize(tfm), 16u);
    setauthsize_result = 0;
    EXPECT_EQ(crypto_aead_setauthsize(tfm, 8), 0);
    EXPECT_EQ(crypto_aead_authsize(tfm), 8u);
    crypto_free_aead(tfm);

    // With a maximum of 0 the rule turns round and a tag size of 0 is accepted. The lookup uses
    // the driver name, since both stubs share "taead".
    ASSERT_EQ(reg_aead(taead("taead-notag", 0)), 0);
    tfm = crypto_alloc_aead("taead-notag", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_EQ(crypto_aead_setauthsize(tfm, 0), 0);
    crypto_free_aead(tfm);
}

TEST_F(CryptoAead, decryption_needs_a_key_and_at_least_the_tag)
{
    ASSERT_EQ(reg_aead(taead("taead-a")), 0);
    aead_transform *tfm = crypto_alloc_aead("taead", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    auto req = zalloc<aead_op_request>(crypto_aead_reqsize(tfm));
    aead_request_set_tfm(req.get(), tfm);
    // A length of 16 is exactly one tag and no text. The scatterlists may be null because
    // taead_decrypt never looks at the request.
    aead_request_set_crypt(req.get(), nullptr, nullptr, 16, nullptr);
    EXPECT_EQ(crypto_aead_decrypt(req.get()), -ENOKEY);
    u8 key[4] = {};
    // A key that the algorithm refuses must leave the transform without a key, so decryption still
    // gives -ENOKEY.
    setkey_result = -EINVAL;
    EXPECT_EQ(crypto_aead_setkey(tfm, key, 4), -EINVAL);
    EXPECT_EQ(crypto_aead_decrypt(req.get()), -ENOKEY);
    setkey_result = 0;
    ASSERT_EQ(crypto_aead_setkey(tfm, key + 1, 3), 0);
    EXPECT_EQ(crypto_aead_decrypt(req.get()), 0);
    EXPECT_EQ(decrypt_calls, 1);
    // One byte less than the tag is refused before the callback runs, so decrypt_calls stays at 1.
    aead_request_set_crypt(req.get(), nullptr, nullptr, 15, nullptr);
    EXPECT_EQ(crypto_aead_decrypt(req.get()), -EINVAL);
    EXPECT_EQ(decrypt_calls, 1);
    crypto_free_aead(tfm);
}

TEST_F(CryptoAead, registration_limits_the_sizes_to_512)
{
    struct {
        unsigned int maxauthsize, ivsize, chunksize;
        int want;
    } cases[] = {{512, 12, 0, 0}, {513, 12, 0, -EINVAL}, {16, 513, 0, -EINVAL}, {16, 12, 513, -EINVAL}};
    int i = 0;
    for (auto &c : cases) {
        // The temporary string lives until the end of this statement, which is enough because
        // set_names copies the name.
        aead_algorithm *a = taead(("taead-" + std::to_string(i++)).c_str(), c.maxauthsize);
        a->ivsize = c.ivsize;
        a->chunksize = c.chunksize;
        EXPECT_EQ(reg_aead(a), c.want);
        if (!c.want) {
            // A chunksize left at 0 is filled in by registration, here with 1, the same as the
            // blocksize.
            EXPECT_EQ(a->chunksize, 1u);
            crypto_unregister_aead(a);
        }
    }
}

TEST_F(CryptoAead, the_walk_skips_the_associated_data_and_the_tag)
{
    aead_algorithm *a = taead("taead-a");
    a->decrypt = taead_walk_decrypt;
    ASSERT_EQ(reg_aead(a), 0);
    aead_transform *tfm = crypto_alloc_aead("taead", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    u8 key[1] = {};
    ASSERT_EQ(crypto_aead_setkey(tfm, key, 1), 0);
    // The entries hold 150 + 200 = 350 bytes: 100 of associated data and 250 of text. With
    // 4096-byte pages the first entry crosses a page after 96 bytes, so the text starts 4 bytes
    // into the next page, and 50 bytes later moves on to the second entry.
    sg_buf buf({{4000, 150}, {5, 200}});
    std::vector<u8> data(350);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)i;
    buf.fill(data.data());
    auto req = zalloc<aead_op_request>(crypto_aead_reqsize(tfm));
    aead_request_set_tfm(req.get(), tfm);
    aead_request_set_ad(req.get(), 100);
    // Source and destination are the same list, so the text is changed in place and the associated
    // data can be checked as untouched.
    aead_request_set_crypt(req.get(), buf.sg(), buf.sg(), 250, nullptr);
    EXPECT_EQ(crypto_aead_encrypt(req.get()), 0);
    EXPECT_EQ(walked, 250u);
    std::vector<u8> got = buf.read();
    for (size_t i = 0; i < 350; i++)
        ASSERT_EQ(got[i], i < 100 ? data[i] : (u8)(data[i] ^ 0xff)) << i;
    walked = 0;
    EXPECT_EQ(crypto_aead_decrypt(req.get()), 0);
    // For decryption the 250 bytes include the 16-byte tag, which the walk leaves out: 234 remain.
    EXPECT_EQ(walked, 250u - 16);
    crypto_free_aead(tfm);
}

// An IV generator over the test AEAD, as a template would build one.
int tgeniv_create(crypto_template_record *tmpl, netlink_attribute **tb)
{
    aead_instance_record *inst = aead_geniv_alloc(tmpl, tb);
    if (IS_ERR(inst))
        return (int)PTR_ERR(inst);
    inst->alg.init = aead_init_geniv;
    inst->alg.exit = aead_exit_geniv;
    inst->alg.encrypt = inst->alg.decrypt = taead_decrypt;
    int err = aead_register_instance(tmpl, inst);
    // When registration fails the instance still belongs to this function, so it is freed here.
    if (err)
        inst->free(inst);
    return err;
}

// The byte trng_generate fills its output with, so that the salt can be predicted.
u8 rng_byte;
int trng_generate(rng_transform *, const u8 *, unsigned int, u8 *dst, unsigned int dlen)
{
    memset(dst, rng_byte, dlen);
    return 0;
}
int trng_seed(rng_transform *, const u8 *, unsigned int) { return 0; }

TEST_F(CryptoAead, iv_generators_need_the_default_generator)
{
    // Static because the fixture's TearDown still uses the template after the test body has
    // returned.
    static crypto_template_record tmpl = {.name = "tgeniv"};
    tmpl.create = tgeniv_create;
    ASSERT_EQ(reg_template(&tmpl), 0);
    ASSERT_EQ(reg_aead(taead("taead-a")), 0);
    // No "stdrng" in this system: the transform cannot start.
    EXPECT_EQ(crypto_alloc_aead("tgeniv(taead)", 0, 0), ERR_PTR<aead_transform>(-ENOENT));
    // The instance stays listed although its transform could not start. Its driver name is built
    // from the child's driver name, its name from the child's name.
    crypto_alg *inst = crypto_find_listed("tgeniv(taead-a)");
    ASSERT_NE(inst, nullptr);
    EXPECT_STREQ(inst->name, "tgeniv(taead)");
    // The 12 extra bytes are the salt, one for each byte of the child's IV.
    EXPECT_EQ(inst->ctxsize, sizeof(aead_geniv_ctx) + 12);

    static rng_algorithm rng;
    rng = {};
    set_names(&rng.base, "stdrng", "trng");
    rng.generate = trng_generate;
    rng.seed = trng_seed;
    ASSERT_EQ(crypto_register_rng(&rng), 0);
    own(&rng.base);
    rng_byte = 0xa7;
    aead_transform *tfm = crypto_alloc_aead("tgeniv(taead)", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    auto *ctx = static_cast<aead_geniv_ctx *>(crypto_aead_ctx(tfm));
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(ctx->salt[i], 0xa7);
    // This call takes a reference of its own, which the next line gives back.
    EXPECT_EQ(ctx->sknull, crypto_get_default_null_skcipher()); // shared
    crypto_put_default_null_skcipher();
    // The outer request has room for a nested child request and that child's own request context.
    EXPECT_EQ(crypto_aead_reqsize(tfm), crypto_aead_reqsize(ctx->child) + sizeof(aead_op_request));
    u8 key[2] = {};
    EXPECT_EQ(crypto_aead_setkey(tfm, key, 2), 0); // forwarded to the child
    EXPECT_EQ(crypto_aead_setauthsize(tfm, 4), 0);
    EXPECT_EQ(crypto_aead_authsize(ctx->child), 4u);
    // The transform uses the default generator, so it is freed before that generator is deleted.
    crypto_free_aead(tfm);
    EXPECT_EQ(crypto_del_default_rng(), 0);
}

TEST_F(CryptoAead, iv_generators_refuse_short_ivs)
{
    static crypto_template_record tmpl = {.name = "tgeniv"};
    tmpl.create = tgeniv_create;
    ASSERT_EQ(reg_template(&tmpl), 0);
    aead_algorithm *a = taead("taead-shortiv");
    a->ivsize = 7;
    ASSERT_EQ(reg_aead(a), 0);
    // The result 0 means not found: an IV of 7 bytes makes creation fail, and no instance may stay
    // on the list.
    EXPECT_EQ(crypto_has_alg("tgeniv(taead)", CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK), 0);
    EXPECT_EQ(crypto_find_listed("tgeniv(taead-shortiv)"), nullptr);
}

} // namespace

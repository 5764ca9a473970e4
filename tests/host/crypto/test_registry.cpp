// The algorithm list: lookup by driver name, priority and registration
// order, internal algorithms, module requests, untested algorithms, larval
// waits, transforms of the two old kinds and the kind-record conversion.
#include "crypto_fixture.h"
#include <morvu/jiffies.h>

namespace {

// A toy cipher records the addresses it is handed, and the fixture builds variants of it that
// differ in name, priority, flags and alignment. Tests register these and look them up through
// lookup_driver, which turns the outcome into a driver name or an error text. Waits and failures
// are produced by switching how threads run: in place, not at all, or failing to start. Tests that
// leave a probe parked drain it before they end. Allocation, key handling and the conversion
// between records are checked on the same registry.
struct tcipher_ctx {
    u8 key[32];
    unsigned int keylen;
    // The address setkey was given, kept so that a test can see whether an unaligned key was
    // copied first.
    uintptr_t key_addr;
};

uintptr_t last_src, last_dst;

// Copies without checking the length. The limits of 16 and 32 in the cipher's record are enforced
// before this is called, and 32 is also the size of the key array.
int tc_setkey(crypto_transform *tfm, const u8 *key, unsigned int keylen)
{
    auto *ctx = static_cast<tcipher_ctx *>(crypto_tfm_ctx(tfm));
    ctx->key_addr = reinterpret_cast<uintptr_t>(key);
    memcpy(ctx->key, key, keylen);
    ctx->keylen = keylen;
    return 0;
}

// One function serves both directions, since applying the same exclusive-or twice gives the input
// back. The test on keylen avoids a remainder by zero when no key was set.
void tc_crypt(crypto_transform *tfm, u8 *dst, const u8 *src)
{
    auto *ctx = static_cast<tcipher_ctx *>(crypto_tfm_ctx(tfm));
    last_src = reinterpret_cast<uintptr_t>(src);
    last_dst = reinterpret_cast<uintptr_t>(dst);
    for (unsigned int i = 0; i < tfm->alg->blocksize; i++)
        dst[i] = src[i] ^ (ctx->keylen ? ctx->key[i % ctx->keylen] : 0) ^ 0x5a;
}

// Neither success nor a negative error, so a test can tell that the value is passed through as it
// is.
int tcomp_result = 7;
int tcomp_op(crypto_transform *, const u8 *, unsigned int, u8 *, unsigned int *) { return tcomp_result; }

int init_calls;
// The postfix increment makes the first call after a reset fail with -EAGAIN and later ones
// succeed.
int eagain_init(crypto_transform *) { return init_calls++ ? 0 : -EAGAIN; }

class CryptoRegistry : public CryptoTest {
protected:
    // Builds a record without registering it, so a test can still change it, as the one with a
    // failing init does. The fixture keeps ownership and the caller gets a plain pointer.
    crypto_alg *cipher(const char *name, const char *driver, int prio, u32 flags = 0, unsigned int alignmask = 0)
    {
        auto a = std::make_unique<crypto_alg>();
        set_names(a.get(), name, driver);
        a->flags = CRYPTO_ALG_TYPE_CIPHER | flags;
        a->priority = prio;
        a->blocksize = 16;
        a->alignmask = alignmask;
        a->ctxsize = sizeof(tcipher_ctx);
        a->ops.cipher = {16, 32, tc_setkey, tc_crypt, tc_crypt};
        store_.push_back(std::move(a));
        return store_.back().get();
    }
    // The algorithm list links these records by address. Holding them through pointers keeps each
    // in place when the vector grows.
    std::vector<std::unique_ptr<crypto_alg>> store_;
};

// Gives the driver name, or text such as "error -2" for a missing algorithm, so that a failed
// comparison shows what happened.
std::string lookup_driver(const char *name, u32 type, u32 mask)
{
    crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return "error " + std::to_string(PTR_ERR(alg));
    // The name is copied out before the put, as the record may not be read once the reference is
    // gone.
    std::string d = alg->driver_name;
    crypto_mod_put(alg);
    return d;
}

TEST_F(CryptoRegistry, driver_names_beat_priority_and_equal_priorities_go_to_the_later)
{
    ASSERT_EQ(reg(cipher("tx", "tx-a", 100)), 0);
    ASSERT_EQ(reg(cipher("tx", "tx-b", 200)), 0);
    ASSERT_EQ(reg(cipher("tx", "tx-c", 200)), 0);
    struct {
        const char *name;
        const char *want;
    } cases[] = {{"tx", "tx-c"}, {"tx-a", "tx-a"}, {"tx-b", "tx-b"}, {"tx-c", "tx-c"}};
    // "tx" matches three ciphers: tx-b and tx-c tie at 200 and the later one wins. "tx-a" is an
    // exact driver name and is found despite its priority of 100.
    for (auto &c : cases)
        EXPECT_EQ(lookup_driver(c.name, 0, 0), c.want) << c.name;
}

TEST_F(CryptoRegistry, internal_algorithms_answer_only_lookups_that_ask_for_them)
{
    ASSERT_EQ(reg(cipher("ti", "ti-internal", 200, CRYPTO_ALG_INTERNAL)), 0);
    EXPECT_EQ(lookup_driver("ti", 0, 0), "error -2");
    EXPECT_EQ(lookup_driver("ti", CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL), "ti-internal");
    ASSERT_EQ(reg(cipher("ti", "ti-plain", 100)), 0);
    // The internal cipher has the higher priority, but a plain lookup passes over it and takes the
    // one at 100.
    EXPECT_EQ(lookup_driver("ti", 0, 0), "ti-plain");
    // With the internal bit in both type and mask only internal algorithms match, so the plain one
    // is no rival.
    EXPECT_EQ(lookup_driver("ti", CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL), "ti-internal");
}

TEST_F(CryptoRegistry, module_requests_follow_the_no_load_and_fallback_bits)
{
    // A full search asks for "crypto-nothing" and then "crypto-nothing-all". The second request is
    // dropped when the mask has the fallback bit and the type does not.
    struct {
        u32 type, mask;
        int requests;
        const char *last;
    } cases[] = {
        {0, 0, 2, "crypto-nothing-all"},
        {0, CRYPTO_NOLOAD, 0, ""},
        {0, CRYPTO_ALG_NEED_FALLBACK, 1, "crypto-nothing"},
        {CRYPTO_ALG_NEED_FALLBACK, CRYPTO_ALG_NEED_FALLBACK, 2, "crypto-nothing-all"},
    };
    for (auto &c : cases) {
        seam_kmod_requests = 0;
        seam_kmod_last_name[0] = 0;
        EXPECT_EQ(lookup_driver("nothing", c.type, c.mask), "error -2");
        EXPECT_EQ(seam_kmod_requests, c.requests) << c.type << " " << c.mask;
        EXPECT_STREQ(seam_kmod_last_name, c.last);
    }
}

TEST_F(CryptoRegistry, an_algorithm_left_untested_gives_elibbad)
{
    // No test thread can start: the registration warns and leaves it untested.
    seam_crypto_set_threads(seam_crypto_threads::fail_create);
    ASSERT_EQ(reg(cipher("tu", "tu-generic", 100)), 0);
    // Threads work again from here, but that does not test the cipher afterwards: it stays listed
    // and untested.
    seam_crypto_set_threads(seam_crypto_threads::run_in_place);
    crypto_alg *listed = crypto_find_listed("tu-generic");
    ASSERT_NE(listed, nullptr);
    EXPECT_FALSE(listed->flags & CRYPTO_ALG_TESTED);
    // -80 is -ELIBBAD: the algorithm exists but may not be used. Asking for the tested bit
    // outright gives a plain -ENOENT instead, in the next check.
    EXPECT_EQ(lookup_driver("tu", 0, 0), "error -80");
    EXPECT_EQ(lookup_driver("tu", CRYPTO_ALG_TESTED, CRYPTO_ALG_TESTED), "error -2");
    // A lookup that does not care about testing finds it.
    EXPECT_EQ(lookup_driver("tu", 0, CRYPTO_ALG_TESTED), "tu-generic");
}

int noop_create(crypto_template_record *, netlink_attribute **) { return -ENOENT; }

TEST_F(CryptoRegistry, a_probe_that_never_answers_times_out_after_6000_ticks)
{
    // Static, because the template is still registered when the test body returns.
    static crypto_template_record tmpl = {.name = "twait"};
    tmpl.create = noop_create;
    ASSERT_EQ(reg_template(&tmpl), 0);
    // Threads are created but stay parked until crypto_drain_work, so nothing answers the lookup's
    // larval.
    seam_crypto_set_threads(seam_crypto_threads::never_run);
    u64 start = jiffies_64;
    EXPECT_EQ(lookup_driver("twait(x)", 0, 0), "error -110");
    EXPECT_EQ(seam_crypto_last_timeout(), 6000u);
    // The clock moves by exactly the timeout, which shows that the wait ran its full length; -110
    // is -ETIMEDOUT.
    EXPECT_EQ(jiffies_64 - start, 6000u);
    // The probe runs late, finds its larval gone and frees everything.
    crypto_drain_work();
}

TEST_F(CryptoRegistry, a_fatal_signal_ends_a_larval_wait_with_eintr)
{
    static crypto_template_record tmpl = {.name = "tsig"};
    tmpl.create = noop_create;
    ASSERT_EQ(reg_template(&tmpl), 0);
    seam_crypto_set_threads(seam_crypto_threads::never_run);
    // The signal is pending before the lookup starts, so the wait ends with -EINTR and not with
    // the timeout.
    seam_crypto_set_fatal_signal(true);
    EXPECT_EQ(lookup_driver("tsig(x)", 0, 0), "error -4");
    // Cleared before the parked probe is drained, so that neither it nor a later test sees the
    // signal.
    seam_crypto_set_fatal_signal(false);
    crypto_drain_work();
}

TEST_F(CryptoRegistry, a_failed_thread_creation_answers_the_lookup_at_once)
{
    static crypto_template_record tmpl = {.name = "tnothread"};
    tmpl.create = noop_create;
    ASSERT_EQ(reg_template(&tmpl), 0);
    seam_crypto_set_threads(seam_crypto_threads::fail_create);
    EXPECT_EQ(lookup_driver("tnothread(x)", 0, 0), "error -2");
    // Still 0, so no timed wait was entered: the failure to start a probe settled the lookup.
    EXPECT_EQ(seam_crypto_last_timeout(), 0u);
}

TEST_F(CryptoRegistry, destroying_a_null_or_error_transform_does_nothing)
{
    // The transform is null as well, so the memory pointer has to be checked before anything is
    // read through the transform.
    crypto_destroy_tfm(nullptr, nullptr);
    crypto_destroy_tfm(ERR_PTR(-ENOMEM), nullptr);
}

TEST_F(CryptoRegistry, cipher_keys_and_blocks_at_unaligned_addresses_reach_the_algorithm_aligned)
{
    // An alignment mask of 7 asks for addresses that are multiples of 8. The offsets used below
    // for keys and blocks break that on purpose.
    ASSERT_EQ(reg(cipher("tal", "tal-generic", 100, 0, 7)), 0);
    crypto_transform *tfm = crypto_alloc_base("tal", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    ASSERT_FALSE(IS_ERR(tfm));
    alignas(8) u8 key[40];
    for (int i = 0; i < 40; i++)
        key[i] = (u8)(i * 7 + 1);
    // 15 and 33 lie just outside the accepted range of 16 to 32 bytes.
    EXPECT_EQ(crypto_cipher_setkey(tfm, key + 1, 15), -EINVAL);
    EXPECT_EQ(crypto_cipher_setkey(tfm, key + 1, 33), -EINVAL);
    ASSERT_EQ(crypto_cipher_setkey(tfm, key + 1, 16), 0);
    auto *ctx = static_cast<tcipher_ctx *>(crypto_tfm_ctx(tfm));
    EXPECT_EQ(ctx->key_addr & 7, 0u);
    EXPECT_EQ(memcmp(ctx->key, key + 1, 16), 0);

    alignas(8) u8 src[24], dst[24], want[16];
    for (int i = 0; i < 24; i++)
        src[i] = (u8)i;
    // Key and block are both 16 bytes long, so byte i of the block meets byte i of the key without
    // wrapping round. The offsets 3 and 1 are those of the calls.
    for (int i = 0; i < 16; i++)
        want[i] = (u8)(src[3 + i] ^ key[1 + i] ^ 0x5a);
    // Source and destination are misaligned by different amounts, so the block goes through an
    // aligned copy and the result is then written to dst + 5.
    crypto_cipher_encrypt_one(tfm, dst + 5, src + 3);
    EXPECT_EQ(last_src & 7, 0u);
    EXPECT_EQ(last_src, last_dst); // in place on the aligned copy
    EXPECT_EQ(memcmp(dst + 5, want, 16), 0);
    crypto_cipher_decrypt_one(tfm, dst, src);
    EXPECT_EQ(last_src, reinterpret_cast<uintptr_t>(src)); // aligned: no copy
    crypto_free_tfm(tfm);
}

TEST_F(CryptoRegistry, req_done_ignores_a_backlog_notice)
{
    crypto_wait_record wait;
    crypto_init_wait(&wait);
    crypto_request_base req = {};
    req.data = &wait;
    // -EINPROGRESS says that a backlogged request has been taken up, not that it is done.
    // Completing here would wake the waiter while the request is still in use.
    crypto_req_done(&req, -EINPROGRESS);
    EXPECT_FALSE(completion_done(&wait.completion));
    crypto_req_done(&req, -EBADMSG);
    EXPECT_TRUE(completion_done(&wait.completion));
    EXPECT_EQ(wait.err, -EBADMSG);
}

TEST_F(CryptoRegistry, the_old_allocation_refuses_an_algorithm_with_a_kind_record)
{
    static crypto_alg comp = {};
    set_names(&comp, "tcomp", "tcomp-generic");
    comp.flags = CRYPTO_ALG_TYPE_COMPRESS;
    comp.ops.compress = {tcomp_op, tcomp_op};
    ASSERT_EQ(reg(&comp), 0);
    static scomp_algorithm scomp = {};
    set_names(&scomp.base, "tcomp", "tcomp-scomp");
    // Registered by its kind record and not through reg, so own hands the embedded base to the
    // fixture separately.
    ASSERT_EQ(crypto_register_scomp(&scomp), 0);
    own(&scomp.base);

    // Registered last at the same priority, the scomp one answers a plain lookup.
    crypto_transform *tfm = crypto_alloc_base("tcomp", 0, 0);
    // With type and mask 0 either algorithm could answer. The scomp one is chosen, and this
    // allocation cannot build a transform for an algorithm that has a kind record.
    EXPECT_EQ(tfm, ERR_PTR<crypto_transform>(-EINVAL));
    // Type and full type mask leave the scomp algorithm out of the search, so the older
    // compression one answers.
    tfm = crypto_alloc_base("tcomp", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_STREQ(tfm->alg->driver_name, "tcomp-generic");
    u8 buf[4];
    unsigned int dlen = 4;
    EXPECT_EQ(crypto_comp_compress(tfm, buf, 4, buf, &dlen), 7); // unchanged
    crypto_free_tfm(tfm);
}

TEST_F(CryptoRegistry, eagain_from_init_retires_the_algorithm_and_the_next_answers)
{
    crypto_alg *bad = cipher("tag", "tag-bad", 200);
    // Set before registration. The priority of 200 makes this cipher the first choice, so its init
    // is the first to run.
    bad->init = eagain_init;
    ASSERT_EQ(reg(bad), 0);
    ASSERT_EQ(reg(cipher("tag", "tag-good", 100)), 0);
    init_calls = 0;
    crypto_transform *tfm = crypto_alloc_base("tag", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_STREQ(tfm->alg->driver_name, "tag-good");
    // The failed init marked the cipher as dying, which took it out of the repeated lookup and let
    // the one at 100 answer.
    EXPECT_TRUE(bad->flags & CRYPTO_ALG_DYING);
    crypto_free_tfm(tfm);
}

// The conversion goes from the embedded base back to the record around it, so the result must be
// the very address allocated here. The offset check holds the base to a multiple of 8 in each
// kind.
template <typename Kind>
void expect_converts_back()
{
    auto k = std::make_unique<Kind>();
    EXPECT_EQ(crypto_alg_kind_container<Kind>(&k->base), k.get());
    EXPECT_EQ(offsetof(Kind, base) % 8, 0u);
}

TEST_F(CryptoRegistry, every_kind_record_converts_back_from_its_crypto_alg)
{
    expect_converts_back<skcipher_algorithm>();
    expect_converts_back<aead_algorithm>();
    expect_converts_back<shash_algorithm>();
    expect_converts_back<ahash_algorithm>();
    expect_converts_back<akcipher_algorithm>();
    expect_converts_back<acomp_algorithm>();
    expect_converts_back<scomp_algorithm>();
    expect_converts_back<rng_algorithm>();
    // Both hash kinds keep digest and state sizes right ahead of it.
    shash_algorithm s{};
    // Different values for the two sizes, and again for ahash below, so that a swapped field or
    // the wrong record shows up.
    s.digestsize = 17;
    s.statesize = 29;
    EXPECT_EQ(__crypto_hash_alg_common(&s.base)->digestsize, 17u);
    EXPECT_EQ(__crypto_hash_alg_common(&s.base)->statesize, 29u);
    ahash_algorithm a{};
    a.digestsize = 19;
    a.statesize = 31;
    EXPECT_EQ(__crypto_hash_alg_common(&a.base)->digestsize, 19u);
    EXPECT_EQ(__crypto_hash_alg_common(&a.base)->statesize, 31u);
}

TEST_F(CryptoRegistry, a_kind_lookup_applies_the_kind_record_to_type_and_mask)
{
    // An ahash lookup also finds shash algorithms; an acomp one scomp ones.
    crypto_alg *alg = crypto_find_alg("blake2s-256", &crypto_ahash_kind, 0, 0);
    ASSERT_FALSE(IS_ERR(alg));
    EXPECT_STREQ(alg->driver_name, "blake2s-256-generic");
    crypto_mod_put(alg);
    alg = crypto_find_alg("deflate", &crypto_acomp_kind, 0, 0);
    ASSERT_FALSE(IS_ERR(alg));
    EXPECT_STREQ(alg->driver_name, "deflate-scomp");
    crypto_mod_put(alg);
    // The shash kind is strict: "deflate" exists, but not as a hash, so the answer is the same as
    // for an unknown name.
    EXPECT_EQ(crypto_find_alg("deflate", &crypto_shash_kind, 0, 0), ERR_PTR<crypto_alg>(-ENOENT));
    EXPECT_EQ(crypto_has_alg("deflate", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK), 1);
    EXPECT_EQ(crypto_has_alg("zlib-deflate", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK), 0);
    // A null name counts as not found and is not read.
    EXPECT_EQ(crypto_has_alg(nullptr, 0, 0), 0);
}

} // namespace

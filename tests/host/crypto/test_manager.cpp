// The crypto manager: how a requested name is parsed into a template and
// its arguments, the probe and test threads, and the retry of a create
// operation that asks for it.
#include "crypto_fixture.h"

namespace {

// A lookup is judged here by what reaches a template's create function, not by an algorithm it
// yields. The fixture registers four templates that share recording_create, which notes its
// attributes in seen and then refuses, so lookups of template names end in -ENOENT. Thread counts
// and names taken around a call show whether a probe or a test thread was started. seen and
// eagain_left are shared by the whole file, and SetUp clears both.
struct probe_record {
    int calls;
    std::vector<std::string> args; // "n:NAME" or "u:NUMBER"
    u32 type, mask;
};
probe_record seen;
// How many of the next create calls answer -EAGAIN before one gives the final -ENOENT.
int eagain_left;

// Arguments are cleared on each call while calls keeps counting, so after a retry seen holds the
// last call's arguments and the total number of calls.
int recording_create(crypto_template_record *, netlink_attribute **tb)
{
    seen.calls++;
    seen.args.clear();
    crypto_attr_type *t = crypto_get_attr_type(tb);
    if (!IS_ERR(t)) {
        seen.type = t->type;
        seen.mask = t->mask;
    }
    // Slot 0 carries the type attribute, so arguments start at 1 and run up to the first null
    // slot.
    for (int i = 1; tb[i]; i++) {
        // The name reading is tried first and the number second. An attribute that is neither
        // becomes "?", which matches no expected list.
        const char *name = crypto_attr_alg_name(tb[i]);
        u32 num;
        if (!IS_ERR(name))
            seen.args.push_back(std::string("n:") + name);
        else if (!crypto_attr_u32(tb[i], &num))
            seen.args.push_back("u:" + std::to_string(num));
        else
            seen.args.push_back("?");
    }
    if (eagain_left > 0) {
        eagain_left--;
        return -EAGAIN;
    }
    return -ENOENT;
}

class CryptoManager : public CryptoTest {
protected:
    void SetUp() override
    {
        CryptoTest::SetUp();
        for (auto *t : {&ctr_, &tmpl_, &rfc4106_, &gcm_}) {
            t->create = recording_create;
            ASSERT_EQ(reg_template(t), 0);
        }
        seen = {};
        eagain_left = 0;
    }
    crypto_template_record ctr_ = {.name = "ctr"};
    crypto_template_record tmpl_ = {.name = "tmpl"};
    crypto_template_record rfc4106_ = {.name = "rfc4106"};
    crypto_template_record gcm_ = {.name = "gcm"};
};

// numbers(1, 3) gives "1,2,3"; the comma goes before each number but the first.
std::string numbers(int from, int to)
{
    std::string s;
    for (int i = from; i <= to; i++)
        s += (i > from ? "," : "") + std::to_string(i);
    return s;
}

TEST_F(CryptoManager, requested_names_parse_into_a_template_and_its_arguments)
{
    // Thirty-one arguments are the most a name may carry: the case with 32 is turned down before
    // any probe.
    std::vector<std::string> thirty_one;
    for (int i = 1; i <= 31; i++)
        thirty_one.push_back("u:" + std::to_string(i));
    // Commas split only at the outer level, so gcm(x,y) stays one argument. A number must be plain
    // decimal: 16 arrives as a number, 0x10 as a name.
    struct {
        std::string name;
        bool probed;
        std::vector<std::string> args;
    } cases[] = {
        {"ctr(aes)", true, {"n:aes"}},
        {"tmpl(16)", true, {"u:16"}},
        {"tmpl(0x10)", true, {"n:0x10"}},
        {"rfc4106(gcm(aes))", true, {"n:gcm(aes)"}},
        {"tmpl(a-b_c,7,gcm(x,y))", true, {"n:a-b_c", "u:7", "n:gcm(x,y)"}},
        {"gcm(aes", false, {}},
        {"gcm()", false, {}},
        {"gcm(aes,)", false, {}},
        {"gcm(aes;x)", false, {}},
        {"tmpl(" + numbers(1, 31) + ")", true, thirty_one},
        {"tmpl(" + numbers(1, 32) + ")", false, {}},
        {"twofish", false, {}}, // a plain name that nobody has
        {"(twofish)", false, {}},
    };
    for (auto &c : cases) {
        seen = {};
        int threads = seam_crypto_threads_created();
        crypto_alg *alg = crypto_alg_mod_lookup(c.name.c_str(), 0, 0);
        // Refused names and probed ones both end in -ENOENT, so this result cannot tell them
        // apart; the call and thread counts below do.
        EXPECT_EQ(alg, ERR_PTR<crypto_alg>(-ENOENT)) << c.name;
        EXPECT_EQ(seen.calls, c.probed ? 1 : 0) << c.name;
        EXPECT_EQ(seen.args, c.args) << c.name;
        EXPECT_EQ(seam_crypto_threads_created() - threads, c.probed ? 1 : 0) << c.name;
        if (c.probed) {
            // Threads are indexed from 0 in order of creation, so the count taken before the
            // lookup is the index of the new one.
            EXPECT_STREQ(seam_crypto_thread_name(threads), "cryptomgr_probe");
        }
    }
}

TEST_F(CryptoManager, the_type_attribute_carries_the_lookups_type_and_mask)
{
    skcipher_transform *tfm = crypto_alloc_skcipher("tmpl(x)", CRYPTO_ALG_ASYNC, CRYPTO_ALG_ASYNC);
    EXPECT_EQ(tfm, ERR_PTR<skcipher_transform>(-ENOENT));
    EXPECT_EQ(seen.calls, 1);
    // The larval bit is masked out, as the type passed on may carry it in addition to what the
    // caller asked for.
    EXPECT_EQ(seen.type & ~CRYPTO_ALG_LARVAL, CRYPTO_ALG_TYPE_SKCIPHER | CRYPTO_ALG_ASYNC);
    // The caller gave only the async bit. The type mask comes from the skcipher kind, and the
    // internal bit is added so that internal algorithms do not match by accident.
    EXPECT_EQ(seen.mask, CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC | CRYPTO_ALG_INTERNAL);
}

TEST_F(CryptoManager, a_create_that_asks_again_is_called_again)
{
    // Calls one and two answer -EAGAIN and the third -ENOENT, which ends the retries: three calls
    // for one lookup.
    eagain_left = 2;
    EXPECT_EQ(crypto_has_alg("tmpl(x)", 0, 0), 0);
    EXPECT_EQ(seen.calls, 3);
}

TEST_F(CryptoManager, every_registration_goes_through_a_test_thread)
{
    // Static, because the algorithm list links the record itself and the record has to outlive the
    // test body.
    static crypto_alg alg;
    alg = {};
    set_names(&alg, "tm", "tm-generic");
    alg.flags = CRYPTO_ALG_TYPE_COMPRESS;
    int threads = seam_crypto_threads_created();
    ASSERT_EQ(reg(&alg), 0);
    ASSERT_EQ(seam_crypto_threads_created() - threads, 1);
    EXPECT_STREQ(seam_crypto_thread_name(threads), "cryptomgr_test");
    EXPECT_TRUE(alg.flags & CRYPTO_ALG_TESTED);
    // A thread that runs only once the registration waits gives the same.
    crypto_unregister_alg(&alg);
    seam_crypto_set_threads(seam_crypto_threads::deferred);
    ASSERT_EQ(crypto_register_alg(&alg), 0);
    EXPECT_TRUE(alg.flags & CRYPTO_ALG_TESTED);
    EXPECT_EQ(alg_test("tm-generic", "tm", 0, 0), 0);
}

} // namespace

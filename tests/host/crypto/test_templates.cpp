// Registration limits and name clashes, unregistration, test results,
// template parameters, instance names, and instances torn down along their
// spawns when what they are built on is replaced or removed.
#include "crypto_testalgs.h"

namespace {

class CryptoTemplates : public CryptoTest {
protected:
    // The vector holds pointers, so adding another record never moves one that is already
    // registered. The records live as long as the test's fixture object.
    crypto_alg *alg(const char *name, const char *driver, int prio = 100)
    {
        store_.push_back(std::make_unique<crypto_alg>());
        tblock_init(store_.back().get(), name, driver, prio);
        return store_.back().get();
    }
    std::vector<std::unique_ptr<crypto_alg>> store_;
};

// Fills both directions of the compress rows below, which only register and unregister their
// records.
int comp_op(crypto_transform *, const u8 *, unsigned int, u8 *, unsigned int *) { return 0; }

TEST_F(CryptoTemplates, registration_checks_block_size_alignment_names_and_priority)
{
    // The rows sit on both sides of each limit. Compress takes block size 160 but not 161, and
    // mask 63 but not 64 or 127; 127 has the right form (2^n - 1) but is too large, while 5 is
    // small enough but binary 101 leaves a gap. For single-block ciphers the limits are 16 and 15.
    // Priority 0 passes and -1 does not.
    struct {
        u32 kind;
        unsigned int blocksize, alignmask;
        // Each row has its own driver name, so a refusal comes from the value under test and not
        // from a clash.
        const char *name, *driver;
        int priority;
        int want;
    } cases[] = {
        {CRYPTO_ALG_TYPE_COMPRESS, 160, 63, "tl", "tl-1", 0, 0},
        {CRYPTO_ALG_TYPE_COMPRESS, 161, 0, "tl", "tl-2", 0, -EINVAL},
        {CRYPTO_ALG_TYPE_COMPRESS, 0, 64, "tl", "tl-3", 0, -EINVAL},
        {CRYPTO_ALG_TYPE_COMPRESS, 0, 127, "tl", "tl-4", 0, -EINVAL},
        {CRYPTO_ALG_TYPE_COMPRESS, 0, 5, "tl", "tl-5", 0, -EINVAL},
        {CRYPTO_ALG_TYPE_CIPHER, 16, 15, "tl", "tl-6", 0, 0},
        {CRYPTO_ALG_TYPE_CIPHER, 17, 0, "tl", "tl-7", 0, -EINVAL},
        {CRYPTO_ALG_TYPE_CIPHER, 16, 16, "tl", "tl-8", 0, -EINVAL},
        {CRYPTO_ALG_TYPE_CIPHER, 16, 31, "tl", "tl-9", 0, -EINVAL},
        {CRYPTO_ALG_TYPE_COMPRESS, 0, 0, "", "tl-10", 0, -EINVAL},
        {CRYPTO_ALG_TYPE_COMPRESS, 0, 0, "tl", "", 0, -EINVAL},
        {CRYPTO_ALG_TYPE_COMPRESS, 0, 0, "tl", "tl-12", -1, -EINVAL},
    };
    for (auto &c : cases) {
        crypto_alg *a = alg(c.name, c.driver, c.priority);
        // Replaces all the flags tblock_init left. Cipher rows keep its operations, while compress
        // rows get their own below.
        a->flags = c.kind;
        a->blocksize = c.blocksize;
        a->alignmask = c.alignmask;
        if (c.kind == CRYPTO_ALG_TYPE_COMPRESS)
            a->ops.compress = {comp_op, comp_op};
        // An accepted record is unregistered before the next row, so it is not listed when that
        // row runs; a refused one has nothing to undo.
        EXPECT_EQ(reg(a), c.want) << c.driver << " " << c.blocksize << " " << c.alignmask;
        if (!c.want)
            crypto_unregister_alg(a);
    }
}

TEST_F(CryptoTemplates, registration_refuses_names_that_clash)
{
    ASSERT_EQ(reg(alg("tn", "tn-a")), 0);
    // A new name is compared with listed driver names, and a new driver name with both listed
    // names and listed driver names; only name against name may repeat. The accepted row comes
    // last, so the refusals are all judged against tn/tn-a alone.
    struct {
        const char *name, *driver;
        int want;
    } cases[] = {
        {"tn-a", "tn-x", -EEXIST}, // its name is a listed driver name
        {"other", "tn", -EEXIST},  // its driver name is a listed name
        {"other", "tn-a", -EEXIST}, // a listed driver name again
        {"tn", "tn-b", 0},         // a second implementation of the name
    };
    for (auto &c : cases)
        EXPECT_EQ(reg(alg(c.name, c.driver)), c.want) << c.name << "/" << c.driver;
    EXPECT_EQ(crypto_register_alg(owned_.front()), -EEXIST); // the same record again
}

TEST_F(CryptoTemplates, a_second_unregistration_warns_and_changes_nothing)
{
    crypto_alg *a = alg("tw", "tw-a");
    ASSERT_EQ(reg(a), 0);
    crypto_unregister_alg(a);
    // Checked between the two calls, so the message found next must come from the second one.
    EXPECT_FALSE(log_has("is not registered"));
    crypto_unregister_alg(a);
    EXPECT_TRUE(log_has("Algorithm tw-a is not registered"));
    seam_log_clear();
    crypto_unregister_alg(alg("tw", "tw-never")); // never registered at all
    EXPECT_TRUE(log_has("Algorithm tw-never is not registered"));
}

TEST_F(CryptoTemplates, a_result_for_a_driver_without_test_larval_is_logged)
{
    crypto_alg_tested("no-such-driver", -5);
    EXPECT_TRUE(log_has("alg: Unexpected test result for no-such-driver: -5"));
    ASSERT_EQ(reg(alg("tt", "tt-a")), 0);
    seam_log_clear();
    crypto_alg_tested("tt-a", 0); // tested already: its larval is gone
    // A result of 0 is logged as well: what makes it unexpected is the missing larval, not the
    // value.
    EXPECT_TRUE(log_has("alg: Unexpected test result for tt-a: 0"));
}

TEST_F(CryptoTemplates, array_registration_undoes_the_earlier_records_on_a_failure)
{
    static crypto_alg algs[2];
    tblock_init(&algs[0], "tarr", "tarr-0", 100);
    tblock_init(&algs[1], "tarr", "tarr-1", 100);
    // One above the limit of 160, and in the second record, so the first has already been accepted
    // when the call fails and must be taken back.
    algs[1].blocksize = 161;
    EXPECT_EQ(crypto_register_algs(algs, 2), -EINVAL);
    EXPECT_EQ(crypto_find_listed("tarr-0"), nullptr);
    algs[1].blocksize = 16;
    // Uses the same two records again. Had tarr-0 stayed listed after the failure, this would give
    // -EEXIST.
    ASSERT_EQ(crypto_register_algs(algs, 2), 0);
    crypto_unregister_algs(algs, 2);
}

TEST_F(CryptoTemplates, instance_names_must_fit_127_characters)
{
    auto inst = std::make_unique<crypto_instance_record>();
    crypto_alg *a = alg("x", "x");
    // "t(" and ")" add three characters: 124 + 3 = 127 fits a 128-byte name with its terminator,
    // 125 + 3 = 128 does not.
    for (size_t len : {124u, 125u}) {
        std::string name(len, 'n');
        set_names(a, name.c_str(), name.c_str());
        int want = len == 124 ? 0 : -ENAMETOOLONG; // "t(" + name + ")"
        EXPECT_EQ(crypto_inst_setname(inst.get(), "t", a), want) << len;
        if (!want) {
            EXPECT_EQ(strlen(inst->alg.driver_name), 127u);
        }
    }
    // The driver name alone too long.
    set_names(a, "short", std::string(125, 'd').c_str());
    // The name "t(short)" fits easily here, so the error shows that the driver name is measured
    // separately.
    EXPECT_EQ(crypto_inst_setname(inst.get(), "t", a), -ENAMETOOLONG);
}

// An attribute as it lies in a message: the header, then its payload. The header's len counts its
// own 4 bytes too, so a 128-byte name has len 132.
struct attr_buf {
    netlink_attribute hdr;
    u8 payload[132];
};

TEST_F(CryptoTemplates, template_parameters_are_checked_by_type_and_length)
{
    attr_buf name = {}, type = {}, num = {};
    name.hdr = {4 + 128, CRYPTOA_ALG};
    memset(name.payload, 'a', 128); // no terminator
    type.hdr = {4 + 8, CRYPTOA_TYPE};
    // The asynchronous bit is set in the mask but clear in the type, which asks for an algorithm
    // without that bit.
    crypto_attr_type t = {CRYPTO_ALG_TYPE_SKCIPHER, CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC};
    memcpy(type.payload, &t, sizeof(t));
    num.hdr = {4 + 4, CRYPTOA_U32};
    u32 v = 31;
    memcpy(num.payload, &v, 4);

    const char *got = crypto_attr_alg_name(&name.hdr);
    ASSERT_FALSE(IS_ERR(got));
    // The payload bytes after the 128 letters are zero, so a name left unterminated would measure
    // 128; 127 means the last letter gave way to the terminator.
    EXPECT_EQ(strlen(got), 127u);
    EXPECT_EQ(crypto_attr_alg_name(nullptr), ERR_PTR<const char>(-ENOENT));
    EXPECT_EQ(crypto_attr_alg_name(&num.hdr), ERR_PTR<const char>(-EINVAL));
    // A copy, so that name keeps its full length for the checks further down. 127 bytes are
    // refused because the attribute must carry the whole 128-byte name field.
    attr_buf short_name = name;
    short_name.hdr.len = 4 + 127;
    EXPECT_EQ(crypto_attr_alg_name(&short_name.hdr), ERR_PTR<const char>(-EINVAL));

    u32 out = 0;
    EXPECT_EQ(crypto_attr_u32(&num.hdr, &out), 0);
    EXPECT_EQ(out, 31u);
    EXPECT_EQ(crypto_attr_u32(nullptr, &out), -ENOENT);
    EXPECT_EQ(crypto_attr_u32(&name.hdr, &out), -EINVAL);

    // The type attribute is looked up in slot 0, which is why the one-entry table holding null
    // gives -ENOENT below.
    netlink_attribute *tb[3] = {&type.hdr, &name.hdr, nullptr};
    u32 mask = 0;
    EXPECT_EQ(crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SKCIPHER, &mask), 0);
    EXPECT_EQ(mask, CRYPTO_ALG_ASYNC); // asked to be synchronous
    // The AEAD and skcipher types differ in bits that the attribute's mask covers, so the request
    // cannot be met.
    EXPECT_EQ(crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD, &mask), -EINVAL);
    netlink_attribute *none[1] = {nullptr};
    EXPECT_EQ(crypto_check_attr_type(none, CRYPTO_ALG_TYPE_SKCIPHER, &mask), -ENOENT);
    // Changes the attribute that tb points to, so this has to stay after the checks that need a
    // valid one. 7 bytes are one short of the type and mask pair.
    type.hdr.len = 4 + 7;
    EXPECT_EQ(crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SKCIPHER, &mask), -EINVAL);
}

TEST_F(CryptoTemplates, the_same_template_record_registers_once)
{
    static crypto_template_record tmpl = {.name = "tonce"};
    tmpl.create = tecb_create;
    EXPECT_EQ(reg_template(&tmpl), 0);
    EXPECT_EQ(crypto_register_template(&tmpl), -EEXIST);
    crypto_template_record *found = crypto_lookup_template("tonce");
    EXPECT_EQ(found, &tmpl);
    EXPECT_EQ(crypto_lookup_template("tnever"), nullptr);
}

// Allocates a transform by name, which builds the instance if none is listed, and tells which
// driver served it. A failure comes back as text, such as "error -2" for -ENOENT, so a test can
// compare either outcome with one string.
std::string skcipher_driver(const char *name)
{
    skcipher_transform *tfm = crypto_alloc_skcipher(name, 0, 0);
    if (IS_ERR(tfm))
        return "error " + std::to_string(PTR_ERR(tfm));
    // Copied before the free, because the name is stored in the algorithm and the transform may be
    // what keeps that alive.
    std::string d = tfm->base.alg->driver_name;
    crypto_free_skcipher(tfm);
    return d;
}

TEST_F(CryptoTemplates, instances_on_a_weaker_implementation_go_when_a_better_one_passes)
{
    static crypto_template_record tmpl = {.name = "tecb"};
    tmpl.create = tecb_create;
    ASSERT_EQ(reg_template(&tmpl), 0);
    ASSERT_EQ(reg(alg("tc", "tc-a", 100)), 0);
    EXPECT_EQ(skcipher_driver("tecb(tc)"), "tecb(tc-a)");
    EXPECT_EQ(seam_crypto_thread_name(0), std::string("cryptomgr_test"));
    EXPECT_NE(crypto_find_listed("tecb(tc-a)"), nullptr);
    EXPECT_EQ(skcipher_driver("tecb(tc)"), "tecb(tc-a)"); // found, not built again

    // The instance goes although tc-a itself stays registered: it answers to tecb(tc), and would
    // otherwise keep serving that name from priority 100 when 200 is available.
    ASSERT_EQ(reg(alg("tc", "tc-b", 200)), 0);
    crypto_drain_work();
    EXPECT_EQ(crypto_find_listed("tecb(tc-a)"), nullptr);
    // The instance is built afresh, now on the implementation with the higher priority.
    EXPECT_EQ(skcipher_driver("tecb(tc)"), "tecb(tc-b)");
    // An instance asked for by its driver name is built on that one.
    EXPECT_EQ(skcipher_driver("tecb(tc-a)"), "tecb(tc-a)");
}

TEST_F(CryptoTemplates, removing_an_algorithm_removes_what_was_built_on_it)
{
    static crypto_template_record tmpl = {.name = "tecb"};
    tmpl.create = tecb_create;
    ASSERT_EQ(reg_template(&tmpl), 0);
    crypto_alg *a = alg("tc", "tc-a");
    ASSERT_EQ(reg(a), 0);
    EXPECT_EQ(skcipher_driver("tecb(tc)"), "tecb(tc-a)");
    // The simple builder wraps single-block ciphers only.
    EXPECT_EQ(skcipher_driver("tecb(tecb(tc))"), "error -2");
    // Looked up before the removal, since the test needs the pointer to see the instance marked
    // dead.
    crypto_alg *inst = crypto_find_listed("tecb(tc-a)");
    ASSERT_NE(inst, nullptr);
    crypto_unregister_alg(a);
    // Removal marks the instance at once, but its memory stays until the deferred work runs. This
    // read must come before the drain, after which inst dangles.
    EXPECT_TRUE(inst->flags & CRYPTO_ALG_DEAD);
    crypto_drain_work(); // frees it
    EXPECT_EQ(crypto_find_listed("tecb(tc-a)"), nullptr);
    EXPECT_EQ(skcipher_driver("tecb(tc)"), "error -2");
}

TEST_F(CryptoTemplates, an_instance_whose_spawn_died_is_refused_and_a_held_algorithm_warns)
{
    crypto_alg *a = alg("tc", "tc-a");
    ASSERT_EQ(reg(a), 0);
    auto inst = zalloc<skcipher_instance_record>();
    static crypto_template_record tmpl = {.name = "tdead"};
    crypto_spawn_record spawn = {};
    ASSERT_EQ(crypto_grab_spawn(&spawn, skcipher_crypto_instance(inst.get()), "tc", CRYPTO_ALG_TYPE_CIPHER,
                                CRYPTO_ALG_TYPE_MASK),
              0);
    // One reference from the registration and one from the spawn.
    EXPECT_EQ(refcount_read(&a->refcnt), 2u);
    // The spawn's reference keeps it: a warning, and it is not destroyed.
    crypto_unregister_alg(a);
    EXPECT_TRUE(log_has("WARNING"));
    EXPECT_TRUE(spawn.dead);
    set_names(&inst->alg.base, "tdead(tc)", "tdead(tc-a)");
    // The smart pointer owns the instance, so the callback must not free it as well.
    inst->free = [](skcipher_instance_record *) {};
    inst->alg.encrypt = inst->alg.decrypt = tecb_crypt;
    // The spawn died between the grab and the registration. The instance would be built on an
    // algorithm that is gone, so it is refused with -EAGAIN, which tells the caller to look the
    // name up again.
    EXPECT_EQ(skcipher_register_instance(&tmpl, inst.get()), -EAGAIN);
    crypto_drop_spawn(&spawn);
    // The unregistration left the count at 2, so giving back the spawn's reference leaves 1 and
    // not 0.
    EXPECT_EQ(refcount_read(&a->refcnt), 1u);
}

TEST_F(CryptoTemplates, grabbing_needs_an_instance_and_passes_name_errors_on)
{
    crypto_spawn_record spawn = {};
    EXPECT_EQ(crypto_grab_spawn(&spawn, nullptr, "tc", 0, 0), -EINVAL);
    auto inst = std::make_unique<crypto_instance_record>();
    // An error pointer given as the name comes back as the result, so a caller can hand over what
    // crypto_attr_alg_name() returned without testing it first.
    EXPECT_EQ(crypto_grab_spawn(&spawn, inst.get(), ERR_PTR<const char>(-ENOENT), 0, 0), -ENOENT);
    EXPECT_EQ(crypto_grab_spawn(&spawn, inst.get(), "nothing-here", 0, 0), -ENOENT);
    crypto_drop_spawn(&spawn); // never grabbed: nothing to do
}

} // namespace

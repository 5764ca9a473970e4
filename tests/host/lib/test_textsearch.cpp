// The text-search registry and its generic driver, with a fixture
// algorithm that finds a byte string in one continuous block.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/textsearch.h>
#include <morvu/err.h>
#include "seam/seam_umh.h"
#include <morvu/string.h>

namespace {
// Takes a text-search algorithm through registration, prepare, search and destroy.
// textsearch_prepare calls naive_init, which stores the pattern in the config's private area, and
// naive_find reads it back and asks the config for text. Global counters record the finish and
// destroy callbacks. The fixture registers the algorithm before each test and afterwards expects
// its module to have no references left.
struct naive_priv {
    unsigned int len;
    u8 pattern[32];
};

int destroyed;
int finished;

textsearch_config *naive_init(const void *pattern, unsigned int len, gfp_t gfp, int)
{
    // Checked before allocating, so a pattern over 32 bytes fails with nothing to free and never
    // reaches the memcpy.
    if (len > sizeof(naive_priv::pattern))
        return ERR_PTR<textsearch_config>(-E2BIG);
    // Failure comes back as an error pointer, not null, and is passed on unchanged.
    textsearch_config *conf = alloc_ts_config(sizeof(naive_priv), gfp);
    if (IS_ERR(conf))
        return conf;
    auto *p = static_cast<naive_priv *>(ts_config_priv(conf));
    p->len = len;
    memcpy(p->pattern, pattern, len);
    conf->finish = [](textsearch_config *, textsearch_state *) { finished++; };
    return conf;
}

unsigned int naive_find(textsearch_config *conf, textsearch_state *state)
{
    auto *p = static_cast<naive_priv *>(ts_config_priv(conf));
    const u8 *text;
    unsigned int n = conf->get_next_block(state->offset, &text, conf, state);
    // Adding on the left avoids unsigned wrap: with n = 3 and len = 6, n - len would be 4294967293
    // and the loop would run far past the text.
    for (unsigned int i = 0; i + p->len <= n; i++)
        if (!memcmp(text + i, p->pattern, p->len))
            return state->offset + i;
    return UINT_MAX;
}

void *naive_pattern(textsearch_config *conf) { return static_cast<naive_priv *>(ts_config_priv(conf))->pattern; }
unsigned int naive_pattern_len(textsearch_config *conf) { return static_cast<naive_priv *>(ts_config_priv(conf))->len; }

struct textsearch_fixture : ::testing::Test {
    module owner = {};
    textsearch_ops naive = {"naive", naive_init, naive_find, [](textsearch_config *) { destroyed++; },
                            naive_pattern, naive_pattern_len, &owner, {}};
    void SetUp() override
    {
        // A raw count of 1 is the idle state, which module_refcount reports as 0.
        atomic_set(&owner.ref_count, 1);
        ASSERT_EQ(textsearch_register(&naive), 0);
        seam_kmod_requests = 0;
        // The counters are globals and would otherwise carry over from the test before.
        destroyed = finished = 0;
    }
    void TearDown() override
    {
        EXPECT_EQ(textsearch_unregister(&naive), 0);
        EXPECT_EQ(module_refcount(&owner), 0);
    }
};
} // namespace

TEST_F(textsearch_fixture, prepare_find_and_destroy)
{
    textsearch_config *conf = textsearch_prepare("naive", "needle", 6, GFP_KERNEL, 0);
    ASSERT_FALSE(IS_ERR(conf));
    EXPECT_EQ(conf->ops, &naive);
    EXPECT_EQ(module_refcount(&owner), 1);
    textsearch_state st;
    const char hay[] = "a haystack with a needle in it";
    EXPECT_EQ(textsearch_find_continuous(conf, &st, hay, sizeof(hay) - 1), 18u);
    EXPECT_EQ(st.offset, 0u);
    // The first 20 bytes end after "ne", so there is no match. The finish callback runs for this
    // miss too, hence the count of 2 below.
    EXPECT_EQ(textsearch_find_continuous(conf, &st, hay, 20), UINT_MAX);
    EXPECT_EQ(finished, 2);
    textsearch_destroy(conf);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(module_refcount(&owner), 0);
}

TEST_F(textsearch_fixture, registry_errors)
{
    textsearch_ops twin = naive;
    EXPECT_EQ(textsearch_register(&twin), -EEXIST);
    textsearch_ops nameless = naive;
    nameless.name = nullptr;
    EXPECT_EQ(textsearch_register(&nameless), -EINVAL);
    textsearch_ops no_find = naive;
    // The new name makes sure the missing find function is what gets refused, not a duplicate
    // name.
    no_find.name = "other";
    no_find.find = nullptr;
    EXPECT_EQ(textsearch_register(&no_find), -EINVAL);
    textsearch_ops never = naive;
    never.name = "never";
    EXPECT_EQ(textsearch_unregister(&never), -ENOENT);
    EXPECT_EQ(textsearch_unregister(&twin), -ENOENT) << "the same name is not the same record";
}

TEST_F(textsearch_fixture, prepare_errors_and_module_requests)
{
    seam_kmod_requests = 0;
    EXPECT_EQ(PTR_ERR(textsearch_prepare("kmp", "x", 1, GFP_KERNEL, 0)), -ENOENT);
    EXPECT_EQ(seam_kmod_requests, 0);
    // Autoload asks once for the module, with "ts_" in front of the name, and the lookup still
    // fails because nothing registered it.
    EXPECT_EQ(PTR_ERR(textsearch_prepare("kmp", "x", 1, GFP_KERNEL, TS_AUTOLOAD)), -ENOENT);
    EXPECT_EQ(seam_kmod_requests, 1);
    EXPECT_STREQ(seam_kmod_last_name, "ts_kmp");
    EXPECT_EQ(PTR_ERR(textsearch_prepare("kmp", "x", 0, GFP_KERNEL, TS_AUTOLOAD)), -EINVAL);
    EXPECT_EQ(seam_kmod_requests, 1) << "length 0 fails before any lookup";
    // The algorithm's own error comes back and drops the module reference.
    EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "0123456789012345678901234567890123", 34, GFP_KERNEL, 0)), -E2BIG);
    EXPECT_EQ(module_refcount(&owner), 0);
    // A module on its way out is not found.
    owner.state = MODULE_STATE_GOING;
    EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "x", 1, GFP_KERNEL, 0)), -ENOENT);
    // Back to live, so the next failure comes from the allocation and not from the module state.
    owner.state = MODULE_STATE_LIVE;
    seam_fail_allocations_after(0);
    EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "x", 1, GFP_KERNEL, 0)), -ENOMEM);
    seam_fail_allocations_after(-1);
    // The failed prepare must have given back the reference it took on the module.
    EXPECT_EQ(module_refcount(&owner), 0);
}

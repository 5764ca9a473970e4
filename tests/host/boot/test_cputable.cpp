// The processor table lookup: every entry, the generic fallback, and a
// logical PVR that must not lose the counters found from the real one.
#include <gtest/gtest.h>
#include <cstring>
#include "seam/host_names.h"
#include <asm/cputable.h>

// The fake e500_core_setup below adds to this count and nothing else resets it, so a test zeroes
// it right before the lookup it wants to measure.
static int setup_calls;
static cpu_spec *setup_spec;
extern "C" void e500_core_setup(unsigned long, cpu_spec *spec)
{
    setup_calls++;
    setup_spec = spec;
}
extern "C" void flush_dcache_L1() {}
int ppc_mcheck_e500_decode(pt_regs *) { return 0; }

namespace {
struct pvr_case {
    unsigned pvr;
    const char *name;
    unsigned user;
    unsigned user2;
    unsigned mmu;
    // Zero marks a row whose counter check is skipped, because the generic entry's count depends
    // on the lookup that ran before it.
    unsigned pmcs;
    const char *platform;
    bool setup;
};
// The second row differs from the first only in the low 16 bits, so it shows that the revision
// half of the PVR plays no part in picking the entry. The last two rows match no processor, one
// with an unknown upper half and one all zero, and both must reach the generic entry.
const pvr_case cases[] = {
    {0x80210030, "e500v2", 0x84e08000, 0x08000000, 0x20010, 4, "ppc8548", true},
    {0x8021ffff, "e500v2", 0x84e08000, 0x08000000, 0x20010, 4, "ppc8548", true},
    {0x80200020, "e500", 0x84c08000, 0x08000000, 0x10, 4, "ppc8540", true},
    {0x80230010, "(generic E500 PPC)", 0x84c08000, 0, 0x10, 0, "powerpc", false},
    {0x00000000, "(generic E500 PPC)", 0x84c08000, 0, 0x10, 0, "powerpc", false},
};
} // namespace

TEST(cputable, pvr_selects_description_and_runs_its_setup)
{
    for (const auto &c : cases) {
        setup_calls = 0;
        cur_cpu_spec = nullptr;
        first_platform_text = nullptr;
        // Start from a clean live record: a description without counters.
        ppc_identify_cpu(0, 0xffffffff);
        // The clearing lookup above leaves its own traces, so both records are reset again.
        // Without this, first_platform_text would keep the text of that earlier lookup, since only
        // the first one after a null is stored.
        setup_calls = 0;
        first_platform_text = nullptr;
        cpu_spec *s = ppc_identify_cpu(0, c.pvr);
        SCOPED_TRACE(c.name);
        ASSERT_EQ(s, cur_cpu_spec);
        EXPECT_STREQ(s->cpu_name, c.name);
        EXPECT_EQ(s->cpu_features, 0x10010128u);
        EXPECT_EQ(s->cpu_user_features, c.user);
        EXPECT_EQ(s->cpu_user_features_2, c.user2);
        EXPECT_EQ(s->mmu_features, c.mmu);
        EXPECT_EQ(s->icache_bsize, 32u);
        EXPECT_EQ(s->dcache_bsize, 32u);
        // The generic entry has no counters of its own: it keeps the ones
        // already found (see below).
        if (c.pmcs) {
            EXPECT_EQ(s->pmc_count, c.pmcs);
        }
        EXPECT_STREQ(s->platform, c.platform);
        EXPECT_STREQ(first_platform_text, c.platform);
        EXPECT_EQ(setup_calls, c.setup ? 1 : 0);
        if (c.setup) {
            EXPECT_EQ(setup_spec, s);
        }
        EXPECT_TRUE(s->mcheck_decoder == ppc_mcheck_e500_decode);
    }
}

TEST(cputable, only_e500v2_flushes_before_core_down)
{
    EXPECT_TRUE(ppc_identify_cpu(0, 0x80210030)->core_down_flush == flush_dcache_L1);
    // This runs after an e500v2 lookup on purpose: a null here also shows that the flush pointer
    // of the previous description does not linger.
    EXPECT_TRUE(ppc_identify_cpu(0, 0x80200030)->core_down_flush == nullptr);
}

TEST(cputable, logical_pvr_keeps_counters_and_first_platform)
{
    first_platform_text = nullptr;
    ppc_identify_cpu(0, 0x80210030);
    // This value matches no processor, so name and platform come from the generic entry, while the
    // counter fields must still be those found by the lookup one line up. The first platform text
    // was already set and must stay.
    cpu_spec *s = ppc_identify_cpu(0, 0x12345678);
    EXPECT_STREQ(s->cpu_name, "(generic E500 PPC)");
    EXPECT_EQ(s->pmc_count, 4u);
    EXPECT_EQ(s->pmc_kind, PPC_PMC_KIND_FSL);
    EXPECT_EQ(s->profiler_kind, PPC_OPROFILE_FSL_EMB);
    EXPECT_STREQ(s->profiler_cpu_name, "ppc/e500");
    EXPECT_STREQ(s->platform, "powerpc");
    EXPECT_STREQ(first_platform_text, "ppc8548");
}

TEST(cputable, name_only_lookup_changes_only_the_name)
{
    ppc_identify_cpu(0, 0x80210030);
    // A full lookup of this PVR would also bring platform ppc8540 and MMU features 0x10, so the
    // two unchanged fields below prove that only the name was written.
    ppc_identify_cpu_name(0x80200000);
    EXPECT_STREQ(cur_cpu_spec->cpu_name, "e500");
    EXPECT_STREQ(cur_cpu_spec->platform, "ppc8548");
    EXPECT_EQ(cur_cpu_spec->mmu_features, 0x20010u);
}

TEST(cputable, revision_fields_follow_the_processor_family)
{
    struct rev_case {
        unsigned pvr, major, minor;
    };
    static const rev_case cases[] = {
        {0x80211051, 5, 1},  // e500v2: bits 4-7 and 0-3
        {0x80210030, 3, 0},  // the emulator's e500v2
        {0x80040523, 5, 3},  // 0x8000-0x8004: bits 8-11 and 0-3
        {0x800c1234, 2, 4},
        {0x10080205, 1, 5},  // 0x1008: one below bits 8-15
        {0x004e1234, 2, 0x34},
        {0x00800a07, 10, 7},
        {0x00123456, 0x34, 0x56}, // anything else: bits 8-15 and 0-7
    };
    for (const rev_case &c : cases) {
        // No row expects all ones, so an output that the call leaves unwritten fails the
        // comparison.
        unsigned major = ~0u, minor = ~0u;
        ppc_pvr_revision(c.pvr, &major, &minor);
        EXPECT_EQ(major, c.major) << std::hex << c.pvr;
        EXPECT_EQ(minor, c.minor) << std::hex << c.pvr;
    }
}

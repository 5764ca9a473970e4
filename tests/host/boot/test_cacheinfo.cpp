// The processor's cache chain built from the tree and the values of its
// index directories.
#include "of/of_test_util.h"
#include <asm/cacheinfo.h>

using namespace oftest;

namespace {

// The host's processor 0 has physical id 4 (see the tree-lookup tests).
const char *cache_dts = R"(/dts-v1/;
/ {
    cpus {
        #address-cells = <1>;
        #size-cells = <0>;
        cpu@4 {
            device_type = "cpu";
            reg = <4>;
            d-cache-size = <0x8000>;
            d-cache-line-size = <32>;
            d-cache-sets = <1>;
            i-cache-size = <0x8000>;
            i-cache-block-size = <64>;
            i-cache-sets = <0>;
            next-level-cache = <&l2>;
        };
    };
    l2: l2-cache-controller {
        cache-unified;
        cache-size = <0x40000>;
        cache-line-size = <32>;
        cache-sets = <1024>;
        next-level-cache = <&l3>;
    };
    l3: l3-cache {
        cache-unified;
        d-cache-size = <0x100000>;
        next-level-cache = <&l2>;
    };
};
)";

struct cache_chain_fixture : ::testing::Test {
    // Empties the global registry so that the next test builds its chain from nothing. The loop
    // ends only because releasing a record takes it off the list.
    void TearDown() override
    {
        // Outermost first: nothing may point to a record when it goes.
        while (!list_empty(&cache_registry)) {
            cpu_cache *c = container_of(cache_registry.next, cpu_cache, list);
            // Links are cleared on every record still registered, not just on those pointing to c,
            // so the records can then go in list order.
            for (list_head *p = cache_registry.next; p != &cache_registry; p = p->next)
                container_of(p, cpu_cache, list)->next_outer = nullptr;
            cpu_cache_release(c);
        }
    }
};

TEST_F(cache_chain_fixture, chain_runs_data_instruction_then_outer_levels)
{
    loaded_tree t(dtb_from_text("cacheinfo", cache_dts));
    // The log is cleared before the build so that the later check for no "already accounted"
    // message sees only this build.
    seam_log_clear();
    // The result is the innermost record; the others are reached through next_outer. The processor
    // node has separate data and instruction properties, so it gives two records of level 1, data
    // first.
    cpu_cache *l1d = ppc_cache_chain_setup(0);
    ASSERT_NE(l1d, nullptr);
    cpu_cache *l1i = l1d->next_outer;
    ASSERT_NE(l1i, nullptr);
    cpu_cache *l2 = l1i->next_outer;
    ASSERT_NE(l2, nullptr);
    cpu_cache *l3 = l2->next_outer;
    ASSERT_NE(l3, nullptr);
    EXPECT_EQ(l3->next_outer, nullptr); // the reference back to L2 ends the walk

    const struct {
        cpu_cache *c;
        const char *type;
        int level;
    } chain[] = {{l1d, "Data", 1}, {l1i, "Instruction", 1}, {l2, "Unified", 2}, {l3, "Unified", 3}};
    for (auto &e : chain) {
        EXPECT_STREQ(cpu_cache_type_name(e.c), e.type);
        EXPECT_EQ(e.c->level, e.level);
        // Bit 0 alone is set: the chain was built for processor 0 and for no other.
        EXPECT_EQ(e.c->shared_cpu_map.bits[0], 1ul);
    }
    // Both level 1 records come from the one cpu@4 node, so a lookup by node alone could not tell
    // them apart.
    EXPECT_EQ(l1d->ofnode, l1i->ofnode);

    // 99 is none of the expected values, so a getter that returns 0 without storing anything is
    // noticed.
    unsigned int v = 99;
    EXPECT_EQ(cpu_cache_size(l1d, &v), 0);
    EXPECT_EQ(v, 0x8000u);
    EXPECT_EQ(cpu_cache_line_size(l1d, &v), 0);
    EXPECT_EQ(v, 32u);
    EXPECT_EQ(cpu_cache_line_size(l1i, &v), 0); // the block size stands in
    EXPECT_EQ(v, 64u);
    EXPECT_EQ(cpu_cache_associativity(l1d, &v), 0); // one set: fully associative
    EXPECT_EQ(v, 0u);
    // A set count of zero is still a readable property: the call succeeds and gives 0. Only the
    // associativity, which would have to divide by it, fails.
    EXPECT_EQ(cpu_cache_nr_sets(l1i, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(cpu_cache_associativity(l1i, &v), -ENODEV); // zero sets: no ways
    // The ways are size / sets / line size: 0x40000 / 1024 / 32 = 8.
    EXPECT_EQ(cpu_cache_associativity(l2, &v), 0);
    EXPECT_EQ(v, 8u);
    // A unified cache with "d-cache-size" reads the d-cache properties.
    EXPECT_EQ(cpu_cache_size(l3, &v), 0);
    EXPECT_EQ(v, 0x100000u);
    // l3 has a size but neither a line size nor sets, so both this value and the associativity
    // derived from it are absent.
    EXPECT_EQ(cpu_cache_line_size(l3, &v), -ENODEV);
    EXPECT_EQ(cpu_cache_associativity(l3, &v), -ENODEV);
    EXPECT_EQ(std::string(seam_log()).find("already accounted"), std::string::npos);

    // A second build finds the records and reports the processor twice.
    EXPECT_EQ(ppc_cache_chain_setup(0), l1d);
    // The second walk meets the complete chain and must leave L3 as its end; following the
    // reference to L2 would close a ring.
    EXPECT_EQ(l3->next_outer, nullptr);
    EXPECT_NE(std::string(seam_log()).find("CPU 0 already accounted in"), std::string::npos);
    // The tree describes only physical id 4, which is processor 0, so processor 1 gets no chain.
    EXPECT_EQ(ppc_cache_chain_setup(1), nullptr);
    EXPECT_NE(std::string(seam_log()).find("no OF node found for CPU 1"), std::string::npos);
}

TEST_F(cache_chain_fixture, a_skipped_level_and_a_level_mismatch_are_reported)
{
    loaded_tree t(dtb_from_text("cacheinfo-skip", R"(/dts-v1/;
/ {
    cpus {
        #address-cells = <1>;
        #size-cells = <0>;
        cpu@4 { device_type = "cpu"; reg = <4>; cache-unified; cache-size = <0x8000>; next-level-cache = <&l3>; };
    };
    l3: l3-cache { cache-unified; cache-size = <0x100000>; };
};
)"));
    of_node *l3_node = of_find_node_by_path("/l3-cache");
    // The L3 record is made beforehand with level 3. The walk from L1 reaches the same node
    // expecting level 2, takes the existing record as it is, and so logs both the mismatch and the
    // skipped level.
    cpu_cache *pre = cpu_cache_lookup_or_create(l3_node, 3);
    ASSERT_NE(pre, nullptr);
    seam_log_clear();
    cpu_cache *l1 = ppc_cache_chain_setup(0);
    ASSERT_NE(l1, nullptr);
    EXPECT_STREQ(cpu_cache_type_name(l1), "Unified");
    EXPECT_EQ(l1->next_outer, pre);
    std::string log = seam_log();
    EXPECT_NE(log.find("cache level mismatch on lookup (got 3, expected 2)"), std::string::npos);
    EXPECT_NE(log.find("linking L1 cache cpu@4 to L3 cache l3-cache; skipped a level?"),
              std::string::npos);
}

// The chip id comes from the nearest node carrying one; a processor the
// tree does not describe has none.
TEST(chip_id, nearest_ibm_chip_id_from_a_node_or_its_processor)
{
    loaded_tree t(dtb_from_text("chipid", R"(/dts-v1/;
/ {
    chip {
        ibm,chip-id = <7>;
        cpus {
            #address-cells = <1>;
            #size-cells = <0>;
            cpu@4 { device_type = "cpu"; reg = <4>; };
        };
        inner { ibm,chip-id = <2>; leaf { }; };
    };
    cpus {
        #address-cells = <1>;
        #size-cells = <0>;
    };
    lone { };
};
)"));
    // leaf has no id of its own. The walk upwards stops at inner with 2 and does not go on to the
    // 7 of chip.
    EXPECT_EQ(of_get_ibm_chip_id(of_find_node_by_path("/chip/inner/leaf")), 2);
    EXPECT_EQ(of_get_ibm_chip_id(of_find_node_by_path("/chip")), 7);
    // Neither lone nor the root above it carries an id, so the walk runs out and gives -1.
    EXPECT_EQ(of_get_ibm_chip_id(of_find_node_by_path("/lone")), -1);
    EXPECT_EQ(of_get_ibm_chip_id(nullptr), -1);
    // /cpus has no processor node here.
    EXPECT_EQ(cpu_to_chip_id(0), -1);
}

TEST(chip_id, a_processor_takes_its_ancestors_chip_id)
{
    loaded_tree t(dtb_from_text("chipid2", R"(/dts-v1/;
/ {
    ibm,chip-id = <3>;
    cpus {
        #address-cells = <1>;
        #size-cells = <0>;
        cpu@4 { device_type = "cpu"; reg = <4>; };
    };
};
)"));
    // Neither cpu@4 nor cpus has an id, so the walk must include the root node, which holds the 3.
    EXPECT_EQ(cpu_to_chip_id(0), 3);
}

} // namespace

// Interrupt specifiers through interrupt parents and interrupt maps.
#include "of/of_test_util.h"
#include <morvu/of_irq.h>
#include <cerrno>
// The C library's value differs from this processor's; the kernel's wins.
#undef EDEADLOCK
#include <morvu/irqdomain.h>
#include <morvu/ioport.h>

using namespace oftest;

namespace {

TEST(of_irq, interrupts_under_a_parent)
{
    loaded_tree t(fixture("tree"));
    of_node *mpic = of_find_node_by_path("/pic@40000");
    of_node *i2c = of_find_node_by_path("/soc@e0000000/i2c@3000");
    EXPECT_EQ(of_irq_find_parent(i2c), mpic);
    of_ref_args irq;
    ASSERT_EQ(of_irq_parse_one(i2c, 1, &irq), 0);
    EXPECT_EQ(irq.np, mpic);
    EXPECT_EQ(irq.args_count, 2);
    EXPECT_EQ(irq.args[0], 6u);
    EXPECT_EQ(irq.args[1], 2u);
    EXPECT_EQ(of_irq_parse_one(i2c, 2, &irq), -EOVERFLOW);
    EXPECT_EQ(of_irq_count(i2c), 2);
}

TEST(of_irq, extended_wins_over_interrupts)
{
    loaded_tree t(fixture("tree"));
    of_ref_args irq;
    ASSERT_EQ(of_irq_parse_one(of_find_node_by_path("/soc@e0000000/both@100"), 0, &irq), 0);
    EXPECT_EQ(irq.args[0], 11u);
    EXPECT_EQ(irq.args[1], 3u);
}

TEST(of_irq, interrupt_map_with_mask_and_disabled_parent)
{
    loaded_tree t(fixture("tree"));
    of_node *mpic = of_find_node_by_path("/pic@40000");
    of_ref_args irq;
    // Device 2 function 1, pin INTA: the function bits are masked off.
    ASSERT_EQ(of_irq_parse_one(of_find_node_by_path("/pci@e0008000/slot@2,1"), 0, &irq), 0);
    EXPECT_EQ(irq.np, mpic);
    EXPECT_EQ(irq.args_count, 2);
    EXPECT_EQ(irq.args[0], 20u);
    EXPECT_EQ(irq.args[1], 1u);
    // Device 1 maps only to a disabled controller: no match.
    EXPECT_EQ(of_irq_parse_one(of_find_node_by_path("/pci@e0008000/slot@1,0"), 0, &irq),
              -EINVAL);
}

TEST(of_irq, oversized_cells_fault)
{
    std::vector<uint8_t> b = dtb_from_text(
        "irqbig", "/dts-v1/;\n/ { pic: pic { interrupt-controller; #interrupt-cells = <3>;"
                  " #address-cells = <14>; };"
                  " dev { interrupt-parent = <&pic>; interrupts = <1 2 3>; };"
                  " big: big { interrupt-controller; #interrupt-cells = <17>; };"
                  " dev2 { interrupt-parent = <&big>; interrupts = <1>; }; };\n");
    loaded_tree t(b);
    of_ref_args irq;
    seam_log_clear();
    EXPECT_EQ(of_irq_parse_one(of_find_node_by_path("/dev"), 0, &irq), -EFAULT);
    EXPECT_NE(__builtin_strstr(seam_log(), "WARNING"), nullptr);
    EXPECT_EQ(of_irq_parse_one(of_find_node_by_path("/dev2"), 0, &irq), -EINVAL);
}

} // namespace

namespace {

// Mapping a node's interrupts through the controller's domain.

const char mapping_tree[] = "/dts-v1/;\n/ {\n"
                            " pic: pic { interrupt-controller; #interrupt-cells = <2>; };\n"
                            " late: late { interrupt-controller; #interrupt-cells = <1>; };\n"
                            " dev { interrupt-parent = <&pic>; interrupts = <3 4 5 1 9 2>;\n"
                            "       interrupt-names = \"rx\", \"tx\"; };\n"
                            " early { interrupt-parent = <&late>; interrupts = <1>; };\n"
                            "};\n";

int map_any(irq_map_domain *, unsigned int, unsigned int) { return 0; }
constexpr irq_domain_ops_table map_ops = {.map = map_any, .xlate = irq_domain_xlate_twocell};

TEST(of_irq, mapping_resources_and_deferral)
{
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    if (!irq_to_desc(0))
        irq_descs_early_init();
    loaded_tree t(dtb_from_text("irqmap", mapping_tree));
    of_node *pic = of_find_node_by_path("/pic");
    of_node *dev = of_find_node_by_path("/dev");
    of_node *early = of_find_node_by_path("/early");
    // No domain yet: the probe is to be retried; the plain call gives 0.
    EXPECT_EQ(of_irq_get(dev, 0), -EPROBE_DEFER);
    EXPECT_EQ(irq_of_parse_and_map(dev, 0), 0u);

    irq_map_domain *d = irq_domain_add_linear(pic, 16, &map_ops, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, ":pic");
    EXPECT_EQ(irq_domain_find_for_node(pic, DOMAIN_BUS_ANY), d);
    int rx = of_irq_get(dev, 0);
    ASSERT_GT(rx, 0);
    EXPECT_EQ(irq_of_parse_and_map(dev, 0), (unsigned int)rx);
    EXPECT_EQ(of_irq_get_byname(dev, "rx"), rx);
    EXPECT_EQ(of_irq_get_byname(dev, nullptr), -EINVAL);
    EXPECT_LT(of_irq_get_byname(dev, "nothing"), 0);
    EXPECT_EQ(of_irq_get(early, 0), -EPROBE_DEFER);

    resource_node res[4] = {};
    EXPECT_EQ(of_irq_to_resource_table(dev, res, 4), 3);
    EXPECT_EQ(res[0].start, (resource_size_t)rx);
    EXPECT_EQ(res[0].end, res[0].start);
    EXPECT_EQ(res[0].flags, (unsigned long)(IORESOURCE_IRQ | 4));
    EXPECT_STREQ(res[0].name, "rx");
    EXPECT_EQ(res[1].flags, (unsigned long)(IORESOURCE_IRQ | 1));
    EXPECT_STREQ(res[1].name, "tx");
    EXPECT_STREQ(res[2].name, "dev"); // no third name: the node's own
    EXPECT_EQ(res[3].start, 0u);

    for (int i = 0; i < 3; i++)
        irq_dispose_mapping((unsigned int)res[i].start);
    irq_domain_remove(d);
    seam_rcu_quiescent();
}

} // namespace

// Interrupt specifiers through interrupt parents and interrupt maps.
#include "of/of_test_util.h"
#include <morvu/of_irq.h>
#include <cerrno>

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

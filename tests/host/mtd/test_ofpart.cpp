// Partition tables in the device tree: "fixed-partitions" children with
// their cells, names and flags, the nodes it leaves to others, bad "reg"
// lengths, and the obsolete flat property.
#include <gtest/gtest.h>
#include "mtd/mtd_fixture.h"
#include "of/of_test_util.h"

namespace {

using namespace mtdtest;

// The flash node sets no cell counts of its own here, so a body whose children carry "reg" must
// set them itself. The node's own reg, read with the root's one-cell counts, is 0x1000000 bytes:
// 16 MiB, the default chip size of flash_chip.
std::string tree(const std::string &flash_body)
{
    return "/dts-v1/;\n/ { #address-cells = <1>; #size-cells = <1>;\n flash@0 { reg = <0 0x1000000>;\n" +
           flash_body + "\n }; };\n";
}

struct flash_chip {
    oftest::loaded_tree t;
    ram_mtd chip;
    // One name serves both the tree and the chip. The tests look for it in log lines and, when no
    // partition is made, as the name of the whole device.
    flash_chip(const char *name, const std::string &body, u64 size = 16 << 20)
        : t(oftest::dtb_from_text(name, tree(body))), chip(nor(size, 0x10000), name)
    {
        // The parsers are handed just the mtd device, so this pointer is their way to the tree.
        chip.mtd.dev.of_node = of_find_node_by_path("/flash@0");
    }
    // Runs before the members are destroyed, so the chip no longer points into the tree when it
    // goes. Members then go in reverse order: chip first, tree last.
    ~flash_chip() { chip.mtd.dev.of_node = nullptr; }
};

TEST(ofpart, fixed_partitions_with_labels_names_and_flags)
{
    ready();
    // The two ranges fill the chip exactly: 0x40000 + 0xfc0000 = 0x1000000.
    flash_chip f("ofpart-fixed", R"(
    partitions {
        compatible = "fixed-partitions";
        #address-cells = <1>;
        #size-cells = <1>;
        boot@0 { label = "u-boot"; reg = <0x0 0x40000>; read-only; };
        firmware@40000 { reg = <0x40000 0xfc0000>; lock; };
    };)");
    seam_log_clear();
    // Declared after the chip, so it is destroyed first, while the chip and its tree still exist.
    registered r(&f.chip.mtd);
    ASSERT_EQ(r.err, 0);
    EXPECT_TRUE(logged("2 fixed-partitions partitions found on MTD device ofpart-fixed"));
    EXPECT_EQ(names(), (std::vector<std::string>{"0:u-boot", "1:firmware"})) << "label, else the node name";
    mtd_device *boot = by_name("u-boot"), *fw = by_name("firmware");
    EXPECT_EQ(boot->size, 0x40000u);
    EXPECT_FALSE(boot->flags & mtd_flag_writable);
    EXPECT_EQ(fw->part_offset, 0x40000u);
    EXPECT_EQ(fw->size, 0xfc0000u);
    // The "lock" property leaves the partition writable; "read-only" on the other one takes the
    // flag away.
    EXPECT_TRUE(fw->flags & mtd_flag_writable);
    EXPECT_EQ(boot->dev.of_node, of_find_node_by_path("/flash@0/partitions/boot@0"));
}

TEST(ofpart, sixty_four_bit_cells_and_a_wrong_reg_length)
{
    ready();
    {
        // Two cells make one number, high cell first: <0x0 0x100000> is the offset and the next
        // pair the size. The offset differs from the unit address in p@0, so the value checked
        // must come from "reg".
        flash_chip f("ofpart-wide", R"(
    partitions {
        compatible = "fixed-partitions";
        #address-cells = <2>;
        #size-cells = <2>;
        p@0 { reg = <0x0 0x100000 0x0 0x100000>; };
    };)");
        registered r(&f.chip.mtd);
        ASSERT_EQ(r.err, 0);
        EXPECT_EQ(by_name("p")->part_offset, 0x100000u);
    }
    // One address and one size cell need two cells, but the second child has three. The valid
    // child before it shows that one bad entry fails the whole table.
    flash_chip f("ofpart-bad", R"(
    partitions {
        compatible = "fixed-partitions";
        #address-cells = <1>;
        #size-cells = <1>;
        good@0 { reg = <0x0 0x40000>; };
        bad@40000 { reg = <0x40000 0x40000 0x1>; };
    };)");
    seam_log_clear();
    const mtd_partition_rec *parts = nullptr;
    EXPECT_EQ(ofpart_parse_fixed(&f.chip.mtd, &parts, nullptr), -EINVAL);
    EXPECT_TRUE(logged("ofpart-bad: error parsing ofpart partition /flash@0/partitions/bad@40000 (/flash@0)"));
    // Registration does not pass on the parser's error.
    registered r(&f.chip.mtd);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(names(), std::vector<std::string>{"0:ofpart-bad"}) << "no partition: the chip registers whole";
}

TEST(ofpart, a_flash_node_without_a_partitions_child_skips_devices_and_reg_less_children)
{
    ready();
    // With no "partitions" node, the flash node's own children are candidates, so the cell counts
    // stand in the body itself. The child with a "compatible" and the one without "reg" are passed
    // over, which leaves one.
    flash_chip f("ofpart-direct", R"(
        #address-cells = <1>;
        #size-cells = <1>;
        controller@0 { compatible = "vendor,sub-device"; reg = <0 4>; };
        nameless { };
        data@100000 { reg = <0x100000 0x100000>; };)");
    const mtd_partition_rec *parts = nullptr;
    ASSERT_EQ(ofpart_parse_fixed(&f.chip.mtd, &parts, nullptr), 1);
    EXPECT_STREQ(parts[0].name, "data");
    EXPECT_EQ(parts[0].offset, 0x100000u);
    // A successful parse hands the array to the caller, who frees it with the count the parser
    // returned.
    mtd_parser_free_parts(parts, 1);
}

TEST(ofpart, a_node_of_another_parser_is_left_to_it)
{
    ready();
    flash_chip f("ofpart-other", R"(
    partitions {
        compatible = "tplink,firmware";
        #address-cells = <1>;
        #size-cells = <1>;
        p@0 { reg = <0 0x10000>; };
    };)");
    const mtd_partition_rec *parts = nullptr;
    // Zero means "nothing for this parser", unlike a negative error, and there is no array to
    // free.
    EXPECT_EQ(ofpart_parse_fixed(&f.chip.mtd, &parts, nullptr), 0);
    ram_mtd plain(nor(1 << 20, 0x10000));
    EXPECT_EQ(ofpart_parse_fixed(&plain.mtd, &parts, nullptr), 0) << "no node";
}

TEST(ofpart, vendor_rows_parse_and_call_their_hook)
{
    ready();
    flash_chip f("ofpart-vendor", R"(
    partitions {
        compatible = "brcm,bcm4908-partitions";
        #address-cells = <1>;
        #size-cells = <1>;
        p@0 { reg = <0 0x10000>; };
    };)");
    const mtd_partition_rec *parts = nullptr;
    EXPECT_EQ(ofpart_parse_fixed(&f.chip.mtd, &parts, nullptr), 1) << "the hook's answer is not used";
    mtd_parser_free_parts(parts, 1);
}

TEST(ofpart, the_obsolete_binding_pairs_offsets_and_sizes)
{
    ready();
    // Cells pair up as offset and size, and the lowest bit of a size marks the partition
    // read-only: 0x40001 gives size 0x40000 without write access. The second pair has that bit
    // clear and no entry in the names list.
    flash_chip f("ofoldpart", R"(
        partitions = <0x0 0x40001 0x40000 0x80000>;
        partition-names = "boot";)");
    seam_log_clear();
    const mtd_partition_rec *parts = nullptr;
    ASSERT_EQ(ofpart_parse_old(&f.chip.mtd, &parts, nullptr), 2);
    EXPECT_TRUE(logged("Device tree uses obsolete partition map binding: /flash@0"));
    EXPECT_STREQ(parts[0].name, "boot");
    EXPECT_EQ(parts[0].size, 0x40000u);
    // Lists the flags to take away, not those to keep; the registered device below shows the
    // effect.
    EXPECT_EQ(parts[0].clear_flags, mtd_flag_writable);
    EXPECT_STREQ(parts[1].name, "unnamed");
    EXPECT_EQ(parts[1].offset, 0x40000u);
    EXPECT_EQ(parts[1].clear_flags, 0u);
    mtd_parser_free_parts(parts, 2);

    // Only when a driver names it.
    static const char *const types[] = {"ofoldpart", nullptr};
    // The null-ended list names the parser to try; the calls above reached it directly.
    registered r(&f.chip.mtd, nullptr, 0, types);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"0:boot", "1:unnamed"}));
    EXPECT_FALSE(by_name("boot")->flags & mtd_flag_writable);
}

} // namespace

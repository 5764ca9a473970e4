// Address translation through "ranges", including the emulator board tree.
#include "of/of_test_util.h"
#include <morvu/of_address.h>
#include <morvu/slab.h>

using namespace oftest;

namespace {

u64 translate_reg(const char *path, int index = 0)
{
    of_node *np = of_find_node_by_path(path);
    EXPECT_NE(np, nullptr) << path;
    if (!np)
        return 0;
    const __be32 *addr = of_get_address(np, index, nullptr, nullptr);
    EXPECT_NE(addr, nullptr) << path;
    return addr ? of_translate_address(np, addr) : 0;
}

TEST(of_address, emulator_serial_translates_through_soc_ranges)
{
    std::string dts = std::string(MORVU_ROOT) + "/tests/dts/firebox-t10.dts";
    loaded_tree t(dtb_from_file(dts, "firebox-t10", std::string(MORVU_ROOT) + "/tests/dts"));
    ASSERT_NE(of_root, nullptr);
    EXPECT_EQ(translate_reg("/soc@e0000000/serial@4500"), 0xe0004500ull);
    EXPECT_EQ(of_stdout_node, of_find_node_by_path("/soc@e0000000/serial@4500"));
}

TEST(of_address, ranges_rules)
{
    loaded_tree t(fixture("tree"));
    EXPECT_EQ(translate_reg("/soc@e0000000/i2c@3000"), 0xe0003000ull);
    EXPECT_EQ(translate_reg("/empty-bus/dev@1000"), 0x1000ull);        // empty ranges: 1:1
    EXPECT_EQ(translate_reg("/closed-bus/dev@2000"), fdt_bad_address); // no ranges
    of_node *closed = of_find_node_by_path("/closed-bus/dev@2000");
    const __be32 *addr = of_get_address(closed, 0, nullptr, nullptr);
    EXPECT_EQ(of_translate_dma_address(closed, addr), 0x2000ull); // no dma-ranges: 1:1

    of_node *bad = of_find_node_by_path("/bad-cells/dev@0");
    seam_log_clear();
    EXPECT_EQ(of_get_address(bad, 0, nullptr, nullptr), nullptr);
    static const uint8_t raw[24] = {};
    EXPECT_EQ(of_translate_address(bad, reinterpret_cast<const __be32 *>(raw)), fdt_bad_address);
    EXPECT_NE(__builtin_strstr(seam_log(), "OF: Bad cell count for dev@0\n"), nullptr);

    u64 size = 0;
    unsigned int flags = 0;
    of_node *serial = of_find_node_by_path("serial0");
    ASSERT_NE(of_get_address(serial, 0, &size, &flags), nullptr);
    EXPECT_EQ(size, 0x100u);
    EXPECT_EQ(flags, OF_RES_MEM);
    EXPECT_EQ(of_get_address(serial, 1, &size, &flags), nullptr);
}

TEST(of_address, pci_ranges_merge_and_match_space)
{
    loaded_tree t(fixture("tree"));
    of_node *pci = of_find_node_by_path("/pci@e0008000");
    of_range_parser parser;
    ASSERT_EQ(of_pci_range_parser_init(&parser, pci), 0);
    of_range_entry r;
    std::vector<of_range_entry> got;
    while (of_pci_range_parser_one(&parser, &r))
        got.push_back(r);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bus_addr, 0x80000000ull);
    EXPECT_EQ(got[0].cpu_addr, 0x80000000ull);
    EXPECT_EQ(got[0].size, 0x20000000ull); // two touching entries merged
    EXPECT_EQ(got[0].flags, OF_RES_MEM);
    EXPECT_EQ(got[1].flags, OF_RES_MEM | OF_RES_PREFETCH); // stays separate
    EXPECT_EQ(got[2].flags, OF_RES_IO);
    EXPECT_EQ(got[2].cpu_addr, 0xe1000000ull);
    EXPECT_EQ(of_pci_dma_range_parser_init(&parser, pci), -ENOENT);

    // An I/O-space child address matches only the I/O entry.
    static const uint8_t io_addr[12] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0};
    of_node *slot = of_get_next_child(pci, nullptr);
    EXPECT_EQ(of_translate_address(slot, reinterpret_cast<const __be32 *>(io_addr)),
              0xe1001000ull);
    static const uint8_t mem_addr[12] = {0x02, 0, 0, 0, 0, 0, 0, 0, 0x90, 0, 0x10, 0};
    EXPECT_EQ(of_translate_address(slot, reinterpret_cast<const __be32 *>(mem_addr)),
              0x90001000ull);
}

} // namespace

namespace {

TEST(of_address, dma_windows)
{
    std::vector<uint8_t> b = dtb_from_text("dma", R"(/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    bus {
        #address-cells = <1>;
        #size-cells = <1>;
        ranges;
        dma-ranges = <0x0 0x40000000 0x1000000 0x1000000 0x41000000 0x1000000
                      0x8000000 0x50000000 0x100000>;
        mid {
            #address-cells = <1>;
            #size-cells = <1>;
            ranges;
            dma-ranges;
            dev { reg = <0 4>; };
        };
    };
    nodma {
        #address-cells = <1>;
        #size-cells = <1>;
        ranges;
        dev { reg = <0 4>; };
    };
};
)");
    loaded_tree t(b);
    dma_range_map_entry *map = nullptr;
    // The device itself has none and its parent an empty one: the search
    // goes on to the bus, whose entries are merged where they touch.
    ASSERT_EQ(of_dma_range_map(of_find_node_by_path("/bus/mid/dev"), &map), 0);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map[0].cpu_start, 0x40000000ull);
    EXPECT_EQ(map[0].dma_start, 0x0ull);
    EXPECT_EQ(map[0].size, 0x2000000ull);
    EXPECT_EQ(map[0].offset, 0x40000000ll);
    EXPECT_EQ(map[1].dma_start, 0x8000000ull);
    EXPECT_EQ(map[1].offset, 0x50000000ll - 0x8000000ll);
    EXPECT_EQ(map[2].size, 0ull);
    kfree(map);
    // A parent without the property after the first level ends the search.
    EXPECT_EQ(of_dma_range_map(of_find_node_by_path("/nodma/dev"), &map), -ENODEV);
}

} // namespace

// Address translation through "ranges", including the emulator board tree.
#include "of/of_test_util.h"
#include <morvu/of_address.h>
#include <morvu/slab.h>
#include <morvu/logic_pio.h>

using namespace oftest;

namespace {

// Missing nodes and missing reg entries are recorded with EXPECT because gtest's ASSERT macros
// return without a value and cannot be used in a function that returns one. The test then
// continues with 0, which no caller expects, so its own comparison fails as well.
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
    // The board file lives outside the fixtures directory, so its own directory is passed to dtc
    // for the files it includes.
    loaded_tree t(dtb_from_file(dts, "firebox-t10", std::string(MORVU_ROOT) + "/tests/dts"));
    ASSERT_NE(of_root, nullptr);
    // 0xe0004500 is the serial node's offset 0x4500 moved up by the soc's base 0xe0000000. A
    // result of 0x4500 would mean the soc's ranges had not been applied.
    EXPECT_EQ(translate_reg("/soc@e0000000/serial@4500"), 0xe0004500ull);
    // The test never sets of_stdout_node. The loader clears it first, so a match here shows that
    // loading the tree found the console again.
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
    // The node that cannot be reached for CPU access translates here, because a missing property
    // ends the walk for ranges but counts as an identity mapping for dma-ranges.
    EXPECT_EQ(of_translate_dma_address(closed, addr), 0x2000ull); // no dma-ranges: 1:1

    of_node *bad = of_find_node_by_path("/bad-cells/dev@0");
    // Clearing the log first ties the message checked below to the two calls on the bad node.
    seam_log_clear();
    EXPECT_EQ(of_get_address(bad, 0, nullptr, nullptr), nullptr);
    // of_get_address returns nothing for this node, so the translation gets six zero cells of its
    // own to work on. It has to fail on the cell count before their contents matter.
    static const uint8_t raw[24] = {};
    EXPECT_EQ(of_translate_address(bad, reinterpret_cast<const __be32 *>(raw)), fdt_bad_address);
    EXPECT_NE(__builtin_strstr(seam_log(), "OF: Bad cell count for dev@0\n"), nullptr);

    u64 size = 0;
    unsigned int flags = 0;
    of_node *serial = of_find_node_by_path("serial0");
    ASSERT_NE(of_get_address(serial, 0, &size, &flags), nullptr);
    EXPECT_EQ(size, 0x100u);
    EXPECT_EQ(flags, OF_RES_MEM);
    // An index past the last reg entry gives null, which is how a caller looping over entries
    // finds the end.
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
    // The parser returns null after the last range. Merging happens inside it, so one step may
    // consume more than one ranges entry.
    while (of_pci_range_parser_one(&parser, &r))
        got.push_back(r);
    // This is an ASSERT because the lines below index got[0] to got[2].
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bus_addr, 0x80000000ull);
    EXPECT_EQ(got[0].cpu_addr, 0x80000000ull);
    EXPECT_EQ(got[0].size, 0x20000000ull); // two touching entries merged
    EXPECT_EQ(got[0].flags, OF_RES_MEM);
    // The prefetchable range has different flags from the first one, and entries are joined only
    // when their flags agree as well as their addresses.
    EXPECT_EQ(got[1].flags, OF_RES_MEM | OF_RES_PREFETCH); // stays separate
    EXPECT_EQ(got[2].flags, OF_RES_IO);
    EXPECT_EQ(got[2].cpu_addr, 0xe1000000ull);
    // The node has ranges but no dma-ranges, and the init call reports that with -ENOENT instead
    // of giving an empty list.
    EXPECT_EQ(of_pci_dma_range_parser_init(&parser, pci), -ENOENT);

    // An I/O-space child address matches only the I/O entry.
    static const uint8_t io_addr[12] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0};
    of_node *slot = of_get_next_child(pci, nullptr);
    // The last cell is 0x1000 and the I/O window starts at CPU address 0xe1000000, which gives
    // 0xe1001000. The space in the first cell must take part in the match, not only the offset.
    EXPECT_EQ(of_translate_address(slot, reinterpret_cast<const __be32 *>(io_addr)),
              0xe1001000ull);
    // The first cell now selects memory space. Address 0x90001000 lies inside the merged window
    // 0x80000000 to 0x9fffffff, whose bus and CPU addresses are equal, so it comes back unchanged.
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
    // The entries are read directly from here on, so a null table has to stop the test.
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map[0].cpu_start, 0x40000000ull);
    EXPECT_EQ(map[0].dma_start, 0x0ull);
    // The first two entries touch on both sides: bus 0x0 + 0x1000000 is 0x1000000 and CPU
    // 0x40000000 + 0x1000000 is 0x41000000. They become one window of 0x2000000.
    EXPECT_EQ(map[0].size, 0x2000000ull);
    // The offset is the CPU start minus the bus start, so adding it to a bus address gives the CPU
    // address. For the second window it is 0x48000000.
    EXPECT_EQ(map[0].offset, 0x40000000ll);
    EXPECT_EQ(map[1].dma_start, 0x8000000ull);
    EXPECT_EQ(map[1].offset, 0x50000000ll - 0x8000000ll);
    // An entry of size 0 ends the table. No count is returned, so this is the only mark of where
    // it stops.
    EXPECT_EQ(map[2].size, 0ull);
    // The table is allocated for the caller, who frees it. It must go before map is passed to the
    // next call.
    kfree(map);
    // A parent without the property after the first level ends the search.
    EXPECT_EQ(of_dma_range_map(of_find_node_by_path("/nodma/dev"), &map), -ENODEV);
}

} // namespace

#include <morvu/ioport.h>
#include <morvu/ioremap.h>
#include <morvu/err.h>

namespace {

// The root has two address cells and the soc one, so the soc's ranges read as child 0x0, parent
// 0x0 0xe0000000, size 0x100000. The "high" bus keeps two cells so that addresses can pass 4 GiB,
// and in "isa" the first address cell of 0x1 selects I/O space. Several tests depend on the exact
// numbers, so check them all before changing one.
const char *const resource_tree = R"(/dts-v1/;
/ {
    #address-cells = <2>;
    #size-cells = <1>;
    soc {
        #address-cells = <1>;
        #size-cells = <1>;
        ranges = <0x0 0x0 0xe0000000 0x100000>;
        dev@100 {
            reg = <0x100 0x20 0x200 0x10 0x300 0x8>;
            reg-names = "ctrl", "data";
        };
        closed {
            #address-cells = <1>;
            #size-cells = <1>;
            dev@0 { reg = <0x0 0x10>; };
        };
    };
    high {
        #address-cells = <2>;
        #size-cells = <1>;
        ranges;
        above@1,0 { reg = <0x1 0x0 0x1000>; };
        across@0,fffff000 { reg = <0x0 0xfffff000 0x2000>; };
        top@0,fffff000 { reg = <0x0 0xfffff000 0x1000>; };
    };
    isa {
        #address-cells = <2>;
        #size-cells = <1>;
        ranges = <0x1 0x0 0x0 0xe1000000 0x10000>;
        serial@i3f8 { reg = <0x1 0x3f8 0x8>; };
    };
};
)";

TEST(of_address, resources_are_named_and_translated)
{
    loaded_tree t(dtb_from_text("resources", resource_tree));
    of_node *dev = of_find_node_by_path("/soc/dev@100");
    ASSERT_NE(dev, nullptr);
    resource_node r;
    ASSERT_EQ(of_address_to_resource(dev, 0, &r), 0);
    EXPECT_EQ(r.start, 0xe0000100u);
    // The end is inclusive: 0xe0000100 + 0x20 - 1 is 0xe000011f.
    EXPECT_EQ(r.end, 0xe000011fu);
    EXPECT_EQ(r.flags, (unsigned long)IORESOURCE_MEM);
    EXPECT_STREQ(r.name, "ctrl");
    ASSERT_EQ(of_address_to_resource(dev, 1, &r), 0);
    EXPECT_STREQ(r.name, "data");
    // "reg-names" has two strings: the third entry takes the node's name.
    ASSERT_EQ(of_address_to_resource(dev, 2, &r), 0);
    EXPECT_EQ(r.start, 0xe0000300u);
    EXPECT_STREQ(r.name, dev->full_name);
    // The node has three reg entries, 0 to 2, so index 3 is refused.
    EXPECT_EQ(of_address_to_resource(dev, 3, &r), -EINVAL);
    // The parent has no ranges, so the address cannot be translated and no resource is made from
    // the raw value.
    EXPECT_EQ(of_address_to_resource(of_find_node_by_path("/soc/closed/dev@0"), 0, &r), -EINVAL);
    // The PCI lookup answers no port, so no I/O resource can be made yet.
    EXPECT_EQ(of_address_to_resource(of_find_node_by_path("/isa/serial@i3f8"), 0, &r), -EINVAL);
}

TEST(of_address, io_resource_through_an_indirect_host_takes_its_port)
{
    loaded_tree t(dtb_from_text("resources", resource_tree));
    of_node *isa = of_find_node_by_path("/isa");
    of_node *serial = of_find_node_by_path("/isa/serial@i3f8");
    ASSERT_NE(isa, nullptr);
    ASSERT_NE(serial, nullptr);
    // The range covers bus ports 0x300 to 0x3ff and places them at logical port 0x1000. The serial
    // port at 0x3f8 with 8 ports ends exactly on the last one, 0x3ff.
    logic_pio_range io = {{}, of_fwnode_handle(isa), 0x300, 0x1000, 0x100, LOGIC_PIO_INDIRECT,
                          nullptr, nullptr};
    list_add_tail(&io.list, &io_range_list);
    resource_node r;
    ASSERT_EQ(of_address_to_resource(serial, 0, &r), 0);
    // The logical port is 0x1000 + (0x3f8 - 0x300) = 0x10f8, and with 8 ports the inclusive end is
    // 0x10ff.
    EXPECT_EQ(r.start, 0x10f8u);
    EXPECT_EQ(r.end, 0x10ffu);
    EXPECT_EQ(r.flags, (unsigned long)IORESOURCE_IO);
    // A range smaller than the resource has no port for it.
    io.size = 4;
    EXPECT_EQ(of_address_to_resource(serial, 0, &r), -EINVAL);
    // The range is a local variable linked into a global list, so it is unlinked before it goes
    // out of scope. Otherwise later lookups would follow a dangling pointer.
    list_del(&io.list);
}

TEST(of_address, resource_above_four_gigabytes_is_refused)
{
    loaded_tree t(dtb_from_text("resources", resource_tree));
    resource_node r = {};
    // A recognisable start value shows whether a refused call wrote to the resource.
    r.start = 0x1234;
    EXPECT_EQ(of_address_to_resource(of_find_node_by_path("/high/above@1,0"), 0, &r), -EINVAL);
    // The start fits in 32 bits but 0xfffff000 + 0x2000 - 1 is 0x100000fff, so the end has to be
    // checked as well as the start.
    EXPECT_EQ(of_address_to_resource(of_find_node_by_path("/high/across@0,fffff000"), 0, &r), -EINVAL);
    EXPECT_EQ(r.start, 0x1234u); // left alone
    // This is the boundary case that must pass: 0xfffff000 + 0x1000 is 4 GiB, but the inclusive
    // end is 0xffffffff and still fits.
    ASSERT_EQ(of_address_to_resource(of_find_node_by_path("/high/top@0,fffff000"), 0, &r), 0);
    EXPECT_EQ(r.start, 0xfffff000u);
    EXPECT_EQ(r.end, 0xffffffffu);
}

TEST(of_address, iomap_maps_the_whole_entry)
{
    loaded_tree t(dtb_from_text("resources", resource_tree));
    of_node *dev = of_find_node_by_path("/soc/dev@100");
    void *m = of_iomap(dev, 1);
    ASSERT_NE(m, nullptr);
    // Entry 1 is <0x200 0x10>. The recorded mapping shows both the translated address and the full
    // length, neither of which can be seen from the returned pointer.
    EXPECT_EQ(seam_ioremap_addr, 0xe0000200u);
    EXPECT_EQ(seam_ioremap_size, 0x10ul);
    iounmap(m);
    EXPECT_EQ(of_iomap(of_find_node_by_path("/soc/closed/dev@0"), 0), nullptr);
    EXPECT_EQ(of_iomap(dev, 5), nullptr);
}

TEST(of_address, request_and_map_claims_the_region_once)
{
    loaded_tree t(dtb_from_text("resources", resource_tree));
    of_node *dev = of_find_node_by_path("/soc/dev@100");
    void *m = of_io_request_and_map(dev, 0, nullptr);
    ASSERT_FALSE(IS_ERR(m));
    ASSERT_NE(iomem_resource.child, nullptr);
    EXPECT_EQ(iomem_resource.child->start, 0xe0000100u);
    EXPECT_EQ(iomem_resource.child->end, 0xe000011fu);
    // With a null name the claim takes the node's full name, even though reg-names calls this
    // entry "ctrl".
    EXPECT_STREQ(iomem_resource.child->name, dev->full_name);
    EXPECT_EQ(PTR_ERR(of_io_request_and_map(dev, 0, "again")), -EBUSY);
    EXPECT_EQ(PTR_ERR(of_io_request_and_map(dev, 7, "none")), -EINVAL);

    // A failed mapping gives the claim back.
    seam_ioremap_fail_next();
    EXPECT_EQ(PTR_ERR(of_io_request_and_map(dev, 1, "data")), -ENOMEM);
    // The same entry is claimed again on purpose. Had the failed attempt kept its region, this
    // call would return -EBUSY.
    void *d = of_io_request_and_map(dev, 1, "data");
    ASSERT_FALSE(IS_ERR(d));
    // Regions under iomem_resource are kept in address order, so the claim at 0xe0000200 follows
    // the one at 0xe0000100.
    EXPECT_STREQ(iomem_resource.child->sibling->name, "data");

    iounmap(m);
    iounmap(d);
    // Unmapping does not drop the claim, so each region is released separately by its start and
    // size. iomem_resource is global, and a leftover claim would make later requests for the same
    // addresses fail.
    __release_region(&iomem_resource, 0xe0000100, 0x20);
    __release_region(&iomem_resource, 0xe0000200, 0x10);
    EXPECT_EQ(iomem_resource.child, nullptr);
}

} // namespace

#include <morvu/of_device.h>
#include <morvu/device.h>
#include <morvu/dma-mapping.h>

namespace {

// A device with 32-bit masks. The streaming mask has its own storage, so narrowing it can be told
// apart from narrowing the coherent mask. dev points into the object itself, so it must not be
// copied. Each case builds a new one because configuring changes the masks.
struct dma_case_dev {
    device dev = {};
    u64 mask = 0xffffffffull;
    dma_case_dev()
    {
        dev.coherent_dma_mask = 0xffffffffull;
        dev.dma_mask = &mask;
    }
    // The device keeps the window table after configuration, so it is freed with the device. The
    // cast is needed because the field points to const entries.
    ~dma_case_dev() { kfree(const_cast<bus_dma_region *>(dev.dma_range_map)); }
};

TEST(of_address, dma_configure_narrows_masks_to_the_windows)
{
    std::vector<uint8_t> b = dtb_from_text("dmacfg", R"(/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    bus {
        #address-cells = <1>;
        #size-cells = <1>;
        ranges;
        dma-ranges = <0x0 0x40000000 0x2000000 0x8000000 0x50000000 0x100000>;
        dev { reg = <0 4>; };
    };
    odd {
        #address-cells = <1>;
        #size-cells = <1>;
        ranges;
        dma-ranges = <0x0 0x0 0xffffffff>;
        dev { reg = <0 4>; };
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
    {
        // Windows 0..32 MiB and 128 MiB..+1 MiB: the masks end at 0x0fffffff,
        // the limit at the last window's end, and the device keeps the table.
        dma_case_dev d;
        ASSERT_EQ(of_dma_configure_id(&d.dev, of_find_node_by_path("/bus/dev"), false, nullptr), 0);
        EXPECT_EQ(d.dev.coherent_dma_mask, 0x0fffffffull);
        EXPECT_EQ(d.mask, 0x0fffffffull);
        // The last window ends at 0x8000000 + 0x100000 - 1 = 0x80fffff. The limit keeps this exact
        // value, while the masks are rounded up to all ones, 0x0fffffff.
        EXPECT_EQ(d.dev.bus_dma_limit, 0x80fffffull);
        ASSERT_NE(d.dev.dma_range_map, nullptr);
        EXPECT_EQ(d.dev.dma_range_map[0].cpu_start, 0x40000000ull);
        EXPECT_EQ(d.dev.dma_range_map[1].dma_start, 0x8000000ull);
        EXPECT_EQ(d.dev.dma_range_map[2].size, 0ull);
    }
    {
        // No windows: nothing changes unless forced; forced, the coherent
        // mask decides the size and no table is kept.
        dma_case_dev d;
        EXPECT_EQ(of_dma_configure_id(&d.dev, of_find_node_by_path("/nodma/dev"), false, nullptr), 0);
        EXPECT_EQ(d.dev.coherent_dma_mask, 0xffffffffull);
        // The coherent mask is cut to 24 bits before the forced call so that the streaming mask,
        // still 32 bits wide, visibly takes its size from it.
        d.dev.coherent_dma_mask = 0xffffffull;
        EXPECT_EQ(of_dma_configure_id(&d.dev, of_find_node_by_path("/nodma/dev"), true, nullptr), 0);
        EXPECT_EQ(d.mask, 0xffffffull);
        EXPECT_EQ(d.dev.bus_dma_limit, 0ull);
        EXPECT_EQ(d.dev.dma_range_map, nullptr);
    }
    {
        // An odd size is read as a mask; a device without a mask pointer
        // gets its coherent mask.
        dma_case_dev d;
        d.dev.dma_mask = nullptr;
        seam_log_clear();
        // The size 0xffffffff is one short of 4 GiB. Taken as a mask it stands for the full 4 GiB,
        // so the masks and the limit all come out as 0xffffffff.
        ASSERT_EQ(of_dma_configure_id(&d.dev, of_find_node_by_path("/odd/dev"), false, nullptr), 0);
        EXPECT_NE(__builtin_strstr(seam_log(), "Invalid size 0xffffffff for dma-range(s)\n"), nullptr) << seam_log();
        EXPECT_NE(__builtin_strstr(seam_log(), "DMA mask not set\n"), nullptr);
        // The pointer refers to the coherent field itself, so from here on both masks share one
        // storage.
        EXPECT_EQ(d.dev.dma_mask, &d.dev.coherent_dma_mask);
        EXPECT_EQ(d.dev.coherent_dma_mask, 0xffffffffull);
        EXPECT_EQ(d.dev.bus_dma_limit, 0xffffffffull);
    }
}

} // namespace

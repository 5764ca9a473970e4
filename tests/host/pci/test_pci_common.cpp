/*
 * Loads a small device tree and checks how its PCI nodes become host bridges: domain numbers,
 * memory and port windows, and the resources built from them. Most tests allocate a bridge from a
 * node and then run its "ranges" through pcibios_process_bridge_ranges, which fills the windows
 * that later port and address lookups depend on. The bridges and the ISA bases are global state,
 * so the fixture frees and resets them after each test. The hook tests need no tree and work on
 * zeroed bus and device objects.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "of/of_test_util.h"
#include "support/pa_fixture.h"
#include <asm/pci-bridge.h>
#include <asm/io.h>
#include <morvu/pci.h>
#include <morvu/of_address.h>
#include <morvu/mm_types.h>
#include <cerrno>

namespace {

// A "ranges" row has three cells of PCI address, one of CPU address and two of size. The order of
// the rows matters, since a bridge keeps one port window and three memory windows and skips later
// ones: the second port row and the 0x80000000 row are there to be skipped. In slot@11, 0x8800 is
// device 0x11 << 11, and the 10 and 14 that end the address cells are the registers of BAR 0 and
// BAR 1.
const char *const TREE = R"(/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    aliases { pci7 = &alias7; };
    first: pci@e0008000 {
        device_type = "pci";
        #address-cells = <3>;
        #size-cells = <2>;
        reg = <0xe0008000 0x1000>;
        morvu,pci-domain = <0>;
        ranges = <0x02000000 0 0xc0000000 0xc0000000 0 0x20000000
                  0x01000000 0 0x00000000 0xe1000000 0 0x02000000
                  0x01000000 0 0x08000000 0xe8000000 0 0x00010000
                  0x42000000 0 0x00000000 0xa0000000 0 0x00100000
                  0x02000000 0 0x90000000 0x90000000 0 0x01000000
                  0x02000000 0 0x80000000 0x80000000 0 0x01000000
                  0x02000000 0 0x70000000 0x70000000 0 0x00000000
                  0x02000000 0 0xf0000000 0xf0000000 0 0x20000000>;
        slot@11 {
            reg = <0x8800 0 0 0 0>;
            assigned-addresses = <0x02008810 0 0xc0100000 0 0x1000
                                  0x01008814 0 0x00000100 0 0x100>;
        };
    };
    pci@e0009000 { reg = <0xe0009000 0x1000>; morvu,pci-domain = <0>; };
    alias7: pci@e000a000 { reg = <0xe000a000 0x1000>; };
    pci@e000b000 { reg = <0xe000b000 0x1000>; morvu,pci-domain = <0x12345>; };
    pci@e000c000 { reg = <0xe000c000 0x1000>; };
    pci@e000d000 { ibm,opal-phbid = /bits/ 64 <0x100000005>; };
};
)";

// Remembers each bridge that alloc() made and frees it at the end. A bridge left over would keep
// its domain number taken and change the numbers that later tests expect.
class PciHose : public ::testing::Test {
protected:
    void SetUp() override
    {
        tree = std::make_unique<oftest::loaded_tree>(oftest::dtb_from_text("pci_hoses", TREE));
        seam_log_clear();
    }
    void TearDown() override
    {
        // TearDown runs before the members are destroyed, so the tree and its nodes still exist
        // while the bridges are freed.
        for (pci_hose *h : hoses)
            pcibios_free_controller(h);
        isa_io_base = isa_mem_base = 0;
        pci_flags = 0;
    }
    // A null path allocates a bridge without a node, which then gets the lowest free domain
    // number.
    pci_hose *alloc(const char *path)
    {
        pci_hose *h = pcibios_alloc_controller(path ? of_find_node_by_path(path) : nullptr);
        if (h)
            hoses.push_back(h);
        return h;
    }
    std::unique_ptr<oftest::loaded_tree> tree;
    std::vector<pci_hose *> hoses;
};

TEST_F(PciHose, domains_come_from_the_node_or_the_lowest_free_number)
{
    // The order of these calls is part of the test, because each answer depends on the numbers
    // already taken.
    EXPECT_EQ(alloc("/pci@e0008000")->global_number, 0);
    EXPECT_EQ(alloc("/pci@e0009000")->global_number, 1); // asked for 0, taken
    EXPECT_EQ(alloc("/pci@e000a000")->global_number, 7); // alias pci7
    // The domain is cut to 16 bits: 0x12345 becomes 0x2345. In the same way the 64-bit ID
    // 0x100000005 gives 5.
    EXPECT_EQ(alloc("/pci@e000b000")->global_number, 0x2345);
    EXPECT_EQ(alloc("/pci@e000c000")->global_number, 0x1000); // cell 1 of "reg"
    EXPECT_EQ(alloc("/pci@e000d000")->global_number, 5);
    // 0 and 1 are taken, so the lowest free number is 2.
    EXPECT_EQ(alloc(nullptr)->global_number, 2);
    // Freed by hand, so it must also leave the list, or TearDown would free it a second time. Its
    // number 1 is the lowest free one again and goes to the next bridge.
    pcibios_free_controller(hoses[1]);
    hoses.erase(hoses.begin() + 1);
    EXPECT_EQ(alloc(nullptr)->global_number, 1);
    EXPECT_TRUE(hoses.back()->dynamic);
}

TEST_F(PciHose, node_lookup_walks_up_to_the_bridge)
{
    pci_hose *h = alloc("/pci@e0008000");
    // The slot has no bridge of its own; the search climbs to its parent. The node checked after
    // it exists in the tree but was never allocated, so the result is null.
    EXPECT_EQ(pci_hose_for_of_node(of_find_node_by_path("/pci@e0008000/slot@11")), h);
    EXPECT_EQ(pci_hose_for_of_node(of_find_node_by_path("/pci@e000c000")), nullptr);
    EXPECT_EQ(pci_hose_for_of_node(nullptr), nullptr);
    pci_bus bus = {};
    bus.sysdata = h;
    EXPECT_EQ(pci_domain_nr(&bus), 0);
    EXPECT_EQ(pcibios_root_bus_of_node(&bus), h->node);
}

TEST_F(PciHose, ranges_become_windows_with_their_limits)
{
    pci_hose *h = alloc("/pci@e0008000");
    pcibios_process_bridge_ranges(h, h->node, 1);
    EXPECT_TRUE(log_has("PCI host bridge /pci@e0008000 (primary) ranges:"));
    EXPECT_TRUE(log_has(" MEM 0x00000000c0000000..0x00000000dfffffff -> 0x00000000c0000000 \n"));
    // The log shows the range as the tree gives it, 32 MB long, although 16 MB of it are used
    // below.
    EXPECT_TRUE(log_has("  IO 0x00000000e1000000..0x00000000e2ffffff -> 0x0000000000000000"));
    EXPECT_TRUE(log_has(" MEM 0x00000000a0000000..0x00000000a00fffff -> 0x0000000000000000 Prefetch"));
    EXPECT_EQ(log_count(" \\--> Skipped (too many) !"), 2) << seam_log(); // second I/O, fourth memory
    EXPECT_FALSE(log_has("0x0000000070000000")); // empty
    EXPECT_FALSE(log_has("0x00000000f0000000")); // past 4 GB: no 32-bit window holds it

    // I/O: clamped to 16 MB and mapped; port 0 is the primary's base.
    EXPECT_EQ(seam_ioremap_addr, 0xe1000000u);
    EXPECT_EQ(seam_ioremap_size, 0x1000000ul);
    EXPECT_EQ(isa_io_base, reinterpret_cast<unsigned long>(h->io_base_virt));
    EXPECT_EQ(h->pci_io_size, 0x1000000u);
    EXPECT_EQ(h->io_base_phys, 0xe1000000u);
    EXPECT_EQ(h->io_resource.start, 0u);
    EXPECT_EQ(h->io_resource.end, 0xffffffu);
    EXPECT_TRUE(h->io_resource.flags & IORESOURCE_IO);

    EXPECT_EQ(h->mem_resources[0].start, 0xc0000000u);
    EXPECT_EQ(h->mem_resources[0].end, 0xdfffffffu);
    EXPECT_STREQ(h->mem_resources[0].name, "pci@e0008000");
    EXPECT_EQ(h->mem_offset[0], 0u);
    EXPECT_EQ(h->mem_resources[1].start, 0xa0000000u);
    EXPECT_TRUE(h->mem_resources[1].flags & IORESOURCE_PREFETCH);
    // The offset is CPU address minus PCI address. This window has PCI address 0 at CPU address
    // 0xa0000000, and since it covers PCI address 0 it also serves as ISA memory.
    EXPECT_EQ(h->mem_offset[1], 0xa0000000u);
    EXPECT_EQ(h->isa_mem_phys, 0xa0000000u);
    EXPECT_EQ(h->isa_mem_size, 0x100000u);
    EXPECT_EQ(isa_mem_base, 0xa0000000ul);
    EXPECT_EQ(h->mem_resources[2].start, 0x90000000u);

    EXPECT_EQ(pci_address_to_pio(0xe1000010), 0x10ul);
    // The tree's range goes on past this address, but the window was cut to 16 MB, so 0xe2000000
    // is the first address without a port. ~0 means none, as port 0 is valid.
    EXPECT_EQ(pci_address_to_pio(0xe2000000), ~0ul);
    EXPECT_EQ(pci_address_to_pio(0xe0fff000), ~0ul);
    auto *base = static_cast<char *>(h->io_base_virt);
    EXPECT_TRUE(pci_vaddr_is_io(base));
    // The last byte of the mapping still counts as I/O, the one after it does not.
    EXPECT_TRUE(pci_vaddr_is_io(base + 0xffffff));
    EXPECT_FALSE(pci_vaddr_is_io(base + 0x1000000));
    // Freeing the bridge in TearDown does not stand in for this: the tests that map a port window
    // unmap it themselves.
    iounmap(h->io_base_virt);
}

TEST_F(PciHose, second_bridge_ports_start_above_the_first)
{
    pci_hose *a = alloc("/pci@e0008000");
    pci_hose *b = alloc("/pci@e0009000");
    pcibios_process_bridge_ranges(a, a->node, 1);
    // The second bridge's window is mapped after the first.
    b->io_base_virt = static_cast<char *>(a->io_base_virt) + 0x1000000;
    // The second bridge is filled in by hand, without reading its node. The port base is the
    // distance between the two mappings, 0x1000000, so address 0xf0000020 becomes port 0x1000000 +
    // 0x20.
    b->io_base_phys = 0xf0000000;
    b->pci_io_size = 0x10000;
    EXPECT_EQ(pcibios_io_offset(b), 0x1000000u);
    EXPECT_EQ(pci_address_to_pio(0xf0000020), 0x1000020ul);
    iounmap(a->io_base_virt);
}

TEST_F(PciHose, secondary_bridge_does_not_move_isa_bases)
{
    // A value that no window has, so that any write to the base would show.
    isa_mem_base = 0x12340000;
    pci_hose *h = alloc("/pci@e0008000");
    pcibios_process_bridge_ranges(h, h->node, 0);
    // Two spaces before "ranges:", because the "(primary)" between them is empty.
    EXPECT_TRUE(log_has("PCI host bridge /pci@e0008000  ranges:"));
    EXPECT_EQ(isa_io_base, 0ul);
    EXPECT_EQ(isa_mem_base, 0x12340000ul);
    // The bridge still records its own ISA window; just the global bases are left to the primary.
    EXPECT_EQ(h->isa_mem_phys, 0xa0000000u);
    iounmap(h->io_base_virt);
}

TEST_F(PciHose, iobase_query_answers_by_bus_range)
{
    pci_hose *h = alloc("/pci@e0008000");
    h->first_busno = 0;
    h->last_busno = 0;
    // Different values for each setting, so an answer taken from the wrong field can't pass.
    h->mem_offset[0] = 0x1000;
    h->io_base_phys = 0xe1000000;
    isa_io_base = 0xfd000000;
    isa_mem_base = 0xc0000000;
    EXPECT_EQ(pci_iobase_query_call(0, 0, 0), 0);
    EXPECT_EQ(pci_iobase_query_call(1, 0, 0), 0x1000);
    EXPECT_EQ(pci_iobase_query_call(2, 0, 0), 0xe1000000l);
    EXPECT_EQ(pci_iobase_query_call(3, 0, 0), 0xfd000000l);
    EXPECT_EQ(pci_iobase_query_call(4, 0, 0), 0xc0000000l);
    EXPECT_EQ(pci_iobase_query_call(5, 0, 0), -EOPNOTSUPP);
    // The second argument is the bus. The bridge covers bus 0 to 0, so bus 1 belongs to nobody and
    // the error differs from the one for an unknown query.
    EXPECT_EQ(pci_iobase_query_call(0, 1, 0), -ENODEV);
}

// Ports over a register model that records the last access.
struct port_model {
    phys_addr_t addr;
    u32 value;
    int width;
};
// Overwritten by each access, so a check has to follow directly after the call it is about.
port_model ports;
// The bytes of the 32-bit and 16-bit patterns differ from each other, so a missing or doubled byte
// swap changes the value.
u32 p_read32(phys_addr_t a) { ports = {a, 0, 4}; return 0x11223344; }
void p_write32(phys_addr_t a, u32 v) { ports = {a, v, 4}; }
u8 p_read8(phys_addr_t a) { ports = {a, 0, 1}; return 0x5a; }
void p_write8(phys_addr_t a, u8 v) { ports = {a, v, 1}; }
u16 p_read16(phys_addr_t a) { ports = {a, 0, 2}; return 0x1234; }
void p_write16(phys_addr_t a, u16 v) { ports = {a, v, 2}; }
seam_mmio_model port_mmio = {p_read32, p_write32, p_read8, p_write8, p_read16, p_write16};

TEST_F(PciHose, legacy_ports_check_window_size_and_alignment)
{
    seam_mmio = &port_mmio;
    pci_hose *h = alloc("/pci@e0008000");
    pcibios_process_bridge_ranges(h, h->node, 1);
    h->io_resource.end = 0xffff; // the window as the scan leaves it, in ports
    pci_bus bus = {};
    bus.sysdata = h;
    u32 v = 0;
    // An access must have size 1, 2 or 4 and start at a multiple of its size: offset 2 is refused
    // for 4 bytes but accepted for 2. Success returns the number of bytes and not 0.
    EXPECT_EQ(pcibios_legacy_port_read(&bus, 2, &v, 4), -EINVAL);
    EXPECT_EQ(pcibios_legacy_port_read(&bus, 1, &v, 2), -EINVAL);
    EXPECT_EQ(pcibios_legacy_port_read(&bus, 0, &v, 3), -EINVAL);
    EXPECT_EQ(pcibios_legacy_port_read(&bus, 2, &v, 2), 2);
    EXPECT_EQ(v, 0x3412u); // little-endian data
    EXPECT_EQ(ports.addr, 0xe1000002u);
    EXPECT_EQ(pcibios_legacy_port_read(&bus, 0x3f8, &v, 1), 1);
    EXPECT_EQ(v, 0x5au);
    EXPECT_EQ(pcibios_legacy_port_write(&bus, 0x10, 0xa1b2c3d4, 4), 4);
    // The value reaches the register model byte-swapped, 0xa1b2c3d4 as 0xd4c3b2a1, just as the
    // 0x1234 read above came back as 0x3412.
    EXPECT_EQ(ports.value, 0xd4c3b2a1u);
    EXPECT_EQ(ports.width, 4);
    // Four bytes from 0xfffe would end past 0xffff. The offset is misaligned as well, yet the
    // result is -ENXIO, so the window is checked before the alignment.
    EXPECT_EQ(pcibios_legacy_port_read(&bus, 0xfffe, &v, 4), -ENXIO);
    EXPECT_EQ(pcibios_legacy_port_write(&bus, 0x10000, 0, 1), -ENXIO);
    // Without the I/O flag the bridge has no port window, and even offset 0 is refused.
    h->io_resource.flags = 0;
    EXPECT_EQ(pcibios_legacy_port_read(&bus, 0, &v, 1), -ENXIO);
    iounmap(h->io_base_virt);
}

TEST(PciHooks, io_alignment_skips_isa_aliases_unless_allowed)
{
    pci_bus bus = {};
    pci_dev dev = {};
    dev.bus = &bus;
    resource_node io = {};
    io.flags = IORESOURCE_IO;
    resource_node mem = {};
    mem.flags = IORESOURCE_MEM;
    // Old ISA cards decode 10 address bits, so ports with bit 8 or 9 set may collide with them.
    // Such a start moves up to the next multiple of 0x400: 0x1100 has bit 8 set and becomes
    // 0x1400, while 0x10c0 has neither bit and stays.
    struct {
        resource_size_t start, want;
    } cases[] = {{0x1000, 0x1000}, {0x1100, 0x1400}, {0x1300, 0x1400}, {0x1400, 0x1400}, {0x10c0, 0x10c0}};
    for (auto c : cases) {
        io.start = c.start;
        EXPECT_EQ(pcibios_align_resource(&dev, &io, 0x100, 0x100), c.want) << c.start;
    }
    mem.start = 0x1100;
    EXPECT_EQ(pcibios_align_resource(&dev, &mem, 0x100, 0x100), 0x1100u);
    pci_flags = PCI_CAN_SKIP_ISA_ALIGN;
    io.start = 0x1100;
    EXPECT_EQ(pcibios_align_resource(&dev, &io, 0x100, 0x100), 0x1100u);
    // The bridge's ISA bit wins over the flag that allows skipping: the bridge does not forward
    // those alias ports, so the start has to move again.
    bus.bridge_ctl = PCI_BRIDGE_CTL_ISA;
    EXPECT_EQ(pcibios_align_resource(&dev, &io, 0x100, 0x100), 0x1400u);
    pci_flags = 0;
}

TEST(PciHooks, proc_domains_follow_the_flags)
{
    pci_hose h0 = {}, h3 = {};
    h3.global_number = 3;
    pci_bus b0 = {}, b3 = {};
    b0.sysdata = &h0;
    b3.sysdata = &h3;
    EXPECT_EQ(pcibios_proc_domain_shown(&b3), 0);
    pci_flags = PCI_ENABLE_PROC_DOMAINS;
    EXPECT_EQ(pcibios_proc_domain_shown(&b0), 1);
    pci_flags |= PCI_COMPAT_DOMAIN_0;
    // The compatibility flag hides domain 0 alone; domain 3 is still shown.
    EXPECT_EQ(pcibios_proc_domain_shown(&b0), 0);
    EXPECT_EQ(pcibios_proc_domain_shown(&b3), 1);
    pci_flags = 0;
}

TEST(PciHooks, host_function_on_root_bus_hides_its_bars)
{
    // The BARs are hidden only if everything fits: one of the two classes with a low byte of 0,
    // header type 0 and a place on the root bus. The last four rows break one condition each.
    struct {
        u32 cls;
        u8 header;
        bool child_bus;
        bool hidden;
    } cases[] = {
        {0x0b2000, 0, false, true},  {0x068000, 0, false, true}, {0x0b2001, 0, false, false},
        {0x0b2000, 1, false, false}, {0x0b2000, 0, true, false}, {0x00ff00, 0, false, false},
    };
    for (auto c : cases) {
        pci_bus root = {}, child = {};
        child.parent = &root;
        pci_dev dev = {};
        dev.bus = c.child_bus ? &child : &root;
        dev.class_ = c.cls;
        dev.header_type = c.header;
        for (int i = 0; i < 7; i++)
            dev.resource[i] = {0x1000, 0x1fff, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
        pcibios_fsl_host_hide(&dev);
        // Resources 0 and 5 stand for the six BARs; hiding clears the addresses as well as the
        // flags.
        EXPECT_EQ(dev.resource[5].flags == 0, c.hidden) << std::hex << c.cls;
        EXPECT_EQ(dev.resource[0].end == 0, c.hidden);
        EXPECT_EQ(dev.resource[6].flags, (unsigned long)IORESOURCE_MEM); // the ROM stays
    }
    pci_dev dev = {};
    for (int i = 0; i < 3; i++)
        dev.resource[i] = {0x1000, 0x1fff, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    pci_cpc710_bars_hide(&dev);
    EXPECT_EQ(dev.resource[1].flags, 0ul);
    EXPECT_EQ(dev.resource[2].flags, (unsigned long)IORESOURCE_MEM);
}

struct flags_case {
    u32 phys_hi;
    int bridge;
    unsigned long flags;
};

class OfPciFlags : public ::testing::TestWithParam<flags_case> {};

TEST_P(OfPciFlags, space_code_gives_resource_flags)
{
    EXPECT_EQ(of_pci_flags_parse(GetParam().phys_hi, GetParam().bridge), GetParam().flags);
}

// The low two bits of the top byte choose the space: 1 is ports, 2 is 32-bit memory, 3 is 64-bit
// memory and 0 gives no flags at all, even with the prefetch bit set. The two 0x02000030 rows
// differ by the bridge argument: register 0x30 is the ROM of a plain function, so 0x4000 is added
// there and not for a bridge.
INSTANTIATE_TEST_SUITE_P(
    Cases, OfPciFlags,
    ::testing::Values(flags_case{0x01000010, 0, 0x40101}, flags_case{0x61000010, 0, 0x40101},
                      flags_case{0x02000010, 0, 0x40200}, flags_case{0x22000010, 0, 0x40202},
                      flags_case{0x42000010, 0, 0x42208}, flags_case{0x03000014, 0, 0x140204},
                      flags_case{0x02000030, 0, 0x44200}, flags_case{0x02000030, 1, 0x40200},
                      flags_case{0x00000010, 0, 0}, flags_case{0x40000010, 0, 0}));

} // namespace

TEST_F(PciHose, ranges_become_resources_only_when_they_fit)
{
    pci_hose *h = alloc("/pci@e0008000");
    pcibios_process_bridge_ranges(h, h->node, 1);
    of_node *np = h->node;
    resource_node res;
    // The fields are PCI address, CPU address, size and flags. Ports are numbered from the
    // window's start: 0xe1000010 - 0xe1000000 = 0x10, and 0x100 of them end at 0x10f.
    of_range_entry io = {0, 0xe1000010, 0x100, IORESOURCE_IO};
    ASSERT_EQ(of_pci_range_to_resource(&io, np, &res), 0);
    EXPECT_EQ(res.start, 0x10u);
    EXPECT_EQ(res.end, 0x10fu);
    EXPECT_STREQ(res.name, np->full_name);
    of_range_entry cases[] = {
        {0, 0xd0000000, 0x1000, IORESOURCE_MEM},
        {0, 0x1d0000000ull, 0x1000, IORESOURCE_MEM}, // above 4 GB
        {0, 0xf0000000, 0x20000000, IORESOURCE_MEM}, // ends past 4 GB
        {0, 0xd0000000, 0, IORESOURCE_MEM},          // empty
        {0, 0xffffffff, 0xff31320000000000ull, IORESOURCE_IO},
        {0, 0xe0000000, 0x10, IORESOURCE_IO},        // no bridge maps it
    };
    // Matches the cases by position; the first one fits and the others fail.
    int want[] = {0, -EINVAL, -EINVAL, -EINVAL, -EINVAL, -EINVAL};
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(of_pci_range_to_resource(&cases[i], np, &res), want[i]);
        // One resource is reused, so the good values of the first case must be overwritten by the
        // failures. An all-ones start keeps a caller from using an old address.
        if (want[i])
            EXPECT_EQ(res.start, (resource_size_t)~0ull);
        else
            EXPECT_EQ(res.end, 0xd0000fffu);
    }
    iounmap(h->io_base_virt);
}

TEST_F(PciHose, io_bar_mapping_counts_pages_from_the_port_window)
{
    pci_hose *h = alloc("/pci@e0008000");
    pcibios_process_bridge_ranges(h, h->node, 1);
    pci_bus bus = {};
    bus.sysdata = h;
    pci_dev dev = {};
    dev.bus = &bus;
    dev.resource[1] = {0x1000, 0x10ff, "bar1", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
    vm_area_struct vma{};
    // The page offset inside the BAR that the caller asks for; the fix adds the page where the BAR
    // lies in CPU space.
    vma.vm_pgoff = 3;
    EXPECT_EQ(pcibios_iobar_offset_fix(&dev, 1, &vma), 0);
    // Port 0x1000 lies at 0xe1000000 + 0x1000, which is page 0xe1001, so page 3 of the mapping
    // becomes 0xe1004.
    EXPECT_EQ(vma.vm_pgoff, 3ul + (0xe1001000ul >> 12));
    // Without a bus no bridge can be found, and so no window to count from.
    dev.bus = nullptr;
    EXPECT_EQ(pcibios_iobar_offset_fix(&dev, 1, &vma), -EINVAL);
    iounmap(h->io_base_virt);
}

// A function's BARs from its "assigned-addresses": memory at its CPU
// address, ports numbered from the bridge's port window, named by the node.
TEST_F(PciHose, assigned_addresses_become_bar_resources)
{
    pci_hose *h = alloc("/pci@e0008000");
    // Needed before the lookups: a port BAR gets its number from the bridge's port window, which
    // does not exist until the ranges are processed.
    pcibios_process_bridge_ranges(h, h->node, 1);
    of_node *slot = of_find_node_by_path("/pci@e0008000/slot@11");
    ASSERT_NE(slot, nullptr);
    resource_node r;
    // The entry is found by the register in its first cell, 0x10 + 4 * BAR, and not by its
    // position in the property.
    ASSERT_EQ(of_pci_address_to_resource(slot, 0, &r), 0);
    EXPECT_EQ(r.start, 0xc0100000u);
    EXPECT_EQ(r.end, 0xc0100fffu);
    EXPECT_EQ(r.flags & (IORESOURCE_IO | IORESOURCE_MEM), (unsigned long)IORESOURCE_MEM);
    EXPECT_STREQ(r.name, slot->full_name);
    ASSERT_EQ(of_pci_address_to_resource(slot, 1, &r), 0);
    // PCI port 0x100 goes through the bridge's "ranges" to CPU address 0xe1000100 and from there
    // back to port 0x100, the same answer that pci_address_to_pio gives below.
    EXPECT_EQ(r.start, 0x100u);
    EXPECT_EQ(r.end, 0x1ffu);
    EXPECT_EQ(r.flags & (IORESOURCE_IO | IORESOURCE_MEM), (unsigned long)IORESOURCE_IO);
    EXPECT_EQ(pci_address_to_pio(0xe1000100), 0x100ul);
    EXPECT_EQ(of_pci_address_to_resource(slot, 2, &r), -EINVAL);    // no entry for BAR 2
    EXPECT_EQ(of_pci_address_to_resource(h->node, 0, &r), -EINVAL); // its parent is no PCI bus
    iounmap(h->io_base_virt);
}

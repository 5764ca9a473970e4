// The "resource_alignment" setting applied at device set-up: which entry
// names the device, the order each gives, and what happens to the BARs
// and bridge windows of the device it names.
#include <gtest/gtest.h>
#include "pm_sim.h"
#include <morvu/ioport.h>
#include <asm/machdep.h>

namespace {

constexpr unsigned long MEM = IORESOURCE_MEM | IORESOURCE_SIZEALIGN;

class PciResourceAlignment : public ::testing::Test {
protected:
    pci_tree t;
    pci_dev *dev = nullptr;
    char param[96] = {};

    void SetUp() override
    {
        dev = t.add(&t.root, PCI_DEVFN(2, 0), 0x8086, 0x10d3);
        set_res(dev->resource[0], 0x80000000, 0x80000fff, MEM);             // 4 KB
        set_res(dev->resource[1], 0x1000, 0x101f, IORESOURCE_IO);           // ports
        set_res(dev->resource[2], 0x80200000, 0x803fffff, MEM);             // 2 MB
        set_res(dev->resource[3], 0x80001000, 0x800010ff, MEM);             // 256 bytes
        t.fn(dev).set(PCI_COMMAND, 2, PCI_COMMAND_MEMORY | PCI_COMMAND_IO);
        seam_log_clear();
    }
    void TearDown() override
    {
        pci_resource_alignment_param = nullptr;
        pci_flags &= ~PCI_PROBE_ONLY;
    }
    void apply(const char *text)
    {
        snprintf(param, sizeof(param), "%s", text);
        pci_resource_alignment_param = param;
        pci_resource_alignment_apply(dev);
    }
    bool moved(int bar) const { return dev->resource[bar].flags & IORESOURCE_UNSET; }
};

TEST_F(PciResourceAlignment, entries_and_the_alignment_they_give)
{
    // The alignment the device's 256-byte BAR ends with (0: untouched).
    struct {
        const char *param;
        resource_size_t size;
        const char *log;
    } const cases[] = {
        {"20@pci:8086:10d3", 1 << 20, nullptr},
        {"pci:8086:10d3", 1 << 12, nullptr},                        // no order: 4 KB
        {"20@pci:1234:5678;18@pci:8086:10d3", 1 << 18, nullptr},    // the second entry
        {"20@pci:1234:5678,16@pci:8086:10d3", 1 << 16, nullptr},
        {"20@pci:1234:5678", 0, nullptr},                           // names another device
        {"20@pci:1234:5678 16@pci:8086:10d3", 0, nullptr},          // no separator: ends
        {"99@pci:8086:10d3", 1 << 12, "PCI: Invalid requested alignment (order 99)"},
        {"-3@pci:8086:10d3", 0, nullptr},                           // no such alignment
        {"20@pci:zz", 0, "PCI: Can't parse resource_alignment parameter: pci:zz"},
        {"", 0, nullptr},
    };
    for (const auto &c : cases) {
        SetUp();
        apply(c.param);
        EXPECT_EQ(moved(3), c.size != 0) << c.param;
        if (c.size) {
            EXPECT_EQ(dev->resource[3].start, 0u) << c.param;
            EXPECT_EQ(dev->resource[3].end, c.size - 1) << c.param;
        }
        if (c.log) {
            EXPECT_TRUE(log_has(c.log)) << c.param;
        }
        EXPECT_FALSE(moved(1)) << c.param; // ports are never realigned
        EXPECT_FALSE(moved(2)) << c.param; // already at least that large
        EXPECT_EQ(t.fn(dev).get(PCI_COMMAND, 2) & PCI_COMMAND_MEMORY, c.size ? 0u : PCI_COMMAND_MEMORY)
            << c.param;
    }
}

TEST_F(PciResourceAlignment, order_20_gives_every_small_memory_bar_1mb)
{
    dev->resource[4].flags = MEM | IORESOURCE_PCI_FIXED;
    dev->resource[4].start = 0x80002000;
    dev->resource[4].end = 0x80002fff;
    apply("20@pci:8086:10d3");
    for (int bar : {0, 3}) {
        EXPECT_TRUE(moved(bar)) << bar;
        EXPECT_EQ(dev->resource[bar].start, 0u);
        EXPECT_EQ(dev->resource[bar].end, 0xfffffu);
        EXPECT_EQ(dev->resource[bar].flags & IORESOURCE_SIZEALIGN, IORESOURCE_SIZEALIGN);
    }
    EXPECT_TRUE(log_has("BAR0 [mem 0x80000000-0x80000fff]: requesting alignment to 0x100000"));
    EXPECT_FALSE(moved(4));
    EXPECT_TRUE(log_has("BAR4 [mem 0x80002000-0x80002fff]: ignoring requested alignment 0x100000"));
    EXPECT_FALSE(moved(2));
    EXPECT_EQ(t.fn(dev).get(PCI_COMMAND, 2), PCI_COMMAND_IO);
}

TEST_F(PciResourceAlignment, the_board_default_keeps_sizes_and_aligns_the_start)
{
    // Without an entry naming the device the board's default applies, and
    // a BAR keeps its size with only its start aligned.
    ppc_md.pci_default_alignment = [] { return 0x10000ul; };
    apply("");
    ppc_md.pci_default_alignment = nullptr;
    EXPECT_TRUE(moved(0));
    EXPECT_EQ(dev->resource[0].start, 0x10000u);
    EXPECT_EQ(dev->resource[0].end, 0x10fffu);
    EXPECT_EQ(dev->resource[0].flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN), IORESOURCE_STARTALIGN);
    EXPECT_EQ(dev->resource[3].end - dev->resource[3].start, 0xffu);
}

TEST_F(PciResourceAlignment, refusals)
{
    // Probe-only systems keep every address, and say so once.
    pci_flags |= PCI_PROBE_ONLY;
    apply("20@pci:8086:10d3");
    apply("20@pci:8086:10d3");
    EXPECT_FALSE(moved(0) || moved(3));
    const char *once = strstr(seam_log(), "PCI: Ignoring requested alignments (PCI_PROBE_ONLY)");
    ASSERT_NE(once, nullptr);
    EXPECT_EQ(strstr(once + 1, "PCI: Ignoring requested alignments"), nullptr);
    pci_flags &= ~PCI_PROBE_ONLY;

    // A host bridge's BARs are not moved.
    dev->class_ = 0x060000;
    apply("20@pci:8086:10d3");
    EXPECT_FALSE(moved(0));
    EXPECT_TRUE(log_has("Can't reassign resources to host bridge"));
    EXPECT_EQ(t.fn(dev).get(PCI_COMMAND, 2) & PCI_COMMAND_MEMORY, PCI_COMMAND_MEMORY);
}

TEST_F(PciResourceAlignment, a_named_bridge_gives_up_its_memory_windows)
{
    pci_dev *b = t.add_bridge(0x1957, 0x0080);
    set_res(b->resource[PCI_BRIDGE_RESOURCES], 0x1000, 0x1fff, IORESOURCE_IO);
    set_res(b->resource[PCI_BRIDGE_RESOURCES + 1], 0xc0000000, 0xc01fffff, IORESOURCE_MEM);
    set_res(b->resource[PCI_BRIDGE_RESOURCES + 2], 0xd0000000, 0xd00fffff, IORESOURCE_MEM | IORESOURCE_PREFETCH);
    t.fn(b).set(PCI_MEMORY_BASE, 4, 0xc010c000);
    t.fn(b).set(PCI_PREF_MEMORY_BASE, 4, 0xd000d000);
    dev = b;
    apply("20@pci:1957:0080");
    EXPECT_FALSE(moved(PCI_BRIDGE_RESOURCES));
    for (int i : {PCI_BRIDGE_RESOURCES + 1, PCI_BRIDGE_RESOURCES + 2}) {
        EXPECT_TRUE(moved(i)) << i;
        EXPECT_EQ(dev->resource[i].start, 0u) << i;
    }
    EXPECT_EQ(dev->resource[PCI_BRIDGE_RESOURCES + 1].end, 0x1fffffu);
    EXPECT_EQ(dev->resource[PCI_BRIDGE_RESOURCES + 2].end, 0xfffffu);
    // Base above limit: both windows closed.
    EXPECT_EQ(t.fn(b).get(PCI_MEMORY_BASE, 4), 0x0000fff0u);
    EXPECT_EQ(t.fn(b).get(PCI_PREF_MEMORY_BASE, 4), 0x0000fff0u);
}

} // namespace

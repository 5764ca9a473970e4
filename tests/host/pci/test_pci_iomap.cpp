// BAR mappings of a function: the range arithmetic, the write-combining
// refusal for ports, and the managed table with its unwinding.
#include <gtest/gtest.h>
#include "support/pa_fixture.h"
#include <morvu/pci.h>
#include <morvu/ioport.h>
#include <morvu/ioremap.h>
#include <morvu/devres.h>
#include <morvu/mm_types.h>
#include <asm/pgtable.h>
#include <asm/pci-bridge.h>
#include "seam_pfn_map.h"


namespace {

struct PciIomap : ::testing::Test {
    pci_dev dev{};
    void SetUp() override
    {
        device_initialize(&dev.dev);
        dev.dev.init_name = "0000:00:11.0";
        dev.resource[0] = {0x80000000, 0x80000fff, "bar0", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
        dev.resource[1] = {0x1000, 0x10ff, "bar1", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
        dev.resource[3] = {0x80100000, 0x801fffff, "bar3", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
        seam_log_clear();
    }
    void TearDown() override { devres_release_every(&dev.dev); }
};

TEST_F(PciIomap, ranges_are_cut_to_the_bar_and_the_maximum)
{
    EXPECT_EQ(pci_iomap_range(&dev, 0, 0x1000, 0), nullptr); // offset at the end
    EXPECT_EQ(pci_iomap(&dev, 2, 0), nullptr);               // absent
    void *m = pci_iomap(&dev, 0, 0x100);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(seam_ioremap_addr, 0x80000000u);
    EXPECT_EQ(seam_ioremap_size, 0x100ul);
    pci_iounmap(&dev, m);
    m = pci_iomap_range(&dev, 0, 0x800, 0x1000);
    EXPECT_EQ(seam_ioremap_addr, 0x80000800u);
    EXPECT_EQ(seam_ioremap_size, 0x800ul);
    pci_iounmap(&dev, m);
    int ports = seam_ioport_live;
    void *p = pci_iomap(&dev, 1, 0);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(seam_ioport_live, ports + 1);
    EXPECT_EQ(pci_iomap_wc(&dev, 1, 0), nullptr);
    EXPECT_NE(pci_iomap_wc(&dev, 0, 0), nullptr);
}

TEST_F(PciIomap, managed_table_maps_a_bar_once_and_unwinds_on_a_missing_bar)
{
    void *m = pcim_iomap(&dev, 0, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(pcim_iomap(&dev, 0, 0), nullptr); // no second mapping
    EXPECT_EQ(pcim_iomap_table(&dev)[0], m);
    pcim_iounmap(&dev, m);
    EXPECT_EQ(pcim_iomap_table(&dev)[0], nullptr);

    // BARs 0 and 1 are claimed and mapped, then BAR 2 (absent) fails: both
    // are given back. (The host has no port window, so a port mapping is
    // undone as a memory one: count both kinds together.)
    int live = seam_ioremap_live + seam_ioport_live;
    EXPECT_EQ(pcim_iomap_regions(&dev, 0x7, "kt"), -EINVAL);
    EXPECT_EQ(pcim_iomap_table(&dev)[0], nullptr);
    EXPECT_EQ(pcim_iomap_table(&dev)[1], nullptr);
    EXPECT_EQ(seam_ioremap_live + seam_ioport_live, live);
    resource_node *again = __request_region(&iomem_resource, 0x80000000, 0x1000, "other", 0);
    EXPECT_NE(again, nullptr); // BAR 0 was released
    // Now BAR 0 is held by someone else: the claim fails with -EBUSY.
    EXPECT_EQ(pcim_iomap_regions(&dev, 0x9, "kt"), -EBUSY);
    EXPECT_EQ(pcim_iomap_table(&dev)[3], nullptr);
    __release_region(&iomem_resource, 0x80000000, 0x1000);

    EXPECT_EQ(pcim_iomap_regions_request_all(&dev, 0x1, "kt"), 0);
    EXPECT_NE(pcim_iomap_table(&dev)[0], nullptr);
    EXPECT_EQ(__request_region(&iomem_resource, 0x80100000, 0x1000, "other", 0), nullptr); // BAR 3 requested
    pcim_iounmap_regions(&dev, 0x1);
    pci_release_selected_regions(&dev, 0x3e);
    EXPECT_EQ(pcim_iomap_table(&dev)[0], nullptr);
}

} // namespace

namespace {

// A BAR mapped into a process: whole pages of the BAR only, uncached and
// guarded unless write-combining, the page offset moved to the BAR.
TEST_F(PciIomap, bar_mappings_fit_the_bar_and_land_on_its_frames)
{
    struct {
        unsigned long start, end, pgoff;
        int bar, wc, result;
        unsigned long pfn, prot;
    } cases[] = {
        {0x10000000, 0x10002000, 0, 0, 0, -EINVAL, 0, 0},         // 2 pages of a 4 KB BAR
        {0x10000000, 0x10001000, 1, 0, 0, -EINVAL, 0, 0},         // past it
        {0x10000000, 0x10001000, 0, 2, 0, -EINVAL, 0, 0},         // an empty BAR
        {0x10000000, 0x10001000, 0, 0, 0, 0, 0x80000, _PAGE_NO_CACHE | _PAGE_GUARDED},
        {0x10000000, 0x10002000, 0xfe, 3, 1, 0, 0x801fe, _PAGE_NO_CACHE}, // last two pages, write-combining
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pgoff + 16 * c.bar);
        vm_area_struct vma{};
        vma.vm_start = c.start;
        vma.vm_end = c.end;
        vma.vm_pgoff = c.pgoff;
        pfn_map_last = {};
        EXPECT_EQ(pci_map_bar_to_user(&dev, c.bar, &vma, pci_mmap_mem, c.wc), c.result);
        if (c.result)
            continue;
        EXPECT_EQ(pfn_map_last.pfn, c.pfn);
        EXPECT_EQ(pfn_map_last.size, c.end - c.start);
        EXPECT_EQ(pfn_map_last.prot & (_PAGE_NO_CACHE | _PAGE_GUARDED), c.prot);
        EXPECT_NE(vma.vm_ops, nullptr);
    }
    // The pages form counts from the BAR's user-visible start.
    vm_area_struct vma{};
    vma.vm_start = 0x10000000;
    vma.vm_end = 0x10001000;
    vma.vm_pgoff = 0x80100;
    EXPECT_EQ(pci_map_bar_pages_to_user(&dev, 3, &vma, pci_mmap_mem, 0), 0);
    EXPECT_EQ(pfn_map_last.pfn, 0x80100ul);
    vma.vm_pgoff = 0x800ff; // below the BAR
    EXPECT_EQ(pci_map_bar_pages_to_user(&dev, 3, &vma, pci_mmap_mem, 0), -EINVAL);
}

} // namespace

// BAR mappings of a function: the range arithmetic, the write-combining
// refusal for ports, and the managed table with its unwinding.
#include <gtest/gtest.h>
#include "support/pa_fixture.h"
#include <morvu/pci.h>
#include <morvu/ioport.h>
#include <morvu/ioremap.h>
#include <morvu/devres.h>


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

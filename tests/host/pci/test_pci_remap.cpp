// Managed configuration-space mappings: the claim under the resource's
// name, the refusals, and release with the device; port space cannot be
// mapped here.
#include "base/device_fixture_bus.h"
#include <morvu/platform_device.h>
#include <morvu/pci.h>
#include <morvu/ioremap.h>
#include <morvu/ioport.h>

extern int seam_ioremap_live;

namespace {

struct PciRemap : dm_fixture {};

resource_node *iomem_child_at(resource_size_t start)
{
    for (resource_node *r = iomem_resource.child; r; r = r->sibling)
        if (r->start == start)
            return r;
    return nullptr;
}

TEST_F(PciRemap, config_resource_is_claimed_mapped_and_released)
{
    static resource_node ecam = {0x30000, 0x3ffff, "ecam", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    static resource_node ports = {0x1000, 0x10ff, "ports", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
    static resource_node unnamed = {0x30000, 0x3ffff, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    platform_device *pdev = platform_device_register_simple("pcie-host", PLATFORM_DEVID_NONE, nullptr, 0);
    device *dev = &pdev->dev;
    const int live = seam_ioremap_live;

    seam_log_clear();
    EXPECT_EQ(PTR_ERR(devm_pci_remap_cfg_resource(dev, &ports)), -EINVAL);
    EXPECT_EQ(PTR_ERR(devm_pci_remap_cfg_resource(dev, nullptr)), -EINVAL);
    EXPECT_NE(std::string(seam_log()).find("invalid resource"), std::string::npos);

    void *map = devm_pci_remap_cfg_resource(dev, &ecam);
    ASSERT_FALSE(IS_ERR(map));
    EXPECT_EQ(seam_ioremap_live, live + 1);
    ASSERT_NE(iomem_child_at(0x30000), nullptr);
    EXPECT_STREQ(iomem_child_at(0x30000)->name, "ecam");
    // The range is taken: a second claim is refused and maps nothing.
    seam_log_clear();
    EXPECT_EQ(PTR_ERR(devm_pci_remap_cfg_resource(dev, &unnamed)), -EBUSY);
    EXPECT_NE(std::string(seam_log()).find("can't request region for resource [mem 0x00030000-0x0003ffff]"),
              std::string::npos);
    EXPECT_EQ(seam_ioremap_live, live + 1);

    // Release with the device; a resource without a name takes the device's.
    EXPECT_GT(devres_release_every(dev), 0);
    EXPECT_EQ(seam_ioremap_live, live);
    EXPECT_EQ(iomem_child_at(0x30000), nullptr);
    ASSERT_FALSE(IS_ERR(devm_pci_remap_cfg_resource(dev, &unnamed)));
    ASSERT_NE(iomem_child_at(0x30000), nullptr);
    EXPECT_STREQ(iomem_child_at(0x30000)->name, "pcie-host");
    EXPECT_NE(devm_pci_remap_cfgspace(dev, 0x50000, 0x1000), nullptr);
    EXPECT_EQ(seam_ioremap_live, live + 2);
    EXPECT_GT(devres_release_every(dev), 0);
    EXPECT_EQ(seam_ioremap_live, live);
    EXPECT_EQ(iomem_child_at(0x30000), nullptr);

    // Port space: no mapping, said once; the managed form keeps no record.
    seam_log_clear();
    EXPECT_EQ(pci_remap_iospace(&ports, 0xe1000000), -ENODEV);
    EXPECT_EQ(devm_pci_remap_iospace(dev, &ports, 0xe1000000), -ENODEV);
    const std::string log = seam_log();
    const char *msg = "This architecture does not support memory mapped I/O";
    const size_t first = log.find(msg);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(msg, first + 1), std::string::npos);
    EXPECT_EQ(devres_release_every(dev), 0);
    EXPECT_EQ(pci_pio_to_address(0x100), (phys_addr_t)~0ull);
    platform_device_unregister(pdev);
}

} // namespace

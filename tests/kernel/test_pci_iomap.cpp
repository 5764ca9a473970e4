// Managed BAR mappings on the emulator's edu (00:11.0) and pci-testdev
// (00:12.0), found by the boot's scan: the table maps a BAR once, a region
// set with an empty BAR unwinds, and releasing the device's managed
// resources undoes the mappings.
#include <morvu/ktest.h>
#include <morvu/pci.h>
#include <morvu/devres.h>
#include <morvu/vmalloc.h>
#include <morvu/ioport.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <asm/io.h>
#include <asm/pci-bridge.h>
#include "ktest_pci.h"

namespace {

constexpr const char *OWNER = "kt-pcim";

// A claim under the owner's name at the BAR's start, anywhere below root.
bool claimed(const resource_node *root, const resource_node *bar)
{
    for (const resource_node *c = root->child; c; c = c->sibling) {
        if (c->start == bar->start && c->name && !strcmp(c->name, OWNER))
            return true;
        if (claimed(c, bar))
            return true;
    }
    return false;
}

bool bar_claimed(pci_dev *dev, int bar)
{
    const resource_node *r = &dev->resource[bar];
    return claimed((r->flags & IORESOURCE_IO) ? &ioport_resource : &iomem_resource, r);
}

// A memory mapping is live while its area is.
bool mapped(void *addr) { return vm_area_find_by_addr(addr) != nullptr; }

struct scanned {
    pci_dev *edu = nullptr, *tdev = nullptr;
    bool find()
    {
        pci_bus *root = pci_find_bus(0, 0);
        if (root) {
            edu = pci_get_slot(root, PCI_DEVFN(0x11, 0));
            tdev = pci_get_slot(root, PCI_DEVFN(0x12, 0));
        }
        return edu && tdev && !pcibios_device_enable(edu, 0x1) && !pcibios_device_enable(tdev, 0x3);
    }
};

} // namespace

KTEST_MANUAL(pci_edu, managed_mappings_reach_the_device_once_per_bar)
{
    scanned s;
    KT_EXPECT(s.find());
    if (!s.edu || !s.tdev)
        return;
    pci_dev *edu = s.edu, *tdev = s.tdev;
    auto *m = static_cast<volatile u8 *>(pcim_iomap(edu, 0, 0));
    KT_EXPECT(m != nullptr && mapped(const_cast<u8 *>(m)));
    if (!m)
        return;
    KT_EXPECT_EQ(ioread32be(m), 0x010000edu);
    KT_EXPECT(pcim_iomap(edu, 0, 0) == nullptr); // no second mapping of one BAR
    KT_EXPECT(pcim_iomap_table(edu)[0] == m);
    pcim_iounmap(edu, const_cast<u8 *>(m));
    KT_EXPECT(pcim_iomap_table(edu)[0] == nullptr);
    KT_EXPECT(!mapped(const_cast<u8 *>(m)));

    // Both of testdev's BARs, claimed and mapped, memory and ports.
    KT_EXPECT_EQ(pcim_iomap_regions(tdev, 0x3, OWNER), 0);
    void **tbl = pcim_iomap_table(tdev);
    KT_EXPECT(tbl[0] && tbl[1] && bar_claimed(tdev, 0) && bar_claimed(tdev, 1));
    if (tbl[0] && tbl[1]) {
        KT_EXPECT(ktest::testdev_name(static_cast<u8 *>(tbl[0]), false, "mmio-no-eventfd"));
        KT_EXPECT(ktest::testdev_name(static_cast<u8 *>(tbl[1]), true, "portio-no-eventfd"));
    }
    void *mem = tbl[0];
    pcim_iounmap_regions(tdev, 0x3);
    KT_EXPECT(!tbl[0] && !tbl[1] && !mapped(mem));
    KT_EXPECT(!bar_claimed(tdev, 0) && !bar_claimed(tdev, 1));

    // BAR 2 is empty: BARs 1 and 0, done before it, are unmapped and given
    // back, highest first.
    KT_EXPECT_EQ(pci_resource_len(tdev, 2), 0ul);
    KT_EXPECT_EQ(pcim_iomap_regions(tdev, 0x7, OWNER), -EINVAL);
    KT_EXPECT(!tbl[0] && !tbl[1] && !tbl[2]);
    KT_EXPECT(!bar_claimed(tdev, 0) && !bar_claimed(tdev, 1));
    // The BARs are free again for the next user.
    KT_EXPECT_EQ(pcim_iomap_regions_request_all(tdev, 0x1, OWNER), 0);
    KT_EXPECT(tbl[0] && !tbl[1] && bar_claimed(tdev, 1));
    pcim_iounmap_regions(tdev, 0x1);
    pci_release_selected_regions(tdev, 0x3e);
    KT_EXPECT(!bar_claimed(tdev, 0) && !bar_claimed(tdev, 1));
    // The emptied tables go, leaving the functions as the scan left them.
    KT_EXPECT_EQ(devres_release_every(&edu->dev), 1);
    KT_EXPECT_EQ(devres_release_every(&tdev->dev), 1);
}

// No driver holds the functions, so their managed lists hold only what
// the case adds: releasing them unmaps every table entry and drops the
// table. The claims are not managed resources: the caller gives them back.
KTEST_MANUAL(pci_edu, releasing_managed_resources_unmaps_the_table)
{
    scanned s;
    KT_EXPECT(s.find());
    if (!s.edu || !s.tdev)
        return;
    pci_dev *edu = s.edu, *tdev = s.tdev;
    KT_EXPECT(list_empty(&edu->dev.devres_head) && list_empty(&tdev->dev.devres_head));
    if (!list_empty(&edu->dev.devres_head) || !list_empty(&tdev->dev.devres_head))
        return;
    void *m = pcim_iomap(edu, 0, 0x1000);
    KT_EXPECT(m != nullptr && mapped(m));
    KT_EXPECT_EQ(pcim_iomap_regions(tdev, 0x3, OWNER), 0);
    void *tm = pcim_iomap_table(tdev)[0];
    KT_EXPECT(tm != nullptr && mapped(tm));

    KT_EXPECT_EQ(devres_release_every(&edu->dev), 1);
    KT_EXPECT_EQ(devres_release_every(&tdev->dev), 1);
    KT_EXPECT(!mapped(m) && !mapped(tm));
    KT_EXPECT(list_empty(&edu->dev.devres_head) && list_empty(&tdev->dev.devres_head));
    KT_EXPECT(bar_claimed(tdev, 0) && bar_claimed(tdev, 1));
    pci_release_selected_regions(tdev, 0x3);

    // A fresh table starts empty and maps the BAR anew.
    void **tbl = pcim_iomap_table(edu);
    KT_EXPECT(tbl != nullptr && !tbl[0]);
    m = pcim_iomap(edu, 0, 0);
    KT_EXPECT(m != nullptr);
    if (m)
        KT_EXPECT_EQ(ioread32be(m), 0x010000edu);
    KT_EXPECT_EQ(devres_release_every(&edu->dev), 1);
    KT_EXPECT(!bar_claimed(tdev, 0) && !bar_claimed(tdev, 1));
}

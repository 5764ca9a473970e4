// The sysfs files of the PCI functions and buses (with edu at 00:11.0 and
// the PCI test device at 00:12.0, in a boot of their own): which BARs get
// files, and the rules of the port and mapping handlers that the file layer
// keeps a program from reaching.
#include <morvu/ktest.h>
#include <morvu/pci.h>
#include <morvu/sysfs.h>
#include <morvu/ioport.h>
#include <morvu/mm_types.h>
#include <morvu/errno.h>

namespace {

constexpr unsigned TESTDEV = 0x12 << 3, EDU = 0x11 << 3;

} // namespace

KTEST_MANUAL(pci_files, files_exist_for_the_bars_that_decode)
{
    pci_bus *root = pci_find_bus(0, 0);
    pci_dev *tdev = root ? pci_get_slot(root, TESTDEV) : nullptr;
    pci_dev *edu = root ? pci_get_slot(root, EDU) : nullptr;
    KT_EXPECT(tdev && edu);
    if (!tdev || !edu)
        return;
    // The test device: a memory BAR 0 and a port BAR 1, neither
    // prefetchable; edu: BAR 0 alone. Neither has a ROM here.
    KT_EXPECT(tdev->resource_files[0] && tdev->resource_files[1] && edu->resource_files[0]);
    KT_EXPECT_STREQ(tdev->resource_files[1]->attr.name, "resource1");
    KT_EXPECT_EQ(tdev->resource_files[1]->size, 256u);
    KT_EXPECT_EQ(edu->resource_files[0]->size, 0x100000u);
    for (int i = 2; i < PCI_STD_NUM_BARS; i++)
        KT_EXPECT(!tdev->resource_files[i]);
    KT_EXPECT(!edu->resource_files[1]);
    for (int i = 0; i < PCI_STD_NUM_BARS; i++)
        KT_EXPECT(!tdev->resource_wc_files[i] && !edu->resource_wc_files[i]);
    KT_EXPECT(!tdev->rom_file && !edu->rom_file);
    KT_EXPECT(root->legacy_io_file && root->legacy_mem_file);
    KT_EXPECT_EQ(root->legacy_io_file->size, 0xffffu);
    KT_EXPECT_EQ(root->legacy_mem_file->size, 0x100000u);
    KT_EXPECT(device_is_registered(&root->dev));
}

// Counts the file layer has not cut already: past the BAR's end, and a
// width other than 1, 2 or 4.
KTEST_MANUAL(pci_files, port_accesses_stay_inside_the_bar)
{
    pci_bus *root = pci_find_bus(0, 0);
    pci_dev *tdev = root ? pci_get_slot(root, TESTDEV) : nullptr;
    bin_attribute *attr = tdev ? tdev->resource_files[1] : nullptr;
    KT_EXPECT(attr && attr->read && attr->write);
    if (!attr)
        return;
    kobject *kobj = &tdev->dev.kobj;
    char buf[8] = {};
    KT_EXPECT_EQ(attr->read(nullptr, kobj, attr, buf, 255, 2), -EINVAL);
    KT_EXPECT_EQ(attr->write(nullptr, kobj, attr, buf, 253, 4), -EINVAL);
    KT_EXPECT_EQ(attr->read(nullptr, kobj, attr, buf, 256, 1), 0);
    KT_EXPECT_EQ(attr->read(nullptr, kobj, attr, buf, 0, 3), -EINVAL);
    KT_EXPECT_EQ(attr->read(nullptr, kobj, attr, buf, 0, 8), -EINVAL);
    KT_EXPECT_EQ(attr->read(nullptr, kobj, attr, buf, 255, 1), 1);
}

// A memory BAR claimed exclusively is not mapped, and a region must fit the
// BAR's pages; both are refused before anything is mapped.
KTEST_MANUAL(pci_files, mappings_of_claimed_or_oversized_ranges_are_refused)
{
    pci_bus *root = pci_find_bus(0, 0);
    pci_dev *tdev = root ? pci_get_slot(root, TESTDEV) : nullptr;
    bin_attribute *attr = tdev ? tdev->resource_files[0] : nullptr;
    KT_EXPECT(attr && attr->mmap);
    if (!attr)
        return;
    kobject *kobj = &tdev->dev.kobj;
    vm_area_struct vma{};
    vma.vm_start = 0x10000000;
    vma.vm_end = 0x10002000;
    KT_EXPECT_EQ(attr->mmap(nullptr, kobj, attr, &vma), -EINVAL); // two pages of one
    vma.vm_end = 0x10001000;
    vma.vm_pgoff = 1;
    KT_EXPECT_EQ(attr->mmap(nullptr, kobj, attr, &vma), -EINVAL); // past it
    vma.vm_pgoff = 0;
    const resource_node *bar = &tdev->resource[0];
    resource_node *claim = __request_region(&iomem_resource, bar->start, resource_size(bar), "kt-excl",
                                            IORESOURCE_EXCLUSIVE);
    KT_EXPECT(claim != nullptr);
    if (!claim)
        return;
    int strict = iomem_strict_checks;
    iomem_strict_checks = 1;
    KT_EXPECT_EQ(attr->mmap(nullptr, kobj, attr, &vma), -EINVAL);
    iomem_strict_checks = strict;
    __release_region(&iomem_resource, bar->start, resource_size(bar));
}

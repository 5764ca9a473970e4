// "ktpci": binds edu and pci-testdev by table and anything else through
// "new_id" or an override.
#include "ktest_pci_driver.h"
#include <morvu/errno.h>
#include <morvu/device.h>

namespace ktest {

namespace {

// The empty last entry ends the table.
const pci_device_id ktpci_ids[] = {
    {PCI_DEVICE(0x1234, 0x11e8)},
    {PCI_DEVICE(0x1b36, 0x0005)},
    {},
};

// Bit i stands for BAR i: with only BARs 0 and 2 populated the mask is 1 | 4 = 5.
int bar_mask(const pci_dev *dev)
{
    int mask = 0;
    for (int i = 0; i < PCI_STD_NUM_BARS; i++)
        if (pci_resource_len(dev, i) && (dev->resource[i].flags & (IORESOURCE_IO | IORESOURCE_MEM)))
            mask |= 1 << i;
    return mask;
}

int ktpci_probe(pci_dev *dev, const pci_device_id *)
{
    ktpci_binding *b = nullptr;
    // The slot is picked before the device is touched, so a ninth function gets -ENOSPC with
    // nothing to undo.
    for (auto &slot : ktpci.bound)
        if (!slot.dev) {
            b = &slot;
            break;
        }
    if (!b)
        return -ENOSPC;
    int bars = bar_mask(dev);
    int err = pci_enable_device(dev);
    if (err)
        return err;
    err = pci_request_selected_regions(dev, bars, "ktpci");
    if (err) {
        pci_disable_device(dev);
        return err;
    }
    pci_set_master(dev);
    b->bar0 = (bars & 1) ? pci_iomap(dev, 0, 0) : nullptr;
    // A non-null dev marks the slot taken; set after the last error return, it leaves the slot
    // free when probe fails.
    b->dev = dev;
    b->bars = bars;
    ktpci.probes++;
    return 0;
}

void ktpci_remove(pci_dev *dev)
{
    ktpci_binding *b = ktpci_binding_of(dev);
    if (!b)
        return;
    if (b->bar0)
        pci_iounmap(dev, b->bar0);
    // The mask saved by probe releases exactly the regions it claimed.
    pci_release_selected_regions(dev, b->bars);
    pci_disable_device(dev);
    *b = {};
    ktpci.removes++;
}

} // namespace

pci_driver ktpci_driver = {.name = "ktpci", .id_table = ktpci_ids, .probe = ktpci_probe, .remove = ktpci_remove};
ktpci_counts ktpci;

ktpci_binding *ktpci_binding_of(const pci_dev *dev)
{
    // Free slots hold a null dev, so a null argument would match one.
    for (auto &slot : ktpci.bound)
        if (slot.dev == dev)
            return &slot;
    return nullptr;
}

} // namespace ktest

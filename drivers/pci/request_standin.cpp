// Stand-in for the PCI core's region claims: a BAR's range claimed busy in
// the port or memory tree under the driver's name.
#include <morvu/pci.h>
#include <morvu/errno.h>
#include <morvu/printk.h>

namespace {

// Whatever lacks the port flag falls to the memory tree, so both callers first check that the BAR
// has one of the two types.
resource_node *tree_of(const resource_node *r)
{
    return (r->flags & IORESOURCE_IO) ? &ioport_resource : &iomem_resource;
}

} // namespace

// A BAR of zero length or of neither type reports success with nothing claimed. pci_release_region
// makes the same two tests, so a claim and its release stay paired even for such a BAR.
int pci_request_region(pci_dev *dev, int bar, const char *name)
{
    const resource_node *r = &dev->resource[bar];
    if (!pci_resource_len(dev, bar))
        return 0;
    if (!(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
        return 0;
    if (!__request_region(tree_of(r), r->start, pci_resource_len(dev, bar), name, 0)) {
        pr_warn("pci %s: BAR %d: can't reserve %pR\n", pci_name(dev), bar, r);
        return -EBUSY;
    }
    return 0;
}

void pci_release_region(pci_dev *dev, int bar)
{
    const resource_node *r = &dev->resource[bar];
    if (!pci_resource_len(dev, bar) || !(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
        return;
    __release_region(tree_of(r), r->start, pci_resource_len(dev, bar));
}

int pci_request_selected_regions(pci_dev *dev, int bars, const char *name)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        if (!(bars & (1 << i)) || !pci_request_region(dev, i, name))
            continue;
        // The BAR at i failed and holds no claim, so the decrement comes first. With bars 0x0d and
        // a failure at BAR 3, BARs 2 and 0 are released and BAR 1 is passed over.
        while (--i >= 0)
            if (bars & (1 << i))
                pci_release_region(dev, i);
        return -EBUSY;
    }
    return 0;
}

void pci_release_selected_regions(pci_dev *dev, int bars)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++)
        if (bars & (1 << i))
            pci_release_region(dev, i);
}

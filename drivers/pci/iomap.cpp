// Mappings of a PCI function's BARs, plain and managed: the managed table
// holds one mapping per standard BAR and is undone when the driver unbinds.
#include <morvu/pci.h>
#include <morvu/devres.h>
#include <morvu/ioremap.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <asm/io.h>
#include <asm/pci-bridge.h>

namespace {

// Works out the part of a BAR to map; a maxlen of 0 means up to its end. For a BAR at
// 0x80000000-0x80000fff, offset 0x100 gives start 0x80000100 and length 0xf00, and a maxlen of
// 0x200 cuts that to 0x200.
bool bar_span(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen, resource_size_t *start,
              resource_size_t *len, unsigned long *flags)
{
    if (bar < 0 || bar >= PCI_NUM_RESOURCES)
        return false;
    const resource_node *r = &dev->resource[bar];
    *start = r->start;
    *len = r->start || r->end ? r->end - r->start + 1 : 0;
    *flags = r->flags;
    // An unset BAR or one starting at 0 is refused. Checking the offset here also keeps the
    // unsigned subtraction below from wrapping.
    if (!*len || !*start || offset >= *len)
        return false;
    *len -= offset;
    *start += offset;
    if (maxlen && maxlen < *len)
        *len = maxlen;
    return true;
}

} // namespace

void *pci_iomap_range(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen)
{
    resource_size_t start, len;
    unsigned long flags;
    if (!bar_span(dev, bar, offset, maxlen, &start, &len, &flags))
        return nullptr;
    if (flags & IORESOURCE_IO)
        return ioport_map(start, (unsigned int)len);
    if (flags & IORESOURCE_MEM)
        return ioremap(start, len);
    return nullptr;
}

void *pci_iomap(pci_dev *dev, int bar, unsigned long maxlen) { return pci_iomap_range(dev, bar, 0, maxlen); }

// Port space has no write-combining mapping, so an I/O BAR yields null here instead of falling
// back to a plain one.
void *pci_iomap_wc_range(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen)
{
    resource_size_t start, len;
    unsigned long flags;
    if (!bar_span(dev, bar, offset, maxlen, &start, &len, &flags) || (flags & IORESOURCE_IO))
        return nullptr;
    if (flags & IORESOURCE_MEM)
        return ioremap_wc(start, len);
    return nullptr;
}

void *pci_iomap_wc(pci_dev *dev, int bar, unsigned long maxlen) { return pci_iomap_wc_range(dev, bar, 0, maxlen); }

// Port mappings live inside a bridge's I/O window and are never undone.
void pci_iounmap(pci_dev *, void *addr)
{
    if (pci_vaddr_is_io(addr))
        return;
    iounmap(addr);
}

namespace {

struct pcim_iomap_devres {
    void *table[PCI_STD_NUM_BARS];
};

void pcim_iomap_release(device *gendev, void *res)
{
    pci_dev *dev = to_pci_dev(gendev);
    auto *dr = static_cast<pcim_iomap_devres *>(res);
    for (void *&addr : dr->table)
        if (addr)
            pci_iounmap(dev, addr);
}

} // namespace

// Returns the device's table, making it on first use; null means out of memory. The release
// function doubles as the lookup key, so a device has one such table.
void **pcim_iomap_table(pci_dev *dev)
{
    auto *dr = static_cast<pcim_iomap_devres *>(devres_find(&dev->dev, pcim_iomap_release, nullptr, nullptr));
    if (dr)
        return dr->table;
    auto *fresh = static_cast<pcim_iomap_devres *>(devres_alloc(pcim_iomap_release, sizeof(pcim_iomap_devres),
                                                                 GFP_KERNEL));
    if (!fresh)
        return nullptr;
    // devres_get hands back a table already attached, if there is one, and frees the fresh one.
    // Only its result may be used from here on.
    dr = static_cast<pcim_iomap_devres *>(devres_get(&dev->dev, fresh, nullptr, nullptr));
    return dr->table;
}

void *pcim_iomap(pci_dev *dev, int bar, unsigned long maxlen)
{
    BUG_ON(bar < 0 || bar >= PCI_STD_NUM_BARS);
    void **tbl = pcim_iomap_table(dev);
    if (!tbl || tbl[bar]) // one mapping per BAR
        return nullptr;
    // A failed mapping stores null, which leaves the slot free for another try.
    tbl[bar] = pci_iomap(dev, bar, maxlen);
    return tbl[bar];
}

void pcim_iounmap(pci_dev *dev, void *addr)
{
    pci_iounmap(dev, addr);
    void **tbl = pcim_iomap_table(dev);
    BUG_ON(!tbl);
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        if (tbl[i] == addr) {
            tbl[i] = nullptr;
            return;
        }
    }
    WARN_ON(1);
}

// Requests and maps each BAR in mask, all or nothing. Bits beyond the standard BARs must not be
// set for a present resource, as pcim_iomap stops on them with BUG_ON.
int pcim_iomap_regions(pci_dev *dev, int mask, const char *name)
{
    if (!pcim_iomap_table(dev))
        return -ENOMEM;
    int i, rc = 0;
    for (i = 0; i < PCI_NUM_RESOURCES; i++) {
        if (!(mask & (1 << i)))
            continue;
        // rc is loaded with the error for the next step before that step runs, so each break
        // leaves with the right code.
        rc = -EINVAL;
        if (!pci_resource_len(dev, i))
            break;
        rc = pci_request_region(dev, i, name);
        if (rc)
            break;
        rc = -ENOMEM;
        if (!pcim_iomap(dev, i, 0)) {
            // This BAR was requested but not mapped, and the undo loop starts below it, so its
            // region is released here.
            pci_release_region(dev, i);
            break;
        }
        rc = 0;
    }
    if (!rc)
        return 0;
    // Undo the BARs done before the failure, highest first.
    while (--i >= 0) {
        if (!(mask & (1 << i)))
            continue;
        pcim_iounmap(dev, pcim_iomap_table(dev)[i]);
        pci_release_region(dev, i);
    }
    return rc;
}

int pcim_iomap_regions_request_all(pci_dev *dev, int mask, const char *name)
{
    // The BARs to reserve without mapping: with six BARs and mask 0x05 this is 0x3a, that is BARs
    // 1, 3, 4 and 5.
    int request_mask = ((1 << PCI_STD_NUM_BARS) - 1) & ~mask;
    int rc = pci_request_selected_regions(dev, request_mask, name);
    if (rc)
        return rc;
    rc = pcim_iomap_regions(dev, mask, name);
    if (rc)
        pci_release_selected_regions(dev, request_mask);
    return rc;
}

void pcim_iounmap_regions(pci_dev *dev, int mask)
{
    void **tbl = pcim_iomap_table(dev);
    if (!tbl)
        return;
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        // A BAR without a mapping in the table is skipped, and its region is not released either.
        if (!(mask & (1 << i)) || !tbl[i])
            continue;
        pcim_iounmap(dev, tbl[i]);
        pci_release_region(dev, i);
    }
}

// One resource at a time: writing a BAR, and placing an unset resource
// inside a window of its bus.
#include <morvu/pci.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <asm/pci-bridge.h>

#define PCIBIOS_MIN_IO 0x1000
#define PCIBIOS_MIN_MEM 0x10000000

void pci_write_resource(pci_dev *dev, int resno)
{
    resource_node *r = &dev->resource[resno];
    if (resno < 0 || resno > PCI_ROM_RESOURCE || dev->is_virtfn || !r->flags ||
        (r->flags & (IORESOURCE_UNSET | IORESOURCE_PCI_FIXED)))
        return;
    pci_bus_region region;
    pcibios_resource_to_bus(dev->bus, &region, r);
    u32 value = (u32)region.start, mask;
    int reg;
    if (r->flags & IORESOURCE_IO) {
        value |= r->flags & 0x3;
        mask = 0xfffffffcu;
    } else if (resno == PCI_ROM_RESOURCE) {
        mask = 0xfffff800u;
    } else {
        value |= r->flags & 0xf;
        mask = 0xfffffff0u;
    }
    if (resno < PCI_ROM_RESOURCE) {
        reg = PCI_BASE_ADDRESS_0 + 4 * resno;
    } else {
        // A disabled ROM BAR is left alone.
        if (!(r->flags & PCI_ROM_ADDRESS_ENABLE))
            return;
        value |= PCI_ROM_ADDRESS_ENABLE;
        reg = dev->rom_bar_offset;
    }
    bool is64 = r->flags & IORESOURCE_MEM_64;
    u16 cmd = 0;
    bool quiet = false;
    if (is64 && !pci_read_config_word(dev, PCI_COMMAND, &cmd) && (cmd & PCI_COMMAND_MEMORY)) {
        // The two halves must not decode a mixed address in between.
        quiet = true;
        (void)pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MEMORY);
    }
    u32 check = 0;
    (void)pci_write_config_dword(dev, reg, value);
    (void)pci_read_config_dword(dev, reg, &check);
    if ((check ^ value) & mask)
        pr_err("pci %s: BAR %d: error updating (%#08x != %#08x)\n", pci_name(dev), resno, value, check);
    if (is64) {
        (void)pci_write_config_dword(dev, reg + 4, 0);
        (void)pci_read_config_dword(dev, reg + 4, &check);
        if (check)
            pr_err("pci %s: BAR %d: error updating (high %#08x != %#08x)\n", pci_name(dev), resno, 0u, check);
    }
    if (quiet)
        (void)pci_write_config_word(dev, PCI_COMMAND, cmd);
}

resource_size_t pci_resource_alignment(const pci_dev *dev, const resource_node *res)
{
    if (dev->class_ >> 8 == PCI_CLASS_BRIDGE_CARDBUS) {
        if (res->flags & IORESOURCE_IO)
            return 256;
        if (res->flags & IORESOURCE_MEM)
            return 64 << 20;
        return 0;
    }
    return resource_align_of(res);
}

// The bus's windows in order: a bridge's own four, then what it forwards
// besides (subtractive decode); the host's windows for a root bus.
resource_node *pci_bus_window(pci_bus *bus, int n)
{
    if (!bus->self) {
        resource_entry_rec *win;
        list_for_each_entry(win, &pci_find_host_bridge(bus)->windows, node) {
            if (!(win->res->flags & IORESOURCE_BUS) && n-- == 0)
                return win->res;
        }
        return nullptr;
    }
    if (n < 4)
        return bus->bus_resource[n];
    n -= 4;
    resource_entry_rec *e;
    list_for_each_entry(e, &bus->resources, node) {
        if (n-- == 0)
            return e->res;
    }
    return nullptr;
}

namespace {

int bus_alloc(pci_bus *bus, resource_node *res, resource_size_t size, resource_size_t align, resource_size_t min,
              unsigned long type_mask, pci_dev *dev)
{
    type_mask |= IORESOURCE_TYPE_BITS;
    for (int n = 0; n < pci_bus_window_max; n++) {
        resource_node *r = pci_bus_window(bus, n);
        if (!r) {
            if (n < 4 && bus->self)
                continue;
            break;
        }
        if (!r->flags || ((r->flags ^ res->flags) & type_mask))
            continue;
        if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
            continue;
        if ((r->flags & IORESOURCE_DISABLED) || (!r->parent && bus->self))
            continue; // a bridge window not placed yet holds nothing
        if (!allocate_resource(r, res, size, max(min, r->start), r->end, align, pcibios_align_resource, dev))
            return 0;
    }
    return -ENOMEM;
}

int alloc_bar_addr(pci_dev *dev, resource_node *res, resource_size_t size, resource_size_t align)
{
    resource_size_t min = (res->flags & IORESOURCE_IO) ? PCIBIOS_MIN_IO : PCIBIOS_MIN_MEM;
    bool pref = res->flags & IORESOURCE_PREFETCH, is64 = res->flags & IORESOURCE_MEM_64;
    for (pci_bus *bus = dev->bus; bus; bus = bus->parent) {
        if (!bus_alloc(bus, res, size, align, min, IORESOURCE_PREFETCH | IORESOURCE_MEM_64, dev))
            return 0;
        if (pref && is64 && !bus_alloc(bus, res, size, align, min, IORESOURCE_PREFETCH, dev))
            return 0;
        if ((pref || is64) && !bus_alloc(bus, res, size, align, min, 0, dev))
            return 0;
        // Only a subtractive-decode bridge lets its parent's windows answer.
        if (!bus->self || !bus->self->transparent)
            break;
    }
    return -ENOMEM;
}

} // namespace

int pci_assign_resource(pci_dev *dev, int resno)
{
    resource_node *r = &dev->resource[resno];
    if (r->flags & IORESOURCE_PCI_FIXED)
        return 0;
    r->flags |= IORESOURCE_UNSET;
    resource_size_t align = pci_resource_alignment(dev, r);
    if (!align) {
        pr_info("pci %s: BAR %d: can't assign %pR (bogus alignment)\n", pci_name(dev), resno, r);
        return -EINVAL;
    }
    resource_size_t size = resource_size(r);
    // The allocator moves the range; the record keeps its size meanwhile.
    r->start = 0;
    r->end = size - 1;
    if (alloc_bar_addr(dev, r, size, align)) {
        pr_info("pci %s: BAR %d: no space for %pR\n", pci_name(dev), resno, r);
        pr_info("pci %s: BAR %d: failed to assign %pR\n", pci_name(dev), resno, r);
        return -ENOMEM;
    }
    r->flags &= ~(IORESOURCE_UNSET | IORESOURCE_STARTALIGN);
    pr_info("pci %s: BAR %d: assigned %pR\n", pci_name(dev), resno, r);
    if (resno <= PCI_ROM_RESOURCE)
        pci_write_resource(dev, resno);
    return 0;
}

// Decoding for the resources in the mask (0-10; the ROM only while its
// decoder is on), each of which must be assigned and claimed.
int pci_enable_bar_decoders(pci_dev *dev, int mask)
{
    u16 cmd, old;
    if (pci_read_config_word(dev, PCI_COMMAND, &cmd))
        return -ENODEV;
    old = cmd;
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        if (!(mask & (1 << i)))
            continue;
        const resource_node *r = &dev->resource[i];
        if (!(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
            continue;
        if (i == PCI_ROM_RESOURCE && !(r->flags & IORESOURCE_ROM_ENABLE))
            continue;
        if (r->flags & IORESOURCE_UNSET) {
            pci_err(dev, "can't enable device: BAR %d %pR not assigned\n", i, r);
            return -EINVAL;
        }
        if (!r->parent) {
            pci_err(dev, "can't enable device: BAR %d %pR not claimed\n", i, r);
            return -EINVAL;
        }
        cmd |= (r->flags & IORESOURCE_IO) ? PCI_COMMAND_IO : PCI_COMMAND_MEMORY;
    }
    if (cmd != old) {
        pci_info(dev, "enabling device (%04x -> %04x)\n", old, cmd);
        (void)pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
    return 0;
}

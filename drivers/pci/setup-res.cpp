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
        // A disabled ROM BAR is left alone unless it decodes anyway.
        if (r->flags & IORESOURCE_ROM_ENABLE)
            value |= PCI_ROM_ADDRESS_ENABLE;
        else if (!dev->mark_rom_bar_overlap)
            return;
        reg = dev->rom_bar_offset;
    }
    bool is64 = r->flags & IORESOURCE_MEM_64;
    u16 cmd = 0;
    bool quiet = false;
    if (is64 && !dev->mark_mmio_always_on && !pci_read_config_word(dev, PCI_COMMAND, &cmd) &&
        (cmd & PCI_COMMAND_MEMORY)) {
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

namespace {

int alloc_bar_addr(pci_dev *dev, resource_node *res, resource_size_t size, resource_size_t align)
{
    resource_size_t min = (res->flags & IORESOURCE_IO) ? PCIBIOS_MIN_IO : PCIBIOS_MIN_MEM;
    bool pref = res->flags & IORESOURCE_PREFETCH, is64 = res->flags & IORESOURCE_MEM_64;
    for (pci_bus *bus = dev->bus; bus; bus = bus->parent) {
        if (!pci_bus_alloc_resource(bus, res, size, align, min, IORESOURCE_PREFETCH | IORESOURCE_MEM_64,
                                    pcibios_align_resource, dev))
            return 0;
        if (pref && is64 &&
            !pci_bus_alloc_resource(bus, res, size, align, min, IORESOURCE_PREFETCH, pcibios_align_resource, dev))
            return 0;
        if ((pref || is64) && !pci_bus_alloc_resource(bus, res, size, align, min, 0, pcibios_align_resource, dev))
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
        // No firmware address to fall back to on this platform.
        pr_info("pci %s: BAR %d: failed to assign %pR\n", pci_name(dev), resno, r);
        return -ENOMEM;
    }
    r->flags &= ~(IORESOURCE_UNSET | IORESOURCE_STARTALIGN);
    pr_info("pci %s: BAR %d: assigned %pR\n", pci_name(dev), resno, r);
    if (resno <= PCI_ROM_RESOURCE)
        pci_write_resource(dev, resno);
    return 0;
}

int pci_claim_resource(pci_dev *dev, int resno)
{
    resource_node *res = &dev->resource[resno];
    if (res->flags & IORESOURCE_UNSET) {
        pci_info(dev, "can't claim BAR %d %pR: no address assigned\n", resno, res);
        return -EINVAL;
    }
    if (resno == PCI_ROM_RESOURCE && (res->flags & IORESOURCE_ROM_SHADOW))
        return 0; // a copy in RAM, not decoded by the device
    resource_node *root = pci_find_parent_resource(dev, res);
    if (!root) {
        pci_info(dev, "can't claim BAR %d %pR: no compatible bridge window\n", resno, res);
        res->flags |= IORESOURCE_UNSET;
        return -EINVAL;
    }
    resource_node *conflict = resource_request_or_conflict(root, res);
    if (conflict) {
        pci_info(dev, "can't claim BAR %d %pR: address conflict with %s %pR\n", resno, res,
                 conflict->name ? conflict->name : "?", conflict);
        res->flags |= IORESOURCE_UNSET;
        return -EBUSY;
    }
    return 0;
}

void pci_release_resource(pci_dev *dev, int resno)
{
    resource_node *res = &dev->resource[resno];
    pci_info(dev, "BAR %d: releasing %pR\n", resno, res);
    if (!res->parent)
        return;
    (void)release_resource(res);
    res->end = resource_size(res) - 1;
    res->start = 0;
    res->flags |= IORESOURCE_UNSET;
}

int pci_reassign_bar(pci_dev *dev, int resno, resource_size_t add_size, resource_size_t min_align)
{
    resource_node *res = &dev->resource[resno];
    if (res->flags & IORESOURCE_PCI_FIXED)
        return 0;
    unsigned long flags = res->flags;
    res->flags |= IORESOURCE_UNSET;
    if (!res->parent) {
        pci_info(dev, "BAR %d: can't reassign an unassigned resource %pR\n", resno, res);
        return -EINVAL;
    }
    resource_size_t new_size = resource_size(res) + add_size;
    // The old range stays held until the new one is found.
    resource_node old = *res;
    resource_node *parent = res->parent;
    (void)release_resource(res);
    res->start = 0;
    res->end = new_size - 1;
    int err = alloc_bar_addr(dev, res, new_size, min_align);
    if (err) {
        res->start = old.start;
        res->end = old.end;
        res->flags = flags;
        (void)request_resource(parent, res);
        pci_info(dev, "BAR %d: %pR (failed to expand by %#llx)\n", resno, res, (u64)add_size);
        return err;
    }
    res->flags &= ~(IORESOURCE_UNSET | IORESOURCE_STARTALIGN);
    pci_info(dev, "BAR %d: reassigned %pR (expanded by %#llx)\n", resno, res, (u64)add_size);
    if (resno <= PCI_ROM_RESOURCE)
        pci_write_resource(dev, resno);
    return 0;
}

namespace {

void resize_end(resource_node *res, int size)
{
    res->end = size >= 12 ? 0 : res->start + ((resource_size_t)1 << (size + 20)) - 1;
}

} // namespace

int pci_resize_resource(pci_dev *dev, int resno, int size)
{
    resource_node *res = &dev->resource[resno];
    if (pci_find_host_bridge(dev->bus)->mark_preserve_config)
        return -ENOTSUPP;
    u16 cmd = 0;
    (void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (!(res->flags & IORESOURCE_UNSET) || (cmd & PCI_COMMAND_MEMORY))
        return -EBUSY;
    int old = pci_rebar_size_get(dev, resno);
    if (old < 0)
        return -ENOTSUPP;
    u32 sizes = pci_rebar_sizes_get(dev, resno);
    if (size < 0 || size > 27 || !(sizes & (1u << size)))
        return -EINVAL;
    (void)pci_rebar_size_set(dev, resno, size);
    resize_end(res, size);
    pci_dev *up = pci_upstream_bridge(dev);
    if (up) {
        int err = pci_reassign_bridge_windows(up, res->flags & 0x00102300);
        if (err) {
            (void)pci_rebar_size_set(dev, resno, old);
            resize_end(res, old);
            return err;
        }
    }
    return 0;
}

void pci_close_bridge_windows(pci_dev *bridge)
{
    (void)pci_write_config_dword(bridge, PCI_MEMORY_BASE, 0x0000fff0);
    (void)pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
    (void)pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0x0000fff0);
    (void)pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0xffffffff);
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

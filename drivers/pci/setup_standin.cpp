// Stand-in for the PCI core's resource handling: bus/CPU address
// translation through the host's windows, claiming, turning decoders on
// and adding devices.
#include <morvu/pci.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <asm/pci-bridge.h>

namespace {

// The offset of the host window of the resource's type whose CPU range
// (or, with bus_side, bus range) holds [start, end]; 0 when none does.
resource_size_t window_offset(pci_bus *bus, unsigned long type, u64 start, u64 end, bool bus_side)
{
    resource_entry_rec *win;
    list_for_each_entry(win, &pci_find_host_bridge(bus)->windows, node) {
        if ((win->res->flags & IORESOURCE_TYPE_BITS) != (type & IORESOURCE_TYPE_BITS))
            continue;
        u64 shift = bus_side ? win->offset : 0;
        if (start >= (u64)win->res->start - shift && end <= (u64)win->res->end - shift)
            return win->offset;
    }
    return 0;
}

} // namespace

// Bus address = CPU address - the offset of the host window of that type
// holding it.
void pcibios_resource_to_bus(pci_bus *bus, pci_bus_region *region, const resource_node *res)
{
    resource_size_t offset = window_offset(bus, res->flags, res->start, res->end, false);
    region->start = (u64)res->start - offset;
    region->end = (u64)res->end - offset;
}

void pcibios_bus_to_resource(pci_bus *bus, resource_node *res, const pci_bus_region *region)
{
    resource_size_t offset = window_offset(bus, res->flags, region->start, region->end, true);
    res->start = (resource_size_t)(region->start + offset);
    res->end = (resource_size_t)(region->end + offset);
}

namespace {

// Windows of a bus: a bridge's own four, or the host's for a root bus.
template <typename F> resource_node *windows_find(pci_bus *bus, F fits)
{
    if (bus->self) {
        for (int i = 0; i < 4; i++) {
            resource_node *r = bus->bus_resource[i];
            if (r && r->flags && fits(r))
                return r;
        }
        return nullptr;
    }
    resource_entry_rec *win;
    list_for_each_entry(win, &pci_find_host_bridge(bus)->windows, node) {
        if (fits(win->res))
            return win->res;
    }
    return nullptr;
}

bool type_fits(const resource_node *win, const resource_node *res)
{
    unsigned long type = res->flags & (IORESOURCE_IO | IORESOURCE_MEM);
    if (!(win->flags & type) || (win->flags & IORESOURCE_DISABLED))
        return false;
    // Prefetchable windows take only prefetchable resources.
    return !(win->flags & IORESOURCE_PREFETCH) || (res->flags & IORESOURCE_PREFETCH);
}

} // namespace

resource_node *pci_find_parent_resource(const pci_dev *dev, resource_node *res)
{
    return windows_find(dev->bus, [res](const resource_node *win) {
        return type_fits(win, res) && res->start >= win->start && res->end <= win->end;
    });
}

int pci_claim_resource(pci_dev *dev, int resno)
{
    resource_node *res = &dev->resource[resno];
    if (res->flags & IORESOURCE_UNSET) {
        pr_info("pci %s: can't claim BAR %d %pR: no address assigned\n", pci_name(dev), resno, res);
        return -EINVAL;
    }
    resource_node *root = pci_find_parent_resource(dev, res);
    if (!root) {
        pr_info("pci %s: can't claim BAR %d %pR: no compatible bridge window\n", pci_name(dev), resno, res);
        res->flags |= IORESOURCE_UNSET;
        return -EINVAL;
    }
    resource_node *conflict = resource_request_or_conflict(root, res);
    if (conflict) {
        pr_info("pci %s: can't claim BAR %d %pR: address conflict with %s %pR\n", pci_name(dev), resno, res,
                conflict->name ? conflict->name : "?", conflict);
        return -EBUSY;
    }
    return 0;
}

int pci_claim_bridge_window(pci_dev *bridge, int i)
{
    if (i < PCI_BRIDGE_RESOURCES || i >= PCI_NUM_RESOURCES)
        return -EINVAL;
    if (!pci_claim_resource(bridge, i))
        return 0;
    return -EINVAL;
}

void pci_bus_add_devices(pci_bus *bus)
{
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (dev->added)
            continue;
        pcibios_device_added_setup(dev);
        pci_fixup_device(pci_fixup_final, dev);
        (void)proc_pci_add_device(dev); // refused until /proc/bus/pci exists
        dev->added = 1;
    }
    pci_bus *child;
    list_for_each_entry(child, &bus->children, node)
        pci_bus_add_devices(child);
}

// PCI functions described by the device tree: resource flags from the
// space code of a device-tree PCI address, functions and bridges created
// from nodes instead of configuration space, and the map between kernel and
// device-tree bus numbers.
#include <asm/pci-bridge.h>
#include <morvu/ioport.h>
#include <morvu/pci.h>
#include <morvu/sprintf.h>
#include <morvu/of.h>
#include <morvu/slab.h>
#include <morvu/memblock.h>
#include <morvu/string.h>
#include <morvu/byteorder.h>
#include <morvu/printk.h>
#include <morvu/panic.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>

// Builds PCI devices and buses from device-tree nodes. The bus scan creates a function for each
// child node not yet known, then hands bridges without a subordinate bus to of_scan_pci_bridge,
// which may scan the new bus in turn, so the two recurse down the tree. Address words go through
// of_pci_flags_parse, whose zero result makes its callers skip an entry. The bus map is indexed by
// kernel bus number and holds the tree's number; it can be filled only after the buses exist, and
// pci_device_from_OF_node searches it backwards.
#define OF_PCI_ALIASED 0x20000000u
#define OF_PCI_PREFETCH 0x40000000u

// The small constants added beside the resource type follow a BAR's own type bits. 0x42000010 has
// space code 2 and the prefetch bit, so it gives IORESOURCE_MEM, IORESOURCE_PREFETCH, 0x8 and
// IORESOURCE_SIZEALIGN. Space code 0, configuration space, gives 0.
unsigned long of_pci_flags_parse(u32 phys_hi, int bridge)
{
    unsigned long flags;
    switch ((phys_hi >> 24) & 0x3) {
    case 1:
        return IORESOURCE_IO | 0x1 | IORESOURCE_SIZEALIGN;
    case 2:
        flags = IORESOURCE_MEM;
        break;
    case 3:
        flags = IORESOURCE_MEM | IORESOURCE_MEM_64 | 0x4;
        break;
    default:
        return 0;
    }
    if (phys_hi & OF_PCI_ALIASED)
        flags |= 0x2;
    if (phys_hi & OF_PCI_PREFETCH)
        flags |= IORESOURCE_PREFETCH | 0x8;
    flags |= IORESOURCE_SIZEALIGN;
    // In a device's entry the low byte is the register, and 0x30 is the expansion ROM. A bridge
    // range names no register there, hence the bridge argument.
    if (!bridge && (phys_hi & 0xff) == 0x30)
        flags |= IORESOURCE_READONLY;
    return flags;
}

namespace {

u32 prop_u32(of_node *np, const char *name, u32 dflt)
{
    int len = 0;
    const void *p = of_get_property(np, name, &len);
    if (!p || len < 4)
        return dflt;
    return get_unaligned_be32(p);
}

void resources_from_addresses(of_node *node, pci_dev *dev)
{
    int len = 0;
    const u8 *addrs = static_cast<const u8 *>(of_get_property(node, "assigned-addresses", &len));
    unsigned long extra = 0;
    // Without assigned addresses, "reg" still gives the type and size of each BAR, so resources
    // are built from it but marked IORESOURCE_UNSET. Its configuration-space entry parses to zero
    // flags and is skipped below.
    if (!addrs || len <= 0) {
        addrs = static_cast<const u8 *>(of_get_property(node, "reg", &len));
        extra = IORESOURCE_UNSET;
        if (!addrs)
            return;
    }
    for (; len >= 20; len -= 20, addrs += 20) {
        u32 hi = get_unaligned_be32(addrs);
        u32 lo = get_unaligned_be32(addrs + 8);
        u32 size = get_unaligned_be32(addrs + 16);
        unsigned long flags = of_pci_flags_parse(hi, 0);
        // Resources are 32-bit: an entry running past 4 GB cannot be one.
        if (!flags || !size || (u64)lo + size - 1 > 0xffffffffull)
            continue;
        u32 reg = hi & 0xff;
        resource_node *res;
        if (reg >= PCI_BASE_ADDRESS_0 && reg <= 0x24) {
            // BAR registers are 4 bytes apart: 0x18 gives (0x18 - 0x10) >> 2 = 2.
            res = &dev->resource[(reg - PCI_BASE_ADDRESS_0) >> 2];
        } else if (reg == dev->rom_bar_offset) {
            res = &dev->resource[PCI_ROM_RESOURCE];
            flags |= IORESOURCE_READONLY;
        } else {
            pr_err("PCI: bad cfg reg num 0x%x\n", reg);
            continue;
        }
        res->flags = flags | extra;
        res->name = pci_name(dev);
        pci_bus_region region = {lo, (u64)lo + size - 1};
        pcibios_bus_to_resource(dev->bus, res, &region);
    }
}

} // namespace

pci_dev *of_create_pci_dev(of_node *node, pci_bus *bus, int devfn)
{
    pci_dev *dev = pci_alloc_dev(bus);
    if (!dev)
        return nullptr;
    dev->dev.of_node = node;
    dev->devfn = devfn;
    pcie_port_type_setup(dev);
    dev->vendor = (u16)prop_u32(node, "vendor-id", 0xffff);
    dev->device = (u16)prop_u32(node, "device-id", 0xffff);
    dev->subsystem_vendor = (u16)prop_u32(node, "subsystem-vendor-id", 0);
    dev->subsystem_device = (u16)prop_u32(node, "subsystem-id", 0);
    dev->cfg_space_size = pci_cfg_size_probe(dev);
    snprintf(dev->name, sizeof(dev->name), "%04x:%02x:%02x.%d", pci_domain_nr(bus), bus->number, PCI_SLOT(devfn),
             PCI_FUNC(devfn));
    (void)dev_set_name(&dev->dev, "%s", dev->name);
    dev->class_ = prop_u32(node, "class-code", 0);
    dev->revision = (u8)prop_u32(node, "revision-id", 0);
    dev->power_state = PCI_UNKNOWN;
    dev->error_state = pci_channel_io_normal;
    dev->dma_mask = 0xffffffff;
    pci_fixup_device(pci_fixup_early, dev);
    const char *type = static_cast<const char *>(of_get_property(node, "device_type", nullptr));
    if (type && (!strcmp(type, "pci") || !strcmp(type, "pciex"))) {
        dev->header_type = PCI_HEADER_TYPE_BRIDGE;
        dev->rom_bar_offset = PCI_ROM_ADDRESS1;
        pcie_hotplug_bridge_check(dev);
    } else if (type && !strcmp(type, "cardbus")) {
        dev->header_type = PCI_HEADER_TYPE_CARDBUS;
    } else {
        dev->header_type = PCI_HEADER_TYPE_NORMAL;
        dev->rom_bar_offset = PCI_ROM_ADDRESS;
        dev->irq = 0;
    }
    // Has to follow the header-type branches, which set the rom_bar_offset that the ROM entry is
    // recognised by.
    resources_from_addresses(node, dev);
    pci_slot_link_device(dev);
    pci_dev_register_on_bus(dev);
    return dev;
}

void of_pci_bus_scan(of_node *node, pci_bus *bus, int rescan)
{
    of_node *child = nullptr;
    while ((child = of_get_next_available_child(node, child))) {
        int len = 0;
        const void *reg = of_get_property(child, "reg", &len);
        if (!reg || len < 20)
            continue;
        // Bits 8 to 15 of the first cell are the device and function: 0x00011800 gives 0x18, slot
        // 3 function 0.
        int devfn = (get_unaligned_be32(reg) >> 8) & 0xff;
        pci_dev *known = pci_get_slot(bus, devfn);
        // The lookup took a reference, which is dropped at once. A function already on the bus is
        // not created twice, so a rescan can use the same loop.
        if (known)
            pci_dev_put(known);
        else
            (void)of_create_pci_dev(child, bus, devfn);
    }
    if (!rescan)
        pcibios_bus_resources_fix(bus);
    pci_dev *dev;
    // Bridges wait until the functions of this bus exist and, on a first scan, its own windows are
    // fixed. One that already has a subordinate bus is passed over, so a rescan does not descend
    // into it.
    list_for_each_entry(dev, &bus->devices, bus_list) {
        u8 t = dev->header_type & 0x7f;
        if ((t == PCI_HEADER_TYPE_BRIDGE || t == PCI_HEADER_TYPE_CARDBUS) && !dev->subordinate)
            of_scan_pci_bridge(dev);
    }
}

void of_scan_bus(of_node *node, pci_bus *bus) { of_pci_bus_scan(node, bus, 0); }
void of_rescan_bus(of_node *node, pci_bus *bus) { of_pci_bus_scan(node, bus, 1); }

void of_scan_pci_bridge(pci_dev *dev)
{
    of_node *node = dev->dev.of_node;
    int len = 0;
    const void *range = of_get_property(node, "bus-range", &len);
    if (!range || len != 8) {
        pr_debug("Can't get bus-range for PCI-PCI bridge %pOF\n", node);
        return;
    }
    int rlen = 0;
    const u8 *ranges = static_cast<const u8 *>(of_get_property(node, "ranges", &rlen));
    if (!ranges) {
        pr_debug("Can't get ranges for PCI-PCI bridge %pOF\n", node);
        return;
    }
    int first = (int)get_unaligned_be32(range), last = (int)get_unaligned_be32(static_cast<const u8 *>(range) + 4);
    pci_bus *bus = pci_find_bus(pci_domain_nr(dev->bus), first);
    if (!bus)
        bus = pci_add_new_bus(dev->bus, dev, first);
    if (!bus) {
        pr_err("Failed to create pci bus for %pOF\n", node);
        return;
    }
    bus->primary = dev->bus->number;
    (void)pci_busn_insert(bus, first, last);
    bus->bridge_ctl = 0;
    for (int i = 0; i < 4; i++) {
        // The bus points at the bridge device's own window resources, so both see the same values.
        // They are cleared first because zero flags mark the I/O slot as free in the loop below.
        bus->bus_resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];
        *bus->bus_resource[i] = {};
    }
    int memno = 1;
    // An entry is eight cells, three of child address, three of parent address and two of size, so
    // the size sits at byte 24.
    for (; rlen >= 32; rlen -= 32, ranges += 32) {
        u32 hi = get_unaligned_be32(ranges);
        unsigned long flags = of_pci_flags_parse(hi, 1);
        u64 size = get_unaligned_be64(ranges + 24);
        u32 lo = get_unaligned_be32(ranges + 8);
        // Written as a subtraction so that a huge 64-bit size cannot wrap the sum. A range at
        // 0x80000000 of size 0x80000000 compares 0x7fffffff with 0x7fffffff and passes, ending at
        // 0xffffffff.
        if (!flags || !size || size - 1 > 0xffffffffull - lo)
            continue;
        resource_node *res;
        if (flags & IORESOURCE_IO) {
            res = bus->bus_resource[0];
            if (res->flags) {
                pr_err("PCI: ignoring extra I/O range for bridge %pOF\n", node);
                continue;
            }
        } else {
            // Slot 0 is the I/O window, and slots 1 to 3 take memory ranges in the order of the
            // tree; a fourth is dropped.
            if (memno > 3) {
                pr_err("PCI: too many memory ranges for bridge %pOF\n", node);
                continue;
            }
            res = bus->bus_resource[memno++];
        }
        res->flags = flags;
        res->name = pci_name(dev);
        pci_bus_region region = {lo, (u64)lo + size - 1};
        pcibios_bus_to_resource(dev->bus, res, &region);
    }
    snprintf(bus->name, sizeof(bus->name), "PCI Bus %04x:%02x", pci_domain_nr(bus), bus->number);
    pci_hose *hose = pci_bus_to_host(bus);
    // Mode 1 scans the device tree, mode 0, also the default without a hook, probes configuration
    // space, and any other value leaves the bus unscanned.
    int mode = hose->controller_ops.probe_mode ? hose->controller_ops.probe_mode(bus) : 0;
    if (mode == 1)
        of_pci_bus_scan(node, bus, 0);
    else if (mode == 0)
        (void)pci_scan_child_bus(bus);
}

// Null until built. It has pci_bus_count entries, so check a bus number against that before
// indexing; 0xff marks a bus that was not filled in.
constinit u8 *pci_to_OF_bus_map = nullptr;

void pci_of_bus_map_node(of_node *node, int bus)
{
    if (bus >= pci_bus_count)
        return;
    int len = 0;
    const void *range = of_get_property(node, "bus-range", &len);
    if (range && len >= 8) {
        pci_to_OF_bus_map[bus] = (u8)get_unaligned_be32(range);
    } else {
        pr_warn("Can't get bus-range for %pOF, assuming it starts at 0\n", node);
        pci_to_OF_bus_map[bus] = 0;
    }
    of_node *child = nullptr;
    while ((child = of_get_next_available_child(node, child))) {
        u32 cls = prop_u32(child, "class-code", 0);
        const void *reg = of_get_property(child, "reg", &len);
        if ((cls >> 8 != PCI_CLASS_BRIDGE_PCI && cls >> 8 != PCI_CLASS_BRIDGE_CARDBUS) || !reg || len < 4)
            continue;
        pci_bus *pbus = pci_find_bus(0, bus);
        // Byte 2 of the big-endian cell holds bits 8 to 15, the device and function. The reference
        // taken here keeps the bridge during the recursion and is dropped after it.
        pci_dev *dev = pbus ? pci_get_slot(pbus, static_cast<const u8 *>(reg)[2]) : nullptr;
        if (dev && dev->subordinate)
            pci_of_bus_map_node(child, dev->subordinate->number);
        pci_dev_put(dev);
    }
}

void pci_of_bus_map_build()
{
    kfree(pci_to_OF_bus_map);
    pci_to_OF_bus_map = static_cast<u8 *>(kmalloc(pci_bus_count ? pci_bus_count : 1, GFP_KERNEL));
    if (!pci_to_OF_bus_map) {
        pr_err("Can't allocate OF bus map !\n");
        return;
    }
    memset(pci_to_OF_bus_map, 0xff, pci_bus_count);
    pci_hose *hose;
    list_for_each_entry(hose, &pci_hose_list, list_node) {
        if (hose->node)
            pci_of_bus_map_node(hose->node, hose->first_busno);
    }
    // Copy no more than the property holds.
    int len = 0;
    of_node *root = of_find_node_by_path("/");
    // The property's own storage is overwritten in place, so it must have been added beforehand to
    // receive the map; without it, only the kernel's copy is filled.
    void *map = root ? const_cast<void *>(of_get_property(root, "pci-OF-bus-map", &len)) : nullptr;
    if (map && len > 0)
        memcpy(map, pci_to_OF_bus_map, min(len, pci_bus_count));
}

int pci_of_bus_map_prop_add()
{
    constexpr size_t size = sizeof(of_property) + 256;
    auto *prop = static_cast<of_property *>(memblock_alloc(size, 8));
    if (!prop)
        panic("%s: Failed to allocate %zu bytes\n", "pci_of_bus_map_prop_add", size);
    of_node *root = of_find_node_by_path("/");
    if (!root)
        return 0;
    prop->name = "pci-OF-bus-map";
    prop->length = 256;
    // The value lies directly behind the property in the same block, which is why size covers
    // both.
    prop->value = prop + 1;
    memset(prop->value, 0xff, 256);
    return of_property_add(root, prop);
}

int pci_device_from_OF_node(of_node *node, u8 *bus, u8 *devfn)
{
    if (!pci_hose_for_of_node(node))
        return -ENODEV;
    int len = 0;
    const void *reg = of_get_property(node, "reg", &len);
    if (!reg || len < 20)
        return -ENODEV;
    // For 0x00021800 the tree's bus is 2 and devfn is 0x18. Both outputs are written before the
    // search, so they count only when 0 is returned.
    u32 hi = get_unaligned_be32(reg);
    *bus = (u8)(hi >> 16);
    *devfn = (u8)(hi >> 8);
    // Without a map there is nothing to translate with, and the tree's bus number is returned as
    // it stands.
    if (!pci_to_OF_bus_map)
        return 0;
    pci_bus *root;
    list_for_each_entry(root, &pci_root_buses, node) {
        pci_dev *dev;
        list_for_each_entry(dev, &root->devices, bus_list) {
            if (dev->bus->number < pci_bus_count && pci_to_OF_bus_map[dev->bus->number] == *bus &&
                dev->devfn == *devfn) {
                *bus = dev->bus->number;
                return 0;
            }
        }
        pci_bus *child;
        list_for_each_entry(child, &root->children, node) {
            list_for_each_entry(dev, &child->devices, bus_list) {
                if (child->number < pci_bus_count && pci_to_OF_bus_map[child->number] == *bus &&
                    dev->devfn == *devfn) {
                    *bus = child->number;
                    return 0;
                }
            }
        }
    }
    return -ENODEV;
}

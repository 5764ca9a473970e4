// Stand-in for the PCI core's device probe: root buses, BAR sizing and the
// device records, until the core itself exists (the bus and bridge scan is
// in probe.cpp).
#include <morvu/pci.h>
#include <morvu/sprintf.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <asm/pci-bridge.h>
#include <morvu/init.h>
#include <morvu/rwsem.h>
#include "pci.h"

constinit unsigned int pci_flags = 0;
constinit LIST_HEAD(pci_root_buses);

void pci_add_resource_offset(list_head *resources, resource_node *res, resource_size_t offset)
{
    resource_entry_rec *entry = resource_list_create_entry(res, 0);
    if (!entry) {
        pr_err("PCI: can't add host bridge window %pR\n", res);
        return;
    }
    entry->offset = offset;
    list_add_tail(&entry->node, resources);
}

void pci_add_resource(list_head *resources, resource_node *res) { pci_add_resource_offset(resources, res, 0); }

void pci_free_resource_list(list_head *resources) { resource_list_free(resources); }

bool pci_is_root_bus(const pci_bus *bus) { return !bus->parent; }

pci_host_bridge *pci_find_host_bridge(pci_bus *bus)
{
    while (bus->parent)
        bus = bus->parent;
    return container_of(bus->bridge, pci_host_bridge, dev);
}

pci_bus *pci_create_root_bus(device *parent, int busnr, pci_ops *ops, void *sysdata, list_head *resources)
{
    auto *bridge = static_cast<pci_host_bridge *>(kzalloc(sizeof(pci_host_bridge), GFP_KERNEL));
    if (!bridge)
        return nullptr;
    INIT_LIST_HEAD(&bridge->windows);
    pci_bus *b = pci_alloc_bus(nullptr);
    if (!b) {
        kfree(bridge);
        return nullptr;
    }
    bridge->bus = b;
    bridge->ops = ops;
    bridge->sysdata = sysdata;
    bridge->busnr = busnr;
    device_initialize(&bridge->dev);
    bridge->dev.parent = parent;
    b->sysdata = sysdata;
    b->ops = ops;
    b->number = b->primary = (u8)busnr;
    b->busn_res.start = busnr;
    b->busn_res.end = 0xff;
    b->bridge = &bridge->dev;
    if (pci_find_bus(pci_domain_nr(b), busnr)) {
        kfree(b);
        kfree(bridge);
        return nullptr;
    }
    (void)dev_set_name(&bridge->dev, "pci%04x:%02x", pci_domain_nr(b), busnr);
    snprintf(b->name, sizeof(b->name), "%04x:%02x", pci_domain_nr(b), busnr);
    list_splice_init(resources, &bridge->windows);
    pr_info("PCI host bridge to bus %s\n", b->name);
    resource_entry_rec *win, *tmp;
    list_for_each_entry_safe(win, tmp, &bridge->windows, node) {
        resource_node *res = win->res;
        if (res->flags & IORESOURCE_BUS) {
            b->busn_res.start = res->start;
            b->busn_res.end = res->end;
        }
        char extra[64] = "";
        if (win->offset)
            snprintf(extra, sizeof(extra), " (bus address [%#010llx-%#010llx])", (u64)(res->start - win->offset),
                     (u64)(res->end - win->offset));
        pr_info("pci_bus %s: root bus resource %pR%s\n", b->name, res, extra);
    }
    list_add_tail(&b->node, &pci_root_buses);
    return b;
}

int pci_busn_insert(pci_bus *bus, int start, int end)
{
    if (start > end || end > 0xff)
        return -EINVAL;
    bus->busn_res.start = start;
    bus->busn_res.end = end;
    return 0;
}

pci_dev *pci_alloc_dev(pci_bus *bus)
{
    auto *dev = static_cast<pci_dev *>(kzalloc(sizeof(pci_dev), GFP_KERNEL));
    if (!dev)
        return nullptr;
    INIT_LIST_HEAD(&dev->bus_list);
    dev->bus = bus;
    dev->sysdata = bus->sysdata;
    device_initialize(&dev->dev);
    dev->dev.parent = bus->bridge;
    dev->dev.bus = &pci_bus_type; // added to the device core by the late sysfs step
    return dev;
}

void pcie_port_type_setup(pci_dev *dev)
{
    int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
    if (!pos)
        return;
    dev->pcie_cap = (u8)pos;
    u16 flags = 0;
    (void)pci_read_config_word(dev, pos + PCI_EXP_FLAGS, &flags);
    dev->pcie_flags = flags;
}

void pcie_hotplug_bridge_check(pci_dev *dev)
{
    if (!dev->pcie_cap)
        return;
    u16 flags = 0;
    u32 slot = 0;
    (void)pci_read_config_word(dev, dev->pcie_cap + PCI_EXP_FLAGS, &flags);
    if (!(flags & PCI_EXP_FLAGS_SLOT))
        return;
    (void)pci_read_config_dword(dev, dev->pcie_cap + PCI_EXP_SLTCAP, &slot);
    if (slot & PCI_EXP_SLTCAP_HPC)
        dev->is_hotplug_bridge = 1;
}

// Extended space answers only on PCI Express, and a function that repeats
// its header at 0x100 has none.
u32 pci_cfg_size_probe(pci_dev *dev)
{
    if (!dev->pcie_cap || (dev->bus->bus_flags & PCI_BUS_FLAGS_NO_EXTCFG))
        return PCI_CFG_SPACE_SIZE;
    u32 status;
    if (pci_read_config_dword(dev, 0x100, &status) || status == 0xffffffff)
        return PCI_CFG_SPACE_SIZE;
    u32 header;
    if (!pci_read_config_dword(dev, 0, &header) && header == status)
        return PCI_CFG_SPACE_SIZE;
    return PCI_CFG_SPACE_EXP_SIZE;
}

void pci_dev_register_on_bus(pci_dev *dev)
{
    dev->dma_mask = 0xffffffff;
    dev->dev.dma_mask = &dev->dma_mask;
    dev->dev.coherent_dma_mask = 0xffffffff;
    down_write(&pci_bus_rwsem);
    list_add_tail(&dev->bus_list, &dev->bus->devices);
    up_write(&pci_bus_rwsem);
    pci_slot_link_device(dev);
}

namespace {

// Sizes one base register; the number of registers it used (2 for a 64-bit
// memory BAR).
int bar_read(pci_dev *dev, int index, int reg, bool rom)
{
    resource_node *res = &dev->resource[index];
    u32 orig = 0, sz = 0, mask = rom ? 0xfffff800u : 0xffffffffu;
    (void)pci_read_config_dword(dev, reg, &orig);
    (void)pci_write_config_dword(dev, reg, mask);
    (void)pci_read_config_dword(dev, reg, &sz);
    (void)pci_write_config_dword(dev, reg, orig);
    if (sz == 0 || sz == 0xffffffff)
        return 1;
    u64 base, maxbase;
    unsigned long flags;
    int used = 1;
    if (rom) {
        flags = IORESOURCE_MEM | IORESOURCE_READONLY | IORESOURCE_SIZEALIGN | (orig & PCI_ROM_ADDRESS_ENABLE);
        base = orig & 0xfffff800u;
        maxbase = sz & 0xfffff800u;
    } else if (orig & PCI_BASE_ADDRESS_SPACE_IO) {
        flags = IORESOURCE_IO | IORESOURCE_SIZEALIGN | (orig & 0x3);
        base = orig & ~3u;
        maxbase = sz & ~3u;
        if (!(maxbase & 0xffff0000))
            maxbase |= 0xffff0000;
    } else {
        flags = IORESOURCE_MEM | IORESOURCE_SIZEALIGN | (orig & 0xf);
        if (orig & PCI_BASE_ADDRESS_MEM_PREFETCH)
            flags |= IORESOURCE_PREFETCH;
        base = orig & ~0xfu;
        maxbase = sz & ~0xfu;
        if ((orig & 0x6) == PCI_BASE_ADDRESS_MEM_TYPE_64 && index < 5) {
            u32 orig_hi = 0, sz_hi = 0;
            (void)pci_read_config_dword(dev, reg + 4, &orig_hi);
            (void)pci_write_config_dword(dev, reg + 4, 0xffffffff);
            (void)pci_read_config_dword(dev, reg + 4, &sz_hi);
            (void)pci_write_config_dword(dev, reg + 4, orig_hi);
            base |= (u64)orig_hi << 32;
            maxbase |= (u64)sz_hi << 32;
            flags |= IORESOURCE_MEM_64;
            used = 2;
        } else {
            maxbase |= 0xffffffff00000000ull;
        }
    }
    if (rom || (orig & PCI_BASE_ADDRESS_SPACE_IO))
        maxbase |= 0xffffffff00000000ull;
    u64 size = ~maxbase + 1;
    if (!size || (base + size - 1) < base)
        return used;
    // Windows are 32-bit: a BAR placed above 4 GB cannot be reached.
    if (base + size - 1 > 0xffffffffull) {
        pr_info("pci %s: reg 0x%x: can't handle BAR above 4GB\n", pci_name(dev), reg);
        return used;
    }
    pci_bus_region region = {base, base + size - 1};
    res->flags = flags;
    res->name = dev->name;
    pcibios_bus_to_resource(dev->bus, res, &region);
    pr_info("pci %s: reg 0x%x: %pR\n", pci_name(dev), reg, res);
    return used;
}

void bars_read(pci_dev *dev, int count, int rom_reg)
{
    u16 cmd = 0;
    (void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
    // Decoding off while the BARs hold all ones, except for the host's own.
    bool quiet = (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) && dev->class_ >> 8 != PCI_CLASS_PROCESSOR_POWERPC;
    if (quiet)
        (void)pci_write_config_word(dev, PCI_COMMAND, cmd & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY));
    for (int i = 0; i < count;)
        i += bar_read(dev, i, PCI_BASE_ADDRESS_0 + 4 * i, false);
    if (rom_reg)
        (void)bar_read(dev, PCI_ROM_RESOURCE, rom_reg, true);
    if (quiet)
        (void)pci_write_config_word(dev, PCI_COMMAND, cmd);
}

// Which windows the bridge implements: a closed window whose registers
// keep what is written is there.
void bridge_windows_probe(pci_dev *dev)
{
    u16 io = 0;
    (void)pci_read_config_word(dev, PCI_IO_BASE, &io);
    if (!io) {
        (void)pci_write_config_word(dev, PCI_IO_BASE, 0xe0f0);
        (void)pci_read_config_word(dev, PCI_IO_BASE, &io);
        (void)pci_write_config_word(dev, PCI_IO_BASE, 0);
    }
    if (io)
        dev->io_window = 1;
    if (dev->vendor == 0x1011 && dev->device == 0x0001)
        return; // its prefetchable registers must not be touched
    u32 pref = 0;
    (void)pci_read_config_dword(dev, PCI_PREF_MEMORY_BASE, &pref);
    if (!pref) {
        (void)pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0xffe0fff0);
        (void)pci_read_config_dword(dev, PCI_PREF_MEMORY_BASE, &pref);
        (void)pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0);
    }
    if (!pref)
        return;
    dev->pref_window = 1;
    if ((pref & 0xf) != PCI_PREF_RANGE_TYPE_64)
        return;
    u32 orig = 0, upper = 0;
    (void)pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &orig);
    (void)pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, 0xffffffff);
    (void)pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &upper);
    (void)pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, orig);
    if (upper)
        dev->pref_64_window = 1;
}

} // namespace

pci_dev *pci_scan_single_device(pci_bus *bus, int devfn)
{
    pci_dev *dev = pci_get_slot(bus, devfn);
    pci_dev_put(dev); // the bus list keeps it
    if (dev)
        return dev;
    u32 id;
    if (pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, &id))
        return nullptr;
    if (id == 0xffffffff || id == 0 || id == 0x0000ffff || id == 0xffff0000)
        return nullptr;
    dev = pci_alloc_dev(bus);
    if (!dev)
        return nullptr;
    dev->devfn = devfn;
    dev->vendor = id & 0xffff;
    dev->device = id >> 16;
    snprintf(dev->name, sizeof(dev->name), "%04x:%02x:%02x.%d", pci_domain_nr(bus), bus->number, PCI_SLOT(devfn),
             PCI_FUNC(devfn));
    (void)dev_set_name(&dev->dev, "%s", dev->name);
    u32 cls = 0;
    u8 hdr = 0;
    (void)pci_read_config_dword(dev, PCI_CLASS_REVISION_REG, &cls);
    (void)pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr);
    dev->revision = cls & 0xff;
    dev->class_ = cls >> 8;
    dev->header_type = hdr;
    dev->current_state = PCI_UNKNOWN;
    dev->error_state = pci_channel_io_normal;
    pr_info("pci %s: [%04x:%04x] type %02x class %#08x\n", pci_name(dev), dev->vendor, dev->device, hdr & 0x7f,
            dev->class_);
    pcie_port_type_setup(dev);
    dev->cfg_space_size = pci_cfg_size_probe(dev);
    (void)vpd_record_create(dev); // -ENODEV without the capability
    pci_fixup_device(pci_fixup_early, dev);
    // The early fix-ups may change the class (a root port becomes a bridge).
    switch (dev->header_type & 0x7f) {
    case PCI_HEADER_TYPE_NORMAL:
        dev->rom_bar_offset = PCI_ROM_ADDRESS;
        (void)pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &dev->intx_pin);
        bars_read(dev, 6, PCI_ROM_ADDRESS);
        (void)pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
        (void)pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
        break;
    case PCI_HEADER_TYPE_BRIDGE:
        dev->rom_bar_offset = PCI_ROM_ADDRESS1;
        (void)pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &dev->intx_pin);
        bars_read(dev, 2, PCI_ROM_ADDRESS1);
        bridge_windows_probe(dev);
        pcie_hotplug_bridge_check(dev);
        dev->transparent = (dev->class_ & 0xff) == 1; // subtractive decode
        break;
    case PCI_HEADER_TYPE_CARDBUS:
        bars_read(dev, 1, 0);
        break;
    default:
        pr_err("pci %s: unknown header type %02x, ignoring device\n", pci_name(dev), hdr);
        kfree(dev);
        return nullptr;
    }
    pci_fixup_device(pci_fixup_header, dev);
    pci_dev_register_on_bus(dev);
    return dev;
}

void pcie_bus_configure_settings(pci_bus *) {}

const pci_fixup_entry pci_fixup_table[] = {
    {0x1957, PCI_ANY_ID, pci_fixup_early, fsl_pcie_host_class_fix},
    {0x168c, PCI_ANY_ID, pci_fixup_early, tl_duz4900_v1_wmac_fixup},
    {0x1014, 0x00fc, pci_fixup_header, pci_cpc710_bars_hide},
    {0x1957, PCI_ANY_ID, pci_fixup_header, pcibios_fsl_host_hide},
    {0x1057, PCI_ANY_ID, pci_fixup_header, pcibios_fsl_host_hide},
    {PCI_ANY_ID, PCI_ANY_ID, pci_fixup_header, pcibios_device_resources_fix},
    {0, 0, 0, nullptr},
};

void pci_fixup_device(pci_fixup_pass pass, pci_dev *dev)
{
    for (const pci_fixup_entry *f = pci_fixup_table; f->hook; f++) {
        if (f->pass != pass)
            continue;
        if ((f->vendor == PCI_ANY_ID || f->vendor == dev->vendor) &&
            (f->device == PCI_ANY_ID || f->device == dev->device))
            f->hook(dev);
    }
}

// Host-bridge records: the list, their PCI domains, the port numbers of
// their I/O windows and the translation of a bridge's "ranges".
#include <asm/pci-bridge.h>
#include <morvu/pci.h>
#include <morvu/of.h>
#include <morvu/of_address.h>
#include <morvu/memblock.h>
#include <morvu/ioremap.h>
#include <morvu/slab.h>
#include <morvu/bitops.h>
#include <morvu/bitmap.h>
#include <morvu/byteorder.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>
#include <morvu/init.h>
#include <asm/machdep.h>

#define PCI_DOMAINS 65536

constinit LIST_HEAD(pci_hose_list);
constinit unsigned long isa_io_base = 0;
constinit unsigned long isa_mem_base = 0;
constinit resource_size_t pci_dram_offset = 0;

namespace {

constinit unsigned long domain_bits[PCI_DOMAINS / BITS_PER_LONG] = {};

int domain_candidate(of_node *node)
{
    if (!node)
        return -1;
    int nr = of_get_pci_domain_nr(node);
    if (nr >= 0)
        return nr;
    u64 phbid;
    if (!of_property_read_u64(node, "ibm,opal-phbid", &phbid))
        return (int)(u32)phbid;
    nr = of_alias_get_id(node, "pci");
    if (nr >= 0)
        return nr;
    int len;
    const __be32 *reg = static_cast<const __be32 *>(of_get_property(node, "reg", &len));
    if (reg && len >= 8)
        return (int)be32_to_cpu(reg[1]);
    return -1;
}

int domain_take(of_node *node)
{
    int candidate = domain_candidate(node);
    if (candidate != -1 && !test_and_set_bit((unsigned long)candidate & 0xffff, domain_bits))
        return candidate & 0xffff;
    unsigned long nr = find_first_zero_bit(domain_bits, PCI_DOMAINS);
    BUG_ON(nr >= PCI_DOMAINS);
    set_bit(nr, domain_bits);
    return (int)nr;
}

} // namespace

pci_hose *pcibios_alloc_controller(of_node *node)
{
    bool dynamic = slab_ready();
    auto *hose = static_cast<pci_hose *>(dynamic ? kzalloc(sizeof(pci_hose), GFP_KERNEL)
                                                 : memblock_alloc(sizeof(pci_hose), 8));
    if (!hose)
        return nullptr;
    hose->global_number = domain_take(node);
    list_add_tail(&hose->list_node, &pci_hose_list);
    hose->node = node;
    hose->dynamic = dynamic;
    return hose;
}

void pcibios_free_controller(pci_hose *hose)
{
    if (hose->global_number >= 0 && hose->global_number < PCI_DOMAINS)
        clear_bit((unsigned long)hose->global_number, domain_bits);
    list_del(&hose->list_node);
    if (hose->dynamic)
        kfree(hose);
}

pci_hose *pci_hose_for_of_node(of_node *node)
{
    for (; node; node = node->parent) {
        pci_hose *hose;
        list_for_each_entry(hose, &pci_hose_list, list_node) {
            if (hose->node == node)
                return hose;
        }
    }
    return nullptr;
}

int pci_domain_nr(pci_bus *bus) { return pci_bus_to_host(bus)->global_number; }

of_node *pcibios_root_bus_of_node(pci_bus *bus) { return pci_bus_to_host(bus)->node; }

unsigned long pci_address_to_pio(phys_addr_t address)
{
    pci_hose *hose;
    list_for_each_entry(hose, &pci_hose_list, list_node) {
        if (address >= hose->io_base_phys && (u64)address < (u64)hose->io_base_phys + hose->pci_io_size)
            return address - hose->io_base_phys + (unsigned long)pcibios_io_offset(hose);
    }
    return ~0ul;
}

bool pci_vaddr_is_io(const volatile void *addr)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    pci_hose *hose;
    list_for_each_entry(hose, &pci_hose_list, list_node) {
        unsigned long base = reinterpret_cast<unsigned long>(hose->io_base_virt);
        if (hose->io_base_virt && a >= base && a - base < hose->pci_io_size)
            return true;
    }
    return false;
}

void pcibios_process_bridge_ranges(pci_hose *hose, of_node *node, int primary)
{
    pr_info("PCI host bridge %pOF %s ranges:\n", node, primary ? "(primary)" : "");
    of_range_parser parser;
    of_range_entry range;
    if (of_pci_range_parser_init(&parser, node))
        return;
    int memno = 0;
    while (of_pci_range_parser_one(&parser, &range)) {
        if (range.cpu_addr == fdt_bad_address || range.size == 0)
            continue;
        // Windows are 32-bit resources: a range past 4 GB cannot be one.
        if (range.size > 0x100000000ull - min<u64>(range.cpu_addr, 0x100000000ull))
            continue;
        u64 size = range.size;
        resource_node *res = nullptr;
        switch (range.flags & IORESOURCE_TYPE_BITS) {
        case IORESOURCE_IO: {
            pr_info("  IO 0x%016llx..0x%016llx -> 0x%016llx\n", range.cpu_addr, range.cpu_addr + size - 1,
                    range.bus_addr);
            if (hose->pci_io_size) {
                pr_info(" \\--> Skipped (too many) !\n");
                continue;
            }
            size = min<u64>(size, 0x1000000);
            if (size > 0x100000000ull - min<u64>(range.bus_addr, 0x100000000ull))
                continue;
            void *virt = ioremap((phys_addr_t)range.cpu_addr, (unsigned long)size);
            if (!virt) // ports must never reach an unmapped base
                continue;
            hose->io_base_virt = virt;
            if (primary)
                isa_io_base = reinterpret_cast<unsigned long>(virt);
            hose->pci_io_size = (u32)(range.bus_addr + size);
            hose->io_base_phys = (u32)(range.cpu_addr - range.bus_addr);
            res = &hose->io_resource;
            res->start = (resource_size_t)range.bus_addr;
            break;
        }
        case IORESOURCE_MEM:
            pr_info(" MEM 0x%016llx..0x%016llx -> 0x%016llx %s\n", range.cpu_addr, range.cpu_addr + size - 1,
                    range.bus_addr, (range.flags & IORESOURCE_PREFETCH) ? "Prefetch" : "");
            if (memno >= 3) {
                pr_info(" \\--> Skipped (too many) !\n");
                continue;
            }
            if (range.bus_addr == 0) {
                hose->isa_mem_phys = (u32)range.cpu_addr;
                hose->isa_mem_size = (u32)size;
                if (primary || !isa_mem_base)
                    isa_mem_base = (unsigned long)range.cpu_addr;
            }
            hose->mem_offset[memno] = (u32)(range.cpu_addr - range.bus_addr);
            res = &hose->mem_resources[memno++];
            res->start = (resource_size_t)range.cpu_addr;
            break;
        }
        if (res) {
            res->end = (resource_size_t)(res->start + size - 1);
            res->name = node->full_name;
            res->flags = range.flags;
            res->parent = res->sibling = res->child = nullptr;
        }
    }
}

constinit int pci_bus_count = 0;
constinit bool pci_assign_all_buses = false;

void pcibios_free_controller_deferred(pci_host_bridge *bridge)
{
    auto *hose = static_cast<pci_hose *>(bridge->release_data);
    if (hose)
        pcibios_free_controller(hose);
}

// Ports, not PCI I/O addresses, from here on.
void pcibios_io_window_rebase(pci_hose *hose)
{
    resource_size_t off = pcibios_io_offset(hose);
    hose->io_resource.start += off;
    hose->io_resource.end += off;
}

void pcibios_scan_phb(pci_hose *hose)
{
    LIST_HEAD(resources);
    pcibios_io_window_rebase(hose);
    if (hose->io_resource.flags)
        pci_add_resource_offset(&resources, &hose->io_resource, pcibios_io_offset(hose));
    for (int i = 0; i < 3; i++) {
        if (hose->mem_resources[i].flags)
            pci_add_resource_offset(&resources, &hose->mem_resources[i], hose->mem_offset[i]);
    }
    hose->busn.start = hose->first_busno;
    hose->busn.end = hose->last_busno;
    hose->busn.flags = IORESOURCE_BUS;
    pci_add_resource(&resources, &hose->busn);

    pci_bus *bus = pci_create_root_bus(hose->parent, hose->first_busno, hose->ops, hose, &resources);
    if (!bus) {
        pr_err("Failed to create bus for PCI domain %04x\n", hose->global_number);
        pci_free_resource_list(&resources);
        return;
    }
    hose->bus = bus;
    pci_find_host_bridge(bus)->release_data = hose;

    int mode = 0;
    if (hose->node && hose->controller_ops.probe_mode)
        mode = hose->controller_ops.probe_mode(bus);
    if (mode == 1) {
        of_scan_bus(hose->node, bus);
    } else if (mode == 0) {
        bus->busn_res.end = 255;
        hose->last_busno = (int)pci_scan_child_bus(bus);
        bus->busn_res.end = hose->last_busno;
    }
    if (ppc_md.pci_host_fixup)
        ppc_md.pci_host_fixup(hose);
    if (!(pci_flags & PCI_PROBE_ONLY)) {
        pci_bus *child;
        list_for_each_entry(child, &bus->children, node)
            pcie_bus_configure_settings(child);
    }
}

namespace {

resource_node *root_parent(pci_bus *bus, resource_node *res)
{
    if (!bus->parent)
        return (res->flags & IORESOURCE_IO) ? &ioport_resource : &iomem_resource;
    return bus->self ? pci_find_parent_resource(bus->self, res) : nullptr;
}

void resource_clear(resource_node *res)
{
    res->start = 0;
    res->end = ~(resource_size_t)0;
    res->flags = 0;
}

// A conflict whose every child lies inside res: res slides in between.
bool insert_between(resource_node *parent, resource_node *res)
{
    resource_node *conflict = resource_request_or_conflict(parent, res);
    if (!conflict)
        return true;
    if (conflict == parent)
        return false;
    return insert_resource(parent, res) == 0;
}

void bus_window_alloc(pci_bus *bus, resource_node *res, int index)
{
    if (!res->flags || res->start > res->end || res->parent)
        return;
    if (res->flags & IORESOURCE_UNSET) {
        resource_clear(res);
        return;
    }
    resource_node *pr = root_parent(bus, res);
    if (pr == res) // a transparent bridge
        return;
    if (pr && !(pr->flags & IORESOURCE_UNSET)) {
        if (insert_between(pr, res))
            return;
        if (bus->self && index < 4 && !pci_claim_bridge_window(bus->self, PCI_BRIDGE_RESOURCES + index))
            return;
    }
    pr_warn("PCI: Cannot allocate resource region %d of PCI bridge %d, will remap\n", index, bus->number);
    resource_clear(res);
}

template <typename F> void for_each_bus_dev(pci_bus *bus, F &fn)
{
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list)
        fn(dev);
    pci_bus *child;
    list_for_each_entry(child, &bus->children, node)
        for_each_bus_dev(child, fn);
}

template <typename F> void for_each_dev(F fn)
{
    pci_bus *root;
    list_for_each_entry(root, &pci_root_buses, node)
        for_each_bus_dev(root, fn);
}

void legacy_reserve(pci_bus *bus)
{
    pci_hose *hose = pci_bus_to_host(bus);
    resource_size_t off = pcibios_io_offset(hose);
    if (hose->io_resource.flags & IORESOURCE_IO) {
        auto *res = static_cast<resource_node *>(kzalloc(sizeof(resource_node), GFP_KERNEL));
        BUG_ON(!res);
        res->name = "Legacy IO";
        res->flags = IORESOURCE_IO;
        res->start = off;
        res->end = off + 0xfff;
        if (request_resource(&hose->io_resource, res)) {
            pr_debug("PCI %04x:%02x Cannot reserve Legacy IO %pR\n", pci_domain_nr(bus), bus->number, res);
            kfree(res);
        }
    }
    for (int i = 0; i < 3; i++) {
        resource_node *win = &hose->mem_resources[i];
        if (!(win->flags & IORESOURCE_MEM))
            continue;
        u32 offset = hose->mem_offset[i];
        if ((u64)win->start - offset > 0xa0000 || (u64)win->end - offset < 0xbffff)
            continue;
        auto *res = static_cast<resource_node *>(kzalloc(sizeof(resource_node), GFP_KERNEL));
        BUG_ON(!res);
        res->name = "Legacy VGA memory";
        res->flags = IORESOURCE_MEM;
        res->start = 0xa0000 + offset;
        res->end = 0xbffff + offset;
        if (request_resource(win, res)) {
            pr_debug("PCI %04x:%02x Cannot reserve VGA memory %pR\n", pci_domain_nr(bus), bus->number, res);
            kfree(res);
        }
        break;
    }
}

} // namespace

void pcibios_bus_resources_alloc(pci_bus *bus)
{
    if (bus->self) {
        for (int i = 0; i < 4; i++)
            if (bus->bus_resource[i])
                bus_window_alloc(bus, bus->bus_resource[i], i);
    } else {
        pci_hose *hose = pci_bus_to_host(bus);
        bus_window_alloc(bus, &hose->io_resource, 0);
        for (int i = 0; i < 3; i++)
            bus_window_alloc(bus, &hose->mem_resources[i], i + 1);
    }
    pci_bus *child;
    list_for_each_entry(child, &bus->children, node)
        pcibios_bus_resources_alloc(child);
}

void pcibios_device_resources_alloc(int pass)
{
    for_each_dev([pass](pci_dev *dev) {
        u16 cmd = 0;
        (void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
        for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
            resource_node *r = &dev->resource[i];
            if (r->parent || !r->flags || (r->flags & IORESOURCE_UNSET))
                continue;
            int disabled = (r->flags & IORESOURCE_IO) ? !(cmd & PCI_COMMAND_IO) : !(cmd & PCI_COMMAND_MEMORY);
            if (disabled != pass)
                continue;
            resource_node *pr = pci_find_parent_resource(dev, r);
            if (!pr || (pr->flags & IORESOURCE_UNSET) || request_resource(pr, r)) {
                pr_warn("PCI: Cannot allocate resource region %d of device %s, will remap\n", i, pci_name(dev));
                resource_size_t size = resource_size(r);
                r->flags |= IORESOURCE_UNSET;
                r->start = 0;
                r->end = size - 1;
            }
        }
        if (pass == 0) {
            resource_node *rom = &dev->resource[PCI_ROM_RESOURCE];
            u32 reg = 0;
            if (rom->flags && dev->rom_bar_offset && !pci_read_config_dword(dev, dev->rom_bar_offset, &reg) &&
                (reg & PCI_ROM_ADDRESS_ENABLE)) {
                (void)pci_write_config_dword(dev, dev->rom_bar_offset, reg & ~PCI_ROM_ADDRESS_ENABLE);
                rom->flags &= ~1ul;
            }
        }
    });
}

void pcibios_resource_pass()
{
    pci_bus *bus;
    list_for_each_entry(bus, &pci_root_buses, node)
        pcibios_bus_resources_alloc(bus);
    if (!(pci_flags & PCI_REASSIGN_ALL_RSRC)) {
        pcibios_device_resources_alloc(0);
        pcibios_device_resources_alloc(1);
    }
    if (!(pci_flags & PCI_PROBE_ONLY)) {
        list_for_each_entry(bus, &pci_root_buses, node)
            legacy_reserve(bus);
        pci_assign_all_root_buses();
    }
}

void pcibios_claim_one_bus(pci_bus *bus)
{
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
            resource_node *r = &dev->resource[i];
            if (r->parent || !r->start || !r->flags)
                continue;
            if (pci_claim_resource(dev, i))
                (void)pci_claim_bridge_window(dev, i);
        }
    }
    pci_bus *child;
    list_for_each_entry(child, &bus->children, node)
        pcibios_claim_one_bus(child);
}

void pcibios_finish_adding_to_bus(pci_bus *bus)
{
    pcibios_bus_resources_alloc(bus);
    pcibios_claim_one_bus(bus);
    if (!(pci_flags & PCI_PROBE_ONLY)) {
        if (bus->self)
            pci_assign_unassigned_bridge_resources(bus->self);
        else
            pci_assign_unassigned_bus_resources(bus);
    }
    pci_bus_add_devices(bus);
}

int pcibios_start_scan()
{
    pr_info("PCI: Probing PCI hardware\n");
    if (pci_flags & PCI_REASSIGN_ALL_BUS)
        pci_assign_all_buses = true;
    int next = 0;
    pci_hose *hose;
    list_for_each_entry(hose, &pci_hose_list, list_node) {
        if (pci_assign_all_buses)
            hose->first_busno = next;
        hose->last_busno = 0xff;
        pcibios_scan_phb(hose);
        if (hose->bus)
            pci_bus_add_devices(hose->bus);
        if (pci_assign_all_buses || next <= hose->last_busno)
            next = hose->last_busno + 1;
    }
    pci_bus_count = next;
    if (pci_assign_all_buses)
        pci_of_bus_map_build();
    pcibios_resource_pass();
    if (ppc_md.pci_start_fixup)
        ppc_md.pci_start_fixup();
    if (ppc_md.pci_after_start)
        ppc_md.pci_after_start();
    return 0;
}

int pcibios_discover_hook()
{
    if (ppc_md.host_bridges_find)
        ppc_md.host_bridges_find();
    return 0;
}
core_startup_call(pcibios_discover_hook);
subsys_startup_call(pcibios_start_scan);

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

// Random configuration spaces through the scan, the assignment and the
// removal of a root bus: functions on buses 0-3 with arbitrary headers,
// capability bytes and BAR size masks (bridges among them, configured or
// not). Every scan must end, no bus number may be taken twice, no placed
// resource may end before it starts, and removal must drop every
// reference (the leak check sees what is left).
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>
#include <cstdio>
#include "host_names.h"
#include "../host/pci/cfg_sim.h"
#include <morvu/pci.h>
#include <morvu/ioport.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <asm/pci-bridge.h>
#include <asm/io.h>

void ppc_dt_add_memory(u64, u64) {}
bool ppc_cpu_phys_id_matches(int cpu, u64 phys_id) { return cpu == 0 && phys_id == 0; }

const char *seam_log();
void seam_log_clear();

namespace {

constexpr size_t record = 2 + 64 + 64 + 24;

// Device memory that fix-ups map reads 0 and ignores writes.
u32 mmio_read32(phys_addr_t) { return 0; }
void mmio_write32(phys_addr_t, u32) {}
u8 mmio_read8(phys_addr_t) { return 0; }
void mmio_write8(phys_addr_t, u8) {}
u16 mmio_read16(phys_addr_t) { return 0; }
void mmio_write16(phys_addr_t, u16) {}
seam_mmio_model mmio = {mmio_read32, mmio_write32, mmio_read8, mmio_write8, mmio_read16, mmio_write16};

void check_bus(pci_bus *bus, std::set<int> &numbers)
{
    if (!numbers.insert(bus->number).second) {
        fprintf(stderr, "bus %02x reused\n%s", bus->number, seam_log());
        __builtin_trap();
    }
    if (bus->busn_res.start > bus->busn_res.end) {
        fprintf(stderr, "bus %02x range %x-%x\n%s", bus->number, (unsigned)bus->busn_res.start,
                (unsigned)bus->busn_res.end, seam_log());
        __builtin_trap();
    }
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        for (const resource_node &r : dev->resource) {
            if (r.flags && !(r.flags & IORESOURCE_UNSET) && r.parent && r.end < r.start)
                __builtin_trap();
        }
    }
    pci_bus *child;
    list_for_each_entry(child, &bus->children, node)
        check_bus(child, numbers);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cfg_sim sim;
    cfg_sim_active = &sim;
    seam_mmio = &mmio;
    for (; size >= record && sim.fns.size() < 24; data += record, size -= record) {
        int bus = data[0] & 3;
        unsigned devfn = data[1];
        cfg_sim_fn &f = sim.add(bus, devfn, 0, 0);
        std::memcpy(f.cfg, data + 2, 64);
        std::memcpy(f.cfg + 0x40, data + 66, 64);
        // A retry answer would wait a minute: none here.
        if (f.get(PCI_VENDOR_ID, 2) == 0x0001)
            f.set(PCI_VENDOR_ID, 2, 0x0002);
        for (int i = 0; i < 6; i++) {
            u32 m;
            std::memcpy(&m, data + 130 + 4 * i, 4);
            f.writable(PCI_BASE_ADDRESS_0 + 4 * i, 4, m);
        }
        f.writable(PCI_COMMAND, 2, 0x0557);
        if ((f.cfg[PCI_HEADER_TYPE] & 0x7f) == PCI_HEADER_TYPE_BRIDGE)
            f.bridge_regs();
        f.writable(PCI_ROM_ADDRESS, 4, 0xfffff801);
    }

    pci_hose *h = pcibios_alloc_controller(nullptr);
    h->ops = &cfg_sim_ops;
    h->first_busno = 0;
    h->last_busno = 0xff;
    h->io_resource = {0, 0xffff, "io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
    h->pci_io_size = 0x10000;
    h->mem_resources[0] = {0xc0000000, 0xdfffffff, "mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    pcibios_scan_phb(h);
    if (h->bus) {
        pcibios_resource_pass();
        std::set<int> numbers;
        check_bus(h->bus, numbers);
        pci_host_bridge *bridge = pci_find_host_bridge(h->bus);
        pci_stop_root_bus(h->bus);
        pci_remove_root_bus(h->bus);
        bridge->release_data = nullptr;
        pci_free_host_bridge(bridge);
    }
    for (resource_node *r : {&h->io_resource, &h->mem_resources[0]}) {
        while (r->child) {
            resource_node *c = r->child;
            (void)release_resource(c);
            if (c->name && (!strcmp(c->name, "Legacy IO") || !strcmp(c->name, "Legacy VGA memory")))
                kfree(c);
        }
        if (r->parent)
            (void)release_resource(r);
    }
    pcibios_free_controller(h);
    cfg_sim_active = nullptr;
    return 0;
}

// A software host bridge in domain 1 over configuration images, so the real
// scan, assignment, registration and removal run on a hierarchy the
// emulator cannot build: a PCI Express root port with an endpoint behind it
// (two 64-bit BARs, and a second device that a root port's link cannot
// have), and an Enhanced Allocation function on the root bus.
#include <morvu/ktest.h>
#include <morvu/pci.h>
#include <morvu/ioport.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <asm/pci-bridge.h>

namespace {

// One function's 4 KB image, little-endian as on the wire, and the bits
// software may change.
struct sw_fn {
    int bus;
    unsigned devfn;
    u8 cfg[PCI_CFG_SPACE_EXP_SIZE];
    u8 wmask[PCI_CFG_SPACE_EXP_SIZE];

    u32 get(int off, int size) const
    {
        u32 v = 0;
        for (int i = 0; i < size; i++)
            v |= (u32)cfg[off + i] << (8 * i);
        return v;
    }
    void set(int off, int size, u32 v)
    {
        for (int i = 0; i < size; i++)
            cfg[off + i] = (u8)(v >> (8 * i));
    }
    void writable(int off, int size, u32 mask)
    {
        for (int i = 0; i < size; i++)
            wmask[off + i] = (u8)(mask >> (8 * i));
    }
    void bar(int i, u32 size, u32 low)
    {
        int off = PCI_BASE_ADDRESS_0 + 4 * i;
        set(off, 4, low);
        writable(off, 4, ~(size - 1) & ~0xfu);
        if ((low & 0x6) == 0x4)
            writable(off + 4, 4, 0); // no address bits above 4 GB
    }
    void express(u8 off, int type)
    {
        set(PCI_CAPABILITY_LIST, 1, off);
        set(PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
        set(off, 1, PCI_CAP_ID_EXP);
        set(off + PCI_EXP_FLAGS, 2, (u32)(2 | type << 4));
        for (int r = 4; r < 0x3c; r += 4)
            writable(off + r, 4, 0xffffffff);
    }
};

constexpr int NFN = 4;
constinit sw_fn fns[NFN] = {};

sw_fn *find(int bus, unsigned devfn)
{
    for (sw_fn &f : fns)
        if (f.cfg[0] != 0 && f.bus == bus && f.devfn == devfn)
            return &f;
    return nullptr;
}

int sw_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    sw_fn *f = find(bus->number, devfn);
    *val = f ? f->get(where, size) : (size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1);
    return PCIBIOS_SUCCESSFUL;
}

int sw_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    sw_fn *f = find(bus->number, devfn);
    if (!f)
        return PCIBIOS_SUCCESSFUL;
    for (int i = 0; i < size; i++) {
        u8 &c = f->cfg[where + i], m = f->wmask[where + i];
        c = (u8)((c & ~m) | ((u8)(val >> (8 * i)) & m));
    }
    return PCIBIOS_SUCCESSFUL;
}

constinit pci_ops sw_ops = {.read = sw_read, .write = sw_write};

sw_fn &add(int i, int bus, unsigned devfn, u32 id, u32 class_rev, u8 header)
{
    sw_fn &f = fns[i];
    memset(&f, 0, sizeof(f));
    f.bus = bus;
    f.devfn = devfn;
    f.set(PCI_VENDOR_ID, 4, id);
    f.set(PCI_CLASS_REVISION_REG, 4, class_rev);
    f.set(PCI_HEADER_TYPE, 1, header);
    f.writable(PCI_COMMAND, 2, 0x0547);
    f.writable(PCI_CACHE_LINE_SIZE, 2, 0xffff);
    f.writable(PCI_INTERRUPT_LINE, 1, 0xff);
    return f;
}

constexpr u32 WIN = 0xb0000000, WIN_END = 0xb0ffffff;
constexpr u32 EA_BASE = 0xb0f00000;

void build_hierarchy()
{
    sw_fn &rp = add(0, 0, PCI_DEVFN(0, 0), 0x1af4u | 0x7a10u << 16, 0x06040000, PCI_HEADER_TYPE_BRIDGE);
    rp.writable(PCI_PRIMARY_BUS, 4, 0x00ffffff);
    rp.writable(PCI_IO_BASE, 2, 0);
    rp.writable(PCI_MEMORY_BASE, 4, 0xfff0fff0);
    rp.writable(PCI_PREF_MEMORY_BASE, 4, 0xfff0fff0);
    rp.writable(PCI_BRIDGE_CONTROL, 2, 0xffff);
    rp.express(0x40, PCI_EXP_TYPE_ROOT_PORT);

    sw_fn &ep = add(1, 1, PCI_DEVFN(0, 0), 0x1af4u | 0x7a11u << 16, 0x01080200, 0);
    ep.express(0x40, PCI_EXP_TYPE_ENDPOINT);
    ep.bar(0, 0x4000, 0x4);   // 16 KB, 64-bit
    ep.bar(2, 0x100000, 0xc); // 1 MB, 64-bit prefetchable
    // Behind a root port only device 0 exists: this one must stay unseen.
    add(2, 1, PCI_DEVFN(1, 0), 0x1af4u | 0x7a12u << 16, 0x01080200, 0);

    // Enhanced Allocation: BAR 0 fixed at 4 KB from EA_BASE, no BAR register.
    sw_fn &ea = add(3, 0, PCI_DEVFN(1, 0), 0x1af4u | 0x7a13u << 16, 0x08800000, 0);
    ea.set(PCI_CAPABILITY_LIST, 1, 0x50);
    ea.set(PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
    ea.set(0x50, 4, PCI_CAP_ID_EA | 1u << 16);
    ea.set(0x54, 4, 0x80000000u | 2); // enabled, BEI 0, memory, two more words
    ea.set(0x58, 4, EA_BASE);
    ea.set(0x5c, 4, 0xffc);
}

// A driver for the endpoint: enabled, both BARs claimed, bus mastering on.
struct {
    int probes, removes;
    pci_dev *bound;
} swdrv;

int swdrv_probe(pci_dev *dev, const pci_device_id *)
{
    int err = pci_enable_device(dev);
    if (err)
        return err;
    err = pci_request_selected_regions(dev, 0x5, "sw-ep");
    if (err) {
        pci_disable_device(dev);
        return err;
    }
    pci_set_master(dev);
    swdrv.bound = dev;
    swdrv.probes++;
    return 0;
}

void swdrv_remove(pci_dev *dev)
{
    pci_release_selected_regions(dev, 0x5);
    pci_disable_device(dev);
    swdrv.bound = nullptr;
    swdrv.removes++;
}

const pci_device_id swdrv_ids[] = {
    {PCI_DEVICE(0x1af4, 0x7a11)},
    {},
};

pci_driver swdrv_driver = {.name = "kt-sw-ep", .id_table = swdrv_ids, .probe = swdrv_probe, .remove = swdrv_remove};

bool in_window(const resource_node *r) { return r->start >= WIN && r->end <= WIN_END && r->start <= r->end; }

} // namespace

KTEST_MANUAL(pci_swhost, root_port_64bit_bars_and_ea_scan_and_remove)
{
    build_hierarchy();
    pci_hose *hose = pcibios_alloc_controller(nullptr);
    KT_EXPECT(hose != nullptr);
    if (!hose)
        return;
    KT_EXPECT_EQ(hose->global_number, 1);
    hose->ops = &sw_ops;
    hose->first_busno = 0;
    hose->last_busno = 0xff;
    hose->mem_resources[0] = {WIN, WIN_END, "sw-host mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    KT_EXPECT_EQ(request_resource(&iomem_resource, &hose->mem_resources[0]), 0);
    if (!hose->mem_resources[0].parent) {
        pcibios_free_controller(hose);
        return;
    }
    // With a second domain /proc/bus/pci names its buses "0001:nn", as a
    // board with several controllers does; domain 0 keeps "nn".
    const unsigned int saved_flags = pci_flags;
    pci_flags |= PCI_ENABLE_PROC_DOMAINS | PCI_COMPAT_DOMAIN_0;
    pcibios_scan_phb(hose);
    pci_bus *root = hose->bus;
    KT_EXPECT(root != nullptr);
    if (!root) {
        pci_flags = saved_flags;
        (void)release_resource(&hose->mem_resources[0]);
        pcibios_free_controller(hose);
        return;
    }
    pci_assign_unassigned_bus_resources(root);
    pci_bus_add_devices(root);

    KT_EXPECT_EQ(pci_domain_nr(root), 1);
    KT_EXPECT(pci_find_bus(1, 0) == root);
    KT_EXPECT_EQ(hose->last_busno, 1);
    pci_dev *rp = pci_get_domain_bus_and_slot(1, 0, PCI_DEVFN(0, 0));
    pci_dev *ep = pci_get_domain_bus_and_slot(1, 1, PCI_DEVFN(0, 0));
    pci_dev *hidden = pci_get_domain_bus_and_slot(1, 1, PCI_DEVFN(1, 0));
    pci_dev *ea = pci_get_domain_bus_and_slot(1, 0, PCI_DEVFN(1, 0));
    KT_EXPECT(rp && ep && ea);
    KT_EXPECT(hidden == nullptr);
    if (rp && ep && ea) {
        KT_EXPECT_EQ(pci_pcie_type(rp), PCI_EXP_TYPE_ROOT_PORT);
        KT_EXPECT(rp->subordinate && rp->subordinate->number == 1 && ep->bus == rp->subordinate);
        KT_EXPECT_EQ(fns[0].get(PCI_PRIMARY_BUS, 4) & 0xffffff, 0x010100u);
        KT_EXPECT(!strcmp(pci_name(ep), "0001:01:00.0"));
        KT_EXPECT(ep->match_driver && rp->match_driver);
        // Both 64-bit BARs placed in the host window, the registers holding
        // the addresses and zero upper halves.
        for (int i = 0; i <= 2; i += 2) {
            resource_node *r = &ep->resource[i];
            KT_EXPECT(r->flags & IORESOURCE_MEM_64);
            KT_EXPECT(r->parent != nullptr && in_window(r));
            KT_EXPECT_EQ(resource_size(r), i == 0 ? 0x4000u : 0x100000u);
            KT_EXPECT_EQ(fns[1].get(PCI_BASE_ADDRESS_0 + 4 * i, 4) & ~0xfu, r->start);
            KT_EXPECT_EQ(fns[1].get(PCI_BASE_ADDRESS_0 + 4 * i + 4, 4), 0u);
        }
        KT_EXPECT(ep->resource[1].flags == 0 && ep->resource[3].flags == 0);
        // The EA function keeps its fixed range: never sized, never moved.
        resource_node *er = &ea->resource[0];
        KT_EXPECT_EQ(er->start, EA_BASE);
        KT_EXPECT_EQ(er->end, EA_BASE + 0xfff);
        KT_EXPECT(er->flags & IORESOURCE_PCI_FIXED);
        KT_EXPECT_EQ(fns[3].get(PCI_BASE_ADDRESS_0, 4), 0u);

        // Binding: the endpoint and the root port above it decode, the
        // endpoint masters, and its BARs are held.
        swdrv = {};
        KT_EXPECT_EQ(pci_register_driver(&swdrv_driver), 0);
        KT_EXPECT_EQ(swdrv.probes, 1);
        KT_EXPECT(swdrv.bound == ep && ep->driver == &swdrv_driver);
        KT_EXPECT_EQ(fns[1].get(PCI_COMMAND, 2) & (PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER),
                     (u32)(PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER));
        KT_EXPECT(fns[0].get(PCI_COMMAND, 2) & PCI_COMMAND_MEMORY);
        KT_EXPECT(pci_is_enabled(rp));
        KT_EXPECT(pci_request_region(ep, 2, "kt-check") == -EBUSY);
    }
    pci_dev_put(rp);
    pci_dev_put(ep);
    pci_dev_put(hidden);
    pci_dev_put(ea);

    pci_host_bridge *bridge = pci_find_host_bridge(root);
    pci_stop_root_bus(root);
    pci_remove_root_bus(root);
    pci_flags = saved_flags;
    // Removal unbound the endpoint first, giving its regions back.
    KT_EXPECT_EQ(swdrv.removes, swdrv.probes);
    KT_EXPECT(swdrv.bound == nullptr);
    pci_unregister_driver(&swdrv_driver);
    KT_EXPECT(pci_find_bus(1, 0) == nullptr && pci_find_bus(1, 1) == nullptr);
    pci_dev *gone = pci_get_domain_bus_and_slot(1, 1, PCI_DEVFN(0, 0));
    KT_EXPECT(gone == nullptr);
    pci_dev_put(gone);
    // Every BAR and window let go of the host window.
    KT_EXPECT(hose->mem_resources[0].child == nullptr);
    (void)release_resource(&hose->mem_resources[0]);
    bridge->release_data = nullptr;
    pci_free_host_bridge(bridge);
    pcibios_free_controller(hose);
    // Domain 1 is free again for the next bridge.
    pci_hose *again = pcibios_alloc_controller(nullptr);
    KT_EXPECT(again && again->global_number == 1);
    if (again)
        pcibios_free_controller(again);
}

// Arbitrary "ranges", "reg", "morvu,pci-domain" and "ibm,opal-phbid"
// properties of a PCI host bridge node through the domain choice and the
// translation of its ranges into windows: properties are exact-size heap
// copies, so a read past one is caught; every window taken ends at or after
// its start and the I/O window never passes 16 MB. The blob also serves as a
// function's "reg" or "assigned-addresses", and the "reg" and domain parts
// as the bridge's "bus-range" and "max-link-speed": the core's readers give
// a devfn, a bus range, a speed of 1 to 4 and a 16-bit domain, or an error.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include <morvu/of.h>
#include <morvu/of_fdt.h>
#include <morvu/pci.h>
#include <morvu/errno.h>
#include <morvu/ioport.h>
#include <asm/pci-bridge.h>
#include <morvu/ioremap.h>
#include <morvu/of_address.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>

void ppc_dt_add_memory(u64, u64) {}
bool ppc_cpu_phys_id_matches(int cpu, u64 phys_id) { return cpu == 0 && phys_id == 0; }

namespace {

of_node root_node, bridge, fn_node;
of_property fn_props[1];
of_property root_props[2], bridge_props[10];
u32 root_cells[2], bridge_cells[2];
const char pci_type[] = "pci";

int absent_read(pci_bus *, unsigned int, int, int, u32 *val)
{
    *val = 0xffffffff;
    return PCIBIOS_DEVICE_NOT_FOUND;
}
int absent_write(pci_bus *, unsigned int, int, int, u32) { return PCIBIOS_DEVICE_NOT_FOUND; }
pci_ops absent_ops = {.read = absent_read, .write = absent_write};

void set_prop(of_property *p, const char *name, void *value, int len, of_property *next)
{
    p->name = name;
    p->value = value;
    p->length = len;
    p->next = next;
}

void *copy_of(const uint8_t *data, size_t len)
{
    void *p = std::malloc(len ? len : 1);
    if (len)
        std::memcpy(p, data, len);
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    // Byte 0: which properties exist and whether the bridge is primary;
    // bytes 1-3: the lengths of "reg", the domain and the phbid.
    uint8_t sel = data[0];
    size_t reg_len = data[1] % 24, dom_len = data[2] % 9, phb_len = data[3] % 12;
    data += 4;
    size -= 4;
    size_t take[3] = {reg_len, dom_len, phb_len};
    const uint8_t *part[3];
    for (int i = 0; i < 3; i++) {
        take[i] = take[i] < size ? take[i] : size;
        part[i] = data;
        data += take[i];
        size -= take[i];
    }
    void *ranges = copy_of(data, size);
    void *reg = copy_of(part[0], take[0]);
    void *dom = copy_of(part[1], take[1]);
    void *phb = copy_of(part[2], take[2]);

    fdt32_st(&root_cells[0], 1);
    fdt32_st(&root_cells[1], 1);
    set_prop(&root_props[1], "#size-cells", &root_cells[1], 4, nullptr);
    set_prop(&root_props[0], "#address-cells", &root_cells[0], 4, &root_props[1]);
    root_node = {};
    root_node.full_name = "/";
    root_node.name = "";
    root_node.properties = &root_props[0];
    root_node.fwnode.ops = &of_fwnode_ops;

    fdt32_st(&bridge_cells[0], 3);
    fdt32_st(&bridge_cells[1], 2);
    of_property *p = bridge_props;
    int n = 0;
    set_prop(&p[n], "#address-cells", &bridge_cells[0], 4, nullptr), n++;
    set_prop(&p[n], "#size-cells", &bridge_cells[1], 4, nullptr), n++;
    set_prop(&p[n], "ranges", ranges, (int)size, nullptr), n++;
    if (sel & 1)
        set_prop(&p[n], "device_type", const_cast<char *>(pci_type), sizeof(pci_type), nullptr), n++;
    if (sel & 2)
        set_prop(&p[n], "reg", reg, (int)take[0], nullptr), n++;
    if (sel & 4)
        set_prop(&p[n], "morvu,pci-domain", dom, (int)take[1], nullptr), n++;
    if (sel & 8)
        set_prop(&p[n], "ibm,opal-phbid", phb, (int)take[2], nullptr), n++;
    if (sel & 64) {
        set_prop(&p[n], "bus-range", reg, (int)take[0], nullptr), n++;
        set_prop(&p[n], "max-link-speed", dom, (int)take[1], nullptr), n++;
    }
    for (int i = 0; i + 1 < n; i++)
        p[i].next = &p[i + 1];
    bridge = {};
    bridge.full_name = "pci@e0008000";
    bridge.name = "pci";
    bridge.properties = p;
    bridge.parent = &root_node;
    bridge.fwnode.ops = &of_fwnode_ops;
    root_node.child = &bridge;

    pci_hose *hose = pcibios_alloc_controller(&bridge);
    if (hose) {
        if (hose->global_number < 0 || hose->global_number > 0xffff)
            __builtin_trap();
        pcibios_process_bridge_ranges(hose, &bridge, sel & 16);
        if (hose->pci_io_size && hose->pci_io_size - hose->io_resource.start > 0x1000000)
            __builtin_trap();
        const resource_node *windows[4] = {&hose->io_resource, &hose->mem_resources[0], &hose->mem_resources[1],
                                           &hose->mem_resources[2]};
        for (const resource_node *r : windows)
            if (r->flags && r->end < r->start)
                __builtin_trap();
        if (pci_hose_for_of_node(&bridge) != hose)
            __builtin_trap();
        // The same ranges as resources one by one.
        of_range_parser parser;
        of_range_entry range;
        if (!of_pci_range_parser_init(&parser, &bridge))
            while (of_pci_range_parser_one(&parser, &range)) {
                resource_node res;
                if (!of_pci_range_to_resource(&range, &bridge, &res) && res.end < res.start)
                    __builtin_trap();
            }
        // The blob as a function's addresses: every resource taken is sane.
        pci_host_bridge host_bridge = {};
        INIT_LIST_HEAD(&host_bridge.windows);
        pci_bus bus = {};
        INIT_LIST_HEAD(&bus.devices);
        INIT_LIST_HEAD(&bus.children);
        INIT_LIST_HEAD(&bus.slots);
        bus.sysdata = hose;
        bus.ops = &absent_ops; // nothing answers in configuration space
        bus.bridge = &host_bridge.dev;
        fn_props[0] = {};
        set_prop(&fn_props[0], (sel & 32) ? "assigned-addresses" : "reg", ranges, (int)size, nullptr);
        fn_node = {};
        fn_node.full_name = "fn@1";
        fn_node.name = "fn";
        fn_node.properties = &fn_props[0];
        fn_node.parent = &bridge;
        fn_node.fwnode.ops = &of_fwnode_ops;
        // The core's own readers of the same properties.
        int devfn = of_pci_get_devfn(&fn_node);
        if (devfn > 0xff || (devfn < 0 && devfn != -EINVAL && devfn != -ENODATA && devfn != -EOVERFLOW))
            __builtin_trap();
        resource_node busn = {};
        if (!of_pci_parse_bus_range(&bridge, &busn) && (!(busn.flags & IORESOURCE_BUS) || busn.start > 0xffffffffu))
            __builtin_trap();
        int speed = of_pci_get_max_link_speed(&bridge);
        if (speed != -EINVAL && (speed < 1 || speed > 4))
            __builtin_trap();
        int domain = of_get_pci_domain_nr(&bridge);
        if (domain > 0xffff)
            __builtin_trap();
        if (pci_dev *dev = of_create_pci_dev(&fn_node, &bus, 8)) {
            for (const resource_node &r : dev->resource)
                if (r.flags && r.end < r.start)
                    __builtin_trap();
            list_del(&dev->bus_list);
            kfree_const(kobject_name(&dev->dev.kobj));
            kfree(dev);
        }
        if (hose->io_base_virt)
            iounmap(hose->io_base_virt);
        pcibios_free_controller(hose);
    }
    isa_io_base = isa_mem_base = 0;
    for (void *q : {ranges, reg, dom, phb})
        std::free(q);
    return 0;
}

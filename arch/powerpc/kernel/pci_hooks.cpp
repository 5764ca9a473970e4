// The architecture's side of the PCI core: configuration access before
// any bus exists (one static fake bus carries the hose and its accessors
// into the core's bus accessors; start-up only), resource alignment,
// legacy port access, the I/O-base query and the host-hiding fix-ups.
#include <asm/pci-bridge.h>
#include <asm/io.h>
#include <morvu/pci.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/irqdomain.h>
#include <morvu/irq.h>
#include <morvu/timer.h>
#include <asm/machdep.h>
#include <morvu/mm_types.h>

namespace {

// Answers the PCI core's questions for this architecture, mostly by taking the hose from
// bus->sysdata and calling its optional controller_ops or a ppc_md hook, with a default where none
// is set. Early configuration access goes another way: fake_bus refills one shared bus for the
// core accessor called right after it. Bus fix-ups settle a bridge's windows, and device fix-ups
// mark unplaced BARs for assignment; both treat zero flags as an unused resource. Legacy port
// access and I/O BAR mapping convert between port numbers and resource addresses with
// pcibios_io_offset.
int null_config_read(pci_bus *, unsigned int, int, int, u32 *) { return PCIBIOS_DEVICE_NOT_FOUND; }
int null_config_write(pci_bus *, unsigned int, int, int, u32) { return PCIBIOS_DEVICE_NOT_FOUND; }

// Stands in when there is no hose, so that an early access ends in PCIBIOS_DEVICE_NOT_FOUND
// instead of following a null ops pointer.
pci_ops null_pci_ops = {
    .read = null_config_read,
    .write = null_config_write,
};

// One object serves all early accesses and every fake_bus call overwrites it, so a returned
// pointer describes its hose only until the next call.
constinit pci_bus early_bus = {};

pci_bus *fake_bus(pci_hose *hose, int busnr)
{
    early_bus.number = (u8)busnr;
    early_bus.sysdata = hose;
    early_bus.ops = hose ? hose->ops : &null_pci_ops;
    // A missing hose is reported but still gets a usable bus, so the accessors below need no null
    // check.
    if (!hose)
        pr_err("Can't find hose for PCI bus %d!\n", busnr);
    return &early_bus;
}

} // namespace

// The hose travels as untyped sysdata, so whatever sets up a bus must store a pci_hose there: the
// static_cast checks nothing.
pci_hose *pci_bus_to_host(const pci_bus *bus) { return static_cast<pci_hose *>(bus->sysdata); }

int pci_early_read_config_byte(pci_hose *hose, int bus, unsigned int devfn, int offset, u8 *val)
{
    return pci_bus_read_config_byte(fake_bus(hose, bus), devfn, offset, val);
}

int pci_early_read_config_word(pci_hose *hose, int bus, unsigned int devfn, int offset, u16 *val)
{
    return pci_bus_read_config_word(fake_bus(hose, bus), devfn, offset, val);
}

int pci_early_read_config_dword(pci_hose *hose, int bus, unsigned int devfn, int offset, u32 *val)
{
    return pci_bus_read_config_dword(fake_bus(hose, bus), devfn, offset, val);
}

int pci_early_write_config_byte(pci_hose *hose, int bus, unsigned int devfn, int offset, u8 val)
{
    return pci_bus_write_config_byte(fake_bus(hose, bus), devfn, offset, val);
}

int pci_early_write_config_word(pci_hose *hose, int bus, unsigned int devfn, int offset, u16 val)
{
    return pci_bus_write_config_word(fake_bus(hose, bus), devfn, offset, val);
}

int pci_early_write_config_dword(pci_hose *hose, int bus, unsigned int devfn, int offset, u32 val)
{
    return pci_bus_write_config_dword(fake_bus(hose, bus), devfn, offset, val);
}

// The capability list, bounded so that a looping list ends.
int hose_early_capability_find(pci_hose *hose, int bus, unsigned int devfn, int cap)
{
    u8 type, pos;
    u16 status;
    if (pci_early_read_config_byte(hose, bus, devfn, PCI_HEADER_TYPE, &type))
        return 0;
    int start;
    // Bit 7 of the header type marks a multi-function device and is masked off, so 0x81 selects
    // case 1. The layout decides where the first capability pointer sits.
    switch (type & 0x7f) {
    case 0:
    case 1:
        start = PCI_CAPABILITY_LIST;
        break;
    case 2:
        start = PCI_CB_CAPABILITY_LIST;
        break;
    default:
        return 0;
    }
    if (pci_early_read_config_word(hose, bus, devfn, PCI_STATUS, &status) || !(status & PCI_STATUS_CAP_LIST))
        return 0;
    if (pci_early_read_config_byte(hose, bus, devfn, start, &pos))
        return 0;
    // Entries lie above the 64-byte standard header and start on 4-byte boundaries, so the 192
    // bytes from 0x40 to 0xff hold at most 48; a longer walk must be a loop. A pointer below 0x40,
    // normally 0, ends the list.
    for (int ttl = 48; ttl > 0 && pos >= 0x40; ttl--) {
        pos &= ~3;
        u16 ent;
        if (pci_early_read_config_word(hose, bus, devfn, pos, &ent))
            return 0;
        // One word holds both the ID and the link: 0x5005 is capability 0x05 with the next entry
        // at 0x50.
        u8 id = ent & 0xff;
        if (id == 0xff)
            break;
        if (id == cap)
            return pos;
        pos = (u8)(ent >> 8);
    }
    return 0;
}

// An I/O range whose start touches the ISA aliases (bits 0x300) moves to
// the next 1 KB, unless the platform may skip that and the bridge does not
// forward ISA addresses.
resource_size_t pcibios_align_resource(void *data, const resource_node *res, resource_size_t, resource_size_t)
{
    auto *dev = static_cast<pci_dev *>(data);
    resource_size_t start = res->start;
    if (!(res->flags & IORESOURCE_IO))
        return start;
    if ((pci_flags & PCI_CAN_SKIP_ISA_ALIGN) && !(dev->bus->bridge_ctl & PCI_BRIDGE_CTL_ISA))
        return start;
    // 0x1100 has bit 0x100 set and becomes 0x14ff & ~0x3ff = 0x1400, while 0x1080 has neither bit
    // set and stays. A multiple of 0x400 has both bits clear.
    if (start & 0x300)
        start = (start + 0x3ff) & ~(resource_size_t)0x3ff;
    return start;
}

int pcibios_proc_domain_shown(pci_bus *bus)
{
    if (!(pci_flags & PCI_ENABLE_PROC_DOMAINS))
        return 0;
    if (pci_flags & PCI_COMPAT_DOMAIN_0)
        return pci_domain_nr(bus) != 0;
    return 1;
}

namespace {

// The port's virtual address when [port, port + size) lies in the
// bridge's I/O window (in port numbers), else null.
volatile u8 *legacy_port(pci_bus *bus, unsigned long port, size_t size)
{
    pci_hose *hose = pci_bus_to_host(bus);
    if (!(hose->io_resource.flags & IORESOURCE_IO))
        return nullptr;
    // Ports count from the hose's own base while io_resource includes the offset, so it is added
    // before comparing. With offset 0x1000 and a window of 0x1000-0x1fff, a 4-byte access at port
    // 0xffc ends at 0x1fff and passes; at 0xffd it would end at 0x2000 and is refused.
    u64 first = (u64)port + pcibios_io_offset(hose);
    if (first < hose->io_resource.start || first + size - 1 > hose->io_resource.end)
        return nullptr;
    return reinterpret_cast<volatile u8 *>(isa_io_base + (unsigned long)first);
}

bool legacy_size_ok(unsigned long port, size_t size)
{
    return size == 1 || (size == 2 && !(port & 1)) || (size == 4 && !(port & 3));
}

} // namespace

int pcibios_legacy_port_read(pci_bus *bus, unsigned long port, u32 *val, size_t size)
{
    // The window is tested before the size, so a port outside it gives -ENXIO even when the size
    // is bad too.
    volatile u8 *addr = legacy_port(bus, port, size);
    if (!addr)
        return -ENXIO;
    if (!legacy_size_ok(port, size))
        return -EINVAL;
    *val = size == 1 ? ioread8(addr) : size == 2 ? ioread16(addr) : ioread32(addr);
    return (int)size;
}

int pcibios_legacy_port_write(pci_bus *bus, unsigned long port, u32 val, size_t size)
{
    volatile u8 *addr = legacy_port(bus, port, size);
    if (!addr)
        return -ENXIO;
    if (!legacy_size_ok(port, size))
        return -EINVAL;
    if (size == 1)
        iowrite8((u8)val, addr);
    else if (size == 2)
        iowrite16((u16)val, addr);
    else
        iowrite32(val, addr);
    return (int)size;
}

long pci_iobase_query_call(long which, unsigned long bus, unsigned long)
{
    pci_hose *hose, *found = nullptr;
    list_for_each_entry(hose, &pci_hose_list, list_node) {
        if (bus >= (unsigned long)hose->first_busno && bus <= (unsigned long)hose->last_busno) {
            found = hose;
            break;
        }
    }
    if (!found)
        return -ENODEV;
    // Selectors 0 to 2 read the hose found above, while 3 and 4 give values shared by all hoses.
    // The bus must still belong to some hose for those two, because the lookup comes first.
    switch (which) {
    case 0:
        return found->first_busno;
    case 1:
        return (long)found->mem_offset[0];
    case 2:
        return (long)found->io_base_phys;
    case 3:
        return (long)isa_io_base;
    case 4:
        return (long)isa_mem_base;
    default:
        return -EOPNOTSUPP;
    }
}

// The host's own function on the root bus: its BARs are never assigned.
void pcibios_fsl_host_hide(pci_dev *dev)
{
    // The shift drops the programming-interface byte for the class comparison, and that byte must
    // itself be 0. A null bus->parent means the root bus, so a function of the same class behind a
    // bridge keeps its BARs.
    u32 cls = dev->class_ >> 8;
    if ((cls != PCI_CLASS_PROCESSOR_POWERPC && cls != PCI_CLASS_BRIDGE_OTHER) || (dev->class_ & 0xff) ||
        dev->header_type != 0 || dev->bus->parent)
        return;
    for (int i = 0; i < 6; i++) {
        dev->resource[i].start = dev->resource[i].end = 0;
        dev->resource[i].flags = 0;
    }
}

void pci_cpc710_bars_hide(pci_dev *dev)
{
    for (int i = 0; i < 2; i++) {
        dev->resource[i].start = dev->resource[i].end = 0;
        dev->resource[i].flags = 0;
    }
}

// Bridge windows the firmware left uninitialised are dropped before the
// core assigns anything; with "reassign all" every window is unset.
void pcibios_bus_resources_fix(pci_bus *bus)
{
    pci_dev *bridge = bus->self;
    if (bridge) {
        pci_hose *hose = pci_bus_to_host(bus);
        u16 cmd = 0;
        (void)pci_read_config_word(bridge, PCI_COMMAND, &cmd);
        for (int i = 0; i < 4; i++) {
            resource_node *res = bus->bus_resource[i];
            if (!res || !res->flags)
                continue;
            if (i >= 3 && bridge->transparent)
                continue;
            // Tested before PCI_PROBE_ONLY, so with both flags set the window is still unset.
            if (pci_flags & PCI_REASSIGN_ALL_RSRC) {
                res->flags |= IORESOURCE_UNSET;
                res->start = 0;
                res->end = ~(resource_size_t)0;
                continue;
            }
            if (pci_flags & PCI_PROBE_ONLY)
                continue;
            bool drop = false;
            if (res->flags & IORESOURCE_MEM) {
                pci_bus_region region;
                pcibios_resource_to_bus(bus, &region, res);
                // Only a window at bus address 0 can be left over.
                if (region.start) {
                    drop = false;
                } else if (!(cmd & PCI_COMMAND_MEMORY)) {
                    drop = true;
                } else {
                    // With memory decoding on, a window at 0 is kept only if one of the hose's
                    // memory ranges itself begins at bus address 0. That is so when its CPU start
                    // equals its offset, for example 0x80000000 for both.
                    drop = true;
                    for (int j = 0; j < 3; j++) {
                        const resource_node *win = &hose->mem_resources[j];
                        if ((win->flags & IORESOURCE_MEM) && win->start == hose->mem_offset[j])
                            drop = false;
                    }
                }
            } else if (res->flags & IORESOURCE_IO) {
                // Taking the offset away gives the port number, so this drops a window at port 0
                // while I/O decoding is off.
                drop = res->start - pcibios_io_offset(hose) == 0 && !(cmd & PCI_COMMAND_IO);
            }
            if (drop)
                res->flags = 0;
        }
    }
    if (ppc_md.pcibios_fixup_bus)
        ppc_md.pcibios_fixup_bus(bus);
    pci_hose *hose = pci_bus_to_host(bus);
    if (hose && hose->controller_ops.dma_bus_setup)
        hose->controller_ops.dma_bus_setup(bus);
}

void pcibios_fixup_bus(pci_bus *bus)
{
    // The windows have to be read first, since the fix-up judges what bus_resource holds.
    pci_read_bridge_windows(bus);
    pcibios_bus_resources_fix(bus);
}

void pcibios_device_added_setup(pci_dev *dev)
{
    pci_hose *hose = pci_bus_to_host(dev->bus);
    dev->dev.dma_offset = (u32)pci_dram_offset;
    if (hose->controller_ops.dma_dev_setup)
        hose->controller_ops.dma_dev_setup(dev);
    int irq = of_irq_parse_and_map_pci(dev, 0, 0);
    if (irq <= 0) {
        u8 pin = 0, line = 0;
        irq = 0;
        if (!pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin) && pin &&
            !pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line) && line && line != 0xff) {
            irq = (int)irq_create_mapping(irq_default_domain, line);
            if (irq)
                (void)irq_set_irq_type((unsigned int)irq, IRQ_TRIGGER_LOW);
        }
    }
    dev->irq = (u32)irq;
    // Runs after dev->irq is stored, so the platform can see the result and replace it.
    if (ppc_md.pci_irq_fixup)
        ppc_md.pci_irq_fixup(dev);
    if (ppc_md.pci_bus_device_added)
        ppc_md.pci_bus_device_added(dev);
}

int pcibios_device_enable(pci_dev *dev, int mask)
{
    pci_hose *hose = pci_bus_to_host(dev->bus);
    // The hook vetoes by returning false, and it is asked first so that a refusal leaves the BAR
    // decoders as they were.
    if (hose->controller_ops.enable_device_hook && !hose->controller_ops.enable_device_hook(dev))
        return -EINVAL;
    return pci_enable_bar_decoders(dev, mask);
}

void pcibios_device_disable_hook(pci_dev *dev)
{
    pci_hose *hose = pci_bus_to_host(dev->bus);
    if (hose->controller_ops.disable_device)
        hose->controller_ops.disable_device(dev);
}

resource_size_t pcibios_bridge_window_align(pci_bus *bus, unsigned long type)
{
    pci_hose *hose = pci_bus_to_host(bus);
    if (hose->controller_ops.window_alignment)
        return hose->controller_ops.window_alignment(bus, type);
    return 1;
}

void pcibios_bridge_setup_hook(pci_bus *bus, unsigned long type)
{
    pci_hose *hose = pci_bus_to_host(bus);
    if (hose->controller_ops.setup_bridge)
        hose->controller_ops.setup_bridge(bus, type);
}

void pcibios_secondary_reset(pci_dev *dev)
{
    pci_hose *hose = pci_bus_to_host(dev->bus);
    if (hose->controller_ops.reset_secondary_bus) {
        hose->controller_ops.reset_secondary_bus(dev);
        return;
    }
    pci_secondary_bus_reset_generic(dev);
}

unsigned long pcibios_default_align_hook() { return ppc_md.pci_default_alignment ? ppc_md.pci_default_alignment() : 0; }

int pcibios_root_bridge_hook(pci_host_bridge *bridge)
{
    return ppc_md.pci_root_bridge_prepare ? ppc_md.pci_root_bridge_prepare(bridge) : 0;
}

int pcibios_noop_zero() { return 0; }

void pcibios_master_hook(pci_dev *) {}

void pcibios_resource_user_range(const pci_dev *dev, int, const resource_node *res, resource_size_t *start,
                                 resource_size_t *end)
{
    // I/O ranges are reported as bus addresses, while memory ranges keep the CPU addresses of the
    // resource.
    if (res->flags & IORESOURCE_IO) {
        pci_bus_region region;
        pcibios_resource_to_bus(dev->bus, &region, res);
        *start = (resource_size_t)region.start;
        *end = (resource_size_t)region.end;
        return;
    }
    *start = res->start;
    *end = res->end;
}

// Resources at bus address 0 were never placed by firmware: the core
// assigns them.
void pcibios_device_resources_fix(pci_dev *dev)
{
    pci_hose *hose = pci_bus_to_host(dev->bus);
    if (!hose) {
        pr_err("No host bridge for PCI dev %s !\n", pci_name(dev));
        return;
    }
    // The BARs of a virtual function are placed through its physical function's SR-IOV capability,
    // so none are marked here.
    if (dev->is_virtfn)
        return;
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        resource_node *res = &dev->resource[i];
        if (!res->flags)
            continue;
        pci_bus_region region;
        pcibios_resource_to_bus(dev->bus, &region, res);
        bool unset = (pci_flags & PCI_REASSIGN_ALL_RSRC) || (!(pci_flags & PCI_PROBE_ONLY) && region.start == 0);
        if (!unset)
            continue;
        // Must come before start is cleared, because it keeps the size: 0x80001000-0x80001fff
        // becomes 0-0xfff.
        res->end -= res->start;
        res->start = 0;
        res->flags |= IORESOURCE_UNSET;
    }
    if (ppc_md.pci_resources_fixup)
        ppc_md.pci_resources_fixup(dev);
}

// A user mapping of an I/O BAR counts pages from the CPU address of the
// bridge's port window.
int pcibios_iobar_offset_fix(pci_dev *dev, int bar, vm_area_struct *vma)
{
    pci_hose *hose = dev->bus ? pci_bus_to_host(dev->bus) : nullptr;
    if (!hose)
        return -EINVAL;
    // Taking the offset away gives the port, and adding io_base_phys gives its CPU address. A BAR
    // at 0x3000 with offset 0x1000 and io_base_phys 0xe0000000 yields 0xe0002000, so 0xe0002 pages
    // are added to the offset already in the mapping.
    u64 cpu = (u64)dev->resource[bar].start - pcibios_io_offset(hose) + hose->io_base_phys;
    vma->vm_pgoff += (unsigned long)(cpu >> 12);
    return 0;
}

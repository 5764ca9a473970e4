// Bridge windows and the assignment of everything left unset: windows are
// sized bottom-up from what lies below them, then resources are placed
// top-down (largest alignment first on each bus) and each bridge is
// programmed with the windows it got before the bus below it is served.
#include <morvu/pci.h>
#include <morvu/printk.h>
#include <morvu/panic.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/slab.h>
#include <morvu/bitops.h>
#include <asm/pci-bridge.h>

#define PCI_CB_IO_SIZE 256u
#define PCI_CB_MEM_SIZE (64u << 20)
#define PCI_CB_MEMORY_BASE_0 0x1c
#define PCI_CB_MEMORY_LIMIT_0 0x20
#define PCI_CB_MEMORY_BASE_1 0x24
#define PCI_CB_MEMORY_LIMIT_1 0x28
#define PCI_CB_IO_BASE_0 0x2c
#define PCI_CB_IO_LIMIT_0 0x30
#define PCI_CB_IO_BASE_1 0x34
#define PCI_CB_IO_LIMIT_1 0x38
#define PCI_CB_BRIDGE_CONTROL 0x3e
#define PCI_CB_BRIDGE_CTL_PREFETCH_MEM0 0x0100
#define PCI_CB_BRIDGE_CTL_PREFETCH_MEM1 0x0200

#define HOTPLUG_IO_SIZE 256u
#define HOTPLUG_MMIO_SIZE (2u << 20)
#define HOTPLUG_PREF_SIZE (2u << 20)

namespace {

// A request: the resource, its owner and its state when it was listed.
struct req {
    list_head link;
    resource_node *res;
    pci_dev *dev;
    resource_size_t start, end;
    unsigned long flags;
};

bool in_tree(const resource_node *r) { return r->parent != nullptr; }

int res_index(const pci_dev *dev, const resource_node *r) { return (int)(r - dev->resource); }

resource_size_t window_alignment(pci_bus *bus, unsigned long type)
{
    resource_size_t align = 1;
    if (type & IORESOURCE_MEM)
        align = 1u << 20;
    else if (type & IORESOURCE_IO)
        align = (bus->self && bus->self->io_window_1k) ? 0x400 : 0x1000;
    return max(align, pcibios_bridge_window_align(bus, type));
}

template <typename F> void for_each_bus_window(pci_bus *bus, F fn)
{
    for (int n = 0; n < pci_bus_window_max; n++) {
        resource_node *r = pci_bus_window(bus, n);
        if (!r && (n >= 4 || !bus->self))
            break;
        if (r)
            fn(n, r);
    }
}

resource_node *find_bus_window(pci_bus *bus, unsigned long mask, unsigned long type)
{
    resource_node *placed = nullptr, *free_win = nullptr;
    for_each_bus_window(bus, [&](int, resource_node *r) {
        if (r == &ioport_resource || r == &iomem_resource || (r->flags & mask) != type)
            return;
        if (!in_tree(r) && !free_win)
            free_win = r;
        else if (in_tree(r) && !placed)
            placed = r;
    });
    return free_win ? free_win : placed;
}

void window_unused(pci_bus *bus, resource_node *win)
{
    if (bus->self && (win->start || win->end))
        pr_info("pci %s: disabling bridge window %pR to %pR (unused)\n", pci_name(bus->self), win, &bus->busn_res);
    win->flags = 0;
}

// A window already sized keeps at least its size; an empty one is closed.
// The start holds the alignment until the window is placed.
void window_set_size(pci_bus *bus, resource_node *win, resource_size_t size, resource_size_t min_align)
{
    resource_size_t cur = resource_size(win);
    if (cur != 1)
        size = max(size, cur);
    resource_size_t size0 = ALIGN(size, min_align);
    if (!size0) {
        window_unused(bus, win);
        return;
    }
    win->start = min_align;
    win->end = min_align + size0 - 1;
    win->flags |= IORESOURCE_STARTALIGN;
}

void size_io_window(pci_bus *bus, resource_size_t minimum)
{
    resource_node *win = find_bus_window(bus, IORESOURCE_IO, IORESOURCE_IO);
    if (!win || in_tree(win))
        return;
    resource_size_t min_align = window_alignment(bus, IORESOURCE_IO);
    resource_size_t size = 0, size1 = 0;
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        for (resource_node &r : dev->resource) {
            if (!(r.flags & IORESOURCE_IO) || in_tree(&r))
                continue;
            resource_size_t r_size = resource_size(&r);
            // Small ranges share a 1 KB block; ISA aliasing wastes the rest.
            if (r_size < 0x400)
                size += r_size;
            else
                size1 += r_size;
            min_align = max(min_align, pci_resource_alignment(dev, &r));
        }
    }
    window_set_size(bus, win, max(size, minimum) + size1, min_align);
}

constexpr int align_orders = 18;

resource_size_t calc_mem_align(const resource_size_t *aligns, int max_order)
{
    resource_size_t min_align = 0, sum = 0;
    for (int order = 0; order <= max_order; order++) {
        resource_size_t align1 = (resource_size_t)1 << (order + 20);
        if (!order)
            min_align = align1;
        else if (!sum)
            min_align = align1;
        else if (ALIGN(sum + min_align, min_align) < align1)
            min_align = align1 >> 1;
        sum += aligns[order];
    }
    return min_align;
}

int size_mem_window(pci_bus *bus, unsigned long mask, unsigned long type, unsigned long type2, unsigned long type3,
                    resource_size_t minimum)
{
    resource_node *win = find_bus_window(bus, mask | IORESOURCE_PREFETCH, type);
    if (!win)
        return -ENOSPC;
    if (in_tree(win))
        return 0;
    resource_size_t aligns[align_orders] = {};
    int max_order = 0;
    resource_size_t size = 0;
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        for (resource_node &r : dev->resource) {
            if (in_tree(&r) || (r.flags & IORESOURCE_PCI_FIXED))
                continue;
            unsigned long t = r.flags & mask;
            if (!r.flags || (t != type && t != type2 && t != type3))
                continue;
            resource_size_t r_size = resource_size(&r);
            resource_size_t align = pci_resource_alignment(dev, &r);
            int order = align ? ilog2_u32(align) - 20 : 0;
            if (order < 0)
                order = 0;
            order = min(order, align_orders - 1);
            size += max(r_size, align);
            if (r_size <= align)
                aligns[order] += align;
            max_order = max(max_order, order);
        }
    }
    resource_size_t min_align = max(calc_mem_align(aligns, max_order), window_alignment(bus, win->flags));
    window_set_size(bus, win, max(size, minimum), min_align);
    return 0;
}

void size_cardbus(pci_bus *bus)
{
    pci_dev *bridge = bus->self;
    for (int i = 0; i < 2; i++) {
        resource_node *r = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
        if (in_tree(r))
            continue;
        r->start = PCI_CB_IO_SIZE;
        r->end = r->start + PCI_CB_IO_SIZE - 1;
        r->flags |= IORESOURCE_IO | IORESOURCE_STARTALIGN;
    }
    u16 ctl = 0;
    (void)pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctl);
    if (ctl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM1) {
        (void)pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctl & ~PCI_CB_BRIDGE_CTL_PREFETCH_MEM1);
        (void)pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctl);
    }
    if (!(ctl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
        (void)pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctl | PCI_CB_BRIDGE_CTL_PREFETCH_MEM0);
        (void)pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctl);
    }
    resource_size_t mem1 = 2 * PCI_CB_MEM_SIZE;
    resource_node *r = &bridge->resource[PCI_BRIDGE_RESOURCES + 2];
    if (!in_tree(r) && (ctl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
        r->start = PCI_CB_MEM_SIZE;
        r->end = r->start + PCI_CB_MEM_SIZE - 1;
        r->flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_STARTALIGN;
        mem1 = PCI_CB_MEM_SIZE;
    }
    r = &bridge->resource[PCI_BRIDGE_RESOURCES + 3];
    if (!in_tree(r)) {
        r->start = PCI_CB_MEM_SIZE;
        r->end = r->start + mem1 - 1;
        r->flags |= IORESOURCE_MEM | IORESOURCE_STARTALIGN;
    }
}

// The windows this bridge implements become wanted; one left without
// flags starts from nothing rather than from what the scan read.
void mark_windows_wanted(pci_dev *bridge)
{
    auto want = [bridge](int i, unsigned long flags) {
        resource_node *r = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
        if (in_tree(r))
            return;
        if (!r->flags) {
            r->start = 0;
            r->end = 0;
        }
        r->flags |= flags;
    };
    want(1, IORESOURCE_MEM);
    if (bridge->io_window)
        want(0, IORESOURCE_IO);
    if (bridge->pref_window)
        want(2, IORESOURCE_MEM | IORESOURCE_PREFETCH |
                    (bridge->pref_64_window ? IORESOURCE_MEM_64 | PCI_PREF_RANGE_TYPE_64 : 0));
}

void size_bridges(pci_bus *bus)
{
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        pci_bus *b = dev->subordinate;
        if (!b)
            continue;
        if ((dev->header_type & 0x7f) == PCI_HEADER_TYPE_CARDBUS)
            size_cardbus(b);
        else
            size_bridges(b);
    }
    // Root windows come from the host; a CardBus bus was sized above.
    if (!bus->self || (bus->self->header_type & 0x7f) == PCI_HEADER_TYPE_CARDBUS)
        return;
    pci_dev *bridge = bus->self;
    mark_windows_wanted(bridge);
    resource_size_t io_extra = 0, mem_extra = 0, pref_extra = 0;
    if (bridge->is_hotplug_bridge) {
        io_extra = HOTPLUG_IO_SIZE;
        mem_extra = HOTPLUG_MMIO_SIZE;
        pref_extra = HOTPLUG_PREF_SIZE;
    }
    size_io_window(bus, io_extra);

    resource_node *pref = bus->bus_resource[2];
    unsigned long mask = IORESOURCE_MEM, type2 = 0, type3 = 0;
    unsigned long prefmask = IORESOURCE_MEM | IORESOURCE_PREFETCH;
    if (pref && (pref->flags & IORESOURCE_MEM_64)) {
        prefmask |= IORESOURCE_MEM_64;
        if (!size_mem_window(bus, prefmask, prefmask, prefmask, prefmask, pref_extra)) {
            // The 64-bit window took the 64-bit prefetchable ranges only.
            mask = prefmask;
            type2 = prefmask & ~IORESOURCE_MEM_64;
            type3 = prefmask & ~IORESOURCE_PREFETCH;
        }
    }
    if (!type2) {
        prefmask &= ~IORESOURCE_MEM_64;
        if (!size_mem_window(bus, prefmask, prefmask, prefmask, prefmask, pref_extra))
            mask = prefmask;
        else
            mem_extra += pref_extra;
        type2 = type3 = IORESOURCE_MEM;
    }
    (void)size_mem_window(bus, mask, IORESOURCE_MEM, type2, type3, mem_extra);
}

// Listed largest alignment first; equal alignments keep device order.
void sort_dev_requests(pci_dev *dev, list_head *head)
{
    u32 cls = dev->class_ >> 8;
    if (cls == 0x0000 || cls == 0x0600 || cls == 0x0800) {
        u16 cmd = 0;
        (void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
        if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
            return; // host bridges and controllers that are decoding stay put
    }
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        resource_node *r = &dev->resource[i];
        if ((r->flags & IORESOURCE_PCI_FIXED) || !r->flags || in_tree(r))
            continue;
        if (!(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
            continue;
        resource_size_t align = pci_resource_alignment(dev, r);
        if (!align) {
            pr_warn("pci %s: BAR %d: %pR has bogus alignment\n", pci_name(dev), i, r);
            continue;
        }
        auto *e = static_cast<req *>(kzalloc(sizeof(req), GFP_KERNEL));
        if (!e)
            panic("%s: kzalloc() failed!\n", "pdev_sort_resources");
        e->res = r;
        e->dev = dev;
        list_head *pos = head;
        req *it;
        list_for_each_entry(it, head, link) {
            if (pci_resource_alignment(it->dev, it->res) < align) {
                pos = &it->link;
                break;
            }
        }
        list_add_tail(&e->link, pos);
    }
}

void free_reqs(list_head *head)
{
    req *e, *tmp;
    list_for_each_entry_safe(e, tmp, head, link) {
        list_del(&e->link);
        kfree(e);
    }
}

// Failures are kept with the state the resource had before the attempt.
void assign_sorted(list_head *head, list_head *fail)
{
    req *e;
    list_for_each_entry(e, head, link) {
        resource_node *r = e->res;
        if (!resource_size(r))
            continue;
        int idx = res_index(e->dev, r);
        unsigned long flags = r->flags;
        resource_size_t size = resource_size(r);
        if (!pci_assign_resource(e->dev, idx))
            continue;
        if (fail && !(idx == PCI_ROM_RESOURCE && !(flags & PCI_ROM_ADDRESS_ENABLE))) {
            auto *f = static_cast<req *>(kzalloc(sizeof(req), GFP_KERNEL));
            if (f) {
                f->res = r;
                f->dev = e->dev;
                f->start = 0;
                f->end = size - 1;
                f->flags = flags;
                list_add(&f->link, fail);
            }
        }
        // Nothing below may use what did not get an address.
        r->start = 0;
        r->end = 0;
        r->flags = 0;
    }
}

// Fixed ranges are requested inside the first window of their type that
// holds them, on the bus or above it.
void claim_fixed(pci_dev *dev)
{
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        resource_node *r = &dev->resource[i];
        if (!(r->flags & IORESOURCE_PCI_FIXED) || !(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)) || in_tree(r))
            continue;
        const unsigned long tmask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;
        for (pci_bus *b = dev->bus; b; b = b->parent) {
            resource_node *found = nullptr;
            for_each_bus_window(b, [&](int, resource_node *w) {
                if (!found && (w->flags & tmask) == (r->flags & tmask) && w->start <= r->start && r->end <= w->end)
                    found = w;
            });
            if (found) {
                (void)request_resource(found, r);
                break;
            }
        }
    }
}

void setup_cardbus(pci_bus *bus)
{
    pci_dev *bridge = bus->self;
    pr_info("pci %s: CardBus bridge to %pR\n", pci_name(bridge), &bus->busn_res);
    static const struct {
        unsigned long type;
        int base, limit;
    } regs[4] = {
        {IORESOURCE_IO, PCI_CB_IO_BASE_0, PCI_CB_IO_LIMIT_0},
        {IORESOURCE_IO, PCI_CB_IO_BASE_1, PCI_CB_IO_LIMIT_1},
        {IORESOURCE_MEM, PCI_CB_MEMORY_BASE_0, PCI_CB_MEMORY_LIMIT_0},
        {IORESOURCE_MEM, PCI_CB_MEMORY_BASE_1, PCI_CB_MEMORY_LIMIT_1},
    };
    for (int i = 0; i < 4; i++) {
        resource_node *r = bus->bus_resource[i];
        if (!r || !(r->flags & regs[i].type) || (r->flags & IORESOURCE_UNSET))
            continue;
        pr_info("pci %s:   bridge window %pR\n", pci_name(bridge), r);
        pci_bus_region region;
        pcibios_resource_to_bus(bridge->bus, &region, r);
        (void)pci_write_config_dword(bridge, regs[i].base, (u32)region.start);
        (void)pci_write_config_dword(bridge, regs[i].limit, (u32)region.end);
    }
}

void setup_bridge(pci_dev *dev)
{
    pci_bus *b = dev->subordinate;
    int hdr = dev->header_type & 0x7f;
    if (hdr == PCI_HEADER_TYPE_BRIDGE) {
        pcibios_bridge_setup_hook(b, IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
        pci_setup_bridge_hw(b, IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
    } else if (hdr == PCI_HEADER_TYPE_CARDBUS) {
        setup_cardbus(b);
    } else {
        pr_info("pci %s: not setting up bridge for bus %04x:%02x\n", pci_name(dev), pci_domain_nr(b), b->number);
    }
}

void assign_bus(pci_bus *bus, list_head *fail)
{
    LIST_HEAD(head);
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list)
        sort_dev_requests(dev, &head);
    assign_sorted(&head, fail);
    free_reqs(&head);
    list_for_each_entry(dev, &bus->devices, bus_list) {
        claim_fixed(dev);
        if (!dev->subordinate)
            continue;
        assign_bus(dev->subordinate, fail);
        setup_bridge(dev);
    }
}

void assign_bridge(pci_dev *bridge, list_head *fail)
{
    LIST_HEAD(head);
    sort_dev_requests(bridge, &head);
    assign_sorted(&head, fail);
    free_reqs(&head);
    pci_bus *b = bridge->subordinate;
    assign_bus(b, fail);
    if (bridge->class_ >> 8 == PCI_CLASS_BRIDGE_PCI) {
        pcibios_bridge_setup_hook(b, IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
        pci_setup_bridge_hw(b, IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
    } else if (bridge->class_ >> 8 == PCI_CLASS_BRIDGE_CARDBUS) {
        setup_cardbus(b);
    } else {
        pr_info("pci %s: not setting up bridge for bus %04x:%02x\n", pci_name(bridge), pci_domain_nr(b), b->number);
    }
}

// A BAR that got no address stays unset with its size, so enabling the
// device refuses it; a bridge window that failed stays closed.
void settle_failures(pci_bus *bus, list_head *fail)
{
    if (list_empty(fail))
        return;
    pr_info("pci_bus %04x:%02x: Some PCI device resources are unassigned, try booting with pci=realloc\n",
            pci_domain_nr(bus), bus->number);
    req *f;
    list_for_each_entry(f, fail, link) {
        if (res_index(f->dev, f->res) >= PCI_BRIDGE_RESOURCES)
            continue;
        f->res->start = f->start;
        f->res->end = f->end;
        f->res->flags = f->flags | IORESOURCE_UNSET;
    }
    free_reqs(fail);
}

void dump_windows(pci_bus *bus)
{
    int base = bus->self ? 0 : 4; // a root bus's windows follow the four bridge slots
    for_each_bus_window(bus, [&](int n, resource_node *r) {
        if (r->end && r->flags)
            pr_info("pci_bus %04x:%02x: resource %d %pR\n", pci_domain_nr(bus), bus->number, n + base, r);
    });
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (dev->subordinate)
            dump_windows(dev->subordinate);
    }
}

} // namespace

void pci_setup_bridge_hw(pci_bus *bus, unsigned long type)
{
    pci_dev *bridge = bus->self;
    pci_bus_region region;
    pr_info("pci %s: PCI bridge to %pR\n", pci_name(bridge), &bus->busn_res);
    auto usable = [](const resource_node *r, unsigned long want) {
        return r && (r->flags & want) && !(r->flags & IORESOURCE_UNSET) && in_tree(r);
    };
    if (type & IORESOURCE_IO) {
        resource_node *r = bus->bus_resource[0];
        u32 mask = bridge->io_window_1k ? 0xfc : 0xf0;
        u32 l = 0x00f0, upper = 0;
        if (usable(r, IORESOURCE_IO)) {
            pcibios_resource_to_bus(bridge->bus, &region, r);
            l = ((((u32)region.end >> 8) & mask) << 8) | (((u32)region.start >> 8) & mask);
            upper = ((u32)region.end & 0xffff0000u) | ((u32)region.start >> 16);
            pr_info("pci %s:   bridge window %pR\n", pci_name(bridge), r);
        }
        // Base above limit closes the range while its halves change.
        (void)pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, 0x0000ffff);
        (void)pci_write_config_word(bridge, PCI_IO_BASE, (u16)l);
        (void)pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, upper);
    }
    if (type & IORESOURCE_MEM) {
        resource_node *r = bus->bus_resource[1];
        u32 l = 0x0000fff0;
        if (usable(r, IORESOURCE_MEM)) {
            pcibios_resource_to_bus(bridge->bus, &region, r);
            l = ((u32)region.end & 0xfff00000u) | (((u32)region.start >> 16) & 0xfff0);
            pr_info("pci %s:   bridge window %pR\n", pci_name(bridge), r);
        }
        (void)pci_write_config_dword(bridge, PCI_MEMORY_BASE, l);
    }
    if (type & IORESOURCE_PREFETCH) {
        resource_node *r = bus->bus_resource[2];
        u32 l = 0x0000fff0;
        (void)pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
        if (usable(r, IORESOURCE_PREFETCH)) {
            pcibios_resource_to_bus(bridge->bus, &region, r);
            l = ((u32)region.end & 0xfff00000u) | (((u32)region.start >> 16) & 0xfff0);
            pr_info("pci %s:   bridge window %pR\n", pci_name(bridge), r);
        }
        // Bus addresses are 32 bits: both upper halves stay 0.
        (void)pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, l);
        (void)pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0);
        (void)pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
    }
    (void)pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, bus->bridge_ctl);
}

void pci_bus_size_bridges(pci_bus *bus) { size_bridges(bus); }

void pci_bus_assign_resources(pci_bus *bus) { assign_bus(bus, nullptr); }

void pci_assign_root_bus_resources(pci_bus *bus)
{
    LIST_HEAD(fail);
    size_bridges(bus);
    assign_bus(bus, &fail);
    settle_failures(bus, &fail);
    dump_windows(bus);
}

void pci_assign_all_root_buses()
{
    pci_bus *bus;
    list_for_each_entry(bus, &pci_root_buses, node)
        pci_assign_root_bus_resources(bus);
}

void pci_assign_unassigned_bus_resources(pci_bus *bus)
{
    LIST_HEAD(fail);
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (dev->subordinate)
            size_bridges(dev->subordinate);
    }
    assign_bus(bus, &fail);
    settle_failures(bus, &fail);
}

void pci_assign_unassigned_bridge_resources(pci_dev *bridge)
{
    pci_bus *b = bridge->subordinate;
    if (!b)
        return;
    LIST_HEAD(fail);
    size_bridges(b);
    assign_bridge(bridge, &fail);
    settle_failures(b, &fail);
}

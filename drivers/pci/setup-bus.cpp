// Bridge windows and the assignment of everything left unset: windows are
// sized bottom-up from what lies below them, then resources are placed
// top-down (largest alignment first on each bus) and each bridge is
// programmed with the windows it got before the bus below it is served.
// What does not fit is retried with bridge windows released, and, on the
// last attempt, with the extra room windows asked for (the realloc list).
#include <morvu/pci.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/slab.h>
#include <morvu/bug.h>
#include <morvu/bitops.h>
#include <morvu/string.h>
#include <morvu/rwsem.h>
#include <asm/pci-bridge.h>
#include "pci.h"

// Works out how large bridge windows must be and gives addresses to resources that have none.
// size_bridges starts at the deepest bus and leaves mandatory sizes in the windows and optional
// extra room on a realloc list; assign_bus then places the resources of a bus, recurses, and
// programs bridges on the way back up. Failures go on a fail list with their earlier state, which
// the entry points that retry use to release windows and restore resources. A resource counts as
// placed once it has a parent in the resource tree, and sizing skips placed ones.
#define PCI_CB_IO_SIZE pci_cardbus_io_size
#define PCI_CB_MEM_SIZE pci_cardbus_mem_size
// Config space offsets of a CardBus bridge's two memory and two I/O windows, each a pair of 32-bit
// base and limit registers.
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

#define HOTPLUG_IO_SIZE pci_hotplug_io_size
#define HOTPLUG_MMIO_SIZE pci_hotplug_mmio_size
#define HOTPLUG_PREF_SIZE pci_hotplug_mmio_pref_size

// The flag bits that decide which kind of window a resource can live in. A released window keeps
// just these, and pci_reassign_bridge_windows compares windows by them.
#define PCI_RES_TYPE_MASK (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64)

// Stays at -1 until the option is given. Only 2 turns on more than one attempt for a root bus; 0
// and -1 both mean a single attempt, but -1 also prints the hint about pci=realloc when something
// fails.
constinit int pci_realloc_setting = -1;
// Set by the "pci=" option before any bus is sized.
constinit resource_size_t pci_cardbus_io_size = 256;
// Doubles as the alignment of CardBus memory windows, since cardbus_window stores it as their
// start.
constinit resource_size_t pci_cardbus_mem_size = 64 << 20;
// Room for devices plugged in later, applied by size_bridges to bridges marked is_hotplug_bridge:
// a minimum size without a realloc list, optional extra with one.
constinit resource_size_t pci_hotplug_io_size = 256;
constinit resource_size_t pci_hotplug_mmio_size = 2 << 20;
constinit resource_size_t pci_hotplug_mmio_pref_size = 2 << 20;

void pci_realloc_option(const char *str)
{
    if (!strncmp(str, "off", 3))
        pci_realloc_setting = 0;
    else if (!strncmp(str, "on", 2))
        pci_realloc_setting = 2;
}

namespace {

// A listed resource with its state when listed, and what more it wants.
struct req {
    list_head link;
    resource_node *res;
    pci_dev *dev;
    // A snapshot taken by req_add, from which a failed attempt is undone. Entries made by
    // sort_dev_requests leave these fields zero and use only res and dev.
    resource_size_t start, end;
    unsigned long flags;
    resource_size_t add_size, min_align;
};

bool in_tree(const resource_node *r) { return r->parent != nullptr; }

int res_index(const pci_dev *dev, const resource_node *r) { return (int)(r - dev->resource); }

// Resources from PCI_BRIDGE_RESOURCES up count as windows only when the device has a bus below it.
bool is_bridge_window(const pci_dev *dev, const resource_node *r)
{
    int i = res_index(dev, r);
    return i >= PCI_BRIDGE_RESOURCES && i < PCI_NUM_RESOURCES && dev->subordinate;
}

// At the front of the list; false when memory is short.
bool req_add(list_head *head, pci_dev *dev, resource_node *res, resource_size_t add_size, resource_size_t min_align)
{
    auto *e = static_cast<req *>(kzalloc(sizeof(req), GFP_KERNEL));
    if (!e)
        return false;
    e->res = res;
    e->dev = dev;
    e->start = res->start;
    e->end = res->end;
    e->flags = res->flags;
    e->add_size = add_size;
    e->min_align = min_align;
    list_add(&e->link, head);
    return true;
}

// A null head is accepted, so the size and alignment lookups below give 0 when a pass runs without
// a realloc list.
req *req_find(list_head *head, const resource_node *res)
{
    if (!head)
        return nullptr;
    req *e;
    list_for_each_entry(e, head, link) {
        if (e->res == res)
            return e;
    }
    return nullptr;
}

void req_remove(list_head *head, const resource_node *res)
{
    req *e = req_find(head, res);
    if (e) {
        list_del(&e->link);
        kfree(e);
    }
}

resource_size_t req_add_size(list_head *head, const resource_node *res)
{
    req *e = req_find(head, res);
    return e ? e->add_size : 0;
}

resource_size_t req_add_align(list_head *head, const resource_node *res)
{
    req *e = req_find(head, res);
    return e ? e->min_align : 0;
}

void free_reqs(list_head *head)
{
    req *e, *tmp;
    list_for_each_entry_safe(e, tmp, head, link) {
        list_del(&e->link);
        kfree(e);
    }
}

// The list must be consumed by the pass that built it.
void realloc_check_empty(list_head *head)
{
    if (WARN_ON(!list_empty(head)))
        free_reqs(head);
}

// Memory windows decode in 1 MB steps and I/O windows in 4 KB steps, or 1 KB where the bridge
// supports it. The platform can raise this but not lower it, because the larger value wins.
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
        resource_node *r = pci_bus_resource_n(bus, n);
        // Slots 0 to 3 may have holes, so a null there is skipped; from slot 4 on the first null
        // ends the walk.
        if (!r && n >= 4)
            break;
        if (r)
            fn(n, r);
    }
}

// Prefers a window still to be placed over a placed one, so a caller that gets a placed window
// knows nothing of this type is left to size. The flags under mask must equal type exactly: with
// IORESOURCE_PREFETCH in mask but not in type, prefetchable windows are rejected. The two global
// root ranges are never returned.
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
    // Without flags the window is passed over by sort_dev_requests and so gets no address.
    win->flags = 0;
}

// A cleared window has start and end both 0, which resource_size counts as one byte; that is taken
// as no size. A window released with its type flags kept still has its old size, which the sizing
// functions treat as a floor.
resource_size_t old_size_of(const resource_node *win)
{
    resource_size_t cur = resource_size(win);
    return cur == 1 ? 0 : cur;
}

// The start holds the alignment until the window is placed; the extra
// room goes on the realloc list.
void window_set(pci_bus *bus, resource_node *win, resource_size_t size0, resource_size_t size1,
                resource_size_t min_align, resource_size_t add_align, list_head *realloc, bool mem)
{
    if (!size0 && !size1) {
        window_unused(bus, win);
        return;
    }
    // A size0 of 2 MB with a min_align of 1 MB gives start 0x100000 and end 0x2fffff. When size0
    // is 0 and only extra room is wanted, end becomes start - 1: a resource of zero size that gets
    // its space only through the realloc list.
    win->start = min_align;
    win->end = min_align + size0 - 1;
    win->flags |= IORESOURCE_STARTALIGN;
    // The extra room is recorded as a difference, so the window itself holds just what must fit. A
    // root bus has no bridge to list it under and is left out.
    if (size1 > size0 && realloc && bus->self) {
        if (!req_add(realloc, bus->self, win, size1 - size0, add_align))
            return;
        if (mem)
            pr_info("pci %s: bridge window %pR to %pR add_size %llx add_align %llx\n", pci_name(bus->self), win,
                    &bus->busn_res, (u64)(size1 - size0), (u64)add_align);
        else
            pr_info("pci %s: bridge window %pR to %pR add_size %llx\n", pci_name(bus->self), win, &bus->busn_res,
                    (u64)(size1 - size0));
    }
}

// Adds up the unplaced I/O ranges on the bus. Windows of bridges on this bus are among them, as
// they sit in each bridge's resource array and were sized earlier. size0 is what must fit; sizeb
// adds the hotplug room and what the children put on the realloc list.
void size_io_window(pci_bus *bus, resource_size_t minimum, resource_size_t extra, list_head *realloc)
{
    resource_node *win = find_bus_window(bus, IORESOURCE_IO, IORESOURCE_IO);
    if (!win || in_tree(win))
        return;
    resource_size_t min_align = window_alignment(bus, IORESOURCE_IO);
    resource_size_t size = 0, size1 = 0, children_add = 0;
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
            if (realloc)
                children_add += req_add_size(realloc, &r);
        }
    }
    resource_size_t old = old_size_of(win);
    // The minimum is weighed against the small ranges only, and size1 comes on top. Three ranges
    // of 0x100 and one of 0x1000 with no minimum give 0x1300, which a 4 KB alignment rounds up to
    // 0x2000.
    resource_size_t want = max(size, minimum) + size1;
    resource_size_t size0 = ALIGN(max(want, old), min_align);
    resource_size_t sizeb = size0;
    if (realloc && (extra || children_add))
        sizeb = ALIGN(max(max(want, extra) + children_add, old), min_align);
    window_set(bus, win, size0, sizeb, min_align, min_align, realloc, false);
}

// The number of alignment classes tracked; class n stands for 1 MB << n.
constexpr int align_orders = 18;

// Finds an alignment for the window that can be smaller than its largest resource's, as smaller
// resources can fill the gap in front of the large one. With one 1 MB and one 8 MB resource,
// min_align goes 1, 1, 2, 4 MB over orders 0 to 3 and the result is 4 MB: the 9 MB needed round up
// to 12 MB, and a 12 MB window starting at 4 MB holds the small one at 4 MB and the large one at 8
// MB. With no smaller resources the result is the full alignment of the largest.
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

// Sizes the window that matches type, counting unplaced resources on the bus whose flags under
// mask equal type, type2 or type3. It returns -ENOSPC when the bus has no such window, which lets
// size_bridges fold these resources into another one, and 0 when the window was sized or is
// already placed.
int size_mem_window(pci_bus *bus, unsigned long mask, unsigned long type, unsigned long type2, unsigned long type3,
                    resource_size_t minimum, resource_size_t extra, list_head *realloc)
{
    resource_node *win = find_bus_window(bus, mask | IORESOURCE_PREFETCH, type);
    if (!win)
        return -ENOSPC;
    if (in_tree(win))
        return 0;
    resource_size_t aligns[align_orders] = {};
    int max_order = 0;
    resource_size_t size = 0, children_add = 0, add_align = 0;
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
            // A 16 MB alignment has log2 24 and so falls in class 4. Alignments under 1 MB go to
            // class 0, and the cap keeps the index inside aligns.
            int order = align ? ilog2_u32(align) - 20 : 0;
            if (order < 0)
                order = 0;
            order = min(order, align_orders - 1);
            size += max(r_size, align);
            // Ranges longer than their alignment stay out of the alignment sum, though they still
            // count towards size and max_order. A range shorter than its alignment is charged a
            // full alignment step in both.
            if (r_size <= align)
                aligns[order] += align;
            max_order = max(max_order, order);
            if (realloc) {
                children_add += req_add_size(realloc, &r);
                add_align = max(add_align, req_add_align(realloc, &r));
            }
        }
    }
    resource_size_t min_align = max(calc_mem_align(aligns, max_order), window_alignment(bus, win->flags));
    resource_size_t want = max(max(size, minimum), old_size_of(win));
    resource_size_t size0 = ALIGN(want, min_align);
    add_align = max(min_align, add_align);
    resource_size_t sizeb = size0;
    // The hotplug room is a floor and the children's extra is added on top: want 5 MB, extra 2 MB
    // and children_add 1 MB give 6 MB before rounding. The rounding uses the strictest alignment
    // that the children's extra requests carry.
    if (realloc && (extra || children_add))
        sizeb = ALIGN(max(want, extra) + children_add, add_align);
    window_set(bus, win, size0, sizeb, min_align, add_align, realloc, true);
    return 0;
}

// The start holds the alignment, which is PCI_CB_MEM_SIZE even for the double-size memory window.
// With a realloc list the window shrinks to zero size (end is start - 1) and its entire size
// becomes an optional request instead of a mandatory one.
void cardbus_window(resource_node *r, unsigned long flags, resource_size_t size, list_head *realloc, pci_dev *bridge)
{
    r->start = size == 2 * PCI_CB_MEM_SIZE ? PCI_CB_MEM_SIZE : size;
    r->end = r->start + size - 1;
    r->flags |= flags | IORESOURCE_STARTALIGN;
    if (realloc) {
        r->end = r->start - 1;
        (void)req_add(realloc, bridge, r, size, (flags & IORESOURCE_IO) ? PCI_CB_IO_SIZE : PCI_CB_MEM_SIZE);
    }
}

void size_cardbus(pci_bus *bus, list_head *realloc)
{
    pci_dev *bridge = bus->self;
    for (int i = 0; i < 2; i++) {
        resource_node *r = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
        if (!in_tree(r))
            cardbus_window(r, IORESOURCE_IO, PCI_CB_IO_SIZE, realloc, bridge);
    }
    // Memory window 1 is made non-prefetchable and window 0 prefetchable. The register is read
    // back after each write because a bridge may not implement the bit; the value that stuck
    // decides whether window 0 is sized below.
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
    // If window 0 is not sized here, window 1 asks for the share of both: 128 MB with the default
    // of 64 MB each.
    resource_size_t mem1 = 2 * PCI_CB_MEM_SIZE;
    resource_node *r = &bridge->resource[PCI_BRIDGE_RESOURCES + 2];
    if (!in_tree(r) && (ctl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
        cardbus_window(r, IORESOURCE_MEM | IORESOURCE_PREFETCH, PCI_CB_MEM_SIZE, realloc, bridge);
        mem1 = PCI_CB_MEM_SIZE;
    }
    r = &bridge->resource[PCI_BRIDGE_RESOURCES + 3];
    if (!in_tree(r))
        cardbus_window(r, IORESOURCE_MEM, mem1, realloc, bridge);
}

// The windows this bridge implements become wanted; one left without
// flags starts from nothing rather than from what the scan read.
void mark_windows_wanted(pci_dev *bridge)
{
    // Placed windows are left as they are, since a range linked into the resource tree must not
    // change under its parent.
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
    // A bridge must implement the memory window; the I/O and prefetchable ones are optional, so
    // their presence is checked first.
    want(1, IORESOURCE_MEM);
    if (bridge->io_window)
        want(0, IORESOURCE_IO);
    if (bridge->pref_window)
        want(2, IORESOURCE_MEM | IORESOURCE_PREFETCH |
                    (bridge->pref_64_window ? IORESOURCE_MEM_64 | PCI_PREF_RANGE_TYPE_64 : 0));
}

// Buses below are handled first, because the windows of their bridges are resources on this bus
// and must carry their sizes by the time this bus adds up its own.
void size_bridges(pci_bus *bus, list_head *realloc)
{
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        pci_bus *b = dev->subordinate;
        if (!b)
            continue;
        if ((dev->header_type & 0x7f) == PCI_HEADER_TYPE_CARDBUS)
            size_cardbus(b, realloc);
        else
            size_bridges(b, realloc);
    }
    resource_node *pref;
    resource_size_t io_extra = 0, mem_extra = 0, pref_extra = 0;
    if (!bus->self) {
        // Root windows come from the host unless it asks for them sized.
        if (!pci_find_host_bridge(bus)->mark_size_windows)
            return;
        pref = find_bus_window(bus, IORESOURCE_MEM | IORESOURCE_PREFETCH, IORESOURCE_MEM | IORESOURCE_PREFETCH);
    } else {
        pci_dev *bridge = bus->self;
        if ((bridge->header_type & 0x7f) == PCI_HEADER_TYPE_CARDBUS)
            return; // sized above
        mark_windows_wanted(bridge);
        if (bridge->is_hotplug_bridge) {
            io_extra = HOTPLUG_IO_SIZE;
            mem_extra = HOTPLUG_MMIO_SIZE;
            pref_extra = HOTPLUG_PREF_SIZE;
        }
        pref = bus->bus_resource[2];
    }
    // Without a realloc list the hotplug room is passed as the minimum and so becomes mandatory.
    // With one the minimum is 0 and the room goes on the list as extra, so it can be given up when
    // space is short.
    size_io_window(bus, realloc ? 0 : io_extra, io_extra, realloc);

    unsigned long mask = IORESOURCE_MEM, type2 = 0, type3 = 0;
    unsigned long prefmask = IORESOURCE_MEM | IORESOURCE_PREFETCH;
    resource_size_t pref_min = realloc ? 0 : pref_extra;
    // The first choice is a 64-bit prefetchable window that takes just the 64-bit prefetchable
    // ranges. The 32-bit prefetchable ones (type2) and the 64-bit non-prefetchable ones (type3)
    // are then counted into the plain memory window by the last call.
    if (pref && (pref->flags & IORESOURCE_MEM_64)) {
        prefmask |= IORESOURCE_MEM_64;
        if (!size_mem_window(bus, prefmask, prefmask, prefmask, prefmask, pref_min, pref_extra, realloc)) {
            // The 64-bit window took the 64-bit prefetchable ranges only.
            mask = prefmask;
            type2 = prefmask & ~IORESOURCE_MEM_64;
            type3 = prefmask & ~IORESOURCE_PREFETCH;
        }
    }
    // Otherwise the 64-bit flag leaves the mask, so prefetchable ranges of either width match. If
    // the bus has no prefetchable window at all, mask stays IORESOURCE_MEM, and the plain window
    // takes the prefetchable ranges too, along with their hotplug room.
    if (!type2) {
        prefmask &= ~IORESOURCE_MEM_64;
        if (!size_mem_window(bus, prefmask, prefmask, prefmask, prefmask, pref_min, pref_extra, realloc))
            mask = prefmask;
        else
            mem_extra += pref_extra;
        type2 = type3 = IORESOURCE_MEM;
    }
    (void)size_mem_window(bus, mask, IORESOURCE_MEM, type2, type3, realloc ? 0 : mem_extra, mem_extra, realloc);
}

resource_size_t req_align(const req *e) { return pci_resource_alignment(e->dev, e->res); }

// Listed largest alignment first; equal alignments keep device order.
void sort_insert(list_head *head, req *e)
{
    resource_size_t align = req_align(e);
    // With pos still at head, list_add_tail appends. If 4 MB and 1 MB are listed, a new 2 MB entry
    // goes between them and a new 1 MB entry goes last.
    list_head *pos = head;
    req *it;
    list_for_each_entry(it, head, link) {
        if (it != e && req_align(it) < align) {
            pos = &it->link;
            break;
        }
    }
    list_add_tail(&e->link, pos);
}

// Collects the unplaced I/O and memory resources of one device, including its windows if it is a
// bridge. Fixed ranges are left for claim_fixed. A resource without an alignment cannot be placed,
// so it is reported and passed over.
void sort_dev_requests(pci_dev *dev, list_head *head, list_head *fail)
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
        if (!pci_resource_alignment(dev, r)) {
            pr_warn("pci %s: BAR %d: %pR has bogus alignment\n", pci_name(dev), i, r);
            continue;
        }
        auto *e = static_cast<req *>(kzalloc(sizeof(req), GFP_KERNEL));
        if (!e) {
            // Not placed this time: counted as a failure for the retries.
            pr_err("pci %s: BAR %d: no memory to assign %pR\n", pci_name(dev), i, r);
            if (fail)
                (void)req_add(fail, dev, r, 0, 0);
            // The size has to be read before start and end change. The range is rebased to 0 with
            // its length kept, and IORESOURCE_UNSET marks that it is not an address.
            resource_size_t size = resource_size(r);
            r->start = 0;
            r->end = size - 1;
            r->flags |= IORESOURCE_UNSET;
            continue;
        }
        e->res = r;
        e->dev = dev;
        sort_insert(head, e);
    }
}

// A ROM whose decoder is off is optional: when it gets no address the failure is not recorded, and
// so causes no retry.
bool rom_disabled(const req *e)
{
    return res_index(e->dev, e->res) == PCI_ROM_RESOURCE && !(e->res->flags & IORESOURCE_ROM_ENABLE);
}

void reset_resource(resource_node *r)
{
    r->start = 0;
    r->end = 0;
    r->flags = 0;
}

// Every listed resource of non-zero size; failures are kept with the
// state they had before the attempt.
void assign_listed(list_head *head, list_head *realloc, list_head *fail)
{
    req *e;
    list_for_each_entry(e, head, link) {
        resource_node *r = e->res;
        if (!resource_size(r) || in_tree(r))
            continue;
        int idx = res_index(e->dev, r);
        unsigned long flags = r->flags;
        resource_size_t size = resource_size(r);
        if (!pci_assign_resource(e->dev, idx))
            continue;
        // This must come before reset_resource, as req_add copies start, end and flags from the
        // resource. The extra request is carried along; both lookups give 0 when there is no
        // realloc list.
        if (fail && !rom_disabled(e)) {
            r->start = 0;
            r->end = size - 1;
            r->flags = flags;
            (void)req_add(fail, e->dev, r, req_add_size(realloc, r), req_add_align(realloc, r));
        }
        // Nothing below may use what did not get an address.
        reset_resource(r);
    }
}

// The extra room the realloc list asks for, for the resources listed here.
void assign_extra(list_head *realloc, list_head *head)
{
    req *a, *tmp;
    list_for_each_entry_safe(a, tmp, realloc, link) {
        resource_node *r = a->res;
        // An entry for a resource outside head stays on the list for the bus that owns it. One
        // whose flags were cleared has nothing left to extend and is dropped.
        if (r->flags) {
            if (!req_find(head, r))
                continue;
            int idx = res_index(a->dev, r);
            // Nothing mandatory was asked for, so the extra size is now the whole request, with
            // the start holding its alignment. If it does not fit, the resource is cleared.
            if (!resource_size(r)) {
                resource_size_t align = a->min_align;
                r->start = align;
                r->end = align + a->add_size - 1;
                if (pci_assign_resource(a->dev, idx))
                    reset_resource(r);
            } else {
                // This resource already has a mandatory size, which is to grow by add_size. A
                // failure here is logged and goes on no fail list, so it causes no retry.
                r->flags |= a->flags & (IORESOURCE_STARTALIGN | IORESOURCE_SIZEALIGN);
                if (pci_reassign_bar(a->dev, idx, a->add_size, a->min_align))
                    pci_info(a->dev, "failed to add %llx res[%d]=%pR\n", (u64)a->add_size, idx, r);
            }
        }
        list_del(&a->link);
        kfree(a);
    }
}

// With a realloc list, mandatory and extra sizes are first tried together. If something fails,
// what competes with the failures is released, the saved state comes back, the mandatory sizes are
// placed alone and the extra room is then asked for entry by entry. With a null or empty list the
// code goes straight to plain.
void assign_sorted(list_head *head, list_head *realloc, list_head *fail)
{
    if (realloc && !list_empty(realloc)) {
        LIST_HEAD(save);
        LIST_HEAD(local_fail);
        bool saved = true;
        req *e, *tmp;
        list_for_each_entry(e, head, link) {
            // The snapshot has to be complete before a resource is touched. When memory runs out
            // here, the combined attempt is skipped and there is nothing to undo.
            if (!req_add(&save, e->dev, e->res, 0, 0)) {
                saved = false;
                break;
            }
        }
        if (!saved) {
            free_reqs(&save);
            goto plain;
        }
        // Everything with its extra room first.
        list_for_each_entry_safe(e, tmp, head, link) {
            resource_node *r = e->res;
            r->end += req_add_size(realloc, r);
            resource_size_t add_align = req_add_align(realloc, r);
            // The start of an unplaced window is its alignment, so a stricter one shifts start and
            // end together: start 1 MB, size 3 MB and add_align 4 MB become 4 MB up to just below
            // 7 MB. The entry is sorted in again because its alignment is the sort key.
            if ((r->flags & IORESOURCE_STARTALIGN) && add_align > r->start) {
                resource_size_t size = resource_size(r);
                r->start = add_align;
                r->end = add_align + size - 1;
                list_del(&e->link);
                sort_insert(head, e);
            }
        }
        assign_listed(head, realloc, &local_fail);
        if (list_empty(&local_fail)) {
            // The extra room has been granted, so the requests come off the list; left there, they
            // would be applied a second time or trip realloc_check_empty.
            list_for_each_entry(e, head, link)
                req_remove(realloc, e->res);
            free_reqs(&save);
            return;
        }
        // Gathers the kinds of space that ran short, so resources of other kinds can keep their
        // addresses. A failed prefetchable range sets both the MEM and PREFETCH bits, so plain
        // memory is released along with it.
        unsigned long failed = 0;
        list_for_each_entry(e, &local_fail, link)
            failed |= e->flags;
        list_for_each_entry_safe(e, tmp, head, link) {
            resource_node *r = e->res;
            if (!in_tree(r))
                continue;
            // When only non-prefetchable memory ran short, a prefetchable range stays if its
            // parent window is prefetchable, as it takes nothing from the plain one. Placed in a
            // plain window, it is released to make room.
            bool keep = false;
            if (r->flags & IORESOURCE_IO)
                keep = !(failed & IORESOURCE_IO);
            else if (r->flags & IORESOURCE_PREFETCH)
                keep = !(failed & IORESOURCE_PREFETCH) &&
                       (!(failed & IORESOURCE_MEM) || (r->parent->flags & IORESOURCE_PREFETCH));
            else if (r->flags & IORESOURCE_MEM)
                keep = !(failed & IORESOURCE_MEM);
            // A kept resource also leaves save, or the restore below would overwrite the address
            // it was just given. It leaves realloc because its extra room is already included.
            if (keep) {
                req_remove(realloc, r);
                req_remove(&save, r);
                list_del(&e->link);
                kfree(e);
                continue;
            }
            (void)release_resource(r);
        }
        // What is still saved is out of the tree by now, so its range can be changed; it goes back
        // to the mandatory size and its original alignment.
        list_for_each_entry(e, &save, link) {
            e->res->start = e->start;
            e->res->end = e->end;
            e->res->flags = e->flags;
        }
        free_reqs(&save);
        free_reqs(&local_fail);
    }
plain:
    // After a failed combined attempt, the resources that were kept are off the list, so this
    // places only the others.
    assign_listed(head, realloc, fail);
    if (realloc)
        assign_extra(realloc, head);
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
        // The search goes from the device's own bus upwards, and the first bus with a fitting
        // window ends it. The type test includes the prefetchable bit, so a plain range is not put
        // into a prefetchable window.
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

void setup_bridge(pci_dev *dev)
{
    pci_bus *b = dev->subordinate;
    int hdr = dev->header_type & 0x7f;
    if (hdr == PCI_HEADER_TYPE_BRIDGE) {
        // An enabled bridge is not reprogrammed here. Code that moves the windows of such a bridge
        // has to write the registers itself, as pci_reassign_bridge_windows does.
        if (pci_is_enabled(dev))
            return;
        pcibios_bridge_setup_hook(b, IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
        pci_setup_bridge_hw(b, IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
    } else if (hdr == PCI_HEADER_TYPE_CARDBUS) {
        pci_setup_cardbus(b);
    } else {
        pr_info("pci %s: not setting up bridge for bus %04x:%02x\n", pci_name(dev), pci_domain_nr(b), b->number);
    }
}

// Resources on this bus, windows of its bridges included, are placed before the recursion, because
// the buses below take their addresses from those windows. A bridge's registers are written after
// the bus below it has been assigned. fail may be null, in which case failures are not reported.
void assign_bus(pci_bus *bus, list_head *realloc, list_head *fail)
{
    LIST_HEAD(head);
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list)
        sort_dev_requests(dev, &head, fail);
    assign_sorted(&head, realloc, fail);
    free_reqs(&head);
    list_for_each_entry(dev, &bus->devices, bus_list) {
        claim_fixed(dev);
        if (!dev->subordinate)
            continue;
        assign_bus(dev->subordinate, realloc, fail);
        setup_bridge(dev);
    }
}

// Does for one bridge what assign_bus does for a bus: its own resources are placed without
// touching its siblings, then the bus below is served. Unlike setup_bridge, it writes the window
// registers even if the bridge is enabled.
void assign_bridge(pci_dev *bridge, list_head *realloc, list_head *fail)
{
    LIST_HEAD(head);
    sort_dev_requests(bridge, &head, fail);
    assign_sorted(&head, realloc, fail);
    free_reqs(&head);
    pci_bus *b = bridge->subordinate;
    assign_bus(b, realloc, fail);
    if (bridge->class_ >> 8 == PCI_CLASS_BRIDGE_PCI) {
        pcibios_bridge_setup_hook(b, IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
        pci_setup_bridge_hw(b, IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
    } else if (bridge->class_ >> 8 == PCI_CLASS_BRIDGE_CARDBUS) {
        pci_setup_cardbus(b);
    } else {
        pr_info("pci %s: not setting up bridge for bus %04x:%02x\n", pci_name(bridge), pci_domain_nr(b), b->number);
    }
}

// One window of a bridge given up so the next attempt can size it again.
void release_bridge_window(pci_bus *bus, unsigned long type)
{
    pci_dev *bridge = bus->self;
    resource_node *pref = &bridge->resource[PCI_BRIDGE_RESOURCES + 2];
    int idx;
    // Picks the window that resources of this type were sized into. A prefetchable type maps to
    // window 2, except when that window is 64-bit and the type is not, or when it is not
    // prefetchable at all; such ranges were counted into memory window 1.
    if (type & IORESOURCE_IO)
        idx = 0;
    else if (!(type & IORESOURCE_PREFETCH))
        idx = 1;
    else if (((type & IORESOURCE_MEM_64) && (pref->flags & IORESOURCE_MEM_64)) ||
             ((pref->flags & IORESOURCE_PREFETCH) && !(pref->flags & IORESOURCE_MEM_64)))
        idx = 2;
    else
        idx = 1;
    resource_node *r = &bridge->resource[PCI_BRIDGE_RESOURCES + idx];
    if (!in_tree(r))
        return;
    // Children are released first, so that no range stays attached to a window that is about to
    // lose its address.
    resource_release_children(r);
    if (release_resource(r))
        return;
    pr_info("pci %s: resource %d %pR released\n", pci_name(bridge), PCI_BRIDGE_RESOURCES + idx, r);
    unsigned long old = r->flags;
    // The end is computed from the old start and so must be written first. With the flags cleared,
    // pci_setup_bridge_hw writes a closed range to the bridge; the type bits come back afterwards
    // so that the next sizing pass finds the window, with its old size as a floor.
    r->end = resource_size(r) - 1;
    r->start = 0;
    r->flags = 0;
    pci_setup_bridge_hw(bus, idx == 0 ? IORESOURCE_IO : idx == 1 ? IORESOURCE_MEM
                                                                 : ((type & IORESOURCE_PREFETCH) ? IORESOURCE_PREFETCH
                                                                                                 : IORESOURCE_MEM));
    r->flags = old & PCI_RES_TYPE_MASK;
}

// Starts at the bus a failed resource sits on and releases from the bottom up. With whole false,
// the window is given up only if no bridge sits on this bus, so windows further down are not
// disturbed. A root bus has no bridge window to give up.
void release_bridge_windows(pci_bus *bus, unsigned long type, bool whole)
{
    bool leaf = true;
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        pci_bus *b = dev->subordinate;
        if (!b)
            continue;
        leaf = false;
        if (dev->class_ >> 8 != PCI_CLASS_BRIDGE_PCI)
            continue;
        if (whole)
            release_bridge_windows(b, type, whole);
    }
    if (pci_is_root_bus(bus) || bus->self->class_ >> 8 != PCI_CLASS_BRIDGE_PCI)
        return;
    if (whole || leaf)
        release_bridge_window(bus, type);
}

// What could not be placed goes back to how it was; failed bridge
// windows start again from nothing.
void restore_failed(list_head *fail)
{
    req *f;
    list_for_each_entry(f, fail, link) {
        f->res->start = f->start;
        f->res->end = f->end;
        f->res->flags = f->flags;
        // mark_windows_wanted zeroes start and end of a window without flags, so the size that did
        // not fit is not carried into the next attempt through old_size_of.
        if (is_bridge_window(f->dev, f->res))
            f->res->flags = 0;
    }
}

// After the last attempt a BAR that got no address keeps its size and is
// marked unset, so enabling the device refuses it rather than decoding
// nothing; a failed bridge window stays closed.
void restore_failed_bars(list_head *fail)
{
    req *f;
    list_for_each_entry(f, fail, link) {
        if (is_bridge_window(f->dev, f->res))
            continue;
        f->res->start = f->start;
        f->res->end = f->end;
        f->res->flags = f->flags | IORESOURCE_UNSET;
    }
}

// The number of bus levels below this one: 0 for a bus without children, 2 for a root bus with a
// bridge behind a bridge.
int bus_depth(pci_bus *bus)
{
    int depth = 0;
    pci_bus *child;
    list_for_each_entry(child, &bus->children, node)
        depth = max(depth, 1 + bus_depth(child));
    return depth;
}

void dump_windows(pci_bus *bus)
{
    for_each_bus_window(bus, [&](int n, resource_node *r) {
        if (r->end && r->flags)
            pr_info("pci_bus %04x:%02x: resource %d %pR\n", pci_domain_nr(bus), bus->number, n, r);
    });
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (dev->subordinate)
            dump_windows(dev->subordinate);
    }
}

// The space still to be handed out at one level. It is passed by value, so using it up does not
// alter the real windows or the caller's copy.
struct space {
    resource_node io, mmio, pref;
};

resource_size_t range_size(const resource_node &r) { return r.end >= r.start ? r.end - r.start + 1 : 0; }

// Takes space off the front of a range, stopping one past its end: 0x1000 to 0x1fff moved to
// 0x3000 gets start 0x2000, and range_size then gives 0.
void move_start(resource_node &r, resource_size_t to)
{
    r.start = min<resource_size_t>(to, r.end + 1);
}

// Passes spare space in a hotplug bridge's windows down to unplaced windows below it. At each
// level the bridge's windows are set to the space handed down, the needs of devices on the bus are
// taken off, and the remainder is split among the bridges there.
void distribute_bus_space(pci_bus *bus, list_head *realloc, space avail)
{
    pci_dev *bridge = bus->self;
    resource_node *wins[3] = {&bridge->resource[PCI_BRIDGE_RESOURCES], &bridge->resource[PCI_BRIDGE_RESOURCES + 1],
                              &bridge->resource[PCI_BRIDGE_RESOURCES + 2]};
    resource_node *ranges[3] = {&avail.io, &avail.mmio, &avail.pref};
    for (int i = 0; i < 3; i++) {
        resource_size_t align = resource_align_of(wins[i]);
        if (!in_tree(wins[i]) && align)
            move_start(*ranges[i], ALIGN(ranges[i]->start, align));
    }
    for (int i = 0; i < 3; i++) {
        resource_size_t size = range_size(*ranges[i]);
        // The window takes the whole range, whatever sizing asked for. Its realloc entry goes
        // because the final size now stands in the window itself; left on the list, it would be
        // added on top.
        if (!in_tree(wins[i]) && size && size != resource_size(wins[i])) {
            wins[i]->end = wins[i]->start + size - 1;
            req_remove(realloc, wins[i]);
        }
    }
    int hotplug = 0, normal = 0;
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        int t = dev->header_type & 0x7f;
        if (t != PCI_HEADER_TYPE_BRIDGE && t != PCI_HEADER_TYPE_CARDBUS)
            continue;
        if (dev->is_hotplug_bridge)
            hotplug++;
        else
            normal++;
    }
    if (!hotplug && !normal)
        return;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
            resource_node *r = &dev->resource[i];
            if (is_bridge_window(dev, r) || !r->flags)
                continue;
            resource_node *from = nullptr;
            if (r->flags & IORESOURCE_IO)
                from = &avail.io;
            else if ((r->flags & IORESOURCE_PREFETCH) &&
                     !!(r->flags & IORESOURCE_MEM_64) == !!(avail.pref.flags & IORESOURCE_MEM_64))
                from = &avail.pref;
            else if (r->flags & IORESOURCE_MEM)
                from = &avail.mmio;
            // Alignment padding is charged along with the size: with the range starting at
            // 0x100800, a resource of size and alignment 0x1000 moves the start to 0x102000.
            if (from)
                move_start(*from, ALIGN(from->start, max<resource_size_t>(resource_align_of(r), 1)) +
                                      resource_size(r));
        }
    }
    // If the bus has hotplug bridges, the remainder is split among those alone; otherwise the
    // ordinary bridges share it.
    int share_by = hotplug ? hotplug : normal;
    resource_size_t share[3];
    for (int i = 0; i < 3; i++)
        share[i] = range_size(*ranges[i]) / (resource_size_t)share_by;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        pci_bus *b = dev->subordinate;
        if (!b || (hotplug && !dev->is_hotplug_bridge))
            continue;
        space sub = avail;
        resource_node *sr[3] = {&sub.io, &sub.mmio, &sub.pref};
        for (int i = 0; i < 3; i++) {
            resource_node *w = &dev->resource[PCI_BRIDGE_RESOURCES + i];
            // Each share is rounded down to the window's alignment: 100 MB split three ways is
            // about 33 MB, and a 16 MB alignment leaves 32 MB for each bridge.
            resource_size_t align = resource_align_of(w), s = share[i];
            if (align)
                s = s / align * align;
            // The bridges' own windows were not taken off the ranges, so
            // a share starts where the last ended: moving it down by the
            // window's size would hand out space twice.
            sr[i]->end = s ? sr[i]->start + s - 1 : sr[i]->start - 1;
            if (s)
                ranges[i]->start = sr[i]->end + 1;
        }
        distribute_bus_space(b, realloc, sub);
    }
}

// Has to run between size_bridges and assign_bridge, since it starts from the sizes set by the
// first and changes what the second places.
void distribute_bridge_space(pci_dev *bridge, list_head *realloc)
{
    if (!bridge->is_hotplug_bridge)
        return;
    space avail = {bridge->resource[PCI_BRIDGE_RESOURCES], bridge->resource[PCI_BRIDGE_RESOURCES + 1],
                   bridge->resource[PCI_BRIDGE_RESOURCES + 2]};
    distribute_bus_space(bridge->subordinate, realloc, avail);
}

// Takes over the windows already programmed in the bridges. A window is claimed before those on
// the buses below it, which need their parent window in the tree.
void claim_bridge_windows(pci_bus *bus)
{
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        pci_bus *child = dev->subordinate;
        if (!child)
            continue;
        pci_read_bridge_windows(child);
        for (int i = PCI_BRIDGE_RESOURCES; i < PCI_NUM_RESOURCES; i++) {
            resource_node *r = &dev->resource[i];
            if (r->flags && !in_tree(r))
                (void)pci_claim_bridge_window(dev, i);
        }
        claim_bridge_windows(child);
    }
}

void claim_device_resources(pci_bus *bus)
{
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        // Stops at the ROM, because the bridge windows come after it and were handled by
        // claim_bridge_windows.
        for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
            resource_node *r = &dev->resource[i];
            if (r->flags && !in_tree(r))
                (void)pci_claim_resource(dev, i);
        }
        if (dev->subordinate)
            claim_device_resources(dev->subordinate);
    }
}

} // namespace

void pci_setup_cardbus(pci_bus *bus)
{
    pci_dev *bridge = bus->self;
    pr_info("pci %s: CardBus bridge to %pR\n", pci_name(bridge), &bus->busn_res);
    // The order matches bus_resource as size_cardbus fills it: slots 0 and 1 are I/O, 2 and 3 are
    // memory.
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

// Programs the windows selected by type; bus_resource slot 0 is I/O, 1 is memory and 2 is
// prefetchable. A window that is unset or not in the resource tree is written as closed, so it
// must be placed before the call. Bridge control is rewritten whatever the type.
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
        // The default is a closed range: the base byte is 0xf0 and the limit byte 0.
        u32 l = 0x00f0, upper = 0;
        if (usable(r, IORESOURCE_IO)) {
            pcibios_resource_to_bus(bridge->bus, &region, r);
            // The limit goes in the high byte and the base in the low one, each holding address
            // bits 15 to 8 under the mask. A window of 0x2000 to 0x3fff gives 0x3020. The bits
            // above 16 go into upper.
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
            // The limit fills the upper 16 bits and the base the lower 16, in 1 MB units. A window
            // of 0xe0000000 to 0xe01fffff gives 0xe010e000; the default 0x0000fff0 has its base
            // above its limit and is closed.
            l = ((u32)region.end & 0xfff00000u) | (((u32)region.start >> 16) & 0xfff0);
            pr_info("pci %s:   bridge window %pR\n", pci_name(bridge), r);
        }
        (void)pci_write_config_dword(bridge, PCI_MEMORY_BASE, l);
    }
    // The upper half of the limit is zeroed before the low halves change. If the upper half of the
    // base was non-zero, the base then lies above the limit and the range stays closed until that
    // half is cleared.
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

// Without a realloc list, hotplug room counts as part of the mandatory size.
void pci_bus_size_bridges(pci_bus *bus) { size_bridges(bus, nullptr); }

// With no fail list, a resource that gets no address is cleared and the caller is not told.
void pci_bus_assign_resources(pci_bus *bus) { assign_bus(bus, nullptr, nullptr); }

void pci_assign_root_bus_resources(pci_bus *bus)
{
    int tries = 1;
    bool realloc_on = pci_realloc_setting == 2;
    if (realloc_on) {
        int depth = bus_depth(bus);
        // One attempt more than there are bus levels below: a depth of 2 gives three attempts, the
        // first two without extra room and the third with it.
        tries = depth + 1;
        pr_info("pci_bus %04x:%02x: max bus depth: %d pci_try_num: %d\n", pci_domain_nr(bus), bus->number, depth,
                tries);
    }
    for (int n = 1;; n++) {
        LIST_HEAD(realloc);
        LIST_HEAD(fail);
        // When tries is 1 the first attempt is also the last, so it uses the realloc list.
        list_head *rl = n == tries ? &realloc : nullptr;
        size_bridges(bus, rl);
        assign_bus(bus, rl, &fail);
        realloc_check_empty(&realloc);
        if (list_empty(&fail))
            break;
        if (n >= tries) {
            if (pci_realloc_setting == -1)
                pr_info("pci_bus %04x:%02x: Some PCI device resources are unassigned, try booting with "
                        "pci=realloc\n", pci_domain_nr(bus), bus->number);
            restore_failed_bars(&fail);
            free_reqs(&fail);
            break;
        }
        pr_info("pci_bus %04x:%02x: No. %d try to assign unassigned res\n", pci_domain_nr(bus), bus->number, n + 1);
        // The first retry gives up windows only on buses that have no bridges on them; from the
        // second on, whole subtrees are released.
        bool whole = n + 1 > 2;
        req *f;
        // The type is taken from the fail entry, because the resource's own flags were cleared
        // when it failed.
        list_for_each_entry(f, &fail, link)
            release_bridge_windows(f->dev->bus, f->flags & PCI_RES_TYPE_MASK, whole);
        restore_failed(&fail);
        free_reqs(&fail);
    }
    dump_windows(bus);
}

void pci_assign_all_root_buses()
{
    pci_bus *bus;
    list_for_each_entry(bus, &pci_root_buses, node)
        pci_assign_root_bus_resources(bus);
}

// Sizes the buses below but not the windows leading to bus itself, so everything has to fit in
// what bus already has. There is a single attempt, and BARs that fail are left marked unset.
void pci_assign_unassigned_bus_resources(pci_bus *bus)
{
    LIST_HEAD(realloc);
    LIST_HEAD(fail);
    down_read(&pci_bus_rwsem);
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (dev->subordinate)
            size_bridges(dev->subordinate, &realloc);
    }
    up_read(&pci_bus_rwsem);
    assign_bus(bus, &realloc, &fail);
    realloc_check_empty(&realloc);
    restore_failed_bars(&fail);
    free_reqs(&fail);
}

void pci_assign_unassigned_bridge_resources(pci_dev *bridge)
{
    pci_bus *b = bridge->subordinate;
    if (!b)
        return;
    // Both attempts use a realloc list. Between them, windows are released in whole subtrees,
    // starting at the buses where something failed.
    for (int n = 1; n <= 2; n++) {
        LIST_HEAD(realloc);
        LIST_HEAD(fail);
        size_bridges(b, &realloc);
        distribute_bridge_space(bridge, &realloc);
        assign_bridge(bridge, &realloc, &fail);
        realloc_check_empty(&realloc);
        if (list_empty(&fail))
            break;
        if (n == 2) {
            restore_failed_bars(&fail);
            free_reqs(&fail);
            break;
        }
        pr_debug("PCI: No. %d try to assign unassigned res\n", n + 1);
        req *f;
        list_for_each_entry(f, &fail, link)
            release_bridge_windows(f->dev->bus, f->flags & PCI_RES_TYPE_MASK, true);
        restore_failed(&fail);
        free_reqs(&fail);
    }
    // Reached whether or not everything was placed. An error is only logged, and bus mastering is
    // turned on in either case.
    int err = pci_reenable_device(bridge);
    if (err)
        pci_err(bridge, "Error reenabling bridge (%d)\n", err);
    pci_set_master(bridge);
}

// Windows are claimed first, so that device resources find the window that contains them already
// in the tree.
void pci_bus_claim_resources(pci_bus *bus)
{
    claim_bridge_windows(bus);
    claim_device_resources(bus);
}

// An index outside the bridge windows counts as success, and a window that can be claimed as it
// stands needs nothing more.
int pci_claim_bridge_window(pci_dev *bridge, int i)
{
    if (i < PCI_BRIDGE_RESOURCES || i >= PCI_NUM_RESOURCES)
        return 0;
    if (!pci_claim_resource(bridge, i))
        return 0;
    if (bridge->class_ >> 8 != PCI_CLASS_BRIDGE_PCI)
        return -EINVAL;
    if (!pci_bus_clip_bar(bridge, i))
        return -EINVAL;
    static constexpr unsigned long types[3] = {IORESOURCE_IO, IORESOURCE_MEM, IORESOURCE_PREFETCH};
    if (i - PCI_BRIDGE_RESOURCES >= 3)
        return -EINVAL;
    pci_setup_bridge_hw(bridge->subordinate, types[i - PCI_BRIDGE_RESOURCES]);
    return pci_claim_resource(bridge, i) ? -EINVAL : 0;
}

// Releases the empty windows of this type from bridge upwards and then sizes and places everything
// below the topmost one again. On failure the old ranges are put back and the bridges
// reprogrammed; the result is 0 or a negative error.
int pci_reassign_bridge_windows(pci_dev *bridge, unsigned long type)
{
    LIST_HEAD(saved);
    LIST_HEAD(fail);
    int err = 0;
    pci_dev *top = nullptr;
    down_read(&pci_bus_rwsem);
    for (pci_dev *b = bridge; b; b = pci_upstream_bridge(b)) {
        resource_node *res = nullptr;
        int i;
        for (i = PCI_BRIDGE_RESOURCES; i < PCI_BRIDGE_RESOURCES + 3; i++) {
            resource_node *r = &b->resource[i];
            // Only a window with nothing in it can be moved. Releasing a bridge's window may empty
            // the one above it, which lets the walk go on; it stops at the first bridge whose
            // matching window still holds something else.
            if ((r->flags & PCI_RES_TYPE_MASK) == (type & PCI_RES_TYPE_MASK) && !r->child) {
                res = r;
                break;
            }
        }
        if (!res)
            break;
        if (!req_add(&saved, b, res, 0, 0)) {
            err = -ENOMEM;
            goto cleanup;
        }
        pci_info(b, "BAR %d: releasing %pR\n", i, res);
        if (res->parent)
            (void)release_resource(res);
        res->start = 0;
        res->end = 0;
        top = b;
    }
    // Nothing was released, so saved is empty and there is nothing to undo.
    if (!top) {
        up_read(&pci_bus_rwsem);
        return -ENOENT;
    }
    {
        LIST_HEAD(realloc);
        size_bridges(top->subordinate, &realloc);
        assign_bridge(top, &realloc, &fail);
        realloc_check_empty(&realloc);
    }
    if (!list_empty(&fail)) {
        err = -ENOSPC;
        goto cleanup;
    }
    {
        req *e;
        list_for_each_entry(e, &saved, link) {
            // assign_bridge wrote the registers of top itself, but setup_bridge skips bridges that
            // are enabled, so the released ones below top are written here.
            if (e->dev != top)
                pci_setup_bridge_hw(e->dev->subordinate, IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
        }
    }
    free_reqs(&saved);
    up_read(&pci_bus_rwsem);
    return 0;
cleanup:
    {
        req *e;
        // Failed resources are restored before the saved windows: a window can be on both lists,
        // and the range it had before the release has to win.
        list_for_each_entry(e, &fail, link) {
            e->res->start = e->start;
            e->res->end = e->end;
            e->res->flags = e->flags;
        }
        // req_add puts entries at the front, so the topmost bridge comes first here and its window
        // is claimed before those that lie inside it. The claim precedes the register write
        // because pci_setup_bridge_hw closes a window that is not in the tree.
        list_for_each_entry(e, &saved, link) {
            resource_node *r = e->res;
            if (r->parent)
                (void)release_resource(r);
            r->start = e->start;
            r->end = e->end;
            r->flags = e->flags;
            (void)pci_claim_resource(e->dev, res_index(e->dev, r));
            pci_setup_bridge_hw(e->dev->subordinate, IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
        }
    }
    free_reqs(&fail);
    free_reqs(&saved);
    up_read(&pci_bus_rwsem);
    return err;
}

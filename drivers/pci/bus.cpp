// Bus-level services between the scan and drivers: the windows a bus
// decodes and allocation from them, bus/CPU address translation through
// the host's window offsets, the walk below a bus, making devices visible,
// and stopping and removing devices and whole hierarchies.
#include <morvu/pci.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/rwsem.h>
#include <morvu/devres.h>
#include <asm/pci-bridge.h>
#include "pci.h"

namespace {

// One extra window beyond the four bridge slots. The bus's resources list owns the entry, but res
// is only borrowed and is not freed with it.
struct bus_window {
    list_head node;
    resource_node *res;
    unsigned int flags;
};

// Only the type bits count, so windows that differ in other attributes still match.
bool same_type(const resource_node *a, unsigned long flags)
{
    return (a->flags & IORESOURCE_TYPE_BITS) == (flags & IORESOURCE_TYPE_BITS);
}

// The first host window of the resource's type holding [start, end], on
// its CPU side or (bus_side) its bus side.
resource_entry_rec *host_window_of(pci_bus *bus, unsigned long flags, u64 start, u64 end, bool bus_side)
{
    // A bus address is the CPU address minus the window's offset. A window at CPU
    // 0x80000000-0x8fffffff with offset 0x80000000 covers bus 0-0x0fffffff. Both ends must lie in
    // the same window; a range straddling two finds none.
    resource_entry_rec *win;
    list_for_each_entry(win, &pci_find_host_bridge(bus)->windows, node) {
        resource_node *w = win->res;
        if (!same_type(w, flags) || (w->flags & IORESOURCE_UNSET))
            continue;
        u64 shift = bus_side ? win->offset : 0;
        if (start >= (u64)w->start - shift && end <= (u64)w->end - shift)
            return win;
    }
    return nullptr;
}

// The managed block holds a pointer to the resource, not the resource itself, hence the double
// indirection.
void devm_bus_resource_release(device *, void *res)
{
    (void)release_resource(*static_cast<resource_node **>(res));
}

} // namespace

// Failure is only logged, so the caller cannot tell that the window is absent from the list. The
// offset is the CPU address minus the bus address.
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

// Each claim gets its own managed record on dev. An error returns at once without undoing the
// earlier claims; those stay until the device's managed resources are released.
int devm_request_pci_bus_resources(device *dev, list_head *resources)
{
    resource_entry_rec *win;
    list_for_each_entry(win, resources, node) {
        resource_node *res = win->res, *parent;
        if (res->flags & IORESOURCE_IO)
            parent = &ioport_resource;
        else if (res->flags & IORESOURCE_MEM)
            parent = &iomem_resource;
        else
            continue;
        // The record is allocated before the claim, so running out of memory never leaves a
        // claimed resource with nothing to release it.
        auto **slot =
            static_cast<resource_node **>(devres_alloc(devm_bus_resource_release, sizeof(resource_node *), GFP_KERNEL));
        if (!slot)
            return -ENOMEM;
        int err = request_resource(parent, res);
        if (err) {
            devres_free(slot);
            return err;
        }
        *slot = res;
        // Attached only once the claim has succeeded, so the release callback never meets a
        // resource that was not claimed.
        devres_add(dev, slot);
    }
    return 0;
}

// Order of calls matters: the first window added becomes index 4 in pci_bus_resource_n, the next
// 5, and so on.
void pci_bus_add_window(pci_bus *bus, resource_node *res, unsigned int flags)
{
    auto *w = static_cast<bus_window *>(kzalloc(sizeof(bus_window), GFP_KERNEL));
    if (!w) {
        pr_err("pci_bus %04x:%02x: can't add %pR resource\n", pci_domain_nr(bus), bus->number, res);
        return;
    }
    w->res = res;
    w->flags = flags;
    list_add_tail(&w->node, &bus->resources);
}

void pci_bus_drop_windows(pci_bus *bus)
{
    for (auto &r : bus->bus_resource)
        r = nullptr;
    bus_window *w, *tmp;
    // The safe form keeps the next entry in tmp, because w is freed inside the loop.
    list_for_each_entry_safe(w, tmp, &bus->resources, node) {
        list_del(&w->node);
        kfree(w);
    }
}

// Bridge windows 0-3 (possibly empty), then the extra windows in order.
resource_node *pci_bus_resource_n(const pci_bus *bus, int n)
{
    // Null means two things to callers: below 4 it is an empty slot to step over, from 4 on it is
    // the end of the list. Index 5 becomes 1 after the subtraction and finds the second extra
    // window.
    if (n >= 0 && n < 4)
        return bus->bus_resource[n];
    n -= 4;
    const bus_window *w;
    list_for_each_entry(w, &bus->resources, node) {
        if (n-- == 0)
            return w->res;
    }
    return nullptr;
}

// Whether a bus window entry is a subtractive-decode one.
bool pci_bus_window_subtractive(const pci_bus *bus, int n)
{
    // For the four bridge slots the counter starts below zero and only falls, so it never matches
    // and the answer is false.
    n -= 4;
    const bus_window *w;
    list_for_each_entry(w, &bus->resources, node) {
        if (n-- == 0)
            return w->flags & 1;
    }
    return false;
}

// Tries the windows in index order and stops at the first that has room. The type must always
// agree; a caller adds further bits to type_mask, such as the prefetch bit, to insist that those
// agree too.
int pci_bus_alloc_resource(pci_bus *bus, resource_node *res, resource_size_t size, resource_size_t align,
                           resource_size_t min_addr, unsigned long type_mask, resource_alignf alignf,
                           void *alignf_data)
{
    type_mask |= IORESOURCE_TYPE_BITS;
    for (int n = 0; n < pci_bus_window_max; n++) {
        resource_node *r = pci_bus_resource_n(bus, n);
        if (!r) {
            if (n < 4)
                continue;
            break;
        }
        if (!r->flags || ((r->flags ^ res->flags) & type_mask))
            continue;
        // A bridge window not placed (or switched off) holds nothing yet.
        if ((r->flags & IORESOURCE_DISABLED) || (!r->parent && bus->self))
            continue;
        // A bridge may read ahead in a prefetchable window, which would disturb registers whose
        // reads have side effects. The reverse, a prefetchable resource in an ordinary window, is
        // allowed unless type_mask forbids it.
        if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
            continue;
        // Clip to the bus addresses this system can reach.
        pci_bus_region region;
        pcibios_resource_to_bus(bus, &region, r);
        // Works on a copy, so clipping never shrinks the window itself; the copied flags also tell
        // the translation below which type of host window to search.
        resource_node avail = *r;
        // The limit applies to bus addresses, not CPU addresses. A window at bus
        // 0xf0000000-0x10fffffff is cut to end at 0xffffffff, then translated back.
        u64 start = region.start, end = min<u64>(region.end, 0xffffffffull);
        if (start > end) {
            avail.end = avail.start - 1;
        } else {
            pci_bus_region clipped = {start, end};
            pcibios_bus_to_resource(bus, &avail, &clipped);
        }
        // min_addr matters only for a window that starts at 0, where it keeps the lowest addresses
        // out of use; elsewhere the window's own start is the floor.
        resource_size_t lo = avail.start ? avail.start : min_addr;
        if (avail.end < lo)
            continue;
        if (!allocate_resource(r, res, size, lo, avail.end, align, alignf, alignf_data))
            return 0;
    }
    return -ENOMEM;
}

// Returns true only if the resource was shortened. The first window of its type that overlaps
// decides, even if a later one would hold more of it.
bool pci_bus_clip_bar(pci_dev *dev, int idx)
{
    resource_node *res = &dev->resource[idx];
    pci_bus *bus = dev->bus;
    for (int n = 0; n < pci_bus_window_max; n++) {
        resource_node *r = pci_bus_resource_n(bus, n);
        if (!r) {
            if (n < 4)
                continue;
            break;
        }
        if (!same_type(r, res->flags))
            continue;
        // The overlap of the two ranges: a resource at 0xdff00000-0xe00fffff against a window at
        // 0xe0000000-0xefffffff leaves 0xe0000000-0xe00fffff.
        resource_size_t start = max(r->start, res->start), end = min(r->end, res->end);
        if (start > end)
            continue;
        if (start == res->start && end == res->end)
            return false;
        // Kept only for the message, with the unset bit cleared so that the old range is printed
        // as addresses.
        resource_node orig = *res;
        orig.flags &= ~IORESOURCE_UNSET;
        res->start = start;
        res->end = end;
        res->flags &= ~IORESOURCE_UNSET;
        pci_info(dev, "%pR clipped to %pR\n", &orig, res);
        return true;
    }
    return false;
}

void pcibios_resource_to_bus(pci_bus *bus, pci_bus_region *region, const resource_node *res)
{
    resource_size_t offset = 0;
    // An unset resource has no real address yet, so it is copied without an offset, as is one
    // outside every host window. With offset 0x80000000, CPU address 0x90000000 becomes bus
    // address 0x10000000.
    if (!(res->flags & IORESOURCE_UNSET)) {
        resource_entry_rec *win = host_window_of(bus, res->flags, res->start, res->end, false);
        if (win)
            offset = win->offset;
    }
    region->start = (u64)res->start - offset;
    region->end = (u64)res->end - offset;
}

// The caller must fill in res->flags beforehand, as they select the type of window searched; only
// start and end are written here.
void pcibios_bus_to_resource(pci_bus *bus, resource_node *res, const pci_bus_region *region)
{
    resource_entry_rec *win = host_window_of(bus, res->flags, region->start, region->end, true);
    resource_size_t offset = win ? win->offset : 0;
    res->start = (resource_size_t)(region->start + offset);
    res->end = (resource_size_t)(region->end + offset);
}

// Takes a reference that the caller gives back through pci_host_bridge_dev_put.
device *pci_host_bridge_dev_get(pci_dev *dev) { return get_device(&pci_find_host_bridge(dev->bus)->dev); }

void pci_host_bridge_dev_put(device *dev) { put_device(dev); }

// Depth first, a bridge before what is behind it; the next step is chosen
// before the callback runs.
void pci_walk_bus(pci_bus *top, int (*cb)(pci_dev *, void *), void *data)
{
    // Held across every callback, so a callback must not remove devices or buses: those paths take
    // the same semaphore for writing.
    down_read(&pci_bus_rwsem);
    list_head *next = top->devices.next;
    pci_bus *bus = top;
    for (;;) {
        // Back at the list head, this bus is finished: the walk climbs to the entry after its
        // bridge on the parent bus. An empty bus gets here straight after the descent.
        if (next == &bus->devices) {
            if (bus == top)
                break;
            next = bus->self->bus_list.next;
            bus = bus->self->bus;
            continue;
        }
        pci_dev *dev = list_entry(next, pci_dev, bus_list);
        if (dev->subordinate) {
            next = dev->subordinate->devices.next;
            bus = dev->subordinate;
        } else {
            next = dev->bus_list.next;
        }
        // A nonzero result ends the whole walk, not just this branch, and is not passed on to the
        // caller.
        if (cb(dev, data))
            break;
    }
    up_read(&pci_bus_rwsem);
}

void pci_bus_add_device(pci_dev *dev)
{
    pcibios_device_added_setup(dev);
    pci_fixup_device(pci_fixup_final, dev);
    // Before the late start-up step neither the files nor the device
    // exist yet; that step adds both and binds.
    if (device_is_registered(&dev->dev)) {
        (void)pci_sysfs_dev_add(dev);
        (void)proc_pci_add_device(dev);
        dev->match_driver = 1;
        // A failed attach undoes nothing: the device stays visible without a driver. A deferred
        // probe is not reported, since it is retried later.
        int err = device_attach(&dev->dev);
        if (err < 0 && err != -EPROBE_DEFER)
            pci_warn(dev, "device attach failed (%d)\n", err);
    } else {
        (void)proc_pci_add_device(dev); // refused until /proc/bus/pci exists
    }
    // Set on both paths; it keeps pci_bus_add_devices from adding the device twice and tells
    // stop_device there is something to undo.
    dev->added = 1;
}

void pci_bus_add_devices(pci_bus *bus)
{
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (!dev->added)
            pci_bus_add_device(dev);
    }
    // A second pass, so all devices on this bus are added before anything behind its bridges.
    // Bridges added earlier are descended into again, which lets a repeated call pick up new
    // devices below them.
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (dev->added && dev->subordinate)
            pci_bus_add_devices(dev->subordinate);
    }
}

pci_bus *pci_bus_ref(pci_bus *bus)
{
    if (bus)
        get_device(&bus->dev);
    return bus;
}

void pci_bus_unref(pci_bus *bus)
{
    if (bus)
        put_device(&bus->dev);
}

namespace {

void stop_device(pci_dev *dev);

void stop_bus_devices(pci_bus *bus)
{
    pci_dev *dev, *tmp;
    // The reverse of the order in which pci_bus_add_devices goes through the list.
    list_for_each_entry_safe_reverse(dev, tmp, &bus->devices, bus_list)
        stop_device(dev);
}

// Everything behind a bridge is stopped before the bridge itself, while the path to it still
// works. Clearing added makes a second stop skip the driver and file steps.
void stop_device(pci_dev *dev)
{
    if (dev->subordinate)
        stop_bus_devices(dev->subordinate);
    pcie_aspm_link_teardown(dev);
    if (dev->added) {
        if (device_is_registered(&dev->dev)) {
            device_release_driver(&dev->dev);
            pci_sysfs_dev_remove(dev);
        }
        // Outside the registered test because pci_bus_add_device makes the proc entry on both of
        // its paths.
        proc_pci_del_device(dev);
        dev->added = 0;
    }
}

void remove_device(pci_dev *dev)
{
    if (dev->subordinate) {
        pci_bus *b = dev->subordinate;
        pci_dev *child, *tmp;
        list_for_each_entry_safe(child, tmp, &b->devices, bus_list)
            remove_device(child);
        // Only after the loop has emptied the bus. The subordinate pointer is cleared next because
        // this call drops a reference and the bus may be gone.
        pci_remove_bus(b);
        dev->subordinate = nullptr;
    }
    if (device_is_registered(&dev->dev))
        device_del(&dev->dev);
    // Taken only around the unlink, to keep pci_walk_bus out. The recursion above has finished by
    // then, so the semaphore is never taken twice.
    down_write(&pci_bus_rwsem);
    list_del_init(&dev->bus_list);
    up_write(&pci_bus_rwsem);
    // Whatever still nests inside (a window firmware placed within another)
    // moves up rather than keep a pointer into the freed record.
    for (resource_node &r : dev->resource) {
        if (r.parent)
            (void)remove_resource(&r);
    }
    // Possibly the last reference, so dev must not be touched afterwards.
    put_device(&dev->dev);
}

} // namespace

// The bus must be empty by now; both callers remove its devices first. Its final step drops a
// reference, after which bus may no longer be valid.
void pci_remove_bus(pci_bus *bus)
{
    proc_pci_del_bus(bus);
    down_write(&pci_bus_rwsem);
    list_del(&bus->node);
    pci_busn_release(bus);
    up_write(&pci_bus_rwsem);
    pci_legacy_files_remove(bus);
    if (bus->ops && bus->ops->remove_bus)
        bus->ops->remove_bus(bus);
    if (device_is_registered(&bus->dev))
        device_del(&bus->dev);
    put_device(&bus->dev);
}

// The whole hierarchy is stopped before any of it is removed, so no driver below is still bound
// when records start to go. The locked form is for callers that do not already hold the rescan
// lock.
void pci_stop_and_remove_bus_device(pci_dev *dev)
{
    stop_device(dev);
    remove_device(dev);
}

void pci_stop_and_remove_bus_device_locked(pci_dev *dev)
{
    pci_lock_rescan_remove();
    pci_stop_and_remove_bus_device(dev);
    pci_unlock_rescan_remove();
}

void pci_stop_root_bus(pci_bus *bus)
{
    if (!pci_is_root_bus(bus))
        return;
    // The devices go first because their drivers may still reach them through the host while they
    // shut down.
    stop_bus_devices(bus);
    pci_host_bridge *host = pci_find_host_bridge(bus);
    if (device_is_registered(&host->dev))
        device_release_driver(&host->dev);
}

// Expects pci_stop_root_bus to have run: the removal path does not delete the devices' proc
// entries.
void pci_remove_root_bus(pci_bus *bus)
{
    if (!pci_is_root_bus(bus))
        return;
    // Looked up before the bus is removed, since it cannot be found through the bus afterwards.
    pci_host_bridge *host = pci_find_host_bridge(bus);
    pci_dev *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, &bus->devices, bus_list)
        remove_device(dev);
    pci_remove_bus(bus);
    host->bus = nullptr;
    if (device_is_registered(&host->dev))
        device_del(&host->dev);
}

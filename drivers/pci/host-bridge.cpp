// Host bridges and root buses: the record a host driver fills in, its
// registration (which makes the root bus), the scans built on it, and the
// bus-number ranges every bus requests inside its parent's (a root inside
// its domain's 0-ff).
#include <morvu/pci.h>
#include <morvu/sprintf.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/bug.h>
#include <morvu/mutex.h>
#include <morvu/rwsem.h>
#include <morvu/devres.h>
#include <asm/pci-bridge.h>
#include "pci.h"

// Every root bus is made by host_bridge_register, which takes a filled-in pci_host_bridge, gives
// it a pci_bus, applies its windows and links the bus into pci_root_buses. The scan entry points
// differ in who allocates the bridge and in whether a bus-number window was supplied; without one,
// the range starts wide and is trimmed after the scan. Bus numbers form a resource tree: one
// busn_domain per domain at the top, root buses below it, child buses inside their parents.
// Bridges are reference counted, so host_bridge_release frees the windows and memory only once the
// last reference is dropped.
constinit unsigned int pci_flags = 0;
constinit LIST_HEAD(pci_root_buses);
constinit DEFINE_MUTEX(pci_rescan_mutex);

namespace {

struct busn_domain {
    list_head link;
    resource_node res;
    int domain;
};

constinit LIST_HEAD(pci_domain_busn_list);

// Finds the domain's entry or makes it on first use. Root buses of one domain thus share a parent
// resource, which is how overlapping bus ranges between two host bridges show up as conflicts.
resource_node *domain_busn_res(int domain)
{
    busn_domain *d;
    list_for_each_entry(d, &pci_domain_busn_list, link) {
        if (d->domain == domain)
            return &d->res;
    }
    d = static_cast<busn_domain *>(kzalloc(sizeof(busn_domain), GFP_KERNEL));
    if (!d)
        return nullptr;
    d->domain = domain;
    d->res.start = 0;
    d->res.end = 0xff;
    d->res.flags = IORESOURCE_BUS | IORESOURCE_PCI_FIXED;
    d->res.name = "PCI busn";
    list_add_tail(&d->link, &pci_domain_busn_list);
    return &d->res;
}

// Runs when the last reference to the bridge device goes. The driver's hook comes first, while
// windows, private data and release_data are still intact; the lists go before kfree because their
// heads lie inside the bridge.
void host_bridge_release(device *dev)
{
    pci_host_bridge *bridge = container_of(dev, pci_host_bridge, dev);
    if (bridge->release_fn)
        bridge->release_fn(bridge);
    resource_list_free(&bridge->windows);
    resource_list_free(&bridge->dma_ranges);
    kfree(bridge);
}

void host_bridge_init(pci_host_bridge *bridge)
{
    INIT_LIST_HEAD(&bridge->windows);
    INIT_LIST_HEAD(&bridge->dma_ranges);
    bridge->mark_native_aer = 1;
    bridge->mark_native_pcie_hotplug = 1;
    bridge->mark_native_shpc_hotplug = 1;
    bridge->mark_native_pme = 1;
    bridge->mark_native_ltr = 1;
    bridge->mark_native_dpc = 1;
    // From here on the bridge is reference counted and must be dropped with put_device, not kfree,
    // or its window lists would leak.
    device_initialize(&bridge->dev);
    bridge->dev.release = host_bridge_release;
}

void host_bridge_devm_release(void *data) { pci_free_host_bridge(static_cast<pci_host_bridge *>(data)); }

// The second argument of the "root bus resource" line.
void window_bus_text(const resource_entry_rec *win, char *buf, size_t len)
{
    buf[0] = 0;
    if (!win->offset)
        return;
    const resource_node *res = win->res;
    // CPU address minus offset gives the bus address: a window at 0xc0000000 with offset
    // 0x40000000 is printed as starting at 0x80000000.
    u64 start = (u64)res->start - win->offset, end = (u64)res->end - win->offset;
    if (res->flags & IORESOURCE_IO)
        snprintf(buf, len, " (bus address [%#06llx-%#06llx])", start, end);
    else
        snprintf(buf, len, " (bus address [%#010llx-%#010llx])", start, end);
}

// Returns 0 with bridge->bus set, or a negative error with bridge->bus null and the windows back
// on the bridge. The caller keeps its own reference to the bridge either way.
int host_bridge_register(pci_host_bridge *bridge)
{
    device *parent = bridge->dev.parent;
    LIST_HEAD(resources);
    // The windows are parked on a local list and moved back one by one as they are applied; until
    // then each error path must call restore, or the bridge would lose them.
    list_splice_init(&bridge->windows, &resources);
    auto restore = [&]() { list_splice_init(&resources, &bridge->windows); };

    pci_bus *b = pci_alloc_bus(nullptr);
    if (!b) {
        restore();
        return -ENOMEM;
    }
    bridge->bus = b;
    b->sysdata = bridge->sysdata;
    b->ops = bridge->ops;
    b->number = b->primary = (u8)bridge->busnr;
    b->busn_res.start = bridge->busnr;
    int domain = pci_domain_nr(b);
    // The new bus is not yet on pci_root_buses, so a hit here means that another bus already has
    // this number in the domain.
    pci_bus *dup = pci_find_bus(domain, bridge->busnr);
    if (dup) {
        bridge->bus = nullptr;
        put_device(&b->dev);
        restore();
        return -EEXIST;
    }
    int err = dev_set_name(&bridge->dev, "pci%04x:%02x", domain, bridge->busnr);
    if (!err)
        err = pcibios_root_bridge_hook(bridge);
    if (err) {
        bridge->bus = nullptr;
        put_device(&b->dev);
        restore();
        return err;
    }
    // The bus holds its own reference to the bridge device; the later error path has to give it
    // back.
    b->bridge = get_device(&bridge->dev);
    b->dev.parent = b->bridge;
    if (bridge->mark_no_msi)
        b->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
    (void)dev_set_name(&b->dev, "%04x:%02x", domain, b->number);
    snprintf(b->name, sizeof(b->name), "%04x:%02x", domain, b->number);
    // Before the late start-up step that step adds both devices (pci-sysfs).
    if (pci_sysfs_is_ready()) {
        // Parent before child: the bridge device is added first, and is deleted again if adding
        // the bus device fails.
        err = device_add(&bridge->dev);
        if (!err) {
            err = device_add(&b->dev);
            if (err)
                device_del(&bridge->dev);
        }
        if (err) {
            put_device(b->bridge);
            b->bridge = nullptr;
            bridge->bus = nullptr;
            put_device(&b->dev);
            restore();
            return err;
        }
        pci_legacy_files_add(b);
    }
    // A failing add_bus hook is only reported. Registration goes on and still returns 0.
    if (b->ops && b->ops->add_bus) {
        err = b->ops->add_bus(b);
        if (WARN_ON(err < 0))
            pr_err("pci_bus %s: failed to add bus: %d\n", b->name, err);
    }
    if (parent)
        dev_info(parent, "PCI host bridge to bus %s\n", b->name);
    else
        pr_info("PCI host bridge to bus %s\n", b->name);

    resource_entry_rec *win, *tmp;
    // The safe iterator is needed because the body moves each entry to another list.
    list_for_each_entry_safe(win, tmp, &resources, node) {
        resource_node *res = win->res;
        list_move_tail(&win->node, &bridge->windows);
        // Only the end of a bus window is used; the range starts at the bus's own number. Bus 0x20
        // with a window of 00-ff therefore requests 20-ff.
        if (res->flags & IORESOURCE_BUS)
            (void)pci_busn_insert(b, b->number, (int)res->end);
        else
            pci_bus_add_window(b, res, 0);
        char extra[64];
        window_bus_text(win, extra, sizeof(extra));
        pr_info("pci_bus %s: root bus resource %pR%s\n", b->name, res, extra);
    }
    // The bus is linked last, under the write lock, so that walkers of pci_root_buses find it with
    // its windows already in place.
    down_write(&pci_bus_rwsem);
    list_add_tail(&b->node, &pci_root_buses);
    up_write(&pci_bus_rwsem);
    return 0;
}

// Reports the first bus-number window. *start is written only when the result is true, so callers
// must test that before reading it.
bool has_busn_window(pci_host_bridge *bridge, int *start)
{
    resource_entry_rec *win;
    list_for_each_entry(win, &bridge->windows, node) {
        if (win->res->flags & IORESOURCE_BUS) {
            *start = (int)win->res->start;
            return true;
        }
    }
    return false;
}

// With a bus window the range set at registration stands. Without one, the bus claims everything
// up to ff so that child buses have room, then shrinks to the highest number the scan returned:
// from bus 0 with a result of 3, 00-ff becomes 00-03.
int scan_registered(pci_host_bridge *bridge, bool busn_given)
{
    pci_bus *b = bridge->bus;
    if (busn_given) {
        (void)pci_scan_child_bus(b);
        return 0;
    }
    pr_info("pci_bus %s: No busn resource found for root bus, will use [bus %02x-ff]\n", b->name, bridge->busnr);
    (void)pci_busn_insert(b, bridge->busnr, 255);
    unsigned int max = pci_scan_child_bus(b);
    (void)pci_busn_update_end(b, (int)max);
    return 0;
}

constinit resource_node busn_whole = {0, 0xff, "PCI busn", IORESOURCE_BUS, 0, nullptr, nullptr, nullptr};

} // namespace

// The priv bytes sit directly behind the bridge in the same zeroed allocation, and so live exactly
// as long as it does.
pci_host_bridge *pci_alloc_host_bridge(size_t priv)
{
    auto *bridge = static_cast<pci_host_bridge *>(kzalloc(sizeof(pci_host_bridge) + priv, GFP_KERNEL));
    if (!bridge)
        return nullptr;
    bridge->priv_size = priv;
    host_bridge_init(bridge);
    return bridge;
}

pci_host_bridge *devm_pci_alloc_host_bridge(device *dev, size_t priv)
{
    pci_host_bridge *bridge = pci_alloc_host_bridge(priv);
    if (!bridge)
        return nullptr;
    bridge->dev.parent = dev;
    // The action drops the reference when dev is unbound. If it can't be registered nobody else
    // would drop it, so that is done here.
    if (devm_add_action(dev, host_bridge_devm_release, bridge)) {
        pci_free_host_bridge(bridge);
        return nullptr;
    }
    return bridge;
}

void pci_free_host_bridge(pci_host_bridge *bridge) { put_device(&bridge->dev); }

void pci_set_host_bridge_release(pci_host_bridge *bridge, void (*release_fn)(pci_host_bridge *), void *data)
{
    bridge->release_fn = release_fn;
    bridge->release_data = data;
}

bool pci_is_root_bus(const pci_bus *bus) { return !bus->parent; }

// Climbs to the root bus, whose bridge pointer is the dev member embedded in the host bridge. It
// relies on host_bridge_register having set that pointer.
pci_host_bridge *pci_find_host_bridge(pci_bus *bus)
{
    while (bus->parent)
        bus = bus->parent;
    return container_of(bus->bridge, pci_host_bridge, dev);
}

pci_bus *pci_create_root_bus(device *parent, int busnr, pci_ops *ops, void *sysdata, list_head *resources)
{
    pci_host_bridge *bridge = pci_alloc_host_bridge(0);
    if (!bridge)
        return nullptr;
    bridge->dev.parent = parent;
    list_splice_init(resources, &bridge->windows);
    bridge->sysdata = sysdata;
    bridge->busnr = busnr;
    bridge->ops = ops;
    if (host_bridge_register(bridge)) {
        // The caller's list gets its windows back to free as it likes.
        list_splice_init(&bridge->windows, resources);
        // Must come after the splice above: if this is the last reference, the release frees
        // whatever is still on bridge->windows.
        put_device(&bridge->dev);
        return nullptr;
    }
    return bridge->bus;
}

// A bus window overrides bridge->busnr with its start. On error the bridge is not freed; it stays
// with the caller.
int pci_scan_root_bus_bridge(pci_host_bridge *bridge)
{
    if (!bridge)
        return -EINVAL;
    int start;
    bool given = has_busn_window(bridge, &start);
    if (given)
        bridge->busnr = start;
    int err = host_bridge_register(bridge);
    if (err)
        return err;
    return scan_registered(bridge, given);
}

pci_bus *pci_scan_root_bus(device *parent, int busnr, pci_ops *ops, void *sysdata, list_head *resources)
{
    // Looked up before the root bus is created, because creation empties the caller's list.
    bool given = false;
    resource_entry_rec *win;
    list_for_each_entry(win, resources, node)
        given = given || (win->res->flags & IORESOURCE_BUS);
    pci_bus *b = pci_create_root_bus(parent, busnr, ops, sysdata, resources);
    if (!b)
        return nullptr;
    (void)scan_registered(pci_find_host_bridge(b), given);
    return b;
}

pci_bus *pci_scan_bus(int busnr, pci_ops *ops, void *sysdata)
{
    LIST_HEAD(resources);
    pci_add_resource(&resources, &ioport_resource);
    pci_add_resource(&resources, &iomem_resource);
    pci_add_resource(&resources, &busn_whole);
    pci_bus *b = pci_create_root_bus(nullptr, busnr, ops, sysdata, &resources);
    if (!b) {
        pci_free_resource_list(&resources);
        return nullptr;
    }
    (void)pci_scan_child_bus(b);
    return b;
}

// Scans, settles resources, then adds the devices. Adding comes last because drivers may bind at
// that point and need their BARs in place.
int pci_host_probe(pci_host_bridge *bridge)
{
    int err = pci_scan_root_bus_bridge(bridge);
    if (err < 0) {
        if (bridge->dev.parent)
            dev_err(bridge->dev.parent, "Scanning root bridge failed\n");
        else
            pr_err("Scanning root bridge failed\n");
        return err;
    }
    pci_bus *bus = bridge->bus;
    // Probe-only keeps the addresses already programmed and merely claims them. Otherwise the
    // bridge windows are sized first, since assignment needs to know how much each one must hold.
    if (pci_flags & PCI_PROBE_ONLY) {
        pci_bus_claim_resources(bus);
    } else {
        pci_bus_size_bridges(bus);
        pci_bus_assign_resources(bus);
        pci_bus *child;
        list_for_each_entry(child, &bus->children, node)
            pcie_bus_configure_settings(child);
    }
    pci_bus_add_devices(bus);
    return 0;
}

// Sets the bus's range and requests it in the parent's. On failure the new start and end stay in
// busn_res but it has no parent, a state that pci_busn_update_end handles and pci_busn_release
// skips.
bool pci_busn_insert(pci_bus *bus, int start, int end)
{
    resource_node *res = &bus->busn_res;
    res->start = start;
    res->end = end;
    res->flags = IORESOURCE_BUS;
    resource_node *parent;
    if (pci_is_root_bus(bus)) {
        res->flags |= IORESOURCE_PCI_FIXED;
        parent = domain_busn_res(pci_domain_nr(bus));
        if (!parent)
            return false;
    } else {
        parent = &bus->parent->busn_res;
    }
    // A range that is already in the tree is taken out first, so a bus can be inserted again with
    // new limits.
    if (res->parent)
        (void)release_resource(res);
    resource_node *conflict = resource_request_or_conflict(parent, res);
    if (conflict) {
        pr_info("pci_bus %04x:%02x: busn_res: can not insert %pR under %s%pR (conflicts with %s %pR)\n",
                pci_domain_nr(bus), bus->number, res, pci_is_root_bus(bus) ? "domain " : "", parent,
                conflict->name ? conflict->name : "?", conflict);
        return false;
    }
    return true;
}

int pci_busn_update_end(pci_bus *bus, int last)
{
    resource_node *res = &bus->busn_res;
    if (last < (int)res->start)
        return -EINVAL;
    resource_node old = *res;
    int err = 0;
    // adjust_resource takes a size, not an end: start 0x10 and last 0x1f give 0x10 numbers. A
    // range outside the tree has no neighbours to check and is simply rewritten.
    if (res->parent)
        err = adjust_resource(res, res->start, (resource_size_t)(last - (int)res->start + 1));
    else
        res->end = last;
    pr_info("pci_bus %04x:%02x: busn_res: %pR end %s updated to %02x\n", pci_domain_nr(bus), bus->number, &old,
            err ? "can not be" : "is", last);
    // An earlier insert may have failed because the range was too wide, so the new one gets
    // another try. Its outcome does not change the return value.
    if (!err && !res->parent)
        (void)pci_busn_insert(bus, (int)res->start, last);
    return err;
}

void pci_busn_release(pci_bus *bus)
{
    resource_node *res = &bus->busn_res;
    if (!res->flags || !res->parent)
        return;
    int err = remove_resource(res);
    pr_info("pci_bus %04x:%02x: busn_res: %pR %s released\n", pci_domain_nr(bus), bus->number, res,
            err ? "can not be" : "is");
}

void pci_lock_rescan_remove() { mutex_lock(&pci_rescan_mutex); }
void pci_unlock_rescan_remove() { mutex_unlock(&pci_rescan_mutex); }

bool no_pci_devices()
{
    device *dev = bus_find_device(&pci_bus_type, nullptr, nullptr, device_match_any);
    // The lookup returns a counted reference, dropped at once; afterwards the pointer is only
    // compared with null, not followed.
    put_device(dev);
    return dev == nullptr;
}

unsigned int pci_rescan_bus(pci_bus *bus)
{
    unsigned int max = pci_scan_child_bus(bus);
    pci_assign_unassigned_bus_resources(bus);
    pci_bus_add_devices(bus);
    return max;
}

unsigned int pci_rescan_bridge_resize(pci_dev *bridge)
{
    pci_bus *bus = bridge->subordinate;
    unsigned int max = pci_scan_child_bus(bus);
    pci_assign_unassigned_bridge_resources(bridge);
    pci_bus_add_devices(bus);
    return max;
}

// Looks for the first unused bus number in the parent's range and scans the new bridge from there.
// Success is judged by whether the bridge ended up with a subordinate bus.
int pci_hp_add_bridge(pci_dev *dev)
{
    pci_bus *parent = dev->bus;
    int start = (int)parent->busn_res.start, end = (int)parent->busn_res.end;
    int busnr;
    for (busnr = start; busnr <= end; busnr++) {
        if (!pci_find_bus(pci_domain_nr(parent), busnr))
            break;
    }
    if (busnr > end) {
        pci_err(dev, "No bus number available for hot-added bridge\n");
        return -1;
    }
    // The scan takes the highest number in use, not the next free one. If 00-02 are taken in a
    // parent range of 00-1f, busnr is 3 and max 2; should the first pass return 2, the second gets
    // 29 spare numbers.
    int max = busnr - 1;
    max = pci_scan_bridge_ext(parent, dev, max, 0, 0);
    (void)pci_scan_bridge_ext(parent, dev, max, (unsigned)(end - max), 1);
    return dev->subordinate ? 0 : -1;
}

// The bus scan: every slot of a bus, then the bridges on it in two passes.
// Pass 0 takes over the numbers firmware gave and scans below them; pass 1
// numbers the bridges left unconfigured, above the highest number found,
// so subtrees that were numbered keep their numbers.
#include <morvu/pci.h>
#include <morvu/sprintf.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/kernel.h>
#include <morvu/init.h>
#include <morvu/rwsem.h>
#include <morvu/bug.h>
#include <asm/pci-bridge.h>
#include "pci.h"

// Held for writing while buses and functions join or leave their lists.
constinit DECLARE_RWSEM(pci_bus_rwsem);

namespace {

// The last reference to a bus's device: its bridge's reference and its
// extra windows go with the record.
void pcibus_release(device *d)
{
    // The put matches the get_device in child_bus_create. kfree comes last because the two calls
    // before it still use b.
    pci_bus *b = container_of(d, pci_bus, dev);
    put_device(b->bridge);
    pci_bus_drop_windows(b);
    kfree(b);
}

// The class first: the bus types follow it in the same post-core step.
int pcibus_class_init()
{
    int err = class_register(&pcibus_class);
    return err ? err : pci_driver_init();
}
postcore_startup_call(pcibus_class_init);

} // namespace

device_class pcibus_class = {.name = "pci_bus", .dev_groups = pcibus_groups, .dev_release = pcibus_release};

// Returns a zeroed bus that is not linked anywhere, or null without memory. The speeds start at
// 0xff, the value pcie_link_speed gives for a code it does not know.
pci_bus *pci_alloc_bus(pci_bus *parent)
{
    auto *b = static_cast<pci_bus *>(kzalloc(sizeof(pci_bus), GFP_KERNEL));
    if (!b)
        return nullptr;
    INIT_LIST_HEAD(&b->node);
    INIT_LIST_HEAD(&b->children);
    INIT_LIST_HEAD(&b->devices);
    INIT_LIST_HEAD(&b->slots);
    INIT_LIST_HEAD(&b->resources);
    b->parent = parent;
    b->busn_res.flags = IORESOURCE_BUS;
    b->max_bus_speed = b->cur_bus_speed = 0xff;
    // From here the bus is reference counted and has to be dropped with put_device, which reaches
    // pcibus_release through the class; a bare kfree would skip the bridge reference and the
    // windows.
    device_initialize(&b->dev);
    b->dev.class_ = &pcibus_class;
    return b;
}

namespace {

constexpr u8 pcix_bus_speed[16] = {0xff, 2, 3, 4, 0xff, 5, 6, 7, 0xff, 9, 10, 11, 0xff, 17, 18, 19};

// The highest rate bit in agpstat picks the index, and AGP 3 moves it up by two: agpstat 2 gives 2
// + 2 = 4, speed 16. agpstat 4 gives 3 + 2 = 5, which is past the table and becomes 0, speed 12.
u8 agp_speed(int agp3, int agpstat)
{
    static constexpr u8 agp_speeds[] = {12, 13, 14, 15, 16};
    int index = 0;
    if (agpstat & 4)
        index = 3;
    else if (agpstat & 2)
        index = 2;
    else if (agpstat & 1)
        index = 1;
    if (agp3) {
        index += 2;
        if (index == 5)
            index = 0;
    }
    return agp_speeds[index];
}

// Reads the bridge's capabilities, so bus->self must be set. PCI-X replaces an AGP result and
// returns; PCI Express is looked at only when there is no PCI-X.
void bus_speed_setup(pci_bus *bus)
{
    pci_dev *bridge = bus->self;
    int pos = pci_find_capability(bridge, 0x02);
    if (!pos)
        pos = pci_find_capability(bridge, 0x0e);
    if (pos) {
        u32 agpstat = 0, agpcmd = 0;
        (void)pci_read_config_dword(bridge, pos + 4, &agpstat);
        bus->max_bus_speed = agp_speed(agpstat & 8, agpstat & 7);
        (void)pci_read_config_dword(bridge, pos + 8, &agpcmd);
        bus->cur_bus_speed = agp_speed(agpstat & 8, agpcmd & 7);
    }
    pos = pci_find_capability(bridge, PCI_CAP_ID_PCIX);
    if (pos) {
        u16 status = 0;
        (void)pci_read_config_word(bridge, pos + 2, &status);
        u8 max;
        if (status & 0x8000)
            max = 19;
        else if (status & 0x4000)
            max = 11;
        else if (status & 0x0002)
            max = ((status & 0x3000) >> 12) == 2 ? 7 : 4;
        else
            max = 2;
        bus->max_bus_speed = max;
        bus->cur_bus_speed = pcix_bus_speed[(status >> 6) & 0xf];
        return;
    }
    if (bridge->pcie_cap) {
        u32 linkcap = 0;
        u16 linksta = 0;
        (void)pcie_capability_read_dword(bridge, PCI_EXP_LNKCAP, &linkcap);
        bus->max_bus_speed = pcie_link_speed(linkcap & 0xf);
        bridge->mark_link_active_reporting = !!(linkcap & 0x00100000);
        (void)pcie_capability_read_word(bridge, PCI_EXP_LNKSTA, &linksta);
        pcie_update_link_speed(bus, linksta);
    }
}

} // namespace

// Codes 1 to 5 become 20 to 24, so code 3 gives 22. Anything else, 0 included, gives 0xff.
u8 pcie_link_speed(unsigned code)
{
    return code >= 1 && code <= 5 ? (u8)(19 + code) : 0xff;
}

void pcie_update_link_speed(pci_bus *bus, u16 linksta) { bus->cur_bus_speed = pcie_link_speed(linksta & 0xf); }

// Bus numbers a hot-plug bridge keeps for what is plugged in later.
constinit int pci_hotplug_bus_size = 1;

namespace {


pci_bus *bus_find_below(pci_bus *bus, int busnr)
{
    if (bus->number == busnr)
        return bus;
    pci_bus *child;
    list_for_each_entry(child, &bus->children, node) {
        pci_bus *found = bus_find_below(child, busnr);
        if (found)
            return found;
    }
    return nullptr;
}

bool is_bridge(const pci_dev *dev)
{
    int t = dev->header_type & 0x7f;
    return t == PCI_HEADER_TYPE_BRIDGE || t == PCI_HEADER_TYPE_CARDBUS;
}

bool pcie_type_is(const pci_dev *dev, int a, int b, int c)
{
    if (!dev || !dev->pcie_cap)
        return false;
    int t = pci_pcie_type(dev);
    return t == a || t == b || t == c;
}

// Extended space is reached only through PCI Express ports and PCI-X
// Mode 2 bridges; anything else hides it from the whole subtree.
bool ext_cfg_reachable(pci_bus *parent, pci_dev *bridge)
{
    // child_bus_create copies bus_flags from the parent, so one unsuitable bridge closes extended
    // space for the buses later created below it.
    if (parent->bus_flags & PCI_BUS_FLAGS_NO_EXTCFG)
        return false;
    if (pcie_type_is(bridge, PCI_EXP_TYPE_ROOT_PORT, PCI_EXP_TYPE_UPSTREAM, PCI_EXP_TYPE_DOWNSTREAM))
        return true;
    int pos = pci_find_capability(bridge, PCI_CAP_ID_PCIX);
    u32 status = 0;
    if (pos && !pci_read_config_dword(bridge, pos + PCI_X_STATUS, &status) &&
        (status & (PCI_X_STATUS_266MHZ | PCI_X_STATUS_533MHZ)))
        return true;
    return false;
}

// Builds the bus but leaves linking it into the parent's list to pci_add_new_bus. Without a
// bridge, the child shares the parent's bridge device and gets no self, windows or speed.
pci_bus *child_bus_create(pci_bus *parent, pci_dev *bridge, int busnr)
{
    pci_bus *child = pci_alloc_bus(parent);
    if (!child)
        return nullptr;
    child->msi = parent->msi;
    child->sysdata = parent->sysdata;
    child->bus_flags = parent->bus_flags;
    pci_host_bridge *host = pci_find_host_bridge(parent);
    child->ops = host->child_ops ? host->child_ops : parent->ops;
    child->number = child->busn_res.start = (u8)busnr;
    // A provisional end; pci_scan_bridge_ext narrows it once it knows how far the subtree reaches.
    child->busn_res.end = 0xff;
    child->primary = (u8)parent->busn_res.start;
    snprintf(child->name, sizeof(child->name), "%04x:%02x", pci_domain_nr(child), busnr);
    (void)dev_set_name(&child->dev, "%04x:%02x", pci_domain_nr(child), busnr);
    if (!bridge) {
        child->bridge = get_device(parent->bridge);
        child->dev.parent = child->bridge;
        return child;
    }
    child->self = bridge;
    child->bridge = get_device(&bridge->dev);
    child->dev.parent = child->bridge;
    bus_speed_setup(child);
    if (!ext_cfg_reachable(parent, bridge)) {
        child->bus_flags |= PCI_BUS_FLAGS_NO_EXTCFG;
        pr_info("pci %s: extended config space not accessible\n", pci_name(bridge));
    }
    for (int i = 0; i < 4; i++) {
        // The bus points at the bridge's own resources and holds no copy, so a later change to a
        // bridge window is seen through the bus too.
        child->bus_resource[i] = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
        child->bus_resource[i]->name = child->name;
    }
    bridge->subordinate = child;
    if (pci_sysfs_is_ready())
        WARN_ON(device_add(&child->dev) < 0);
    if (parent->ops && parent->ops->add_bus) {
        int err = parent->ops->add_bus(child);
        if (err < 0)
            pr_err("pci_bus %s: failed to add bus: %d\n", child->name, err);
    }
    return child;
}

// A bridge's Enhanced Allocation capability may fix its bus numbers.
bool ea_fixed_buses(pci_dev *dev, u8 *sec, u8 *sub)
{
    if ((dev->header_type & 0x7f) != PCI_HEADER_TYPE_BRIDGE)
        return false;
    int pos = pci_find_capability(dev, PCI_CAP_ID_EA);
    u32 dw = 0;
    if (!pos || pci_read_config_dword(dev, pos + 4, &dw))
        return false;
    *sec = dw & 0xff;
    *sub = (dw >> 8) & 0xff;
    // The outputs are written even when the answer is false, so they count only after true. 0x0502
    // gives buses 2 to 5; a zero secondary, or a subordinate below it, means nothing is fixed.
    return *sec && *sub >= *sec;
}

// CardBus bridges get up to 3 numbers after their own, fewer when an
// ancestor's range ends inside the reservation.
int cardbus_reserve(pci_bus *bus, int last)
{
    int i;
    for (i = 0; i < 3; i++) {
        if (pci_find_bus(pci_domain_nr(bus), last + i + 1))
            break;
        bool conflict = false;
        for (pci_bus *p = bus; p->parent; p = p->parent) {
            // With last 5 and an ancestor ending at 7, steps 0 and 1 pass, step 2 finds 7 <= 5 +
            // 2, i is halved to 1 and the result is 6. Without a conflict it would be 8. The root
            // bus is not compared.
            if (!(pci_flags & PCI_REASSIGN_ALL_BUS) && (int)p->busn_res.end > last &&
                (int)p->busn_res.end <= last + i) {
                conflict = true;
                break;
            }
        }
        if (conflict) {
            i /= 2;
            break;
        }
    }
    return last + i;
}

// Only reports: the nearest ancestor whose range does not hold the child's is logged, and no range
// is changed.
void child_range_check(pci_bus *bus, pci_bus *child)
{
    for (pci_bus *p = bus; p && p->parent; p = p->parent) {
        u64 end = child->busn_res.end;
        if (end > p->busn_res.end || child->number > p->busn_res.end || child->number < p->number ||
            end < p->number) {
            pr_info("pci_bus %s: devices behind bridge are unusable because %pR cannot be assigned for them\n",
                    child->name, &child->busn_res);
            break;
        }
    }
}

// The function after fn: from the ARI capability when the bridge
// forwards ARI, else the next of eight on a multi-function device; -1 at
// the end.
int next_fn(pci_bus *bus, pci_dev *dev, int fn)
{
    if (bus->self && bus->self->ari_enabled) {
        pci_dev *cur = fn ? nullptr : dev;
        if (!cur) {
            cur = pci_get_slot(bus, (unsigned)(dev->devfn + fn));
            pci_dev_put(cur); // the bus list keeps it
        }
        if (!cur)
            return -1;
        int pos = pci_find_ext_capability(cur, 0x0e);
        u16 cap = 0;
        if (!pos || pci_read_config_word(cur, pos + 4, &cap))
            return -1;
        int next = cap >> 8;
        // The chain has to rise. A next number at or below the current one ends it, so a link that
        // points back cannot keep pci_scan_slot looping.
        return next <= fn ? -1 : next;
    }
    if (!dev->multifunction)
        return -1;
    return fn + 1 < 8 ? fn + 1 : -1;
}

} // namespace

pci_bus *pci_find_bus(int domain, int busnr)
{
    pci_bus *b;
    list_for_each_entry(b, &pci_root_buses, node) {
        if (pci_domain_nr(b) != domain)
            continue;
        pci_bus *found = bus_find_below(b, busnr);
        if (found)
            return found;
    }
    return nullptr;
}

// The bus is filled in before it is linked, so a walk of the parent's children does not meet one
// without a number or ops. The lock covers just the list change.
pci_bus *pci_add_new_bus(pci_bus *parent, pci_dev *dev, int busnr)
{
    pci_bus *child = child_bus_create(parent, dev, busnr);
    if (child) {
        down_write(&pci_bus_rwsem);
        list_add_tail(&child->node, &parent->children);
        up_write(&pci_bus_rwsem);
    }
    return child;
}

// Returns how many functions are not yet added, so a rescan that finds nothing new gives 0. If the
// first function does not answer, the others are not tried; a hole among the later ones is
// skipped.
int pci_scan_slot(pci_bus *bus, int devfn)
{
    if (PCI_FUNC(devfn) == 0 && devfn > 0 && !(pci_flags & PCI_SCAN_ALL_PCIE_DEVS) &&
        pcie_type_is(bus->self, PCI_EXP_TYPE_ROOT_PORT, PCI_EXP_TYPE_DOWNSTREAM, PCI_EXP_TYPE_PCIE_BRIDGE))
        return 0; // behind a downstream port only device 0 exists
    pci_dev *dev = pci_scan_single_device(bus, devfn);
    if (!dev)
        return 0;
    int nr = dev->added ? 0 : 1;
    for (int fn = next_fn(bus, dev, 0); fn > 0; fn = next_fn(bus, dev, fn)) {
        pci_dev *f = pci_scan_single_device(bus, devfn + fn);
        if (!f)
            continue;
        if (!f->added)
            nr++;
        f->multifunction = 1;
    }
    if (bus->self && nr)
        pcie_aspm_link_setup(bus->self);
    return nr;
}

// Scans the bus and all below it, and returns the highest bus number used or reserved. available
// is how many extra numbers the caller can spare, to be shared out among the bridges found.
unsigned int pci_scan_child_bus_ext(pci_bus *bus, unsigned int available)
{
    int start = (int)bus->busn_res.start, last = start;
    int used = 0, normal = 0, hotplug = 0;
    for (int devfn = 0; devfn < 0x100; devfn += 8)
        (void)pci_scan_slot(bus, devfn);
    // The platform fixup runs before any bridge is scanned, and a rescan does not repeat it.
    if (!bus->is_added) {
        pcibios_fixup_bus(bus);
        bus->is_added = 1;
    }
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (!is_bridge(dev))
            continue;
        if (dev->is_hotplug_bridge)
            hotplug++;
        else
            normal++;
    }
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (!is_bridge(dev))
            continue;
        int cmax = last;
        last = pci_scan_bridge_ext(bus, dev, last, 0, 0);
        // Each bridge counts as one number plus what its subtree took beyond that: if last goes
        // from 1 to 4, used grows by 1 + (4 - 1 - 1) = 3.
        used++;
        if (last - cmax > 1)
            used += last - cmax - 1;
    }
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (!is_bridge(dev))
            continue;
        int extra = 0;
        // A lone ordinary bridge gets all spare numbers; otherwise the hot-plug bridges share
        // them, and hotplug cannot be zero in that branch. The + 1 gives back the bridge's own
        // number, already in used. With available 8, two hot-plug bridges and used 2, the first
        // gets min(8 / 2, 8 - 2 + 1) = 4.
        if (!hotplug && normal == 1)
            extra = (int)available;
        else if (dev->is_hotplug_bridge)
            extra = max(0, min((int)available / hotplug, (int)available - used + 1));
        int cmax = last;
        last = pci_scan_bridge_ext(bus, dev, cmax, (unsigned)extra, 1);
        if (last - cmax > 1)
            used += last - cmax - 1;
    }
    // A hot-plug bridge keeps what it was given for devices that come later.
    if (bus->self && bus->self->is_hotplug_bridge) {
        // With start 2, nothing found below, available 0 and a reserve size of 8, used is 7 and
        // last becomes 9, or the end of the bus's range if that is lower.
        used = max((int)available, pci_hotplug_bus_size - 1);
        if (last - start < used)
            last = min(start + used, (int)bus->busn_res.end);
    }
    return (unsigned)last;
}

unsigned int pci_scan_child_bus(pci_bus *bus) { return pci_scan_child_bus_ext(bus, 0); }

int pci_scan_bridge(pci_bus *bus, pci_dev *dev, int last, int pass)
{
    return pci_scan_bridge_ext(bus, dev, last, 0, pass);
}

// Handles one bridge in one pass and returns the highest bus number so far, which the caller feeds
// into the next call. The passes are linked through the bridge's bus number register: pass 0
// leaves it valid or cleared, and pass 1 reads it again to tell the two cases apart.
int pci_scan_bridge_ext(pci_bus *bus, pci_dev *dev, int last, unsigned int available, int pass)
{
    bool cardbus = (dev->header_type & 0x7f) == PCI_HEADER_TYPE_CARDBUS;
    u32 buses = 0;
    (void)pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
    int primary = buses & 0xff, secondary = (buses >> 8) & 0xff, subordinate = (buses >> 16) & 0xff;
    if (!primary && bus->number && secondary && subordinate) {
        pr_warn("pci %s: Primary bus is hard wired to 0\n", pci_name(dev));
        primary = bus->number;
    }
    bool broken = false;
    // On bus 1, a bridge reading [bus 00-00] fails, because its secondary number must be above the
    // bus it sits on. Pass 1 needs no check, as a rejected bridge has been cleared by then.
    if (!pass && (primary != bus->number || secondary <= bus->number || secondary > subordinate)) {
        pr_info("pci %s: bridge configuration invalid ([bus %02x-%02x]), reconfiguring\n", pci_name(dev), secondary,
                subordinate);
        broken = true;
    }
    // Master aborts must not turn into errors while absent slots are probed.
    u16 bctl = 0;
    (void)pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &bctl);
    (void)pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl & ~PCI_BRIDGE_CTL_MASTER_ABORT);
    // Done before anything below the root port is probed, so that a device still starting up can
    // be told from an empty slot.
    if (pcie_type_is(dev, PCI_EXP_TYPE_ROOT_PORT, PCI_EXP_TYPE_ROOT_PORT, PCI_EXP_TYPE_ROOT_PORT)) {
        u16 rtcap = 0, rtctl = 0;
        if (!pci_read_config_word(dev, dev->pcie_cap + PCI_EXP_RTCAP, &rtcap) && (rtcap & PCI_EXP_RTCAP_CRSVIS) &&
            !pci_read_config_word(dev, dev->pcie_cap + PCI_EXP_RTCTL, &rtctl))
            (void)pci_write_config_word(dev, dev->pcie_cap + PCI_EXP_RTCTL, rtctl | PCI_EXP_RTCTL_CRSSVE);
    }

    pci_bus *child = nullptr;
    if ((secondary || subordinate) && !(pci_flags & PCI_REASSIGN_ALL_BUS) && !cardbus && !broken) {
        // A bridge with valid numbers was dealt with in pass 0, and last already covers its range.
        if (pass)
            goto out;
        child = pci_find_bus(pci_domain_nr(bus), secondary);
        if (!child) {
            child = pci_add_new_bus(bus, dev, secondary);
            if (!child)
                goto out;
            child->primary = (u8)primary;
            (void)pci_busn_insert(child, secondary, subordinate);
            child->bridge_ctl = bctl;
        }
        int cmax = (int)pci_scan_child_bus(child);
        if (cmax > subordinate)
            pr_warn("pci %s: bridge has subordinate %02x but max busn %02x\n", pci_name(dev), subordinate, cmax);
        // The configured range counts in full: a bridge set to [bus 02-05] with only bus 2 behind
        // it moves last to 5, so pass 1 numbers from 6 on.
        if (subordinate > last)
            last = subordinate;
    } else {
        // The cleared numbers also bring a rejected bridge back to this branch in pass 1; left in
        // place, they would pass for a finished configuration.
        if (!pass) {
            // Forward nothing until pass 1 gives the bridge its numbers.
            if ((pci_flags & PCI_REASSIGN_ALL_BUS) || broken || cardbus)
                (void)pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses & 0xff000000);
            goto out;
        }
        (void)pci_write_config_word(dev, PCI_STATUS, 0xffff);
        u8 fixed_sec = 0, fixed_sub = 0;
        // Numbers fixed by the capability win over the next free one, and last is set to the fixed
        // subordinate after the subtree scan.
        bool fixed = ea_fixed_buses(dev, &fixed_sec, &fixed_sub);
        int next = fixed ? fixed_sec : last + 1;
        // Past the parent's last number there is nothing to give: the
        // number would wrap to one already in use.
        if (next > (int)bus->busn_res.end || next > 0xff) {
            pci_warn(dev, "can't allocate child bus %02x from %pR\n", next, &bus->busn_res);
            goto out;
        }
        child = pci_find_bus(pci_domain_nr(bus), next);
        if (!child) {
            child = pci_add_new_bus(bus, dev, next);
            if (!child)
                goto out;
            (void)pci_busn_insert(child, next, (int)bus->busn_res.end);
        }
        last++;
        if (available)
            available--;
        // The subordinate is still the wide provisional end, so configuration cycles for buses
        // found deeper down are forwarded during the scan; the final number is written afterwards.
        // Primary 0, secondary 2 and end 0xff give 0xff0200 under the preserved top byte.
        buses = (buses & 0xff000000) | child->primary | ((u32)child->busn_res.start << 8) |
                ((u32)child->busn_res.end << 16);
        if (cardbus)
            buses = (buses & 0x00ffffff) | ((u32)PCI_CB_LATENCY_TIMER_DEFAULT << 24);
        (void)pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);
        if (!cardbus) {
            child->bridge_ctl = bctl;
            last = (int)pci_scan_child_bus_ext(child, available);
        } else {
            last = min(cardbus_reserve(bus, last), (int)bus->busn_res.end);
        }
        if (fixed)
            last = fixed_sub;
        (void)pci_busn_update_end(child, last);
        (void)pci_write_config_byte(dev, PCI_SUBORDINATE_BUS, (u8)last);
    }
    snprintf(child->name, sizeof(child->name), cardbus ? "PCI CardBus %04x:%02x" : "PCI Bus %04x:%02x",
             pci_domain_nr(bus), child->number);
    child_range_check(bus, child);
// Early exits come through here too, because the bridge control value changed near the top has to
// be put back.
out:
    (void)pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl);
    return last;
}

namespace {

void window_log(pci_dev *dev, resource_node *res)
{
    pr_info("pci %s:   bridge window %pR\n", pci_name(dev), res);
}

void io_window_read(pci_dev *dev, resource_node *res)
{
    u8 base_lo = 0, limit_lo = 0;
    (void)pci_read_config_byte(dev, PCI_IO_BASE, &base_lo);
    (void)pci_read_config_byte(dev, PCI_IO_LIMIT, &limit_lo);
    u32 mask = dev->io_window_1k ? 0xfc : 0xf0;
    u32 gran = dev->io_window_1k ? 0x400 : 0x1000;
    // The registers hold the upper address bits. With 4 KB steps, base 0x20 and limit 0x30
    // describe 0x2000 to 0x3000 + 0xfff = 0x3fff.
    u64 base = (u64)(base_lo & mask) << 8, limit = (u64)(limit_lo & mask) << 8;
    if ((base_lo & 0xf) == PCI_IO_RANGE_TYPE_32) {
        u16 bu = 0, lu = 0;
        (void)pci_read_config_word(dev, PCI_IO_BASE_UPPER16, &bu);
        (void)pci_read_config_word(dev, PCI_IO_LIMIT_UPPER16, &lu);
        base |= (u64)bu << 16;
        limit |= (u64)lu << 16;
    }
    // A base above the limit is how a bridge shows a closed window, and res is then left as it
    // was. Equal values are a valid window of one step.
    if (base > limit)
        return;
    res->flags = (base_lo & 0xf) | IORESOURCE_IO;
    pci_bus_region region = {base, limit + gran - 1};
    pcibios_bus_to_resource(dev->bus, res, &region);
    window_log(dev, res);
}

void mem_window_read(pci_dev *dev, resource_node *res)
{
    u16 base_lo = 0, limit_lo = 0;
    (void)pci_read_config_word(dev, PCI_MEMORY_BASE, &base_lo);
    (void)pci_read_config_word(dev, PCI_MEMORY_LIMIT, &limit_lo);
    // Base 0xe000 and limit 0xe010 give 0xe0000000 and 0xe0100000. The limit names the last 1 MB
    // step, so 0xfffff is added below and the window ends at 0xe01fffff.
    u64 base = (u64)(base_lo & 0xfff0) << 16, limit = (u64)(limit_lo & 0xfff0) << 16;
    if (base > limit)
        return;
    res->flags = (base_lo & 0xf) | IORESOURCE_MEM;
    pci_bus_region region = {base, limit + 0xfffff};
    pcibios_bus_to_resource(dev->bus, res, &region);
    window_log(dev, res);
}

void pref_window_read(pci_dev *dev, resource_node *res)
{
    u16 base_lo = 0, limit_lo = 0;
    (void)pci_read_config_word(dev, PCI_PREF_MEMORY_BASE, &base_lo);
    (void)pci_read_config_word(dev, PCI_PREF_MEMORY_LIMIT, &limit_lo);
    u64 base = (u64)(base_lo & 0xfff0) << 16, limit = (u64)(limit_lo & 0xfff0) << 16;
    if ((base_lo & 0xf) == PCI_PREF_RANGE_TYPE_64) {
        u32 bu = 0, lu = 0;
        (void)pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &bu);
        (void)pci_read_config_dword(dev, PCI_PREF_LIMIT_UPPER32, &lu);
        // Resources are 32-bit: a window reaching past 4 GB cannot be held.
        if ((bu <= lu && bu) || lu) {
            pr_err("pci %s: can't handle bridge window above 4GB (bus address %#010llx)\n", pci_name(dev),
                   ((u64)bu << 32) | base);
            return;
        }
    }
    if (base > limit)
        return;
    res->flags = (base_lo & 0xf) | IORESOURCE_MEM | IORESOURCE_PREFETCH;
    if (base_lo & PCI_PREF_RANGE_TYPE_64)
        res->flags |= IORESOURCE_MEM_64;
    pci_bus_region region = {base, limit + 0xfffff};
    pcibios_bus_to_resource(dev->bus, res, &region);
    window_log(dev, res);
}

} // namespace

// Points the first four windows at the bridge's resources and fills three of them from its
// registers. A bus without a bridge of its own is left alone. Old windows are dropped first, so a
// repeated call does not add the parent's twice.
void pci_read_bridge_windows(pci_bus *child)
{
    pci_dev *dev = child->self;
    if (!dev)
        return;
    pr_info("pci %s: PCI bridge to %pR%s\n", pci_name(dev), &child->busn_res,
            dev->transparent ? " (subtractive decode)" : "");
    pci_bus_drop_windows(child);
    for (int i = 0; i < 4; i++)
        child->bus_resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];
    io_window_read(dev, child->bus_resource[0]);
    mem_window_read(dev, child->bus_resource[1]);
    pref_window_read(dev, child->bus_resource[2]);
    if (!dev->transparent)
        return;
    // A subtractive-decode bridge also forwards whatever its parent does.
    pci_bus *parent = child->parent;
    for (int n = 0; n < pci_bus_window_max; n++) {
        resource_node *res = pci_bus_resource_n(parent, n);
        if (!res) {
            // An empty slot among the first four is skipped, but from the fifth on a null ends the
            // list.
            if (n < 4)
                continue;
            break;
        }
        if (!res->flags)
            continue;
        pci_bus_add_window(child, res, 1);
        pr_info("pci %s:   bridge window %pR (subtractive decode)\n", pci_name(dev), res);
    }
}

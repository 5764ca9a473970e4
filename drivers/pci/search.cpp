// Finding functions and root buses. Every function returned carries a
// reference the caller drops with pci_dev_put; a previous result handed
// back as 'from' continues the walk and loses its reference. They may
// sleep: process context only.
#include <morvu/pci.h>
#include <morvu/rwsem.h>
#include <morvu/bug.h>
#include <morvu/preempt.h>
#include <asm/pci-bridge.h>
#include "pci.h"

namespace {

// Looks up functions by ID, class, address or ID table through one walk of the PCI bus type's
// devices: the criteria go to find_next together with a match callback, and find_next hands the
// reference over from the old position to the new one. The slot and root bus lookups instead walk
// the PCI core's own lists while holding pci_bus_rwsem for reading.
struct id_key {
    u32 vendor, device, ss_vendor, ss_device;
};

int match_ids(device *dev, const void *data)
{
    const auto *k = static_cast<const id_key *>(data);
    const pci_dev *p = to_pci_dev(dev);
    return (k->vendor == PCI_ANY_ID32 || k->vendor == p->vendor) &&
           (k->device == PCI_ANY_ID32 || k->device == p->device) &&
           (k->ss_vendor == PCI_ANY_ID32 || k->ss_vendor == p->subsystem_vendor) &&
           (k->ss_device == PCI_ANY_ID32 || k->ss_device == p->subsystem_device);
}

// The whole class_ value must be equal, without wildcard or mask, so the caller has to include the
// programming interface in the low byte.
int match_class(device *dev, const void *data) { return to_pci_dev(dev)->class_ == *static_cast<const u32 *>(data); }

struct addr_key {
    int domain;
    unsigned int bus, devfn;
};

int match_addr(device *dev, const void *data)
{
    const auto *k = static_cast<const addr_key *>(data);
    pci_dev *p = to_pci_dev(dev);
    return pci_domain_nr(p->bus) == k->domain && p->bus->number == k->bus && p->devfn == k->devfn;
}

int match_table(device *dev, const void *data)
{
    return pci_match_id(static_cast<const pci_device_id *>(data), to_pci_dev(dev)) != nullptr;
}

// The next function after 'from' that 'match' accepts, referenced; from's
// reference is dropped.
pci_dev *find_next(pci_dev *from, const void *data, int (*match)(device *, const void *))
{
    WARN_ON(in_interrupt());
    device *start = from ? &from->dev : nullptr;
    device *found = bus_find_device(&pci_bus_type, start, data, match);
    // Dropped only after the search, which starts from this device's place on the bus.
    pci_dev_put(from);
    return found ? to_pci_dev(found) : nullptr;
}

} // namespace

pci_dev *pci_get_slot(pci_bus *bus, unsigned int devfn)
{
    WARN_ON(in_interrupt());
    pci_dev *found = nullptr;
    down_read(&pci_bus_rwsem);
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (dev->devfn == devfn) {
            // The reference is taken while the semaphore still keeps the device on the list.
            found = pci_dev_get(dev);
            break;
        }
    }
    up_read(&pci_bus_rwsem);
    return found;
}

pci_dev *pci_get_subsys(u32 vendor, u32 device, u32 ss_vendor, u32 ss_device, pci_dev *from)
{
    id_key k = {vendor, device, ss_vendor, ss_device};
    return find_next(from, &k, match_ids);
}

pci_dev *pci_get_device(u32 vendor, u32 device, pci_dev *from)
{
    return pci_get_subsys(vendor, device, PCI_ANY_ID32, PCI_ANY_ID32, from);
}

pci_dev *pci_get_class(u32 class_, pci_dev *from) { return find_next(from, &class_, match_class); }

pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn)
{
    addr_key k = {domain, bus, devfn};
    return find_next(nullptr, &k, match_addr);
}

int pci_dev_present(const pci_device_id *ids)
{
    pci_dev *found = find_next(nullptr, ids, match_table);
    // Only presence is reported, so the reference goes at once; found is then compared with null
    // and not followed.
    pci_dev_put(found);
    return found != nullptr;
}

// Null starts at the first root bus, and null comes back after the last. No reference is taken on
// the returned bus.
pci_bus *pci_find_next_bus(const pci_bus *from)
{
    pci_bus *next = nullptr;
    down_read(&pci_bus_rwsem);
    list_head *pos = from ? from->node.next : pci_root_buses.next;
    if (pos != &pci_root_buses)
        next = list_entry(pos, pci_bus, node);
    up_read(&pci_bus_rwsem);
    return next;
}

// Physical slots under /sys/bus/pci/slots: a named object per slot number
// of a bus that its functions point at. Slots live while references exist:
// the creator's and one per further create of the same number.
#include <morvu/pci.h>
#include <morvu/kobject.h>
#include <morvu/sysfs.h>
#include <morvu/mutex.h>
#include <morvu/rwsem.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/init.h>
#include <asm/pci-bridge.h>
#include "pci.h"

kset *pci_slots_kset;

namespace {

constinit DEFINE_MUTEX(pci_slot_mutex);

class [[nodiscard]] slot_lock {
public:
    slot_lock() { mutex_lock(&pci_slot_mutex); }
    ~slot_lock() { mutex_unlock(&pci_slot_mutex); }
    slot_lock(const slot_lock &) = delete;
    slot_lock &operator=(const slot_lock &) = delete;
};

struct slot_attribute {
    attribute attr;
    ssize_t (*show)(pci_slot_rec *slot, char *buf);
};

pci_slot_rec *to_slot(kobject *kobj) { return container_of(kobj, pci_slot_rec, kobj); }

ssize_t slot_attr_show(kobject *kobj, attribute *attr, char *buf)
{
    auto *a = container_of(attr, slot_attribute, attr);
    return a->show ? a->show(to_slot(kobj), buf) : -EIO;
}

ssize_t slot_attr_store(kobject *, attribute *, const char *, size_t) { return -EIO; }

const sysfs_ops pci_slot_sysfs_ops = {.show = slot_attr_show, .store = slot_attr_store};

ssize_t address_show(pci_slot_rec *slot, char *buf)
{
    if (slot->number == 0xff)
        return sysfs_emit(buf, "%04x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number);
    return sysfs_emit(buf, "%04x:%02x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number, slot->number);
}

ssize_t speed_show(unsigned speed, char *buf)
{
    const char *name = pci_speed_string(speed);
    return sysfs_emit(buf, "%s\n", name ? name : "");
}

ssize_t max_speed_show(pci_slot_rec *slot, char *buf) { return speed_show(slot->bus->max_bus_speed, buf); }
ssize_t cur_speed_show(pci_slot_rec *slot, char *buf) { return speed_show(slot->bus->cur_bus_speed, buf); }

slot_attribute slot_attr_address = {{"address", 0444}, address_show};
slot_attribute slot_attr_max_speed = {{"max_bus_speed", 0444}, max_speed_show};
slot_attribute slot_attr_cur_speed = {{"cur_bus_speed", 0444}, cur_speed_show};

attribute *pci_slot_attrs[] = {&slot_attr_address.attr, &slot_attr_max_speed.attr, &slot_attr_cur_speed.attr,
                               nullptr};
const attribute_group pci_slot_group = {nullptr, nullptr, nullptr, pci_slot_attrs, nullptr};
const attribute_group *pci_slot_groups[] = {&pci_slot_group, nullptr};

// Points the bus's functions with the slot's number at slot (or at none).
void point_functions(pci_bus *bus, u8 number, pci_slot_rec *slot)
{
    down_read(&pci_bus_rwsem);
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list)
        if (PCI_SLOT(dev->devfn) == number)
            dev->slot = slot;
    up_read(&pci_bus_rwsem);
}

void pci_slot_release(kobject *kobj)
{
    pci_slot_rec *slot = to_slot(kobj);
    point_functions(slot->bus, slot->number, nullptr);
    list_del(&slot->list);
    kfree(slot);
}

const kobject_type_ops pci_slot_ktype = {
    .release = pci_slot_release,
    .sysfs_ops = &pci_slot_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = pci_slot_groups,
    .child_ns_type = nullptr,
    .namespace_tag = nullptr,
    .get_ownership = nullptr,
};

// name, or name-1, name-2 ... whichever no slot has yet; null on shortage.
char *slot_unique_name(const char *name)
{
    size_t cap = strlen(name) + 1;
    auto *buf = static_cast<char *>(kmalloc(cap, GFP_KERNEL));
    if (!buf)
        return nullptr;
    strcpy(buf, name);
    for (int suffix = 1;; suffix++) {
        kobject *dup = kset_find_obj(pci_slots_kset, buf);
        if (!dup)
            return buf;
        kobject_put(dup);
        size_t want = strlen(name) + 2 + (size_t)snprintf(nullptr, 0, "%d", suffix);
        if (want > cap) {
            kfree(buf);
            cap = want;
            buf = static_cast<char *>(kmalloc(cap, GFP_KERNEL));
            if (!buf)
                return nullptr;
        }
        snprintf(buf, cap, "%s-%d", name, suffix);
    }
}

pci_slot_rec *slot_of(pci_bus *bus, u8 number)
{
    pci_slot_rec *slot;
    list_for_each_entry(slot, &bus->slots, list)
        if (slot->number == number)
            return slot;
    return nullptr;
}

int pci_slot_startup()
{
    pci_slots_kset = kset_create_and_add("slots", nullptr, &pci_bus_type.p->subsys.kobj);
    if (!pci_slots_kset) {
        pr_err("PCI: Slot initialization failure\n");
        return -ENOMEM;
    }
    return 0;
}
subsys_startup_call(pci_slot_startup);

} // namespace

const char *pci_speed_string(unsigned speed)
{
    static constexpr const char *names[] = {
        "33 MHz PCI", "66 MHz PCI", "66 MHz PCI-X", "100 MHz PCI-X", "133 MHz PCI-X", nullptr, nullptr, nullptr,
        nullptr, "66 MHz PCI-X 266", "100 MHz PCI-X 266", "133 MHz PCI-X 266", "Unknown AGP", "1x AGP", "2x AGP",
        "4x AGP", "8x AGP", "66 MHz PCI-X 533", "100 MHz PCI-X 533", "133 MHz PCI-X 533", "2.5 GT/s PCIe",
        "5.0 GT/s PCIe", "8.0 GT/s PCIe", "16.0 GT/s PCIe", "32.0 GT/s PCIe",
    };
    static_assert(sizeof(names) / sizeof(names[0]) == 25);
    return speed < 25 ? names[speed] : "Unknown";
}

pci_slot_rec *pci_create_slot(pci_bus *parent, int slot_nr, const char *name, void *hotplug)
{
    slot_lock lock;
    if (slot_nr != -1) {
        pci_slot_rec *slot = slot_of(parent, (u8)slot_nr);
        if (slot) {
            kobject_get(&slot->kobj);
            if (!hotplug)
                return slot;
            if (slot->hotplug) {
                kobject_put(&slot->kobj);
                return static_cast<pci_slot_rec *>(ERR_PTR(-EBUSY));
            }
            if (strcmp(kobject_name(&slot->kobj), name)) {
                char *fresh = slot_unique_name(name);
                int err = fresh ? kobject_rename(&slot->kobj, fresh) : -ENOMEM;
                kfree(fresh);
                if (err) {
                    kobject_put(&slot->kobj);
                    return static_cast<pci_slot_rec *>(ERR_PTR(err));
                }
            }
            slot->hotplug = hotplug;
            return slot;
        }
    }
    auto *slot = static_cast<pci_slot_rec *>(kzalloc(sizeof(pci_slot_rec), GFP_KERNEL));
    if (!slot)
        return static_cast<pci_slot_rec *>(ERR_PTR(-ENOMEM));
    slot->bus = parent;
    slot->number = slot_nr == -1 ? 0xff : (u8)slot_nr;
    slot->hotplug = hotplug;
    slot->kobj.kset = pci_slots_kset;
    char *slot_name = slot_unique_name(name);
    if (!slot_name) {
        kfree(slot);
        return static_cast<pci_slot_rec *>(ERR_PTR(-ENOMEM));
    }
    list_add(&slot->list, &parent->slots);
    int err = kobject_init_and_add(&slot->kobj, &pci_slot_ktype, nullptr, "%s", slot_name);
    kfree(slot_name);
    if (err) {
        kobject_put(&slot->kobj);
        return static_cast<pci_slot_rec *>(ERR_PTR(err));
    }
    point_functions(parent, slot->number, slot);
    return slot;
}

void pci_destroy_slot(pci_slot_rec *slot)
{
    slot_lock lock;
    kobject_put(&slot->kobj);
}

void pci_slot_link_device(pci_dev *dev)
{
    slot_lock lock;
    pci_slot_rec *slot;
    list_for_each_entry(slot, &dev->bus->slots, list)
        if (slot->number == PCI_SLOT(dev->devfn))
            dev->slot = slot;
}

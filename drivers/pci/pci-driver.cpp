// The "pci" bus type: ID matching with the static and dynamic tables and
// the override, uevents with the module alias, probe and remove around the
// driver's calls, DMA set-up from the host bridge's node, driver
// registration and the "new_id"/"remove_id" files; and the "pci_express"
// bus of the port services.
#include <morvu/pci.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/kobject.h>
#include <morvu/of_device.h>
#include <morvu/sysfs.h>
#include "pci.h"

namespace {

// The four IDs have to be equal unless the entry holds the wildcard. For the class, the differing
// bits count only where the mask has ones: class_ 0x030000 with mask 0xff0000 accepts 0x038000,
// since the difference 0x008000 lies outside the mask. A zero mask accepts every class.
bool match_one_id(const pci_device_id *id, const pci_dev *dev)
{
    return (id->vendor == PCI_ANY_ID32 || id->vendor == dev->vendor) &&
           (id->device == PCI_ANY_ID32 || id->device == dev->device) &&
           (id->subvendor == PCI_ANY_ID32 || id->subvendor == dev->subsystem_vendor) &&
           (id->subdevice == PCI_ANY_ID32 || id->subdevice == dev->subsystem_device) &&
           !((id->class_ ^ dev->class_) & id->class_mask);
}

// A table ends at an entry with these three fields zero. An entry matching by class alone must
// therefore carry the wildcard or a mask, or it would cut the table short.
bool table_end(const pci_device_id *id) { return !id->vendor && !id->subvendor && !id->class_mask; }

// What an override binds with: anything.
constexpr pci_device_id pci_device_id_any = {
    .vendor = PCI_ANY_ID32, .device = PCI_ANY_ID32, .subvendor = PCI_ANY_ID32, .subdevice = PCI_ANY_ID32};

// Until match_driver is set no driver fits the function. register_bus in pci-sysfs.cpp sets it
// after the function's files have been made, so the bind attempt within device_add finds nothing.
int pci_bus_match(device *dev, device_driver *drv)
{
    pci_dev *pdev = to_pci_dev(dev);
    if (!pdev->match_driver)
        return 0;
    return pci_match_device(to_pci_driver(drv), pdev) != nullptr;
}

namespace {

// v in upper-case hex, at least width digits: what "%0<width>X" prints.
char *put_hex(char *p, u32 v, int width)
{
    // Counts the digits needed, stopping at eight so that the shift stays below 32 bits. With v
    // 0x30000 and width 4, n becomes 5 and "30000" is written: width pads but does not cut.
    int n = 1;
    while (n < 8 && (v >> (4 * n)))
        n++;
    if (n < width)
        n = width;
    for (int i = n - 1; i >= 0; i--)
        *p++ = "0123456789ABCDEF"[(v >> (4 * i)) & 15];
    return p;
}

// Like put_hex, returns the position behind the text and writes no string end, so that calls can
// be nested; the caller ends the string once.
char *put_text(char *p, const char *s)
{
    while (*s)
        *p++ = *s++;
    return p;
}

} // namespace

// The keys are built here and handed over whole: the general formatter
// would take a few thousand instructions for the hex fields of each device.
int pci_uevent(device *dev, uevent_env *env)
{
    if (!dev)
        return -ENODEV;
    const pci_dev *pdev = to_pci_dev(dev);
    // The buffers have fixed sizes and the helpers check no bounds, so a longer key needs a larger
    // buffer. The alias takes 62 characters and its end, out of 80.
    char cls[24], id[24], subsys[32], alias[80];
    char *p = put_hex(put_text(cls, "PCI_CLASS="), pdev->class_, 4);
    *p = 0;
    p = put_hex(put_text(id, "PCI_ID="), pdev->vendor, 4);
    p = put_hex(put_text(p, ":"), pdev->device, 4);
    *p = 0;
    p = put_hex(put_text(subsys, "PCI_SUBSYS_ID="), pdev->subsystem_vendor, 4);
    p = put_hex(put_text(p, ":"), pdev->subsystem_device, 4);
    *p = 0;
    // Has to stay the same text as modalias_show in pci-sysfs.cpp gives, field widths and upper
    // case included, as module aliases are matched against it. Vendor 0x1234 becomes "v00001234".
    p = put_hex(put_text(alias, "MODALIAS=pci:v"), pdev->vendor, 8);
    p = put_hex(put_text(p, "d"), pdev->device, 8);
    p = put_hex(put_text(p, "sv"), pdev->subsystem_vendor, 8);
    p = put_hex(put_text(p, "sd"), pdev->subsystem_device, 8);
    p = put_hex(put_text(p, "bc"), (u8)(pdev->class_ >> 16), 2);
    p = put_hex(put_text(p, "sc"), (u8)(pdev->class_ >> 8), 2);
    p = put_hex(put_text(p, "i"), (u8)pdev->class_, 2);
    *p = 0;
    if (add_uevent_var(env, "%s", cls) || add_uevent_var(env, "%s", id) || add_uevent_var(env, "%s", subsys) ||
        add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(pdev)) || add_uevent_var(env, "%s", alias))
        return -ENOMEM;
    return 0;
}

// Platform interrupt hooks: nothing to allocate or free on this system.
int pcibios_alloc_irq(pci_dev *) { return 0; }
void pcibios_free_irq(pci_dev *) {}

int pci_device_probe(device *dev)
{
    pci_dev *pdev = to_pci_dev(dev);
    pci_driver *drv = to_pci_driver(dev->driver);
    pci_assign_irq(pdev);
    int err = pcibios_alloc_irq(pdev);
    if (err < 0)
        return err;
    // This reference lasts as long as the binding: pci_device_remove drops it, and a failed probe
    // drops it below.
    pci_dev_get(pdev);
    if (pdev->driver || !drv->probe)
        return 0;
    // The match is looked up again here because the driver's probe wants the entry itself, with
    // its driver_data, and pci_bus_match only gave a yes or no.
    const pci_device_id *id = pci_match_device(drv, pdev);
    err = -ENODEV;
    if (id) {
        // Set before the call, so code run from the driver's probe already finds the function's
        // driver; taken back if the probe fails.
        pdev->driver = drv;
        pdev->is_probing = 1;
        err = drv->probe(pdev, id);
        pdev->is_probing = 0;
        // A positive result is not an error code. It is warned about and counted as success, so
        // the driver stays bound.
        if (err > 0) {
            dev_warn(dev, "Driver probe function unexpectedly returned %d\n", err);
            err = 0;
        } else if (err < 0) {
            pdev->driver = nullptr;
        }
    }
    if (err) {
        pcibios_free_irq(pdev);
        pci_dev_put(pdev);
    }
    return err;
}

int pci_device_remove(device *dev)
{
    pci_dev *pdev = to_pci_dev(dev);
    pci_driver *drv = pdev->driver;
    // The driver's remove runs while pdev->driver still names it. A function without a driver
    // skips the call but still gives up its reference.
    if (drv && drv->remove)
        drv->remove(pdev);
    pcibios_free_irq(pdev);
    pdev->driver = nullptr;
    // The next driver must not trust a power state this one left behind.
    if (pdev->power_state == 0)
        pdev->power_state = PCI_UNKNOWN;
    pci_dev_put(pdev);
    return 0;
}

void pci_device_shutdown(device *dev)
{
    pci_dev *pdev = to_pci_dev(dev);
    if (pdev->driver && pdev->driver->shutdown)
        pdev->driver->shutdown(pdev);
}

int pci_bus_num_vf(device *) { return 0; }

int pci_dma_configure(device *dev)
{
    pci_dev *pdev = to_pci_dev(dev);
    pci_host_bridge *host = pci_find_host_bridge(pdev->bus);
    // The reference keeps the host bridge in place while its parent's node is used. Without such a
    // node nothing is configured and the result is 0.
    device *bridge = get_device(&host->dev);
    int ret = 0;
    if (bridge->parent && bridge->parent->of_node)
        ret = of_dma_configure_id(dev, bridge->parent->of_node, true, nullptr);
    put_device(bridge);
    return ret;
}

// Fields 3 and 4 default to any, 5 to 7 to 0.
int parse_id_fields(const char *buf, pci_device_id *id, bool with_data)
{
    // sscanf leaves the fields it does not reach untouched, so these defaults stand. "1234 5678"
    // returns 2 and gives an ID that fits any subsystem and any class. The ID is filled in even
    // for too few fields, so callers must check the count.
    u32 f[6] = {0, 0, PCI_ANY_ID32, PCI_ANY_ID32, 0, 0};
    unsigned long data = 0;
    int n = with_data ? sscanf(buf, "%x %x %x %x %x %x %lx", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &data)
                      : sscanf(buf, "%x %x %x %x %x %x", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
    *id = {.vendor = f[0], .device = f[1], .subvendor = f[2], .subdevice = f[3], .class_ = f[4],
           .class_mask = f[5], .driver_data = data};
    return n;
}

ssize_t new_id_store(device_driver *driver, const char *buf, size_t count)
{
    pci_driver *pdrv = to_pci_driver(driver);
    pci_device_id id;
    int fields = parse_id_fields(buf, &id, true);
    if (fields < 2)
        return -EINVAL;
    // Without explicit driver data, an ID the static table already covers is refused. With all
    // seven fields it is let through, since dynamic IDs are searched first and can so give a known
    // device other data.
    if (fields != 7) {
        // A scratch function with just the compared fields set. An omitted subsystem ID becomes
        // 0xffff by the cast, so a static entry for one particular subsystem does not count as
        // known.
        auto *pdev = static_cast<pci_dev *>(kzalloc(sizeof(pci_dev), GFP_KERNEL));
        if (!pdev)
            return -ENOMEM;
        pdev->vendor = (u16)id.vendor;
        pdev->device = (u16)id.device;
        pdev->subsystem_vendor = (u16)id.subvendor;
        pdev->subsystem_device = (u16)id.subdevice;
        pdev->class_ = id.class_;
        bool known = pci_match_id(pdrv->id_table, pdev) != nullptr;
        kfree(pdev);
        if (known)
            return -EEXIST;
    }
    // Drivers may use the data as an index or a pointer, so it must equal that of some static
    // entry. Omitted data counts as 0 and is refused if no entry has 0. A driver without a table
    // takes any value.
    if (pdrv->id_table) {
        bool found = false;
        for (const pci_device_id *e = pdrv->id_table; !table_end(e); e++)
            if (e->driver_data == id.driver_data) {
                found = true;
                break;
            }
        if (!found)
            return -EINVAL;
    }
    int err = pci_add_dynid(pdrv, id.vendor, id.device, id.subvendor, id.subdevice, id.class_, id.class_mask,
                            id.driver_data);
    return err ? err : (ssize_t)count;
}

ssize_t remove_id_store(device_driver *driver, const char *buf, size_t count)
{
    pci_driver *pdrv = to_pci_driver(driver);
    pci_device_id id;
    if (parse_id_fields(buf, &id, false) < 2)
        return -EINVAL;
    pci_dynid *found = nullptr;
    {
        spin_lock_irqsave_guard lock(&pdrv->dynids_lock);
        pci_dynid *d;
        list_for_each_entry(d, &pdrv->dynids, node) {
            // Vendor and device must equal the stored values, wildcards included; a wildcard in
            // the request fits any stored subsystem. The first entry that fits goes and the others
            // stay. Static entries are not searched, so naming one gives -ENODEV.
            const pci_device_id *e = &d->id;
            if (e->vendor == id.vendor && e->device == id.device &&
                (id.subvendor == PCI_ANY_ID32 || e->subvendor == id.subvendor) &&
                (id.subdevice == PCI_ANY_ID32 || e->subdevice == id.subdevice) &&
                !((e->class_ ^ id.class_) & id.class_mask)) {
                list_del(&d->node);
                found = d;
                break;
            }
        }
    }
    if (!found)
        return -ENODEV;
    // Already off the list, so it can be freed without the lock.
    kfree(found);
    return (ssize_t)count;
}

driver_attribute driver_attr_new_id = {{"new_id", 0200}, nullptr, new_id_store};
driver_attribute driver_attr_remove_id = {{"remove_id", 0200}, nullptr, remove_id_store};

attribute *pci_drv_attrs[] = {&driver_attr_new_id.attr, &driver_attr_remove_id.attr, nullptr};
const attribute_group pci_drv_group = {nullptr, nullptr, nullptr, pci_drv_attrs, nullptr};
const attribute_group *pci_drv_groups[] = {&pci_drv_group, nullptr};

// Run after driver_unregister, when the driver is no longer matched against devices. The walk
// needs the variant that fetches the next entry first, because the current one is freed.
void free_dynids(pci_driver *drv)
{
    spin_lock_irqsave_guard lock(&drv->dynids_lock);
    pci_dynid *d, *n;
    list_for_each_entry_safe(d, n, &drv->dynids, node) {
        list_del(&d->node);
        kfree(d);
    }
}

int pcie_port_bus_match(device *dev, device_driver *drv)
{
    // Both buses are checked before the conversions below, which are valid only for the service
    // types of this bus.
    if (drv->bus != &pcie_port_bus_type || dev->bus != &pcie_port_bus_type)
        return 0;
    const pcie_service_device *pdev = to_pcie_service_device(dev);
    const pcie_service_driver *sdrv = to_pcie_service_driver(drv);
    if (sdrv->svc_service != pdev->service)
        return 0;
    // A port type of -1 in the driver stands for any port.
    return sdrv->svc_port_type == -1 || sdrv->svc_port_type == pci_pcie_type(pdev->port);
}

} // namespace

// The groups in dev_groups are created by the driver core when a function is added. The "config",
// BAR and ROM files depend on the single function and come from pci_sysfs_dev_add instead.
bus_type pci_bus_type = {
    .name = "pci",
    .dev_groups = pci_dev_groups,
    .drv_groups = pci_drv_groups,
    .match = pci_bus_match,
    .uevent = pci_uevent,
    .probe = pci_device_probe,
    .remove = pci_device_remove,
    .shutdown = pci_device_shutdown,
    .num_vf = pci_bus_num_vf,
    .dma_configure = pci_dma_configure,
};

bus_type pcie_port_bus_type = {.name = "pci_express", .match = pcie_port_bus_match};

// Stands in as the answer of pci_dev_driver for a function whose resources are in use without a
// bound driver.
pci_driver pci_compat_driver = {.name = "compat"};

const pci_device_id *pci_match_id(const pci_device_id *ids, const pci_dev *dev)
{
    if (!ids)
        return nullptr;
    for (; !table_end(ids); ids++)
        if (match_one_id(ids, dev))
            return ids;
    return nullptr;
}

const pci_device_id *pci_match_device(pci_driver *drv, pci_dev *dev)
{
    // An override shuts out every driver of another name before any ID is compared.
    if (dev->driver_override && strcmp(dev->driver_override, drv->name))
        return nullptr;
    {
        // Dynamic IDs come before the static table, so an entry added through "new_id" wins over a
        // built-in one for the same device.
        spin_lock_irqsave_guard lock(&drv->dynids_lock);
        pci_dynid *d;
        list_for_each_entry(d, &drv->dynids, node)
            if (match_one_id(&d->id, dev))
                return &d->id;
    }
    const pci_device_id *found = pci_match_id(drv->id_table, dev);
    if (found)
        return found;
    // Reached with an override only if it names this driver. The function then binds although no
    // ID fits, and the probe gets driver_data 0.
    return dev->driver_override ? &pci_device_id_any : nullptr;
}

int pci_add_dynid(pci_driver *drv, u32 vendor, u32 device, u32 subvendor, u32 subdevice, u32 class_,
                  u32 class_mask, unsigned long driver_data)
{
    auto *d = static_cast<pci_dynid *>(kzalloc(sizeof(pci_dynid), GFP_KERNEL));
    if (!d)
        return -ENOMEM;
    d->id = {.vendor = vendor, .device = device, .subvendor = subvendor, .subdevice = subdevice,
             .class_ = class_, .class_mask = class_mask, .driver_data = driver_data};
    {
        // The entry must be on the list before driver_attach, which tries the devices again and
        // finds the new ID through pci_match_device.
        spin_lock_irqsave_guard lock(&drv->dynids_lock);
        list_add_tail(&d->node, &drv->dynids);
    }
    return driver_attach(&drv->driver);
}

int __pci_register_driver(pci_driver *drv, module *owner, const char *mod_name)
{
    drv->driver.name = drv->name;
    drv->driver.bus = &pci_bus_type;
    drv->driver.owner = owner;
    drv->driver.mod_name = mod_name;
    drv->driver.groups = drv->groups;
    // The lock and the list have to be ready before driver_register, since that call can match
    // devices at once and pci_match_device uses both.
    spin_lock_init(&drv->dynids_lock);
    INIT_LIST_HEAD(&drv->dynids);
    return driver_register(&drv->driver);
}

void pci_unregister_driver(pci_driver *drv)
{
    driver_unregister(&drv->driver);
    free_dynids(drv);
}

pci_driver *pci_dev_driver(const pci_dev *dev)
{
    if (dev->driver)
        return dev->driver;
    // The ROM resource is included in the search. If nothing is busy either, the result is null.
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
        if (dev->resource[i].flags & IORESOURCE_BUSY)
            return &pci_compat_driver;
    return nullptr;
}

// Accepts null and returns its argument, so it can be used within an assignment; each reference
// needs a pci_dev_put.
pci_dev *pci_dev_get(pci_dev *dev)
{
    if (dev)
        get_device(&dev->dev);
    return dev;
}

void pci_dev_put(pci_dev *dev)
{
    if (dev)
        put_device(&dev->dev);
}

// Right after the "pci_bus" class, at the post-core level.
int pci_driver_init()
{
    // Has to precede the first __pci_register_driver, which registers its driver on this bus.
    int err = bus_register(&pci_bus_type);
    if (err)
        return err;
    return bus_register(&pcie_port_bus_type);
}

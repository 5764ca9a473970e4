// The attribute files of a PCI function under /sys/bus/pci/devices: its
// identity, resources, DMA masks and bus numbers, a few controls, the
// "config" file giving its configuration space and the "resource%d" files
// giving its BARs; and a bus's legacy port and memory files.
#include <morvu/pci.h>
#include <morvu/device.h>
#include <morvu/sysfs.h>
#include <morvu/cpu.h>
#include <morvu/bitmap.h>
#include <morvu/cred.h>
#include <morvu/kstrtox.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/of.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/mm_types.h>
#include <morvu/ioport.h>
#include <morvu/mutex.h>
#include <asm/io.h>
#include <asm/pci-bridge.h>
#include "pci.h"

namespace {

// False until pci_sysfs_start. Before that pci_sysfs_dev_add refuses with -EACCES, and functions
// found so early get their files from the walk in register_bus.
bool pci_sysfs_ready;

pci_dev *attr_dev(device *d) { return to_pci_dev(d); }

ssize_t resource_show(device *d, dev_attribute *, char *buf)
{
    pci_dev *dev = attr_dev(d);
    // Bridge windows are listed only for a function with a bus behind it; for others the list
    // stops before them.
    int max = dev->subordinate ? PCI_NUM_RESOURCES : PCI_BRIDGE_RESOURCES;
    int len = 0;
    for (int i = 0; i < max; i++) {
        resource_node *r = &dev->resource[i];
        // The hook fills in the range as user space is to see it, which may differ from the
        // kernel's own; the flags are printed unchanged.
        resource_size_t start = 0, end = 0;
        pcibios_resource_user_range(dev, i, r, &start, &end);
        len += sysfs_emit_at(buf, len, "0x%016llx 0x%016llx 0x%016llx\n", (u64)start, (u64)end, (u64)r->flags);
    }
    return len;
}

// Makes the show function and the read-only attribute for one member of pci_dev. The argument
// serves as member name, file name and part of both identifiers, so it works only where file and
// member share a name. The last semicolon comes from the use.
#define PCI_ID_ATTR(field, fmt)                                              \
    ssize_t field##_show(device *d, dev_attribute *, char *buf)              \
    {                                                                        \
        return sysfs_emit(buf, fmt, attr_dev(d)->field);                     \
    }                                                                        \
    dev_attribute dev_attr_##field = {{#field, 0444}, field##_show, nullptr}

PCI_ID_ATTR(vendor, "0x%04x\n");
PCI_ID_ATTR(device, "0x%04x\n");
PCI_ID_ATTR(subsystem_vendor, "0x%04x\n");
PCI_ID_ATTR(subsystem_device, "0x%04x\n");
PCI_ID_ATTR(revision, "0x%02x\n");
PCI_ID_ATTR(irq, "%u\n");

// Written out because the member is class_ while the file is "class", which the macro cannot
// express. Six digits hold base class, subclass and interface, as in 0x030000.
ssize_t class_show(device *d, dev_attribute *, char *buf) { return sysfs_emit(buf, "0x%06x\n", attr_dev(d)->class_); }
dev_attribute dev_attr_class = {{"class", 0444}, class_show, nullptr};

ssize_t cpus_show(char *buf, bool list)
{
    // Every function reports the same CPUs, taken from the possible mask and not from the device.
    // The length of 1 passes on a single bit, so with CPU 0 possible the list form reads "0".
    unsigned long bits = __cpu_possible_mask.bits[0];
    return bitmap_print_to_pagebuf(list, buf, &bits, 1);
}
ssize_t local_cpus_show(device *, dev_attribute *, char *buf) { return cpus_show(buf, false); }
ssize_t local_cpulist_show(device *, dev_attribute *, char *buf) { return cpus_show(buf, true); }
dev_attribute dev_attr_local_cpus = {{"local_cpus", 0444}, local_cpus_show, nullptr};
dev_attribute dev_attr_local_cpulist = {{"local_cpulist", 0444}, local_cpulist_show, nullptr};

ssize_t modalias_show(device *d, dev_attribute *, char *buf)
{
    pci_dev *dev = attr_dev(d);
    // The same text as the MODALIAS key built in pci_uevent, without the key's name; a change to
    // one has to be made in the other.
    return sysfs_emit(buf, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X\n", dev->vendor, dev->device,
                      dev->subsystem_vendor, dev->subsystem_device, (dev->class_ >> 16) & 0xff,
                      (dev->class_ >> 8) & 0xff, dev->class_ & 0xff);
}
dev_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};

// Position of the highest set bit: 0xffffffff has 32 leading zeros in 64 bits and gives 32. Zero
// is handled apart, as the builtin is undefined for it.
int mask_bits(u64 mask) { return mask ? 64 - __builtin_clzll(mask) : 0; }

ssize_t dma_mask_bits_show(device *d, dev_attribute *, char *buf)
{
    // dma_mask is a pointer and may be null, which reads as 0 bits; the coherent mask below is a
    // plain value.
    return sysfs_emit(buf, "%d\n", mask_bits(d->dma_mask ? *d->dma_mask : 0));
}
ssize_t consistent_dma_mask_bits_show(device *d, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", mask_bits(d->coherent_dma_mask));
}
dev_attribute dev_attr_dma_mask_bits = {{"dma_mask_bits", 0444}, dma_mask_bits_show, nullptr};
dev_attribute dev_attr_consistent_dma_mask_bits = {{"consistent_dma_mask_bits", 0444},
                                                   consistent_dma_mask_bits_show, nullptr};

ssize_t broken_parity_status_show(device *d, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", (unsigned)attr_dev(d)->broken_parity_status);
}
ssize_t broken_parity_status_store(device *d, dev_attribute *, const char *buf, size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    // Any number other than zero is stored as 1.
    attr_dev(d)->broken_parity_status = val ? 1 : 0;
    return (ssize_t)count;
}
dev_attribute dev_attr_broken_parity_status = {{"broken_parity_status", 0644}, broken_parity_status_show,
                                               broken_parity_status_store};

ssize_t msi_bus_show(device *d, dev_attribute *, char *buf)
{
    pci_dev *dev = attr_dev(d);
    pci_bus *sub = dev->subordinate;
    // For a bridge the file speaks of the bus behind it, for other functions of the function
    // itself. Both stored flags mean "no MSI", so they are inverted and 1 stands for allowed.
    unsigned v = sub ? !(sub->bus_flags & PCI_BUS_FLAGS_NO_MSI) : !dev->no_msi;
    return sysfs_emit(buf, "%u\n", v);
}
ssize_t msi_bus_store(device *d, dev_attribute *, const char *buf, size_t count)
{
    pci_dev *dev = attr_dev(d);
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    // The capability is needed on top of the file's write permission. The number is parsed first,
    // so bad text gives -EINVAL to any writer.
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Drivers already using MSI keep it; this only steers later ones.
    if (!dev->subordinate) {
        dev->no_msi = !val;
        pr_info("pci %s: MSI/MSI-X %s for future drivers\n", pci_name(dev), val ? "allowed" : "disallowed");
        return (ssize_t)count;
    }
    // Changes the flag on the bus and not on the bridge, the same one msi_bus_show reads: after
    // writing 0 the file reads 0.
    if (val)
        dev->subordinate->bus_flags &= ~PCI_BUS_FLAGS_NO_MSI;
    else
        dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
    pr_info("pci_bus %04x:%02x: MSI/MSI-X %s for future drivers of devices on this bus\n",
            pci_domain_nr(dev->subordinate), dev->subordinate->number, val ? "allowed" : "disallowed");
    return (ssize_t)count;
}
dev_attribute dev_attr_msi_bus = {{"msi_bus", 0644}, msi_bus_show, msi_bus_store};

ssize_t devspec_show(device *d, dev_attribute *, char *buf)
{
    of_node *np = d->of_node;
    // Without a device-tree node the file is empty. The path is given without a newline.
    return np ? sysfs_emit(buf, "%pOF", np) : 0;
}
dev_attribute dev_attr_devspec = {{"devspec", 0444}, devspec_show, nullptr};

ssize_t driver_override_show(device *d, dev_attribute *, char *buf)
{
    // The store function frees the replaced string, so the lock is held until the text has been
    // copied to the buffer.
    device_lock(d);
    ssize_t len = sysfs_emit(buf, "%s\n", attr_dev(d)->driver_override);
    device_unlock(d);
    return len;
}
ssize_t driver_override_store(device *d, dev_attribute *, const char *buf, size_t count)
{
    // At most PAGE_SIZE - 2 characters are taken, so that showing them with a newline and a string
    // end still fits one page.
    if (count >= PAGE_SIZE - 1)
        return -EINVAL;
    char *text = kmemdup_nul(buf, count, GFP_KERNEL);
    if (!text)
        return -ENOMEM;
    // Text is cut at the first newline, so the output of echo gives the bare name.
    char *nl = strchr(text, '\n');
    if (nl)
        *nl = 0;
    pci_dev *dev = attr_dev(d);
    device_lock(d);
    char *old = dev->driver_override;
    // An empty name takes the override away; the empty copy is then of no use and is freed.
    // Nothing is bound or unbound here: the new name counts from the next pci_match_device on.
    if (*text) {
        dev->driver_override = text;
    } else {
        dev->driver_override = nullptr;
        kfree(text);
    }
    device_unlock(d);
    // Freed after the swap. A reader holding the lock was either done with the old string or sees
    // the new one.
    kfree(old);
    return (ssize_t)count;
}
dev_attribute dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show, driver_override_store};

ssize_t ari_enabled_show(device *d, dev_attribute *, char *buf)
{
    // ARI is a setting of the bridge above the function. A root bus has no such bridge, so the
    // file reads 0 there.
    pci_dev *self = attr_dev(d)->bus->self;
    return sysfs_emit(buf, "%u\n", self && self->ari_enabled ? 1u : 0u);
}
dev_attribute dev_attr_ari_enabled = {{"ari_enabled", 0444}, ari_enabled_show, nullptr};

ssize_t bus_number_show(device *d, char *buf, int where)
{
    u8 v = 0;
    // Read from the bridge's register at each access, so the file shows what the hardware holds.
    // Offered for bridge headers only, through bridge_attrs_visible.
    if (pci_read_config_byte(attr_dev(d), where, &v))
        return -EINVAL;
    return sysfs_emit(buf, "%u\n", v);
}
ssize_t secondary_bus_number_show(device *d, dev_attribute *, char *buf)
{
    return bus_number_show(d, buf, PCI_SECONDARY_BUS);
}
ssize_t subordinate_bus_number_show(device *d, dev_attribute *, char *buf)
{
    return bus_number_show(d, buf, PCI_SUBORDINATE_BUS);
}
dev_attribute dev_attr_secondary_bus_number = {{"secondary_bus_number", 0444}, secondary_bus_number_show, nullptr};
dev_attribute dev_attr_subordinate_bus_number = {{"subordinate_bus_number", 0444}, subordinate_bus_number_show,
                                                 nullptr};


ssize_t enable_show(device *d, dev_attribute *, char *buf)
{
    // This is the count of enables and not a yes or no, so it can read 2 or more.
    return sysfs_emit(buf, "%u\n", (unsigned)atomic_read(&attr_dev(d)->enable_count));
}
ssize_t enable_store(device *d, dev_attribute *, const char *buf, size_t count)
{
    unsigned long val;
    int err = kstrtoul(buf, 0, &val);
    if (err < 0)
        return err;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    pci_dev *dev = attr_dev(d);
    // The lock keeps a driver from binding between the test and the change, so user space does not
    // switch a function under its driver.
    device_lock(d);
    // A bound driver gives -EBUSY, and disabling a function that is not enabled gives -EIO. A
    // successful disable leaves err at the 0 from parsing.
    if (d->driver)
        err = -EBUSY;
    else if (val)
        err = pci_enable_device(dev);
    else if (pci_is_enabled(dev))
        pci_disable_device(dev);
    else
        err = -EIO;
    device_unlock(d);
    return err < 0 ? err : (ssize_t)count;
}
dev_attribute dev_attr_enable = {{"enable", 0644}, enable_show, enable_store};

// Declared ahead because the attribute needs the function's address and the function refers to the
// attribute.
ssize_t remove_store(device *d, dev_attribute *attr, const char *buf, size_t count);
dev_attribute dev_attr_remove = {{"remove", 0220}, nullptr, remove_store};
ssize_t remove_store(device *d, dev_attribute *, const char *buf, size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    // Of concurrent writers only the one that took the file away removes.
    if (val && device_remove_file_self(d, &dev_attr_remove))
        pci_stop_and_remove_bus_device_locked(attr_dev(d));
    return (ssize_t)count;
}

ssize_t dev_rescan_store(device *d, dev_attribute *, const char *buf, size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    if (val) {
        // The whole bus is scanned, not just this function. The lock keeps out other scans and
        // removals that change the bus lists meanwhile.
        pci_lock_rescan_remove();
        (void)pci_rescan_bus(attr_dev(d)->bus);
        pci_unlock_rescan_remove();
    }
    return (ssize_t)count;
}
dev_attribute dev_attr_dev_rescan = {{"rescan", 0200}, nullptr, dev_rescan_store};

ssize_t reset_store(device *d, dev_attribute *, const char *buf, size_t count)
{
    unsigned long val;
    int err = kstrtoul(buf, 0, &val);
    if (err < 0)
        return err;
    // Unlike the other controls, 0 is an error here and not a write without effect.
    if (val != 1)
        return -EINVAL;
    err = pci_reset_function(attr_dev(d));
    return err < 0 ? err : (ssize_t)count;
}
// Left out of the attribute groups: pci_sysfs_dev_add creates it for functions with mark_reset_fn
// set.
dev_attribute dev_attr_reset = {{"reset", 0200}, nullptr, reset_store};

ssize_t boot_vga_show(device *d, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", attr_dev(d)->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW ? 1u : 0u);
}
dev_attribute dev_attr_boot_vga = {{"boot_vga", 0444}, boot_vga_show, nullptr};

ssize_t current_link_speed_show(device *d, dev_attribute *, char *buf)
{
    u16 sta;
    if (pcie_capability_read_word(attr_dev(d), PCI_EXP_LNKSTA, &sta))
        return -EINVAL;
    // The low four bits of the link status hold the speed code and the six bits above them the
    // width: 0x1043 gives code 3 and a width of 4.
    return sysfs_emit(buf, "%s\n", pci_speed_string(pcie_link_speed(sta & 0xf)));
}
ssize_t current_link_width_show(device *d, dev_attribute *, char *buf)
{
    u16 sta;
    if (pcie_capability_read_word(attr_dev(d), PCI_EXP_LNKSTA, &sta))
        return -EINVAL;
    return sysfs_emit(buf, "%u\n", (unsigned)(sta >> 4) & 0x3f);
}
ssize_t max_link_speed_show(device *d, dev_attribute *, char *buf)
{
    // The maximum comes from the capability helpers, while the current values above are read from
    // the link status register at each access.
    return sysfs_emit(buf, "%s\n", pci_speed_string(pcie_get_speed_cap(attr_dev(d))));
}
ssize_t max_link_width_show(device *d, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", pcie_get_width_cap(attr_dev(d)));
}
dev_attribute dev_attr_current_link_speed = {{"current_link_speed", 0444}, current_link_speed_show, nullptr};
dev_attribute dev_attr_current_link_width = {{"current_link_width", 0444}, current_link_width_show, nullptr};
dev_attribute dev_attr_max_link_speed = {{"max_link_speed", 0444}, max_link_speed_show, nullptr};
dev_attribute dev_attr_max_link_width = {{"max_link_width", 0444}, max_link_width_show, nullptr};

attribute *pcie_dev_attrs[] = {
    &dev_attr_current_link_speed.attr,
    &dev_attr_current_link_width.attr,
    &dev_attr_max_link_speed.attr,
    &dev_attr_max_link_width.attr,
    nullptr,
};

umode_t pcie_dev_attrs_visible(kobject *kobj, attribute *a, int)
{
    // Mode 0 leaves the file out. Functions without a PCI Express capability, where pcie_cap is 0,
    // show none of the link files.
    return to_pci_dev(kobj_to_dev(kobj))->pcie_cap ? a->mode : 0;
}

// Controls every function has, except what a virtual function or a
// class leaves out.
attribute *pci_dev_ctl_attrs[] = {
    &dev_attr_enable.attr,
    &dev_attr_remove.attr,
    &dev_attr_dev_rescan.attr,
    &dev_attr_boot_vga.attr,
    nullptr,
};

umode_t pci_dev_ctl_visible(kobject *kobj, attribute *a, int)
{
    pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));
    // A virtual function has neither file; it is not removed or found by scanning on its own.
    if ((a == &dev_attr_remove.attr || a == &dev_attr_dev_rescan.attr) && dev->is_virtfn)
        return 0;
    // The shift drops the interface byte: class 0x030000 gives 0x0300 and keeps the file, 0x038000
    // gives 0x0380 and loses it.
    if (a == &dev_attr_boot_vga.attr && dev->class_ >> 8 != 0x0300)
        return 0;
    return a->mode;
}

dev_attribute dev_attr_resource = {{"resource", 0444}, resource_show, nullptr};

// This group has no visibility function, so these files appear for every function with the modes
// given at their attributes.
attribute *pci_dev_attrs[] = {
    &dev_attr_resource.attr,
    &dev_attr_vendor.attr,
    &dev_attr_device.attr,
    &dev_attr_subsystem_vendor.attr,
    &dev_attr_subsystem_device.attr,
    &dev_attr_revision.attr,
    &dev_attr_class.attr,
    &dev_attr_irq.attr,
    &dev_attr_local_cpus.attr,
    &dev_attr_local_cpulist.attr,
    &dev_attr_modalias.attr,
    &dev_attr_dma_mask_bits.attr,
    &dev_attr_consistent_dma_mask_bits.attr,
    &dev_attr_broken_parity_status.attr,
    &dev_attr_msi_bus.attr,
    &dev_attr_devspec.attr,
    &dev_attr_driver_override.attr,
    &dev_attr_ari_enabled.attr,
    nullptr,
};

attribute *pci_bridge_attrs[] = {
    &dev_attr_secondary_bus_number.attr,
    &dev_attr_subordinate_bus_number.attr,
    nullptr,
};

umode_t bridge_attrs_visible(kobject *kobj, attribute *a, int)
{
    // Bit 7 of the header type marks a multifunction device and is masked off: 0x81 is still a
    // bridge.
    int t = to_pci_dev(kobj_to_dev(kobj))->header_type & 0x7f;
    return t == PCI_HEADER_TYPE_BRIDGE || t == PCI_HEADER_TYPE_CARDBUS ? a->mode : 0;
}

// The configuration space: readers without the administration capability
// see the standard header only.
ssize_t config_read(file *, kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count)
{
    pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));
    // The limit depends on the reader, so it is worked out for each read and not taken from the
    // size of the file.
    loff_t size = pci_config_visible_size(dev);
    if (off > size)
        return 0;
    // A read across the end is shortened: with 256 visible bytes, offset 250 and count 16 give 6.
    // At offset 256 the count becomes 0, which ends the file.
    if (off + (loff_t)count > size)
        count = (size_t)(size - off);
    pci_config_range_read(dev, off, reinterpret_cast<u8 *>(buf), count);
    return (ssize_t)count;
}

ssize_t config_write(file *, kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count)
{
    pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));
    // Writes are bounded by the whole configuration space and not by the visible size used for
    // reads; the file's mode lets only the owner open it for writing.
    loff_t size = dev->cfg_space_size;
    if (off > size)
        return 0;
    if (off + (loff_t)count > size)
        count = (size_t)(size - off);
    pci_config_range_write(dev, off, reinterpret_cast<const u8 *>(buf), count);
    return (ssize_t)count;
}

// The two attributes share name and handlers and differ in the size the file reports; config_attr
// picks one by the function's configuration space.
bin_attribute pci_config_attr = {{"config", 0644}, PCI_CFG_SPACE_SIZE, nullptr, config_read, config_write};
bin_attribute pcie_config_attr = {{"config", 0644}, PCI_CFG_SPACE_EXP_SIZE, nullptr, config_read, config_write};

// The second member of a group is its visibility function; where it is null, each file keeps its
// own mode.
const attribute_group pci_dev_group = {nullptr, nullptr, nullptr, pci_dev_attrs, nullptr};
const attribute_group pci_bridge_group = {nullptr, bridge_attrs_visible, nullptr, pci_bridge_attrs, nullptr};
const attribute_group pcie_dev_group = {nullptr, pcie_dev_attrs_visible, nullptr, pcie_dev_attrs, nullptr};
const attribute_group pci_dev_ctl_group = {nullptr, pci_dev_ctl_visible, nullptr, pci_dev_ctl_attrs, nullptr};

} // namespace

// Used by pci_bus_type, so the driver core makes and removes these groups together with the
// device. A new group has to go before the closing null.
const attribute_group *pci_dev_groups[] = {&pci_dev_group,        &pci_bridge_group,     &pcie_dev_group,
                                           &pci_dev_ctl_group,    &aspm_ctrl_attr_group, &aer_stats_attr_group,
                                           nullptr};

namespace {

// The BAR a resource file stands for.
int attr_bar(pci_dev *dev, const bin_attribute *attr)
{
    // priv was set to an element of dev->resource when the file was made, so the pointer
    // difference is the BAR's index.
    return (int)(static_cast<resource_node *>(attr->priv) - dev->resource);
}

// One access of 1, 2 or 4 bytes in an I/O BAR, little-endian on the bus and
// in the processor's order in the buffer.
ssize_t resource_io(kobject *kobj, bin_attribute *attr, char *buf, loff_t off, size_t count, bool write)
{
    pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));
    const resource_node *res = &dev->resource[attr_bar(dev, attr)];
    u64 port = res->start + (u64)off;
    // Starting beyond the BAR ends the file with 0, while an access that starts inside and runs
    // past the end is refused and not shortened, since part of a port access would be a different
    // access. In a BAR from 0x1000 to 0x10ff, offset 0xfe works with count 2 and fails with count
    // 4.
    if (port > res->end)
        return 0;
    if (port + count - 1 > res->end)
        return -EINVAL;
    // Ports are reached through memory at isa_io_base, with the port number as offset.
    volatile u8 *addr = reinterpret_cast<volatile u8 *>(isa_io_base + (unsigned long)port);
    switch (count) {
    case 1:
        if (write)
            iowrite8(*reinterpret_cast<u8 *>(buf), addr);
        else
            *reinterpret_cast<u8 *>(buf) = ioread8(addr);
        return 1;
    case 2: {
        // The value passes through a local variable because the buffer need not be aligned for its
        // type.
        u16 v;
        if (write) {
            memcpy(&v, buf, 2);
            iowrite16(v, addr);
        } else {
            v = ioread16(addr);
            memcpy(buf, &v, 2);
        }
        return 2;
    }
    case 4: {
        u32 v;
        if (write) {
            memcpy(&v, buf, 4);
            iowrite32(v, addr);
        } else {
            v = ioread32(addr);
            memcpy(buf, &v, 4);
        }
        return 4;
    }
    // Other counts have no single port access to stand for them and are refused, not split.
    default:
        return -EINVAL;
    }
}

ssize_t resource_io_read(file *, kobject *kobj, bin_attribute *attr, char *buf, loff_t off, size_t count)
{
    return resource_io(kobj, attr, buf, off, count, false);
}

ssize_t resource_io_write(file *, kobject *kobj, bin_attribute *attr, char *buf, loff_t off, size_t count)
{
    return resource_io(kobj, attr, buf, off, count, true);
}

// The region lies within the BAR's pages.
bool pci_user_map_fits(pci_dev *dev, int bar, const vm_area_struct *vma)
{
    // Tested for zero first, because len - 1 would wrap round to a huge number of pages.
    resource_size_t len = pci_resource_len(dev, bar);
    if (!len)
        return false;
    // Rounded up to whole pages: with 4 KiB pages a BAR of 0x1800 bytes has 2.
    unsigned long pages = ((len - 1) >> PAGE_SHIFT) + 1;
    // vm_pgoff counts pages from the start of the BAR. The first test keeps the subtraction in the
    // second from wrapping. With 2 pages, offset 1 allows a mapping of one page.
    return vma->vm_pgoff < pages && vma_pages(vma) <= pages - vma->vm_pgoff;
}

int resource_map(kobject *kobj, bin_attribute *attr, vm_area_struct *vma, int write_combine)
{
    pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));
    int bar = attr_bar(dev, attr);
    const resource_node *res = &dev->resource[bar];
    // A driver that claimed the range for itself alone keeps it.
    if ((res->flags & IORESOURCE_MEM) && iomem_range_is_exclusive(res->start))
        return -EINVAL;
    if (!pci_user_map_fits(dev, bar, vma))
        return -EINVAL;
    // The BAR's own type decides between memory and I/O space; write_combine is handed on and
    // differs only between the two callers below.
    return pci_map_bar_to_user(dev, bar, vma, res->flags & IORESOURCE_MEM ? pci_mmap_mem : pci_mmap_io,
                               write_combine);
}

int resource_mmap(file *, kobject *kobj, bin_attribute *attr, vm_area_struct *vma)
{
    return resource_map(kobj, attr, vma, 0);
}

int resource_mmap_wc(file *, kobject *kobj, bin_attribute *attr, vm_area_struct *vma)
{
    return resource_map(kobj, attr, vma, 1);
}

// Copes with a half-made set, as empty slots are skipped, and so serves both the failure path of
// resource_files_create and the final removal.
void resource_files_remove(pci_dev *dev)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        bin_attribute **slots[] = {&dev->resource_files[i], &dev->resource_wc_files[i]};
        for (bin_attribute **slot : slots) {
            if (*slot) {
                // The file goes before its attribute is freed, since sysfs uses the attribute for
                // as long as the file exists.
                sysfs_remove_bin_file(&dev->dev.kobj, *slot);
                kfree(*slot);
                *slot = nullptr;
            }
        }
    }
}

// One file, its name stored behind the attribute.
int resource_file_create(pci_dev *dev, int bar, bool write_combine)
{
    // The longest name, "resource5_wc", takes 12 characters and its end.
    constexpr size_t NAME = 16;
    auto *attr = static_cast<bin_attribute *>(kzalloc(sizeof(bin_attribute) + NAME, GFP_KERNEL));
    if (!attr)
        return -ENOMEM;
    // Name and attribute share one allocation, so a single kfree of the attribute releases both.
    char *name = reinterpret_cast<char *>(attr + 1);
    snprintf(name, NAME, write_combine ? "resource%d_wc" : "resource%d", bar);
    attr->attr.name = name;
    attr->attr.mode = 0600;
    attr->size = pci_resource_len(dev, bar);
    // attr_bar gets the index back from this pointer, so it must point into this device's own
    // resource array.
    attr->priv = &dev->resource[bar];
    if (write_combine) {
        attr->mmap = resource_mmap_wc;
    } else {
        attr->mmap = resource_mmap;
        // Only I/O BARs can be read and written through the file; memory BARs can just be mapped.
        if (dev->resource[bar].flags & IORESOURCE_IO) {
            attr->read = resource_io_read;
            attr->write = resource_io_write;
        }
    }
    // The slot is filled after success, so resource_files_remove does not meet an attribute whose
    // file was never made.
    int err = sysfs_create_bin_file(&dev->dev.kobj, attr);
    if (err) {
        kfree(attr);
        return err;
    }
    (write_combine ? dev->resource_wc_files : dev->resource_files)[bar] = attr;
    return 0;
}

int resource_files_create(pci_dev *dev)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        // An unused BAR has no length and gets no file, so the numbers in the names may have gaps.
        if (!pci_resource_len(dev, i))
            continue;
        int err = resource_file_create(dev, i, false);
        // Prefetchable BARs get a second file for write-combined mappings, as reads there have no
        // side effects and writes may be merged.
        if (!err && (dev->resource[i].flags & IORESOURCE_PREFETCH))
            err = resource_file_create(dev, i, true);
        if (err) {
            // Takes away the files of the earlier BARs too, so the caller finds either all files
            // or none.
            resource_files_remove(dev);
            return err;
        }
    }
    return 0;
}

// Writing "0" and a newline (two bytes at the start) shuts the ROM off;
// any other write opens it for reading.
ssize_t rom_write(file *, kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count)
{
    pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));
    // The length counts as well: "0" without its newline is one byte and opens the ROM. The flag
    // is kept per function and not per open file.
    dev->rom_file_enabled = !(off == 0 && count == 2 && buf[0] == '0');
    return (ssize_t)count;
}

ssize_t rom_read(file *, kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count)
{
    pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));
    // The flag starts out clear, so something has to be written to the file before the first read.
    if (!dev->rom_file_enabled)
        return -EINVAL;
    // The size comes from pci_map_rom and bounds the read, even if the file's declared size, the
    // length of the ROM resource, is larger.
    size_t size = 0;
    auto *rom = static_cast<const volatile u8 *>(pci_map_rom(dev, &size));
    if (!rom || !size)
        return -EIO;
    // At or past the end nothing is copied, but control still reaches the unmapping below.
    // Otherwise the count is cut: size 0x8000, offset 0x7ff0 and count 0x100 give 0x10 bytes.
    if (off >= (loff_t)size) {
        count = 0;
    } else {
        if (off + (loff_t)count > (loff_t)size)
            count = size - (size_t)off;
        for (size_t i = 0; i < count; i++)
            buf[i] = (char)ioread8(rom + off + i);
    }
    pci_unmap_rom(dev, const_cast<u8 *>(rom));
    return (ssize_t)count;
}

int rom_file_create(pci_dev *dev)
{
    resource_size_t len = pci_resource_len(dev, PCI_ROM_RESOURCE);
    // A function without a ROM is no error: it gets no file, and rom_file stays null for
    // rom_file_remove.
    if (!len)
        return 0;
    auto *attr = static_cast<bin_attribute *>(kzalloc(sizeof(bin_attribute), GFP_KERNEL));
    if (!attr)
        return -ENOMEM;
    attr->attr = {"rom", 0600};
    attr->size = len;
    attr->read = rom_read;
    attr->write = rom_write;
    int err = sysfs_create_bin_file(&dev->dev.kobj, attr);
    if (err) {
        kfree(attr);
        return err;
    }
    // Recorded once the file exists; rom_file_remove takes a null here to mean that there is
    // nothing to undo.
    dev->rom_file = attr;
    return 0;
}

void rom_file_remove(pci_dev *dev)
{
    if (!dev->rom_file)
        return;
    sysfs_remove_bin_file(&dev->dev.kobj, dev->rom_file);
    kfree(dev->rom_file);
    dev->rom_file = nullptr;
}

// Adding and removing both ask this function, so that the attribute removed is the one that was
// created.
bin_attribute *config_attr(const pci_dev *dev)
{
    return dev->cfg_space_size > PCI_CFG_SPACE_SIZE ? &pcie_config_attr : &pci_config_attr;
}

} // namespace

bool pci_sysfs_is_ready() { return pci_sysfs_ready; }

// Creates the files in a fixed order: "config", BARs, ROM, VPD, "reset". A failure undoes the
// earlier steps in reverse as control leaves the nested blocks, so an error means that none of
// these files remains.
int pci_sysfs_dev_add(pci_dev *dev)
{
    if (!pci_sysfs_ready)
        return -EACCES;
    bin_attribute *cfg = config_attr(dev);
    int err = sysfs_create_bin_file(&dev->dev.kobj, cfg);
    if (err)
        return err;
    err = resource_files_create(dev);
    if (!err) {
        err = rom_file_create(dev);
        if (!err) {
            vpd_sysfs_add(dev); // a failure leaves the function without the file
            // Most of the work is done here: without mark_reset_fn there is no "reset" file to
            // make and the function is finished.
            if (!dev->mark_reset_fn)
                return 0;
            err = device_create_file(&dev->dev, &dev_attr_reset);
            if (!err)
                return 0;
            vpd_sysfs_del(dev);
            rom_file_remove(dev);
        }
        resource_files_remove(dev);
    }
    sysfs_remove_bin_file(&dev->dev.kobj, cfg);
    return err;
}

// Undoes pci_sysfs_dev_add in reverse. mark_reset_fn and the configuration size must still be as
// they were then, because they decide which files are removed.
void pci_sysfs_dev_remove(pci_dev *dev)
{
    if (dev->mark_reset_fn)
        device_remove_file(&dev->dev, &dev_attr_reset);
    vpd_sysfs_del(dev);
    rom_file_remove(dev);
    resource_files_remove(dev);
    sysfs_remove_bin_file(&dev->dev.kobj, config_attr(dev));
}

namespace {

// The device is a member of pci_bus, so the bus is found from its address. Valid only for files in
// a bus's own directory.
pci_bus *attr_bus(kobject *kobj) { return container_of(kobj_to_dev(kobj), pci_bus, dev); }

// Legacy ports: counts of 1, 2 or 4, the offset being the port.
ssize_t legacy_io_read(file *, kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count)
{
    if (count != 1 && count != 2 && count != 4)
        return -EINVAL;
    u32 v = 0;
    int ret = pcibios_legacy_port_read(attr_bus(kobj), (unsigned long)off, &v, count);
    if (ret < 0)
        return ret;
    // Narrowed by value before the copy. Taking the first bytes of v directly would give the high
    // end of the value on a big-endian processor.
    u8 b = (u8)v;
    u16 w = (u16)v;
    memcpy(buf, count == 1 ? (const void *)&b : count == 2 ? (const void *)&w : (const void *)&v, count);
    return ret;
}

ssize_t legacy_io_write(file *, kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count)
{
    if (count != 1 && count != 2 && count != 4)
        return -EINVAL;
    u8 b;
    u16 w;
    u32 v;
    // Widened through a variable of the right size, for the same reason as in the read: the value
    // and not the byte position must carry over.
    if (count == 1) {
        memcpy(&b, buf, 1);
        v = b;
    } else if (count == 2) {
        memcpy(&w, buf, 2);
        v = w;
    } else {
        memcpy(&v, buf, 4);
    }
    return pcibios_legacy_port_write(attr_bus(kobj), (unsigned long)off, v, count);
}

int legacy_io_mmap(file *, kobject *kobj, bin_attribute *, vm_area_struct *vma)
{
    // Differs from the next function just in the space asked for, I/O here and memory there.
    return pcibios_legacy_space_mmap(attr_bus(kobj), vma, pci_mmap_io);
}

int legacy_mem_mmap(file *, kobject *kobj, bin_attribute *, vm_area_struct *vma)
{
    return pcibios_legacy_space_mmap(attr_bus(kobj), vma, pci_mmap_mem);
}

ssize_t cpuaffinity_show(device *, dev_attribute *, char *buf) { return cpus_show(buf, false); }
ssize_t cpulistaffinity_show(device *, dev_attribute *, char *buf) { return cpus_show(buf, true); }
dev_attribute dev_attr_cpuaffinity = {{"cpuaffinity", 0444}, cpuaffinity_show, nullptr};
dev_attribute dev_attr_cpulistaffinity = {{"cpulistaffinity", 0444}, cpulistaffinity_show, nullptr};

ssize_t bus_rescan_store(device *d, dev_attribute *, const char *buf, size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    if (val) {
        pci_bus *bus = container_of(d, pci_bus, dev);
        pci_lock_rescan_remove();
        // A bus without functions behind a bridge is rescanned through that bridge. A root bus has
        // no bridge in bus->self and takes the plain scan even when it is empty.
        if (!pci_is_root_bus(bus) && list_empty(&bus->devices))
            (void)pci_rescan_bridge_resize(bus->self);
        else
            (void)pci_rescan_bus(bus);
        pci_unlock_rescan_remove();
    }
    return (ssize_t)count;
}
// The identifier differs from the function's own attribute of the same file name, "rescan"; the
// two files lie in different directories.
dev_attribute dev_attr_bus_rescan = {{"rescan", 0200}, nullptr, bus_rescan_store};

attribute *pcibus_attrs[] = {
    &dev_attr_bus_rescan.attr,
    &dev_attr_cpuaffinity.attr,
    &dev_attr_cpulistaffinity.attr,
    nullptr,
};

const attribute_group pcibus_group = {nullptr, nullptr, nullptr, pcibus_attrs, nullptr};

} // namespace

const attribute_group *pcibus_groups[] = {&pcibus_group, nullptr};

void pci_legacy_files_add(pci_bus *bus)
{
    // Both attributes come from one allocation, the port file first, so freeing files[0] frees the
    // pair.
    auto *files = static_cast<bin_attribute *>(kzalloc(2 * sizeof(bin_attribute), GFP_KERNEL));
    if (!files)
        goto fail;
    files[0].attr = {"legacy_io", 0600};
    files[0].size = 0xffff;
    files[0].read = legacy_io_read;
    files[0].write = legacy_io_write;
    files[0].mmap = legacy_io_mmap;
    files[1].attr = {"legacy_mem", 0600};
    files[1].size = 1024 * 1024;
    files[1].mmap = legacy_mem_mmap;
    if (sysfs_create_bin_file(&bus->dev.kobj, &files[0]))
        goto free;
    if (sysfs_create_bin_file(&bus->dev.kobj, &files[1])) {
        // The first file has to go before the shared memory is freed. The path then runs on
        // through the "fail" label for the warning.
        sysfs_remove_bin_file(&bus->dev.kobj, &files[0]);
        goto free;
    }
    // Both pointers are set together once both files exist, so pci_legacy_files_remove needs to
    // test just one.
    bus->legacy_io_file = &files[0];
    bus->legacy_mem_file = &files[1];
    return;
// Failure is only warned about and not returned: the caller carries on without the legacy files.
free:
    kfree(files);
fail:
    dev_warn(&bus->dev, "could not create legacy I/O port and ISA memory resources in sysfs\n");
}

void pci_legacy_files_remove(pci_bus *bus)
{
    if (!bus->legacy_io_file)
        return;
    sysfs_remove_bin_file(&bus->dev.kobj, bus->legacy_io_file);
    sysfs_remove_bin_file(&bus->dev.kobj, bus->legacy_mem_file);
    // legacy_io_file is the start of the allocation made for both; legacy_mem_file points into it
    // and must not be freed separately.
    kfree(bus->legacy_io_file);
    bus->legacy_io_file = bus->legacy_mem_file = nullptr;
}

namespace {

// A bus's own device in the "pci_bus" class, below its bridge.
int bus_device_add(pci_bus *bus)
{
    // Initialised, named and parented when the bus was made.
    device *d = &bus->dev;
    // A bus that is already registered is accepted, so register_bus can walk over buses added
    // earlier.
    if (device_is_registered(d))
        return 0;
    return device_add(d);
}

// Host bridges, then every function (parents before children) and the
// buses behind bridges.
int register_bus(pci_bus *bus)
{
    // The bus comes first, then its functions, then the buses behind them, since a device's parent
    // must be registered before it. The first error ends the whole walk.
    int err = bus_device_add(bus);
    if (err)
        return err;
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        // Remembered before device_add, because a function that was registered earlier still needs
        // its files but not the binding step below.
        bool fresh = !device_is_registered(&dev->dev);
        if (fresh) {
            err = device_add(&dev->dev);
            if (err)
                return err;
        }
        err = pci_sysfs_dev_add(dev);
        if (err)
            return err;
        // Drivers bind once the function's files exist.
        if (fresh) {
            // From now on pci_bus_match lets drivers through, and device_attach makes the attempt
            // that device_add could not. Finding no driver is no error, so the result is dropped.
            dev->match_driver = 1;
            (void)device_attach(&dev->dev);
        }
    }
    pci_bus *child;
    // Recursion handles bridges behind bridges, one level of calls for each level of buses.
    list_for_each_entry(child, &bus->children, node) {
        err = register_bus(child);
        if (err)
            return err;
    }
    return 0;
}

int pci_sysfs_start()
{
    // Must be set before the walk, as pci_sysfs_dev_add would otherwise refuse every function and
    // stop it.
    pci_sysfs_ready = true;
    pci_bus *root;
    list_for_each_entry(root, &pci_root_buses, node) {
        // The host bridge is the parent of its root bus and is therefore added first, unless it is
        // missing or already registered.
        device *host = root->bridge;
        if (host && !device_is_registered(host)) {
            int err = device_add(host);
            if (err)
                return err;
        }
        int err = register_bus(root);
        if (err)
            return err;
        // Only root buses get the legacy files, and only after their whole tree has been
        // registered.
        pci_legacy_files_add(root);
    }
    return 0;
}
late_startup_call(pci_sysfs_start);

ssize_t rescan_bus_type_store(bus_type *, const char *buf, size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    if (val) {
        // Held over the whole walk, so that no root bus appears or goes between two steps.
        pci_lock_rescan_remove();
        pci_bus *b = nullptr;
        // A null argument starts at the first root bus, and null is returned after the last.
        while ((b = pci_find_next_bus(b)))
            (void)pci_rescan_bus(b);
        pci_unlock_rescan_remove();
    }
    return (ssize_t)count;
}
const bus_attribute bus_attr_rescan = {{"rescan", 0200}, nullptr, rescan_bus_type_store};

ssize_t resource_alignment_show(bus_type *, char *buf)
{
    // The mutex keeps resource_alignment_store from freeing the string while it is printed. With
    // no value set the file is empty.
    mutex_lock(&pci_resource_alignment_lock);
    ssize_t n = pci_resource_alignment_param ? sysfs_emit(buf, "%s", pci_resource_alignment_param) : 0;
    mutex_unlock(&pci_resource_alignment_lock);
    return n;
}
ssize_t resource_alignment_store(bus_type *, const char *buf, size_t count)
{
    char *param = kmemdup_nul(buf, count, GFP_KERNEL);
    if (!param)
        return -ENOMEM;
    // The copy is made before the lock is taken, so a lack of memory leaves the old value in
    // force. Only the pointer is exchanged under the lock, and the old string is freed after it.
    mutex_lock(&pci_resource_alignment_lock);
    char *old = pci_resource_alignment_param;
    pci_resource_alignment_param = param;
    mutex_unlock(&pci_resource_alignment_lock);
    // Start-up moved any command-line value to the heap.
    kfree(old);
    return (ssize_t)count;
}
const bus_attribute bus_attr_resource_alignment = {{"resource_alignment", 0644}, resource_alignment_show,
                                                   resource_alignment_store};

int pci_bus_type_files_start()
{
    // Needs the bus type to be registered already, which pci_driver_init does at an earlier
    // start-up level.
    int err = bus_create_file(&pci_bus_type, &bus_attr_rescan);
    if (err)
        return err;
    return bus_create_file(&pci_bus_type, &bus_attr_resource_alignment);
}
late_startup_call(pci_bus_type_files_start);

} // namespace

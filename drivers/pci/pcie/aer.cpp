// Advanced Error Reporting state of a function. There is no AER service
// (no message-signalled interrupts): what is left is the capability's
// stale-status clear, its registers across resets, the drivers' switches
// and the counters, which stay 0.
#include <morvu/pci.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/sysfs.h>
#include <morvu/device.h>
#include <asm/pci-bridge.h>

// Finds a function's AER capability, clears its stale error bits, carries its registers across a
// reset and shows its counters as read-only attributes. pci_aer_setup has to run first: it stores
// the capability offset that later calls rely on, makes the counters and reserves the buffer that
// pci_aer_save fills and pci_aer_restore writes back. Calls that switch reporting or clear status
// refuse with -EIO unless aer_native agrees, apart from pci_aer_status_clear_raw.
#define PCI_ERR_UNCOR_STATUS 0x04
#define PCI_ERR_UNCOR_MASK 0x08
#define PCI_ERR_UNCOR_SEVER 0x0c
#define PCI_ERR_COR_STATUS 0x10
#define PCI_ERR_COR_MASK 0x14
#define PCI_ERR_CAP 0x18
#define PCI_ERR_ROOT_COMMAND 0x2c
#define PCI_ERR_ROOT_STATUS 0x30
#define PCI_EXP_AER_FLAGS 0x000f // correctable, non-fatal, fatal, unsupported request

namespace {

// The pcie_ports_opt_native option overrides the host bridge's mark, but neither counts without
// the capability. If no host bridge is found the answer is false.
bool aer_native(pci_dev *dev)
{
    if (!dev->aer_cap_offset)
        return false;
    if (pcie_ports_opt_native)
        return true;
    pci_host_bridge *host = pci_find_host_bridge(dev->bus);
    return host && host->mark_native_aer;
}

bool has_root_error_regs(const pci_dev *dev)
{
    int t = pci_pcie_type(dev);
    return t == PCI_EXP_TYPE_ROOT_PORT || t == PCI_EXP_TYPE_RC_EC;
}

// Status bits are cleared by writing 1 to them, so writing back what was read leaves an error that
// arrived in between still recorded.
void clear_status(pci_dev *dev, int reg)
{
    u32 v = 0;
    (void)pci_read_config_dword(dev, dev->aer_cap_offset + reg, &v);
    (void)pci_write_config_dword(dev, dev->aer_cap_offset + reg, v);
}

// Registers of the saved record, in its order; the last only with root
// registers.
constexpr int saved_regs[] = {PCI_ERR_UNCOR_MASK, PCI_ERR_UNCOR_SEVER, PCI_ERR_COR_MASK, PCI_ERR_CAP,
                              PCI_ERR_ROOT_COMMAND};

// The root command register is last in saved_regs, so a count of 4 leaves it out. The count also
// sizes the save buffer: 16 bytes, or 20 with root registers.
int saved_count(const pci_dev *dev) { return pcie_cap_has_root_regs(dev) ? 5 : 4; }

} // namespace

void pci_aer_setup(pci_dev *dev)
{
    dev->aer_cap_offset = (u16)pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
    if (!dev->aer_cap_offset)
        return;
    // If this allocation fails the function carries on without counters, and aer_stats_visible
    // hides the attributes.
    dev->aer_counters = static_cast<aer_counters *>(kzalloc(sizeof(aer_counters), GFP_KERNEL));
    (void)pci_ext_save_buffer_add(dev, PCI_EXT_CAP_ID_ERR, (unsigned)(sizeof(u32) * saved_count(dev)));
    (void)pci_aer_status_clear(dev);
}

void pci_aer_release(pci_dev *dev)
{
    kfree(dev->aer_counters);
    // With the pointer null, a second release frees nothing and aer_stats_visible sees no
    // counters.
    dev->aer_counters = nullptr;
}

int pci_enable_pcie_error_reporting(pci_dev *dev)
{
    if (!aer_native(dev))
        return -EIO;
    // The payload and read-request sizes share this register, so only the four reporting bits are
    // changed.
    return pci_status_to_errno(pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_AER_FLAGS));
}

int pci_disable_pcie_error_reporting(pci_dev *dev)
{
    if (!aer_native(dev))
        return -EIO;
    return pci_status_to_errno(pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_AER_FLAGS, 0));
}

int pci_aer_clear_nonfatal_status(pci_dev *dev)
{
    if (!aer_native(dev))
        return -EIO;
    u32 status = 0, sev = 0;
    (void)pci_read_config_dword(dev, dev->aer_cap_offset + PCI_ERR_UNCOR_STATUS, &status);
    (void)pci_read_config_dword(dev, dev->aer_cap_offset + PCI_ERR_UNCOR_SEVER, &sev);
    // A set severity bit marks an error as fatal, so this keeps the non-fatal ones: status 0x5000
    // with severity 0x1000 leaves 0x4000 to clear, and the fatal bit stays recorded.
    status &= ~sev;
    if (status)
        (void)pci_write_config_dword(dev, dev->aer_cap_offset + PCI_ERR_UNCOR_STATUS, status);
    return 0;
}

int pci_aer_status_clear(pci_dev *dev)
{
    if (!aer_native(dev))
        return -EIO;
    return pci_aer_status_clear_raw(dev);
}

// Needs the capability but not ownership; pci_aer_status_clear adds that test.
int pci_aer_status_clear_raw(pci_dev *dev)
{
    if (!dev->aer_cap_offset)
        return -EIO;
    if (has_root_error_regs(dev))
        clear_status(dev, PCI_ERR_ROOT_STATUS);
    clear_status(dev, PCI_ERR_COR_STATUS);
    clear_status(dev, PCI_ERR_UNCOR_STATUS);
    return 0;
}

void pci_aer_save(pci_dev *dev)
{
    if (!dev->aer_cap_offset)
        return;
    pci_saved_cap *save = pci_saved_ext_cap_find(dev, PCI_EXT_CAP_ID_ERR);
    if (!save)
        return;
    // The lower count keeps the loop inside the buffer, whatever size it was made with. Entry i
    // belongs to saved_regs[i].
    int n = min(saved_count(dev), (int)(save->size / sizeof(u32)));
    for (int i = 0; i < n; i++)
        (void)pci_read_config_dword(dev, dev->aer_cap_offset + saved_regs[i], &save->data[i]);
}

void pci_aer_restore(pci_dev *dev)
{
    if (!dev->aer_cap_offset)
        return;
    pci_saved_cap *save = pci_saved_ext_cap_find(dev, PCI_EXT_CAP_ID_ERR);
    if (!save)
        return;
    // The bound and order match pci_aer_save, so each value returns to the register it came from.
    int n = min(saved_count(dev), (int)(save->size / sizeof(u32)));
    for (int i = 0; i < n; i++)
        (void)pci_write_config_dword(dev, dev->aer_cap_offset + saved_regs[i], save->data[i]);
}

bool pci_aer_usable() { return false; }

// There is nothing to switch off, since pci_aer_usable already answers false.
void pci_aer_option_off() {}

int pcie_aer_service_start() { return -ENXIO; }

namespace {

// The index is the bit number in the status register, so BadTLP at 6 is bit 0x40. A null marks a
// bit without a name here.
const char *const cor_names[16] = {"RxErr", nullptr, nullptr, nullptr, nullptr, nullptr, "BadTLP", "BadDLLP",
                                   "Rollover", nullptr, nullptr, nullptr, "Timeout", "NonFatalErr", "CorrIntErr",
                                   "HeaderOF"};
const char *const uncor_names[27] = {"Undefined", nullptr, nullptr, nullptr, "DLP", "SDES", nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, "TLP", "FCP", "CmpltTO", "CmpltAbrt",
                                     "UnxCmplt", "RxOF", "MalfTLP", "ECRC", "UnsupReq", "ACSViol",
                                     "UncorrIntErr", "BlockedTLP", "AtomicOpBlocked", "TLPBlockedErr",
                                     "PoisonTLPBlocked"};

ssize_t stats_show(char *buf, const u64 *counts, const char *const *names, int n, const char *unnamed,
                   const char *total_name, u64 total)
{
    int len = 0;
    // A named counter is printed even at 0; an unnamed one appears only once it has counted, in
    // the form dev_cor_errs_bit[3] 2. len is both the offset of the next line and the final
    // result.
    for (int i = 0; i < n; i++) {
        if (names[i])
            len += sysfs_emit_at(buf, len, "%s %llu\n", names[i], (unsigned long long)counts[i]);
        else if (counts[i])
            len += sysfs_emit_at(buf, len, "%s[%d] %llu\n", unnamed, i, (unsigned long long)counts[i]);
    }
    len += sysfs_emit_at(buf, len, "TOTAL_%s %llu\n", total_name, (unsigned long long)total);
    return len;
}

// Can be null after a failed allocation. The show functions use the result untested and rely on
// aer_stats_visible having hidden the attributes.
aer_counters *stats_of(device *d) { return to_pci_dev(d)->aer_counters; }

ssize_t aer_dev_correctable_show(device *d, dev_attribute *, char *buf)
{
    aer_counters *c = stats_of(d);
    return stats_show(buf, c->dev_cor_errs, cor_names, 16, "dev_cor_errs_bit", "ERR_COR", c->total_cor);
}
ssize_t aer_dev_fatal_show(device *d, dev_attribute *, char *buf)
{
    aer_counters *c = stats_of(d);
    return stats_show(buf, c->dev_fatal_errs, uncor_names, 27, "dev_fatal_errs_bit", "ERR_FATAL", c->total_fatal);
}
ssize_t aer_dev_nonfatal_show(device *d, dev_attribute *, char *buf)
{
    aer_counters *c = stats_of(d);
    return stats_show(buf, c->dev_nonfatal_errs, uncor_names, 27, "dev_nonfatal_errs_bit", "ERR_NONFATAL",
                      c->total_nonfatal);
}
ssize_t aer_rootport_total_err_cor_show(device *d, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)stats_of(d)->rootport_total_cor);
}
ssize_t aer_rootport_total_err_fatal_show(device *d, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)stats_of(d)->rootport_total_fatal);
}
ssize_t aer_rootport_total_err_nonfatal_show(device *d, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)stats_of(d)->rootport_total_nonfatal);
}

dev_attribute dev_attr_aer_dev_correctable = {{"aer_dev_correctable", 0444}, aer_dev_correctable_show, nullptr};
dev_attribute dev_attr_aer_dev_fatal = {{"aer_dev_fatal", 0444}, aer_dev_fatal_show, nullptr};
dev_attribute dev_attr_aer_dev_nonfatal = {{"aer_dev_nonfatal", 0444}, aer_dev_nonfatal_show, nullptr};
dev_attribute dev_attr_aer_rootport_total_err_cor = {{"aer_rootport_total_err_cor", 0444},
                                                     aer_rootport_total_err_cor_show, nullptr};
dev_attribute dev_attr_aer_rootport_total_err_fatal = {{"aer_rootport_total_err_fatal", 0444},
                                                       aer_rootport_total_err_fatal_show, nullptr};
dev_attribute dev_attr_aer_rootport_total_err_nonfatal = {{"aer_rootport_total_err_nonfatal", 0444},
                                                          aer_rootport_total_err_nonfatal_show, nullptr};

attribute *aer_stats_attrs[] = {
    &dev_attr_aer_dev_correctable.attr,
    &dev_attr_aer_dev_fatal.attr,
    &dev_attr_aer_dev_nonfatal.attr,
    &dev_attr_aer_rootport_total_err_cor.attr,
    &dev_attr_aer_rootport_total_err_fatal.attr,
    &dev_attr_aer_rootport_total_err_nonfatal.attr,
    nullptr,
};

umode_t aer_stats_visible(kobject *kobj, attribute *a, int)
{
    pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));
    if (!dev->aer_counters)
        return 0;
    // The comparison is by address, so a new root port attribute has to be added here too, or it
    // would appear on other functions.
    bool rootport_attr = a == &dev_attr_aer_rootport_total_err_cor.attr ||
                         a == &dev_attr_aer_rootport_total_err_fatal.attr ||
                         a == &dev_attr_aer_rootport_total_err_nonfatal.attr;
    // pcie_cap is tested first because the port type is read from that capability.
    if (rootport_attr && !(dev->pcie_cap && has_root_error_regs(dev)))
        return 0;
    return a->mode;
}

} // namespace

const attribute_group aer_stats_attr_group = {
    .name = nullptr, .is_visible = aer_stats_visible, .is_bin_visible = nullptr, .attrs = aer_stats_attrs,
    .bin_attrs = nullptr};

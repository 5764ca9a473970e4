// Devices that need a reset procedure of their own, root ports whose ACS
// registers are not where the standard puts them, and the vendor-ID read
// below a switch that drops the first request after ACS Source Validation.
#include <morvu/pci.h>
#include <morvu/delay.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <asm/io.h>
#include "pci.h"

// Gives some devices a reset method of their own, and some ports their own way to turn ACS
// redirection off, by walking vendor/device tables that end at a null handler. A reset method is
// called in two modes: with 'probe' set it only answers whether it applies, otherwise it carries
// the reset out. -ENOTTY is the answer for "not this device". The last function stands apart from
// the tables: it reads a vendor ID with Source Validation on the bridge above switched off for the
// duration.
#define PCI_EXT_CAP_ID_ACS 0x0d
#define PCI_ACS_CTRL 6
#define PCI_ACS_SV 0x0001
#define PCI_ACS_RR 0x04
#define PCI_ACS_CR 0x08
#define PCI_ACS_EC 0x20
#define PCI_MSIX_FLAGS 2
#define PCI_MSIX_FLAGS_MASKALL 0x4000
#define PCI_MSIX_FLAGS_ENABLE 0x8000
#define PCI_CLASS_STORAGE_EXPRESS 0x010802

namespace {

struct pci_reset_entry {
    u16 vendor, device;
    int (*reset)(pci_dev *dev, bool probe);
};

struct pci_acs_quirk {
    u16 vendor, device;
    int (*disable_acs_redir)(pci_dev *dev);
};

// Polls 'reg' every 'step' ms until (value & mask) == 0, for at most
// 'limit' ms; whether it cleared.
bool mmio_poll_clear(void *reg, u32 mask, u32 step, u32 limit, bool big_endian)
{
    // The register is tested before the limit, so it is read at least once and once more after the
    // last sleep. With step 10 and limit 10000 that is up to 1001 reads. The time counted is the
    // sum of the sleeps asked for, not the clock.
    for (u32 waited = 0;; waited += step) {
        u32 v = big_endian ? ioread32be(reg) : ioread32(reg);
        if (!(v & mask))
            return true;
        if (waited >= limit)
            return false;
        msleep(step);
    }
}

void *at(void *base, unsigned long off) { return static_cast<u8 *>(base) + off; }

int reset_intel_82599_sfp_virtfn(pci_dev *dev, bool probe)
{
    // The table entry alone decides that the function can do an FLR: pcie_has_flr is not asked,
    // and the result of pcie_flr is dropped.
    if (!probe)
        (void)pcie_flr(dev);
    return 0;
}

// Timeouts carry on with the rest of the method but are reported, so the
// caller does not take a stuck device for a reset one.
int reset_ivb_igd(pci_dev *dev, bool probe)
{
    if (probe)
        return 0;
    void *mmio = pci_iomap(dev, 0, 0);
    if (!mmio)
        return -ENOMEM;
    iowrite32(0x00000002, at(mmio, 0x45010));
    iowrite32(0x00000005, at(mmio, 0xc2004));
    // Only bit 0 is cleared, the rest is written back as read. The poll below then waits for bits
    // 31, 29 and 28 of the status register to be clear together.
    iowrite32(ioread32(at(mmio, 0xc7204)) & ~1u, at(mmio, 0xc7204));
    int ret = 0;
    if (!mmio_poll_clear(at(mmio, 0xc7200), 0xb0000000, 10, 10000, false)) {
        pci_warn(dev, "timeout during reset\n");
        ret = -ETIMEDOUT;
    }
    iowrite32(0x00000002, at(mmio, 0xd0100));
    pci_iounmap(dev, mmio);
    return ret;
}

int reset_nvme_disable(pci_dev *dev, bool probe)
{
    // Tested before 'probe', so that a probe already gets -ENOTTY for a controller without FLR or
    // without an assigned BAR 0.
    if (dev->class_ != PCI_CLASS_STORAGE_EXPRESS || !pcie_has_flr(dev) || !dev->resource[0].start)
        return -ENOTTY;
    if (probe)
        return 0;
    // Up to the status register at 0x1c.
    void *bar = pci_iomap(dev, 0, 0x20);
    if (!bar)
        return -ENOTTY;
    // The registers are read through the BAR, which needs memory decoding; it may be off at this
    // point.
    u16 cmd = 0;
    (void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
    (void)pci_write_config_word(dev, PCI_COMMAND, (u16)(cmd | PCI_COMMAND_MEMORY));
    int ret = 0;
    u32 cfg = ioread32(at(bar, 0x14));
    // Bit 0 is the controller's enable bit. A controller that is already disabled goes straight to
    // the FLR.
    if (cfg & 1) {
        u32 cap = ioread32(at(bar, 0));
        iowrite32(cfg & ~(u32)0xc001, at(bar, 0x14));
        // The top byte of the capability dword is the ready timeout in units of 500 ms, and one
        // unit is added so that 0 still gives a wait. A field of 20 gives (20 + 1) * 500 = 10500
        // ms.
        u32 limit = ((cap >> 24) + 1) * 500;
        if (!mmio_poll_clear(at(bar, 0x1c), 1, 100, limit, false)) {
            pci_warn(dev, "Timeout waiting for NVMe ready status to clear after disable\n");
            ret = -ETIMEDOUT;
        }
    }
    pci_iounmap(dev, bar);
    (void)pcie_flr(dev);
    return ret;
}

int reset_intel_dc_p3700(pci_dev *dev, bool probe)
{
    if (!pcie_has_flr(dev))
        return -ENOTTY;
    if (probe)
        return 0;
    (void)pcie_flr(dev);
    msleep(250);
    return 0;
}

int reset_chelsio_generic(pci_dev *dev, bool probe)
{
    // The table entry takes every device of the vendor, so the family is picked out here: 0x4401
    // passes, 0x5401 does not.
    if ((dev->device & 0xf000) != 0x4000)
        return -ENOTTY;
    if (probe)
        return 0;
    // The saved state is taken after bus mastering is switched on and so contains that bit. The
    // last write, with this value, is what brings the command register back to what it was.
    u16 old_cmd = 0;
    (void)pci_read_config_word(dev, PCI_COMMAND, &old_cmd);
    (void)pci_write_config_word(dev, PCI_COMMAND, (u16)(old_cmd | PCI_COMMAND_MASTER));
    (void)pci_save_state(dev);
    // With MSI-X enabled and every vector masked the firmware does not
    // raise interrupts during the reset.
    u16 msix = 0;
    if (dev->msix_cap && !pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &msix) &&
        !(msix & PCI_MSIX_FLAGS_ENABLE))
        (void)pci_write_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS,
                                    (u16)(msix | PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL));
    (void)pcie_flr(dev);
    pci_restore_state(dev);
    (void)pci_write_config_word(dev, PCI_COMMAND, old_cmd);
    return 0;
}

int reset_hinic_vf(pci_dev *dev, bool probe)
{
    if (probe)
        return 0;
    void *bar = pci_iomap(dev, 0, 0);
    if (!bar)
        return -ENOTTY;
    // Checked on a real reset only; a probe answers 0 without looking at this bit. The registers
    // of this device are big-endian.
    if (!(ioread32be(at(bar, 0x1000)) & (1u << 30))) {
        pci_iounmap(dev, bar);
        return -ENOTTY;
    }
    // Bit 18 must be set before the FLR, since the poll below takes a clear bit for a finished
    // reset. The configuration write after the FLR lets the function capture its bus and device
    // number again, which it needs to complete the memory reads of the poll.
    iowrite32be(ioread32be(at(bar, 0xe80)) | (1u << 18), at(bar, 0xe80));
    (void)pcie_flr(dev);
    (void)pci_write_config_word(dev, PCI_VENDOR_ID, 0);
    int ret = 0;
    if (!mmio_poll_clear(at(bar, 0xe80), 1u << 18, 20, 15000, true)) {
        pci_warn(dev, "Reset dev timeout, FLR ack reg: %#010x\n", ioread32be(at(bar, 0xe80)));
        ret = -ETIMEDOUT;
    }
    pci_iounmap(dev, bar);
    return ret;
}

constexpr pci_reset_entry pci_reset_table[] = {
    {0x8086, 0x10ed, reset_intel_82599_sfp_virtfn},
    {0x8086, 0x0156, reset_ivb_igd},
    {0x8086, 0x0166, reset_ivb_igd},
    {0x144d, 0xa804, reset_nvme_disable},
    {0x8086, 0x0953, reset_intel_dc_p3700},
    {0x1425, PCI_ANY_ID, reset_chelsio_generic},
    {0x19e5, 0x375e, reset_hinic_vf},
    {0, 0, nullptr},
};

bool spt_pch_root_port(const pci_dev *dev)
{
    if (!dev->pcie_cap || pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
        return false;
    static constexpr u16 ranges[][2] = {
        {0x9d10, 0x9d1b}, {0xa110, 0xa11f}, {0xa167, 0xa16a}, {0xa290, 0xa29f}, {0xa2e7, 0xa2ee},
    };
    for (const auto &r : ranges)
        if (dev->device >= r[0] && dev->device <= r[1])
            return true;
    return false;
}

// These ports hold ACS Capability and Control as dwords at +4 and +8.
int spt_pch_acs_redir_disable(pci_dev *dev)
{
    // An offset of 0 means that no ACS capability was recorded; going on would write into the
    // standard header.
    if (!spt_pch_root_port(dev) || !dev->acs_cap_offset)
        return -ENOTTY;
    u32 cap = 0, ctrl = 0;
    (void)pci_read_config_dword(dev, dev->acs_cap_offset + 4, &cap);
    (void)pci_read_config_dword(dev, dev->acs_cap_offset + 8, &ctrl);
    // The three redirection bits go and the others stay: 0x1d becomes 0x11.
    ctrl &= ~(u32)(PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_EC);
    (void)pci_write_config_dword(dev, dev->acs_cap_offset + 8, ctrl);
    pci_info(dev, "Intel SPT PCH root port workaround: disabled ACS redirect\n");
    return 0;
}

constexpr pci_acs_quirk pci_acs_quirk_table[] = {
    {0x8086, PCI_ANY_ID, spt_pch_acs_redir_disable},
    {0, 0, nullptr},
};

bool id_match(u16 want, u16 have) { return want == PCI_ANY_ID || want == have; }

} // namespace

// The first matching entry decides, even if its method answers -ENOTTY; no later entry is tried.
int pci_dev_specific_reset(pci_dev *dev, bool probe)
{
    for (const pci_reset_entry *e = pci_reset_table; e->reset; e++)
        if (id_match(e->vendor, dev->vendor) && id_match(e->device, dev->device))
            return e->reset(dev, probe);
    return -ENOTTY;
}

int pci_dev_specific_disable_acs_redir(pci_dev *dev)
{
    for (const pci_acs_quirk *q = pci_acs_quirk_table; q->disable_acs_redir; q++) {
        if (!id_match(q->vendor, dev->vendor) || !id_match(q->device, dev->device))
            continue;
        int ret = q->disable_acs_redir(dev);
        // A negative answer moves on to the next matching entry, unlike in pci_dev_specific_reset.
        if (ret >= 0)
            return ret;
    }
    return -ENOTTY;
}

bool pci_idt_vendor_id_read(pci_bus *bus, int devfn, u32 *val, int timeout)
{
    // Null on a root bus. The ACS steps are then skipped and only the generic read is left.
    pci_dev *bridge = bus->self;
    int acs = bridge ? pci_find_ext_capability(bridge, PCI_EXT_CAP_ID_ACS) : 0;
    u16 ctrl = 0;
    bool sv = false;
    if (acs) {
        (void)pci_read_config_word(bridge, acs + PCI_ACS_CTRL, &ctrl);
        if (ctrl & PCI_ACS_SV) {
            sv = true;
            (void)pci_write_config_word(bridge, acs + PCI_ACS_CTRL, (u16)(ctrl & ~PCI_ACS_SV));
        }
    }
    bool found = pci_bus_generic_read_dev_vendor_id(bus, devfn, val, timeout);
    // The write makes the function capture its bus number before
    // validation comes back on.
    if (found)
        (void)pci_bus_write_config_word(bus, (unsigned)devfn, PCI_VENDOR_ID, 0);
    // Done whether or not a device answered, and only if validation was on before.
    if (sv)
        (void)pci_write_config_word(bridge, acs + PCI_ACS_CTRL, ctrl);
    return found;
}

// Fix-ups by vendor, device and class, run at the passes of a function's
// life, and the start-up step that opens the final pass and settles the
// system's cache-line size.
#include <morvu/pci.h>
#include <morvu/usb_pci_quirks.h>
#include <morvu/printk.h>
#include <morvu/init.h>
#include <morvu/timekeeping.h>
#include <asm/pci-bridge.h>
#include <asm/io.h>

#define PCI_CLASS_SERIAL_OTHER 0x0780

constinit bool pci_final_pass_enabled = false;
constinit u8 pci_default_cache_line_words = 8;

namespace {

// Host bridges keep decoding memory: sizing their BARs must not stop it.
void quirk_mmio_always_on(pci_dev *dev) { dev->mark_mmio_always_on = 1; }

void quirk_broken_intx_masking(pci_dev *dev) { dev->mark_intx_mask_broken = 1; }

// Netmos multi-I/O cards with parallel ports are left to the combined
// driver, which takes class "other".
void quirk_netmos(pci_dev *dev)
{
    switch (dev->device) {
    case 0x9835:
        if (dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299)
            return;
        [[fallthrough]];
    case 0x9735:
    case 0x9745:
    case 0x9845:
    case 0x9855: {
        unsigned parallel = (dev->subsystem_device & 0xf0) >> 4, serial = dev->subsystem_device & 0xf;
        if (!parallel)
            return;
        pci_info(dev, "Netmos %04x (%u parallel, %u serial); changing class SERIAL to OTHER (use parport_serial)\n",
                 dev->device, parallel, serial);
        dev->class_ = (PCI_CLASS_SERIAL_OTHER << 8) | (dev->class_ & 0xff);
        break;
    }
    default:
        break;
    }
}

// ConnectX-4 firmware before 14 (or past 99) cannot mask INTx.
void quirk_mellanox_intx(pci_dev *dev)
{
    static constexpr u16 broken[] = {0x6340, 0x634a, 0x6354, 0x6368, 0x6372, 0x6732, 0x673c,
                                     0x6746, 0x6750, 0x675a, 0x6764, 0x676e, 0x1003, 0x1007};
    for (u16 id : broken) {
        if (dev->device == id) {
            dev->mark_intx_mask_broken = 1;
            return;
        }
    }
    if (dev->device != 0x1013 && dev->device != 0x1015)
        return;
    if (pci_enable_device_mem(dev)) {
        pci_warn(dev, "Can't enable device memory\n");
        return;
    }
    void *seg = pci_iomap(dev, 0, 8);
    if (!seg) {
        pci_warn(dev, "Can't map ConnectX-4 initialization segment\n");
    } else {
        u32 rev = ioread32be(seg), sub = ioread32be(static_cast<u8 *>(seg) + 4);
        unsigned major = rev & 0xffff, minor = rev >> 16, subminor = sub & 0xffff;
        if (minor < 14 || minor > 99) {
            pci_warn(dev, "ConnectX-4: FW %u.%u.%u doesn't support INTx masking, disabling. Please upgrade FW to "
                          "%d.14.1100 and up for INTx support\n",
                     major, minor, subminor, dev->device == 0x1013 ? 12 : 14);
            dev->mark_intx_mask_broken = 1;
        }
        pci_iounmap(dev, seg);
    }
    pci_disable_device(dev);
}

u8 survey_candidate;

int final_quirks_each(pci_dev *dev, void *)
{
    pci_fixup_device(pci_fixup_final, dev);
    if (pci_cache_line_words)
        return 0;
    u8 cls = 0;
    (void)pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cls);
    if (!cls)
        return 0;
    if (!survey_candidate) {
        survey_candidate = cls;
    } else if (cls != survey_candidate) {
        pci_info(dev, "CLS mismatch (%u != %u), using %u bytes\n", survey_candidate << 2, cls << 2,
                 pci_default_cache_line_words << 2);
        pci_cache_line_words = pci_default_cache_line_words;
    }
    return 0;
}

} // namespace

// The platform's records first, then the core's.
const pci_fixup_entry pci_fixup_table[] = {
    {0x1957, PCI_ANY_ID, pci_fixup_early, fsl_pcie_host_class_fix},
    {0x168c, PCI_ANY_ID, pci_fixup_early, tl_duz4900_v1_wmac_fixup},
    {0x1014, 0x00fc, pci_fixup_header, pci_cpc710_bars_hide},
    {0x1957, PCI_ANY_ID, pci_fixup_header, pcibios_fsl_host_hide},
    {0x1057, PCI_ANY_ID, pci_fixup_header, pcibios_fsl_host_hide},
    {PCI_ANY_ID, PCI_ANY_ID, pci_fixup_header, pcibios_device_resources_fix},
    {PCI_ANY_ID, PCI_ANY_ID, pci_fixup_early, quirk_mmio_always_on, 0x0600, 8},
    {0x9710, PCI_ANY_ID, pci_fixup_header, quirk_netmos, 0x0700, 8},
    {0x8086, 0x1572, pci_fixup_final, quirk_broken_intx_masking},
    {0x8086, 0x1574, pci_fixup_final, quirk_broken_intx_masking},
    {0x8086, 0x1580, pci_fixup_final, quirk_broken_intx_masking},
    {0x8086, 0x1581, pci_fixup_final, quirk_broken_intx_masking},
    {0x8086, 0x1583, pci_fixup_final, quirk_broken_intx_masking},
    {0x8086, 0x1584, pci_fixup_final, quirk_broken_intx_masking},
    {0x8086, 0x1585, pci_fixup_final, quirk_broken_intx_masking},
    {0x8086, 0x1586, pci_fixup_final, quirk_broken_intx_masking},
    {0x8086, 0x1587, pci_fixup_final, quirk_broken_intx_masking},
    {0x8086, 0x1588, pci_fixup_final, quirk_broken_intx_masking},
    {0x8086, 0x1589, pci_fixup_final, quirk_broken_intx_masking},
    {0x8086, 0x158a, pci_fixup_final, quirk_broken_intx_masking},
    {0x8086, 0x158b, pci_fixup_final, quirk_broken_intx_masking},
    {0x8086, 0x37d0, pci_fixup_final, quirk_broken_intx_masking},
    {0x8086, 0x37d1, pci_fixup_final, quirk_broken_intx_masking},
    {0x8086, 0x37d2, pci_fixup_final, quirk_broken_intx_masking},
    {0x10ec, 0x8169, pci_fixup_final, quirk_broken_intx_masking},
    {0x1b7c, 0x0004, pci_fixup_final, quirk_broken_intx_masking},
    {0x1814, 0x0601, pci_fixup_final, quirk_broken_intx_masking},
    {0x1425, 0x0030, pci_fixup_final, quirk_broken_intx_masking},
    {0x15b3, PCI_ANY_ID, pci_fixup_final, quirk_mellanox_intx},
    // Every USB host controller, whatever its maker.
    {PCI_ANY_ID, PCI_ANY_ID, pci_fixup_final, usb_handoff_fixup, 0x0c03, 8},
    {0, 0, 0, nullptr},
};

void pci_fixup_device(pci_fixup_pass pass, pci_dev *dev)
{
    if (pass > pci_fixup_suspend_late || (pass == pci_fixup_final && !pci_final_pass_enabled))
        return;
    for (const pci_fixup_entry *f = pci_fixup_table; f->hook; f++) {
        if (f->pass != pass)
            continue;
        // Read as the walk reaches the record: a hook may have changed them.
        if ((f->class_ == PCI_ANY_CLASS || f->class_ == dev->class_ >> f->class_shift) &&
            (f->vendor == PCI_ANY_ID || f->vendor == dev->vendor) &&
            (f->device == PCI_ANY_ID || f->device == dev->device)) {
            u64 t0 = ktime_get_ns();
            f->hook(dev);
            u64 took = (ktime_get_ns() - t0) >> 10;
            if (took > 10000)
                pci_info(dev, "%pS took %lld usecs\n", reinterpret_cast<void *>(f->hook), (long long)took);
        }
    }
}

int pci_final_quirks_init()
{
    if (pci_cache_line_words)
        pr_info("PCI: CLS %u bytes\n", pci_cache_line_words << 2);
    pci_final_pass_enabled = true;
    survey_candidate = 0;
    // The functions join the device model only at the late step: walk the
    // buses, in the order they were found.
    for (pci_bus *root = pci_find_next_bus(nullptr); root; root = pci_find_next_bus(root))
        pci_walk_bus(root, final_quirks_each, nullptr);
    if (!pci_cache_line_words) {
        pr_info("PCI: CLS %u bytes, default %u\n", survey_candidate << 2, pci_default_cache_line_words << 2);
        pci_cache_line_words = survey_candidate ? survey_candidate : pci_default_cache_line_words;
    }
    return 0;
}
fs_startup_call(pci_final_quirks_init);

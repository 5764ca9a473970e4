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
#include "pci.h"

#define PCI_CLASS_SERIAL_OTHER 0x0780
#define PCI_REVISION_ID 0x08
#define PCI_DEVICE_ID 0x02

constinit bool pci_final_pass_enabled = false;
constinit u8 pci_default_cache_line_words = 8;
constinit int isa_dma_bridge_buggy = 0;
constinit int pci_pci_problems = 0;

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


bool id_in(u16 id, const u16 *ids, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (ids[i] == id)
            return true;
    return false;
}
template <size_t N> bool id_in(u16 id, const u16 (&ids)[N]) { return id_in(id, ids, N); }
bool id_between(u16 id, u16 lo, u16 hi) { return id >= lo && id <= hi; }

// Marks and flags.

void quirk_no_d3(pci_dev *dev) { dev->quirk_flags |= QF_NO_D3; }
void quirk_no_flr(pci_dev *dev) { dev->quirk_flags |= QF_NO_FLR; }
void quirk_no_bus_reset(pci_dev *dev) { dev->quirk_flags |= QF_NO_BUS_RESET; }
void quirk_root_requester(pci_dev *dev) { dev->quirk_flags |= QF_ROOT_REQUESTER; }
void quirk_msi_mask_ok(pci_dev *dev) { dev->quirk_flags |= QF_MSI_MASK_OK; }
void quirk_transparent_bridge(pci_dev *dev) { dev->transparent = 1; }
void quirk_hotplug_bridge(pci_dev *dev) { dev->is_hotplug_bridge = 1; }
void quirk_parity_broken(pci_dev *dev) { dev->broken_parity_status = 1; }
void quirk_msi_off(pci_dev *dev) { dev->no_msi = 1; }
void quirk_mps_256(pci_dev *dev) { dev->mps_supported = 1; }

void quirk_rom_bar_overlap(pci_dev *dev)
{
    pci_info(dev, "working around ROM BAR overlap defect\n");
    dev->mark_rom_bar_overlap = 1;
}

void quirk_pxh_msi(pci_dev *dev)
{
    dev->no_msi = 1;
    pci_warn(dev, "PXH quirk detected; SHPC device MSI disabled\n");
}

// Root complexes that mishandle completions carrying Relaxed Ordering.
void quirk_relaxed_ordering_off(pci_dev *dev)
{
    if (dev->vendor == 0x8086 && !id_between(dev->device, 0x2f01, 0x2f0e) && !id_between(dev->device, 0x6f01, 0x6f0e))
        return;
    dev->quirk_flags |= QF_NO_RELAXED_ORDER;
    pci_info(dev, "Disable Relaxed Ordering Attributes to avoid PCIe Completion erratum\n");
}

void quirk_nvidia_no_bus_reset(pci_dev *dev)
{
    if ((dev->device & 0xffc0) == 0x2340)
        dev->quirk_flags |= QF_NO_BUS_RESET;
}

void quirk_no_pm_reset(pci_dev *dev)
{
    if (!pci_is_root_bus(dev->bus))
        dev->quirk_flags |= QF_NO_PM_RESET;
}

// A conventional bridge behind a PCIe-to-PCI bridge that is not one:
// requests from below carry the bridge's ID.
void quirk_bridge_dma_alias(pci_dev *dev)
{
    if (pci_is_root_bus(dev->bus) || (dev->header_type & 0x7f) != PCI_HEADER_TYPE_BRIDGE || dev->pcie_cap)
        return;
    pci_dev *up = dev->bus->self;
    if (up && up->pcie_cap && pci_pcie_type(up) != PCI_EXP_TYPE_PCI_BRIDGE)
        dev->quirk_flags |= QF_BRIDGE_DMA_ALIAS;
}

void quirk_cfg_size_160(pci_dev *dev) { dev->cfg_space_size = 0xa0; }
void quirk_cfg_size_1536(pci_dev *dev) { dev->cfg_space_size = 0x600; }

void quirk_retrain_clear_rl(pci_dev *dev)
{
    dev->mark_retrain_clear_rl = 1;
    pci_info(dev, "Enable PCIe Retrain Link quirk\n");
}

// Endpoints that claim a shorter L1 exit latency than they tolerate.
void quirk_l1_latency(pci_dev *dev)
{
    static constexpr u16 ids[] = {0x4f80, 0x4f81, 0x4f82, 0x4f83, 0x4f84, 0x4f85, 0x4f86, 0x4f87, 0x4f88,
                                  0x5690, 0x5691, 0x5692, 0x5693, 0x5694, 0x5695, 0x56a0, 0x56a1, 0x56a2,
                                  0x56a3, 0x56a4, 0x56a5, 0x56a6, 0x56b0, 0x56b1, 0x56c0, 0x56c1};
    if (!id_in(dev->device, ids))
        return;
    u32 l1 = (dev->devcap_cached >> 9) & 7;
    if (l1 < 7) {
        dev->devcap_cached |= 7u << 9;
        pci_info(dev, "ASPM: overriding L1 acceptable latency from %#x to 0x7\n", l1);
    }
}

void quirk_freescale_root_msi(pci_dev *dev)
{
    if (dev->pcie_cap && pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT)
        dev->no_msi = 1;
}

void quirk_amd_msi_defect(pci_dev *dev)
{
    pci_info(dev, "avoiding MSI to work around a hardware defect\n");
    dev->no_msi = 1;
}

// Thunderbolt ports whose hot-plug MSI does not work.
void quirk_thunderbolt_msi(pci_dev *dev)
{
    if (!dev->is_hotplug_bridge || (dev->device == 0x1547 && dev->revision > 1))
        return;
    dev->no_msi = 1;
}

// Class codes.

// The message names the old and the new class code.
#define class_override(dev, cls, msg)                 \
    do {                                             \
        u32 old_class = (dev)->class_;               \
        (dev)->class_ = (cls);                       \
        pci_info(dev, msg, old_class, (u32)(cls));   \
    } while (0)

void quirk_ti_dsp_class(pci_dev *dev) { class_override(dev, 0x040000, "PCI class overridden (%#08x -> %#08x)\n"); }
void quirk_tw686x_class(pci_dev *dev) { class_override(dev, 0x048001, "TW686x PCI class overridden (%#08x -> %#08x)\n"); }
void quirk_relay_class(pci_dev *dev) { dev->class_ |= 0x088000; }
void quirk_eisa_bridge_class(pci_dev *dev) { dev->class_ = 0x060200; }

void quirk_dwc3_class(pci_dev *dev)
{
    if (dev->vendor == 0x16c3 && !id_in(dev->device, {0xabcd, 0xabce, 0xabcf}))
        return;
    if (dev->class_ != 0x0c03fe)
        class_override(dev, 0x0c03fe, "PCI class overridden (%#08x -> %#08x) so dwc3 driver can claim this instead of xhci\n");
}

void quirk_ncr810_class(pci_dev *dev)
{
    if (!dev->class_)
        class_override(dev, 0x010000, "NCR 53c810 rev 1 PCI class overridden (%#08x -> %#08x)\n");
}

// IDE controllers whose native-mode bits lie: back to legacy mode.
void ide_legacy_mode(pci_dev *dev)
{
    u8 prog = 0;
    (void)pci_read_config_byte(dev, PCI_CLASS_PROG, &prog);
    (void)pci_write_config_byte(dev, PCI_CLASS_PROG, (u8)(prog & ~5));
    dev->class_ &= ~5u;
}

void quirk_svwks_csb5_ide(pci_dev *dev)
{
    if (dev->class_ & 5)
        ide_legacy_mode(dev);
}

void quirk_ide_samemode(pci_dev *dev)
{
    if (((dev->class_ & 1) != 0) != ((dev->class_ & 4) != 0)) {
        pci_info(dev, "IDE mode mismatch; forcing legacy mode\n");
        ide_legacy_mode(dev);
    }
}

// BARs that decode more (or other) than they report.

void bar_unset(pci_dev *dev, int n, resource_size_t size)
{
    resource_node *r = &dev->resource[n];
    r->start = 0;
    r->end = size - 1;
    r->flags |= IORESOURCE_UNSET;
}

void quirk_s3_64m(pci_dev *dev)
{
    resource_node *r = &dev->resource[0];
    if ((r->start & 0x3ffffff) || r->end != r->start + 0x3ffffff)
        bar_unset(dev, 0, 0x4000000);
}

void quirk_citrine(pci_dev *dev) { bar_unset(dev, 1, 0x1000000); }

void quirk_nfp6000_bar(pci_dev *dev)
{
    if (dev->resource[0].start & 0x8)
        bar_unset(dev, 0, 0x10);
}

void quirk_extend_bar_to_page(pci_dev *dev)
{
    for (int i = 0; i < 6; i++) {
        resource_node *r = &dev->resource[i];
        if ((r->flags & IORESOURCE_MEM) && r->end - r->start + 1 < 0x1000) {
            bar_unset(dev, i, 0x1000);
            pci_info(dev, "expanded BAR %d to page size: %pR\n", i, r);
        }
    }
}

void quirk_plx_pci9050(pci_dev *dev)
{
    if (dev->revision >= 2)
        return;
    for (int n = 0; n < 2; n++) {
        resource_node *r = &dev->resource[n];
        if (r->start && r->end - r->start + 1 == 0x80 && (r->start & 0x80)) {
            pci_info(dev, "Re-allocating PLX PCI 9050 BAR %u to length 256 to avoid bit 7 bug\n", n);
            bar_unset(dev, n, 0x100);
        }
    }
}

// The size of BARs 2 and 4 sits in configuration bytes as an exponent.
void quirk_intel_ntb(pci_dev *dev)
{
    for (int i = 0; i < 2; i++) {
        u8 b;
        if (pci_read_config_byte(dev, 0xd0 + i, &b))
            return;
        resource_node *r = &dev->resource[2 + 2 * i];
        r->end = b < 32 ? r->start + ((resource_size_t)1 << b) - 1 : r->start - 1;
    }
}

// System-wide erratum marks.

void quirk_isa_dma_hangs(pci_dev *dev)
{
    if (!isa_dma_bridge_buggy) {
        isa_dma_bridge_buggy = 1;
        pci_info(dev, "Activating ISA DMA hang workarounds\n");
    }
}

void pcipci_mark(pci_dev *dev, int bits, int test, const char *msg)
{
    if (!(pci_pci_problems & test))
        pci_info(dev, "%s", msg);
    pci_pci_problems |= bits;
}

void quirk_pcipci_fail(pci_dev *dev) { pcipci_mark(dev, PCIPCI_FAIL, PCIPCI_FAIL, "Disabling direct PCI/PCI transfers\n"); }
void quirk_triton(pci_dev *dev) { pcipci_mark(dev, PCIPCI_TRITON, PCIPCI_TRITON, "Limiting direct PCI/PCI transfers\n"); }
void quirk_natoma(pci_dev *dev) { pcipci_mark(dev, PCIPCI_NATOMA, PCIPCI_NATOMA, "Limiting direct PCI/PCI transfers\n"); }
void quirk_viaetbf(pci_dev *dev) { pcipci_mark(dev, PCIPCI_VIAETBF, PCIPCI_VIAETBF, "Limiting direct PCI/PCI transfers\n"); }
void quirk_vsfx(pci_dev *dev) { pcipci_mark(dev, PCIPCI_VSFX, PCIPCI_VSFX, "Limiting direct PCI/PCI transfers\n"); }
void quirk_alimagik(pci_dev *dev)
{
    pcipci_mark(dev, PCIPCI_ALIMAGIK | PCIPCI_TRITON, PCIPCI_ALIMAGIK, "Limiting direct PCI/PCI transfers\n");
}

void quirk_amd_8151_agp(pci_dev *dev)
{
    u8 rev = 0;
    (void)pci_read_config_byte(dev, PCI_REVISION_ID, &rev);
    if (rev == 0x13) {
        pci_info(dev, "Chipset erratum: Disabling direct PCI/AGP transfers\n");
        pci_pci_problems |= PCIAGP_FAIL;
    }
}

void quirk_amd_8131_mmrbc(pci_dev *dev)
{
    if (dev->subordinate && dev->revision <= 0x12) {
        pci_info(dev, "AMD8131 rev %x detected; disabling PCI-X MMRBC\n", dev->revision);
        dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MMRBC;
    }
}

// Chipset registers firmware left wrong.

void quirk_mediagx_master(pci_dev *dev)
{
    u8 reg = 0;
    (void)pci_read_config_byte(dev, 0x41, &reg);
    if (reg & 2) {
        reg = (u8)(reg & ~2);
        pci_info(dev, "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x%02x)\n", reg);
        (void)pci_write_config_byte(dev, 0x41, reg);
    }
}

void quirk_sis_96x_smbus(pci_dev *dev)
{
    u8 val = 0;
    (void)pci_read_config_byte(dev, 0x77, &val);
    if (val & 0x10) {
        pci_info(dev, "Enabling SiS 96x SMBus\n");
        (void)pci_write_config_byte(dev, 0x77, (u8)(val & ~0x10));
    }
}

// The LPC bridge shows its real ID only with bit 6 of 0x40 set.
void quirk_sis_503(pci_dev *dev)
{
    u8 reg = 0;
    u16 devid = 0;
    (void)pci_read_config_byte(dev, 0x40, &reg);
    (void)pci_write_config_byte(dev, 0x40, (u8)(reg | 0x40));
    (void)pci_read_config_word(dev, PCI_DEVICE_ID, &devid);
    if ((devid & 0xfff0) != 0x0960 && devid != 0x0018) {
        (void)pci_write_config_byte(dev, 0x40, reg);
        return;
    }
    dev->device = devid;
    quirk_sis_96x_smbus(dev);
}

void quirk_nvidia_ck804_pcie_aer(pci_dev *dev)
{
    u8 b;
    if (!pci_read_config_byte(dev, 0xf41, &b) && !(b & 0x20)) {
        (void)pci_write_config_byte(dev, 0xf41, (u8)(b | 0x20));
        pci_info(dev, "Linking AER extended capability\n");
    }
}

void quirk_unhide_mch_dev6(pci_dev *dev)
{
    u8 reg;
    if (!pci_read_config_byte(dev, 0xf4, &reg) && !(reg & 0x02)) {
        pci_info(dev, "Enabling MCH 'Overflow' Device\n");
        (void)pci_write_config_byte(dev, 0xf4, (u8)(reg | 0x02));
    }
}

void quirk_cardbus_legacy(pci_dev *dev) { (void)pci_write_config_dword(dev, 0x44, 0); }

void quirk_amd_ordering(pci_dev *dev)
{
    u32 pcic = 0;
    (void)pci_read_config_dword(dev, 0x4c, &pcic);
    if ((pcic & 6) != 6) {
        pcic |= 6;
        pci_warn(dev, "BIOS failed to enable PCI standards compliance; fixing this error\n");
        (void)pci_write_config_dword(dev, 0x4c, pcic);
        (void)pci_read_config_dword(dev, 0x84, &pcic);
        pcic |= 1u << 23;
        (void)pci_write_config_dword(dev, 0x84, pcic);
    }
}

void quirk_p64h2_1k_io(pci_dev *dev)
{
    u16 en1k = 0;
    (void)pci_read_config_word(dev, 0x40, &en1k);
    if (en1k & 0x200) {
        pci_info(dev, "Enable I/O Space to 1KB granularity\n");
        dev->io_window_1k = 1;
    }
}

void quirk_disable_pxb(pci_dev *dev)
{
    if (dev->revision != 0x04)
        return;
    u16 config = 0;
    (void)pci_read_config_word(dev, 0x40, &config);
    if (config & (1 << 6)) {
        config = (u16)(config & ~(1 << 6));
        (void)pci_write_config_word(dev, 0x40, config);
        pci_info(dev, "C0 revision 450NX. Disabling PCI restreaming\n");
    }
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
    // Vital Product Data.
    {0x8086, PCI_ANY_ID, pci_fixup_early, quirk_f0_vpd_link, 0x0200, 8},
    {0x14e4, 0x1639, pci_fixup_final, quirk_brcm_570x_limit_vpd},
    {0x14e4, 0x163a, pci_fixup_final, quirk_brcm_570x_limit_vpd},
    {0x14e4, 0x164a, pci_fixup_final, quirk_brcm_570x_limit_vpd},
    {0x14e4, 0x164c, pci_fixup_final, quirk_brcm_570x_limit_vpd},
    {0x14e4, 0x16aa, pci_fixup_final, quirk_brcm_570x_limit_vpd},
    {0x14e4, 0x16ac, pci_fixup_final, quirk_brcm_570x_limit_vpd},
    {0x1000, 0x002f, pci_fixup_final, quirk_blacklist_vpd},
    {0x1000, 0x005b, pci_fixup_final, quirk_blacklist_vpd},
    {0x1000, 0x005d, pci_fixup_final, quirk_blacklist_vpd},
    {0x1000, 0x005f, pci_fixup_final, quirk_blacklist_vpd},
    {0x1000, 0x0060, pci_fixup_final, quirk_blacklist_vpd},
    {0x1000, 0x0071, pci_fixup_final, quirk_blacklist_vpd},
    {0x1000, 0x0073, pci_fixup_final, quirk_blacklist_vpd},
    {0x1000, 0x0078, pci_fixup_final, quirk_blacklist_vpd},
    {0x1000, 0x0079, pci_fixup_final, quirk_blacklist_vpd},
    {0x1000, 0x007c, pci_fixup_final, quirk_blacklist_vpd},
    {0x1000, 0x0413, pci_fixup_final, quirk_blacklist_vpd},
    {0x1969, PCI_ANY_ID, pci_fixup_final, quirk_blacklist_vpd},
    {0x1c36, 0x0031, pci_fixup_final, quirk_blacklist_vpd, 0x0604, 8},
    {0x1425, PCI_ANY_ID, pci_fixup_final, quirk_chelsio_extend_vpd},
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
    {0x1106, PCI_ANY_ID, pci_fixup_early, quirk_no_d3, 0x0101, 8},
    {0x10b9, PCI_ANY_ID, pci_fixup_early, quirk_no_d3, 0x0101, 8},
    {0x1002, PCI_ANY_ID, pci_fixup_early, quirk_no_d3, 0x0101, 8},
    {0x1166, PCI_ANY_ID, pci_fixup_early, quirk_no_d3, 0x0101, 8},
    {0x8086, 0x1502, pci_fixup_early, quirk_no_flr},
    {0x8086, 0x1503, pci_fixup_early, quirk_no_flr},
    {0x1022, 0x1487, pci_fixup_early, quirk_no_flr},
    {0x1022, 0x148c, pci_fixup_early, quirk_no_flr},
    {0x1022, 0x149c, pci_fixup_early, quirk_no_flr},
    {0x1022, 0x7901, pci_fixup_early, quirk_no_flr},
    {0x8086, 0x1533, pci_fixup_early, quirk_rom_bar_overlap},
    {0x8086, 0x1536, pci_fixup_early, quirk_rom_bar_overlap},
    {0x8086, 0x1537, pci_fixup_early, quirk_rom_bar_overlap},
    {0x8086, 0x1538, pci_fixup_early, quirk_rom_bar_overlap},
    {0x1b21, 0x0612, pci_fixup_early, quirk_mps_256},
    {0x1924, 0x0703, pci_fixup_early, quirk_mps_256},
    {0x1924, 0x0710, pci_fixup_early, quirk_mps_256},
    {0x1924, 0x6703, pci_fixup_early, quirk_mps_256},
    {0x8086, 0x0320, pci_fixup_early, quirk_pxh_msi},
    {0x8086, 0x0321, pci_fixup_early, quirk_pxh_msi},
    {0x8086, 0x0329, pci_fixup_early, quirk_pxh_msi},
    {0x8086, 0x032a, pci_fixup_early, quirk_pxh_msi},
    {0x8086, 0x032c, pci_fixup_early, quirk_pxh_msi},
    {0x1022, 0x1a00, pci_fixup_early, quirk_relaxed_ordering_off, 0x0000, 8},
    {0x1022, 0x1a01, pci_fixup_early, quirk_relaxed_ordering_off, 0x0000, 8},
    {0x1022, 0x1a02, pci_fixup_early, quirk_relaxed_ordering_off, 0x0000, 8},
    {0x8086, PCI_ANY_ID, pci_fixup_early, quirk_relaxed_ordering_off, 0x0000, 8},
    {0x1179, 0x0605, pci_fixup_header, quirk_transparent_bridge},
    {0x8086, 0x124b, pci_fixup_header, quirk_transparent_bridge},
    {0x3388, 0x0020, pci_fixup_header, quirk_hotplug_bridge},
    {0x104c, 0xb005, pci_fixup_header, quirk_no_bus_reset},
    {0x177d, 0xa100, pci_fixup_header, quirk_no_bus_reset},
    {0x168c, 0x0030, pci_fixup_header, quirk_no_bus_reset},
    {0x168c, 0x0032, pci_fixup_header, quirk_no_bus_reset},
    {0x168c, 0x0033, pci_fixup_header, quirk_no_bus_reset},
    {0x168c, 0x0034, pci_fixup_header, quirk_no_bus_reset},
    {0x168c, 0x003c, pci_fixup_header, quirk_no_bus_reset},
    {0x168c, 0x003e, pci_fixup_header, quirk_no_bus_reset},
    {0x10de, PCI_ANY_ID, pci_fixup_header, quirk_nvidia_no_bus_reset},
    {0x15b3, 0xcb84, pci_fixup_header, quirk_no_pm_reset},
    {0x15b3, 0xcf6c, pci_fixup_header, quirk_no_pm_reset},
    {0x15b3, 0xcf70, pci_fixup_header, quirk_no_pm_reset},
    {0x15b3, 0xcf80, pci_fixup_header, quirk_no_pm_reset},
    {0x1002, PCI_ANY_ID, pci_fixup_header, quirk_no_pm_reset, 0x0300, 8},
    {0x8086, 0x244e, pci_fixup_header, quirk_bridge_dma_alias},
    {0x1283, 0x8892, pci_fixup_header, quirk_bridge_dma_alias},
    {0x1283, 0x8893, pci_fixup_header, quirk_bridge_dma_alias},
    {0x10e3, 0x8113, pci_fixup_header, quirk_bridge_dma_alias},
    {0x1b21, 0x1080, pci_fixup_header, quirk_bridge_dma_alias},
    {0x14e4, 0x9000, pci_fixup_header, quirk_root_requester},
    {0x14e4, 0x9084, pci_fixup_header, quirk_root_requester},
    {0x1014, 0x028c, pci_fixup_header, quirk_cfg_size_160},
    {0x19ee, 0x4000, pci_fixup_header, quirk_cfg_size_1536},
    {0x19ee, 0x5000, pci_fixup_header, quirk_cfg_size_1536},
    {0x19ee, 0x6000, pci_fixup_header, quirk_cfg_size_1536},
    {0x19ee, 0x6003, pci_fixup_header, quirk_cfg_size_1536},
    {0x12d8, 0xe110, pci_fixup_header, quirk_retrain_clear_rl},
    {0x12d8, 0xe111, pci_fixup_header, quirk_retrain_clear_rl},
    {0x12d8, 0xe130, pci_fixup_header, quirk_retrain_clear_rl},
    {0x8086, PCI_ANY_ID, pci_fixup_header, quirk_l1_latency},
    {0x15b3, 0x5a44, pci_fixup_final, quirk_parity_broken},
    {0x15b3, 0x5a46, pci_fixup_final, quirk_parity_broken},
    {0x19e5, 0x1610, pci_fixup_final, quirk_msi_off, 0x0604, 8},
    {0x8086, 0x3590, pci_fixup_final, quirk_msi_off},
    {0x8086, 0x3592, pci_fixup_final, quirk_msi_off},
    {0x8086, 0x359e, pci_fixup_final, quirk_msi_off},
    {0x1957, PCI_ANY_ID, pci_fixup_final, quirk_freescale_root_msi},
    {0x1002, 0x4386, pci_fixup_final, quirk_amd_msi_defect},
    {0x1002, 0x4387, pci_fixup_final, quirk_amd_msi_defect},
    {0x1002, 0x4388, pci_fixup_final, quirk_amd_msi_defect},
    {0x1002, 0x4389, pci_fixup_final, quirk_amd_msi_defect},
    {0x1002, 0x438a, pci_fixup_final, quirk_amd_msi_defect},
    {0x1002, 0x438b, pci_fixup_final, quirk_amd_msi_defect},
    {0x8086, 0x1513, pci_fixup_final, quirk_thunderbolt_msi},
    {0x8086, 0x151a, pci_fixup_final, quirk_thunderbolt_msi},
    {0x8086, 0x151b, pci_fixup_final, quirk_thunderbolt_msi},
    {0x8086, 0x1547, pci_fixup_final, quirk_thunderbolt_msi},
    {0x8086, 0x1549, pci_fixup_final, quirk_thunderbolt_msi},
    {0x10de, 0x0ab8, pci_fixup_final, quirk_msi_mask_ok},
    {0x104c, 0xb800, pci_fixup_early, quirk_ti_dsp_class, 0x0000, 8},
    {0x1797, 0x6864, pci_fixup_early, quirk_tw686x_class, 0x0000, 8},
    {0x1797, 0x6865, pci_fixup_early, quirk_tw686x_class, 0x0000, 8},
    {0x1797, 0x6868, pci_fixup_early, quirk_tw686x_class, 0x0000, 8},
    {0x1797, 0x6869, pci_fixup_early, quirk_tw686x_class, 0x0000, 8},
    {0x1ac1, 0x089a, pci_fixup_header, quirk_relay_class, 0x0000, 8},
    {0x8086, 0x0482, pci_fixup_header, quirk_eisa_bridge_class},
    {0x1022, 0x163a, pci_fixup_header, quirk_dwc3_class},
    {0x1022, 0x7912, pci_fixup_header, quirk_dwc3_class},
    {0x16c3, PCI_ANY_ID, pci_fixup_header, quirk_dwc3_class, 0x0c0330, 0},
    {0x1000, 0x0001, pci_fixup_header, quirk_ncr810_class},
    {0x1166, 0x0212, pci_fixup_early, quirk_svwks_csb5_ide},
    {0x8086, 0x248a, pci_fixup_early, quirk_ide_samemode},
    {0x5333, 0x8880, pci_fixup_header, quirk_s3_64m},
    {0x5333, 0x88f0, pci_fixup_header, quirk_s3_64m},
    {0x5544, 0x0001, pci_fixup_header, quirk_citrine},
    {0x102f, 0x0105, pci_fixup_header, quirk_nfp6000_bar},
    {0x1014, 0x034a, pci_fixup_header, quirk_extend_bar_to_page},
    {0x10b5, 0x9050, pci_fixup_header, quirk_plx_pci9050},
    {0x1402, 0x2000, pci_fixup_header, quirk_plx_pci9050},
    {0x1402, 0x2600, pci_fixup_header, quirk_plx_pci9050},
    {0x8086, 0x0e08, pci_fixup_header, quirk_intel_ntb},
    {0x8086, 0x0e0d, pci_fixup_header, quirk_intel_ntb},
    {0x1033, 0x0001, pci_fixup_final, quirk_isa_dma_hangs},
    {0x1033, 0x002d, pci_fixup_final, quirk_isa_dma_hangs},
    {0x1033, 0x003b, pci_fixup_final, quirk_isa_dma_hangs},
    {0x10b9, 0x1533, pci_fixup_final, quirk_isa_dma_hangs},
    {0x8086, 0x7000, pci_fixup_final, quirk_isa_dma_hangs},
    {0x1106, 0x0586, pci_fixup_final, quirk_isa_dma_hangs},
    {0x1106, 0x0596, pci_fixup_final, quirk_isa_dma_hangs},
    {0x1039, 0x0496, pci_fixup_final, quirk_pcipci_fail},
    {0x1039, 0x5597, pci_fixup_final, quirk_pcipci_fail},
    {0x8086, 0x122d, pci_fixup_final, quirk_triton},
    {0x8086, 0x1250, pci_fixup_final, quirk_triton},
    {0x8086, 0x7030, pci_fixup_final, quirk_triton},
    {0x8086, 0x7100, pci_fixup_final, quirk_triton},
    {0x8086, 0x1237, pci_fixup_final, quirk_natoma},
    {0x8086, 0x7180, pci_fixup_final, quirk_natoma},
    {0x8086, 0x7181, pci_fixup_final, quirk_natoma},
    {0x8086, 0x7190, pci_fixup_final, quirk_natoma},
    {0x8086, 0x7191, pci_fixup_final, quirk_natoma},
    {0x8086, 0x7192, pci_fixup_final, quirk_natoma},
    {0x1106, 0x0597, pci_fixup_final, quirk_viaetbf},
    {0x1106, 0x0576, pci_fixup_final, quirk_vsfx},
    {0x10b9, 0x1647, pci_fixup_final, quirk_alimagik},
    {0x10b9, 0x1651, pci_fixup_final, quirk_alimagik},
    {0x1022, 0x7454, pci_fixup_final, quirk_amd_8151_agp},
    {0x1022, 0x7450, pci_fixup_final, quirk_amd_8131_mmrbc},
    {0x1078, 0x0001, pci_fixup_final, quirk_mediagx_master},
    {0x1078, 0x0001, pci_fixup_resume, quirk_mediagx_master},
    {0x1039, 0x0008, pci_fixup_header, quirk_sis_503},
    {0x1039, 0x0008, pci_fixup_resume_early, quirk_sis_503},
    {0x1039, 0x0018, pci_fixup_header, quirk_sis_96x_smbus},
    {0x1039, 0x0961, pci_fixup_header, quirk_sis_96x_smbus},
    {0x1039, 0x0962, pci_fixup_header, quirk_sis_96x_smbus},
    {0x1039, 0x0963, pci_fixup_header, quirk_sis_96x_smbus},
    {0x1039, 0x0018, pci_fixup_resume_early, quirk_sis_96x_smbus},
    {0x1039, 0x0961, pci_fixup_resume_early, quirk_sis_96x_smbus},
    {0x1039, 0x0962, pci_fixup_resume_early, quirk_sis_96x_smbus},
    {0x1039, 0x0963, pci_fixup_resume_early, quirk_sis_96x_smbus},
    {0x10de, 0x005d, pci_fixup_final, quirk_nvidia_ck804_pcie_aer},
    {0x10de, 0x005d, pci_fixup_resume_early, quirk_nvidia_ck804_pcie_aer},
    {0x8086, 0x2570, pci_fixup_early, quirk_unhide_mch_dev6},
    {0x8086, 0x2578, pci_fixup_early, quirk_unhide_mch_dev6},
    {PCI_ANY_ID, PCI_ANY_ID, pci_fixup_final, quirk_cardbus_legacy, 0x0607, 8},
    {PCI_ANY_ID, PCI_ANY_ID, pci_fixup_resume_early, quirk_cardbus_legacy, 0x0607, 8},
    {0x1022, 0x700c, pci_fixup_final, quirk_amd_ordering},
    {0x1022, 0x700c, pci_fixup_resume_early, quirk_amd_ordering},
    {0x8086, 0x1460, pci_fixup_header, quirk_p64h2_1k_io},
    {0x8086, 0x84cb, pci_fixup_final, quirk_disable_pxb},
    {0x8086, 0x84cb, pci_fixup_resume_early, quirk_disable_pxb},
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

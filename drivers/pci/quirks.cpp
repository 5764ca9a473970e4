// Fix-ups by vendor, device and class, run at the passes of a function's
// life, and the start-up step that opens the final pass and settles the
// system's cache-line size.
#include <morvu/pci.h>
#include <morvu/usb_pci_quirks.h>
#include <morvu/printk.h>
#include <morvu/init.h>
#include <morvu/timekeeping.h>
#include <morvu/delay.h>
#include <morvu/ioport.h>
#include <morvu/ioremap.h>
#include <morvu/device.h>
#include <morvu/slab.h>
#include <asm/pci-bridge.h>
#include <asm/io.h>
#include "pci.h"

// Works around defects of PCI functions by matching them against one table of hooks at set passes.
// pci_fixup_device walks an index built at compile time, which yields the records of a pass for
// the device's vendor and for any vendor in table order, and calls each hook whose class and
// device match too. Hooks set marks on the pci_dev, correct its resources or rewrite chipset
// registers; some share system-wide state through the globals below. The final pass does nothing
// until pci_final_quirks_init enables it and walks the buses, which also settles the cache-line
// size.
#define PCI_CLASS_SERIAL_OTHER 0x0780
#define PCI_REVISION_ID 0x08
#define PCI_DEVICE_ID 0x02
#define PCI_COMMAND_FAST_BACK 0x200
#define PCI_CLASS_DEVICE 0x0a
#define PCI_CAP_ID_MSI 0x05

// While this is false, pci_fixup_device returns at once for the final pass. pci_final_quirks_init
// sets it just before its walk, and nothing here clears it again.
constinit bool pci_final_pass_enabled = false;
// Counted in 32-bit words, as in the configuration register: 8 words are 32 bytes. Used when
// devices disagree or when none reports a size.
constinit u8 pci_default_cache_line_words = 8;
constinit int isa_dma_bridge_buggy = 0;
// A set of PCIPCI_* and PCIAGP_* bits for the whole system. The hooks here only add bits, so one
// affected chipset is enough.
constinit int pci_pci_problems = 0;
// -1 means that no matching south bridge has been seen, and quirk_via_vlink then leaves every
// device alone.
constinit int via_vlink_slot_lo = -1;
// The upper bound holds as it stands for all bridges but one: the 0x0686 case of
// quirk_via_vlink_slots narrows both bounds to a single slot.
constinit int via_vlink_slot_hi = 18;
// Set by asus_hides_smbus_hostbridge and read by the LPC hooks. Both run in the header pass, so
// the host bridge has to be handled before the LPC bridge for the flag to have an effect.
constinit bool smbus_hidden = false;
// Carries the register mapping from the suspend hook to the two resume hooks. It is null outside
// that stretch, and each of the three steps tests it.
constinit void *ich6_rcba_map = nullptr;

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
        // The low byte of this subsystem ID would read as 9 parallel and 9 serial ports below, so
        // the board is left out before the counts are taken.
        if (dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299)
            return;
        [[fallthrough]];
    case 0x9735:
    case 0x9745:
    case 0x9845:
    case 0x9855: {
        // The port counts sit in the low byte of the subsystem ID, one in each half: 0x0012 means
        // 1 parallel and 2 serial ports.
        unsigned parallel = (dev->subsystem_device & 0xf0) >> 4, serial = dev->subsystem_device & 0xf;
        // A card with serial ports alone keeps its class, so that a serial driver can still match
        // it.
        if (!parallel)
            return;
        pci_info(dev, "Netmos %04x (%u parallel, %u serial); changing class SERIAL to OTHER (use parport_serial)\n",
                 dev->device, parallel, serial);
        // Only the base class and subclass change; the programming interface byte is kept.
        // 0x070002 becomes 0x078002.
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
    // The devices on this list are marked without touching the hardware. The two IDs tested after
    // the loop depend on the firmware version, which has to be read from the device.
    for (u16 id : broken) {
        if (dev->device == id) {
            dev->mark_intx_mask_broken = 1;
            return;
        }
    }
    if (dev->device != 0x1013 && dev->device != 0x1015)
        return;
    // The version is read through BAR 0, so memory decoding must be on. Every path after this one
    // ends in pci_disable_device, which keeps the enable balanced; a new early return would break
    // that.
    if (pci_enable_device_mem(dev)) {
        pci_warn(dev, "Can't enable device memory\n");
        return;
    }
    void *seg = pci_iomap(dev, 0, 8);
    if (!seg) {
        pci_warn(dev, "Can't map ConnectX-4 initialization segment\n");
    } else {
        u32 rev = ioread32be(seg), sub = ioread32be(static_cast<u8 *>(seg) + 4);
        // The first big-endian dword holds the minor version in its upper half and the major in
        // its lower half. 0x000e000c is version 12.14, which passes, since only a minor below 14
        // or above 99 is marked.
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
// Takes the length from the array, so that callers cannot pass a wrong one. It also accepts a
// braced list, as quirk_dwc3_class uses it.
template <size_t N> bool id_in(u16 id, const u16 (&ids)[N]) { return id_in(id, ids, N); }
// Both ends belong to the range.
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
// This is the payload code of the PCI Express capability, not a byte count: 128 << 1 = 256 bytes.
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
    // One table record passes every device of vendor 0x8086 with a zero class, so the affected ID
    // ranges are picked out here. The records of the other vendor name exact devices and skip this
    // test.
    if (dev->vendor == 0x8086 && !id_between(dev->device, 0x2f01, 0x2f0e) && !id_between(dev->device, 0x6f01, 0x6f0e))
        return;
    dev->quirk_flags |= QF_NO_RELAXED_ORDER;
    pci_info(dev, "Disable Relaxed Ordering Attributes to avoid PCIe Completion erratum\n");
}

void quirk_nvidia_no_bus_reset(pci_dev *dev)
{
    // The mask drops the low six bits, so device IDs 0x2340 to 0x237f match and others of the
    // vendor do not.
    if ((dev->device & 0xffc0) == 0x2340)
        dev->quirk_flags |= QF_NO_BUS_RESET;
}

void quirk_no_pm_reset(pci_dev *dev)
{
    // A function directly on a root bus keeps its power-management reset; only those below a
    // bridge are flagged.
    if (!pci_is_root_bus(dev->bus))
        dev->quirk_flags |= QF_NO_PM_RESET;
}

// A conventional bridge behind a PCIe-to-PCI bridge that is not one:
// requests from below carry the bridge's ID.
void quirk_bridge_dma_alias(pci_dev *dev)
{
    // Bit 7 of the header type is the multifunction flag and is masked off before the comparison.
    // A bridge with a PCI Express capability of its own is not a conventional one and is left
    // alone.
    if (pci_is_root_bus(dev->bus) || (dev->header_type & 0x7f) != PCI_HEADER_TYPE_BRIDGE || dev->pcie_cap)
        return;
    pci_dev *up = dev->bus->self;
    // The flag is for the odd case only: the parent is a PCI Express device but does not call
    // itself a PCI Express to PCI bridge.
    if (up && up->pcie_cap && pci_pcie_type(up) != PCI_EXP_TYPE_PCI_BRIDGE)
        dev->quirk_flags |= QF_BRIDGE_DMA_ALIAS;
}

// 160 bytes, less than the 256 of a conventional function.
void quirk_cfg_size_160(pci_dev *dev) { dev->cfg_space_size = 0xa0; }
// 1536 bytes, less than the 4096 of a PCI Express function.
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
    // Bits 9 to 11 of the Device Capabilities hold the acceptable L1 latency, where 7 stands for
    // no limit. The register is read-only, so only the cached copy is raised; code that reads the
    // register itself still sees the old value.
    u32 l1 = (dev->devcap_cached >> 9) & 7;
    if (l1 < 7) {
        dev->devcap_cached |= 7u << 9;
        pci_info(dev, "ASPM: overriding L1 acceptable latency from %#x to 0x7\n", l1);
    }
}

void quirk_freescale_root_msi(pci_dev *dev)
{
    // The table record takes every device of the vendor; only root ports lose MSI here, endpoints
    // keep it.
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
    // Ports that are not hot-plug bridges keep MSI, and so does device 0x1547 from revision 2 on.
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
// The bits are added to the class, not put in its place. The table record requires the upper 16
// bits to be 0, so the result is 0x0880 followed by the programming interface the device reported.
void quirk_relay_class(pci_dev *dev) { dev->class_ |= 0x088000; }
void quirk_eisa_bridge_class(pci_dev *dev) { dev->class_ = 0x060200; }

void quirk_dwc3_class(pci_dev *dev)
{
    // For vendor 0x16c3 the table record passes any device with class 0x0c0330, so the three
    // affected IDs are checked here. The records of the other vendor name the device exactly and
    // need no list.
    if (dev->vendor == 0x16c3 && !id_in(dev->device, {0xabcd, 0xabce, 0xabcf}))
        return;
    // A device that already has the class is left alone, which also keeps the message from
    // appearing without a change.
    if (dev->class_ != 0x0c03fe)
        class_override(dev, 0x0c03fe, "PCI class overridden (%#08x -> %#08x) so dwc3 driver can claim this instead of xhci\n");
}

void quirk_ncr810_class(pci_dev *dev)
{
    // Only a chip that reports no class at all is given one; a class that is present stays.
    if (!dev->class_)
        class_override(dev, 0x010000, "NCR 53c810 rev 1 PCI class overridden (%#08x -> %#08x)\n");
}

// IDE controllers whose native-mode bits lie: back to legacy mode.
void ide_legacy_mode(pci_dev *dev)
{
    // Bits 0 and 2 of the programming interface put the two channels into native mode. They are
    // cleared in the device and in class_, so that the copy used for matching agrees with the
    // register: 0x8f becomes 0x8a in both.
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
    // The two channels disagree when just one of the bits is set. 0x01018f has both and stays;
    // 0x01018b has bit 0 alone and becomes 0x01018a.
    if (((dev->class_ & 1) != 0) != ((dev->class_ & 4) != 0)) {
        pci_info(dev, "IDE mode mismatch; forcing legacy mode\n");
        ide_legacy_mode(dev);
    }
}

// SATA controllers left in IDE mode.
void quirk_amd_ide_mode(pci_dev *dev)
{
    u8 subclass = 0;
    (void)pci_read_config_byte(dev, PCI_CLASS_DEVICE, &subclass);
    // The subclass comes from the device and not from class_. The hook also runs early on resume,
    // when class_ already says AHCI from the first run but the register may be back in IDE mode.
    if (subclass != 0x01)
        return;
    // Bit 0 of register 0x40 is set around the two class writes and the saved byte is put back
    // afterwards, so the order of these four writes matters.
    u8 saved = 0;
    (void)pci_read_config_byte(dev, 0x40, &saved);
    (void)pci_write_config_byte(dev, 0x40, (u8)(saved | 1));
    (void)pci_write_config_byte(dev, PCI_CLASS_PROG, 0x01);
    (void)pci_write_config_byte(dev, PCI_CLASS_DEVICE, 0x06);
    (void)pci_write_config_byte(dev, 0x40, saved);
    // Brings the cached class in line with the register. Table records that match by class, and
    // drivers, go by this field and not by the hardware.
    dev->class_ = 0x010601;
    pci_info(dev, "set SATA to AHCI mode\n");
}

// Both SATA and PATA functions shown, each in the mode its ID implies.
void quirk_jmicron_ata(pci_dev *dev)
{
    // The mode is programmed through function 0 only. Another function with a listed ID also gets
    // here and must not repeat it.
    if (PCI_FUNC(dev->devfn))
        return;
    u32 conf1 = 0, conf5 = 0;
    (void)pci_read_config_dword(dev, 0x40, &conf1);
    (void)pci_read_config_dword(dev, 0x80, &conf5);
    // The mode bits of both registers are cleared first and each case then adds its own, so the
    // result does not depend on what firmware left there.
    conf1 &= ~0x00cff302u;
    conf5 &= ~(1u << 24);
    switch (dev->device) {
    case 0x2360:
    case 0x2362:
    case 0x2364:
        conf1 |= 0x0002a100;
        break;
    case 0x2365:
    case 0x2366:
        // These two IDs need one bit in the second register on top of the settings of the group
        // below, hence the fall-through.
        conf5 |= 1u << 24;
        [[fallthrough]];
    case 0x2361:
    case 0x2363:
    case 0x2369:
        conf1 |= 0x00c2a1b3;
        break;
    case 0x2368:
        conf1 |= 0x00c00000;
        break;
    default:
        break;
    }
    (void)pci_write_config_dword(dev, 0x40, conf1);
    (void)pci_write_config_dword(dev, 0x80, conf5);
    // The mode just written can change what function 0 reports, so the header type and class read
    // earlier may be stale and are fetched again. Bit 7 of the header type is the multifunction
    // flag and the other seven are the layout; the low byte of the class dword is the revision,
    // which the shift drops.
    u8 hdr = 0;
    u32 class_rev = 0;
    (void)pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr);
    (void)pci_read_config_dword(dev, PCI_CLASS_REVISION_REG, &class_rev);
    dev->multifunction = (hdr & 0x80) != 0;
    dev->header_type = hdr & 0x7f;
    dev->class_ = class_rev >> 8;
}

// A root port whose PCI Express capability is not on the list: it sits
// at 0x50, behind the MSI capability that ends the list.
void quirk_hidden_pcie_cap(pci_dev *dev)
{
    // Nothing to do when the capability is known or can be reached through the list.
    if (dev->pcie_cap || pci_find_capability(dev, PCI_CAP_ID_EXP))
        return;
    int msi = pci_find_capability(dev, PCI_CAP_ID_MSI);
    u8 next = 0xff;
    u16 id = 0;
    // The MSI capability has to be present and the last on the list, that is, its next pointer has
    // to be 0. In any other layout the bytes at 0x50 are not assumed to be a capability.
    if (!msi || pci_read_config_byte(dev, msi + PCI_CAP_LIST_NEXT, &next) || next)
        return;
    // The word holds the capability ID in its low byte and the next pointer in its high byte.
    // Comparing all 16 bits therefore asks for ID 0x10 and an end of list at once.
    if (pci_read_config_word(dev, 0x50, &id) || id != 0x0010)
        return;
    u16 flags = 0, devcap = 0;
    (void)pci_read_config_word(dev, 0x52, &flags);
    (void)pci_read_config_word(dev, 0x54, &devcap);
    // From here on the capability is entered as an ordinary scan would have done it: offset,
    // flags, payload code and the larger configuration space.
    dev->pcie_cap = 0x50;
    dev->pcie_flags = flags;
    // The low three bits are the code of the largest payload, 128 << code bytes: a code of 2 means
    // 512.
    dev->mps_supported = devcap & 7;
    dev->cfg_space_size = PCI_CFG_SPACE_EXP_SIZE;
    u32 ext = 0;
    // All ones, or a failed read, at the first extended offset means that the space beyond 256
    // bytes does not answer, so the size goes back to the conventional one.
    if (pci_read_config_dword(dev, PCI_CFG_SPACE_SIZE, &ext) || ext == 0xffffffff)
        dev->cfg_space_size = PCI_CFG_SPACE_SIZE;
    // A save buffer that already exists is kept; a second one for the same capability would leave
    // two entries on the list.
    if (pci_saved_cap_find(dev, PCI_CAP_ID_EXP))
        return;
    // Offsets, from the start of the capability, of the seven control registers that are kept over
    // a power-state change.
    static constexpr int regs[7] = {0x08, 0x10, 0x18, 0x1c, 0x28, 0x30, 0x38};
    auto *c = static_cast<pci_saved_cap *>(kzalloc(sizeof(pci_saved_cap) + sizeof(u16) * 8, GFP_KERNEL));
    // Without memory the capability stays usable, but there is no saved copy of its control
    // registers.
    if (!c)
        return;
    c->cap_nr = PCI_CAP_ID_EXP;
    c->size = 7 * sizeof(u16);
    auto *words = reinterpret_cast<u16 *>(c->data);
    // The buffer is filled with the present values at once, so that a restore before the first
    // save does not write the zeros from kzalloc into the control registers.
    for (int i = 0; i < 7; i++)
        (void)pci_read_config_word(dev, 0x50 + regs[i], &words[i]);
    // The buffer now belongs to the device's list and is not freed here.
    list_add(&c->link, &dev->saved_caps);
}

// BARs that decode more (or other) than they report.

void bar_unset(pci_dev *dev, int n, resource_size_t size)
{
    // The range keeps its length but loses its address: a size of 0x1000 gives 0 to 0xfff.
    // IORESOURCE_UNSET marks the start as meaningless, so that it is not taken for an assignment
    // at address 0.
    resource_node *r = &dev->resource[n];
    r->start = 0;
    r->end = size - 1;
    r->flags |= IORESOURCE_UNSET;
}

void quirk_s3_64m(pci_dev *dev)
{
    resource_node *r = &dev->resource[0];
    // Left alone only when the range is exactly 64 MiB long and starts on a 64 MiB boundary. A
    // reported length of 32 MiB, or a start of 0xe2000000, is replaced.
    if ((r->start & 0x3ffffff) || r->end != r->start + 0x3ffffff)
        bar_unset(dev, 0, 0x4000000);
}

// No condition here: whatever BAR 1 reports, it becomes an unassigned range of 16 MiB.
void quirk_citrine(pci_dev *dev) { bar_unset(dev, 1, 0x1000000); }

void quirk_nfp6000_bar(pci_dev *dev)
{
    // Bit 3 set means that the range does not start on a 16-byte boundary. Asking for 16 bytes
    // gets it one, because a BAR is aligned to its own size.
    if (dev->resource[0].start & 0x8)
        bar_unset(dev, 0, 0x10);
}

void quirk_extend_bar_to_page(pci_dev *dev)
{
    for (int i = 0; i < 6; i++) {
        resource_node *r = &dev->resource[i];
        // Only memory BARs shorter than 4 KiB are widened; I/O BARs stay as they are. The length
        // is end - start + 1, since 'end' is the last byte of the range.
        if ((r->flags & IORESOURCE_MEM) && r->end - r->start + 1 < 0x1000) {
            bar_unset(dev, i, 0x1000);
            // Printed after bar_unset, so %pR shows the widened, unassigned range and not the one
            // the device reported.
            pci_info(dev, "expanded BAR %d to page size: %pR\n", i, r);
        }
    }
}

void quirk_plx_pci9050(pci_dev *dev)
{
    if (dev->revision >= 2)
        return;
    // Only BARs 0 and 1 are looked at, and only when they are 128 bytes long at an address with
    // bit 7 set: 0xfebff080 qualifies, 0xfebff000 does not. A length of 256 forces 256-byte
    // alignment, which keeps bit 7 clear.
    for (int n = 0; n < 2; n++) {
        resource_node *r = &dev->resource[n];
        // A start of 0 means that the BAR has no address yet, and it is passed over.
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
        // A failed read gives up on both BARs that remain, because 'b' would hold no value.
        if (pci_read_config_byte(dev, 0xd0 + i, &b))
            return;
        // The first byte, at 0xd0, belongs to BAR 2 and the second, at 0xd1, to BAR 4.
        resource_node *r = &dev->resource[2 + 2 * i];
        // An exponent of 20 gives 1 MiB, so the end is start + 0xfffff. From 32 on the end is set
        // to start - 1, which is a range of length 0.
        r->end = b < 32 ? r->start + ((resource_size_t)1 << b) - 1 : r->start - 1;
    }
}

// System-wide erratum marks.

void quirk_isa_dma_hangs(pci_dev *dev)
{
    // Several bridges can match; the first sets the flag and prints, the others find it set.
    if (!isa_dma_bridge_buggy) {
        isa_dma_bridge_buggy = 1;
        pci_info(dev, "Activating ISA DMA hang workarounds\n");
    }
}

// 'test' decides whether the message is still due and 'bits' is what gets recorded. They are
// separate because quirk_alimagik records two marks but asks about one. The bits are added even
// when nothing is printed.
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
    // Only the first mark is tested, so the message still appears when some other chipset has
    // already set PCIPCI_TRITON.
    pcipci_mark(dev, PCIPCI_ALIMAGIK | PCIPCI_TRITON, PCIPCI_ALIMAGIK, "Limiting direct PCI/PCI transfers\n");
}

void quirk_amd_8151_agp(pci_dev *dev)
{
    // Starts at 0, which is not the affected revision, so a read that stores nothing changes
    // nothing.
    u8 rev = 0;
    (void)pci_read_config_byte(dev, PCI_REVISION_ID, &rev);
    if (rev == 0x13) {
        pci_info(dev, "Chipset erratum: Disabling direct PCI/AGP transfers\n");
        pci_pci_problems |= PCIAGP_FAIL;
    }
}

void quirk_amd_8131_mmrbc(pci_dev *dev)
{
    // The restriction goes on the secondary bus, because it concerns the devices below the bridge.
    // A bridge without a secondary bus has nothing to mark.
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
    // The register is written only when bit 1 is set, so the run on resume is silent unless the
    // bit has come back.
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
    // Bit 4 hides the controller. Once it is clear another call does nothing, which matters
    // because quirk_sis_503 calls this hook directly and the table can run it again for the same
    // device.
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
    // Accepted are 0x0960 to 0x096f and 0x0018. For anything else the register is put back and the
    // device keeps the ID it was found with.
    if ((devid & 0xfff0) != 0x0960 && devid != 0x0018) {
        (void)pci_write_config_byte(dev, 0x40, reg);
        return;
    }
    // pci_fixup_device compares the device ID afresh for each record, so the records after this
    // one already see the real ID, in the same pass too.
    dev->device = devid;
    quirk_sis_96x_smbus(dev);
}

void quirk_nvidia_ck804_pcie_aer(pci_dev *dev)
{
    u8 b;
    // The offset 0xf41 lies in the extended configuration space. If that cannot be read, the
    // short-circuit keeps 'b', which then has no value, from being used.
    if (!pci_read_config_byte(dev, 0xf41, &b) && !(b & 0x20)) {
        (void)pci_write_config_byte(dev, 0xf41, (u8)(b | 0x20));
        pci_info(dev, "Linking AER extended capability\n");
    }
}

void quirk_unhide_mch_dev6(pci_dev *dev)
{
    u8 reg;
    // The read comes first in the condition: when it fails, 'reg' has no value and neither the
    // test nor the write is reached.
    if (!pci_read_config_byte(dev, 0xf4, &reg) && !(reg & 0x02)) {
        pci_info(dev, "Enabling MCH 'Overflow' Device\n");
        (void)pci_write_config_byte(dev, 0xf4, (u8)(reg | 0x02));
    }
}

// 0x44 is the legacy-mode base address of a CardBus bridge. The table runs this for every bridge
// of that class in the final pass and again early on resume.
void quirk_cardbus_legacy(pci_dev *dev) { (void)pci_write_config_dword(dev, 0x44, 0); }

void quirk_amd_ordering(pci_dev *dev)
{
    u32 pcic = 0;
    (void)pci_read_config_dword(dev, 0x4c, &pcic);
    // Both bits have to be set; one alone is still corrected. Register 0x84 is adjusted only
    // together with 0x4c, so a board whose firmware got 0x4c right keeps its 0x84 as well.
    if ((pcic & 6) != 6) {
        pcic |= 6;
        pci_warn(dev, "BIOS failed to enable PCI standards compliance; fixing this error\n");
        (void)pci_write_config_dword(dev, 0x4c, pcic);
        (void)pci_read_config_dword(dev, 0x84, &pcic);
        // 'pcic' has been reused: it now holds register 0x84 and no longer the value of 0x4c.
        pcic |= 1u << 23;
        (void)pci_write_config_dword(dev, 0x84, pcic);
    }
}

void quirk_p64h2_1k_io(pci_dev *dev)
{
    u16 en1k = 0;
    (void)pci_read_config_word(dev, 0x40, &en1k);
    // Firmware made the choice; the hook only records it and does not write the register.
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
    // Nothing is written or printed when bit 6 is already clear, so the run on resume acts only if
    // the setting was lost.
    if (config & (1 << 6)) {
        config = (u16)(config & ~(1 << 6));
        (void)pci_write_config_word(dev, 0x40, config);
        pci_info(dev, "C0 revision 450NX. Disabling PCI restreaming\n");
    }
}

// Power-state behaviour.

void quirk_pme_not_in_d0(pci_dev *dev)
{
    pci_info(dev, "PME# does not work under D0, disabling it\n");
    // The mask has one bit for each power state. Only the D0 bit goes, so the device can still
    // signal from the sleeping states it supports: 0x19 becomes 0x18.
    dev->pme_state_mask = (u8)(dev->pme_state_mask & ~(1u << PCI_D0));
}

void quirk_pme_unreliable(pci_dev *dev)
{
    pci_info(dev, "PME# is unreliable, disabling it\n");
    // An empty mask: no power state is left from which the device is believed to signal.
    dev->pme_state_mask = 0;
}

void quirk_d3hot_slow(pci_dev *dev)
{
    // This minimum is system-wide, so a single affected device lengthens it for all. It is only
    // ever raised: a value above 120 that is already in force stays.
    if (pm_d3hot_min_wait_ms < 120)
        pm_d3hot_min_wait_ms = 120;
    // This part concerns only the device itself.
    dev->mark_no_d1_d2 = 1;
}

void quirk_d3hot_no_delay(pci_dev *dev) { dev->d3hot_wait_ms = 0; }

void quirk_d3hot_delay_20(pci_dev *dev)
{
    // The record for vendor 0x1002 is meant for one board, known by its subsystem IDs; the same
    // chip on other boards is left alone. Records of other vendors pass this test.
    if (dev->vendor == 0x1002 && (dev->subsystem_vendor != 0x106b || dev->subsystem_device != 0x00e2))
        return;
    // A longer wait, set elsewhere, must not be shortened.
    if (dev->d3hot_wait_ms >= 20)
        return;
    dev->d3hot_wait_ms = 20;
    pci_info(dev, "extending delay after power-on from D3hot to %d msec\n", 20);
}

// The functions of these controllers must power on in order. Devices
// here never suspend asynchronously (no system sleep): only the report.
void quirk_jmicron_async_suspend(pci_dev *dev)
{
    if (!dev->multifunction)
        return;
    pci_info(dev, "async suspend disabled to avoid multi-function power-on ordering issue\n");
}

// A BAR the device decodes at a fixed size whatever it reports.
void pci_fixed_io_bar(pci_dev *dev, int n, resource_size_t size, const char *name)
{
    // The BAR registers start at 0x10 and are four bytes apart, so BAR 2 is at 0x18.
    int reg = PCI_BASE_ADDRESS_0 + 4 * n;
    u32 bar = 0;
    (void)pci_read_config_dword(dev, reg, &bar);
    // A register of 0 holds no address to fix, and the resource is left as it is.
    if (!bar)
        return;
    resource_node *r = &dev->resource[n];
    r->name = pci_name(dev);
    // The low two bits of the register say what kind of BAR it is and are kept in the flags.
    // IORESOURCE_PCI_FIXED marks the range as one that is not to be moved, since the device
    // decodes it at the address it already has.
    r->flags = (bar & 3) | IORESOURCE_IO | IORESOURCE_PCI_FIXED | IORESOURCE_SIZEALIGN;
    // The size must be a power of two for the mask to work. A register value of 0x6101 and a size
    // of 0x100 give 0x6100 to 0x61ff.
    pci_bus_region region = {bar & ~(u64)(size - 1), (bar & ~(u64)(size - 1)) + size - 1};
    pcibios_bus_to_resource(dev->bus, r, &region);
    pci_info(dev, "[Firmware Bug]: %s quirk: reg 0x%x: %pR\n", name, reg, r);
}

void quirk_cs5536_vsa(pci_dev *dev)
{
    static const char name[] = "CS5536 ISA bridge";
    // A length of 8 for BAR 0 is the sign of a correct header. With any other length none of the
    // three BARs is believed, and all get their fixed sizes.
    if (pci_resource_len(dev, 0) != 8) {
        pci_fixed_io_bar(dev, 0, 8, name);
        pci_fixed_io_bar(dev, 1, 0x100, name);
        pci_fixed_io_bar(dev, 2, 0x40, name);
        pci_info(dev, "%s bug detected (incorrect header); workaround applied\n", name);
    }
}

// Legacy decodes of south bridges.

// Left filled in but unclaimed when its window refuses it.
void pci_io_region_claim(pci_dev *dev, int reg, resource_size_t size, int n, const char *name)
{
    // Starts at 0 so that a read that stores nothing ends at the test for an empty base below.
    u16 word = 0;
    (void)pci_read_config_word(dev, reg, &word);
    // The bits below the size are dropped, which removes the flag in bit 0: 0x4001 with a size of
    // 0x80 gives 0x4000 to 0x407f. 'size' has to be a power of two.
    u64 base = word & ~(u64)(size - 1);
    // A base of 0 means that the decode was not set up.
    if (!base)
        return;
    // The callers use slots 7 to 9, which lie past the six BARs, so these ranges do not overwrite
    // anything the device reports itself. Two calls for one device must not share a slot.
    resource_node *r = &dev->resource[n];
    r->name = pci_name(dev);
    r->flags = IORESOURCE_IO;
    pci_bus_region region = {base, base + size - 1};
    pcibios_bus_to_resource(dev->bus, r, &region);
    resource_node *parent = pci_find_parent_resource(dev, r);
    if (parent && !resource_request_or_conflict(parent, r))
        pci_info(dev, "quirk: %pR claimed by %s\n", r, name);
}

// The largest power of two up to 'size' wholly inside 'mask'.
u32 decode_size(u32 size, u32 mask)
{
    // Each round asks whether half the size is a bit of the mask. With size 16 and mask 7, 8 is
    // not in it, so the size drops to 8; 4 is, so 8 is the result. The test for size > 1 ends the
    // loop when the mask is 0.
    while (size > 1 && ((size >> 1) & mask) != (size >> 1))
        size >>= 1;
    return size;
}

void pci_pio_decode_log(pci_dev *dev, const char *name, int reg, u32 enable)
{
    u32 v = 0;
    (void)pci_read_config_dword(dev, reg, &v);
    // All the bits of 'enable' have to be set; the records that pass 3u << 21 need both 21 and 22.
    if ((v & enable) != enable)
        return;
    // Bits 16 to 19 are the address mask and the low 16 bits are the base. A mask of 3 gives a
    // size of 4, and a base of 0x02e9 is rounded down to 0x02e8, so the message says 02e8-02eb.
    u32 size = decode_size(16, (v >> 16) & 0xf);
    u32 base = (v & 0xffff) & ~(size - 1);
    pci_info(dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

void pci_mmio_decode_log(pci_dev *dev, const char *name, int reg)
{
    u32 v = 0;
    (void)pci_read_config_dword(dev, reg, &v);
    // Bit 7 enables the range. The function reports only: it makes no resource and claims nothing.
    if (!(v & 0x80))
        return;
    // The six mask bits stand for address bits 16 to 21. With all six set, the size goes from
    // 0x800000 to 0x400000 and stops there, because 0x200000 is in the mask.
    u32 size = decode_size(0x800000, (v & 0x3f) << 16);
    u32 base = v & 0xffff0000 & ~(size - 1);
    pci_info(dev, "%s MMIO at %04x-%04x\n", name, base, base + size - 1);
}

void quirk_ali7101_acpi(pci_dev *dev)
{
    pci_io_region_claim(dev, 0xe0, 0x40, 7, "ali7101 ACPI");
    pci_io_region_claim(dev, 0xe2, 0x20, 8, "ali7101 SMB");
}

void quirk_ich4_lpc_acpi(pci_dev *dev)
{
    u8 en = 0;
    (void)pci_read_config_byte(dev, 0x44, &en);
    // Each base address counts only if the enable bit in its own control byte is set.
    if (en & 0x10)
        pci_io_region_claim(dev, 0x40, 128, 7, "ICH4 ACPI/GPIO/TCO");
    // Cleared again so that a second read that stores nothing does not reuse the answer of the
    // first.
    en = 0;
    (void)pci_read_config_byte(dev, 0x5c, &en);
    if (en & 0x10)
        pci_io_region_claim(dev, 0x58, 64, 8, "ICH4 GPIO");
}

// Same scheme as quirk_ich4_lpc_acpi, with other control registers and a different enable bit for
// the first range. The hooks quirk_ich6_lpc and quirk_ich7_lpc both begin with it, and it fills
// slots 7 and 8.
void ich6_lpc_acpi_gpio(pci_dev *dev)
{
    u8 en = 0;
    (void)pci_read_config_byte(dev, 0x44, &en);
    if (en & 0x80)
        pci_io_region_claim(dev, 0x40, 128, 7, "ICH6 ACPI/GPIO/TCO");
    en = 0;
    (void)pci_read_config_byte(dev, 0x4c, &en);
    if (en & 0x10)
        pci_io_region_claim(dev, 0x48, 64, 8, "ICH6 GPIO");
}

void ich6_lpc_generic_decode(pci_dev *dev, int reg, const char *name, u32 mask)
{
    u32 v = 0;
    (void)pci_read_config_dword(dev, reg, &v);
    if (!(v & 1))
        return;
    // The mask gives both the base and the length. With 0xff80, a value of 0x0a01 means base
    // 0x0a00 and an end 0x7f further, at 0x0a7f. Bit 0 is the enable bit and falls away with the
    // mask. The range is only reported.
    u32 base = v & mask;
    pci_info(dev, "%s PIO at %04x-%04x\n", name, base, base + (~mask & 0xffff));
}

void quirk_ich6_lpc(pci_dev *dev)
{
    ich6_lpc_acpi_gpio(dev);
    ich6_lpc_generic_decode(dev, 0x84, "LPC Generic IO decode 1", 0xff80);
    ich6_lpc_generic_decode(dev, 0x88, "LPC Generic IO decode 2", 0xfff0);
}

void quirk_ich7_lpc(pci_dev *dev)
{
    static const char *const names[] = {"ICH7 LPC Generic IO decode 1", "ICH7 LPC Generic IO decode 2",
                                        "ICH7 LPC Generic IO decode 3", "ICH7 LPC Generic IO decode 4"};
    ich6_lpc_acpi_gpio(dev);
    // The four decode registers follow each other at 0x84, 0x88, 0x8c and 0x90. Each has its own
    // enable bit, so an unused one is skipped and the others are still reported.
    for (int i = 0; i < 4; i++) {
        u32 v = 0;
        (void)pci_read_config_dword(dev, 0x84 + 4 * i, &v);
        if (!(v & 1))
            continue;
        // Bits 18 to 23 are the address mask, and the lowest two address bits are never compared,
        // hence the | 3. A value of 0x000c0681 is reported as port 0680 with mask 000f.
        pci_info(dev, "%s PIO at %04x (mask %04x)\n", names[i], v & 0xfffc, ((v >> 16) & 0xfc) | 3);
    }
}

void quirk_vt8235_acpi(pci_dev *dev)
{
    pci_io_region_claim(dev, 0x88, 128, 7, "vt8235 PM");
    pci_io_region_claim(dev, 0xd0, 16, 8, "vt8235 SMB");
}

void quirk_vt82c586_acpi(pci_dev *dev)
{
    // Revisions with bit 4 clear are passed over: their word at 0x48 is not taken for a base
    // address.
    if (dev->revision & 0x10)
        pci_io_region_claim(dev, 0x48, 256, 7, "vt82c586 ACPI");
}

void quirk_vt82c686_acpi(pci_dev *dev)
{
    // This fills slot 7, and only under the revision test of that hook. The two ranges below take
    // slots 8 and 9 in any case.
    quirk_vt82c586_acpi(dev);
    pci_io_region_claim(dev, 0x70, 128, 8, "vt82c686 HW-mon");
    pci_io_region_claim(dev, 0x90, 16, 9, "vt82c686 SMB");
}

void quirk_piix4_acpi(pci_dev *dev)
{
    pci_io_region_claim(dev, 0x40, 64, 7, "PIIX4 ACPI");
    pci_io_region_claim(dev, 0x90, 16, 8, "PIIX4 SMB");
    u32 res_a = 0;
    (void)pci_read_config_dword(dev, 0x5c, &res_a);
    pci_pio_decode_log(dev, "PIIX4 devres B", 0x60, 3u << 21);
    pci_pio_decode_log(dev, "PIIX4 devres C", 0x64, 3u << 21);
    if (res_a & (1u << 29)) {
        pci_pio_decode_log(dev, "PIIX4 devres E", 0x68, 1u << 20);
        pci_mmio_decode_log(dev, "PIIX4 devres F", 0x6c);
    }
    if (res_a & (1u << 30)) {
        pci_pio_decode_log(dev, "PIIX4 devres G", 0x70, 1u << 20);
        pci_mmio_decode_log(dev, "PIIX4 devres H", 0x74);
    }
    pci_pio_decode_log(dev, "PIIX4 devres I", 0x78, 1u << 20);
    pci_pio_decode_log(dev, "PIIX4 devres J", 0x7c, 1u << 20);
}

// The ports stay with the display; someone else holding them is fine.
void quirk_ati_exploding_mce(pci_dev *dev)
{
    pci_info(dev, "ATI Northbridge, reserving I/O ports 0x3b0 to 0x3bb\n");
    (void)__request_region(&ioport_resource, 0x3b0, 0x0c, "RadeonIGP", 0);
    (void)__request_region(&ioport_resource, 0x3d3, 0x01, "RadeonIGP", 0);
}

// Chipset registers, continued.

void quirk_via_acpi_irq(pci_dev *dev)
{
    u8 irq = 0;
    (void)pci_read_config_byte(dev, 0x42, &irq);
    // The low four bits are the interrupt number. 0 means none, and 2 is the cascade of the legacy
    // interrupt controllers, so neither is taken over.
    irq &= 0xf;
    if (irq && irq != 2)
        dev->irq = irq;
}

void quirk_passive_release(pci_dev *)
{
    // The hook is matched on the host bridge, but the register to fix is in another device, which
    // is why the parameter has no name. Passing 'd' back in continues the search after it, so each
    // such device is visited.
    for (pci_dev *d = pci_get_device(0x8086, 0x7000, nullptr); d; d = pci_get_device(0x8086, 0x7000, d)) {
        u8 dlc = 0;
        (void)pci_read_config_byte(d, 0x82, &dlc);
        // Written only where the bit is missing, so a repeat on resume leaves a correct device
        // alone.
        if (!(dlc & 2)) {
            pci_info(d, "PIIX3: Enabling Passive Release\n");
            (void)pci_write_config_byte(d, 0x82, (u8)(dlc | 2));
        }
    }
}

// The bridge shows its real ID only once 0xfc is written.
void quirk_via_bridge_id(pci_dev *dev)
{
    u16 id = 0;
    (void)pci_write_config_byte(dev, 0xfc, 0);
    (void)pci_read_config_word(dev, PCI_DEVICE_ID, &id);
    // Later table records and later passes compare against this ID and no longer against the one
    // the scan found.
    dev->device = id;
}

bool rev_between(pci_dev *d, u8 lo, u8 hi) { return d->revision >= lo && d->revision <= hi; }

void quirk_via_vt8237_bypass(pci_dev *dev)
{
    pci_dev *sb = pci_get_device(0x1106, 0x0686, nullptr);
    bool affected;
    // The second kind of south bridge is looked for only when the first is absent. If the first is
    // present with an unaffected revision, the matter ends there.
    if (sb) {
        affected = rev_between(sb, 0x40, 0x42);
    } else {
        sb = pci_get_device(0x1106, 0x8231, nullptr);
        affected = sb && rev_between(sb, 0x10, 0x12);
    }
    // The reference is given up only after the revision has been read; 'affected' carries the
    // answer from here on.
    pci_dev_put(sb);
    if (!affected)
        return;
    // Bit 5 is cleared and bit 4 is set, the others stay: 0x2c becomes 0x1c.
    u8 b = 0;
    (void)pci_read_config_byte(dev, 0x76, &b);
    (void)pci_write_config_byte(dev, 0x76, (u8)((b & ~0x20) | 0x10));
    pci_info(dev, "Applying VIA southbridge workaround\n");
}

void quirk_via_cx700_pci_parking_caching(pci_dev *dev)
{
    // The settings are changed only on systems with two of these devices; one alone is not enough.
    pci_dev *first = pci_get_device(0x1106, 0x3104, nullptr);
    if (!first)
        return;
    pci_dev *second = pci_get_device(0x1106, 0x3104, first);
    if (!second)
        return;
    // Only the second reference is dropped here. The first device was handed back to
    // pci_get_device as the starting point of the second search, and the code counts on that call
    // to give up its reference.
    pci_dev_put(second);
    u8 b = 0;
    (void)pci_read_config_byte(dev, 0x76, &b);
    if (b & 0x40) {
        (void)pci_write_config_byte(dev, 0x76, (u8)(b & ~0x40));
        pci_info(dev, "Disabling VIA CX700 PCI parking\n");
    }
    b = 0;
    (void)pci_read_config_byte(dev, 0x72, &b);
    // Any nonzero value means that caching is on. The three registers are written as a group; if
    // this one is 0 already, the other two are left alone as well.
    if (b) {
        (void)pci_write_config_byte(dev, 0x72, 0);
        (void)pci_write_config_byte(dev, 0x75, 1);
        (void)pci_write_config_byte(dev, 0x77, 0);
        pci_info(dev, "Disabling VIA CX700 PCI caching\n");
    }
}

void quirk_tigerpoint_fast_back_to_back(pci_dev *dev)
{
    pci_warn(dev, "TI XIO2000a quirk detected; secondary bus fast back-to-back transfers disabled\n");
    // Without a secondary bus there is no list to walk.
    if (!dev->subordinate)
        return;
    pci_dev *d;
    // Reaches the devices directly on the secondary bus, not those behind further bridges.
    list_for_each_entry(d, &dev->subordinate->devices, bus_list) {
        u16 cmd = 0;
        (void)pci_read_config_word(d, PCI_COMMAND, &cmd);
        // Devices that do not have the bit set get no write.
        if (cmd & PCI_COMMAND_FAST_BACK)
            (void)pci_write_config_word(d, PCI_COMMAND, (u16)(cmd & ~PCI_COMMAND_FAST_BACK));
    }
}

// Firmware may hide the audio function of a display controller.
void quirk_nvidia_hda(pci_dev *dev)
{
    if (dev->device < 0x0ca0)
        return;
    u32 v = 0;
    (void)pci_read_config_dword(dev, 0x488, &v);
    // Bit 25 set means that the audio function is already visible; the header type read by the
    // scan is then right as well.
    if (v & (1u << 25))
        return;
    pci_info(dev, "Enabling HDA controller\n");
    (void)pci_write_config_dword(dev, 0x488, v | (1u << 25));
    // With the audio function shown, function 0 may now call itself multifunction. A scan looks at
    // the functions after 0 only if that flag is set, so it is read again here.
    u8 hdr = 0;
    (void)pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr);
    dev->multifunction = (hdr & 0x80) != 0;
}

// Read completion coalescing breaks 256-byte payloads.
void quirk_intel_mc_errata(pci_dev *dev)
{
    static constexpr u16 ids[] = {0x25c0, 0x25d0, 0x25d4, 0x25d8, 0x25e2, 0x25e3, 0x25e4, 0x25e5, 0x25e6,
                                  0x25e7, 0x25f7, 0x25f8, 0x25f9, 0x25fa, 0x65c0, 0x65e2, 0x65e3, 0x65e4,
                                  0x65e5, 0x65e6, 0x65e7, 0x65f7, 0x65f8, 0x65f9, 0x65fa};
    static_assert(sizeof(ids) / sizeof(ids[0]) == 25);
    // Many functions of one chipset match; this keeps it to a single message for the system.
    static bool reported;
    if (!id_in(dev->device, ids))
        return;
    // Under these two payload policies the register is not touched, and coalescing stays as
    // firmware set it.
    if (pcie_bus_config == PCIE_BUS_TUNE_OFF || pcie_bus_config == PCIE_BUS_DEFAULT)
        return;
    u16 rcc;
    if (pci_read_config_word(dev, 0x48, &rcc)) {
        pci_err(dev, "Error attempting to read the read completion coalescing register\n");
        return;
    }
    // Only bit 10 is cleared. Either error leaves the hook before the message that says coalescing
    // is disabled.
    if (pci_write_config_word(dev, 0x48, (u16)(rcc & ~(1 << 10)))) {
        pci_err(dev, "Error attempting to write the read completion coalescing register\n");
        return;
    }
    if (!reported) {
        reported = true;
        pr_info("Read completion coalescing disabled due to hardware erratum relating to 256B MPS\n");
    }
}

void quirk_brcm_5719_limit_mrrs(pci_dev *dev)
{
    u32 rev = 0;
    (void)pci_read_config_dword(dev, 0xf4, &rev);
    // Applies to one chip revision, and only lowers the limit: a read request size of 2048 or less
    // is kept.
    if (rev == 0x05719000 && pcie_get_readrq(dev) > 2048)
        (void)pcie_set_readrq(dev, 2048);
}

void quirk_tigerpoint_bm_sts(pci_dev *dev)
{
    // Without a legacy I/O window there is no port to reach.
    if (!isa_io_base)
        return;
    u32 pmbase = 0;
    (void)pci_read_config_dword(dev, 0x40, &pmbase);
    // Drops the flag in bit 0 and the other low bits, leaving a base on a 128-byte boundary:
    // 0x0401 becomes 0x0400.
    pmbase &= 0xff80;
    auto *port = reinterpret_cast<volatile void *>(isa_io_base + pmbase);
    u16 pm1a = ioread16(port);
    // Bit 4 of this status register is cleared by writing a 1 to it. The write carries that bit
    // alone, because writing back the value just read would clear every other pending status bit
    // too.
    if (pm1a & 0x10) {
        pci_info(dev, "[Firmware Bug]: TigerPoint LPC.BM_STS cleared\n");
        iowrite16(0x10, port);
    }
}

void quirk_via_ac97_unhide(pci_dev *dev)
{
    // The same bridge is used on many boards; only those of this subsystem vendor are touched.
    if (dev->subsystem_vendor != 0x1043)
        return;
    u8 val = 0;
    (void)pci_read_config_byte(dev, 0x50, &val);
    // With both bits clear nothing is hidden, and no message is due.
    if (!(val & 0xc0))
        return;
    (void)pci_write_config_byte(dev, 0x50, (u8)(val & ~0xc0));
    (void)pci_read_config_byte(dev, 0x50, &val);
    // The register is read back because the write may not have held; the message says which way it
    // went.
    if (val & 0xc0)
        pci_info(dev, "Onboard AC97/MC97 devices continue to play 'hide and seek'! 0x%x\n", val);
    else
        pci_info(dev, "Enabled onboard AC97/MC97 devices\n");
}

// Boards whose firmware hides the SMBus function of the ICH.

struct smbus_board {
    // Vendor part of the board's subsystem ID, and the device ID of the host bridge the board
    // uses.
    u16 ss_vendor, bridge;
    // Rows with fewer than four boards are filled up with zeros by the initialisation, and the
    // lookup passes over a zero. A real ID of 0 could therefore not be listed.
    u16 ss_devices[4];
};

constexpr smbus_board smbus_boards[] = {
    {0x1043, 0x1a30, {0x1626, 0x8025, 0x8070, 0x8088}},
    {0x1043, 0x2530, {0x8030}},
    {0x1043, 0x254c, {0x80c9}},
    {0x1043, 0x255d, {0x8070}},
    {0x1043, 0x2560, {0x8093, 0x80b1, 0x80b2}},
    {0x1043, 0x2570, {0x80f2}},
    {0x1043, 0x2590, {0x1882, 0x1977}},
    {0x1043, 0x3340, {0x184b, 0x186a}},
    {0x1043, 0x3580, {0x1751, 0x1821, 0x1897}},
    {0x103c, 0x3340, {0x088c, 0x0890}},
    {0x103c, 0x2570, {0x006a, 0x12bc, 0x12bd}},
    {0x103c, 0x2578, {0x12bf}},
    {0x144d, 0x3340, {0xc00c}},
    {0x0e11, 0x3340, {0x0058}},
    {0x0e11, 0x7123, {0xb16c}},
    {0x0e11, 0x24c2, {0x00b8, 0x00b9, 0x00ba}},
    {0x0e11, 0x1132, {0x001a}},
};
static_assert(sizeof(smbus_boards) / sizeof(smbus_boards[0]) == 17);

void asus_hides_smbus_hostbridge(pci_dev *dev)
{
    // The host bridge carries the subsystem IDs of the board. A row counts only if both the
    // subsystem vendor and the bridge's device ID fit, since the same subsystem device number can
    // occur under another vendor. The flag is only set here and not cleared.
    for (const smbus_board &b : smbus_boards) {
        if (b.ss_vendor != dev->subsystem_vendor || b.bridge != dev->device)
            continue;
        for (u16 ss : b.ss_devices)
            if (ss && ss == dev->subsystem_device)
                smbus_hidden = true;
    }
}

void asus_hides_smbus_lpc(pci_dev *dev)
{
    // On boards that are not in the list the register is not even read.
    if (!smbus_hidden)
        return;
    u16 val = 0;
    (void)pci_read_config_word(dev, 0xf2, &val);
    // Bit 3 hides the SMBus function. It is cleared and then read back, so that the message tells
    // whether the change held.
    if (!(val & 0x8))
        return;
    (void)pci_write_config_word(dev, 0xf2, (u16)(val & ~0x8));
    (void)pci_read_config_word(dev, 0xf2, &val);
    if (val & 0x8)
        pci_info(dev, "i801 SMBus device continues to play 'hide and seek'! 0x%x\n", val);
    else
        pci_info(dev, "Enabled i801 SMBus device\n");
}

constexpr unsigned long ich6_rcba_size = 0x4000;
// Offset of the register inside the mapped window, so the window must be longer than this plus
// four bytes.
constexpr unsigned long ich6_smbus_disable_reg = 0x3418;

void asus_hides_smbus_lpc_ich6_suspend(pci_dev *dev)
{
    // A mapping that is already there is kept; making a second one would lose the pointer to the
    // first.
    if (!smbus_hidden || ich6_rcba_map)
        return;
    u32 rcba = 0;
    (void)pci_read_config_dword(dev, 0xf0, &rcba);
    // The low 14 bits of the register are not part of the address: 0xfed1c001 gives 0xfed1c000. If
    // the mapping fails the pointer stays null, and the two resume steps then do nothing.
    ich6_rcba_map = ioremap(rcba & ~(ich6_rcba_size - 1), ich6_rcba_size);
}

void asus_hides_smbus_lpc_ich6_resume_early(pci_dev *dev)
{
    (void)dev;
    if (!smbus_hidden || !ich6_rcba_map)
        return;
    // Works only through the mapping made at suspend; the base address is not read again at this
    // stage.
    void *reg = static_cast<u8 *>(ich6_rcba_map) + ich6_smbus_disable_reg;
    iowrite32(ioread32(reg) & ~0x8u, reg);
}

void asus_hides_smbus_lpc_ich6_resume(pci_dev *dev)
{
    if (!smbus_hidden || !ich6_rcba_map)
        return;
    iounmap(ich6_rcba_map);
    // Has to be null again, or the next suspend would keep a mapping that no longer exists.
    ich6_rcba_map = nullptr;
    pci_info(dev, "Enabled ICH6/i801 SMBus device\n");
}

void asus_hides_smbus_lpc_ich6(pci_dev *dev)
{
    if (!smbus_hidden)
        return;
    // In the header pass there is no sleep between the steps, so they run in one go: map, clear
    // the bit, unmap. Their order is fixed, since each needs what the one before left in
    // ich6_rcba_map.
    asus_hides_smbus_lpc_ich6_suspend(dev);
    asus_hides_smbus_lpc_ich6_resume_early(dev);
    asus_hides_smbus_lpc_ich6_resume(dev);
}

// Interrupt state left by firmware.

void quirk_via_vlink_slots(pci_dev *dev)
{
    switch (dev->device) {
    case 0x0686:
        // For this bridge all the devices concerned are functions in its own slot, so both bounds
        // become that slot. The other cases change only the lower bound and keep 18 as the upper
        // one.
        via_vlink_slot_lo = via_vlink_slot_hi = (int)PCI_SLOT(dev->devfn);
        break;
    case 0x8231:
    case 0x3074:
    case 0x3109:
    case 0x3147:
        via_vlink_slot_lo = 17;
        break;
    case 0x3177:
        via_vlink_slot_lo = 16;
        break;
    case 0x3227:
    case 0x3337:
        via_vlink_slot_lo = 15;
        break;
    default:
        break;
    }
}

void quirk_via_vlink(pci_dev *dev)
{
    // The slot bounds are set in the header pass and used here in the enable pass. Only interrupts
    // 1 to 15 on bus 0 are considered.
    if (via_vlink_slot_lo == -1 || dev->irq < 1 || dev->irq > 15 || dev->bus->number != 0)
        return;
    int slot = (int)PCI_SLOT(dev->devfn);
    if (slot < via_vlink_slot_lo || slot > via_vlink_slot_hi)
        return;
    u8 line = 0;
    (void)pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line);
    // The register already agrees with the interrupt in use, so there is nothing to write.
    if (line == dev->irq)
        return;
    // The interrupt line register is rewritten here because dev->irq can differ from what firmware
    // stored in it.
    pci_info(dev, "VIA VLink IRQ fixup, from %d to %d\n", line, dev->irq);
    udelay(15);
    (void)pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)dev->irq);
}

void quirk_e100_interrupt(pci_dev *dev)
{
    static constexpr u16 ids[] = {0x1029, 0x1030, 0x1031, 0x1032, 0x1033, 0x1034, 0x1038, 0x1039, 0x103a,
                                  0x103b, 0x103c, 0x103d, 0x103e, 0x1050, 0x1051, 0x1052, 0x1053, 0x1054,
                                  0x1055, 0x1056, 0x1057, 0x1059, 0x1064, 0x1065, 0x1066, 0x1067, 0x1068,
                                  0x1069, 0x106a, 0x106b, 0x1091, 0x1092, 0x1093, 0x1094, 0x1095, 0x1209,
                                  0x1229, 0x2449, 0x2459, 0x245d, 0x27dc};
    // The table record passes every network controller of the vendor, so the list picks out the
    // affected ones.
    if (!id_in(dev->device, ids))
        return;
    u16 cmd = 0;
    u32 bar = 0;
    (void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
    (void)pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &bar);
    // The registers can be reached only when memory decoding is on and BAR 0 has an address.
    // Decoding is not switched on for the purpose here.
    if (!(cmd & PCI_COMMAND_MEMORY) || !bar)
        return;
    if (int pm = pci_find_capability(dev, PCI_CAP_ID_PM)) {
        u16 pmcsr = 0;
        (void)pci_read_config_word(dev, pm + PCI_PM_CTRL, &pmcsr);
        // A state other than 0 means that the device is not in D0, where its memory registers do
        // not answer.
        if (pmcsr & PCI_PM_CTRL_STATE_MASK)
            return;
    }
    void *csr = pci_iomap(dev, 0, 8);
    if (!csr) {
        pci_warn(dev, "Can't map e100 registers\n");
        return;
    }
    // The interrupt mask is the byte at offset 3, which is why 8 bytes are mapped but only one is
    // read. Zero there means interrupts are allowed, and writing 1 masks them.
    void *mask = static_cast<u8 *>(csr) + 3;
    if (!ioread8(mask)) {
        pci_warn(dev, "Firmware left e100 interrupts enabled; disabling\n");
        iowrite8(1, mask);
    }
    pci_iounmap(dev, csr);
}

void quirk_disable_igfx_irq(pci_dev *dev)
{
    // Only the register is mapped: a BAR too short for it is not mapped.
    void *ier = pci_iomap_range(dev, 0, 0x4400c, 4);
    if (!ier) {
        pci_warn(dev, "igfx quirk: Can't iomap PCI device\n");
        return;
    }
    // Any bit set means that firmware left some interrupt enabled; writing 0 turns them all off.
    if (ioread32(ier)) {
        pci_warn(dev, "BIOS left Intel GPU interrupts enabled; disabling\n");
        iowrite32(0, ier);
    }
    pci_iounmap(dev, ier);
}

// A display controller that firmware left running; only a reset stops it.
void quirk_reset_lenovo_thinkpad_p50_nvgpu(pci_dev *dev)
{
    // Limited to one board by its subsystem IDs. A device without mark_reset_fn is left alone, as
    // the only remedy below is a reset.
    if (dev->subsystem_vendor != 0x17aa || dev->subsystem_device != 0x222e || !dev->mark_reset_fn)
        return;
    if (pci_enable_device_mem(dev))
        return;
    // The register read below is at 0x2240c, so a BAR shorter than 0x23000 is not mapped and is
    // reported like a failed mapping.
    void *map = pci_resource_len(dev, 0) >= 0x23000 ? pci_iomap(dev, 0, 0x23000) : nullptr;
    if (!map) {
        pci_err(dev, "Can't map MMIO space\n");
    } else {
        if (ioread32(static_cast<u8 *>(map) + 0x2240c) & 0x2) {
            pci_info(dev, "[Firmware Bug]: GPU left initialized by EFI, resetting\n");
            // The reset is made with the mapping and the memory enable still in place. Both are
            // released afterwards whatever it returns, and a failure is only logged.
            int ret = pci_reset_bus(dev);
            if (ret < 0)
                pci_err(dev, "Failed to reset GPU: %d\n", ret);
        }
        pci_iounmap(dev, map);
    }
    pci_disable_device(dev);
}

// Link, payload and ordering.

void quirk_disable_aspm_l0s(pci_dev *dev)
{
    pci_info(dev, "Disabling L0s\n");
    (void)pci_disable_link_state(dev, PCIE_LINK_STATE_L0S);
}

void quirk_disable_aspm_l0s_l1(pci_dev *dev)
{
    pci_info(dev, "Disabling ASPM L0s/L1\n");
    (void)pci_disable_link_state(dev, PCIE_LINK_STATE_L0S | PCIE_LINK_STATE_L1);
}

// Completions with No Snoop or Relaxed Ordering stall these adapters.
void quirk_chelsio_t5_ordering(pci_dev *dev)
{
    // The table record takes every device of the vendor; only IDs 0x5400 to 0x54ff are affected.
    if ((dev->device & 0xff00) != 0x5400)
        return;
    // Climbs from the adapter towards the root port. If a root bus is reached, or there is no
    // bridge above, before a root port is found, a warning is all that happens and no register is
    // changed.
    pci_dev *d = dev;
    while (!(d->pcie_cap && pci_pcie_type(d) == PCI_EXP_TYPE_ROOT_PORT)) {
        if (pci_is_root_bus(d->bus) || !d->bus->self) {
            pci_warn(dev, "PCIe Completion erratum may cause device errors\n");
            return;
        }
        d = d->bus->self;
    }
    // 'd' is now the root port, and it is its Device Control register that is changed, not the
    // adapter's. The mask 0x0810 covers bit 11 for No Snoop and bit 4 for Relaxed Ordering; no bit
    // is set.
    pci_info(d, "Disabling No Snoop/Relaxed Ordering Attributes to avoid PCIe Completion erratum in %s\n",
             pci_name(dev));
    (void)pcie_capability_clear_and_set_word(d, PCI_EXP_DEVCTL, 0x0810, 0);
}

// Gives pcie_ext_tags_configure the form of callback that pci_walk_bus needs.
int ext_tags_each(pci_dev *dev, void *) { return pcie_ext_tags_configure(dev, nullptr); }

void quirk_no_ext_tags(pci_dev *dev)
{
    pci_host_bridge *host = pci_find_host_bridge(dev->bus);
    if (!host)
        return;
    // The mark belongs to the whole host bridge, so one such device turns the feature off for all
    // its neighbours. It is set before the walk, which then configures again the devices that were
    // handled earlier.
    host->mark_no_ext_tags = 1;
    pci_info(dev, "disabling Extended Tags (this device can't handle them)\n");
    pci_walk_bus(host->bus, ext_tags_each, nullptr);
}

// DMA requester aliases.

void quirk_fixed_dma_alias_fn0(pci_dev *dev)
{
    // Function 0 needs no alias for itself. A function in slot 3 gets devfn 3 * 8 + 0 = 0x18.
    if (PCI_FUNC(dev->devfn))
        pci_dma_alias_add(dev, (u8)PCI_DEVFN(PCI_SLOT(dev->devfn), 0), 1);
}

void quirk_dma_func1_alias(pci_dev *dev)
{
    // The mirror case: every function but 1 gets function 1 as an alias, which is 0x19 for slot 3.
    if (PCI_FUNC(dev->devfn) != 1)
        pci_dma_alias_add(dev, (u8)PCI_DEVFN(PCI_SLOT(dev->devfn), 1), 1);
}

void quirk_mic_x200_dma_alias(pci_dev *dev)
{
    // Written as devfn values, slot * 8 + function: slot 16 function 0, slot 17 function 0 and
    // slot 18 function 3.
    pci_dma_alias_add(dev, 0x80, 1);
    pci_dma_alias_add(dev, 0x88, 1);
    pci_dma_alias_add(dev, 0x93, 1);
}

void quirk_pex_vca_alias(pci_dev *dev)
{
    // Functions 0 to 4 of every slot: slot 1 adds 0x08 to 0x0c. Over the 32 slots that makes 160
    // aliases.
    for (unsigned slot = 0; slot < 32; slot++)
        pci_dma_alias_add(dev, (u8)PCI_DEVFN(slot, 0), 5);
}

void quirk_plx_ntb_dma_alias(pci_dev *dev)
{
    pci_info(dev, "Setting PLX NTB proxy ID aliases\n");
    // Covers every devfn there is on a bus, since the real requester IDs are not known here.
    pci_dma_alias_add(dev, 0, 256);
}

void quirk_adaptec_dma_alias(pci_dev *dev)
{
    // Two boards only, told apart by their subsystem IDs; 0x08 is slot 1, function 0.
    if (dev->subsystem_vendor == 0x9005 && (dev->subsystem_device == 0x02bb || dev->subsystem_device == 0x02bc))
        pci_dma_alias_add(dev, 0x08, 1);
}

// The NTB's requester-ID tables: every partition's entries are aliases of
// the switch function.
void quirk_switchtec_ntb_dma_alias(pci_dev *dev)
{
    static constexpr u16 ids[] = {0x4000, 0x4028, 0x4036, 0x4052, 0x4068, 0x4084, 0x4100, 0x4128, 0x4136, 0x4152,
                                  0x4168, 0x4184, 0x4200, 0x4228, 0x4236, 0x4252, 0x4268, 0x4284, 0x8531, 0x8532,
                                  0x8533, 0x8534, 0x8535, 0x8536, 0x8541, 0x8542, 0x8543, 0x8544, 0x8545, 0x8546,
                                  0x8551, 0x8552, 0x8553, 0x8554, 0x8555, 0x8556, 0x8561, 0x8562, 0x8563, 0x8564,
                                  0x8565, 0x8566, 0x8571, 0x8572, 0x8573, 0x8574, 0x8575, 0x8576};
    static_assert(sizeof(ids) / sizeof(ids[0]) == 48);
    // The table record matches any device of the vendor with class 0x0680, so the list is what
    // limits the hook to known parts.
    if (!id_in(dev->device, ids))
        return;
    if (pci_enable_device(dev)) {
        pci_err(dev, "Cannot enable Switchtec device\n");
        return;
    }
    // The length asked for ends just past the last fixed register read below: 0x10000 + 0x24 + 4 =
    // 0x10028. A shorter BAR is treated like a failed mapping.
    u8 *mmio = pci_resource_len(dev, 0) >= 0x10028 ? static_cast<u8 *>(pci_iomap(dev, 0, 0)) : nullptr;
    if (!mmio) {
        pci_disable_device(dev);
        pci_err(dev, "Cannot iomap Switchtec device\n");
        return;
    }
    pci_info(dev, "Setting Switchtec proxy ID aliases\n");
    resource_size_t bar_len = pci_resource_len(dev, 0);
    u8 *ntb = mmio + 0x10000;
    unsigned local = ioread8(ntb + 0x1);
    u64 map = (u64)ioread32(ntb + 0x4) | (u64)ioread32(ntb + 0x24) << 32;
    // The device's own partition is taken out of the map, since only the others are proxied. The
    // test is needed because shifting a 64-bit value by 64 or more is undefined.
    if (local < 64)
        map &= ~(1ull << local);
    for (unsigned p = 0; p < 64; p++) {
        if (!(map & (1ull << p)))
            continue;
        // The partitions' register blocks are 0x2000 apart. For partition 2 the table size is at
        // 0x1801c and the table itself starts at 0x18400.
        u8 *part = mmio + 0x2000 * p;
        // A partition whose registers lie past the BAR is not read.
        if (0x14400 + 0x2000 * p + 4 * 512 > bar_len)
            continue;
        u32 table_sz = ioread16(part + 0x1401c);
        if (!table_sz) {
            pci_warn(dev, "Partition %d table_sz 0\n", p);
            continue;
        }
        // The check against the BAR length above allows for 512 entries of four bytes, so a larger
        // count could read past the mapping.
        if (table_sz > 512) {
            pci_warn(dev, "Invalid Switchtec partition %d table_sz %d\n", p, table_sz);
            continue;
        }
        for (u32 i = 0; i < table_sz; i++) {
            u32 entry = ioread32(part + 0x14400 + 4 * i);
            // Bits 1 to 8 of an entry are the devfn: 0x21 gives 0x10. Bit 0 is not part of it.
            pci_dma_alias_add(dev, (u8)((entry >> 1) & 0xff), 1);
        }
    }
    // The aliases stay on the device; the mapping and the enable were needed only to read the
    // tables.
    pci_iounmap(dev, mmio);
    pci_disable_device(dev);
}

// Power dependencies between the functions of a display card.

void pci_power_dependency_link(pci_dev *dev)
{
    // The supplier is function 0 of the same slot. The reference taken by this lookup is dropped
    // at the end on both outcomes of the class test.
    pci_dev *supplier = pci_get_domain_bus_and_slot(pci_domain_nr(dev->bus), dev->bus->number,
                                                    PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
    if (!supplier)
        return;
    // The top byte of the class is the base class, and 0x03 is a display controller. If function 0
    // is something else, there is no dependency to record.
    if ((supplier->class_ >> 16) == 0x03) {
        // 'dev' is the consumer and function 0 the supplier: with DL_FLAG_PM_RUNTIME, runtime
        // power management keeps the display function powered while this one is in use.
        if (device_link_add(&dev->dev, &supplier->dev, DL_FLAG_STATELESS | DL_FLAG_PM_RUNTIME))
            pci_info(dev, "D0 power state depends on %s\n", pci_name(supplier));
        else
            pci_err(dev, "Cannot enforce power dependency on %s\n", pci_name(supplier));
    }
    pci_dev_put(supplier);
}

void quirk_gpu_hda(pci_dev *dev)
{
    // The function number tells the role on a display card: 1 here, 2 and 3 in the two hooks
    // below. A controller of the same class at another number gets no link.
    if (PCI_FUNC(dev->devfn) == 1)
        pci_power_dependency_link(dev);
}

void quirk_gpu_usb(pci_dev *dev)
{
    if (PCI_FUNC(dev->devfn) == 2)
        pci_power_dependency_link(dev);
}

void quirk_gpu_usb_typec_ucsi(pci_dev *dev)
{
    if (PCI_FUNC(dev->devfn) == 3)
        pci_power_dependency_link(dev);
}

// The cache-line size that all devices asked so far agree on, in 32-bit words. 0 means that none
// has reported one yet.
u8 survey_candidate;

int final_quirks_each(pci_dev *dev, void *)
{
    // Runs for every device, also once the cache-line size is settled, so it has to stay ahead of
    // the early returns. It also comes before the register is read, which lets a hook correct it
    // first.
    pci_fixup_device(pci_fixup_final, dev);
    if (pci_cache_line_words)
        return 0;
    u8 cls = 0;
    (void)pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cls);
    // 0 means that the device states no size. It neither agrees nor disagrees and is passed over.
    if (!cls)
        return 0;
    if (!survey_candidate) {
        survey_candidate = cls;
    } else if (cls != survey_candidate) {
        // With 16 and 8 words the message reads 64 != 32, using 32 bytes. Setting
        // pci_cache_line_words makes the early return above hold for all later devices, so this
        // happens at most once in a walk.
        pci_info(dev, "CLS mismatch (%u != %u), using %u bytes\n", survey_candidate << 2, cls << 2,
                 pci_default_cache_line_words << 2);
        pci_cache_line_words = pci_default_cache_line_words;
    }
    // Zero in every case, so that the walk goes on to the next device.
    return 0;
}

} // namespace

// The platform's records first, then the core's.
constexpr pci_fixup_entry pci_fixup_table[] = {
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
    {0x8086, 0x0443, pci_fixup_early, quirk_hidden_pcie_cap},
    {0x1022, 0x7800, pci_fixup_header, quirk_amd_ide_mode},
    {0x1022, 0x7900, pci_fixup_header, quirk_amd_ide_mode},
    {0x1002, 0x4380, pci_fixup_header, quirk_amd_ide_mode},
    {0x1002, 0x4390, pci_fixup_header, quirk_amd_ide_mode},
    {0x1022, 0x7800, pci_fixup_resume_early, quirk_amd_ide_mode},
    {0x1022, 0x7900, pci_fixup_resume_early, quirk_amd_ide_mode},
    {0x1002, 0x4380, pci_fixup_resume_early, quirk_amd_ide_mode},
    {0x1002, 0x4390, pci_fixup_resume_early, quirk_amd_ide_mode},
    {0x197b, 0x2360, pci_fixup_early, quirk_jmicron_ata},
    {0x197b, 0x2361, pci_fixup_early, quirk_jmicron_ata},
    {0x197b, 0x2362, pci_fixup_early, quirk_jmicron_ata},
    {0x197b, 0x2363, pci_fixup_early, quirk_jmicron_ata},
    {0x197b, 0x2364, pci_fixup_early, quirk_jmicron_ata},
    {0x197b, 0x2365, pci_fixup_early, quirk_jmicron_ata},
    {0x197b, 0x2366, pci_fixup_early, quirk_jmicron_ata},
    {0x197b, 0x2368, pci_fixup_early, quirk_jmicron_ata},
    {0x197b, 0x2369, pci_fixup_early, quirk_jmicron_ata},
    {0x197b, 0x2360, pci_fixup_resume_early, quirk_jmicron_ata},
    {0x197b, 0x2361, pci_fixup_resume_early, quirk_jmicron_ata},
    {0x197b, 0x2362, pci_fixup_resume_early, quirk_jmicron_ata},
    {0x197b, 0x2363, pci_fixup_resume_early, quirk_jmicron_ata},
    {0x197b, 0x2364, pci_fixup_resume_early, quirk_jmicron_ata},
    {0x197b, 0x2365, pci_fixup_resume_early, quirk_jmicron_ata},
    {0x197b, 0x2366, pci_fixup_resume_early, quirk_jmicron_ata},
    {0x197b, 0x2368, pci_fixup_resume_early, quirk_jmicron_ata},
    {0x197b, 0x2369, pci_fixup_resume_early, quirk_jmicron_ata},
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
    // Power states.
    {0x1b21, 0x2142, pci_fixup_final, quirk_pme_not_in_d0},
    {0x12d8, 0x400e, pci_fixup_final, quirk_pme_unreliable},
    {0x12d8, 0x400f, pci_fixup_final, quirk_pme_unreliable},
    {0x8086, 0x25e2, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x25e3, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x25e4, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x25e5, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x25e6, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x25e7, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x25f7, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x25f8, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x25f9, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x25fa, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x2601, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x2602, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x2603, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x2604, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x2605, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x2606, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x2607, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x2608, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x2609, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x260a, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x260b, pci_fixup_final, quirk_d3hot_slow},
    {0x8086, 0x0412, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x0c00, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x0c0c, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x2280, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x2298, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x229c, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x22b0, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x22b5, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x22b7, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x22b8, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x22d8, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x22dc, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x8c02, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x8c18, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x8c1c, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x8c20, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x8c22, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x8c26, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x8c2d, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x8c31, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x8c3a, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x8c3d, pci_fixup_final, quirk_d3hot_no_delay},
    {0x8086, 0x8c4e, pci_fixup_final, quirk_d3hot_no_delay},
    {0x1002, 0x6741, pci_fixup_final, quirk_d3hot_delay_20},
    {0x1022, 0x15e0, pci_fixup_final, quirk_d3hot_delay_20},
    {0x1022, 0x15e1, pci_fixup_final, quirk_d3hot_delay_20},
    {0x1022, 0x1639, pci_fixup_final, quirk_d3hot_delay_20},
    {0x197b, 0x2362, pci_fixup_final, quirk_jmicron_async_suspend},
    {0x197b, 0x236f, pci_fixup_final, quirk_jmicron_async_suspend},
    {0x197b, PCI_ANY_ID, pci_fixup_final, quirk_jmicron_async_suspend, 0x010601, 0},
    {0x197b, PCI_ANY_ID, pci_fixup_final, quirk_jmicron_async_suspend, 0x0101, 8},
    // Fixed-size I/O BARs.
    {0x1022, 0x2090, pci_fixup_header, quirk_cs5536_vsa},
    // Legacy decodes of south bridges.
    {0x10b9, 0x7101, pci_fixup_header, quirk_ali7101_acpi},
    {0x8086, 0x2410, pci_fixup_header, quirk_ich4_lpc_acpi},
    {0x8086, 0x2420, pci_fixup_header, quirk_ich4_lpc_acpi},
    {0x8086, 0x2440, pci_fixup_header, quirk_ich4_lpc_acpi},
    {0x8086, 0x244c, pci_fixup_header, quirk_ich4_lpc_acpi},
    {0x8086, 0x2480, pci_fixup_header, quirk_ich4_lpc_acpi},
    {0x8086, 0x248c, pci_fixup_header, quirk_ich4_lpc_acpi},
    {0x8086, 0x24c0, pci_fixup_header, quirk_ich4_lpc_acpi},
    {0x8086, 0x24cc, pci_fixup_header, quirk_ich4_lpc_acpi},
    {0x8086, 0x24d0, pci_fixup_header, quirk_ich4_lpc_acpi},
    {0x8086, 0x25a1, pci_fixup_header, quirk_ich4_lpc_acpi},
    {0x8086, 0x2640, pci_fixup_header, quirk_ich6_lpc},
    {0x8086, 0x2641, pci_fixup_header, quirk_ich6_lpc},
    {0x8086, 0x27b8, pci_fixup_header, quirk_ich7_lpc},
    {0x8086, 0x27b9, pci_fixup_header, quirk_ich7_lpc},
    {0x8086, 0x27bd, pci_fixup_header, quirk_ich7_lpc},
    {0x8086, 0x2810, pci_fixup_header, quirk_ich7_lpc},
    {0x8086, 0x2811, pci_fixup_header, quirk_ich7_lpc},
    {0x8086, 0x2812, pci_fixup_header, quirk_ich7_lpc},
    {0x8086, 0x2814, pci_fixup_header, quirk_ich7_lpc},
    {0x8086, 0x2815, pci_fixup_header, quirk_ich7_lpc},
    {0x8086, 0x2912, pci_fixup_header, quirk_ich7_lpc},
    {0x8086, 0x2914, pci_fixup_header, quirk_ich7_lpc},
    {0x8086, 0x2916, pci_fixup_header, quirk_ich7_lpc},
    {0x8086, 0x2918, pci_fixup_header, quirk_ich7_lpc},
    {0x8086, 0x3a16, pci_fixup_header, quirk_ich7_lpc},
    {0x1106, 0x3177, pci_fixup_header, quirk_vt8235_acpi},
    {0x1106, 0x3040, pci_fixup_header, quirk_vt82c586_acpi},
    {0x1106, 0x3057, pci_fixup_header, quirk_vt82c686_acpi},
    {0x8086, 0x7113, pci_fixup_header, quirk_piix4_acpi},
    {0x8086, 0x719b, pci_fixup_header, quirk_piix4_acpi},
    {0x1002, 0xcab0, pci_fixup_final, quirk_ati_exploding_mce},
    // Chipset registers, continued.
    {0x1106, 0x3040, pci_fixup_header, quirk_via_acpi_irq},
    {0x1106, 0x3057, pci_fixup_header, quirk_via_acpi_irq},
    {0x8086, 0x1237, pci_fixup_final, quirk_passive_release},
    {0x8086, 0x1237, pci_fixup_resume, quirk_passive_release},
    {0x1106, 0x0597, pci_fixup_header, quirk_via_bridge_id},
    {0x1106, 0x0305, pci_fixup_final, quirk_via_vt8237_bypass},
    {0x1106, 0x3112, pci_fixup_final, quirk_via_vt8237_bypass},
    {0x1106, 0x8391, pci_fixup_final, quirk_via_vt8237_bypass},
    {0x1106, 0x0305, pci_fixup_resume, quirk_via_vt8237_bypass},
    {0x1106, 0x3112, pci_fixup_resume, quirk_via_vt8237_bypass},
    {0x1106, 0x8391, pci_fixup_resume, quirk_via_vt8237_bypass},
    {0x1106, 0x324e, pci_fixup_final, quirk_via_cx700_pci_parking_caching},
    {0x104c, 0x8231, pci_fixup_final, quirk_tigerpoint_fast_back_to_back},
    {0x10de, PCI_ANY_ID, pci_fixup_header, quirk_nvidia_hda, 0x0003, 16},
    {0x10de, PCI_ANY_ID, pci_fixup_resume_early, quirk_nvidia_hda, 0x0003, 16},
    {0x8086, PCI_ANY_ID, pci_fixup_header, quirk_intel_mc_errata},
    {0x14e4, 0x1657, pci_fixup_enable, quirk_brcm_5719_limit_mrrs},
    {0x8086, 0x27bc, pci_fixup_header, quirk_tigerpoint_bm_sts},
    {0x1106, 0x3227, pci_fixup_header, quirk_via_ac97_unhide},
    {0x1106, 0x3227, pci_fixup_resume_early, quirk_via_ac97_unhide},
    // Hidden SMBus controllers.
    {0x8086, 0x1132, pci_fixup_header, asus_hides_smbus_hostbridge},
    {0x8086, 0x1a30, pci_fixup_header, asus_hides_smbus_hostbridge},
    {0x8086, 0x24c2, pci_fixup_header, asus_hides_smbus_hostbridge},
    {0x8086, 0x2530, pci_fixup_header, asus_hides_smbus_hostbridge},
    {0x8086, 0x254c, pci_fixup_header, asus_hides_smbus_hostbridge},
    {0x8086, 0x255d, pci_fixup_header, asus_hides_smbus_hostbridge},
    {0x8086, 0x2560, pci_fixup_header, asus_hides_smbus_hostbridge},
    {0x8086, 0x2570, pci_fixup_header, asus_hides_smbus_hostbridge},
    {0x8086, 0x2578, pci_fixup_header, asus_hides_smbus_hostbridge},
    {0x8086, 0x2590, pci_fixup_header, asus_hides_smbus_hostbridge},
    {0x8086, 0x3340, pci_fixup_header, asus_hides_smbus_hostbridge},
    {0x8086, 0x3580, pci_fixup_header, asus_hides_smbus_hostbridge},
    {0x8086, 0x7123, pci_fixup_header, asus_hides_smbus_hostbridge},
    {0x8086, 0x2410, pci_fixup_header, asus_hides_smbus_lpc},
    {0x8086, 0x2440, pci_fixup_header, asus_hides_smbus_lpc},
    {0x8086, 0x2480, pci_fixup_header, asus_hides_smbus_lpc},
    {0x8086, 0x248c, pci_fixup_header, asus_hides_smbus_lpc},
    {0x8086, 0x24c0, pci_fixup_header, asus_hides_smbus_lpc},
    {0x8086, 0x24cc, pci_fixup_header, asus_hides_smbus_lpc},
    {0x8086, 0x24d0, pci_fixup_header, asus_hides_smbus_lpc},
    {0x8086, 0x2410, pci_fixup_resume_early, asus_hides_smbus_lpc},
    {0x8086, 0x2440, pci_fixup_resume_early, asus_hides_smbus_lpc},
    {0x8086, 0x2480, pci_fixup_resume_early, asus_hides_smbus_lpc},
    {0x8086, 0x248c, pci_fixup_resume_early, asus_hides_smbus_lpc},
    {0x8086, 0x24c0, pci_fixup_resume_early, asus_hides_smbus_lpc},
    {0x8086, 0x24cc, pci_fixup_resume_early, asus_hides_smbus_lpc},
    {0x8086, 0x24d0, pci_fixup_resume_early, asus_hides_smbus_lpc},
    {0x8086, 0x2641, pci_fixup_header, asus_hides_smbus_lpc_ich6},
    {0x8086, 0x2641, pci_fixup_suspend, asus_hides_smbus_lpc_ich6_suspend},
    {0x8086, 0x2641, pci_fixup_resume_early, asus_hides_smbus_lpc_ich6_resume_early},
    {0x8086, 0x2641, pci_fixup_resume, asus_hides_smbus_lpc_ich6_resume},
    // Interrupt state left by firmware.
    {0x1106, 0x0686, pci_fixup_header, quirk_via_vlink_slots},
    {0x1106, 0x3074, pci_fixup_header, quirk_via_vlink_slots},
    {0x1106, 0x3109, pci_fixup_header, quirk_via_vlink_slots},
    {0x1106, 0x3147, pci_fixup_header, quirk_via_vlink_slots},
    {0x1106, 0x3177, pci_fixup_header, quirk_via_vlink_slots},
    {0x1106, 0x3227, pci_fixup_header, quirk_via_vlink_slots},
    {0x1106, 0x3337, pci_fixup_header, quirk_via_vlink_slots},
    {0x1106, 0x8231, pci_fixup_header, quirk_via_vlink_slots},
    {0x1106, PCI_ANY_ID, pci_fixup_enable, quirk_via_vlink},
    {0x8086, PCI_ANY_ID, pci_fixup_final, quirk_e100_interrupt, 0x0200, 8},
    {0x8086, 0x0042, pci_fixup_final, quirk_disable_igfx_irq},
    {0x8086, 0x0046, pci_fixup_final, quirk_disable_igfx_irq},
    {0x8086, 0x004a, pci_fixup_final, quirk_disable_igfx_irq},
    {0x8086, 0x0102, pci_fixup_final, quirk_disable_igfx_irq},
    {0x8086, 0x0106, pci_fixup_final, quirk_disable_igfx_irq},
    {0x8086, 0x010a, pci_fixup_final, quirk_disable_igfx_irq},
    {0x8086, 0x0152, pci_fixup_final, quirk_disable_igfx_irq},
    {0x10de, 0x13b1, pci_fixup_final, quirk_reset_lenovo_thinkpad_p50_nvgpu, 0x0300, 8},
    // Link, payload and ordering.
    {0x8086, 0x10a7, pci_fixup_final, quirk_disable_aspm_l0s},
    {0x8086, 0x10a9, pci_fixup_final, quirk_disable_aspm_l0s},
    {0x8086, 0x10b6, pci_fixup_final, quirk_disable_aspm_l0s},
    {0x8086, 0x10c6, pci_fixup_final, quirk_disable_aspm_l0s},
    {0x8086, 0x10c7, pci_fixup_final, quirk_disable_aspm_l0s},
    {0x8086, 0x10c8, pci_fixup_final, quirk_disable_aspm_l0s},
    {0x8086, 0x10d6, pci_fixup_final, quirk_disable_aspm_l0s},
    {0x8086, 0x10db, pci_fixup_final, quirk_disable_aspm_l0s},
    {0x8086, 0x10dd, pci_fixup_final, quirk_disable_aspm_l0s},
    {0x8086, 0x10e1, pci_fixup_final, quirk_disable_aspm_l0s},
    {0x8086, 0x10ec, pci_fixup_final, quirk_disable_aspm_l0s},
    {0x8086, 0x10f1, pci_fixup_final, quirk_disable_aspm_l0s},
    {0x8086, 0x10f4, pci_fixup_final, quirk_disable_aspm_l0s},
    {0x8086, 0x1508, pci_fixup_final, quirk_disable_aspm_l0s},
    {0x1b21, 0x1080, pci_fixup_final, quirk_disable_aspm_l0s_l1},
    {0x1425, PCI_ANY_ID, pci_fixup_header, quirk_chelsio_t5_ordering},
    {0x1166, 0x0132, pci_fixup_early, quirk_no_ext_tags},
    {0x1166, 0x0140, pci_fixup_early, quirk_no_ext_tags},
    {0x1166, 0x0141, pci_fixup_early, quirk_no_ext_tags},
    {0x1166, 0x0142, pci_fixup_early, quirk_no_ext_tags},
    {0x1166, 0x0144, pci_fixup_early, quirk_no_ext_tags},
    {0x1166, 0x0420, pci_fixup_early, quirk_no_ext_tags},
    {0x1166, 0x0422, pci_fixup_early, quirk_no_ext_tags},
    {0x13c1, 0x1004, pci_fixup_early, quirk_no_ext_tags},
    // DMA requester aliases.
    {0x1180, 0xe476, pci_fixup_header, quirk_fixed_dma_alias_fn0},
    {0x1180, 0xe832, pci_fixup_header, quirk_fixed_dma_alias_fn0},
    {0x1c28, 0x0122, pci_fixup_header, quirk_dma_func1_alias},
    {0x197b, 0x2392, pci_fixup_header, quirk_dma_func1_alias},
    {0x1103, 0x0642, pci_fixup_header, quirk_dma_func1_alias},
    {0x1103, 0x0645, pci_fixup_header, quirk_dma_func1_alias},
    {0x1b4b, 0x9120, pci_fixup_header, quirk_dma_func1_alias},
    {0x1b4b, 0x9123, pci_fixup_header, quirk_dma_func1_alias},
    {0x1b4b, 0x9125, pci_fixup_header, quirk_dma_func1_alias},
    {0x1b4b, 0x9128, pci_fixup_header, quirk_dma_func1_alias},
    {0x1b4b, 0x9130, pci_fixup_header, quirk_dma_func1_alias},
    {0x1b4b, 0x9170, pci_fixup_header, quirk_dma_func1_alias},
    {0x1b4b, 0x9172, pci_fixup_header, quirk_dma_func1_alias},
    {0x1b4b, 0x917a, pci_fixup_header, quirk_dma_func1_alias},
    {0x1b4b, 0x9182, pci_fixup_header, quirk_dma_func1_alias},
    {0x1b4b, 0x9183, pci_fixup_header, quirk_dma_func1_alias},
    {0x1b4b, 0x91a0, pci_fixup_header, quirk_dma_func1_alias},
    {0x1b4b, 0x9215, pci_fixup_header, quirk_dma_func1_alias},
    {0x1b4b, 0x9220, pci_fixup_header, quirk_dma_func1_alias},
    {0x1b4b, 0x9230, pci_fixup_header, quirk_dma_func1_alias},
    {0x1b4b, 0x9235, pci_fixup_header, quirk_dma_func1_alias},
    {0x8086, 0x2260, pci_fixup_header, quirk_mic_x200_dma_alias},
    {0x8086, 0x2264, pci_fixup_header, quirk_mic_x200_dma_alias},
    {0x8086, 0x2954, pci_fixup_header, quirk_pex_vca_alias},
    {0x8086, 0x2955, pci_fixup_header, quirk_pex_vca_alias},
    {0x8086, 0x2956, pci_fixup_header, quirk_pex_vca_alias},
    {0x8086, 0x2958, pci_fixup_header, quirk_pex_vca_alias},
    {0x8086, 0x2959, pci_fixup_header, quirk_pex_vca_alias},
    {0x8086, 0x295a, pci_fixup_header, quirk_pex_vca_alias},
    {0x10b5, 0x87b0, pci_fixup_header, quirk_plx_ntb_dma_alias},
    {0x10b5, 0x87b1, pci_fixup_header, quirk_plx_ntb_dma_alias},
    {0x9005, 0x0285, pci_fixup_header, quirk_adaptec_dma_alias},
    {0x11f8, PCI_ANY_ID, pci_fixup_final, quirk_switchtec_ntb_dma_alias, 0x0680, 8},
    // Power dependencies between the functions of a display card.
    {0x10de, PCI_ANY_ID, pci_fixup_final, quirk_gpu_hda, 0x0403, 8},
    {0x1022, PCI_ANY_ID, pci_fixup_final, quirk_gpu_hda, 0x0403, 8},
    {0x1002, PCI_ANY_ID, pci_fixup_final, quirk_gpu_hda, 0x0403, 8},
    {0x1002, PCI_ANY_ID, pci_fixup_final, quirk_gpu_usb, 0x0c03, 8},
    {0x10de, PCI_ANY_ID, pci_fixup_final, quirk_gpu_usb, 0x0c03, 8},
    {0x1002, PCI_ANY_ID, pci_fixup_final, quirk_gpu_usb_typec_ucsi, 0x0c80, 8},
    {0x10de, PCI_ANY_ID, pci_fixup_final, quirk_gpu_usb_typec_ucsi, 0x0c80, 8},
    // Every USB host controller, whatever its maker.
    {PCI_ANY_ID, PCI_ANY_ID, pci_fixup_final, usb_handoff_fixup, 0x0c03, 8},
    {0, 0, 0, nullptr},
};

namespace {

// Takes pci_fixup_suspend_late for the last pass. A pass added after it would need this line
// changed, or pci_fixup_device would ignore it.
constexpr unsigned fixup_passes = pci_fixup_suspend_late + 1;
// Leaves out the empty record that ends the table.
constexpr unsigned fixup_records = sizeof(pci_fixup_table) / sizeof(pci_fixup_table[0]) - 1;
// Positions are stored in 16 bits, and pci_fixup_cursor_next uses 0x10000 for "no record", so
// every table index has to lie below that.
static_assert(fixup_records < 0x10000);

// The table's records of each pass in two lists, each in table order:
// those for any vendor, and the others sorted by vendor. A walk merges the
// any-vendor list with the device's vendor's run, so it reads only records
// whose vendor matches.
struct fixup_pass_index {
    // Pass p owns the entries from any_start[p] up to, but not including, any_start[p + 1]. The
    // extra element closes the last pass.
    u16 any_start[fixup_passes + 1];
    // Holds table indexes, not records. Its length is the worst case, in which every record is for
    // any vendor.
    u16 any[fixup_records];
    u16 by_vendor_start[fixup_passes + 1];
    u16 by_vendor[fixup_records];
    // The vendor that goes with the by_vendor entry at the same position. vendor_run can search it
    // without going through the table.
    u16 vendor[fixup_records];
};

// Evaluated by the compiler, so at run time the index is plain constant data. The table is scanned
// once for each pass, and both lists grow in step with the pass number, which makes the passes
// contiguous.
constexpr fixup_pass_index fixup_index_build()
{
    fixup_pass_index x{};
    unsigned na = 0, nv = 0;
    for (unsigned pass = 0; pass < fixup_passes; pass++) {
        x.any_start[pass] = (u16)na;
        x.by_vendor_start[pass] = (u16)nv;
        // The insertion below must not move back past this point, or it would mix the records of
        // an earlier pass into this one.
        const unsigned first = nv;
        for (unsigned i = 0; i < fixup_records; i++) {
            const pci_fixup_entry &f = pci_fixup_table[i];
            if (f.pass != pass)
                continue;
            if (f.vendor == PCI_ANY_ID) {
                x.any[na++] = (u16)i;
                continue;
            }
            // Insertion by vendor; equal vendors keep table order.
            unsigned k = nv++;
            // The strict comparison stops at an equal vendor, so a later record goes behind an
            // earlier one. Records 1, 2 and 3 for vendors 0x8086, 0x1022 and 0x8086 end up in the
            // order 2, 1, 3.
            while (k > first && x.vendor[k - 1] > f.vendor) {
                x.vendor[k] = x.vendor[k - 1];
                x.by_vendor[k] = x.by_vendor[k - 1];
                k--;
            }
            x.vendor[k] = f.vendor;
            x.by_vendor[k] = (u16)i;
        }
    }
    // Closes the slice of the last pass in both lists, so that readers can use [pass + 1] without
    // a special case.
    x.any_start[fixup_passes] = (u16)na;
    x.by_vendor_start[fixup_passes] = (u16)nv;
    return x;
}

constexpr fixup_pass_index fixup_index = fixup_index_build();

// Every record lies once in its own pass's lists; the any-vendor list in
// table order, the other by vendor and then in table order.
constexpr bool fixup_index_sound()
{
    // The totals add up to the number of records. Together with the strictly rising order checked
    // below, which rules out duplicates, this means that none is missing.
    if (fixup_index.any_start[fixup_passes] + fixup_index.by_vendor_start[fixup_passes] != fixup_records)
        return false;
    for (unsigned pass = 0; pass < fixup_passes; pass++) {
        for (unsigned k = fixup_index.any_start[pass]; k < fixup_index.any_start[pass + 1]; k++) {
            const pci_fixup_entry &f = pci_fixup_table[fixup_index.any[k]];
            if (f.pass != pass || f.vendor != PCI_ANY_ID)
                return false;
            // Compared only from the second entry of a pass on; the first has no predecessor in
            // its own pass.
            if (k > fixup_index.any_start[pass] && fixup_index.any[k] <= fixup_index.any[k - 1])
                return false;
        }
        for (unsigned k = fixup_index.by_vendor_start[pass]; k < fixup_index.by_vendor_start[pass + 1]; k++) {
            const pci_fixup_entry &f = pci_fixup_table[fixup_index.by_vendor[k]];
            if (f.pass != pass || f.vendor != fixup_index.vendor[k] || f.vendor == PCI_ANY_ID)
                return false;
            // Vendors may not fall, and within one vendor the table indexes have to rise.
            // vendor_run depends on the first for its search and pci_fixup_cursor_next on the
            // second for its merge.
            if (k > fixup_index.by_vendor_start[pass] &&
                (fixup_index.vendor[k] < fixup_index.vendor[k - 1] ||
                 (fixup_index.vendor[k] == fixup_index.vendor[k - 1] &&
                  fixup_index.by_vendor[k] <= fixup_index.by_vendor[k - 1])))
                return false;
        }
    }
    return true;
}
// An edit of the table or of the builder that upsets the index stops the build here and does not
// change the order of hooks silently.
static_assert(fixup_index_sound());

// The first record of the vendor's run in a pass at or after table index
// 'from', and the run's end.
void vendor_run(unsigned pass, u16 vendor, unsigned from, unsigned *first, unsigned *end)
{
    // Binary search for the first position in the pass whose vendor is not below the one wanted.
    // The pass slice has to be sorted by vendor for this.
    unsigned lo = fixup_index.by_vendor_start[pass], hi = fixup_index.by_vendor_start[pass + 1];
    while (lo < hi) {
        const unsigned mid = (lo + hi) / 2;
        if (fixup_index.vendor[mid] < vendor)
            lo = mid + 1;
        else
            hi = mid;
    }
    // If the vendor has no record in the pass, 'e' does not move and the run is empty, with first
    // equal to end.
    unsigned e = lo;
    while (e < fixup_index.by_vendor_start[pass + 1] && fixup_index.vendor[e] == vendor)
        e++;
    // Steps over the records that lie before 'from' in the table. They are in table order within
    // the run, so the first one that is far enough ends the skip.
    while (lo < e && fixup_index.by_vendor[lo] < from)
        lo++;
    *first = lo;
    *end = e;
}

} // namespace

// Sets up the walk for one pass and one vendor; it has to come before the two functions below.
// 'pass' must be less than fixup_passes, which is not checked here but by pci_fixup_device.
void pci_fixup_cursor_start(pci_fixup_cursor *c, unsigned pass, u16 vendor)
{
    c->pass = pass;
    c->any = fixup_index.any_start[pass];
    c->any_end = fixup_index.any_start[pass + 1];
    vendor_run(pass, vendor, 0, &c->run, &c->run_end);
}

// For a hook that changed the device's vendor. Only the vendor run is replaced, starting behind
// table index 'after'; the place in the any-vendor list stays, so no record there is given twice.
// Records of the new vendor that lie earlier in the table are not caught up on.
void pci_fixup_cursor_revendor(pci_fixup_cursor *c, u16 vendor, unsigned after)
{
    vendor_run(c->pass, vendor, after + 1, &c->run, &c->run_end);
}

int pci_fixup_cursor_next(pci_fixup_cursor *c)
{
    // Larger than every table index, so a list that has run out always loses the comparison.
    constexpr unsigned none = 0x10000;
    const unsigned next_any = c->any < c->any_end ? fixup_index.any[c->any] : none;
    const unsigned next_vendor = c->run < c->run_end ? fixup_index.by_vendor[c->run] : none;
    // Takes the smaller table index of the two lists, which restores the order of the table: with
    // 5 in the any-vendor list and 3 and 9 in the run, the calls return 3, 5 and 9. A record lies
    // in one list only, so the two can be equal only when both have run out.
    if (next_any < next_vendor) {
        c->any++;
        return (int)next_any;
    }
    // The any-vendor list did not win above, so nothing left in the run means nothing left at all.
    if (next_vendor == none)
        return -1;
    c->run++;
    return (int)next_vendor;
}

void pci_fixup_device(pci_fixup_pass pass, pci_dev *dev)
{
    // The cast makes a negative pass a large number, so that one comparison covers both ends of
    // the range. A final pass asked for before pci_final_quirks_init has opened it is dropped, not
    // put off.
    if ((unsigned)pass >= fixup_passes || (pass == pci_fixup_final && !pci_final_pass_enabled))
        return;
    // Remembers the vendor the cursor was set up for, to notice when a hook changes it.
    u16 vendor = dev->vendor;
    pci_fixup_cursor c;
    pci_fixup_cursor_start(&c, pass, vendor);
    for (int i; (i = pci_fixup_cursor_next(&c)) >= 0;) {
        // Read as the walk reaches the record: a hook may have changed them
        // (the cursor gives only records of the current vendor or of any).
        const pci_fixup_entry *f = &pci_fixup_table[i];
        // The shift says how much of the class counts. With 8, class 0x0c0330 matches a record for
        // 0x0c03 whatever its programming interface; with 0 all three bytes have to agree.
        if ((f->class_ == PCI_ANY_CLASS || f->class_ == dev->class_ >> f->class_shift) &&
            (f->device == PCI_ANY_ID || f->device == dev->device)) {
            u64 t0 = ktime_get_ns();
            f->hook(dev);
            // The shift divides by 1024, which is close enough to microseconds for a message. More
            // than 10000 of these units, about 10.2 ms, counts as slow.
            u64 took = (ktime_get_ns() - t0) >> 10;
            if (took > 10000)
                pci_info(dev, "%pS took %lld usecs\n", reinterpret_cast<void *>(f->hook), (long long)took);
            // Checked after each hook, so that the next record already comes from the new vendor's
            // run, starting after record 'i'.
            if (unlikely(dev->vendor != vendor)) {
                vendor = dev->vendor;
                pci_fixup_cursor_revendor(&c, vendor, (unsigned)i);
            }
        }
    }
}

int pci_final_quirks_init()
{
    // The size may be fixed before this point. The walk below then runs the hooks but takes no
    // survey.
    if (pci_cache_line_words)
        pr_info("PCI: CLS %u bytes\n", pci_cache_line_words << 2);
    // Has to come before the walk; otherwise pci_fixup_device would turn away each of its calls.
    pci_final_pass_enabled = true;
    // The survey starts afresh: only devices met in the walk below count.
    survey_candidate = 0;
    // The functions join the device model only at the late step: walk the
    // buses, in the order they were found.
    for (pci_bus *root = pci_find_next_bus(nullptr); root; root = pci_find_next_bus(root))
        pci_walk_bus(root, final_quirks_each, nullptr);
    // Still 0 when no two devices disagreed. The size they share is used then, or the default if
    // none stated one, in which case the message shows 0 bytes for the survey.
    if (!pci_cache_line_words) {
        pr_info("PCI: CLS %u bytes, default %u\n", survey_candidate << 2, pci_default_cache_line_words << 2);
        pci_cache_line_words = survey_candidate ? survey_candidate : pci_default_cache_line_words;
    }
    return 0;
}
fs_startup_call(pci_final_quirks_init);

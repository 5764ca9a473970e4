// One function from first answer to registration: the presence test (a
// function still initialising answers with vendor 0x0001 and is waited
// for), the header read into its record, BAR sizing, the PCI Express
// settings that must agree with the port above, and the capability
// set-ups, then the device joins its bus without drivers binding yet.
#include <morvu/pci.h>
#include <morvu/sprintf.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/bug.h>
#include <morvu/bitops.h>
#include <morvu/timer.h>
#include <morvu/rwsem.h>
#include <asm/pci-bridge.h>
#include "pci.h"

// A slot goes through pci_scan_single_device: the ID read decides whether anything is there,
// pci_alloc_dev makes a reference-counted record, header_setup fills it, and
// pci_dev_register_on_bus applies settings and lists it. header_setup finds the PCI Express
// capability early, because later steps treat pcie_cap == 0 as "conventional PCI" and use the
// cached devcap fields. Payload size, LTR and the untrusted mark are taken from the bridge above,
// so bridges have to be set up before what lies below them. pcie_bus_configure_settings is a
// separate pass over a bus that settles payload sizes under the policies registration leaves
// alone. Dropping the last reference ends in pci_dev_release_record.
#define PCI_CAP_ID_MSI 0x05
#define PCI_CAP_ID_MSIX 0x11
#define PCI_CAP_ID_SSVID 0x0d
#define PCI_EXP_TYPE_RC_END 0x9
#define PCI_EXP_DEVCAP_PAYLOAD 0x00000007
#define PCI_EXP_DEVCAP_EXT_TAG 0x00000020
#define PCI_EXP_DEVCTL_RELAX_EN 0x0010
#define PCI_EXP_DEVCTL_EXT_TAG 0x0100
#define PCI_EXP_DEVCTL_PAYLOAD 0x00e0
#define PCI_EXP_DEVCTL_READRQ 0x7000
#define PCI_EXP_DEVCAP2_LTR 0x00000800
#define PCI_EXP_DEVCTL2_LTR_EN 0x0400
#define PCI_EXT_CAP_ID_VNDR 0x0b
#define PCI_EXT_CAP_ID_L1SS 0x1e
#define PCI_BRIDGE_CTL_SERR 0x02

// Payload policy, consulted twice: mps_configure acts on it as each device registers, and
// pcie_bus_configure_settings acts on it for a whole bus. DEFAULT is handled in the first place,
// SAFE and PERFORMANCE in the second, and PEER2PEER in both.
constinit int pcie_bus_config = PCIE_BUS_DEFAULT;
using capinit_fn = void (*)(pci_dev *dev);
namespace {
// Adapts the probe to the capinit_fn shape: a zero return from pci_reset_method_probe sets
// mark_reset_fn, anything else clears it.
void pci_reset_probe_setup(pci_dev *dev) { dev->mark_reset_fn = !pci_reset_method_probe(dev); }
} // namespace

// Indexed by the PCI_CAPINIT_* constants, so the order of entries must follow them. The table is
// writable and capinit skips a null entry, so a slot can be emptied without touching the callers.
constinit capinit_fn pci_capability_inits[PCI_CAPINIT_COUNT] = {
    pci_save_buffers_alloc,
    pci_pm_setup,
    pci_ari_setup,
    pci_acs_setup,
    pci_aer_setup,
    pci_rcec_setup,
    pcie_downtrain_report,
    pci_reset_probe_setup,
};
// Pins the first two entries and the last; the entries between them rest on the order alone, so
// check them by hand when inserting one.
static_assert(PCI_CAPINIT_SAVE == 0 && PCI_CAPINIT_PM == 1 && PCI_CAPINIT_RESET == 7);

namespace {

void dev_name_of(char *buf, size_t len, pci_bus *bus, int devfn)
{
    // Bus 0 of domain 0 with devfn 0xfb gives slot 0x1f and function 3, hence "0000:00:1f.3": 12
    // characters plus the terminator, which fits the 16-byte buffer used while waiting for a
    // device.
    snprintf(buf, len, "%04x:%02x:%02x.%d", pci_domain_nr(bus), bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn));
}

// An unanswered read comes back as all ones or zeros, and some bridges give that in just one half
// of the dword, so the two mixed patterns count as empty too.
bool id_absent(u32 id) { return id == 0xffffffff || id == 0 || id == 0x0000ffff || id == 0xffff0000; }


// The type a port claims is corrected by what sits above it.
void port_type_fix(pci_dev *dev)
{
    pci_dev *parent = pci_upstream_bridge(dev);
    if (!parent || !parent->pcie_cap)
        return;
    int type = pci_pcie_type(dev), ptype = pci_pcie_type(parent);
    // The port type sits in bits 4 to 7 and the other flag bits are kept: 0x0062 (type 6,
    // downstream) becomes 0x0052 (type 5, upstream). This changes the cached copy, not the
    // device's register, so later pci_pcie_type calls see the corrected role.
    auto retype = [dev](int t) { dev->pcie_flags = (u16)((dev->pcie_flags & ~PCI_EXP_FLAGS_TYPE) | (t << 4)); };
    // A downstream port belongs on the internal bus of a switch, below its upstream port. One
    // found directly under a root port, another downstream port or a PCI-to-PCIe bridge must
    // therefore be the switch's upstream side.
    if (type == PCI_EXP_TYPE_DOWNSTREAM &&
        (ptype == PCI_EXP_TYPE_ROOT_PORT || ptype == PCI_EXP_TYPE_DOWNSTREAM || ptype == PCI_EXP_TYPE_PCIE_BRIDGE)) {
        pci_info(dev, "claims to be downstream port but is acting as upstream port, correcting type\n");
        retype(PCI_EXP_TYPE_UPSTREAM);
    } else if (type == PCI_EXP_TYPE_UPSTREAM && ptype == PCI_EXP_TYPE_UPSTREAM) {
        pci_info(dev, "claims to be upstream port but is acting as downstream port, correcting type\n");
        retype(PCI_EXP_TYPE_DOWNSTREAM);
    }
}

void thunderbolt_check(pci_dev *dev)
{
    if (dev->vendor != 0x8086)
        return;
    int pos = 0;
    // The bound ends the walk even if a malformed capability list loops back on itself. A device
    // may carry several vendor-specific capabilities, so each one's ID, the low 16 bits at offset
    // 4, is compared before moving on.
    for (int n = 0; n < 480; n++) {
        pos = pci_find_next_ext_capability(dev, pos, PCI_EXT_CAP_ID_VNDR);
        if (!pos)
            return;
        u32 header = 0;
        if (!pci_read_config_dword(dev, pos + 4, &header) && (header & 0xffff) == 0x1234) {
            dev->mark_thunderbolt = 1;
            return;
        }
    }
}

void intx_read(pci_dev *dev)
{
    // Virtual functions have no INTx, so the registers are not consulted.
    if (dev->is_virtfn) {
        dev->intx_pin = 0;
        dev->irq = 0;
        return;
    }
    u8 pin = 0, line = 0;
    (void)pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
    dev->intx_pin = pin;
    // The line register means nothing without a pin, so irq stays 0 when pin is 0.
    if (pin)
        (void)pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line);
    dev->irq = line;
}

// Legacy-mode IDE channels decode the fixed ISA ranges whatever their BARs say.
void ide_legacy_fix(pci_dev *dev)
{
    // BARs 0 and 1 are the primary channel's command and control ports, BARs 2 and 3 the
    // secondary's. This has to run after pci_read_bars, whose result for these four resources it
    // replaces.
    static const struct {
        int bar;
        u32 start, end;
    } ranges[4] = {{0, 0x1f0, 0x1f7}, {1, 0x3f6, 0x3f6}, {2, 0x170, 0x177}, {3, 0x376, 0x376}};
    u8 progif = dev->class_ & 0xff;
    for (const auto &r : ranges) {
        // Programming-interface bit 0 puts the primary channel in native mode and bit 2 the
        // secondary, and a native channel keeps its sized BARs. With 0x8a both bits are clear, so
        // all four ranges are forced; with 0x85 both are set and none is.
        if (progif & (r.bar < 2 ? 1 : 4))
            continue;
        resource_node *res = &dev->resource[r.bar];
        pci_bus_region region = {r.start, r.end};
        res->flags = IORESOURCE_IO | IORESOURCE_PCI_FIXED;
        pcibios_bus_to_resource(dev->bus, res, &region);
        pci_info(dev, "legacy IDE quirk: reg 0x%x: %pR\n", 0x10 + 4 * r.bar, res);
    }
}

void bridge_windows_probe(pci_dev *dev)
{
    u16 io = 0;
    (void)pci_read_config_word(dev, PCI_IO_BASE, &io);
    // Zero can mean "not programmed" as well as "no I/O window". Writing a test pattern and
    // reading it back tells them apart, since an unimplemented register stays zero; the zero is
    // then put back. The prefetchable base below is tested the same way.
    if (!io) {
        (void)pci_write_config_word(dev, PCI_IO_BASE, 0xe0f0);
        (void)pci_read_config_word(dev, PCI_IO_BASE, &io);
        (void)pci_write_config_word(dev, PCI_IO_BASE, 0);
    }
    if (io)
        dev->io_window = 1;
    if (dev->vendor == 0x1011 && dev->device == 0x0001)
        return; // its prefetchable registers must not be touched
    u32 pref = 0;
    (void)pci_read_config_dword(dev, PCI_PREF_MEMORY_BASE, &pref);
    if (!pref) {
        (void)pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0xffe0fff0);
        (void)pci_read_config_dword(dev, PCI_PREF_MEMORY_BASE, &pref);
        (void)pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0);
    }
    if (!pref)
        return;
    dev->pref_window = 1;
    // The low four bits give the window's addressing type. Even when they claim 64 bits, the upper
    // half has to prove that it holds bits before pref_64_window is set, and its original value is
    // written back afterwards.
    if ((pref & 0xf) != PCI_PREF_RANGE_TYPE_64)
        return;
    u32 orig = 0, upper = 0;
    (void)pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &orig);
    (void)pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, 0xffffffff);
    (void)pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &upper);
    (void)pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, orig);
    if (upper)
        dev->pref_64_window = 1;
}

// Checks the class against the header layout. With invert false, want_not is the one class
// forbidden here; with invert true it is the one class required. On a mismatch the class is zeroed
// and header_setup returns 0 early, so the device is still registered but without its BARs or
// interrupt read.
bool class_mismatch(pci_dev *dev, u32 want_not, bool invert)
{
    // class_ holds base class, subclass and programming interface, so 0x060400 shifts down to
    // 0x0604 for the comparison.
    u32 cls = dev->class_ >> 8;
    bool bad = invert ? cls != want_not : cls == want_not;
    if (bad) {
        pci_err(dev, "ignoring class %#08x (doesn't match header type %02x)\n", dev->class_, dev->header_type);
        dev->class_ = 0;
    }
    return bad;
}

// Fills the record from configuration space. A nonzero return makes pci_scan_single_device drop
// the device; that happens when the header type cannot be read or is not one of the three known
// layouts.
int header_setup(pci_dev *dev)
{
    pci_bus *bus = dev->bus;
    u8 hdr = 0;
    if (pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr))
        return -EIO;
    dev->sysdata = bus->sysdata;
    dev->dev.parent = bus->bridge;
    dev->dev.bus = &pci_bus_type;
    // Bit 7 is the multifunction flag and the rest is the layout: 0x81 means a bridge header on a
    // multifunction device.
    dev->header_type = hdr & 0x7f;
    dev->multifunction = !!(hdr & 0x80);
    dev->error_state = pci_channel_io_normal;
    // Has to precede the configuration size probe and the hotplug check, both of which look at
    // pcie_cap.
    pcie_port_type_setup(dev);
    pci_slot_link_device(dev);
    dev->dma_mask = 0xffffffff;
    dev_name_of(dev->name, sizeof(dev->name), bus, (int)dev->devfn);
    (void)dev_set_name(&dev->dev, "%s", dev->name);
    u32 cls = 0;
    (void)pci_read_config_dword(dev, PCI_CLASS_REVISION_REG, &cls);
    // The dword carries the revision in its low byte and the class above it: 0x06040001 gives
    // revision 0x01 and class 0x060400. The class must be in place before pci_cfg_size_probe,
    // which tests it for a host bridge.
    dev->revision = cls & 0xff;
    dev->class_ = cls >> 8;
    dev->cfg_space_size = pci_cfg_size_probe(dev);
    thunderbolt_check(dev);
    pci_dev *up = pci_upstream_bridge(dev);
    // Distrust is inherited: everything below an external-facing port is marked, and each marked
    // bridge passes the mark on to the devices under it.
    if (up && (up->mark_untrusted || up->mark_external_facing))
        dev->mark_untrusted = 1;
    dev->power_state = PCI_UNKNOWN;
    // Early fixups come before the BAR flags are tested below, so a flag set by one of them still
    // takes effect on decoding and on pci_read_bars.
    pci_fixup_device(pci_fixup_early, dev);
    pci_info(dev, "[%04x:%04x] type %02x class %#08x\n", dev->vendor, dev->device, dev->header_type, dev->class_);

    u16 cmd = 0;
    (void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (dev->mark_non_compliant_bars && !dev->mark_mmio_always_on && (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))) {
        pci_info(dev, "device has non-compliant BARs; disabling IO/MEM decoding\n");
        cmd &= ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY);
        (void)pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
    // Flips the INTx disable bit and reads it back to learn whether the bit is writable. If the
    // value did not stick, masking through it cannot work. cmd is restored at once, including any
    // decoding bits cleared just above.
    u16 toggled = cmd ^ PCI_COMMAND_INTX_DISABLE, back = 0;
    (void)pci_write_config_word(dev, PCI_COMMAND, toggled);
    (void)pci_read_config_word(dev, PCI_COMMAND, &back);
    (void)pci_write_config_word(dev, PCI_COMMAND, cmd);
    dev->mark_intx_mask_broken = back != toggled;

    // The header layout sets how many BARs exist (six, two or one), where the ROM register lies
    // and where the subsystem IDs are found.
    switch (dev->header_type) {
    case PCI_HEADER_TYPE_NORMAL:
        if (class_mismatch(dev, PCI_CLASS_BRIDGE_PCI, false))
            return 0;
        intx_read(dev);
        pci_read_bars(dev, 6, PCI_ROM_ADDRESS);
        (void)pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
        (void)pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
        if (dev->class_ >> 8 == 0x0101)
            ide_legacy_fix(dev);
        break;
    case PCI_HEADER_TYPE_BRIDGE: {
        intx_read(dev);
        dev->transparent = (dev->class_ & 0xff) == 1; // subtractive decode
        pci_read_bars(dev, 2, PCI_ROM_ADDRESS1);
        bridge_windows_probe(dev);
        pcie_hotplug_bridge_check(dev);
        // A bridge header has no subsystem ID registers of its own; the IDs sit in an optional
        // capability, vendor at offset 4 and device at offset 6. Without it both fields stay zero.
        int pos = pci_find_capability(dev, PCI_CAP_ID_SSVID);
        if (pos) {
            (void)pci_read_config_word(dev, pos + 4, &dev->subsystem_vendor);
            (void)pci_read_config_word(dev, pos + 6, &dev->subsystem_device);
        }
        break;
    }
    case PCI_HEADER_TYPE_CARDBUS:
        if (class_mismatch(dev, PCI_CLASS_BRIDGE_CARDBUS, true))
            return 0;
        intx_read(dev);
        pci_read_bars(dev, 1, 0);
        (void)pci_read_config_word(dev, 0x40, &dev->subsystem_vendor);
        (void)pci_read_config_word(dev, 0x42, &dev->subsystem_device);
        break;
    default:
        pci_err(dev, "unknown header type %02x, ignoring device\n", dev->header_type);
        return -EIO;
    }
    return 0;
}

int payload_of(pci_dev *dev)
{
    u16 ctl = 0;
    (void)pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
    // The register field is a power-of-two code: 0 means 128 bytes, 1 means 256, up to 5 for 4096.
    // A control value of 0x0020 therefore gives 128 << 1 = 256. readrq_of decodes bits 12 to 14 by
    // the same scale.
    return 128 << ((ctl & PCI_EXP_DEVCTL_PAYLOAD) >> 5);
}

int readrq_of(pci_dev *dev)
{
    u16 ctl = 0;
    (void)pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
    return 128 << ((ctl & PCI_EXP_DEVCTL_READRQ) >> 12);
}

// Inverse of that encoding: 512 is 2 to the 9th, so its code is 2. Sizes outside 128 to 4096, or
// not a power of two, give -1, which both setters turn into -EINVAL.
int code_of(int bytes)
{
    if (bytes < 128 || bytes > 4096 || (bytes & (bytes - 1)))
        return -1;
    return ilog2_u32((u32)bytes) - 7;
}

int payload_set(pci_dev *dev, int bytes)
{
    int code = code_of(bytes);
    // mps_supported is itself a code, so this refuses any payload beyond what the device
    // advertises, and callers rely on the error to detect that case.
    if (code < 0 || code > dev->mps_supported)
        return -EINVAL;
    return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_PAYLOAD, (u16)(code << 5));
}

int readrq_set(pci_dev *dev, int bytes)
{
    int code = code_of(bytes);
    if (code < 0 || code > 5)
        return -EINVAL;
    return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_READRQ, (u16)(code << 12));
}

// Gives a new device the payload size its upstream bridge already uses. A device that receives
// packets larger than its own setting treats them as malformed, so the two ends of a link must
// agree.
void mps_configure(pci_dev *dev)
{
    if (!dev->pcie_cap || dev->is_virtfn)
        return;
    // A root complex integrated endpoint has no link above it to match, so it takes its own
    // maximum, or 128 bytes under the peer-to-peer policy.
    if (pci_pcie_type(dev) == PCI_EXP_TYPE_RC_END) {
        int mps = pcie_bus_config == PCIE_BUS_PEER2PEER ? 128 : 128 << dev->mps_supported;
        if (payload_set(dev, mps))
            pci_warn(dev, "can't set Max Payload Size to %d; if necessary, use \"pci=pcie_bus_safe\" and report a "
                          "bug\n", mps);
        return;
    }
    pci_dev *bridge = pci_upstream_bridge(dev);
    if (!bridge || !bridge->pcie_cap)
        return;
    int mps = payload_of(dev), p_mps = payload_of(bridge);
    if (mps == p_mps)
        return;
    if (pcie_bus_config == PCIE_BUS_TUNE_OFF) {
        pci_warn(dev, "Max Payload Size %d, but upstream %s set to %d; if necessary, use \"pci=pcie_bus_safe\" and "
                      "report a bug\n", mps, pci_name(bridge), p_mps);
        return;
    }
    // The remaining policies are settled for the whole bus by pcie_bus_configure_settings.
    if (pcie_bus_config != PCIE_BUS_DEFAULT)
        return;
    int mpss = 128 << dev->mps_supported;
    // When the device supports less than the bridge uses, a root port is lowered to suit. With the
    // port at 256 and a device limited to 128, the port is set to 128, read back, and 128 is then
    // written to the device. Under any other kind of bridge nothing is lowered, and payload_set
    // below fails with the warning.
    if (mpss < p_mps && pci_pcie_type(bridge) == PCI_EXP_TYPE_ROOT_PORT) {
        (void)payload_set(bridge, mpss);
        pci_info(dev, "Upstream bridge's Max Payload Size set to %d (was %d, max %d)\n", mpss, p_mps,
                 128 << bridge->mps_supported);
        p_mps = payload_of(bridge);
    }
    if (payload_set(dev, p_mps)) {
        pci_warn(dev, "can't set Max Payload Size to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
                 p_mps);
        return;
    }
    pci_info(dev, "Max Payload Size set to %d (was %d, max %d)\n", p_mps, mps, mpss);
}

void relaxed_ordering_configure(pci_dev *dev)
{
    if (dev->is_virtfn || !pcie_relaxed_ordering_enabled(dev))
        return;
    pci_dev *root = dev;
    // Climbs to the root port, because the quirk flag belongs to the port where the device's
    // traffic enters the root complex. If the climb ends at null, the setting is left as it is.
    while (root && !(root->pcie_cap && pci_pcie_type(root) == PCI_EXP_TYPE_ROOT_PORT))
        root = pci_upstream_bridge(root);
    if (root && (root->quirk_flags & QF_NO_RELAXED_ORDER)) {
        (void)pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_RELAX_EN, 0);
        pci_info(dev, "Relaxed Ordering disabled because the Root Port didn't support it\n");
    }
}

// LTR messages must be accepted by every hop up to the root port, so a device takes part only if
// it is a root port or its upstream bridge has mark_ltr_path. Enabling therefore proceeds from the
// top down, one registration at a time.
void ltr_configure(pci_dev *dev)
{
    if (!dev->pcie_cap)
        return;
    dev->l1ss_cap = (u16)pci_find_ext_capability(dev, PCI_EXT_CAP_ID_L1SS);
    u32 cap = 0;
    (void)pcie_capability_read_dword(dev, PCI_EXP_DEVCAP2, &cap);
    if (!(cap & PCI_EXP_DEVCAP2_LTR))
        return;
    u16 ctl = 0;
    (void)pcie_capability_read_word(dev, PCI_EXP_DEVCTL2, &ctl);
    bool root = pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT;
    pci_dev *up = pci_upstream_bridge(dev);
    // Already enabled, for instance by firmware: the register is left alone and just the path mark
    // is recorded, so that devices below can join.
    if (ctl & PCI_EXP_DEVCTL2_LTR_EN) {
        if (root || (up && up->mark_ltr_path))
            dev->mark_ltr_path = 1;
        return;
    }
    // Without this mark the operating system does not control LTR on this host bridge, so nothing
    // is switched on.
    if (!pci_find_host_bridge(dev->bus)->mark_native_ltr)
        return;
    if (root || (up && up->mark_ltr_path)) {
        (void)pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_LTR_EN);
        dev->mark_ltr_path = 1;
    }
}

void serr_configure(pci_dev *dev)
{
    if (dev->header_type != PCI_HEADER_TYPE_BRIDGE)
        return;
    u16 ctl = 0;
    // Lets the bridge forward errors reported on its secondary side towards the root. The write is
    // skipped if the bit is already set or the register cannot be read.
    if (!pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &ctl) && !(ctl & PCI_BRIDGE_CTL_SERR))
        (void)pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctl | PCI_BRIDGE_CTL_SERR);
}

// Message-signalled interrupts have no core here: both stay off.
void msi_off(pci_dev *dev)
{
    dev->msi_cap = (u8)pci_find_capability(dev, PCI_CAP_ID_MSI);
    u16 ctl = 0;
    // The control word follows two bytes into each capability; bit 0 enables MSI and bit 15
    // enables MSI-X. An enable left over from before start-up would make the device signal by
    // messages that nothing here handles.
    if (dev->msi_cap && !pci_read_config_word(dev, dev->msi_cap + 2, &ctl) && (ctl & 0x0001))
        (void)pci_write_config_word(dev, dev->msi_cap + 2, ctl & ~0x0001);
    dev->msix_cap = (u8)pci_find_capability(dev, PCI_CAP_ID_MSIX);
    if (dev->msix_cap && !pci_read_config_word(dev, dev->msix_cap + 2, &ctl) && (ctl & 0x8000))
        (void)pci_write_config_word(dev, dev->msix_cap + 2, ctl & ~0x8000);
}

void capinit(int which, pci_dev *dev)
{
    if (pci_capability_inits[which])
        pci_capability_inits[which](dev);
}

void dev_release(device *d) { pci_dev_release_record(to_pci_dev(d)); }

// pci_walk_bus callback that programs one device's payload size. data points to the code chosen
// for the whole bus; a code of 1 means 256 bytes. It returns 0 even after a failure, so one device
// does not end the walk.
int tune_payload(pci_dev *dev, void *data)
{
    if (!dev->pcie_cap)
        return 0;
    int smallest = *static_cast<int *>(data);
    int mps = 128 << smallest;
    // Here each device gets its own maximum, capped by the current setting of the bridge directly
    // above. That bridge has to be tuned first, or the cap would come from its old value.
    if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
        mps = 128 << dev->mps_supported;
        pci_dev *up = dev->bus->self;
        if (pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT && up && up->pcie_cap)
            mps = min(mps, payload_of(up));
    }
    int orig = payload_of(dev);
    if (payload_set(dev, mps))
        pci_err(dev, "Failed attempting to set the MPS\n");
    if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
        int mrrs = payload_of(dev);
        // The read request size is held to the payload size so that no device asks for completions
        // larger than its share. Each failed write halves the value, for example 512, 256, 128;
        // falling below 128 means no size was accepted.
        while (mrrs != readrq_of(dev) && mrrs >= 128) {
            if (!readrq_set(dev, mrrs))
                break;
            pci_warn(dev, "Failed attempting to set the MRRS\n");
            mrrs /= 2;
        }
        if (mrrs < 128)
            pci_err(dev, "MRRS was unable to be configured with a safe value.  If problems are experienced, try "
                         "running with pci=pcie_bus_safe\n");
    }
    pci_info(dev, "Max Payload Size set to %4d/%4d (was %4d), Max Read Rq %4d\n", payload_of(dev),
             128 << dev->mps_supported, orig, readrq_of(dev));
    return 0;
}

int find_smallest(pci_dev *dev, void *data)
{
    int *smallest = static_cast<int *>(data);
    if (!dev->pcie_cap)
        return 0;
    // A device plugged in later may support just 128 bytes, so a hotplug port other than a root
    // port forces code 0 for the whole bus. Otherwise the lowest code wins: devices with 2 and 1
    // give 1, which is 256 bytes.
    if (dev->is_hotplug_bridge && pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
        *smallest = 0;
    else if (dev->mps_supported < *smallest)
        *smallest = dev->mps_supported;
    return 0;
}

} // namespace

// Returns true once the function answers with a real ID, left in *id. A timeout of 0 means a
// single look: a function still initialising is then reported as absent.
bool pci_bus_generic_read_dev_vendor_id(pci_bus *bus, int devfn, u32 *id, int timeout)
{
    if (pci_bus_read_config_dword(bus, (unsigned)devfn, PCI_VENDOR_ID, id) || id_absent(*id))
        return false;
    if ((*id & 0xffff) != 0x0001)
        return true;
    if (!timeout)
        return false;
    char name[16];
    dev_name_of(name, sizeof(name), bus, devfn);
    int delay = 1;
    while ((*id & 0xffff) == 0x0001) {
        // The sleeps double from 1 ms, so the time already waited is delay - 1. The timeout limits
        // the next sleep and not the sum: with 60000, sleeps up to 32768 are taken, and it gives
        // up at delay 65536 after 65535 ms.
        if (timeout < delay) {
            pr_warn("pci %s: not ready after %dms; giving up\n", name, delay - 1);
            return false;
        }
        if (delay > 999)
            pr_info("pci %s: not ready after %dms; waiting\n", name, delay - 1);
        msleep((u32)delay);
        delay *= 2;
        if (pci_bus_read_config_dword(bus, (unsigned)devfn, PCI_VENDOR_ID, id))
            return false;
    }
    if (delay > 1000)
        pr_info("pci %s: ready after %dms\n", name, delay - 1);
    return true;
}

bool pci_bus_read_dev_vendor_id(pci_bus *bus, int devfn, u32 *id, int timeout)
{
    pci_dev *bridge = bus->self;
    // Devices below this one bridge model are read through a routine of their own; all others take
    // the generic path.
    if (bridge && bridge->vendor == 0x111d && bridge->device == 0x80b5)
        return pci_idt_vendor_id_read(bus, devfn, id, timeout);
    return pci_bus_generic_read_dev_vendor_id(bus, devfn, id, timeout);
}

pci_dev *pci_alloc_dev(pci_bus *bus)
{
    auto *dev = static_cast<pci_dev *>(kzalloc(sizeof(pci_dev), GFP_KERNEL));
    if (!dev)
        return nullptr;
    INIT_LIST_HEAD(&dev->bus_list);
    INIT_LIST_HEAD(&dev->saved_caps);
    dev->bus = bus;
    // The record pins its bus until pci_dev_release_record drops this reference, so dev->bus stays
    // valid for the record's whole life.
    get_device(&bus->dev);
    dev->sysdata = bus->sysdata;
    device_initialize(&dev->dev);
    // From here on the record must be let go with put_device and not kfree, even if it was never
    // registered, so that the release routine also returns the bus reference.
    dev->dev.release = dev_release;
    dev->dev.parent = bus->bridge;
    dev->dev.bus = &pci_bus_type;
    dev->dma_mask = 0xffffffff;
    dev->error_state = pci_channel_io_normal;
    dev->power_state = PCI_UNKNOWN;
    return dev;
}

// Runs when the last reference goes. The bus reference is dropped while dev can still be read, and
// the record itself is freed last. It does not unlink bus_list, so the device must already be off
// the bus list.
void pci_dev_release_record(pci_dev *dev)
{
    vpd_record_free(dev);
    pci_aer_release(dev);
    pci_rcec_release(dev);
    pci_save_buffers_free(dev);
    put_device(&dev->bus->dev);
    kfree(dev->driver_override);
    kfree(dev->dma_alias_mask);
    kfree(dev);
}

void pcie_port_type_setup(pci_dev *dev)
{
    int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
    if (!pos)
        return;
    dev->pcie_cap = (u8)pos;
    u16 flags = 0;
    (void)pci_read_config_word(dev, pos + PCI_EXP_FLAGS, &flags);
    dev->pcie_flags = flags;
    (void)pci_read_config_dword(dev, pos + PCI_EXP_DEVCAP, &dev->devcap_cached);
    // Kept as the raw code, 0 for 128 bytes, ready to compare with code_of or to shift 128 by.
    dev->mps_supported = dev->devcap_cached & PCI_EXP_DEVCAP_PAYLOAD;
    port_type_fix(dev);
}

void pcie_hotplug_bridge_check(pci_dev *dev)
{
    if (!dev->pcie_cap)
        return;
    u32 slot = 0;
    (void)pcie_capability_read_dword(dev, PCI_EXP_SLTCAP, &slot);
    if (slot & PCI_EXP_SLTCAP_HPC)
        dev->is_hotplug_bridge = 1;
}

// Extended space answers on host bridges, PCI Express and PCI-X Mode 2
// functions; one that repeats its header through 0x100-0xf00 has none.
u32 pci_cfg_size_probe(pci_dev *dev)
{
    if (dev->bus->bus_flags & PCI_BUS_FLAGS_NO_EXTCFG)
        return PCI_CFG_SPACE_SIZE;
    // Reading offset 0x100 is tried only on functions that could have extended space: class 0x0600
    // is a host bridge, and the PCI-X status bits show the 266 or 533 MHz modes.
    bool test = dev->class_ >> 8 == 0x0600 || dev->pcie_cap;
    if (!test) {
        int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
        u32 status = 0;
        test = pos && !pci_read_config_dword(dev, pos + PCI_X_STATUS, &status) &&
               (status & (PCI_X_STATUS_266MHZ | PCI_X_STATUS_533MHZ));
    }
    if (!test)
        return PCI_CFG_SPACE_SIZE;
    u32 status;
    if (pci_read_config_dword(dev, 0x100, &status) || status == 0xffffffff)
        return PCI_CFG_SPACE_SIZE;
    u32 header = 0;
    (void)pci_read_config_dword(dev, 0, &header);
    // Some devices ignore the upper address bits, so each 256-byte block shows the header again. A
    // single block that differs or fails to read proves real extended space, 4096 bytes; if all 15
    // match, the size stays at 256.
    for (int pos = 0x100; pos < PCI_CFG_SPACE_EXP_SIZE; pos += 0x100) {
        u32 v = 0;
        if (pci_read_config_dword(dev, pos, &v) || v != header)
            return PCI_CFG_SPACE_EXP_SIZE;
    }
    return PCI_CFG_SPACE_SIZE;
}

// Sizes one BAR and fills res. It returns 1 when the BAR is 64 bits wide and so uses the next
// register as well, which the caller must skip, and otherwise 0. A BAR that is absent or cannot be
// sized leaves res->flags at 0.
int pci_size_bar(pci_dev *dev, bool rom, resource_node *res, int pos)
{
    u32 mask = rom ? 0xfffff800u : 0xffffffffu;
    u16 orig_cmd = 0;
    bool quiet = false;
    if (!dev->mark_mmio_always_on) {
        (void)pci_read_config_word(dev, PCI_COMMAND, &orig_cmd);
        // While all ones stand in the register the BAR holds a bogus address, so decoding is
        // switched off to keep the device from claiming it. The old command word is written back
        // once both halves are restored.
        if (orig_cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) {
            quiet = true;
            (void)pci_write_config_word(dev, PCI_COMMAND, orig_cmd & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY));
        }
    }
    res->name = dev->name;
    u32 l = 0, sz = 0;
    (void)pci_read_config_dword(dev, pos, &l);
    (void)pci_write_config_dword(dev, pos, l | mask);
    (void)pci_read_config_dword(dev, pos, &sz);
    (void)pci_write_config_dword(dev, pos, l);
    // All ones cannot be a real answer, since every BAR type has low bits that are not all set; it
    // means that the read got no reply and counts as no BAR.
    if (sz == 0xffffffff)
        sz = 0;
    if (l == 0xffffffff)
        l = 0;
    u32 size_mask;
    if (rom) {
        if (l & PCI_ROM_ADDRESS_ENABLE)
            res->flags |= IORESOURCE_ROM_ENABLE;
        l &= 0xfffff800u;
        sz &= 0xfffff800u;
        size_mask = 0xfffff800u;
    } else if (l & PCI_BASE_ADDRESS_SPACE_IO) {
        res->flags = (l & 0x3) | IORESOURCE_IO | IORESOURCE_SIZEALIGN;
        l &= 0xfffffffcu;
        sz &= 0xfffffffcu;
        size_mask = 0xfffffffcu;
    } else {
        res->flags = (l & 0xf) | IORESOURCE_MEM | IORESOURCE_SIZEALIGN;
        if (l & PCI_BASE_ADDRESS_MEM_PREFETCH)
            res->flags |= IORESOURCE_PREFETCH;
        if ((l & 0x6) == PCI_BASE_ADDRESS_MEM_TYPE_64)
            res->flags |= IORESOURCE_MEM_64;
        l &= 0xfffffff0u;
        sz &= 0xfffffff0u;
        size_mask = 0xfffffff0u;
    }
    u64 l64 = l, sz64 = sz, mask64 = size_mask;
    bool is64 = res->flags & IORESOURCE_MEM_64;
    if (is64) {
        u32 hi = 0, szhi = 0;
        (void)pci_read_config_dword(dev, pos + 4, &hi);
        (void)pci_write_config_dword(dev, pos + 4, 0xffffffff);
        (void)pci_read_config_dword(dev, pos + 4, &szhi);
        (void)pci_write_config_dword(dev, pos + 4, hi);
        l64 |= (u64)hi << 32;
        sz64 |= (u64)szhi << 32;
        mask64 |= 0xffffffff00000000ull;
    }
    if (quiet)
        (void)pci_write_config_word(dev, PCI_COMMAND, orig_cmd);
    if (!sz64) {
        res->flags = 0;
        return 0;
    }
    u64 size = sz64 & mask64;
    // Isolates the lowest writable address bit, which is the size: a read-back of 0xfffff000 gives
    // 0x1000, or 4 KB.
    size &= ~(size - 1);
    // An unchanged register is plausible only if the address already had every bit from the size
    // upwards set. 0xfffff000 passes, while 0x80100000 gives size 0x100000 and 0x801fffff, which
    // is short of the mask, so the BAR is rejected.
    if (!size || (l64 == sz64 && ((l64 | (size - 1)) & mask64) != mask64)) {
        pci_info(dev, "[Firmware Bug]: reg 0x%x: invalid BAR (can't size)\n", pos);
        res->flags = 0;
        return 0;
    }
    if (is64 && size > 0x100000000ull) {
        res->flags |= IORESOURCE_UNSET | IORESOURCE_DISABLED;
        res->start = res->end = 0;
        pci_err(dev, "reg 0x%x: can't handle BAR larger than 4GB (size %#010llx)\n", pos, size);
    } else if (is64 && (l64 >> 32)) {
        // The size is kept as 0 to size - 1 and the address marked unset, so the range can still
        // be placed elsewhere.
        res->flags |= IORESOURCE_UNSET;
        res->start = 0;
        res->end = (resource_size_t)(size - 1);
        pci_info(dev, "reg 0x%x: can't handle BAR above 4GB (bus address %#010llx)\n", pos, l64);
    } else {
        pci_bus_region region = {l64, l64 + size - 1}, back;
        pcibios_bus_to_resource(dev->bus, res, &region);
        pcibios_resource_to_bus(dev->bus, &back, res);
        // Translating to a CPU resource and back must return the same bus address. If it does not,
        // the value lies outside what the host bridge maps, and again just the size is kept.
        if (back.start != l64) {
            res->flags |= IORESOURCE_UNSET;
            res->start = 0;
            res->end = (resource_size_t)(region.end - region.start);
            pci_info(dev, "reg 0x%x: initial BAR value %#010llx invalid\n", pos, l64);
        }
    }
    if (res->flags)
        pci_info(dev, "reg 0x%x: %pR\n", pos, res);
    return is64 ? 1 : 0;
}

void pci_read_bars(pci_dev *dev, int count, int rom)
{
    if (dev->mark_non_compliant_bars || dev->is_virtfn)
        return;
    for (int i = 0; i < count; i++)
        i += pci_size_bar(dev, false, &dev->resource[i], PCI_BASE_ADDRESS_0 + 4 * i);
    if (rom) {
        dev->rom_bar_offset = (u8)rom;
        resource_node *res = &dev->resource[PCI_ROM_RESOURCE];
        // The flags are set beforehand because the ROM branch of pci_size_bar adds to them,
        // whereas the other branches assign them.
        res->flags = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_READONLY | IORESOURCE_SIZEALIGN;
        (void)pci_size_bar(dev, true, res, rom);
    }
}

bool pcie_relaxed_ordering_enabled(pci_dev *dev)
{
    u16 ctl = 0;
    (void)pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
    return ctl & PCI_EXP_DEVCTL_RELAX_EN;
}

int pcie_ext_tags_configure(pci_dev *dev, void *)
{
    if (!dev->pcie_cap || !(dev->devcap_cached & PCI_EXP_DEVCAP_EXT_TAG))
        return 0;
    pci_host_bridge *host = pci_find_host_bridge(dev->bus);
    if (!host)
        return 0;
    u16 ctl = 0;
    (void)pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
    // The host bridge's mark applies to every device below it, so tags that firmware already
    // enabled are switched off as well.
    if (host->mark_no_ext_tags) {
        if (ctl & PCI_EXP_DEVCTL_EXT_TAG) {
            pci_info(dev, "disabling Extended Tags\n");
            (void)pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_EXT_TAG, 0);
        }
        return 0;
    }
    if (!(ctl & PCI_EXP_DEVCTL_EXT_TAG)) {
        pci_info(dev, "enabling Extended Tags\n");
        (void)pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_EXT_TAG);
    }
    return 0;
}

// Second half of the scan, run once header_setup has succeeded. Link settings come first, then
// fixups and capabilities, and the device is put on the list last, so that a walker of the bus
// list finds it fully set up.
void pci_dev_register_on_bus(pci_dev *dev)
{
    mps_configure(dev);
    (void)pcie_ext_tags_configure(dev, nullptr);
    relaxed_ordering_configure(dev);
    ltr_configure(dev);
    serr_configure(dev);

    dev->dev.dma_mask = &dev->dma_mask;
    dev->dev.coherent_dma_mask = 0xffffffff;
    pci_fixup_device(pci_fixup_header, dev);
    pci_resource_alignment_apply(dev);
    dev->mark_state_saved = 0;

    pci_ea_setup(dev);
    msi_off(dev);
    capinit(PCI_CAPINIT_SAVE, dev);
    capinit(PCI_CAPINIT_PM, dev);
    if (!dev->vpd)
        (void)vpd_record_create(dev); // -ENODEV without the capability
    capinit(PCI_CAPINIT_ARI, dev);
    capinit(PCI_CAPINIT_ACS, dev);
    capinit(PCI_CAPINIT_AER, dev);
    if (dev->pcie_cap && pci_pcie_type(dev) == PCI_EXP_TYPE_RC_EC)
        capinit(PCI_CAPINIT_RCEC, dev);
    capinit(PCI_CAPINIT_DOWNTRAIN, dev);
    capinit(PCI_CAPINIT_RESET, dev);

    // The write lock covers just the list change; the set-up above and device_add below run
    // without it.
    down_write(&pci_bus_rwsem);
    list_add_tail(&dev->bus_list, &dev->bus->devices);
    up_write(&pci_bus_rwsem);
    WARN_ON(pcibios_noop_zero() < 0);
    dev->match_driver = 0;
    // Before the late start-up step that step adds it (pci-sysfs).
    if (pci_sysfs_is_ready())
        WARN_ON(device_add(&dev->dev) < 0);
}

// Returns the device at devfn, creating it if needed, or null if nothing answers, memory runs out
// or the header is unusable. An existing record is returned as it is, so scanning a slot twice is
// harmless. The caller gets no reference of its own.
pci_dev *pci_scan_single_device(pci_bus *bus, int devfn)
{
    pci_dev *dev = pci_get_slot(bus, (unsigned)devfn);
    pci_dev_put(dev); // the bus list keeps it
    if (dev)
        return dev;
    u32 id;
    if (!pci_bus_read_dev_vendor_id(bus, devfn, &id, 60000))
        return nullptr;
    dev = pci_alloc_dev(bus);
    if (!dev)
        return nullptr;
    dev->devfn = (unsigned)devfn;
    dev->vendor = id & 0xffff;
    dev->device = id >> 16;
    if (header_setup(dev)) {
        // Not yet on the bus list, so dropping the initial reference frees the record and the bus
        // reference with it.
        put_device(&dev->dev);
        return nullptr;
    }
    pci_dev_register_on_bus(dev);
    return dev;
}

void pcie_bus_configure_settings(pci_bus *bus)
{
    if (!bus->self || !bus->self->pcie_cap)
        return;
    // Code 0 means 128 bytes, the size every PCI Express device must support, and the peer-to-peer
    // policy uses it unchanged. SAFE replaces it with the lowest code found on the bridge and
    // below it.
    int smallest = 0;
    if (pcie_bus_config == PCIE_BUS_SAFE) {
        smallest = bus->self->mps_supported;
        if (bus->self->is_hotplug_bridge && pci_pcie_type(bus->self) != PCI_EXP_TYPE_ROOT_PORT)
            smallest = 0;
        pci_walk_bus(bus, find_smallest, &smallest);
    }
    if (pcie_bus_config != PCIE_BUS_SAFE && pcie_bus_config != PCIE_BUS_PERFORMANCE &&
        pcie_bus_config != PCIE_BUS_PEER2PEER)
        return;
    (void)tune_payload(bus->self, &smallest);
    // The bridge is tuned before the walk, because tune_payload reads the upstream setting under
    // the performance policy.
    pci_walk_bus(bus, tune_payload, &smallest);
}

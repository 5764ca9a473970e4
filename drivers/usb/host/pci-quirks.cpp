// Every USB host controller on PCI is taken from firmware and halted by a
// final-phase fixup, so that no controller left running by a boot loader
// raises interrupts or masters DMA before a driver owns it. Controller
// registers are little-endian.
#include <morvu/usb_pci_quirks.h>
#include <morvu/pci.h>
#include <morvu/delay.h>
#include <morvu/timer.h>
#include <morvu/device.h>
#include <morvu/of.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/spinlock.h>
#include <asm/io.h>
#include <asm/pci-bridge.h>

namespace {

// UHCI.
constexpr int UHCI_USBLEGSUP = 0xc0;
// The first mask is written back to clear status bits. Both are ignored when the register is
// examined for signs of legacy use.
constexpr u16 UHCI_USBLEGSUP_RWC = 0x8f00, UHCI_USBLEGSUP_RO = 0x5040;
constexpr u16 UHCI_USBCMD = 0, UHCI_USBINTR = 4;
constexpr u16 UHCI_USBCMD_RUN = 0x1, UHCI_USBCMD_HCRESET = 0x2, UHCI_USBCMD_EGSM = 0x8,
              UHCI_USBCMD_CONFIGURE = 0x40, UHCI_USBINTR_RESUME = 0x2;

// OHCI.
constexpr u32 OHCI_CONTROL = 0x04, OHCI_CMDSTATUS = 0x08, OHCI_INTRENABLE = 0x10, OHCI_INTRDISABLE = 0x14,
              OHCI_FMINTERVAL = 0x34;
constexpr u32 OHCI_CTRL_IR = 1u << 8, OHCI_CTRL_RWC = 1u << 9, OHCI_HCR = 1u << 0, OHCI_OCR = 1u << 3,
              OHCI_INTR_OC = 1u << 30;

// EHCI.
constexpr u32 EHCI_HCC_PARAMS = 0x08;
constexpr u32 EHCI_USBCMD = 0, EHCI_USBSTS = 4, EHCI_USBINTR = 8, EHCI_CONFIGFLAG = 0x40;
constexpr u32 EHCI_USBCMD_RUN = 1u << 0, EHCI_USBSTS_HALTED = 1u << 12;
constexpr u32 EHCI_USBLEGSUP = 0, EHCI_USBLEGCTLSTS = 4;
constexpr u32 EHCI_USBLEGSUP_BIOS = 1u << 16;
// Bounds the walk over the capability list, so a list that points back into itself still ends.
constexpr int EHCI_CAP_STEPS = 63;

// xHCI.
constexpr u32 XHCI_HCC_PARAMS_OFFSET = 0x10;
constexpr u32 XHCI_EXT_CAPS_LEGACY = 1;
constexpr u32 XHCI_HC_BIOS_OWNED = 1u << 16, XHCI_HC_OS_OWNED = 1u << 24;
constexpr u32 XHCI_LEGACY_CONTROL_OFFSET = 4;
// The first mask holds the control bits to keep, and the rest are cleared; the second is then set
// to clear pending events. A register value of 0x0000e011 is thus written back as 0xe0000000.
constexpr u32 XHCI_LEGACY_DISABLE_SMI = 0x000e1fee, XHCI_LEGACY_SMI_EVENTS = 0xe0000000;
constexpr u32 XHCI_CMD_OFFSET = 0, XHCI_STS_OFFSET = 4;
constexpr u32 XHCI_CMD_RUN = 1u << 0, XHCI_CMD_EIE = 1u << 2, XHCI_CMD_HSEIE = 1u << 3, XHCI_CMD_EWE = 1u << 10;
constexpr u32 XHCI_IRQS = XHCI_CMD_EIE | XHCI_CMD_HSEIE | XHCI_CMD_EWE;
constexpr u32 XHCI_STS_HALT = 1u << 0, XHCI_STS_CNR = 1u << 11;
// The limit is 32000 microseconds, which at the 125 microsecond step used below makes 256 waits.
constexpr int XHCI_MAX_HALT_USEC = 16 * 1000 * 2;

#define pci_dbg(pdev, fmt, ...) pr_debug("pci %s: " fmt, pci_name(pdev), ##__VA_ARGS__)

resource_size_t pci_resource_start(const pci_dev *pdev, int bar) { return pdev->resource[bar].start; }
unsigned long pci_resource_flags(const pci_dev *pdev, int bar) { return pdev->resource[bar].flags; }

// Offsets are in bytes, hence the cast before the addition.
u32 rd(void *base, u32 off) { return ioread32(static_cast<u8 *>(base) + off); }
void wr(void *base, u32 off, u32 v) { iowrite32(v, static_cast<u8 *>(base) + off); }

bool io_type_enabled(pci_dev *pdev, u16 mask)
{
    u16 cmd;
    // A failed configuration read counts as disabled, and cmd is then not looked at.
    return !pci_read_config_word(pdev, PCI_COMMAND, &cmd) && (cmd & mask);
}

bool mmio_resource_enabled(pci_dev *pdev, int idx)
{
    // A start address of zero means that the BAR was never assigned, so there is nothing to map.
    return pci_resource_start(pdev, idx) && io_type_enabled(pdev, PCI_COMMAND_MEMORY);
}

void quirk_usb_handoff_uhci(pci_dev *pdev)
{
    if (!io_type_enabled(pdev, PCI_COMMAND_IO))
        return;
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        // Only the first I/O BAR is tried; the loop ends there even if mapping it fails.
        if (pci_resource_flags(pdev, i) & IORESOURCE_IO) {
            void *base = pci_iomap(pdev, i, 0x20);
            if (base) {
                uhci_check_and_reset_hc(pdev, base);
                pci_iounmap(pdev, base);
            }
            break;
        }
    }
}

// Maps the whole of BAR 0 and passes its length on, so each handler can check that the registers
// it uses lie inside. Kind 0 is OHCI, 1 is EHCI and anything else xHCI.
void quirk_usb_handoff_mmio(pci_dev *pdev, int kind)
{
    if (!mmio_resource_enabled(pdev, 0))
        return;
    const unsigned long len = (unsigned long)pci_resource_len(pdev, 0);
    void *base = pci_iomap(pdev, 0, len);
    if (!base)
        return;
    if (kind == 0)
        usb_handoff_ohci(pdev, base, len);
    else if (kind == 1)
        usb_handoff_ehci(pdev, base, len);
    else
        usb_handoff_xhci(pdev, base, len);
    pci_iounmap(pdev, base);
}

void ehci_bios_handoff(pci_dev *pdev, void *op_reg_base, u32 cap, int offset)
{
    bool try_handoff = true;
    if (cap & EHCI_USBLEGSUP_BIOS) {
        // A byte write to offset + 3 reaches bits 24 to 31 of the capability, so the 1 sets the
        // system's ownership bit without touching the firmware's bit 16.
        pci_write_config_byte(pdev, offset + 3, 1);
    } else {
        try_handoff = false;
    }
    // Allows firmware up to 100 sleeps of 10 ms, one second in all, to clear its bit.
    int msec = 1000;
    while ((cap & EHCI_USBLEGSUP_BIOS) && msec > 0) {
        msleep(10);
        msec -= 10;
        pci_read_config_dword(pdev, offset + EHCI_USBLEGSUP, &cap);
    }
    if (cap & EHCI_USBLEGSUP_BIOS) {
        pci_warn(pdev, "EHCI: BIOS handoff failed (BIOS bug?) %08x\n", cap);
        // Byte offset + 2 holds the firmware's ownership bit, so writing zero there takes the
        // controller by force.
        pci_write_config_byte(pdev, offset + 2, 0);
    }
    // Clears the legacy control dword in every case, so that the controller stops raising firmware
    // interrupts even if firmware did not own it.
    pci_write_config_dword(pdev, offset + EHCI_USBLEGCTLSTS, 0);
    // Only a controller that firmware was using has its ports routed back to the companion
    // controllers.
    if (try_handoff)
        wr(op_reg_base, EHCI_CONFIGFLAG, 0);
}

} // namespace

// Busy-waits until the masked bits equal done. The interval must not be zero, or the loop would
// not advance. Only the delays are counted: a wait of 1000000 with a step of 10 means 100000
// delays, plus the time the reads take.
int usb_poll_reg(void *reg, u32 mask, u32 done, unsigned long wait_us, unsigned long interval_us)
{
    for (unsigned long waited = 0; waited < wait_us; waited += interval_us) {
        if ((ioread32(reg) & mask) == done)
            return 0;
        udelay(interval_us);
    }
    // One more read after the last delay catches a change that came during it, and gives a wait of
    // zero its single test.
    return (ioread32(reg) & mask) == done ? 0 : -ETIMEDOUT;
}

void uhci_reset_hc(pci_dev *pdev, void *base)
{
    // Clears the legacy status bits and stops legacy emulation.
    pci_write_config_word(pdev, UHCI_USBLEGSUP, UHCI_USBLEGSUP_RWC);
    // The reset bit clears itself when the controller is done, so finding it still set after 5
    // microseconds only earns a warning.
    iowrite16(UHCI_USBCMD_HCRESET, static_cast<u8 *>(base) + UHCI_USBCMD);
    udelay(5);
    if (ioread16(static_cast<u8 *>(base) + UHCI_USBCMD) & UHCI_USBCMD_HCRESET)
        dev_warn(&pdev->dev, "HCRESET not completed yet!\n");
    // Interrupts and the run bit are cleared even if the reset did not finish.
    iowrite16(0, static_cast<u8 *>(base) + UHCI_USBINTR);
    iowrite16(0, static_cast<u8 *>(base) + UHCI_USBCMD);
}

// Returns 1 if the controller had to be reset and 0 if it was already in the state a previous
// reset and suspend leave behind. Any doubt leads to a reset.
int uhci_check_and_reset_hc(pci_dev *pdev, void *base)
{
    u16 legsup;
    pci_read_config_word(pdev, UHCI_USBLEGSUP, &legsup);
    // The two masks join to 0xdf40, so any bit within 0x20bf shows that legacy support is
    // configured.
    bool reset = (legsup & ~(UHCI_USBLEGSUP_RO | UHCI_USBLEGSUP_RWC)) != 0;
    if (!reset) {
        const u16 cmd = ioread16(static_cast<u8 *>(base) + UHCI_USBCMD);
        const u16 intr = ioread16(static_cast<u8 *>(base) + UHCI_USBINTR);
        // Idle means configured and suspended but not running. Of the mask 0x49 the command must
        // show 0x48; 0x49 is still running and 0 was never configured, so both are reset. Of the
        // interrupt enables only resume may be set.
        reset = (cmd & (UHCI_USBCMD_RUN | UHCI_USBCMD_CONFIGURE | UHCI_USBCMD_EGSM)) !=
                    (UHCI_USBCMD_CONFIGURE | UHCI_USBCMD_EGSM) ||
                (intr & ~UHCI_USBINTR_RESUME);
    }
    if (!reset)
        return 0;
    uhci_reset_hc(pdev, base);
    return 1;
}

void usb_handoff_ohci(pci_dev *pdev, void *base, unsigned long len)
{
    // The highest register used is at 0x34, so at least 56 bytes must be mapped.
    if (len < OHCI_FMINTERVAL + 4)
        return;
    u32 control = rd(base, OHCI_CONTROL);
    // This bit says that firmware handles the controller's interrupts, so ownership has to be
    // requested before anything is changed.
    if (control & OHCI_CTRL_IR) {
        wr(base, OHCI_INTRENABLE, OHCI_INTR_OC);
        wr(base, OHCI_CMDSTATUS, OHCI_OCR);
        // Firmware has up to 500 ms to let go. After that the takeover continues anyway, with a
        // warning.
        int wait_time = 500;
        while (wait_time > 0 && (rd(base, OHCI_CONTROL) & OHCI_CTRL_IR)) {
            wait_time -= 10;
            msleep(10);
        }
        if (wait_time <= 0)
            pci_warn(pdev, "OHCI: BIOS handoff failed (BIOS bug?) %08x\n", rd(base, OHCI_CONTROL));
    }
    // This register disables each interrupt whose bit is written as one.
    wr(base, OHCI_INTRDISABLE, ~0u);
    // Keeps only the remote wake-up bit from the value read before the handoff; clearing the rest
    // stops the schedules and puts the bus in reset. The read that follows pushes the write out to
    // the device.
    wr(base, OHCI_CONTROL, control & OHCI_CTRL_RWC);
    (void)rd(base, OHCI_CONTROL);
    const bool keep_fminterval = !(pdev->vendor == 0x10b9 && pdev->device == 0x5237);
    // The controller reset loses the frame interval, so it is read before and written back after.
    // On the one excluded device the register is neither read nor written.
    const u32 fminterval = keep_fminterval ? rd(base, OHCI_FMINTERVAL) : 0;
    wr(base, OHCI_CMDSTATUS, OHCI_HCR);
    // Polls for at most 30 microseconds and then goes on, whether or not the reset bit has
    // cleared.
    for (int cnt = 30; cnt > 0; cnt--) {
        if (!(rd(base, OHCI_CMDSTATUS) & OHCI_HCR))
            break;
        udelay(1);
    }
    if (keep_fminterval)
        wr(base, OHCI_FMINTERVAL, fminterval);
}

void usb_handoff_ehci(pci_dev *pdev, void *base, unsigned long len)
{
    // A BAR too small for the registers the capability length places is
    // not an EHCI controller to touch.
    if (len < EHCI_HCC_PARAMS + 4 || ioread8(base) + EHCI_CONFIGFLAG + 4 > len)
        return;
    // The first byte of the mapping is the length of the capability registers, and the operational
    // registers begin right after them. With a length of 0x20, the check above asks for at least
    // 0x64 bytes.
    void *op_reg_base = static_cast<u8 *>(base) + ioread8(base);
    const u32 hcc_params = rd(base, EHCI_HCC_PARAMS);
    // Bits 8 to 15 give the first extended capability as an offset in configuration space, not in
    // the mapping; zero means there is none.
    int offset = (int)((hcc_params >> 8) & 0xff);
    int steps = 0;
    for (; offset && steps < EHCI_CAP_STEPS; steps++) {
        u32 cap;
        // An offset the bus refuses (not dword-aligned) ends the walk:
        // nothing was read.
        if (pci_read_config_dword(pdev, offset, &cap)) {
            offset = 0;
            break;
        }
        switch (cap & 0xff) {
        case 1:
            // Its control dword past the conventional space would land in
            // an extended capability of a PCI Express function.
            if (offset + (int)EHCI_USBLEGCTLSTS + 4 > PCI_CFG_SPACE_SIZE) {
                // With 256 bytes of conventional space, offset 0xf8 passes because 0xf8 + 8 is
                // exactly 256, while 0xfc is refused. The break leaves only the switch, so
                // clearing offset is what ends the walk.
                offset = 0;
                break;
            }
            ehci_bios_handoff(pdev, op_reg_base, cap, offset);
            break;
        case 0:
            offset = 0;
            [[fallthrough]];
        default:
            pci_dbg(pdev, "EHCI: unrecognized capability %02x\n", cap & 0xff);
        }
        // The next offset comes from the dword read before the handoff, as ehci_bios_handoff works
        // on its own copy. Zero ends the list.
        if (offset)
            offset = (int)((cap >> 8) & 0xff);
    }
    // The other ways out of the loop have cleared offset, so a value here means the step limit was
    // reached.
    if (offset)
        pci_dbg(pdev, "EHCI: capability loop?\n");

    // Halted or not, the controller must stop and raise nothing.
    if (!(rd(op_reg_base, EHCI_USBSTS) & EHCI_USBSTS_HALTED)) {
        // Clears only the run bit and leaves the other command bits as they were.
        wr(op_reg_base, EHCI_USBCMD, rd(op_reg_base, EHCI_USBCMD) & ~EHCI_USBCMD_RUN);
        // Waits at most 20 times 100 microseconds, 2 ms in all, for the halted bit. A status of
        // all ones means that the device no longer answers.
        for (int wait = 20; wait > 0; wait--) {
            wr(op_reg_base, EHCI_USBSTS, 0x3f);
            udelay(100);
            const u32 sts = rd(op_reg_base, EHCI_USBSTS);
            if (sts == ~0u || (sts & EHCI_USBSTS_HALTED))
                break;
        }
    }
    // Interrupts are disabled before the pending status bits are cleared, so clearing them leaves
    // nothing that can raise a new one.
    wr(op_reg_base, EHCI_USBINTR, 0);
    wr(op_reg_base, EHCI_USBSTS, 0x3f);
}

void usb_handoff_xhci(pci_dev *pdev, void *base, unsigned long len)
{
    // The parameter register must be mapped before it is read, and the command and status
    // registers must lie inside the mapping for the length the device reports.
    if (len < XHCI_HCC_PARAMS_OFFSET + 4 || ioread8(base) + XHCI_STS_OFFSET + 4 > len) {
        pci_warn(pdev, "xHCI controller failing to respond");
        return;
    }
    // The upper half counts dwords from the start of the mapping: 0x0200 there means byte offset
    // 0x800. Zero means no extended capabilities.
    u32 ext_cap_offset = ((rd(base, XHCI_HCC_PARAMS_OFFSET) >> 16) & 0xffff) << 2;
    // Follow the list to the legacy capability; every step stays inside
    // the mapping, and a list that repeats or leaves it is abandoned.
    u32 steps = 0;
    while (ext_cap_offset) {
        if (ext_cap_offset + 4 > len) {
            pci_warn(pdev, "xHCI controller failing to respond");
            return;
        }
        // The mapping holds len / 4 dwords, so a longer walk cannot be a proper list.
        if (++steps > len / 4) {
            ext_cap_offset = 0; // a list that loops: no legacy capability
            break;
        }
        const u32 val = rd(base, ext_cap_offset);
        // All ones means that the read got no answer. The offset stays set here, and the second
        // read after the loop is what skips the handoff.
        if (val == ~0u)
            break;
        if ((val & 0xff) == XHCI_EXT_CAPS_LEGACY)
            break;
        // Each link is relative to the current entry, unlike the EHCI list: a next field of 0x10
        // leads 64 bytes further on.
        const u32 next = ((val >> 8) & 0xff) << 2;
        ext_cap_offset = next ? ext_cap_offset + next : 0;
    }
    if (ext_cap_offset && rd(base, ext_cap_offset) != ~0u) {
        if (ext_cap_offset + XHCI_LEGACY_CONTROL_OFFSET + 4 > len) {
            pci_warn(pdev, "xHCI controller failing to respond");
            return;
        }
        u32 val = rd(base, ext_cap_offset);
        if ((pdev->vendor == 0x104c && pdev->device == 0x8241) ||
            (pdev->vendor == 0x1912 && pdev->device == 0x0014)) {
            // These two devices are claimed without waiting. Since val loses the firmware bit too,
            // the wait below is skipped for them.
            val = (val | XHCI_HC_OS_OWNED) & ~XHCI_HC_BIOS_OWNED;
            wr(base, ext_cap_offset, val);
        }
        if (val & XHCI_HC_BIOS_OWNED) {
            // Requests ownership by setting the system bit while the firmware bit is still set,
            // then waits up to one second for firmware to clear its own.
            wr(base, ext_cap_offset, val | XHCI_HC_OS_OWNED);
            void *cap = static_cast<u8 *>(base) + ext_cap_offset;
            if (usb_poll_reg(cap, XHCI_HC_BIOS_OWNED, 0, 1000000, 10)) {
                pci_warn(pdev, "xHCI BIOS handoff failed (BIOS bug ?) %08x\n", val);
                // Firmware did not answer, so its ownership bit is cleared by hand and the
                // takeover goes on.
                wr(base, ext_cap_offset, val & ~XHCI_HC_BIOS_OWNED);
            }
        }
        u32 ctl = rd(base, ext_cap_offset + XHCI_LEGACY_CONTROL_OFFSET);
        // Drops the enable bits for firmware interrupts, keeps the bits in the mask, and sets the
        // top three bits to clear events already pending.
        ctl &= XHCI_LEGACY_DISABLE_SMI;
        ctl |= XHCI_LEGACY_SMI_EVENTS;
        wr(base, ext_cap_offset + XHCI_LEGACY_CONTROL_OFFSET, ctl);
    }
    if (pdev->vendor == 0x8086)
        usb_enable_intel_xhci_ports(pdev);

    // Recomputed from the length byte, which the check at the start compared with the size of the
    // mapping.
    void *op_reg_base = static_cast<u8 *>(base) + ioread8(base);
    // The operational registers must not be written while the controller reports not ready, so
    // this wait comes before the command write. After 5 seconds it warns and continues.
    if (usb_poll_reg(static_cast<u8 *>(op_reg_base) + XHCI_STS_OFFSET, XHCI_STS_CNR, 0, 5000000, 10))
        pci_warn(pdev, "xHCI HW not ready after 5 sec (HC bug?) status = 0x%x\n",
                 rd(op_reg_base, XHCI_STS_OFFSET));
    // Clears the run bit and the three interrupt enables together, 0x40d in all, and keeps the
    // rest of the command register.
    wr(op_reg_base, XHCI_CMD_OFFSET, rd(op_reg_base, XHCI_CMD_OFFSET) & ~(XHCI_CMD_RUN | XHCI_IRQS));
    if (usb_poll_reg(static_cast<u8 *>(op_reg_base) + XHCI_STS_OFFSET, XHCI_STS_HALT, 1, XHCI_MAX_HALT_USEC, 125))
        pci_warn(pdev, "xHCI HW did not halt within %d usec status = 0x%x\n", XHCI_MAX_HALT_USEC,
                 rd(op_reg_base, XHCI_STS_OFFSET));
}

void usb_enable_intel_xhci_ports(pci_dev *pdev)
{
    // One subsystem is exempt, and its ports are left as they are.
    if (pdev->subsystem_vendor == 0x104d && pdev->subsystem_device == 0x90a8)
        return;
    bool ehci_found = false;
    pci_dev *companion = nullptr;
    // Each pci_get_class call drops the reference on the device passed in, so only the early exit
    // from the loop has to drop one itself.
    while ((companion = pci_get_class(PCI_CLASS_SERIAL_USB_EHCI, companion)) != nullptr) {
        if (companion->vendor == 0x8086) {
            ehci_found = true;
            pci_dev_put(companion);
            break;
        }
    }
    // Without an EHCI controller from the same vendor there is nothing to switch the ports away
    // from.
    if (!ehci_found)
        return;
    u32 ports;
    // The value read from 0xdc is written to 0xd8, and further down the one from 0xd4 goes to
    // 0xd0. The values read back after each write are not used.
    pci_read_config_dword(pdev, 0xdc, &ports);
    pci_write_config_dword(pdev, 0xd8, ports);
    pci_read_config_dword(pdev, 0xd8, &ports);
    pci_read_config_dword(pdev, 0xd4, &ports);
    pci_write_config_dword(pdev, 0xd0, ports);
    pci_read_config_dword(pdev, 0xd0, &ports);
}

// Writes zero to the same two registers that usb_enable_intel_xhci_ports fills.
void usb_disable_xhci_ports(pci_dev *pdev)
{
    pci_write_config_dword(pdev, 0xd8, 0);
    pci_write_config_dword(pdev, 0xd0, 0);
}

namespace {

// Waits for bit 1 of register 0xe0 to clear, for at most 1000 times 50 microseconds, or 50 ms.
int usb_asmedia_wait_write(pci_dev *pdev)
{
    for (int retry = 0; retry < 1000; retry++) {
        u8 value;
        pci_read_config_byte(pdev, 0xe0, &value);
        // This test must come first, because 0xff also has bit 1 set and would otherwise look like
        // a busy device until the timeout.
        if (value == 0xff) {
            dev_err(&pdev->dev, "%s: check_ready ERROR", "usb_asmedia_wait_write");
            return -EIO;
        }
        if (!(value & 0x2))
            return 0;
        udelay(50);
    }
    dev_warn(&pdev->dev, "%s: check_write_ready timeout", "usb_asmedia_wait_write");
    return -ETIMEDOUT;
}

} // namespace

// Writes two pairs of values to 0xf8 and 0xfc, each started by writing 2 to 0xe0. That sets the
// very bit the wait polls, so the second pair must wait for the first. A timeout is also returned
// as -EIO.
int usb_asmedia_modifyflowcontrol(pci_dev *pdev)
{
    if (usb_asmedia_wait_write(pdev))
        return -EIO;
    pci_write_config_dword(pdev, 0xf8, 0x00010423);
    pci_write_config_dword(pdev, 0xfc, 0xfa30);
    pci_write_config_byte(pdev, 0xe0, 2);
    if (usb_asmedia_wait_write(pdev))
        return -EIO;
    pci_write_config_dword(pdev, 0xf8, 0xba);
    pci_write_config_dword(pdev, 0xfc, 0);
    pci_write_config_byte(pdev, 0xe0, 2);
    return 0;
}

// Returns true when the port's bit is clear. Registers are reached by writing an index to 0xe8 and
// reading the byte at 0xe4; a signature mismatch or an unlisted device gives false.
bool usb_amd_pt_check_port(device *dev, int port)
{
    pci_dev *pdev = to_pci_dev(dev);
    static constexpr u8 signature[4] = {0x78, 0x56, 0x34, 0x12};
    for (u16 i = 0; i < 4; i++) {
        pci_write_config_word(pdev, 0xe8, (u16)(0xa520 + i));
        u8 value;
        pci_read_config_byte(pdev, 0xe4, &value);
        if (value != signature[i])
            return false;
    }
    u16 reg;
    int bit;
    switch (pdev->device) {
    case 0x43b9:
    case 0x43ba:
        // Ports run on from one register into the next. Here ports 0 to 6 use bits 1 to 7 of
        // 0xb521, and port 7 starts at bit 0 of 0xb522.
        reg = port > 6 ? 0xb522 : 0xb521;
        bit = port > 6 ? port - 7 : port + 1;
        break;
    case 0x43bb:
        // Ports 0 to 2 use bits 5 to 7 of the first register, and port 3 is bit 0 of the second.
        reg = port > 2 ? 0xd521 : 0xd520;
        bit = port > 2 ? port - 3 : port + 5;
        break;
    case 0x43bc:
        // Ports 0 to 3 use bits 4 to 7 of the first register, and port 4 is bit 0 of the second.
        reg = port > 3 ? 0xd523 : 0xd522;
        bit = port > 3 ? port - 4 : port + 4;
        break;
    default:
        return false;
    }
    pci_write_config_word(pdev, 0xe8, reg);
    u8 value;
    pci_read_config_byte(pdev, 0xe4, &value);
    return !(value & (1u << bit));
}

void sb800_prefetch(device *dev, int on)
{
    pci_dev *pdev = to_pci_dev(dev);
    u16 misc;
    pci_read_config_word(pdev, 0x50, &misc);
    // Sets or clears bits 8 and 9 together and preserves the others.
    pci_write_config_word(pdev, 0x50, on ? (u16)(misc | 0x0300) : (u16)(misc & 0xfcff));
}

namespace {

// South-bridge generations, in the order the chipset record names them.
enum amd_chipset_gen {
    // Zero, so a cleared record reads as no such chipset.
    NOT_AMD_CHIPSET = 0,
    AMD_CHIPSET_SB600,
    AMD_CHIPSET_SB700,
    AMD_CHIPSET_SB800,
    AMD_CHIPSET_HUDSON2,
    AMD_CHIPSET_BOLTON,
    AMD_CHIPSET_YANGTZE,
    AMD_CHIPSET_TAISHAN,
    AMD_CHIPSET_UNKNOWN,
};

struct amd_chipset_info {
    // Both device pointers are counted references owned by the record, or null when no such device
    // was found.
    pci_dev *nb_dev;
    pci_dev *smbus_dev;
    int nb_type;
    amd_chipset_gen gen;
    u8 rev;
    // Counts the outstanding requests to keep the PLL quirk active; the hardware changes only at
    // the first and the last.
    int isoc_reqs;
    // Counts the detections not yet given back through usb_amd_dev_put; zero means the record is
    // empty.
    int probe_count;
    bool need_pll_quirk;
};

// One record for the machine; host drivers may call in from interrupt
// context, so it is only touched with interrupts masked.
constinit amd_chipset_info amd_chipset = {};
DEFINE_SPINLOCK(amd_lock);

constexpr unsigned long AMD_PM_INDEX = 0xcd6, AMD_PM_DATA = 0xcd7;
constexpr int NB_PCIE_INDX_ADDR = 0xe0, NB_PCIE_INDX_DATA = 0xe4;
constexpr u32 PCIE_P_CNTL = 0x10040, BIF_NB = 0x10002;
constexpr u32 NB_PIF0_PWRDOWN_0 = 0x01100012, NB_PIF0_PWRDOWN_1 = 0x01100013;

// Tries three south-bridge ids in turn, and the first one present decides. The revision then picks
// the generation: for the first id, 0x3a gives SB700, while 0x2f fits no range and gives unknown.
// The reference found is left in smbus_dev for the caller.
void amd_identify(amd_chipset_info *info)
{
    pci_dev *smbus = pci_get_device(0x1002, 0x4385, nullptr);
    if (smbus) {
        info->rev = smbus->revision;
        if (info->rev >= 0x10 && info->rev <= 0x1f)
            info->gen = AMD_CHIPSET_SB600;
        else if (info->rev >= 0x30 && info->rev <= 0x3f)
            info->gen = AMD_CHIPSET_SB700;
        else if (info->rev >= 0x40 && info->rev <= 0x4f)
            info->gen = AMD_CHIPSET_SB800;
        else
            info->gen = AMD_CHIPSET_UNKNOWN;
    } else if ((smbus = pci_get_device(0x1022, 0x780b, nullptr)) != nullptr) {
        info->rev = smbus->revision;
        if (info->rev >= 0x11 && info->rev <= 0x14)
            info->gen = AMD_CHIPSET_HUDSON2;
        else if (info->rev >= 0x15 && info->rev <= 0x18)
            info->gen = AMD_CHIPSET_BOLTON;
        else if (info->rev >= 0x39 && info->rev <= 0x3a)
            info->gen = AMD_CHIPSET_YANGTZE;
        else
            info->gen = AMD_CHIPSET_UNKNOWN;
    } else if ((smbus = pci_get_device(0x1022, 0x145c, nullptr)) != nullptr) {
        info->rev = smbus->revision;
        info->gen = AMD_CHIPSET_TAISHAN;
    } else {
        info->gen = NOT_AMD_CHIPSET;
        return;
    }
    info->smbus_dev = smbus;
}

// Fills the record on the first call and only raises its use count on later ones. Each call needs
// a matching usb_amd_dev_put.
void usb_amd_detect_chipset()
{
    unsigned long flags;
    spin_lock_irqsave(&amd_lock, flags);
    if (amd_chipset.probe_count > 0) {
        amd_chipset.probe_count++;
        spin_unlock_irqrestore(&amd_lock, flags);
        return;
    }
    spin_unlock_irqrestore(&amd_lock, flags);

    // The searches may sleep: done unlocked, then committed unless another
    // caller got there first.
    amd_chipset_info info = {};
    amd_identify(&info);
    switch (info.gen) {
    case AMD_CHIPSET_SB700:
        info.need_pll_quirk = info.rev <= 0x3b;
        break;
    case AMD_CHIPSET_SB800:
    case AMD_CHIPSET_HUDSON2:
    case AMD_CHIPSET_BOLTON:
        info.need_pll_quirk = true;
        break;
    default:
        info.need_pll_quirk = false;
        break;
    }
    if (info.need_pll_quirk) {
        // The first north bridge found decides the type, which selects the register set in
        // usb_amd_quirk_pll. Finding none leaves nb_dev null.
        static constexpr struct {
            u16 device;
            int type;
        } north_bridges[] = {{0x9601, 1}, {0x1510, 2}, {0x9600, 3}};
        for (const auto &nb : north_bridges) {
            info.nb_dev = pci_get_device(0x1022, nb.device, nullptr);
            if (info.nb_dev) {
                info.nb_type = nb.type;
                break;
            }
        }
        pr_debug("QUIRK: Enable AMD PLL fix\n");
    }

    spin_lock_irqsave(&amd_lock, flags);
    // Two callers can both find the record empty and search. The later one keeps the stored
    // result, counts itself and drops the references it gathered.
    if (amd_chipset.probe_count > 0) {
        amd_chipset.probe_count++;
        spin_unlock_irqrestore(&amd_lock, flags);
        pci_dev_put(info.nb_dev);
        pci_dev_put(info.smbus_dev);
        return;
    }
    info.probe_count = 1;
    amd_chipset = info;
    spin_unlock_irqrestore(&amd_lock, flags);
}

// Port accesses through the bus's I/O window, one mapping each.
void port_out8(unsigned long port, u8 v)
{
    void *p = ioport_map(port, 1);
    iowrite8(v, p);
    ioport_unmap(p);
}
u8 port_in8(unsigned long port)
{
    void *p = ioport_map(port, 1);
    const u8 v = ioread8(p);
    ioport_unmap(p);
    return v;
}
void port_out32(unsigned long port, u32 v)
{
    void *p = ioport_map(port, 4);
    iowrite32(v, p);
    ioport_unmap(p);
}
u32 port_in32(unsigned long port)
{
    void *p = ioport_map(port, 4);
    const u32 v = ioread32(p);
    ioport_unmap(p);
    return v;
}

// Selects a register through the index port, then reads the data port. The pair must not be
// interleaved with another access; usb_amd_quirk_pll calls this with amd_lock held.
u8 amd_pm_read(u8 reg)
{
    port_out8(AMD_PM_INDEX, reg);
    udelay(1);
    const u8 v = port_in8(AMD_PM_DATA);
    udelay(1);
    return v;
}

// Reaches a north-bridge register through an index and data pair in configuration space, so this
// too relies on the caller holding amd_lock.
u32 nb_index_read(pci_dev *nb, u32 reg)
{
    u32 v = 0;
    pci_write_config_dword(nb, NB_PCIE_INDX_ADDR, reg);
    pci_read_config_dword(nb, NB_PCIE_INDX_DATA, &v);
    return v;
}

void nb_index_write(pci_dev *nb, u32 reg, u32 v)
{
    pci_write_config_dword(nb, NB_PCIE_INDX_ADDR, reg);
    pci_write_config_dword(nb, NB_PCIE_INDX_DATA, v);
}

// Isochronous transfers on these south bridges need the A-Link and the
// north bridge's PLL kept out of power saving; only the first disable and
// the last enable act.
void usb_amd_quirk_pll(bool disable)
{
    unsigned long flags;
    spin_lock_irqsave(&amd_lock, flags);
    if (disable) {
        // Two disables followed by two enables count 1, 2, 1, 0, and only the first and the last
        // of the four go on to the hardware.
        if (++amd_chipset.isoc_reqs > 1) {
            spin_unlock_irqrestore(&amd_lock, flags);
            return;
        }
    } else if (--amd_chipset.isoc_reqs > 0) {
        spin_unlock_irqrestore(&amd_lock, flags);
        return;
    }

    u32 addr;
    const amd_chipset_gen gen = amd_chipset.gen;
    if (gen == AMD_CHIPSET_SB800 || gen == AMD_CHIPSET_HUDSON2 || gen == AMD_CHIPSET_BOLTON) {
        const u32 lo = amd_pm_read(0xe0);
        const u32 hi = amd_pm_read(0xe1);
        // Two byte registers form the port address: low byte 0xd8 and high byte 0x0c give 0x0cd8.
        addr = lo | hi << 8;
    } else if (gen == AMD_CHIPSET_SB700 && amd_chipset.rev <= 0x3b && amd_chipset.smbus_dev) {
        pci_read_config_dword(amd_chipset.smbus_dev, 0xf0, &addr);
    } else {
        spin_unlock_irqrestore(&amd_lock, flags);
        return;
    }
    // The port at addr selects a register and the one at addr + 4 carries its data. 0x40 goes into
    // register 0x30, then 0x34 is selected for the read and the write that follow.
    port_out32(addr, 0x30);
    port_out32(addr + 4, 0x40);
    port_out32(addr, 0x34);
    u32 val = port_in32(addr + 4);
    if (disable) {
        // The two directions are exact opposites: disabling clears bit 3 and sets bits 4 and 9,
        // and enabling reverses all three.
        val &= ~0x08u;
        val |= (1u << 4) | (1u << 9);
    } else {
        val |= 0x08u;
        val &= ~((1u << 4) | (1u << 9));
    }
    udelay(1);
    port_out32(addr + 4, val);

    pci_dev *nb = amd_chipset.nb_dev;
    if (!nb) {
        spin_unlock_irqrestore(&amd_lock, flags);
        return;
    }
    if (amd_chipset.nb_type == 1 || amd_chipset.nb_type == 3) {
        val = nb_index_read(nb, PCIE_P_CNTL);
        // All five bits are cleared first, so each direction sets only its own group: bits 0, 3
        // and 12 to disable, bits 4 and 9 to enable.
        val &= ~(1u | (1u << 3) | (1u << 4) | (1u << 9) | (1u << 12));
        if (disable)
            val |= 1u | (1u << 3) | (1u << 12);
        else
            val |= (1u << 4) | (1u << 9);
        nb_index_write(nb, PCIE_P_CNTL, val);

        val = nb_index_read(nb, BIF_NB);
        if (disable)
            val |= 1u << 8;
        else
            val &= ~(1u << 8);
        nb_index_write(nb, BIF_NB, val);
    } else if (amd_chipset.nb_type == 2) {
        static constexpr u32 pwrdown[] = {NB_PIF0_PWRDOWN_0, NB_PIF0_PWRDOWN_1};
        // Bits 7 to 12 are changed in both registers, cleared to disable and set to enable.
        for (u32 reg : pwrdown) {
            val = nb_index_read(nb, reg);
            if (disable)
                val &= ~0x1f80u;
            else
                val |= 0x1f80u;
            nb_index_write(nb, reg, val);
        }
    }
    spin_unlock_irqrestore(&amd_lock, flags);
}

} // namespace

// The device argument is not used, since the answer depends only on the machine's chipset. Like
// the other checks below, it takes a use count that usb_amd_dev_put must return.
bool usb_hcd_amd_remote_wakeup_quirk(pci_dev *)
{
    usb_amd_detect_chipset();
    return amd_chipset.gen == AMD_CHIPSET_YANGTZE || amd_chipset.gen == AMD_CHIPSET_TAISHAN;
}

bool usb_amd_hang_symptom_quirk()
{
    usb_amd_detect_chipset();
    return amd_chipset.gen == AMD_CHIPSET_SB600 ||
           (amd_chipset.gen == AMD_CHIPSET_SB700 && (amd_chipset.rev == 0x3a || amd_chipset.rev == 0x3b));
}

bool usb_amd_prefetch_quirk()
{
    usb_amd_detect_chipset();
    return amd_chipset.gen == AMD_CHIPSET_SB800;
}

bool usb_amd_quirk_pll_check()
{
    usb_amd_detect_chipset();
    return amd_chipset.need_pll_quirk;
}

void usb_amd_quirk_pll_disable() { usb_amd_quirk_pll(true); }
void usb_amd_quirk_pll_enable() { usb_amd_quirk_pll(false); }

void usb_amd_dev_put()
{
    unsigned long flags;
    spin_lock_irqsave(&amd_lock, flags);
    // A call with nothing counted changes nothing, and only the call that brings the count to zero
    // goes on to empty the record.
    if (amd_chipset.probe_count <= 0 || --amd_chipset.probe_count > 0) {
        spin_unlock_irqrestore(&amd_lock, flags);
        return;
    }
    // The pointers are copied out before the record is cleared, so the references can be dropped
    // after the lock is released, and a new detection can start at once.
    pci_dev *nb = amd_chipset.nb_dev, *smbus = amd_chipset.smbus_dev;
    amd_chipset = {};
    spin_unlock_irqrestore(&amd_lock, flags);
    pci_dev_put(nb);
    pci_dev_put(smbus);
}

void usb_handoff_fixup(pci_dev *pdev)
{
    if (pdev->vendor == 0x184e)
        return;
    if (pdev->vendor == 0x1106 && pdev->device == 0x3483) {
        // This device is left alone when the parent of its root bus node is the named PCI Express
        // bridge; without such a node it is handled like any other.
        of_node *np = pdev->bus ? pcibios_root_bus_of_node(pdev->bus) : nullptr;
        of_node *parent = np ? of_get_parent(np) : nullptr;
        if (parent && of_device_is_compatible(parent, "brcm,bcm2711-pcie"))
            return;
    }
    const u32 cls = pdev->class_;
    if (cls != PCI_CLASS_SERIAL_USB_UHCI && cls != PCI_CLASS_SERIAL_USB_OHCI && cls != PCI_CLASS_SERIAL_USB_EHCI &&
        cls != PCI_CLASS_SERIAL_USB_XHCI)
        return;
    // The device must be enabled for its BARs to respond, as the handlers return early if decoding
    // is off. The matching disable at the end restores the enable count.
    if (pci_enable_device(pdev) < 0) {
        dev_warn(&pdev->dev, "Can't enable PCI device, BIOS handoff failed.\n");
        return;
    }
    if (cls == PCI_CLASS_SERIAL_USB_UHCI)
        quirk_usb_handoff_uhci(pdev);
    else if (cls == PCI_CLASS_SERIAL_USB_OHCI)
        quirk_usb_handoff_mmio(pdev, 0);
    else if (cls == PCI_CLASS_SERIAL_USB_EHCI)
        quirk_usb_handoff_mmio(pdev, 1);
    else
        quirk_usb_handoff_mmio(pdev, 2);
    pci_disable_device(pdev);
}

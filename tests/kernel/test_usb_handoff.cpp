// The USB hand-off as the emulated controllers show it: after the boot's
// fixup each UHCI, OHCI, EHCI and xHCI function is stopped with its
// interrupts off, read back from its own registers, and the cost of the
// fixup on a controller that needs no waiting. Needs the four controllers
// on the command line of the emulator: a manual suite.
#include <morvu/ktest.h>
#include <morvu/pci.h>
#include <asm/io.h>
#include <morvu/usb_pci_quirks.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>

namespace {

inline unsigned long kt_tb()
{
    unsigned long v;
    asm volatile("mftb %0" : "=r"(v));
    return v;
}

// Whether the controller reads back stopped with interrupts off; seen
// counts the kinds met.
bool kt_stopped(pci_dev *pdev, unsigned *seen)
{
    const u32 cls = pdev->class_;
    if (pci_enable_device(pdev) < 0)
        return false;
    bool ok = false;
    if (cls == PCI_CLASS_SERIAL_USB_UHCI) {
        for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
            if (!(pdev->resource[i].flags & IORESOURCE_IO))
                continue;
            void *base = pci_iomap(pdev, i, 0x20);
            if (base) {
                const u16 cmd = ioread16(base), intr = ioread16(static_cast<u8 *>(base) + 4);
                ok = !(cmd & 1) && intr == 0;
                pci_iounmap(pdev, base);
            }
            break;
        }
        seen[0]++;
    } else {
        void *base = pci_iomap(pdev, 0, 0);
        if (base) {
            auto *b = static_cast<u8 *>(base);
            if (cls == PCI_CLASS_SERIAL_USB_OHCI) {
                // Out of the operational state (a reset leaves it suspended)
                // and no interrupt source enabled: the master enable alone
                // (bit 31, which the emulator sets on reset) raises nothing.
                const u32 control = ioread32(b + 0x04), enable = ioread32(b + 0x10);
                ok = (control & 0xc0) != 0x80 && !(enable & 0x7fffffffu);
                if (!ok)
                    printk("ktest: OHCI control %08x interrupt enable %08x\n", control, enable);
                seen[1]++;
            } else if (cls == PCI_CLASS_SERIAL_USB_EHCI) {
                u8 *op = b + ioread8(b);
                ok = (ioread32(op + 0x04) & (1u << 12)) && !(ioread32(op + 0x00) & 1) && ioread32(op + 0x08) == 0;
                seen[2]++;
            } else {
                u8 *op = b + ioread8(b);
                ok = (ioread32(op + 0x04) & 1) && !(ioread32(op + 0x00) & (1u | 4u));
                seen[3]++;
            }
            pci_iounmap(pdev, base);
        }
    }
    pci_disable_device(pdev);
    if (!ok)
        printk("ktest: usb controller %s (class %06x) not stopped\n", pci_name(pdev), cls);
    return ok;
}

} // namespace

KTEST_MANUAL(usb_handoff, each_emulated_controller_is_halted_with_interrupts_off)
{
    unsigned seen[4] = {};
    int stopped = 0, usb = 0;
    for (pci_dev *d = pci_get_device(PCI_ANY_ID32, PCI_ANY_ID32, nullptr); d;
         d = pci_get_device(PCI_ANY_ID32, PCI_ANY_ID32, d)) {
        const u32 cls = d->class_;
        if (cls != PCI_CLASS_SERIAL_USB_UHCI && cls != PCI_CLASS_SERIAL_USB_OHCI &&
            cls != PCI_CLASS_SERIAL_USB_EHCI && cls != PCI_CLASS_SERIAL_USB_XHCI)
            continue;
        usb++;
        stopped += kt_stopped(d, seen);
    }
    KT_EXPECT_EQ(usb, 4);
    KT_EXPECT_EQ(stopped, usb);
    for (unsigned n : seen)
        KT_EXPECT_EQ(n, 1u);
}

// Guest instructions of the fixup run again on each controller, already
// halted: the EHCI and xHCI paths then wait on nothing (their polls end at
// the first read); the UHCI reset and the OHCI reset keep their short
// delays, so their figures include them. For EHCI and xHCI also the
// hand-off routine alone, without enabling the function and mapping its
// BAR.
KTEST_MANUAL(usb_handoff, bench_handoff_of_one_controller)
{
    static const u32 classes[4] = {PCI_CLASS_SERIAL_USB_UHCI, PCI_CLASS_SERIAL_USB_OHCI, PCI_CLASS_SERIAL_USB_EHCI,
                                   PCI_CLASS_SERIAL_USB_XHCI};
    unsigned long per[4] = {}, routine[2] = {};
    const u64 seq = log_ring_next_seq(log_ring_current);
    for (unsigned k = 0; k < 4; k++) {
        pci_dev *d = pci_get_class(classes[k], nullptr);
        KT_EXPECT(d != nullptr);
        if (!d)
            continue;
        const unsigned N = 10;
        const unsigned long t0 = kt_tb();
        for (unsigned i = 0; i < N; i++)
            usb_handoff_fixup(d);
        per[k] = (kt_tb() - t0) * 5 / 2 / N;
        if (k >= 2 && pci_enable_device(d) >= 0) {
            // The hand-off routine alone over the BAR mapped once.
            const unsigned long len = (unsigned long)pci_resource_len(d, 0);
            void *base = pci_iomap(d, 0, len);
            if (base) {
                const unsigned long t1 = kt_tb();
                for (unsigned i = 0; i < N; i++) {
                    if (k == 2)
                        usb_handoff_ehci(d, base, len);
                    else
                        usb_handoff_xhci(d, base, len);
                }
                routine[k - 2] = (kt_tb() - t1) * 5 / 2 / N;
                pci_iounmap(d, base);
            }
            pci_disable_device(d);
        }
        unsigned seen[4] = {};
        KT_EXPECT(kt_stopped(d, seen));
        pci_dev_put(d);
    }
    KT_EXPECT_EQ(ktest_log_count(seq, "BIOS handoff"), 0);
    KT_EXPECT_EQ(ktest_log_count(seq, "failing to respond"), 0);
    KT_EXPECT(routine[0] > 0 && routine[1] > 0);
    printk("bench: usb hand-off of one controller, EHCI %lu instructions (xHCI %lu, OHCI %lu, UHCI %lu; "
           "routine on a mapped BAR: EHCI %lu, xHCI %lu)\n",
           per[2], per[3], per[1], per[0], routine[0], routine[1]);
}

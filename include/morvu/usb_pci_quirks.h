// USB host controllers found on PCI: taken from firmware and quieted by a
// final-phase fixup before any driver binds, and the chipset routines that
// USB host drivers call.
#pragma once
#include <morvu/types.h>

struct pci_dev;
struct device;

constexpr u32 PCI_CLASS_SERIAL_USB_UHCI = 0x0c0300, PCI_CLASS_SERIAL_USB_OHCI = 0x0c0310,
              PCI_CLASS_SERIAL_USB_EHCI = 0x0c0320, PCI_CLASS_SERIAL_USB_XHCI = 0x0c0330;

void usb_handoff_fixup(pci_dev *pdev);
// The hand-off of one controller over its mapped registers (len: bytes
// mapped), used by the fixup; registers past len are never touched.
void usb_handoff_ohci(pci_dev *pdev, void *base, unsigned long len);
void usb_handoff_ehci(pci_dev *pdev, void *base, unsigned long len);
void usb_handoff_xhci(pci_dev *pdev, void *base, unsigned long len);
// Reads reg until (value & mask) == done, interval_us apart, for at most
// wait_us; 0 or -ETIMEDOUT.
int usb_poll_reg(void *reg, u32 mask, u32 done, unsigned long wait_us, unsigned long interval_us);

void uhci_reset_hc(pci_dev *pdev, void *base);
int uhci_check_and_reset_hc(pci_dev *pdev, void *base);
void usb_enable_intel_xhci_ports(pci_dev *pdev);
void usb_disable_xhci_ports(pci_dev *pdev);
int usb_asmedia_modifyflowcontrol(pci_dev *pdev);
bool usb_amd_pt_check_port(device *dev, int port);
void sb800_prefetch(device *dev, int on);
// AMD south-bridge workarounds for host drivers. Each query detects the
// chipset once and counts a reference, dropped with usb_amd_dev_put.
bool usb_hcd_amd_remote_wakeup_quirk(pci_dev *pdev);
bool usb_amd_hang_symptom_quirk();
bool usb_amd_prefetch_quirk();
bool usb_amd_quirk_pll_check();
void usb_amd_quirk_pll_disable();
void usb_amd_quirk_pll_enable();
void usb_amd_dev_put();

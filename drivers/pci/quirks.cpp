// Fix-ups by vendor and device, run at the passes of a function's life.
#include <morvu/pci.h>
#include <asm/pci-bridge.h>

const pci_fixup_entry pci_fixup_table[] = {
    {0x1957, PCI_ANY_ID, pci_fixup_early, fsl_pcie_host_class_fix},
    {0x168c, PCI_ANY_ID, pci_fixup_early, tl_duz4900_v1_wmac_fixup},
    {0x1014, 0x00fc, pci_fixup_header, pci_cpc710_bars_hide},
    {0x1957, PCI_ANY_ID, pci_fixup_header, pcibios_fsl_host_hide},
    {0x1057, PCI_ANY_ID, pci_fixup_header, pcibios_fsl_host_hide},
    {PCI_ANY_ID, PCI_ANY_ID, pci_fixup_header, pcibios_device_resources_fix},
    {0, 0, 0, nullptr},
};

void pci_fixup_device(pci_fixup_pass pass, pci_dev *dev)
{
    for (const pci_fixup_entry *f = pci_fixup_table; f->hook; f++) {
        if (f->pass != pass)
            continue;
        if ((f->vendor == PCI_ANY_ID || f->vendor == dev->vendor) &&
            (f->device == PCI_ANY_ID || f->device == dev->device))
            f->hook(dev);
    }
}

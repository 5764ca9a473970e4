// Stand-in for the PCI Express link settings, ACS, ASPM and AER code until
// it exists: the link speed read from the capability, no ACS redirect
// change, no link power management and no AER registers.
#include <morvu/pci.h>
#include <morvu/errno.h>
#include "pci.h"

#define PCI_EXP_LNKCAP_SLS 0x0000000f

constinit bool pcie_port_pm_off, pcie_port_pm_force;

u8 pcie_get_speed_cap(pci_dev *dev)
{
    u32 cap2 = 0, cap = 0;
    (void)pcie_capability_read_dword(dev, PCI_EXP_LNKCAP2, &cap2);
    if (cap2) {
        static constexpr u8 speed[] = {0x18, 0x17, 0x16, 0x15, 0x14};
        for (int i = 0; i < 5; i++)
            if (cap2 & (0x20u >> i))
                return speed[i];
        return 0xff;
    }
    (void)pcie_capability_read_dword(dev, PCI_EXP_LNKCAP, &cap);
    switch (cap & PCI_EXP_LNKCAP_SLS) {
    case 2:
        return 0x15;
    case 1:
        return 0x14;
    default:
        return 0xff;
    }
}

void pci_acs_redirect_setup(pci_dev *) {}
void pcie_aspm_power_state_changed(pci_dev *) {}
void pci_aer_save(pci_dev *) {}
void pci_aer_restore(pci_dev *) {}
int pci_aer_status_clear(pci_dev *) { return -EIO; }

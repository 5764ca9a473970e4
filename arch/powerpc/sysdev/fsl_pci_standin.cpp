// Stand-ins for the SoC PCI controller, which the board set-up reaches: no
// host bridge is driven yet.
struct pci_bus;
struct pci_controller;

void fsl_pci_primary_pick();
void fsl_pci_bus_fixup(pci_bus *bus);
void fsl_pci_phb_fixup(pci_controller *hose);

void fsl_pci_primary_pick() {}
void fsl_pci_bus_fixup(pci_bus *) {}
void fsl_pci_phb_fixup(pci_controller *) {}

// No controller, so no machine check of its is ever fixed up.
#include <asm/traps.h>
int fsl_pci_mcheck_fixup(pt_regs *) { return 0; }

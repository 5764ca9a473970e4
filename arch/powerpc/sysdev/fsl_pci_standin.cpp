// Stand-ins for the SoC PCI controller, which the board set-up reaches: no
// host bridge is driven yet.
struct pci_bus;
struct pci_hose;

void fsl_pci_primary_pick();
void fsl_pci_bus_fixup(pci_bus *bus);
void fsl_pci_phb_fixup(pci_hose *hose);

void fsl_pci_primary_pick() {}
void fsl_pci_bus_fixup(pci_bus *) {}
void fsl_pci_phb_fixup(pci_hose *) {}

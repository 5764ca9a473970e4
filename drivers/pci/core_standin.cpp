// Stand-in for the PCI core's policy word, which the architecture reads.
#include <morvu/pci.h>

constinit unsigned int pci_flags = 0;

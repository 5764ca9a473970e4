// What the PCI core's files share and nobody else calls.
#pragma once
#include <morvu/pci.h>

// Registers the "pci" and "pci_express" bus types; run right after the
// "pci_bus" class.
int pci_driver_init();

struct rw_sem;
// Readers walk bus and device lists; writers change them.
extern rw_sem pci_bus_rwsem;

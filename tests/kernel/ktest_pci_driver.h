// "ktpci", a test driver for the emulator's edu and pci-testdev: probe
// enables the function, claims its BARs, turns bus mastering on, maps BAR 0
// and counts; remove undoes it in reverse.
#pragma once
#include <morvu/pci.h>

namespace ktest {

struct ktpci_binding {
    pci_dev *dev;
    void *bar0;
    int bars; // claimed BAR mask
};

struct ktpci_counts {
    int probes, removes;
    ktpci_binding bound[8];
};

extern pci_driver ktpci_driver;
extern ktpci_counts ktpci;
// The binding of a function, or null when ktpci does not hold it.
ktpci_binding *ktpci_binding_of(const pci_dev *dev);

} // namespace ktest

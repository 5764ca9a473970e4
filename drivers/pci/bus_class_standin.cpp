// Stand-in for the PCI core's "pci_bus" class, registered before the bus
// types; the late sysfs step adds each bus's device to it until the scan
// does so itself.
#include <morvu/pci.h>
#include <morvu/init.h>

namespace {

// Bus records belong to the scan, which never frees them yet.
void pcibus_release(device *) {}

int pcibus_class_init() { return class_register(&pcibus_class); }
postcore_startup_call(pcibus_class_init);

} // namespace

device_class pcibus_class = {.name = "pci_bus", .dev_groups = pcibus_groups, .dev_release = pcibus_release};

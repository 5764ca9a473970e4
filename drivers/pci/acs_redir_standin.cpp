// Stand-in until the device-specific reset and ACS methods exist: no
// device has a method of its own.
#include <morvu/pci.h>
#include <morvu/errno.h>

int pci_dev_specific_disable_acs_redir(pci_dev *) { return -ENOTTY; }

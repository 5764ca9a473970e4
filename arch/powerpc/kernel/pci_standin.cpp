// Stand-ins for the PCI host-bridge layer: the I/O space base, the test
// for addresses inside a host bridge's I/O window, and the port lookup,
// which finds no host bridge window and answers none (all ones).
#include <morvu/types.h>

constinit unsigned long isa_io_base = 0;

bool pci_vaddr_is_io(const volatile void *addr);
bool pci_vaddr_is_io(const volatile void *) { return false; }

unsigned long pci_address_to_pio(phys_addr_t address);
unsigned long pci_address_to_pio(phys_addr_t) { return ~0ul; }

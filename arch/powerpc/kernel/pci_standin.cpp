// Stand-ins for the PCI host-bridge layer: the I/O space base and the test
// for addresses inside a host bridge's I/O window.
constinit unsigned long isa_io_base = 0;

bool pci_vaddr_is_io(const volatile void *addr);
bool pci_vaddr_is_io(const volatile void *) { return false; }

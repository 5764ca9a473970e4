// Host stand-ins for the fault core: host address spaces of the unit tests
// have no page tables, so a fault there installs no entry.
#include <morvu/mm_fault.h>
vm_fault_t fault_install_pte(vm_fault *, page *) { return VM_FAULT_NOPAGE; }
void fault_pte_lock(vm_fault *) {}

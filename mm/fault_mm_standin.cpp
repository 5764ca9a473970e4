// Stand-in for the address-space half of the page-fault path until regions
// and the generic fault handler exist: no user address is mapped.
#include <morvu/fault_standin.h>
#include <asm/traps.h>

int fault_in_address_space(pt_regs *regs, unsigned long address, unsigned long)
{
    return fault_segv_unlocked(regs, address);
}

void print_vma_of_address(const char *, unsigned long) {}

// Stand-in for the address-space half of the page-fault path: no task has
// an address space yet, so a user address is never mapped.
#include <morvu/fault_standin.h>
#include <asm/traps.h>

bool fault_current_has_mm() { return false; }

int fault_in_address_space(pt_regs *regs, unsigned long address, unsigned long)
{
    return fault_segv_unlocked(regs, address);
}

void print_vma_of_address(const char *, unsigned long) {}

// Stand-ins for the architecture services the assertion report uses.
#include <morvu/bug.h>

// Kernel text and data live from the link address upwards.
bool ppc_bug_addr_valid(unsigned long addr)
{
    return addr >= 0xc0000000UL;
}

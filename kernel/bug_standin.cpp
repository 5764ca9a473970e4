// Stand-in for the address check of the trap handler and module loader:
// kernel text and data live from the link address upwards.
#include <morvu/bug.h>

bool ppc_bug_addr_valid(unsigned long addr)
{
    return addr >= 0xc0000000UL;
}

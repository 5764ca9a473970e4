// Stand-in for the early allocation limit of the MMU start.
#include <morvu/of_fdt.h>
#include <morvu/memblock.h>
#include <morvu/string.h>
#include <morvu/kernel.h>


// Early allocations stay inside the first bank and the 64 MB the boot
// mapping covers.
void ppc_initial_memory_limit(u64 first_memblock_base, u64 first_memblock_size)
{
    u64 size = min<u64>(first_memblock_size, 0x4000000);
    memblock_set_alloc_limit((phys_addr_t)(first_memblock_base + size));
}

// Stand-ins for the memory start-up until the page allocator's zones exist:
// the frame limits and the end of low memory.
#include <morvu/memblock.h>

constinit unsigned long lowmem_top_pfn = 0;
constinit void *high_memory = nullptr;

void ppc_pfn_limits_init()
{
    lowmem_top_pfn = (unsigned long)(memblock_dram_end() >> 12);
    high_memory = reinterpret_cast<void *>(0xc0000000UL + (lowmem_top_pfn << 12));
}

void ppc_zones_init() {}

// Stand-ins for the counter files until their owners exist.
#include "info_counters.h"

// No swap areas: nothing in total, free or cached.
void swap_space_info(sysinfo_mem *info)
{
    info->totalswap = 0;
    info->freeswap = 0;
}

unsigned long swap_cache_total_pages() { return 0; }

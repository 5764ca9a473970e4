// Stand-ins for the counter files until their owners exist.
#include "info_counters.h"

// No swap areas: nothing in total, free or cached.
void swap_space_info(sysinfo_mem *info)
{
    info->totalswap = 0;
    info->freeswap = 0;
}

unsigned long swap_cache_total_pages() { return 0; }

// Pid name spaces keep their id cursor; until they exist no cursor can be
// read, and 0 is shown.
int proc_reader_last_pid() { return 0; }

// No block device majors are registered before the block layer.
void block_major_show(seq_file *, int) {}

// What the counter files share with their start-up call and their cases.
#pragma once
#include <morvu/page_alloc.h>

// The figures /proc/meminfo derives rather than reads, in pages.
struct meminfo_values {
    sysinfo_mem info;
    unsigned long available;
    unsigned long swapcache;
    unsigned long cached;
    unsigned long sreclaimable;
    unsigned long sunreclaim;
};
void meminfo_figures(meminfo_values *v);

// Step 0 makes loadavg, meminfo, stat and uptime; any other step softirqs.
void proc_counter_files_init(int step);

// Swap figures, from the swap areas.
void swap_space_info(sysinfo_mem *info);
unsigned long swap_cache_total_pages();

// The last process id handed out in the reader's pid name space.
int proc_reader_last_pid();

struct seq_file;
// The block majors equal to major, from the block layer.
void blk_major_show(seq_file *m, int major);

// VM statistics: the /proc/vmstat names and the fragmentation measures.
#pragma once
#include <morvu/mmzone.h>

struct seq_file;

// Zone, node and event items plus the two writeback thresholds.
#define VMSTAT_ITEMS ((int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NODE_STAT_ITEMS + 2 + (int)NR_VM_EVENT_ITEMS)
extern const char *const vmstat_text[];

struct contig_info {
    unsigned long free_pages;
    unsigned long free_blocks_total;
    unsigned long free_blocks_suitable;
};

void all_vm_events(unsigned long *ret);
void contig_info_fill(const zone *z, unsigned int order, contig_info *info);
// Thousandths: near 0 the order fails for lack of memory, near 1000 for
// fragmentation; -1000 when a free block serves it.
int fragmentation_index(zone *z, unsigned int order);
// Percent of free pages that cannot serve the order.
unsigned int extfrag_for_order(zone *z, unsigned int order);
void extfrag_show_zone(seq_file *m, pglist_data *pgdat, zone *z, bool fragmentation);

int zoneinfo_show(seq_file *m, void *v);
int buddyinfo_show(seq_file *m, void *v);
int pagetypeinfo_show(seq_file *m, void *v);
void vmstat_setup();

// Dirty limits for /proc/vmstat; the throttling code's own until it exists.
void global_dirty_thresholds(unsigned long *background, unsigned long *dirty);
struct bdi_writeback;
// A writeback context's share of a global dirty limit, in pages.
unsigned long wb_threshold_share(bdi_writeback *wb, unsigned long limit);

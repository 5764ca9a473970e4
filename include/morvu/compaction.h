// Memory compaction: movable pages from the bottom of a zone migrate into
// free pages taken from its top, so that large free blocks form.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/gfp.h>

struct zone;
struct pglist_data;
struct sysctl_entry;

extern int sysctl_compact_memory, sysctl_compaction_proactiveness, sysctl_extfrag_threshold;
extern int sysctl_compact_unevictable_allowed;

// One run over one zone, on the caller's stack.
struct compact_request {
    list_head free_list;
    list_head migrate_list;
    unsigned int nr_free, nr_migrate;
    unsigned long free_scan_pfn;
    unsigned long migrate_scan_pfn;
    unsigned long fast_start_pfn;
    struct zone *zone;
    unsigned long migrate_scanned, free_scanned;
    u16 fast_search_failures;
    s16 search_order;
    gfp_t gfp;
    int order; // -1: the whole zone, no target order
    int migrate_type;
    unsigned int alloc_flags;
    int highest_zone;
    int migrate_mode;
    bool skip_hints_ignored;
    bool no_skip_marking;
    bool block_check_ignored;
    bool from_direct;
    bool from_proactive;
    bool scan_whole_zone;
    bool lock_contended;
    bool rescan_block;
    bool for_contig_range;
};

int compact_zone_run(compact_request *cr);
void zone_skip_hints_reset(zone *z);
// Deferral of a zone that keeps failing at an order.
bool compaction_deferred(zone *z, int order);
void compaction_defer(zone *z, int order);
int kcompactd_start(int nid);
// kcompactd is compacting (or about to), not in its idle wait.
bool kcompactd_busy();
// Fragmentation score of a node, and the proactive marks it is held to.
unsigned int node_fragmentation_score(pglist_data *pgdat);
unsigned int fragmentation_score_low_mark();
unsigned int fragmentation_score_high_mark();
int compact_memory_sysctl(const sysctl_entry *table, int write, void *buffer, size_t *length, loff_t *ppos);

// Zones, the node record, free areas and per-CPU page lists.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/spinlock.h>
#include <morvu/irqflags.h>
#include <morvu/swap.h>

// One memory node; callers pass this for "any node".
#define NUMA_NO_NODE (-1)

// Orders run from 0 to MAX_ORDER - 1, so the largest block is 1 << 10 = 1024 pages. An order equal
// to MAX_ORDER would index past zone::free_area.
#define MAX_ORDER 11
#define MAX_ORDER_NR_PAGES (1ul << (MAX_ORDER - 1))
// Equal to MAX_ORDER - 1, so one pageblock is as large as the largest free block, 1024 pages. The
// two are separate literals and nothing here keeps them in step.
#define pageblock_order 10
#define pageblock_nr_pages (1ul << pageblock_order)
#define PAGE_ALLOC_COSTLY_ORDER 3
#define NR_PAGEBLOCK_BITS 4
// The mask covers bits 0 to 2, while PB_migrate_skip is a bit number, not a mask; together they
// fill the NR_PAGEBLOCK_BITS of one pageblock.
#define PB_migrate_mask 7ul
#define PB_migrate_skip 3

// MIGRATE_PCPTYPES is both a count and a value: types 0 to 2 have a list in pcp_lists, while
// MIGRATE_HIGHATOMIC, 3, has one only in buddy_free_area. Indexing pcp_lists::lists with it would
// run off the end.
enum migratetype : int {
    MIGRATE_UNMOVABLE = 0,
    MIGRATE_MOVABLE = 1,
    MIGRATE_RECLAIMABLE = 2,
    MIGRATE_PCPTYPES = 3,
    MIGRATE_HIGHATOMIC = MIGRATE_PCPTYPES,
    MIGRATE_TYPES = 4,
};

enum zone_type : int {
    ZONE_NORMAL = 0,
    ZONE_MOVABLE = 1,
    MAX_NR_ZONES = 2,
};

// The last enumerator sizes zone::vm_stat and vm_zone_stat, so a new item must go before it.
enum zone_stat_item {
    NR_FREE_PAGES,
    NR_ZONE_INACTIVE_ANON,
    NR_ZONE_ACTIVE_ANON,
    NR_ZONE_INACTIVE_FILE,
    NR_ZONE_ACTIVE_FILE,
    NR_ZONE_UNEVICTABLE,
    NR_ZONE_WRITE_PENDING,
    NR_MLOCK,
    NR_PAGETABLE,
    NR_BOUNCE,
    NR_ZSPAGES,
    NR_FREE_CMA_PAGES,
    NR_VM_ZONE_STAT_ITEMS,
};

// Per-node counters; the slab items count bytes, the kernel stack kilobytes.
enum node_stat_item {
    NR_INACTIVE_ANON,
    NR_ACTIVE_ANON,
    NR_INACTIVE_FILE,
    NR_ACTIVE_FILE,
    NR_UNEVICTABLE,
    NR_SLAB_RECLAIMABLE_B,
    NR_SLAB_UNRECLAIMABLE_B,
    NR_ISOLATED_ANON,
    NR_ISOLATED_FILE,
    WORKINGSET_NODES,
    WORKINGSET_REFAULT_ANON,
    WORKINGSET_REFAULT_FILE,
    WORKINGSET_ACTIVATE_ANON,
    WORKINGSET_ACTIVATE_FILE,
    WORKINGSET_RESTORE_ANON,
    WORKINGSET_RESTORE_FILE,
    WORKINGSET_NODERECLAIM,
    NR_ANON_MAPPED,
    NR_FILE_MAPPED,
    NR_FILE_PAGES,
    NR_DIRTY,
    NR_WRITEBACK,
    NR_WRITEBACK_TEMP,
    NR_SHMEM,
    NR_SHMEM_THPS,
    NR_SHMEM_PMDMAPPED,
    NR_FILE_THPS,
    NR_FILE_PMDMAPPED,
    NR_ANON_THPS,
    NR_VMSCAN_WRITE,
    NR_VMSCAN_IMMEDIATE_RECLAIM,
    NR_DIRTIED,
    NR_WRITTEN,
    NR_KERNEL_MISC_RECLAIMABLE,
    NR_FOLL_PIN_ACQUIRED,
    NR_FOLL_PIN_RELEASED,
    NR_KERNEL_STACK_KB,
    NR_VM_NODE_STAT_ITEMS,
};

// Events; the index past the counters is the /proc/vmstat line.
enum vm_event_item {
    PGPGIN,
    PGPGOUT,
    PSWPIN,
    PSWPOUT,
    PGALLOC_NORMAL,
    PGALLOC_MOVABLE,
    ALLOCSTALL_NORMAL,
    ALLOCSTALL_MOVABLE,
    PGSKIP_NORMAL,
    PGSKIP_MOVABLE,
    PGFREE,
    PGACTIVATE,
    PGDEACTIVATE,
    PGLAZYFREE,
    PGFAULT,
    PGMAJFAULT,
    PGLAZYFREED,
    PGREFILL,
    PGREUSE,
    PGSTEAL_KSWAPD,
    PGSTEAL_DIRECT,
    PGSCAN_KSWAPD,
    PGSCAN_DIRECT,
    PGSCAN_DIRECT_THROTTLE,
    PGSCAN_ANON,
    PGSCAN_FILE,
    PGSTEAL_ANON,
    PGSTEAL_FILE,
    PGINODESTEAL,
    SLABS_SCANNED,
    KSWAPD_INODESTEAL,
    KSWAPD_LOW_WMARK_HIT_QUICKLY,
    KSWAPD_HIGH_WMARK_HIT_QUICKLY,
    PAGEOUTRUN,
    PGROTATED,
    DROP_PAGECACHE,
    DROP_SLAB,
    OOM_KILL,
    PGMIGRATE_SUCCESS,
    PGMIGRATE_FAIL,
    THP_MIGRATION_SUCCESS,
    THP_MIGRATION_FAIL,
    THP_MIGRATION_SPLIT,
    COMPACTMIGRATE_SCANNED,
    COMPACTFREE_SCANNED,
    COMPACTISOLATED,
    COMPACTSTALL,
    COMPACTFAIL,
    COMPACTSUCCESS,
    COMPACT_DAEMON_WAKE,
    COMPACT_DAEMON_MIGRATE_SCANNED,
    COMPACT_DAEMON_FREE_SCANNED,
    UNEVICTABLE_PGS_CULLED,
    UNEVICTABLE_PGS_SCANNED,
    UNEVICTABLE_PGS_RESCUED,
    UNEVICTABLE_PGS_MLOCKED,
    UNEVICTABLE_PGS_MUNLOCKED,
    UNEVICTABLE_PGS_CLEARED,
    UNEVICTABLE_PGS_STRANDED,
    SWAP_RA,
    SWAP_RA_HIT,
    NR_VM_EVENT_ITEMS,
};

enum zone_watermarks { WMARK_MIN, WMARK_LOW, WMARK_HIGH, NR_WMARK };

#define ZONE_BOOSTED_WATERMARK 0

// Blocks of one order: a list for each migrate type, but a single count for the order, so nr_free
// alone does not tell which list has entries.
struct buddy_free_area {
    list_head free_list[MIGRATE_TYPES];
    unsigned long nr_free;
};

struct pcp_lists {
    int count;
    int high;
    int batch;
    list_head lists[MIGRATE_PCPTYPES];
};

// A zone points back to its node while the node embeds its zones by value, so zone has to be
// defined first and needs only this declaration.
struct pglist_data;

struct zone {
    // Base values without the boost; wmark_pages() adds watermark_boost, which a direct read of
    // this array misses.
    unsigned long watermark[NR_WMARK];
    unsigned long watermark_boost;
    unsigned long nr_reserved_highatomic;
    long lowmem_reserve[MAX_NR_ZONES];
    // Must be set before zone_idx() is used, which works out the index from this node's zone
    // array.
    pglist_data *node;
    pcp_lists *pcp;
    u32 *pageblock_flags;
    unsigned long zone_start_pfn;
    unsigned long managed_pages; // atomic
    unsigned long spanned_pages;
    unsigned long present_pages;
    const char *name;
    int initialized;
    buddy_free_area free_area[MAX_ORDER];
    unsigned long flags;
    spinlock_t lock;
    // Compaction scanner state: cached positions ([0] asynchronous,
    // [1] synchronous runs) and where a run starts after a hint reset.
    unsigned long compact_cached_free_pfn;
    unsigned long compact_cached_migrate_pfn[2];
    unsigned long compact_init_migrate_pfn;
    unsigned long compact_init_free_pfn;
    unsigned int compact_considered;
    unsigned int compact_defer_shift;
    int compact_order_failed;
    bool compact_blockskip_flush;
    bool contiguous;
    long vm_stat[NR_VM_ZONE_STAT_ITEMS];
};

using zone_t = zone;
struct zoneref {
    zone_t *zone;
    int zone_idx;
};

// The extra entry leaves room for an end marker even when every zone is listed.
struct zonelist {
    zoneref _zonerefs[MAX_NR_ZONES + 1];
};

struct pglist_data {
    zone node_zones[MAX_NR_ZONES];
    zonelist node_zonelists[1];
    // For each highest zone index, the first zonelist entry at or below it
    // (zone null when there is none) and its allocation event counter,
    // kept with the list for the order-0 path.
    struct first_usable_zone {
        zone_t *zone;
        unsigned long *alloc_event;
    } first_usable[MAX_NR_ZONES];
    int nr_zones;
    unsigned long node_start_pfn;
    unsigned long node_present_pages;
    unsigned long node_spanned_pages;
    int node_id;
    int kswapd_order;
    int kswapd_highest_zoneidx;
    int kswapd_failures;
    unsigned long totalreserve_pages;
    struct page *node_mem_map;
    bool has_memory;
    long vm_stat[NR_VM_NODE_STAT_ITEMS];
    spinlock_t lru_lock; // with interrupts off; guards the LRU lists
    lruvec __lruvec;
};

extern pglist_data contig_page_data;
// The argument is dropped, so any nid, NUMA_NO_NODE included, gives the one node.
#define NODE_DATA(nid) (&contig_page_data)
// The online memory nodes in order; this build has one.
inline pglist_data *first_node_data() { return &contig_page_data; }
// Null whatever the argument, which ends a walk begun with first_node_data() after one step.
inline pglist_data *next_node_data(pglist_data *) { return nullptr; }

// Pointer subtraction counts elements, so the second zone of a node gives 1. It holds only for a
// zone inside its node's own array, not for a copy.
inline int zone_idx(const zone *z) { return (int)(z - z->node->node_zones); }
inline bool populated_zone(const zone *z) { return z->present_pages != 0; }
// Not the same test as populated_zone(): a zone can have present pages and still have none
// managed.
inline bool managed_zone(const zone *z) { return __atomic_load_n(&z->managed_pages, __ATOMIC_RELAXED) != 0; }
inline unsigned long zone_managed_pages(const zone *z) { return __atomic_load_n(&z->managed_pages, __ATOMIC_RELAXED); }
// One past the last frame: a start of 4096 and a span of 1024 give 5120, so 5119 is inside and
// 5120 is not. With a span of 0, zone_spans_pfn() is false for every frame.
inline unsigned long zone_end_pfn(const zone *z) { return z->zone_start_pfn + z->spanned_pages; }
inline bool zone_spans_pfn(const zone *z, unsigned long pfn)
{
    return z->zone_start_pfn <= pfn && pfn < zone_end_pfn(z);
}
// The boost raises all three marks alike: with min 100, low 125 and a boost of 50 they read 150
// and 175, and the gap stays 25.
inline unsigned long wmark_pages(const zone *z, int i) { return z->watermark[i] + z->watermark_boost; }
inline unsigned long min_wmark_pages(const zone *z) { return wmark_pages(z, WMARK_MIN); }
inline unsigned long low_wmark_pages(const zone *z) { return wmark_pages(z, WMARK_LOW); }
inline unsigned long high_wmark_pages(const zone *z) { return wmark_pages(z, WMARK_HIGH); }

extern const char *const migratetype_names[MIGRATE_TYPES];
extern int page_group_by_mobility_disabled;
extern long vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern long vm_node_stat[NR_VM_NODE_STAT_ITEMS];
extern unsigned long vm_event_states[NR_VM_EVENT_ITEMS];

// Readers never see a negative count.
inline long vm_stat_read(const long *counter)
{
    // Only the returned value is clamped. A counter at -3 reads as 0 but stays -3, so adding 5
    // then leaves 2.
    long v = __atomic_load_n(counter, __ATOMIC_RELAXED);
    return v < 0 ? 0 : v;
}
inline long zone_page_state(const zone *z, zone_stat_item i)
{
    return vm_stat_read(&z->vm_stat[i]);
}
inline long global_zone_page_state(zone_stat_item i)
{
    return vm_stat_read(&vm_zone_stat[i]);
}
// With interrupts off on this single processor nothing else can update a
// counter between the load and the store.
inline void __mod_zone_page_state(zone *z, zone_stat_item i, long delta)
{
    // Zone and global counters take the same delta, so the global one keeps matching the sum over
    // zones; changing just one would make them drift apart.
    z->vm_stat[i] += delta;
    vm_zone_stat[i] += delta;
}
inline void mod_zone_page_state(zone *z, zone_stat_item i, long delta)
{
    // Each add is atomic, so interrupts may stay on, but the pair is not: a reader can see the
    // zone's new value beside the old global one.
    __atomic_add_fetch(&z->vm_stat[i], delta, __ATOMIC_RELAXED);
    __atomic_add_fetch(&vm_zone_stat[i], delta, __ATOMIC_RELAXED);
}
inline long node_page_state(const pglist_data *pgdat, node_stat_item i)
{
    return vm_stat_read(&pgdat->vm_stat[i]);
}
inline long global_node_page_state(node_stat_item i)
{
    return vm_stat_read(&vm_node_stat[i]);
}
inline void __mod_node_page_state(pglist_data *pgdat, node_stat_item i, long delta)
{
    // The delta must be in the item's own unit: 8 KB of kernel stack is 8 for NR_KERNEL_STACK_KB,
    // and slab items take bytes.
    pgdat->vm_stat[i] += delta;
    vm_node_stat[i] += delta;
}
inline void mod_node_page_state(pglist_data *pgdat, node_stat_item i, long delta)
{
    __atomic_add_fetch(&pgdat->vm_stat[i], delta, __ATOMIC_RELAXED);
    __atomic_add_fetch(&vm_node_stat[i], delta, __ATOMIC_RELAXED);
}
inline void count_vm_events(vm_event_item i, unsigned long n)
{
    // The add below is a plain load and store, so an interrupt counting the same event in between
    // would have its update lost. Restoring the saved flags keeps interrupts off for a caller that
    // already had them off.
    const unsigned long flags = arch_local_irq_save();
    vm_event_states[i] += n;
    arch_local_irq_restore(flags);
}
inline void count_vm_event(vm_event_item i) { count_vm_events(i, 1); }
// With interrupts already masked.
inline void __count_vm_events(vm_event_item i, unsigned long n) { vm_event_states[i] += n; }

// Declares z itself and visits empty zones too.
#define for_each_zone(z) for (zone *z = contig_page_data.node_zones; z < contig_page_data.node_zones + MAX_NR_ZONES; z++)
// The inverted test with an empty branch gives the hidden if its own else, so an else written
// after the loop body binds to the caller's if instead.
#define for_each_populated_zone(z) for_each_zone(z) if (!populated_zone(z)) {} else

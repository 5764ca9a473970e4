// The request record of one reclaim run and the steps kswapd and the
// in-kernel tests drive directly.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/list.h>

// Carries one reclaim request through its steps: reclaim_control goes by pointer from the zonelist
// and node passes down to the list scans, holding both the caller's limits and the running counts.
// Pages that lru_isolate_batch takes off a list travel on a plain list_head, which
// reclaim_isolated_pages and lru_putback_isolated accept. The types declared here are used through
// pointers, so bare declarations are enough.
struct lruvec;
struct mem_cgroup;
struct nodemask_t;
struct pglist_data;
struct zonelist;
struct zone;

constexpr unsigned int reclaim_batch = 32;
constexpr int reclaim_start_priority = 12;
// mm/vmstat.cpp has its own 16, NODE_UNRECLAIMABLE_FAILURES, for the node_unreclaimable line of
// zoneinfo; a change here does not reach it.
constexpr int kswapd_hopeless_failures = 16;
constexpr unsigned int PF_KSWAPD = 0x20000;
constexpr unsigned int PF_SWAPWRITE = 0x800000;

// Node flags.
constexpr unsigned long node_many_dirty = 1ul << 0;
constexpr unsigned long node_many_writeback = 1ul << 1;

// Isolation modes of page_try_isolate_lru.
constexpr unsigned int isolate_unmapped = 2;
// The modes are separate bits and can be combined: 2 | 4 gives 6.
constexpr unsigned int isolate_async_migrate = 4;
constexpr unsigned int isolate_unevictable = 8;

struct reclaim_control {
    u32 target;
    nodemask_t *nodemask;
    mem_cgroup *target_memcg;
    u32 anon_cost, file_cost;
    // Two bits wide so that both kinds can be allowed together, as 3.
    unsigned may_deactivate : 2; // 1 anonymous, 2 file
    unsigned force_deactivate : 1;
    unsigned skipped_deactivate : 1;
    unsigned may_writepage : 1;
    unsigned may_unmap : 1;
    unsigned may_swap : 1;
    unsigned memcg_low_reclaim : 1;
    unsigned memcg_low_skipped : 1;
    unsigned hibernation : 1;
    unsigned compaction_ready : 1;
    unsigned cache_trim : 1;
    unsigned file_tiny : 1;
    s8 order;
    // Eight signed bits are enough for a priority that starts at 12.
    s8 priority;
    s8 highest_zone;
    gfp_t gfp_mask;
    u32 scanned, reclaimed;
    struct {
        u32 dirty, unqueued_dirty, congested, writeback, immediate, file_taken, taken;
    } nr;
};

// Brings back the details of reclaim_isolated_pages, whose return value has room for a single
// number.
struct reclaim_tally {
    u32 dirty, unqueued_dirty, congested, writeback, immediate, pageout;
    u32 activate[2];
    u32 ref_keep, unmap_fail, lazyfree_fail;
};

[[nodiscard]] int page_try_isolate_lru(struct page *p, unsigned int mode);
unsigned long lru_isolate_batch(unsigned long nr_to_scan, lruvec *lv, list_head *dst, unsigned long *scanned,
                                reclaim_control *rc, int lru);
unsigned int lru_putback_isolated(lruvec *lv, list_head *list);
unsigned long reclaim_isolated_pages(list_head *list, pglist_data *pgdat, reclaim_control *rc, reclaim_tally *tally,
                                     bool ignore_references);
unsigned long lru_scan_inactive(unsigned long nr, lruvec *lv, reclaim_control *rc, int lru);
void lru_scan_active(unsigned long nr, lruvec *lv, reclaim_control *rc, int lru);
void lruvec_reclaim(lruvec *lv, reclaim_control *rc);
void reclaim_node_pass(pglist_data *pgdat, reclaim_control *rc);
unsigned long reclaim_zonelist(zonelist *zl, reclaim_control *rc);
bool lru_inactive_low(lruvec *lv, int inactive_lru);
bool node_direct_reclaim_allowed(pglist_data *pgdat);
bool node_watermarks_balanced(pglist_data *pgdat, int order, int highest_zone);
// The sleep of reclaim_throttle_writeback, for any caller: jiffies left.
long reclaim_writeback_sleep(long timeout);

// Node state kswapd and the throttled direct reclaimers share.
struct kswapd_node_state {
    unsigned long flags;
    struct task_struct *task;
};
extern kswapd_node_state kswapd_node;

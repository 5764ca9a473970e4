// What the page allocator asks of the calling task, reclaim, compaction,
// the out-of-memory killer, the memory controller and the kernel log. The
// task's answers are in page_alloc_task.cpp, the others in their owners.
#pragma once
#include <morvu/sched.h>
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/jiffies.h>
#include <morvu/timer.h>

struct page;
struct zone;
struct zonelist;
struct nodemask_t;
struct alloc_request;


// The calling task.
bool current_in_memalloc();        // memory-reclaim mode
void current_set_memalloc(bool on);
bool current_is_oom_victim();
bool current_is_kthread();
bool current_is_workqueue_worker();
bool current_is_rt();
bool current_is_exiting();
bool current_dumping_core();
gfp_t current_gfp_context(gfp_t gfp); // no-I/O and no-filesystem scopes
const char *current_comm();

// Reclaim, compaction, kswapd and the dirty limit.
unsigned long direct_reclaim_pages(zonelist *zl, unsigned int order, gfp_t gfp, nodemask_t *nm);
int direct_compact_zones(gfp_t gfp, unsigned int order, unsigned int mode, const alloc_request *ac, int prio,
                         page **capture);
bool compaction_worth_retrying(const alloc_request *ac, unsigned int order, unsigned int mode);
void compaction_clear_deferral(zone *z, unsigned int order, bool alloc_success);
void kswapd_wake(zone *z, gfp_t gfp, unsigned int order, int highest_zoneidx);
unsigned long zone_reclaimable_count(zone *z);
bool node_dirty_within_limit(int nid);
struct pglist_data;
int zone_compaction_suitable(zone *z, int order, unsigned int alloc_flags, int highest_zoneidx);
void kcompactd_wake(pglist_data *pgdat, int order, int highest_zoneidx);
void node_skip_hints_reset(pglist_data *pgdat);

enum compact_result {
    COMPACT_NOT_SUITABLE_ZONE = 0,
    COMPACT_SKIPPED = 1,
    COMPACT_DEFERRED = 2,
    COMPACT_INACTIVE = 3,
    COMPACT_NO_SUITABLE_PAGE = 4,
    COMPACT_COMPLETE = 5,
    COMPACT_PARTIAL_SKIPPED = 6,
    COMPACT_CONTENDED = 7,
    COMPACT_SUCCESS = 8,
    COMPACT_CONTINUE = 9, // compaction can run in the zone
};

enum compact_priority {
    COMPACT_PRIO_SYNC_FULL = 0,
    COMPACT_PRIO_SYNC_LIGHT = 1,
    COMPACT_PRIO_ASYNC = 2,
    MIN_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_FULL,
    MIN_COMPACT_COSTLY_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
    INIT_COMPACT_PRIORITY = COMPACT_PRIO_ASYNC,
};

// Objects waiting for a grace period before the killer runs: true when
// pages came back while their callbacks ran (page_alloc_slowpath.cpp).
bool oom_rcu_frees_wait();

// Memory controller.
bool memcg_kmem_enabled();
int memcg_kmem_charge_pages(page *p, gfp_t gfp, unsigned int order);
void memcg_kmem_uncharge_pages(page *p, unsigned int order);
void memcg_split_page_owner(page *p, unsigned int nr);

// Kernel log.
void dump_page(page *p, const char *reason);

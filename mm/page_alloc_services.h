// What the page allocator asks of the calling task, reclaim, compaction,
// the out-of-memory killer, the memory controller and the kernel log. The
// task's answers are in page_alloc_task.cpp; until the others exist their
// bodies are the smallest ones in page_alloc_standin.cpp.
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

// Reclaim, compaction, kswapd, the killer (all report no progress here).
unsigned long direct_reclaim_pages(zonelist *zl, unsigned int order, gfp_t gfp, nodemask_t *nm);
int compaction_run(gfp_t gfp, unsigned int order, unsigned int mode, const alloc_request *ac,
                   int prio, page **capture);
bool compaction_zonelist_suitable(const alloc_request *ac, unsigned int order, unsigned int mode);
void compaction_defer_reset(zone *z, unsigned int order, bool alloc_success);
void wakeup_kswapd(zone *z, gfp_t gfp, unsigned int order, int highest_zoneidx);
unsigned long zone_reclaimable_pages(zone *z);
bool oom_kill_run(zonelist *zl, nodemask_t *nm, gfp_t gfp, unsigned int order);
bool node_dirty_ok(int nid);

// Memory controller.
bool memcg_kmem_enabled();
int memcg_kmem_charge_page(page *p, gfp_t gfp, unsigned int order);
void memcg_kmem_uncharge_page(page *p, unsigned int order);
void mem_cgroup_uncharge(page *p);
void mem_cgroup_split(page *p, unsigned int nr);

// Kernel log.
void dump_page(page *p, const char *reason);

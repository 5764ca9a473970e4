// Stand-ins for the services the page allocator needs from later
// subsystems: no reclaim, compaction or killer progress, no memory
// controller.
#include <morvu/jiffies.h>
#include "page_alloc_services.h"
#include <morvu/printk.h>
#include <morvu/mm.h>

unsigned long direct_reclaim_pages(zonelist *, unsigned int, gfp_t, nodemask_t *) { return 0; }
int compaction_run(gfp_t, unsigned int, unsigned int, const alloc_request *, int, page **) { return 1; }
bool compaction_zonelist_suitable(const alloc_request *, unsigned int, unsigned int) { return false; }
void compaction_defer_reset(zone *, unsigned int, bool) {}
void wakeup_kswapd(zone *, gfp_t, unsigned int, int) {}
unsigned long zone_reclaimable_pages(zone *) { return 0; }
bool oom_kill_run(zonelist *, nodemask_t *, gfp_t, unsigned int) { return false; }
bool node_dirty_ok(int) { return true; }

bool memcg_kmem_enabled() { return false; }
int memcg_kmem_charge_page(page *, gfp_t, unsigned int) { return 0; }
void memcg_kmem_uncharge_page(page *p, unsigned int)
{
    p->mem_cgroup = nullptr;
    __ClearPageKmemcg(p);
}
void mem_cgroup_uncharge(page *) {}
void mem_cgroup_split(page *, unsigned int) {}

// The killer's decision under the SysRq name: no task is eligible yet.
#include <morvu/oom_standin.h>
DEFINE_MUTEX(oom_decision_lock);
bool oom_select_and_kill(oom_request *) { return false; }

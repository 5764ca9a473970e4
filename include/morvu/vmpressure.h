// Reclaim pressure levels: how many pages reclaim scanned and reclaimed in
// a group, turned into low, medium or critical and signalled to eventfd
// listeners of the version-1 "memory.pressure_level" file.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/workqueue.h>

struct mem_cgroup;
struct eventfd_ctx;

enum vmpressure_level : int { VMPRESSURE_LOW, VMPRESSURE_MEDIUM, VMPRESSURE_CRITICAL };
enum vmpressure_mode : int { VMPRESSURE_DEFAULT, VMPRESSURE_HIERARCHY, VMPRESSURE_LOCAL };

// Embedded in each group; the root's serves system-wide reclaim.
struct vmpressure_state {
    unsigned long scanned, reclaimed;           // the group alone since the last evaluation
    unsigned long tree_scanned, tree_reclaimed; // reclaim of its whole subtree
    list_head events;
    sleep_mutex events_lock;
    work_item work;
};

constexpr unsigned long vmpressure_window = 512; // pages: 32 batches of 16
constexpr unsigned int vmpressure_medium = 60, vmpressure_critical = 95;
constexpr int vmpressure_critical_prio = 3;

// Percent of the scanned pages reclaim failed to free, scaled as the
// levels expect.
constexpr unsigned long vmpressure_calc(unsigned long scanned, unsigned long reclaimed)
{
    if (reclaimed >= scanned)
        return 0;
    const unsigned long scale = scanned + reclaimed;
    return (scale - reclaimed * scale / scanned) * 100 / scale;
}

constexpr vmpressure_level vmpressure_level_of(unsigned long pressure)
{
    return pressure >= vmpressure_critical ? VMPRESSURE_CRITICAL
           : pressure >= vmpressure_medium ? VMPRESSURE_MEDIUM
                                           : VMPRESSURE_LOW;
}

// The registration text, "level[,mode]": 0 or -EINVAL.
[[nodiscard]] int vmpressure_args_parse(const char *args, vmpressure_level *level, vmpressure_mode *mode);

void vmpressure_note(gfp_t gfp, mem_cgroup *memcg, bool tree, unsigned long scanned, unsigned long reclaimed);
void vmpressure_note_prio(gfp_t gfp, mem_cgroup *memcg, int priority);
[[nodiscard]] int vmpressure_register(mem_cgroup *memcg, eventfd_ctx *efd, const char *args);
void vmpressure_unregister(mem_cgroup *memcg, eventfd_ctx *efd);
void vmpressure_setup(vmpressure_state *vmpr);
void vmpressure_work(work_item *work);
void vmpressure_teardown(vmpressure_state *vmpr);
vmpressure_state *memcg_vmpressure_of(mem_cgroup *memcg);
mem_cgroup *vmpressure_memcg_of(vmpressure_state *vmpr);

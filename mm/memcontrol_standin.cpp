// The parts of the memory controller not built yet: no kernel-memory ids
// exist, so no object belongs to a group, and no group has a shrinker
// bitmap to grow. Tasks are linked to groups here until the control-group
// core keeps that link.
#include <morvu/memcontrol_standin.h>
#include <morvu/bitops.h>
#include <morvu/mm.h>
#include <morvu/bug.h>

constinit int memcg_nr_cache_ids = 0;

mem_cgroup *memcg_from_object(const void *) { return nullptr; }

// The id space never changes size while no kernel-memory id exists.
void memcg_cache_ids_lock() {}
void memcg_cache_ids_unlock() {}

int memcg_expand_shrinker_maps(int) { return 0; }

void memcg_set_shrinker_bit(mem_cgroup *memcg, int, int shrinker_id)
{
    if (shrinker_id >= 0 && memcg && !mem_cgroup_is_root(memcg) && memcg->shrinker_map)
        set_bit((unsigned long)shrinker_id, memcg->shrinker_map);
}

unsigned long *memcg_shrinker_map(mem_cgroup *memcg, int) { return memcg->shrinker_map; }

// Kernel-memory accounting is off while no kernel-memory id exists.
bool memcg_kmem_enabled() { return false; }
int memcg_kmem_charge_page(page *, gfp_t, unsigned int) { return 0; }
void memcg_kmem_uncharge_page(page *p, unsigned int)
{
    p->mem_cgroup = nullptr;
    __ClearPageKmemcg(p);
}
void mem_cgroup_split(page *, unsigned int) {}

namespace {
struct task_link {
    task_struct *task;
    mem_cgroup *memcg;
};
constexpr int max_task_links = 16;
constinit task_link task_links[max_task_links] = {};
constinit int nr_task_links = 0; // every fault asks: most often none is set
} // namespace

void memcg_attach_task(task_struct *t, mem_cgroup *memcg)
{
    task_link *free_slot = nullptr;
    for (task_link &l : task_links) {
        if (l.task == t) {
            css_put(l.memcg);
            l = {};
            nr_task_links--;
        }
        if (!l.task && !free_slot)
            free_slot = &l;
    }
    if (!memcg || mem_cgroup_is_root(memcg))
        return;
    BUG_ON(!free_slot);
    css_get(memcg);
    *free_slot = {t, memcg};
    nr_task_links++;
}

mem_cgroup *memcg_task_link(task_struct *t)
{
    if (!nr_task_links)
        return nullptr;
    for (const task_link &l : task_links)
        if (l.task == t)
            return l.memcg;
    return nullptr;
}

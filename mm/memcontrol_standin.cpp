// Memory cgroups before their controller: only the root group exists, so no
// object belongs to a cgroup and no cgroup has a shrinker bitmap to grow.
#include <morvu/memcontrol_standin.h>
#include <morvu/bitops.h>
#include <morvu/swapfile.h>
#include <morvu/mm.h>

constinit mem_cgroup root_memcg = { -1, nullptr, true };
constinit int memcg_nr_cache_ids = 0;

mem_cgroup *memcg_from_object(const void *) { return nullptr; }

mem_cgroup *memcg_iter_next(mem_cgroup *root, mem_cgroup *prev)
{
    return prev ? nullptr : root;
}

// The id space never changes size while only the root exists.
void memcg_cache_ids_lock() {}
void memcg_cache_ids_unlock() {}

int memcg_expand_shrinker_maps(int) { return 0; }

void memcg_set_shrinker_bit(mem_cgroup *memcg, int, int shrinker_id)
{
    if (shrinker_id >= 0 && memcg && !mem_cgroup_is_root(memcg) && memcg->shrinker_map)
        set_bit((unsigned long)shrinker_id, memcg->shrinker_map);
}

unsigned long *memcg_shrinker_map(mem_cgroup *memcg, int) { return memcg->shrinker_map; }

void mem_cgroup_uncharge_list(list_head *) {}

// Charges always succeed while only the root group exists.
int memcg_charge_page(page *, mm_struct *, gfp_t) { return 0; }
void memcg_uncharge_page(page *) {}
void memcg_migrate_charge(page *, page *) {}

long memcg_nr_swap_pages(mem_cgroup *) { return __atomic_load_n(&nr_swap_pages, __ATOMIC_RELAXED); }

// Kernel-memory accounting is off while only the root group exists.
bool memcg_kmem_enabled() { return false; }
int memcg_kmem_charge_page(page *, gfp_t, unsigned int) { return 0; }
void memcg_kmem_uncharge_page(page *p, unsigned int)
{
    p->mem_cgroup = nullptr;
    __ClearPageKmemcg(p);
}
void mem_cgroup_uncharge(page *) {}
void mem_cgroup_split(page *, unsigned int) {}

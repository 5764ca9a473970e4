// Memory cgroups before their controller exists: accounting is disabled, the
// root group is the only group and charges always succeed. The record keeps
// only what the object LRUs and the shrinkers look at.
#pragma once
#include <morvu/types.h>

struct mem_cgroup {
    int kmemcg_id;                // -1 when none
    unsigned long *shrinker_map;  // node 0's shrinker bitmap; null for the root
    bool online;
};

extern mem_cgroup root_memcg;
// The number of kernel-memory ids the object LRUs are sized for.
extern int memcg_nr_cache_ids;

inline bool mem_cgroup_disabled() { return true; }
inline bool mem_cgroup_is_root(const mem_cgroup *memcg) { return memcg == &root_memcg; }
inline bool mem_cgroup_online(const mem_cgroup *memcg) { return memcg->online; }
// The page allocator's stand-ins define it.
bool memcg_kmem_enabled();

mem_cgroup *memcg_from_object(const void *p);
// Hierarchy walk from root; null after the last group.
mem_cgroup *memcg_iter_next(mem_cgroup *root, mem_cgroup *prev);
void memcg_cache_ids_lock();
void memcg_cache_ids_unlock();
[[nodiscard]] int memcg_expand_shrinker_maps(int new_id);
void memcg_set_shrinker_bit(mem_cgroup *memcg, int nid, int shrinker_id);
unsigned long *memcg_shrinker_map(mem_cgroup *memcg, int nid);

struct page;
struct list_head;
void mem_cgroup_uncharge_list(list_head *pages);

struct mm_struct;
#include <morvu/gfp.h>
[[nodiscard]] int memcg_charge_page(page *pg, mm_struct *mm, gfp_t gfp);
void memcg_uncharge_page(page *pg);
void memcg_migrate_charge(page *old, page *newpage);

// Swap room a group may still use: the free swap of the system.
long memcg_nr_swap_pages(mem_cgroup *memcg);

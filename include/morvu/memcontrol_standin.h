// What the memory controller still leaves to stand-ins: kernel-memory ids
// and object ownership, and shrinker bitmaps.
#pragma once
#include <morvu/types.h>
#include <morvu/memcontrol.h>

// The number of kernel-memory ids the object LRUs are sized for.
extern int memcg_nr_cache_ids;
// The page allocator's stand-ins define it.
bool memcg_kmem_enabled();

mem_cgroup *memcg_from_object(const void *p);
void memcg_cache_ids_lock();
void memcg_cache_ids_unlock();
[[nodiscard]] int memcg_expand_shrinker_maps(int new_id);
void memcg_set_shrinker_bit(mem_cgroup *memcg, int nid, int shrinker_id);
unsigned long *memcg_shrinker_map(mem_cgroup *memcg, int nid);

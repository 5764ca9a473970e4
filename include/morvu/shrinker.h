// Shrinkers: caches of rebuildable objects give memory back under pressure.
// Reclaim calls them in proportion to the pressure on the page lists; the
// "drop_caches" sysctl calls them until little is left.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/gfp.h>
#include <morvu/list.h>
#include <morvu/rwsem.h>

struct mem_cgroup;

struct shrink_control {
    gfp_t gfp_mask;
    int nid;
    unsigned long nr_to_scan;
    unsigned long nr_scanned; // a scan callback may lower it to what it looked at
    mem_cgroup *memcg;
};

// count_objects: the cache is empty for this cgroup.
#define shrinker_count_empty (~0ul - 1)
// scan_objects: no progress possible now; the pass stops.
#define shrinker_scan_stop (~0ul)

#define shrinker_flag_per_node 1u
#define shrinker_flag_per_memcg 2u
#define shrinker_flag_not_slab 4u

#define shrinker_default_batch 128

struct shrinker {
    unsigned long (*count_objects)(shrinker *s, shrink_control *sc);
    unsigned long (*scan_objects)(shrinker *s, shrink_control *sc);
    long batch; // 0 selects shrinker_default_batch
    int seeks;  // 0: half of the freeable count per pass
    unsigned flags;
    list_head list;
    int id;
    atomic_t *nr_deferred; // per node; null while unprepared
};

extern list_head shrinker_list;
extern rw_sem shrinker_lock;
extern int shrinker_id_limit;

[[nodiscard]] int register_shrinker(shrinker *s);
[[nodiscard]] int shrinker_prepare(shrinker *s);
void shrinker_activate_prepared(shrinker *s);
void shrinker_discard_prepared(shrinker *s);
void unregister_shrinker(shrinker *s);
void shrinker_id_release(shrinker *s);

// Objects freed, 0, or shrinker_count_empty.
unsigned long shrinker_run(shrink_control *sc, shrinker *s, int priority);
unsigned long slab_shrink_global(gfp_t gfp_mask, int nid, mem_cgroup *memcg, int priority);
unsigned long slab_shrink_memcg(gfp_t gfp_mask, int nid, mem_cgroup *memcg, int priority);
void slab_caches_drop_node(int nid);
void slab_caches_drop();

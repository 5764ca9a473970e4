// Object LRU lists: per-node (and per-cgroup) lists of cached objects that a
// shrinker walks. The item is a list_head embedded in the object.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/rcupdate.h>
#include <morvu/spinlock.h>

// Keeps counted lists of cached objects, split by node and, where memcg_aware is set, also by
// memory cgroup. A list_lru points at its per-node records, each with one list of its own and a
// pointer to an array of further lists. Walks take a callback that receives an item, its list and
// the lock, and returns a result code.
struct mem_cgroup;
struct shrinker;

// These are plain codes, not flag bits: 3 is a result of its own, not 1 and 2 combined, so compare
// for equality.
enum list_lru_walk_result : int {
    list_lru_walk_removed = 0,
    list_lru_walk_removed_restart = 1,
    list_lru_walk_rotate = 2,
    list_lru_walk_skip = 3,
    list_lru_walk_restart = 4,
};

struct list_lru_list {
    list_head list;
    // The ring stores no length, so this must change together with each link or unlink.
    long nr_items;
};

struct list_lru_memcg_array {
    rcu_callback_node rcu;
    // The array carries no length of its own; an allocation has to add room for the pointers to
    // the struct's size.
    list_lru_list *lru[]; // one per kernel-memory id
};

struct list_lru_per_node {
    spinlock_t lock; // takes no action on this one-CPU build
    list_lru_list lru;
    list_lru_memcg_array *memcg_lrus;
    long nr_items;
};

struct list_lru {
    list_lru_per_node *node;
    // Links this list_lru itself; cached objects hang off the node records instead.
    list_head list; // in list_lru_registry
    int shrinker_id;
    bool memcg_aware;
};

using list_lru_walk_cb = list_lru_walk_result (*)(list_head *item, list_lru_list *list, spinlock_t *lock, void *cb_arg);

[[nodiscard]] int __list_lru_init(list_lru *lru, bool memcg_aware, void *key, shrinker *s);
#define list_lru_init(lru) __list_lru_init((lru), false, nullptr, nullptr)
#define list_lru_init_memcg(lru, s) __list_lru_init((lru), true, nullptr, (s))
void list_lru_destroy(list_lru *lru);

bool list_lru_add(list_lru *lru, list_head *item);
bool list_lru_del(list_lru *lru, list_head *item);
void list_lru_isolate(list_lru_list *list, list_head *item);
void list_lru_isolate_move(list_lru_list *list, list_head *item, list_head *head);

unsigned long list_lru_count_one(list_lru *lru, int nid, mem_cgroup *memcg);
unsigned long list_lru_count_node(list_lru *lru, int nid);
unsigned long list_lru_walk_one(list_lru *lru, int nid, mem_cgroup *memcg, list_lru_walk_cb isolate,
                                void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk_irqoff(list_lru *lru, int nid, mem_cgroup *memcg, list_lru_walk_cb isolate,
                                   void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
                                 unsigned long *nr_to_walk);

[[nodiscard]] int list_lru_memcg_resize_all(int new_size);
void list_lru_memcg_drain_all(int src_idx, mem_cgroup *dst_memcg);

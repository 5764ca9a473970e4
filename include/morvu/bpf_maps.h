// Records of the map types: free lists and LRU lists of preallocated
// elements, the hash table and the array.
#pragma once
#include <morvu/bpf_map.h>
#include <morvu/list.h>
#include <morvu/spinlock.h>

// ---- per-CPU free list: a node is one word of the caller's element ----
struct percpu_freelist_head {
    void *first;
};
struct percpu_freelist {
    percpu_freelist_head *head; // per-CPU
};
[[nodiscard]] int percpu_freelist_init(percpu_freelist *s);
void percpu_freelist_destroy(percpu_freelist *s);
void percpu_freelist_populate(percpu_freelist *s, void *first, u32 elem_size, u32 count);
void percpu_freelist_push(percpu_freelist *s, void *node);
void *percpu_freelist_pop(percpu_freelist *s);
void *percpu_freelist_pop_locked(percpu_freelist *s);

// ---- LRU lists ----
constexpr u8 LRU_ACTIVE = 0, LRU_INACTIVE = 1, LRU_FREE = 2, LRU_LOCAL_FREE = 3, LRU_LOCAL_PENDING = 4;
constexpr u32 LRU_LOCAL_FREE_TARGET = 128;
constexpr u32 LRU_PERCPU_FREE_TARGET = 4;

struct lru_node {
    list_head list;
    u16 cpu;
    u8 type;
    u8 ref;
};

struct bpf_lru_list {
    list_head lists[3];
    u32 counts[2];
    list_head *next_inactive_rotation;
    spinlock_t lock;
};

struct lru_local_lists {
    list_head free_list;
    list_head pending_list;
    u16 next_steal;
    spinlock_t lock;
};

using lru_delete_fn = bool (*)(void *arg, lru_node *node);

struct htab_lru {
    bpf_lru_list common;
    lru_local_lists *local;   // per-CPU, common LRU
    bpf_lru_list *percpu_lru; // per-CPU, per-processor LRU
    lru_delete_fn del_from_htab;
    void *del_arg;
    u32 hash_offset;
    u32 nr_scans;
    bool percpu;
};

[[nodiscard]] int lru_init(htab_lru *lru, bool percpu, u32 hash_offset, lru_delete_fn del, void *arg);
void lru_populate(htab_lru *lru, void *first, u32 node_offset, u32 elem_size, u32 count);
lru_node *lru_pop_free(htab_lru *lru, u32 hash);
void lru_push_free(htab_lru *lru, lru_node *node);
void lru_destroy(htab_lru *lru);
// Program lookups mark the node; only a change is written.
inline void lru_node_set_ref(lru_node *node)
{
    if (!READ_ONCE(node->ref))
        WRITE_ONCE(node->ref, (u8)1);
}

// ---- hash tables ----
struct hash_map_elem {
    unsigned long next; // element address, or end marker (bucket * 2 + 1)
    union {
        unsigned long *pprev;
        void *free_link; // the free-list word
        struct bpf_htab *htab;
        hash_map_elem *batch_next;
    };
    union {
        rcu_callback_node rcu;
        lru_node lru;
    };
    u32 hash;
    alignas(8) u8 key[];
};

struct bpf_htab {
    bpf_map map;
    unsigned long *buckets;
    spinlock_t bucket_lock; // with interrupts masked: every bucket's lock on one processor
    void *elems;
    union {
        percpu_freelist freelist;
        htab_lru lru;
    };
    hash_map_elem **spare; // per-CPU
    atomic_t count;
    u32 n_buckets;
    u32 elem_size;
    u32 hashrnd;
};

extern const bpf_map_operations hash_map_ops, percpu_hash_map_ops, lru_hash_map_ops, lru_percpu_hash_map_ops,
    hash_of_maps_ops;
void *hash_elem_lookup(bpf_map *map, const void *key);

// ---- arrays ----
struct bpf_array {
    bpf_map map;
    u32 elem_size;
    u32 index_mask;
    void *aux;
    // Values, or one per-CPU area or object pointer per slot.
    alignas(8) u8 value[];
};
inline void **bpf_array_ptrs(bpf_array *a) { return reinterpret_cast<void **>(a->value); }

// A descriptor array's slot: a 64-bit word whose upper half is zero on this
// processor, so a reader's one-word load of the lower half never tears.
inline u64 *bpf_fd_array_slot(const bpf_array *a, u32 index)
{
    return reinterpret_cast<u64 *>(const_cast<u8 *>(a->value) + (size_t)a->elem_size * (index & a->index_mask));
}
inline void *bpf_fd_array_get(const bpf_array *a, u32 index)
{
    return reinterpret_cast<void *>((unsigned long)READ_ONCE(*bpf_fd_array_slot(a, index)));
}

// A program array's auxiliary record: its owner, the programs whose
// direct tail-call jumps follow its slots, and the work that empties it
// when user space lets go.
struct bpf_array_aux {
    bpf_prog_array_owner owner;
    list_head poke_progs;
    bpf_map *map;
    sleep_mutex poke_mutex;
    work_item work;
};
inline bpf_array_aux *bpf_prog_array_aux(const bpf_map *map)
{
    return static_cast<bpf_array_aux *>(reinterpret_cast<const bpf_array *>(map)->aux);
}

extern const bpf_map_operations array_map_ops, percpu_array_map_ops;
int array_map_check_attr(const bpf_cmd_attr *attr);
bpf_map *array_map_create(const bpf_cmd_attr *attr);
void array_map_destroy(bpf_map *map);
int array_map_next_key(bpf_map *map, const void *key, void *next_key);

// ---- descriptor arrays ----
extern const bpf_map_operations prog_array_map_ops, perf_event_array_map_ops, cgroup_array_map_ops,
    array_of_maps_map_ops;

// ---- queue and stack ----
extern const bpf_map_operations queue_map_ops, stack_map_ops;
extern const bpf_map_operations cgroup_storage_map_ops;

// ---- prefix trie ----
extern const bpf_map_operations lpm_trie_map_ops;

// ---- ring buffer ----
extern const bpf_map_operations ringbuf_map_ops;
// Record header length word: reserved, not yet committed / to be skipped.
constexpr u32 BPF_RINGBUF_BUSY_BIT = 0x80000000u;
constexpr u32 BPF_RINGBUF_DISCARD_BIT = 0x40000000u;
// Wake-up flags of submit, discard and output.
constexpr u64 BPF_RB_NO_WAKEUP = 1;
constexpr u64 BPF_RB_FORCE_WAKEUP = 2;
// Query selectors.
constexpr u64 BPF_RB_AVAIL_DATA = 0, BPF_RB_RING_SIZE = 1, BPF_RB_CONS_POS = 2, BPF_RB_PROD_POS = 3;
// The map's shared area (its page 1 is the consumer page), for tests and
// the helpers.
void *bpf_ringbuf_area(bpf_map *map);
// None when the record does not fit.
void *ringbuf_reserve_space(void *area, u64 size);
// The program helpers, in the helper calling convention.
u64 bpf_ringbuf_reserve(u64 map, u64 size, u64 flags, u64, u64);
u64 bpf_ringbuf_submit(u64 sample, u64 flags, u64, u64, u64);
u64 bpf_ringbuf_discard(u64 sample, u64 flags, u64, u64, u64);
u64 bpf_ringbuf_output(u64 map, u64 data, u64 size, u64 flags, u64);
u64 bpf_ringbuf_query(u64 map, u64 selector, u64, u64, u64);

// ---- reuse-port socket array ----
extern const bpf_map_operations reuseport_array_ops;

// Local storage: one value per owner object per map, living with the owner.
// The owner-independent engine; an owner kind supplies the place of its
// storage pointer and the charging through its map type's operations.
#pragma once
#include <morvu/bpf.h>
#include <morvu/bpf_map.h>
#include <morvu/list.h>
#include <morvu/rcupdate.h>
#include <morvu/spinlock.h>

constexpr unsigned LOCAL_STORAGE_CACHE_SIZE = 16;
constexpr u32 LOCAL_STORAGE_MAX_VALUE_SIZE = 65471;
constexpr u32 LOCAL_STORAGE_CREATE_FLAG_MASK = BPF_F_NO_PREALLOC | BPF_F_CLONE;
constexpr u64 BPF_LOCAL_STORAGE_ANY = 0;

struct local_storage_owner;
struct bpf_local_storage_map;

struct local_storage_map_bucket {
    hlist_head list;
    spinlock_t lock;
};

struct bpf_local_storage_map {
    bpf_map map;
    local_storage_map_bucket *buckets;
    u32 bucket_log;
    u16 elem_size;
    u16 cache_idx;
};

// What lookups hand out: the map it belongs to, then the value.
struct local_storage_data {
    bpf_local_storage_map *smap;
    alignas(8) u8 data[];
};

struct local_storage_elem {
    hlist_node map_node;
    hlist_node snode;
    local_storage_owner *local_storage;
    rcu_callback_node rcu;
    // No more than the 8 bytes every allocation is aligned to: a stricter
    // alignment would be a promise kzalloc does not keep.
    local_storage_data sdata;
};

struct local_storage_owner {
    local_storage_data *cache[LOCAL_STORAGE_CACHE_SIZE];
    hlist_head list;
    void *owner;
    rcu_callback_node rcu;
    spinlock_t lock;
};

// One per owner kind: how many maps use each cache slot.
struct local_storage_cache {
    spinlock_t idx_lock;
    u64 idx_usage_counts[LOCAL_STORAGE_CACHE_SIZE];
};

[[nodiscard]] int local_storage_map_check_attr(const bpf_cmd_attr *attr);
// The owner kind's cache gives the map its slot.
bpf_local_storage_map *local_storage_map_create(const bpf_cmd_attr *attr, local_storage_cache *cache);
void local_storage_map_destroy(bpf_local_storage_map *smap, local_storage_cache *cache);
[[nodiscard]] int local_storage_map_check_key_type(const bpf_map *map, const btf *b, const void *key_type,
                                                   const void *value_type);
u16 local_storage_cache_slot_get(local_storage_cache *cache);
void local_storage_cache_slot_put(local_storage_cache *cache, u16 idx);

local_storage_data *local_storage_lookup(local_storage_owner *ls, bpf_local_storage_map *smap, bool cacheit);
local_storage_data *local_storage_update(void *owner, bpf_local_storage_map *smap, const void *value, u64 flags);
local_storage_elem *local_storage_elem_alloc(bpf_local_storage_map *smap, void *owner, const void *value,
                                             bool charge);
[[nodiscard]] int local_storage_attach_owner(void *owner, bpf_local_storage_map *smap, local_storage_elem *first);
void local_storage_elem_link_owner(local_storage_owner *ls, local_storage_elem *e);
// True when the owner record is to be freed after a grace period.
bool local_storage_elem_unlink_owner(local_storage_owner *ls, local_storage_elem *e, bool uncharge);
void local_storage_elem_detach_owner(local_storage_elem *e);
void local_storage_elem_link_map(bpf_local_storage_map *smap, local_storage_elem *e);
void local_storage_elem_unlink_map(local_storage_elem *e);
void local_storage_elem_unlink(local_storage_elem *e);

inline local_storage_elem *local_storage_elem_of(local_storage_data *sdata)
{
    return container_of(sdata, local_storage_elem, sdata);
}
// The owner's storage pointer, read under RCU.
inline local_storage_owner *local_storage_of(const bpf_local_storage_map *smap, void *owner)
{
    return READ_ONCE(*reinterpret_cast<local_storage_owner **>(smap->map.ops->map_owner_storage(owner)));
}

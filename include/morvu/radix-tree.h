// The radix-tree interface over the XArray's tree: allocation flags in the
// root, tags set by index, chunked iteration, and a per-processor reserve of
// nodes filled in advance so inserts under a spin lock do not fail.
#pragma once
#include <morvu/xarray.h>
#include <morvu/preempt.h>

using radix_tree_root = xarray;

#define RADIX_TREE_MAP_SHIFT XA_CHUNK_SHIFT
#define RADIX_TREE_MAP_SIZE XA_CHUNK_SIZE
#define RADIX_TREE_MAP_MASK XA_CHUNK_MASK
#define RADIX_TREE_MAX_TAGS XA_MAX_MARKS
#define RADIX_TREE_TAG_LONGS XA_MARK_LONGS
#define RADIX_TREE_RETRY XA_RETRY_ENTRY
#define RADIX_TREE_PRELOAD_SIZE 11 // twice the maximum height, less one

// Flags word: node allocation flags in bits 0-22, tags from bit 23.
#define ROOT_IS_IDR ((gfp_t)4)
#define ROOT_TAG_SHIFT 23
#define IDR_FREE 0
#define IDR_RT_MARKER (ROOT_IS_IDR | (1U << ROOT_TAG_SHIFT))

#define RADIX_TREE_INIT(name, mask) XARRAY_INIT(name, mask)
#define RADIX_TREE(name, mask) radix_tree_root name = RADIX_TREE_INIT(name, mask)
#define INIT_RADIX_TREE(root, mask) xa_init_flags(root, mask)

inline bool radix_tree_empty(const radix_tree_root *root) { return root->xa_head == nullptr; }
inline bool radix_tree_is_internal_node(const void *ptr) { return xa_is_internal(ptr); }

struct radix_tree_reserve {
    unsigned int nr;
    radix_tree_node *nodes; // linked through parent
};
extern radix_tree_reserve radix_tree_preloads;

struct radix_tree_iter_state {
    u32 index;
    u32 next_index; // 0 once the last index was passed
    u32 tags;
    radix_tree_node *node;
};
using radix_tree_iter = radix_tree_iter_state;

#define RADIX_TREE_ITER_TAG_MASK 0x0fU
#define RADIX_TREE_ITER_TAGGED 0x10U
#define RADIX_TREE_ITER_CONTIG 0x20U

void radix_tree_cache_init();
void radix_tree_node_init_object(void *arg);
radix_tree_node *radix_tree_node_get(gfp_t gfp, radix_tree_node *parent, radix_tree_root *root,
                                     unsigned int shift, unsigned int offset, unsigned int count,
                                     unsigned int nr_values);
int radix_tree_drain_cpu_reserve(unsigned int cpu);

int radix_tree_preload(gfp_t gfp_mask);
int radix_tree_maybe_preload(gfp_t gfp_mask);
void idr_preload(gfp_t gfp_mask);
// Ends a preloaded section; nothing to undo on one processor without preemption.
inline void radix_tree_preload_end() {}
inline void idr_preload_end() {}

[[nodiscard]] int radix_tree_insert(radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_lookup(const radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(const radix_tree_root *root, unsigned long index);
void *__radix_tree_lookup(const radix_tree_root *root, unsigned long index,
                          radix_tree_node **nodep, void ***slotp);
void *radix_tree_delete_item(radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(radix_tree_root *root, unsigned long index);
void radix_tree_replace_slot(radix_tree_root *root, void **slot, void *item);
void __radix_tree_replace(radix_tree_root *root, radix_tree_node *node, void **slot, void *item);
void *radix_tree_tag_set(radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(const radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tagged(const radix_tree_root *root, unsigned int tag);
unsigned int radix_tree_gang_lookup(const radix_tree_root *root, void **results,
                                    unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const radix_tree_root *root, void **results,
                                        unsigned long first_index, unsigned int max_items,
                                        unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root *root, void ***results,
                                             unsigned long first_index, unsigned int max_items,
                                             unsigned int tag);
void **radix_tree_next_chunk(const radix_tree_root *root, radix_tree_iter *iter, unsigned int flags);
void **radix_tree_iter_resume(void **slot, radix_tree_iter *iter);
void radix_tree_iter_delete(radix_tree_root *root, radix_tree_iter *iter, void **slot);

// ID-map side, used by lib/idr.cpp.
void **idr_find_free_slot(radix_tree_root *root, radix_tree_iter *iter, gfp_t gfp, unsigned long max);
void radix_tree_iter_store(radix_tree_root *root, const radix_tree_iter *iter, void **slot, void *item);
void radix_tree_iter_clear_tag(radix_tree_root *root, const radix_tree_iter *iter, unsigned int tag);

inline void **radix_tree_iter_init(radix_tree_iter *iter, unsigned long start)
{
    iter->index = 0;
    iter->next_index = (u32)start;
    return nullptr;
}

// A retry entry was met: ask for the chunk at the same index again.
inline void **radix_tree_iter_retry(radix_tree_iter *iter)
{
    iter->next_index = iter->index;
    iter->tags = 0;
    return nullptr;
}

inline u32 radix_tree_chunk_size(const radix_tree_iter *iter) { return iter->next_index - iter->index; }

inline void **radix_tree_next_slot(void **slot, radix_tree_iter *iter, unsigned int flags)
{
    if (flags & RADIX_TREE_ITER_TAGGED) {
        iter->tags >>= 1;
        if (!iter->tags)
            return nullptr;
        unsigned int offset = (unsigned int)__builtin_ctz(iter->tags);
        iter->tags >>= offset;
        iter->index += offset + 1;
        return slot + offset + 1;
    }
    u32 count = radix_tree_chunk_size(iter);
    while (count-- > 1) {
        slot++;
        iter->index++;
        if (*slot)
            return slot;
        if (flags & RADIX_TREE_ITER_CONTIG) {
            iter->next_index = 0;
            break;
        }
    }
    return nullptr;
}

#define radix_tree_for_each_slot(slot, root, iter, start)                                 \
    for (slot = radix_tree_iter_init(iter, start);                                        \
         slot || (slot = radix_tree_next_chunk(root, iter, 0));                           \
         slot = radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                          \
    for (slot = radix_tree_iter_init(iter, start);                                        \
         slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag))); \
         slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED | (tag)))

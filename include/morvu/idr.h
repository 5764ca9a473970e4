// ID maps (idr: ID -> pointer) and ID allocators (ida: IDs only, one bit
// each). Map writers are serialised by the owner's lock; idr_find is safe
// under RCU. The allocator takes its own lock with interrupts off.
#pragma once
#include <morvu/radix-tree.h>

struct idr {
    radix_tree_root idr_rt;
    unsigned int idr_base;
    unsigned int idr_next;
};

#define IDR_INIT_BASE(name, base) { RADIX_TREE_INIT(name, IDR_RT_MARKER), (base), 0 }
#define IDR_INIT(name) IDR_INIT_BASE(name, 0)
#define DEFINE_IDR(name) idr name = IDR_INIT(name)

inline void idr_init_base(idr *map, unsigned int base)
{
    INIT_RADIX_TREE(&map->idr_rt, IDR_RT_MARKER);
    map->idr_base = base;
    map->idr_next = 0;
}
inline void idr_init(idr *map) { idr_init_base(map, 0); }
inline bool idr_is_empty(const idr *map)
{
    return radix_tree_empty(&map->idr_rt) && radix_tree_tagged(&map->idr_rt, IDR_FREE);
}

[[nodiscard]] int idr_alloc_u32(idr *map, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp);
[[nodiscard]] int idr_alloc(idr *map, void *ptr, int start, int end, gfp_t gfp);
[[nodiscard]] int idr_alloc_cyclic(idr *map, void *ptr, int start, int end, gfp_t gfp);
void *idr_find(const idr *map, unsigned long id);
void *idr_remove(idr *map, unsigned long id);
void *idr_replace(idr *map, void *ptr, unsigned long id);
int idr_for_each(const idr *map, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next_ul(idr *map, unsigned long *nextid);
void *idr_get_next(idr *map, int *nextid);
void idr_destroy(idr *map);

// ---- ID allocator ----
#define IDA_CHUNK_SIZE 128 // bytes of one leaf bitmap
#define IDA_BITMAP_WORDS (IDA_CHUNK_SIZE / 4)
#define IDA_BITMAP_BITS (IDA_BITMAP_WORDS * 32)
#define IDA_VALUE_BITS 31 // bits kept in a value entry

struct ida_leaf_bitmap {
    u32 bitmap[IDA_BITMAP_WORDS];
};
static_assert(sizeof(ida_leaf_bitmap) == IDA_CHUNK_SIZE);

struct ida {
    xarray xa;
};

#define IDA_INIT_FLAGS (XA_FLAGS_LOCK_IRQ | XA_FLAGS_ALLOC)
#define IDA_INIT(name) { XARRAY_INIT(name, IDA_INIT_FLAGS) }
#define DEFINE_IDA(name) ida name = IDA_INIT(name)

inline void ida_init(ida *a) { xa_init_flags(&a->xa, IDA_INIT_FLAGS); }
inline bool ida_is_empty(const ida *a) { return xa_empty(&a->xa); }

[[nodiscard]] int ida_alloc_range(ida *a, unsigned int min, unsigned int max, gfp_t gfp);
void ida_free(ida *a, unsigned int id);
void ida_destroy(ida *a);

inline int ida_alloc(ida *a, gfp_t gfp) { return ida_alloc_range(a, 0, ~0U, gfp); }
inline int ida_alloc_min(ida *a, unsigned int min, gfp_t gfp) { return ida_alloc_range(a, min, ~0U, gfp); }
inline int ida_alloc_max(ida *a, unsigned int max, gfp_t gfp) { return ida_alloc_range(a, 0, max, gfp); }

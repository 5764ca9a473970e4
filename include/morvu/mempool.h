// Memory pools: a reserve of preallocated elements that keeps allocations
// making progress when the underlying allocator fails.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/spinlock.h>
#include <morvu/wait.h>

struct kmem_cache;
struct page;

using mempool_alloc_t = void *(*)(gfp_t gfp, void *pool_data);
using mempool_free_t = void (*)(void *element, void *pool_data);

struct mempool {
    spinlock_t lock;
    s32 min_nr;
    s32 curr_nr;
    void **elements; // the reserve is elements[0 .. curr_nr), used as a stack
    void *pool_data;
    mempool_alloc_t alloc;
    mempool_free_t free;
    wait_queue wait;
};
using mempool_t = mempool;

[[nodiscard]] int mempool_init_node(mempool *pool, int min_nr, mempool_alloc_t alloc, mempool_free_t free,
                                    void *pool_data, gfp_t gfp, int node);
[[nodiscard]] int mempool_init(mempool *pool, int min_nr, mempool_alloc_t alloc, mempool_free_t free,
                               void *pool_data);
mempool *mempool_create_node(int min_nr, mempool_alloc_t alloc, mempool_free_t free, void *pool_data,
                             gfp_t gfp, int node);
mempool *mempool_create(int min_nr, mempool_alloc_t alloc, mempool_free_t free, void *pool_data);
void mempool_exit(mempool *pool);
void mempool_destroy(mempool *pool);
// May sleep when gfp allows direct reclaim; then it never returns null.
void *mempool_alloc(mempool *pool, gfp_t gfp);
void mempool_free(void *element, mempool *pool);
[[nodiscard]] int mempool_resize(mempool *pool, int new_min_nr);

void *mempool_alloc_slab(gfp_t gfp, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
void *mempool_kmalloc(gfp_t gfp, void *pool_data);
void mempool_kfree(void *element, void *pool_data);
void *mempool_alloc_pages(gfp_t gfp, void *pool_data);
void mempool_free_pages(void *element, void *pool_data);

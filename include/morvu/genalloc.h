// Special-purpose memory pools (on-chip SRAM, descriptor areas): chunks of
// memory the general allocators do not know, handed out in granules with a
// replaceable fit function. Allocation and free take no lock.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/atomic.h>
#include <morvu/spinlock.h>

// Carves allocations out of address ranges that the caller donates to a pool. A pool from
// gen_pool_create has nothing to give until one of the add functions supplies a chunk, and each
// chunk tracks its granules in a bitmap. The inline allocation forms end in
// gen_pool_alloc_algo_owner and the plain free in gen_pool_free_owner, while the fit function
// decides which bits to take.
struct device;
struct gen_pool;

// Returns the first bit of the chosen run, or a value >= size when none fits.
using gen_pool_algo = unsigned long (*)(unsigned long *map, unsigned long size, unsigned long start,
                                        unsigned int nr, void *data, gen_pool *pool,
                                        unsigned long start_addr);

struct gen_pool {
    list_head chunks; // newest first; walked under RCU
    // Base-2 logarithm of the granule size. Order 5 means 32-byte granules, so a 100-byte request
    // occupies four of them, 128 bytes.
    s32 granule_order;
    // Default fit function, used with data below. gen_pool_alloc reads the two fields separately
    // and without the lock, so settle them before allocations start.
    gen_pool_algo algo;
    void *data;
    const char *name;
    spinlock_t lock; // serialises chunk additions
};

struct gen_pool_chunk {
    list_head next_chunk;
    // Atomic because allocation and free update chunks without holding the pool lock.
    atomic_t avail;
    phys_addr_t phys_start;
    void *owner;
    unsigned long start_addr;
    // The size is last_addr - start_addr + 1. A chunk from 0x1000 to 0x1fff holds 4096 bytes,
    // which is 128 bits of map at order 5.
    unsigned long last_addr; // inclusive
    // Flexible array: sizeof leaves it out, so whoever allocates a chunk must add room for the
    // whole map.
    unsigned long bits[];    // one bit per granule, set when allocated
};

// Passed as the untyped data of gen_pool_first_fit_align. The compiler cannot check that data
// suits the fit function, so the pair must be kept matched by hand.
struct gen_pool_align_data {
    s32 align;
};

struct gen_pool_fixed_data {
    u32 offset;
};

gen_pool *gen_pool_create(int granule_order, int node);
[[nodiscard]] int gen_pool_add_owner(gen_pool *pool, unsigned long addr, phys_addr_t phys, size_t size, int node,
                                     void *owner);
[[nodiscard]] inline int gen_pool_add_virt(gen_pool *pool, unsigned long addr, phys_addr_t phys, size_t size, int node)
{
    return gen_pool_add_owner(pool, addr, phys, size, node, nullptr);
}
[[nodiscard]] inline int gen_pool_add(gen_pool *pool, unsigned long addr, size_t size, int node)
{
    // All ones marks the physical address as unknown, so gen_pool_virt_to_phys has no real base to
    // work from for memory added this way.
    return gen_pool_add_virt(pool, addr, (phys_addr_t)-1, size, node);
}
void gen_pool_destroy(gen_pool *pool);
unsigned long gen_pool_alloc_algo_owner(gen_pool *pool, size_t size, gen_pool_algo algo, void *data, void **owner);
inline unsigned long gen_pool_alloc_algo(gen_pool *pool, size_t size, gen_pool_algo algo, void *data)
{
    return gen_pool_alloc_algo_owner(pool, size, algo, data, nullptr);
}
inline unsigned long gen_pool_alloc(gen_pool *pool, size_t size)
{
    return gen_pool_alloc_algo(pool, size, pool->algo, pool->data);
}
// The bitmap stores no allocation lengths, so the caller must repeat the size it allocated.
void gen_pool_free_owner(gen_pool *pool, unsigned long addr, size_t size, void **owner);
inline void gen_pool_free(gen_pool *pool, unsigned long addr, size_t size)
{
    gen_pool_free_owner(pool, addr, size, nullptr);
}
phys_addr_t gen_pool_virt_to_phys(gen_pool *pool, unsigned long addr);
void gen_pool_for_each_chunk(gen_pool *pool, void (*func)(gen_pool *pool, gen_pool_chunk *chunk, void *data),
                             void *data);
bool gen_pool_has_addr(gen_pool *pool, unsigned long start, size_t size);
size_t gen_pool_avail(gen_pool *pool);
size_t gen_pool_size(gen_pool *pool);
void gen_pool_set_algo(gen_pool *pool, gen_pool_algo algo, void *data);

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                 void *data, gen_pool *pool, unsigned long start_addr);
// The chunk base matters, not just the bit index. With 16-byte granules and a base of 0x1010, the
// first 32-byte aligned address is 0x1020, which is bit 1.
unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start,
                                       unsigned int nr, void *data, gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                   void *data, gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned int nr, void *data, gen_pool *pool,
                                             unsigned long start_addr);
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                void *data, gen_pool *pool, unsigned long start_addr);

void *gen_pool_dma_alloc_algo(gen_pool *pool, size_t size, dma_addr_t *dma, gen_pool_algo algo, void *data);
void *gen_pool_dma_alloc(gen_pool *pool, size_t size, dma_addr_t *dma);
void *gen_pool_dma_alloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align);
void *gen_pool_dma_zalloc_algo(gen_pool *pool, size_t size, dma_addr_t *dma, gen_pool_algo algo, void *data);
void *gen_pool_dma_zalloc(gen_pool *pool, size_t size, dma_addr_t *dma);
void *gen_pool_dma_zalloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align);

gen_pool *devm_gen_pool_create(device *dev, int granule_order, int node, const char *name);
gen_pool *gen_pool_get(device *dev, const char *name);

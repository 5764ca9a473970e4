// The scatter-list chunk pools, one per chunk size (lib/sg_pool.cpp).
#pragma once
#include <morvu/scatterlist.h>

struct kmem_cache;
struct mempool;

#define SG_POOLS_NR 5
#define SG_MEMPOOL_SIZE 2 // chunks each pool keeps in reserve

struct sg_pool_record {
    int size; // entries per chunk
    const char *name;
    kmem_cache *slab;
    mempool *pool;
};

extern sg_pool_record sg_pools[SG_POOLS_NR];

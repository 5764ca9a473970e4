// DMA pools: small equally sized blocks carved out of coherent DMA buffers.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/list.h>
#include <morvu/spinlock.h>

struct device;
struct dev_attribute;

struct dma_pool {
    list_head page_list;
    spinlock_t lock;
    u32 size;
    device *dev;
    u32 allocation;
    u32 boundary;
    char name[32];
    list_head pools;
};

// One coherent buffer of a pool; free blocks hold the offset of the next.
struct dma_pool_page {
    list_head page_list;
    void *vaddr;
    dma_addr_t dma;
    u32 in_use;
    u32 offset;
};

dma_pool *dma_pool_create(const char *name, device *dev, size_t size, size_t align, size_t boundary);
void dma_pool_destroy(dma_pool *pool);
void *dma_pool_alloc(dma_pool *pool, gfp_t gfp, dma_addr_t *handle);
inline void *dma_pool_zalloc(dma_pool *pool, gfp_t gfp, dma_addr_t *handle)
{
    return dma_pool_alloc(pool, gfp | __GFP_ZERO, handle);
}
void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma);
dma_pool *dmam_pool_create(const char *name, device *dev, size_t size, size_t align, size_t allocation);
void dmam_pool_destroy(dma_pool *pool);
// The device's read-only "pools" attribute.
ssize_t dma_pools_show(device *dev, dev_attribute *attr, char *buf);


// Coherent DMA allocation used by the DMA pools before the DMA mapping
// layer exists.
#pragma once
#include <morvu/types.h>

struct device;
#define DMA_ATTR_NO_WARN (1UL << 8)

void *dma_alloc_attrs(device *dev, size_t size, dma_addr_t *handle, gfp_t gfp, unsigned long attrs);
void dma_free_attrs(device *dev, size_t size, void *vaddr, dma_addr_t handle, unsigned long attrs);

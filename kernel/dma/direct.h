// The direct path's common case, in line in the drivers' calls: a buffer
// the device reaches where it lies. Everything else goes to the out-of-line
// calls of direct.cpp, which test again in full.
#pragma once
#include <morvu/dma-mapping.h>
#include <morvu/swiotlb.h>
#include <morvu/device.h>
#include <morvu/compiler.h>

// The hot mapping paths keep nothing on the stack to guard, and with the
// stack protector on the compiler gives every function a frame: two
// instructions a call for nothing. The fuzz builds' compiler has no such
// switch.
#if defined(__clang__)
#define __dma_unguarded
#else
#define __dma_unguarded __attribute__((optimize("no-stack-protector")))
#endif

// Bus addresses in [low, high] are reachable, read once per call: no bouncing
// forced, no bus limit, a streaming mask; high stays below DMA_ADDR_ERROR so
// that a range ending there or past 4 GB, or an empty one, fails the
// in-line test and takes the full one. low > high sends every buffer there.
struct dma_reach_window {
    dma_addr_t low, high;
};

__always_inline dma_reach_window dma_direct_reach_window(const device *dev)
{
    if (unlikely(dev->bus_dma_limit != 0) || unlikely(!dev->dma_mask))
        return {DMA_ADDR_ERROR, 0};
    u64 mask = *dev->dma_mask;
    // Memory starts at frame 0, so the lowest page's bus address is the offset.
    return {dev->dma_offset, mask < DMA_ADDR_ERROR ? (dma_addr_t)mask : DMA_ADDR_ERROR - 1};
}

__always_inline bool dma_direct_in_window(dma_reach_window w, dma_addr_t bus, size_t size)
{
    return bus >= w.low && bus <= w.high && size - 1 <= w.high - bus;
}

// Where the buffer may stay: no bouncing forced, and within the window.
__always_inline dma_reach_window dma_direct_window(const device *dev)
{
    if (unlikely(swiotlb_mode == SWIOTLB_FORCE))
        return {DMA_ADDR_ERROR, 0};
    return dma_direct_reach_window(dev);
}

// True only when reachable; false sends the caller to the full test.
__always_inline bool dma_direct_reach_fast(const device *dev, dma_addr_t bus, size_t size)
{
    return dma_direct_in_window(dma_direct_reach_window(dev), bus, size);
}

// Past the in-line test: forced bouncing, the full reach test, the refusal.
dma_addr_t dma_direct_page_map_full(device *dev, phys_addr_t phys, size_t size, int dir, unsigned long attrs);
// Unmapping a buffer inside the bounce buffer.
void dma_direct_bounce_unmap(device *dev, phys_addr_t phys, size_t size, int dir, unsigned long attrs);

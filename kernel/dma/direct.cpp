// The direct path: a bus address is the physical address plus the device's
// DMA offset. DMA snoops the caches, so nothing here touches them; a buffer
// the device cannot reach goes through the bounce buffer.
#include <morvu/dma-mapping.h>
#include <morvu/swiotlb.h>
#include <morvu/device.h>
#include <morvu/scatterlist.h>
#include <morvu/mm.h>
#include <morvu/slab.h>
#include <morvu/kernel.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/page_alloc.h>
#include <morvu/string.h>
#include "direct.h"

namespace {

u64 min_not_zero(u64 a, u64 b) { return !a ? b : !b ? a : min(a, b); }

u64 streaming_mask(const device *dev) { return dev->dma_mask ? *dev->dma_mask : 0; }

// Memory starts at frame 0 on these boards.
u64 lowest_bus(const device *dev) { return dev->dma_offset; }

u64 highest_bus(const device *dev) { return ((u64)max_mapnr << PAGE_SHIFT) - 1 + dev->dma_offset; }

// Both ends of an empty range, in 64 bits: rare, so out of line.
__attribute__((__noinline__, __cold__)) bool reachable_empty(const device *dev, dma_addr_t addr)
{
    u64 end = (u64)addr - 1;
    if (min<u64>(addr, end) < lowest_bus(dev))
        return false;
    return end <= min_not_zero(streaming_mask(dev), dev->bus_dma_limit);
}

// The smaller non-zero of the mask and the bus limit; a limit is rare.
__always_inline u64 reach_limit(const device *dev)
{
    u64 mask = streaming_mask(dev);
    u64 bus = dev->bus_dma_limit;
    if (unlikely(bus != 0) && (!mask || bus < mask))
        return bus;
    return mask;
}

// The hot test of every mapping: arithmetic only. With a size the range's
// lower end is its start; only the end needs 64 bits (it may pass 4 GB).
__always_inline bool reachable_sized(const device *dev, dma_addr_t addr, size_t size)
{
    return addr != DMA_ADDR_ERROR && addr >= lowest_bus(dev) && (u64)addr + (size - 1) <= reach_limit(dev);
}

__always_inline bool reachable(const device *dev, dma_addr_t addr, size_t size)
{
    if (unlikely(!size))
        return addr != DMA_ADDR_ERROR && reachable_empty(dev, addr);
    return reachable_sized(dev, addr, size);
}

// Out of line: the warning passes the address by pointer (%pad), which
// would put a stack guard on every mapping.
__attribute__((__noinline__, __cold__))
dma_addr_t page_map_refuse(device *dev, dma_addr_t bus, size_t size, bool *warned)
{
    if (!*warned) {
        *warned = true;
        WARN(1, "%s %s: DMA addr %pad+%zu overflow (mask %llx, bus limit %llx).\n", dev_driver_string(dev),
             dev_name(dev), &bus, size, streaming_mask(dev), dev->bus_dma_limit);
    }
    return DMA_ADDR_ERROR;
}

// Forced bouncing, an empty range, or a buffer the device cannot reach.
__always_inline dma_addr_t map_full(device *dev, phys_addr_t phys, size_t size, int dir, unsigned long attrs,
                                    bool *warned)
{
    if (swiotlb_mode == SWIOTLB_FORCE)
        return swiotlb_bounce_map(dev, phys, size, dir, attrs);
    dma_addr_t bus = phys + dev->dma_offset;
    if (reachable(dev, bus, size))
        return bus;
    if (swiotlb_mode != SWIOTLB_NO_FORCE)
        return swiotlb_bounce_map(dev, phys, size, dir, attrs);
    return page_map_refuse(dev, bus, size, warned);
}

constinit bool page_warned = false;
constinit bool sg_warned = false;
constinit bool resource_warned = false;

__dma_unguarded __attribute__((__noinline__)) dma_addr_t sg_map_full(device *dev, phys_addr_t phys, size_t size,
                                                                      int dir, unsigned long attrs)
{
    return map_full(dev, phys, size, dir, attrs, &sg_warned);
}

__always_inline dma_addr_t page_map(device *dev, phys_addr_t phys, size_t size, int dir, unsigned long attrs)
{
    dma_addr_t bus = phys + dev->dma_offset;
    if (likely(dma_direct_in_window(dma_direct_window(dev), bus, size)))
        return bus;
    return dma_direct_page_map_full(dev, phys, size, dir, attrs);
}

// Unmapping one buffer: only a bounce address has work to do.
__always_inline void page_unmap(device *dev, dma_addr_t addr, size_t size, int dir, unsigned long attrs)
{
    phys_addr_t phys = addr - dev->dma_offset;
    if (likely(!is_swiotlb_buffer(phys)))
        return;
    dma_direct_bounce_unmap(dev, phys, size, dir, attrs);
}

// The next entry, as sg_next gives it, without the call.
__always_inline sg_entry *next_entry(sg_entry *sg)
{
    if (sg_is_last(sg))
        return nullptr;
    sg++;
    return unlikely(sg_is_chain(sg)) ? sg_chain_ptr(sg) : sg;
}

} // namespace

__dma_unguarded dma_addr_t dma_direct_page_map_full(device *dev, phys_addr_t phys, size_t size, int dir,
                                                    unsigned long attrs)
{
    return map_full(dev, phys, size, dir, attrs, &page_warned);
}

__dma_unguarded void dma_direct_bounce_unmap(device *dev, phys_addr_t phys, size_t size, int dir,
                                             unsigned long attrs)
{
    if (!(attrs & DMA_ATTR_NO_CPU_SYNC))
        swiotlb_tbl_sync(dev, phys, size, dir, SWIOTLB_SYNC_CPU);
    swiotlb_tbl_unmap(dev, phys, size, size, dir, attrs | DMA_ATTR_NO_CPU_SYNC);
}

bool dma_addr_reachable(device *dev, dma_addr_t addr, size_t size) { return reachable(dev, addr, size); }

__dma_unguarded dma_addr_t dma_direct_page_map(device *dev, phys_addr_t phys, size_t size, int dir,
                                               unsigned long attrs)
{
    return page_map(dev, phys, size, dir, attrs);
}

__dma_unguarded void dma_direct_page_unmap(device *dev, dma_addr_t addr, size_t size, int dir, unsigned long attrs)
{
    page_unmap(dev, addr, size, dir, attrs);
}

// The device's values are read once for the list; an entry outside the
// window takes the full test.
__dma_unguarded int dma_direct_sg_map(device *dev, sg_entry *sgl, int nents, int dir, unsigned long attrs)
{
    const dma_reach_window w = dma_direct_window(dev);
    const dma_addr_t offset = dev->dma_offset;
    const page *const map = mem_map;
    sg_entry *sg = sgl;
    for (int i = 0; i < nents; i++, sg = next_entry(sg)) {
        phys_addr_t phys = PFN_PHYS((unsigned long)(sg_page(sg) - map)) + sg->offset;
        size_t len = sg->length;
        dma_addr_t bus = phys + offset;
        if (unlikely(!dma_direct_in_window(w, bus, len))) {
            bus = sg_map_full(dev, phys, len, dir, attrs);
            if (bus == DMA_ADDR_ERROR) {
                sg->dma_address = bus;
                dma_direct_sg_unmap(dev, sgl, i, dir, attrs | DMA_ATTR_NO_CPU_SYNC);
                return 0;
            }
        }
        sg->dma_address = bus;
        sg->dma_length = len;
    }
    return nents;
}

// Only entries inside the bounce buffer have work; its bounds do not move.
__dma_unguarded void dma_direct_sg_unmap(device *dev, sg_entry *sgl, int nents, int dir, unsigned long attrs)
{
    const dma_addr_t offset = dev->dma_offset;
    const phys_addr_t start = swiotlb_start, span = swiotlb_end - swiotlb_start;
    sg_entry *sg = sgl;
    for (int i = 0; i < nents; i++, sg = next_entry(sg)) {
        phys_addr_t phys = sg->dma_address - offset;
        if (unlikely(phys - start < span))
            page_unmap(dev, sg->dma_address, sg->dma_length, dir, attrs);
    }
}

dma_addr_t dma_direct_resource_map(device *dev, phys_addr_t phys, size_t size, int, unsigned long)
{
    dma_addr_t bus = phys;
    if (dma_addr_reachable(dev, bus, size))
        return bus;
    if (!resource_warned) {
        resource_warned = true;
        WARN(1, "DMA addr %pad+%zu overflow (mask %llx, bus limit %llx).\n", &bus, size, streaming_mask(dev),
             dev->bus_dma_limit);
    }
    return DMA_ADDR_ERROR;
}

bool dma_direct_mask_ok(device *dev, u64 mask)
{
    if (mask >= 0xffffffffull)
        return true;
    return ((u64)(max_mapnr - 1) << PAGE_SHIFT) + dev->dma_offset <= mask;
}

u64 dma_direct_needed_mask(device *dev)
{
    u64 top = highest_bus(dev);
    int bits = 64 - __builtin_clzll(top | 1);
    return bits >= 64 ? ~0ull : (1ull << bits) - 1;
}

size_t dma_direct_max_size(device *dev)
{
    bool limited = min_not_zero(streaming_mask(dev), dev->bus_dma_limit) < dma_direct_needed_mask(dev);
    if (swiotlb_active() && (limited || swiotlb_mode == SWIOTLB_FORCE))
        return swiotlb_max_map_size(dev);
    return 0xffffffffu;
}

int dma_direct_set_offset(device *dev, phys_addr_t cpu_start, dma_addr_t dma_start, u64 size)
{
    if (dev->dma_range_map) {
        _dev_err(dev, "attempt to add DMA range to existing map\n");
        return -EINVAL;
    }
    u64 offset = (u64)dma_start - cpu_start;
    if (!offset)
        return 0;
    auto *map = static_cast<bus_dma_region *>(kcalloc(2, sizeof(bus_dma_region), GFP_KERNEL));
    if (!map)
        return -ENOMEM;
    map[0] = {cpu_start, dma_start, size, offset};
    dev->dma_range_map = map;
    return 0;
}

page *dma_direct_page_alloc(device *dev, size_t size, dma_addr_t *handle, gfp_t gfp)
{
    WARN_ON_ONCE(size & (PAGE_SIZE - 1));
    u64 limit = min_not_zero(dev->coherent_dma_mask, dev->bus_dma_limit);
    gfp |= limit - dev->dma_offset <= 0xffffff ? __GFP_DMA : __GFP_DMA32;
    unsigned int order = get_order(size);
    page *pg = alloc_pages(gfp, order);
    if (!pg)
        return nullptr;
    u64 bus = (u64)PFN_PHYS(page_to_pfn(pg)) + dev->dma_offset;
    // No zone holds low memory apart, so a block past the limit fails.
    if (bus == DMA_ADDR_ERROR || bus + size - 1 > limit) {
        __free_pages(pg, order);
        return nullptr;
    }
    *handle = (dma_addr_t)bus;
    return pg;
}

void *dma_direct_alloc_coherent(device *dev, size_t size, dma_addr_t *handle, gfp_t gfp, unsigned long attrs)
{
    size = PAGE_ALIGN(size);
    if (attrs & DMA_ATTR_QUIET)
        gfp |= __GFP_NOWARN;
    gfp &= ~__GFP_ZERO;
    page *pg = dma_direct_page_alloc(dev, size, handle, gfp);
    if (!pg)
        return nullptr;
    if (attrs & DMA_ATTR_NO_KMAP)
        return pg; // the page itself is the cookie
    void *vaddr = page_address(pg);
    memset(vaddr, 0, size);
    return vaddr;
}

void dma_direct_free_coherent(device *dev, size_t size, void *cpu_addr, dma_addr_t handle, unsigned long attrs)
{
    page *pg = (attrs & DMA_ATTR_NO_KMAP) ? static_cast<page *>(cpu_addr)
                                          : pfn_to_page((handle - dev->dma_offset) >> PAGE_SHIFT);
    __free_pages(pg, get_order(size));
}

page *dma_direct_alloc_zeroed_pages(device *dev, size_t size, dma_addr_t *handle, gfp_t gfp)
{
    page *pg = dma_direct_page_alloc(dev, size, handle, gfp & ~__GFP_ZERO);
    if (pg)
        memset(page_address(pg), 0, size);
    return pg;
}

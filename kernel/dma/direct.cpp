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

namespace {

u64 min_not_zero(u64 a, u64 b) { return !a ? b : !b ? a : min(a, b); }

u64 streaming_mask(const device *dev) { return dev->dma_mask ? *dev->dma_mask : 0; }

// Memory starts at frame 0 on these boards.
u64 lowest_bus(const device *dev) { return dev->dma_offset; }

u64 highest_bus(const device *dev) { return ((u64)max_mapnr << PAGE_SHIFT) - 1 + dev->dma_offset; }

// The hot test of every mapping: arithmetic only.
__always_inline bool reachable(const device *dev, dma_addr_t addr, size_t size)
{
    if (addr == DMA_ADDR_ERROR)
        return false;
    u64 end = (u64)addr + size - 1;
    if (min<u64>(addr, end) < lowest_bus(dev))
        return false;
    return end <= min_not_zero(streaming_mask(dev), dev->bus_dma_limit);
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

__always_inline dma_addr_t page_map(device *dev, phys_addr_t phys, size_t size, int dir, unsigned long attrs,
                                    bool *warned)
{
    dma_addr_t bus = phys + dev->dma_offset;
    if (swiotlb_mode == SWIOTLB_FORCE)
        return swiotlb_bounce_map(dev, phys, size, dir, attrs);
    if (likely(reachable(dev, bus, size)))
        return bus;
    if (swiotlb_mode != SWIOTLB_NO_FORCE)
        return swiotlb_bounce_map(dev, phys, size, dir, attrs);
    return page_map_refuse(dev, bus, size, warned);
}

constinit bool page_warned = false;
constinit bool sg_warned = false;
constinit bool resource_warned = false;

} // namespace

bool dma_addr_reachable(device *dev, dma_addr_t addr, size_t size) { return reachable(dev, addr, size); }

dma_addr_t dma_direct_page_map(device *dev, phys_addr_t phys, size_t size, int dir, unsigned long attrs)
{
    return page_map(dev, phys, size, dir, attrs, &page_warned);
}

void dma_direct_page_unmap(device *dev, dma_addr_t addr, size_t size, int dir, unsigned long attrs)
{
    phys_addr_t phys = addr - dev->dma_offset;
    if (!is_swiotlb_buffer(phys))
        return;
    if (!(attrs & DMA_ATTR_NO_CPU_SYNC))
        swiotlb_tbl_sync(dev, phys, size, dir, SWIOTLB_SYNC_CPU);
    swiotlb_tbl_unmap(dev, phys, size, size, dir, attrs | DMA_ATTR_NO_CPU_SYNC);
}

int dma_direct_sg_map(device *dev, sg_entry *sgl, int nents, int dir, unsigned long attrs)
{
    sg_entry *sg;
    int i;
    for_each_sg(sgl, sg, nents, i) {
        phys_addr_t phys = PFN_PHYS(page_to_pfn(sg_page(sg))) + sg->offset;
        sg->dma_address = page_map(dev, phys, sg->length, dir, attrs, &sg_warned);
        if (sg->dma_address == DMA_ADDR_ERROR) {
            dma_direct_sg_unmap(dev, sgl, i, dir, attrs | DMA_ATTR_NO_CPU_SYNC);
            return 0;
        }
        sg->dma_length = sg->length;
    }
    return nents;
}

void dma_direct_sg_unmap(device *dev, sg_entry *sgl, int nents, int dir, unsigned long attrs)
{
    sg_entry *sg;
    int i;
    for_each_sg(sgl, sg, nents, i)
        dma_direct_page_unmap(dev, sg->dma_address, sg->dma_length, dir, attrs);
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

// The drivers' DMA interface. Every call checks its direction, the mapping
// calls the streaming mask, then runs the direct path; addresses inside the
// bounce buffer send unmapping and syncs there.
#include <morvu/dma-mapping.h>
#include <morvu/swiotlb.h>
#include <morvu/device.h>
#include <morvu/devres.h>
#include <morvu/scatterlist.h>
#include <morvu/mm.h>
#include <morvu/kernel.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/page_alloc.h>
#include <morvu/irqflags.h>
#include "direct.h"

namespace {

// The three directions are 0, 1 and 2: one unsigned compare, the trap out
// of line.
__always_inline void dir_check(int dir)
{
    // The cast turns a negative direction into a huge value, so -1 becomes 4294967295 and fails
    // the same compare as 3 does.
    if (unlikely((unsigned)dir > DMA_DIR_FROM_DEVICE))
        BUG();
}

// Does nothing for an address outside the bounce buffer. An address inside a mapping also works,
// because each slot records where its own piece of the original buffer lies.
void sync_one(device *dev, dma_addr_t addr, size_t size, int dir, int target)
{
    phys_addr_t phys = addr - dev->dma_offset;
    if (is_swiotlb_buffer(phys))
        swiotlb_tbl_sync(dev, phys, size, dir, target);
}

// Reads the addresses and lengths that dma_direct_sg_map stored, so the list must be mapped
// already. The direction is checked even when nents is 0.
void sync_list(device *dev, sg_entry *sgl, int nents, int dir, int target)
{
    dir_check(dir);
    sg_entry *sg;
    int i;
    for_each_sg(sgl, sg, nents, i)
        sync_one(dev, sg->dma_address, sg->dma_length, dir, target);
}

phys_addr_t page_phys(const page *pg, size_t offset) { return PFN_PHYS(page_to_pfn(pg)) + (phys_addr_t)offset; }

// The caller's arguments unchanged, so its common path moves no register.
__attribute__((__noinline__)) dma_addr_t map_page_full(device *dev, page *pg, size_t offset, size_t size, int dir,
                                                       unsigned long attrs)
{
    return dma_direct_page_map_full(dev, page_phys(pg, offset), size, dir, attrs);
}

// Bus addresses have 32 bits: a 64-bit mask is stored as 0xffffffff, while a 24-bit mask stays
// 0xffffff.
u64 cut_to_bus(u64 mask) { return min<u64>(mask, 0xffffffffull); }

} // namespace

__dma_unguarded dma_addr_t dma_map_page_attrs(device *dev, page *pg, size_t offset, size_t size, int dir,
                                              unsigned long attrs)
{
    dir_check(dir);
    // Without a streaming mask the reach test would have only the bus limit, or zero, to go by, so
    // the mapping is refused before any address is formed.
    if (unlikely(!dev->dma_mask)) {
        WARN_ON_ONCE(true);
        return DMA_ADDR_ERROR;
    }
    dma_addr_t bus = page_phys(pg, offset) + dev->dma_offset;
    // With high at 0xffffff, bus 0xfff000 and size 0x1000 pass, since 0xfff <= 0xfff; one byte
    // more fails. Size 0 wraps to the largest value in size - 1 and also takes the full path.
    if (likely(dma_direct_in_window(dma_direct_window(dev), bus, size)))
        return bus;
    return map_page_full(dev, pg, offset, size, dir, attrs);
}

__dma_unguarded void dma_unmap_page_attrs(device *dev, dma_addr_t addr, size_t size, int dir, unsigned long attrs)
{
    dir_check(dir);
    phys_addr_t phys = addr - dev->dma_offset;
    if (likely(!is_swiotlb_buffer(phys)))
        return;
    // The size must be the one that was mapped, because the number of slots released is worked out
    // from it. Data is copied back first unless attrs holds DMA_ATTR_NO_CPU_SYNC.
    dma_direct_bounce_unmap(dev, phys, size, dir, attrs);
}

__dma_unguarded int dma_map_sg_attrs(device *dev, sg_entry *sg, int nents, int dir, unsigned long attrs)
{
    dir_check(dir);
    if (unlikely(!dev->dma_mask)) {
        WARN_ON_ONCE(true);
        // Zero is the failure value for lists, not DMA_ADDR_ERROR. dma_direct_sg_map returns it
        // too, after undoing the entries it had mapped.
        return 0;
    }
    // A negative count would skip the mapping loop and come back as a non-zero result, which looks
    // like success.
    if (unlikely(nents < 0))
        BUG();
    return dma_direct_sg_map(dev, sg, nents, dir, attrs);
}

__dma_unguarded void dma_unmap_sg_attrs(device *dev, sg_entry *sg, int nents, int dir, unsigned long attrs)
{
    dir_check(dir);
    dma_direct_sg_unmap(dev, sg, nents, dir, attrs);
}

void dma_sync_single_for_cpu(device *dev, dma_addr_t addr, size_t size, int dir)
{
    dir_check(dir);
    sync_one(dev, addr, size, dir, SWIOTLB_SYNC_CPU);
}

void dma_sync_single_for_device(device *dev, dma_addr_t addr, size_t size, int dir)
{
    dir_check(dir);
    sync_one(dev, addr, size, dir, SWIOTLB_SYNC_DEVICE);
}

void dma_sync_sg_for_cpu(device *dev, sg_entry *sgl, int nents, int dir)
{
    sync_list(dev, sgl, nents, dir, SWIOTLB_SYNC_CPU);
}

void dma_sync_sg_for_device(device *dev, sg_entry *sgl, int nents, int dir)
{
    sync_list(dev, sgl, nents, dir, SWIOTLB_SYNC_DEVICE);
}

dma_addr_t dma_map_resource(device *dev, phys_addr_t phys, size_t size, int dir, unsigned long attrs)
{
    dir_check(dir);
    if (WARN_ON_ONCE(!dev->dma_mask))
        return DMA_ADDR_ERROR;
    // Device memory only: RAM goes through the page calls.
    if (WARN_ON_ONCE(PFN_DOWN(phys) < max_mapnr))
        return DMA_ADDR_ERROR;
    // The physical address serves as the bus address with no offset added. A range out of reach
    // gives DMA_ADDR_ERROR and is not bounced.
    return dma_direct_resource_map(dev, phys, size, dir, attrs);
}

// Mapping a resource reserves nothing, so there is nothing to release.
void dma_unmap_resource(device *, dma_addr_t, size_t, int dir, unsigned long) { dir_check(dir); }

bool dma_need_sync(device *dev, dma_addr_t addr) { return is_swiotlb_buffer(addr - dev->dma_offset); }

size_t dma_max_mapping_size(device *dev) { return dma_direct_max_size(dev); }

unsigned long dma_get_merge_boundary(device *) { return 0; }

bool dma_supported(device *dev, u64 mask) { return dma_direct_mask_ok(dev, mask); }

int dma_set_mask(device *dev, u64 mask)
{
    mask = cut_to_bus(mask);
    // On failure the old mask stays in force, as nothing has been stored yet.
    if (!dev->dma_mask || !dma_supported(dev, mask))
        return -EIO;
    arch_dma_set_mask(dev, mask);
    *dev->dma_mask = mask;
    return 0;
}

int dma_set_coherent_mask(device *dev, u64 mask)
{
    mask = cut_to_bus(mask);
    if (!dma_supported(dev, mask))
        return -EIO;
    dev->coherent_dma_mask = mask;
    return 0;
}

// Rounds the highest RAM bus address up to all ones: 128 MB at offset 0x80000000 ends at
// 0x87ffffff, which gives 0xffffffff.
u64 dma_get_required_mask(device *dev) { return dma_direct_needed_mask(dev); }

namespace {

// The direct allocator picks the zone from the coherent mask and bus limit, so callers may not
// choose one: dma_alloc_attrs drops these bits and dma_alloc_pages refuses them.
constexpr gfp_t ZONE_BITS = __GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32;

// Holds what dma_free_attrs needs to free the block when the device's managed resources are
// released.
struct dmam_res {
    size_t size;
    void *vaddr;
    dma_addr_t handle;
    unsigned long attrs;
};

void dmam_release_one(device *dev, void *res)
{
    auto *r = static_cast<dmam_res *>(res);
    dma_free_attrs(dev, r->size, r->vaddr, r->handle, r->attrs);
}

int dmam_match_one(device *, void *res, void *match)
{
    auto *r = static_cast<dmam_res *>(res);
    auto *m = static_cast<dmam_res *>(match);
    // The CPU address alone identifies the block; a different size or handle warns but still
    // matches.
    if (r->vaddr != m->vaddr)
        return 0;
    WARN_ON(r->size != m->size || r->handle != m->handle);
    return 1;
}

} // namespace

void *dma_alloc_attrs(device *dev, size_t size, dma_addr_t *handle, gfp_t gfp, unsigned long attrs)
{
    WARN_ON_ONCE(!dev->coherent_dma_mask);
    void *ret;
    // The device's own area is asked first, and a true result ends the request with whatever ret
    // holds.
    if (dma_coherent_alloc_dev(dev, (ssize_t)size, handle, &ret))
        return ret;
    return dma_direct_alloc_coherent(dev, size, handle, gfp & ~ZONE_BITS, attrs);
}

void dma_free_attrs(device *dev, size_t size, void *vaddr, dma_addr_t handle, unsigned long attrs)
{
    if (dma_coherent_release_dev(dev, (int)get_order(size), vaddr))
        return;
    // Freeing may reach the page allocator's sleeping paths.
    WARN_ON(irqs_disabled());
    // A null address is accepted, but only after the interrupt check, so it still warns with
    // interrupts off.
    if (!vaddr)
        return;
    dma_direct_free_coherent(dev, size, vaddr, handle, attrs);
}

void *dmam_alloc_attrs(device *dev, size_t size, dma_addr_t *handle, gfp_t gfp, unsigned long attrs)
{
    // The record is allocated before the DMA memory, so once that memory exists no later step can
    // fail and leak it.
    auto *r = static_cast<dmam_res *>(devres_alloc_node(dmam_release_one, sizeof(dmam_res), gfp, -1));
    if (!r)
        return nullptr;
    void *vaddr = dma_alloc_attrs(dev, size, handle, gfp, attrs);
    if (!vaddr) {
        devres_free(r);
        return nullptr;
    }
    *r = {size, vaddr, *handle, attrs};
    devres_add(dev, r);
    return vaddr;
}

void dmam_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t handle)
{
    // Matching ignores attrs, but the free below passes 0, so the block must not come from a
    // DMA_ATTR_NO_KMAP allocation, whose cookie is a page pointer.
    dmam_res match = {size, vaddr, handle, 0};
    dma_free_attrs(dev, size, vaddr, handle, 0);
    WARN_ON(devres_destroy(dev, dmam_release_one, dmam_match_one, &match));
}

page *dma_alloc_pages(device *dev, size_t size, dma_addr_t *handle, int, gfp_t gfp)
{
    if (WARN_ON_ONCE(!dev->coherent_dma_mask))
        return nullptr;
    if (WARN_ON_ONCE(gfp & ZONE_BITS))
        return nullptr;
    // The size is rounded up here and again in dma_free_pages, so both reach the same page order.
    return dma_direct_alloc_zeroed_pages(dev, PAGE_ALIGN(size), handle, gfp);
}

void dma_free_pages(device *, size_t size, page *pg, dma_addr_t, int) { __free_pages(pg, get_order(PAGE_ALIGN(size))); }

void *dma_alloc_noncoherent(device *dev, size_t size, dma_addr_t *handle, int dir, gfp_t gfp)
{
    page *pg = dma_alloc_pages(dev, size, handle, dir, gfp);
    return pg ? page_address(pg) : nullptr;
}

void dma_free_noncoherent(device *dev, size_t size, void *vaddr, dma_addr_t handle, int dir)
{
    // Finds the page from the CPU address, so vaddr must be the start of the block that
    // dma_alloc_noncoherent returned.
    dma_free_pages(dev, size, virt_to_page(vaddr), handle, dir);
}

int dma_get_sgtable_attrs(device *dev, sg_table *sgt, void *, dma_addr_t handle, size_t size, unsigned long)
{
    // One entry is enough because a direct allocation is physically contiguous. Its first page is
    // found from the handle, and the CPU address is ignored.
    int err = sg_alloc_table(sgt, 1, GFP_KERNEL);
    if (err)
        return err;
    sg_set_page(sgt->first_array, pfn_to_page((handle - dev->dma_offset) >> PAGE_SHIFT), (unsigned)PAGE_ALIGN(size),
                0);
    return 0;
}

bool dma_can_mmap(device *) { return true; }

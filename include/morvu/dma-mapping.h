// Handing memory to devices: streaming mappings, ownership syncs and masks.
// DMA is cache-coherent here, so mapping is arithmetic on the device's DMA
// offset, bouncing only what the device cannot reach.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/gfp.h>
#include <morvu/spinlock.h>

struct device;
struct page;
struct sg_entry;

#define DMA_DIR_BIDIRECTIONAL 0
#define DMA_DIR_TO_DEVICE 1
#define DMA_DIR_FROM_DEVICE 2
#define DMA_DIR_NONE 3

// Bus addresses are 32-bit; all ones is never handed out.
#define DMA_ADDR_ERROR ((dma_addr_t)0xffffffffu)

#define DMA_ATTR_NO_KMAP 0x10UL
#define DMA_ATTR_NO_CPU_SYNC 0x20UL
#define DMA_ATTR_QUIET 0x100UL

struct device_dma_parameters {
    unsigned int max_segment_size;
    unsigned long segment_boundary_mask;
    unsigned int min_align_mask;
};

// One translated range, set by dma_direct_set_offset; a zeroed entry ends
// the map.
struct bus_dma_region {
    phys_addr_t cpu_start;
    dma_addr_t dma_start;
    u64 size;
    u64 offset;
};

inline bool dma_mapping_error(device *, dma_addr_t addr) { return addr == DMA_ADDR_ERROR; }

dma_addr_t dma_map_page_attrs(device *dev, page *pg, size_t offset, size_t size, int dir, unsigned long attrs);
void dma_unmap_page_attrs(device *dev, dma_addr_t addr, size_t size, int dir, unsigned long attrs);
int dma_map_sg_attrs(device *dev, sg_entry *sg, int nents, int dir, unsigned long attrs);
void dma_unmap_sg_attrs(device *dev, sg_entry *sg, int nents, int dir, unsigned long attrs);
void dma_sync_single_for_cpu(device *dev, dma_addr_t addr, size_t size, int dir);
void dma_sync_single_for_device(device *dev, dma_addr_t addr, size_t size, int dir);
void dma_sync_sg_for_cpu(device *dev, sg_entry *sg, int nents, int dir);
void dma_sync_sg_for_device(device *dev, sg_entry *sg, int nents, int dir);
dma_addr_t dma_map_resource(device *dev, phys_addr_t phys, size_t size, int dir, unsigned long attrs);
void dma_unmap_resource(device *dev, dma_addr_t addr, size_t size, int dir, unsigned long attrs);
bool dma_need_sync(device *dev, dma_addr_t addr);
size_t dma_max_mapping_size(device *dev);
unsigned long dma_get_merge_boundary(device *dev);

bool dma_supported(device *dev, u64 mask);
[[nodiscard]] int dma_set_mask(device *dev, u64 mask);
[[nodiscard]] int dma_set_coherent_mask(device *dev, u64 mask);
u64 dma_get_required_mask(device *dev);
[[nodiscard]] int dma_direct_set_offset(device *dev, phys_addr_t cpu_start, dma_addr_t dma_start, u64 size);

// Platform hook told of every accepted streaming mask.
void arch_dma_set_mask(device *dev, u64 mask);

// The direct path, shared with the bounce buffer.
bool dma_addr_reachable(device *dev, dma_addr_t addr, size_t size);
dma_addr_t dma_direct_page_map(device *dev, phys_addr_t phys, size_t size, int dir, unsigned long attrs);
void dma_direct_page_unmap(device *dev, dma_addr_t addr, size_t size, int dir, unsigned long attrs);
int dma_direct_sg_map(device *dev, sg_entry *sgl, int nents, int dir, unsigned long attrs);
void dma_direct_sg_unmap(device *dev, sg_entry *sgl, int nents, int dir, unsigned long attrs);
dma_addr_t dma_direct_resource_map(device *dev, phys_addr_t phys, size_t size, int dir, unsigned long attrs);
bool dma_direct_mask_ok(device *dev, u64 mask);
u64 dma_direct_needed_mask(device *dev);
size_t dma_direct_max_size(device *dev);

// Coherent memory: the device's coherent area answers first, else pages
// of the page allocator within the coherent mask. May sleep unless the
// flags forbid it.
struct sg_table;
void *dma_alloc_attrs(device *dev, size_t size, dma_addr_t *handle, gfp_t gfp, unsigned long attrs);
void dma_free_attrs(device *dev, size_t size, void *vaddr, dma_addr_t handle, unsigned long attrs);
void *dmam_alloc_attrs(device *dev, size_t size, dma_addr_t *handle, gfp_t gfp, unsigned long attrs);
void dmam_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t handle);
page *dma_alloc_pages(device *dev, size_t size, dma_addr_t *handle, int dir, gfp_t gfp);
void dma_free_pages(device *dev, size_t size, page *pg, dma_addr_t handle, int dir);
void *dma_alloc_noncoherent(device *dev, size_t size, dma_addr_t *handle, int dir, gfp_t gfp);
void dma_free_noncoherent(device *dev, size_t size, void *vaddr, dma_addr_t handle, int dir);
[[nodiscard]] int dma_get_sgtable_attrs(device *dev, sg_table *sgt, void *cpu_addr, dma_addr_t handle, size_t size,
                                        unsigned long attrs);
bool dma_can_mmap(device *dev);

inline void *dma_alloc_coherent(device *dev, size_t size, dma_addr_t *handle, gfp_t gfp)
{
    return dma_alloc_attrs(dev, size, handle, gfp, 0);
}
inline void dma_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t handle)
{
    dma_free_attrs(dev, size, vaddr, handle, 0);
}

page *dma_direct_page_alloc(device *dev, size_t size, dma_addr_t *handle, gfp_t gfp);
void *dma_direct_alloc_coherent(device *dev, size_t size, dma_addr_t *handle, gfp_t gfp, unsigned long attrs);
void dma_direct_free_coherent(device *dev, size_t size, void *cpu_addr, dma_addr_t handle, unsigned long attrs);
page *dma_direct_alloc_zeroed_pages(device *dev, size_t size, dma_addr_t *handle, gfp_t gfp);

// A device's coherent area (one per "shared-dma-pool" region): blocks of
// naturally aligned page runs handed out from a bitmap, interrupts masked.
struct dma_coherent_area {
    void *virt_base;
    dma_addr_t device_base;
    unsigned long pfn_base;
    int size; // pages
    unsigned long *bitmap;
    spinlock_t lock;
    u8 use_dev_dma_pfn_offset;
};

// True when the device's area handled the request (*ret may be null: a
// full area does not fall back to the page allocator).
bool dma_coherent_alloc_dev(device *dev, ssize_t size, dma_addr_t *handle, void **ret);
bool dma_coherent_release_dev(device *dev, int order, void *vaddr);
int dma_coherent_default_init();

// User mappings of a coherent buffer (its kernel and bus addresses).
struct vm_area_struct;
int dma_mmap_attrs(device *dev, vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
                   unsigned long attrs);
// An area over [phys, phys + size) through a write-combining mapping, or an
// error pointer: -EINVAL for no pages or no mapping, -ENOMEM.
dma_coherent_area *dma_coherent_mem_init(phys_addr_t phys, dma_addr_t device_addr, size_t size);
// The "shared-dma-pool" reserved-memory hooks: set-up during the early scan,
// then the area is made when the first device names the region.
struct reserved_mem_region;
int dma_coherent_rmem_setup(reserved_mem_region *rmem);
int dma_coherent_rmem_attach(reserved_mem_region *rmem, device *dev);
void dma_coherent_rmem_detach(reserved_mem_region *rmem, device *dev);

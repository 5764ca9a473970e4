// Handing memory to devices: streaming mappings, ownership syncs and masks.
// DMA is cache-coherent here, so mapping is arithmetic on the device's DMA
// offset, bouncing only what the device cannot reach.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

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

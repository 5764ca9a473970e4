// The bounce buffer: one contiguous block of low memory in 2048-byte slots,
// for streaming mappings that a device cannot reach where they are.
#pragma once
#include <morvu/types.h>

struct device;

#define IO_TLB_SHIFT 11
#define IO_TLB_SIZE (1u << IO_TLB_SHIFT)
#define IO_TLB_SEGSIZE 128u
#define IO_TLB_DEFAULT_SLABS 32768ul
#define IO_TLB_INVALID_ADDR ((phys_addr_t)0xffffffffu)

#define SWIOTLB_NORMAL 0
#define SWIOTLB_FORCE 1
#define SWIOTLB_NO_FORCE 2

#define SWIOTLB_SYNC_CPU 0
#define SWIOTLB_SYNC_DEVICE 1

extern phys_addr_t swiotlb_start;
extern phys_addr_t swiotlb_end; // one past the last byte; 0 without buffer
extern unsigned long io_tlb_nslabs;
extern unsigned long io_tlb_used;
extern unsigned int swiotlb_next;
extern u32 *swiotlb_free_runs;
extern phys_addr_t *swiotlb_orig;
extern bool swiotlb_no_memory;
extern u32 swiotlb_max_seg;
extern int swiotlb_mode;
extern int swiotlb_platform_enable;

void swiotlb_setup(int verbose);
int swiotlb_init_with_tbl(void *tlb, unsigned long nslabs, int verbose);
int swiotlb_boot_check();
int swiotlb_debugfs_init();
void swiotlb_release();
void swiotlb_report();
int swiotlb_early_option(char *value);

phys_addr_t swiotlb_tbl_map_single(device *dev, phys_addr_t orig, size_t mapping_size, size_t alloc_size,
                                   int dir, unsigned long attrs);
void swiotlb_tbl_unmap(device *dev, phys_addr_t tlb_addr, size_t mapping_size, size_t alloc_size, int dir,
                       unsigned long attrs);
void swiotlb_tbl_sync(device *dev, phys_addr_t tlb_addr, size_t size, int dir, int target);
dma_addr_t swiotlb_bounce_map(device *dev, phys_addr_t phys, size_t size, int dir, unsigned long attrs);
size_t swiotlb_max_map_size(device *dev);
unsigned long swiotlb_nr_tbl();
unsigned int swiotlb_max_segment();

inline bool swiotlb_active() { return swiotlb_end != 0; }
inline bool is_swiotlb_buffer(phys_addr_t paddr) { return paddr >= swiotlb_start && paddr < swiotlb_end; }

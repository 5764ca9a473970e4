// The early memory map as the start-up code uses it; the early memory
// blocks' own header replaces this file.
#pragma once
#include <morvu/types.h>

#define MEMBLOCK_ALLOC_ACCESSIBLE 0
#define NUMA_NO_NODE (-1)

int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr, int nid);
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                                 int nid);
phys_addr_t memblock_memory_total();
phys_addr_t memblock_dram_start();
phys_addr_t memblock_dram_end();
void memblock_set_alloc_limit(phys_addr_t limit);
void memblock_set_bottom_up(bool enable);
void memblock_apply_mem_limit(phys_addr_t limit);
// One step over the memory regions in whole frames; *pos is ~0 at the end.
void memblock_next_pfn_range(u64 *pos, int nid, unsigned long *out_start, unsigned long *out_end, int *out_nid);
unsigned long memblock_release_to_buddy();
void memblock_standin_reset();

// Short-lived mappings at start-up, before the vmalloc space exists.
#pragma once
#include <morvu/types.h>

// Offers temporary mappings in 16 slots of 64 pages. The product, 1024, is also the number of
// fixmap indexes from FIX_BTMAP_END to FIX_BTMAP_BEGIN, so these must change together.
constexpr unsigned FIX_BTMAPS_SLOTS = 16;
constexpr unsigned NR_FIX_BTMAPS = 64;

extern int early_ioremap_debug;

void early_ioremap_slots_init();
void *early_ioremap(phys_addr_t phys, unsigned long size);
void *early_map_memory(phys_addr_t phys, unsigned long size);
void early_iounmap(void *addr, unsigned long size);
void early_unmap_memory(void *addr, unsigned long size);
void early_copy_from_phys(void *dest, phys_addr_t src, unsigned long size);
int early_ioremap_leak_check();

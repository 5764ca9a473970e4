// The early memory map: the machine's memory and the ranges in use, before
// the page allocator exists. Used only on the boot thread; no locks.
#pragma once
#include <morvu/types.h>

#define PHYS_ADDR_MAX ((phys_addr_t)~0u)

#define MEMBLOCK_NONE 0x0u
#define MEMBLOCK_HOTPLUG 0x1u
#define MEMBLOCK_MIRROR 0x2u
#define MEMBLOCK_NOMAP 0x4u

#define NUMA_NO_NODE (-1)
#define MAX_NUMNODES 1

// max_addr / end values meaning "up to current_limit".
#define MEMBLOCK_ALLOC_ACCESSIBLE 0
#define MEMBLOCK_ALLOC_ANYWHERE 1

#define INIT_MEMBLOCK_REGIONS 128

struct memblock_region {
    phys_addr_t base;
    phys_addr_t size;
    u32 flags;
};
static_assert(sizeof(memblock_region) == 12);

struct memblock_list {
    u32 count;
    u32 capacity;
    phys_addr_t total_size;
    memblock_region *regions;
    const char *name;
};

struct memblock_map {
    bool bottom_up;
    phys_addr_t current_limit;
    memblock_list memory;
    memblock_list reserved;
};

extern memblock_map memblock;
// The lists' first arrays, replaced when a list grows.
extern memblock_region memory_init_regions[INIT_MEMBLOCK_REGIONS];
extern memblock_region reserved_init_regions[INIT_MEMBLOCK_REGIONS];
extern bool memblock_can_resize;
extern bool memblock_debug;
// Kernel virtual address of physical 0 (the host build points it at a test
// arena so that early allocations are real memory there).
extern uintptr_t memblock_virt_base;

int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
int memblock_flag_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_flag_nomap(phys_addr_t base, phys_addr_t size);
// After the hand-over: gives the whole pages of the range to the page
// allocator.
void __memblock_free_late(phys_addr_t base, phys_addr_t size);

void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                             phys_addr_t max_addr, int nid);
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                 phys_addr_t max_addr, int nid);
void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                   phys_addr_t max_addr, int nid);
phys_addr_t memblock_phys_alloc_bounded(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                        phys_addr_t end);
phys_addr_t memblock_phys_alloc_node(phys_addr_t size, phys_addr_t align, int nid);
phys_addr_t memblock_find_free_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                     phys_addr_t align);

// Zeroed memory below current_limit on any node; null on failure.
inline void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
    return memblock_alloc_try_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}

// Walks over list a minus list b (b may be null). Forward walks start at 0,
// backward walks at all ones; all ones again marks the end.
void memblock_next_range(u64 *idx, int nid, u32 flags, memblock_list *a, memblock_list *b,
                         phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid);
void memblock_prev_range(u64 *idx, int nid, u32 flags, memblock_list *a, memblock_list *b,
                         phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid);
// Memory regions in whole page frames; *idx starts at -1, ends at -1.
void memblock_next_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
                             unsigned long *out_end_pfn, int *out_nid);

phys_addr_t memblock_memory_total();
phys_addr_t memblock_dram_start();
phys_addr_t memblock_dram_end();
int memblock_addr_is_memory(phys_addr_t addr);
bool memblock_range_overlaps_reserved(phys_addr_t base, phys_addr_t size);
void memblock_set_alloc_limit(phys_addr_t limit);
void memblock_apply_mem_limit(phys_addr_t limit);
void memblock_cap_range(phys_addr_t base, phys_addr_t size);
void memblock_cap_to_limit(phys_addr_t limit);
int memblock_assign_node(phys_addr_t base, phys_addr_t size, memblock_list *list, int nid);
void memblock_resize_enable();
void memblock_dump_config();
// Boot option "memblock".
int early_memblock(char *p);

#define for_each_free_mem_range(i, nid, flags, p_start, p_end)                          \
    for (u64 i = 0; memblock_next_range(&i, nid, flags, &memblock.memory,              \
                                        &memblock.reserved, p_start, p_end, nullptr), \
                    i != ~0ULL;)
#define for_each_free_mem_range_reverse(i, nid, flags, p_start, p_end)                   \
    for (u64 i = ~0ULL; memblock_prev_range(&i, nid, flags, &memblock.memory,           \
                                            &memblock.reserved, p_start, p_end, nullptr), \
                        i != ~0ULL;)

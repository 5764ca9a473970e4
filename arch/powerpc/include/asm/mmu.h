// Low-memory CAM blocks, MMU start and address-space contexts.
#pragma once
#include <morvu/types.h>

struct cam_entry {
    u32 mas0, mas1, mas2, mas3, mas7;
};

struct cam_block {
    unsigned long start;
    unsigned long last;
    phys_addr_t phys;
};

constexpr unsigned NUM_CAM_ENTRIES = 64;
constexpr unsigned long KERNELBASE_VA = 0xc0000000;
// The most low memory the kernel maps: RAM above it is dropped.
constexpr phys_addr_t LOWMEM_MAX_ALLOWED = 0x30000000;

extern cam_entry cam_entries[NUM_CAM_ENTRIES];
extern cam_block cam_blocks[NUM_CAM_ENTRIES];
extern unsigned cam_count;
extern u64 memstart_addr;
extern phys_addr_t lowmem_size, lowmem_end, lowmem_max_size;
extern unsigned long ppc_total_memory;
extern unsigned long next_tlbcam_idx;

void ppc_initial_memory_limit(u64 base, u64 size);
phys_addr_t cam_block_virt_to_phys(unsigned long va);
unsigned long cam_block_phys_to_virt(phys_addr_t pa);
unsigned long cam_mapped_size(phys_addr_t base, phys_addr_t top);
unsigned long cam_entry_size(unsigned long ram, unsigned long virt, phys_addr_t phys);
unsigned long cam_map_lowmem(phys_addr_t phys, unsigned long ram, unsigned max_entries);
// What cam_map_lowmem would map, without touching the TLB.
unsigned long cam_lowmem_reach(phys_addr_t phys, unsigned long ram, unsigned max_entries);
void cam_entries_load(unsigned first, unsigned count, unsigned temp_index);
void cam_entry_load(unsigned index);
void cam_lowmem_adjust();

// The translation id of an address space.
struct mm_hw_context {
    int ctx_id;
    u32 active_count;
};

// Fixed mappings at the top of the address space.
#pragma once
#include <morvu/types.h>

constexpr unsigned __end_of_fixed_addresses = 0x420;
constexpr unsigned FIX_BTMAP_END = 0x41f - 16 * 64 + 1;
constexpr unsigned FIX_BTMAP_BEGIN = 0x41f;

constexpr unsigned long fix_to_virt(unsigned idx) { return 0xfffff000UL - idx * 4096UL; }

void fixmap_set_page(unsigned idx, phys_addr_t phys, u32 prot);

// Swap and migration entries: a 32-bit word with the slot offset in bits
// 0-25 and the type in bits 26-31; types 30 and 31 are migration entries
// naming a page frame. In a non-present page-table entry the type sits in
// bits 3-7 and the offset in bits 8-31.
#pragma once
#include <morvu/types.h>

struct swap_entry {
    u32 val;
};

constexpr unsigned int SWAP_TYPE_SHIFT = 26;
constexpr u32 SWAP_OFFSET_MASK = (1u << SWAP_TYPE_SHIFT) - 1;
constexpr unsigned int SWAP_TYPES_MAX = 30;
constexpr unsigned int SWP_MIGRATION_READ = 30;
constexpr unsigned int SWP_MIGRATION_WRITE = 31;

constexpr swap_entry swp_entry(unsigned int type, u32 offset)
{
    return {(type << SWAP_TYPE_SHIFT) | (offset & SWAP_OFFSET_MASK)};
}
constexpr unsigned int swp_type(swap_entry e) { return e.val >> SWAP_TYPE_SHIFT; }
constexpr u32 swp_offset(swap_entry e) { return e.val & SWAP_OFFSET_MASK; }
// Migration entries and any other type past the areas are no swap entries.
constexpr bool non_swap_entry(swap_entry e) { return swp_type(e) >= SWAP_TYPES_MAX; }

constexpr bool is_migration_entry(swap_entry e)
{
    return swp_type(e) == SWP_MIGRATION_READ || swp_type(e) == SWP_MIGRATION_WRITE;
}
constexpr bool is_writable_migration_entry(swap_entry e) { return swp_type(e) == SWP_MIGRATION_WRITE; }
constexpr swap_entry make_migration_entry(u32 pfn, bool write)
{
    return swp_entry(write ? SWP_MIGRATION_WRITE : SWP_MIGRATION_READ, pfn);
}
constexpr u32 migration_entry_to_pfn(swap_entry e) { return swp_offset(e); }

// Page-table form.
constexpr u32 PTE_PRESENT_BIT = 0x1;
constexpr bool pte_none_val(u32 pte) { return pte == 0; }
constexpr bool is_swap_pte(u32 pte) { return pte != 0 && !(pte & PTE_PRESENT_BIT); }
constexpr u32 swp_entry_to_pte(swap_entry e) { return ((swp_offset(e) << 5) | swp_type(e)) << 3; }
constexpr swap_entry pte_to_swp_entry(u32 pte) { return swp_entry((pte >> 3) & 0x1f, pte >> 8); }

// The largest area the page-table form can name: 24 offset bits.
constexpr unsigned long swap_area_max_pages() { return 0x1000000ul; }

// Page-cache form: a value entry.
constexpr unsigned long swp_to_cache_value(swap_entry e) { return ((unsigned long)e.val << 1) | 1; }
constexpr swap_entry cache_value_to_swp(unsigned long v) { return {(u32)(v >> 1)}; }

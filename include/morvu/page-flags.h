// Page state bits and the page-type word of the page descriptor.
#pragma once
#include <morvu/types.h>

enum page_flag_bits : unsigned int {
    PG_locked = 0,
    PG_referenced = 1,
    PG_uptodate = 2,
    PG_dirty = 3,
    PG_lru = 4,
    PG_active = 5,
    PG_workingset = 6,
    PG_waiters = 7,
    PG_error = 8,
    PG_slab = 9,
    PG_owner_priv_1 = 10,
    PG_arch_1 = 11, // i-cache clean
    PG_reserved = 12,
    PG_private = 13,
    PG_private_2 = 14,
    PG_writeback = 15,
    PG_head = 16,
    PG_mappedtodisk = 17,
    PG_reclaim = 18,
    PG_swapbacked = 19,
    PG_unevictable = 20,
    PG_mlocked = 21,
    NR_PAGEFLAGS = 22,
};

#define PAGE_STATE_MASK ((1u << NR_PAGEFLAGS) - 1)
#define PAGE_FLAGS_CHECK_AT_FREE 0x30f231u
#define PAGE_FLAGS_CHECK_AT_PREP PAGE_STATE_MASK
#define PAGE_ZONE_SHIFT 31

static_assert(PAGE_FLAGS_CHECK_AT_FREE ==
              ((1u << PG_locked) | (1u << PG_lru) | (1u << PG_active) | (1u << PG_slab) |
               (1u << PG_reserved) | (1u << PG_private) | (1u << PG_private_2) |
               (1u << PG_writeback) | (1u << PG_unevictable) | (1u << PG_mlocked)));

// The mapcount word doubles as a page type: base 0xf0000000 with one type
// bit cleared.
#define PAGE_TYPE_BASE 0xf0000000u
#define PG_buddy 0x00000080u
#define PG_kmemcg 0x00000200u

// Mapping low bits.
#define PAGE_MAPPING_ANON 0x1ul
#define PAGE_MAPPING_MOVABLE 0x2ul
#define PAGE_MAPPING_FLAGS 0x3ul
#define TAIL_MAPPING 0x400ul

// Swap extents handed to a swap area by swap-file activation on the host.
#pragma once
#include <morvu/types.h>

struct swap_extent_record {
    u32 start_slot, nr_slots;
    u64 start_block;
};
extern swap_extent_record seam_swap_extents[16];
extern unsigned seam_swap_extent_count;

// Host reclaim has no swap areas: an anonymous page never gets a slot, so
// no page reaches the swap cache and nothing leaves it.
#include "host_names.h"
#include <morvu/swapfile.h>
#include <morvu/bug.h>
#include <morvu/printk.h>
#include "seam_swap.h"

int page_move_to_swap(page *) { return 0; }
void swap_cache_remove_page(page *, swap_entry, void *) { BUG(); }
void swap_slot_release_cache_ref(page *, swap_entry) { BUG(); }
bool swap_cache_try_drop(page *) { BUG(); }
bool vm_swap_full() { return false; }
// Shared memory never gets a slot either (no area), so nothing it holds is
// a swap value.
swap_entry swap_slot_get(page *) { return {0}; }
int swap_cache_add(page *, swap_entry, gfp_t, void **) { BUG(); }
void swap_entry_mark_shmem(swap_entry) { BUG(); }
int swap_page_write(page *, writeback_control *) { BUG(); }
page *swap_cluster_readahead(swap_entry, gfp_t, vm_fault *) { BUG(); }
void swap_cache_delete(page *) { BUG(); }
// The memory report's swap lines, for no areas.
void swap_cache_info_show()
{
    printk("0 pages in swap cache\n");
    printk("Swap cache stats: add 0, delete 0, find 0/0\n");
    printk("Free swap  = 0kB\n");
    printk("Total swap = 0kB\n");
}

// Swap files are activated on the host over fake extent tables: the
// extents handed to the area are recorded for the tests to check.
swap_extent_record seam_swap_extents[16];
unsigned seam_swap_extent_count;

int add_swap_extent(swap_info *, u32 start_slot, u32 nr_slots, u64 start_block)
{
    if (seam_swap_extent_count) {
        swap_extent_record &last = seam_swap_extents[seam_swap_extent_count - 1];
        if (last.start_block + last.nr_slots == start_block) {
            last.nr_slots += nr_slots;
            return 0;
        }
    }
    BUG_ON(seam_swap_extent_count >= 16);
    seam_swap_extents[seam_swap_extent_count++] = {start_slot, nr_slots, start_block};
    return 1;
}

// Stand-ins for the swap services the page-table code calls until swap
// areas exist: no swap entry names an area.
#include "memory_internal.h"
#include <morvu/errno.h>

int swap_duplicate(swap_entry) { return -EINVAL; }
int swap_count_continuation_add(swap_entry, gfp_t) { return -EINVAL; }
bool swap_entry_free_and_cache(swap_entry) { return false; }
void swap_entry_free(swap_entry) {}
void swap_mmlist_join(mm_struct *, mm_struct *) {}
page *swap_cache_lookup(swap_entry, vm_area_struct *, unsigned long) { return nullptr; }
page *swapin_readahead(swap_entry, gfp_t, vm_fault *) { return nullptr; }
page *swap_cache_read_async(swap_entry, gfp_t, vm_area_struct *, unsigned long) { return nullptr; }
bool swap_cache_try_drop(page *) { return false; }
int page_move_to_swap(page *) { return 0; }

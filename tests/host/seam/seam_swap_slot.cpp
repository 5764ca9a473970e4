// Host reclaim has no swap areas: an anonymous page never gets a slot, so
// no page reaches the swap cache and nothing leaves it.
#include "host_names.h"
#include <morvu/swapfile.h>
#include <morvu/bug.h>
#include <morvu/printk.h>

int page_move_to_swap(page *) { return 0; }
void swap_cache_remove_page(page *, swap_entry, void *) { BUG(); }
void swap_slot_release_cache_ref(page *, swap_entry) { BUG(); }
bool swap_cache_try_drop(page *) { BUG(); }
bool vm_swap_full() { return false; }
// The memory report's swap lines, for no areas.
void swap_cache_info_show()
{
    printk("0 pages in swap cache\n");
    printk("Swap cache stats: add 0, delete 0, find 0/0\n");
    printk("Free swap  = 0kB\n");
    printk("Total swap = 0kB\n");
}

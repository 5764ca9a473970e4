// Stand-in for the LRU entry of a region's new page until the LRU code
// places pages of locked regions on the unevictable list itself.
#include "memory_internal.h"
#include <morvu/swap.h>

void lru_add_new_page_for_vma(page *pg, vm_area_struct *) { lru_cache_add(pg); }

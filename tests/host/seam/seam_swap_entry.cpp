// Freeing and looking up swap entries, with no swap area: no entry names
// one. An object of its own, so that programs keeping their own versions
// of these link beside the other swap seams.
#include "host_names.h"
#include <morvu/swapfile.h>
#include <morvu/bug.h>

page *swap_cache_lookup(swap_entry, vm_area_struct *, unsigned long) { BUG(); }
void swap_entry_free(swap_entry) { BUG(); }
bool swap_entry_free_and_cache(swap_entry) { BUG(); }

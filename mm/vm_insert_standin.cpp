// User-mapping services until the virtual-memory core exists: there are no
// user page tables yet, so no page can be inserted into a user mapping.
#include "vmalloc_internal.h"
#include <morvu/errno.h>

int vm_insert_page(vm_area_struct *, unsigned long, page *) { return -ENOSYS; }
void vma_mark_fixed_nodump(vm_area_struct *) {}

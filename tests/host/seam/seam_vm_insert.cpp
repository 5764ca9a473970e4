// Host seam: no user page tables on the host, so no page goes into a user
// mapping; the vmalloc checks before the insertion still run for real.
#include <morvu/mm_types.h>
#include <morvu/errno.h>

struct page;
int vm_insert_page(vm_area_struct *, unsigned long, page *) { return -ENOSYS; }
void vma_mark_fixed_nodump(vm_area_struct *) {}

// The reverse-map walks for the unit tests, whose page cache maps no page
// into an address space: cleaning, reference tests and unmapping find no
// entry. (fuzz_vma_ops links the
// real walks, and this member is then never pulled in.)
#include <morvu/pagemap.h>
#include <morvu/rmap.h>

int page_mkclean(page *) { return 0; }
int page_count_references(page *, bool, mem_cgroup *, unsigned long *vm_flags)
{
    *vm_flags = 0;
    return 0;
}
bool page_unmap_all_ptes(page *, unsigned) { return true; }

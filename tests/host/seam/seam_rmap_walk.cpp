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

// Migration restores entries through the walks: with nothing mapped there
// is nothing to restore.
#include <morvu/mm_pgtable.h>
#include <morvu/mmap.h>

void rmap_walk_file(page *, rmap_walk_control *, bool) {}
void rmap_walk_anon(page *, rmap_walk_control *, bool) {}
anon_vma *page_get_anon_vma(page *) { return nullptr; }
bool page_vma_walk_next(page_vma_walk *) { return false; }
void ppc_pte_sync_icache(mm_struct *, unsigned long, pte_t *ptep, pte_t val) { *ptep = val; }
void mlock_vma_page(page *) {}

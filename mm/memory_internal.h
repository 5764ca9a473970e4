// What the page-table, fault and pinning code of mm/ share among
// themselves.
#pragma once
#include <morvu/mm_types.h>
#include <morvu/mm.h>
#include <morvu/gfp.h>
#include <morvu/page_alloc.h>
#include <morvu/swapops.h>
#include <morvu/swapfile.h>
#include <morvu/bitops.h>
#include <asm/pgtable.h>

inline bool page_is_anon(const page *pg)
{
    return (reinterpret_cast<unsigned long>(compound_head(const_cast<page *>(pg))->mapping) & PAGE_MAPPING_ANON) != 0;
}
// The resident-set counter a page counts in.
inline int mm_counter_of(const page *pg)
{
    if (page_is_anon(pg))
        return MM_ANONPAGES;
    return PageFlag(pg, PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES;
}
inline void page_dup_rmap(page *pg) { atomic_inc(&pg->_mapcount); }

inline page *alloc_page_vma(gfp_t gfp, vm_area_struct *, unsigned long) { return alloc_pages(gfp, 0); }

// The processor's user-page helpers.
void clear_user_page(void *addr, unsigned long vaddr, page *pg);
void ppc_copy_user_page(void *to, void *from, unsigned long vaddr, page *pg);
void flush_dcache_icache_page(page *p);
inline void clear_user_highpage(page *pg, unsigned long vaddr) { clear_user_page(page_address(pg), vaddr, pg); }
inline void copy_user_highpage(page *to, page *from, unsigned long vaddr)
{
    ppc_copy_user_page(page_address(to), page_address(from), vaddr, to);
}

// The LRU entry of a new page of a region: unevictable in a locked one.
void lru_add_new_page_for_vma(page *pg, vm_area_struct *vma);

struct vm_fault;
void migration_entry_wait(mm_struct *mm, unsigned long *pmd, unsigned long addr);

// Mlock bookkeeping of a page losing its last mapping.
void clear_page_mlock(page *pg);

// Sets the mlocked flag again when a locked region still maps the page.
void page_munlock_rmap(page *pg);

// Reclaims a private list of isolated pages at once.
unsigned long reclaim_page_list(list_head *pages);

// The zap's form of the map's test: the entry turned so that its frame
// number sits at the bottom with the not-present and special bits above
// it, and the rest cleared, is below the map's end exactly when the entry
// is present, not special and names a page of the map; it is then that
// page's number.
struct usual_entry_map {
    static_assert(_PAGE_PRESENT == 1 && _PAGE_SPECIAL == 0x800 && PAGE_SHIFT == 12);
    static constexpr u32 KEPT = 0x801fffff; // the special bit, not-present, the frame number
    page *map;
    unsigned long end;
    usual_entry_map(page *pages, unsigned long nr) : map(pages), end(nr < (1ul << 20) ? nr : 1ul << 20) {}
    static unsigned long key(pte_t e) { return rotr32(e ^ _PAGE_PRESENT, 12) & KEPT; }
};

// Host stand-ins for the architecture's kernel page tables: the directory,
// page-table pages from the fixture's page allocator, and a TLB flush that
// only records the range for the tests.
#include <morvu/page_alloc.h>
#include <morvu/mm.h>
#include "seam_vmalloc.h"

struct mm_struct;

unsigned long kernel_pg_dir[1024];
unsigned long ioremap_bot;

namespace {
constexpr unsigned MAX_FLUSHES = 64;
seam_flush flushes[MAX_FLUSHES];
unsigned nr_flushes;
long tables_fail_after = -1;
} // namespace

u32 *__find_morvu_pte(unsigned long *pgdir, unsigned long ea, bool *is_huge, unsigned *hshift)
{
    if (is_huge)
        *is_huge = false;
    if (hshift)
        *hshift = 0;
    unsigned long pgd = pgdir[(ea >> 22) & 1023];
    if (!pgd)
        return nullptr;
    return reinterpret_cast<u32 *>(pgd) + ((ea >> 12) & 1023);
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    if (nr_flushes < MAX_FLUSHES)
        flushes[nr_flushes] = {start, end};
    nr_flushes++;
}

unsigned seam_tlb_flush_count() { return nr_flushes; }
seam_flush seam_tlb_flush_at(unsigned i) { return i < MAX_FLUSHES ? flushes[i] : seam_flush{0, 0}; }
void seam_tlb_flush_clear() { nr_flushes = 0; }

void seam_fail_pte_tables_after(long n) { tables_fail_after = n; }

void *pte_table_alloc_page(mm_struct *, bool)
{
    if (tables_fail_after == 0)
        return nullptr;
    if (tables_fail_after > 0)
        tables_fail_after--;
    page *p = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (!p)
        return nullptr;
    p->private_ = 1;
    return page_address(p);
}
#include <morvu/mm.h>

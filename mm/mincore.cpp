// mincore: one byte per page of a range, bit 0 set for a resident,
// up-to-date page. Works a kernel page of bytes at a time so that the
// copy to user space runs without mmap_lock.
#include "memory_internal.h"
#include <morvu/mmap.h>
#include <morvu/mm_pgtable.h>
#include <morvu/pagemap.h>
#include <morvu/address_space.h>
#include <morvu/fs.h>
#include <morvu/namei.h>
#include <morvu/sched.h>
#include <morvu/uaccess.h>
#include <morvu/usercopy.h>
#include <morvu/string.h>
#include <morvu/errno.h>

namespace {

// Answers a residency query region by region. sys_mincore validates the range and loops; each
// round mincore_residency answers for at most one region and one buffer of bytes, and the loop
// advances by the count it returns. Inside a region, the page table walk calls residency_table
// where a table exists and residency_hole where none does, and both find their output byte through
// the residency record in walk->priv.
constexpr int MAY_WRITE_ACCESS = 2;

unsigned char mincore_page_state(address_space *mapping, unsigned long index)
{
    page *pg = find_get_page(mapping, index);
    if (!pg)
        return 0;
    unsigned char present = PageFlag(pg, PG_uptodate) ? 1 : 0;
    put_page(pg);
    return present;
}

struct residency {
    unsigned char *vec;
    unsigned long start;
};

unsigned char *slot(page_walk *walk, unsigned long addr)
{
    residency *r = static_cast<residency *>(walk->priv);
    // With start 0x10000, address 0x13000 gives vec + 3.
    return r->vec + ((addr - r->start) >> 12);
}

void hole_fill(vm_area_struct *vma, unsigned long addr, unsigned long end, unsigned char *vec)
{
    unsigned long nr = (end - addr) >> 12;
    address_space *mapping = vma->vm_file ? vma_mapping(vma) : nullptr;
    if (!mapping) {
        memset(vec, 0, nr);
        return;
    }
    // For a region at 0x40000 with vm_pgoff 5, address 0x42000 is file page 7. An unmapped file
    // page may still sit in the page cache, so the cache decides.
    unsigned long pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> 12);
    for (unsigned long i = 0; i < nr; i++)
        vec[i] = mincore_page_state(mapping, pgoff + i);
}

int residency_hole(unsigned long addr, unsigned long end, int, page_walk *walk)
{
    hole_fill(walk->vma, addr, end, slot(walk, addr));
    return 0;
}

int residency_table(unsigned long *pmd, unsigned long addr, unsigned long end, page_walk *walk)
{
    walk->action = ACTION_CONTINUE;
    // A bad table entry is reported and then treated as a hole, so its bytes are still written.
    if (pgd_bad(*pmd)) {
        pgd_report_bad(pmd);
        hole_fill(walk->vma, addr, end, slot(walk, addr));
        return 0;
    }
    unsigned char *vec = slot(walk, addr);
    for (pte_t *pte = pte_offset(pmd, addr); addr < end; addr += PAGE_SIZE, pte++, vec++) {
        pte_t e = *pte;
        if (pte_none(e)) {
            hole_fill(walk->vma, addr, addr + PAGE_SIZE, vec);
        } else if (pte_present(e)) {
            *vec = 1;
        } else {
            swap_entry ent = pte_to_swp_entry(e);
            // A page under migration is still in memory; only its mapping is suspended.
            if (is_migration_entry(ent)) {
                *vec = 1;
            } else {
                // A real swap entry counts as resident only while the swap cache holds an
                // up-to-date page for it. Other non-swap entries read as 0.
                page *pg = non_swap_entry(ent) ? nullptr : swap_cache_lookup(ent, nullptr, 0);
                *vec = pg && PageFlag(pg, PG_uptodate) ? 1 : 0;
                if (pg)
                    put_page(pg);
            }
        }
    }
    cond_resched();
    return 0;
}

// File regions report their page-cache contents only to those who could
// change the file.
bool can_inspect(vm_area_struct *vma)
{
    if (vma_is_anonymous(vma))
        return true;
    if (!vma->vm_file)
        return false;
    inode *in = vma->vm_file->f_inode;
    return inode_owner_or_capable(in) || inode_permission(in, MAY_WRITE_ACCESS) == 0;
}

} // namespace

long mincore_residency(mm_struct *mm, unsigned long addr, unsigned long pages, unsigned char *vec)
{
    vm_area_struct *vma = find_vma(mm, addr);
    if (!vma || addr < vma->vm_start)
        return -ENOMEM;
    // The answer stops at the region's end. If 10 pages are asked for and the region ends after 4,
    // the result is 4 and the caller comes back for the next region.
    unsigned long end = min(vma->vm_end, addr + (pages << 12));
    // A region the caller may not inspect reads as fully resident, whatever the page cache holds.
    if (!can_inspect(vma)) {
        unsigned long nr = (end - addr) >> 12;
        memset(vec, 1, nr);
        return (long)nr;
    }
    residency r = {vec, addr};
    static const page_walk_ops ops = {.table_entry = residency_table, .hole = residency_hole};
    int err = page_table_walk_range(mm, addr, end, &ops, &r);
    if (err)
        return err;
    return (long)((end - addr) >> 12);
}

long sys_mincore(unsigned long start, unsigned long len, unsigned char *vec)
{
    if (start & ~PAGE_MASK)
        return -EINVAL;
    // Comparing len with TASK_SIZE - start avoids a sum that could wrap.
    if (start >= TASK_SIZE || len > TASK_SIZE - start)
        return -ENOMEM;
    unsigned long pages = len >> 12;
    // A partial last page counts as a whole one: len 5000 gives 1 + 1 = 2 pages. A zero len gives
    // 0 pages and the call returns 0.
    pages += (len & ~PAGE_MASK) != 0;
    if (!user_range_ok(vec, pages))
        return -EFAULT;
    unsigned long buf = __get_free_pages(GFP_USER, 0);
    if (!buf)
        return -EAGAIN;
    unsigned char *tmp = reinterpret_cast<unsigned char *>(buf);
    long retval = 0;
    mm_struct *mm = get_current()->mm;
    while (pages) {
        down_read(&mm->mmap_lock);
        retval = mincore_residency(mm, start, min(pages, PAGE_SIZE), tmp);
        up_read(&mm->mmap_lock);
        // A gap in the address space ends the loop with an error, though bytes copied in earlier
        // rounds stay in the user's vector.
        if (retval <= 0)
            break;
        __check_object_size(tmp, (unsigned long)retval, true);
        if (_copy_to_user(vec, tmp, (unsigned long)retval)) {
            retval = -EFAULT;
            break;
        }
        pages -= (unsigned long)retval;
        vec += retval;
        start += (unsigned long)retval << 12;
        // Without this reset, a loop that runs out of pages would return the last round's count
        // instead of 0.
        retval = 0;
    }
    free_page(buf);
    return retval;
}

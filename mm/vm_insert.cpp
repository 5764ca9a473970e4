// Mapping kernel pages and raw frames into user regions, and the callback
// walk over a range of entries.
#include "memory_internal.h"
#include <morvu/mmap.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mm_fault.h>
#include <morvu/rmap.h>
#include <morvu/pagemap.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

namespace {

bool is_cow_mapping(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }

// The entry of addr, its table installed when missing; null without memory.
pte_t *entry_for(mm_struct *mm, unsigned long addr)
{
    unsigned long *pmd = pgd_entry(mm, addr);
    if (!*pmd && pte_table_install(mm, pmd))
        return nullptr;
    return pte_offset(pmd, addr);
}

int check_insert_page(page *pg)
{
    if (page_is_anon(pg) || PageSlab(pg) || page_has_type(pg))
        return -EINVAL;
    flush_dcache_page(pg);
    return 0;
}

int insert_page_into_pte(vm_area_struct *vma, unsigned long addr, pte_t *pte, page *pg)
{
    if (!pte_none(*pte))
        return -EBUSY;
    get_page(pg);
    mm_rss_add(vma->vm_mm, PageFlag(pg, PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES, 1);
    page_add_file_rmap(pg, false);
    ppc_pte_sync_icache(vma->vm_mm, addr, pte, pfn_pte(page_to_pfn(pg), vma->vm_page_prot));
    return 0;
}

// A region of kernel pages: mixed mapping from now on.
void mark_mixed(vm_area_struct *vma)
{
    if (vma->vm_flags & VM_MIXEDMAP)
        return;
    BUG_ON(!rwsem_is_locked(&vma->vm_mm->mmap_lock));
    BUG_ON(vma->vm_flags & VM_PFNMAP);
    vma->vm_flags |= VM_MIXEDMAP;
}

} // namespace

int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *pg)
{
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return -EFAULT;
    if (!page_ref_count(pg))
        return -EINVAL;
    mark_mixed(vma);
    int err = check_insert_page(pg);
    if (err)
        return err;
    pte_t *pte = entry_for(vma->vm_mm, addr);
    if (!pte)
        return -ENOMEM;
    unsigned long irqflags = arch_local_irq_save();
    err = insert_page_into_pte(vma, addr, pte, pg);
    arch_local_irq_restore(irqflags);
    return err;
}

int vm_insert_pages(vm_area_struct *vma, unsigned long addr, page **pages, unsigned long *num)
{
    const unsigned long end = addr + (*num << 12);
    if (addr < vma->vm_start || end > vma->vm_end || end < addr)
        return -EFAULT;
    mark_mixed(vma);
    unsigned long left = *num;
    int err = 0;
    while (left && !err) {
        unsigned long *pmd = pgd_entry(vma->vm_mm, addr);
        if (!*pmd && pte_table_install(vma->vm_mm, pmd)) {
            err = -ENOMEM;
            break;
        }
        unsigned long in_table = (pgd_addr_end(addr, end) - addr) >> 12;
        while (in_table && !err) {
            // At most 8 pages per hold of the table lock.
            unsigned long batch = min(in_table, 8ul);
            unsigned long irqflags = arch_local_irq_save();
            for (; batch; batch--, in_table--, left--, addr += PAGE_SIZE, pages++) {
                if (!page_ref_count(*pages)) {
                    err = -EINVAL;
                    break;
                }
                err = check_insert_page(*pages);
                if (!err)
                    err = insert_page_into_pte(vma, addr, pte_offset(pmd, addr), *pages);
                if (err)
                    break;
            }
            arch_local_irq_restore(irqflags);
        }
    }
    *num = left;
    return err;
}

namespace {

int map_pages_from(vm_area_struct *vma, page **pages, unsigned long num, unsigned long offset)
{
    unsigned long count = vma_pages(vma);
    if (offset >= num || count > num - offset)
        return -ENXIO;
    unsigned long uaddr = vma->vm_start;
    for (unsigned long i = 0; i < count; i++, uaddr += PAGE_SIZE) {
        int err = vm_insert_page(vma, uaddr, pages[offset + i]);
        if (err)
            return err;
    }
    return 0;
}

} // namespace

int vm_map_pages(vm_area_struct *vma, page **pages, unsigned long num)
{
    return map_pages_from(vma, pages, num, vma->vm_pgoff);
}

int vm_map_pages_zero(vm_area_struct *vma, page **pages, unsigned long num)
{
    return map_pages_from(vma, pages, num, 0);
}

void vma_mark_fixed_nodump(vm_area_struct *vma) { vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP; }

int remap_pfn_range(vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    unsigned long prot)
{
    if (WARN_ON_ONCE(addr & ~PAGE_MASK))
        return -EINVAL;
    size = PAGE_ALIGN(size);
    const unsigned long end = addr + size;
    if (is_cow_mapping(vma->vm_flags)) {
        if (addr != vma->vm_start || end != vma->vm_end)
            return -EINVAL;
        vma->vm_pgoff = pfn;
    }
    vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
    BUG_ON(addr >= end);
    mm_struct *mm = vma->vm_mm;
    for (unsigned long next; addr != end; addr = next) {
        next = pgd_addr_end(addr, end);
        unsigned long *pmd = pgd_entry(mm, addr);
        if (!*pmd && pte_table_install(mm, pmd))
            return -ENOMEM;
        pte_t *pte = pte_offset(pmd, addr);
        for (; addr != next; addr += PAGE_SIZE, pte++, pfn++) {
            BUG_ON(!pte_none(*pte));
            ppc_pte_sync_icache(mm, addr, pte, pfn_pte(pfn, prot) | _PAGE_SPECIAL);
        }
    }
    return 0;
}

int vm_iomap_memory(vm_area_struct *vma, phys_addr_t start, unsigned long len)
{
    if (start + len < start)
        return -EINVAL;
    unsigned long pfn = (unsigned long)(start >> 12);
    unsigned long pages = (len + (unsigned long)(start & ~PAGE_MASK) + PAGE_SIZE - 1) >> 12;
    if (pfn + pages < pfn)
        return -EINVAL;
    if (vma->vm_pgoff > pages)
        return -EINVAL;
    pfn += vma->vm_pgoff;
    pages -= vma->vm_pgoff;
    unsigned long vm_len = vma->vm_end - vma->vm_start;
    if ((vm_len >> 12) > pages)
        return -EINVAL;
    return remap_pfn_range(vma, vma->vm_start, pfn, vm_len, vma->vm_page_prot);
}

vm_fault_t vmf_insert_pfn_prot(vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long prot)
{
    BUG_ON(!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)));
    BUG_ON((vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) == (VM_PFNMAP | VM_MIXEDMAP));
    BUG_ON((vma->vm_flags & VM_PFNMAP) && is_cow_mapping(vma->vm_flags));
    BUG_ON((vma->vm_flags & VM_MIXEDMAP) && pfn_valid(pfn));
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return VM_FAULT_SIGBUS;
    pte_t *pte = entry_for(vma->vm_mm, addr);
    if (!pte)
        return VM_FAULT_OOM;
    if (pte_none(*pte))
        ppc_pte_sync_icache(vma->vm_mm, addr, pte, pfn_pte(pfn, prot) | _PAGE_SPECIAL);
    return VM_FAULT_NOPAGE;
}

vm_fault_t vmf_insert_pfn(vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
    return vmf_insert_pfn_prot(vma, addr, pfn, vma->vm_page_prot);
}

namespace {

int apply_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_apply_fn fn, void *data, bool create)
{
    const unsigned long end = addr + size;
    if (WARN_ON(addr >= end))
        return -EINVAL;
    for (unsigned long next; addr != end; addr = next) {
        next = pgd_addr_end(addr, end);
        unsigned long *pmd = pgd_entry(mm, addr);
        if (!*pmd) {
            if (!create)
                continue;
            int err = mm == &init_mm ? kernel_pte_table_alloc(pmd) : pte_table_install(mm, pmd);
            if (err)
                return -ENOMEM;
        } else if (pgd_bad(*pmd)) {
            if (!create) {
                pgd_report_bad(pmd);
                continue;
            }
        }
        pte_t *pte = pte_offset(pmd, addr);
        for (unsigned long a = addr; a != next; a += PAGE_SIZE, pte++) {
            if (!create && pte_none(*pte))
                continue;
            int err = fn(pte, a, data);
            if (err)
                return err;
        }
    }
    return 0;
}

} // namespace

int apply_to_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_apply_fn fn, void *data)
{
    return apply_range(mm, addr, size, fn, data, true);
}

int apply_to_existing_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_apply_fn fn,
                                 void *data)
{
    return apply_range(mm, addr, size, fn, data, false);
}

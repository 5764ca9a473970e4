// Special mappings: a region whose pages are a fixed list of kernel pages.
#include <morvu/special_mapping.h>
#include <morvu/mmap.h>
#include <morvu/mm.h>
#include <morvu/mm_fault.h>
#include <morvu/task_mm.h>
#include <morvu/err.h>
#include <morvu/errno.h>

// Maps a caller's null-terminated page array into an address space and supplies its pages on
// fault. The array pointer is kept in vm_private_data, not copied, so the array must outlive the
// region. Callers with their own fault handling can pass other ops and private data to
// special_mapping_install directly.
vm_area_struct *special_mapping_install(mm_struct *mm, unsigned long addr, unsigned long len,
                                        unsigned long vm_flags, void *priv, const vm_operations_struct *ops)
{
    vm_area_struct *vma = vma_create_zeroed(mm);
    if (!vma)
        return static_cast<vm_area_struct *>(ERR_PTR(-ENOMEM));
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    vma->vm_flags = vm_flags | mm->def_flags | VM_DONTEXPAND;
    vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    vma->vm_ops = ops;
    vma->vm_private_data = priv;
    int err = mm_insert_vma(mm, vma);
    if (err) {
        vma_release(vma);
        return static_cast<vm_area_struct *>(ERR_PTR(err));
    }
    // Counted only after the insert succeeded; a len of 0x3000 adds 3 pages.
    mm_account_vm_pages(mm, vma->vm_flags, (long)(len >> 12));
    return vma;
}

vm_fault_t special_mapping_fault(vm_fault *vmf)
{
    auto **pages = static_cast<page **>(vmf->vma->vm_private_data);
    // Stepping entry by entry stops at the terminator: offset 5 in a three-page list ends on the
    // null and gives SIGBUS.
    for (unsigned long n = vmf->pgoff; n && *pages; n--)
        pages++;
    if (!*pages)
        return VM_FAULT_SIGBUS;
    // The reference taken here goes with the page handed back in vmf->page.
    get_page(*pages);
    vmf->page = *pages;
    return 0;
}

static constexpr vm_operations_struct special_mapping_ops = {
    .fault = special_mapping_fault,
};

int mm_add_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
                           page **pages)
{
    vm_area_struct *vma = special_mapping_install(mm, addr, len, vm_flags, pages, &special_mapping_ops);
    return IS_ERR(vma) ? (int)PTR_ERR(vma) : 0;
}

// Protection change of existing regions: mprotect and the in-place rewrite
// of page-table entries it and program execution share.
#include <morvu/mmap.h>
#include <morvu/mman.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mm_gup.h>
#include <morvu/mm_util.h>
#include <morvu/mm.h>
#include <morvu/swapops.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/task_mm.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <asm/tlbflush.h>

namespace {

constexpr unsigned int READ_IMPLIES_EXEC = 0x400000;
// What a protection change keeps of a present entry.
constexpr pte_t PTE_KEEP = pte_t(~0xfffu) | _PAGE_DIRTY | _PAGE_ACCESSED | _PAGE_SPECIAL;

unsigned long change_pte_table(vm_area_struct *vma, unsigned long *pmd, unsigned long addr, unsigned long end,
                               unsigned long newprot, unsigned long cp_flags)
{
    unsigned long pages = 0;
    pte_t *pte = pte_offset(pmd, addr);
    for (; addr != end; addr += PAGE_SIZE, pte++) {
        pte_t old = *pte;
        if (pte_present(old)) {
            pte_t e = (old & PTE_KEEP) | (pte_t)(newprot & ~PTE_KEEP & 0xfff);
            if ((cp_flags & MM_CP_DIRTY_ACCT) && (e & _PAGE_DIRTY))
                e |= _PAGE_RW;
            *pte = 0;
            ppc_pte_sync_icache(vma->vm_mm, addr, pte, e);
            pages++;
        } else if (is_swap_pte(old)) {
            swap_entry ent = pte_to_swp_entry(old);
            if (is_writable_migration_entry(ent)) {
                // No protection check is possible on it: drop write.
                *pte = swp_entry_to_pte(make_migration_entry(migration_entry_to_pfn(ent), false));
                pages++;
            }
        }
    }
    return pages;
}

} // namespace

unsigned long change_protection(vm_area_struct *vma, unsigned long start, unsigned long end,
                                unsigned long newprot, unsigned long cp_flags)
{
    BUG_ON(start >= end);
    mm_struct *mm = vma->vm_mm;
    __atomic_add_fetch(&mm->gathers_pending, 1, __ATOMIC_RELAXED);
    unsigned long pages = 0;
    for (unsigned long addr = start, next; addr != end; addr = next) {
        next = pgd_addr_end(addr, end);
        unsigned long *pmd = pgd_entry(mm, addr);
        if (!*pmd)
            continue;
        if (pgd_bad(*pmd)) {
            pgd_report_bad(pmd);
            continue;
        }
        pages += change_pte_table(vma, pmd, addr, next, newprot, cp_flags);
        cond_resched();
    }
    if (pages)
        flush_tlb_range(vma, start, end);
    __atomic_sub_fetch(&mm->gathers_pending, 1, __ATOMIC_RELAXED);
    return pages;
}

int vma_change_protection_flags(vm_area_struct *vma, vm_area_struct **pprev, unsigned long start,
                                unsigned long end, unsigned long newflags)
{
    mm_struct *mm = vma->vm_mm;
    unsigned long oldflags = vma->vm_flags;
    long nrpages = (long)((end - start) >> 12);
    unsigned long charged = 0;
    if (newflags == oldflags) {
        *pprev = vma;
        return 0;
    }
    if (newflags & VM_WRITE) {
        if (!mm_may_expand_vm(mm, newflags, (unsigned long)nrpages) &&
            mm_may_expand_vm(mm, oldflags, (unsigned long)nrpages))
            return -ENOMEM;
        if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
            if (vm_commit_check(mm, nrpages, capable(CAP_SYS_ADMIN)))
                return -ENOMEM;
            charged = (unsigned long)nrpages;
            newflags |= VM_ACCOUNT;
        }
    }
    int err;
    vma = vma_isolate_range(mm, *pprev, vma, start, end, newflags, &err);
    if (!vma) {
        vm_committed_pages -= (long)charged;
        return err;
    }
    *pprev = vma;
    vma->vm_flags = newflags;
    bool dirty_accountable = vma_needs_write_notify(vma, vma->vm_page_prot);
    vma_update_page_prot(vma);
    change_protection(vma, start, end, vma->vm_page_prot, dirty_accountable ? MM_CP_DIRTY_ACCT : 0);
    if ((oldflags & (VM_WRITE | VM_SHARED | VM_LOCKED)) == VM_LOCKED && (newflags & VM_WRITE))
        populate_vma_page_range(vma, start, end, nullptr);
    mm_account_vm_pages(mm, oldflags, -nrpages);
    mm_account_vm_pages(mm, newflags, nrpages);
    return 0;
}

long sys_mprotect(unsigned long start, unsigned long len, unsigned long prot)
{
    const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
    if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (!len)
        return 0;
    len = PAGE_ALIGN(len);
    unsigned long end = start + len;
    if (end <= start)
        return -ENOMEM;
    prot &= ~grows;
    if (prot & ~0xful)
        return -EINVAL;
    const unsigned long reqprot = prot;
    mm_struct *mm = get_current()->mm;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int error = -ENOMEM;
    vm_area_struct *prev;
    vm_area_struct *vma = find_vma_with_prev(mm, start, &prev);
    if (!vma)
        goto out;
    if (grows == PROT_GROWSDOWN) {
        if (vma->vm_start >= end)
            goto out;
        start = vma->vm_start;
        error = -EINVAL;
        if (!(vma->vm_flags & VM_GROWSDOWN))
            goto out;
    } else {
        if (vma->vm_start > start)
            goto out;
        if (grows == PROT_GROWSUP) {
            error = -EINVAL;
            goto out;
        }
    }
    if (start > vma->vm_start)
        prev = vma;
    for (unsigned long nstart = start;;) {
        if ((get_current()->personality & READ_IMPLIES_EXEC) && (prot & PROT_READ) &&
            (vma->vm_flags & VM_MAYEXEC))
            prot |= PROT_EXEC;
        unsigned long newflags = (vma->vm_flags & ~VM_ACCESS_FLAGS) | (prot & VM_ACCESS_FLAGS);
        if ((newflags & ~(newflags >> 4)) & VM_ACCESS_FLAGS) {
            error = -EACCES;
            break;
        }
        unsigned long tmp = min(vma->vm_end, end);
        error = vma_change_protection_flags(vma, &prev, nstart, tmp, newflags);
        if (error)
            break;
        nstart = tmp;
        if (nstart < prev->vm_end)
            nstart = prev->vm_end;
        if (nstart >= end)
            break;
        vma = prev->vm_next;
        if (!vma || vma->vm_start != nstart) {
            error = -ENOMEM;
            break;
        }
        prot = reqprot;
    }
out:
    mmap_write_unlock(mm);
    return error;
}

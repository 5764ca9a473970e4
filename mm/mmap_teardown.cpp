// The end of an address space's mappings at its last user, and stack
// growth below a VM_GROWSDOWN region.
#include <morvu/mmap.h>
#include <morvu/mm_pgtable.h>
#include <morvu/rmap.h>
#include <morvu/mm_util.h>
#include <morvu/mm.h>
#include <morvu/swap.h>
#include <morvu/sched.h>
#include <morvu/file_table.h>
#include <morvu/cred.h>
#include <morvu/task_mm.h>
#include <morvu/errno.h>
#include <asm/tlbflush.h>

extern unsigned long dac_mmap_min_addr;

namespace {
constexpr unsigned long MMF_OOM_VICTIM = 1ul << 25;
constexpr unsigned long MMF_OOM_SKIP = 1ul << 21;
constexpr int RLIMIT_STACK_INDEX = 3;
constexpr int RLIMIT_MEMLOCK_INDEX = 8;
} // namespace

void mm_teardown_mappings(mm_struct *mm)
{
    if (mm->flags & MMF_OOM_VICTIM) {
        __atomic_or_fetch(&mm->flags, MMF_OOM_SKIP, __ATOMIC_RELAXED);
        down_write(&mm->mmap_lock);
        up_write(&mm->mmap_lock);
    }
    mm_exit_hook(mm);
    if (mm->locked_vm) {
        for (vm_area_struct *v = mm->mmap; v; v = v->vm_next)
            if (v->vm_flags & VM_LOCKED) {
                mm->locked_vm -= vma_pages(v);
                munlock_vma_pages_range(v, v->vm_start, v->vm_end);
            }
    }
    vm_area_struct *vma = mm->mmap;
    if (!vma)
        return;
    lru_drain_local();
    mmu_gather tlb;
    mmu_gather_begin(&tlb, mm, 0, ~0ul);
    zap_region_list(&tlb, vma, 0, ~0ul);
    free_region_tables(&tlb, vma, 0, 0);
    mmu_gather_finish(&tlb, 0, ~0ul);
    long nr_accounted = 0;
    while (vma) {
        vm_area_struct *next = vma->vm_next;
        if (vma->vm_flags & VM_ACCOUNT)
            nr_accounted += (long)vma_pages(vma);
        if (vma->vm_ops && vma->vm_ops->close)
            vma->vm_ops->close(vma);
        if (vma->vm_file)
            fput(vma->vm_file);
        vma_release(vma);
        cond_resched();
        vma = next;
    }
    mm->mmap = nullptr;
    mm->mm_rb = RB_ROOT;
    mm->map_count = 0;
    vm_committed_pages -= nr_accounted;
}

int vma_expand_stack(vm_area_struct *vma, unsigned long address)
{
    mm_struct *mm = vma->vm_mm;
    address &= PAGE_MASK;
    if (address < dac_mmap_min_addr)
        return -EPERM;
    vm_area_struct *prev = vma->vm_prev;
    if (prev && !(prev->vm_flags & VM_GROWSDOWN) && (prev->vm_flags & VM_ACCESS_FLAGS) &&
        address - prev->vm_end < stack_guard_gap)
        return -ENOMEM;
    if (anon_vma_prepare(vma))
        return -ENOMEM;
    anon_vma_lock_write(vma->anon_vma);
    int err = 0;
    if (address < vma->vm_start) {
        unsigned long grow = (vma->vm_start - address) >> 12;
        unsigned long size = vma->vm_end - address;
        task_struct *tsk = get_current();
        err = -ENOMEM;
        if (grow > vma->vm_pgoff)
            goto out;
        if (!mm_may_expand_vm(mm, vma->vm_flags, grow))
            goto out;
        if (tsk->signal && size > task_rlimit(tsk, RLIMIT_STACK_INDEX))
            goto out;
        if ((vma->vm_flags & VM_LOCKED) && tsk->signal &&
            mm->locked_vm + grow > task_rlimit(tsk, RLIMIT_MEMLOCK_INDEX) / 4096 && !capable(CAP_IPC_LOCK))
            goto out;
        if (vm_commit_check(mm, (long)grow, capable(CAP_SYS_ADMIN)))
            goto out;
        if (vma->vm_flags & VM_LOCKED)
            mm->locked_vm += grow;
        mm_account_vm_pages(mm, vma->vm_flags, (long)grow);
        for (list_head *l = vma->anon_vma_chain.next; l != &vma->anon_vma_chain; l = l->next) {
            anon_vma_chain *avc = container_of(l, anon_vma_chain, same_vma);
            anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
        }
        vma->vm_start = address;
        vma->vm_pgoff -= grow;
        for (list_head *l = vma->anon_vma_chain.next; l != &vma->anon_vma_chain; l = l->next) {
            anon_vma_chain *avc = container_of(l, anon_vma_chain, same_vma);
            anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
        }
        vma_gap_update(vma);
        err = 0;
    }
out:
    anon_vma_unlock_write(vma->anon_vma);
    return err;
}

vm_area_struct *find_extend_vma(mm_struct *mm, unsigned long addr)
{
    addr &= PAGE_MASK;
    vm_area_struct *vma = find_vma(mm, addr);
    if (!vma)
        return nullptr;
    if (vma->vm_start <= addr)
        return vma;
    if (!(vma->vm_flags & VM_GROWSDOWN) || vma_expand_stack(vma, addr))
        return nullptr;
    if (vma->vm_flags & VM_LOCKED)
        mm_populate_range(addr, vma->vm_end - addr, true);
    return vma;
}

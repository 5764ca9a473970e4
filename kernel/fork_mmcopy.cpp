// The child's copy of the caller's address space at fork: the record, then
// each region with its anonymous chain, its file link and its page tables.
#include <morvu/binfmts.h>
#include <morvu/module.h>
#include <morvu/mm.h>
#include <morvu/mm_types.h>
#include <morvu/mmap.h>
#include <morvu/task_mm.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mm_util.h>
#include <morvu/rmap.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/cred.h>
#include <morvu/rwsem.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <asm/tlbflush.h>

extern kmem_cache *mm_cachep;
mm_struct *mm_struct_init(mm_struct *mm, task_struct *owner, user_namespace *user_ns);
vm_area_struct *vma_clone(vm_area_struct *orig);
void vma_release(vm_area_struct *vma);
file *get_mm_exe_file(mm_struct *mm);

constexpr int CAP_SYS_ADMIN_NR = 21;

static void mm_stat_subtract(mm_struct *mm, const vm_area_struct *vma)
{
    long pages = (long)((vma->vm_end - vma->vm_start) >> PAGE_SHIFT);
    mm->total_vm -= pages;
    if ((vma->vm_flags & (VM_EXEC | VM_WRITE)) == VM_EXEC)
        mm->exec_vm -= pages;
    else if (vma->vm_flags & VM_GROWSDOWN)
        mm->stack_vm -= pages;
    else if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
        mm->data_vm -= pages;
}

static int mm_regions_copy(mm_struct *mm, mm_struct *oldmm)
{
    vm_area_struct *prev = nullptr;
    for (vm_area_struct *mpnt = oldmm->mmap; mpnt; mpnt = mpnt->vm_next) {
        if (mpnt->vm_flags & VM_DONTCOPY) {
            mm_stat_subtract(mm, mpnt);
            continue;
        }
        if (fatal_signal_pending(get_current()))
            return -EINTR;
        long charge = 0;
        if (mpnt->vm_flags & VM_ACCOUNT) {
            charge = (long)((mpnt->vm_end - mpnt->vm_start) >> PAGE_SHIFT);
            if (vm_commit_check(mm, charge, capable(CAP_SYS_ADMIN_NR)))
                return -ENOMEM;
        }
        vm_area_struct *tmp = vma_clone(mpnt);
        if (!tmp) {
            vm_committed_pages -= charge;
            return -ENOMEM;
        }
        tmp->vm_mm = mm;
        tmp->anon_vma_chain = {&tmp->anon_vma_chain, &tmp->anon_vma_chain};
        if (tmp->vm_flags & VM_WIPEONFORK) {
            tmp->anon_vma = nullptr;
        } else if (anon_vma_clone_for_fork(tmp, mpnt)) {
            vma_release(tmp);
            vm_committed_pages -= charge;
            return -ENOMEM;
        }
        tmp->vm_flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
        // Linking the copy takes its own deny-write count.
        if (tmp->vm_file)
            file_get(tmp->vm_file);
        rb_node **rb_link;
        rb_node *rb_parent;
        vm_area_struct *lprev;
        if (vma_find_links(mm, tmp->vm_start, tmp->vm_end, &lprev, &rb_link, &rb_parent)) {
            // The source regions do not overlap; a clash means a broken list.
            WARN_ON_ONCE(1);
            return -ENOMEM;
        }
        vma_link_all(mm, tmp, prev, rb_link, rb_parent);
        prev = tmp;
        int err = 0;
        if (!(tmp->vm_flags & VM_WIPEONFORK))
            err = copy_vma_page_tables(tmp, mpnt);
        if (tmp->vm_ops && tmp->vm_ops->open)
            tmp->vm_ops->open(tmp);
        if (err)
            return err;
    }
    return 0;
}

mm_struct *mm_dup_for_fork(task_struct *tsk, mm_struct *oldmm)
{
    auto *mm = static_cast<mm_struct *>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
    if (!mm)
        return ERR_PTR<mm_struct>(-ENOMEM);
    memcpy(mm, oldmm, sizeof(*mm));
    if (!mm_struct_init(mm, tsk, tsk->cred->user_ns))
        return ERR_PTR<mm_struct>(-ENOMEM);
    int err = -ENOMEM;
    if (down_write_killable(&oldmm->mmap_lock))
        goto fail;
    down_write(&mm->mmap_lock);
    mm->exe_file = get_mm_exe_file(oldmm);
    mm->total_vm = oldmm->total_vm;
    mm->data_vm = oldmm->data_vm;
    mm->exec_vm = oldmm->exec_vm;
    mm->stack_vm = oldmm->stack_vm;
    err = mm_regions_copy(mm, oldmm);
    up_write(&mm->mmap_lock);
    local_flush_tlb_mm(oldmm);
    up_write(&oldmm->mmap_lock);
    if (err)
        goto fail;
    mm->hiwater_rss = (unsigned long)(mm->rss_stat[0] + mm->rss_stat[1]);
    mm->hiwater_vm = mm->total_vm;
    // Binary formats are built in: their module reference always succeeds.
    mm->exec_format = oldmm->exec_format;
    if (mm->exec_format)
        (void)try_module_get(mm->exec_format->owner);
    return mm;
fail:
    mm->exec_format = nullptr;
    mm->owner = nullptr;
    mmput(mm);
    return ERR_PTR<mm_struct>(err);
}

void mm_owner_clear_if(mm_struct *mm, task_struct *tsk)
{
    if (mm->owner == tsk)
        mm->owner = nullptr;
}

// remap_file_pages: nonlinear mappings are gone, so the call maps the file
// range afresh over the shared region it names.
#include <morvu/mm.h>
#include <morvu/mmap.h>
#include <morvu/mman.h>
#include <morvu/mm_types.h>
#include <morvu/task_mm.h>
#include <morvu/file_table.h>
#include <morvu/sched.h>
#include <morvu/pid.h>
#include <morvu/printk.h>
#include <morvu/errno.h>

// Takes protection and locking from the shared region already at start, checks that the range lies
// in that region or in a gapless run of alike ones, and replaces it through mmap_map_request with
// a fixed mapping of the same file at pgoff. Lookup, checks and remapping share one hold of
// mmap_lock for writing; populating waits until the lock is released.
long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
                          unsigned long flags)
{
    task_struct *cur = get_current();
    pr_warn_once("mmap: %s (%d) uses deprecated remap_file_pages() syscall. See "
                 "Documentation/vm/remap_file_pages.rst.\n",
                 cur->comm, task_pid_vnr(cur));
    if (prot)
        return -EINVAL;
    start &= PAGE_MASK;
    size &= PAGE_MASK;
    // Catches an empty range as well as one that wraps: a size of 0x800 is masked to 0, so start +
    // size equals start.
    if (start + size <= start)
        return -EINVAL;
    if (pgoff + (size >> PAGE_SHIFT) < pgoff)
        return -EINVAL;
    mm_struct *mm = cur->mm;
    if (!mm)
        return -EINVAL;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    long ret = -EINVAL;
    vm_area_struct *vma = find_vma(mm, start);
    if (!vma || !(vma->vm_flags & VM_SHARED) || start < vma->vm_start)
        goto out;
    if (start + size > vma->vm_end) {
        // The range may run over neighbours mapping the same file alike.
        vm_area_struct *v = vma;
        for (;;) {
            vm_area_struct *n = v->vm_next;
            if (!n || n->vm_start != v->vm_end || n->vm_file != vma->vm_file || n->vm_flags != vma->vm_flags)
                goto out;
            v = n;
            if (start + size <= v->vm_end)
                break;
        }
    }
    {
        const unsigned long vmf = vma->vm_flags;
        prot = (vmf & VM_READ ? PROT_READ : 0) | (vmf & VM_WRITE ? PROT_WRITE : 0) |
               (vmf & VM_EXEC ? PROT_EXEC : 0);
        flags = (flags & MAP_NONBLOCK) | MAP_SHARED | MAP_FIXED | MAP_POPULATE;
        if (vmf & VM_LOCKED) {
            flags |= MAP_LOCKED;
            // Clips each region to the range, so that only pages about to be mapped over are
            // munlocked. With start 0x2000 and size 0x3000, a region [0x1000, 0x4000) gives
            // [0x2000, 0x4000).
            for (vm_area_struct *v = vma; v && v->vm_start < start + size; v = v->vm_next) {
                const unsigned long s = v->vm_start > start ? v->vm_start : start;
                const unsigned long e = v->vm_end < start + size ? v->vm_end : start + size;
                munlock_vma_pages_range(v, s, e);
            }
        }
        file *f = vma->vm_file;
        if (!f)
            goto out;
        // The fixed mapping removes the old regions and drops their references to the file, so
        // this one keeps it alive during the call.
        file_get(f);
        unsigned long populate = 0;
        ret = static_cast<long>(mmap_map_request(f, start, size, prot, flags, pgoff, &populate, nullptr));
        fput(f);
        mmap_write_unlock(mm);
        if (populate && !IS_ERR_VALUE(static_cast<unsigned long>(ret)))
            (void)mm_populate_range(static_cast<unsigned long>(ret), populate, false);
        return IS_ERR_VALUE(static_cast<unsigned long>(ret)) ? ret : 0;
    }
out:
    mmap_write_unlock(mm);
    return ret;
}

// msync: writes back the shared file pages of a range. The lock is dropped
// around each file sync, so the next region is looked up again by address.
#include <morvu/mmap.h>
#include <morvu/mman.h>
#include <morvu/mm.h>
#include <morvu/fs.h>
#include <morvu/file_table.h>
#include <morvu/sched.h>
#include <morvu/task_mm.h>
#include <morvu/errno.h>

namespace {

// 64-bit, so that offsets past 4 GB do not wrap in the 32-bit page offset.
loff_t vma_file_offset(const vm_area_struct *vma, unsigned long addr)
{
    // With a page offset of 0x100001 and addr 0x2000 past vm_start, the result is 0x100003000.
    return ((loff_t)vma->vm_pgoff << 12) + (loff_t)(addr - vma->vm_start);
}

int sync_file_range_data(file *f, loff_t start, loff_t end)
{
    if (!f->f_ops || !f->f_ops->fsync)
        return -EINVAL;
    return f->f_ops->fsync(f, start, end, 1);
}

} // namespace

long sys_msync(unsigned long start, unsigned long len, int flags)
{
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
        return -EINVAL;
    if ((flags & MS_ASYNC) && (flags & MS_SYNC))
        return -EINVAL;
    len = PAGE_ALIGN(len);
    unsigned long end = start + len;
    // The end wrapped past the top of the address space. A zero length gives end == start instead
    // and succeeds.
    if (end < start)
        return -ENOMEM;
    if (end == start)
        return 0;
    mm_struct *mm = get_current()->mm;
    down_read(&mm->mmap_lock);
    int error = -ENOMEM;
    bool hole = false;
    vm_area_struct *vma = find_vma(mm, start);
    for (;;) {
        if (!vma)
            goto out_unlock;
        if (start < vma->vm_start) {
            if (vma->vm_start >= end)
                goto out_unlock;
            // A gap does not stop the work: later regions are still synced, and the gap is
            // reported at the end.
            start = vma->vm_start;
            hole = true;
        }
        if ((flags & MS_INVALIDATE) && (vma->vm_flags & VM_LOCKED)) {
            error = -EBUSY;
            goto out_unlock;
        }
        file *f = vma->vm_file;
        loff_t fstart = vma_file_offset(vma, start);
        unsigned long vend = vma->vm_end;
        // The end is inclusive: for a region at file offset 0, bytes 0x1000 up to 0x3000 give
        // fstart 0x1000 and fend 0x2fff.
        loff_t fend = vma_file_offset(vma, min(end, vend)) - 1;
        start = vend;
        if ((flags & MS_SYNC) && f && (vma->vm_flags & VM_SHARED)) {
            // Once the lock is dropped the region may be unmapped, so the file needs its own
            // reference and vma must not be used again.
            file_get(f);
            up_read(&mm->mmap_lock);
            error = sync_file_range_data(f, fstart, fend);
            fput(f);
            if (error || start >= end)
                return error ? error : (hole ? -ENOMEM : 0);
            down_read(&mm->mmap_lock);
            // Finds the region at or after start, whatever changed during the sync.
            vma = find_vma(mm, start);
        } else {
            if (start >= end) {
                error = 0;
                goto out_unlock;
            }
            vma = vma->vm_next;
        }
    }
out_unlock:
    up_read(&mm->mmap_lock);
    if (error)
        return error;
    return hole ? -ENOMEM : 0;
}

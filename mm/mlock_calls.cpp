// Memory locking calls: region flags, locked_vm accounting against
// RLIMIT_MEMLOCK, and the page-level marking of locked pages.
#include "memory_internal.h"
#include <morvu/mmap.h>
#include <morvu/mman.h>
#include <morvu/mm_gup.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mmzone.h>
#include <morvu/swap.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/task_mm.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/pagemap.h>
#include <morvu/irqflags.h>
#include <morvu/bug.h>

namespace {

// A page off its LRU list after its mlocked flag was cleared: another
// locked region may still map it.
void munlock_isolated_page(page *pg)
{
    if (atomic_read(&pg->_mapcount) > 0)
        page_munlock_rmap(pg);
    // The flag was clear on entry, so if it is set now the rmap walk has marked the page again for
    // another region. Only a page left clear counts as munlocked.
    if (!PageFlag(pg, PG_mlocked))
        count_vm_event(UNEVICTABLE_PGS_MUNLOCKED);
    page_return_to_lru(pg);
}

} // namespace

void mlock_vma_page(page *pg)
{
    BUG_ON(!PageFlag(pg, PG_locked));
    // A page mapped by several locked regions is counted in NR_MLOCK once, by whichever call sets
    // the flag first.
    if (PageFlag(pg, PG_mlocked))
        return;
    SetPageFlag(pg, PG_mlocked);
    mod_zone_page_state(page_zone(pg), NR_MLOCK, 1);
    count_vm_event(UNEVICTABLE_PGS_MLOCKED);
    // Through the LRU again so that it lands on the unevictable list.
    if (!isolate_lru_page(pg))
        page_return_to_lru(pg);
}

int munlock_vma_page(page *pg)
{
    BUG_ON(!PageFlag(pg, PG_locked));
    unsigned long irqflags = arch_local_irq_save();
    if (!PageFlag(pg, PG_mlocked)) {
        arch_local_irq_restore(irqflags);
        return 0;
    }
    ClearPageFlag(pg, PG_mlocked);
    mod_zone_page_state(page_zone(pg), NR_MLOCK, -1);
    // isolate_lru_page returns 0 on success. Interrupts stay off from the flag test up to this
    // point and are restored before the rmap work in munlock_isolated_page.
    if (PageLRU(pg) && !isolate_lru_page(pg)) {
        arch_local_irq_restore(irqflags);
        munlock_isolated_page(pg);
        return 0;
    }
    // The page could not be taken off a list here, so only the statistics are settled: stranded if
    // it is still marked unevictable, munlocked otherwise.
    count_vm_event(PageFlag(pg, PG_unevictable) ? UNEVICTABLE_PGS_STRANDED : UNEVICTABLE_PGS_MUNLOCKED);
    arch_local_irq_restore(irqflags);
    return 0;
}

namespace {

constexpr int RLIMIT_MEMLOCK_INDEX = 8;
constexpr unsigned long VM_LOCKED_CLEAR_MASK = ~(VM_LOCKED | VM_LOCKONFAULT);

// The limit is in bytes and rounds down: 65536 gives 16 pages, 6000 gives 1.
unsigned long memlock_limit_pages() { return task_rlimit(get_current(), RLIMIT_MEMLOCK_INDEX) >> 12; }

int mlock_fixup(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
                unsigned long newflags)
{
    mm_struct *mm = vma->vm_mm;
    unsigned long oldflags = vma->vm_flags;
    // Every path out of this function sets *prev, because both callers step on from prev->vm_next.
    if (newflags == oldflags || (oldflags & VM_SPECIAL)) {
        *prev = vma;
        return 0;
    }
    int err;
    vm_area_struct *isolated = vma_isolate_range(mm, *prev, vma, start, end, newflags, &err);
    if (!isolated) {
        *prev = vma;
        return err;
    }
    vma = isolated;
    *prev = vma;
    // Accounting uses the requested range, not the bounds of the region that came back. Relocking
    // an already locked region, for example to add VM_LOCKONFAULT, leaves locked_vm unchanged.
    unsigned long nr = (end - start) >> 12;
    bool lock = (newflags & VM_LOCKED) != 0;
    if (!lock)
        mm->locked_vm -= nr;
    else if (!(oldflags & VM_LOCKED))
        mm->locked_vm += nr;
    if (lock)
        vma->vm_flags = newflags;
    else
        munlock_vma_pages_range(vma, start, end);
    return 0;
}

int apply_vma_lock_flags(unsigned long start, unsigned long len, unsigned long flags)
{
    unsigned long end = start + len;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;
    mm_struct *mm = get_current()->mm;
    vm_area_struct *prev;
    vm_area_struct *vma = find_vma_with_prev(mm, start, &prev);
    if (!vma || vma->vm_start > start)
        return -ENOMEM;
    // When start falls inside the region, the part before start will be the predecessor of the
    // piece being changed.
    if (start > vma->vm_start)
        prev = vma;
    int error = 0;
    for (unsigned long nstart = start;;) {
        unsigned long newflags = (vma->vm_flags & VM_LOCKED_CLEAR_MASK) | flags;
        unsigned long tmp = min(vma->vm_end, end);
        error = mlock_fixup(vma, &prev, nstart, tmp, newflags);
        if (error)
            break;
        nstart = tmp;
        // A region that needs no change is not split, so prev may end beyond tmp; continuing from
        // its end avoids visiting it twice.
        if (nstart < prev->vm_end)
            nstart = prev->vm_end;
        if (nstart >= end)
            break;
        vma = prev->vm_next;
        // A gap in the range is an error, but the regions already handled keep their new flags.
        if (!vma || vma->vm_start != nstart) {
            error = -ENOMEM;
            break;
        }
    }
    return error;
}

// Pages of [start, start + len) that already lie in locked regions.
unsigned long count_mm_mlocked_page_nr(mm_struct *mm, unsigned long start, unsigned long len)
{
    unsigned long count = 0, end = start + len;
    vm_area_struct *vma = start ? find_vma(mm, start) : mm->mmap;
    // Regions are clipped to the range, so one that only partly overlaps it adds just the shared
    // pages.
    for (; vma && vma->vm_start < end; vma = vma->vm_next) {
        if (!(vma->vm_flags & VM_LOCKED))
            continue;
        unsigned long s = max(vma->vm_start, start), e = min(vma->vm_end, end);
        if (s < e)
            count += (e - s) >> 12;
    }
    return count;
}

long do_mlock(unsigned long start, unsigned long len, unsigned long flags)
{
    if (!can_do_mlock())
        return -EPERM;
    // The range grows to whole pages: start 0x1ff0 with len 0x20 becomes start 0x1000 with len
    // 0x2000. The length must be computed first, while start still has its offset.
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    unsigned long limit = memlock_limit_pages();
    mm_struct *mm = get_current()->mm;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    unsigned long locked = (len >> 12) + mm->locked_vm;
    bool cap = capable(CAP_IPC_LOCK);
    // Pages already locked are in locked_vm and would be counted twice. With a limit of 16,
    // locked_vm 14 and a request for 4 pages of which 3 are locked, 18 drops to 15 and the call
    // may go on.
    if (locked > limit && !cap)
        locked -= count_mm_mlocked_page_nr(mm, start, len);
    int error = -ENOMEM;
    if (locked <= limit || cap)
        error = apply_vma_lock_flags(start, len, flags);
    mmap_write_unlock(mm);
    if (error)
        return error;
    // Populating runs after the write lock is dropped. If it fails, the regions stay locked and
    // only the error code is translated.
    error = mm_populate_range(start, len, false);
    if (error == -EFAULT)
        return -ENOMEM;
    if (error == -ENOMEM)
        return -EAGAIN;
    return error;
}

int apply_mlockall_flags(int flags)
{
    mm_struct *mm = get_current()->mm;
    // The default flags are rebuilt on each call, so a call without MCL_FUTURE also cancels an
    // earlier one that had it.
    mm->def_flags &= VM_LOCKED_CLEAR_MASK;
    if (flags & MCL_FUTURE) {
        mm->def_flags |= VM_LOCKED;
        if (flags & MCL_ONFAULT)
            mm->def_flags |= VM_LOCKONFAULT;
        // With MCL_FUTURE alone, existing regions keep the flags they have; going on with to_add 0
        // would unlock them.
        if (!(flags & MCL_CURRENT))
            return 0;
    }
    unsigned long to_add = 0;
    if (flags & MCL_CURRENT) {
        to_add |= VM_LOCKED;
        if (flags & MCL_ONFAULT)
            to_add |= VM_LOCKONFAULT;
    }
    vm_area_struct *prev = nullptr;
    // The step uses prev rather than vma, since mlock_fixup may leave a different region in its
    // place.
    for (vm_area_struct *vma = mm->mmap; vma; vma = prev->vm_next) {
        unsigned long newflags = (vma->vm_flags & VM_LOCKED_CLEAR_MASK) | to_add;
        // Errors are ignored: every region gets its chance.
        (void)mlock_fixup(vma, &prev, vma->vm_start, vma->vm_end, newflags);
        cond_resched();
    }
    return 0;
}

} // namespace

bool can_do_mlock()
{
    task_struct *t = get_current();
    // With a limit of 0, a task that has a signal structure needs CAP_IPC_LOCK.
    return !t->signal || task_rlimit(t, RLIMIT_MEMLOCK_INDEX) != 0 || capable(CAP_IPC_LOCK);
}

void munlock_vma_pages_range(vm_area_struct *vma, unsigned long start, unsigned long end)
{
    // The flags go first: restore_one, for one, mlocks a page again when it maps it into a region
    // that still has VM_LOCKED.
    vma->vm_flags &= VM_LOCKED_CLEAR_MASK;
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        // FOLL_GET takes the reference that put_page drops below. Addresses with no usable page
        // are skipped.
        page *pg = follow_page(vma, addr, FOLL_GET | FOLL_DUMP);
        if (!pg || IS_ERR(pg))
            continue;
        lock_page(pg);
        munlock_vma_page(pg);
        unlock_page(pg);
        put_page(pg);
        cond_resched();
    }
}

long sys_mlock(unsigned long start, unsigned long len) { return do_mlock(start, len, VM_LOCKED); }

long sys_mlock2(unsigned long start, unsigned long len, int flags)
{
    if (flags & ~MLOCK_ONFAULT)
        return -EINVAL;
    unsigned long vm_flags = VM_LOCKED;
    if (flags & MLOCK_ONFAULT)
        vm_flags |= VM_LOCKONFAULT;
    return do_mlock(start, len, vm_flags);
}

long sys_munlock(unsigned long start, unsigned long len)
{
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    // Rounding matches do_mlock, so a page touched by even one byte of the range is unlocked
    // whole.
    start &= PAGE_MASK;
    mm_struct *mm = get_current()->mm;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = apply_vma_lock_flags(start, len, 0);
    mmap_write_unlock(mm);
    return ret;
}

long sys_mlockall(int flags)
{
    // MCL_ONFAULT only modifies the other two flags, so it is refused on its own.
    if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT)) || flags == MCL_ONFAULT)
        return -EINVAL;
    if (!can_do_mlock())
        return -EPERM;
    unsigned long limit = memlock_limit_pages();
    mm_struct *mm = get_current()->mm;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = -ENOMEM;
    // The limit is compared with the whole address space only when current regions are to be
    // locked; MCL_FUTURE alone passes without that test.
    if (!(flags & MCL_CURRENT) || mm->total_vm <= limit || capable(CAP_IPC_LOCK))
        ret = apply_mlockall_flags(flags);
    mmap_write_unlock(mm);
    if (!ret && (flags & MCL_CURRENT))
        mm_populate_range(0, TASK_SIZE, true);
    return ret;
}

long sys_munlockall()
{
    mm_struct *mm = get_current()->mm;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    // Flags of 0 clear the lock bits from the default flags and from the existing regions.
    apply_mlockall_flags(0);
    mmap_write_unlock(mm);
    return 0;
}

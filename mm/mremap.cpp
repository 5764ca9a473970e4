// Resizing and moving mappings: mremap and the page-table move that
// program execution also uses to relocate its stack.
#include "memory_internal.h"
#include <morvu/mmap.h>
#include <morvu/mman.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mm_util.h>
#include <morvu/rmap.h>
#include <morvu/address_space.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/task_mm.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <asm/tlbflush.h>

namespace {

constexpr int RLIMIT_MEMLOCK_INDEX = 8;

// Both ranges must lie within one page table each, which move_page_tables ensures, so op and np
// can step forward together. An entry is cleared in the old slot before it is handed to the new
// one, so it is never present in both.
void move_ptes(vm_area_struct *vma, unsigned long *old_pmd, unsigned long old_addr, unsigned long old_end,
               vm_area_struct *new_vma, unsigned long *new_pmd, unsigned long new_addr)
{
    bool flush = false;
    const unsigned long start = old_addr;
    pte_t *op = pte_offset(old_pmd, old_addr);
    pte_t *np = pte_offset(new_pmd, new_addr);
    for (; old_addr < old_end; op++, np++, old_addr += PAGE_SIZE, new_addr += PAGE_SIZE) {
        pte_t e = *op;
        if (pte_none(e))
            continue;
        *op = 0;
        // Swap and other non-present entries are not cached in the TLB, so the flush is due only
        // if a present entry was moved.
        flush |= pte_present(e);
        ppc_pte_sync_icache(new_vma->vm_mm, new_addr, np, e);
    }
    // old_addr has advanced by now, hence the saved start. The flush comes before the caller drops
    // the reverse-map locks.
    if (flush)
        flush_tlb_range(vma, start, old_end);
}

} // namespace

// Works in steps that cross no 4 MB boundary on either side, as one page table covers 4 MB. Moving
// 0x3000 bytes from 0xbff000 to 0x10000000 takes a step of 0x1000 up to 0xc00000, then one of
// 0x2000. The result is the number of bytes covered; less than len means a page table could not be
// installed.
unsigned long move_page_tables(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks)
{
    mm_struct *mm = vma->vm_mm;
    const unsigned long old_end = old_addr + len;
    const unsigned long first = old_addr;
    for (unsigned long extent; old_addr < old_end; old_addr += extent, new_addr += extent) {
        cond_resched();
        unsigned long next = (old_addr + 0x400000ul) & ~0x3ffffful;
        extent = next - old_addr;
        if (extent > old_end - old_addr)
            extent = old_end - old_addr;
        unsigned long nnext = (new_addr + 0x400000ul) & ~0x3ffffful;
        if (extent > nnext - new_addr)
            extent = nnext - new_addr;
        unsigned long *old_pmd = pgd_entry(mm, old_addr);
        // The loop still adds extent here, so a hole without a page table counts as moved.
        if (!*old_pmd || pgd_bad(*old_pmd))
            continue;
        unsigned long *new_pmd = pgd_entry(new_vma->vm_mm, new_addr);
        // Leaving with break skips the increment, so the return value covers completed steps only
        // and move_vma can undo exactly those.
        if (!*new_pmd && pte_table_install(new_vma->vm_mm, new_pmd))
            break;
        address_space *mapping = nullptr;
        anon_vma *av = nullptr;
        // With both locks held for writing, a reverse-map walk that takes them finds each entry at
        // its old or its new place, not in between. The file lock is taken first and released
        // last.
        if (need_rmap_locks) {
            mapping = vma->vm_file ? vma_mapping(vma) : nullptr;
            if (mapping)
                down_write(&mapping->i_mmap_rwsem);
            av = vma->anon_vma;
            if (av)
                anon_vma_lock_write(av);
        }
        move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_vma, new_pmd, new_addr);
        if (av)
            anon_vma_unlock_write(av);
        if (mapping)
            up_write(&mapping->i_mmap_rwsem);
    }
    return old_addr - first;
}

unsigned long move_vma_page_tables(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
                                   unsigned long new_addr, unsigned long len, bool need_rmap_locks)
{
    if (!len)
        return 0;
    return move_page_tables(vma, old_addr, new_vma, new_addr, len, need_rmap_locks);
}

namespace {

struct remap_state {
    bool locked = false; // the moved or grown pages belong to a locked region
    // Pages charged by vma_to_resize for the growth, to be taken off vm_committed_pages again if
    // the call fails.
    unsigned long charged = 0;
};

unsigned long move_vma(vm_area_struct *vma, unsigned long old_addr, unsigned long old_len, unsigned long new_len,
                       unsigned long new_addr, unsigned long flags, remap_state *st)
{
    mm_struct *mm = vma->vm_mm;
    unsigned long vm_flags = vma->vm_flags;
    // Leaves headroom for the new region and for the unmap below, which may split the old one.
    if (mm->map_count >= sysctl_max_map_count - 3)
        return (unsigned long)-ENOMEM;
    // Keeps the file position of the moved part: with vm_pgoff 5 and old_addr 0x3000 past
    // vm_start, the new region starts at page offset 8.
    unsigned long new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> 12);
    bool need_rmap_locks = false;
    // vma is passed by address, so the call can change which region it points to; vm_flags was
    // saved beforehand.
    vm_area_struct *new_vma = vma_copy_to(&vma, new_addr, new_len, new_pgoff, &need_rmap_locks);
    if (!new_vma)
        return (unsigned long)-ENOMEM;
    long err = 0;
    unsigned long moved = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks);
    if (moved < old_len)
        err = -ENOMEM;
    else if (vma->vm_ops && vma->vm_ops->mremap)
        err = vma->vm_ops->mremap(new_vma);
    if (err) {
        // Put the entries back and unmap the new range instead.
        move_page_tables(new_vma, new_addr, vma, old_addr, moved, true);
        // From here the old_ names describe the new range, so the shared code below unmaps that
        // instead, and new_addr carries the error code out as the return value.
        vma = new_vma;
        old_len = new_len;
        old_addr = new_addr;
        new_addr = (unsigned long)err;
    }
    unsigned long excess = 0;
    bool split = false;
    if (vm_flags & VM_ACCOUNT) {
        // The flag is cleared so that unmapping the range does not give back a charge that now
        // belongs to the new region. excess is what the region holds beyond the range: moving
        // 0x2000 bytes from 0x1000 inside a 0x5000 region leaves 0x3000, in two pieces, so split
        // is set.
        vma->vm_flags &= ~VM_ACCOUNT;
        excess = vma->vm_end - vma->vm_start - old_len;
        if (old_addr > vma->vm_start && old_addr + old_len < vma->vm_end)
            split = true;
    }
    // The new range is accounted before the old one goes; restoring this mark later keeps the
    // brief overlap out of the recorded peak.
    unsigned long hiwater_vm = mm->hiwater_vm;
    mm_account_vm_pages(mm, vma->vm_flags, (long)(new_len >> 12));
    // The old region stays mapped without its pages. It keeps its own charge and loses its lock
    // flags, while locked_vm is left as it was because the lock passes to the new region.
    if (!err && (flags & MREMAP_DONTUNMAP)) {
        if (vm_flags & VM_ACCOUNT) {
            vma->vm_flags |= VM_ACCOUNT;
            (void)vm_commit_check(mm, (long)(new_len >> 12), capable(CAP_SYS_ADMIN));
        }
        if (new_vma == vma)
            split = false;
        vma->vm_flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
    } else {
        if (munmap_range(mm, old_addr, old_len) < 0) {
            vm_committed_pages -= (long)(excess >> 12);
            excess = 0;
        }
        // This also runs after a rollback, so locked may be set on failure; sys_mremap clears it
        // when it sees the error.
        if (vm_flags & VM_LOCKED) {
            mm->locked_vm += new_len >> 12;
            st->locked = true;
        }
    }
    mm->hiwater_vm = hiwater_vm;
    // With no excess the old region may be gone entirely, so vma is touched only if a piece of it
    // survived. After a split the tail is the next region and needs the flag too.
    if (excess) {
        vma->vm_flags |= VM_ACCOUNT;
        if (split && vma->vm_next)
            vma->vm_next->vm_flags |= VM_ACCOUNT;
    }
    return new_addr;
}

// Checks that the range may take its new size and charges the growth. Callers pass new_len no
// smaller than old_len, so the differences below do not go negative. Returns null with the reason
// in *err.
vm_area_struct *vma_to_resize(unsigned long addr, unsigned long old_len, unsigned long new_len,
                              unsigned long flags, remap_state *st, long *err)
{
    mm_struct *mm = get_current()->mm;
    vm_area_struct *vma = find_vma(mm, addr);
    *err = -EFAULT;
    if (!vma || vma->vm_start > addr)
        return nullptr;
    // A zero old_len asks for a second mapping of the same pages, which makes sense only for
    // shared memory.
    if (!old_len && !(vma->vm_flags & (VM_SHARED | VM_MAYSHARE))) {
        pr_warn_once("%s (%d): attempted to duplicate a private mapping with mremap.  This is not supported.\n",
                     get_current()->comm, get_current()->pid);
        *err = -EINVAL;
        return nullptr;
    }
    if ((flags & MREMAP_DONTUNMAP) && (vma->vm_ops || (vma->vm_flags & VM_SHARED))) {
        *err = -EINVAL;
        return nullptr;
    }
    // The range must lie inside one region; *err still holds -EFAULT here.
    if (old_len > vma->vm_end - addr)
        return nullptr;
    *err = 0;
    if (new_len == old_len)
        return vma;
    unsigned long pgoff = (addr - vma->vm_start) >> 12;
    pgoff += vma->vm_pgoff;
    // Catches a page offset that wraps: 0xfffffffe plus 3 pages gives 1 in 32 bits.
    if (pgoff + (new_len >> 12) < pgoff) {
        *err = -EINVAL;
        return nullptr;
    }
    if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP)) {
        *err = -EFAULT;
        return nullptr;
    }
    if (vma->vm_flags & VM_LOCKED) {
        // locked_vm counts pages, the limit bytes. With 16 locked pages, growing from 0x2000 to
        // 0x5000 compares 0x13000 with the limit.
        unsigned long locked = (mm->locked_vm << 12) + new_len - old_len;
        if (locked > task_rlimit(get_current(), RLIMIT_MEMLOCK_INDEX) && !capable(CAP_IPC_LOCK)) {
            *err = -EAGAIN;
            return nullptr;
        }
    }
    if (!mm_may_expand_vm(mm, vma->vm_flags, (new_len - old_len) >> 12)) {
        *err = -ENOMEM;
        return nullptr;
    }
    if (vma->vm_flags & VM_ACCOUNT) {
        long charged = (long)((new_len - old_len) >> 12);
        if (vm_commit_check(mm, charged, capable(CAP_SYS_ADMIN))) {
            *err = -ENOMEM;
            return nullptr;
        }
        st->charged = (unsigned long)charged;
    }
    return vma;
}

unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr, unsigned long new_len,
                        unsigned long flags, remap_state *st)
{
    mm_struct *mm = get_current()->mm;
    if (new_addr & ~PAGE_MASK)
        return (unsigned long)-EINVAL;
    // Testing new_len first keeps TASK_SIZE - new_len from wrapping.
    if (new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len)
        return (unsigned long)-EINVAL;
    // Touching ranges pass: 0x3000 bytes at 0x10000000 may move to 0x10003000 but not to
    // 0x10002000.
    if (addr + old_len > new_addr && new_addr + new_len > addr)
        return (unsigned long)-EINVAL;
    if (mm->map_count + 2 >= sysctl_max_map_count - 3)
        return (unsigned long)-ENOMEM;
    if (flags & MREMAP_FIXED) {
        // The target is cleared before the source is checked, so a later error does not bring back
        // what was mapped there.
        int r = munmap_range(mm, new_addr, new_len);
        if (r)
            return (unsigned long)(long)r;
    }
    // The tail is cut off first, so the rest is a move of equal lengths that needs no new charge.
    // When the lengths already match, the result of the empty unmap is ignored.
    if (old_len >= new_len) {
        int r = munmap_range(mm, addr + new_len, old_len - new_len);
        if (r && old_len != new_len)
            return (unsigned long)(long)r;
        old_len = new_len;
    }
    long err;
    vm_area_struct *vma = vma_to_resize(addr, old_len, new_len, flags, st, &err);
    if (!vma)
        return (unsigned long)err;
    unsigned long ret;
    // Both ranges stay mapped, so the full length counts against the address-space limit, not just
    // the growth.
    if ((flags & MREMAP_DONTUNMAP) && !mm_may_expand_vm(mm, vma->vm_flags, old_len >> 12)) {
        ret = (unsigned long)-ENOMEM;
    } else {
        unsigned long map_flags = (flags & MREMAP_FIXED) ? MAP_FIXED : 0;
        if (vma->vm_flags & VM_MAYSHARE)
            map_flags |= MAP_SHARED;
        ret = get_unmapped_area(vma->vm_file, new_addr, new_len,
                                vma->vm_pgoff + ((addr - vma->vm_start) >> 12), map_flags);
        if (!IS_ERR_VALUE(ret)) {
            // Without MREMAP_FIXED the requested address is only a hint and the chosen one is
            // used.
            if (!(flags & MREMAP_FIXED))
                new_addr = ret;
            ret = move_vma(vma, addr, old_len, new_len, new_addr, flags, st);
        }
    }
    if (IS_ERR_VALUE(ret)) {
        vm_committed_pages -= (long)st->charged;
        // Zeroed so that the exit path of sys_mremap does not refund the same pages again.
        st->charged = 0;
    }
    return ret;
}

bool vma_expandable(vm_area_struct *vma, unsigned long delta)
{
    unsigned long end = vma->vm_end + delta;
    if (end < vma->vm_end)
        return false;
    if (vma->vm_next && vma->vm_next->vm_start < end)
        return false;
    // The first two tests rule out wrapping and a neighbour in the way; this one asks whether the
    // enlarged range is allowed at that fixed address.
    return !IS_ERR_VALUE(get_unmapped_area(nullptr, vma->vm_start, end - vma->vm_start, 0, MAP_FIXED));
}

} // namespace

unsigned long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                         unsigned long new_addr)
{
    if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE | MREMAP_DONTUNMAP))
        return (unsigned long)-EINVAL;
    if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
        return (unsigned long)-EINVAL;
    if ((flags & MREMAP_DONTUNMAP) && (!(flags & MREMAP_MAYMOVE) || old_len != new_len))
        return (unsigned long)-EINVAL;
    if (addr & ~PAGE_MASK)
        return (unsigned long)-EINVAL;
    old_len = PAGE_ALIGN(old_len);
    new_len = PAGE_ALIGN(new_len);
    // Also catches a huge length that PAGE_ALIGN wrapped to zero.
    if (!new_len)
        return (unsigned long)-EINVAL;
    mm_struct *mm = get_current()->mm;
    if (mmap_write_lock_killable(mm))
        return (unsigned long)-EINTR;
    remap_state st;
    bool downgraded = false;
    unsigned long ret;
    if (flags & (MREMAP_FIXED | MREMAP_DONTUNMAP)) {
        ret = mremap_to(addr, old_len, new_addr, new_len, flags, &st);
        goto out;
    }
    if (old_len >= new_len) {
        int r = munmap_range_core(mm, addr + new_len, old_len - new_len, true);
        if (r < 0 && old_len != new_len) {
            ret = (unsigned long)(long)r;
            goto out;
        }
        ret = addr;
        // A result of 1 means the unmap has already downgraded the lock to a read lock, so the
        // exit must release it as one.
        downgraded = r == 1;
        goto out;
    }
    {
        long err;
        vm_area_struct *vma = vma_to_resize(addr, old_len, new_len, flags, &st, &err);
        if (!vma) {
            ret = (unsigned long)err;
            goto out;
        }
        // Growing in place is possible only when the range ends exactly where its region ends.
        if (old_len == vma->vm_end - addr && vma_expandable(vma, new_len - old_len)) {
            long pages = (long)((new_len - old_len) >> 12);
            if (vma_adjust_bounds(vma, vma->vm_start, addr + new_len, vma->vm_pgoff, nullptr, vma)) {
                ret = (unsigned long)-ENOMEM;
                goto out;
            }
            mm_account_vm_pages(mm, vma->vm_flags, pages);
            if (vma->vm_flags & VM_LOCKED) {
                mm->locked_vm += (unsigned long)pages;
                st.locked = true;
                // The populate step at the end works from new_addr, which for growth in place is
                // the old address.
                new_addr = addr;
            }
            ret = addr;
            goto out;
        }
        ret = (unsigned long)-ENOMEM;
        if (flags & MREMAP_MAYMOVE) {
            unsigned long map_flags = (vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0;
            new_addr = get_unmapped_area(vma->vm_file, 0, new_len,
                                         vma->vm_pgoff + ((addr - vma->vm_start) >> 12), map_flags);
            if (IS_ERR_VALUE(new_addr)) {
                ret = new_addr;
                goto out;
            }
            ret = move_vma(vma, addr, old_len, new_len, new_addr, flags, &st);
        }
    }
out:
    if (IS_ERR_VALUE(ret)) {
        vm_committed_pages -= (long)st.charged;
        st.locked = false;
    }
    if (downgraded)
        up_read(&mm->mmap_lock);
    else
        mmap_write_unlock(mm);
    // Runs after the lock is released and faults in just the added tail of a locked region.
    if (st.locked && new_len > old_len)
        mm_populate_range(new_addr + old_len, new_len - old_len, true);
    return ret;
}

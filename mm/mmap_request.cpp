// Mapping requests, unmapping and the heap of the current address space.
// Callers hold mmap_lock for writing unless a function takes it itself.
#include <morvu/mmap.h>
#include <morvu/mman.h>
#include <morvu/mm_pgtable.h>
#include <morvu/rmap.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/swap.h>
#include <morvu/sched.h>
#include <morvu/fs.h>
#include <morvu/stat.h>
#include <morvu/file_table.h>
#include <morvu/fdtable.h>
#include <morvu/cred.h>
#include <morvu/address_space.h>
#include <morvu/blkdev.h>
#include <morvu/task_mm.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/err.h>

// Finds, creates and removes regions of the current address space. A mapping request goes from
// mmap_map_request, which turns prot and flags into region flags, through get_unmapped_area to
// mmap_create_region, which clears the range, charges memory and merges or links a region.
// Unmapping runs through munmap_range_core, which splits at the edges, detaches the regions and
// only then zaps their pages and releases them. The heap calls share the search and unmapping code
// but build their region in do_brk_flags. Regions, counters and mm->brk are changed under
// mmap_lock, and populating is left until it is dropped.
extern unsigned long dac_mmap_min_addr;

constinit int randomize_va_space = 2;

mm_struct *current_mm() { return get_current()->mm; }

namespace {

constexpr int RLIMIT_DATA_INDEX = 2;
constexpr int RLIMIT_MEMLOCK_INDEX = 8;
constexpr unsigned int READ_IMPLIES_EXEC = 0x400000;
constexpr u32 FMODE_UNSIGNED_OFFSET = 0x2000;
constexpr unsigned long LEGACY_MAP_MASK = 0x7c0799f3;
constexpr unsigned long TOPDOWN_FALLBACK_BASE = 0x48000000;

unsigned long mmap_min_addr() { return dac_mmap_min_addr; }

unsigned long calc_vm_prot_bits(unsigned long prot)
{
    return (prot & PROT_READ ? VM_READ : 0) | (prot & PROT_WRITE ? VM_WRITE : 0) |
           (prot & PROT_EXEC ? VM_EXEC : 0);
}

unsigned long calc_vm_flag_bits(unsigned long flags)
{
    return (flags & MAP_GROWSDOWN ? VM_GROWSDOWN : 0) | (flags & MAP_DENYWRITE ? VM_DENYWRITE : 0) |
           (flags & MAP_LOCKED ? VM_LOCKED : 0) | (flags & MAP_SYNC ? VM_SYNC : 0);
}

// Tells whether len more bytes may be locked, counted in pages. With a limit of 65536 bytes (16
// pages) and 12 pages locked, 4 more pass and 5 are refused. The limit is skipped without
// VM_LOCKED, with CAP_IPC_LOCK or for a task without a signal structure.
bool mlock_future_ok(mm_struct *mm, unsigned long flags, unsigned long len)
{
    if (!(flags & VM_LOCKED) || capable(CAP_IPC_LOCK))
        return true;
    task_struct *t = get_current();
    if (!t->signal)
        return true;
    unsigned long limit = task_rlimit(t, RLIMIT_MEMLOCK_INDEX) >> 12;
    return mm->locked_vm + (len >> 12) <= limit;
}

// The largest byte range a file of this kind may map.
u64 file_mmap_size_max(file *f, inode *in)
{
    if (S_ISREG(in->i_mode) || S_ISSOCK(in->i_mode) || S_ISBLK(in->i_mode))
        return (1ull << 44) - 4096;
    if (f->f_modebits & FMODE_UNSIGNED_OFFSET)
        return ~0ull;
    return 0xffffffffull;
}

bool file_mmap_ok(file *f, inode *in, unsigned long pgoff, unsigned long len)
{
    u64 maxsize = file_mmap_size_max(f, in);
    if (maxsize && len > maxsize)
        return false;
    // Taking len off the maximum avoids adding offset and length, which could overflow. With a
    // maximum of 0xffffffff and len 0x1000, the last page offset accepted is 0xffffe.
    maxsize -= len;
    return (u64)pgoff <= maxsize >> 12;
}

// Pages of existing regions inside [addr, end).
unsigned long count_vma_pages_range(mm_struct *mm, unsigned long addr, unsigned long end)
{
    unsigned long nr = 0;
    for (vm_area_struct *v = find_vma(mm, addr); v && v->vm_start < end; v = v->vm_next) {
        unsigned long s = max(v->vm_start, addr), e = min(v->vm_end, end);
        if (s < e)
            nr += (e - s) >> 12;
    }
    return nr;
}

// Private writable mappings can come to need memory of their own for copied pages, so they are
// charged unless VM_NORESERVE is set.
bool accountable_mapping(unsigned long vm_flags)
{
    return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

// Takes the regions of [start, end) out of the list and the tree.
void detach_vmas(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, unsigned long end)
{
    vm_area_struct *last = nullptr;
    vm_area_struct *v = vma;
    while (v && v->vm_start < end) {
        vma_rb_erase_gap(v, &mm->mm_rb);
        mm->map_count--;
        last = v;
        v = v->vm_next;
    }
    if (prev)
        prev->vm_next = v;
    else
        mm->mmap = v;
    // The free space below the first region left above has grown, so its gap is recomputed along
    // with its back link. If none is left, the highest end falls back to that of prev, or to 0.
    if (v) {
        v->vm_prev = prev;
        vma_gap_update(v);
    } else {
        mm->highest_vm_end = prev ? prev->vm_end : 0;
    }
    // Ends the detached run, since mmap_unmap_pages and remove_detached follow vm_next and would
    // otherwise run on into live regions.
    if (last)
        last->vm_next = nullptr;
    mm->vmacache_seqnum++;
}

// Runs after the pages are zapped, because it drops the file references and releases the regions
// themselves. The peak in hiwater_vm is recorded before the page counts fall, and the commit
// charge is given back in one sum for the VM_ACCOUNT regions.
void remove_detached(mm_struct *mm, vm_area_struct *vma)
{
    if (mm->hiwater_vm < mm->total_vm)
        mm->hiwater_vm = mm->total_vm;
    long nr_accounted = 0;
    while (vma) {
        vm_area_struct *next = vma->vm_next;
        long pages = (long)vma_pages(vma);
        if (vma->vm_flags & VM_ACCOUNT)
            nr_accounted += pages;
        mm_account_vm_pages(mm, vma->vm_flags, -pages);
        if (vma->vm_ops && vma->vm_ops->close)
            vma->vm_ops->close(vma);
        if (vma->vm_file)
            fput(vma->vm_file);
        vma_release(vma);
        vma = next;
    }
    vm_committed_pages -= nr_accounted;
}

} // namespace

// Zaps a null-ended run of regions that must not be in the list, because prev->vm_next is taken as
// the first region above the hole. That holds for detached regions and for a new one whose mmap
// operation failed before linking. The resident peak is saved first, as zapping lowers the
// counters.
void mmap_unmap_pages(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, unsigned long start,
                      unsigned long end)
{
    vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
    lru_drain_local();
    mmu_gather tlb;
    mmu_gather_begin(&tlb, mm, start, end);
    unsigned long rss = (unsigned long)(get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) +
                                        get_mm_counter(mm, MM_SHMEMPAGES));
    if (mm->hiwater_rss < rss)
        mm->hiwater_rss = rss;
    bool pfn = false;
    for (vm_area_struct *v = vma; v; v = v->vm_next) {
        unsigned long s = max(v->vm_start, start), e = min(v->vm_end, end);
        if (s < e)
            zap_vma_page_range(&tlb, v, s, e, nullptr);
        pfn |= (v->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) != 0;
    }
    if (pfn)
        mmu_gather_flush(&tlb);
    // Page tables can span more than the range, so the bounds are the neighbours' edges: with prev
    // ending at 0x10000 and next starting at 0x50000, tables are freed within [0x10000, 0x50000).
    free_region_tables(&tlb, vma, prev ? prev->vm_end : 0, next ? next->vm_start : TASK_SIZE);
    mmu_gather_finish(&tlb, start, end);
}

// Returns 0 or a negative error with mmap_lock still held for writing, or 1 if it was downgraded,
// in which case the caller must release it with up_read. start must be page aligned, while len is
// rounded up. A range without regions succeeds with 0.
int munmap_range_core(mm_struct *mm, unsigned long start, unsigned long len, bool downgrade)
{
    if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start)
        return -EINVAL;
    len = PAGE_ALIGN(len);
    if (!len)
        return -EINVAL;
    unsigned long end = start + len;
    vm_area_struct *prev;
    vm_area_struct *vma = find_vma_with_prev(mm, start, &prev);
    if (!vma || vma->vm_start >= end)
        return 0;
    if (start > vma->vm_start) {
        // Cutting a hole in the middle leaves one region more than before: removing [0x3000,
        // 0x5000) from [0x1000, 0x9000) leaves [0x1000, 0x3000) and [0x5000, 0x9000).
        if (end < vma->vm_end && mm->map_count >= sysctl_max_map_count)
            return -ENOMEM;
        int err = vma_split_at(mm, vma, start, 0);
        if (err)
            return err;
        prev = vma;
    }
    vm_area_struct *last = find_vma(mm, end);
    if (last && end > last->vm_start) {
        int err = vma_split_at(mm, last, end, 1);
        if (err)
            return err;
    }
    // The splits may have put a different object at start, so the first region to remove is read
    // from the list again.
    vma = prev ? prev->vm_next : mm->mmap;
    if (mm->locked_vm) {
        for (vm_area_struct *v = vma; v && v->vm_start < end; v = v->vm_next)
            if (v->vm_flags & VM_LOCKED) {
                mm->locked_vm -= vma_pages(v);
                munlock_vma_pages_range(v, v->vm_start, v->vm_end);
            }
    }
    // Must come before the downgrade: once others can take the lock for reading, their lookups
    // must not find these regions. No error is returned past this point.
    detach_vmas(mm, vma, prev, end);
    vm_area_struct *after = prev ? prev->vm_next : mm->mmap;
    // A region that grows down could expand into the range on a page fault, which needs only the
    // read lock, while page tables there are being freed. The write lock is therefore kept.
    if (after && (after->vm_flags & VM_GROWSDOWN))
        downgrade = false;
    if (downgrade)
        downgrade_write(&mm->mmap_lock);
    mmap_unmap_pages(mm, vma, prev, start, end);
    remove_detached(mm, vma);
    return downgrade ? 1 : 0;
}

int munmap_range(mm_struct *mm, unsigned long start, unsigned long len)
{
    return munmap_range_core(mm, start, len, false);
}

int vm_munmap(unsigned long start, unsigned long len)
{
    mm_struct *mm = get_current()->mm;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = munmap_range(mm, start, len);
    mmap_write_unlock(mm);
    return ret;
}

long sys_munmap(unsigned long addr, unsigned long len)
{
    mm_struct *mm = get_current()->mm;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = munmap_range_core(mm, addr, len, true);
    if (ret == 1) {
        up_read(&mm->mmap_lock);
        return 0;
    }
    mmap_write_unlock(mm);
    return ret;
}

// --- Free ranges ---------------------------------------------------------

namespace {

// Settles the address without a search if it can, and sets done when it has. A fixed address is
// returned as it is: get_unmapped_area checks its range and alignment, and the callers deal with
// overlaps. A hint is taken only if it also respects the guard gaps of both neighbours; otherwise
// done is false and the 0 returned means nothing.
unsigned long area_hint(mm_struct *mm, unsigned long addr, unsigned long len, unsigned long flags, bool *done)
{
    *done = true;
    if (len > TASK_SIZE - mmap_min_addr())
        return (unsigned long)-ENOMEM;
    if (flags & MAP_FIXED)
        return addr;
    if (addr) {
        addr = PAGE_ALIGN(addr);
        vm_area_struct *prev;
        vm_area_struct *vma = find_vma_with_prev(mm, addr, &prev);
        if (TASK_SIZE - len >= addr && addr >= mmap_min_addr() && (!vma || addr + len <= vm_start_gap(vma)) &&
            (!prev || addr >= vm_end_gap(prev)))
            return addr;
    }
    *done = false;
    return 0;
}

} // namespace

unsigned long mmap_area_bottom_up(file *, unsigned long addr, unsigned long len, unsigned long, unsigned long flags)
{
    mm_struct *mm = get_current()->mm;
    bool done;
    unsigned long r = area_hint(mm, addr, len, flags, &done);
    if (done)
        return r;
    unmapped_area_request info = {0, len, mm->mmap_base, TASK_SIZE, 0, 0};
    return unmapped_area_bottom_up(&info);
}

unsigned long mmap_area_top_down(file *, unsigned long addr, unsigned long len, unsigned long, unsigned long flags)
{
    mm_struct *mm = get_current()->mm;
    bool done;
    unsigned long r = area_hint(mm, addr, len, flags, &done);
    if (done)
        return r;
    unmapped_area_request info = {VM_UNMAPPED_AREA_TOPDOWN, len, max(4096ul, mmap_min_addr()), mm->mmap_base, 0, 0};
    r = unmapped_area_top_down(&info);
    // An error is not page aligned, for example -ENOMEM ends in 0xff4, so low bits mean that
    // nothing was free below mmap_base. A bottom-up search from the fallback base is then tried
    // before giving up.
    if (r & ~PAGE_MASK) {
        info = {0, len, TOPDOWN_FALLBACK_BASE, TASK_SIZE, 0, 0};
        r = unmapped_area_bottom_up(&info);
    }
    return r;
}

// Prefers the file's own search, then that of the address space, then bottom up. The checks after
// it apply to a MAP_FIXED address too: past TASK_SIZE gives -ENOMEM, misaligned -EINVAL, and below
// the minimum without CAP_SYS_RAWIO -EPERM.
unsigned long get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags)
{
    if (len > TASK_SIZE)
        return (unsigned long)-ENOMEM;
    get_unmapped_area_fn search = get_current()->mm->get_unmapped_area;
    if (f && f->f_ops && f->f_ops->get_unmapped_area)
        search = f->f_ops->get_unmapped_area;
    else if (!f && (flags & MAP_SHARED))
        pgoff = 0;
    if (!search)
        search = mmap_area_bottom_up;
    addr = search(f, addr, len, pgoff, flags);
    if (IS_ERR_VALUE(addr))
        return addr;
    if (addr > TASK_SIZE - len)
        return (unsigned long)-ENOMEM;
    if (addr & ~PAGE_MASK)
        return (unsigned long)-EINVAL;
    if (addr < mmap_min_addr() && !capable(CAP_SYS_RAWIO))
        return (unsigned long)-EPERM;
    return addr;
}

// --- Creating regions -------------------------------------------------------

unsigned long mmap_create_region(file *f, unsigned long addr, unsigned long len, unsigned long vm_flags,
                                 unsigned long pgoff)
{
    mm_struct *mm = get_current()->mm;
    unsigned long npages = len >> 12;
    if (!mm_may_expand_vm(mm, vm_flags, npages)) {
        // Pages already mapped in the range will be replaced, so only the growth counts: 16 pages
        // laid over 6 existing ones need room for 10.
        unsigned long nr = npages - count_vma_pages_range(mm, addr, addr + len);
        if (!mm_may_expand_vm(mm, vm_flags, nr))
            return (unsigned long)-ENOMEM;
    }
    vm_area_struct *prev;
    rb_node **link, *parent;
    // Unmapping changes the list and tree, so prev, link and parent are looked up again until
    // nothing overlaps.
    while (vma_find_links(mm, addr, addr + len, &prev, &link, &parent))
        if (munmap_range(mm, addr, len))
            return (unsigned long)-ENOMEM;
    unsigned long charged = 0;
    if (accountable_mapping(vm_flags)) {
        if (vm_commit_check(mm, (long)npages, capable(CAP_SYS_ADMIN)))
            return (unsigned long)-ENOMEM;
        charged = npages;
        vm_flags |= VM_ACCOUNT;
    }
    vm_area_struct *vma = vma_try_merge(mm, prev, addr, addr + len, vm_flags, nullptr, f, pgoff);
    if (!vma) {
        vma = vma_create_zeroed(mm);
        if (!vma) {
            vm_committed_pages -= (long)charged;
            return (unsigned long)-ENOMEM;
        }
        vma->vm_start = addr;
        vma->vm_end = addr + len;
        vma->vm_flags = vm_flags;
        vma->vm_page_prot = vm_get_page_prot(vm_flags);
        vma->vm_pgoff = pgoff;
        address_space *mapping = f ? f->f_pagecache : nullptr;
        if (f) {
            if ((vm_flags & VM_SHARED) && mapping) {
                // A negative count bars shared writable mappings of the file. The count raised
                // below is temporary: it covers the mmap operation and is dropped on failure or
                // once the region is linked.
                if (atomic_read(&mapping->i_mmap_writable) < 0) {
                    vma_release(vma);
                    vm_committed_pages -= (long)charged;
                    return (unsigned long)-EPERM;
                }
                atomic_inc(&mapping->i_mmap_writable);
            }
            file_get(f);
            vma->vm_file = f;
            int err = f->f_ops->mmap(f, vma);
            if (err) {
                // The operation may have mapped some pages before it failed, so they are zapped
                // before the region is released.
                vma->vm_file = nullptr;
                fput(f);
                if ((vm_flags & VM_SHARED) && mapping)
                    atomic_dec(&mapping->i_mmap_writable);
                mmap_unmap_pages(mm, vma, prev, vma->vm_start, vma->vm_end);
                vma_release(vma);
                vm_committed_pages -= (long)charged;
                return (unsigned long)err;
            }
            WARN_ON_ONCE(addr != vma->vm_start);
            addr = vma->vm_start;
        } else if (vm_flags & VM_SHARED) {
            int err = shmem_zero_mapping_setup(vma);
            if (err) {
                vma_release(vma);
                vm_committed_pages -= (long)charged;
                return (unsigned long)err;
            }
        } else {
            vma->vm_ops = nullptr;
        }
        // The operation may have changed the bounds' neighbours: look again.
        if (vma_find_links(mm, vma->vm_start, vma->vm_end, &prev, &link, &parent))
            BUG();
        vma_link_all(mm, vma, prev, link, parent);
        if ((vm_flags & VM_SHARED) && mapping && f)
            atomic_dec(&mapping->i_mmap_writable);
        // The operation may have changed the region's flags, so the accounting below uses the
        // current ones. The test just above needs the old value, to match the condition under
        // which the count was raised.
        vm_flags = vma->vm_flags;
    }
    mm_account_vm_pages(mm, vm_flags, (long)npages);
    if (vm_flags & VM_LOCKED) {
        if (vm_flags & VM_SPECIAL)
            vma->vm_flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
        else
            mm->locked_vm += npages;
    }
    vma_update_page_prot(vma);
    return addr;
}

// Needs mmap_lock held for writing and returns the address or a negative error, to be told apart
// with IS_ERR_VALUE. populate stays 0 on failure; on success it may hold the length that the
// caller is to fault in after dropping the lock.
unsigned long mmap_map_request(file *f, unsigned long addr, unsigned long len, unsigned long prot,
                               unsigned long flags, unsigned long pgoff, unsigned long *populate, list_head *)
{
    mm_struct *mm = get_current()->mm;
    *populate = 0;
    if (!len)
        return (unsigned long)-EINVAL;
    if ((prot & PROT_READ) && (get_current()->personality & READ_IMPLIES_EXEC))
        prot |= PROT_EXEC;
    // Such a request is placed like a fixed one, but the overlap test after the search returns
    // -EEXIST before mmap_create_region could unmap anything.
    if (flags & MAP_FIXED_NOREPLACE)
        flags |= MAP_FIXED;
    if (!(flags & MAP_FIXED)) {
        // A hint inside the lowest page still asks for a low address.
        if (addr && addr < mmap_min_addr())
            addr = PAGE_ALIGN(mmap_min_addr());
        else
            addr &= PAGE_MASK;
    }
    len = PAGE_ALIGN(len);
    if (!len)
        return (unsigned long)-ENOMEM;
    if (pgoff + (len >> 12) < pgoff)
        return (unsigned long)-EOVERFLOW;
    if (mm->map_count > sysctl_max_map_count)
        return (unsigned long)-ENOMEM;
    addr = get_unmapped_area(f, addr, len, pgoff, flags);
    if (IS_ERR_VALUE(addr))
        return addr;
    if (flags & MAP_FIXED_NOREPLACE) {
        vm_area_struct *v = find_vma(mm, addr);
        if (v && v->vm_start < addr + len)
            return (unsigned long)-EEXIST;
    }
    unsigned long vm_flags = calc_vm_prot_bits(prot) | calc_vm_flag_bits(flags) | mm->def_flags | VM_MAYREAD |
                             VM_MAYWRITE | VM_MAYEXEC;
    if (flags & MAP_LOCKED)
        if (!can_do_mlock())
            return (unsigned long)-EPERM;
    if (!mlock_future_ok(mm, vm_flags, len))
        return (unsigned long)-EAGAIN;
    if (f) {
        inode *in = file_inode(f);
        if (!file_mmap_ok(f, in, pgoff, len))
            return (unsigned long)-EOVERFLOW;
        unsigned long type = flags & MAP_TYPE;
        if (type == MAP_SHARED) {
            // MAP_SHARED silently loses flags outside the mask, while MAP_SHARED_VALIDATE keeps
            // them and fails with -EOPNOTSUPP unless the file supports them.
            flags &= LEGACY_MAP_MASK;
            type = MAP_SHARED_VALIDATE;
        }
        if (type == MAP_SHARED_VALIDATE) {
            if (flags & ~(LEGACY_MAP_MASK | (f->f_ops ? f->f_ops->mmap_flags_supported : 0)))
                return (unsigned long)-EOPNOTSUPP;
            if ((prot & PROT_WRITE) && !(f->f_modebits & FMODE_WRITE))
                return (unsigned long)-EACCES;
            if ((prot & PROT_WRITE) && IS_SWAPFILE(in))
                return (unsigned long)-ETXTBSY;
            if (IS_APPEND(in) && (f->f_modebits & FMODE_WRITE))
                return (unsigned long)-EACCES;
            vm_flags |= VM_SHARED | VM_MAYSHARE;
            // Without write access to the file, the mapping must not become writable later, so
            // VM_MAYWRITE goes. VM_SHARED goes too, which keeps it out of the writable count, and
            // VM_MAYSHARE still marks it as shared.
            if (!(f->f_modebits & FMODE_WRITE))
                vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
            // Sends the shared case through the checks common to both types; the sharing itself
            // stays recorded in vm_flags.
            type = MAP_PRIVATE;
        }
        if (type != MAP_PRIVATE)
            return (unsigned long)-EINVAL;
        if (!(f->f_modebits & FMODE_READ))
            return (unsigned long)-EACCES;
        if (!f->f_ops || !f->f_ops->mmap)
            return (unsigned long)-ENODEV;
        if (vm_flags & VM_GROWSDOWN)
            return (unsigned long)-EINVAL;
    } else {
        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
            if (vm_flags & VM_GROWSDOWN)
                return (unsigned long)-EINVAL;
            pgoff = 0;
            vm_flags |= VM_SHARED | VM_MAYSHARE;
            break;
        case MAP_PRIVATE:
            // Using the page number of the address gives adjacent private regions consecutive
            // offsets, so they can merge: 0x7000 gives 7 and 0x8000 gives 8.
            pgoff = addr >> 12;
            break;
        default:
            return (unsigned long)-EINVAL;
        }
    }
    if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
        vm_flags |= VM_NORESERVE;
    addr = mmap_create_region(f, addr, len, vm_flags, pgoff);
    // Locked regions are populated in any case; otherwise MAP_POPULATE counts only without
    // MAP_NONBLOCK.
    if (!IS_ERR_VALUE(addr) &&
        ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
        *populate = len;
    return addr;
}

// --- The heap ---------------------------------------------------------------

namespace {

// Maps private anonymous memory at exactly addr, replacing what is there. Both addr and len must
// be page aligned, and VM_EXEC is the only flag taken from the caller. The pages are charged in
// full and VM_ACCOUNT is set to match, so that unmapping gives the charge back.
int do_brk_flags(unsigned long addr, unsigned long len, unsigned long flags)
{
    mm_struct *mm = get_current()->mm;
    if (flags & ~VM_EXEC)
        return -EINVAL;
    flags |= VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT | mm->def_flags;
    if (get_current()->personality & READ_IMPLIES_EXEC)
        flags |= VM_EXEC;
    unsigned long r = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
    if (IS_ERR_VALUE(r))
        return (int)r;
    if (!mlock_future_ok(mm, mm->def_flags, len))
        return -EAGAIN;
    vm_area_struct *prev;
    rb_node **link, *parent;
    while (vma_find_links(mm, addr, addr + len, &prev, &link, &parent))
        if (munmap_range(mm, addr, len))
            return -ENOMEM;
    unsigned long npages = len >> 12;
    if (!mm_may_expand_vm(mm, flags, npages))
        return -ENOMEM;
    if (mm->map_count > sysctl_max_map_count)
        return -ENOMEM;
    if (vm_commit_check(mm, (long)npages, capable(CAP_SYS_ADMIN)))
        return -ENOMEM;
    vm_area_struct *vma = vma_try_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, addr >> 12);
    if (!vma) {
        vma = vma_create_zeroed(mm);
        if (!vma) {
            vm_committed_pages -= (long)npages;
            return -ENOMEM;
        }
        vma->vm_ops = nullptr;
        vma->vm_start = addr;
        vma->vm_end = addr + len;
        vma->vm_pgoff = addr >> 12;
        vma->vm_flags = flags;
        vma->vm_page_prot = vm_get_page_prot(flags);
        vma_link_all(mm, vma, prev, link, parent);
    }
    mm->total_vm += npages;
    mm->data_vm += npages;
    if (flags & VM_LOCKED)
        mm->locked_vm += npages;
    return 0;
}

} // namespace

int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags)
{
    mm_struct *mm = get_current()->mm;
    unsigned long len = PAGE_ALIGN(request);
    // Rounding up wraps to 0 for a request within the last page of the number range, which must
    // fail rather than pass as an empty request.
    if (len < request)
        return -ENOMEM;
    if (!len)
        return 0;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = do_brk_flags(addr, len, flags);
    bool populate = (mm->def_flags & VM_LOCKED) != 0;
    mmap_write_unlock(mm);
    if (populate && !ret)
        mm_populate_range(addr, len, true);
    return ret;
}

int vm_brk(unsigned long addr, unsigned long len) { return vm_brk_flags(addr, len, 0); }

// Returns the new break, or the old one if the move is refused; only an interrupted wait for the
// lock gives an error code. A move inside one page just updates mm->brk: 0x5100 and 0x5f00 both
// round up to 0x6000, so nothing is mapped or unmapped.
unsigned long sys_brk(unsigned long brk)
{
    mm_struct *mm = get_current()->mm;
    if (mmap_write_lock_killable(mm))
        return (unsigned long)-EINTR;
    unsigned long origbrk = mm->brk;
    bool downgraded = false, grew = false;
    auto fail = [&] {
        if (downgraded)
            up_read(&mm->mmap_lock);
        else
            mmap_write_unlock(mm);
        return origbrk;
    };
    if (brk < mm->start_brk)
        return fail();
    task_struct *t = get_current();
    if (t->signal) {
        unsigned long lim = task_rlimit(t, RLIMIT_DATA_INDEX);
        if (lim != ~0ul && (brk - mm->start_brk) + (mm->end_data - mm->start_data) > lim)
            return fail();
    }
    unsigned long newbrk = PAGE_ALIGN(brk), oldbrk = PAGE_ALIGN(mm->brk);
    if (oldbrk != newbrk) {
        if (brk <= mm->brk) {
            // Set before unmapping, because munmap_range_core may come back with the lock held
            // only for reading. On failure the write lock is still held and the old value is
            // restored.
            mm->brk = brk;
            int r = munmap_range_core(mm, newbrk, oldbrk - newbrk, true);
            if (r < 0) {
                mm->brk = origbrk;
                return fail();
            }
            downgraded = r == 1;
        } else {
            vm_area_struct *next = find_vma(mm, oldbrk);
            // Keeps at least one free page between the new end of the heap and the guard gap of
            // the next region.
            if (next && newbrk + 4096 > vm_start_gap(next))
                return fail();
            if (do_brk_flags(oldbrk, newbrk - oldbrk, 0))
                return fail();
            grew = true;
        }
    }
    mm->brk = brk;
    bool populate = grew && (mm->def_flags & VM_LOCKED);
    if (downgraded)
        up_read(&mm->mmap_lock);
    else
        mmap_write_unlock(mm);
    if (populate)
        mm_populate_range(oldbrk, newbrk - oldbrk, true);
    return brk;
}

// There are no huge-page files, so a huge-page request is refused whether
// it names a descriptor or not.
unsigned long mmap_from_fd(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                           unsigned long fd, unsigned long pgoff)
{
    file *f = nullptr;
    if (!(flags & MAP_ANONYMOUS)) {
        // This reference lasts until the mapping call returns, and a region created for the file
        // has taken its own by then. An anonymous request ignores fd.
        f = fget((unsigned)fd);
        if (!f)
            return (unsigned long)-EBADF;
    }
    unsigned long ret = (unsigned long)-EINVAL;
    if (!(flags & MAP_HUGETLB))
        ret = vm_mmap_with_pgoff(f, addr, len, prot, flags & ~(MAP_EXECUTABLE | MAP_DENYWRITE), pgoff);
    if (f)
        fput(f);
    return ret;
}

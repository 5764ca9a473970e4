// Protection change, remap, sync, locking, advice and residency over a
// fresh address space made current for each case. Pages are faulted in
// through handle_mm_fault and read through the page tables.
#include <morvu/ktest.h>
#include "ktest_mm.h"
#include "vm_check.h"
#include "ktest_threads.h"
#include "ktest_assert.h"
#include <morvu/mmap.h>
#include <morvu/mman.h>
#include <morvu/mm_fault.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mm_util.h>
#include <morvu/mm.h>
#include <morvu/mmzone.h>
#include <morvu/page_alloc.h>
#include <morvu/fs.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/errno.h>
#include <morvu/task_mm.h>
#include <morvu/rmap.h>
#include <morvu/memcontrol.h>
#include <morvu/pagemap.h>
#include <morvu/swap.h>
#include <morvu/swapops.h>
#include <morvu/mm_util.h>

namespace {

constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;
constexpr unsigned long BASE = 0x20000000;

long map(unsigned long addr, unsigned long len, unsigned long prot = RW, unsigned long flags = ANON | MAP_FIXED)
{
    return (long)vm_mmap(nullptr, addr, len, prot, flags, 0);
}

vm_fault_t touch(mm_struct *mm, unsigned long addr, bool write = true)
{
    down_read(&mm->mmap_lock);
    vm_fault_t r = handle_mm_fault(find_vma(mm, addr), addr, write ? FAULT_FLAG_WRITE : 0, nullptr);
    if (!(r & VM_FAULT_RETRY))
        up_read(&mm->mmap_lock);
    return r;
}



page *page_of(mm_struct *mm, unsigned long addr) { return pfn_to_page(pte_pfn(entry_of(mm, addr))); }

int region_count(mm_struct *mm) { return mm->map_count; }

vm_area_struct *region_at(mm_struct *mm, unsigned long addr)
{
    vm_area_struct *v = find_vma(mm, addr);
    return v && v->vm_start <= addr ? v : nullptr;
}

const char *invariants(mm_struct *mm)
{
    const char *fault = vm_check::check(mm);
    return fault ? fault : "";
}

} // namespace

KTEST(mm_calls, mprotect_refusals)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    KT_EXPECT(mm != nullptr);
    if (!mm)
        return;
    KT_EXPECT_EQ(map(BASE, 0x2000), (long)BASE);
    const struct {
        unsigned long start, len, prot;
        long result;
    } cases[] = {
        {0x50000000, 0, PROT_READ, 0},   // length 0, even unmapped
        {BASE + 1, 0x1000, PROT_READ, -EINVAL},
        {BASE, 0x1000, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP, -EINVAL},
        {BASE, 0x1000, 0x10, -EINVAL},
        {BASE, 0xfffff000, PROT_READ, -ENOMEM}, // wraps
        {BASE - 0x1000, 0x2000, PROT_READ, -ENOMEM}, // starts in a hole
        {BASE, 0x1000, PROT_READ | PROT_GROWSDOWN, -EINVAL}, // no stack
        {BASE, 0x1000, PROT_READ | PROT_GROWSUP, -EINVAL},
    };
    for (const auto &c : cases) {
        KT_EXPECT_EQ(sys_mprotect(c.start, c.len, c.prot), c.result);
        KT_EXPECT_EQ(region_count(mm), 1);
        KT_EXPECT_EQ(region_at(mm, BASE)->vm_flags & VM_ACCESS_FLAGS, VM_READ | VM_WRITE);
    }
    // No VM_MAYWRITE (a file opened read-only): writing is refused.
    region_at(mm, BASE)->vm_flags &= ~VM_MAYWRITE;
    KT_EXPECT_EQ(sys_mprotect(BASE, 0x1000, RW), -EACCES);
    KT_EXPECT_EQ(sys_mprotect(BASE, 0x1000, PROT_READ), 0);
    KT_EXPECT_STREQ(invariants(mm), "");
}

KTEST(mm_calls, mprotect_splits_rewrites_entries_and_merges_back)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    KT_EXPECT_EQ(map(BASE, 0x4000), (long)BASE);
    for (unsigned long p = BASE; p < BASE + 0x4000; p += 0x1000)
        KT_EXPECT_EQ(touch(mm, p), 0u);
    const pte_t before = entry_of(mm, BASE + 0x1000);
    KT_EXPECT(before & _PAGE_RW);
    const s64 committed = vm_committed_pages;

    KT_EXPECT_EQ(sys_mprotect(BASE + 0x1000, 0x1000, PROT_READ), 0);
    KT_EXPECT_EQ(region_count(mm), 3);
    const pte_t after = entry_of(mm, BASE + 0x1000);
    KT_EXPECT_EQ(pte_pfn(after), pte_pfn(before));
    KT_EXPECT(!(after & _PAGE_RW));
    KT_EXPECT(after & _PAGE_DIRTY); // kept from the old entry
    KT_EXPECT(entry_of(mm, BASE) & _PAGE_RW);
    KT_EXPECT_STREQ(invariants(mm), "");

    // Writable again: one region, and its pages are not charged twice.
    KT_EXPECT_EQ(sys_mprotect(BASE + 0x1000, 0x1000, RW), 0);
    KT_EXPECT_EQ(region_count(mm), 1);
    KT_EXPECT_EQ(vm_committed_pages, committed);
    KT_EXPECT_STREQ(invariants(mm), "");

    // A hole stops the change; the part before it keeps the new protection.
    KT_EXPECT_EQ(map(BASE + 0x5000, 0x1000), (long)(BASE + 0x5000));
    KT_EXPECT_EQ(sys_mprotect(BASE, 0x6000, PROT_READ), -ENOMEM);
    KT_EXPECT_EQ(region_at(mm, BASE)->vm_flags & VM_ACCESS_FLAGS, VM_READ);
    KT_EXPECT_EQ(region_at(mm, BASE + 0x5000)->vm_flags & VM_ACCESS_FLAGS, VM_READ | VM_WRITE);
    KT_EXPECT(!(entry_of(mm, BASE + 0x3000) & _PAGE_RW));
    KT_EXPECT_STREQ(invariants(mm), "");
}

KTEST(mm_calls, mremap_checks_and_in_place_changes)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    KT_EXPECT_EQ(map(BASE, 0x4000), (long)BASE);
    KT_EXPECT_EQ(map(BASE + 0x8000, 0x1000), (long)(BASE + 0x8000));
    const struct {
        unsigned long addr, old_len, new_len, flags;
        long result;
    } refused[] = {
        {BASE, 0x1000, 0x1000, 0x8, -EINVAL},
        {BASE, 0x1000, 0x2000, MREMAP_FIXED, -EINVAL},
        {BASE, 0x1000, 0x1000, MREMAP_DONTUNMAP, -EINVAL},
        {BASE, 0x1000, 0x2000, MREMAP_DONTUNMAP | MREMAP_MAYMOVE, -EINVAL},
        {BASE + 1, 0x1000, 0x1000, 0, -EINVAL},
        {BASE, 0x1000, 0, 0, -EINVAL},
        {BASE - 0x1000, 0x1000, 0x2000, 0, -EFAULT}, // not mapped
        {BASE, 0x6000, 0x7000, 0, -EFAULT},           // spans past the region
        {BASE, 0x4000, 0x9000, 0, -ENOMEM},           // next region in the way
    };
    for (const auto &c : refused) {
        KT_EXPECT_EQ((long)sys_mremap(c.addr, c.old_len, c.new_len, c.flags, 0), c.result);
        KT_EXPECT_EQ(region_count(mm), 2);
        KT_EXPECT_EQ(region_at(mm, BASE)->vm_end, BASE + 0x4000);
    }
    // A private mapping cannot be duplicated; the warning comes once a boot.
    const u64 seq = log_ring_next_seq(log_ring_current);
    KT_EXPECT_EQ((long)sys_mremap(BASE, 0, 0x1000, MREMAP_MAYMOVE, 0), -EINVAL);
    KT_EXPECT_EQ((long)sys_mremap(BASE, 0, 0x1000, MREMAP_MAYMOVE, 0), -EINVAL);
    KT_EXPECT(ktest_log_count(seq, "attempted to duplicate a private mapping with mremap.  This is not supported.") <= 1);
    KT_EXPECT_EQ(ktest_log_count(0, "attempted to duplicate a private mapping with mremap.  This is not supported."), 1);
    KT_EXPECT_EQ(region_count(mm), 2);

    KT_EXPECT_EQ(sys_mremap(BASE, 0x4000, 0x4000, 0, 0), BASE);
    KT_EXPECT_EQ(sys_mremap(BASE, 0x4000, 0x3000, 0, 0), BASE);
    KT_EXPECT_EQ(region_at(mm, BASE)->vm_end, BASE + 0x3000);
    // Growing in place needs old_len to reach the region's end.
    KT_EXPECT_EQ((long)sys_mremap(BASE, 0x2000, 0x5000, 0, 0), -ENOMEM);
    KT_EXPECT_EQ(sys_mremap(BASE, 0x3000, 0x8000, 0, 0), BASE);
    KT_EXPECT_EQ(region_at(mm, BASE)->vm_end, BASE + 0x8000);
    KT_EXPECT_EQ(mm->total_vm, 9ul);
    KT_EXPECT_STREQ(invariants(mm), "");
}

KTEST(mm_calls, mremap_moves_entries_and_dontunmap_leaves_an_empty_range)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    KT_EXPECT_EQ(map(BASE, 0x2000), (long)BASE);
    KT_EXPECT_EQ(map(BASE + 0x2000, 0x1000, PROT_READ), (long)(BASE + 0x2000));
    KT_EXPECT_EQ(touch(mm, BASE), 0u);
    KT_EXPECT_EQ(touch(mm, BASE + 0x1000), 0u);
    data_of(mm, BASE + 0x1000)[5] = 0x5a;
    const unsigned long pfn = pte_pfn(entry_of(mm, BASE + 0x1000));

    unsigned long to = sys_mremap(BASE, 0x2000, 0x6000, MREMAP_MAYMOVE, 0);
    KT_EXPECT(!IS_ERR_VALUE(to) && to != BASE);
    KT_EXPECT_EQ(entry_of(mm, BASE + 0x1000), 0u);
    KT_EXPECT_EQ(pte_pfn(entry_of(mm, to + 0x1000)), pfn);
    KT_EXPECT_EQ(data_of(mm, to + 0x1000)[5], 0x5a);
    KT_EXPECT(region_at(mm, BASE) == nullptr);
    KT_EXPECT_EQ(region_at(mm, to)->vm_end, to + 0x6000);
    KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 2);
    KT_EXPECT_STREQ(invariants(mm), "");

    // To a fixed place that overlaps the source: refused.
    KT_EXPECT_EQ((long)sys_mremap(to, 0x2000, 0x2000, MREMAP_MAYMOVE | MREMAP_FIXED, to + 0x1000), -EINVAL);
    unsigned long fixed = sys_mremap(to, 0x2000, 0x2000, MREMAP_MAYMOVE | MREMAP_FIXED, 0x30000000);
    KT_EXPECT_EQ(fixed, 0x30000000ul);
    KT_EXPECT_EQ(pte_pfn(entry_of(mm, 0x30001000)), pfn);

    unsigned long kept = sys_mremap(0x30000000, 0x2000, 0x2000, MREMAP_MAYMOVE | MREMAP_DONTUNMAP, 0);
    KT_EXPECT(!IS_ERR_VALUE(kept));
    KT_EXPECT(region_at(mm, 0x30000000) != nullptr);
    KT_EXPECT_EQ(entry_of(mm, 0x30001000), 0u);
    KT_EXPECT_EQ(pte_pfn(entry_of(mm, kept + 0x1000)), pfn);
    // The old range reads back as zeros.
    KT_EXPECT_EQ(touch(mm, 0x30001000, false), 0u);
    KT_EXPECT_EQ(data_of(mm, 0x30001000)[5], 0);
    KT_EXPECT_STREQ(invariants(mm), "");
}

KTEST(mm_calls, msync_arguments_holes_and_locked_regions)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    KT_EXPECT_EQ(map(BASE, 0x2000), (long)BASE);
    KT_EXPECT_EQ(map(BASE + 0x3000, 0x1000), (long)(BASE + 0x3000));
    const struct {
        unsigned long start, len;
        int flags;
        long result;
    } cases[] = {
        {BASE + 1, 0x1000, MS_SYNC, -EINVAL},
        {BASE, 0x1000, 0x8, -EINVAL},
        {BASE, 0x1000, MS_SYNC | MS_ASYNC, -EINVAL},
        {BASE, 0, MS_SYNC, 0},
        {BASE, 0xfffff000, MS_SYNC, -ENOMEM},
        {BASE, 0x4000, MS_SYNC, -ENOMEM},       // a hole in the middle
        {BASE, 0x4000, MS_ASYNC, -ENOMEM},
        {BASE + 0x3000, 0x1000, MS_SYNC, 0},
        {BASE + 0x5000, 0x1000, MS_SYNC, -ENOMEM}, // past every region
    };
    for (const auto &c : cases)
        KT_EXPECT_EQ(sys_msync(c.start, c.len, c.flags), c.result);
    region_at(mm, BASE)->vm_flags |= VM_LOCKED;
    KT_EXPECT_EQ(sys_msync(BASE, 0x1000, MS_INVALIDATE), -EBUSY);
    KT_EXPECT_EQ(sys_msync(BASE, 0x1000, MS_SYNC), 0);
    region_at(mm, BASE)->vm_flags &= ~VM_LOCKED;
}

KTEST(mm_calls, mlock_locks_populates_and_counts_once)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    KT_EXPECT_EQ(map(BASE, 0x4000), (long)BASE);
    KT_EXPECT_EQ(map(BASE + 0x5000, 0x1000), (long)(BASE + 0x5000));
    KT_EXPECT_EQ(sys_mlock(BASE, 0), 0l);
    KT_EXPECT_EQ(mm->locked_vm, 0ul);
    KT_EXPECT_EQ(sys_mlock(BASE, 0xf0000000), -EINVAL); // wraps
    KT_EXPECT_EQ(sys_mlock(BASE - 0x1000, 0x2000), -ENOMEM);
    KT_EXPECT_EQ(mm->locked_vm, 0ul);
    KT_EXPECT_EQ(sys_mlock2(BASE, 0x1000, 2), -EINVAL);

    const long mlocked = zone_page_state(page_zone(virt_to_page(mm->pgd)), NR_MLOCK);
    // Unaligned start: the whole covering pages are locked and filled in.
    KT_EXPECT_EQ(sys_mlock(BASE + 0x1010, 0x1000), 0l);
    KT_EXPECT_EQ(region_count(mm), 4);
    KT_EXPECT_EQ(mm->locked_vm, 2ul);
    KT_EXPECT(entry_of(mm, BASE + 0x1000) & _PAGE_PRESENT);
    KT_EXPECT(entry_of(mm, BASE + 0x2000) & _PAGE_PRESENT);
    KT_EXPECT_EQ(entry_of(mm, BASE), 0u);
    KT_EXPECT(PageFlag(page_of(mm, BASE + 0x1000), PG_mlocked));
    KT_EXPECT_EQ(zone_page_state(page_zone(page_of(mm, BASE + 0x1000)), NR_MLOCK), mlocked + 2);
    // A range with a hole: the part before it stays locked, counted once.
    KT_EXPECT_EQ(sys_mlock(BASE, 0x6000), -ENOMEM);
    KT_EXPECT_EQ(mm->locked_vm, 4ul);
    KT_EXPECT_EQ(region_at(mm, BASE + 0x5000)->vm_flags & VM_LOCKED, 0ul);
    KT_EXPECT_STREQ(invariants(mm), "");

    // Unlocking clears the page marks and the count.
    page *pg = page_of(mm, BASE + 0x1000);
    KT_EXPECT_EQ(sys_munlock(BASE, 0x4000), 0l);
    KT_EXPECT_EQ(mm->locked_vm, 0ul);
    KT_EXPECT(!PageFlag(pg, PG_mlocked));
    KT_EXPECT_EQ(region_count(mm), 2);
    KT_EXPECT_EQ(zone_page_state(page_zone(pg), NR_MLOCK), mlocked);
    KT_EXPECT_STREQ(invariants(mm), "");
}

// A zap of locked pages (unmapping unlocks them first; the zap is the
// last word) takes each one's mark and count away: the first page of the
// run and the ones that follow it alike.
KTEST(mm_calls, zap_of_locked_pages_clears_their_marks_and_count)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    constexpr unsigned N = 6;
    KT_EXPECT_EQ(map(BASE, N << 12), (long)BASE);
    const long mlocked = zone_page_state(page_zone(virt_to_page(mm->pgd)), NR_MLOCK);
    KT_EXPECT_EQ(sys_mlock(BASE, N << 12), 0l);
    page *pages[N];
    for (unsigned i = 0; i < N; i++) {
        pages[i] = page_of(mm, BASE + (i << 12));
        get_page(pages[i]);
        KT_EXPECT(PageFlag(pages[i], PG_mlocked));
    }
    KT_EXPECT_EQ(zone_page_state(page_zone(pages[0]), NR_MLOCK), mlocked + (long)N);
    down_write(&mm->mmap_lock);
    zap_user_range(find_vma(mm, BASE), BASE, N << 12);
    up_write(&mm->mmap_lock);
    for (unsigned i = 0; i < N; i++) {
        KT_EXPECT_EQ(entry_of(mm, BASE + (i << 12)), 0u);
        KT_EXPECT(!PageFlag(pages[i], PG_mlocked));
        KT_EXPECT_EQ(atomic_read(&pages[i]->_mapcount), -1);
        put_page(pages[i]);
    }
    KT_EXPECT_EQ(zone_page_state(page_zone(pages[0]), NR_MLOCK), mlocked);
    KT_EXPECT_EQ(sys_munlock(BASE, N << 12), 0l);
    KT_EXPECT_EQ(vm_munmap(BASE, N << 12), 0);
    KT_EXPECT_STREQ(invariants(mm), "");
}

KTEST(mm_calls, lock_on_fault_special_regions_and_mlockall)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    KT_EXPECT_EQ(map(BASE, 0x2000), (long)BASE);
    KT_EXPECT_EQ(map(BASE + 0x4000, 0x1000), (long)(BASE + 0x4000));
    KT_EXPECT_EQ(sys_mlock2(BASE, 0x2000, MLOCK_ONFAULT), 0l);
    vm_area_struct *v = region_at(mm, BASE);
    KT_EXPECT_EQ(v->vm_flags & (VM_LOCKED | VM_LOCKONFAULT), VM_LOCKED | VM_LOCKONFAULT);
    KT_EXPECT_EQ(entry_of(mm, BASE), 0u); // nothing faulted in
    KT_EXPECT_EQ(mm->locked_vm, 2ul);

    // A region of raw frames is left as it is.
    vm_area_struct *io = region_at(mm, BASE + 0x4000);
    io->vm_flags |= VM_IO;
    KT_EXPECT_EQ(sys_mlock(BASE + 0x4000, 0x1000), 0l);
    KT_EXPECT_EQ(io->vm_flags & VM_LOCKED, 0ul);
    KT_EXPECT_EQ(mm->locked_vm, 2ul);
    io->vm_flags &= ~VM_IO;

    KT_EXPECT_EQ(sys_mlockall(MCL_ONFAULT), -EINVAL);
    KT_EXPECT_EQ(sys_mlockall(0), -EINVAL);
    KT_EXPECT_EQ(sys_mlockall(0x10000), -EINVAL);
    KT_EXPECT_EQ(sys_mlockall(MCL_FUTURE), 0l);
    KT_EXPECT_EQ(mm->def_flags & VM_LOCKED, VM_LOCKED);
    KT_EXPECT_EQ(io->vm_flags & VM_LOCKED, 0ul); // no existing region changes
    KT_EXPECT_EQ(sys_mlockall(MCL_CURRENT), 0l);
    KT_EXPECT_EQ(mm->def_flags & VM_LOCKED, 0ul);
    KT_EXPECT_EQ(mm->locked_vm, 3ul);
    KT_EXPECT(entry_of(mm, BASE + 0x4000) & _PAGE_PRESENT);
    KT_EXPECT_EQ(sys_munlockall(), 0l);
    KT_EXPECT_EQ(mm->locked_vm, 0ul);
    for (vm_area_struct *r = mm->mmap; r; r = r->vm_next)
        KT_EXPECT_EQ(r->vm_flags & (VM_LOCKED | VM_LOCKONFAULT), 0ul);

    // Unmapping a locked region drops its count and the page marks.
    KT_EXPECT_EQ(sys_mlock(BASE + 0x4000, 0x1000), 0l);
    page *pg = page_of(mm, BASE + 0x4000);
    get_page(pg);
    KT_EXPECT(PageFlag(pg, PG_mlocked));
    KT_EXPECT_EQ(vm_munmap(BASE + 0x4000, 0x1000), 0);
    KT_EXPECT_EQ(mm->locked_vm, 0ul);
    KT_EXPECT(!PageFlag(pg, PG_mlocked));
    put_page(pg);
    KT_EXPECT_STREQ(invariants(mm), "");
}

KTEST(mm_calls, madvise_flags_split_merge_and_refuse)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    KT_EXPECT_EQ(map(BASE, 0x4000), (long)BASE);
    const struct {
        unsigned long start, len;
        int advice;
        long result;
    } refused[] = {
        {BASE, 0, ADVICE_SEQUENTIAL, 0},
        {BASE, 0xfffff001, ADVICE_SEQUENTIAL, -EINVAL},
        {BASE + 1, 0x1000, ADVICE_SEQUENTIAL, -EINVAL},
        {BASE, 0x1000, 5, -EINVAL},
        {BASE, 0x1000, 12, -EINVAL},
        {BASE, 0x1000, 22, -EINVAL},
        {BASE, 0x1000, -1, -EINVAL},
    };
    for (const auto &c : refused)
        KT_EXPECT_EQ(sys_madvise(c.start, c.len, c.advice), c.result);
    KT_EXPECT_EQ(region_count(mm), 1);

    KT_EXPECT_EQ(sys_madvise(BASE + 0x1000, 0x1000, ADVICE_SEQUENTIAL), 0l);
    KT_EXPECT_EQ(region_count(mm), 3);
    KT_EXPECT_EQ(region_at(mm, BASE + 0x1000)->vm_flags & (VM_SEQREAD | VM_RANDREAD), VM_SEQREAD);
    KT_EXPECT_EQ(sys_madvise(BASE + 0x1000, 0x1000, ADVICE_RANDOM), 0l);
    KT_EXPECT_EQ(region_at(mm, BASE + 0x1000)->vm_flags & (VM_SEQREAD | VM_RANDREAD), VM_RANDREAD);
    KT_EXPECT_EQ(sys_madvise(BASE, 0x4000, ADVICE_NORMAL), 0l);
    KT_EXPECT_EQ(region_count(mm), 1);
    KT_EXPECT_STREQ(invariants(mm), "");

    // A hole: both sides are advised, the answer is -ENOMEM.
    KT_EXPECT_EQ(map(BASE + 0x5000, 0x1000), (long)(BASE + 0x5000));
    KT_EXPECT_EQ(sys_madvise(BASE, 0x6000, ADVICE_NO_FORK_COPY), -ENOMEM);
    KT_EXPECT(region_at(mm, BASE)->vm_flags & VM_DONTCOPY);
    KT_EXPECT(region_at(mm, BASE + 0x5000)->vm_flags & VM_DONTCOPY);

    vm_area_struct *v = region_at(mm, BASE + 0x5000);
    v->vm_flags |= VM_SHARED;
    KT_EXPECT_EQ(sys_madvise(BASE + 0x5000, 0x1000, ADVICE_WIPE_ON_FORK), -EINVAL);
    v->vm_flags &= ~VM_SHARED;
    static const vm_operations_struct file_like = {};
    v->vm_ops = &file_like;
    KT_EXPECT_EQ(sys_madvise(BASE + 0x5000, 0x1000, ADVICE_LAZY_FREE), -EINVAL);
    v->vm_ops = nullptr;
    v->vm_flags |= VM_LOCKED;
    KT_EXPECT_EQ(sys_madvise(BASE + 0x5000, 0x1000, ADVICE_DISCARD), -EINVAL);
    v->vm_flags &= ~VM_LOCKED;
    v->vm_flags |= VM_IO;
    KT_EXPECT_EQ(sys_madvise(BASE + 0x5000, 0x1000, ADVICE_CORE_DUMP), -EINVAL);
    v->vm_flags &= ~VM_IO;
    KT_EXPECT_STREQ(invariants(mm), "");
}

KTEST(mm_calls, discard_reads_back_zeros_and_residency_follows_the_tables)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    KT_EXPECT_EQ(map(BASE, 0x3000), (long)BASE);
    KT_EXPECT_EQ(touch(mm, BASE + 0x1000), 0u);
    KT_EXPECT_EQ(touch(mm, BASE + 0x2000, false), 0u); // the zero page
    data_of(mm, BASE + 0x1000)[7] = 0x77;

    unsigned char vec[4] = {9, 9, 9, 9};
    KT_EXPECT_EQ(mincore_residency(mm, BASE, 4, vec), 3l); // clipped to the region
    KT_EXPECT_EQ(vec[0], 0);
    KT_EXPECT_EQ(vec[1], 1);
    KT_EXPECT_EQ(vec[2], 1);
    KT_EXPECT_EQ(vec[3], 9);
    KT_EXPECT_EQ(mincore_residency(mm, BASE + 0x3000, 1, vec), -ENOMEM);
    // A table that was never made: a hole of zeros.
    KT_EXPECT_EQ(map(0x30000000, 0x1000), 0x30000000l);
    KT_EXPECT_EQ(mincore_residency(mm, 0x30000000, 1, vec), 1l);
    KT_EXPECT_EQ(vec[0], 0);
    KT_EXPECT_EQ(sys_mincore(BASE + 1, 0x1000, vec), -EINVAL);
    KT_EXPECT_EQ(sys_mincore(0xbffff000, 0x2000, vec), -ENOMEM);
    KT_EXPECT_EQ(sys_mincore(BASE, 0x1000, vec), -EFAULT); // a kernel vector

    const long anon = get_mm_counter(mm, MM_ANONPAGES);
    KT_EXPECT_EQ(sys_madvise(BASE, 0x3000, ADVICE_DISCARD), 0l);
    KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), anon - 1);
    KT_EXPECT_EQ(entry_of(mm, BASE + 0x1000), 0u);
    KT_EXPECT_EQ(touch(mm, BASE + 0x1000, false), 0u);
    KT_EXPECT_EQ(data_of(mm, BASE + 0x1000)[7], 0);
    KT_EXPECT_EQ(region_count(mm), 2);
    KT_EXPECT_STREQ(invariants(mm), "");
}


#include "ktest_threads.h"

// Kernel-side figures of the fault, lookup, fork-copy and zap paths (the
// user-mode entry and return of a real fault are not in them).
KTEST(mm_calls, bench_faults_lookup_copy_and_zap)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    // The per-entry rows are the entries' own cost: fork copy is the fork
    // of the two regions less the fork of the same regions with every entry
    // gone (the space, its regions and their tables are the same), and
    // zap is timed with the bench holding each page, so that none is freed
    // at the end of the gather (the page and LRU rows time that). Odd
    // batches zap without holding, for the figure with the freeing.
    constexpr unsigned N = 64, BATCHES = 6;
    unsigned long anon = ~0ul, zero = ~0ul, cow = ~0ul, copy = ~0ul, bare = ~0ul, zap = ~0ul, zap_free = ~0ul;
    const s64 committed = vm_committed_pages;
    for (unsigned b = 0; b < BATCHES; b++) {
        KT_EXPECT_EQ(map(BASE, N << 12), (long)BASE);
        unsigned long t0 = ktest::tb();
        for (unsigned i = 0; i < N; i++)
            (void)touch(mm, BASE + (i << 12), false);
        zero = min(zero, ktest::tb() - t0);
        KT_EXPECT_EQ(map(BASE + (N << 12), N << 12), (long)(BASE + (N << 12)));
        t0 = ktest::tb();
        for (unsigned i = 0; i < N; i++)
            (void)touch(mm, BASE + ((N + i) << 12));
        anon = min(anon, ktest::tb() - t0);
        KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), (long)N);

        t0 = ktest::tb();
        mm_struct *child = fork_of(mm);
        copy = min(copy, ktest::tb() - t0);
        KT_EXPECT(child != nullptr);
        t0 = ktest::tb();
        for (unsigned i = 0; i < N; i++)
            (void)touch(mm, BASE + ((N + i) << 12));
        cow = min(cow, ktest::tb() - t0);
        if (child)
            mmput(child);

        const bool hold = !(b & 1);
        page *held[N];
        for (unsigned i = 0; i < N; i++) {
            held[i] = pfn_to_page(pte_pfn(entry_of(mm, BASE + ((N + i) << 12))));
            if (hold)
                get_page(held[i]);
        }
        down_write(&mm->mmap_lock);
        t0 = ktest::tb();
        zap_user_range(find_vma(mm, BASE + (N << 12)), BASE + (N << 12), N << 12);
        unsigned long &fig = hold ? zap : zap_free;
        fig = min(fig, ktest::tb() - t0);
        zap_user_range(find_vma(mm, BASE), BASE, N << 12);
        up_write(&mm->mmap_lock);
        KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0l);
        for (unsigned i = 0; hold && i < N; i++) {
            KT_EXPECT_EQ(page_ref_count(held[i]), 1);
            put_page(held[i]);
        }
        t0 = ktest::tb();
        child = fork_of(mm);
        bare = min(bare, ktest::tb() - t0);
        KT_EXPECT(child != nullptr);
        if (child)
            mmput(child);
        KT_EXPECT_EQ(vm_munmap(BASE, 2 * N << 12), 0);
    }
    // The forked children gave back exactly what they were charged.
    KT_EXPECT_EQ(vm_committed_pages, committed);
    // 64 regions that cannot merge: alternating protections.
    for (unsigned i = 0; i < 64; i++)
        KT_EXPECT_EQ(map(BASE + (i << 13), 0x1000, i & 1 ? PROT_READ : RW), (long)(BASE + (i << 13)));
    KT_EXPECT_EQ(mm->map_count, 64);
    unsigned long lookup = ~0ul;
    for (unsigned b = 0; b < BATCHES; b++) {
        unsigned long t0 = ktest::tb();
        for (unsigned i = 0; i < 256; i++)
            KT_EXPECT(find_vma(mm, BASE + ((i * 37u % 64u) << 13)) != nullptr);
        lookup = min(lookup, ktest::tb() - t0);
    }
    // The lookup cache serves user tasks only: for the timed loop this
    // thread passes for one, with interrupts off so that nothing else sees it.
    task_struct *t = get_current();
    unsigned long hit = ~0ul;
    unsigned long irq = arch_local_irq_save();
    t->flags &= ~PF_KTHREAD;
    const unsigned long at = BASE + (5 << 13);
    (void)find_vma(mm, at);
    const bool cached = vmacache_find(mm, at) == find_vma(mm, at);
    for (unsigned b = 0; b < BATCHES; b++) {
        unsigned long t0 = ktest::tb();
        for (unsigned i = 0; i < 256; i++)
            (void)find_vma(mm, at);
        hit = min(hit, ktest::tb() - t0);
    }
    t->flags |= PF_KTHREAD;
    arch_local_irq_restore(irq);
    KT_EXPECT(cached);
    printk("bench: mm first-touch anonymous write fault %lu, zero-page read fault %lu, copy-on-write fault %lu, "
           "fork copy per present entry %lu, zap per present entry %lu, find_vma in a 64-region tree %lu, "
           "find_vma cache hit %lu instructions\n",
           ktest::per_op(anon, N), ktest::per_op(zero, N), ktest::per_op(cow, N),
           ktest::per_op(copy > bare ? copy - bare : 0, 2 * N), ktest::per_op(zap, N), ktest::per_op(lookup, 256),
           ktest::per_op(hit, 256));
    printk("bench: mm whole fork of the two regions %lu, of them with no entry %lu; zap per entry freeing the "
           "pages %lu instructions\n",
           ktest::per_op(copy, 1), ktest::per_op(bare, 1), ktest::per_op(zap_free, N));
}

namespace {

struct visits {
    unsigned long addr[4];
    int n;
};
int record_visit(pte_t *, unsigned long addr, void *data)
{
    visits *v = static_cast<visits *>(data);
    if (v->n < 4)
        v->addr[v->n] = addr;
    v->n++;
    return 0;
}

} // namespace

KTEST(mm_calls, inserting_pages_and_frames)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    KT_EXPECT_EQ(map(BASE, 0x3000), (long)BASE);
    KT_EXPECT_EQ(touch(mm, BASE + 0x1000), 0u);
    page *anon = page_of(mm, BASE + 0x1000);
    page *k[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
    KT_EXPECT(k[0] && k[1]);
    if (!k[0] || !k[1])
        return;
    down_write(&mm->mmap_lock);
    vm_area_struct *v = find_vma(mm, BASE);
    KT_EXPECT_EQ(vm_insert_page(v, BASE + 0x1000, anon), -EINVAL);
    KT_EXPECT_EQ(vm_insert_page(v, BASE + 0x3000, k[0]), -EFAULT);
    // A region of three pages from an array of two: nothing is inserted.
    KT_EXPECT_EQ(vm_map_pages_zero(v, k, 2), -ENXIO);
    KT_EXPECT_EQ(entry_of(mm, BASE), 0u);
    const long files = get_mm_counter(mm, MM_FILEPAGES);
    KT_EXPECT_EQ(vm_insert_page(v, BASE, k[0]), 0);
    KT_EXPECT_EQ(vm_insert_page(v, BASE + 0x2000, k[1]), 0);
    KT_EXPECT_EQ(vm_insert_page(v, BASE, k[1]), -EBUSY);
    KT_EXPECT_EQ(pte_pfn(entry_of(mm, BASE)), page_to_pfn(k[0]));
    KT_EXPECT_EQ(get_mm_counter(mm, MM_FILEPAGES), files + 2);
    KT_EXPECT(v->vm_flags & VM_MIXEDMAP);
    KT_EXPECT_EQ(page_ref_count(k[0]), 2);

    // The existing-entries walk visits each present entry, past an empty one.
    zap_user_range(v, BASE + 0x1000, 0x1000);
    visits seen = {};
    KT_EXPECT_EQ(apply_to_existing_page_range(mm, BASE, 0x3000, record_visit, &seen), 0);
    KT_EXPECT_EQ(seen.n, 2);
    KT_EXPECT_EQ(seen.addr[0], BASE);
    KT_EXPECT_EQ(seen.addr[1], BASE + 0x2000);
    seen = {};
    KT_EXPECT_EQ(apply_to_page_range(mm, BASE, 0x3000, record_visit, &seen), 0);
    KT_EXPECT_EQ(seen.n, 3);
    up_write(&mm->mmap_lock);
    KT_EXPECT_EQ(vm_munmap(BASE, 0x3000), 0);
    KT_EXPECT_EQ(page_ref_count(k[0]), 1);
    KT_EXPECT_EQ(get_mm_counter(mm, MM_FILEPAGES), files);

    // Raw frames: special entries, and the region becomes an I/O one.
    KT_EXPECT_EQ(map(BASE, 0x2000, RW, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), (long)BASE);
    down_write(&mm->mmap_lock);
    v = find_vma(mm, BASE);
    KT_EXPECT_EQ(remap_pfn_range(v, BASE, page_to_pfn(k[0]), 0x1000, v->vm_page_prot), -EINVAL); // cow, partial
    KT_EXPECT_EQ(remap_pfn_range(v, BASE, page_to_pfn(k[0]), 0x2000, v->vm_page_prot), 0);
    KT_EXPECT_EQ(v->vm_pgoff, page_to_pfn(k[0]));
    KT_EXPECT_EQ(v->vm_flags & (VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP),
                 VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP);
    KT_EXPECT_EQ(entry_of(mm, BASE + 0x1000), pfn_pte(page_to_pfn(k[0]) + 1, v->vm_page_prot) | _PAGE_SPECIAL);
    // Lookups in the frame region: the frame, its address and protection;
    // a write lookup of the private (read-only) entry is refused.
    unsigned long pfn = 0, prot = 0;
    phys_addr_t phys = 0;
    KT_EXPECT_EQ(follow_pfn(v, BASE + 0x1000, &pfn), 0);
    KT_EXPECT_EQ(pfn, page_to_pfn(k[0]) + 1);
    KT_EXPECT_EQ(follow_phys_addr(v, BASE + 0x1234, 0, &prot, &phys), 0);
    KT_EXPECT_EQ(phys, (phys_addr_t)(page_to_pfn(k[0]) + 1) << PAGE_SHIFT);
    KT_EXPECT_EQ(prot, (unsigned long)(entry_of(mm, BASE + 0x1000) & 0xfff));
    KT_EXPECT_EQ(follow_phys_addr(v, BASE, 1, &prot, &phys), (entry_of(mm, BASE) & _PAGE_RW) ? 0 : -EINVAL);
    zap_user_range(v, BASE, 0x1000);
    KT_EXPECT_EQ(follow_pfn(v, BASE, &pfn), -EINVAL);
    up_write(&mm->mmap_lock);
    KT_EXPECT_EQ(vm_munmap(BASE, 0x2000), 0);
    KT_EXPECT_EQ(page_ref_count(k[0]), 1);
    __free_page(k[0]);
    __free_page(k[1]);
    KT_EXPECT_STREQ(invariants(mm), "");
}

KTEST(mm_calls, mixed_frames_and_lookups)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    page *k = alloc_page(GFP_KERNEL);
    KT_EXPECT(k);
    if (!k)
        return;
    const unsigned long pfn = page_to_pfn(k);
    KT_EXPECT_EQ(map(BASE, 0x3000), (long)BASE);
    down_write(&mm->mmap_lock);
    vm_area_struct *v = find_vma(mm, BASE);
    v->vm_flags |= VM_MIXEDMAP;
    const pte_t base = pfn_pte(pfn, v->vm_page_prot) | _PAGE_SPECIAL;
    const pte_t written = _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_RW;
    KT_EXPECT_EQ(vmf_insert_mixed(v, BASE + 0x3000, pfn | PFN_SPECIAL), VM_FAULT_SIGBUS);
    KT_EXPECT_EQ(vmf_insert_mixed(v, BASE, pfn | PFN_SPECIAL), VM_FAULT_NOPAGE);
    KT_EXPECT_EQ(entry_of(mm, BASE), base);
    // An occupied entry stays for the plain form, and the mkwrite form
    // makes the same frame written.
    KT_EXPECT_EQ(vmf_insert_mixed(v, BASE, (pfn + 1) | PFN_SPECIAL), VM_FAULT_NOPAGE);
    KT_EXPECT_EQ(entry_of(mm, BASE), base);
    KT_EXPECT_EQ(vmf_insert_mixed_mkwrite(v, BASE, pfn | PFN_SPECIAL), VM_FAULT_NOPAGE);
    KT_EXPECT_EQ(entry_of(mm, BASE), base | written);
    KT_EXPECT_EQ(vmf_insert_mixed_mkwrite(v, BASE + 0x1000, pfn | PFN_SPECIAL), VM_FAULT_NOPAGE);
    KT_EXPECT_EQ(entry_of(mm, BASE + 0x1000), base | written);
    // A zero page mapped by a read stays when the write brings another frame.
    KT_EXPECT_EQ(vmf_insert_mixed_prot(v, BASE + 0x2000, zero_pfn, v->vm_page_prot), VM_FAULT_NOPAGE);
    KT_EXPECT_EQ(vmf_insert_mixed_mkwrite(v, BASE + 0x2000, pfn | PFN_SPECIAL), VM_FAULT_NOPAGE);
    KT_EXPECT_EQ(pte_pfn(entry_of(mm, BASE + 0x2000)), zero_pfn);
    // Frame lookups are for I/O and frame regions only.
    unsigned long found = 0;
    KT_EXPECT_EQ(follow_pfn(v, BASE, &found), -EINVAL);
    pte_t *pte = nullptr;
    void *ptl = nullptr;
    KT_EXPECT_EQ(follow_pte(mm, BASE + 0x1000, &pte, &ptl), 0);
    KT_EXPECT(pte && *pte == (base | written));
    KT_EXPECT_EQ(follow_pte(mm, BASE + 0x400000, &pte, &ptl), -EINVAL);
    up_write(&mm->mmap_lock);
    KT_EXPECT_EQ(vm_munmap(BASE, 0x3000), 0);
    KT_EXPECT_EQ(page_ref_count(k), 1);
    __free_page(k);
    KT_EXPECT_STREQ(invariants(mm), "");
}

namespace {

struct sync_call {
    loff_t start, end;
    int datasync, calls;
} synced;
int record_fsync(file *, loff_t start, loff_t end, int datasync)
{
    synced = {start, end, datasync, synced.calls + 1};
    return 0;
}
constexpr file_operations sync_ops = {.fsync = record_fsync};

} // namespace

KTEST(mm_calls, msync_passes_file_offsets_past_4gb)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    static file f;
    f.f_ops = &sync_ops;
    atomic_set(&f.f_refcnt, 2);
    KT_EXPECT_EQ(map(BASE, 0x3000), (long)BASE);
    vm_area_struct *v = region_at(mm, BASE);
    v->vm_file = &f;
    v->vm_flags |= VM_SHARED;
    v->vm_pgoff = 0x100001; // one page past 4 GB
    synced = {};
    KT_EXPECT_EQ(sys_msync(BASE + 0x1000, 0x1000, MS_SYNC), 0);
    KT_EXPECT_EQ(synced.calls, 1);
    KT_EXPECT_EQ(synced.start, (loff_t)0x100002000ll);
    KT_EXPECT_EQ(synced.end, (loff_t)0x100002fffll);
    KT_EXPECT_EQ(synced.datasync, 1);
    KT_EXPECT_EQ(sys_msync(BASE, 0x3000, MS_ASYNC), 0);
    KT_EXPECT_EQ(synced.calls, 1);
    KT_EXPECT_EQ(atomic_read(&f.f_refcnt), 2);
    v->vm_file = nullptr;
    v->vm_flags &= ~VM_SHARED;
}

// Generations that each fork the next and exit: a child adopts a record its
// family left without regions, so the chains stop growing; the root is
// never adopted.
KTEST(mm_calls, repeated_fork_and_exit_keeps_the_chain_length_and_never_reuses_the_root)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    KT_EXPECT_EQ(map(BASE, 0x1000), (long)BASE);
    KT_EXPECT_EQ(touch(mm, BASE), 0u);
    anon_vma *root = region_at(mm, BASE)->anon_vma;
    KT_ASSERT(root && root->root == root);
    int lengths[6] = {};
    mm_struct *cur = mm;
    for (int g = 0; g < 6; g++) {
        mm_struct *next = fork_of(cur);
        KT_ASSERT(next != nullptr);
        if (cur != mm)
            mmput(cur);
        cur = next;
        vm_area_struct *v = region_at(cur, BASE);
        for (list_head *l = v->anon_vma_chain.next; l != &v->anon_vma_chain; l = l->next)
            lengths[g]++;
        KT_EXPECT(v->anon_vma != root);
        KT_EXPECT(v->anon_vma->root == root);
    }
    mmput(cur);
    KT_EXPECT_EQ(lengths[0], 2);
    for (int g = 1; g < 6; g++)
        KT_EXPECT_EQ(lengths[g], 3);
    KT_EXPECT_STREQ(invariants(mm), "");
}

// The referenced test over one address space and a forked copy.
KTEST(mm_calls, references_count_young_entries_but_not_sequential_ones_and_stop_at_a_locked_region)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    unsigned long flags = 1;
    page *lone = alloc_page(GFP_KERNEL);
    KT_ASSERT(lone != nullptr);
    KT_EXPECT_EQ(page_count_references(lone, false, nullptr, &flags), 0);
    KT_EXPECT_EQ(flags, 0ul);
    put_page(lone);

    KT_EXPECT_EQ(map(BASE, 0x3000), (long)BASE);
    for (unsigned long at = BASE; at < BASE + 0x3000; at += 0x1000)
        KT_EXPECT_EQ(touch(mm, at), 0u);
    pte_t *young = pte_offset(pgd_entry(mm, BASE), BASE);
    *young |= _PAGE_ACCESSED;
    KT_EXPECT_EQ(page_count_references(page_of(mm, BASE), false, nullptr, &flags), 1);
    KT_EXPECT(flags & VM_WRITE);
    KT_EXPECT(!(*young & _PAGE_ACCESSED));
    KT_EXPECT_EQ(page_count_references(page_of(mm, BASE), false, nullptr, &flags), 0);

    // A sequential reader's access is cleared but not counted.
    KT_EXPECT_EQ(sys_madvise(BASE + 0x1000, 0x1000, ADVICE_SEQUENTIAL), 0l);
    pte_t *seq = pte_offset(pgd_entry(mm, BASE + 0x1000), BASE + 0x1000);
    *seq |= _PAGE_ACCESSED;
    KT_EXPECT_EQ(page_count_references(page_of(mm, BASE + 0x1000), false, nullptr, &flags), 0);
    KT_EXPECT(!(*seq & _PAGE_ACCESSED));

    // A locked region ends the walk before its entry is touched.
    KT_EXPECT_EQ(sys_mlock(BASE + 0x2000, 0x1000), 0l);
    pte_t *locked = pte_offset(pgd_entry(mm, BASE + 0x2000), BASE + 0x2000);
    *locked |= _PAGE_ACCESSED;
    KT_EXPECT_EQ(page_count_references(page_of(mm, BASE + 0x2000), false, nullptr, &flags), 0);
    KT_EXPECT_EQ(flags, VM_LOCKED);
    KT_EXPECT(*locked & _PAGE_ACCESSED);
    KT_EXPECT_EQ(sys_munlock(BASE + 0x2000, 0x1000), 0l);

    // Shared with a child, each region whose entry was young counts once.
    mm_struct *child = fork_of(mm);
    KT_ASSERT(child != nullptr);
    *young |= _PAGE_ACCESSED;
    *pte_offset(pgd_entry(child, BASE), BASE) |= _PAGE_ACCESSED;
    KT_EXPECT_EQ(page_count_references(page_of(mm, BASE), false, nullptr, &flags), 2);
    mmput(child);
}

KTEST(mm_calls, unmapping_leaves_locked_regions_and_keeps_a_redirtied_lazy_page)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    KT_EXPECT_EQ(map(BASE, 0x3000), (long)BASE);
    for (unsigned long at = BASE; at < BASE + 0x3000; at += 0x1000)
        KT_EXPECT_EQ(touch(mm, at), 0u);
    mm_struct *child = fork_of(mm);
    KT_ASSERT(child != nullptr);
    page *shared = page_of(mm, BASE);
    KT_EXPECT(page_of(child, BASE) == shared);
    const pte_t parent_entry = entry_of(mm, BASE), child_entry = entry_of(child, BASE);

    // The mlock pass only looks: no entry changes, locked or not.
    lock_page(shared);
    KT_EXPECT(!page_unmap_all_ptes(shared, TTU_MUNLOCK));
    KT_EXPECT(!PageFlag(shared, PG_mlocked));
    vm_area_struct *cv = region_at(child, BASE);
    cv->vm_flags |= VM_LOCKED;
    KT_EXPECT(!page_unmap_all_ptes(shared, TTU_MUNLOCK));
    KT_EXPECT(PageFlag(shared, PG_mlocked));
    KT_EXPECT_EQ(entry_of(mm, BASE), parent_entry);
    KT_EXPECT_EQ(entry_of(child, BASE), child_entry);
    // Unlocking finds the child's locked region still mapping it (the page
    // must be on its list for the re-check).
    lru_drain_local();
    KT_EXPECT_EQ(munlock_vma_page(shared), 0);
    KT_EXPECT(PageFlag(shared, PG_mlocked));
    cv->vm_flags &= ~VM_LOCKED;
    lru_drain_local();
    KT_EXPECT_EQ(munlock_vma_page(shared), 0);
    KT_EXPECT(!PageFlag(shared, PG_mlocked));
    // Migration takes it out of both spaces, leaving entries that name it;
    // the case then puts the mappings back as the end of a migration would.
    get_page(shared);
    const int refs = page_ref_count(shared);
    KT_EXPECT(page_unmap_all_ptes(shared, TTU_MIGRATION));
    KT_EXPECT(!page_mapped(shared));
    KT_EXPECT_EQ(page_ref_count(shared), refs - 2);
    mm_struct *const both[] = {mm, child};
    for (mm_struct *s : both) {
        const pte_t e = entry_of(s, BASE);
        KT_EXPECT(is_swap_pte(e));
        const swap_entry se = pte_to_swp_entry(e);
        KT_EXPECT(is_migration_entry(se) && migration_entry_to_pfn(se) == page_to_pfn(shared));
        KT_EXPECT_EQ(swp_type(se), SWP_MIGRATION_READ); // copy-on-write entries are read-only
    }
    *pte_offset(pgd_entry(mm, BASE), BASE) = parent_entry;
    *pte_offset(pgd_entry(child, BASE), BASE) = child_entry;
    // The first mapping back counts the page as mapped again, as the
    // migration's own remap would: the zaps at the end take it off.
    page_lruvec_stat_add(shared, NR_ANON_MAPPED, 1);
    for (int i = 0; i < 2; i++) {
        atomic_inc(&shared->_mapcount);
        get_page(shared);
    }
    unlock_page(shared);
    put_page(shared);
    mmput(child);

    // Lazily freeable pages: an untouched one goes, a rewritten one stays.
    lru_drain_local();
    KT_EXPECT_EQ(sys_madvise(BASE + 0x1000, 0x2000, ADVICE_LAZY_FREE), 0l);
    lru_drain_local();
    page *clean = page_of(mm, BASE + 0x1000), *dirty = page_of(mm, BASE + 0x2000);
    KT_EXPECT(!PageFlag(clean, PG_swapbacked) && !PageFlag(dirty, PG_swapbacked));
    KT_EXPECT_EQ(touch(mm, BASE + 0x2000) & VM_FAULT_ERROR, 0u);
    lru_drain_local();
    const long anon = get_mm_counter(mm, MM_ANONPAGES);
    const pte_t kept = entry_of(mm, BASE + 0x2000);
    // Reclaim unmaps pages it took off their lists, holding the reference
    // the isolation took: a rewritten page turns swap-backed again, which
    // on a list would move it under the counts of the one it sat on. The
    // discarded page is freed; the kept one goes back.
    KT_EXPECT_EQ(isolate_lru_page(clean), 0);
    lock_page(clean);
    KT_EXPECT(page_unmap_all_ptes(clean, 0));
    unlock_page(clean);
    KT_EXPECT_EQ(entry_of(mm, BASE + 0x1000), 0u);
    KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), anon - 1);
    put_page(clean);
    KT_EXPECT_EQ(isolate_lru_page(dirty), 0);
    lock_page(dirty);
    KT_EXPECT(!page_unmap_all_ptes(dirty, 0));
    unlock_page(dirty);
    KT_EXPECT_EQ(entry_of(mm, BASE + 0x2000), kept);
    KT_EXPECT(PageFlag(dirty, PG_swapbacked));
    KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), anon - 1);
    page_return_to_lru(dirty);
    KT_EXPECT_STREQ(invariants(mm), "");
}

KTEST(mm_calls, mkclean_write_protects_shared_entries_and_skips_private_ones)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    const unsigned long shared = vm_mmap(nullptr, 0, 0x1000, RW, MAP_SHARED | MAP_ANONYMOUS, 0);
    KT_ASSERT(!IS_ERR_VALUE(shared));
    KT_EXPECT_EQ(touch(mm, shared) & VM_FAULT_ERROR, 0u);
    file *f = region_at(mm, shared)->vm_file;
    KT_ASSERT(f != nullptr);
    const unsigned long priv = vm_mmap(f, 0, 0x1000, PROT_READ, MAP_PRIVATE, 0);
    KT_ASSERT(!IS_ERR_VALUE(priv));
    KT_EXPECT_EQ(touch(mm, priv, false) & VM_FAULT_ERROR, 0u);
    page *pg = page_of(mm, shared);
    KT_EXPECT(page_of(mm, priv) == pg);
    KT_EXPECT((entry_of(mm, shared) & (_PAGE_RW | _PAGE_DIRTY)) == (_PAGE_RW | _PAGE_DIRTY));
    pte_t *pp = pte_offset(pgd_entry(mm, priv), priv);
    const pte_t private_entry = *pp;
    *pp |= _PAGE_DIRTY;
    lock_page(pg);
    KT_EXPECT_EQ(page_mkclean(pg), 1);
    KT_EXPECT_EQ(page_mkclean(pg), 0);
    unlock_page(pg);
    KT_EXPECT(pte_present(entry_of(mm, shared)));
    KT_EXPECT_EQ(entry_of(mm, shared) & (_PAGE_RW | _PAGE_DIRTY), 0u);
    KT_EXPECT_EQ(*pp, private_entry | _PAGE_DIRTY); // a private mapping is left alone
    *pp = private_entry;
    // The next store through the shared mapping faults to write again.
    KT_EXPECT_EQ(touch(mm, shared) & VM_FAULT_ERROR, 0u);
    KT_EXPECT((entry_of(mm, shared) & (_PAGE_RW | _PAGE_DIRTY)) == (_PAGE_RW | _PAGE_DIRTY));
}

namespace {

constinit mm_struct killable_mm;
constinit int killable_first, killable_second, killable_done;

// Waits for the region lock twice: a fatal signal ends the first wait, the
// second gets the lock once its holder lets go.
int region_lock_waiter(void *)
{
    killable_first = mmap_write_lock_killable(&killable_mm);
    if (!killable_first)
        mmap_write_unlock(&killable_mm);
    ktest::signal_clear(get_current());
    ktest::mark_done(&killable_done);
    killable_second = mmap_write_lock_killable(&killable_mm);
    if (!killable_second)
        mmap_write_unlock(&killable_mm);
    ktest::mark_done(&killable_done);
    do_exit(0);
}

} // namespace

KTEST(mm_calls, a_fatal_signal_ends_the_wait_for_the_region_lock)
{
    killable_first = killable_second = 1;
    killable_done = 0;
    init_rwsem(&killable_mm.mmap_lock);
    // Held here; the waiter sleeps on it.
    down_write(&killable_mm.mmap_lock);
    task_struct *w = ktest::thread_start(region_lock_waiter, nullptr, "mmlock");
    KT_EXPECT(w != nullptr);
    if (!w) {
        up_write(&killable_mm.mmap_lock);
        return;
    }
    ktest::idle_until_asleep(w);
    // A signal that is not fatal leaves it waiting.
    ktest::signal_set(w, 10);
    wake_up_process(w);
    ktest::wait_step(2);
    KT_EXPECT(ktest::asleep(w));
    KT_EXPECT_EQ(killable_first, 1);
    ktest::signal_set(w, SIGKILL);
    wake_up_process(w);
    ktest::idle_until(&killable_done, 1);
    KT_EXPECT_EQ(killable_first, -EINTR);
    // Still this case's, with no hand-off left behind.
    KT_EXPECT_EQ(killable_mm.mmap_lock.count & ~RWSEM_FLAG_WAITERS, RWSEM_WRITER_LOCKED);
    ktest::idle_until_asleep(w);
    up_write(&killable_mm.mmap_lock);
    ktest::idle_until(&killable_done, 2);
    KT_EXPECT_EQ(killable_second, 0);
    KT_EXPECT_EQ(killable_mm.mmap_lock.count, 0u);
}

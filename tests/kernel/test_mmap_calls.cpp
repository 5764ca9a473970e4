// Mapping requests, unmapping and the heap in a fresh address space made
// current for the case; every refused call must leave the regions as
// they were.
#include <morvu/ktest.h>
#include "ktest_mm.h"
#include <morvu/mmap.h>
#include <morvu/mman.h>
#include <morvu/mm_fault.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mm_util.h>
#include <morvu/mm.h>
#include <morvu/sched.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/task_mm.h>
#include "vm_check.h"

namespace {

constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;

// The regions as a short list of bounds, to compare before and after.
struct layout {
    unsigned long b[16][2];
    int n;
};
layout snapshot(mm_struct *mm)
{
    layout l = {};
    for (vm_area_struct *v = mm->mmap; v && l.n < 16; v = v->vm_next, l.n++) {
        l.b[l.n][0] = v->vm_start;
        l.b[l.n][1] = v->vm_end;
    }
    return l;
}
bool same(const layout &a, const layout &b)
{
    if (a.n != b.n)
        return false;
    for (int i = 0; i < a.n; i++)
        if (a.b[i][0] != b.b[i][0] || a.b[i][1] != b.b[i][1])
            return false;
    return true;
}


long map(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags)
{
    return (long)vm_mmap(nullptr, addr, len, prot, flags, 0);
}

} // namespace

KTEST(mmap_calls, refused_requests_change_nothing)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    KT_EXPECT(mm != nullptr);
    if (!mm)
        return;
    long base = map(0x20000000, 0x4000, RW, ANON | MAP_FIXED);
    KT_EXPECT_EQ(base, 0x20000000l);
    const layout before = snapshot(mm);
    const struct {
        unsigned long addr, len, prot, flags;
        long result;
    } cases[] = {
        {0, 0, RW, ANON, -EINVAL},
        {0, 0xfffff001, RW, ANON, -ENOMEM}, // aligned up it wraps to 0
        {0x20001000, 0x1000, RW, ANON | MAP_FIXED_NOREPLACE, -EEXIST},
        {0x1fffe000, 0x4000, RW, ANON | MAP_FIXED_NOREPLACE, -EEXIST},
        {0, 0x1000, RW, MAP_SHARED_VALIDATE | MAP_ANONYMOUS, -EINVAL},
        {0, 0x1000, RW, MAP_ANONYMOUS, -EINVAL},
        {0, 0x1000, RW, ANON | MAP_GROWSDOWN | MAP_SHARED, -EINVAL},
        {0xbffff000, 0x2000, RW, ANON | MAP_FIXED, -ENOMEM},
    };
    for (const auto &c : cases) {
        KT_EXPECT_EQ(map(c.addr, c.len, c.prot, c.flags), c.result);
        KT_EXPECT(same(snapshot(mm), before));
    }
    const char *fault = vm_check::check(mm);
    KT_EXPECT_STREQ(fault ? fault : "", "");
}

KTEST(mmap_calls, hints_search_and_merging)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    // A hint below the lowest allowed address is raised to it.
    KT_EXPECT_EQ(map(0x100, 0x1000, RW, ANON), 0x1000l);
    // A free hint is used; a taken one gives the top-down search's choice.
    KT_EXPECT_EQ(map(0x30000000, 0x2000, RW, ANON), 0x30000000l);
    unsigned long top = (unsigned long)map(0x30000000, 0x1000, RW, ANON);
    KT_EXPECT(top > 0x30002000ul && top + 0x1000 <= mm->mmap_base);
    // Two neighbours with the same flags become one region.
    KT_EXPECT_EQ(map(0x30002000, 0x1000, RW, ANON | MAP_FIXED), 0x30002000l);
    vm_area_struct *v = find_vma(mm, 0x30000000);
    KT_EXPECT(v && v->vm_start == 0x30000000 && v->vm_end == 0x30003000);
    KT_EXPECT_EQ(mm->total_vm, 5ul);
    KT_EXPECT_EQ(mm->data_vm, 5ul);
    const char *fault = vm_check::check(mm);
    KT_EXPECT_STREQ(fault ? fault : "", "");
}

KTEST(mmap_calls, unmapping_splits_removes_pages_and_respects_the_region_limit)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    KT_EXPECT_EQ(map(0x20000000, 0x8000, RW, ANON | MAP_FIXED), 0x20000000l);
    down_read(&mm->mmap_lock);
    for (unsigned long p = 0x20000000; p < 0x20008000; p += 0x1000)
        KT_EXPECT_EQ(handle_mm_fault(find_vma(mm, p), p, FAULT_FLAG_WRITE, nullptr), 0u);
    up_read(&mm->mmap_lock);
    KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 8);

    const int saved = sysctl_max_map_count;
    sysctl_max_map_count = mm->map_count;
    const layout before = snapshot(mm);
    KT_EXPECT_EQ(vm_munmap(0x20002000, 0x1000), -ENOMEM); // a middle part needs a split
    KT_EXPECT(same(snapshot(mm), before));
    KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 8);
    KT_EXPECT_EQ(vm_munmap(0x20000000, 0x1000), 0); // the start needs none
    KT_EXPECT_EQ(vm_munmap(0x20007000, 0x1000), 0);
    sysctl_max_map_count = saved;
    KT_EXPECT_EQ(vm_munmap(0x20003000, 0x2000), 0);
    KT_EXPECT_EQ(mm->map_count, 2);
    KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 4);
    KT_EXPECT_EQ(entry_of(mm, 0x20003000), 0u);
    KT_EXPECT_EQ(vm_munmap(0x20000001, 0x1000), -EINVAL);
    KT_EXPECT_EQ(vm_munmap(0x20000000, 0), -EINVAL);
    KT_EXPECT_EQ(vm_munmap(0x20000000, 0x10000), 0);
    KT_EXPECT_EQ(mm->map_count, 0);
    KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0);
    KT_EXPECT_EQ(mm->pgtables_bytes, 0);
    KT_EXPECT_EQ(mm->total_vm, 0ul);
}

KTEST(mmap_calls, brk_moves_within_its_limits)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    mm->start_brk = mm->brk = 0x10010000;
    KT_EXPECT_EQ(map(0x10020000, 0x1000, RW, ANON | MAP_FIXED), 0x10020000l);
    KT_EXPECT_EQ(sys_brk(0x1000f000), 0x10010000ul); // below the start
    KT_EXPECT_EQ(sys_brk(0x10012345), 0x10012345ul);
    vm_area_struct *heap = find_vma(mm, 0x10010000);
    KT_EXPECT(heap && heap->vm_start == 0x10010000 && heap->vm_end == 0x10013000);
    // Within one page of the next region: refused, the break stays.
    KT_EXPECT_EQ(sys_brk(0x1001f001), 0x10012345ul);
    KT_EXPECT_EQ(sys_brk(0x1001e000), 0x1001e000ul);
    KT_EXPECT_EQ(sys_brk(0x10011000), 0x10011000ul);
    heap = find_vma(mm, 0x10010000);
    KT_EXPECT(heap && heap->vm_end == 0x10011000);
    KT_EXPECT_EQ(vm_brk(0x10030000, 0x2000), 0);
    KT_EXPECT_EQ(vm_brk(0x10030000, 0), 0);
    const char *fault = vm_check::check(mm);
    KT_EXPECT_STREQ(fault ? fault : "", "");
}

// Regions of a fresh address space on the machine: a table of region
// operations, each followed by the from-scratch invariant check.
#include <morvu/ktest.h>
#include <morvu/mmap.h>
#include <morvu/rmap.h>
#include <morvu/task_mm.h>
#include <morvu/errno.h>
#include "vm_check.h"

namespace {

// Empties mm from the head of the list. Each region leaves the tree, the list and its anon_vma
// links before it is released, and vm_next has to be read while the region still exists.
void drop_regions(mm_struct *mm)
{
    while (vm_area_struct *v = mm->mmap) {
        vma_rb_erase_gap(v, &mm->mm_rb);
        mm->mmap = v->vm_next;
        unlink_anon_vmas(v);
        vma_release(v);
        mm->map_count--;
    }
    mm->highest_vm_end = 0;
}

enum class op { insert, merge_fill, split, split_below, grow_into_next, prepare_anon };

struct step {
    op what;
    // a is the address looked up and also the start or split point; b is an end address, 0 where
    // the operation takes none.
    unsigned long a, b;
    int result;
    int map_count;
};

} // namespace

KTEST(vma, region_operations_keep_list_tree_and_gaps_consistent)
{
    mm_struct *mm = mm_create_blank();
    KT_EXPECT(mm != nullptr);
    if (!mm)
        return;
    constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
    // Order matters: each row works on the regions left by the rows before it.
    const step steps[] = {
        {op::insert, 0x10000000, 0x10004000, 0, 1},
        {op::insert, 0x10008000, 0x1000c000, 0, 2},
        {op::insert, 0x10003000, 0x10009000, -ENOMEM, 2}, // overlap: nothing linked
        {op::insert, 0x20000000, 0x20100000, 0, 3},
        {op::prepare_anon, 0x10000000, 0, 0, 3},
        {op::merge_fill, 0x10004000, 0x10008000, 0, 2}, // the hole between two: one region
        {op::split, 0x10002000, 0, 0, 3},
        {op::split_below, 0x20080000, 0, 0, 4},
        {op::grow_into_next, 0x10000000, 0x10003000, 0, 4},
        {op::insert, 0x30000000, 0x30001000, 0, 5},
    };
    for (const step &s : steps) {
        int r = 0;
        // Looked up afresh for each step, since earlier steps change the regions. The region found
        // may start above s.a: for the hole at 0x10004000, v is the region at 0x10008000 and prev
        // the one at 0x10000000.
        vm_area_struct *prev = nullptr, *v = find_vma_with_prev(mm, s.a, &prev);
        switch (s.what) {
        case op::insert: {
            vm_area_struct *n = vma_create_zeroed(mm);
            n->vm_start = s.a;
            n->vm_end = s.b;
            n->vm_flags = RW;
            n->vm_ops = nullptr;
            r = mm_insert_vma(mm, n);
            // A refused region was never linked, so it is still ours to release.
            if (r)
                vma_release(n);
            break;
        }
        case op::prepare_anon:
            r = anon_vma_prepare(v);
            break;
        case op::merge_fill:
            // The page offset continues prev's: 0x10004000 >> 12 is 0x10004, four pages past
            // 0x10000.
            r = vma_try_merge(mm, prev, s.a, s.b, RW, nullptr, nullptr, s.a >> 12) ? 0 : -1;
            break;
        case op::split:
            r = vma_split_limited(mm, v, s.a, 0);
            break;
        case op::split_below:
            r = vma_split_limited(mm, v, s.a, 1);
            break;
        // The end moves from 0x10002000 to 0x10003000 and the neighbour's start with it, so
        // map_count stays 4.
        case op::grow_into_next:
            // The lower piece takes a page of its neighbour.
            r = vma_adjust_bounds(v, v->vm_start, s.b, v->vm_pgoff, nullptr, v);
            break;
        }
        KT_EXPECT_EQ(r, s.result);
        KT_EXPECT_EQ(mm->map_count, s.map_count);
        // Null means no fault; otherwise the text shows up in the failed comparison.
        const char *fault = vm_check::check(mm);
        KT_EXPECT_STREQ(fault ? fault : "", "");
    }
    vm_area_struct *v = find_vma(mm, 0x10003000);
    // The split left this piece starting at 0x10002000; losing one page must advance its start and
    // page offset together.
    KT_EXPECT(v && v->vm_start == 0x10003000 && v->vm_pgoff == 0x10003);
    KT_EXPECT(v && v->anon_vma == mm->mmap->anon_vma);
    drop_regions(mm);
    mmput(mm);
}

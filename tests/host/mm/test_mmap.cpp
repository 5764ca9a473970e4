// Regions of a host address space: the free-range searches against a
// brute-force scan, the bounds changes of merging and splitting, and the
// accounting checks; after every change the invariants are recomputed.
#include <gtest/gtest.h>
#include <vector>
#include <random>
#include <cerrno>
#include "seam/host_names.h"
// The C library's value differs from this processor's; the kernel's wins.
#undef EDEADLOCK
#include <morvu/mmap.h>
#include <morvu/rmap.h>
#include <morvu/sched.h>
#include <morvu/task_mm.h>
#include "kernel/vm_check.h"

namespace {

constexpr unsigned long PG = 4096;

class Regions : public ::testing::Test {
protected:
    mm_struct mm{};
    mm_struct *saved_mm = nullptr;

    void SetUp() override
    {
        static bool caches;
        if (!caches) {
            anon_vma_init();
            caches = true;
        }
        saved_mm = get_current()->mm;
        get_current()->mm = &mm;
    }

    void TearDown() override
    {
        get_current()->mm = saved_mm;
        while (vm_area_struct *v = mm.mmap) {
            vma_rb_erase_gap(v, &mm.mm_rb);
            mm.mmap = v->vm_next;
            unlink_anon_vmas(v);
            vma_release(v);
        }
        mm.mm_rb = RB_ROOT;
        mm.map_count = 0;
        mm.highest_vm_end = 0;
        mm.total_vm = mm.data_vm = mm.exec_vm = mm.stack_vm = 0;
    }

    vm_area_struct *add(unsigned long start, unsigned long end, unsigned long flags = VM_READ | VM_WRITE,
                        const vm_operations_struct *ops = nullptr)
    {
        vm_area_struct *v = vma_create_zeroed(&mm);
        v->vm_start = start;
        v->vm_end = end;
        v->vm_flags = flags;
        v->vm_ops = ops;
        EXPECT_EQ(mm_insert_vma(&mm, v), 0);
        return v;
    }

    void expect_sound()
    {
        const char *fault = vm_check::check(&mm);
        EXPECT_TRUE(fault == nullptr) << fault;
    }

    std::string dump()
    {
        std::string s;
        for (vm_area_struct *v = mm.mmap; v; v = v->vm_next)
            s += " [" + std::to_string(v->vm_start) + "," + std::to_string(v->vm_end) +
                 (v->vm_flags & VM_GROWSDOWN ? "s" : "") + ")";
        return s;
    }

    std::vector<std::pair<unsigned long, unsigned long>> layout()
    {
        std::vector<std::pair<unsigned long, unsigned long>> r;
        for (vm_area_struct *v = mm.mmap; v; v = v->vm_next)
            r.emplace_back(v->vm_start, v->vm_end);
        return r;
    }
};

using Layout = std::vector<std::pair<unsigned long, unsigned long>>;

// Lowest and highest fitting address over the gaps in address order.
unsigned long brute_force(mm_struct *mm, const unmapped_area_request &rq, bool top_down)
{
    std::vector<std::pair<unsigned long, unsigned long>> gaps;
    unsigned long prev_end = 0;
    for (vm_area_struct *v = mm->mmap; v; v = v->vm_next) {
        gaps.emplace_back(prev_end, vm_start_gap(v));
        prev_end = v->vm_end;
    }
    gaps.emplace_back(prev_end, rq.high_limit);
    unsigned long best = (unsigned long)-ENOMEM;
    for (auto [s, e] : gaps) {
        unsigned long lo = std::max(s, rq.low_limit), hi = std::min(e, rq.high_limit);
        if (hi < lo || hi - lo < rq.length)
            continue;
        if (!top_down)
            return lo;
        best = hi - rq.length;
    }
    return best;
}

TEST_F(Regions, free_range_searches_match_a_brute_force_scan)
{
    std::mt19937 rng(27);
    for (int layout_no = 0; layout_no < 60; layout_no++) {
        TearDown();
        SetUp();
        unsigned long addr = PG * (1 + rng() % 64);
        int n = (int)(rng() % 40);
        for (int i = 0; i < n && addr < 0xb0000000ul; i++) {
            unsigned long len = PG * (1 + rng() % 300);
            unsigned long flags = VM_READ | (rng() % 5 == 0 ? VM_GROWSDOWN : VM_WRITE);
            add(addr, addr + len, flags);
            addr += len + PG * (rng() % 3 == 0 ? 0 : rng() % 600);
        }
        expect_sound();
        for (int q = 0; q < 80; q++) {
            unmapped_area_request rq{};
            rq.length = PG * (1 + rng() % 700);
            rq.low_limit = PG * (rng() % 0x20000);
            rq.high_limit = rq.low_limit + PG * (rng() % 0xc0000);
            if (rq.high_limit > 0xc0000000ul)
                rq.high_limit = 0xc0000000ul;
            EXPECT_EQ(unmapped_area_bottom_up(&rq), brute_force(&mm, rq, false))
                << "layout " << layout_no << " query " << q << " len " << rq.length << " low " << rq.low_limit
                << " high " << rq.high_limit << dump();
            EXPECT_EQ(unmapped_area_top_down(&rq), brute_force(&mm, rq, true))
                << "layout " << layout_no << " query " << q;
        }
    }
}

TEST_F(Regions, find_vma_answers_the_next_region_and_null_above_all)
{
    vm_area_struct *a = add(0x10000, 0x20000), *b = add(0x40000, 0x50000);
    EXPECT_EQ(find_vma(&mm, 0x10000), a);
    EXPECT_EQ(find_vma(&mm, 0x1ffff), a);
    EXPECT_EQ(find_vma(&mm, 0x30000), b); // in the hole: the next one above
    EXPECT_EQ(find_vma(&mm, 0x50000), nullptr);
    vm_area_struct *prev = nullptr;
    EXPECT_EQ(find_vma_with_prev(&mm, 0x60000, &prev), nullptr);
    EXPECT_EQ(prev, b);
    EXPECT_EQ(find_vma_with_prev(&mm, 0x30000, &prev), b);
    EXPECT_EQ(prev, a);
    // Overlap refused, nothing linked.
    vm_area_struct *c = vma_create_zeroed(&mm);
    c->vm_start = 0x1f000;
    c->vm_end = 0x41000;
    EXPECT_EQ(mm_insert_vma(&mm, c), -ENOMEM);
    vma_release(c);
    EXPECT_EQ(mm.map_count, 2);
    expect_sound();
}

TEST_F(Regions, a_stack_hides_the_guard_gap_below_it)
{
    add(0x100000, 0x200000);
    vm_area_struct *stack = add(0x300000, 0x400000, VM_READ | VM_WRITE | VM_GROWSDOWN);
    (void)stack;
    expect_sound();
    // The 1 MB hole directly below the stack is no gap at all.
    EXPECT_EQ(mm.mm_rb.rb_node ? rb_entry(mm.mm_rb.rb_node, vm_area_struct, vm_rb)->rb_subtree_gap : 0,
              0x100000ul);
    unmapped_area_request rq{0, 0x1000, 0x200000, 0x300000, 0, 0};
    EXPECT_EQ(unmapped_area_bottom_up(&rq), (unsigned long)-ENOMEM);
}

struct adjust_case {
    const char *name;
    Layout before;
    int v;                  // region changed
    unsigned long start, end;
    int expand;             // -1: none
    Layout after;
};

TEST_F(Regions, bounds_changes_move_the_neighbour_as_the_cases_say)
{
    const adjust_case cases[] = {
        {"shrink_end_leaves_next_untouched", {{0x10000, 0x20000}, {0x30000, 0x40000}}, 0, 0x10000, 0x18000, -1,
         {{0x10000, 0x18000}, {0x30000, 0x40000}}},
        {"end_inside_next_moves_its_start_up", {{0x10000, 0x20000}, {0x20000, 0x40000}}, 0, 0x10000, 0x28000, 0,
         {{0x10000, 0x28000}, {0x28000, 0x40000}}},
        {"end_below_own_end_moves_next_down", {{0x10000, 0x20000}, {0x20000, 0x40000}}, 0, 0x10000, 0x18000, 1,
         {{0x10000, 0x18000}, {0x18000, 0x40000}}},
        {"reaching_next_end_removes_next", {{0x10000, 0x20000}, {0x20000, 0x40000}}, 0, 0x10000, 0x40000, 0,
         {{0x10000, 0x40000}}},
        {"passing_next_end_removes_two", {{0x10000, 0x20000}, {0x20000, 0x30000}, {0x30000, 0x40000}}, 0, 0x10000,
         0x40000, 0, {{0x10000, 0x40000}}},
        {"next_as_expand_removes_self", {{0x10000, 0x20000}, {0x20000, 0x40000}}, 0, 0x10000, 0x40000, 1,
         {{0x10000, 0x40000}}},
        {"start_change_keeps_the_rest", {{0x10000, 0x20000}, {0x30000, 0x40000}}, 1, 0x28000, 0x40000, -1,
         {{0x10000, 0x20000}, {0x28000, 0x40000}}},
    };
    for (const adjust_case &c : cases) {
        TearDown();
        SetUp();
        std::vector<vm_area_struct *> r;
        for (auto [s, e] : c.before)
            r.push_back(add(s, e));
        vm_area_struct *v = r[c.v];
        unsigned long pgoff = v->vm_pgoff + ((long)c.start - (long)v->vm_start) / (long)PG;
        unsigned long next_pgoff_shift = r.size() > 1 ? r[1]->vm_pgoff - (r[1]->vm_start >> 12) : 0;
        EXPECT_EQ(vma_adjust_bounds(v, c.start, c.end, pgoff, nullptr, c.expand < 0 ? nullptr : r[c.expand]), 0)
            << c.name;
        EXPECT_EQ(layout(), c.after) << c.name;
        EXPECT_EQ(mm.map_count, (int)c.after.size()) << c.name;
        // A moved start keeps the offset in step with the address.
        for (vm_area_struct *x = mm.mmap; x; x = x->vm_next)
            EXPECT_EQ(x->vm_pgoff, (x->vm_start >> 12) + (x == mm.mmap ? 0 : next_pgoff_shift)) << c.name;
        expect_sound();
    }
}

// The lookup cache is only for a user thread's own address space; it serves
// a region from any slot and forgets everything once a region leaves.
TEST_F(Regions, lookup_cache_hits_wrap_and_are_dropped_when_a_region_leaves)
{
    task_struct *t = get_current();
    const unsigned saved_flags = t->flags;
    t->flags &= ~PF_KTHREAD;
    for (auto &slot : t->vmacache)
        slot = nullptr;
    t->vmacache_seqnum = mm.vmacache_seqnum;
    vm_area_struct *a = add(0x400000, 0x402000);
    vm_area_struct *b = add(0xfff000, 0x1002000); // crosses from slot 3 into slot 0
    vm_area_struct *c = add(0x1002000, 0x1004000);

    EXPECT_EQ(vmacache_find(&mm, 0x401000), nullptr);
    EXPECT_EQ(find_vma(&mm, 0x401000), a);
    EXPECT_EQ(t->vmacache[1], a);
    EXPECT_EQ(vmacache_find(&mm, 0x401ffc), a);
    EXPECT_EQ(vmacache_find(&mm, 0x402000), nullptr) << "the end is outside";
    EXPECT_EQ(find_vma(&mm, 0x1000000), b);
    EXPECT_EQ(t->vmacache[0], b);
    EXPECT_EQ(vmacache_find(&mm, 0xfff000), b) << "slot 3 first, then wrapping to 0";
    EXPECT_EQ(find_vma(&mm, 0x500000), b) << "a miss still finds the next region";

    mm_struct other{};
    EXPECT_EQ(vmacache_find(&other, 0x401000), nullptr) << "another address space";
    t->flags |= PF_KTHREAD;
    EXPECT_EQ(vmacache_find(&mm, 0x401000), nullptr) << "a kernel thread";
    t->flags &= ~PF_KTHREAD;

    // Merging c into b removes c from the set: every slot is forgotten.
    EXPECT_EQ(vma_adjust_bounds(b, 0xfff000, 0x1004000, b->vm_pgoff, nullptr, nullptr), 0);
    EXPECT_EQ(vmacache_find(&mm, 0x401000), nullptr);
    for (auto *slot : t->vmacache)
        EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(find_vma(&mm, 0x1003000), b);
    (void)c;
    for (auto &slot : t->vmacache)
        slot = nullptr;
    t->flags = saved_flags;
}

TEST_F(Regions, filling_a_hole_between_compatible_regions_leaves_one)
{
    vm_area_struct *a = add(0x10000, 0x20000);
    add(0x30000, 0x40000);
    EXPECT_EQ(mm.map_count, 2);
    vm_area_struct *m = vma_try_merge(&mm, a, 0x20000, 0x30000, VM_READ | VM_WRITE, nullptr, nullptr, 0x20);
    EXPECT_EQ(m, a);
    EXPECT_EQ(layout(), (Layout{{0x10000, 0x40000}}));
    EXPECT_EQ(mm.map_count, 1);
    expect_sound();
    // Different flags or an offset out of step: no merge.
    EXPECT_EQ(vma_try_merge(&mm, a, 0x40000, 0x50000, VM_READ, nullptr, nullptr, 0x40), nullptr);
    EXPECT_EQ(vma_try_merge(&mm, a, 0x40000, 0x50000, VM_READ | VM_WRITE, nullptr, nullptr, 0x41), nullptr);
    EXPECT_NE(vma_try_merge(&mm, a, 0x40000, 0x50000, VM_READ | VM_WRITE, nullptr, nullptr, 0x40), nullptr);
    expect_sound();
}

void close_op(vm_area_struct *) {}
constexpr vm_operations_struct closing_ops = {.close = close_op};

TEST_F(Regions, a_close_operation_or_a_special_flag_never_merges)
{
    vm_area_struct *a = add(0x10000, 0x20000, VM_READ, &closing_ops);
    EXPECT_EQ(vma_try_merge(&mm, a, 0x20000, 0x30000, VM_READ, nullptr, nullptr, 0x20), nullptr);
    vm_area_struct *b = add(0x40000, 0x50000, VM_READ | VM_IO);
    EXPECT_EQ(vma_try_merge(&mm, b, 0x50000, 0x60000, VM_READ | VM_IO, nullptr, nullptr, 0x50), nullptr);
    EXPECT_EQ(mm.map_count, 2);
    expect_sound();
}

TEST_F(Regions, split_obeys_max_map_count_and_shares_the_anon_vma)
{
    vm_area_struct *a = add(0x10000, 0x40000);
    ASSERT_EQ(anon_vma_prepare(a), 0);
    int saved = sysctl_max_map_count;
    sysctl_max_map_count = 1;
    EXPECT_EQ(vma_split_limited(&mm, a, 0x20000, 0), -ENOMEM);
    EXPECT_EQ(mm.map_count, 1);
    sysctl_max_map_count = 2;
    EXPECT_EQ(vma_split_limited(&mm, a, 0x20000, 0), 0);
    sysctl_max_map_count = saved;
    EXPECT_EQ(layout(), (Layout{{0x10000, 0x20000}, {0x20000, 0x40000}}));
    vm_area_struct *upper = a->vm_next;
    EXPECT_EQ(upper->vm_pgoff, 0x20ul);
    EXPECT_EQ(upper->anon_vma, a->anon_vma);
    EXPECT_EQ(a->anon_vma->num_active_vmas, 2u);
    expect_sound();
    // New-below: the copy takes the lower part, the original moves up.
    EXPECT_EQ(vma_split_at(&mm, upper, 0x30000, 1), 0);
    EXPECT_EQ(layout(), (Layout{{0x10000, 0x20000}, {0x20000, 0x30000}, {0x30000, 0x40000}}));
    EXPECT_EQ(upper->vm_start, 0x30000ul);
    EXPECT_EQ(upper->vm_pgoff, 0x30ul);
    expect_sound();
    // Merging the pieces back removes the split-off records and their chains.
    vm_area_struct *m = vma_try_merge(&mm, a, 0x20000, 0x30000, a->vm_flags, a->anon_vma, nullptr, 0x20);
    EXPECT_EQ(m, a);
    EXPECT_EQ(layout(), (Layout{{0x10000, 0x40000}}));
    EXPECT_EQ(a->anon_vma->num_active_vmas, 1u);
    expect_sound();
}

TEST_F(Regions, accounting_by_kind_and_the_data_limit)
{
    mm_account_vm_pages(&mm, VM_READ | VM_EXEC, 3);
    mm_account_vm_pages(&mm, VM_READ | VM_WRITE | VM_GROWSDOWN, 5);
    mm_account_vm_pages(&mm, VM_READ | VM_WRITE, 7);
    mm_account_vm_pages(&mm, VM_READ | VM_WRITE | VM_SHARED, 11);
    EXPECT_EQ(mm.total_vm, 26ul);
    EXPECT_EQ(mm.exec_vm, 3ul);
    EXPECT_EQ(mm.stack_vm, 5ul);
    EXPECT_EQ(mm.data_vm, 7ul);

    rlimit *rlim = get_current()->signal->rlim;
    rlimit saved_as = rlim[9], saved_data = rlim[2];
    rlim[9] = {~0u, ~0u};
    // A data limit of 0 with a sufficient maximum lets the mapping through.
    rlim[2] = {0, 64 * 4096};
    EXPECT_TRUE(mm_may_expand_vm(&mm, VM_READ | VM_WRITE, 50));
    EXPECT_FALSE(mm_may_expand_vm(&mm, VM_READ | VM_WRITE, 60));
    EXPECT_TRUE(mm_may_expand_vm(&mm, VM_READ | VM_WRITE | VM_SHARED, 60)); // not data
    rlim[9] = {30 * 4096, ~0u};
    EXPECT_FALSE(mm_may_expand_vm(&mm, VM_READ, 5));
    rlim[9] = saved_as;
    rlim[2] = saved_data;
}

TEST(PageProtection, private_writable_is_read_only_and_cache_modes_survive)
{
    EXPECT_EQ(vm_get_page_prot(VM_NONE), 0x21ul);
    EXPECT_EQ(vm_get_page_prot(VM_READ | VM_WRITE), 0x23ul);
    EXPECT_EQ(vm_get_page_prot(VM_READ | VM_WRITE | VM_SHARED), 0x27ul);
    EXPECT_EQ(vm_get_page_prot(VM_WRITE | VM_EXEC | VM_SHARED), 0x37ul);
    EXPECT_EQ(vma_prot_modify(0x23 | 0x280, VM_READ), 0x23ul | 0x280);
    EXPECT_EQ(vma_prot_modify(0x23 | 0x200, VM_READ), 0x23ul | 0x200);
    EXPECT_EQ(vma_prot_modify(0x23 | 0x400, VM_READ), 0x23ul); // write-through is not kept
}

} // namespace

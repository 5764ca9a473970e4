// Faults, fork copy, zap and the TLB gather over fresh address spaces. The
// faults are driven through handle_mm_fault and the results read through
// the page tables and the linear mapping, so no user program is needed.
#include <morvu/ktest.h>
#include <morvu/mm_fault.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mmap.h>
#include <morvu/rmap.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/swap.h>
#include <morvu/swapops.h>
#include <morvu/mmzone.h>
#include <morvu/memcontrol.h>
#include <morvu/panic.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/task_mm.h>
#include <asm/ptrace.h>
#include "vm_check.h"
#include "ktest_mm.h"

extern unsigned long tainted_mask;

namespace {

constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;

vm_area_struct *add_region(mm_struct *mm, unsigned long start, unsigned long end, unsigned long flags,
                           const vm_operations_struct *ops = nullptr)
{
    vm_area_struct *v = vma_create_zeroed(mm);
    if (!v)
        return nullptr;
    v->vm_start = start;
    v->vm_end = end;
    v->vm_flags = flags;
    v->vm_page_prot = vm_get_page_prot(flags);
    v->vm_pgoff = start >> 12;
    v->vm_ops = ops;
    if (mm_insert_vma(mm, v)) {
        vma_release(v);
        return nullptr;
    }
    return v;
}

vm_fault_t fault(mm_struct *mm, unsigned long addr, bool write)
{
    down_read(&mm->mmap_lock);
    vm_area_struct *v = find_vma(mm, addr);
    vm_fault_t r = handle_mm_fault(v, addr, write ? FAULT_FLAG_WRITE : 0, nullptr);
    if (!(r & VM_FAULT_RETRY))
        up_read(&mm->mmap_lock);
    return r;
}



unsigned long event_count(vm_event_item i) { return vm_event_states[i]; }

} // namespace

KTEST(memory, anonymous_read_maps_zero_page_and_write_zeroes_a_new_one)
{
    mm_struct *mm = mm_create_blank();
    KT_EXPECT(mm && add_region(mm, 0x10000000, 0x10010000, RW));
    if (!mm || !mm->mmap)
        return;
    KT_EXPECT_EQ(fault(mm, 0x10001234, false), 0u);
    pte_t e = entry_of(mm, 0x10001000);
    KT_EXPECT_EQ(pte_pfn(e), zero_pfn);
    KT_EXPECT(e & _PAGE_SPECIAL);
    KT_EXPECT(!(e & _PAGE_RW));
    KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0);
    KT_EXPECT_EQ(mm->pgtables_bytes, 4096);

    // The write over the zero page copies nothing: a cleared page.
    KT_EXPECT_EQ(fault(mm, 0x10001234, true), VM_FAULT_WRITE);
    e = entry_of(mm, 0x10001000);
    KT_EXPECT(pte_pfn(e) != zero_pfn);
    KT_EXPECT((e & (_PAGE_RW | _PAGE_DIRTY | _PAGE_SPECIAL)) == (_PAGE_RW | _PAGE_DIRTY));
    KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 1);
    unsigned char *d = data_of(mm, 0x10001000);
    bool zero = true;
    for (int i = 0; i < 4096; i++)
        zero &= d[i] == 0;
    KT_EXPECT(zero);

    // A first write to an untouched page takes the anonymous path.
    KT_EXPECT_EQ(fault(mm, 0x10003000, true), 0u);
    KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 2);
    // A shared anonymous region without operations cannot fault.
    vm_area_struct *shared = add_region(mm, 0x20000000, 0x20001000, RW | VM_SHARED | VM_MAYSHARE);
    KT_EXPECT(shared && fault(mm, 0x20000000, true) == VM_FAULT_SIGBUS);
    mmput(mm); // the rss check of the record's release sees what zap left
}

KTEST(memory, fork_copies_on_write_and_parent_reuses_after_child_exit)
{
    mm_struct *mm = mm_create_blank();
    KT_EXPECT(mm && add_region(mm, 0x10000000, 0x10004000, RW));
    if (!mm || !mm->mmap)
        return;
    KT_EXPECT_EQ(fault(mm, 0x10000000, true), 0u);
    *data_of(mm, 0x10000000) = 0x5a;
    unsigned long pfn = pte_pfn(entry_of(mm, 0x10000000));
    mm_struct *child = fork_of(mm);
    KT_EXPECT(child != nullptr);
    if (!child) {
        mmput(mm);
        return;
    }
    pte_t pe = entry_of(mm, 0x10000000), ce = entry_of(child, 0x10000000);
    KT_EXPECT_EQ(pte_pfn(ce), pfn);
    KT_EXPECT(!(pe & _PAGE_RW) && !(ce & _PAGE_RW));
    KT_EXPECT(!(ce & _PAGE_ACCESSED));
    KT_EXPECT_EQ(get_mm_counter(child, MM_ANONPAGES), 1);
    KT_EXPECT_EQ(atomic_read(&pfn_to_page(pfn)->_mapcount), 1);

    // The child's write copies; the parent's data stays.
    KT_EXPECT_EQ(fault(child, 0x10000000, true), VM_FAULT_WRITE);
    KT_EXPECT(pte_pfn(entry_of(child, 0x10000000)) != pfn);
    KT_EXPECT_EQ(*data_of(child, 0x10000000), 0x5a);
    *data_of(child, 0x10000000) = 0x33;
    KT_EXPECT_EQ(*data_of(mm, 0x10000000), 0x5a);
    KT_EXPECT_EQ(get_mm_counter(child, MM_ANONPAGES), 1);
    mmput(child);

    // Alone again: the parent writes in place.
    unsigned long reuse = event_count(PGREUSE);
    KT_EXPECT_EQ(fault(mm, 0x10000000, true), VM_FAULT_WRITE);
    KT_EXPECT_EQ(pte_pfn(entry_of(mm, 0x10000000)), pfn);
    KT_EXPECT(entry_of(mm, 0x10000000) & _PAGE_RW);
    KT_EXPECT_EQ(event_count(PGREUSE), reuse + 1);
    mmput(mm);
}

KTEST(memory, fault_around_bytes_values)
{
    const unsigned long saved = fault_around_bytes;
    const struct {
        u64 write;
        int result;
        unsigned long stored;
    } cases[] = {
        {4096, 0, 4096}, {100, 0, 4096}, {100000, 0, 65536}, {4194304 + 4095, 0, 4194304},
        {4194304 + 4096, -EINVAL, 4194304},
    };
    for (const auto &c : cases) {
        KT_EXPECT_EQ(fault_around_bytes_set(c.write), c.result);
        KT_EXPECT_EQ(fault_around_bytes, c.stored);
    }
    fault_around_bytes = saved;
}

namespace {
struct around_record {
    unsigned long first, last, address;
    int calls;
    page *pg;
};
constinit around_record around = {};

vm_fault_t around_map_pages(vm_fault *vmf, unsigned long first, unsigned long last)
{
    around.first = first;
    around.last = last;
    around.address = vmf->address;
    around.calls++;
    return 0;
}

vm_fault_t around_fault(vm_fault *vmf)
{
    around.pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (!around.pg)
        return VM_FAULT_OOM;
    SetPageFlag(around.pg, PG_uptodate);
    vmf->page = around.pg;
    return 0;
}

constexpr vm_operations_struct around_ops = {
    .fault = around_fault,
    .map_pages = around_map_pages,
};
} // namespace

KTEST(memory, fault_around_stays_inside_region_and_table)
{
    mm_struct *mm = mm_create_blank();
    // The region starts 8 pages below a 4 MB boundary, off the 64 KB grid.
    KT_EXPECT(mm && add_region(mm, 0x103f8000, 0x10410000, VM_READ | VM_MAYREAD, &around_ops));
    if (!mm || !mm->mmap)
        return;
    around = {};
    KT_EXPECT_EQ(fault(mm, 0x103fc000, false) & VM_FAULT_ERROR, 0u);
    KT_EXPECT_EQ(around.calls, 1);
    KT_EXPECT_EQ(around.address, 0x103f8000ul); // not below vm_start
    KT_EXPECT_EQ(around.first, 0x103fcul - 4);
    KT_EXPECT_EQ(around.last, around.first + 7); // not across the table
    // map_pages mapped nothing: the fault operation's page is installed.
    KT_EXPECT_EQ(pte_pfn(entry_of(mm, 0x103fc000)), page_to_pfn(around.pg));
    KT_EXPECT_EQ(get_mm_counter(mm, MM_FILEPAGES), 1);
    KT_EXPECT(!PageLocked(around.pg));

    // 4096 turns it off.
    const unsigned long saved = fault_around_bytes;
    KT_EXPECT_EQ(fault_around_bytes_set(4096), 0);
    around.calls = 0;
    KT_EXPECT_EQ(fault(mm, 0x10400000, false) & VM_FAULT_ERROR, 0u);
    KT_EXPECT_EQ(around.calls, 0);
    fault_around_bytes = saved;
    mmput(mm);
}

KTEST(memory, zap_dirties_a_file_page_only_from_a_dirty_entry)
{
    mm_struct *mm = mm_create_blank();
    vm_area_struct *v = mm ? add_region(mm, 0x10000000, 0x10002000, VM_READ | VM_MAYREAD, &around_ops) : nullptr;
    KT_EXPECT(v != nullptr);
    if (!v)
        return;
    const unsigned long saved = fault_around_bytes;
    fault_around_bytes = 4096;
    page *pages[2] = {};
    for (int i = 0; i < 2; i++) {
        KT_EXPECT_EQ(fault(mm, 0x10000000 + i * 4096ul, false) & VM_FAULT_ERROR, 0u);
        pages[i] = around.pg;
        get_page(pages[i]);
    }
    fault_around_bytes = saved;
    *pte_offset(pgd_entry(mm, 0x10001000), 0x10001000) |= _PAGE_DIRTY;
    zap_user_range(v, 0x10000000, 0x2000);
    KT_EXPECT_EQ(entry_of(mm, 0x10000000), 0u);
    KT_EXPECT(!PageFlag(pages[0], PG_dirty));
    KT_EXPECT(PageFlag(pages[1], PG_dirty));
    KT_EXPECT_EQ(get_mm_counter(mm, MM_FILEPAGES), 0);
    for (page *p : pages) {
        KT_EXPECT_EQ(page_ref_count(p), 1); // only ours is left
        ClearPageFlag(p, PG_dirty);
        put_page(p);
    }
    mmput(mm);
}

// A zap that clears entries flushes the TLB, the entry at address 0 too,
// whether alone in its table or with others.
KTEST(memory, zap_of_present_entries_flushes_the_tlb)
{
    mm_struct *mm = mm_create_blank();
    vm_area_struct *v = mm ? add_region(mm, 0, 0x3000, RW) : nullptr;
    KT_EXPECT(v != nullptr);
    if (!v)
        return;
    const struct {
        unsigned long start, len;
    } cases[] = {{0, 0x1000}, {0, 0x2000}, {0x1000, 0x1000}, {0x1000, 0x2000}};
    for (const auto &c : cases) {
        for (unsigned long a = c.start; a < c.start + c.len; a += 0x1000)
            KT_EXPECT_EQ(fault(mm, a, true) & VM_FAULT_ERROR, 0u);
        const unsigned long flushes = mmu_gather_flush_count;
        down_write(&mm->mmap_lock);
        zap_user_range(v, 0, 0x3000);
        up_write(&mm->mmap_lock);
        KT_EXPECT_EQ(mmu_gather_flush_count, flushes + 1);
        KT_EXPECT_EQ(entry_of(mm, c.start), 0u);
        KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0);
    }
    mmput(mm);
}

// A migration entry between present ones: the zap clears all three, counts
// the migrating page out of the resident pages and drops no reference the
// entry does not hold.
KTEST(memory, zap_clears_a_migration_entry_between_present_ones)
{
    constexpr unsigned long at = 0x20000000;
    mm_struct *mm = mm_create_blank();
    vm_area_struct *v = mm ? add_region(mm, at, at + 0x3000, RW) : nullptr;
    KT_EXPECT(v != nullptr);
    if (!v)
        return;
    for (unsigned long a = at; a < at + 0x3000; a += 0x1000)
        KT_EXPECT_EQ(fault(mm, a, true) & VM_FAULT_ERROR, 0u);
    lru_drain_local();
    page *pg = pfn_to_page(pte_pfn(entry_of(mm, at + 0x1000)));
    get_page(pg);
    lock_page(pg);
    KT_EXPECT(page_unmap_all_ptes(pg, TTU_MIGRATION));
    KT_EXPECT(is_swap_pte(entry_of(mm, at + 0x1000)));
    KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 3);
    down_write(&mm->mmap_lock);
    zap_user_range(v, at, 0x3000);
    up_write(&mm->mmap_lock);
    for (unsigned long a = at; a < at + 0x3000; a += 0x1000)
        KT_EXPECT_EQ(entry_of(mm, a), 0u);
    KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0);
    KT_EXPECT_EQ(page_ref_count(pg), 1);
    unlock_page(pg);
    put_page(pg);
    mmput(mm);
}

KTEST(memory, pinned_page_is_copied_into_the_child_at_fork)
{
    mm_struct *mm = mm_create_blank();
    KT_EXPECT(mm && add_region(mm, 0x10000000, 0x10002000, RW));
    if (!mm || !mm->mmap)
        return;
    KT_EXPECT_EQ(fault(mm, 0x10000000, true), 0u);
    KT_EXPECT_EQ(fault(mm, 0x10001000, true), 0u);
    *data_of(mm, 0x10000000) = 0x77;
    page *pinned = pfn_to_page(pte_pfn(entry_of(mm, 0x10000000)));
    atomic_add(1024, &pinned->_refcount); // as a pin does
    atomic_set(&mm->has_pinned, 1);
    mm_struct *child = fork_of(mm);
    KT_EXPECT(child != nullptr);
    if (child) {
        KT_EXPECT(pte_pfn(entry_of(child, 0x10000000)) != page_to_pfn(pinned));
        KT_EXPECT_EQ(*data_of(child, 0x10000000), 0x77);
        KT_EXPECT(entry_of(child, 0x10000000) & _PAGE_RW);
        KT_EXPECT(entry_of(mm, 0x10000000) & _PAGE_RW); // the parent keeps it
        // The unpinned neighbour is shared copy-on-write as usual.
        KT_EXPECT_EQ(pte_pfn(entry_of(child, 0x10001000)), pte_pfn(entry_of(mm, 0x10001000)));
        KT_EXPECT(!(entry_of(mm, 0x10001000) & _PAGE_RW));
        KT_EXPECT_EQ(get_mm_counter(child, MM_ANONPAGES), 2);
        mmput(child);
    }
    atomic_sub(1024, &pinned->_refcount);
    mmput(mm);
}

KTEST(memory, gather_of_more_pages_than_its_batches_asks_for_a_flush)
{
    mm_struct *mm = mm_create_blank();
    page *pg = alloc_page(GFP_KERNEL);
    KT_EXPECT(mm && pg);
    if (!mm || !pg)
        return;
    mmu_gather tlb;
    mmu_gather_begin(&tlb, mm, 0x10000000, 0x20000000);
    mmu_gather_note_entry(&tlb, 0x10000000);
    const unsigned long flushes = mmu_gather_flush_count;
    unsigned long added = 0;
    bool full = false;
    while (!full && added < 20000) {
        get_page(pg);
        full = mmu_gather_add_page(&tlb, pg, 4096);
        added++;
    }
    KT_EXPECT_EQ(added, (unsigned long)(MMU_GATHER_BUNDLE + MAX_GATHER_BATCH_COUNT * MAX_GATHER_BATCH));
    KT_EXPECT_EQ(page_ref_count(pg), (int)added + 1);
    mmu_gather_flush(&tlb);
    KT_EXPECT_EQ(mmu_gather_flush_count, flushes + 1);
    KT_EXPECT_EQ(page_ref_count(pg), 1);
    // The gather goes on after the flush.
    get_page(pg);
    KT_EXPECT(!mmu_gather_add_page(&tlb, pg, 4096));
    mmu_gather_finish(&tlb, 0x10000000, 0x20000000);
    KT_EXPECT_EQ(page_ref_count(pg), 1);
    KT_EXPECT_EQ(mm->gathers_pending, 0);
    put_page(pg);
    mmput(mm);
}

KTEST(memory, executable_entry_gains_exec_at_its_first_fetch)
{
    page *pg = alloc_page(GFP_KERNEL);
    mm_struct *mm = mm_create_blank();
    KT_EXPECT(pg && mm);
    if (!pg || !mm)
        return;
    vm_area_struct *v = add_region(mm, 0x10000000, 0x10001000, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYEXEC);
    ClearPageFlag(pg, PG_arch_1);
    pte_t want = pfn_pte(page_to_pfn(pg), vm_get_page_prot(VM_READ | VM_EXEC));
    KT_EXPECT(want & _PAGE_EXEC);
    pte_t slot = 0;
    ppc_pte_sync_icache(mm, 0x10000000, &slot, want);
    KT_EXPECT(!(slot & _PAGE_EXEC)); // outside a fetch fault: no exec yet
    KT_EXPECT(!PageFlag(pg, PG_arch_1));

    // The same value again changes nothing.
    KT_EXPECT_EQ(ppc_pte_update_access(v, 0x10000000, &slot, slot, 0), 0);

    pt_regs fetch = {};
    fetch.trap = 0x400;
    task_struct *t = get_current();
    pt_regs *saved = t->thread.regs;
    t->thread.regs = &fetch;
    KT_EXPECT_EQ(ppc_pte_update_access(v, 0x10000000, &slot, slot, 0), 1);
    t->thread.regs = saved;
    KT_EXPECT(slot & _PAGE_EXEC);
    KT_EXPECT(PageFlag(pg, PG_arch_1));

    // A clean page keeps exec at once.
    pte_t again = 0;
    ppc_pte_sync_icache(mm, 0x10000000, &again, want);
    KT_EXPECT(again & _PAGE_EXEC);
    put_page(pg);
    mmput(mm);
}

KTEST_REPORTS(memory, special_entry_in_a_normal_region_is_reported_sixty_times)
{
    mm_struct *mm = mm_create_blank();
    vm_area_struct *v = mm ? add_region(mm, 0x10000000, 0x10001000, RW) : nullptr;
    KT_EXPECT(v != nullptr);
    if (!v)
        return;
    const unsigned long taints = tainted_mask;
    const pte_t bad = pfn_pte(zero_pfn + 1, v->vm_page_prot) | _PAGE_SPECIAL;
    for (int i = 0; i < 60; i++)
        ktest_expect_report("BUG: Bad page map in process");
    const u64 seq = log_ring_next_seq(log_ring_current);
    for (int i = 0; i < 61; i++)
        KT_EXPECT(vma_pte_to_page(v, 0x10000000, bad) == nullptr);
    KT_EXPECT_EQ(ktest_log_count(seq, "BUG: Bad page map in process"), 60);
    KT_EXPECT_EQ(ktest_log_count(seq, "pte:"), 60);
    KT_EXPECT(test_taint(TAINT_BAD_PAGE));
    tainted_mask = taints;
    mmput(mm);
}

// Zaps whose gather batches fill inside the range, at its last entry or
// not at all, over holes and pages still mapped elsewhere, with runs that
// go on past the walk's stretches: the resident, node and group counts
// lose exactly the pages zapped, and each page its mapping and the
// gather's reference. Each case runs through the unfiltered walk, whose
// runs of plain pages take their own loop, and again through a filter that
// lets every page go, which takes the general step for each.
KTEST(memory, zap_counts_hold_across_gather_batches_and_holes)
{
    for (int pass = 0; pass < 2; pass++) {
        const bool general = pass == 1;
        constexpr unsigned long at = 0x30000000;
        constexpr unsigned N = 48;
        // present: bit i maps page i; shared: of those, mapped in a child too.
        const struct {
            u64 present, shared;
        } cases[] = {
            {0xffffff, 0},          // the builtin batch fills at entry 8
            {0xff, 0},              // it fills at the range's last page
            {0x6db6db, 0x492492},   // holes, every third mapped page shared
            {0xfff0f0, 0xff0000},   // the batch fills past a hole, shared tail
            {0x000001, 0x000001},   // one page, still mapped elsewhere
            {0xffffffffffffull, 0},                  // one run through both stretch ends
            {0xffffffffffffull, 0x010000000100ull},  // shared where stretches begin
            {0xfeffffffffffull, 0x008000000080ull},  // shared where they end, a hole after one
        };
        for (const auto &c : cases) {
            mm_struct *mm = mm_create_blank();
            vm_area_struct *v = mm ? add_region(mm, at, at + N * 0x1000, RW) : nullptr;
            KT_EXPECT(v != nullptr);
            if (!v) {
                if (mm)
                    mmput(mm);
                return;
            }
            page *pages[N] = {};
            unsigned mapped = 0, last = 0;
            for (unsigned i = 0; i < N; i++) {
                if (!(c.present >> i & 1))
                    continue;
                KT_EXPECT_EQ(fault(mm, at + i * 0x1000ul, true) & VM_FAULT_ERROR, 0u);
                pages[i] = pfn_to_page(pte_pfn(entry_of(mm, at + i * 0x1000ul)));
                get_page(pages[i]);
                mapped++;
            }
            lru_drain_local();
            // A child maps every page; its zap of the unshared ones leaves them
            // mapped once, in the parent.
            mm_struct *child = fork_of(mm);
            KT_EXPECT(child != nullptr);
            if (child) {
                for (unsigned i = 0; i < N; i++) {
                    if (pages[i] && !(c.shared >> i & 1)) {
                        down_write(&child->mmap_lock);
                        zap_user_range(find_vma(child, at), at + i * 0x1000ul, 0x1000);
                        up_write(&child->mmap_lock);
                        last++;
                    }
                }
            }
            unsigned lowest = 0;
            while (!(c.present >> lowest & 1))
                lowest++;
            page *const first = pages[lowest];
            mem_cgroup *memcg = first ? page_memcg(first) : nullptr;
            // The counter itself: the clamped read hides a count below zero.
            auto node_anon = [] {
                return __atomic_load_n(&contig_page_data.vm_stat[NR_ANON_MAPPED], __ATOMIC_RELAXED);
            };
            const long node_before = node_anon();
            const long group_before = memcg ? memcg_node_page_state(memcg, NR_ANON_MAPPED) : 0;
            KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), (long)mapped);
            down_write(&mm->mmap_lock);
            if (general) {
                zap_filter every = {};
                zap_one_region(v, at, N * 0x1000, &every);
            } else {
                zap_user_range(v, at, N * 0x1000);
            }
            up_write(&mm->mmap_lock);
            KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0);
            KT_EXPECT_EQ(node_anon(), node_before - (long)last);
            if (memcg)
                KT_EXPECT_EQ(memcg_node_page_state(memcg, NR_ANON_MAPPED), group_before - (long)last);
            for (unsigned i = 0; i < N; i++) {
                if (!pages[i])
                    continue;
                KT_EXPECT_EQ(entry_of(mm, at + i * 0x1000ul), 0u);
                const bool shared = child && (c.shared >> i & 1);
                KT_EXPECT_EQ(atomic_read(&pages[i]->_mapcount) + 1, shared ? 1 : 0);
                KT_EXPECT_EQ(page_ref_count(pages[i]), shared ? 2 : 1);
            }
            if (child) {
                KT_EXPECT_EQ(get_mm_counter(child, MM_ANONPAGES), (long)(mapped - last));
                mmput(child);
            }
            for (page *p : pages) {
                if (p) {
                    KT_EXPECT_EQ(atomic_read(&p->_mapcount), -1);
                    put_page(p);
                }
            }
            mmput(mm);
        }
    }
}

// A run of pages that changes group half-way: each group loses the
// mapped pages that were its own, whichever step of the walk met them.
KTEST(memory, zap_settles_each_group_for_its_own_pages)
{
    constexpr unsigned long at = 0x30000000;
    constexpr unsigned N = 8, SPLIT = 3;
    memcg_stock_drain();
    mem_cgroup *g = memcg_css_alloc(&root_memcg);
    KT_EXPECT(!IS_ERR(g));
    if (IS_ERR(g))
        return;
    KT_EXPECT_EQ(memcg_css_online(g), 0);
    mm_struct *mm = mm_create_blank();
    vm_area_struct *v = mm ? add_region(mm, at, at + N * 0x1000, RW) : nullptr;
    KT_EXPECT(v != nullptr);
    if (v) {
        task_struct *t = get_current();
        for (unsigned i = 0; i < N; i++) {
            // The first pages go to the root, the rest to the group.
            t->active_memcg = i < SPLIT ? nullptr : g;
            KT_EXPECT_EQ(fault(mm, at + i * 0x1000ul, true) & VM_FAULT_ERROR, 0u);
        }
        t->active_memcg = nullptr;
        lru_drain_local();
        KT_EXPECT(page_memcg(pfn_to_page(pte_pfn(entry_of(mm, at)))) != g);
        KT_EXPECT(page_memcg(pfn_to_page(pte_pfn(entry_of(mm, at + SPLIT * 0x1000ul)))) == g);
        // The group's counts as folded from its pending deltas.
        auto mapped = [g] {
            memcg_stat_fold(g);
            return memcg_node_page_state(g, NR_ANON_MAPPED);
        };
        KT_EXPECT_EQ(mapped(), (long)(N - SPLIT));
        down_write(&mm->mmap_lock);
        zap_user_range(v, at, N * 0x1000);
        up_write(&mm->mmap_lock);
        KT_EXPECT_EQ(mapped(), 0l);
        KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0);
    }
    if (mm)
        mmput(mm);
    memcg_stock_drain();
    memcg_css_offline(g);
    memcg_css_free(g);
}

// A reschedule already pending when the zap starts stops it before the
// first entry that is not empty, wherever that lies in the walk; the zap
// resumes after it and ends as it would have without it. Empty entries
// alone never stop it: the flag is still up after their zap.
KTEST(memory, zap_with_a_pending_reschedule_resumes_and_clears_every_entry)
{
    constexpr unsigned long at = 0x31000000;
    constexpr unsigned N = 48, OUTSIDE = 60;
    const u64 cases[] = {
        0xffffffffffe0ull & ((1ull << N) - 1), // first page after five holes
        0xff0000000000ull,                     // only past the first 32 entries
        0x800000000001ull,                     // the range's two ends
        0,                                     // none: only a page outside the range
    };
    task_struct *self = get_current();
    for (const u64 present : cases) {
        mm_struct *mm = mm_create_blank();
        vm_area_struct *v = mm ? add_region(mm, at, at + 64 * 0x1000ul, RW) : nullptr;
        KT_EXPECT(v != nullptr);
        if (!v) {
            if (mm)
                mmput(mm);
            return;
        }
        unsigned mapped = 0;
        for (unsigned i = 0; i < N; i++) {
            if (present >> i & 1) {
                KT_EXPECT_EQ(fault(mm, at + i * 0x1000ul, true) & VM_FAULT_ERROR, 0u);
                mapped++;
            }
        }
        KT_EXPECT_EQ(fault(mm, at + OUTSIDE * 0x1000ul, true) & VM_FAULT_ERROR, 0u);
        KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), (long)mapped + 1);
        down_write(&mm->mmap_lock);
        task_flag_set(self, TIF_NEED_RESCHED_MASK);
        zap_user_range(v, at, N * 0x1000ul);
        const bool still_pending = need_resched();
        task_flag_clear(self, TIF_NEED_RESCHED_MASK);
        up_write(&mm->mmap_lock);
        if (!present)
            KT_EXPECT(still_pending);
        for (unsigned i = 0; i < N; i++)
            KT_EXPECT_EQ(entry_of(mm, at + i * 0x1000ul), 0u);
        KT_EXPECT(entry_of(mm, at + OUTSIDE * 0x1000ul) != 0u);
        KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 1);
        mmput(mm);
    }
}

// The gather's range runs from the first entry the zap cleared to the
// last, across holes, the walk's stretches and the builtin batch's end; a
// migration entry is cleared without widening it, so one at either end of
// the present entries leaves that end to its neighbour.
KTEST(memory, zap_widens_the_gather_from_its_first_to_its_last_cleared_entry)
{
    constexpr unsigned long at = 0x32000000;
    constexpr unsigned N = 48;
    const struct {
        u64 present, migrating;
    } cases[] = {
        {0x000000000001ull, 0},                     // one entry, the range's first
        {0x800000000000ull, 0},                     // one entry, the range's last
        {0x00db6db6db60ull, 0},                     // holes in every run
        {0x00ffffffffffull, 0},                     // one run past a stretch and a batch
        {0x0000ffff0000ull, 0x000080010000ull},     // migrating at both ends of a run
        {0x000100000000ull, 0x000100000000ull},     // nothing but a migration entry
        {0xf000000000f0ull, 0x100000000080ull},     // two runs, each losing an end
        {0x03ffffffffffull, 0x010000000100ull},     // migrating where stretches begin
        {0x00ffffffffffull, 0x008000000080ull},     // and where they end
    };
    for (const auto &c : cases) {
        mm_struct *mm = mm_create_blank();
        vm_area_struct *v = mm ? add_region(mm, at, at + N * 0x1000ul, RW) : nullptr;
        KT_EXPECT(v != nullptr);
        if (!v) {
            if (mm)
                mmput(mm);
            return;
        }
        for (unsigned i = 0; i < N; i++)
            if (c.present >> i & 1)
                KT_EXPECT_EQ(fault(mm, at + i * 0x1000ul, true) & VM_FAULT_ERROR, 0u);
        lru_drain_local();
        page *moving[N] = {};
        for (unsigned i = 0; i < N; i++) {
            if (!(c.migrating >> i & 1))
                continue;
            moving[i] = pfn_to_page(pte_pfn(entry_of(mm, at + i * 0x1000ul)));
            get_page(moving[i]);
            lock_page(moving[i]);
            KT_EXPECT(page_unmap_all_ptes(moving[i], TTU_MIGRATION));
            KT_EXPECT(is_swap_pte(entry_of(mm, at + i * 0x1000ul)));
        }
        const u64 cleared = c.present & ~c.migrating;
        unsigned lo = N, hi = 0;
        for (unsigned i = 0; i < N; i++) {
            if (cleared >> i & 1) {
                lo = min(lo, i);
                hi = i + 1;
            }
        }
        mmu_gather tlb;
        down_write(&mm->mmap_lock);
        mmu_gather_begin(&tlb, mm, at, at + N * 0x1000ul);
        zap_vma_page_range(&tlb, v, at, at + N * 0x1000ul, nullptr);
        if (cleared) {
            KT_EXPECT_EQ(tlb.start, at + lo * 0x1000ul);
            KT_EXPECT_EQ(tlb.end, at + hi * 0x1000ul);
            KT_EXPECT_EQ(tlb.cleared_leaf, 1u);
        } else {
            KT_EXPECT_EQ(tlb.start, TASK_SIZE);
            KT_EXPECT_EQ(tlb.end, 0ul);
            KT_EXPECT_EQ(tlb.cleared_leaf, 0u);
        }
        mmu_gather_finish(&tlb, at, at + N * 0x1000ul);
        up_write(&mm->mmap_lock);
        for (unsigned i = 0; i < N; i++)
            KT_EXPECT_EQ(entry_of(mm, at + i * 0x1000ul), 0u);
        KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0);
        for (page *p : moving) {
            if (p) {
                unlock_page(p);
                put_page(p);
            }
        }
        mmput(mm);
    }
}

// A zap that fills the gather's last batch part-way through a run of
// pages, after its first page or at its last: the forced flush frees what
// was gathered, the walk goes on after it, and every entry, count and
// reference ends as it would without it, with a filter or without.
KTEST(memory, zap_that_fills_the_gather_flushes_and_goes_on)
{
    constexpr unsigned long at = 0x33000000;
    constexpr unsigned N = 48;
    constexpr unsigned long capacity = MMU_GATHER_BUNDLE + MAX_GATHER_BATCH_COUNT * MAX_GATHER_BATCH;
    for (int pass = 0; pass < 2; pass++) {
        constexpr unsigned rooms[] = {1, 20, N};
        for (const unsigned room : rooms) {
            mm_struct *mm = mm_create_blank();
            vm_area_struct *v = mm ? add_region(mm, at, at + N * 0x1000ul, RW) : nullptr;
            page *filler = alloc_page(GFP_KERNEL);
            KT_EXPECT(v != nullptr && filler != nullptr);
            if (!v || !filler) {
                if (filler)
                    put_page(filler);
                if (mm)
                    mmput(mm);
                return;
            }
            page *pages[N];
            for (unsigned i = 0; i < N; i++) {
                KT_EXPECT_EQ(fault(mm, at + i * 0x1000ul, true) & VM_FAULT_ERROR, 0u);
                pages[i] = pfn_to_page(pte_pfn(entry_of(mm, at + i * 0x1000ul)));
                get_page(pages[i]);
            }
            lru_drain_local();
            mmu_gather tlb;
            down_write(&mm->mmap_lock);
            mmu_gather_begin(&tlb, mm, at, at + N * 0x1000ul);
            bool full = false;
            for (unsigned long k = 0; k < capacity - room; k++) {
                get_page(filler);
                full |= mmu_gather_add_page(&tlb, filler, 4096);
            }
            KT_EXPECT(!full);
            zap_filter every = {};
            zap_vma_page_range(&tlb, v, at, at + N * 0x1000ul, pass ? &every : nullptr);
            // The flush came when the last slot filled (other tasks may
            // flush gathers of their own while the walk offers to
            // reschedule, so its count is not a measure): it freed the
            // gathered pages, and none since.
            KT_EXPECT_EQ(page_ref_count(filler), 1);
            for (unsigned i = 0; i < N; i++) {
                KT_EXPECT_EQ(entry_of(mm, at + i * 0x1000ul), 0u);
                KT_EXPECT_EQ(page_ref_count(pages[i]), i < room ? 1 : 2);
            }
            KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0);
            mmu_gather_finish(&tlb, at, at + N * 0x1000ul);
            up_write(&mm->mmap_lock);
            for (page *p : pages) {
                KT_EXPECT_EQ(atomic_read(&p->_mapcount), -1);
                KT_EXPECT_EQ(page_ref_count(p), 1);
                put_page(p);
            }
            put_page(filler);
            mmput(mm);
        }
    }
}

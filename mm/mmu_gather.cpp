// TLB gather: pages and tables taken out of user page tables are kept
// until the TLB has forgotten them, then freed in batches.
#include <morvu/swapfile.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/swap.h>
#include <asm/tlbflush.h>

constinit unsigned long mmu_gather_flush_count;

namespace {

constexpr gfp_t GATHER_BATCH_GFP = GFP_NOWAIT | __GFP_NOWARN;
static_assert(GATHER_BATCH_GFP == 0x2800);

void range_reset(mmu_gather *tlb)
{
    if (tlb->whole_space) {
        tlb->start = 0;
        tlb->end = ~0ul;
    } else {
        tlb->start = TASK_SIZE;
        tlb->end = 0;
    }
    tlb->tables_freed = 0;
    tlb->cleared_leaf = tlb->cleared_level2 = tlb->cleared_level3 = tlb->cleared_level4 = 0;
}

void range_widen(mmu_gather *tlb, unsigned long addr, unsigned long size)
{
    if (tlb->whole_space)
        return;
    if (addr < tlb->start)
        tlb->start = addr;
    if (addr + size > tlb->end)
        tlb->end = addr + size;
}

void table_free(void *table) { pte_fragment_release(reinterpret_cast<void *>((unsigned long)table & ~0xful), false); }

void table_batch_free_rcu(rcu_callback_node *head)
{
    auto *batch = container_of(head, mmu_table_batch, rcu);
    for (unsigned i = 0; i < batch->nr; i++)
        table_free(table_batch_tables(batch)[i]);
    free_page((unsigned long)batch);
}

void table_batch_hand_off(mmu_gather *tlb)
{
    if (!tlb->table_batch)
        return;
    call_rcu(&tlb->table_batch->rcu, table_batch_free_rcu);
    tlb->table_batch = nullptr;
}

bool next_batch(mmu_gather *tlb)
{
    mmu_gather_batch *b = tlb->active_batch;
    if (b->next) {
        tlb->active_batch = b->next;
        return true;
    }
    if (tlb->extra_batches >= MAX_GATHER_BATCH_COUNT)
        return false;
    auto *nb = reinterpret_cast<mmu_gather_batch *>(__get_free_pages(GATHER_BATCH_GFP, 0));
    if (!nb)
        return false;
    tlb->extra_batches++;
    nb->next = nullptr;
    nb->nr = 0;
    nb->max = MAX_GATHER_BATCH;
    b->next = nb;
    tlb->active_batch = nb;
    return true;
}

} // namespace

void mmu_gather_begin(mmu_gather *tlb, mm_struct *mm, unsigned long start, unsigned long end)
{
    tlb->mm = mm;
    tlb->whole_space = start == 0 && end == ~0ul;
    tlb->flush_all_needed = 0;
    tlb->saw_exec_region = tlb->saw_huge_region = 0;
    tlb->builtin_batch.next = nullptr;
    tlb->builtin_batch.nr = 0;
    tlb->builtin_batch.max = MMU_GATHER_BUNDLE;
    tlb->active_batch = &tlb->builtin_batch;
    tlb->extra_batches = 0;
    tlb->table_batch = nullptr;
    tlb->gathered_page_size = 0;
    range_reset(tlb);
    __atomic_add_fetch(&mm->gathers_pending, 1, __ATOMIC_RELAXED);
}

void mmu_gather_flush(mmu_gather *tlb)
{
    if (mmu_gather_needs_flush(tlb)) {
        mmu_gather_flush_count++;
        ppc_tlb_gather_flush(tlb->mm);
        range_reset(tlb);
    }
    table_batch_hand_off(tlb);
    for (mmu_gather_batch *b = &tlb->builtin_batch; b && b->nr; b = b->next) {
        swap_cache_free_pages(gather_batch_pages(b), (int)b->nr);
        b->nr = 0;
    }
    tlb->active_batch = &tlb->builtin_batch;
}

void mmu_gather_finish(mmu_gather *tlb, unsigned long, unsigned long)
{
    // Another gather on this space may have left entries we did not see
    // cleared: flush everything.
    if (__atomic_load_n(&tlb->mm->gathers_pending, __ATOMIC_RELAXED) > 1) {
        tlb->whole_space = 1;
        tlb->start = 0;
        tlb->end = ~0ul;
        tlb->tables_freed = 1;
    }
    mmu_gather_flush(tlb);
    mmu_gather_batch *b = tlb->builtin_batch.next;
    while (b) {
        mmu_gather_batch *next = b->next;
        free_page((unsigned long)b);
        b = next;
    }
    tlb->builtin_batch.next = nullptr;
    __atomic_sub_fetch(&tlb->mm->gathers_pending, 1, __ATOMIC_RELAXED);
}

bool mmu_gather_batch_full(mmu_gather *tlb) { return !next_batch(tlb); }

bool mmu_gather_add_page(mmu_gather *tlb, page *pg, unsigned int size)
{
    mmu_gather_set_page_size(tlb, size);
    return mmu_gather_add_small_page(tlb, pg);
}

void mmu_gather_add_table(mmu_gather *tlb, void *table)
{
    if (!tlb->table_batch) {
        auto *tb = reinterpret_cast<mmu_table_batch *>(__get_free_pages(GATHER_BATCH_GFP, 0));
        if (!tb) {
            // The refill only reads tables through the cleared top-level
            // entry, so the table may go at once.
            table_free(table);
            return;
        }
        tb->nr = 0;
        tlb->table_batch = tb;
    }
    table_batch_tables(tlb->table_batch)[tlb->table_batch->nr++] = table;
    if (tlb->table_batch->nr == MAX_TABLE_BATCH)
        table_batch_hand_off(tlb);
}

void mmu_gather_note_entry(mmu_gather *tlb, unsigned long addr)
{
    range_widen(tlb, addr, 4096);
    tlb->cleared_leaf = 1;
}

void mmu_gather_note_entries(mmu_gather *tlb, unsigned long first, unsigned long last)
{
    range_widen(tlb, first, last - first + 4096);
    tlb->cleared_leaf = 1;
}

void mmu_gather_note_table(mmu_gather *tlb, unsigned long addr)
{
    range_widen(tlb, addr, 4096);
    tlb->tables_freed = 1;
}

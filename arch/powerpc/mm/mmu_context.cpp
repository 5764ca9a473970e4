// Translation ids for address spaces: handed out in rotation, stolen from
// the next holder when all 255 are taken. Id 0 is the kernel's.
#include <morvu/printk.h>
#include <morvu/panic.h>
#include <morvu/bitops.h>
#include <morvu/bitmap.h>
#include <morvu/bug.h>
#include <morvu/irqflags.h>
#include <morvu/memblock.h>
#include <morvu/task_mm.h>
#include <morvu/sched.h>
#include <asm/tlbflush.h>
#include <asm/setup.h>

// Gives an address space an id when it is switched to without one, and lets it keep that id until
// it is destroyed or the id is stolen. The bitmap, the owner table, the free count and each
// space's ctx_id describe one shared state and must change together; a ctx_id of -1 means no id is
// held. mmu_context_init must run before the first ppc_switch_mm, which reaches the tables through
// mmu_context_assign.
constinit unsigned mmu_next_context = FIRST_CONTEXT;
constinit unsigned mmu_free_contexts = 0;
constinit unsigned long *mmu_context_map = nullptr;
constinit mm_struct **mmu_context_owner = nullptr;

namespace {
constexpr unsigned NUM_CONTEXTS = LAST_CONTEXT + 1;

void set_pid(unsigned id)
{
    mmu_set_pid(id);
}

void mmu_context_assign(mm_struct *next)
{
    if (next->context.ctx_id != -1) {
        set_pid((unsigned)next->context.ctx_id);
        return;
    }
    unsigned id = mmu_next_context;
    if (id > LAST_CONTEXT)
        id = FIRST_CONTEXT;
    // With nothing free, the id next in rotation is taken from its owner. The flush has to come
    // before ctx_id becomes -1, since local_flush_tlb_mm reads the id from there and ignores a
    // negative one. The bitmap bit stays set and the free count stays at zero.
    if (mmu_free_contexts == 0) {
        mm_struct *victim = mmu_context_owner[id];
        local_flush_tlb_mm(victim);
        if (victim)
            victim->context.ctx_id = -1;
    } else {
        mmu_free_contexts--;
        // The loop ends once a clear bit has been claimed. A search that finds none up to the end
        // returns NUM_CONTEXTS and starts over at FIRST_CONTEXT; the nonzero free count means a
        // clear bit exists.
        while (test_and_set_bit(id, mmu_context_map)) {
            id = (unsigned)find_next_zero_bit(mmu_context_map, NUM_CONTEXTS, id);
            if (id >= NUM_CONTEXTS)
                id = FIRST_CONTEXT;
        }
    }
    mmu_next_context = id + 1;
    mmu_context_owner[id] = next;
    next->context.ctx_id = (int)id;
    set_pid(id);
}
} // namespace

void mmu_context_init()
{
    init_mm.context.active_count = 1;
    size_t map_size = NUM_CONTEXTS / 8;
    mmu_context_map = static_cast<unsigned long *>(memblock_alloc(map_size, 32));
    if (!mmu_context_map)
        panic("%s: Failed to allocate %zu bytes\n", "mmu_context_init", map_size);
    size_t owner_size = NUM_CONTEXTS * sizeof(mm_struct *);
    mmu_context_owner = static_cast<mm_struct **>(memblock_alloc(owner_size, 32));
    if (!mmu_context_owner)
        panic("%s: Failed to allocate %zu bytes\n", "mmu_context_init", owner_size);
    // The figure counts the map twice, as the report always has.
    printk(KERN_INFO "MMU: Allocated %zu bytes of context maps for %d contexts\n",
           2 * map_size + owner_size, (int)(LAST_CONTEXT - FIRST_CONTEXT + 1));
    // Marks id 0 as taken, so the search cannot hand out the kernel's id.
    mmu_context_map[0] = 1;
    mmu_next_context = FIRST_CONTEXT;
    mmu_free_contexts = LAST_CONTEXT - FIRST_CONTEXT + 1;
}

int ppc_init_mm_context(task_struct *, mm_struct *mm)
{
    mm->context.ctx_id = -1;
    mm->context.active_count = 0;
    return 0;
}

void ppc_destroy_mm_context(mm_struct *mm)
{
    if (mm->context.ctx_id == -1)
        return;
    WARN_ON(mm->context.active_count != 0);
    unsigned long flags;
    local_irq_save(flags);
    // Read again now that interrupts are off, because the id could have been stolen after the
    // first test.
    int id = mm->context.ctx_id;
    if (id != -1) {
        clear_bit((unsigned)id, mmu_context_map);
        mmu_free_contexts++;
        mm->context.ctx_id = -1;
        mmu_context_owner[id] = nullptr;
    }
    local_irq_restore(flags);
}

void ppc_switch_mm(mm_struct *prev, mm_struct *next, task_struct *tsk)
{
    if (!(next->cpu_mask & 1))
        set_bit(0, &next->cpu_mask);
    // Set ahead of the early return, so a thread that shares its address space with the previous
    // one still gets its directory.
    tsk->thread.page_dir = (unsigned long)next->pgd;
    if (prev == next)
        return;
    mmu_context_assign(next);
}

void mm_exit_hook(mm_struct *) {}

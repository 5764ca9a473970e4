// Translation ids: rotation, theft when all are taken, freeing.
#include <morvu/ktest.h>
#include <morvu/task_mm.h>
#include <morvu/sched.h>
#include <asm/tlbflush.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include "ktest_scratch.h"

inline void *operator new(size_t, void *p) noexcept { return p; }

namespace {
constinit task_struct scratch_task = {};

unsigned read_pid()
{
    unsigned v;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(SPRN_PID));
    return v;
}

// The cases' task is a kernel thread: it runs on the address space of the
// last program that ran, and keeps it (with its id) until another does.
// It moves to the kernel's own, so that every id is free.
void leave_borrowed_space()
{
    task_struct *t = get_current();
    mm_struct *borrowed = t->active_mm;
    if (t->mm || !borrowed || borrowed == &init_mm)
        return;
    mmgrab(&init_mm);
    {
        irq_save_guard irqs;
        t->active_mm = &init_mm;
        ppc_switch_mm(borrowed, &init_mm, t);
    }
    mmdrop(borrowed);
}
} // namespace

KTEST(mmu, context_ids_rotate_and_are_stolen_when_all_are_taken)
{
    KT_EXPECT(mmu_context_map != nullptr);
    KT_EXPECT_EQ(mmu_context_map[0] & 1, 1ul); // id 0 is the kernel's
    leave_borrowed_space();
    unsigned free_before = mmu_free_contexts;
    KT_EXPECT_EQ(free_before, 255u);
    KT_EXPECT_EQ(init_mm.context.active_count, 1u);

    // No switch to another task may take or move ids meanwhile; earlier
    // cases' spaces moved the cursor, so the rotation starts afresh.
    KT_SCRATCH(mm_struct, spaces, [257]);
    for (auto &mm : spaces)
        new (&mm) mm_struct();
    irq_save_guard irqs;
    mmu_next_context = FIRST_CONTEXT;
    for (auto &mm : spaces) {
        ppc_init_mm_context(nullptr, &mm);
        mm.pgd = reinterpret_cast<unsigned long *>(0xc0001000);
    }
    KT_EXPECT_EQ(spaces[0].context.ctx_id, -1);

    mm_struct *prev = &init_mm;
    for (unsigned i = 0; i < 255; i++) {
        ppc_switch_mm(prev, &spaces[i], &scratch_task);
        prev = &spaces[i];
    }
    KT_EXPECT_EQ(spaces[0].context.ctx_id, 1);
    KT_EXPECT_EQ(spaces[254].context.ctx_id, 255);
    KT_EXPECT_EQ(read_pid(), 255u);
    KT_EXPECT_EQ(mmu_free_contexts, 0u);
    KT_EXPECT_EQ(scratch_task.thread.page_dir, 0xc0001000ul);
    KT_EXPECT_EQ(spaces[3].cpu_mask & 1, 1ul);

    // The 256th steals the id after the last one given (wrapping to 1).
    ppc_switch_mm(prev, &spaces[255], &scratch_task);
    KT_EXPECT_EQ(spaces[255].context.ctx_id, 1);
    KT_EXPECT_EQ(spaces[0].context.ctx_id, -1);
    KT_EXPECT_EQ(read_pid(), 1u);
    // The victim gets a fresh (stolen) id at its next switch-in.
    ppc_switch_mm(&spaces[255], &spaces[0], &scratch_task);
    KT_EXPECT_EQ(spaces[0].context.ctx_id, 2);
    KT_EXPECT_EQ(spaces[1].context.ctx_id, -1);
    // Switching to the same space only updates the thread state.
    ppc_switch_mm(&spaces[0], &spaces[0], &scratch_task);
    KT_EXPECT_EQ(read_pid(), 2u);

    // Freeing: a space that never ran changes nothing; the others give
    // their ids back.
    ppc_destroy_mm_context(&spaces[256]);
    KT_EXPECT_EQ(mmu_free_contexts, 0u);
    for (auto &mm : spaces)
        ppc_destroy_mm_context(&mm);
    KT_EXPECT_EQ(mmu_free_contexts, 255u);
    KT_EXPECT_EQ(mmu_context_map[0], 1ul);
    for (unsigned w = 1; w < 8; w++)
        KT_EXPECT_EQ(mmu_context_map[w], 0ul);

    // A freed id is handed out again from the rotation point.
    ppc_switch_mm(&init_mm, &spaces[5], &scratch_task);
    KT_EXPECT_EQ(spaces[5].context.ctx_id, 3);
    ppc_destroy_mm_context(&spaces[5]);
    mmu_set_pid(0);
}

KTEST(mmu, tlb_flushes_keep_the_kernel_mapped)
{
    // Flushing the kernel's id flash-invalidates: the protected CAM
    // entries survive and kernel data stays reachable.
    static volatile int probe = 41;
    flush_tlb_kernel_range(0xc0000000, 0xc0001000);
    probe = probe + 1;
    KT_EXPECT_EQ(probe, 42);
    vm_area_struct vma{};
    local_flush_tlb_page(&vma, 0xffbd0000); // no address space: id 0
    mm_struct idle{};
    local_flush_tlb_mm(&idle);               // no id: nothing
    flush_tlb_range(nullptr, 0xc0000800, 0xc0001800);
    KT_EXPECT_EQ(probe, 42);
}

// TLB invalidation and the address-space switch.
#pragma once
#include <morvu/types.h>

struct mm_struct;
struct vm_area_struct;
struct task_struct;

constexpr unsigned LAST_CONTEXT = 255;
constexpr unsigned FIRST_CONTEXT = 1;

extern unsigned mmu_next_context;
extern unsigned mmu_free_contexts;
extern unsigned long *mmu_context_map;
extern mm_struct **mmu_context_owner;

extern "C" {
void tlb_invalidate_all();
void tlb_invalidate_pid(unsigned pid);
void tlb_invalidate_va(unsigned long ea, unsigned pid);
}

void mmu_context_init();
int ppc_init_mm_context(task_struct *t, mm_struct *mm);
void ppc_destroy_mm_context(mm_struct *mm);
void ppc_switch_mm(mm_struct *prev, mm_struct *next, task_struct *tsk);
void mm_exit_hook(mm_struct *mm);
void local_flush_tlb_mm(mm_struct *mm);
void local_flush_tlb_page(vm_area_struct *vma, unsigned long addr);
void flush_tlb_range(vm_area_struct *vma, unsigned long start, unsigned long end);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void ppc_tlb_gather_flush(mm_struct *mm);

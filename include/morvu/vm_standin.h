// Virtual-memory and image-layout facts the memory utilities read until
// those subsystems provide them.
#pragma once
#include <morvu/types.h>

// Swap pages, added to the commit limit.
extern long total_swap_pages;

struct vm_area_struct;

// Address spaces: the counters and area list the accounting uses, and what
// the architecture's context switch needs.
struct mm_struct {
    unsigned long total_vm = 0;
    unsigned long locked_vm = 0;
    vm_area_struct *mmap = nullptr; // first area, in address order
    unsigned long *pgd = nullptr; // page directory: kernel addresses of tables
    unsigned long cpu_mask = 0;
    struct { int ctx_id; u32 active_count; } context = {-1, 0};
};

struct vm_area_struct {
    unsigned long vm_start = 0, vm_end = 0;
    vm_area_struct *vm_next = nullptr, *vm_prev = nullptr;
    mm_struct *vm_mm = nullptr;
};

extern mm_struct init_mm;

// Kernel image layout: the read-only data section.
bool is_kernel_rodata(unsigned long addr);

// Virtual-memory and image-layout facts the memory utilities read until
// those subsystems provide them.
#pragma once
#include <morvu/types.h>

// Swap pages, added to the commit limit.
extern long total_swap_pages;

struct vm_area_struct;

// Address spaces: only what the accounting and the area list use.
struct mm_struct {
    unsigned long total_vm;
    unsigned long locked_vm;
    vm_area_struct *mmap; // first area, in address order
};

struct vm_area_struct {
    unsigned long vm_start, vm_end;
    vm_area_struct *vm_next, *vm_prev;
    mm_struct *vm_mm;
};

// Kernel image layout: the read-only data section.
bool is_kernel_rodata(unsigned long addr);

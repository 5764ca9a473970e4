// Test-side controls of the host stand-ins for the virtual-memory core and
// the random generator that the memory utilities call.
#pragma once
#include <morvu/types.h>

struct mm_struct;
struct file;
struct address_space;

// Everything below back to empty: no address spaces, no swap spaces.
void seam_mm_util_reset();

// What current_mm() and get_task_mm() (any task) return.
void seam_set_current_mm(mm_struct *mm);
void seam_set_task_mm(mm_struct *mm);
// get_task_mm references not yet dropped by mmput.
int seam_task_mm_refs();

// Task memory readable through access_process_vm: len bytes at address base.
void seam_set_task_memory(unsigned long base, const void *bytes, size_t len);
unsigned int seam_last_access_flags();

// The answer of the next mapping requests, and what the last one saw.
void seam_set_mmap_result(unsigned long ret, unsigned long populate);
struct seam_mmap_call {
    int count;
    file *f;
    unsigned long addr, len, prot, flags, pgoff;
    bool lock_held; // the address space's lock, taken for writing
};
seam_mmap_call seam_last_mmap();
// Populate calls since the reset, and the last one's range.
struct seam_populate_call {
    int count;
    unsigned long addr, len;
    bool ignore_errors;
    bool lock_held;
};
seam_populate_call seam_last_populate();

// The address space swap_address_space_find returns for (type, index).
void seam_set_swap_space(unsigned int type, unsigned long index, address_space *as);

void seam_set_random_u32(u32 v);

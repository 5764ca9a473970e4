// Address spaces of tasks: their lifetime and references, the program file
// they run, the region records, and the mapping request the mmap calls
// make.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/mm_types.h>

struct task_struct;
struct file;
struct list_head;

// The address-randomisation level (0 off).
extern int randomize_va_space;

inline void mmgrab(mm_struct *mm) { atomic_inc(&mm->mm_count); }
void __mmdrop(mm_struct *mm);
inline void mmdrop(mm_struct *mm)
{
    if (atomic_dec_and_test(&mm->mm_count))
        __mmdrop(mm);
}
// The drop as a work item, for contexts that must not free.
void mmdrop_async(mm_struct *mm);
void mmput_async(mm_struct *mm);
file *get_mm_exe_file(mm_struct *mm);
file *get_task_exe_file(task_struct *task);
void mm_exe_file_replace(mm_struct *mm, file *new_exe);
mm_struct *mm_create_blank();
mm_struct *mm_struct_init(mm_struct *mm, task_struct *owner, user_namespace *user_ns);
vm_area_struct *vma_create_zeroed(mm_struct *mm);
vm_area_struct *vma_clone(vm_area_struct *orig);
void vma_release(vm_area_struct *vma);
// The task's mm for an access of the given tracing mode, an error pointer,
// or null for a kernel thread.
mm_struct *task_mm_get_checked(task_struct *task, unsigned int mode);
void task_mm_release(task_struct *task, mm_struct *mm);
void task_mm_release_exit(task_struct *task, mm_struct *mm);
void exec_release_mm_state(task_struct *task, mm_struct *mm);
extern unsigned long default_dump_filter;

// The current task's address space; null for a kernel thread.
mm_struct *current_mm();
// The task's address space with a user reference, or null; mmput drops it.
mm_struct *get_task_mm(task_struct *task);
void mmput(mm_struct *mm);

#define FOLL_FORCE 0x10u
// Reads another task's memory; returns the bytes read.
int access_process_vm(task_struct *task, unsigned long addr, void *buf, int len, unsigned int gup_flags);

// A mapping request in the current address space, whose lock the caller
// holds for writing: the address or a negative error, and the length to
// fault in afterwards.
unsigned long mmap_map_request(file *f, unsigned long addr, unsigned long len, unsigned long prot,
                               unsigned long flags, unsigned long pgoff, unsigned long *populate,
                               list_head *uf);
int mm_populate_range(unsigned long addr, unsigned long len, bool ignore_errors);

// Virtual-memory, process and image-layout facts the memory utilities read
// until those subsystems provide them.
#pragma once
#include <morvu/types.h>
#include <morvu/rwsem.h>
#include <morvu/spinlock.h>
#include <morvu/atomic.h>
#include <morvu/workqueue.h>
#include <morvu/mm_types.h>

// Swap pages, added to the commit limit.
extern long total_swap_pages;

struct task_struct;
struct address_space;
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

// Kernel image layout: the read-only data section.
bool is_kernel_rodata(unsigned long addr);

// The current task's address space; null while tasks have none.
mm_struct *current_mm();
// The task's address space with a user reference, or null; mmput drops it.
mm_struct *get_task_mm(task_struct *task);
void mmput(mm_struct *mm);

#define FOLL_FORCE 0x10u
// Reads another task's memory; returns the bytes read.
int access_process_vm(task_struct *task, unsigned long addr, void *buf, int len, unsigned int gup_flags);

// No fatal signals exist yet, so the wait for the lock cannot be cut short.
[[nodiscard]] inline int mmap_write_lock_killable(mm_struct *mm)
{
    down_write(&mm->mmap_lock);
    return 0;
}
inline void mmap_write_unlock(mm_struct *mm) { up_write(&mm->mmap_lock); }

// A mapping request in the current address space, whose lock the caller
// holds for writing: the address or a negative error, and the length to
// fault in afterwards.
unsigned long mmap_map_request(file *f, unsigned long addr, unsigned long len, unsigned long prot,
                               unsigned long flags, unsigned long pgoff, unsigned long *populate,
                               list_head *uf);
int mm_populate_range(unsigned long addr, unsigned long len, bool ignore_errors);

// The swap space's address space for swap type 'type', one per 16384 pages
// of swap offset ('index' = offset / 16384); null when there is none.
address_space *swap_address_space_find(unsigned int type, unsigned long index);

// The task's memory-lock resource limit in bytes. Resource limits do not
// exist yet: every task has the customary default of 8 MB.
inline unsigned long task_memlock_limit(const task_struct *) { return 8ul << 20; }

// Virtual-memory, process and image-layout facts the memory utilities read
// until those subsystems provide them.
#pragma once
#include <morvu/types.h>
#include <morvu/rwsem.h>
#include <morvu/spinlock.h>

// Swap pages, added to the commit limit.
extern long total_swap_pages;

struct vm_area_struct;
struct task_struct;
struct address_space;
struct file;
struct list_head;

// Address spaces: the counters and area list the accounting uses, and what
// the architecture's context switch needs.
struct mm_struct {
    unsigned long total_vm = 0;
    unsigned long locked_vm = 0; // under mmap_lock
    vm_area_struct *mmap = nullptr; // first area, in address order
    unsigned long *pgd = nullptr; // page directory: kernel addresses of tables
    unsigned long cpu_mask = 0;
    struct { int ctx_id; u32 active_count; } context = {-1, 0};
    rw_sem mmap_lock = RW_SEM_INITIALIZER(mmap_lock);
    spinlock_t arg_lock = __SPIN_LOCK_UNLOCKED(arg_lock); // guards the four bounds below
    unsigned long arg_start = 0, arg_end = 0; // arg_end 0: not set up yet
    unsigned long env_start = 0, env_end = 0;
};

struct vm_area_struct {
    unsigned long vm_start = 0, vm_end = 0;
    vm_area_struct *vm_next = nullptr, *vm_prev = nullptr;
    mm_struct *vm_mm = nullptr;
};

extern mm_struct init_mm;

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
void mm_populate_range(unsigned long addr, unsigned long len, bool ignore_errors);

// The swap space's address space for swap type 'type', one per 16384 pages
// of swap offset ('index' = offset / 16384); null when there is none.
address_space *swap_address_space_find(unsigned int type, unsigned long index);

// The task's memory-lock resource limit in bytes. Resource limits do not
// exist yet: every task has the customary default of 8 MB.
inline unsigned long task_memlock_limit(const task_struct *) { return 8ul << 20; }

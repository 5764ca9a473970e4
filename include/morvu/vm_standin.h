// Virtual-memory, process and image-layout facts the memory utilities read
// until those subsystems provide them.
#pragma once
#include <morvu/types.h>
#include <morvu/rwsem.h>
#include <morvu/spinlock.h>
#include <morvu/atomic.h>
#include <morvu/workqueue.h>

// Swap pages, added to the commit limit.
extern long total_swap_pages;

struct vm_area_struct;
struct task_struct;
struct address_space;
struct file;
struct list_head;

// Resident-set counters of an address space.
enum { MM_FILEPAGES, MM_ANONPAGES, MM_SWAPENTS, MM_SHMEMPAGES, NR_MM_COUNTERS };
constexpr unsigned long MMF_MULTIPROCESS = 1ul << 27;
constexpr unsigned long MMF_INIT_MASK = 0x010007ff;

struct user_namespace;
struct binfmt;

// Address spaces: the counters and area list the accounting uses, what the
// architecture's context switch needs, and the reference pair and fields
// of the task records.
struct mm_struct {
    unsigned long total_vm = 0;
    unsigned long locked_vm = 0; // under mmap_lock
    vm_area_struct *mmap = nullptr; // first area, in address order
    unsigned long *pgd = nullptr; // page directory: kernel addresses of tables
    unsigned long cpu_mask = 0;
    struct { int ctx_id; u32 active_count; } context = {-1, 0};
    rw_sem mmap_lock = RW_SEM_INITIALIZER(mmap_lock);
    spinlock_t arg_lock = __SPIN_LOCK_UNLOCKED(arg_lock); // guards the four bounds below
    unsigned long brk = 0; // current end of the heap
    unsigned long arg_start = 0, arg_end = 0; // arg_end 0: not set up yet
    unsigned long env_start = 0, env_end = 0;
    atomic_t mm_users = {1};       // contents: get_task_mm/mmput
    atomic_t mm_count = {1};       // the record: mmgrab/mmdrop
    int map_count = 0;
    list_head mmlist = {nullptr, nullptr}; // swap list; unlinked while next is null
    unsigned long data_vm = 0, exec_vm = 0, stack_vm = 0;
    unsigned long hiwater_rss = 0, hiwater_vm = 0;
    long rss_stat[NR_MM_COUNTERS] = {};
    long pgtables_bytes = 0;
    binfmt *exec_format = nullptr; // with its module
    unsigned long flags = 0;
    task_struct *owner = nullptr;
    user_namespace *user_ns = nullptr;
    file *exe_file = nullptr;
    unsigned int membarrier_state = 0;
    work_item async_put_work = {};
    unsigned long saved_auxv[38] = {};
};

struct vm_operations_struct;
struct anon_vma;

struct vm_area_struct {
    unsigned long vm_start = 0, vm_end = 0;
    vm_area_struct *vm_next = nullptr, *vm_prev = nullptr;
    mm_struct *vm_mm = nullptr;
    unsigned long vm_page_prot = 0;
    unsigned long vm_flags = 0;
    list_head anon_vma_chain = {nullptr, nullptr};
    anon_vma *anon = nullptr;
    const vm_operations_struct *vm_ops = nullptr;
    unsigned long vm_pgoff = 0;
    file *vm_file = nullptr;
    void *vm_private_data = nullptr;
};

extern mm_struct init_mm;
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
void mm_populate_range(unsigned long addr, unsigned long len, bool ignore_errors);

// The swap space's address space for swap type 'type', one per 16384 pages
// of swap offset ('index' = offset / 16384); null when there is none.
address_space *swap_address_space_find(unsigned int type, unsigned long index);

// The task's memory-lock resource limit in bytes. Resource limits do not
// exist yet: every task has the customary default of 8 MB.
inline unsigned long task_memlock_limit(const task_struct *) { return 8ul << 20; }

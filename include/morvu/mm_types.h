// Address spaces and their mapping regions. Every change of the region set,
// of region bounds or flags happens under mmap_lock held for writing.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/list.h>
#include <morvu/rbtree.h>
#include <morvu/rwsem.h>
#include <morvu/seqlock.h>
#include <morvu/spinlock.h>
#include <morvu/workqueue.h>

struct vm_area_struct;
struct task_struct;
struct file;
struct page;
struct anon_vma;
struct vm_fault;
struct user_namespace;
struct binfmt;

// Resident-set counters of an address space.
enum { MM_FILEPAGES, MM_ANONPAGES, MM_SWAPENTS, MM_SHMEMPAGES, NR_MM_COUNTERS };
constexpr unsigned long MMF_MULTIPROCESS = 1ul << 27;
constexpr unsigned long MMF_INIT_MASK = 0x010007ff;
constexpr unsigned long MMF_UNSTABLE = 0x400000;

constexpr unsigned long TASK_SIZE = 0xc0000000ul;

// Region flags.
constexpr unsigned long VM_NONE = 0x0;
constexpr unsigned long VM_READ = 0x1;
constexpr unsigned long VM_WRITE = 0x2;
constexpr unsigned long VM_EXEC = 0x4;
constexpr unsigned long VM_SHARED = 0x8;
constexpr unsigned long VM_MAYREAD = 0x10;
constexpr unsigned long VM_MAYWRITE = 0x20;
constexpr unsigned long VM_MAYEXEC = 0x40;
constexpr unsigned long VM_MAYSHARE = 0x80;
constexpr unsigned long VM_GROWSDOWN = 0x100;
constexpr unsigned long VM_UFFD_MISSING = 0x200;
constexpr unsigned long VM_PFNMAP = 0x400;
constexpr unsigned long VM_DENYWRITE = 0x800;
constexpr unsigned long VM_UFFD_WP = 0x1000;
constexpr unsigned long VM_LOCKED = 0x2000;
constexpr unsigned long VM_IO = 0x4000;
constexpr unsigned long VM_SEQREAD = 0x8000;
constexpr unsigned long VM_RANDREAD = 0x10000;
constexpr unsigned long VM_DONTCOPY = 0x20000;
constexpr unsigned long VM_DONTEXPAND = 0x40000;
constexpr unsigned long VM_LOCKONFAULT = 0x80000;
constexpr unsigned long VM_ACCOUNT = 0x100000;
constexpr unsigned long VM_NORESERVE = 0x200000;
constexpr unsigned long VM_HUGETLB = 0x400000;
constexpr unsigned long VM_SYNC = 0x800000;
constexpr unsigned long VM_ARCH_1 = 0x1000000;
constexpr unsigned long VM_WIPEONFORK = 0x2000000;
constexpr unsigned long VM_DONTDUMP = 0x4000000;
constexpr unsigned long VM_MIXEDMAP = 0x10000000;
constexpr unsigned long VM_HUGEPAGE = 0x20000000;
constexpr unsigned long VM_NOHUGEPAGE = 0x40000000;
constexpr unsigned long VM_MERGEABLE = 0x80000000;
constexpr unsigned long VM_SPECIAL = VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP;
constexpr unsigned long VM_ACCESS_FLAGS = VM_READ | VM_WRITE | VM_EXEC;
static_assert(VM_SPECIAL == 0x10044400);

using vm_fault_t = unsigned int;

// Region operations, in their fixed slot order. A missing slot means the
// generic behaviour.
struct vm_operations_struct {
    void (*open)(vm_area_struct *vma) = nullptr;
    void (*close)(vm_area_struct *vma) = nullptr;
    int (*split)(vm_area_struct *vma, unsigned long addr) = nullptr;
    int (*mremap)(vm_area_struct *vma) = nullptr;
    vm_fault_t (*fault)(vm_fault *vmf) = nullptr;
    vm_fault_t (*huge_fault)(vm_fault *vmf, int size) = nullptr;
    vm_fault_t (*map_pages)(vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff) = nullptr;
    unsigned long (*pagesize)(vm_area_struct *vma) = nullptr;
    vm_fault_t (*page_mkwrite)(vm_fault *vmf) = nullptr;
    vm_fault_t (*pfn_mkwrite)(vm_fault *vmf) = nullptr;
    int (*access)(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write) = nullptr;
    const char *(*name)(vm_area_struct *vma) = nullptr;
    page *(*find_special_page)(vm_area_struct *vma, unsigned long addr) = nullptr;
};

using get_unmapped_area_fn = unsigned long (*)(file *f, unsigned long addr, unsigned long len,
                                               unsigned long pgoff, unsigned long flags);

// An address space. The fields up to exe_file are the virtual-memory
// core's; the rest serve the MMU context code and the task records.
struct aio_ctx_table;

struct mm_struct {
    vm_area_struct *mmap = nullptr; // first region, in address order
    rb_root mm_rb = RB_ROOT;
    u64 vmacache_seqnum = 0; // raised whenever a region leaves
    get_unmapped_area_fn get_unmapped_area = nullptr;
    unsigned long mmap_base = 0;
    unsigned long task_size = TASK_SIZE;
    unsigned long highest_vm_end = 0;
    unsigned long *pgd = nullptr; // page directory: kernel addresses of tables
    atomic_t mm_users = {1}; // contents: get_task_mm/mmput
    atomic_t mm_count = {1}; // the record: mmgrab/mmdrop
    atomic_t has_pinned = {0};
    long pgtables_bytes = 0; // atomic: faults change it under the read lock
    int map_count = 0;
    rw_sem mmap_lock = RW_SEM_INITIALIZER(mmap_lock);
    list_head mmlist = {nullptr, nullptr}; // swap list; unlinked while next is null
    unsigned long hiwater_rss = 0, hiwater_vm = 0;
    unsigned long total_vm = 0;
    unsigned long locked_vm = 0;
    s64 pinned_vm = 0;
    unsigned long data_vm = 0, exec_vm = 0, stack_vm = 0;
    unsigned long def_flags = 0;
    seqcount_t write_protect_seq = {};
    unsigned long start_code = 0, end_code = 0, start_data = 0, end_data = 0;
    unsigned long start_brk = 0, brk = 0;
    unsigned long start_stack = 0;
    unsigned long arg_start = 0, arg_end = 0; // arg_end 0: not set up yet
    unsigned long env_start = 0, env_end = 0;
    unsigned long saved_auxv[70] = {};
    long rss_stat[NR_MM_COUNTERS] = {}; // atomic
    unsigned long flags = 0;
    task_struct *owner = nullptr;
    file *exe_file = nullptr;
    struct core_state *core_state = nullptr; // set while a core dump runs

    unsigned long cpu_mask = 0;
    struct { int ctx_id; u32 active_count; unsigned long vdso_base; } context = {-1, 0, 0}; // vdso_base: 0 when none
    spinlock_t arg_lock = __SPIN_LOCK_UNLOCKED(arg_lock); // guards the argument bounds
    binfmt *exec_format = nullptr; // with its module
    user_namespace *user_ns = nullptr;
    unsigned int membarrier_state = 0;
    work_item async_put_work = {};
    int gathers_pending = 0; // TLB gathers in progress, atomic
    spinlock_t ioctx_lock = __SPIN_LOCK_UNLOCKED(ioctx_lock);
    aio_ctx_table *ioctx_table = nullptr; // asynchronous-I/O contexts
};

// The region lock for writing; -EINTR when a fatal signal ends the wait.
[[nodiscard]] inline int mmap_write_lock_killable(mm_struct *mm) { return down_write_killable(&mm->mmap_lock); }
inline void mmap_write_unlock(mm_struct *mm) { up_write(&mm->mmap_lock); }

// A mapping region: [vm_start, vm_end) of one address space.
struct vm_area_struct {
    unsigned long vm_start = 0, vm_end = 0;
    vm_area_struct *vm_next = nullptr, *vm_prev = nullptr;
    rb_node vm_rb = {};
    unsigned long rb_subtree_gap = 0; // largest gap below any region of the subtree
    mm_struct *vm_mm = nullptr;
    unsigned long vm_page_prot = 0;
    unsigned long vm_flags = 0;
    struct {
        rb_node rb;
        unsigned long rb_subtree_last;
    } shared = {}; // the file's interval tree
    list_head anon_vma_chain = {nullptr, nullptr};
    ::anon_vma *anon_vma = nullptr;
    const vm_operations_struct *vm_ops = nullptr; // null: private anonymous
    unsigned long vm_pgoff = 0;
    file *vm_file = nullptr;
    void *vm_private_data = nullptr;
    atomic_t swap_readahead_info = {0};
};

inline unsigned long vma_pages(const vm_area_struct *vma) { return (vma->vm_end - vma->vm_start) >> 12; }
inline bool vma_is_anonymous(const vm_area_struct *vma) { return !vma->vm_ops; }

inline void mm_rss_add(mm_struct *mm, int member, long value)
{
    __atomic_add_fetch(&mm->rss_stat[member], value, __ATOMIC_RELAXED);
}
inline long get_mm_counter(const mm_struct *mm, int member)
{
    return __atomic_load_n(&mm->rss_stat[member], __ATOMIC_RELAXED);
}

// The resident set's high-water mark: the field is raised only when pages
// go, so the current size counts too.
inline unsigned long mm_hiwater_rss(const mm_struct *mm)
{
    unsigned long rss = (unsigned long)(get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) +
                                        get_mm_counter(mm, MM_SHMEMPAGES));
    return mm->hiwater_rss > rss ? mm->hiwater_rss : rss;
}

extern mm_struct init_mm;

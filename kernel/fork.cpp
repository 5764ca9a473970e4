// Task records: their caches, kernel stacks, the thread limit and the
// reference pairs that decide when a task, its stack and its shared records
// are freed.
#include <morvu/memcontrol.h>
#include <morvu/cgroup.h>
#include <morvu/sched.h>
#include <morvu/signalfd.h>
#include <morvu/slab.h>
#include <morvu/page_alloc.h>
#include <morvu/memblock.h>
#include <morvu/mm.h>
#include <morvu/init.h>
#include <morvu/kstrtox.h>
#include <morvu/sysctl.h>
#include <morvu/task_mm.h>
#include <morvu/cred.h>
#include <morvu/bug.h>
#include <morvu/bitops.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/kthread.h>
#include <morvu/nsproxy.h>
#include <morvu/seccomp.h>

// Builds the slab caches and the thread limit at boot, then runs the reference counts that end the
// life of task records, kernel stacks, signal groups and handler tables. A stack has its own count
// beside the record's: task_stack_release_ref frees the stack of a dead task when that count
// reaches zero, and free_task expects it to be zero by the time the record goes. __put_task_struct
// first drops what the record refers to and ends in free_task. The caches must be created before a
// record can be taken from or returned to them.
constexpr int MIN_THREADS = 20;
constexpr int MAX_THREADS = 0x3fffffff;
// The dump filter takes bits 2 to 10 of the address-space flags (mask 0x7fc), just above the two
// dumpable bits.
constexpr unsigned long MMF_DUMP_FILTER_SHIFT = 2;
constexpr unsigned long MMF_DUMP_FILTER_MASK = 0x7fc;

constinit int max_threads;
constinit int nr_threads;
constinit unsigned long total_forks;
// Thread-group leaders alive.
constinit unsigned long process_counts;
// Kernel-stack memory of the memory statistics, KB.
constinit long nr_kernel_stack_kb;
// Kept already shifted into flag position: 0x8c is the filter value 0x23 moved up by two bits.
constinit unsigned long default_dump_filter = 0x8c;

constinit kmem_cache *task_struct_cachep;
constinit kmem_cache *mm_cachep;
constinit kmem_cache *sighand_cachep;
constinit kmem_cache *signal_cachep;
constinit kmem_cache *files_cachep;
constinit kmem_cache *fs_cachep;
constinit kmem_cache *vm_area_cachep;
constinit kmem_cache *nsproxy_cachep;

// Sizes of the records of later subsystems kept in these caches.
constexpr unsigned int FILES_TABLE_SIZE = 256;
constexpr unsigned int FS_STRUCT_SIZE = 64;
constexpr unsigned int NSPROXY_SIZE = sizeof(nsproxy);

void thread_exit_hook(task_struct *t);
void io_uring_task_context_free(task_struct *t);
void mmdrop_async(mm_struct *mm);
void vm_commit_count_init();

unsigned long process_count_get() { return process_counts; }

// Marks the lowest word of the stack block, the last one a downward-growing stack reaches, so
// t->stack must be set first.
void task_stack_mark_end(task_struct *t) { *static_cast<u32 *>(t->stack) = STACK_END_MAGIC; }

bool task_stack_end_intact(const task_struct *t) { return *static_cast<const u32 *>(t->stack) == STACK_END_MAGIC; }

// One task per 64 KB of the memory the memory map describes, so that
// kernel stacks use at most an eighth of it.
void threads_limit_set(u64 ram_pages)
{
    u64 threads;
    // Two factors whose bit lengths add up to 64 or less cannot overflow a u64 product; beyond
    // that the limit goes straight to the maximum. With 4 KB pages, 65536 pages (256 MB) give
    // 268435456 / 65536 = 4096 threads.
    if (fls64(ram_pages) + fls64(PAGE_SIZE) > 64)
        threads = MAX_THREADS;
    else
        threads = ram_pages * PAGE_SIZE / (8 * THREAD_SIZE_BYTES);
    // 1 MB of memory would give 16 threads, which is raised to 20.
    if (threads < MIN_THREADS)
        threads = MIN_THREADS;
    if (threads > MAX_THREADS)
        threads = MAX_THREADS;
    max_threads = (int)threads;
}

void __init task_cache_init()
{
    task_struct_cachep = kmem_cache_create_usercopy("task_struct", sizeof(task_struct), 32,
                                                    SLAB_PANIC | SLAB_ACCOUNT, offsetof(task_struct, thread),
                                                    sizeof(thread_struct), nullptr);
    // Must come before the limits below, which are derived from max_threads: 4096 threads give
    // 2048 processes per user.
    threads_limit_set(memblock_memory_total() >> PAGE_SHIFT);
    rlimit *rlim = init_task.signal->rlim;
    rlim[RLIMIT_NPROC].rlim_cur = (u32)(max_threads / 2);
    rlim[RLIMIT_NPROC].rlim_max = (u32)(max_threads / 2);
    // Copies both the soft and the hard value, so the process limit has to be filled in first.
    rlim[RLIMIT_SIGPENDING] = rlim[RLIMIT_NPROC];
    for (int &limit : init_user_ns.ucount_max)
        limit = max_threads / 2;
}

// Runs when a slab object is first set up, not on each allocation, because a lockless reader may
// still hold an object that is being reused. The wait queue must therefore be left in working
// order when a record is freed.
static void sighand_cache_ctor(void *data)
{
    init_waitqueue_head(&static_cast<signal_handlers *>(data)->signalfd_wqh);
}

void __init mm_cache_init()
{
    // The record is followed by its one-word processor mask.
    mm_cachep = kmem_cache_create_usercopy("mm_struct", sizeof(mm_struct) + sizeof(unsigned long), 0,
                                           SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
                                           offsetof(mm_struct, saved_auxv), sizeof(mm_struct::saved_auxv),
                                           nullptr);
}

void __init process_caches_init()
{
    constexpr unsigned int shared = SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT;
    // Memory of a freed record stays a signal_handlers object until an RCU grace period has
    // passed, but it may already serve another task. A reader under RCU must check again that it
    // holds the record it wanted.
    sighand_cachep = kmem_cache_create("sighand_cache", sizeof(signal_handlers), 0, shared | SLAB_TYPESAFE_BY_RCU,
                                       sighand_cache_ctor);
    signal_cachep = kmem_cache_create("signal_cache", sizeof(signal_group), 0, shared, nullptr);
    files_cachep = kmem_cache_create("files_cache", FILES_TABLE_SIZE, 0, shared, nullptr);
    fs_cachep = kmem_cache_create("fs_cache", FS_STRUCT_SIZE, 0, shared, nullptr);
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 4, SLAB_PANIC | SLAB_ACCOUNT,
                                       nullptr);
    vm_commit_count_init();
    nsproxy_cachep = kmem_cache_create("nsproxy", NSPROXY_SIZE, 4, SLAB_PANIC, nullptr);
}

// Takes the filter unshifted, in decimal, octal or 0x form: 0x23 becomes 0x8c. Bits that fall
// outside the mask after the shift are dropped.
static int __init coredump_filter_setup(char *s)
{
    default_dump_filter = (simple_strtoul(s, nullptr, 0) << MMF_DUMP_FILTER_SHIFT) & MMF_DUMP_FILTER_MASK;
    return 1;
}
boot_option("coredump_filter=", coredump_filter_setup);

int threads_max_sysctl_handler(const sysctl_entry *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int threads = max_threads;
    int min = 1, max = MAX_THREADS;
    // The handler parses into a local through a copied table entry, so max_threads changes only
    // after a write that passed the range check. The range starts at 1, as MIN_THREADS bounds just
    // the boot-time value, and the process limits set at boot are not recomputed.
    sysctl_entry t = *table;
    t.data = &threads;
    t.maxlen = sizeof(threads);
    t.handler_arg1 = &min;
    t.handler_arg2 = &max;
    int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    max_threads = threads;
    return 0;
}

// Stacks: one zeroed order-1 block each, freed when the last stack
// reference goes.

void *task_stack_alloc(task_struct *t)
{
    page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO | __GFP_ACCOUNT, 1);
    // Nothing has been counted yet, so a failed allocation leaves no statistics to undo.
    if (!pg)
        return nullptr;
    t->stack = page_address(pg);
    __atomic_add_fetch(&nr_kernel_stack_kb, (long)(THREAD_SIZE_BYTES / 1024), __ATOMIC_RELAXED);
    // The node's count feeds /proc/meminfo and the free-memory report.
    mod_node_page_state(&contig_page_data, NR_KERNEL_STACK_KB, (long)(THREAD_SIZE_BYTES / 1024));
    // The child starts in the forker's group; the stack stays counted
    // there, whatever group the task moves to.
    mem_cgroup *memcg = mem_cgroup_from_task(get_current());
    // The reference keeps the group alive until task_stack_free has taken the stack off its count.
    css_get(memcg);
    t->stack_memcg = memcg;
    memcg_lruvec_stat_add(memcg, NR_KERNEL_STACK_KB, (long)(THREAD_SIZE_BYTES / 1024));
    return t->stack;
}

// Undoes task_stack_alloc step by step, using the group saved there rather than the task's present
// one.
void task_stack_free(task_struct *t)
{
    auto *memcg = static_cast<mem_cgroup *>(t->stack_memcg);
    memcg_lruvec_stat_add(memcg, NR_KERNEL_STACK_KB, -(long)(THREAD_SIZE_BYTES / 1024));
    // Comes after the group's counter was lowered, since this may be its last reference.
    css_put(memcg);
    t->stack_memcg = nullptr;
    __atomic_sub_fetch(&nr_kernel_stack_kb, (long)(THREAD_SIZE_BYTES / 1024), __ATOMIC_RELAXED);
    mod_node_page_state(&contig_page_data, NR_KERNEL_STACK_KB, -(long)(THREAD_SIZE_BYTES / 1024));
    free_pages(reinterpret_cast<unsigned long>(t->stack), 1);
    t->stack = nullptr;
}

// Takes a reference only while the count is above zero, so a stack already on its way out is not
// revived. A failed exchange reloads c, and the loop ends once that is zero. Each non-null result
// needs a task_stack_release_ref.
void *try_get_task_stack(task_struct *t)
{
    int c = atomic_read(&t->stack_refcount);
    while (c > 0) {
        if (__atomic_compare_exchange_n(&t->stack_refcount.counter, &c, c + 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED))
            return t->stack;
    }
    return nullptr;
}

void task_stack_release_ref(task_struct *t)
{
    int left = atomic_dec_return(&t->stack_refcount);
    // An unbalanced release is reported and the count put back to zero; returning here keeps the
    // stack from being freed twice.
    if (WARN_ON(left < 0)) {
        atomic_set(&t->stack_refcount, 0);
        return;
    }
    if (left)
        return;
    // A live task's stack is in use whatever the count says.
    if (WARN_ON(t->state != TASK_DEAD))
        return;
    task_stack_free(t);
}

// The task record itself.

void free_task(task_struct *t)
{
    seccomp_task_release(t);
    // Only reports stack holders that remain; the record is freed regardless.
    WARN_ON_ONCE(atomic_read(&t->stack_refcount) != 0);
    thread_exit_hook(t);
    if (t->flags & PF_KTHREAD)
        kthread_control_free(t);
    kmem_cache_free(task_struct_cachep, t);
}

// Goes straight to free_task, without the cgroup, credential and signal-group releases that
// __put_task_struct makes.
void task_free_rcu_cb(rcu_callback_node *rhp) { free_task(container_of(rhp, task_struct, rcu)); }

static void signal_group_put(signal_group *sig)
{
    if (!atomic_dec_and_test(&sig->sigcnt))
        return;
    // oom_mm holds a reference of its own, which has to be dropped while the record can still be
    // read.
    if (sig->oom_mm)
        mmdrop_async(sig->oom_mm);
    kmem_cache_free(signal_cachep, sig);
}

void __put_task_struct(task_struct *t)
{
    // The task must have exited, have no users left and not be the running one. These tests warn
    // but do not stop the release.
    WARN_ON(!t->exit_state);
    WARN_ON(atomic_read(&t->usage));
    WARN_ON(t == get_current());
    if (t->io_uring)
        io_uring_task_context_free(t);
    cgroup_task_free(t);
    task_creds_release(t);
    signal_group_put(t->signal);
    // Last, because the steps above still read the record.
    free_task(t);
}

void __put_task_struct_rcu_cb(rcu_callback_node *rhp) { __put_task_struct(container_of(rhp, task_struct, rcu)); }

void sighand_put(signal_handlers *sighand)
{
    if (!atomic_dec_and_test(&sighand->count))
        return;
    // The wait queue lies inside the record, so its waiters must be detached before the memory
    // goes back to the cache.
    signalfd_queue_teardown(sighand);
    kmem_cache_free(sighand_cachep, sighand);
}

// Bits 0-1 of the address space's flags: 0 not dumpable, 1 as the owner,
// 2 readable by root only.
void mm_set_dumpable(mm_struct *mm, int value)
{
    // The cast turns negative values into large ones, so a single comparison refuses them too.
    if (WARN_ON((unsigned)value > 2))
        return;
    // Replaces the low two bits and keeps the dump filter: flags 0x8d with value 2 become 0x8e.
    mm->flags = (mm->flags & ~3ul) | (unsigned long)value;
}

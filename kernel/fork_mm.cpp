// Address-space records of tasks: their cache, the two reference counts
// (users for the contents, count for the record), the executable file and
// the region records. The mappings themselves are the virtual-memory
// core's.
#include <morvu/futex.h>
#include <morvu/ptrace.h>
#include <morvu/completion.h>
#include <morvu/sched.h>
#include <morvu/task_mm.h>
#include <morvu/file_table.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/bug.h>
#include <morvu/uaccess.h>
#include <morvu/cred.h>

// Carries an mm_struct through a life in two stages. mm_struct_init starts it with one reference
// in each count; when the last user leaves, mm_release_contents empties it and drops the single
// mm_count reference that all users hold together, and __mmdrop frees the record when that count
// is used up. The async variants hand the final step to a workqueue. task_mm_release, reached
// through the exit and exec wrappers, tells waiters that a task has left its address space.
extern kmem_cache *mm_cachep;
extern kmem_cache *vm_area_cachep;

int ppc_init_mm_context(task_struct *t, mm_struct *mm);
void ppc_destroy_mm_context(mm_struct *mm);
unsigned long *ppc_pgd_alloc(mm_struct *mm, bool account);
void ppc_pgd_free(mm_struct *mm, unsigned long *pgd);
void aio_exit_mm(mm_struct *mm);
void mm_teardown_mappings(mm_struct *mm);
void binfmt_module_put(binfmt *fmt);

static constexpr const char *resident_names[NR_MM_COUNTERS] = {"MM_FILEPAGES", "MM_ANONPAGES", "MM_SWAPENTS",
                                                               "MM_SHMEMPAGES"};
constexpr unsigned long SIGNAL_GROUP_COREDUMP = 0x8;
constexpr int FUTEX_WAKE_SHARED = 1;

static const vm_operations_struct *const vma_dummy_ops = nullptr;

// Returns the mm with a user reference that the caller must give back through mmput. Kernel
// threads yield null even when their mm field is set.
mm_struct *get_task_mm(task_struct *task)
{
    irq_save_guard irq;
    mm_struct *mm = task->mm;
    if (!mm || (task->flags & PF_KTHREAD))
        return nullptr;
    atomic_inc(&mm->mm_users);
    return mm;
}

static void mm_release_contents(mm_struct *mm)
{
    aio_exit_mm(mm);
    mm_teardown_mappings(mm);
    mm_exe_file_replace(mm, nullptr);
    // A record that was never listed has null links from mm_struct_init. list_empty would take
    // those for a linked entry, so next is tested first.
    if (mm->mmlist.next && !list_empty(&mm->mmlist)) {
        irq_save_guard irq;
        list_del_init(&mm->mmlist);
    }
    if (mm->exec_format)
        binfmt_module_put(mm->exec_format);
    // Gives up the reference held for the users as a whole; others holding mm_count can still keep
    // the empty record alive.
    mmdrop(mm);
}

void mmput(mm_struct *mm)
{
    if (atomic_dec_and_test(&mm->mm_users))
        mm_release_contents(mm);
}

static void mmput_async_work(work_item *work) { mm_release_contents(container_of(work, mm_struct, async_put_work)); }

void mmput_async(mm_struct *mm)
{
    if (!atomic_dec_and_test(&mm->mm_users))
        return;
    // Only the caller that brings the count to zero gets here, so the work item embedded in the
    // record has a single user.
    INIT_WORK(&mm->async_put_work, mmput_async_work);
    queue_work_on(WORK_CPU_UNBOUND, system_wq, &mm->async_put_work);
}

void __mmdrop(mm_struct *mm)
{
    // init_mm is not from the cache and must never be freed. The warnings catch a record still in
    // use by the task running this.
    BUG_ON(mm == &init_mm);
    WARN_ON_ONCE(mm == get_current()->mm);
    WARN_ON_ONCE(mm == get_current()->active_mm);
    ppc_pgd_free(mm, mm->pgd);
    ppc_destroy_mm_context(mm);
    // By now the mappings are gone, so a counter that is not zero shows a page that was
    // miscounted; it is reported and the record is freed all the same.
    for (int i = 0; i < NR_MM_COUNTERS; i++)
        if (mm->rss_stat[i])
            printk(KERN_ALERT "BUG: Bad rss-counter state mm:%p type:%s val:%ld\n", mm, resident_names[i],
                   mm->rss_stat[i]);
    if (mm->pgtables_bytes)
        printk(KERN_ALERT "BUG: non-zero pgtables_bytes on freeing mm: %ld\n", mm->pgtables_bytes);
    put_user_ns(mm->user_ns);
    kmem_cache_free(mm_cachep, mm);
}

static void mmdrop_async_work(work_item *work) { __mmdrop(container_of(work, mm_struct, async_put_work)); }

void mmdrop_async(mm_struct *mm)
{
    if (!atomic_dec_and_test(&mm->mm_count))
        return;
    INIT_WORK(&mm->async_put_work, mmdrop_async_work);
    queue_work_on(WORK_CPU_UNBOUND, system_wq, &mm->async_put_work);
}

// A file whose count already reached zero is being freed: treat it as gone.
file *get_mm_exe_file(mm_struct *mm)
{
    irq_save_guard irq;
    file *f = mm->exe_file;
    if (f && !file_get_unless_zero(f))
        f = nullptr;
    return f;
}

file *get_task_exe_file(task_struct *task)
{
    irq_save_guard irq;
    mm_struct *mm = task->mm;
    if (!mm || (task->flags & PF_KTHREAD))
        return nullptr;
    return get_mm_exe_file(mm);
}

// Takes its own reference to new_exe, which may be null to clear the field. The old file is
// dropped only after the pointer has changed, so mm never points at a file already given up.
void mm_exe_file_replace(mm_struct *mm, file *new_exe)
{
    if (new_exe)
        file_get(new_exe);
    file *old = mm->exe_file;
    mm->exe_file = new_exe;
    if (old)
        fput(old);
}

// Sets up a record whose old contents may be anything. On failure it frees mm to mm_cachep itself,
// so the caller must have allocated it there and must not free it again.
mm_struct *mm_struct_init(mm_struct *mm, task_struct *owner, user_namespace *user_ns)
{
    mm->mmap = nullptr;
    mm->mm_rb = RB_ROOT;
    mm->vmacache_seqnum = 0;
    mm->highest_vm_end = 0;
    mm->task_size = TASK_SIZE;
    mm->map_count = 0;
    atomic_set(&mm->has_pinned, 0);
    mm->pinned_vm = 0;
    mm->def_flags = 0;
    mm->write_protect_seq = {};
    atomic_set(&mm->mm_users, 1);
    atomic_set(&mm->mm_count, 1);
    mm->mmap_lock = RW_SEM_INITIALIZER(mm->mmap_lock);
    mm->locked_vm = 0;
    mm->total_vm = mm->data_vm = mm->exec_vm = mm->stack_vm = 0;
    mm->hiwater_rss = mm->hiwater_vm = 0;
    for (long &c : mm->rss_stat)
        c = 0;
    mm->pgtables_bytes = 0;
    mm->mmlist = {nullptr, nullptr};
    mm->owner = owner;
    mm->exe_file = nullptr;
    mm->exec_format = nullptr;
    mm->core_state = nullptr;
    mm->membarrier_state = 0;
    mm->gathers_pending = 0;
    mm->ioctx_table = nullptr;
    spin_lock_init(&mm->ioctx_lock);
    mm_struct *parent = get_current()->mm;
    // Only the flags in MMF_INIT_MASK pass to the new record; a caller without an mm supplies the
    // default dump filter instead.
    mm->flags = parent ? parent->flags & MMF_INIT_MASK : default_dump_filter;
    ppc_init_mm_context(owner, mm);
    mm->pgd = ppc_pgd_alloc(mm, mm != &init_mm);
    if (!mm->pgd) {
        kmem_cache_free(mm_cachep, mm);
        return nullptr;
    }
    // Taken after the last step that can fail, so the error return has no namespace reference to
    // drop; __mmdrop releases it.
    mm->user_ns = get_user_ns(user_ns);
    return mm;
}

mm_struct *mm_create_blank()
{
    auto *mm = static_cast<mm_struct *>(kmem_cache_zalloc(mm_cachep, GFP_KERNEL));
    if (!mm)
        return nullptr;
    return mm_struct_init(mm, get_current(), get_current()->mm ? get_current()->mm->user_ns : init_mm.user_ns);
}

vm_area_struct *vma_create_zeroed(mm_struct *mm)
{
    auto *vma = static_cast<vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
    if (!vma)
        return nullptr;
    vma->vm_mm = mm;
    vma->vm_ops = vma_dummy_ops;
    INIT_LIST_HEAD(&vma->anon_vma_chain);
    return vma;
}

// Copies the record but takes no reference for the pointers in it. The links are reset because
// they would still lead into the lists of orig, and a copied list head would not point at itself.
vm_area_struct *vma_clone(vm_area_struct *orig)
{
    auto *vma = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
    if (!vma)
        return nullptr;
    *vma = *orig;
    vma->vm_next = vma->vm_prev = nullptr;
    INIT_LIST_HEAD(&vma->anon_vma_chain);
    return vma;
}

void vma_release(vm_area_struct *vma) { kmem_cache_free(vm_area_cachep, vma); }

// Yields a referenced mm, null if the task has none, or an error pointer, so callers must tell
// three results apart. The lock is held over lookup and check so that both apply to the same
// program.
mm_struct *task_mm_get_checked(task_struct *task, unsigned int mode)
{
    int err = down_read_killable(&task->signal->exec_update_lock);
    if (err)
        return static_cast<mm_struct *>(ERR_PTR(err));
    mm_struct *mm = get_task_mm(task);
    if (mm && mm != get_current()->mm && !ptrace_access_allowed(task, mode)) {
        mmput(mm);
        mm = static_cast<mm_struct *>(ERR_PTR(-EACCES));
    }
    up_read(&task->signal->exec_update_lock);
    return mm;
}

void task_mm_release(task_struct *task, mm_struct *mm)
{
    if (task->clear_child_tid) {
        // Another user must remain, as nobody else could be waiting on the word otherwise; a group
        // that is dumping core leaves it untouched.
        if (mm && !(task->signal->flags & SIGNAL_GROUP_COREDUMP) && atomic_read(&mm->mm_users) > 1) {
            u32 zero = 0;
            if (!_copy_to_user(task->clear_child_tid, &zero, sizeof(zero)))
                (void)futex_op_dispatch(reinterpret_cast<u32 *>(task->clear_child_tid), FUTEX_WAKE_SHARED, 1,
                                        nullptr, nullptr, 0, 0);
        }
        task->clear_child_tid = nullptr;
    }
    if (task->vfork_done) {
        completion_event *vfork = task->vfork_done;
        // The completion lies on the stack of the waiting parent, which may return as soon as
        // complete runs, so the pointer is cleared first.
        task->vfork_done = nullptr;
        complete(vfork);
    }
}

void task_mm_release_exit(task_struct *task, mm_struct *mm)
{
    // Held futexes are dealt with first, before task_mm_release can wake a vfork parent.
    futex_release_on_exit(task);
    task_mm_release(task, mm);
}

void exec_release_mm_state(task_struct *task, mm_struct *mm)
{
    futex_release_on_exec(task);
    task_mm_release(task, mm);
}

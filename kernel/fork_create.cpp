// Task creation: every task after the first comes from clone_copy_task,
// which shares or copies each resource of the caller by the flag word and
// unwinds exactly what it built when a step fails.
#include <morvu/cgroup.h>
#include <morvu/clone.h>
#include <morvu/sched.h>
#include <morvu/sem.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/random.h>
#include <morvu/irqflags.h>
#include <morvu/cred.h>
#include <morvu/pid.h>
#include <morvu/nsproxy.h>
#include <morvu/fs_struct.h>
#include <morvu/fdtable.h>
#include <morvu/mm.h>
#include <morvu/mm_types.h>
#include <morvu/task_mm.h>
#include <morvu/completion.h>
#include <morvu/timekeeping.h>
#include <morvu/uaccess.h>
#include <morvu/tty.h>
#include <morvu/pidfd.h>
#include <morvu/file.h>
#include <morvu/iocontext.h>
#include <morvu/file_table.h>
#include <morvu/posix-timers.h>
#include <morvu/seccomp.h>

// Builds a new task out of the current one and starts it. clone_task_common chooses the trace
// event, has clone_copy_task build the record, wakes the child and, for vfork, sleeps until the
// child lets go of its memory; start_kernel_thread_fn takes the same path. io_worker_task_spawn
// and idle_task_fork call clone_copy_task directly and hand back a task they have not woken. The
// record starts as a copy of the caller, so fs, files and the seccomp filter are cleared before a
// failure path could release the caller's own. The cleanup labels mirror the build order, so
// moving a step means moving its label too.
extern kmem_cache *task_struct_cachep;
extern kmem_cache *sighand_cachep;
extern kmem_cache *signal_cachep;
extern unsigned long process_counts;
extern long nr_kernel_stack_kb;

void *task_stack_alloc(task_struct *t);
int ppc_dup_task_struct(task_struct *dst, task_struct *src);
int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long kthread_arg, task_struct *p,
                unsigned long tls);
void ptrace_clear_single_step(task_struct *task);
void sigpending_recompute_current();
void ptrace_link_tracer(task_struct *tracee, task_struct *tracer, const credentials *cred);
void ptrace_trap_notify(int exit_code);
void mm_owner_clear_if(mm_struct *mm, task_struct *tsk);

constexpr int CAP_SYS_ADMIN_NR = 21;
constexpr int CAP_SYS_RESOURCE_NR = 24;
constexpr unsigned long TIF_SINGLESTEP_MASK = 0x100;
constexpr unsigned int PT_PTRACED = 0x1;
constexpr unsigned int PT_SEIZED = 0x10000;
// The same bit that ptrace_event_enabled would compute for PTRACE_EVENT_VFORK_DONE: 1 << (3 + 5) =
// 0x100.
constexpr unsigned int PT_VFORK_DONE_BIT = 0x100;
constexpr unsigned long JOBCTL_STOP_PENDING = 0x20000;
constexpr unsigned long JOBCTL_STOP_CONSUME = 0x40000;
constexpr unsigned long JOBCTL_TRAP_STOP = 0x80000;
// The low 16 bits of jobctl hold the number of the stop signal; the JOBCTL flags above start
// beyond them, so both fit in one word.
constexpr unsigned long JOBCTL_STOP_SIGMASK = 0xffff;
constexpr unsigned int SIGNAL_STOP_STOPPED = 0x1;
constexpr unsigned int SIGNAL_UNKILLABLE = 0x40;
constexpr u8 SUBREAPER_IS = 0x80;
constexpr u8 SUBREAPER_HAS = 0x40;
constexpr unsigned long USER_ADDR_END = 0xc0000000ul;
constexpr unsigned long SIG_DFL_HANDLER = 0;
constexpr unsigned long SIG_IGN_HANDLER = 1;
constexpr unsigned int SS_DISABLE = 2;
constexpr int PTRACE_EVENT_FORK = 1;
constexpr int PTRACE_EVENT_VFORK = 2;
constexpr int PTRACE_EVENT_CLONE = 3;
constexpr int PTRACE_EVENT_VFORK_DONE = 5;
constexpr int SIGTRAP = 5;

// Tells whether a whole int at p lies below USER_ADDR_END. It compares the room left instead of
// computing a + 4, which could wrap: 0xbffffffc leaves 4 bytes and passes, 0xbffffffd leaves 3 and
// fails.
static bool user_word_fits(const void *p)
{
    unsigned long a = reinterpret_cast<unsigned long>(p);
    return a < USER_ADDR_END && USER_ADDR_END - a >= sizeof(int);
}

// Gives -EFAULT both for an address out of range and for a copy that stops part way, so after a
// failure the user word may hold anything.
static int store_user_int(int *uaddr, int v)
{
    if (!user_word_fits(uaddr) || _copy_to_user(uaddr, &v, sizeof(v)))
        return -EFAULT;
    return 0;
}

// A CLONE_THREAD clone never puts its node on the list, which is what linked tells. The node sits
// in the stack frame of clone_copy_task, so it has to be off the list before that function
// returns.
static void delayed_signals_unlink(fork_delayed_signals *delayed, bool linked)
{
    if (!linked)
        return;
    irq_save_guard irq;
    hlist_del_init(&delayed->node);
}

// Returns a table with one reference, owned by the new task, or null when memory runs out.
static signal_handlers *sighand_copy(const signal_handlers *from, bool clear_handlers)
{
    auto *sh = static_cast<signal_handlers *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
    if (!sh)
        return nullptr;
    atomic_set(&sh->count, 1);
    {
        // The allocation may sleep and is done before interrupts go off; the copy runs with them
        // off so that it takes one consistent set of handlers.
        irq_save_guard irq;
        memcpy(sh->action, from->action, sizeof(sh->action));
    }
    // A fresh table asked with clear-sighand keeps only what is ignored.
    if (clear_handlers)
        for (auto &ka : sh->action)
            if (ka.handler != SIG_IGN_HANDLER) {
                ka.handler = SIG_DFL_HANDLER;
                // Flags and mask belonged to the handler just dropped, so they are reset along
                // with it.
                ka.flags = 0;
                ka.mask = 0;
            }
    return sh;
}

// Makes the shared record for a new thread group with p as its only thread. The memory comes
// zeroed, so only fields with another starting value are set here; the pids, tty and pending
// signals are filled in by clone_copy_task once the clone can no longer fail.
static signal_group *signal_group_new(task_struct *p, const signal_group *from)
{
    auto *sig = static_cast<signal_group *>(kmem_cache_zalloc(signal_cachep, GFP_KERNEL));
    if (!sig)
        return nullptr;
    atomic_set(&sig->sigcnt, 1);
    atomic_set(&sig->live, 1);
    sig->nr_threads = 1;
    INIT_LIST_HEAD(&sig->thread_head);
    // Puts p on the group's own thread list at once, which is why the error path takes thread_node
    // off before it frees the record.
    list_add_tail(&p->thread_node, &sig->thread_head);
    init_waitqueue_head(&sig->wait_chldexit);
    sig->curr_target = p;
    INIT_LIST_HEAD(&sig->shared_pending.list);
    sig->multiprocess.first = nullptr;
    INIT_LIST_HEAD(&sig->posix_timers);
    hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRM_REL);
    {
        irq_save_guard irq;
        memcpy(sig->rlim, from->rlim, sizeof(sig->rlim));
    }
    sig->real_timer.function = itimer_real_expired;
    // Needs the limits copied above, since the CPU-time limit is read from the new record rather
    // than from the parent.
    group_cpu_timers_init(sig, sig->rlim[RLIMIT_CPU].rlim_cur);
    sig->oom_score_adj = from->oom_score_adj;
    sig->oom_score_adj_min = from->oom_score_adj_min;
    __mutex_init(&sig->cred_guard_mutex, "&sig->cred_guard_mutex");
    sig->exec_update_lock = RW_SEM_INITIALIZER(sig->exec_update_lock);
    return sig;
}

// A new thread takes part in a group stop already under way.
static void jobctl_join_group_stop(task_struct *p, task_struct *curr)
{
    signal_group *sig = curr->signal;
    unsigned long signr = curr->jobctl & JOBCTL_STOP_SIGMASK;
    if (sig->group_stop_count > 0) {
        // The stop is still collecting threads, so the newcomer is counted and gets
        // JOBCTL_STOP_CONSUME to mark that it owes the count one. With signal 19 in curr->jobctl
        // and p->jobctl at 0, the result is 0x60013.
        sig->group_stop_count++;
        p->jobctl = (p->jobctl & ~JOBCTL_STOP_SIGMASK) | signr | JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
    } else if (sig->flags & SIGNAL_STOP_STOPPED) {
        // The group has already stopped and the count is settled, so the thread only has to stop
        // itself. Signal 19 gives 0x20013 here, without the consume bit.
        p->jobctl = (p->jobctl & ~JOBCTL_STOP_SIGMASK) | signr | JOBCTL_STOP_PENDING;
    }
}

static void cpu_timer_bases_reset(cpu_timer_bases *b)
{
    for (auto &base : b->bases) {
        // All ones means no timer is armed: no sampled time reaches it, whereas zero would look
        // like a timer already due.
        base.next_expiry = ~0ull;
        base.queue = {};
    }
    b->timers_active = 0;
    b->expiry_active = 0;
}

// Gives p the caller's address space or a duplicate of it. Both pointers are cleared first, so if
// the duplicate fails p does not keep the caller's mm without a reference.
static int clone_mm(task_struct *p, unsigned long flags, task_struct *curr)
{
    p->min_flt = p->maj_flt = 0;
    // A kernel thread started with faults disabled must not inherit that.
    p->pagefault_disable_count = 0;
    p->nvcsw = p->nivcsw = 0;
    p->mm = nullptr;
    p->active_mm = nullptr;
    mm_struct *oldmm = curr->mm;
    // A caller without an mm is a kernel thread, and its child gets none either, whatever CLONE_VM
    // says.
    if (!oldmm)
        return 0;
    // The cached regions were copied from the caller and would be wrong in a duplicated address
    // space.
    for (auto &slot : p->vmacache)
        slot = nullptr;
    mm_struct *mm;
    if (flags & CLONE_VM) {
        // Sharing costs one user reference, which mmput drops in the error path here or when the
        // task leaves the mm.
        atomic_inc(&oldmm->mm_users);
        mm = oldmm;
    } else {
        mm = mm_dup_for_fork(p, oldmm);
        if (IS_ERR(mm))
            return (int)PTR_ERR(mm);
    }
    p->mm = p->active_mm = mm;
    return 0;
}

// With CLONE_FS this only takes the reference; clone_copy_task stores the pointer after success.
// p->fs is null on entry and stays null on failure, so clone_unwind_fs cannot drop a reference
// that was never taken.
static int clone_fs(task_struct *p, unsigned long flags, task_struct *curr)
{
    fs_struct *fs = curr->fs;
    if (!fs)
        return 0;
    if (flags & CLONE_FS) {
        spin_lock(&fs->lock);
        // An exec in progress has already judged who shares this fs record, so no new sharer may
        // join; -EAGAIN lets the caller try again.
        if (fs->in_exec) {
            spin_unlock(&fs->lock);
            return -EAGAIN;
        }
        fs->users++;
        spin_unlock(&fs->lock);
        return 0;
    }
    p->fs = fs_struct_copy(fs);
    return p->fs ? 0 : -ENOMEM;
}

// Works like clone_fs: a shared table is only counted here and the caller stores the pointer,
// while a private duplicate is stored at once. The error value comes from files_struct_dup itself.
static int clone_files(task_struct *p, unsigned long flags, task_struct *curr)
{
    files_table *old = curr->files;
    if (!old)
        return 0;
    if (flags & CLONE_FILES) {
        atomic_inc(&old->count);
        return 0;
    }
    int err;
    files_table *n = files_struct_dup(old, 0, &err);
    if (!n)
        return err;
    p->files = n;
    return 0;
}

static void clone_unwind_fs(task_struct *p)
{
    if (p->fs)
        fs_struct_exit(p);
}

static void clone_unwind_files(task_struct *p)
{
    if (p->files)
        files_struct_exit(p);
}

// Returns a complete but not yet running task, or an error pointer with everything undone. pid is
// null for an ordinary clone, which allocates one, or &init_struct_pid for an idle task, which
// skips allocation, freeing and the namespace check. A nonzero trace asks for the tracer of the
// caller to be attached to the child.
task_struct *clone_copy_task(pid_object *pid, int trace, int, clone_request *args)
{
    // Cuts the flags to 32 bits; flags above that must be tested in args->flags, as is done for
    // CLONE_CLEAR_SIGHAND.
    const unsigned long clone_flags = (unsigned long)(u32)args->flags;
    task_struct *curr = get_current();
    int err;

    if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
        return ERR_PTR<task_struct>(-EINVAL);
    if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
        return ERR_PTR<task_struct>(-EINVAL);
    // Threads must share handlers, and shared handlers need shared memory because a handler is an
    // address in it. CLONE_THREAD therefore passes only together with both CLONE_SIGHAND and
    // CLONE_VM.
    if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
        return ERR_PTR<task_struct>(-EINVAL);
    if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
        return ERR_PTR<task_struct>(-EINVAL);
    // SIGNAL_UNKILLABLE is set further down on the first process of a pid namespace. Such a
    // process may not create siblings, whose parent would lie outside the namespace it reaps for.
    if ((clone_flags & CLONE_PARENT) && (curr->signal->flags & SIGNAL_UNKILLABLE))
        return ERR_PTR<task_struct>(-EINVAL);
    // All threads of a group must live in one pid namespace, so a caller whose children are due to
    // enter another one cannot add a thread.
    if (clone_flags & CLONE_THREAD) {
        if ((clone_flags & (CLONE_NEWUSER | CLONE_NEWPID)) ||
            task_active_pid_ns(curr) != curr->ns_proxy->pid_ns_for_children)
            return ERR_PTR<task_struct>(-EINVAL);
    }
    // A time namespace takes effect through the address space, so a child sharing the caller's mm
    // cannot enter a different one.
    if ((clone_flags & (CLONE_THREAD | CLONE_VM)) && curr->ns_proxy->time_ns != curr->ns_proxy->time_ns_for_children)
        return ERR_PTR<task_struct>(-EINVAL);
    if ((clone_flags & CLONE_PIDFD) && (clone_flags & (CLONE_DETACHED | CLONE_THREAD)))
        return ERR_PTR<task_struct>(-EINVAL);

    // 1: group-wide signals sent from here on land in the delayed set.
    fork_delayed_signals delayed = {0, {nullptr, nullptr}};
    // Signals to the whole group matter only when the child becomes a group of its own; a new
    // thread belongs to the group that receives them.
    const bool delayed_linked = !(clone_flags & CLONE_THREAD);
    bool interrupted;
    {
        irq_save_guard irq;
        if (delayed_linked)
            hlist_add_head(&delayed.node, &curr->signal->multiprocess);
        // Linking and testing happen in one section with interrupts off, so a group signal is
        // either seen here as pending or recorded in delayed.
        sigpending_recompute_current();
        interrupted = signal_pending(curr);
        if (interrupted && delayed_linked)
            hlist_del_init(&delayed.node);
    }
    // The call restarts after the signal has been handled, so the child does not start as a copy
    // from before its delivery.
    if (interrupted)
        return ERR_PTR<task_struct>(-ERESTARTNOINTR);

    // 2: the record and its stack.
    auto *p = static_cast<task_struct *>(kmem_cache_alloc(task_struct_cachep, GFP_KERNEL));
    if (!p) {
        delayed_signals_unlink(&delayed, delayed_linked);
        return ERR_PTR<task_struct>(-ENOMEM);
    }
    if (!task_stack_alloc(p)) {
        kmem_cache_free(task_struct_cachep, p);
        delayed_signals_unlink(&delayed, delayed_linked);
        return ERR_PTR<task_struct>(-ENOMEM);
    }
    {
        // ppc_dup_task_struct overwrites the whole record with the caller's, including the stack
        // pointers. They are saved first and put back on both outcomes; otherwise the failure path
        // would free the caller's stack.
        void *stack = p->stack, *stack_memcg = p->stack_memcg;
        if (ppc_dup_task_struct(p, curr)) {
            p->stack = stack;
            p->stack_memcg = stack_memcg;
            task_stack_free(p);
            kmem_cache_free(task_struct_cachep, p);
            delayed_signals_unlink(&delayed, delayed_linked);
            return ERR_PTR<task_struct>(-ENOMEM);
        }
        p->stack = stack;
        p->stack_memcg = stack_memcg;
    }
    atomic_set(&p->stack_refcount, 1);
    // The copied pointer carries no reference. It stays null until the filter is counted under the
    // task-list lock, so an earlier failure does not release the caller's filter.
    p->seccomp.filter = nullptr;
    task_flag_clear(p, TIF_NEED_RESCHED_MASK);
    task_stack_mark_end(p);
    p->stack_canary = get_random_u32();
    // After the copy, cpus_ptr still points into the caller's record. It is redirected only when
    // the caller used its own mask; a pointer to some other mask is kept.
    if (curr->cpus_ptr == &curr->cpus_mask)
        p->cpus_ptr = &p->cpus_mask;
    atomic_set(&p->rcu_users, 2);
    atomic_set(&p->usage, 1);
    p->splice_pipe = nullptr;
    p->task_frag = {};
    p->wake_q_next = nullptr;
    p->kthread = nullptr;
    p->throttle_queue = nullptr;
    p->active_memcg = nullptr;
    p->memcg_nr_pages_over_high = 0;
    p->memcg_in_oom = nullptr;
    p->in_user_fault = 0;
    cgroup_fork_init_task(p);

    // 3
    if (args->io_thread) {
        p->flags |= PF_IO_WORKER;
        p->blocked = ~(sigmask64(SIGKILL) | sigmask64(SIGSTOP));
    }
    // 4
    p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? args->child_tid : nullptr;
    // Used by task_mm_release when the child leaves its address space, to clear the word and wake
    // a waiter.
    p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? args->child_tid : nullptr;
    p->pi_waiters = RB_ROOT_CACHED;
    p->pi_top_task = nullptr;
    p->pi_blocked_on = nullptr;

    // 5: the per-user process limit, then 6: credentials.
    err = -EAGAIN;
    // The child still shares the caller's credentials here, so this reads the caller's count
    // before task_creds_copy. With a limit of 100, a user who already has 100 processes is refused
    // unless root or holding one of the two capabilities.
    if ((unsigned)atomic_read(&p->real_cred->user->processes) >= task_rlimit(p, RLIMIT_NPROC) &&
        p->real_cred->user != &root_uid_accounting && !capable(CAP_SYS_RESOURCE_NR) && !capable(CAP_SYS_ADMIN_NR))
        goto bad_free;
    curr->flags &= ~PF_NPROC_EXCEEDED;
    err = task_creds_copy(p, clone_flags);
    if (err)
        goto bad_free;
    // 7
    err = -EAGAIN;
    // From here on a failure must also give back the process count and the credentials, hence the
    // jump to bad_cleanup_count instead of bad_free.
    if (nr_threads >= max_threads)
        goto bad_cleanup_count;

    // 8
    p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER | PF_IDLE);
    p->flags |= PF_FORKNOEXEC;
    INIT_LIST_HEAD(&p->children);
    INIT_LIST_HEAD(&p->sibling);
    p->trc_nesting = 0;
    p->trc_special = 0;
    INIT_LIST_HEAD(&p->trc_holdout_link);
    p->vfork_done = nullptr;
    INIT_LIST_HEAD(&p->pending.list);
    p->pending.signal = 0;
    p->io_uring = nullptr;
    p->io_worker = nullptr;
    p->utime = p->stime = p->gtime = 0;
    p->prev_times = {};
    p->default_timer_slack_ns = curr->timer_slack_ns;
    cpu_timer_bases_reset(&p->posix_cputimers);
    p->ioc = nullptr;
    // These three still point at the caller's objects. Null tells the unwind helpers that nothing
    // has been taken yet.
    p->fs = nullptr;
    p->files = nullptr;
    p->sysvsem = nullptr;

    // 9
    err = sched_task_fork_init(clone_flags, p);
    if (err)
        goto bad_cleanup_count;
    // 10
    err = sem_undo_share_on_fork(clone_flags, p);
    if (err)
        goto bad_cleanup_count;
    INIT_LIST_HEAD(&p->sysvshm);
    // 11-12
    err = clone_files(p, clone_flags, curr);
    if (err)
        goto bad_cleanup_semundo;
    if (clone_flags & CLONE_FILES)
        p->files = curr->files;
    err = clone_fs(p, clone_flags, curr);
    if (err)
        goto bad_cleanup_files;
    if (clone_flags & CLONE_FS)
        p->fs = curr->fs;
    // 13
    if (clone_flags & CLONE_SIGHAND) {
        atomic_inc(&curr->sighand->count);
        p->sighand = curr->sighand;
    } else {
        // The flag is tested in the full 64-bit word, because clone_flags no longer has the upper
        // half.
        p->sighand = sighand_copy(curr->sighand, args->flags & CLONE_CLEAR_SIGHAND);
        err = -ENOMEM;
        if (!p->sighand)
            goto bad_cleanup_fs;
    }
    // 14
    if (!(clone_flags & CLONE_THREAD)) {
        // For a CLONE_THREAD clone p->signal already is the caller's group through the copy; its
        // counts are raised only when the thread is linked in, so a failure before that has
        // nothing to lower.
        p->signal = signal_group_new(p, curr->signal);
        err = -ENOMEM;
        if (!p->signal)
            goto bad_cleanup_sighand;
    }
    // 15-16
    err = clone_mm(p, clone_flags, curr);
    if (err)
        goto bad_cleanup_signal;
    err = nsproxy_copy_for_clone(clone_flags, p);
    if (err)
        goto bad_cleanup_mm;
    // 17
    err = copy_io_context(clone_flags, p);
    if (err)
        goto bad_cleanup_namespaces;
    // 18
    err = copy_thread(clone_flags, args->stack, args->stack_size, p, args->tls);
    if (err)
        goto bad_cleanup_io;
    // 19
    if (pid != &init_struct_pid) {
        pid = pid_alloc(p->ns_proxy->pid_ns_for_children, args->set_tid, args->set_tid_size);
        if (IS_ERR(pid)) {
            err = (int)PTR_ERR(pid);
            goto bad_cleanup_thread;
        }
    }
    // 20
    int pidfd;
    // Both variables are declared without a value and assigned afterwards, because the gotos above
    // jump past this point and C++ forbids jumping over an initialised declaration into its scope.
    file *pidfile;
    pidfd = -1;
    pidfile = nullptr;
    if (clone_flags & CLONE_PIDFD) {
        // The descriptor number is only reserved here. The file stays out of the table until no
        // step can fail, as user space could otherwise open and use it before the child exists.
        pidfd = get_unused_fd_flags(open_read_write | open_cloexec);
        if (pidfd < 0) {
            err = pidfd;
            goto bad_cleanup_pid;
        }
        pidfile = pidfd_file_create(pid, open_read_write);
        if (IS_ERR(pidfile)) {
            put_unused_fd((unsigned)pidfd);
            err = (int)PTR_ERR(pidfile);
            goto bad_cleanup_pid;
        }
        err = store_user_int(args->pidfd, pidfd);
        if (err)
            goto bad_cleanup_pidfd;
    }
    // 21
    p->plug = nullptr;
    p->bio_list = nullptr;
    p->robust_list = nullptr;
    INIT_LIST_HEAD(&p->pi_state_list);
    p->pi_state_cache = nullptr;
    p->futex_state = 0;
    __mutex_init(&p->futex_exit_mutex, "&tsk->futex_exit_mutex");
    // 22
    if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM) {
        p->sas_ss_sp = 0;
        p->sas_ss_size = 0;
        p->sas_ss_flags = SS_DISABLE;
    }
    // 23
    if (task_flag_test(p, TIF_SINGLESTEP_MASK))
        ptrace_clear_single_step(p);
    task_flag_clear(p, TIF_SYSCALL_TRACE_MASK | TIF_SYSCALL_EMU_MASK);
    // 24
    p->pid = pid_nr(pid);
    // A thread takes the leader and tgid of the caller. A new process leads itself: with pid 42
    // its tgid is 42 as well.
    if (clone_flags & CLONE_THREAD) {
        p->group_leader = curr->group_leader;
        p->tgid = curr->tgid;
    } else {
        p->group_leader = p;
        p->tgid = p->pid;
    }
    p->nr_dirtied = 0;
    p->nr_dirtied_pause = 32;
    p->dirty_paused_when = 0;
    p->pdeath_signal = 0;
    INIT_LIST_HEAD(&p->thread_group);
    p->task_works = nullptr;
    // 25: controllers may refuse the task.
    err = cgroup_fork_prepare(p, args);
    if (err)
        goto bad_cleanup_pidfd;
    // 26
    p->start_time = ktime_get_ns();
    p->start_boottime = (u64)ktime_get_boottime();

    {
        // 27-31, the task-list lock.
        irq_save_guard irq;
        // With CLONE_PARENT or CLONE_THREAD the child becomes a sibling of the caller. The exit
        // signal -1 marks a plain thread, and the linking step below relies on its sign to tell
        // threads from group leaders.
        if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
            p->real_parent = curr->real_parent;
            p->parent_exec_id = curr->parent_exec_id;
            p->exit_signal = (clone_flags & CLONE_THREAD) ? -1 : curr->group_leader->exit_signal;
        } else {
            p->real_parent = curr;
            p->parent_exec_id = curr->self_exec_id;
            p->exit_signal = args->exit_signal;
        }
        err = -ENOMEM;
        // Once PIDNS_ADDING is cleared the namespace accepts no new tasks, which would be left
        // without a reaper.
        if (pid != &init_struct_pid && !(pid->numbers[pid->level].ns->pid_allocated & PIDNS_ADDING))
            goto bad_unlock;
        err = -EINTR;
        // The last test that can fail. What follows changes shared lists and counters that the
        // error path does not undo.
        if (fatal_signal_pending(curr))
            goto bad_unlock;
        // 29
        p->seccomp = curr->seccomp;
        seccomp_filter_get(p);
        if (p->seccomp.mode)
            task_flag_set(p, TIF_SECCOMP_MASK);
        // 30
        for (auto &link : p->pid_links)
            link = {nullptr, nullptr};
        // An idle task has pid 0 and skips all of this: it joins no list, has no tracer and is not
        // counted.
        if (p->pid) {
            INIT_LIST_HEAD(&p->ptraced);
            INIT_LIST_HEAD(&p->ptrace_entry);
            p->parent = p->real_parent;
            p->jobctl = 0;
            p->ptrace = 0;
            p->ptracer_cred = nullptr;
            if (((clone_flags & CLONE_PTRACE) || trace) && (curr->ptrace & PT_PTRACED)) {
                p->ptrace = curr->ptrace;
                // The tracer is the caller's current parent, which under ptrace is the tracing
                // task rather than real_parent.
                ptrace_link_tracer(p, curr->parent, curr->ptracer_cred);
                // A seized child stops through a trap flag, while one attached the older way finds
                // a SIGSTOP pending as soon as it runs.
                if (p->ptrace & PT_SEIZED)
                    p->jobctl |= JOBCTL_TRAP_STOP;
                else
                    p->pending.signal |= sigmask64(SIGSTOP);
            }
            p->thread_pid = pid;
            // A new group leader is entered in the process tree and the task list, and joins the
            // caller's process group and session.
            if (p->exit_signal >= 0) {
                signal_group *sig = p->signal;
                sig->pids[PIDTYPE_TGID] = pid;
                sig->pids[PIDTYPE_PGID] = curr->signal->pids[PIDTYPE_PGID];
                sig->pids[PIDTYPE_SID] = curr->signal->pids[PIDTYPE_SID];
                // Number 1 in its innermost namespace makes this task the reaper there.
                if (pid_nr_ns(pid, pid->numbers[pid->level].ns) == 1) {
                    pid->numbers[pid->level].ns->child_reaper = p;
                    sig->flags |= SIGNAL_UNKILLABLE;
                }
                // Hands over the group signals caught since the node was linked. The node is taken
                // off further down in the same section, so no signal can fall between the two.
                sig->shared_pending.signal = delayed.signal;
                sig->tty = curr->signal->tty;
                if (sig->tty)
                    tty_kref_get(sig->tty);
                // The mark passes from parent to child, so every process made under a subreaper
                // knows that it may have to search for one.
                if (p->real_parent->signal->subreaper_bits & (SUBREAPER_IS | SUBREAPER_HAS))
                    sig->subreaper_bits |= SUBREAPER_HAS;
                list_add_tail(&p->sibling, &p->real_parent->children);
                list_add_tail(&p->tasks, &init_task.tasks);
                pid_attach(p, PIDTYPE_TGID);
                pid_attach(p, PIDTYPE_PGID);
                pid_attach(p, PIDTYPE_SID);
                process_counts++;
            } else {
                // A thread raises the counts of the existing group instead; process_counts stays
                // as it is, while nr_threads grows in both cases.
                curr->signal->nr_threads++;
                atomic_inc(&curr->signal->live);
                atomic_inc(&curr->signal->sigcnt);
                jobctl_join_group_stop(p, curr);
                list_add_tail(&p->thread_group, &p->group_leader->thread_group);
                list_add_tail(&p->thread_node, &p->signal->thread_head);
            }
            pid_attach(p, PIDTYPE_PID);
            nr_threads++;
        }
        total_forks++;
        if (delayed_linked)
            hlist_del_init(&delayed.node);
    }
    // 32
    if (pidfile)
        fd_install((unsigned)pidfd, pidfile);
    // The cpu controller's fork hook then moves a child cloned into
    // another group to that group's queues.
    sched_task_fork_group_attach(p, args);
    cgroup_fork_commit(p, args);
    // 33
    if (p->mm && (clone_flags & (CLONE_VM | CLONE_THREAD | CLONE_VFORK)) == CLONE_VM) {
        p->mm->flags |= MMF_MULTIPROCESS;
        // The scores were copied when the signal record was made and may have changed since; the
        // mark and the copy keep processes that share one mm on the same score.
        p->signal->oom_score_adj = curr->signal->oom_score_adj;
        p->signal->oom_score_adj_min = curr->signal->oom_score_adj_min;
    }
    return p;

// From here on each label falls through to the next, so a jump undoes its own level and all the
// earlier ones.
bad_unlock:
    // The guard above has unmasked by the time control is here.
    cgroup_fork_cancel(p, args);
bad_cleanup_pidfd:
    if (pidfile) {
        fput(pidfile);
        put_unused_fd((unsigned)pidfd);
    }
bad_cleanup_pid:
    if (pid != &init_struct_pid)
        pid_free(pid);
bad_cleanup_thread:
    // Nothing of the processor state outlives the stack.
bad_cleanup_io:
    io_context_exit_task(p);
bad_cleanup_namespaces:
    nsproxy_exit_task(p);
bad_cleanup_mm:
    if (p->mm) {
        // The owner link must be gone before mmput, because a shared mm outlives this record.
        mm_owner_clear_if(p->mm, p);
        mmput(p->mm);
    }
bad_cleanup_signal:
    if (!(clone_flags & CLONE_THREAD)) {
        list_del_init(&p->thread_node);
        // Freed directly, without looking at sigcnt: the group was never published and p is its
        // only member.
        kmem_cache_free(signal_cachep, p->signal);
    }
bad_cleanup_sighand:
    // Drops the reference taken on the shared table, or the sole one of a private copy.
    sighand_put(p->sighand);
bad_cleanup_fs:
    clone_unwind_fs(p);
bad_cleanup_files:
    clone_unwind_files(p);
bad_cleanup_semundo:
    sem_undo_on_exit(p);
bad_cleanup_count:
    atomic_dec(&p->cred->user->processes);
    task_creds_release(p);
bad_free:
    p->state = TASK_DEAD;
    task_stack_release_ref(p);
    // Nothing else has seen the record: it goes after a grace period.
    call_rcu(&p->rcu, task_free_rcu_cb);
    delayed_signals_unlink(&delayed, delayed_linked);
    return ERR_PTR<task_struct>(err);
}

// The tests go by priority: CLONE_UNTRACED silences every event, and CLONE_VFORK counts as vfork
// whatever the exit signal. After that only SIGCHLD makes it a fork.
static int clone_trace_event(const clone_request *args)
{
    if (args->flags & CLONE_UNTRACED)
        return 0;
    if (args->flags & CLONE_VFORK)
        return PTRACE_EVENT_VFORK;
    if (args->exit_signal != SIGCHLD)
        return PTRACE_EVENT_CLONE;
    return PTRACE_EVENT_FORK;
}

// Event n is switched on by bit 3 + n of ptrace: fork is 0x10, vfork 0x20 and clone 0x40.
static bool ptrace_event_enabled(const task_struct *t, int event) { return t->ptrace & (1u << (3 + event)); }

long clone_task_common(clone_request *args)
{
    const u64 flags = args->flags;
    // Both results would be written to the same user word and one would be lost.
    if ((flags & CLONE_PIDFD) && (flags & CLONE_PARENT_SETTID) && args->pidfd == args->parent_tid)
        return -EINVAL;
    task_struct *curr = get_current();
    int trace = clone_trace_event(args);
    if (trace && !ptrace_event_enabled(curr, trace))
        trace = 0;

    task_struct *p = clone_copy_task(nullptr, trace, -1, args);
    {
        // The creation moment feeds the random pool.
        u64 stamp = ktime_get_ns() ^ total_forks;
        add_device_randomness(&stamp, sizeof(stamp));
    }
    if (IS_ERR(p))
        return PTR_ERR(p);

    // Taken before the wake-up, since the child may run, exit and be reaped at once; the reference
    // keeps pid usable until the end.
    pid_object *pid = get_task_pid(p, PIDTYPE_PID);
    long nr = pid_vnr(pid);
    if (flags & CLONE_PARENT_SETTID)
        (void)store_user_int(args->parent_tid, (int)nr);
    completion_event vfork;
    if (flags & CLONE_VFORK) {
        init_completion(&vfork);
        p->vfork_done = &vfork;
        // Keeps the record alive for the vfork wait, after which p is still used. Both this and
        // vfork_done must be set before the child can run and finish.
        get_task_struct(p);
    }
    sched_new_task_wake(p);
    if (trace) {
        curr->ptrace_message = (unsigned long)nr;
        // The event number goes above the signal: a vfork event reports (2 << 8) | 5 = 0x205.
        ptrace_trap_notify((trace << 8) | SIGTRAP);
    }
    if (flags & CLONE_VFORK) {
        int killed = wait_for_completion_killable(&vfork);
        if (killed) {
            irq_save_guard irq;
            // A killed wait ends before the child has signalled, and the completion lives in this
            // stack frame, so the child must lose its pointer to it.
            p->vfork_done = nullptr;
        }
        put_task_struct(p);
        if (!killed && (curr->ptrace & PT_VFORK_DONE_BIT)) {
            curr->ptrace_message = (unsigned long)nr;
            ptrace_trap_notify((PTRACE_EVENT_VFORK_DONE << 8) | SIGTRAP);
        }
    }
    put_pid(pid);
    return nr;
}

// The low byte of flags is the exit signal, the rest are clone flags. 0x211 gives exit signal 0x11
// and, with CLONE_VM and CLONE_UNTRACED added, flags 0x800300. Returns the new pid or a negative
// error.
int start_kernel_thread_fn(int (*fn)(void *), void *arg, unsigned long flags)
{
    clone_request args = {};
    args.flags = (u64)((flags & ~0xfful) | CLONE_VM | CLONE_UNTRACED);
    args.exit_signal = (int)(flags & 0xff);
    args.stack = reinterpret_cast<unsigned long>(fn);
    args.stack_size = reinterpret_cast<unsigned long>(arg);
    return (int)clone_task_common(&args);
}

task_struct *io_worker_task_spawn(int (*fn)(void *), void *arg, int node)
{
    clone_request args = {};
    args.flags = CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_VM | CLONE_IO | CLONE_UNTRACED;
    // Pins the exact flag set: the low sharing flags add up to 0xF00, CLONE_THREAD adds 0x10000,
    // CLONE_UNTRACED 0x800000 and CLONE_IO 0x80000000.
    static_assert((CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_VM | CLONE_IO | CLONE_UNTRACED) ==
                  0x80810F00u);
    args.io_thread = 1;
    args.stack = reinterpret_cast<unsigned long>(fn);
    args.stack_size = reinterpret_cast<unsigned long>(arg);
    // The task comes back unwoken or as an error pointer; starting it is left to the caller.
    return clone_copy_task(nullptr, 0, node, &args);
}

task_struct *idle_task_fork(int cpu)
{
    clone_request args = {};
    args.flags = CLONE_VM;
    task_struct *p = clone_copy_task(&init_struct_pid, 0, -1, &args);
    if (IS_ERR(p))
        return p;
    // clone_copy_task skipped the pid linking for this task, so the pid fields are set by hand.
    // thread_pid covers PIDTYPE_PID, and the loop fills the group kinds from PIDTYPE_TGID up.
    for (auto &link : p->pid_links)
        link = {nullptr, nullptr};
    p->thread_pid = &init_struct_pid;
    for (int type = PIDTYPE_TGID; type < PIDTYPE_MAX; type++)
        p->signal->pids[type] = &init_struct_pid;
    sched_idle_task_init(p, cpu);
    return p;
}

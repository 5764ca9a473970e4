// Stand-in for process creation until it is built: kernel threads only,
// made from the task records, a marked stack, the processor's frame, the
// scheduler's fork steps, a signal group of their own and a pid in the
// initial name space; then they are woken.
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/random.h>
#include <morvu/irqflags.h>
#include <morvu/cred.h>
#include <morvu/pid.h>
#include <morvu/err.h>

extern kmem_cache *task_struct_cachep;
extern kmem_cache *sighand_cachep;
extern kmem_cache *signal_cachep;
extern unsigned long process_counts;

void *task_stack_alloc(task_struct *t);
int ppc_dup_task_struct(task_struct *dst, task_struct *src);
int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long kthread_arg, task_struct *p,
                unsigned long tls);

constexpr unsigned long CLONE_VM = 0x100;
constexpr unsigned long CLONE_SIGHAND = 0x800;
constexpr unsigned long CLONE_UNTRACED = 0x800000;

static signal_group *signal_group_new(task_struct *p, const signal_group *from)
{
    auto *sig = static_cast<signal_group *>(kmem_cache_zalloc(signal_cachep, GFP_KERNEL));
    if (!sig)
        return nullptr;
    atomic_set(&sig->sigcnt, 1);
    atomic_set(&sig->live, 1);
    sig->nr_threads = 1;
    INIT_LIST_HEAD(&sig->thread_head);
    list_add_tail(&p->thread_node, &sig->thread_head);
    init_waitqueue_head(&sig->wait_chldexit);
    sig->curr_target = p;
    INIT_LIST_HEAD(&sig->shared_pending.list);
    INIT_LIST_HEAD(&sig->posix_timers);
    hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRM_REL);
    memcpy(sig->rlim, from->rlim, sizeof(sig->rlim));
    sig->oom_score_adj = from->oom_score_adj;
    sig->oom_score_adj_min = from->oom_score_adj_min;
    __mutex_init(&sig->cred_guard_mutex, "&sig->cred_guard_mutex");
    sig->exec_update_lock = RW_SEM_INITIALIZER(sig->exec_update_lock);
    return sig;
}

int start_kernel_thread_fn(int (*fn)(void *), void *arg, unsigned long flags)
{
    unsigned long clone_flags = (flags & ~0xfful) | CLONE_VM | CLONE_UNTRACED;
    task_struct *curr = get_current();
    if (nr_threads >= max_threads)
        return -EAGAIN;
    auto *p = static_cast<task_struct *>(kmem_cache_alloc(task_struct_cachep, GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    ppc_dup_task_struct(p, curr);
    if (!task_stack_alloc(p)) {
        kmem_cache_free(task_struct_cachep, p);
        return -ENOMEM;
    }
    atomic_set(&p->stack_refcount, 1);
    p->seccomp.filter = nullptr;
    p->thread_flags = 0;
    task_stack_mark_end(p);
    p->stack_canary = get_random_u32();
    p->cpus_ptr = &p->cpus_mask;
    atomic_set(&p->rcu_users, 2);
    atomic_set(&p->usage, 1);
    p->wake_q_next = nullptr;
    p->splice_pipe = nullptr;
    p->task_frag = {};
    p->throttle_queue = nullptr;
    p->active_memcg = nullptr;
    p->set_child_tid = p->clear_child_tid = nullptr;
    p->pi_waiters = RB_ROOT_CACHED;
    p->pi_top_task = nullptr;
    p->pi_blocked_on = nullptr;
    p->flags = (curr->flags & ~(PF_SUPERPRIV | PF_WQ_WORKER | PF_IDLE)) | PF_FORKNOEXEC | PF_KTHREAD;
    p->kthread = nullptr;
    INIT_LIST_HEAD(&p->children);
    INIT_LIST_HEAD(&p->sibling);
    INIT_LIST_HEAD(&p->ptraced);
    INIT_LIST_HEAD(&p->ptrace_entry);
    INIT_LIST_HEAD(&p->thread_group);
    INIT_LIST_HEAD(&p->trc_holdout_link);
    INIT_LIST_HEAD(&p->pi_state_list);
    INIT_LIST_HEAD(&p->sysvshm);
    INIT_LIST_HEAD(&p->pending.list);
    p->pending.signal = 0;
    p->trc_nesting = 0;
    p->trc_special = 0;
    p->vfork_done = nullptr;
    p->utime = p->stime = p->gtime = 0;
    p->prev_times = {};
    p->nvcsw = p->nivcsw = 0;
    p->min_flt = p->maj_flt = 0;
    p->exit_state = 0;
    p->exit_code = 0;
    p->robust_list = nullptr;
    p->pi_state_cache = nullptr;
    p->futex_state = 0;
    __mutex_init(&p->futex_exit_mutex, "&tsk->futex_exit_mutex");
    p->plug = nullptr;
    p->mm = nullptr;
    p->active_mm = nullptr;

    int err = sched_task_fork_init(clone_flags, p);
    if (err)
        goto free_stack;
    err = task_creds_copy(p, clone_flags);
    if (err)
        goto free_stack;
    err = -ENOMEM;
    p->sighand = static_cast<signal_handlers *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
    if (!p->sighand)
        goto free_creds;
    atomic_set(&p->sighand->count, 1);
    {
        irq_save_guard irq;
        memcpy(p->sighand->action, curr->sighand->action, sizeof(p->sighand->action));
    }
    p->signal = signal_group_new(p, curr->signal);
    if (!p->signal)
        goto free_sighand;
    {
        pid_object *pid = pid_alloc(&init_pid_ns, nullptr, 0);
        if (IS_ERR(pid)) {
            err = (int)PTR_ERR(pid);
            goto free_signal;
        }
        p->thread_pid = pid;
    }
    copy_thread(clone_flags, reinterpret_cast<unsigned long>(fn), reinterpret_cast<unsigned long>(arg), p, 0);

    {
        irq_save_guard irq;
        pid_object *pid = p->thread_pid;
        p->pid = p->tgid = pid_nr(pid);
        if (p->pid == 1)
            init_pid_ns.child_reaper = p;
        p->signal->pids[PIDTYPE_TGID] = pid;
        p->signal->pids[PIDTYPE_PGID] = curr->signal->pids[PIDTYPE_PGID];
        p->signal->pids[PIDTYPE_SID] = curr->signal->pids[PIDTYPE_SID];
        for (int type = 0; type < PIDTYPE_MAX; type++)
            pid_attach(p, type);
        p->group_leader = p;
        p->exit_signal = (int)(flags & 0xff);
        p->pdeath_signal = 0;
        p->real_parent = p->parent = curr;
        list_add_tail(&p->sibling, &curr->children);
        list_add_tail(&p->tasks, &init_task.tasks);
        process_counts++;
        nr_threads++;
        total_forks++;
    }
    sched_task_fork_group_attach(p, nullptr);
    sched_new_task_wake(p);
    return p->pid;

free_signal:
    list_del_init(&p->thread_node);
    kmem_cache_free(signal_cachep, p->signal);
free_sighand:
    sighand_put(p->sighand);
free_creds:
    atomic_dec(&p->cred->user->processes);
    task_creds_release(p);
free_stack:
    p->state = TASK_DEAD;
    task_stack_release_ref(p);
    kmem_cache_free(task_struct_cachep, p);
    return err;
}

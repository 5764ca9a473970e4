// The end of a task: do_exit gives back what the task holds in a fixed
// order, hands its children to a reaper and tells its parent; the parent
// collects the zombie with the wait calls, and task_reap releases it.
#include <morvu/cgroup.h>
#include <morvu/iocontext.h>
#include <morvu/io_uring.h>
#include <morvu/oom.h>
#include <morvu/coredump.h>
#include <morvu/pid_wait.h>
#include <morvu/sched.h>
#include <morvu/sem.h>
#include <morvu/shm.h>
#include <morvu/pid.h>
#include <morvu/pidfd.h>
#include <morvu/cred.h>
#include <morvu/nsproxy.h>
#include <morvu/fs_struct.h>
#include <morvu/fdtable.h>
#include <morvu/mm.h>
#include <morvu/mm_types.h>
#include <morvu/task_mm.h>
#include <morvu/pid_wait.h>
#include <morvu/signal_pgrp.h>
#include <morvu/signal.h>
#include <morvu/pipe.h>
#include <morvu/tty.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/preempt.h>
#include <morvu/irqflags.h>
#include <morvu/completion.h>
#include <morvu/uaccess.h>
#include <morvu/string.h>
#include <morvu/random.h>
#include <morvu/slab.h>
#include <morvu/rwsem.h>
#include <morvu/file.h>
#include <morvu/err.h>
#include <morvu/hrtimer.h>
#include <morvu/errno.h>
#include <morvu/resource.h>
#include <morvu/init.h>
#include <morvu/kobject.h>
#include <morvu/sysfs.h>

// Takes a task from its last running moment to a released record, and serves the wait calls that
// collect it. A task leaves exit_notify either as a zombie for a waiter or as EXIT_DEAD, and
// whoever sets EXIT_DEAD must see that task_reap runs once for it. Waiters sleep in wait_children
// on the wait_chldexit queue of their signal group; parent_notify_exit wakes them after the exit
// state is set. Changes to family links, thread lists and group totals are made with interrupts
// off, while the releases that follow run outside that section.
extern unsigned long process_counts;

// Owners of other subsystems.
void exit_signals_mark(task_struct *tsk);
void futex_exit_state_dead_recursive(task_struct *tsk);
void posix_timers_delete_all(task_struct *tsk);
void thread_cpu_timers_detach(task_struct *tsk);
void group_cpu_timers_detach(signal_group *sig);
void task_callbacks_run();
void ptrace_exit_tracer(task_struct *tracer, list_head *dead);
void ptrace_unlink_task(task_struct *child);
void ptrace_trap_notify(int exit_code);
void proc_pid_flush_dentries(pid_object *pid);
int kill_other_threads(task_struct *tsk);


// SUBREAPER_IS marks a group that adopts orphans below it; SUBREAPER_HAS on an exiting group tells
// find_new_reaper that climbing the ancestors is worth the walk.
constexpr u8 SUBREAPER_IS = 0x80;
constexpr u8 SUBREAPER_HAS = 0x40;
constexpr unsigned long SIG_IGN_HANDLER = 1;
constexpr unsigned int PT_TRACE_EXIT = 1u << 9;
// Both bits together are a passing state: a tracer has collected the zombie leader, but its real
// parent has not been told yet. wait_task_zombie then moves it on to EXIT_ZOMBIE or EXIT_DEAD.
constexpr unsigned int EXIT_TRACE = EXIT_ZOMBIE | EXIT_DEAD;

constinit unsigned int oops_limit = 10000;
constinit unsigned int oops_count = 0;

static bool thread_group_empty(const task_struct *p) { return list_empty(&p->thread_group); }
static bool same_thread_group(const task_struct *a, const task_struct *b) { return a->signal == b->signal; }
static pid_object *task_pgrp(const task_struct *t) { return t->signal->pids[PIDTYPE_PGID]; }
static pid_object *task_session(const task_struct *t) { return t->signal->pids[PIDTYPE_SID]; }

static task_struct *next_thread(const task_struct *p)
{
    // The list's head sits in the signal group, not in a task, so a walk from the last thread must
    // step over it to reach the first. A lone thread gets itself back.
    const list_head *n = p->thread_node.next;
    if (n == &p->signal->thread_head)
        n = n->next;
    return container_of(const_cast<list_head *>(n), task_struct, thread_node);
}

template <typename F> static void for_each_thread(task_struct *p, F fn)
{
    task_struct *t;
    list_for_each_entry(t, &p->signal->thread_head, thread_node)
        fn(t);
}

static void orphaned_pgrp_kill(task_struct *tsk, task_struct *parent)
{
    // A null parent means tsk itself is exiting: the link lost is the one to its real parent, and
    // tsk no longer counts as a member. Otherwise tsk is a child losing the exiting parent, and it
    // still counts.
    pid_object *pgrp = task_pgrp(tsk);
    const task_struct *ignored = nullptr;
    if (!parent) {
        parent = tsk->real_parent;
        ignored = tsk;
    }
    // Only a parent in another group of the same session could have kept the group from being
    // orphaned, so losing any other parent changes nothing. Stopped members get SIGHUP first and
    // then SIGCONT, so the hangup is already pending when they run again.
    if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
        will_become_orphaned_pgrp(pgrp, ignored) && has_stopped_jobs(pgrp)) {
        (void)kill_pgrp(pgrp, SIGHUP, 1);
        (void)kill_pgrp(pgrp, SIGCONT, 1);
    }
}

// Parent notification.

void parent_wait_wake(task_struct *child, task_struct *parent)
{
    // The child travels as the wake key, from which child_wait_wake_callback decides whether a
    // sleeper cares about it.
    __wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, child);
}

// Returns true when no one will collect the child; the caller must then mark it EXIT_DEAD and have
// it reaped. Callers hold interrupts off, so tsk->parent stays the same throughout.
bool parent_notify_exit(task_struct *tsk, int sig)
{
    BUG_ON(sig == -1);
    BUG_ON(tsk->state & (__TASK_STOPPED | __TASK_TRACED));
    // An untraced task is reported only as the leader of an otherwise empty group, because a
    // parent hears of the end of a process, not of a thread.
    BUG_ON(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));
    // Holders of a pidfd sleep on the pid object and not on the parent's queue, so they need a
    // wake-up of their own.
    if (tsk->thread_pid)
        __wake_up(&tsk->thread_pid->wait_pidfd, TASK_NORMAL, 0, nullptr);
    // A parent that ran a new program since does not expect the old signal.
    if (sig != SIGCHLD && tsk->parent_exec_id != tsk->parent->self_exec_id)
        sig = SIGCHLD;
    bool autoreap = false;
    const k_sigaction &ka = tsk->parent->sighand->action[SIGCHLD - 1];
    // Ignoring SIGCHLD and setting SA_NOCLDWAIT both make the child reap itself, but only the
    // first also drops the signal. A traced child is left out, since its tracer still has to
    // collect it.
    if (!tsk->ptrace && sig == SIGCHLD && (ka.handler == SIG_IGN_HANDLER || (ka.flags & SA_NOCLDWAIT))) {
        autoreap = true;
        if (ka.handler == SIG_IGN_HANDLER)
            sig = 0;
    }
    // A sig of 0 sends nothing, yet the waiters below are still woken.
    if (sig >= 1 && sig <= 64) {
        task_struct *parent = tsk->parent;
        kernel_siginfo info = {};
        info.si_signo = sig;
        // Both ids are translated into the parent's namespaces, since the child's own numbers may
        // mean nothing there.
        info.child.pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(parent));
        info.child.uid = from_kuid_munged(parent->cred->user_ns, tsk->real_cred->uid);
        // Run times are kept in nanoseconds but reported in ticks, rounded down. With HZ at 100 a
        // tick is 10000000 ns, so 25 ms is reported as 2.
        constexpr u64 ns_per_tick = 1000000000ull / HZ;
        info.child.utime = (s32)((tsk->utime + tsk->signal->utime) / ns_per_tick);
        info.child.stime = (s32)((tsk->stime + tsk->signal->stime) / ns_per_tick);
        // The low seven bits hold a fatal signal, 0x80 marks a core dump and the exit status sits
        // above them. So 0x8b gives CLD_DUMPED with 11, 0x09 gives CLD_KILLED with 9, and 0x300
        // gives CLD_EXITED with 3.
        const int code = tsk->exit_code;
        if (code & 0x80) {
            info.si_code = CLD_DUMPED;
            info.child.status = code & 0x7f;
        } else if (code & 0x7f) {
            info.si_code = CLD_KILLED;
            info.child.status = code & 0x7f;
        } else {
            info.si_code = CLD_EXITED;
            info.child.status = code >> 8;
        }
        (void)group_signal_send_checked(sig, &info, parent, PIDTYPE_TGID);
    }
    parent_wait_wake(tsk, tsk->parent);
    return autoreap;
}

// Reparenting.

static task_struct *find_alive_thread(task_struct *p)
{
    task_struct *t;
    list_for_each_entry(t, &p->signal->thread_head, thread_node)
        if (!(t->flags & PF_EXITING))
            return t;
    return nullptr;
}

static task_struct *find_child_reaper(task_struct *father)
{
    pid_namespace *ns = task_active_pid_ns(father);
    task_struct *reaper = ns->child_reaper;
    if (reaper != father)
        return reaper;
    // When the namespace's reaper thread exits but its process lives on, another of its threads
    // takes over the role.
    if (task_struct *alive = find_alive_thread(father)) {
        ns->child_reaper = alive;
        return alive;
    }
    // The namespace's init is gone: the rest of the namespace follows it.
    pid_ns_kill_all(ns);
    return father;
}

static unsigned int pid_level_of(const task_struct *t) { return t->thread_pid ? t->thread_pid->level : 0; }

// Tries the nearest heir first: a live thread of the same process, then the closest subreaper
// among the ancestors, then the namespace's reaper.
static task_struct *find_new_reaper(task_struct *father, task_struct *child_reaper)
{
    if (task_struct *t = find_alive_thread(father))
        return t;
    if (father->signal->subreaper_bits & SUBREAPER_HAS) {
        unsigned int level = pid_level_of(father);
        // An orphan must stay in its pid namespace, so the climb ends at the first ancestor of
        // another level. At level 0 that test would not stop it, hence the check for init_task.
        for (task_struct *r = father->real_parent; pid_level_of(r) == level; r = r->real_parent) {
            if (r == &init_task)
                break;
            if (!(r->signal->subreaper_bits & SUBREAPER_IS))
                continue;
            if (task_struct *t = find_alive_thread(r))
                return t;
        }
    }
    return child_reaper;
}

static void reparent_leader(task_struct *father, task_struct *p, list_head *dead)
{
    if (p->exit_state == EXIT_DEAD)
        return;
    // The exit signal was agreed with the old parent; the new one is only ever sent SIGCHLD.
    p->exit_signal = SIGCHLD;
    // This zombie reported to a parent that is now going away, so the new parent has to be told
    // again or it might never collect it.
    if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
        if (parent_notify_exit(p, p->exit_signal)) {
            p->exit_state = EXIT_DEAD;
            // An untraced task does not use ptrace_entry, so the field can link it into the dead
            // list until exit_notify reaps it.
            list_add(&p->ptrace_entry, dead);
        }
    }
    orphaned_pgrp_kill(p, father);
}

static void forget_original_parent(task_struct *father, list_head *dead)
{
    // Tracees go first: a child traced by father itself has father as its parent, and would trip
    // the BUG_ON in the loop below if it were still traced.
    if (!list_empty(&father->ptraced))
        ptrace_exit_tracer(father, dead);
    // This comes before the test for children because father may be the namespace's reaper, a role
    // that must be passed on even when it has no child.
    task_struct *reaper = find_child_reaper(father);
    if (list_empty(&father->children))
        return;
    reaper = find_new_reaper(father, reaper);
    task_struct *p;
    list_for_each_entry(p, &father->children, sibling) {
        for_each_thread(p, [&](task_struct *t) {
            t->real_parent = reaper;
            // A child traced by some other task keeps that tracer as its parent, and only its
            // real_parent changes.
            if (t->parent == father) {
                BUG_ON(t->ptrace);
                t->parent = t->real_parent;
            }
            if (t->pdeath_signal)
                (void)group_signal_send_checked(t->pdeath_signal, signal_info_kernel(), t, PIDTYPE_TGID);
        });
        // If a sibling thread takes over, the children still belong to the same process, so there
        // is nothing to report.
        if (!same_thread_group(reaper, father))
            reparent_leader(father, p, dead);
    }
    // The loop leaves the sibling links alone, so the whole list can move in one step.
    list_splice_tail_init(&father->children, &reaper->children);
}

static void exit_notify(task_struct *tsk, bool group_dead)
{
    // Tasks that nobody will wait for gather here and are reaped after the guarded section,
    // because task_reap opens its own and also does work outside it.
    LIST_HEAD(dead);
    {
        irq_save_guard irq;
        forget_original_parent(tsk, &dead);
        if (group_dead)
            orphaned_pgrp_kill(tsk->group_leader, nullptr);
        // Set before the parent is notified, since a woken waiter looks for this state.
        tsk->exit_state = EXIT_ZOMBIE;
        bool autoreap;
        if (unlikely(tsk->ptrace)) {
            int sig = (tsk->group_leader == tsk && thread_group_empty(tsk) && !same_thread_group(tsk->real_parent, tsk->parent))
                          ? tsk->exit_signal
                          : SIGCHLD;
            autoreap = parent_notify_exit(tsk, sig);
        } else if (tsk->group_leader == tsk) {
            // A leader whose threads still run stays a silent zombie; task_reap reports it once
            // the last of them is gone.
            autoreap = thread_group_empty(tsk) && parent_notify_exit(tsk, tsk->exit_signal);
        } else {
            // No parent waits for an ordinary thread, so it releases itself.
            autoreap = true;
        }
        if (autoreap) {
            tsk->exit_state = EXIT_DEAD;
            list_add(&tsk->ptrace_entry, &dead);
        }
        // notify_count serves an exec in two ways: below zero the exec waits for this very step,
        // above zero it counts the threads that exit_signal_group_part has yet to release.
        if (tsk->signal->notify_count < 0 && tsk->signal->group_exec_task)
            wake_up_process(tsk->signal->group_exec_task);
    }
    task_struct *p, *n;
    // The safe form is needed because task_reap may drop the last reference to p.
    list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
        list_del_init(&p->ptrace_entry);
        task_reap(p);
    }
}

// Release.

static void exit_signal_group_part(task_struct *tsk, tty_struct **tty)
{
    signal_group *sig = tsk->signal;
    const bool leader = tsk->group_leader == tsk;
    thread_cpu_timers_detach(tsk);
    if (leader)
        group_cpu_timers_detach(sig);
    if (!leader) {
        if (sig->notify_count > 0 && !--sig->notify_count && sig->group_exec_task)
            wake_up_process(sig->group_exec_task);
        // Signal delivery must not start from a task that is about to leave the list. next_thread
        // still works here because tsk is unlinked only further down.
        if (sig->curr_target == tsk)
            sig->curr_target = next_thread(tsk);
    } else {
        *tty = sig->tty;
        // The group's tty reference passes to task_reap, which drops it after interrupts are back
        // on.
        sig->tty = nullptr;
    }
    u64 runtime = tsk->utime + tsk->stime;
    add_device_randomness(&runtime, sizeof(runtime));
    // The count goes up once before and once after the sums change, so a reader can tell that it
    // overlapped with an update.
    sig->stats_seq++;
    sig->utime += tsk->utime;
    sig->stime += tsk->stime;
    sig->gtime += tsk->gtime;
    sig->min_flt += tsk->min_flt;
    sig->maj_flt += tsk->maj_flt;
    sig->nvcsw += tsk->nvcsw;
    sig->nivcsw += tsk->nivcsw;
    sig->sum_sched_runtime += runtime;
    sig->stats_seq++;
    sig->nr_threads--;
    nr_threads--;
    // Every thread has a pid link of its own, while the process, group and session links are
    // attached through the leader alone.
    pid_detach(tsk, PIDTYPE_PID);
    if (leader) {
        pid_detach(tsk, PIDTYPE_TGID);
        pid_detach(tsk, PIDTYPE_PGID);
        pid_detach(tsk, PIDTYPE_SID);
        list_del_init(&tsk->tasks);
        list_del_init(&tsk->sibling);
        process_counts--;
    }
    // Once the last other thread is unlinked here, thread_group_empty holds for the leader, which
    // is what task_reap tests next.
    list_del_init(&tsk->thread_group);
    list_del_init(&tsk->thread_node);
    tsk->pending.signal = 0;
    INIT_LIST_HEAD(&tsk->pending.list);
    signal_handlers *sh = tsk->sighand;
    tsk->sighand = nullptr;
    sighand_put(sh);
    task_flag_clear(tsk, TIF_SIGPENDING_MASK);
    if (leader) {
        sig->shared_pending.signal = 0;
        INIT_LIST_HEAD(&sig->shared_pending.list);
    }
}

// Releases a task that is already EXIT_DEAD. If that was the last thread beside a zombie leader
// whose parent will not wait, the loop goes round once more for the leader.
void task_reap(task_struct *p)
{
    for (;;) {
        atomic_dec(&p->real_cred->user->processes);
        cgroup_task_release(p);
        tty_struct *tty = nullptr;
        pid_object *thread_pid;
        task_struct *leader;
        bool zap_leader = false;
        {
            irq_save_guard irq;
            BUG_ON(!list_empty(&p->ptraced));
            if (p->ptrace)
                ptrace_unlink_task(p);
            BUG_ON(!list_empty(&p->ptrace_entry));
            // exit_signal_group_part detaches the pid from the task, so a reference is taken first
            // to keep it for the /proc flush.
            thread_pid = get_pid(p->thread_pid);
            exit_signal_group_part(p, &tty);
            leader = p->group_leader;
            // This is the report that exit_notify held back. If a leader exits while two threads
            // run, its parent hears of it when the second of them is released.
            if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
                zap_leader = parent_notify_exit(leader, leader->exit_signal);
                if (zap_leader)
                    leader->exit_state = EXIT_DEAD;
            }
        }
        if (tty)
            tty_kref_put(tty);
        proc_pid_flush_dentries(thread_pid);
        put_pid(thread_pid);
        // p may be freed after this, so the loop goes on with leader, which was read earlier.
        task_rcu_user_put(p);
        if (!zap_leader)
            return;
        p = leader;
    }
}

// The address space at exit.

void mm_owner_reassign(mm_struct *mm)
{
    task_struct *curr = get_current();
    if (mm->owner != curr)
        return;
    // The caller still holds its own use of mm, so a count of 1 means there is nobody to hand it
    // to.
    if (atomic_read(&mm->mm_users) <= 1) {
        mm->owner = nullptr;
        return;
    }
    irq_save_guard irq;
    task_struct *c;
    // Likely users are tried first, children and then siblings, before the walk over every user
    // process.
    list_for_each_entry(c, &curr->children, sibling)
        if (c->mm == mm)
            goto assign;
    list_for_each_entry(c, &curr->real_parent->children, sibling)
        if (c->mm == mm)
            goto assign;
    {
        task_struct *g;
        list_for_each_entry(g, &init_task.tasks, tasks) {
            if (g->flags & PF_KTHREAD)
                continue;
            // All threads are checked, not just the leader, which may have given up its mm while
            // others still run in it.
            list_for_each_entry(c, &g->signal->thread_head, thread_node)
                if (c->mm == mm)
                    goto assign;
        }
    }
    mm->owner = nullptr;
    return;
assign:
    // exit_mm clears the task's mm before calling, so the search cannot find the exiting task
    // itself.
    BUG_ON(c == curr);
    mm->owner = c;
}

static void exit_mm(task_struct *tsk)
{
    mm_struct *mm = tsk->mm;
    task_mm_release_exit(tsk, mm);
    if (!mm)
        return;
    // A dump of this address space waits for every thread to get here.
    coredump_exit_wait(mm);
    down_read(&mm->mmap_lock);
    // The CPU goes on using this mm as active_mm after tsk->mm is cleared, so the structure needs
    // a reference that outlives the mmput below.
    mmgrab(mm);
    BUG_ON(mm != tsk->active_mm);
    {
        irq_save_guard irq;
        tsk->mm = nullptr;
    }
    up_read(&mm->mmap_lock);
    // This has to come after tsk->mm is cleared, so that the search passes over this task, and
    // before mmput, while mm is still held.
    mm_owner_reassign(mm);
    mmput(mm);
    // A victim's memory is gone: it needs the reserves no more.
    oom_victim_exited();
}

void do_exit(long code)
{
    task_struct *tsk = get_current();
    if (in_interrupt())
        panic("Aiee, killing interrupt handler!");
    if (!tsk->pid)
        panic("Attempted to kill the idle task!");
    // The teardown below takes locks that can sleep, which needs a preempt count of zero, so a
    // leftover count is logged and dropped.
    if (preempt_count()) {
        printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid, preempt_count());
        __preempt_count = 0;
    }
    // The tracer is stopped for first, while the memory and files of the task are still there to
    // be looked at.
    if (tsk->ptrace & PT_TRACE_EXIT) {
        tsk->ptrace_message = (unsigned long)code;
        ptrace_trap_notify(0x605);
    }
    // PF_EXITING already set means do_exit itself faulted. A second pass could release things
    // twice, so the task keeps what it has and sleeps for good.
    if (tsk->flags & PF_EXITING) {
        printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
        futex_exit_state_dead_recursive(tsk);
        set_current_state(TASK_UNINTERRUPTIBLE);
        for (;;)
            schedule();
    }
    exit_signals_mark(tsk);
    signal_group *sig = tsk->signal;
    // live falls as threads enter their exit, whereas nr_threads falls only on release. Exactly
    // one thread brings live to zero, and that thread does the work owed once per process.
    const bool group_dead = atomic_dec_and_test(&sig->live);
    if (group_dead) {
        if (tsk->tgid == 1)
            panic("Attempted to kill init! exitcode=0x%08x\n",
                  (unsigned)(sig->group_exit_code ? sig->group_exit_code : (int)code));
        (void)hrtimer_cancel(&sig->real_timer);
        posix_timers_delete_all(tsk);
        // The peak has to be saved now, because exit_mm gives up the address space it is read
        // from.
        if (tsk->mm && mm_hiwater_rss(tsk->mm) > sig->maxrss)
            sig->maxrss = mm_hiwater_rss(tsk->mm);
    }
    tsk->exit_code = (int)code;
    if (tsk->io_uring)
        io_uring_cancel_on_exit(false);
    exit_mm(tsk);
    cgroup_task_exit(tsk);
    sem_undo_on_exit(tsk);
    shm_detach_on_exit(tsk);
    if (tsk->files)
        files_struct_exit(tsk);
    if (tsk->splice_pipe) {
        pipe_info_free(tsk->splice_pipe);
        tsk->splice_pipe = nullptr;
    }
    fs_struct_exit(tsk);
    if (group_dead)
        tty_session_disassociate(1);
    nsproxy_exit_task(tsk);
    task_callbacks_run();
    io_context_exit_task(tsk);
    // From here on a waiter may already have reaped this task, and its children belong to someone
    // else.
    exit_notify(tsk, group_dead);
    if (tsk->pi_state_cache) {
        kfree(tsk->pi_state_cache);
        tsk->pi_state_cache = nullptr;
    }
    task_final_schedule();
}

void complete_and_exit(completion_event *comp, long code)
{
    // The waiter may go on before this task has finished exiting; comp is not touched again after
    // this.
    if (comp)
        complete(comp);
    do_exit(code);
}

void thread_group_exit(int exit_code)
{
    BUG_ON(exit_code & 0x80);
    task_struct *curr = get_current();
    signal_group *sig = curr->signal;
    // The first code wins. If one thread asks for 0x100 and a second then asks for 0x200, both
    // leave with 0x100.
    if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exec_task) {
        exit_code = sig->group_exit_code;
    } else if (sig->nr_threads > 1) {
        irq_save_guard irq;
        // Tested again with interrupts off, as another thread may have begun a group exit since
        // the first look.
        if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exec_task) {
            exit_code = sig->group_exit_code;
        } else {
            sig->group_exit_code = exit_code;
            // The flag makes waiters read group_exit_code in place of the leader's own exit_code.
            // A single-threaded process skips all this and reports the code given to do_exit.
            sig->flags = SIGNAL_GROUP_EXIT;
            (void)kill_other_threads(curr);
        }
    }
    do_exit(exit_code);
}

long exit_syscall(int code) { do_exit(exit_code_of_status(code)); }
long exit_group_syscall(int code) { thread_group_exit(exit_code_of_status(code)); }

// After an oops: counted against the limit, then the task ends (an
// interrupt handler or the idle task cannot, and panics in do_exit).
void die_after_oops(int sig)
{
    unsigned int count = __atomic_add_fetch(&oops_count, 1, __ATOMIC_RELAXED);
    // With the limit at 10000, the 10000th oops panics; a limit of 0 turns the check off.
    if (oops_limit && count >= oops_limit)
        panic("Oopsed too often (kernel.oops_limit is %d)", oops_limit);
    do_exit(sig);
}

static ssize_t oops_count_show(kobject *, kobject_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", static_cast<int>(READ_ONCE(oops_count)));
}

static kobject_attribute oops_count_attr = {{"oops_count", 0444}, oops_count_show, nullptr};

static int __init oops_count_init() { return sysfs_add_file_to_group(kernel_kobj, &oops_count_attr.attr, nullptr); }
late_startup_call(oops_count_init);

// Waiting.

namespace {

// Stays all zero when no child was found, which waitid_syscall recognises by a pid of 0.
struct wait_result {
    int pid;
    int uid;
    int status;
    int cause;
};

// Holds one wait call's question and its answer. The queue entry is embedded so that the wake
// callback can get from it back to the request.
struct wait_request {
    int type;
    unsigned int options;
    pid_object *pid;
    wait_result *info;
    int status;
    user_rusage *rusage;
    wait_entry child_wait;
    // Set to -ECHILD before each scan and cleared when a child turns up that may still report
    // later. After a scan, 0 therefore means waiting makes sense.
    int notask_error;
};

void rusage_fill(user_rusage *ru, const task_struct *p)
{
    // Clears the fields not set below, so no old stack bytes reach user space.
    memset(ru, 0, sizeof(*ru));
    const signal_group *sig = p->signal;
    // Covers p and the threads already released into the group's totals; other threads still alive
    // are not included. A total of 2500000000 ns becomes 2 s and 500000 us.
    u64 ut = p->utime + sig->utime, st = p->stime + sig->stime;
    ru->utime_sec = (s32)(ut / 1000000000ull);
    ru->utime_usec = (s32)(ut % 1000000000ull / 1000);
    ru->stime_sec = (s32)(st / 1000000000ull);
    ru->stime_usec = (s32)(st % 1000000000ull / 1000);
    ru->minflt = (s32)(p->min_flt + sig->min_flt);
    ru->majflt = (s32)(p->maj_flt + sig->maj_flt);
    ru->nvcsw = (s32)(p->nvcsw + sig->nvcsw);
    ru->nivcsw = (s32)(p->nivcsw + sig->nivcsw);
    // Converts pages to KiB: with 4096-byte pages, 300 pages give 1200.
    ru->maxrss = (s32)(sig->maxrss * (PAGE_SIZE / 1024));
}

bool eligible_pid(const wait_request *wo, task_struct *p)
{
    if (wo->type == wait_type_any)
        return true;
    // A thread's own pid hangs on the task, while the other kinds are shared through the signal
    // group.
    pid_object *pp = wo->type == PIDTYPE_PID ? p->thread_pid : p->signal->pids[wo->type];
    return pp == wo->pid;
}

int eligible_child(const wait_request *wo, bool ptrace, task_struct *p)
{
    if (!eligible_pid(wo, p))
        return 0;
    if (ptrace || (wo->options & wait_all))
        return 1;
    // Without wait_clone only children that exit with SIGCHLD match, and with it only the others.
    // A child with exit signal 0 gives true ^ false, so a plain wait skips it.
    if ((p->exit_signal != SIGCHLD) ^ !!(wo->options & wait_clone))
        return 0;
    return 1;
}

int task_uid_seen(const task_struct *p) { return (int)from_kuid_munged(current_user_ns(), p->real_cred->uid); }

int wait_task_zombie(wait_request *wo, task_struct *p)
{
    // Both ids are read up front because p may be gone once task_reap has run.
    const int pid = task_pid_vnr(p);
    const int uid = task_uid_seen(p);
    if (!(wo->options & wait_exited))
        return 0;
    // Only looks: the zombie stays as it is for a later wait.
    if (wo->options & wait_nowait) {
        int status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
        get_task_struct(p);
        if (wo->rusage)
            rusage_fill(wo->rusage, p);
        put_task_struct(p);
        if (wo->info)
            *wo->info = {pid, uid, wait_cause_of(status).status, wait_cause_of(status).cause};
        wo->status = status;
        return pid;
    }
    // A leader traced from outside its real parent's process is owed two reports. EXIT_TRACE holds
    // it between them, so the tracer's wait does not take it away from the real parent.
    const bool traced_leader = p->ptrace && p->group_leader == p && !same_thread_group(p->real_parent, get_current());
    const unsigned int state = traced_leader ? EXIT_TRACE : EXIT_DEAD;
    unsigned int expected = EXIT_ZOMBIE;
    // Several threads may find the same zombie. The exchange lets one of them have it, and the
    // rest see 0 and go on scanning.
    if (!__atomic_compare_exchange_n(&p->exit_state, &expected, state, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
        return 0;
    // Charged to the waiter only when a whole process is collected for good, so a leader that goes
    // back to its real parent is not counted here.
    if (state == EXIT_DEAD && p->group_leader == p) {
        signal_group *psig = get_current()->signal, *sig = p->signal;
        irq_save_guard irq;
        psig->stats_seq++;
        // Three parts that do not overlap: the leader's own time, which is folded in only by
        // task_reap below, that of its released threads, and that of the children it had waited
        // for.
        psig->cutime += p->utime + sig->utime + sig->cutime;
        psig->cstime += p->stime + sig->stime + sig->cstime;
        psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
        psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
        psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
        psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
        psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
        // A peak is not summed; the largest one wins. A child at 300 pages with a descendant at
        // 500 raises a value of 400 to 500.
        unsigned long maxrss = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
        if (psig->cmaxrss < maxrss)
            psig->cmaxrss = maxrss;
        psig->stats_seq++;
    }
    // Must precede task_reap, which may free p.
    if (wo->rusage)
        rusage_fill(wo->rusage, p);
    const int status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
    wo->status = status;
    if (state == EXIT_TRACE) {
        bool reap;
        {
            irq_save_guard irq;
            // The trace link goes first, so the notice that follows treats the leader as an
            // ordinary child.
            ptrace_unlink_task(p);
            reap = parent_notify_exit(p, p->exit_signal);
            // The real parent either ignores its children, and the leader ends now, or finds a
            // plain zombie in its own wait.
            p->exit_state = reap ? EXIT_DEAD : EXIT_ZOMBIE;
        }
        if (reap)
            task_reap(p);
    } else {
        task_reap(p);
    }
    if (wo->info) {
        const wait_cause wc = wait_cause_of(status);
        *wo->info = {pid, uid, wc.status, wc.cause};
    }
    return pid;
}

int wait_task_stopped(wait_request *wo, bool ptrace, task_struct *p)
{
    // A tracer is told of stops without asking for them; a real parent must pass wait_stopped.
    if (!ptrace && !(wo->options & wait_stopped))
        return 0;
    int code;
    {
        irq_save_guard irq;
        int *codep;
        if (ptrace) {
            if (!(p->state & __TASK_TRACED) || (p->jobctl & JOBCTL_LISTENING))
                return 0;
            codep = &p->exit_code;
        } else {
            if (!(p->signal->flags & SIGNAL_STOP_STOPPED))
                return 0;
            codep = &p->signal->group_exit_code;
        }
        // The stop code doubles as an unread mark: zero means the stop was already reported, and
        // clearing it below makes each stop show up once.
        code = *codep;
        if (!code)
            return 0;
        if (!(wo->options & wait_nowait))
            *codep = 0;
    }
    const int pid = task_pid_vnr(p);
    if (wo->rusage)
        rusage_fill(wo->rusage, p);
    if (!(wo->options & wait_nowait))
        wo->status = stop_code_word(code);
    if (wo->info)
        *wo->info = {pid, task_uid_seen(p), code, ptrace ? cld_trapped : cld_stopped};
    return pid;
}

int wait_task_continued(wait_request *wo, task_struct *p)
{
    if (!(wo->options & wait_continued))
        return 0;
    {
        irq_save_guard irq;
        if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
            return 0;
        // Clearing the flag makes one continue visible to one wait only; with wait_nowait it stays
        // for the next.
        if (!(wo->options & wait_nowait))
            p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
    }
    const int pid = task_pid_vnr(p);
    if (wo->rusage)
        rusage_fill(wo->rusage, p);
    if (wo->info)
        *wo->info = {pid, task_uid_seen(p), SIGCONT, cld_continued};
    else
        wo->status = continue_code_word;
    return pid;
}

} // namespace

// Returns nonzero to end the scan with that result. On 0 the scan moves on, and notask_error
// records whether this child may still have something to report.
static int wait_consider_child(wait_request *wo, bool ptrace, task_struct *p)
{
    const unsigned int exit_state = READ_ONCE(p->exit_state);
    if (exit_state == EXIT_DEAD)
        return 0;
    if (!eligible_child(wo, ptrace, p))
        return 0;
    // A tracer is just handing this child over. It may turn back into a zombie, so the real parent
    // should keep waiting.
    if (exit_state == EXIT_TRACE) {
        if (!ptrace)
            wo->notask_error = 0;
        return 0;
    }
    if (!ptrace && p->ptrace) {
        // Seen as traced by a real parent whose group traces it.
        if (same_thread_group(p->parent, get_current()))
            ptrace = true;
    }
    if (exit_state == EXIT_ZOMBIE) {
        // A zombie leader with live threads cannot be collected yet, and one traced by another
        // process belongs to its tracer first.
        if (!(p->group_leader == p && !thread_group_empty(p)) && (ptrace || !p->ptrace))
            return wait_task_zombie(wo, p);
        // Such a child still has its exit to report. A tracer that asked only for stops can expect
        // nothing more from a zombie, so the error stays.
        if (!ptrace || (wo->options & (wait_continued | wait_exited)))
            wo->notask_error = 0;
    } else {
        wo->notask_error = 0;
    }
    if (int ret = wait_task_stopped(wo, ptrace, p))
        return ret;
    return wait_task_continued(wo, p);
}

static int child_wait_wake_callback(wait_entry *entry, unsigned int mode, int flags, void *key)
{
    wait_request *wo = container_of(entry, wait_request, child_wait);
    auto *p = static_cast<task_struct *>(key);
    // Returning 0 leaves the sleeper asleep, which saves a full scan for a child it did not ask
    // about.
    if (!eligible_pid(wo, p))
        return 0;
    if ((wo->options & wait_nothread) && static_cast<task_struct *>(entry->task) != p->parent)
        return 0;
    return default_wake_function(entry, mode, flags, key);
}

// Returns the pid of the child reported, 0 if wait_nohang found nothing ready, or a negative
// error.
static long wait_children(wait_request *wo)
{
    task_struct *curr = get_current();
    init_wait_entry(&wo->child_wait, 0);
    wo->child_wait.task = curr;
    wo->child_wait.callback = child_wait_wake_callback;
    // Queued, and marked as sleeping below, before the scan starts. A child that exits in mid-scan
    // then sets the task running again, and schedule() does not sleep through the event.
    add_wait_queue(&curr->signal->wait_chldexit, &wo->child_wait);
    long retval;
    for (;;) {
        wo->notask_error = -ECHILD;
        if (wo->type != wait_type_any && (!wo->pid || !pid_task(wo->pid, wo->type)))
            goto notask;
        set_current_state(TASK_INTERRUPTIBLE);
        {
            task_struct *t;
            list_for_each_entry(t, &curr->signal->thread_head, thread_node) {
                // With wait_nothread a thread sees its own children only; otherwise those of the
                // whole process count.
                if ((wo->options & wait_nothread) && t != curr)
                    continue;
                task_struct *p, *n;
                list_for_each_entry_safe(p, n, &t->children, sibling)
                    if ((retval = wait_consider_child(wo, false, p)))
                        goto end;
                // Tracees may be children of other processes, so they hang on a list of their own.
                list_for_each_entry_safe(p, n, &t->ptraced, ptrace_entry)
                    if ((retval = wait_consider_child(wo, true, p)))
                        goto end;
            }
        }
    notask:
        retval = wo->notask_error;
        // Having no suitable child is reported at once, even when a signal is pending.
        if (retval || (wo->options & wait_nohang))
            break;
        retval = -ERESTARTSYS;
        if (signal_pending(curr))
            break;
        schedule();
    }
end:
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&curr->signal->wait_chldexit, &wo->child_wait);
    return retval;
}

static long wait_for_child_exit(int upid, int *stat_addr, unsigned int options, user_rusage *ru)
{
    if (!wait4_options_valid(options))
        return -EINVAL;
    wait_target target;
    int err = wait4_target(upid, &target);
    if (err)
        return err;
    wait_request wo = {};
    wo.type = target.type;
    // Group 0 stands for the caller's own group, which is looked up once here and held by
    // reference for the whole wait.
    if (target.type == wait_type_pgrp && target.nr == 0)
        wo.pid = get_pid(task_pgrp(get_current()));
    else if (target.type != wait_type_any)
        wo.pid = find_get_pid(target.nr);
    wo.options = options | wait_exited;
    wo.rusage = ru;
    long ret = wait_children(&wo);
    put_pid(wo.pid);
    // The child is already collected at this point, so a bad address does not bring it back.
    if (ret > 0 && stat_addr && _copy_to_user(stat_addr, &wo.status, sizeof(int)))
        ret = -EFAULT;
    return ret;
}

long wait4_syscall(int upid, int *stat_addr, unsigned int options, void *uru)
{
    user_rusage ru;
    long ret = wait_for_child_exit(upid, stat_addr, options, uru ? &ru : nullptr);
    // ru is filled only when a child was reported, so it is not copied in the other cases.
    if (ret > 0 && uru && _copy_to_user(uru, &ru, sizeof(ru)))
        return -EFAULT;
    return ret;
}

long waitpid_syscall(int upid, int *stat_addr, unsigned int options)
{
    return wait4_syscall(upid, stat_addr, options, nullptr);
}

// The siginfo of the 32-bit interface for SIGCHLD, padded to 128 bytes.
struct user_siginfo_chld {
    s32 signo, err, code;
    s32 pid, uid, status, utime, stime;
    // The eight fields take 32 bytes, which leaves 96 of padding.
    u8 pad[128 - 32];
};
static_assert(sizeof(user_siginfo_chld) == 128);

static long waitid_kernel(int which, int id, wait_result *info, unsigned int options, user_rusage *ru)
{
    if (!waitid_options_valid(options))
        return -EINVAL;
    wait_target target;
    int err = waitid_target(which, id, &target);
    if (err)
        return err;
    wait_request wo = {};
    wo.type = target.type;
    bool nonblock_pidfd = false;
    if (which == p_pidfd) {
        unsigned int f_flags = 0;
        pid_object *pid = pidfd_to_pid((unsigned)id, &f_flags);
        if (IS_ERR(pid))
            return PTR_ERR(pid);
        wo.pid = pid;
        if (f_flags & open_nonblock) {
            // A nonblocking pidfd waits as if wait_nohang were given, but a child that is not
            // ready yields -EAGAIN below where plain wait_nohang yields 0. options is stored in
            // the request only after this.
            options |= wait_nohang;
            nonblock_pidfd = true;
        }
    } else if (target.type == wait_type_pgrp && target.nr == 0) {
        wo.pid = get_pid(task_pgrp(get_current()));
    } else if (target.type != wait_type_any) {
        wo.pid = find_get_pid(target.nr);
    }
    wo.options = options;
    wo.info = info;
    wo.rusage = ru;
    long ret = wait_children(&wo);
    if (!ret && nonblock_pidfd)
        ret = -EAGAIN;
    put_pid(wo.pid);
    return ret;
}

long waitid_syscall(int which, int upid, void *infop, unsigned int options, void *uru)
{
    user_rusage ru;
    wait_result info = {};
    long ret = waitid_kernel(which, upid, &info, options, uru ? &ru : nullptr);
    if (ret > 0) {
        if (uru && _copy_to_user(uru, &ru, sizeof(ru)))
            return -EFAULT;
        // waitid gives success as 0; the pid goes out through the siginfo.
        ret = 0;
    }
    if (ret < 0 || !infop)
        return ret;
    user_siginfo_chld si;
    // Clears the padding too, as the whole structure is copied out.
    memset(&si, 0, sizeof(si));
    // With no child ready the caller gets an all-zero record, and can tell by its pid of 0.
    if (info.pid) {
        si.signo = SIGCHLD;
        si.code = info.cause;
        si.pid = info.pid;
        si.uid = info.uid;
        si.status = info.status;
    }
    if (_copy_to_user(infop, &si, sizeof(si)))
        return -EFAULT;
    return 0;
}

long wait_for_pid_exit(pid_object *pid, int *status)
{
    wait_request wo = {};
    wo.type = PIDTYPE_PID;
    // The pid is borrowed: unlike the system calls above, this drops no reference, so the caller
    // must hold one until the return.
    wo.pid = pid;
    wo.options = wait_exited;
    long ret = wait_children(&wo);
    // An exit status of 0 leaves *status untouched, so the caller has to set it beforehand.
    if (ret >= 0 && wo.status)
        *status = wo.status;
    return ret;
}

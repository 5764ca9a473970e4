// Process tracing: the access rule (ids, CAP_SYS_PTRACE, the address
// space's dumpable mode and the capability subset rule), the links between
// tracer and tracee, and the tracee's side of the stop protocol. Links
// change with interrupts masked (the task-list lock on one processor); stop
// bookkeeping runs under the tracee's handler lock, which is the same.
#include <morvu/ptrace.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/mm_types.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/signal.h>
#include <morvu/list.h>
#include <morvu/pid.h>
#include <morvu/bug.h>
#include <morvu/task_work.h>
#include <morvu/pid_wait.h>

namespace {

bool ptrace_has_cap(user_namespace *ns, unsigned int mode)
{
    return (mode & PTRACE_MODE_NOAUDIT) ? ns_capable_noaudit(ns, CAP_SYS_PTRACE) : ns_capable(ns, CAP_SYS_PTRACE);
}

// The security layer's rule: the target holds no capability the caller
// lacks, within one user name space, unless the caller may trace anyway.
int cap_ptrace_access_check(task_struct *child, unsigned int mode)
{
    const credentials *cred = current_cred();
    const credentials *child_cred = child->cred;
    const cap_set &caller_caps = (mode & PTRACE_MODE_FSCREDS) ? cred->cap_effective : cred->cap_permitted;
    if (cred->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, caller_caps))
        return 0;
    if (ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
        return 0;
    return -EPERM;
}

} // namespace

int ptrace_access_check(task_struct *task, unsigned int mode)
{
    if (!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS)) {
        printk(KERN_WARNING "denying ptrace access check without PTRACE_MODE_*CREDS\n");
        return -EPERM;
    }
    if (task->signal == get_current()->signal)
        return 0;
    const credentials *cred = current_cred();
    const credentials *tcred = task->cred;
    kuid_t uid = (mode & PTRACE_MODE_FSCREDS) ? cred->fsuid : cred->uid;
    kgid_t gid = (mode & PTRACE_MODE_FSCREDS) ? cred->fsgid : cred->gid;
    bool ids = uid == tcred->euid && uid == tcred->suid && uid == tcred->uid && gid == tcred->egid &&
               gid == tcred->sgid && gid == tcred->gid;
    if (!ids && !ptrace_has_cap(tcred->user_ns, mode))
        return -EPERM;
    // An address space that is not dumpable by its user needs the
    // capability where it was made.
    mm_struct *mm = task->mm;
    if (mm && (mm->flags & 3) != 1 && !ptrace_has_cap(mm->user_ns, mode))
        return -EPERM;
    return cap_ptrace_access_check(task, mode);
}

bool ptrace_access_allowed(task_struct *task, unsigned int mode)
{
    // The allocation lock keeps task->mm and task->cred still; on one
    // processor masking interrupts does that.
    irq_save_guard irq;
    return !ptrace_access_check(task, mode);
}

// Exit's parent report and release (kernel/exit_task.cpp).
bool parent_notify_exit(task_struct *tsk, int sig);

static_assert(TASK_TRACED == (__TASK_TRACED | TASK_WAKEKILL));

namespace {

bool same_group(const task_struct *a, const task_struct *b) { return a->signal == b->signal; }

// Wakes a tracee for a job-control change; resume also ends a traced sleep.
void ptrace_signal_wake_up(task_struct *t, bool resume)
{
    task_flag_set(t, TIF_SIGPENDING_MASK);
    wake_up_state(t, TASK_INTERRUPTIBLE | (resume ? __TASK_TRACED : 0u));
}

bool ignoring_children(const task_struct *t)
{
    const k_sigaction &ka = t->sighand->action[SIGCHLD - 1];
    return ka.handler == SIG_IGN || (ka.flags & SA_NOCLDWAIT);
}

} // namespace

void ptrace_link_tracer(task_struct *tracee, task_struct *tracer, const credentials *cred)
{
    BUG_ON(!list_empty(&tracee->ptrace_entry));
    list_add(&tracee->ptrace_entry, &tracer->ptraced);
    tracee->parent = tracer;
    tracee->ptracer_cred = get_cred(cred);
}

void ptrace_unlink_task(task_struct *child)
{
    BUG_ON(!child->ptrace);
    task_flag_clear(child, TIF_SYSCALL_TRACE_MASK | TIF_SYSCALL_EMU_MASK);
    child->parent = child->real_parent;
    list_del_init(&child->ptrace_entry);
    if (const credentials *c = child->ptracer_cred) {
        child->ptracer_cred = nullptr;
        put_cred(c);
    }
    irq_save_guard irq;
    child->ptrace = 0;
    jobctl_pending_clear(child, JOBCTL_TRAP_MASK);
    jobctl_trapping_clear(child);
    // A stopped group keeps this thread stopped once it is untraced.
    if (!(child->flags & PF_EXITING) && child->signal &&
        ((child->signal->flags & SIGNAL_STOP_STOPPED) || child->signal->group_stop_count)) {
        child->jobctl |= JOBCTL_STOP_PENDING;
        if (!(child->jobctl & JOBCTL_STOP_SIGMASK))
            child->jobctl |= SIGSTOP;
    }
    if ((child->jobctl & JOBCTL_STOP_PENDING) || (child->state & __TASK_TRACED))
        ptrace_signal_wake_up(child, true);
}

bool ptrace_detach_one(task_struct *tracer, task_struct *p)
{
    if (p->exit_state != EXIT_ZOMBIE)
        return false;
    bool dead = p->group_leader != p;
    if (!dead && list_empty(&p->thread_group)) {
        if (!same_group(p->real_parent, tracer)) {
            dead = parent_notify_exit(p, p->exit_signal);
        } else if (ignoring_children(tracer)) {
            parent_wait_wake(p, tracer);
            dead = true;
        }
    }
    if (dead)
        p->exit_state = EXIT_DEAD;
    return dead;
}

void ptrace_exit_tracer(task_struct *tracer, list_head *dead)
{
    task_struct *p, *n;
    list_for_each_entry_safe(p, n, &tracer->ptraced, ptrace_entry) {
        if (p->ptrace & PT_EXITKILL)
            (void)send_sig_info(SIGKILL, SEND_SIG_PRIV(), p);
        ptrace_unlink_task(p);
        if (ptrace_detach_one(tracer, p))
            list_add(&p->ptrace_entry, dead);
    }
}

int ptrace_stop_current(int exit_code, int why, bool clear_code, kernel_siginfo *info)
{
    task_struct *curr = get_current();
    // A dying task does not wait for its tracer.
    if (!curr->ptrace || fatal_signal_pending(curr))
        return exit_code;
    curr->state = TASK_TRACED;
    curr->last_siginfo = info;
    curr->exit_code = exit_code;
    bool gstop_done = false;
    if (why == CLD_STOPPED && (curr->jobctl & JOBCTL_STOP_PENDING))
        gstop_done = task_participate_group_stop(curr);
    jobctl_pending_clear(curr, JOBCTL_TRAP_STOP);
    if (info && (info->si_code >> 8) == PTRACE_EVENT_STOP)
        jobctl_pending_clear(curr, JOBCTL_TRAP_NOTIFY);
    jobctl_trapping_clear(curr);

    arch_local_irq_enable();
    if (curr->ptrace) {
        parent_notify_stop(curr, true, why);
        if (gstop_done && !same_group(curr->parent, curr->real_parent))
            parent_notify_stop(curr, false, why);
        schedule();
    } else {
        // The tracer left before we could report.
        if (gstop_done)
            parent_notify_stop(curr, false, why);
        __set_current_state(TASK_RUNNING);
        if (clear_code)
            curr->exit_code = 0;
    }
    arch_local_irq_disable();
    curr->last_siginfo = nullptr;
    curr->jobctl &= ~JOBCTL_LISTENING;
    recalc_sigpending();
    return curr->exit_code;
}

int ptrace_notify_code(int signr, int exit_code, int why)
{
    task_struct *curr = get_current();
    kernel_siginfo info = {};
    info.si_signo = signr;
    info.si_code = exit_code;
    info.kill.pid = task_pid_vnr(curr);
    info.kill.uid = from_kuid_munged(current_user_ns(), current_uid());
    return ptrace_stop_current(exit_code, why, true, &info);
}

void ptrace_trap_notify(int exit_code)
{
    BUG_ON((exit_code & ~0xff80) != SIGTRAP);
    if (get_current()->task_works)
        task_callbacks_run();
    irq_save_guard irq;
    (void)ptrace_notify_code(SIGTRAP, exit_code, CLD_TRAPPED);
}

void ptrace_trap_wake(task_struct *t)
{
    BUG_ON(!(t->ptrace & PT_SEIZED));
    t->jobctl |= JOBCTL_TRAP_NOTIFY;
    ptrace_signal_wake_up(t, t->jobctl & JOBCTL_LISTENING);
}

void ptrace_jobctl_trap()
{
    task_struct *curr = get_current();
    signal_group *signal = curr->signal;
    int exit_code = (int)(curr->jobctl & JOBCTL_STOP_SIGMASK);
    if (curr->ptrace & PT_SEIZED) {
        if (!signal->group_stop_count && !(signal->flags & SIGNAL_STOP_STOPPED))
            exit_code = SIGTRAP;
        (void)ptrace_notify_code(SIGTRAP, exit_code | (PTRACE_EVENT_STOP << 8), CLD_STOPPED);
    } else {
        (void)ptrace_stop_current(exit_code, CLD_STOPPED, false, nullptr);
    }
}

int ptrace_signal_stop(int signr, kernel_siginfo *info)
{
    task_struct *curr = get_current();
    curr->jobctl |= JOBCTL_STOP_DEQUEUED;
    signr = ptrace_stop_current(signr, CLD_TRAPPED, false, info);
    curr->exit_code = 0;
    if (!signr)
        return 0;
    // A changed signal reads as the tracer's own.
    if (signr != info->si_signo) {
        task_struct *tracer = curr->parent;
        *info = {};
        info->si_signo = signr;
        info->si_code = SI_USER;
        info->kill.pid = __task_pid_nr_ns(tracer, PIDTYPE_TGID, task_active_pid_ns(curr));
        info->kill.uid = from_kuid_munged(curr->cred->user_ns, tracer->cred->uid);
    }
    if (curr->blocked & sigbit(signr)) {
        (void)signal_send_common(signr, info, curr, PIDTYPE_PID);
        return 0;
    }
    return signr;
}

void ptrace_report_syscall_stop(unsigned long message)
{
    task_struct *curr = get_current();
    unsigned int ptrace = curr->ptrace;
    if (!(ptrace & PT_PTRACED))
        return;
    curr->ptrace_message = message;
    ptrace_trap_notify(SIGTRAP | ((ptrace & PT_TRACESYSGOOD) ? 0x80 : 0));
    // A signal the tracer chose is sent as though it came now.
    if (int code = curr->exit_code) {
        (void)send_sig(code, curr, 1);
        curr->exit_code = 0;
    }
    curr->ptrace_message = 0;
}

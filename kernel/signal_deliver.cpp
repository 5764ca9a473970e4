// Signal delivery: taking the next signal on the way back to user mode,
// group stops and their reports, default actions, and the mask, action,
// alternate-stack, wait and restart calls. State changes happen under the
// handler lock (interrupt masking).
#include <morvu/signal.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/irqflags.h>
#include <morvu/cred.h>
#include <morvu/pid.h>
#include <morvu/wait.h>
#include <morvu/printk.h>
#include <morvu/uaccess.h>
#include <morvu/hrtimer.h>
#include <morvu/time.h>
#include <morvu/ktime.h>
#include <morvu/init.h>
#include <morvu/kstrtox.h>
#include <morvu/errno.h>
#include <morvu/pid_wait.h>
#include <morvu/pid_wait.h>
#include <morvu/coredump.h>
#include <morvu/task_work.h>
#include <morvu/ptrace.h>
#include <morvu/cgroup.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <asm/syscall.h>
#include <morvu/compiler.h>
#include <uapi/errno.h>


namespace {

// Signals count from 1 and the table from 0, so signal 9 uses slot 8. Signal 0 has no slot;
// callers check the number first or pass one taken from a queue.
k_sigaction *sig_action(task_struct *t, int sig) { return &t->sighand->action[sig - 1]; }
constexpr sigset64 KILL_STOP = sigbit(SIGKILL) | sigbit(SIGSTOP);

// Walks the thread ring one step. The ring's head sits in the signal group and not in a task, so
// it is skipped before container_of; a lone thread gets itself back, which ends the loop in
// group_stop_enter.
task_struct *next_thread(task_struct *t)
{
    list_head *n = t->thread_node.next;
    if (n == &t->signal->thread_head)
        n = n->next;
    return container_of(n, task_struct, thread_node);
}

// SIG_DFL counts as ignored just for signals whose default action is to do nothing.
// sigaction_change uses this to decide whether queued entries must go.
bool sig_handler_ignored(unsigned long handler, int sig)
{
    return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

// The first entry of sig leaves the queue with its information; the bit
// goes only when no second entry remains.
__always_inline void collect_signal(int sig, sigpending *list, kernel_siginfo *info, bool *resched_timer)
{
    sigqueue *first = nullptr;
    bool again = false;
    for (list_head *pos = list->list.next; pos != &list->list; pos = pos->next) {
        sigqueue *q = container_of(pos, sigqueue, list);
        if (q->info.si_signo != sig)
            continue;
        // The walk goes on past the first match only to learn whether a second one exists. With
        // two entries of signal 34 queued, the first is taken and the bit stays set for the other.
        if (first) {
            again = true;
            break;
        }
        first = q;
    }
    if (!again)
        sigset_del_sig(&list->signal, sig);
    // A signal can be pending as a bare bit with no queue entry. Its record is then made up here,
    // so callers find si_signo filled in either way.
    if (!first) {
        *info = {};
        info->si_signo = sig;
        info->si_code = SI_USER;
        return;
    }
    list_del_init(&first->list);
    *info = first->info;
    // A preallocated timer entry asks for its timer to be started again. That is just noted here
    // and done in dequeue_signal_tail, once the queue is consistent.
    if ((first->flags & SIGQUEUE_PREALLOC) && info->si_code == SI_TIMER && info->timer.sys_private)
        *resched_timer = true;
    sigqueue_free(first);
}

// The mask names the signals to leave alone, as a blocked set does. Returns 0 with info untouched
// when nothing outside it is pending.
__always_inline int dequeue_from(sigpending *pending, sigset64 mask, kernel_siginfo *info, bool *resched_timer)
{
    int sig = signal_pick_next_pending(pending->signal, mask);
    if (sig)
        collect_signal(sig, pending, info, resched_timer);
    return sig;
}

} // namespace

// Interval-timer and POSIX-timer re-arm hooks come from the timer code.
void posix_timer_signal_rearm(kernel_siginfo *info);

// What follows a signal's removal from its queue, the flag worked out again.
static __always_inline void dequeue_signal_tail(task_struct *tsk, int sig, kernel_siginfo *info, bool resched_timer)
{
    // Marks that a stop signal was taken. group_stop_enter starts a new stop only while this mark
    // is still there, so a change made while the lock is dropped can cancel the stop.
    if (sig_kernel_stop(sig))
        tsk->jobctl |= JOBCTL_STOP_DEQUEUED;
    // The lock is given up around the re-arm, so queues and flags may change here. Callers must
    // not rely on anything they read from them before the dequeue.
    if (resched_timer) {
        arch_local_irq_enable();
        posix_timer_signal_rearm(info);
        arch_local_irq_disable();
    }
    // sys_private is the kernel's own note to the re-arm step above. It is cleared after that use
    // so that it does not reach user space with the rest of the record.
    if (info->si_code == SI_TIMER)
        info->timer.sys_private = 0;
}

// Takes from the thread's private queue first and turns to the group's shared queue only when that
// yields nothing. The caller holds the lock, and mask lists the signals not to take.
static __always_inline int dequeue_signal_body(task_struct *tsk, sigset64 mask, kernel_siginfo *info)
{
    bool resched_timer = false;
    int sig = dequeue_from(&tsk->pending, mask, info, &resched_timer);
    if (!sig) {
        sig = dequeue_from(&tsk->signal->shared_pending, mask, info, &resched_timer);
        if (sig == SIGALRM) {
            // The real interval timer re-arms once its signal is taken.
            hr_timer *tmr = &tsk->signal->real_timer;
            // A timer already queued needs no start, and a zero interval means a one-shot timer.
            // Otherwise the expiry is moved forward by whole intervals past the present, so
            // periods that went by unserved do not fire one after another.
            if (!hrtimer_is_queued(tmr) && tsk->signal->it_real_incr) {
                hrtimer_forward(tmr, hrtimer_cb_get_time(tmr), (ktime_t)tsk->signal->it_real_incr);
                hrtimer_start_range_ns(tmr, hrtimer_get_expires(tmr), 0, HRM_ABS);
            }
        }
    }
    // Runs even when nothing was taken, so the task's pending flag again agrees with what is left
    // in the queues.
    recalc_sigpending();
    if (!sig)
        return 0;
    dequeue_signal_tail(tsk, sig, info, resched_timer);
    return sig;
}

int dequeue_signal(task_struct *tsk, sigset64 mask, kernel_siginfo *info) { return dequeue_signal_body(tsk, mask, info); }

namespace {

// A fault's signal goes before anything else pending.
int dequeue_synchronous_signal(kernel_siginfo *info)
{
    task_struct *curr = get_current();
    sigpending *pending = &curr->pending;
    // The cast to 32 bits loses nothing, because the synchronous signals all lie in the low word.
    u32 sync = (u32)(pending->signal & ~curr->blocked) & SYNCHRONOUS_MASK;
    if (!sync)
        return 0;
    sigqueue *found = nullptr;
    for (list_head *pos = pending->list.next; pos != &pending->list; pos = pos->next) {
        sigqueue *q = container_of(pos, sigqueue, list);
        // A positive si_code marks a signal raised by the kernel. A SIGSEGV sent by another
        // process has a code of zero or less, so it gets no precedence and waits for the ordinary
        // dequeue.
        if (sig_in_mask(q->info.si_signo, sync) && q->info.si_code > 0) {
            found = q;
            break;
        }
    }
    if (!found)
        return 0;
    int sig = found->info.si_signo;
    // Nothing before the found entry needs a second look for the same reason it was passed over;
    // the scan for another entry of this signal starts after it and decides whether the pending
    // bit may go.
    bool again = false;
    for (list_head *pos = found->list.next; pos != &pending->list; pos = pos->next)
        if (container_of(pos, sigqueue, list)->info.si_signo == sig) {
            again = true;
            break;
        }
    if (!again)
        pending->signal &= ~sigbit(sig);
    recalc_sigpending();
    *info = found->info;
    list_del_init(&found->list);
    sigqueue_free(found);
    return sig;
}

} // namespace

// SIGCHLD to the parent (or tracer) about a stop or continue; the lock
// is not held.
void parent_notify_stop(task_struct *tsk, bool for_ptracer, int why)
{
    task_struct *parent;
    // A tracer is told about the very thread it traces. The real parent is told about the process,
    // so the report then names the group leader.
    if (for_ptracer) {
        parent = tsk->parent;
    } else {
        tsk = tsk->group_leader;
        parent = tsk->real_parent;
    }
    if (!parent)
        return;
    kernel_siginfo info = {};
    info.si_signo = SIGCHLD;
    info.si_code = why;
    // The pid is the one seen in the parent's own name space, and the uid on the next line is
    // likewise mapped to the parent's user name space.
    info.child.pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(parent));
    info.child.uid = from_kuid_munged(parent->cred->user_ns, tsk->real_cred->uid);
    // Nanoseconds become clock ticks, rounded down. With HZ at 100 a tick is 10,000,000 ns, so
    // 25,000,000 ns of user time is reported as 2.
    info.child.utime = (s32)(tsk->utime / (1000000000ull / HZ));
    info.child.stime = (s32)(tsk->stime / (1000000000ull / HZ));
    switch (why) {
    case CLD_CONTINUED:
        info.child.status = SIGCONT;
        break;
    case CLD_STOPPED:
        info.child.status = tsk->signal->group_exit_code & 0x7f;
        break;
    default:
        info.child.status = tsk->exit_code & 0x7f;
        break;
    }
    irq_save_guard irq;
    k_sigaction *act = sig_action(parent, SIGCHLD);
    // Ignoring SIGCHLD or setting SA_NOCLDSTOP suppresses the signal alone. The wake below still
    // happens, since a parent blocked in a wait call must see the state change regardless.
    if (act->handler != SIG_IGN && !(act->flags & SA_NOCLDSTOP))
        (void)send_sig_info(SIGCHLD, &info, parent);
    parent_wait_wake(tsk, parent);
}

// Counts this thread into the group stop, with the lock held. True goes only to the thread that
// completes the stop, and that caller must send the report after releasing the lock. With three
// threads the count runs 3, 2, 1, 0 and the third gets true.
bool task_participate_group_stop(task_struct *task)
{
    signal_group *sig = task->signal;
    // Read before the pending bit is cleared, so the answer shows the mark as the stop left it.
    // Without the mark this thread was not counted and must not lower the count.
    bool consume = task->jobctl & JOBCTL_STOP_CONSUME;
    jobctl_pending_clear(task, JOBCTL_STOP_PENDING);
    if (!consume)
        return false;
    if (sig->group_stop_count > 0)
        sig->group_stop_count--;
    // A group already marked stopped yields false, so joining an existing stop does not report it
    // a second time.
    if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
        sig->flags = (sig->flags & ~SIGNAL_STOP_MASK) | SIGNAL_STOP_STOPPED;
        return true;
    }
    return false;
}

namespace {

// Called with the lock held (interrupts masked); returns with it released
// when it stopped (true).
bool group_stop_enter(int signr, unsigned long *flags)
{
    // With a stop already pending this thread simply joins it and signr is not used, which is why
    // the caller may pass 0. Otherwise a new stop is set up for the whole group first.
    task_struct *curr = get_current();
    signal_group *sig = curr->signal;
    if (!(curr->jobctl & JOBCTL_STOP_PENDING)) {
        // No new stop begins if the dequeue mark has gone, or if the group is exiting or in an
        // exec. The caller may have dropped the lock since it took the signal, so this is checked
        // here again.
        if (!(curr->jobctl & JOBCTL_STOP_DEQUEUED) || (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exec_task)
            return false;
        // While the group is already stopped, the signal that first stopped it stays as the one
        // reported to the parent.
        if (!(sig->flags & SIGNAL_STOP_STOPPED))
            sig->group_exit_code = signr;
        sig->group_stop_count = 0;
        unsigned long gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME | (unsigned long)(sig->group_exit_code & 0xffff);
        // The count rises only when the bits were really set on a thread. Each count is thus
        // matched by one JOBCTL_STOP_CONSUME mark, which task_participate_group_stop pays back.
        if (jobctl_pending_set(curr, gstop))
            sig->group_stop_count++;
        // Asks every other thread to stop as well, passing over those already asked or stopped.
        // The waking matters, because a sleeping thread would otherwise not come here to lower the
        // count.
        for (task_struct *t = next_thread(curr); t != curr; t = next_thread(t)) {
            if (!(t->jobctl & JOBCTL_STOP_PENDING) && !(t->state & __TASK_STOPPED) &&
                jobctl_pending_set(t, gstop)) {
                sig->group_stop_count++;
                if (t->ptrace & PT_SEIZED)
                    ptrace_trap_wake(t);
                else
                    signal_wake_task(t, false);
            }
        }
    }
    if (curr->ptrace) {
        // The tracer's trap-stop takes over.
        jobctl_pending_set(curr, JOBCTL_TRAP_STOP);
        // The lock is still held on this path. The caller carries on and finds the trap bit in its
        // own check.
        return false;
    }
    bool notify = false;
    if (curr->jobctl & JOBCTL_STOP_PENDING)
        notify = task_participate_group_stop(curr);
    // The state is set before the lock is released. A wake that arrives between here and
    // schedule() then makes the task runnable again instead of being lost.
    set_current_state(__TASK_STOPPED);
    arch_local_irq_restore(*flags);
    // Must follow the release, since parent_notify_stop takes the lock itself.
    if (notify)
        parent_notify_stop(curr, false, CLD_STOPPED);
    schedule();
    return true;
}

// Called with the lock held; returns with it released once woken. The
// pending flag is dropped so the park is a real sleep; a signal or a thaw
// wakes the task and it looks again.
void freezer_trap_park(unsigned long *flags)
{
    task_struct *curr = get_current();
    // Set before the release for the same reason as in group_stop_enter: a thaw arriving in
    // between must not be missed.
    set_current_state(TASK_INTERRUPTIBLE);
    task_flag_clear(curr, TIF_SIGPENDING_MASK);
    arch_local_irq_restore(*flags);
    cgroup_freezer_enter();
    schedule();
}

void print_fatal_signal(int signr)
{
    task_struct *curr = get_current();
    printk(KERN_INFO "potentially unexpected fatal signal %d.\n", signr);
    if (curr->thread.regs)
        ppc_show_regs(curr->thread.regs);
}

} // namespace

// Declared early because signal_frame_setup_finish needs it ahead of the mask functions.
static __always_inline void blocked_set(sigset64 newset);

// The handler's action copied into the delivery record; a one-shot action
// goes back to the default as it is taken.
static __always_inline void take_action(signal_delivery *ksig, k_sigaction *ka)
{
    // The copy must come before the reset: the record keeps the handler about to run while the
    // table goes back to SIG_DFL. The flags and mask in the table stay as they are.
    ksig->handler = ka->handler;
    ksig->sa_flags = ka->flags;
    ksig->sa_mask = ka->mask;
    ksig->restorer = ka->restorer;
    if (ka->flags & SA_RESETHAND)
        ka->handler = SIG_DFL;
}

// Everything signal_get_deliverable does; the entry below takes the
// common case itself. No stack guard: its one address-taken local is the
// saved mask word.
static noinline __unguarded bool deliverable_full(signal_delivery *ksig)
{
    // In the loop below, "continue" means the lock is still held, and "goto relock" means it has
    // been released and all state must be read afresh. A branch that mixes the two would run
    // unlocked or mask interrupts twice.
    task_struct *curr = get_current();
    signal_handlers *sighand = curr->sighand;
    signal_group *signal = curr->signal;

    if (curr->task_works)
        task_callbacks_run();
    if (task_flag_test(curr, TIF_NOTIFY_SIGNAL_MASK)) {
        // Cleared before the callbacks run, so work added during the run can raise the flag again
        // and is not forgotten.
        task_flag_clear(curr, TIF_NOTIFY_SIGNAL_MASK);
        if (curr->task_works)
            task_callbacks_run();
    }
    if (!task_flag_test(curr, TIF_SIGPENDING_MASK))
        return false;

    int signr = 0;
    unsigned long flags;
relock:
    flags = arch_local_irq_save();
    if (signal->flags & (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)) {
        int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
        // The marks are cleared under the lock before it is dropped, so a single thread makes the
        // report even when several arrive here together.
        signal->flags &= ~(SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED);
        arch_local_irq_restore(flags);
        parent_notify_stop(curr, false, why);
        task_struct *leader = curr->group_leader;
        // A tracer in another process than the real parent needs a report of its own. When both
        // are the same process, the first report is enough.
        if (leader->ptrace && leader->parent && leader->parent->signal != leader->real_parent->signal)
            parent_notify_stop(leader, true, why);
        goto relock;
    }

    for (;;) {
        // Once the group is exiting, or another thread is in an exec, this thread dies without
        // looking at its queues. The record is made up as a plain SIGKILL, because the fatal path
        // takes its exit signal from it.
        if ((signal->flags & SIGNAL_GROUP_EXIT) || signal->group_exec_task) {
            signr = SIGKILL;
            curr->pending.signal &= ~sigbit(SIGKILL);
            recalc_sigpending();
            ksig->info = {};
            ksig->info.si_signo = SIGKILL;
            goto fatal;
        }
        // False leaves the lock held, either because no stop took place or because a tracer's trap
        // stop replaced it; the next test picks up the latter.
        if ((curr->jobctl & JOBCTL_STOP_PENDING) && group_stop_enter(0, &flags))
            goto relock;
        if (curr->jobctl & JOBCTL_TRAP_MASK) {
            ptrace_jobctl_trap();
            arch_local_irq_restore(flags);
            goto relock;
        }
        if (curr->jobctl & JOBCTL_TRAP_FREEZE) {
            freezer_trap_park(&flags);
            goto relock;
        }
        // Woken from the park: leave, or park again while still frozen.
        if (curr->frozen) {
            arch_local_irq_restore(flags);
            cgroup_freezer_leave(false);
            goto relock;
        }

        // Fault signals go first so that the handler's frame shows the faulting instruction. If
        // another handler's frame were set up before it, the saved registers would no longer point
        // at the fault.
        signr = dequeue_synchronous_signal(&ksig->info);
        if (!signr)
            signr = dequeue_signal_body(curr, curr->blocked, &ksig->info);
        if (!signr)
            break;
        // The tracer may swap the signal for another or cancel it, and 0 means cancelled. SIGKILL
        // is not offered to it, so a traced task can still be killed.
        if (curr->ptrace && signr != SIGKILL) {
            signr = ptrace_signal_stop(signr, &ksig->info);
            if (!signr)
                continue;
        }

        {
            k_sigaction *ka = sig_action(curr, signr);
            if (ka->handler == SIG_IGN)
                continue;
            // SIG_KTHREAD is not an address to jump to, so it is handled below together with the
            // default action.
            if (ka->handler != SIG_DFL && ka->handler != SIG_KTHREAD) {
                take_action(ksig, ka);
                break;
            }
        }
        if (sig_kernel_ignore(signr))
            continue;
        // The init of a pid name space takes only what it asked for.
        if ((signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr))
            continue;
        if (sig_kernel_stop(signr)) {
            // SIGSTOP stops the process unconditionally. The other stop signals are dropped in an
            // orphaned process group, where no shell is left to continue it. That check runs with
            // the lock released, so group_stop_enter tests the group's state again afterwards.
            if (signr != SIGSTOP) {
                arch_local_irq_restore(flags);
                bool orphaned = current_pgrp_is_orphaned();
                flags = arch_local_irq_save();
                if (orphaned)
                    continue;
            }
            if (group_stop_enter(ksig->info.si_signo, &flags))
                goto relock;
            continue;
        }
    fatal:
        // A dying task is not counted as parked any longer.
        if (curr->frozen)
            cgroup_freezer_leave(true);
        arch_local_irq_restore(flags);
        curr->flags |= PF_SIGNALED;
        if (sig_kernel_coredump(signr)) {
            if (print_fatal_signals)
                print_fatal_signal(ksig->info.si_signo);
            do_coredump(&ksig->info);
        }
        // An I/O worker is not ended here; it returns false with ksig->sig unset and leaves the
        // exit to its own code.
        if (curr->flags & PF_IO_WORKER)
            return false;
        thread_group_exit(ksig->info.si_signo);
    }
    // Reached by leaving the loop with the lock held: signr is either a signal with a handler or 0
    // when the queues had nothing to deliver.
    arch_local_irq_restore(flags);
    (void)sighand;
    ksig->sig = signr;
    return signr > 0;
}

// The common case in a small frame: no callbacks, tracer, stop, exit or
// freeze to look at, and the next signal (not a fault's) has a handler.
// Anything else goes to the full pass before a signal is taken.
__unguarded bool signal_get_deliverable(signal_delivery *ksig)
{
    task_struct *curr = get_current();
    // These are read without the lock, which is enough here because the full pass looks at them
    // again itself.
    if (unlikely(curr->task_works || task_flag_test(curr, TIF_NOTIFY_SIGNAL_MASK) || curr->ptrace))
        return deliverable_full(ksig);
    if (!task_flag_test(curr, TIF_SIGPENDING_MASK))
        return false;
    unsigned long flags = arch_local_irq_save();
    const signal_group *signal = curr->signal;
    // Any of these needs the full pass. Nothing has been dequeued yet, so starting over there
    // loses no signal.
    if (unlikely((signal->flags & (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED | SIGNAL_GROUP_EXIT)) ||
                 signal->group_exec_task || (curr->jobctl & (JOBCTL_PENDING_MASK | JOBCTL_TRAP_FREEZE)) ||
                 curr->frozen))
        goto full;
    {
        // The pick the dequeue makes from the private set: a fault's
        // signal comes first, and those take the full pass.
        const sigset64 x = curr->pending.signal & ~curr->blocked;
        const u32 lo = (u32)x;
        // An empty private set also goes to the full pass, since the shared queue may still hold
        // something.
        if (!x || (lo & SYNCHRONOUS_MASK))
            goto full;
        // The lowest number wins. Signal 10 is bit 9 of the low word, giving 9 + 1; signal 34 is
        // bit 1 of the high word, giving 1 + 33. The test for x above matters because
        // __builtin_ctz is undefined for zero.
        const int signr = lo ? __builtin_ctz(lo) + 1 : __builtin_ctz((u32)(x >> 32)) + 33;
        k_sigaction *ka = sig_action(curr, signr);
        // Special values such as SIG_DFL and SIG_IGN sort at or below SIG_KTHREAD, so whatever
        // passes is a real handler address.
        if (ka->handler <= SIG_KTHREAD)
            goto full;
        bool resched_timer = false;
        collect_signal(signr, &curr->pending, &ksig->info, &resched_timer);
        recalc_sigpending();
        dequeue_signal_tail(curr, signr, &ksig->info, resched_timer);
        take_action(ksig, ka);
        arch_local_irq_restore(flags);
        ksig->sig = signr;
        return true;
    }
full:
    arch_local_irq_restore(flags);
    return deliverable_full(ksig);
}

// Runs after the attempt to build the handler's frame. On failure the task gets a forced SIGSEGV
// and its mask is left alone; otherwise the mask for the handler's run goes in.
void signal_frame_setup_finish(int failed, signal_delivery *ksig, int stepping)
{
    if (failed) {
        signal_force_segv(ksig->sig);
        return;
    }
    task_struct *curr = get_current();
    sigset64 blocked = curr->blocked | ksig->sa_mask;
    // Unless SA_NODEFER is set, the signal blocks itself while its handler runs. A handler for
    // signal 10 with 12 in its mask therefore runs with both 10 and 12 blocked.
    if (!(ksig->sa_flags & SA_NODEFER))
        sigset_add_sig(&blocked, ksig->sig);
    blocked_set(blocked & ~KILL_STOP);
    // sigsuspend and user_sigmask_install set this flag to have the old mask put back. Left set,
    // it would let that mask overwrite the one just installed for the handler.
    curr->local_flags &= ~TLF_RESTORE_SIGMASK;
    // An auto-disarming alternate stack is switched off while the handler runs, so a nested signal
    // cannot start again at its top and overwrite the frame in use.
    if (curr->sas_ss_flags & SS_AUTODISARM) {
        curr->sas_ss_sp = 0;
        curr->sas_ss_size = 0;
    }
    if (stepping)
        ptrace_trap_notify(SIGTRAP);
}

// Marks the task as exiting. A lone thread, or one in a dying group, has nobody to hand its
// signals to, so setting the flag is all it does.
void exit_signals_mark(task_struct *tsk)
{
    if (list_is_singular(&tsk->signal->thread_head) || (tsk->signal->flags & SIGNAL_GROUP_EXIT)) {
        tsk->flags |= PF_EXITING;
        return;
    }
    bool notify = false;
    {
        irq_save_guard irq;
        tsk->flags |= PF_EXITING;
        if (!task_flag_test(tsk, TIF_SIGPENDING_MASK))
            return;
        // Shared signals this thread could have taken are offered to the others, since a wake that
        // was meant for this thread would otherwise be wasted.
        shared_pending_retarget(tsk, ~tsk->blocked);
        // An exiting thread still counts itself into a pending stop; otherwise the count would
        // never reach zero and the parent would hear nothing.
        if ((tsk->jobctl & JOBCTL_STOP_PENDING) && task_participate_group_stop(tsk))
            notify = true;
    }
    if (notify)
        parent_notify_stop(tsk, false, CLD_STOPPED);
}

// Masks.
// The mask changed with the flag set or a signal unblocked: other threads
// may take what this one now blocks, and the flag is worked out again.
static noinline void blocked_set_recalc(task_struct *tsk, sigset64 newset)
{
    irq_save_guard irq;
    // The set passed on holds just the newly blocked signals, so it must be worked out before
    // tsk->blocked is replaced. Going from {2} to {2, 10} offers signal 10 to other threads.
    if (task_flag_test(tsk, TIF_SIGPENDING_MASK))
        shared_pending_retarget(tsk, newset & ~tsk->blocked);
    tsk->blocked = newset;
    recalc_sigpending();
}

static __always_inline void blocked_set(sigset64 newset)
{
    task_struct *tsk = get_current();
    if (tsk->blocked == newset)
        return;
    unsigned long flags = arch_local_irq_save();
    // Nothing pending and nothing unblocked: whatever makes a signal
    // pending sets the flag, and a wider mask makes none deliverable.
    if (!task_flag_test(tsk, TIF_SIGPENDING_MASK) && !(tsk->blocked & ~newset)) {
        tsk->blocked = newset;
        arch_local_irq_restore(flags);
        return;
    }
    arch_local_irq_restore(flags);
    blocked_set_recalc(tsk, newset);
}

// Stores the set as given, SIGKILL and SIGSTOP included. It suits putting back a mask saved
// earlier; new masks go through current_blocked_set.
void current_blocked_set_raw(sigset64 newset) { blocked_set(newset); }

void current_blocked_set(sigset64 newset) { blocked_set(newset & ~KILL_STOP); }

// The values of how are 0 to add, 1 to remove and 2 to replace. The set must not be null. The old
// mask is written before how is checked, so it is filled in even when -EINVAL comes back.
int sigprocmask(int how, sigset64 *set, sigset64 *oldset)
{
    task_struct *tsk = get_current();
    if (oldset)
        *oldset = tsk->blocked;
    sigset64 newset;
    switch (how) {
    case 0:
        newset = tsk->blocked | *set;
        break;
    case 1:
        newset = tsk->blocked & ~*set;
        break;
    case 2:
        newset = *set;
        break;
    default:
        return -EINVAL;
    }
    current_blocked_set(newset);
    return 0;
}

// User sets are two words, signals 1 to 32 first, on either byte order.
int sigset_from_user(sigset64 *set, const void *from)
{
    u32 w[2];
    if (_copy_from_user(w, from, sizeof(w)))
        return -EFAULT;
    *set = (sigset64)w[1] << 32 | w[0];
    return 0;
}

// The inverse of sigset_from_user. Splitting by value and not by memory layout keeps the word
// order fixed: signal 34 is bit 1 of the second word.
int sigset_to_user(void *to, sigset64 set)
{
    const u32 w[2] = {(u32)set, (u32)(set >> 32)};
    return _copy_to_user(to, w, sizeof(w)) ? -EFAULT : 0;
}

// Puts in a temporary mask for the length of one call. A null pointer succeeds and changes
// nothing, and the current mask is saved only after the size check and the copy have passed, so an
// error leaves the task as it was.
int user_sigmask_install(const sigset64 *umask, size_t sigsetsize)
{
    if (!umask)
        return 0;
    if (sigsetsize != sizeof(sigset64))
        return -EINVAL;
    sigset64 kmask;
    if (sigset_from_user(&kmask, umask))
        return -EFAULT;
    task_struct *curr = get_current();
    curr->saved_sigmask = curr->blocked;
    curr->local_flags |= TLF_RESTORE_SIGMASK;
    current_blocked_set(kmask);
    return 0;
}

// Changes the handler alone, for the current task; flags and mask stay. Switching to SIG_IGN also
// throws away entries in the shared queue and in this thread's own.
void kernel_sigaction(int sig, unsigned long handler)
{
    task_struct *curr = get_current();
    irq_save_guard irq;
    sig_action(curr, sig)->handler = handler;
    if (handler == SIG_IGN) {
        sigqueue_flush_mask(sigbit(sig), &curr->signal->shared_pending);
        sigqueue_flush_mask(sigbit(sig), &curr->pending);
        recalc_sigpending();
    }
}

// Pending signals are flushed after the table is changed, so one arriving in between already meets
// SIG_IGN.
void signals_ignore_all(task_struct *t)
{
    for (auto &a : t->sighand->action)
        a.handler = SIG_IGN;
    flush_signals(t);
}

// Handlers go back to the default, but SIG_IGN survives unless force_default is set. Flags,
// restorer and mask are cleared in both cases.
void signal_handlers_reset(task_struct *t, bool force_default)
{
    for (auto &a : t->sighand->action) {
        if (force_default || a.handler != SIG_IGN)
            a.handler = SIG_DFL;
        a.flags = 0;
        a.restorer = 0;
        a.mask = 0;
    }
}

// True when no handler would see the signal. The process with tgid 1 gets true whatever its
// handler, and a traced task with no handler gets false because its tracer will see the signal.
bool signal_is_unhandled(task_struct *t, int sig)
{
    unsigned long handler = sig_action(t, sig)->handler;
    if (t->tgid == 1)
        return true;
    return (handler == SIG_IGN || handler == SIG_DFL) && !t->ptrace;
}

int sigaction_change(int sig, const k_sigaction *act, k_sigaction *oact)
{
    // SIGKILL and SIGSTOP can be queried but not changed, hence the test on act.
    if (!sig_valid(sig) || (act && sig_kernel_only(sig)))
        return -EINVAL;
    task_struct *p = get_current();
    irq_save_guard irq;
    k_sigaction *k = sig_action(p, sig);
    // The old action is copied out before the new one is stored, since both use the same slot.
    if (oact)
        *oact = *k;
    if (act) {
        *k = *act;
        k->mask &= ~KILL_STOP;
        // Now ignored: gone from every queue of the group.
        if (sig_handler_ignored(k->handler, sig)) {
            sigqueue_flush_mask(sigbit(sig), &p->signal->shared_pending);
            list_head *pos;
            list_for_each(pos, &p->signal->thread_head)
            {
                task_struct *t = container_of(pos, task_struct, thread_node);
                sigqueue_flush_mask(sigbit(sig), &t->pending);
            }
            recalc_sigpending();
        }
    }
    return 0;
}

// Goes on with an interrupted call through the function left in the task's restart block, which
// also carries that function's state.
long restart_syscall_call()
{
    restart_block *r = &get_current()->restart;
    return r->fn(r);
}

// User records of the calls.
namespace {

// The layout is fixed by 32-bit user programs, so fields may not be moved or widened; the size
// check below guards the total. The older record that follows holds a single mask word, placed
// before the flags.
struct user_sigaction {
    u32 handler;
    u32 flags;
    u32 restorer;
    u32 mask[2];
};
static_assert(sizeof(user_sigaction) == 20);

struct old_user_sigaction {
    u32 handler;
    u32 mask;
    u32 flags;
    u32 restorer;
};
static_assert(sizeof(old_user_sigaction) == 16);

struct user_stack {
    u32 ss_sp;
    s32 ss_flags;
    u32 ss_size;
};
static_assert(sizeof(user_stack) == 12);

sigset64 words_to_set(const u32 *w) { return (sigset64)w[1] << 32 | w[0]; }
void set_to_words(sigset64 s, u32 *w)
{
    w[0] = (u32)s;
    w[1] = (u32)(s >> 32);
}

// The stack grows down, so the top address belongs to it and the base does not. With base 0x1000
// and size 0x800, sp 0x1800 is on the stack and sp 0x1000 is not.
bool on_sig_stack(const task_struct *t, unsigned long sp)
{
    return sp > t->sas_ss_sp && sp - t->sas_ss_sp <= t->sas_ss_size;
}

// An auto-disarming stack is not reported as SS_ONSTACK, even when sp lies inside it.
int sas_ss_flags(const task_struct *t, unsigned long sp)
{
    if (!t->sas_ss_size)
        return SS_DISABLE;
    return on_sig_stack(t, sp) && !(t->sas_ss_flags & SS_AUTODISARM) ? SS_ONSTACK : 0;
}

// Gives 0 for a task without user registers, which on_sig_stack then treats as off the alternate
// stack.
unsigned long current_user_sp()
{
    task_struct *t = get_current();
    return t->thread.regs ? user_stack_pointer(t->thread.regs) : 0;
}

int sigaltstack_do(const user_stack *ss, user_stack *oss, unsigned long sp)
{
    task_struct *t = get_current();
    // The old settings are recorded before anything changes, so a call that both reads and sets
    // returns the earlier values.
    if (oss) {
        oss->ss_sp = (u32)t->sas_ss_sp;
        oss->ss_size = (u32)t->sas_ss_size;
        oss->ss_flags = sas_ss_flags(t, sp) | (int)(t->sas_ss_flags & SS_AUTODISARM);
    }
    if (!ss)
        return 0;
    // The stack in use may not be replaced, as the running handler's frames lie on it.
    // Auto-disarming stacks are exempt from this test.
    if (t->sas_ss_size && on_sig_stack(t, sp) && !(t->sas_ss_flags & SS_AUTODISARM))
        return -EPERM;
    unsigned int ss_mode = (unsigned int)ss->ss_flags & ~SS_FLAG_BITS;
    if (ss_mode != SS_DISABLE && ss_mode != SS_ONSTACK && ss_mode != 0)
        return -EINVAL;
    u32 sp_new = ss->ss_sp, size = ss->ss_size;
    // Disabling clears both base and size, and the size given by the caller is not looked at. The
    // minimum applies only when a stack is being installed.
    if (ss_mode == SS_DISABLE) {
        sp_new = 0;
        size = 0;
    } else if (size < MINSIGSTKSZ) {
        return -ENOMEM;
    }
    t->sas_ss_sp = sp_new;
    t->sas_ss_size = size;
    t->sas_ss_flags = (unsigned int)ss->ss_flags;
    return 0;
}

} // namespace

int siginfo_copy_to_user(void *to, const kernel_siginfo *from)
{
    if (_copy_to_user(to, from, sizeof(*from)))
        return -EFAULT;
    // The user record is longer than the kernel's, so the rest is filled with zeros and old user
    // memory does not pass for signal data.
    if (clear_user(static_cast<u8 *>(to) + sizeof(*from), SIGINFO_USER_SIZE - sizeof(*from)))
        return -EFAULT;
    return 0;
}

int altstack_save_to_user(void *ustack, unsigned long sp)
{
    task_struct *t = get_current();
    user_stack s = {(u32)t->sas_ss_sp, sas_ss_flags(t, sp) | (int)(t->sas_ss_flags & SS_AUTODISARM),
                    (u32)t->sas_ss_size};
    if (_copy_to_user(ustack, &s, sizeof(s)))
        return -EFAULT;
    // Disarmed only after the copy succeeded, since the frame then holds the settings that
    // altstack_restore_from_user puts back.
    if (t->sas_ss_flags & SS_AUTODISARM) {
        t->sas_ss_sp = 0;
        t->sas_ss_size = 0;
    }
    return 0;
}

int altstack_restore_from_user(const void *ustack)
{
    user_stack s;
    if (_copy_from_user(&s, ustack, sizeof(s)))
        return -EFAULT;
    // Only a fault is an error here.
    (void)sigaltstack_do(&s, nullptr, current_user_sp());
    return 0;
}

long sigaltstack_syscall(const void *uss, void *uoss)
{
    user_stack new_ss, old_ss;
    if (uss && _copy_from_user(&new_ss, uss, sizeof(new_ss)))
        return -EFAULT;
    // Works on kernel copies, passing null for whichever side the caller left out. The old
    // settings go out after the change, so a fault in that last copy returns -EFAULT with the new
    // stack already in place.
    int err = sigaltstack_do(uss ? &new_ss : nullptr, uoss ? &old_ss : nullptr, current_user_sp());
    if (!err && uoss && _copy_to_user(uoss, &old_ss, sizeof(old_ss)))
        err = -EFAULT;
    return err;
}

long rt_sigprocmask_syscall(int how, const sigset64 *nset, sigset64 *oset, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset64))
        return -EINVAL;
    // Read before the change, so the caller gets the earlier mask even when nset and oset are the
    // same memory.
    sigset64 old = get_current()->blocked;
    if (nset) {
        sigset64 n;
        if (sigset_from_user(&n, nset))
            return -EFAULT;
        int err = sigprocmask(how, &n, nullptr);
        if (err)
            return err;
    }
    if (oset && sigset_to_user(oset, old))
        return -EFAULT;
    return 0;
}

// The one-word form covers signals 1 to 32. In each case signals 33 to 64 keep their state;
// replacing, for instance, keeps the high word of the old mask and swaps the low one.
long sigprocmask_syscall(int how, const u32 *nset, u32 *oset)
{
    task_struct *t = get_current();
    u32 old = (u32)t->blocked;
    if (nset) {
        u32 n;
        if (_copy_from_user(&n, nset, sizeof(n)))
            return -EFAULT;
        sigset64 nb = t->blocked;
        switch (how) {
        case 0:
            nb |= n;
            break;
        case 1:
            nb &= ~(sigset64)n;
            break;
        case 2:
            nb = (nb & ~0xffffffffull) | n;
            break;
        default:
            return -EINVAL;
        }
        current_blocked_set(nb);
    }
    if (oset && _copy_to_user(oset, &old, sizeof(old)))
        return -EFAULT;
    return 0;
}

long rt_sigpending_syscall(sigset64 *uset, size_t sigsetsize)
{
    // A shorter size is accepted and copies just the leading bytes. sigpending_syscall relies on
    // this: with 4 it gets the first word, signals 1 to 32.
    if (sigsetsize > sizeof(sigset64))
        return -EINVAL;
    task_struct *t = get_current();
    sigset64 pending;
    {
        irq_save_guard irq;
        // Both queues are read under one lock so that they belong to the same moment. Only blocked
        // signals are reported, as the others are about to be delivered.
        pending = (t->pending.signal | t->signal->shared_pending.signal) & t->blocked;
    }
    u32 w[2];
    set_to_words(pending, w);
    return _copy_to_user(uset, w, sigsetsize) ? -EFAULT : 0;
}

long sigpending_syscall(u32 *uset) { return rt_sigpending_syscall(reinterpret_cast<sigset64 *>(uset), 4); }

long rt_sigaction_syscall(int sig, const void *uact, void *uoact, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset64))
        return -EINVAL;
    k_sigaction nk = {}, ok = {};
    if (uact) {
        user_sigaction ua;
        if (_copy_from_user(&ua, uact, sizeof(ua)))
            return -EFAULT;
        nk = {ua.handler, ua.flags, ua.restorer, words_to_set(ua.mask)};
    }
    // A null uact makes this a pure query. The old action is copied to the user after the change
    // is made, so an error there does not undo it.
    int err = sigaction_change(sig, uact ? &nk : nullptr, uoact ? &ok : nullptr);
    if (!err && uoact) {
        user_sigaction ua = {(u32)ok.handler, (u32)ok.flags, (u32)ok.restorer, {}};
        set_to_words(ok.mask, ua.mask);
        if (_copy_to_user(uoact, &ua, sizeof(ua)))
            return -EFAULT;
    }
    return err;
}

long sigaction_syscall(int sig, const void *uact, void *uoact)
{
    k_sigaction nk = {}, ok = {};
    if (uact) {
        old_user_sigaction ua;
        if (_copy_from_user(&ua, uact, sizeof(ua)))
            return -EFAULT;
        // The single mask word widens with zeros, so this older call cannot block signals 33 to 64
        // during a handler.
        nk = {ua.handler, ua.flags, ua.restorer, ua.mask};
    }
    int err = sigaction_change(sig, uact ? &nk : nullptr, uoact ? &ok : nullptr);
    if (!err && uoact) {
        old_user_sigaction ua = {(u32)ok.handler, (u32)ok.mask, (u32)ok.flags, (u32)ok.restorer};
        if (_copy_to_user(uoact, &ua, sizeof(ua)))
            return -EFAULT;
    }
    return err;
}

// Installs a one-shot handler that does not block its own signal, and returns the previous handler
// in place of a status when it succeeds.
long signal_syscall(int sig, unsigned long handler)
{
    k_sigaction nk = {handler, SA_RESETHAND | SA_NODEFER, 0, 0}, ok = {};
    int err = sigaction_change(sig, &nk, &ok);
    return err ? err : (long)ok.handler;
}

namespace {

void sleep_until_signal()
{
    task_struct *curr = get_current();
    for (;;) {
        // The state is set before the test on every round. A signal landing between the test and
        // schedule() sets the task running again, so the sleep ends at once.
        set_current_state(TASK_INTERRUPTIBLE);
        if (signal_pending(curr))
            break;
        schedule();
    }
    set_current_state(TASK_RUNNING);
}

long sigsuspend_common(sigset64 set)
{
    task_struct *curr = get_current();
    // The caller's mask is saved, then replaced for the wait. The flag set after the sleep has it
    // restored on the way back to user mode, late enough for a signal that only the temporary mask
    // lets through to be delivered first.
    curr->saved_sigmask = curr->blocked;
    current_blocked_set(set);
    sleep_until_signal();
    curr->local_flags |= TLF_RESTORE_SIGMASK;
    // The call is restarted if no handler ran; otherwise user space sees EINTR.
    return -ERESTARTNOHAND;
}

} // namespace

long rt_sigsuspend_syscall(const sigset64 *umask, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset64))
        return -EINVAL;
    sigset64 set;
    if (sigset_from_user(&set, umask))
        return -EFAULT;
    return sigsuspend_common(set);
}

long sigsuspend_syscall(int, int, u32 mask)
{
    // The old call passes its mask in the third argument, and the first two are unused. Signals 33
    // to 64 stay blocked or open as they were.
    sigset64 set = (get_current()->blocked & ~0xffffffffull) | mask;
    return sigsuspend_common(set);
}

long pause_syscall()
{
    sleep_until_signal();
    return -ERESTARTNOHAND;
}

// Waits for one of which; ts (relative) bounds the wait, none: forever.
int sigtimedwait_do(sigset64 which, kernel_siginfo *info, const timespec64 *ts)
{
    task_struct *tsk = get_current();
    ktime_t to = 0, *timeout = nullptr;
    if (ts) {
        // An invalid time is refused before any signal can be taken.
        if (!timespec64_valid(ts))
            return -EINVAL;
        to = timespec64_to_ktime(*ts);
        timeout = &to;
    }
    which &= ~KILL_STOP;
    // dequeue_signal wants the signals to leave alone, so the wanted set is inverted.
    sigset64 mask = ~which;
    int sig;
    {
        irq_save_guard irq;
        sig = dequeue_signal(tsk, mask, info);
    }
    // A time of zero only polls: with nothing queued, the call returns -EAGAIN without sleeping.
    if (!sig && (!timeout || to)) {
        int ret;
        {
            irq_save_guard irq;
            tsk->real_blocked = tsk->blocked;
            // The awaited signals are normally blocked, and a blocked signal would not wake the
            // task. They are opened for the sleep, and the real mask is kept in real_blocked
            // meanwhile.
            tsk->blocked &= ~which;
            recalc_sigpending();
        }
        set_current_state(TASK_INTERRUPTIBLE);
        ret = schedule_hrtimeout_range(timeout, tsk->timer_slack_ns, HRM_REL);
        {
            irq_save_guard irq;
            sigset64 restore = tsk->real_blocked;
            tsk->real_blocked = 0;
            // The mask goes back before the second dequeue and under the same guard, so a signal
            // that woke the task is taken here and not delivered to a handler.
            current_blocked_set_raw(restore);
            sig = dequeue_signal(tsk, mask, info);
        }
        // A nonzero ret means the sleep ended before its time, so some other signal or wake came
        // first; zero means the time ran out.
        if (!sig)
            return ret ? -EINTR : -EAGAIN;
    }
    return sig ? sig : -EAGAIN;
}

namespace {

long sigtimedwait_common(const sigset64 *uthese, void *uinfo, const timespec64 *ts)
{
    sigset64 these;
    if (sigset_from_user(&these, uthese))
        return -EFAULT;
    kernel_siginfo info;
    int ret = sigtimedwait_do(these, &info, ts);
    // The record is copied only when a signal was taken, because info is not filled in on the
    // other paths.
    if (ret > 0 && uinfo && siginfo_copy_to_user(uinfo, &info))
        ret = -EFAULT;
    return ret;
}

} // namespace

long rt_sigtimedwait_syscall(const sigset64 *uthese, void *uinfo, const old_timespec32 *uts, size_t sigsetsize)
{
    timespec64 ts;
    if (sigsetsize != sizeof(sigset64))
        return -EINVAL;
    if (uts && get_old_timespec32(&ts, uts))
        return -EFAULT;
    return sigtimedwait_common(uthese, uinfo, uts ? &ts : nullptr);
}

// Differs from the call above only in the layout of the user's time record; both turn it into a
// timespec64 and share the rest.
long rt_sigtimedwait_time64_syscall(const sigset64 *uthese, void *uinfo, const kernel_timespec *uts,
                                    size_t sigsetsize)
{
    timespec64 ts;
    if (sigsetsize != sizeof(sigset64))
        return -EINVAL;
    if (uts && get_timespec64(&ts, uts))
        return -EFAULT;
    return sigtimedwait_common(uthese, uinfo, uts ? &ts : nullptr);
}

static int print_fatal_signals_setup(char *str)
{
    int v;
    // Base 0 accepts decimal, octal and 0x forms. Text that is not a number leaves the setting
    // unchanged, and the option still counts as handled.
    if (!kstrtoint(str, 0, &v))
        print_fatal_signals = v;
    return 1;
}
boot_option("print-fatal-signals=", print_fatal_signals_setup);

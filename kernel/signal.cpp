// Signal generation: the ignore decision, the private and shared pending
// sets with their queued entries, the choice of a thread to wake, the
// group kill of a fatal signal, and the kill family of calls. The handler
// lock is interrupt masking; everything that changes pending state runs
// under it.
#include <morvu/signal.h>
#include <morvu/signal_pgrp.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/irqflags.h>
#include <morvu/cred.h>
#include <morvu/pid.h>
#include <morvu/wait.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/panic.h>
#include <morvu/uaccess.h>
#include <morvu/compiler.h>
#include <uapi/errno.h>

// A send starts from a task, a pid, a process group or a system call, and the calls made for user
// processes pass a permission check before the handler lock is taken. Under the lock the sender's
// identity decides whether the send is forced, opposing stop and continue signals are cancelled,
// an entry is queued if one is needed, and a thread is picked and woken. Each pending set is a bit
// mask plus a list of entries. A bit may stand without an entry, so the mask says what is pending
// and the list adds the details. TIF_SIGPENDING_MASK is a per-thread hint drawn from those sets,
// the blocked mask and the job-control word.
constinit int print_fatal_signals = 0;
static constinit kmem_cache *sigqueue_cachep = nullptr;
static constinit DEFINE_RATELIMIT_STATE(print_dropped_signal_rs, 500, 10);

void sigqueue_cache_init()
{
    sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), 4, SLAB_PANIC, nullptr);
}

namespace {

k_sigaction *sig_action(task_struct *t, int sig) { return &t->sighand->action[sig - 1]; }
unsigned long sig_handler(task_struct *t, int sig) { return sig_action(t, sig)->handler; }
// One word and one shift: sig picks the half of the set.
inline bool sigset_has(sigset64 set, int sig)
{
    // Signal 34 gives b = 33: the high word is taken and shifted by 33 & 31 = 1.
    const unsigned int b = static_cast<unsigned int>(sig - 1);
    const u32 w = b < 32 ? static_cast<u32>(set) : static_cast<u32>(set >> 32);
    return (w >> (b & 31)) & 1;
}
bool is_global_init(const task_struct *t) { return t->tgid == 1; }

bool thread_group_empty(const task_struct *t) { return list_is_singular(&t->signal->thread_head); }

// The ring runs through the group's list head, which sits in no task, so it is stepped over. In a
// group of one the result is t itself.
task_struct *next_thread(task_struct *t)
{
    list_head *n = t->thread_node.next;
    if (n == &t->signal->thread_head)
        n = n->next;
    return container_of(n, task_struct, thread_node);
}

// The successor is read before fn runs, so fn may unlink the thread it is given. A return inside
// fn ends the work on that thread alone; the walk goes on.
template <typename F> void for_each_thread(signal_group *sig, F fn)
{
    list_head *pos, *next;
    for (pos = sig->thread_head.next; pos != &sig->thread_head; pos = next) {
        next = pos->next;
        fn(container_of(pos, task_struct, thread_node));
    }
}

void print_dropped_signal(int sig)
{
    // Tested before the rate limit, so that messages which are switched off don't use up its
    // allowance.
    if (!print_fatal_signals)
        return;
    if (!__ratelimit(&print_dropped_signal_rs))
        return;
    task_struct *curr = get_current();
    printk(KERN_INFO "%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", curr->comm, task_pid_vnr(curr), sig);
}

// An entry charged to the user of t's real credentials; the limit is
// t's RLIMIT_SIGPENDING unless waived.
sigqueue *sigqueue_alloc_limited(task_struct *t, int sig, gfp_t gfp, bool override_rlimit, int flags)
{
    uid_accounting *user = t->real_cred->user;
    // Charging first and comparing afterwards makes the count one atomic step: with a limit of 5,
    // the sixth entry sees 6, fails and takes its charge back. A waived limit skips the comparison
    // but is still charged.
    int count = atomic_inc_return(&user->sigpending);
    if (!override_rlimit && (u32)count > task_rlimit(t, RLIMIT_SIGPENDING)) {
        atomic_dec(&user->sigpending);
        print_dropped_signal(sig);
        return nullptr;
    }
    auto *q = static_cast<sigqueue *>(kmem_cache_alloc(sigqueue_cachep, gfp));
    if (!q) {
        atomic_dec(&user->sigpending);
        return nullptr;
    }
    INIT_LIST_HEAD(&q->list);
    q->flags = flags;
    // The entry holds its own reference to the accounting record, since the task's credentials may
    // change or go away while it is queued. sigqueue_release drops it.
    q->user = uid_struct_get(user);
    return q;
}

void sigqueue_release(sigqueue *q)
{
    // The charge is taken back while the reference still holds the record; after the put it may be
    // gone.
    atomic_dec(&q->user->sigpending);
    uid_struct_put(q->user);
    kmem_cache_free(sigqueue_cachep, q);
}


void recalc_sigpending_and_wake(task_struct *t)
{
    if (task_sigpending_recompute(t))
        signal_wake_task(t, false);
}

} // namespace

void sigqueue_free(sigqueue *q)
{
    // A preallocated entry belongs to its timer and outlives delivery. timer_sigqueue_free clears
    // the mark, after which this function really frees it.
    if (q->flags & SIGQUEUE_PREALLOC)
        return;
    sigqueue_release(q);
}

void sigqueue_flush(sigpending *q)
{
    q->signal = 0;
    while (!list_empty(&q->list)) {
        sigqueue *e = container_of(q->list.next, sigqueue, list);
        // The entry is left linked to itself, so that the list_empty tests in the timer functions
        // see a preallocated one as no longer queued.
        list_del_init(&e->list);
        sigqueue_free(e);
    }
}

void sigqueue_flush_mask(sigset64 mask, sigpending *q)
{
    if (!(q->signal & mask))
        return;
    // Bits go even where no entry backs them; the walk below then drops the entries that do exist.
    q->signal &= ~mask;
    list_head *pos, *next;
    for (pos = q->list.next; pos != &q->list; pos = next) {
        next = pos->next;
        sigqueue *e = container_of(pos, sigqueue, list);
        if (sigset_has(mask, e->info.si_signo)) {
            list_del_init(&e->list);
            sigqueue_free(e);
        }
    }
}

void flush_signals(task_struct *t)
{
    irq_save_guard irq;
    task_flag_clear(t, TIF_SIGPENDING_MASK);
    sigqueue_flush(&t->pending);
    // This set belongs to the whole group, so signals that another thread could have taken are
    // dropped too.
    sigqueue_flush(&t->signal->shared_pending);
}

void itimer_signals_flush()
{
    task_struct *t = get_current();
    irq_save_guard irq;
    // A bit goes when its last entry was a timer's.
    sigpending *queues[] = {&t->pending, &t->signal->shared_pending};
    for (sigpending *q : queues) {
        // With a timer's SIGALRM and a sent SIGALRM both queued, the bit lands in both masks and
        // stays pending. With the timer's alone it is only in had_timer and is cleared. A bit
        // without any entry is in neither and stays.
        sigset64 had_timer = 0, retain = 0;
        list_head *pos, *next;
        for (pos = q->list.next; pos != &q->list; pos = next) {
            next = pos->next;
            sigqueue *e = container_of(pos, sigqueue, list);
            if (e->info.si_code == SI_TIMER) {
                had_timer |= sigbit(e->info.si_signo);
                list_del_init(&e->list);
                sigqueue_free(e);
            } else {
                retain |= sigbit(e->info.si_signo);
            }
        }
        q->signal &= ~(had_timer & ~retain);
    }
}

// The pending-flag rule. Never clears the flag.
static __always_inline bool sigpending_recompute(task_struct *t)
{
    if (sigpending_wanted(t->jobctl, t->pending.signal, t->signal->shared_pending.signal, t->blocked, t->frozen)) {
        task_flag_set(t, TIF_SIGPENDING_MASK);
        return true;
    }
    return false;
}

__unguarded bool task_sigpending_recompute(task_struct *t) { return sigpending_recompute(t); }

__unguarded void recalc_sigpending()
{
    task_struct *t = get_current();
    // Clearing is left to the running task acting on itself. For another task,
    // task_sigpending_recompute just reports false, because signal_wake_task may have raised the
    // flag for a reason the sets don't show.
    if (!sigpending_recompute(t))
        task_flag_clear(t, TIF_SIGPENDING_MASK);
}

// A new task's first run: signals sent to its group while it was being
// made are seen.
void sigpending_recompute_current()
{
    irq_save_guard irq;
    // Raised first and then lowered by recalc_sigpending if nothing is wanted. With interrupts
    // masked, no signal can arrive between the two steps and be lost.
    task_flag_set(get_current(), TIF_SIGPENDING_MASK);
    recalc_sigpending();
}

void signal_wake_task(task_struct *t, bool kill)
{
    // Set before the wake-up, so that the woken task finds the flag up and goes to look for its
    // signal instead of sleeping again.
    task_flag_set(t, TIF_SIGPENDING_MASK);
    unsigned int state = TASK_INTERRUPTIBLE;
    // A kill also breaks killable sleeps, job-control stops and tracing stops, which an ordinary
    // signal leaves alone.
    if (kill)
        state |= TASK_WAKEKILL | __TASK_STOPPED | __TASK_TRACED;
    // Only the task itself enters a sleep: one not asleep in such a state
    // now needs no wake-up.
    if (READ_ONCE(t->state) & state)
        wake_up_state(t, state);
}

bool task_sighand_lock(task_struct *t, unsigned long *flags)
{
    *flags = arch_local_irq_save();
    // A task without a handler table can take no more signals. Interrupts are restored before
    // returning false, so a caller must not unlock after a failure; callers here turn it into
    // -ESRCH.
    if (!t->sighand) {
        arch_local_irq_restore(*flags);
        return false;
    }
    return true;
}

void task_sighand_unlock(task_struct *, unsigned long *flags) { arch_local_irq_restore(*flags); }

// Job-control requests.
bool jobctl_pending_set(task_struct *t, unsigned long mask)
{
    constexpr unsigned long allowed = JOBCTL_STOP_SIGMASK | 0x3f0000;
    // TRAPPING is accepted only along with a pending request, since jobctl_pending_clear ends it
    // once no pending bit is left. Alone, it would have nothing to end it there.
    if ((mask & ~allowed) || ((mask & JOBCTL_TRAPPING) && !(mask & JOBCTL_PENDING_MASK)))
        panic("jobctl_pending_set: bad request %#lx", mask);
    // Looking at the private set is enough for a group death too, because signal_complete puts
    // SIGKILL into the private set of every thread.
    bool dying = (task_flag_test(t, TIF_SIGPENDING_MASK) && sigset_has(t->pending.signal, SIGKILL)) ||
                 (t->flags & PF_EXITING);
    if (dying)
        return false;
    // The field holds one signal number, so the old one must go first: 19 ORed with 20 would read
    // as 23.
    if (mask & JOBCTL_STOP_SIGMASK)
        t->jobctl &= ~JOBCTL_STOP_SIGMASK;
    t->jobctl |= mask;
    return true;
}

void jobctl_trapping_clear(task_struct *t)
{
    if (t->jobctl & JOBCTL_TRAPPING) {
        t->jobctl &= ~JOBCTL_TRAPPING;
        // The bit is cleared before the wake-up; a waiter that still saw it set would go back to
        // sleep.
        wake_up_bit(&t->jobctl, JOBCTL_TRAPPING_BIT);
    }
}

void jobctl_pending_clear(task_struct *t, unsigned long mask)
{
    if (mask & ~JOBCTL_PENDING_MASK)
        panic("jobctl_pending_clear: bad request %#lx", mask);
    // These two bits qualify a pending stop and mean nothing without it, so they leave together.
    if (mask & JOBCTL_STOP_PENDING)
        mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
    t->jobctl &= ~mask;
    // With no request left the awaited trap will not come, so whoever waits on TRAPPING is let go.
    if (!(t->jobctl & JOBCTL_PENDING_MASK))
        jobctl_trapping_clear(t);
}

namespace {

bool sig_handler_ignored(unsigned long handler, int sig)
{
    // A default action of doing nothing, as for SIGCHLD, counts the same as an explicit SIG_IGN.
    return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

__always_inline bool sig_task_ignored(task_struct *t, int sig, bool force)
{
    unsigned long handler = sig_handler(t, sig);
    // This comes before force is looked at, so for the first process even a forced SIGKILL or
    // SIGSTOP is dropped.
    if (is_global_init(t) && sig_kernel_only(sig))
        return true;
    // An unkillable group loses every signal left at its default action, except a forced SIGKILL
    // or SIGSTOP. That is how an ancestor name space can still kill the first process of a nested
    // one.
    if ((t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !(force && sig_kernel_only(sig)))
        return true;
    if (handler == SIG_KTHREAD && !force)
        return true;
    return sig_handler_ignored(handler, sig);
}

__always_inline bool sig_ignored(task_struct *t, int sig, bool force)
{
    // A blocked signal is kept even if its handler would ignore it now, because the handler may
    // have changed by the time it is unblocked.
    if (sigset_has(t->blocked, sig) || sigset_has(t->real_blocked, sig))
        return false;
    // A tracer gets to see signals the task itself would ignore. SIGKILL isn't reported to it, so
    // the usual test applies.
    if (t->ptrace && sig != SIGKILL)
        return false;
    return sig_task_ignored(t, sig, force);
}

// Stops and continues cancel each other before the signal is queued.
__always_inline bool signal_prepare(int sig, task_struct *p, bool force)
{
    signal_group *signal = p->signal;
    // While a core dump is being written, nothing but SIGKILL may still get in.
    if (signal->flags & SIGNAL_GROUP_COREDUMP)
        return sig == SIGKILL;
    if (signal->flags & SIGNAL_GROUP_EXIT) {
        // Dying already: nothing to cancel.
    } else if (sig_kernel_stop(sig)) {
        // A pending continue is removed from the shared set and from every thread's own set; one
        // left behind would undo the new stop.
        sigqueue_flush_mask(sigbit(SIGCONT), &signal->shared_pending);
        for_each_thread(signal, [](task_struct *t) { sigqueue_flush_mask(sigbit(SIGCONT), &t->pending); });
    } else if (sig == SIGCONT) {
        const sigset64 stops = SIG_KERNEL_STOP_MASK;
        sigqueue_flush_mask(stops, &signal->shared_pending);
        for_each_thread(signal, [&](task_struct *t) {
            sigqueue_flush_mask(stops, &t->pending);
            jobctl_pending_clear(t, JOBCTL_STOP_PENDING);
            wake_up_state(t, __TASK_STOPPED);
        });
        // A fully stopped group is reported as continued. One still on its way, say with
        // group_stop_count at 2 and no SIGNAL_STOP_STOPPED, is reported as stopped, since that
        // stop ends here before it could be announced. With neither there is nothing to report.
        unsigned int why = 0;
        if (signal->flags & SIGNAL_STOP_STOPPED)
            why = SIGNAL_CLD_CONTINUED;
        else if (signal->group_stop_count)
            why = SIGNAL_CLD_STOPPED;
        if (why) {
            signal->flags = (signal->flags & ~SIGNAL_STOP_MASK) | why | SIGNAL_STOP_CONTINUED;
            signal->group_stop_count = 0;
            signal->group_exit_code = 0;
        }
    }
    // The cancelling above has already happened whatever the answer. So SIGCONT resumes a stopped
    // group even if it is ignored or blocked.
    return !sig_ignored(p, sig, force);
}

inline bool wants_signal(int sig, task_struct *p)
{
    if (sigset_has(p->blocked, sig))
        return false;
    if (p->flags & PF_EXITING)
        return false;
    // Placed ahead of the stopped test, so SIGKILL can pick a stopped or traced thread, but after
    // the exiting test, as a leaving thread will not act on it.
    if (sig == SIGKILL)
        return true;
    if (p->state & (__TASK_STOPPED | __TASK_TRACED))
        return false;
    // A thread whose flag is already up is busy with another signal, so a free one is preferred.
    // The running task qualifies regardless, needing no wake-up.
    return p == get_current() || !task_flag_test(p, TIF_SIGPENDING_MASK);
}

inline bool sig_fatal(task_struct *p, int sig)
{
    // Real-time signals all kill by default, so they need no lookup among the standard ones.
    return (sig >= SIGRTMIN || sig_fatal_default(sig)) && sig_handler(p, sig) == SIG_DFL;
}

__always_inline void signal_complete(int sig, task_struct *p, int type)
{
    signal_group *signal = p->signal;
    task_struct *t;
    if (wants_signal(sig, p)) {
        t = p;
    } else if (type == PIDTYPE_SEND_PID || thread_group_empty(p)) {
        // A private signal can't move to another thread, and a group of one has no other. The
        // signal just stays pending until p can take it.
        return;
    } else {
        // The search resumes at the thread chosen last time. With threads A, B and C, curr_target
        // at B and B blocking the signal, C is tried next and becomes the new starting point. Back
        // at B without a taker, the signal stays in the shared set.
        t = signal->curr_target;
        while (!wants_signal(sig, t)) {
            t = next_thread(t);
            if (t == signal->curr_target)
                return;
        }
        signal->curr_target = t;
    }
    // The group is killed right here only if nothing can still change the outcome: t is not
    // waiting for the signal through real_blocked, and no tracer may alter it unless it is
    // SIGKILL. Signals that dump core are left to the thread that dequeues them, since the dump
    // has to be made before the group goes.
    if (sig_fatal(p, sig) && !(signal->flags & SIGNAL_GROUP_EXIT) && !sigset_has(t->real_blocked, sig) &&
        (sig == SIGKILL || !p->ptrace) && !sig_kernel_coredump(sig)) {
        // The whole group dies now.
        signal->flags = SIGNAL_GROUP_EXIT;
        signal->group_exit_code = sig;
        signal->group_stop_count = 0;
        for_each_thread(signal, [](task_struct *th) {
            jobctl_pending_clear(th, JOBCTL_PENDING_MASK);
            // SIGKILL goes into each private set as a bare bit, so no allocation can fail on the
            // way. The original signal survives as group_exit_code.
            th->pending.signal |= sigbit(SIGKILL);
            signal_wake_task(th, true);
        });
        return;
    }
    signal_wake_task(t, sig == SIGKILL);
}

void signalfd_notify(task_struct *t)
{
    if (waitqueue_active(&t->sighand->signalfd_wqh))
        wake_up(&t->sighand->signalfd_wqh);
}

// Forks in progress in the target's group see process-group and session
// signals once they finish.
void multiprocess_record(signal_group *signal, int sig)
{
    // The record follows the same rule as the real sets: a continue removes recorded stops and a
    // stop removes a recorded continue, so the newer of the two is what the fork sees.
    for (multiprocess_signals *d : hlist_items(&signal->multiprocess, &multiprocess_signals::node)) {
        if (sig == SIGCONT)
            d->signal &= ~(sigset64)SIG_KERNEL_STOP_MASK;
        else if (sig_kernel_stop(sig))
            d->signal &= ~sigbit(SIGCONT);
        d->signal |= sigbit(sig);
    }
}

int signal_queue_locked(int sig, kernel_siginfo *info, task_struct *t, int type, bool force)
{
    // An ignored signal, like a duplicate below, returns 0: to the sender it counts as sent.
    if (!signal_prepare(sig, t, force))
        return 0;
    sigpending *pending = type != PIDTYPE_SEND_PID ? &t->signal->shared_pending : &t->pending;
    // A standard signal is pending at most once per set.
    if (sig < SIGRTMIN && sigset_has(pending->signal, sig))
        return 0;
    // SIGKILL and signals to kernel threads travel as a bare bit, as nobody reads their details.
    if (sig != SIGKILL && !(t->flags & PF_KTHREAD)) {
        // Standard signals from the kernel or from plain kill, whose si_code SI_USER is 0, may
        // exceed the limit. A SIGUSR1 queued with SI_QUEUE, which is -1, is held to it, as is
        // every real-time signal.
        bool override_rlimit = sig < SIGRTMIN && (siginfo_is_special(info) || info->si_code >= 0);
        sigqueue *q = sigqueue_alloc_limited(t, sig, GFP_ATOMIC, override_rlimit, 0);
        if (q) {
            list_add_tail(&q->list, &pending->list);
            if (info == SEND_SIG_NOINFO()) {
                task_struct *curr = get_current();
                q->info = {};
                q->info.si_signo = sig;
                q->info.si_code = SI_USER;
                // The sender's number as the receiver's name space sees it, not as the sender
                // knows itself.
                q->info.kill.pid = __task_pid_nr_ns(curr, PIDTYPE_TGID, task_active_pid_ns(t));
                q->info.kill.uid = from_kuid_munged(t->cred->user_ns, current_uid());
            } else if (info == SEND_SIG_PRIV()) {
                q->info = {};
                q->info.si_signo = sig;
                q->info.si_code = SI_KERNEL;
            } else {
                q->info = *info;
            }
        } else if (!siginfo_is_special(info) && sig >= SIGRTMIN && info->si_code != SI_USER) {
            // A queued real-time signal needs its information.
            return -EAGAIN;
        }
    }
    // Also reached when no entry could be had: the bit alone still delivers the signal, without
    // its details. The -EAGAIN return above comes before any bit is set, so a refused signal
    // leaves no trace.
    signalfd_notify(t);
    sigset_add_sig(&pending->signal, sig);
    // Relies on the order of the PIDTYPE_SEND values: those above PIDTYPE_SEND_TGID address more
    // than one group.
    if (type > PIDTYPE_SEND_TGID)
        multiprocess_record(t->signal, sig);
    signal_complete(sig, t, type);
    return 0;
}

bool siginfo_has_pid_uid(const kernel_siginfo *info)
{
    switch (siginfo_layout_of(info->si_signo, info->si_code)) {
    case siginfo_layout::kill:
    case siginfo_layout::child:
    case siginfo_layout::rt:
        return true;
    default:
        return false;
    }
}

} // namespace

int signal_send_common(int sig, kernel_siginfo *info, task_struct *t, int type)
{
    bool force = false;
    task_struct *curr = get_current();
    if (info == SEND_SIG_PRIV()) {
        force = true;
    } else if (info == SEND_SIG_NOINFO()) {
        // From an ancestor name space.
        force = !__task_pid_nr_ns(curr, PIDTYPE_PID, task_active_pid_ns(t));
    } else if (siginfo_has_pid_uid(info)) {
        pid_namespace *ns = task_active_pid_ns(t);
        user_namespace *t_user_ns = t->cred->user_ns;
        // The number means something only in the sender's user name space, so it is first made
        // absolute there and then expressed in the target's.
        if (current_user_ns() != t_user_ns)
            info->kill.uid = from_kuid_munged(t_user_ns, make_kuid(current_user_ns(), info->kill.uid));
        force = info->si_code == SI_KERNEL;
        // A sender invisible from the target's pid name space sits outside it. It is shown as pid
        // 0, and its signal is forced so that it can reach that space's first process.
        if (!__task_pid_nr_ns(curr, PIDTYPE_PID, ns)) {
            info->kill.pid = 0;
            force = true;
        }
    }
    return signal_queue_locked(sig, info, t, type, force);
}

int group_signal_send_locked(int sig, kernel_siginfo *info, task_struct *t)
{
    return signal_send_common(sig, info, t, PIDTYPE_SEND_TGID);
}

int signal_deliver_to_task(int sig, kernel_siginfo *info, task_struct *t, int type)
{
    unsigned long flags;
    if (!task_sighand_lock(t, &flags))
        return -ESRCH;
    int ret = signal_send_common(sig, info, t, type);
    task_sighand_unlock(t, &flags);
    return ret;
}

namespace {

bool si_fromuser(const kernel_siginfo *info)
{
    // Codes up to 0 (SI_USER, SI_QUEUE, SI_TKILL) are those of user processes and positive ones
    // are the kernel's. SEND_SIG_NOINFO stands for a plain kill, so it counts as a user's.
    return info == SEND_SIG_NOINFO() || (!siginfo_is_special(info) && info->si_code <= 0);
}

bool kill_ok_by_cred(const credentials *cred, const credentials *tcred)
{
    // The target's effective id plays no part. A user with uid 1000 may signal a set-uid program
    // he started, whose uid is still 1000 though its euid is 0.
    return cred->euid == tcred->suid || cred->euid == tcred->uid || cred->uid == tcred->suid ||
           cred->uid == tcred->uid;
}

} // namespace

int kill_permission_check(int sig, kernel_siginfo *info, task_struct *t)
{
    // The cast turns a negative number into a huge one, so one comparison covers both ends. Signal
    // 0 passes, as it asks only whether sending would be allowed.
    if ((unsigned)sig > (unsigned)_NSIG)
        return -EINVAL;
    if (!si_fromuser(info))
        return 0;
    task_struct *curr = get_current();
    if (curr->signal == t->signal)
        return 0;
    const credentials *cred = current_cred();
    const credentials *tcred = t->cred;
    if (kill_ok_by_cred(cred, tcred) || ns_capable(tcred->user_ns, CAP_KILL))
        return 0;
    // Lets a shell continue a job in its session even after that job has changed its user ids.
    if (sig == SIGCONT && curr->signal->pids[PIDTYPE_SID] == t->signal->pids[PIDTYPE_SID])
        return 0;
    return -EPERM;
}

int group_signal_send_checked(int sig, kernel_siginfo *info, task_struct *t, int type)
{
    int ret = kill_permission_check(sig, info, t);
    // For signal 0 the permission result is the whole answer, and nothing is sent.
    if (!ret && sig)
        ret = signal_deliver_to_task(sig, info, t, type);
    return ret;
}

int kill_pid_info_send(int sig, kernel_siginfo *info, pid_object *pid)
{
    task_struct *prev = nullptr;
    for (;;) {
        task_struct *p = pid_task(pid, PIDTYPE_PID);
        if (!p)
            return -ESRCH;
        int err = group_signal_send_checked(sig, info, p, PIDTYPE_SEND_TGID);
        // Only a task that changed under us (an exec taking over the pid)
        // is worth another try.
        if (err != -ESRCH || p == prev)
            return err;
        prev = p;
    }
}

int kill_pgrp_info_locked(int sig, kernel_siginfo *info, pid_object *pgrp)
{
    if (!pgrp)
        return -ESRCH;
    bool success = false;
    int retval = -ESRCH;
    task_struct *p;
    hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID])
    {
        int err = group_signal_send_checked(sig, info, p, PIDTYPE_SEND_PGID);
        success |= !err;
        retval = err;
    }
    // One delivery makes the call succeed: results of -EPERM and 0 give 0. If all fail the last
    // error is returned, and an empty group keeps -ESRCH.
    return success ? 0 : retval;
}

static kernel_siginfo *si_special(int priv) { return priv ? SEND_SIG_PRIV() : SEND_SIG_NOINFO(); }

int kill_pid(pid_object *pid, int sig, int priv) { return kill_pid_info_send(sig, si_special(priv), pid); }

int send_sig_info(int sig, kernel_siginfo *info, task_struct *t)
{
    if ((unsigned)sig > (unsigned)_NSIG)
        return -EINVAL;
    return signal_deliver_to_task(sig, info, t, PIDTYPE_SEND_PID);
}

int send_sig(int sig, task_struct *t, int priv) { return send_sig_info(sig, si_special(priv), t); }

int kill_pid_usb_asyncio(int sig, int errno_value, unsigned long addr, pid_object *pid, const credentials *cred)
{
    if ((unsigned)sig > (unsigned)_NSIG)
        return -EINVAL;
    kernel_siginfo info = {};
    info.si_signo = sig;
    info.si_errno = errno_value;
    info.si_code = SI_ASYNCIO;
    info.fault.addr = (u32)addr;
    task_struct *p = pid_task(pid, PIDTYPE_PID);
    if (!p)
        return -ESRCH;
    // The ids come from the credentials handed in, not from the running task, which need not be
    // the one that asked for the signal. CAP_KILL is not consulted.
    if (!kill_ok_by_cred(cred, p->cred))
        return -EPERM;
    if (!sig)
        return 0;
    unsigned long flags;
    if (!task_sighand_lock(p, &flags))
        return -ESRCH;
    int ret = signal_send_common(sig, &info, p, PIDTYPE_SEND_TGID);
    task_sighand_unlock(p, &flags);
    return ret;
}

int send_sig_mceerr(int code, unsigned long addr, int lsb, task_struct *t)
{
    if (code != 4 && code != 5)
        panic("send_sig_mceerr: code %d", code);
    kernel_siginfo info = {};
    info.si_signo = SIGBUS;
    info.si_code = code;
    info.fault.addr = (u32)addr;
    info.fault.extra[0] = (u32)lsb;
    return send_sig_info(SIGBUS, &info, t);
}

int signal_force_on_task(kernel_siginfo *info, task_struct *t)
{
    int sig = info->si_signo;
    unsigned long flags;
    if (!task_sighand_lock(t, &flags))
        return -ESRCH;
    k_sigaction *action = sig_action(t, sig);
    bool blocked = sigset_has(t->blocked, sig);
    // A signal that is blocked or ignored would not stop the task, so its handler falls back to
    // the default and it is unblocked. A handler that is installed and not blocked is kept.
    if (blocked || action->handler == SIG_IGN) {
        action->handler = SIG_DFL;
        if (blocked) {
            t->blocked &= ~sigbit(sig);
            recalc_sigpending_and_wake(t);
        }
    }
    // Must come before the send: sig_task_ignored would drop a default-action signal for an
    // unkillable group.
    if (action->handler == SIG_DFL && !t->ptrace)
        t->signal->flags &= ~SIGNAL_UNKILLABLE;
    int ret = signal_send_common(sig, info, t, PIDTYPE_SEND_PID);
    task_sighand_unlock(t, &flags);
    return ret;
}

int signal_force_on_current(kernel_siginfo *info) { return signal_force_on_task(info, get_current()); }

void force_sig(int sig)
{
    kernel_siginfo info = {};
    info.si_signo = sig;
    info.si_code = SI_KERNEL;
    signal_force_on_current(&info);
}

// A fault the current task took in user mode: the signal and its address
// reach it even when blocked or ignored, so the fault is not retaken.
void signal_force_fault_errno(int sig, int code, int errno_value, unsigned long addr)
{
    kernel_siginfo info = {};
    info.si_signo = sig;
    info.si_errno = errno_value;
    info.si_code = code;
    info.fault.addr = (u32)addr;
    signal_force_on_current(&info);
}

void signal_force_fault(int sig, int code, unsigned long addr) { signal_force_fault_errno(sig, code, 0, addr); }

// A frame could not be built: SIGSEGV, by default action when that was
// the signal being delivered.
void signal_force_segv(int sig)
{
    // Keeping the handler would mean building another frame for it and failing in the same way
    // again.
    if (sig == SIGSEGV) {
        irq_save_guard irq;
        sig_action(get_current(), SIGSEGV)->handler = SIG_DFL;
    }
    force_sig(SIGSEGV);
}

int kill_other_threads(task_struct *p)
{
    int count = 0;
    p->signal->group_stop_count = 0;
    for_each_thread(p->signal, [&](task_struct *t) {
        if (t == p)
            return;
        jobctl_pending_clear(t, JOBCTL_PENDING_MASK);
        // Counted before the exit_state test, so threads that have already exited are in the
        // result though they get no signal.
        count++;
        if (t->exit_state)
            return;
        t->pending.signal |= sigbit(SIGKILL);
        task_flag_set(t, TIF_SIGPENDING_MASK);
        wake_up_state(t, TASK_WAKEKILL | TASK_INTERRUPTIBLE);
    });
    return count;
}

void shared_pending_retarget(task_struct *tsk, sigset64 which)
{
    sigset64 retarget = tsk->signal->shared_pending.signal & which;
    if (!retarget)
        return;
    task_struct *t = tsk;
    while ((t = next_thread(t)) != tsk) {
        if (t->flags & PF_EXITING)
            continue;
        if (!(retarget & ~t->blocked))
            continue;
        // Another thread takes what it does not block.
        retarget &= t->blocked;
        if (!task_flag_test(t, TIF_SIGPENDING_MASK))
            signal_wake_task(t, false);
        if (!retarget)
            break;
    }
}

// Entries of POSIX timers: preallocated, charged like any other.
sigqueue *timer_sigqueue_alloc()
{
    task_struct *curr = get_current();
    // The -1 reaches nothing but the dropped-signal message, as no signal is known yet. GFP_KERNEL
    // may sleep, so this must not be called with interrupts masked.
    return sigqueue_alloc_limited(curr, -1, GFP_KERNEL, false, SIGQUEUE_PREALLOC);
}

void timer_sigqueue_free(sigqueue *q)
{
    if (!(q->flags & SIGQUEUE_PREALLOC))
        panic("timer_sigqueue_free: entry not preallocated");
    {
        irq_save_guard irq;
        // Without the mark the entry belongs to whichever queue holds it, and sigqueue_free will
        // release it. Masking interrupts keeps a dequeue from falling between this step and the
        // test below.
        q->flags &= ~SIGQUEUE_PREALLOC;
        // Still queued: the dequeue frees it.
        if (!list_empty(&q->list))
            q = nullptr;
    }
    if (q)
        sigqueue_release(q);
}

int timer_signal_send(sigqueue *q, pid_object *pid, int type)
{
    int sig = q->info.si_signo;
    task_struct *t = pid_task(pid, type == PIDTYPE_SEND_PID ? PIDTYPE_PID : PIDTYPE_TGID);
    if (!t)
        return -1;
    unsigned long flags;
    if (!task_sighand_lock(t, &flags))
        return -1;
    int ret = 0;
    // One entry can't be linked twice, so repeats are counted: of three expiries before delivery,
    // the first queues it and the other two add 2 to overrun.
    if (!list_empty(&q->list)) {
        // Still queued: the timer ran over.
        q->info.timer.overrun++;
    } else if (!signal_prepare(sig, t, false)) {
        ret = 1; // ignored
    } else {
        signalfd_notify(t);
        sigpending *pending = type == PIDTYPE_SEND_PID ? &t->pending : &t->signal->shared_pending;
        list_add_tail(&q->list, &pending->list);
        pending->signal |= sigbit(sig);
        signal_complete(sig, t, type);
    }
    task_sighand_unlock(t, &flags);
    return ret;
}

// The kill family of calls.
namespace {

bool user_sig_valid(int sig) { return (unsigned)sig <= (unsigned)_NSIG; }

} // namespace

kernel_siginfo kill_siginfo(int sig, int code)
{
    kernel_siginfo info = {};
    info.si_signo = sig;
    info.si_code = code;
    info.kill.pid = task_tgid_vnr(get_current());
    info.kill.uid = from_kuid_munged(current_user_ns(), current_uid());
    return info;
}

namespace {

long kill_proc_info(int sig, kernel_siginfo *info, int pid)
{
    irq_save_guard irq;
    return kill_pid_info_send(sig, info, find_vpid(pid));
}

long kill_something_info(int sig, kernel_siginfo *info, int pid)
{
    if (pid > 0)
        return kill_proc_info(sig, info, pid);
    // This value has no positive counterpart, so -pid below would overflow.
    if (pid == (int)0x80000000)
        return -ESRCH;
    task_struct *curr = get_current();
    irq_save_guard irq;
    // Pid 0 means the caller's own process group, and -5 means group 5.
    if (pid != -1)
        return kill_pgrp_info_locked(sig, info, pid ? find_vpid(-pid) : curr->signal->pids[PIDTYPE_PGID]);
    int retval = 0, count = 0;
    for (list_head *pos = init_task.tasks.next; pos != &init_task.tasks; pos = pos->next) {
        task_struct *p = container_of(pos, task_struct, tasks);
        // Number 1 is the name space's first process, and 0 marks a task not visible from here.
        // The caller's own group is spared as well.
        if (task_pid_vnr(p) <= 1 || p->signal == curr->signal)
            continue;
        int err = group_signal_send_checked(sig, info, p, PIDTYPE_SEND_TGID);
        count++;
        // A refusal is counted but not kept as the result: if every candidate gives -EPERM the
        // call returns 0, and -ESRCH is left for having no candidates at all.
        if (err != -EPERM)
            retval = err;
    }
    return count ? retval : -ESRCH;
}

long send_specific(int tgid, int pid, int sig, kernel_siginfo *info)
{
    irq_save_guard irq;
    task_struct *p = task_lookup_by_vnr(pid);
    // A tgid of 0 comes from tkill and accepts any group. Otherwise the match guards against a
    // thread number that has been reused by another process.
    if (!p || (tgid > 0 && task_tgid_vnr(p) != tgid))
        return -ESRCH;
    int err = kill_permission_check(sig, info, p);
    if (!err && sig) {
        err = signal_deliver_to_task(sig, info, p, PIDTYPE_SEND_PID);
        // The thread is on its way out.
        if (err == -ESRCH)
            err = 0;
    }
    return err;
}

long tkill_common(int tgid, int pid, int sig)
{
    kernel_siginfo info = kill_siginfo(sig, SI_TKILL);
    return send_specific(tgid, pid, sig, &info);
}

// A user record with the given signal; forged kernel and tkill codes only
// toward oneself.
long queueinfo_take(kernel_siginfo *info, const void *uinfo, int sig, bool self)
{
    int err = siginfo_copy_from_user(info, uinfo);
    if (err)
        return err;
    info->si_signo = sig;
    // A positive code would make si_fromuser take the record for the kernel's and skip the
    // permission check, while SI_USER and SI_TKILL would vouch for a sender pid and uid that the
    // caller made up.
    if ((info->si_code >= 0 || info->si_code == SI_TKILL) && !self)
        return -EPERM;
    return 0;
}

} // namespace

long kill_syscall(int pid, int sig)
{
    if (!user_sig_valid(sig))
        return -EINVAL;
    kernel_siginfo info = kill_siginfo(sig, SI_USER);
    return kill_something_info(sig, &info, pid);
}

long tkill_syscall(int tid, int sig)
{
    if (tid <= 0 || !user_sig_valid(sig))
        return -EINVAL;
    return tkill_common(0, tid, sig);
}

long tgkill_syscall(int tgid, int tid, int sig)
{
    if (tgid <= 0 || tid <= 0 || !user_sig_valid(sig))
        return -EINVAL;
    return tkill_common(tgid, tid, sig);
}

long rt_sigqueueinfo_syscall(int pid, int sig, const void *uinfo)
{
    if (!user_sig_valid(sig))
        return -EINVAL;
    kernel_siginfo info;
    // task_pid_vnr is the calling thread's own number, so a thread other than the leader doesn't
    // count as self when it names its process.
    long err = queueinfo_take(&info, uinfo, sig, task_pid_vnr(get_current()) == pid);
    if (err)
        return err;
    return kill_proc_info(sig, &info, pid);
}

long rt_tgsigqueueinfo_syscall(int tgid, int tid, int sig, const void *uinfo)
{
    if (tgid <= 0 || tid <= 0 || !user_sig_valid(sig))
        return -EINVAL;
    task_struct *curr = get_current();
    kernel_siginfo info;
    long err = queueinfo_take(&info, uinfo, sig, task_pid_vnr(curr) == tid && task_tgid_vnr(curr) == tgid);
    if (err)
        return err;
    return send_specific(tgid, tid, sig, &info);
}

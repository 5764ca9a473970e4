// Signal generation: merging and queueing, the pending-signal limit, the
// ignore decision, stop and continue, the group kill, the choice of the
// woken thread, and the kill family of calls.
#include <morvu/ktest.h>
#include <morvu/signal.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/cred.h>
#include <morvu/pid.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/wait.h>
#include "ktest_mmu.h"

namespace {

// A thread group of records that never run: generation only looks at
// them and wakes none (they stay in the running state). Too big for the
// stack, so two live in static storage.
struct fake_records {
    // Upper bound for the thread count given to fake_group, whose constructor indexes t[] without
    // checking it.
    static constexpr int N = 3;
    signal_group sig;
    signal_handlers hand;
    task_struct t[N];
};
// Two slots let a test keep two groups alive at once, as the kernel thread and SIGKILL test does
// with k and g. A slot is in use while its fake_busy entry is true.
constinit fake_records fake_store[2];
constinit bool fake_busy[2];

// Claims a slot of fake_store for its lifetime and fills in just the fields that signal generation
// reads. At most two may be alive at the same time, since a third would be given slot 1 again.
class [[nodiscard]] fake_group {
public:
    explicit fake_group(int threads = 1, unsigned int task_flags = 0)
    {
        int slot = fake_busy[0] ? 1 : 0;
        fake_busy[slot] = true;
        r_ = &fake_store[slot];
        sig = &r_->sig;
        hand = &r_->hand;
        t = r_->t;
        // Clears whatever the slot's last user left: handlers, pending bits, flags and jobctl. It
        // has to come before the list heads are set up, because a zeroed list head is not an empty
        // list.
        memset(r_, 0, sizeof(*r_));
        INIT_LIST_HEAD(&sig->thread_head);
        INIT_LIST_HEAD(&sig->shared_pending.list);
        init_waitqueue_head(&hand->signalfd_wqh);
        task_struct *curr = get_current();
        // The limits are a copy, so a test can lower RLIMIT_SIGPENDING for the group without
        // touching the running task.
        memcpy(sig->rlim, curr->signal->rlim, sizeof(sig->rlim));
        sig->nr_threads = threads;
        for (int i = 0; i < threads; i++) {
            task_struct *p = &t[i];
            p->signal = sig;
            p->sighand = hand;
            p->flags = task_flags;
            // Slot 0 gets ids 4000 to 4002 and slot 1 gets 4010 to 4012, so two live groups never
            // share one.
            p->tgid = 4000 + 10 * slot;
            p->pid = p->tgid + i;
            // The pid and credentials are borrowed from the running task and no reference is taken
            // here. Queued signals are therefore charged to the real user of that task.
            p->thread_pid = curr->thread_pid;
            p->cred = p->real_cred = curr->cred;
            INIT_LIST_HEAD(&p->pending.list);
            list_add_tail(&p->thread_node, &sig->thread_head);
        }
        sig->curr_target = &t[0];
    }
    ~fake_group()
    {
        // Queued entries must go before the slot is released. The next constructor zeroes the list
        // heads, which would lose the entries and leave their charge on the user's pending count.
        for (int i = 0; i < sig->nr_threads; i++)
            sigqueue_flush(&t[i].pending);
        sigqueue_flush(&sig->shared_pending);
        fake_busy[r_ - fake_store] = false;
    }
    // A copy would flush the same queues and release the same slot a second time.
    fake_group(const fake_group &) = delete;
    fake_group &operator=(const fake_group &) = delete;

    signal_group *sig;
    signal_handlers *hand;
    task_struct *t;

private:
    fake_records *r_;
};

// Counts list entries, not pending bits; with sig 0 it counts every entry. A signal that is
// pending as a bit alone gives 0 here, which several tests use to tell the two apart.
int queued(const sigpending *q, int sig = 0)
{
    int n = 0;
    for (const list_head *pos = q->list.next; pos != &q->list; pos = pos->next)
        if (!sig || container_of(pos, sigqueue, list)->info.si_signo == sig)
            n++;
    return n;
}

// Counts from zero in queue order and gives null past the end. The result points into the live
// entry, so it is good only until that entry is flushed or dequeued.
const kernel_siginfo *nth_info(const sigpending *q, int n)
{
    for (const list_head *pos = q->list.next; pos != &q->list; pos = pos->next)
        if (!n--)
            return &container_of(pos, sigqueue, list)->info;
    return nullptr;
}

// The value acts as a tag that lets a test tell apart two entries of the same signal.
kernel_siginfo queue_info(int sig, u32 value)
{
    kernel_siginfo info = {};
    info.si_signo = sig;
    info.si_code = SI_QUEUE;
    info.rt.pid = 77;
    info.rt.value = value;
    return info;
}

// Every signal caught by a (never run) user handler, so none is fatal.
void catch_all(fake_group &g)
{
    // The address is never jumped to, as these threads never run. It only has to differ from the
    // special handler values.
    for (auto &a : g.hand->action)
        a.handler = 0x10000000;
}

// Wraps signal_send_common in the target's sighand lock. The default type puts the signal on the
// thread's own queue, while PIDTYPE_SEND_TGID puts it on the group's shared queue.
int send(int sig, kernel_siginfo *info, task_struct *t, int type = PIDTYPE_SEND_PID)
{
    unsigned long flags;
    if (!task_sighand_lock(t, &flags))
        return -ESRCH;
    int ret = signal_send_common(sig, info, t, type);
    task_sighand_unlock(t, &flags);
    return ret;
}

} // namespace

KTEST(signal, standard_signals_merge_and_real_time_ones_queue_in_order)
{
    fake_group g;
    catch_all(g);
    task_struct *t = &g.t[0];
    kernel_siginfo a = queue_info(SIGUSR1, 1), b = queue_info(SIGUSR1, 2);
    KT_EXPECT_EQ(send(SIGUSR1, &a, t), 0);
    KT_EXPECT_EQ(send(SIGUSR1, &b, t), 0);
    KT_EXPECT_EQ(queued(&t->pending, SIGUSR1), 1);
    // The merged send reported success, yet the first record is the one kept: the value is 1, not
    // 2.
    KT_EXPECT_EQ(nth_info(&t->pending, 0)->rt.value, 1u);
    kernel_siginfo r1 = queue_info(40, 10), r2 = queue_info(40, 20);
    KT_EXPECT_EQ(send(40, &r1, t), 0);
    KT_EXPECT_EQ(send(40, &r2, t), 0);
    KT_EXPECT_EQ(queued(&t->pending, 40), 2);
    // Entry 0 is SIGUSR1, so the two real-time records sit at 1 and 2 in the order they were sent.
    KT_EXPECT_EQ(nth_info(&t->pending, 1)->rt.value, 10u);
    KT_EXPECT_EQ(nth_info(&t->pending, 2)->rt.value, 20u);
    KT_EXPECT_EQ(t->pending.signal, sigbit(SIGUSR1) | sigbit(40));
    KT_EXPECT(task_flag_test(t, TIF_SIGPENDING_MASK));

    // Without information: the caller's ids as SI_USER; kernel-private:
    // SI_KERNEL.
    KT_EXPECT_EQ(send(SIGUSR2, SEND_SIG_NOINFO(), t), 0);
    const kernel_siginfo *i = nth_info(&t->pending, 3);
    KT_EXPECT(i && i->si_signo == SIGUSR2 && i->si_code == SI_USER);
    KT_EXPECT_EQ(i->kill.pid, get_current()->tgid);
    KT_EXPECT_EQ(send(41, SEND_SIG_PRIV(), t), 0);
    i = nth_info(&t->pending, 4);
    KT_EXPECT(i && i->si_code == SI_KERNEL && i->kill.pid == 0);

    // Flushing by mask takes entries and bits.
    sigqueue_flush_mask(sigbit(40), &t->pending);
    KT_EXPECT_EQ(queued(&t->pending, 40), 0);
    KT_EXPECT(!(t->pending.signal & sigbit(40)));
    // Of the five entries, the two for signal 40 are gone; SIGUSR1, SIGUSR2 and 41 remain.
    KT_EXPECT_EQ(queued(&t->pending), 3);
}

KTEST(signal, the_pending_limit_refuses_queued_real_time_signals_only)
{
    fake_group g;
    catch_all(g);
    task_struct *t = &g.t[0];
    g.sig->rlim[RLIMIT_SIGPENDING].rlim_cur = 0;
    // This counter belongs to the running task's user and may already be above zero, so the checks
    // compare with the value read beforehand.
    atomic_t *count = &t->real_cred->user->sigpending;
    int before = atomic_read(count);
    kernel_siginfo rt = queue_info(40, 1);
    // A queued real-time signal carries data the sender relies on, so it fails outright and leaves
    // no pending bit instead of arriving without its record.
    KT_EXPECT_EQ(send(40, &rt, t), -EAGAIN);
    KT_EXPECT_EQ(t->pending.signal, 0ull);
    // kill-style: arrives without information.
    KT_EXPECT_EQ(send(40, SEND_SIG_NOINFO(), t), 0);
    KT_EXPECT_EQ(t->pending.signal, sigbit(40));
    KT_EXPECT_EQ(queued(&t->pending), 0);
    // A standard signal with a queued code loses only its information; one
    // with a user code is over the limit anyway.
    kernel_siginfo usr = queue_info(SIGUSR1, 1);
    KT_EXPECT_EQ(send(SIGUSR1, &usr, t), 0);
    KT_EXPECT_EQ(queued(&t->pending), 0);
    KT_EXPECT_EQ(send(SIGUSR2, SEND_SIG_NOINFO(), t), 0);
    KT_EXPECT_EQ(queued(&t->pending), 1);
    KT_EXPECT_EQ(atomic_read(count), before + 1);
    // Flushing returns the charge as well as the entry, which brings the counter back to its
    // starting value.
    sigqueue_flush(&t->pending);
    KT_EXPECT_EQ(atomic_read(count), before);
}

KTEST(signal, kernel_threads_and_sigkill_take_bits_only)
{
    fake_group k(1, PF_KTHREAD);
    k.hand->action[40 - 1].handler = SIG_KTHREAD;
    KT_EXPECT_EQ(send(40, SEND_SIG_PRIV(), &k.t[0]), 0);
    KT_EXPECT_EQ(k.t[0].pending.signal, sigbit(40));
    // The bit is set with no entry behind it, even though the handler accepts the signal.
    KT_EXPECT_EQ(queued(&k.t[0].pending), 0);
    // A kernel thread's accepted signal from user space is dropped.
    k.hand->action[SIGUSR1 - 1].handler = SIG_KTHREAD;
    kernel_siginfo usr = queue_info(SIGUSR1, 1);
    usr.si_code = SI_USER;
    // Dropping the signal is not an error for the sender, so only the pending bit shows that it
    // was discarded.
    KT_EXPECT_EQ(send(SIGUSR1, &usr, &k.t[0]), 0);
    KT_EXPECT(!(k.t[0].pending.signal & sigbit(SIGUSR1)));

    fake_group g;
    KT_EXPECT_EQ(send(SIGKILL, SEND_SIG_NOINFO(), &g.t[0]), 0);
    KT_EXPECT(g.t[0].pending.signal & sigbit(SIGKILL));
    KT_EXPECT_EQ(queued(&g.t[0].pending), 0);
}

KTEST(signal, ignored_signals_are_discarded_unless_blocked)
{
    // One row per ignore decision. The queued column is the expected pending bit, not a list
    // entry, which matters for SIGKILL because that leaves no entry. The two unkillable SIGKILL
    // rows differ only in the sender: the kernel's gets through, the user's does not.
    struct {
        const char *name;
        int sig;
        unsigned long handler;
        bool blocked, unkillable, init;
        kernel_siginfo *info;
        bool queued;
    } cases[] = {
        {"ignore handler", SIGUSR1, SIG_IGN, false, false, false, SEND_SIG_NOINFO(), false},
        {"default ignore", SIGCHLD, SIG_DFL, false, false, false, SEND_SIG_NOINFO(), false},
        {"blocked and ignored", SIGUSR1, SIG_IGN, true, false, false, SEND_SIG_NOINFO(), true},
        {"caught", SIGCHLD, 0x10000000, false, false, false, SEND_SIG_NOINFO(), true},
        {"unkillable default", SIGTERM, SIG_DFL, false, true, false, SEND_SIG_NOINFO(), false},
        {"unkillable caught", SIGTERM, 0x10000000, false, true, false, SEND_SIG_NOINFO(), true},
        {"unkillable, forced kill", SIGKILL, SIG_DFL, false, true, false, SEND_SIG_PRIV(), true},
        {"unkillable, user kill", SIGKILL, SIG_DFL, false, true, false, SEND_SIG_NOINFO(), false},
        {"global init, kill", SIGKILL, SIG_DFL, false, false, true, SEND_SIG_PRIV(), false},
        {"global init, caught", SIGUSR1, 0x10000000, false, false, true, SEND_SIG_NOINFO(), true},
    };
    // Each row gets a freshly zeroed group, so handlers, flags and the changed tgid do not carry
    // over to the next one.
    for (auto &c : cases) {
        fake_group g;
        task_struct *t = &g.t[0];
        g.hand->action[c.sig - 1].handler = c.handler;
        // A blocked signal is kept even if ignored, since its handler may change before it is
        // unblocked.
        if (c.blocked)
            t->blocked = sigbit(c.sig);
        if (c.unkillable)
            g.sig->flags |= SIGNAL_UNKILLABLE;
        if (c.init)
            t->tgid = 1;
        KT_EXPECT_EQ(send(c.sig, c.info, t), 0);
        bool got = t->pending.signal & sigbit(c.sig);
        // The check below sits in a loop and cannot tell which row failed, so the name is printed
        // first.
        if (got != c.queued)
            printk("ktest: signal: case %s: pending %d\n", c.name, (int)got);
        KT_EXPECT_EQ(got, c.queued);
    }
}

KTEST(signal, stop_and_continue_cancel_each_other)
{
    fake_group g(2);
    KT_EXPECT_EQ(send(SIGCONT, SEND_SIG_NOINFO(), &g.t[1]), 0);
    // With handlers installed neither signal is ignored, so both can be seen pending. The SIGCONT
    // sent before this point met the default action and only has to return 0.
    g.hand->action[SIGTSTP - 1].handler = 0x10000000;
    g.hand->action[SIGCONT - 1].handler = 0x10000000;
    KT_EXPECT_EQ(send(SIGCONT, SEND_SIG_NOINFO(), &g.t[1]), 0);
    KT_EXPECT(g.t[1].pending.signal & sigbit(SIGCONT));
    // A stop signal takes SIGCONT out of every queue.
    KT_EXPECT_EQ(send(SIGTSTP, SEND_SIG_NOINFO(), &g.t[0], PIDTYPE_SEND_TGID), 0);
    // SIGCONT was on thread 1's own queue while SIGTSTP was sent to the group through thread 0, so
    // this shows that the removal reaches the other threads too.
    KT_EXPECT(!(g.t[1].pending.signal & sigbit(SIGCONT)));
    KT_EXPECT_EQ(queued(&g.t[1].pending), 0);
    KT_EXPECT(g.sig->shared_pending.signal & sigbit(SIGTSTP));
    // SIGCONT on a stopped group clears the stops and asks for a continue
    // report.
    g.sig->flags = SIGNAL_STOP_STOPPED;
    // The stopped state is written by hand, because threads that never run cannot stop themselves.
    g.sig->group_exit_code = SIGTSTP;
    g.t[0].jobctl = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME | SIGTSTP;
    KT_EXPECT_EQ(send(SIGCONT, SEND_SIG_NOINFO(), &g.t[0], PIDTYPE_SEND_TGID), 0);
    KT_EXPECT(!(g.sig->shared_pending.signal & sigbit(SIGTSTP)));
    KT_EXPECT_EQ(g.sig->flags, SIGNAL_CLD_CONTINUED | SIGNAL_STOP_CONTINUED);
    KT_EXPECT_EQ(g.sig->group_exit_code, 0);
    // Only the two request bits are compared; the signal number stored in the low bits of jobctl
    // is left out of the check.
    KT_EXPECT_EQ(g.t[0].jobctl & (JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME), 0ul);
    // A stop in progress reports the stop instead.
    g.sig->flags = 0;
    // A nonzero stop count with no stopped flag stands for a stop that has begun but not finished.
    g.sig->group_stop_count = 1;
    KT_EXPECT_EQ(send(SIGCONT, SEND_SIG_NOINFO(), &g.t[0], PIDTYPE_SEND_TGID), 0);
    KT_EXPECT_EQ(g.sig->flags, SIGNAL_CLD_STOPPED | SIGNAL_STOP_CONTINUED);
    KT_EXPECT_EQ(g.sig->group_stop_count, 0);
}

KTEST(signal, a_fatal_signal_kills_the_group_at_once_and_a_blocked_thread_is_passed_over)
{
    fake_group g(3);
    // Thread 0 blocks SIGUSR1: a caught group signal wakes thread 1.
    g.hand->action[SIGUSR1 - 1].handler = 0x10000000;
    g.t[0].blocked = sigbit(SIGUSR1);
    KT_EXPECT_EQ(send(SIGUSR1, SEND_SIG_NOINFO(), &g.t[0], PIDTYPE_SEND_TGID), 0);
    KT_EXPECT(!task_flag_test(&g.t[0], TIF_SIGPENDING_MASK));
    KT_EXPECT(task_flag_test(&g.t[1], TIF_SIGPENDING_MASK));
    // The search moves curr_target to the thread it picked, here from thread 0 to thread 1.
    KT_EXPECT(g.sig->curr_target == &g.t[1]);
    KT_EXPECT(!g.sig->flags);

    // Default SIGTERM: every thread gets SIGKILL and loses its requests.
    g.t[2].jobctl = JOBCTL_STOP_PENDING | JOBCTL_TRAPPING;
    KT_EXPECT_EQ(send(SIGTERM, SEND_SIG_NOINFO(), &g.t[0], PIDTYPE_SEND_TGID), 0);
    KT_EXPECT_EQ(g.sig->flags, SIGNAL_GROUP_EXIT);
    // The group records the signal that was sent, although what each thread finds pending is
    // SIGKILL.
    KT_EXPECT_EQ(g.sig->group_exit_code, SIGTERM);
    for (int i = 0; i < 3; i++) {
        KT_EXPECT(g.t[i].pending.signal & sigbit(SIGKILL));
        KT_EXPECT(task_flag_test(&g.t[i], TIF_SIGPENDING_MASK));
    }
    KT_EXPECT_EQ(g.t[2].jobctl, 0ul);

    // A core-dump signal is left to delivery.
    fake_group c(2);
    // The default action of SIGSEGV dumps core, so sending it starts no group exit and thread 1
    // gets no SIGKILL.
    KT_EXPECT_EQ(send(SIGSEGV, SEND_SIG_NOINFO(), &c.t[0], PIDTYPE_SEND_TGID), 0);
    KT_EXPECT_EQ(c.sig->flags, 0u);
    KT_EXPECT(!(c.t[1].pending.signal & sigbit(SIGKILL)));
}

KTEST(signal, kill_other_threads_counts_them_and_leaves_sigkill_in_each)
{
    fake_group g(3, PF_KTHREAD);
    g.sig->group_stop_count = 2;
    g.t[1].jobctl = JOBCTL_TRAP_STOP | JOBCTL_TRAPPING;
    g.t[2].exit_state = EXIT_ZOMBIE;
    unsigned long flags;
    KT_EXPECT(task_sighand_lock(&g.t[0], &flags));
    int n = kill_other_threads(&g.t[0]);
    task_sighand_unlock(&g.t[0], &flags);
    // The count covers threads 1 and 2 but not the caller, which also stays free of SIGKILL.
    KT_EXPECT_EQ(n, 2);
    KT_EXPECT_EQ(g.sig->group_stop_count, 0);
    KT_EXPECT(!(g.t[0].pending.signal & sigbit(SIGKILL)));
    KT_EXPECT(g.t[1].pending.signal & sigbit(SIGKILL));
    KT_EXPECT(task_flag_test(&g.t[1], TIF_SIGPENDING_MASK));
    KT_EXPECT_EQ(g.t[1].jobctl, 0ul);
    // An exited thread is counted but not signalled.
    KT_EXPECT(!(g.t[2].pending.signal & sigbit(SIGKILL)));
}

KTEST(signal, kill_calls_check_ids_signals_and_forged_codes)
{
    ktest_user_page page;
    task_struct *curr = get_current();
    // The calls run while the table is being built, against real processes. Every valid request
    // uses signal 0, which makes the checks and sends nothing; a real signal would hit the task
    // running the test. INT_MIN has its own row because it cannot be negated into a process group
    // id. The row for pid 30000 needs that id to be unused.
    struct {
        const char *name;
        long got, want;
    } cases[] = {
        {"kill negative signal", kill_syscall(curr->tgid, -1), -EINVAL},
        {"kill signal 65", kill_syscall(curr->tgid, 65), -EINVAL},
        {"kill INT_MIN", kill_syscall((int)0x80000000, 0), -ESRCH},
        {"kill no such pid", kill_syscall(30000, 0), -ESRCH},
        {"kill self, check only", kill_syscall(curr->tgid, 0), 0},
        {"kill -1, check only", kill_syscall(-1, 0), 0},
        {"tkill tid 0", tkill_syscall(0, 0), -EINVAL},
        {"tkill self", tkill_syscall(curr->pid, 0), 0},
        {"tgkill tgid 0", tgkill_syscall(0, curr->pid, 0), -EINVAL},
        {"tgkill wrong group", tgkill_syscall(curr->tgid + 1, curr->pid, 0), -ESRCH},
        {"tgkill self", tgkill_syscall(curr->tgid, curr->pid, 0), 0},
    };
    for (const auto &c : cases) {
        if (c.got != c.want)
            printk("ktest: signal: %s: %ld\n", c.name, c.got);
        KT_EXPECT_EQ(c.got, c.want);
    }

    auto *uinfo = reinterpret_cast<kernel_siginfo *>(page.user(0));
    *uinfo = {};
    uinfo->si_code = SI_USER;
    // A user code toward another process is forged.
    KT_EXPECT_EQ(rt_sigqueueinfo_syscall(2, 0, uinfo), -EPERM);
    // The same user code is accepted when the target is the caller itself.
    KT_EXPECT_EQ(rt_sigqueueinfo_syscall(task_pid_vnr(curr), 0, uinfo), 0);
    KT_EXPECT_EQ(rt_tgsigqueueinfo_syscall(curr->tgid, curr->pid, 0, uinfo), 0);
    KT_EXPECT_EQ(rt_tgsigqueueinfo_syscall(2, 2, 0, uinfo), -EPERM);
    uinfo->si_code = SI_QUEUE;
    // SI_QUEUE is a code user space may claim toward others, so the call passes. It also needs
    // process 2 to exist.
    KT_EXPECT_EQ(rt_sigqueueinfo_syscall(2, 0, uinfo), 0);
    // An unknown layout with a dirty tail, and a record that faults.
    uinfo->si_code = -8;
    // Byte 127 is the last of the 128-byte user record, beyond what an unknown code is allowed to
    // fill.
    page.user(0)[127] = 1;
    KT_EXPECT_EQ(rt_sigqueueinfo_syscall(2, 0, uinfo), -E2BIG);
    // Only 16 bytes are left before the end of the page, so reading the record runs off it.
    KT_EXPECT_EQ(rt_sigqueueinfo_syscall(2, 0, page.user(4096 - 16)), -EFAULT);
    // The record still has its bad code and dirty tail, so -EINVAL instead of -E2BIG shows that
    // the signal number is judged first.
    KT_EXPECT_EQ(rt_sigqueueinfo_syscall(2, -1, uinfo), -EINVAL);
}

// Cost of one private SIGUSR1 send to a kernel thread that accepts it.
KTEST(signal, bench_send_sig_info_to_a_kernel_thread)
{
    fake_group k(1, PF_KTHREAD);
    k.hand->action[SIGUSR1 - 1].handler = SIG_KTHREAD;
    const unsigned N = 200;
    unsigned long total = 0;
    for (unsigned i = 0; i < N; i++) {
        unsigned long t0;
        asm volatile("mftb %0" : "=r"(t0));
        int r = send_sig_info(SIGUSR1, SEND_SIG_PRIV(), &k.t[0]);
        unsigned long t1;
        asm volatile("mftb %0" : "=r"(t1));
        KT_EXPECT_EQ(r, 0);
        total += t1 - t0;
        // A bit left pending would make the next send merge and take a shorter path. Clearing the
        // bits is enough, since a kernel thread's signal leaves no entry to free.
        k.t[0].pending.signal = 0;
        task_flag_clear(&k.t[0], TIF_SIGPENDING_MASK);
    }
    // Scales timebase ticks by 5/2 and averages over the sends. Multiplying first keeps the half:
    // 40000 ticks give 200000, then 100000, then 500 per send.
    printk("bench: signal: send_sig_info SIGUSR1 to a kernel thread %lu instructions\n", total * 5 / 2 / N);
}

KTEST(signal, dequeue_takes_faults_first_then_the_lowest_in_queue_order)
{
    fake_group g;
    catch_all(g);
    task_struct *t = &g.t[0];
    kernel_siginfo r1 = queue_info(40, 1), r2 = queue_info(40, 2), usr = queue_info(SIGUSR1, 3);
    kernel_siginfo segv = {};
    segv.si_signo = SIGSEGV;
    segv.si_code = 1;
    segv.fault.addr = 0x1234;
    KT_EXPECT_EQ(send(40, &r1, t), 0);
    KT_EXPECT_EQ(send(SIGUSR1, &usr, t), 0);
    KT_EXPECT_EQ(send(40, &r2, t), 0);
    KT_EXPECT_EQ(send(SIGSEGV, &segv, t), 0);
    // The only signal here that goes to the shared queue; the others are private to the thread.
    KT_EXPECT_EQ(send(SIGTERM, SEND_SIG_NOINFO(), t, PIDTYPE_SEND_TGID), 0);
    kernel_siginfo info;
    int order[6];
    u32 detail[6];
    {
        // Interrupts are off while the signals are taken, so results are stored in arrays and
        // checked after the guard is gone.
        irq_save_guard irq;
        for (int i = 0; i < 6; i++) {
            // The mask names signals to hold back. SIGUSR2 is not pending, so it has no effect on
            // the order.
            order[i] = dequeue_signal(t, sigbit(SIGUSR2), &info);
            detail[i] = info.rt.value;
            if (order[i] == SIGSEGV)
                detail[i] = info.fault.addr;
        }
    }
    // SIGSEGV comes first as a fault although it was sent fourth. SIGUSR1 then precedes 40 as the
    // lower number, and the two 40s keep their order. SIGTERM is lower than 40 but waits, because
    // the private queue is emptied before the shared one. The final 0 means nothing is left.
    const int want[6] = {SIGSEGV, SIGUSR1, 40, 40, SIGTERM, 0};
    const u32 want_detail[5] = {0x1234, 3, 1, 2, 0};
    for (int i = 0; i < 6; i++)
        KT_EXPECT_EQ(order[i], want[i]);
    for (int i = 0; i < 5; i++)
        KT_EXPECT_EQ(detail[i], want_detail[i]);
    // The bit for 40 must outlive the first of its two entries and go with the second; otherwise
    // the second would never be found.
    KT_EXPECT_EQ(t->pending.signal, 0ull);
    KT_EXPECT_EQ(g.sig->shared_pending.signal, 0ull);
    // A merged or unqueued signal still arrives, as SI_USER from nobody.
    g.sig->rlim[RLIMIT_SIGPENDING].rlim_cur = 0;
    // With the limit at zero the signal is pending as a bit with no entry, so dequeue_signal has
    // to make up the record itself.
    KT_EXPECT_EQ(send(41, SEND_SIG_NOINFO(), t), 0);
    {
        irq_save_guard irq;
        KT_EXPECT_EQ(dequeue_signal(t, 0, &info), 41);
    }
    KT_EXPECT(info.si_code == SI_USER && info.kill.pid == 0);
}

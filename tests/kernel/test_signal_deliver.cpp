// Delivery on kernel threads: handlers and their flags, the fatal path,
// waiting for a signal; task work order and the exited mark; the argument
// checks of the mask, action, alternate-stack and wait calls.
#include <morvu/ktest.h>
#include <morvu/signal.h>
#include <morvu/task_work_push.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/time.h>
#include <morvu/printk.h>
#include "ktest_mmu.h"
#include "ktest_threads.h"

namespace {

struct deliver_run {
    int done;
    bool got;
    signal_delivery d;
    unsigned long handler_after;
    int waited, waited_zero;
    int before_fatal, after_fatal;
};
constinit deliver_run drun;

constexpr unsigned long FAKE_HANDLER = 0x10000000;

int deliver_thread(void *)
{
    task_struct *curr = get_current();
    k_sigaction act = {FAKE_HANDLER, SA_RESETHAND | SA_SIGINFO, 0, sigbit(SIGUSR2)};
    (void)sigaction_change(SIGUSR1, &act, nullptr);
    ktest::mark_done(&drun.done);
    while (!signal_pending(curr)) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!signal_pending(curr))
            schedule();
        set_current_state(TASK_RUNNING);
    }
    drun.got = signal_get_deliverable(&drun.d);
    drun.handler_after = curr->sighand->action[SIGUSR1 - 1].handler;
    // Waiting: nothing pending with a zero timeout, then SIGUSR2 from the
    // test; blocked first, or its default action would end the group.
    current_blocked_set(curr->blocked | sigbit(SIGUSR2));
    timespec64 zero = {0, 0};
    kernel_siginfo info;
    drun.waited_zero = sigtimedwait_do(sigbit(SIGUSR2), &info, &zero);
    ktest::mark_done(&drun.done);
    drun.waited = sigtimedwait_do(sigbit(SIGUSR2), &info, nullptr);
    ktest::mark_done(&drun.done);
    // Default SIGTERM: the thread ends inside delivery.
    while (!signal_pending(curr)) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!signal_pending(curr))
            schedule();
        set_current_state(TASK_RUNNING);
    }
    drun.before_fatal = 1;
    signal_delivery d;
    (void)signal_get_deliverable(&d);
    drun.after_fatal = 1;
    do_exit(0);
}

} // namespace

KTEST(signal_deliver, a_handler_is_returned_once_and_a_default_fatal_signal_ends_the_thread)
{
    drun = {};
    task_struct *t = ktest::thread_start(deliver_thread, nullptr, "sigdeliver");
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    get_task_struct(t);
    ktest::idle_until(&drun.done, 1);
    KT_EXPECT_EQ(send_sig_info(SIGUSR1, SEND_SIG_PRIV(), t), 0);
    ktest::idle_until(&drun.done, 2);
    KT_EXPECT(drun.got);
    KT_EXPECT_EQ(drun.d.sig, SIGUSR1);
    KT_EXPECT_EQ(drun.d.handler, FAKE_HANDLER);
    KT_EXPECT_EQ(drun.d.sa_mask, sigbit(SIGUSR2));
    // Kernel threads take bits only: the information is the default one.
    KT_EXPECT_EQ(drun.d.info.si_code, SI_USER);
    // SA_RESETHAND: the next one takes the default action.
    KT_EXPECT_EQ(drun.handler_after, SIG_DFL);
    KT_EXPECT_EQ(drun.waited_zero, -EAGAIN);
    ktest::idle_until_asleep(t);
    KT_EXPECT_EQ(send_sig_info(SIGUSR2, SEND_SIG_PRIV(), t), 0);
    ktest::idle_until(&drun.done, 3);
    KT_EXPECT_EQ(drun.waited, SIGUSR2);
    KT_EXPECT_EQ(send_sig_info(SIGTERM, SEND_SIG_PRIV(), t), 0);
    while (READ_ONCE(t->exit_state) != EXIT_DEAD)
        ktest::wait_step();
    KT_EXPECT_EQ(drun.before_fatal, 1);
    KT_EXPECT_EQ(drun.after_fatal, 0);
    KT_EXPECT(t->flags & PF_SIGNALED);
    KT_EXPECT_EQ(t->exit_code, SIGTERM);
    put_task_struct(t);
    ktest::rcu_flush();
}

namespace {

struct work_run {
    int done;
    int order[3];
    int n;
    int after_run; // what the thread's own run had done
    callback_head a, b, c, late;
};
constinit work_run wrun;

void work_a(callback_head *) { wrun.order[wrun.n++] = 1; }
void work_c(callback_head *) { wrun.order[wrun.n++] = 3; }
// Queues more work while the list runs: the same run takes it after.
void work_b(callback_head *)
{
    wrun.order[wrun.n++] = 2;
    wrun.c.func = work_c;
    if (task_callback_queue(get_current(), &wrun.c, TWA_NONE))
        wrun.n = -10;
}

int work_thread(void *)
{
    task_struct *curr = get_current();
    wrun.a.func = work_a;
    wrun.b.func = work_b;
    if (task_callback_queue(curr, &wrun.a, TWA_NONE) || task_callback_queue(curr, &wrun.b, TWA_RESUME))
        wrun.n = -1;
    task_callbacks_run();
    wrun.after_run = wrun.n;
    ktest::mark_done(&wrun.done);
    // The exit runs the empty list once more and leaves the mark.
    do_exit(0);
}

} // namespace

KTEST(signal_deliver, task_work_runs_newest_first_and_an_exited_task_refuses_more)
{
    wrun = {};
    task_struct *t = ktest::thread_start(work_thread, nullptr, "taskwork");
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    get_task_struct(t);
    ktest::idle_until(&wrun.done, 1);
    KT_EXPECT_EQ(wrun.after_run, 3);
    KT_EXPECT_EQ(wrun.order[0], 2);
    KT_EXPECT_EQ(wrun.order[1], 1);
    KT_EXPECT_EQ(wrun.order[2], 3);
    while (READ_ONCE(t->exit_state) != EXIT_DEAD)
        ktest::wait_step();
    wrun.late.func = work_a;
    KT_EXPECT_EQ(task_callback_queue(t, &wrun.late, TWA_NONE), -ESRCH);
    put_task_struct(t);
    ktest::rcu_flush();

    // Cancelling finds the newest match.
    task_struct *curr = get_current();
    callback_head x = {nullptr, work_a}, y = {nullptr, work_b};
    KT_EXPECT_EQ(task_callback_queue(curr, &x, TWA_NONE), 0);
    KT_EXPECT_EQ(task_callback_queue(curr, &y, TWA_NONE), 0);
    KT_EXPECT(task_callback_cancel(curr, work_a) == &x);
    KT_EXPECT(task_callback_cancel(curr, work_a) == nullptr);
    KT_EXPECT(task_callback_cancel(curr, work_b) == &y);
    KT_EXPECT(curr->task_works == nullptr);
}

namespace {

// A callback that logs its id and may queue the next node when it runs.
struct logged_work {
    callback_head head;
    int id;
    logged_work *queues;
};
struct work_log {
    int ids[8];
    int n;
};
constinit work_log wlog;

void logged_fn(callback_head *h)
{
    auto *w = container_of(h, logged_work, head);
    if (wlog.n < 8)
        wlog.ids[wlog.n++] = w->id;
    if (w->queues && task_callback_queue(get_current(), &w->queues->head, TWA_NONE))
        wlog.n = -100;
}

struct run_result {
    work_log log;
    callback_head *left;
};

// Queues nodes 1..queued (newest last), node 1 queueing extra when it runs,
// then runs the list by the general or the in-line form.
run_result run_shape(int queued, int extra, bool exiting, bool inline_form)
{
    task_struct *curr = get_current();
    logged_work nodes[4] = {};
    for (int i = 0; i < 4; i++) {
        nodes[i].head.func = logged_fn;
        nodes[i].id = i + 1;
    }
    if (extra)
        nodes[0].queues = &nodes[extra - 1];
    wlog = {};
    for (int i = 0; i < queued; i++)
        if (task_callback_queue(curr, &nodes[i].head, TWA_NONE))
            wlog.n = -50;
    if (exiting)
        curr->flags |= PF_EXITING;
    if (inline_form)
        task_callbacks_run_inline(curr);
    else
        task_callbacks_run();
    run_result r = {wlog, curr->task_works};
    if (exiting) {
        // Undo the exit mark for the test thread's own further work.
        curr->flags &= ~PF_EXITING;
        curr->task_works = nullptr;
    }
    return r;
}

} // namespace

// The resume path's in-line run of a single callback against the general
// run: the same callbacks in the same order and the same list left, for an
// empty list, one, two, work queued by the one, and an exiting task.
KTEST(signal_deliver, the_in_line_run_of_one_callback_runs_as_the_general_run)
{
    struct shape {
        int queued, extra;
        bool exiting;
        int ran;
    } shapes[] = {
        {0, 0, false, 0}, {1, 0, false, 1}, {2, 0, false, 2}, {1, 3, false, 2},
        {3, 4, false, 4}, {1, 0, true, 1},  {0, 0, true, 0},  {1, 2, true, 2},
    };
    for (const shape &sh : shapes) {
        const run_result general = run_shape(sh.queued, sh.extra, sh.exiting, false);
        const run_result in_line = run_shape(sh.queued, sh.extra, sh.exiting, true);
        KT_EXPECT_EQ(general.log.n, sh.ran);
        KT_EXPECT_EQ(in_line.log.n, general.log.n);
        for (int i = 0; i < general.log.n && i < 8; i++)
            KT_EXPECT_EQ(in_line.log.ids[i], general.log.ids[i]);
        KT_EXPECT(in_line.left == general.left);
        KT_EXPECT(general.left == (sh.exiting ? &task_works_exited : nullptr));
    }
    // A list already holding the exit mark: neither form runs it or takes it
    // away, and queueing still fails.
    for (int inline_form = 0; inline_form < 2; inline_form++) {
        task_struct *curr = get_current();
        logged_work probe = {};
        probe.head.func = logged_fn;
        curr->flags |= PF_EXITING;
        curr->task_works = &task_works_exited;
        wlog = {};
        if (inline_form)
            task_callbacks_run_inline(curr);
        else
            task_callbacks_run();
        KT_EXPECT_EQ(wlog.n, 0);
        KT_EXPECT(curr->task_works == &task_works_exited);
        KT_EXPECT_EQ(task_callback_queue(curr, &probe.head, TWA_NONE), -ESRCH);
        curr->flags &= ~PF_EXITING;
        curr->task_works = nullptr;
    }
    KT_EXPECT(get_current()->task_works == nullptr);
}

KTEST(signal_deliver, mask_action_stack_and_wait_calls_check_their_arguments)
{
    ktest_user_page page;
    task_struct *curr = get_current();
    const sigset64 saved_blocked = curr->blocked;
    // User sets are two words, signals 1-32 first.
    auto *uset = reinterpret_cast<sigset64 *>(page.user(0));
    auto *uset_words = reinterpret_cast<u32 *>(page.user(0));
    auto *uold_words = reinterpret_cast<u32 *>(page.user(8));
    *uset = ~0ull;
    auto *uold = reinterpret_cast<sigset64 *>(page.user(8));
    KT_EXPECT_EQ(rt_sigprocmask_syscall(0, uset, uold, 4), -EINVAL);
    KT_EXPECT_EQ(rt_sigprocmask_syscall(3, uset, uold, 8), -EINVAL);
    KT_EXPECT_EQ(rt_sigprocmask_syscall(0, uset, uold, 8), 0);
    // SIGKILL and SIGSTOP are never blocked; the old mask comes back.
    KT_EXPECT_EQ(curr->blocked, ~(sigbit(SIGKILL) | sigbit(SIGSTOP)));
    KT_EXPECT_EQ(uold_words[0], (u32)saved_blocked);
    KT_EXPECT_EQ(uold_words[1], (u32)(saved_blocked >> 32));
    uset_words[0] = (u32)sigbit(SIGUSR1);
    uset_words[1] = (u32)(sigbit(40) >> 32);
    KT_EXPECT_EQ(rt_sigprocmask_syscall(2, uset, nullptr, 8), 0);
    KT_EXPECT_EQ(curr->blocked, sigbit(SIGUSR1) | sigbit(40));
    uset_words[0] = (u32)saved_blocked;
    uset_words[1] = (u32)(saved_blocked >> 32);
    KT_EXPECT_EQ(rt_sigprocmask_syscall(2, uset, nullptr, 8), 0);
    KT_EXPECT_EQ(curr->blocked, saved_blocked);
    KT_EXPECT_EQ(rt_sigprocmask_syscall(2, reinterpret_cast<sigset64 *>(page.user(4096 - 4)), nullptr, 8), -EFAULT);

    // Actions.
    k_sigaction act = {FAKE_HANDLER, 0, 0, ~0ull}, old = {};
    KT_EXPECT_EQ(sigaction_change(SIGKILL, &act, nullptr), -EINVAL);
    KT_EXPECT_EQ(sigaction_change(SIGSTOP, &act, nullptr), -EINVAL);
    KT_EXPECT_EQ(sigaction_change(0, nullptr, &old), -EINVAL);
    KT_EXPECT_EQ(sigaction_change(65, nullptr, &old), -EINVAL);
    KT_EXPECT_EQ(sigaction_change(SIGKILL, nullptr, &old), 0);
    k_sigaction saved;
    KT_EXPECT_EQ(sigaction_change(SIGUSR2, &act, &saved), 0);
    KT_EXPECT_EQ(curr->sighand->action[SIGUSR2 - 1].mask, ~(sigbit(SIGKILL) | sigbit(SIGSTOP)));
    KT_EXPECT_EQ(rt_sigaction_syscall(SIGUSR2, nullptr, page.user(64), 4), -EINVAL);
    KT_EXPECT_EQ(rt_sigaction_syscall(SIGUSR2, nullptr, page.user(64), 8), 0);
    KT_EXPECT_EQ(*reinterpret_cast<u32 *>(page.user(64)), (u32)FAKE_HANDLER);
    KT_EXPECT_EQ(signal_syscall(SIGUSR2, SIG_DFL), (long)FAKE_HANDLER);
    KT_EXPECT_EQ(curr->sighand->action[SIGUSR2 - 1].flags, SA_RESETHAND | SA_NODEFER);
    KT_EXPECT_EQ(sigaction_change(SIGUSR2, &saved, nullptr), 0);

    // Alternate stacks: the size floor, the modes, disabling.
    const unsigned long ss_sp = curr->sas_ss_sp;
    const size_t ss_size = curr->sas_ss_size;
    const unsigned int ss_flags = curr->sas_ss_flags;
    struct user_stack {
        u32 sp;
        s32 flags;
        u32 size;
    };
    auto *ss = reinterpret_cast<user_stack *>(page.user(128));
    auto *oss = reinterpret_cast<user_stack *>(page.user(192));
    struct {
        s32 flags;
        u32 size;
        long want;
    } stacks[] = {
        {0, 2047, -ENOMEM}, {0, 2048, 0}, {SS_ONSTACK, 4096, 0}, {3, 4096, -EINVAL},
        {(s32)SS_AUTODISARM, 4096, 0}, {SS_DISABLE, 0, 0},
    };
    for (const auto &c : stacks) {
        *ss = {0x20000000, c.flags, c.size};
        KT_EXPECT_EQ(sigaltstack_syscall(ss, nullptr), c.want);
    }
    KT_EXPECT_EQ(curr->sas_ss_size, 0u);
    *ss = {0x20000000, 0, 8192};
    KT_EXPECT_EQ(sigaltstack_syscall(ss, oss), 0);
    KT_EXPECT_EQ(oss->flags, SS_DISABLE);
    KT_EXPECT_EQ(sigaltstack_syscall(nullptr, oss), 0);
    KT_EXPECT(oss->sp == 0x20000000 && oss->size == 8192 && oss->flags == 0);
    KT_EXPECT_EQ(sigaltstack_syscall(page.user(4096 - 4), nullptr), -EFAULT);
    curr->sas_ss_sp = ss_sp;
    curr->sas_ss_size = ss_size;
    curr->sas_ss_flags = ss_flags;

    // Waiting: set size, time values, a zero timeout.
    *uset = sigbit(SIGUSR2);
    auto *ts = reinterpret_cast<kernel_timespec *>(page.user(256));
    *ts = {0, 0};
    KT_EXPECT_EQ(rt_sigtimedwait_time64_syscall(uset, nullptr, ts, 4), -EINVAL);
    KT_EXPECT_EQ(rt_sigtimedwait_time64_syscall(uset, nullptr, ts, 8), -EAGAIN);
    *ts = {0, 1000000000};
    KT_EXPECT_EQ(rt_sigtimedwait_time64_syscall(uset, nullptr, ts, 8), -EINVAL);
    *ts = {-1, 0};
    KT_EXPECT_EQ(rt_sigtimedwait_time64_syscall(uset, nullptr, ts, 8), -EINVAL);
    KT_EXPECT_EQ(rt_sigpending_syscall(uset, 9), -EINVAL);
    KT_EXPECT_EQ(rt_sigpending_syscall(uset, 8), 0);
    KT_EXPECT_EQ(*uset, 0ull);
    KT_EXPECT_EQ(curr->blocked, saved_blocked);
    KT_EXPECT(!signal_pending(curr));
}

namespace {

struct order_run {
    int done;
    int first, second;           // a fault's signal before a lower one
    bool pending_after_take;     // SIGUSR2 still pending beside the taken one
    bool pending_after_mask;     // blocked by the handler's mask
    int after_unmask;
    bool pending_while_blocked;  // sent again while its handler runs
    bool pending_after_restore;
    int again;
};
constinit order_run orun;

int take(signal_delivery *d)
{
    return signal_get_deliverable(d) ? d->sig : 0;
}

int order_thread(void *)
{
    task_struct *curr = get_current();
    const sigset64 blocked = curr->blocked;
    k_sigaction act = {FAKE_HANDLER, SA_SIGINFO, 0, sigbit(SIGUSR2)};
    (void)sigaction_change(SIGUSR1, &act, nullptr);
    (void)sigaction_change(SIGUSR2, &act, nullptr);
    (void)sigaction_change(SIGSEGV, &act, nullptr);
    signal_delivery d;
    (void)send_sig_info(SIGUSR1, SEND_SIG_PRIV(), curr);
    (void)send_sig_info(SIGSEGV, SEND_SIG_PRIV(), curr);
    orun.first = take(&d);
    orun.second = take(&d);
    current_blocked_set(blocked);

    // The handler's mask blocks the other pending one.
    (void)send_sig_info(SIGUSR1, SEND_SIG_PRIV(), curr);
    (void)send_sig_info(SIGUSR2, SEND_SIG_PRIV(), curr);
    if (take(&d) == SIGUSR1) {
        orun.pending_after_take = signal_pending(curr);
        signal_frame_setup_finish(0, &d, 0);
        orun.pending_after_mask = signal_pending(curr);
        current_blocked_set(blocked);
        orun.after_unmask = take(&d);
    }
    current_blocked_set(blocked);

    // Nothing else pending: the mask grows and the flag stays clear until
    // an unblocked signal is there.
    (void)send_sig_info(SIGUSR1, SEND_SIG_PRIV(), curr);
    if (take(&d) == SIGUSR1) {
        signal_frame_setup_finish(0, &d, 0);
        (void)send_sig_info(SIGUSR1, SEND_SIG_PRIV(), curr);
        orun.pending_while_blocked = signal_pending(curr);
        current_blocked_set(blocked);
        orun.pending_after_restore = signal_pending(curr);
        orun.again = take(&d);
    }
    ktest::mark_done(&orun.done);
    do_exit(0);
}

} // namespace

KTEST(signal_deliver, the_next_handled_signal_and_the_mask_after_its_frame)
{
    orun = {};
    task_struct *t = ktest::thread_start(order_thread, nullptr, "sigorder");
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    ktest::idle_until(&orun.done, 1);
    KT_EXPECT_EQ(orun.first, SIGSEGV);
    KT_EXPECT_EQ(orun.second, SIGUSR1);
    KT_EXPECT(orun.pending_after_take);
    KT_EXPECT(!orun.pending_after_mask);
    KT_EXPECT_EQ(orun.after_unmask, SIGUSR2);
    KT_EXPECT(!orun.pending_while_blocked);
    KT_EXPECT(orun.pending_after_restore);
    KT_EXPECT_EQ(orun.again, SIGUSR1);
    ktest::rcu_flush();
}

namespace {

struct share_run {
    int done;
    unsigned long ticks;
    int delivered;
};
constinit share_run srun;

// The generic share of a handled signal's round trip: taking a pending
// SIGUSR1 with a handler and the mask update after its frame is built.
int delivery_share_thread(void *)
{
    task_struct *curr = get_current();
    k_sigaction act = {FAKE_HANDLER, SA_SIGINFO, 0, 0};
    (void)sigaction_change(SIGUSR1, &act, nullptr);
    const sigset64 blocked = curr->blocked;
    constexpr int N = 200;
    for (int i = 0; i < N; i++) {
        (void)send_sig_info(SIGUSR1, SEND_SIG_PRIV(), curr);
        unsigned long t0, t1;
        asm volatile("mftb %0" : "=r"(t0));
        signal_delivery d;
        const bool got = signal_get_deliverable(&d);
        if (got)
            signal_frame_setup_finish(0, &d, 0);
        asm volatile("mftb %0" : "=r"(t1));
        srun.ticks += t1 - t0;
        srun.delivered += got && d.sig == SIGUSR1;
        current_blocked_set(blocked);
    }
    ktest::mark_done(&srun.done);
    do_exit(0);
}

} // namespace

KTEST(signal_deliver, bench_generic_share_of_a_handled_signal)
{
    srun = {};
    task_struct *t = ktest::thread_start(delivery_share_thread, nullptr, "sigshare");
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    ktest::idle_until(&srun.done, 1);
    KT_EXPECT_EQ(srun.delivered, 200);
    printk("bench: signal: signal_get_deliverable plus signal_frame_setup_finish for a handled SIGUSR1 %lu "
           "instructions\n", ktest::per_op(srun.ticks, 200));
    ktest::rcu_flush();
}

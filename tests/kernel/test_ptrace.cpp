// The tracing access rule over credential sets of a caller and a target
// record: ids, CAP_SYS_PTRACE, the dumpable mode and the subset rule; the
// attach refusals user programs cannot reach, and the stop protocol on a
// kernel thread.
#include <morvu/ktest.h>
#include <morvu/ptrace.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/mm_types.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/signal.h>
#include <morvu/irqflags.h>
#include <morvu/list.h>
#include <morvu/pid.h>
#include "ktest_threads.h"

namespace {

// A bare record that is never run: the access case fills in only the group, credentials and memory
// it needs, and clears the pointers to them at the end.
constinit task_struct ptrace_target;
constinit signal_group ptrace_target_group;
constinit mm_struct ptrace_target_mm;

// Starts from a copy of the current credentials, then sets all four user and all four group ids
// alike. The caller gets null when no copy can be made, and otherwise a reference to drop with
// put_cred.
credentials *ids_cred(kuid_t uid, kgid_t gid, bool ptrace_cap, bool full_caps)
{
    credentials *c = prepare_creds();
    if (!c)
        return nullptr;
    c->uid = c->euid = c->suid = c->fsuid = uid;
    c->gid = c->egid = c->sgid = c->fsgid = gid;
    c->cap_permitted = c->cap_effective = full_caps ? CAP_FULL_SET : CAP_EMPTY_SET;
    // Raised in both sets, so the capability is permitted and in effect at once.
    if (ptrace_cap) {
        cap_raise(c->cap_permitted, CAP_SYS_PTRACE);
        cap_raise(c->cap_effective, CAP_SYS_PTRACE);
    }
    return c;
}

} // namespace

KTEST(ptrace, access_check_over_ids_capabilities_dumpable_and_modes)
{
    // Each row changes little from its neighbours, so a failure points at one rule. The last two
    // rows give the caller matching ids and the capability, yet expect a refusal for the mode
    // alone.
    struct {
        const char *name;
        kuid_t caller_uid, caller_fsuid;
        bool caller_cap;
        kuid_t target_uid;
        bool target_full_caps;
        int dumpable; // -1: no mm
        unsigned int mode;
        int want;
    } cases[] = {
        {"same ids", 1000, 1000, false, 1000, false, -1, PTRACE_MODE_ATTACH_REALCREDS, 0},
        {"other ids", 1000, 1000, false, 1001, false, -1, PTRACE_MODE_ATTACH_REALCREDS, -EPERM},
        {"other ids, CAP_SYS_PTRACE", 1000, 1000, true, 1001, false, -1, PTRACE_MODE_ATTACH_REALCREDS, 0},
        {"target holds more capabilities", 1000, 1000, false, 1000, true, -1, PTRACE_MODE_READ_REALCREDS, -EPERM},
        {"dumpable by its user", 1000, 1000, false, 1000, false, 1, PTRACE_MODE_READ_REALCREDS, 0},
        {"not dumpable", 1000, 1000, false, 1000, false, 0, PTRACE_MODE_READ_REALCREDS, -EPERM},
        {"not dumpable, CAP_SYS_PTRACE", 1000, 1000, true, 1000, false, 0, PTRACE_MODE_READ_REALCREDS, 0},
        {"file-system ids match", 1001, 1000, false, 1000, false, -1, PTRACE_MODE_READ_FSCREDS, 0},
        {"real ids do not", 1001, 1000, false, 1000, false, -1, PTRACE_MODE_READ_REALCREDS, -EPERM},
        {"both credential modes", 1000, 1000, true, 1000, false, -1, PTRACE_MODE_READ | 0x18, -EPERM},
        {"neither credential mode", 1000, 1000, true, 1000, false, -1, PTRACE_MODE_READ, -EPERM},
    };
    task_struct *t = &ptrace_target;
    t->signal = &ptrace_target_group;
    ptrace_target_mm.user_ns = &init_user_ns;
    for (const auto &c : cases) {
        credentials *caller = ids_cred(c.caller_uid, c.caller_uid, c.caller_cap, false);
        credentials *target = ids_cred(c.target_uid, c.target_uid, false, c.target_full_caps);
        KT_EXPECT(caller && target);
        if (!caller || !target)
            return;
        // Splits the file-system ids from the real ones. With real id 1001, file-system id 1000
        // and target 1000, the file-system mode is allowed and the real mode is refused.
        caller->fsuid = c.caller_fsuid;
        caller->fsgid = c.caller_fsuid;
        t->cred = t->real_cred = target;
        t->mm = nullptr;
        // At -1 the target keeps a null mm and the dumpable rule does not come in; otherwise the
        // value goes straight into the flags word.
        if (c.dumpable >= 0) {
            ptrace_target_mm.flags = (unsigned long)c.dumpable;
            t->mm = &ptrace_target_mm;
        }
        // Noted before the checks, so the count below covers only the messages logged for this
        // row.
        u64 seq = log_ring_next_seq(log_ring_current);
        // The check judges the current thread, so the caller's credentials are put on for just
        // these two calls and taken off before anything is reported.
        const credentials *old = override_creds(caller);
        int got = ptrace_access_check(t, c.mode);
        bool allowed = ptrace_access_allowed(t, c.mode);
        revert_creds(old);
        if (got != c.want)
            printk("ktest: ptrace: %s: %d\n", c.name, got);
        KT_EXPECT_EQ(got, c.want);
        KT_EXPECT_EQ(allowed, c.want == 0);
        // Just one of the two bits in 0x18 must be set. None or both logs a warning, and as both
        // functions are called with the mode, two warnings are expected.
        bool warned = (c.mode & 0x18) == 0 || (c.mode & 0x18) == 0x18;
        KT_EXPECT_EQ(ktest_log_count(seq, "denying ptrace access check without PTRACE_MODE_*CREDS"),
                     warned ? 2 : 0);
        // Dropped only after revert_creds, when the thread no longer runs on them.
        put_cred(caller);
        put_cred(target);
    }
    // Within one's own thread group everything is allowed.
    KT_EXPECT_EQ(ptrace_access_check(get_current(), PTRACE_MODE_ATTACH_REALCREDS), 0);
    // The last row's credentials have been put, so the static record must not go on pointing at
    // them.
    t->cred = t->real_cred = nullptr;
    t->mm = nullptr;
}

namespace {

// done reaches 1 when the thread is up and 2 when it has finished with tracing. resumed_with is
// written before the second mark, so it may be read once done is 2.
struct trace_run {
    int done;
    int resumed_with;
};
constinit trace_run trun;

// A kernel thread made our tracee by hand reports an exit event and waits
// for us.
// Sleeps until the tracing word says traced (or no longer traced).
void sleep_until_traced(task_struct *curr, bool traced)
{
    // The negation turns the word into 0 or 1 before comparing. With traced true the loop runs
    // while ptrace is 0, with false while it is not.
    while (!READ_ONCE(curr->ptrace) == traced) {
        // The sleeping state is set before the word is looked at again, so a wake-up between that
        // look and schedule makes the thread runnable and is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (!READ_ONCE(curr->ptrace) == traced)
            schedule();
        __set_current_state(TASK_RUNNING);
    }
}

int event_tracee(void *)
{
    task_struct *curr = get_current();
    ktest::mark_done(&trun.done);
    sleep_until_traced(curr, true);
    curr->ptrace_message = 42;
    ptrace_trap_notify((PTRACE_EVENT_EXIT << 8) | SIGTRAP);
    // Once the stop is over, exit_code holds the signal given with the resume, which the case
    // expects to be 7.
    trun.resumed_with = curr->exit_code;
    // Waits until the case has unlinked it, so the thread exits as an ordinary one and not as a
    // tracee.
    sleep_until_traced(curr, false);
    ktest::mark_done(&trun.done);
    do_exit(0);
}

} // namespace

KTEST(ptrace, attach_refuses_kernel_threads_oneself_bad_seizes_and_strangers)
{
    trun = {};
    task_struct *t = ktest::thread_start(event_tracee, nullptr, "ptracee");
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    ktest::idle_until(&trun.done, 1);
    const long pid = task_pid_vnr(t);
    KT_EXPECT_EQ(ptrace_syscall(PTRACE_ATTACH, pid, 0, 0), -EPERM);
    KT_EXPECT_EQ(ptrace_syscall(PTRACE_SEIZE, pid, 0, 0), -EPERM);
    KT_EXPECT_EQ(ptrace_syscall(PTRACE_ATTACH, task_pid_vnr(get_current()), 0, 0), -EPERM);
    // The same thread gave -EPERM with clean arguments, so -EIO here shows that a nonzero address
    // is refused before the target is judged. The options value in the next call is refused in the
    // same way.
    KT_EXPECT_EQ(ptrace_syscall(PTRACE_SEIZE, pid, 4, 0), -EIO);
    KT_EXPECT_EQ(ptrace_syscall(PTRACE_SEIZE, pid, 0, 0x200000), -EIO);
    // An id that no task has, so the lookup itself fails.
    KT_EXPECT_EQ(ptrace_syscall(PTRACE_ATTACH, 0x7ffffff, 0, 0), -ESRCH);
    // Requests need our own stopped tracee.
    KT_EXPECT_EQ(ptrace_syscall(PTRACE_CONT, pid, 0, 0), -ESRCH);
    KT_EXPECT_EQ(ptrace_syscall(PTRACE_KILL, pid, 0, 0), -ESRCH);
    // None of the refused calls may leave a trace, either on the thread or on the caller's list.
    KT_EXPECT(!t->ptrace && list_empty(&get_current()->ptraced));

    // The stop protocol: the event stop records its code and siginfo,
    // holds the thread until a resume, and the resume signal comes back.
    {
        // The tracing word and the link to the tracer are set with interrupts off. The block ends
        // the guard before the wake-up and the wait below.
        irq_save_guard irq;
        t->ptrace = PT_PTRACED | PT_SEIZED;
        ptrace_link_tracer(t, get_current(), current_cred());
    }
    wake_up_process(t);
    while (!(READ_ONCE(t->state) & __TASK_TRACED))
        ktest::wait_step();
    // Event 6 shifted up by 8 bits gives 0x600, and SIGTRAP, 5, makes it 0x605. The same value
    // must show up as si_code.
    KT_EXPECT_EQ(t->exit_code, 0x605);
    KT_EXPECT(t->last_siginfo != nullptr);
    if (t->last_siginfo) {
        KT_EXPECT_EQ(t->last_siginfo->si_signo, SIGTRAP);
        KT_EXPECT_EQ(t->last_siginfo->si_code, 0x605);
    }
    KT_EXPECT_EQ(t->state, TASK_TRACED);
    // Still 1, so the thread is held inside the stop and has not run on to its second mark.
    KT_EXPECT_EQ(trun.done, 1);
    // Signals end at 64, so 65 is refused, and the thread must stay stopped for the requests that
    // follow.
    KT_EXPECT_EQ(ptrace_request_common(t, PTRACE_CONT, 0, 65), -EIO);
    KT_EXPECT_EQ(ptrace_request_common(t, PTRACE_SETOPTIONS, 0, 0x200), -EINVAL);
    KT_EXPECT_EQ(ptrace_request_common(t, PTRACE_SETOPTIONS, 0, PTRACE_O_EXITKILL), 0);
    // The option is added to the word as its own flag, and the two flags set by hand are kept.
    KT_EXPECT_EQ(t->ptrace, PT_PTRACED | PT_SEIZED | PT_EXITKILL);
    KT_EXPECT_EQ(ptrace_request_common(t, PTRACE_LISTEN, 0, 0), -EIO); // not an event-128 stop
    KT_EXPECT_EQ(ptrace_request_common(t, 0x4321, 0, 0), -EIO);
    // Resumes the thread with signal 7, which it stores in resumed_with before it goes to sleep
    // again.
    KT_EXPECT_EQ(ptrace_request_common(t, PTRACE_CONT, 0, 7), 0);
    KT_EXPECT(!(t->state & __TASK_TRACED));
    {
        irq_save_guard irq;
        ptrace_unlink_task(t);
    }
    // Unlinking must give the thread back to its real parent and clear both the tracing word and
    // the tracer's credentials.
    KT_EXPECT(t->parent == t->real_parent && !t->ptrace && !t->ptracer_cred);
    // The thread may be asleep waiting for the tracing word to clear, so it needs this wake-up to
    // look again and finish.
    wake_up_process(t);
    ktest::idle_until(&trun.done, 2);
    KT_EXPECT_EQ(trun.resumed_with, 7);
}

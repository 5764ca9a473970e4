// Identity, session, priority, limit and prctl calls on the machine, run by
// a process of their own so that process 1 keeps its state.
#include <morvu/ktest.h>
#include <morvu/resource.h>
#include <morvu/pid.h>
#include <morvu/cred.h>
#include <morvu/sched.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include "ktest_threads.h"

namespace {

// Filled in by the process and read by the test once done is set. The fields are long so that
// negative error codes survive for the checks.
struct results {
    int done;
    long setsid_first, setsid_again, self_pid, pgid_after, sid_after, setpgid_leader;
    long nice_high, prio_after, nice_bad_which;
    long soft_above_hard, raise_hard_unpriv, lower_both, read_back_max;
    long dumpable_2, nnp_0, nnp_1, nnp_get, pdeath_65, mce_bad, mce_get, subreaper_set, subreaper_bits;
    long personality_old, personality_query;
};

int run_calls(void *arg)
{
    auto *r = static_cast<results *>(arg);
    task_struct *me = get_current();
    r->self_pid = task_tgid_vnr(me);
    r->setsid_first = setsid_syscall();
    // The first call made this process a group leader, and a group leader may not start another
    // session.
    r->setsid_again = setsid_syscall();
    r->pgid_after = getpgid_syscall(0);
    r->sid_after = getsid_syscall(0);
    r->setpgid_leader = setpgid_syscall(0, 0);

    r->nice_high = setpriority_syscall(0, 0, 100);
    // The call returns 20 minus the nice value, which keeps valid results above zero and apart
    // from error codes: 20 - 19 = 1.
    r->prio_after = getpriority_syscall(0, 0);
    r->nice_bad_which = setpriority_syscall(3, 0, 0);

    rlimit old;
    // A soft limit of 10 over a hard limit of 5 is invalid whatever the caller's privileges.
    rlimit bad = {10, 5};
    r->soft_above_hard = rlimit_get_set(me, RLIMIT_NICE, &bad, nullptr);
    // Lowering the hard limit needs no capability. It leaves both limits at 0, the starting point
    // for the attempted raise below.
    rlimit lower = {0, 0};
    r->lower_both = rlimit_get_set(me, RLIMIT_NICE, &lower, &old);
    // Without capability 24 the hard limit cannot rise again.
    credentials *c = prepare_creds();
    // Both words of the effective set are cleared on the prepared copy, which takes effect at
    // commit_creds. The loss ends with this process.
    c->cap_effective = {{0, 0}};
    commit_creds(c);
    rlimit raise = {0, 5};
    r->raise_hard_unpriv = rlimit_get_set(me, RLIMIT_NICE, &raise, nullptr);
    rlimit now;
    (void)rlimit_get_set(me, RLIMIT_NICE, nullptr, &now);
    // Reading the limit again shows that the refused raise to 5 left the hard limit at 0.
    r->read_back_max = now.rlim_max;

    r->dumpable_2 = prctl_syscall(4, 2, 0, 0, 0);
    // The flag can be set but not cleared, so 0 is refused and the later query must still find the
    // 1.
    r->nnp_0 = prctl_syscall(38, 0, 0, 0, 0);
    r->nnp_1 = prctl_syscall(38, 1, 0, 0, 0);
    r->nnp_get = prctl_syscall(39, 0, 0, 0, 0);
    // Signal numbers end at 64, so 65 is the first one out of range.
    r->pdeath_65 = prctl_syscall(1, 65, 0, 0, 0);
    r->mce_bad = prctl_syscall(33, 1, 7, 0, 0);
    r->mce_get = prctl_syscall(34, 0, 0, 0, 0);
    r->subreaper_set = prctl_syscall(36, 1, 0, 0, 0);
    // Read from the signal structure directly, while the process is still alive to own it.
    r->subreaper_bits = me->signal->subreaper_bits;

    r->personality_old = personality_syscall(0x20000);
    // The argument 0xffffffff only queries. It returns the 0x20000 set just before, while that
    // earlier call returned the previous value, 0.
    r->personality_query = personality_syscall(0xffffffffu);
    // This comes after every result is stored, since the waiting test reads them as soon as done
    // reaches 1.
    ktest::mark_done(&r->done);
    do_exit(0);
}

} // namespace

KTEST(sys, a_process_runs_the_identity_priority_limit_and_prctl_calls)
{
    // Static storage is shared with the process through its argument. Clearing it first resets
    // done, so a repeated run cannot pass the wait on an old value.
    static results r;
    r = {};
    KT_EXPECT(ktest::thread_start(run_calls, &r, "ktest-sys") != nullptr);
    ktest::idle_until(&r.done, 1);

    // A new session in a group of its own id; a second one is refused, as
    // is moving the session leader.
    KT_EXPECT_EQ(r.setsid_first, r.self_pid);
    KT_EXPECT_EQ(r.setsid_again, -EPERM);
    KT_EXPECT_EQ(r.pgid_after, r.self_pid);
    KT_EXPECT_EQ(r.sid_after, r.self_pid);
    KT_EXPECT_EQ(r.setpgid_leader, -EPERM);

    KT_EXPECT_EQ(r.nice_high, 0);
    KT_EXPECT_EQ(r.prio_after, 1); // nice 100 applies 19
    KT_EXPECT_EQ(r.nice_bad_which, -EINVAL);

    KT_EXPECT_EQ(r.soft_above_hard, -EINVAL);
    KT_EXPECT_EQ(r.lower_both, 0);
    KT_EXPECT_EQ(r.raise_hard_unpriv, -EPERM);
    KT_EXPECT_EQ(r.read_back_max, 0);

    KT_EXPECT_EQ(r.dumpable_2, -EINVAL);
    KT_EXPECT_EQ(r.nnp_0, -EINVAL);
    KT_EXPECT_EQ(r.nnp_1, 0);
    KT_EXPECT_EQ(r.nnp_get, 1);
    KT_EXPECT_EQ(r.pdeath_65, -EINVAL);
    // An unknown argument 3 leaves the per-process policy set.
    KT_EXPECT_EQ(r.mce_bad, -EINVAL);
    KT_EXPECT(r.mce_get == 0 || r.mce_get == 1);
    KT_EXPECT_EQ(r.subreaper_set, 0);
    KT_EXPECT(r.subreaper_bits & 0x80);

    KT_EXPECT_EQ(r.personality_old, 0);
    KT_EXPECT_EQ(r.personality_query, 0x20000);
}

KTEST(sys, getpriority_of_a_task_at_nice_0_is_20)
{
    KT_EXPECT_EQ(task_nice(get_current()), 0);
    KT_EXPECT_EQ(getpriority_syscall(0, 0), 20);
    // This relies on no task having the id 32767.
    KT_EXPECT_EQ(getpriority_syscall(0, 32767), -ESRCH);
}

#include "ktest_proc.h"

KTEST(sys, execdomains_names_the_one_domain)
{
    // One byte is held back from the read, so the zeroed buffer stays terminated for strcmp.
    char buf[128] = {};
    long n = ktest::proc_test_read("execdomains", buf, sizeof(buf) - 1);
    // The name is padded to 16 columns: 4 bytes for the range and tab, 16 for the name, 1 tab, 8
    // for [kernel] and 1 newline make 30.
    KT_EXPECT_EQ(n, 30);
    KT_EXPECT(strcmp(buf, "0-0\tMorvu           \t[kernel]\n") == 0);
}

// Exit and reaping on the machine: exit codes collected by the parent,
// autoreaping under an ignored SIGCHLD, the wait calls' refusals and
// orphans handed to the reaper.
#include <morvu/ktest.h>
#include <morvu/pid_wait.h>
#include <morvu/sched.h>
#include <morvu/pid.h>
#include <morvu/slab.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/preempt.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/kernel.h>
#include <morvu/timer.h>
#include "ktest_threads.h"

// Starts kernel threads that exit in chosen ways and checks, from the starting thread's side, what
// remains of them: the collected status, the pid lookup, the log or the new parent. The cases that
// collect a child hold a ktest::chld_default for their duration; the others run with SIGCHLD as
// they find it. The orphan case shares one static orphan_case among three threads and steps them
// through its done counter.
extern kmem_cache *task_struct_cachep;

namespace {

u64 log_seq() { return log_ring_next_seq(log_ring_current); }

// The status lands in the second byte of the exit code: 7 becomes 7 << 8 = 0x700, the value the
// first case collects.
int exit_with_7(void *) { do_exit(exit_code_of_status(7)); }

int exit_with_raised_preempt_count(void *)
{
    // Written directly, with no matching enable, so that do_exit finds a count of 2 and has
    // something to report.
    __preempt_count = 2;
    do_exit(0);
}

// Shared by the case, the parent thread and the grandchild. done reaches 1 once grandchild is
// filled in and 2 when the grandchild is about to exit. parent is only a flag: non-null keeps the
// grandchild alive, and nothing dereferences it.
struct orphan_case {
    int done;
    int grandchild;
    task_struct *parent;
};

int grandchild_waits(void *arg)
{
    auto *c = static_cast<orphan_case *>(arg);
    // Until its parent is gone.
    while (READ_ONCE(c->parent)) {
        // The state is set before the call because schedule_timeout sleeps only for a task not
        // marked running. Polling each tick means that clearing parent needs no wakeup.
        set_current_state(TASK_INTERRUPTIBLE);
        (void)schedule_timeout(1);
    }
    ktest::mark_done(&c->done);
    do_exit(0);
}

int parent_leaves_a_child(void *arg)
{
    auto *c = static_cast<orphan_case *>(arg);
    // Stored before mark_done, so whoever sees done at 1 can read the number.
    c->grandchild = start_kernel_thread_fn(grandchild_waits, c, SIGCHLD);
    ktest::mark_done(&c->done);
    do_exit(0);
}

} // namespace

KTEST(exit, a_kernel_thread_exiting_with_7_is_collected_with_0x700_and_freed_after_the_grace_period)
{
    // Without this guard SIGCHLD is ignored, as a later case checks; the child would then reap
    // itself and the wait would return -ECHILD.
    ktest::chld_default dfl;
    const int threads = nr_threads;
    int pid = start_kernel_thread_fn(exit_with_7, nullptr, SIGCHLD);
    KT_EXPECT(pid > 0);
    if (pid <= 0)
        return;
    // Found even if the thread has already exited, since it stays a zombie until collected. After
    // the wait t serves only as an address to compare.
    task_struct *t = task_lookup_by_vnr(pid);
    pid_object *p = find_get_pid(pid);
    int status = 0;
    KT_EXPECT_EQ(wait_for_pid_exit(p, &status), pid);
    KT_EXPECT_EQ(status, 0x700);
    put_pid(p);
    KT_EXPECT(task_lookup_by_vnr(pid) == nullptr);
    KT_EXPECT_EQ(nr_threads, threads);
    // The task structure is freed after an RCU grace period. Once that has passed, the cache hands
    // out the object freed last, so getting t's address back shows that the structure was
    // returned.
    ktest::rcu_flush();
    void *again = kmem_cache_alloc(task_struct_cachep, GFP_KERNEL);
    KT_EXPECT(again == t);
    kmem_cache_free(task_struct_cachep, again);
}

KTEST(exit, a_zombie_waits_until_collected_and_a_second_wait_finds_no_child)
{
    ktest::chld_default dfl;
    int pid = start_kernel_thread_fn(exit_with_7, nullptr, SIGCHLD);
    KT_EXPECT(pid > 0);
    if (pid <= 0)
        return;
    task_struct *t = task_lookup_by_vnr(pid);
    // A no-hang wait on a child that is still running would return 0 instead of its pid, so the
    // zombie state has to come first.
    while (t && READ_ONCE(t->exit_state) != EXIT_ZOMBIE)
        ktest::wait_step();
    // Left for the parent: still found by its number.
    KT_EXPECT(task_lookup_by_vnr(pid) == t);
    int status = 0;
    KT_EXPECT_EQ(wait4_syscall(pid, nullptr, wait_nohang, nullptr), pid);
    KT_EXPECT_EQ(wait4_syscall(pid, &status, wait_nohang, nullptr), -ECHILD);
    KT_EXPECT(task_lookup_by_vnr(pid) == nullptr);
}

KTEST(exit, with_sigchld_ignored_the_child_is_reaped_at_exit_and_a_wait_gets_echild)
{
    // Handler 1 is SIG_IGN; signals count from 1, the array from 0.
    KT_EXPECT_EQ(get_current()->sighand->action[SIGCHLD - 1].handler, 1ul);
    int pid = start_kernel_thread_fn(exit_with_7, nullptr, SIGCHLD);
    KT_EXPECT(pid > 0);
    if (pid <= 0)
        return;
    pid_object *p = find_get_pid(pid);
    int status = 0;
    // The wait sleeps until the child exits, then finds nothing to collect.
    KT_EXPECT_EQ(wait_for_pid_exit(p, &status), -ECHILD);
    KT_EXPECT_EQ(status, 0);
    put_pid(p);
}

KTEST(exit, the_wait_calls_refuse_bad_options_pids_and_kinds)
{
    // The calls run while the table is initialised; the loop only compares. 0x80000000 as an int
    // is the one negative pid whose negation does not fit, so it cannot name a process group and
    // gives -ESRCH. The waitid row with only wait_nohang fails because it names no kind of event
    // to wait for.
    struct {
        long got;
        long want;
    } cases[] = {
        {wait4_syscall(-1, nullptr, wait_exited, nullptr), -EINVAL},
        {wait4_syscall(-1, nullptr, 0x10, nullptr), -EINVAL},
        {wait4_syscall((int)0x80000000, nullptr, 0, nullptr), -ESRCH},
        {waitid_syscall(p_pid, 0, nullptr, wait_exited, nullptr), -EINVAL},
        {waitid_syscall(p_all, 0, nullptr, wait_nohang, nullptr), -EINVAL},
        {waitid_syscall(7, 0, nullptr, wait_exited, nullptr), -EINVAL},
        {waitid_syscall(p_pgid, -1, nullptr, wait_exited, nullptr), -EINVAL},
        {waitid_syscall(p_pidfd, 1000, nullptr, wait_exited, nullptr), -EBADF},
        {wait4_syscall(32767, nullptr, wait_nohang, nullptr), -ECHILD},
    };
    for (const auto &c : cases)
        KT_EXPECT_EQ(c.got, c.want);
}

KTEST(exit, exiting_with_a_raised_preemption_count_prints_the_note)
{
    // Taken before the thread starts, so only lines logged from here on are counted.
    u64 seq = log_seq();
    int pid = start_kernel_thread_fn(exit_with_raised_preempt_count, nullptr, SIGCHLD);
    KT_EXPECT(pid > 0);
    task_struct *t = task_lookup_by_vnr(pid);
    char comm[16] = "?";
    if (t)
        memcpy(comm, t->comm, sizeof(comm));
    // Until this thread is released: a thread count would also move for
    // an earlier case's thread that ends meanwhile.
    while (task_lookup_by_vnr(pid))
        ktest::wait_step();
    char line[64];
    snprintf(line, sizeof(line), "note: %s[%d] exited with preempt_count 2", comm, pid);
    KT_EXPECT_EQ(ktest_log_count(seq, line), 1);
}

KTEST(exit, an_orphan_goes_to_the_reaper)
{
    // Static because two other threads reach it through a pointer; the assignment below resets it
    // for a repeated run.
    static orphan_case c;
    c = {};
    c.parent = reinterpret_cast<task_struct *>(1);
    int pid = start_kernel_thread_fn(parent_leaves_a_child, &c, SIGCHLD);
    KT_EXPECT(pid > 0);
    ktest::idle_until(&c.done, 1);
    // The pointer stays good through the checks below, because the grandchild cannot leave its
    // loop before parent is cleared.
    task_struct *gc = task_lookup_by_vnr(c.grandchild);
    KT_EXPECT(gc != nullptr);
    while (task_lookup_by_vnr(pid))
        ktest::wait_step();
    if (gc) {
        KT_EXPECT(gc->real_parent == init_pid_ns.child_reaper);
        KT_EXPECT(gc->parent == gc->real_parent);
        KT_EXPECT_EQ(gc->exit_signal, SIGCHLD);
    }
    // Lets the grandchild go only after its links were checked; its mark then brings done to 2.
    WRITE_ONCE(c.parent, nullptr);
    ktest::idle_until(&c.done, 2);
}

// Creation on the machine: the flag checks, the thread limit and kernel
// threads made through the common path, each refusal leaving the counts
// as they were.
#include <morvu/ktest.h>
#include <morvu/clone.h>
#include <morvu/sched.h>
#include <morvu/nsproxy.h>
#include <morvu/cred.h>
#include <morvu/pid.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include "ktest_threads.h"
#include "ktest_fork_fault.h"
#include "../../mm/slab_internal.h"
#include <morvu/mm.h>
#include <morvu/xarray.h>

// The counters feed counts::now; the caches let the last case tell which object's allocation was
// made to fail and whether any object was left behind.
extern long nr_kernel_stack_kb;
extern unsigned long process_counts;
extern kmem_cache *task_struct_cachep;
extern kmem_cache *sighand_cachep;
extern kmem_cache *signal_cachep;
extern kmem_cache *files_cachep;
extern kmem_cache *fs_cachep;

namespace {

// A snapshot of what creating a task raises. Taken before and after a refused creation, two equal
// snapshots show that each step already done was undone.
struct counts {
    int threads;
    unsigned long processes;
    long stack_kb;
    int user_processes;
    unsigned int pids;

    static counts now()
    {
        // The values follow the order of the members. The pid count shares its word with the
        // PIDNS_ADDING flag, which is masked out so that only the number is compared.
        return {nr_threads, process_counts, nr_kernel_stack_kb, atomic_read(&current_cred()->user->processes),
                init_pid_ns.pid_allocated & ~PIDNS_ADDING};
    }
    bool operator==(const counts &o) const
    {
        return threads == o.threads && processes == o.processes && stack_kb == o.stack_kb &&
               user_processes == o.user_processes && pids == o.pids;
    }
};

// The three flags a thread needs together. The table adds one flag to this set, so the refusal
// comes from the added flag and not from an incomplete set.
constexpr u64 THREAD_FLAGS = CLONE_THREAD | CLONE_SIGHAND | CLONE_VM;

struct refused_case {
    const char *what;
    u64 flags;
};

constexpr refused_case refused_cases[] = {
    {"new mount name space with shared fs", CLONE_NEWNS | CLONE_FS},
    {"new user name space with shared fs", CLONE_NEWUSER | CLONE_FS},
    {"thread without shared handlers", CLONE_THREAD | CLONE_VM},
    {"shared handlers without shared mm", CLONE_SIGHAND},
    {"parent of the unkillable init", CLONE_PARENT},
    {"thread in a new pid name space", THREAD_FLAGS | CLONE_NEWPID},
    {"pidfd with detached", CLONE_PIDFD | CLONE_DETACHED},
    {"pidfd for a thread", THREAD_FLAGS | CLONE_PIDFD},
};

// Passed only to creations that are expected to be refused, so it is not meant to run.
int exit_at_once(void *) { return 0; }

// A kernel thread's function that returns would leave as a process.
int exit_in_thread(void *) { do_exit(0); }

// Waits until the child has exited and been reaped, so that the counts of
// later cases do not see it leave.
void gone_before_the_next_case(int pid)
{
    while (task_lookup_by_vnr(pid))
        ktest::wait_step();
    // Once the number no longer resolves, parts of the task may still wait for a grace period;
    // flushing lets those frees happen before the next snapshot.
    ktest::rcu_flush();
}

struct child_run {
    int done;
    int pid_seen;
    unsigned int flags_seen;
};

int record_and_finish(void *arg)
{
    auto *run = static_cast<child_run *>(arg);
    // Both fields are stored before mark_done, as the test reads them once done is set.
    run->pid_seen = get_current()->pid;
    run->flags_seen = get_current()->flags;
    ktest::mark_done(&run->done);
    // A kernel thread's function that returns would leave as a process.
    do_exit(0);
}

} // namespace

KTEST(fork, each_refused_flag_combination_gives_einval_and_builds_nothing)
{
    // The cases run in process 1: its group is the unkillable init.
    KT_EXPECT(get_current()->signal->flags & 0x40);
    for (const auto &c : refused_cases) {
        clone_request args = {};
        args.flags = c.flags;
        args.stack = reinterpret_cast<unsigned long>(exit_at_once);
        // Taken anew for each row, so something left behind by one combination is not blamed on
        // the next.
        const counts before = counts::now();
        task_struct *p = clone_copy_task(nullptr, 0, -1, &args);
        KT_EXPECT(IS_ERR(p));
        if (IS_ERR(p))
            KT_EXPECT_EQ(PTR_ERR(p), -EINVAL);
        KT_EXPECT(counts::now() == before);
        if (!IS_ERR(p) || PTR_ERR(p) != -EINVAL)
            printk(KERN_ERR "refused case: %s\n", c.what);
    }
}

KTEST(fork, a_time_name_space_apart_from_the_childrens_refuses_threads_and_shared_mm)
{
    nsproxy *ns = get_current()->ns_proxy;
    time_namespace *saved = ns->time_ns;
    // Only its address matters, as a time name space different from the current one. The refusal
    // has to come before anything reads through the pointer.
    static int other_time_ns;
    ns->time_ns = reinterpret_cast<time_namespace *>(&other_time_ns);
    clone_request args = {};
    args.flags = CLONE_VM;
    args.stack = reinterpret_cast<unsigned long>(exit_at_once);
    task_struct *p = clone_copy_task(nullptr, 0, -1, &args);
    // Put back before the expectations, since the name-space set may be shared with other tasks
    // and a foreign pointer must not stay in it.
    ns->time_ns = saved;
    KT_EXPECT(IS_ERR(p) && PTR_ERR(p) == -EINVAL);
}

KTEST(fork, at_the_thread_limit_even_root_gets_eagain)
{
    KT_EXPECT(capable(CAP_SYS_ADMIN));
    const int saved = max_threads;
    const counts before = counts::now();
    // Sets the limit to the present count: with 40 threads the limit is 40 and the 41st is
    // refused. The capability checked above shows that privilege does not lift it.
    max_threads = nr_threads;
    int pid = start_kernel_thread_fn(exit_at_once, nullptr, 0);
    max_threads = saved;
    KT_EXPECT_EQ(pid, -EAGAIN);
    ktest::rcu_flush();
    KT_EXPECT(counts::now() == before);
}

KTEST(fork, a_pending_signal_restarts_the_creation_without_building)
{
    task_struct *self = get_current();
    const counts before = counts::now();
    const sigset64 blocked = self->blocked;
    // A blocked signal would not count as pending, so the mask is emptied before signal 10 is
    // marked directly in the pending set.
    self->blocked = 0;
    self->pending.signal |= sigmask64(10);
    clone_request args = {};
    args.flags = CLONE_VM | CLONE_UNTRACED;
    args.stack = reinterpret_cast<unsigned long>(exit_at_once);
    task_struct *p = clone_copy_task(nullptr, 0, -1, &args);
    // The signal is cleared before the old mask returns, so the test process itself is not left
    // with a signal to act on.
    ktest::signal_clear(self);
    self->blocked = blocked;
    KT_EXPECT(IS_ERR(p) && PTR_ERR(p) == -ERESTARTNOINTR);
    KT_EXPECT(counts::now() == before);
    // The abandoned creation must not leave an entry on the caller's list.
    KT_EXPECT(hlist_empty(&self->signal->multiprocess));
}

KTEST(fork, a_kernel_thread_gets_a_fresh_pid_its_own_group_and_the_callers_handlers_copied)
{
    static child_run run;
    run = {};
    task_struct *self = get_current();
    const int threads = nr_threads;
    const u64 forks = total_forks;
    int pid = start_kernel_thread_fn(record_and_finish, &run, CLONE_FS);
    KT_EXPECT(pid > 1);
    task_struct *t = task_lookup_by_vnr(pid);
    KT_EXPECT(t != nullptr);
    if (t) {
        KT_EXPECT(t->real_parent == self);
        KT_EXPECT(t->group_leader == t && t->tgid == pid);
        KT_EXPECT(t->signal != self->signal && t->sighand != self->sighand);
        // The same object, not a copy, because CLONE_FS was passed.
        KT_EXPECT(t->fs == self->fs);
        // A process gets its own copy of the credentials, a thread would share them.
        KT_EXPECT(t->cred != self->cred && t->cred->uid == self->cred->uid);
        KT_EXPECT(t->ns_proxy == self->ns_proxy);
        // The flags named no signal, so none is set for the parent at exit.
        KT_EXPECT_EQ(t->exit_signal, 0);
    }
    // Checked before idle_until, while the child still counts; once it has left, the total would
    // fall back.
    KT_EXPECT_EQ(nr_threads, threads + 1);
    KT_EXPECT_EQ(total_forks, forks + 1);
    ktest::idle_until(&run.done, 1);
    KT_EXPECT_EQ(run.pid_seen, pid);
    KT_EXPECT(run.flags_seen & PF_KTHREAD);
    KT_EXPECT(run.flags_seen & PF_FORKNOEXEC);
}

KTEST(fork, kthreadd_is_pid_2)
{
    task_struct *t = task_lookup_by_vnr(2);
    KT_EXPECT(t != nullptr);
    if (t)
        KT_EXPECT(strcmp(t->comm, "kthreadd") == 0);
}

KTEST(fork, each_allocation_failed_in_turn_gives_enomem_and_leaves_every_count)
{
    credentials *probe = prepare_creds();
    KT_EXPECT(probe != nullptr);
    if (!probe)
        return;
    // Finds the credentials' cache through the page that holds a sample object. The sample is
    // dropped and flushed before any fault is armed, so it cannot count as a leak.
    kmem_cache *cred_cache = virt_to_head_page(probe)->owner_cache;
    abort_creds(probe);
    ktest::rcu_flush();

    // Indexes the names, the caches and the failed flags alike, so the arrays must keep this
    // order. The stack comes from whole pages and has no cache, hence its null entry.
    enum { RECORD, STACK, HANDLERS, SIGNAL_GROUP, CREDS, PID, KINDS };
    static const char *const kind_names[KINDS] = {"record", "stack", "handler table", "signal group",
                                                  "credentials", "pid"};
    kmem_cache *const kind_cache[KINDS] = {task_struct_cachep, nullptr, sighand_cachep, signal_cachep, cred_cache,
                                           init_pid_ns.pid_cachep};
    kmem_cache *const watched[] = {task_struct_cachep, sighand_cachep, signal_cachep, cred_cache,
                                   init_pid_ns.pid_cachep, files_cachep, fs_cachep};
    bool failed[KINDS] = {};
    int nth = 1;
    // Each round fails the next allocation in turn. If a creation makes 9, rounds 1 to 9 fire and
    // round 10 does not, which ends the loop with a child that was really made.
    for (; nth <= 64; nth++) {
        ktest::fault_forget();
        const counts before = counts::now();
        ktest::fault_arm(nth);
        const int pid = start_kernel_thread_fn(exit_in_thread, nullptr, SIGCHLD);
        // Disarmed at once, so that no allocation made by the checks below is hit.
        const ktest::fault_result r = ktest::fault_disarm();
        if (!r.fired) {
            KT_EXPECT(pid > 1);
            gone_before_the_next_case(pid);
            break;
        }
        // The id tree's preload is optional: creation goes on without it.
        if (pid > 0 && r.cache == radix_tree_node_cachep) {
            gone_before_the_next_case(pid);
            continue;
        }
        KT_EXPECT_EQ(pid, -ENOMEM);
        if (pid > 0) {
            gone_before_the_next_case(pid);
            continue;
        }
        ktest::rcu_flush();
        KT_EXPECT(counts::now() == before);
        for (kmem_cache *c : watched)
            KT_EXPECT_EQ(ktest::fault_unfreed(c), 0);
        for (int k = 0; k < KINDS; k++) {
            // A stack is recognized by having no cache and order 1, that is two pages; the other
            // kinds are matched by cache.
            if (k == STACK ? (!r.cache && r.order == 1) : r.cache == kind_cache[k])
                failed[k] = true;
        }
        if (!(counts::now() == before) || pid != -ENOMEM)
            printk(KERN_ERR "allocation %d failed: %d\n", nth, pid);
    }
    // The break leaves nth at 64 or less; running out of rounds leaves 65, meaning that no
    // creation went through without a fault.
    KT_EXPECT(nth <= 64);
    for (int k = 0; k < KINDS; k++) {
        // Shows that each kind was really hit. Without this, an allocation that the fault hook
        // does not see would go untested unnoticed.
        KT_EXPECT(failed[k]);
        if (!failed[k])
            printk(KERN_ERR "no failed allocation of the %s\n", kind_names[k]);
    }
    ktest::fault_forget();
}
